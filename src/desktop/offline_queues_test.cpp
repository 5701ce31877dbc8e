#include "desktop/offline_queues.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "desktop/sync_retry.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace desktop {
namespace {
// A namespace of its own: the other test files of this program define
// helpers of their own in anonymous namespaces of the same unity batch.
namespace offline_queues_tests {

namespace fs = std::filesystem;

// The upload's turns as a script: each step asks UploadRequests one thing
// and says what it must answer.
TEST(UploadRequests, OneUploadAtATimeAndNoRequestLost) {
  enum class Op { kRequest, kNext, kEnd, kEndCanceled };
  struct Step {
    Op op;
    bool answer;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  using enum Op;
  const Case cases[] = {
      {"a request alone: one send, then the upload ends",
       {{kRequest, true}, {kNext, true}, {kNext, false}, {kEnd, false}, {kRequest, true}}},
      {"a request while sending is taken by the next look",
       {{kRequest, true}, {kNext, true}, {kRequest, false}, {kRequest, false}, {kNext, true}, {kNext, false},
        {kEnd, false}}},
      {"a request after the last look makes End go on, and the upload stays the one",
       {{kRequest, true},
        {kNext, true},
        {kNext, false},
        {kRequest, false},
        {kEnd, true},
        {kRequest, false},
        {kNext, true},
        {kNext, false},
        {kEnd, false},
        {kRequest, true}}},
      {"an ended context ends the upload, and the next request starts one",
       {{kRequest, true}, {kNext, true}, {kNext, false}, {kRequest, false}, {kEndCanceled, false}, {kRequest, true},
        {kNext, true}, {kNext, false}, {kEnd, false}}},
  };
  const base::Context live = base::Context::Background();
  const base::Context ended = base::Context::WithCancel(live);
  ended.Cancel();
  for (const Case& c : cases) {
    UploadRequests uploads;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      bool got = false;
      switch (s.op) {
        case kRequest: got = uploads.Request(); break;
        case kNext: got = uploads.Next(); break;
        case kEnd: got = uploads.End(live); break;
        case kEndCanceled: got = uploads.End(ended); break;
      }
      EXPECT_EQ(got, s.answer) << c.name << ", step " << i;
    }
  }
}

// Two producers queue items and ask for an upload; whoever is told to start
// one runs it on its own thread, as the App's rounds do. Under that
// contention never two uploads run at once and nothing queued is left once
// both are done. (The exact turns where a request meets an upload are the
// script above: a race here hits them only by chance.)
TEST(UploadRequests, TwoThreadsNeverRunTwoUploadsAndLeaveNothingQueued) {
  UploadRequests uploads;
  std::mutex mu;
  int queued = 0;  // guarded by mu
  int sent = 0;    // guarded by mu
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  const base::Context ctx = base::Context::Background();
  const auto upload = [&] {
    do {
      while (uploads.Next()) {
        if (running.fetch_add(1) != 0) overlapped = true;
        {
          std::lock_guard lock(mu);
          sent += queued;
          queued = 0;
        }
        running.fetch_sub(1);
      }
    } while (uploads.End(ctx));
  };
  constexpr int kPerThread = 20000;
  const auto produce = [&] {
    for (int i = 0; i < kPerThread; ++i) {
      {
        std::lock_guard lock(mu);
        ++queued;
      }
      if (uploads.Request()) upload();
    }
  };
  std::thread a(produce);
  std::thread b(produce);
  a.join();
  b.join();
  EXPECT_FALSE(overlapped);
  std::lock_guard lock(mu);
  EXPECT_EQ(queued, 0) << "items left behind by a lost request";
  EXPECT_EQ(sent, 2 * kPerThread);
  // And the last upload ended: a new request starts one.
  EXPECT_TRUE(uploads.Request());
}

// Each queue has its own pause, which a new rate-limit answer starts again
// from its own time.
TEST(OfflineQueues, ARateLimitPausesOnlyItsQueueForSixtySecondsFromTheLastAnswer) {
  support::FakeClock clock;
  OfflineQueues queues("", "", clock, {}, {});
  const base::SteadyTime t0 = clock.SteadyNow();
  const auto at = [t0](int seconds) { return t0 + std::chrono::seconds(seconds); };
  EXPECT_FALSE(queues.EventsBackedOffLocked(t0));
  EXPECT_FALSE(queues.TelemetryBackedOffLocked(t0));

  queues.BackOffEventsLocked(t0);
  EXPECT_TRUE(queues.EventsBackedOffLocked(t0));
  EXPECT_TRUE(queues.EventsBackedOffLocked(at(59)));
  EXPECT_FALSE(queues.EventsBackedOffLocked(at(60)));
  EXPECT_FALSE(queues.TelemetryBackedOffLocked(t0)) << "the telemetry queue is not paused by the events'";

  queues.BackOffTelemetryLocked(at(30));
  EXPECT_TRUE(queues.TelemetryBackedOffLocked(at(89)));
  EXPECT_FALSE(queues.TelemetryBackedOffLocked(at(90)));
  EXPECT_FALSE(queues.EventsBackedOffLocked(at(60))) << "the events' pause is not lengthened by the telemetry's";

  // A second answer during the pause: sixty seconds from it.
  queues.BackOffEventsLocked(at(40));
  EXPECT_TRUE(queues.EventsBackedOffLocked(at(99)));
  EXPECT_FALSE(queues.EventsBackedOffLocked(at(100)));
}

// Queues an event of eventSession and a sample of sampleSession, both
// stamped now.
void queueBoth(OfflineQueues& queues, const base::Clock& clock, std::string_view eventSession,
               std::string_view sampleSession, std::string eventID) {
  flight::Event e;
  e.ID = std::move(eventID);
  e.Kind = "gear";
  e.Timestamp = clock.Now();
  flight::Telemetry sample;
  sample.Timestamp = clock.Now();
  queues.Events().AddForSession(eventSession, e);
  queues.Telemetry().Add(sampleSession, flight::Phase::kCruise, sample);
}

// A closed session is remembered while either queue still holds items of
// it.
TEST(OfflineQueues, AClosedSessionWithItemsInBothQueuesIsKeptUntilBothAreEmpty) {
  support::FakeClock clock;
  OfflineQueues queues("", "", clock, {}, {});
  queueBoth(queues, clock, "m", "m", "m1");
  queues.NoteSessionClosedLocked("m");

  queues.Events().ResetSession("m");
  queues.NoteSessionClosedLocked("other");
  EXPECT_TRUE(queues.SessionClosedLocked("m")) << "its samples are still queued";

  queues.Telemetry().ResetSession("m");
  queues.NoteSessionClosedLocked("other");
  EXPECT_FALSE(queues.SessionClosedLocked("m"));
  EXPECT_TRUE(queues.SessionClosedLocked("other"));
}

base::Status failedWith(std::string text) { return base::Fail(std::move(text)); }

// The write health through a sequence of outcomes: whether a file was
// failing before each and whether one is after it, and the warning, which
// gives each reason once (a folder that cannot be made fails all alike).
TEST(OfflineQueues, WriteHealthFollowsEachFileAndTheWarningGivesEachReasonOnce) {
  support::FakeClock clock;
  OfflineQueues queues("", "", clock, {}, {});
  const std::string full = "No space left on device";
  const std::string denied = "Permission denied";
  const auto sentence = [](const std::string& reasons) {
    return "Flight data is not being saved to disk: " + reasons +
           ". Recording goes on in memory, but a crash now would lose what was not saved.";
  };
  struct Step {
    std::string_view file;
    base::Status result;
    bool wasFailing;
    bool failing;
    std::string reasons;  // of the warning after the step; "" when none
  };
  const Step steps[] = {
      {kEventQueueFileName, base::Ok(), false, false, ""},
      {kEventQueueFileName, failedWith(full), false, true, full},
      {kTelemetryQueueFileName, failedWith(full), true, true, full},
      {"flight-recovery.json", failedWith(denied), true, true, denied + "; " + full},
      // A file's newest outcome replaces its reason.
      {"flight-recovery.json", failedWith(full), true, true, full},
      {kEventQueueFileName, base::Ok(), true, true, full},
      {"flight-recovery.json", base::Ok(), true, true, full},
      {kTelemetryQueueFileName, base::Ok(), true, false, ""},
      {kTelemetryQueueFileName, base::Ok(), false, false, ""},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    const OfflineQueues::WriteHealth health = queues.NoteWriteLocked(s.file, s.result);
    EXPECT_EQ(health.wasFailing, s.wasFailing) << "step " << i;
    EXPECT_EQ(health.failing, s.failing) << "step " << i;
    EXPECT_EQ(queues.WriteFailingLocked(), s.failing) << "step " << i;
    if (!s.reasons.empty()) {
      EXPECT_EQ(queues.WriteFailureSentenceLocked(), sentence(s.reasons)) << "step " << i;
    }
  }
}

// A disk that refuses every write of the files named in failing, and counts
// the writes of each file.
struct OfflineQueuesDisk {
  std::mutex mu;
  std::set<fs::path> failing;                                    // guarded by mu
  std::map<fs::path, int> writes;                                // guarded by mu
  std::vector<std::pair<std::string, base::Status>> outcomes;    // guarded by mu

