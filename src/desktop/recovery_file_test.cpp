#include "desktop/recovery_file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "desktop/event_outbox.h"
#include "desktop/flight_run.h"
#include "desktop/offline_queues.h"
#include "desktop/recovery.h"
#include "desktop/recovery_test_util.h"
#include "desktop/state.h"
#include "flight/events.h"
#include "flight/state_machine.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// What the file hooks saw, in order, from whichever thread.
class DiskCallLog {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

OfflineFiles loggedOfflineFiles(DiskCallLog& log) {
  OfflineFiles files;
  files.writeAtomic = [&log](const fs::path& p, std::string_view text, base::AtomicWriteOptions options) {
    log.Add("write");
    return base::WriteFileAtomic(p, text, options);
  };
  files.writeTail = [&log](const fs::path& p, uint64_t size, uint64_t offset, std::string_view text) {
    log.Add("write");
    return base::WriteFileTail(p, size, offset, text);
  };
  files.remove = [&log](const fs::path& p) {
    log.Add("remove");
    return base::RemoveFile(p);
  };
  return files;
}

flight::Event fileEvent(std::string id) {
  flight::Event e;
  e.ID = std::move(id);
  e.Kind = "gear";
  e.Message = "Gear up";
  e.Timestamp = base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0);
  e.Phase = flight::Phase::kClimb;
  return e;
}

ViewState trackedFlight() {
  ViewState s;
  s.Authenticated = true;
  s.APIURL = "https://airline.test/api";
  s.Pilot.Callsign = "MVA042";
  s.Selected.ID = "flt-1";
  s.Selected.Callsign = "MVA100";
  s.Selected.Departure = "EDDF";
  s.Selected.Arrival = "EGLL";
  s.SessionUUID = "5e55-1";
  s.Phase = flight::Phase::kCruise;
  s.Telemetry.Timestamp = base::Time::FromCivilUTC(2026, 6, 1, 11, 59, 59);
  s.Events = {fileEvent("e1")};
  return s;
}

class RecoveryFileAlone : public ::testing::Test {
 protected:
  // Hands state over and waits for the writer; gives the file calls made.
  std::vector<std::string> persist(const ViewState& state, bool force = false) {
    file_.PersistLocked(state, run_, force);
    file_.WaitWritten();
    return log_.Take();
  }

  support::TempDir dir_{"recovery-file"};
  const fs::path path_ = dir_.Path() / "flight-recovery.json";
  support::FakeClock clock_;
  DiskCallLog log_;
  FlightRun run_;
  RecoveryFile file_{path_, clock_, loggedOfflineFiles(log_), {}};
};

