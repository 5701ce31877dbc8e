#include "base/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(StopSignalTest, ClosesOnceAndWakesEveryWaiter) {
  StopSignal signal;
  EXPECT_FALSE(signal.Closed());
  EXPECT_FALSE(signal.WaitFor(5ms));
  std::atomic<int> woken{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        signal.Wait();
        ++woken;
      });
    }
    signal.Close();
    signal.Close();  // no effect
  }
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(signal.Closed());
  EXPECT_TRUE(signal.WaitFor(0ms));
}

TEST(TaskGroupTest, DestructionStopsAndJoinsEveryTask) {
  std::atomic<int> stopped{0};
  StopSignal running;
  std::atomic<int> started{0};
  {
    TaskGroup group;
    for (int i = 0; i < 3; ++i) {
      group.Start([&](std::stop_token stop) {
        if (++started == 3) running.Close();
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        ++stopped;
      });
    }
    ASSERT_TRUE(running.WaitFor(10s));
    EXPECT_EQ(stopped.load(), 0);
  }
  EXPECT_EQ(stopped.load(), 3);
}

TEST(TaskGroupTest, RequestStopDoesNotWait) {
  TaskGroup group;
  StopSignal sawStop;
  StopSignal release;
  group.Start([&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    sawStop.Close();
    release.Wait();
  });
  group.RequestStop();
  ASSERT_TRUE(sawStop.WaitFor(10s));
  release.Close();
  group.StopAndJoin();
  EXPECT_EQ(group.TaskCountForTesting(), 0u);
}

TEST(TaskGroupTest, FinishedTasksAreReaped) {
  TaskGroup group;
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) group.Start([&](std::stop_token) { ++done; });
  for (int i = 0; i < 5000 && done.load() < 20; ++i) std::this_thread::sleep_for(1ms);
  // The group's own done flag is set just after the task body returns; keep
  // starting no-op tasks until the old ones have been reaped.
  for (int i = 0; i < 2000 && group.TaskCountForTesting() > 2; ++i) {
    std::this_thread::sleep_for(1ms);
    group.Start([](std::stop_token) {});
  }
  EXPECT_EQ(done.load(), 20);
  EXPECT_LE(group.TaskCountForTesting(), 2u);
}

TEST(TaskGroupTest, TaskStartedWhileStoppingIsJoinedToo) {
  std::atomic<bool> innerRan{false};
  {
    TaskGroup group;
    StopSignal started;
    group.Start([&](std::stop_token stop) {
      started.Close();
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      // Starting follow-up work during shutdown must neither deadlock nor
      // leave a thread behind.
      group.Start([&](std::stop_token) { innerRan = true; });
    });
    ASSERT_TRUE(started.WaitFor(10s));
  }
  EXPECT_TRUE(innerRan.load());
}

}  // namespace
}  // namespace base
