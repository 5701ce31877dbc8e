// The names the desktop program and the updater agree on when one hands an
// installation over to the other.
#pragma once

#include <string_view>

namespace update {

// The temporary folder the desktop program makes for a hand-over starts
// with this (a random suffix follows) and holds the package under this name.
inline constexpr std::string_view kUpdateFolderPrefix = "TAVIKTracker-update-";
inline constexpr std::string_view kUpdatePackageFileName = "TAVIKTracker-update.zip";

// The updater's log, in the per-user "Logs" folder.
inline constexpr std::string_view kUpdaterLogFileName = "TAVIKTracker-update.log";

}  // namespace update