// After a first record, a publication is written at once when it brings
// news, and otherwise waits out the rewrite interval.
TEST_F(RecoveryFileAlone, WhenARecordIsDue) {
  struct Case {
    std::string name;
    std::function<void(ViewState&)> change;
    bool force;
    bool written;
  };
  const std::vector<Case> cases = {
      {"nothing new", [](ViewState&) {}, false, false},
      {"a new sample only", [](ViewState& s) { s.Telemetry.AltitudeFeet = 35000; }, false, false},
      {"forced", [](ViewState&) {}, true, true},
      {"a new session", [](ViewState& s) { s.SessionUUID = "5e55-2"; }, false, true},
      {"a new event", [](ViewState& s) { s.Events.push_back(fileEvent("e2")); }, false, true},
      {"a new last event, same count", [](ViewState& s) { s.Events.back().ID = "e1b"; }, false, true},
      {"a new phase", [](ViewState& s) { s.Phase = flight::Phase::kDescent; }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ViewState base = trackedFlight();
    file_.RemoveLocked();  // each case starts with nothing handed over
    file_.WaitWritten();
    ASSERT_FALSE(persist(base).empty()) << "the flight's first record";
    clock_.Advance(seconds(1));
    ViewState next = CloneState(base);
    c.change(next);
    EXPECT_EQ(!persist(next, c.force).empty(), c.written);
    if (c.written) {
      const std::optional<FlightRecovery> onDisk = LoadFlightRecovery(path_, clock_.Now());
      ASSERT_TRUE(onDisk);
      EXPECT_EQ(onDisk->SavedAt, clock_.Now().UTC());
    }
  }
}

// A lift-off still waiting for its confirmation holds events back from the
// list: its start and each event it holds are news too, and the record
// keeps them.
TEST_F(RecoveryFileAlone, APendingLiftOffAndWhatItHoldsAreWrittenAtOnce) {
  run_.InstallLocked(std::make_unique<flight::StateMachine>(), std::make_unique<flight::EventDetector>());
  const ViewState state = trackedFlight();
  ASSERT_FALSE(persist(state).empty());
  clock_.Advance(seconds(1));
  EXPECT_TRUE(persist(state).empty()) << "no lift-off yet";

  flight::PendingLiftOff liftOff;
  liftOff.since = state.Telemetry;
  liftOff.phase = flight::Phase::kTakeoff;
  run_.DetectorLocked()->RestorePending(liftOff);
  ASSERT_TRUE(run_.DetectorLocked()->Pending());
  EXPECT_FALSE(persist(state).empty()) << "the lift-off begins";
  clock_.Advance(seconds(1));
  EXPECT_TRUE(persist(state).empty()) << "the same wait";

  liftOff.held = {fileEvent("held-1")};
  run_.DetectorLocked()->RestorePending(liftOff);
  EXPECT_FALSE(persist(state).empty()) << "an event held back";
  const std::optional<FlightRecovery> onDisk = LoadFlightRecovery(path_, clock_.Now());
  ASSERT_TRUE(onDisk);
  ASSERT_TRUE(onDisk->LiftOff);
  ASSERT_EQ(onDisk->LiftOff->Held.size(), 1u);
  EXPECT_EQ(onDisk->LiftOff->Held.front().ID, "held-1");
}

// The interval runs on the monotonic clock: a wall clock set back or ahead
// neither holds the rewrite up nor brings it forward.
TEST_F(RecoveryFileAlone, ASampleAloneWaitsTheIntervalOnTheMonotonicClock) {
  ViewState state = trackedFlight();
  ASSERT_FALSE(persist(state).empty());
  clock_.StepWall(seconds(60));
  clock_.Advance(kRecoveryRewriteInterval - seconds(1));
  state.Telemetry.AltitudeFeet = 35000;
  EXPECT_TRUE(persist(state).empty()) << "within the interval, though the wall clock jumped ahead";
  clock_.StepWall(-seconds(60));
  clock_.Advance(seconds(1));
  EXPECT_FALSE(persist(state).empty()) << "the interval is up, though the wall clock went back";
  const std::optional<FlightRecovery> onDisk = LoadFlightRecovery(path_, clock_.Now());
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->LastTelemetry.AltitudeFeet, 35000);
}

// A record that fails the check is never written, also when forced: the
// file keeps the record it holds.
TEST_F(RecoveryFileAlone, ARecordThatFailsTheCheckIsNotWritten) {
  ViewState state = trackedFlight();
  ASSERT_FALSE(persist(state).empty());
  const std::optional<FlightRecovery> before = LoadFlightRecovery(path_, clock_.Now());
  ASSERT_TRUE(before);
  clock_.Advance(kRecoveryRewriteInterval);
  state.SessionUUID = "not a session id!";
  EXPECT_TRUE(persist(state, true).empty());
  EXPECT_EQ(LoadFlightRecovery(path_, clock_.Now()), before);
}

// What must be on disk before the file goes runs first, on the writer's
// thread; without a file kept, at once.
TEST_F(RecoveryFileAlone, TheStepBeforeARemovalRunsBeforeTheFileGoes) {
  ASSERT_FALSE(persist(trackedFlight()).empty());
  ASSERT_TRUE(fs::exists(path_));
  file_.RemoveLocked([&] {
    log_.Add(fs::exists(path_) ? "first, file still there" : "first, file gone");
  });
  file_.WaitWritten();
  const std::vector<std::string> calls = log_.Take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "first, file still there");
  EXPECT_NE(std::ranges::find(calls, "remove"), calls.end()) << ::testing::PrintToString(calls);
  EXPECT_FALSE(fs::exists(path_));

  // After a removal the next flight's first record is written at once.
  EXPECT_FALSE(persist(trackedFlight()).empty());
}

