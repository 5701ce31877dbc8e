// Flight recovery's part of the publish step.

#include "desktop/app.h"

namespace desktop {

// The recovery record is not read yet (pendingRecovery stays null), so there
// is no offer and no file to rewrite.
std::optional<RecoveryInfo> App::recoveryAvailableLocked() const { return std::nullopt; }

void App::persistFlightRecoveryLocked(bool /*force*/) {}

std::optional<std::string> App::pendingRecoverySessionLocked() const { return std::nullopt; }

}  // namespace desktop
