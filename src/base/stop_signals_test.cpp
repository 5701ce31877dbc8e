#include "base/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
  std::jthread watch = WatchStopSignals([&] { stopped.Close(); });
  // Sent to the thread that has it unblocked: without the handler, this
  // would end the test program.
  ::pthread_kill(foreign.native_handle(), SIGTERM);
  EXPECT_TRUE(stopped.WaitFor(std::chrono::seconds(10)));
  early.Close();
}

}  // namespace
}  // namespace base
