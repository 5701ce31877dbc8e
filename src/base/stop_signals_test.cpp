#include "base/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "base/threads.h"

namespace base {
namespace {

// A library thread started before the signals were blocked (WebKit starts
// one while it is loaded) keeps them unblocked; a SIGTERM the kernel hands
// to it must still reach the watch instead of ending the process.
TEST(StopSignals, ASignalTakenByAThreadStartedEarlierStillReachesTheWatch) {
  StopSignal early;
  std::atomic<bool> ready{false};
  std::jthread foreign([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ready = true;
    early.Wait();
  });
  while (!ready) std::this_thread::yield();

  BlockStopSignals();
  StopSignal stopped;
  std::atomic<int> taken{0};
  std::jthread watch = WatchStopSignals([&](int signal) {
    taken = signal;
    stopped.Close();
  });
  // Sent to the thread that has it unblocked: without the handler, this
  // would end the test program.
  ::pthread_kill(foreign.native_handle(), SIGTERM);
  EXPECT_TRUE(stopped.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(taken.load(), SIGTERM);  // named through the handler too
  early.Close();
}

// The threads of this process, by their task ids.
std::set<std::string> threadIds() {
  std::set<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(task.path().filename().string());
  }
  return ids;
}

// The voluntary context switches of the given threads: how often they woke
// up. Only threads the test started are counted, since a sanitizer's runtime
// keeps a thread of its own that wakes up on its own schedule.
long wakeUps(const std::set<std::string>& ids) {
  long total = 0;
  for (const auto& id : ids) {
    std::ifstream status(std::filesystem::path("/proc/self/task") / id / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  return total;
}

// Whether each of the given threads sleeps in the kernel (state S).
bool asleep(const std::set<std::string>& ids) {
  for (const auto& id : ids) {
    std::ifstream stat(std::filesystem::path("/proc/self/task") / id / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');
    if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] != 'S') return false;
  }
  return true;
}

// A signal sent to the process (kill, as a terminal or a session manager
// sends it) reaches the watch; a watch that is stopped ends at once, and
// while it waits it does not wake up.
TEST(StopSignals, TheWatchSleepsUntilASignalOrItsEnd) {
  BlockStopSignals();
  {
    StopSignal stopped;
    std::atomic<int> taken{0};
    std::jthread watch = WatchStopSignals([&](int signal) {
      taken = signal;
      stopped.Close();
    });
    ::kill(::getpid(), SIGHUP);
    EXPECT_TRUE(stopped.WaitFor(std::chrono::seconds(10)));
    EXPECT_EQ(taken.load(), SIGHUP);
  }
  {
    std::atomic<int> calls{0};
    const std::set<std::string> earlier = threadIds();
    std::jthread watch = WatchStopSignals([&] { calls++; });
    // The new thread is the watch; once it sleeps, it waits.
    std::set<std::string> watching;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;) {
      watching.clear();
      for (const auto& id : threadIds()) {
        if (!earlier.contains(id)) watching.insert(id);
      }
      if (!watching.empty() && asleep(watching)) break;
      std::this_thread::yield();
    }
    ASSERT_FALSE(watching.empty());
    const long before = wakeUps(watching);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // A watch that looked every 100 ms would have woken about 15 times.
    EXPECT_LE(wakeUps(watching) - before, 3);
    watch.request_stop();
    watch.join();
    EXPECT_EQ(calls.load(), 0);
  }
}

}  // namespace
}  // namespace base
