// The gate every notification of the core passes: the pilot's master switch
// and the switch of the notification's category.
#pragma once

#include <string_view>

#include "desktop/state.h"

namespace desktop {

// Whether a notification of category may be shown under the switches s.
// An unknown category counts as switched off.
bool NotificationAllowed(const NotificationSettings& s, std::string_view category);

}  // namespace desktop
