// Flight recovery's part of the publish step.

#include "desktop/app.h"

namespace desktop {

// The recovery record is not read yet (pendingRecovery stays null), so there
// is no offer and no file to rewrite.
std::optional<RecoveryInfo> App::recoveryAvailableLocked() const { return std::nullopt; }

void App::persistFlightRecoveryLocked(bool /*force*/) {}

}  // namespace desktop