  base::Status write(const fs::path& path) {
    std::lock_guard lock(mu);
    ++writes[path];
    if (failing.contains(path)) return base::Fail("write " + path.string() + ": No space left on device");
    return base::Ok();
  }
  OfflineFiles Files() {
    OfflineFiles f;
    f.writeAtomic = [this](const fs::path& path, std::string_view data, base::AtomicWriteOptions o) -> base::Status {
      if (base::Status s = write(path); !s) return s;
      return base::WriteFileAtomic(path, data, o);
    };
    f.writeTail = [this](const fs::path& path, uint64_t size, uint64_t offset, std::string_view data) -> base::Status {
      if (base::Status s = write(path); !s) return s;
      return base::WriteFileTail(path, size, offset, data);
    };
    return f;
  }
  OfflineQueues::WriteOutcome Outcome() {
    return [this](std::string_view file, const base::Status& result) {
      std::lock_guard lock(mu);
      outcomes.emplace_back(std::string(file), result);
    };
  }
  int Writes(const fs::path& path) {
    std::lock_guard lock(mu);
    return writes[path];
  }
  // The outcomes told since the last call.
  std::vector<std::pair<std::string, base::Status>> TakeOutcomes() {
    std::lock_guard lock(mu);
    return std::exchange(outcomes, {});
  }
};

// After a failed write, a retry writes again exactly the queue files whose
// last write failed, and the health clears once the disk takes them.
TEST(OfflineQueues, ARetryWritesAgainTheQueueFilesThatFailedAndOnlyThose) {
  struct Case {
    const char* name;
    bool eventsFail;
    bool telemetryFail;
  };
  for (const Case c : {Case{"events", true, false}, Case{"telemetry", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    support::TempDir dir("offline-queues");
    const fs::path eventsFile = dir / kEventQueueFileName;
    const fs::path telemetryFile = dir / kTelemetryQueueFileName;
    support::FakeClock clock;
    OfflineQueuesDisk disk;
    OfflineQueues queues(eventsFile, telemetryFile, clock, disk.Files(), disk.Outcome());
    const auto noteOutcomes = [&] {
      OfflineQueues::WriteHealth health;
      for (const auto& [file, result] : disk.TakeOutcomes()) health = queues.NoteWriteLocked(file, result);
      return health;
    };
    {
      std::lock_guard lock(disk.mu);
      if (c.eventsFail) disk.failing.insert(eventsFile);
      if (c.telemetryFail) disk.failing.insert(telemetryFile);
    }
    queueBoth(queues, clock, "s", "queued-samples-session", "queued-event");
    queues.Events().WaitWritten();
    queues.Telemetry().WaitWritten();
    ASSERT_TRUE(noteOutcomes().failing);

    {
      std::lock_guard lock(disk.mu);
      disk.failing.clear();
    }
    const int eventWrites = disk.Writes(eventsFile);
    const int telemetryWrites = disk.Writes(telemetryFile);
    queues.RetryFailedWritesLocked();
    queues.Events().WaitWritten();
    queues.Telemetry().WaitWritten();
    EXPECT_EQ(disk.Writes(eventsFile), eventWrites + (c.eventsFail ? 1 : 0));
    EXPECT_EQ(disk.Writes(telemetryFile), telemetryWrites + (c.telemetryFail ? 1 : 0));
    const OfflineQueues::WriteHealth health = noteOutcomes();
    EXPECT_TRUE(health.wasFailing);
    EXPECT_FALSE(health.failing);
    EXPECT_NE(base::ReadFileCapped(eventsFile, 1 << 20).find("queued-event"), std::string::npos);
    EXPECT_NE(base::ReadFileCapped(telemetryFile, 1 << 20).find("queued-samples-session"), std::string::npos);

    // Nothing failing: a retry writes nothing.
    queues.RetryFailedWritesLocked();
    queues.Events().WaitWritten();
    queues.Telemetry().WaitWritten();
    EXPECT_EQ(disk.Writes(eventsFile), eventWrites + (c.eventsFail ? 1 : 0));
    EXPECT_EQ(disk.Writes(telemetryFile), telemetryWrites + (c.telemetryFail ? 1 : 0));
  }
}

}  // namespace offline_queues_tests
}  // namespace
}  // namespace desktop