TEST(RecoveryFileWithoutPath, TheStepBeforeARemovalRunsAtOnce) {
  support::FakeClock clock;
  RecoveryFile file({}, clock, OfflineFiles{}, {});
  bool ran = false;
  file.RemoveLocked([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// The watched queue's file holds every event a record lists before the
// record is written: the record's write waits for the queue's write under
// way.
TEST(RecoveryFileWatchingAQueue, ARecordIsWrittenAfterTheQueueFileHoldsItsEvents) {
  support::TempDir dir("recovery-queue");
  DiskCallLog log;
  std::binary_semaphore queueEntered{0};
  std::binary_semaphore queueGo{0};
  std::atomic<bool> holdQueue{true};
  const auto queueWrite = [&](auto&& write) {
    if (holdQueue.exchange(false)) {
      queueEntered.release();
      queueGo.acquire();
    }
    base::Status written = write();
    log.Add("queue written");
    return written;
  };
  EventOutbox queue(
      dir.Path() / "events.json",
      [&](const fs::path& p, const std::string& text) {
        return queueWrite([&] { return base::WriteFileAtomic(p, text); });
      },
      [&](const fs::path& p, uint64_t size, uint64_t offset, const std::string& text) {
        return queueWrite([&] { return base::WriteFileTail(p, size, offset, text); });
      });
  support::FakeClock clock;
  FlightRun run;
  RecoveryFile file(dir.Path() / "flight-recovery.json", clock, loggedOfflineFiles(log), {});
  file.WatchEventQueue(&queue);

  ViewState state = trackedFlight();
  queue.SetSession(state.SessionUUID);
  queue.Add(state.Events.back());
  queueEntered.acquire();  // the queue's write is under way, and held
  file.PersistLocked(state, run, true);
  queueGo.release();
  file.WaitWritten();
  file.Close();  // before the queue goes
  const std::vector<std::string> calls = log.Take();
  const auto queued = std::ranges::find(calls, "queue written");
  const auto record = std::ranges::find(calls, "write");
  ASSERT_NE(record, calls.end()) << "the record is written";
  EXPECT_LT(queued, record) << ::testing::PrintToString(calls);
}

// The writer's step ahead runs on its thread before each record is written,
// never before a removal.
TEST(RecoveryFileWriterAhead, RunsBeforeEveryRecordAndNotBeforeARemoval) {
  support::TempDir dir("recovery-ahead");
  const fs::path path = dir.Path() / "flight-recovery.json";
  DiskCallLog log;
  detail::RecoveryFileWriter writer(
      path,
      {.writeAtomic =
           [&](const fs::path& p, std::string_view text) {
             log.Add("write");
             return base::WriteFileAtomic(p, text);
           },
       .writeInPlace =
           [&](const fs::path& p, uint64_t size, uint64_t offset, std::string_view text) {
             log.Add("write");
             return base::WriteFileTail(p, size, offset, text);
           },
       .remove =
           [&](const fs::path& p) {
             log.Add("remove");
             return base::RemoveFile(p);
           }},
      {}, [&] { log.Add("ahead"); });
  support::FakeClock clock;
  FlightRecovery record = testing::SavedFlight("5e55-1", flight::Phase::kCruise, clock.Now());
  ASSERT_TRUE(ValidRecovery(&record, clock.Now()));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    writer.save(record);
    writer.waitWritten();
    std::vector<std::string> calls = log.Take();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front(), "ahead");
    EXPECT_EQ(std::ranges::count(calls, "ahead"), 1);
    EXPECT_EQ(calls.back(), "write") << ::testing::PrintToString(calls);
    record.Phase = flight::Phase::kDescent;
  }

  writer.remove();
  writer.waitWritten();
  const std::vector<std::string> calls = log.Take();
  EXPECT_EQ(std::ranges::count(calls, "ahead"), 0) << ::testing::PrintToString(calls);
  EXPECT_NE(std::ranges::find(calls, "remove"), calls.end()) << ::testing::PrintToString(calls);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace desktop
