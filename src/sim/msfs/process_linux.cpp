/*
 * Narrows the process snapshot to two executable names and turns each match into the target of its
 * exe link, dropping repeats as the list grows. The form without arguments runs the same scan over
 * the real /proc.
 */
#include "sim/msfs/process_linux.h"

#include <system_error>

#include "base/text.h"
#include "sim/process_snapshot_linux.h"

namespace msfs::detail {

std::vector<std::string> runningMSFSExecutablePathsFromProcFS(const std::filesystem::path& root) {
  std::vector<std::string> paths;
  for (const sim::detail::ProcFSProcess& p : sim::detail::processesFromProcFS(root)) {
    // Lower-cased but not trimmed: a padded name is some other program.
    const std::string name = base::ToLowerASCII(p.name);
    if (name != "flightsimulator.exe" && name != "flightsimulator2024.exe") continue;
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink(p.folder / "exe", ec);
    // A failed read, for instance of a process that has since exited, drops only that entry and
    // the scan goes on.
    if (ec || exe.empty()) continue;
    const std::string path = exe.string();
    bool seen = false;
    for (const std::string& earlier : paths) seen = seen || base::EqualFoldASCII(earlier, path);
    if (!seen) paths.push_back(path);
  }
  return paths;
}

std::vector<std::string> runningMSFSExecutablePaths() { return runningMSFSExecutablePathsFromProcFS("/proc"); }

}  // namespace msfs::detail
