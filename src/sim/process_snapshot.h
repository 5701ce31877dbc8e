// The platform layer behind RunningProcesses: one backend file per platform
// (process_snapshot_linux.cpp here).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::detail {

// The executable names of the running processes as this platform's process
// table lists them (empty names may be included; the caller drops them).
std::vector<std::string> snapshotProcessNames();

// Executable names, lower-case, under which X-Plane runs natively on this
// platform, beyond the Windows names that Wine and Proton show.
std::span<const std::string_view> nativeXPlaneExecutables();

}  // namespace sim::detail
