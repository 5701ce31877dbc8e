// The Linux process table: /proc, read without following anything but the
// numbered process folders. Exposed so tests can point it at a fake tree.
#pragma once

#include <cstdint>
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
std::vector<std::string> processNamesFromProcFS(const std::filesystem::path& root);

// One process of the table: its id, its executable name as above and its
// folder under root (for callers that read more of it, such as "exe").
struct ProcFSProcess {
  uint64_t id = 0;
  std::string name;
  std::filesystem::path folder;
};
// Every process of the table with its name, in increasing id order, with the
// skipping rules of ProcessNamesFromProcFS.
std::vector<ProcFSProcess> processesFromProcFS(const std::filesystem::path& root);

// The last component of the first NUL-terminated argument of a command line,
// split on '/' and '\'; empty when there is none.
std::string imageNameFromCmdline(std::string_view cmdline);

}  // namespace sim::detail
