#include "desktop/final_sync_gate.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/flight_test_util.h"

namespace desktop {
namespace {

// Whichever of the final sync and a submission comes second waits until the
// first has sent all it sends (and is counted while it waits); with no pass
// held one is given at once.
TEST(FinalSyncGate, WhatComesWhileAPassIsHeldWaitsForItsEnd) {
  using Take = std::unique_lock<std::mutex> (FinalSyncGate::*)();
  struct Case {
    const char* first;
    Take takeFirst;
    const char* second;
    Take takeSecond;
  };
  for (const Case& c : {Case{"sync", &FinalSyncGate::Sync, "submission", &FinalSyncGate::Submission},
                        Case{"submission", &FinalSyncGate::Submission, "sync", &FinalSyncGate::Sync}}) {
    SCOPED_TRACE(c.first);
    FinalSyncGate gate;
    std::mutex mu;
    std::vector<std::string> log;  // guarded by mu
    const auto note = [&](std::string what) {
      std::lock_guard lock(mu);
      log.push_back(std::move(what));
    };

    std::unique_lock first = (gate.*c.takeFirst)();
    std::vector<std::thread> later;
    for (int i = 0; i < 2; ++i) {
      later.emplace_back([&] {
        const std::unique_lock pass = (gate.*c.takeSecond)();
        note(c.second);
      });
    }
    // Not an ASSERT: the threads are let through and joined either way.
    EXPECT_TRUE(testing::Eventually([&] { return gate.WaitingForTesting() == 2; }));
    note(std::string(c.first) + " sent");
    first.unlock();
    for (std::thread& t : later) t.join();
    EXPECT_EQ(log, (std::vector<std::string>{std::string(c.first) + " sent", c.second, c.second}));
    EXPECT_EQ(gate.WaitingForTesting(), 0u);

    const std::unique_lock pass = (gate.*c.takeSecond)();
    EXPECT_TRUE(pass.owns_lock());
    EXPECT_EQ(gate.WaitingForTesting(), 0u);
  }
}

}  // namespace
}  // namespace desktop
