// What the hand-over to the updater needs of the platform: where its
// private temporary folder goes, and how the updater learns which process
// to wait for.
//
// Thread safety: free functions; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "brand/user_folder.h"

namespace desktop::detail {

// The folder in which the hand-over's temporary folder is made.
std::filesystem::path updateStagingParent(const brand::EnvironmentLookup& environment);

// This process's id as the updater's "--parent-pid" value: decimal.
std::string currentProcessID();

}  // namespace desktop::detail
