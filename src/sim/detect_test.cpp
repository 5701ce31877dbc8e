/*
 * Checks the detection rules at three levels. A table runs SelectSimulator over fixed name lists,
 * a counting lister shows when DetectSimulator asks for the process list, and one test reads the
 * real process table. Only that last test depends on the machine it runs on.
 */
#include "sim/detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace sim {
namespace {

struct SelectCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // characters GoogleTest accepts there, such as letters and digits.
  const char* name;
  std::string override;
  std::vector<std::string> processes;
  std::string want;

  // GoogleTest finds this by argument-dependent lookup and prints the short name for a failing
  // case instead of the raw bytes of the struct.
  friend void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }
};

class SelectSimulatorTest : public testing::TestWithParam<SelectCase> {};

TEST_P(SelectSimulatorTest, Selects) {
  const SelectCase& c = GetParam();
  EXPECT_EQ(SelectSimulator(c.override, c.processes), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SelectSimulatorTest,
    testing::Values(
        SelectCase{"NoProcesses", "auto", {}, "auto"},
        SelectCase{"NoProcessesOverrideMSFS", "msfs", {}, "msfs"},
        SelectCase{"OverrideXPlaneBeatsRunningMSFS", "xplane", {"FlightSimulator.exe"}, "xplane"},
        SelectCase{"OverrideMSFSBeatsRunningXPlane", "msfs", {"X-Plane.exe"}, "msfs"},
        // Overrides are compared exactly: anything else means detection.
        SelectCase{"UpperCaseOverrideIsNoOverride", "MSFS", {"X-Plane.exe"}, "xplane"},
        SelectCase{"PaddedOverrideIsNoOverride", " msfs", {}, "auto"},
        SelectCase{"EmptyOverrideDetects", "", {"FlightSimulator2024.exe"}, "msfs"},
        SelectCase{"LeadingBlankAndCase", "auto", {"bash", " FlightSimulator.exe"}, "msfs"},
        SelectCase{"XPlane12Capitals", "auto", {"X-PLANE 12.EXE"}, "xplane"},
        SelectCase{"XPlane11", "auto", {"x-plane 11.exe\t"}, "xplane"},
        SelectCase{"XPlane10NotRecognised", "auto", {"X-Plane 10.exe"}, "auto"},
        SelectCase{"MSFS2020NameNotRecognised", "auto", {"FlightSimulator2020.exe"}, "auto"},
        SelectCase{"MSFSLaterInListWins", "auto", {"X-Plane.exe", "init", "FlightSimulator2024.exe"},
                   "msfs"},
        // Native Linux X-Plane executables.
        SelectCase{"NativeXPlane", "auto", {"X-Plane-x86_64"}, "xplane"},
        SelectCase{"NativeXPlaneAnyCase", "auto", {"x-plane"}, "xplane"},
        SelectCase{"NativeXPlaneCapitals", "auto", {"X-PLANE-X86_64"}, "xplane"},
        SelectCase{"NativeXPlaneThenMSFS", "auto", {"X-Plane", "flightsimulator.exe"}, "msfs"},
        SelectCase{"OtherNamesOnly", "auto", {"systemd", "X-Plane-Installer", "xplane"}, "auto"}),
    [](const testing::TestParamInfo<SelectCase>& info) { return std::string(info.param.name); });

TEST(DetectSimulatorTest, OverrideDecidesWithoutListingAndDetectionUsesTheList) {
  // Detection looks at a process list of the test's own: whatever else runs
  // on this machine (a replay named X-Plane, say) cannot change the answer.
  std::vector<std::string> running;
  int listed = 0;
  // Captures by reference, so each assignment to running below changes what the next detection
  // sees, and listed counts the calls.
  const ProcessLister list = [&] {
    ++listed;
    return running;
  };
  running = {"bash", "X-Plane"};
  EXPECT_EQ(DetectSimulator("msfs", list), "msfs");
  EXPECT_EQ(DetectSimulator("xplane", list), "xplane");
  // Both overrides were answered without calling the lister.
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(DetectSimulator("auto", list), "xplane");
  running = {"bash", "FlightSimulator2024.exe"};
  EXPECT_EQ(DetectSimulator("", list), "msfs");
  running = {"bash"};
  EXPECT_EQ(DetectSimulator("auto", list), "auto");
  // One listing for each of the three detections without an override; a cached list would leave
  // the count lower and the answers stale.
  EXPECT_EQ(listed, 3);
}

TEST(DetectSimulatorTest, TheRealProcessListNamesThisProcess) {
  const std::vector<std::string> names = RunningProcesses();
  // Compared with the bare file name, so renaming the test executable means changing this string
  // too.
  EXPECT_NE(std::find(names.begin(), names.end(), "sim_test"), names.end())
      << "the process list should name this test program";
  for (const std::string& n : names) EXPECT_FALSE(n.empty());
}

}  // namespace
}  // namespace sim
