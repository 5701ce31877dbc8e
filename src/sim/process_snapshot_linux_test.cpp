#include "sim/process_snapshot_linux.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace sim::detail {
namespace {

namespace fs = std::filesystem;

class FakeProcFS : public testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
  }

  void Process(const std::string& pid, const std::string* cmdline, const std::string* comm) {
    fs::create_directories(root_ / pid);
    if (cmdline) std::ofstream(root_ / pid / "cmdline", std::ios::binary) << *cmdline;
    if (comm) std::ofstream(root_ / pid / "comm", std::ios::binary) << *comm;
  }
  void Process(const std::string& pid, std::string cmdline, std::string comm) {
    Process(pid, &cmdline, &comm);
  }

  support::TempDir tmp_{"procfs"};
  fs::path root_;
};

TEST_F(FakeProcFS, NamesFromArgvZeroOrCommInProcessIDOrder) {
  using namespace std::string_literals;
  Process("1", "/sbin/init\0splash\0"s, "systemd\n");
  Process("4242", "C:\\Program Files\\X-Plane 12\\X-Plane.exe\0--fps\0"s, "X-Plane.exe\n");
  Process("350", "/opt/X-Plane 12/X-Plane-x86_64\0"s, "X-Plane-x86_64\n");
  Process("20", ""s, "kworker/0:1\n");                                   // kernel thread
  Process("77", "Z:\\games/msfs\\FlightSimulator.exe\0"s, "wine64\n");   // mixed separators
  Process("78", "/usr/bin/\0"s, "odd\n");                                // argv[0] with no name
  Process("90", "\0\0"s, ""s);                                           // nothing at all
  Process("91", "/usr/bin/java\0"s + std::string(5000, 'x'), "java\n");    // too long to read
  Process("self", "/bin/should-not-be-read\0"s, "self\n");              // not a process id
  Process("12ab", "/bin/nope\0"s, "nope\n");
  std::ofstream(root_ / "1000") << "a file, not a folder";

  const std::vector<std::string> want = {"init", "kworker/0:1", "FlightSimulator.exe", "odd", "java",
                                         "X-Plane-x86_64", "X-Plane.exe"};
  EXPECT_EQ(ProcessNamesFromProcFS(root_), want);
}

TEST_F(FakeProcFS, UnreadableProcessesAreSkipped) {
  using namespace std::string_literals;
  Process("5", nullptr, nullptr);  // vanished between listing and reading
  Process("6", "/usr/bin/bash\0"s, "bash\n");
  EXPECT_EQ(ProcessNamesFromProcFS(root_), std::vector<std::string>{"bash"});
}

TEST_F(FakeProcFS, MissingRootGivesEmptyList) {
  EXPECT_TRUE(ProcessNamesFromProcFS(root_ / "missing").empty());
}

TEST(ImageNameFromCmdline, SplitsOnBothSeparators) {
  using namespace std::string_literals;
  EXPECT_EQ(ImageNameFromCmdline("C:\\MSFS\\FlightSimulator2024.exe\0-x\0"s), "FlightSimulator2024.exe");
  EXPECT_EQ(ImageNameFromCmdline("./a/b/prog"), "prog");
  EXPECT_EQ(ImageNameFromCmdline("prog"), "prog");
  EXPECT_EQ(ImageNameFromCmdline(""), "");
  EXPECT_EQ(ImageNameFromCmdline("\0second\0"s), "");
  EXPECT_EQ(ImageNameFromCmdline("dir\\"), "");
}

}  // namespace
}  // namespace sim::detail
