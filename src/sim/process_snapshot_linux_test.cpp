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
  void SetUp() override { root_ = tmp_.Path(); }

  void process(const std::string& pid, const std::string* cmdline, const std::string* comm) {
    fs::create_directories(root_ / pid);
    if (cmdline) std::ofstream(root_ / pid / "cmdline", std::ios::binary) << *cmdline;
    if (comm) std::ofstream(root_ / pid / "comm", std::ios::binary) << *comm;
  }
  void process(const std::string& pid, std::string cmdline, std::string comm) {
    process(pid, &cmdline, &comm);
  }

  support::TempDir tmp_{"procfs"};
  fs::path root_;
};

TEST_F(FakeProcFS, NamesFromArgvZeroOrCommInProcessIDOrder) {
  using namespace std::string_literals;
  process("1", "/sbin/init\0splash\0"s, "systemd\n");
  process("4242", "C:\\Program Files\\X-Plane 12\\X-Plane.exe\0--fps\0"s, "X-Plane.exe\n");
  process("350", "/opt/X-Plane 12/X-Plane-x86_64\0"s, "X-Plane-x86_64\n");
  process("20", ""s, "kworker/0:1\n");                                   // kernel thread
  process("77", "Z:\\games/msfs\\FlightSimulator.exe\0"s, "wine64\n");   // mixed separators
  process("78", "/usr/bin/\0"s, "odd\n");                                // argv[0] with no name
  process("90", "\0\0"s, ""s);                                           // nothing at all
  process("91", "/usr/bin/java\0"s.append(5000, 'x'), "java\n");          // too long to read
  process("self", "/bin/should-not-be-read\0"s, "self\n");              // not a process id
  process("12ab", "/bin/nope\0"s, "nope\n");
  std::ofstream(root_ / "1000") << "a file, not a folder";

  const std::vector<std::string> want = {"init", "kworker/0:1", "FlightSimulator.exe", "odd", "java",
                                         "X-Plane-x86_64", "X-Plane.exe"};
  EXPECT_EQ(processNamesFromProcFS(root_), want);
}

TEST_F(FakeProcFS, UnreadableProcessesAreSkipped) {
  using namespace std::string_literals;
  process("5", nullptr, nullptr);  // vanished between listing and reading
  process("6", "/usr/bin/bash\0"s, "bash\n");
  EXPECT_EQ(processNamesFromProcFS(root_), std::vector<std::string>{"bash"});
}

TEST_F(FakeProcFS, MissingRootGivesEmptyList) {
  EXPECT_TRUE(processNamesFromProcFS(root_ / "missing").empty());
}

TEST(ImageNameFromCmdline, SplitsOnBothSeparators) {
  using namespace std::string_literals;
  EXPECT_EQ(imageNameFromCmdline("C:\\MSFS\\FlightSimulator2024.exe\0-x\0"s), "FlightSimulator2024.exe");
  EXPECT_EQ(imageNameFromCmdline("./a/b/prog"), "prog");
  EXPECT_EQ(imageNameFromCmdline("prog"), "prog");
  EXPECT_EQ(imageNameFromCmdline(""), "");
  EXPECT_EQ(imageNameFromCmdline("\0second\0"s), "");
  EXPECT_EQ(imageNameFromCmdline("dir\\"), "");
}

}  // namespace
}  // namespace sim::detail
