// The Linux process table: /proc, read without following anything but the
// numbered process folders. Exposed so tests can point it at a fake tree.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sim::detail {

// The executable name of every process folder under root (folders named by a
// process id, in increasing id order): the last component of argv[0] from
// "cmdline", split on both '/' and '\' (Wine and Proton show
// "C:\...\FlightSimulator.exe"), else the name in "comm". Processes that
// vanish or cannot be read are skipped; a root that cannot be listed gives an
// empty list.
std::vector<std::string> ProcessNamesFromProcFS(const std::filesystem::path& root);

// The last component of the first NUL-terminated argument of a command line,
// split on '/' and '\'; empty when there is none.
std::string ImageNameFromCmdline(std::string_view cmdline);

}  // namespace sim::detail
