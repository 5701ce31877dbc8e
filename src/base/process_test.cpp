#include "base/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/context_test_util.h"
#include "base/files.h"
#include "support/temp_dir.h"

namespace base {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kPrompt = 3s;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
  }

  // Waits (bounded) for a file the child writes as it ends.
  std::string AwaitFile(const fs::path& p) {
    for (int i = 0; i < 5000; ++i) {
      std::string s = ReadFileCapped(p, 1 << 16);
      if (!s.empty()) return s;
      std::this_thread::sleep_for(1ms);
    }
    return "";
  }

  support::TempDir tmp_{"tavik-process"};
  fs::path root_;
};

TEST_F(ProcessTest, SpawnAndWait) {
  auto pid = SpawnDetached("/bin/true", {});
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  EXPECT_GT(*pid, 0);
  Status st = WaitForExit(*pid, Context::WithTimeout(Context::Background(), 30s));
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  // Reaped: no zombie is left behind, and the pid no longer waits for us.
  EXPECT_FALSE(ProcessAlive(*pid));
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
  // A process that is gone counts as ended.
  EXPECT_TRUE(WaitForExit(*pid, Context::Background()).has_value());
}

TEST_F(ProcessTest, DeadlineEndsTheWait) {
  auto pid = SpawnDetached("/bin/sleep", {"sleep", "5"});
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  EXPECT_TRUE(ProcessAlive(*pid));
  auto start = std::chrono::steady_clock::now();
  Status st = WaitForExit(*pid, Context::WithTimeout(Context::Background(), 50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kDeadlineExceeded));
  EXPECT_TRUE(ProcessAlive(*pid));

  ::kill(*pid, SIGKILL);
  EXPECT_TRUE(WaitForExit(*pid, Context::WithTimeout(Context::Background(), 30s)).has_value());
  EXPECT_FALSE(ProcessAlive(*pid));
}

TEST_F(ProcessTest, CancelEndsTheWait) {
  auto pid = SpawnDetached("/bin/sleep", {"sleep", "5"});
  ASSERT_TRUE(pid.has_value());
  Context ctx = Context::WithCancel(Context::Background());
  std::jthread canceller([&] {
    // Once the wait below watches the context.
    EXPECT_TRUE(testing::AwaitWatchers(ctx));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Status st = WaitForExit(*pid, ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kCanceled));
  ::kill(*pid, SIGKILL);
  EXPECT_TRUE(WaitForExit(*pid, Context::Background()).has_value());
}

TEST_F(ProcessTest, StartFailuresAreReported) {
  auto missing = SpawnDetached("/nonexistent/program", {"program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "start /nonexistent/program: No such file or directory");

  fs::path notExecutable = root_ / "script";
  ASSERT_TRUE(WriteFile(notExecutable, "#!/bin/sh\n").has_value());  // mode 0600
  auto denied = SpawnDetached(notExecutable.string(), {});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Text(), "start " + notExecutable.string() + ": Permission denied");

  // No search path: a bare name is not looked up.
  EXPECT_FALSE(SpawnDetached("true", {}).has_value());
}

TEST_F(ProcessTest, ArgumentsAreNotInterpretedByAShell) {
  fs::path out = root_ / "args";
  // The test uses a shell only to observe what the program received.
  const std::string tricky = "a b; touch " + (root_ / "pwned").string() + " $(id) 'q\"";
  auto pid = SpawnDetached("/bin/sh", {"sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out.string(), tricky, ""});
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(WaitForExit(*pid, Context::WithTimeout(Context::Background(), 30s)).has_value());
  EXPECT_EQ(AwaitFile(out), tricky + "||");
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
}

TEST_F(ProcessTest, EnvironmentIsExactlyTheGivenOne) {
  fs::path out = root_ / "env";
  auto shpid = SpawnDetached("/bin/sh", {"sh", "-c", "env > \"$0\"", out.string()},
                             std::vector<std::string>{"ONLY=this"});
  ASSERT_TRUE(shpid.has_value());
  ASSERT_TRUE(WaitForExit(*shpid, Context::WithTimeout(Context::Background(), 30s)).has_value());
  std::string env = AwaitFile(out);
  EXPECT_NE(env.find("ONLY=this\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
}

TEST_F(ProcessTest, ChildGetsNoInheritedDescriptorsAndDefaultSignals) {
  // A descriptor without close-on-exec (as a listening socket might be) and
  // an ignored SIGPIPE must not reach the new program.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  fs::path out = root_ / "fds";
  const std::string script = "ls /proc/$$/fd > \"$0\"; grep -E '^(SigIgn|NSpgid|NSsid):' /proc/$$/status >> \"$0\"";
  auto pid = SpawnDetached("/bin/sh", {"sh", "-c", script, out.string()});
  ::signal(SIGPIPE, oldPipe);
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(WaitForExit(*pid, Context::WithTimeout(Context::Background(), 30s)).has_value());
  std::string report = AwaitFile(out);
  ::close(leaky);
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.find("\n" + std::to_string(leaky) + "\n"), std::string::npos) << report;
  // SIGPIPE is signal 13: bit 12 of the ignored mask (0x1000).
  auto ign = report.find("SigIgn:");
  ASSERT_NE(ign, std::string::npos);
  unsigned long long mask = std::stoull(report.substr(ign + 7), nullptr, 16);
  EXPECT_EQ(mask & 0x1000ULL, 0ULL) << report;
  // Its own session.
  auto sid = report.find("NSsid:");
  ASSERT_NE(sid, std::string::npos);
  EXPECT_NE(std::stol(report.substr(sid + 6)), static_cast<long>(::getsid(0))) << report;
}

TEST_F(ProcessTest, ProcessAlive) {
  EXPECT_TRUE(ProcessAlive(::getpid()));
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));
  EXPECT_TRUE(ProcessAlive(1));  // exists even if we may not signal it

  // A child that ended but was not reaped yet (a zombie) is not alive.
  auto pid = SpawnDetached("/bin/true", {});
  ASSERT_TRUE(pid.has_value());
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(ProcessAlive(*pid));
  EXPECT_TRUE(WaitForExit(*pid, Context::Background()).has_value());
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1) << "WaitForExit reaps its child";
}

TEST_F(ProcessTest, BadPid) {
  Status st = WaitForExit(0, Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "wait for process 0: Invalid argument");
}

}  // namespace
}  // namespace base
