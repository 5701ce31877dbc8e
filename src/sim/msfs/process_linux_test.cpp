/*
 * Builds a small imitation of /proc in a temporary folder and checks which executable paths the
 * scan reports, in which order, and what a missing root gives.
 */
#include "sim/msfs/process_linux.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace msfs::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(RunningSimulators, FullPathsOfFlightSimulatorProcesses) {
  support::TempDir tmp("procfs");
  const fs::path root = tmp.Path();
  auto process = [&](const std::string& pid, const std::string& cmdline, const std::string& exe) {
    fs::create_directories(root / pid);
    std::ofstream(root / pid / "cmdline", std::ios::binary) << cmdline;
    // The target need not exist, because only the text of the link is read.
    if (!exe.empty()) fs::create_symlink(exe, root / pid / "exe");
  };
  process("7", "/usr/bin/bash\0"s, "/usr/bin/bash");
  // The s suffix keeps the embedded zero bytes that separate arguments in cmdline; a plain literal
  // would end at the first.
  process("90", "C:\\MSFS\\FlightSimulator.exe\0-FastLaunch\0"s, "/games/msfs/FlightSimulator.exe");
  process("88", "Z:\\games\\FLIGHTSIMULATOR2024.EXE\0"s, "/games/msfs2024/FlightSimulator2024.exe");
  process("120", "C:\\MSFS\\flightsimulator.exe\0"s, "/GAMES/MSFS/FlightSimulator.exe");  // the same, in capitals
  process("130", "C:\\MSFS\\FlightSimulator.exe\0"s, "");  // another user's: the link cannot be read
  process("140", " FlightSimulator.exe\0"s, "/opt/other/FlightSimulator.exe");  // a padded name is not it
  process("150", "C:\\X-Plane 12\\X-Plane.exe\0"s, "/xp/X-Plane.exe");

  // Process 88 comes before 90 although created later, and 120 is dropped as a repeat of 90, so
  // the order is by numeric id.
  EXPECT_EQ(runningMSFSExecutablePathsFromProcFS(root),
            (std::vector<std::string>{"/games/msfs2024/FlightSimulator2024.exe", "/games/msfs/FlightSimulator.exe"}));
  EXPECT_TRUE(runningMSFSExecutablePathsFromProcFS(root / "missing").empty());
}

}  // namespace
}  // namespace msfs::detail
