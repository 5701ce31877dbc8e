// The running Microsoft Flight Simulator executables on Linux, for the
// library search: processes named "FlightSimulator.exe" or
// "FlightSimulator2024.exe" (in any letter case, as Wine and Proton show
// them), each with the full path its /proc/PID/exe link names.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace msfs::detail {

// Paths in process order, each once (duplicates ignoring case dropped, the
// first form kept); processes whose link cannot be read are skipped; a
// table that cannot be read gives none.
std::vector<std::string> runningMSFSExecutablePathsFromProcFS(const std::filesystem::path& root);
// The same over /proc.
std::vector<std::string> runningMSFSExecutablePaths();

}  // namespace msfs::detail
