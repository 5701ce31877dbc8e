#include "desktop/sync_retry.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "desktop/app.h"
#include "desktop/app_test_util.h"
#include "desktop/flight_test_util.h"
#include "desktop/offline_queues.h"
#include "desktop/scripted_api_test_util.h"

namespace desktop {
namespace {
// A namespace of its own: plain helper names such as kNow recur in the other
// tests that a unity batch compiles together with these.
namespace sync_tests {

using base::Time;
using std::chrono::hours;

const Time kNow = Time::FromCivilUTC(2026, 6, 1, 12, 0, 0);
Time daysAgo(int days) { return kNow.Add(-hours(24 * days)); }

flight::Event eventAt(std::string id, Time t) {
  flight::Event e;
  e.ID = std::move(id);
  e.Kind = "gear";
  e.Timestamp = t;
  return e;
}

flight::Telemetry syncSampleAt(Time t) {
  flight::Telemetry s;
  s.Timestamp = t;
  return s;
}

std::vector<std::string> eventIDs(const EventOutbox& q) {
  std::vector<std::string> ids;
  for (const auto& e : q.Snapshot()) ids.push_back(e.ID);
  return ids;
}

std::vector<std::string> sampleSessions(const TelemetryOutbox& q) {
  std::vector<std::string> out;
  for (const auto& e : q.Snapshot()) out.push_back(e.SessionID);
  return out;
}

TEST(OrphanedQueues, DropsSessionsWhoseNewestItemIsOverThirtyDaysOld) {
  EventOutbox events("");
  TelemetryOutbox telemetry("");
  // old: everything 31 days old. recent: 29 days. mixed: old events, one
  // fresh sample. kept: old but the recovery record's.
  events.AddForSession("old", eventAt("old-1", daysAgo(40)));
  events.AddForSession("old", eventAt("old-2", daysAgo(31)));
  telemetry.Add("old", flight::Phase::kCruise, syncSampleAt(daysAgo(31)));
  events.AddForSession("recent", eventAt("recent-1", daysAgo(29)));
  telemetry.Add("recent", flight::Phase::kCruise, syncSampleAt(daysAgo(35)));
  events.AddForSession("mixed", eventAt("mixed-1", daysAgo(60)));
  telemetry.Add("mixed", flight::Phase::kCruise, syncSampleAt(daysAgo(1)));
  events.AddForSession("kept", eventAt("kept-1", daysAgo(90)));
  telemetry.Add("kept", flight::Phase::kCruise, syncSampleAt(daysAgo(90)));
  events.AddForSession("", eventAt("loose-old", daysAgo(31)));

  PruneOrphanedQueues(&events, &telemetry, kNow, std::string("kept"));

  EXPECT_EQ(eventIDs(events), (std::vector<std::string>{"recent-1", "mixed-1", "kept-1"}));
  EXPECT_EQ(sampleSessions(telemetry), (std::vector<std::string>{"recent", "mixed", "kept"}));
}

TEST(OrphanedQueues, LooseEventsAreOneGroupAndNoRecordKeepsNothing) {
  EventOutbox events("");
  TelemetryOutbox telemetry("");
  events.Add(eventAt("loose-old", daysAgo(45)));
  events.Add(eventAt("loose-new", daysAgo(29)));
  events.AddForSession("s", eventAt("s-old", daysAgo(31)));
  PruneOrphanedQueues(&events, &telemetry, kNow, std::nullopt);
  EXPECT_EQ(eventIDs(events), (std::vector<std::string>{"loose-old", "loose-new"}));

  // A record saved before its session opened keeps the events without one.
  EventOutbox armed("");
  armed.Add(eventAt("armed", daysAgo(50)));
  PruneOrphanedQueues(&armed, nullptr, kNow, std::string());
  EXPECT_EQ(armed.Len(), 1u);
  PruneOrphanedQueues(&armed, nullptr, kNow, std::nullopt);
  EXPECT_EQ(armed.Len(), 0u);
}

// ---- Uploading through the App ----

using testing::HTTPStatusError;
using testing::ScriptedAPI;
using testing::World;

struct SyncWorld {
  World world;
  std::shared_ptr<ScriptedAPI> api = std::make_shared<ScriptedAPI>();
  std::unique_ptr<App> app;

  SyncWorld() {
    Dependencies d = world.Deps();
    d.api = api;
    app = NewApp(std::move(d));
  }
  // Five samples of session s, 5 s apart, and their ids.
  std::vector<std::string> queueSamples(int n, const std::string& session = "s") {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(app->OfflineQueuesForTesting().Telemetry().Add(session, flight::Phase::kCruise,
                                              syncSampleAt(kNow.Add(std::chrono::seconds(5 * i)))));
    }
    return ids;
  }
  // The pilot's retry in the review of the session: its samples go, then
  // its events. Gives what is still queued.
  void retry(const std::string& session) {
    app->WithStateForTesting([&](ViewState& state) {
      state.SessionUUID = session;
      state.Phase = flight::Phase::kReview;
    });
    const StateResult result = app->RetryPendingSync();
    ASSERT_FALSE(result.error) << result.error->Text();
  }
  size_t flushTelemetry(const std::string& session = "s") {
    retry(session);
    return app->OfflineQueuesForTesting().Telemetry().LenFor(session);
  }
  size_t flushEvents(const std::string& session = "s") {
    retry(session);
    return app->OfflineQueuesForTesting().Events().LenFor(session);
  }
  std::vector<std::string> sentEventIDs() const {
    std::vector<std::string> out;
    for (const auto& s : api->SentEvents()) out.push_back(s.what);
    return out;
  }
};

flight::Event diversionTo(std::string id, std::string airport) {
  flight::Event e = eventAt(std::move(id), kNow);
  e.Kind = "diversion";
  e.DiversionAirport = std::move(airport);
  return e;
}

TEST(EventFlush, SendsInOrderDropsRejectedItemsAndStopsAtOtherFailures) {
  SyncWorld w;
  w.app->OfflineQueuesForTesting().Events().Add(eventAt("loose", kNow));  // no session yet: goes with the first flush
  w.app->OfflineQueuesForTesting().Events().AddForSession("s", eventAt("a", kNow));
  w.app->OfflineQueuesForTesting().Events().AddForSession("s", eventAt("bad", kNow));
  w.app->OfflineQueuesForTesting().Events().AddForSession("other", eventAt("o", kNow));
  w.app->OfflineQueuesForTesting().Events().AddForSession("s", eventAt("b", kNow));
  w.app->OfflineQueuesForTesting().Events().AddForSession("s", eventAt("c", kNow));
  w.api->ScriptEvents([](const ScriptedAPI::Sent& s) -> base::Status {
    if (s.what == "bad") return base::Fail(HTTPStatusError(422));
    if (s.what == "b") return base::Fail(HTTPStatusError(503));
    return base::Ok();
  });

  EXPECT_EQ(w.flushEvents(), 2u);  // b and c stay
  EXPECT_EQ(w.sentEventIDs(), (std::vector<std::string>{"loose", "a", "bad", "b"}));
  for (const auto& sent : w.api->SentEvents()) EXPECT_EQ(sent.session, "s");

  ViewState st = w.app->GetState();
  EXPECT_EQ(st.Diagnostics.PendingEvents, 3);
  EXPECT_EQ(st.Diagnostics.APIStatus, "Degraded / retrying");
  // The drop is journaled, so the success that follows cannot wipe its trace.
  ASSERT_EQ(st.Diagnostics.RecentFailures.size(), 2u);
  EXPECT_EQ(st.Diagnostics.RecentFailures[0].Code, "http-422");
  EXPECT_EQ(st.Diagnostics.RecentFailures[1].Code, "http-503");

  w.api->ScriptEvents(nullptr);
  w.world.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(w.flushEvents(), 0u);
  st = w.app->GetState();
  EXPECT_EQ(st.Diagnostics.LastAPIError, "");
  EXPECT_EQ(st.Diagnostics.RecentFailures[0].Code, "http-422");
  EXPECT_EQ(w.app->OfflineQueuesForTesting().Events().Len(), 1u);  // the other session's

  // A blank session sends nothing.
  EXPECT_EQ(w.flushEvents(" "), 0u);
  EXPECT_EQ(w.api->SentEvents().size(), 6u);
}

TEST(EventFlush, ARejectedDiversionWaitsUntilANewerOneIsQueued) {
  SyncWorld w;
  w.app->OfflineQueuesForTesting().Events().AddForSession("s", diversionTo("d1", "ZZZZ"));
  w.app->OfflineQueuesForTesting().Events().AddForSession("s", eventAt("after", kNow));
  w.api->ScriptEvents([](const ScriptedAPI::Sent& s) -> base::Status {
    if (s.what == "d1") return base::Fail(HTTPStatusError(422));
    return base::Ok();
  });
  EXPECT_EQ(w.flushEvents(), 2u);
  ViewState st = w.app->GetState();
  EXPECT_TRUE(st.Diagnostics.LastAPIError.starts_with(
      "diversion to ZZZZ not accepted by phpVMS (Norvane ACARS API returned HTTP 422"))
      << st.Diagnostics.LastAPIError;
  EXPECT_TRUE(st.Diagnostics.LastAPIError.ends_with("); check destination airport and retry"));
  // It keeps the web service's 422 for health: a rejected request.
  EXPECT_EQ(st.Diagnostics.APIStatus, "Online / request rejected");
  EXPECT_EQ(st.Diagnostics.RecentFailures.back().Code, "http-422");

  // Tried first again, and still blocking.
  EXPECT_EQ(w.flushEvents(), 2u);
  EXPECT_EQ(w.sentEventIDs(), (std::vector<std::string>{"d1", "d1"}));

  // The pilot declares a corrected diversion: the rejected one is dropped
  // and everything behind it goes.
  w.app->OfflineQueuesForTesting().Events().AddForSession("s", diversionTo("d2", "EGKK"));
  EXPECT_EQ(w.flushEvents(), 0u);
  EXPECT_EQ(w.sentEventIDs(), (std::vector<std::string>{"d1", "d1", "d1", "after", "d2"}));
  EXPECT_TRUE(w.app->GetState().Diagnostics.LastAPIError.empty());
}

TEST(TelemetryFlush, RejectedSamplesAreDroppedOthersStopTheFlush) {
  struct Case {
    const char* name;
    int failAt;   // index of the failing sample
    int status;   // 0: a transport failure
    size_t left;  // samples still queued
    size_t sent;  // requests made
  };
  const Case cases[] = {
      {"422 for the third", 2, 422, 0, 5},
      {"422 for the last", 4, 422, 0, 5},
      {"503 for the first", 0, 503, 5, 1},
      {"no answer for the second", 1, 0, 4, 2},
  };
  for (const Case& c : cases) {
    SyncWorld w;
    const auto ids = w.queueSamples(5);
    const std::string failing = kNow.Add(std::chrono::seconds(5 * c.failAt)).FormatRFC3339();
    w.api->ScriptTelemetry([&](const ScriptedAPI::Sent& s) -> base::Status {
      if (s.what != failing) return base::Ok();
      if (c.status == 0) return base::Fail("connection refused");
      return base::Fail(HTTPStatusError(c.status));
    });
    EXPECT_EQ(w.flushTelemetry(), c.left) << c.name;
    EXPECT_EQ(w.api->SentTelemetry().size(), c.sent) << c.name;
    if (c.status == 422) {
      const ViewState st = w.app->GetState();
      ASSERT_FALSE(st.Diagnostics.RecentFailures.empty()) << c.name;
      EXPECT_EQ(st.Diagnostics.RecentFailures.back().Code, "http-422") << c.name;
      if (c.failAt == 4) {
        EXPECT_EQ(st.Diagnostics.LastAPIError,
                  "Skipped invalid queued telemetry " + ids[4] +
                      " after server validation: Norvane ACARS API returned HTTP 422: {\"message\":\"scripted\"}");
      } else {
        EXPECT_EQ(st.Diagnostics.LastAPIError, "") << "the later success clears the note; the journal keeps it";
      }
    }
  }
}

TEST(TelemetryFlush, SendsTheClampedSampleAndKeepsTheQueuedOne) {
  SyncWorld w;
  flight::Telemetry wild = syncSampleAt(kNow);
  wild.VerticalSpeedFPM = 90000;
  w.app->OfflineQueuesForTesting().Telemetry().Add("s", flight::Phase::kClimb, wild);
  w.app->WithFlightRunForTesting([](FlightRun& r) {
    flight::Telemetry latest = r.LatestLocked();
    latest.VerticalSpeedFPM = 1200;
    r.SetLatestLocked(latest);
  });
  w.api->ScriptTelemetry([](const ScriptedAPI::Sent&) -> base::Status { return base::Fail("offline"); });
  EXPECT_EQ(w.flushTelemetry(), 1u);
  EXPECT_EQ(w.app->OfflineQueuesForTesting().Telemetry().Snapshot()[0].Telemetry.VerticalSpeedFPM, 90000);
  EXPECT_EQ(w.api->SentTelemetry()[0].phase, "climb");
  EXPECT_EQ(w.api->SentTelemetry()[0].telemetry.VerticalSpeedFPM, 1200);
}

// The clock stepped an hour back in the cruise of an outage: once the
// service answers, the climb still goes before the descent.
TEST(TelemetryFlush, SamplesGoInTheOrderTheyWereRecordedWhateverTheirTimes) {
  SyncWorld w;
  TelemetryOutbox& q = w.app->OfflineQueuesForTesting().Telemetry();
  q.Add("s", flight::Phase::kClimb, syncSampleAt(kNow));
  q.Add("s", flight::Phase::kCruise, syncSampleAt(kNow.Add(std::chrono::seconds(5))));
  q.Add("s", flight::Phase::kDescent, syncSampleAt(kNow.Add(-std::chrono::hours(1))));
  q.Add("s", flight::Phase::kApproach, syncSampleAt(kNow.Add(-std::chrono::hours(1) + std::chrono::seconds(5))));
  EXPECT_EQ(w.flushTelemetry(), 0u);
  std::vector<std::string> phases;
  for (const auto& sent : w.api->SentTelemetry()) phases.push_back(sent.phase);
  EXPECT_EQ(phases, (std::vector<std::string>{"climb", "cruise", "descent", "approach"}));
}

TEST(Uploads, ARateLimitClosesOnlyThatQueueForSixtySeconds) {
  SyncWorld w;
  w.queueSamples(2);
  w.api->ScriptTelemetry([](const ScriptedAPI::Sent&) -> base::Status { return base::Fail(HTTPStatusError(429)); });
  EXPECT_EQ(w.flushTelemetry(), 2u);
  EXPECT_EQ(w.app->GetState().Diagnostics.APIStatus, "Online / rate limited");
  w.api->ScriptTelemetry(nullptr);

  w.world.clock.Advance(std::chrono::seconds(59));
  w.app->OfflineQueuesForTesting().Events().AddForSession("s", eventAt("e1", kNow));
  EXPECT_EQ(w.flushTelemetry(), 2u);
  EXPECT_EQ(w.api->SentTelemetry().size(), 1u);  // no request inside the window
  EXPECT_EQ(w.app->OfflineQueuesForTesting().Events().LenFor("s"), 0u);  // the other queue is still sent

  w.world.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(w.flushTelemetry(), 0u);
  EXPECT_EQ(w.api->SentTelemetry().size(), 3u);

  // The same for events.
  w.app->OfflineQueuesForTesting().Events().AddForSession("s", eventAt("e2", kNow));
  w.api->ScriptEvents([](const ScriptedAPI::Sent&) -> base::Status { return base::Fail(HTTPStatusError(429)); });
  EXPECT_EQ(w.flushEvents(), 1u);
  w.api->ScriptEvents(nullptr);
  w.world.clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(w.flushEvents(), 1u);
  EXPECT_EQ(w.sentEventIDs(), (std::vector<std::string>{"e1", "e2"}));
}

// The pause after a rate-limit answer lasts its 60 s of time passing
// whichever way the wall clock steps meanwhile: back an hour it would hold
// the uploads for an hour more, ahead it would end the pause at once.
TEST(Uploads, AWallClockStepNeitherLengthensNorEndsARateLimitPause) {
  for (const base::Duration step : {base::Duration(-hours(1)), base::Duration(hours(1))}) {
    SCOPED_TRACE(::testing::Message() << "step " << std::chrono::duration_cast<hours>(step).count() << " h");
    SyncWorld w;
    w.queueSamples(1);
    w.app->OfflineQueuesForTesting().Events().AddForSession("s", eventAt("e1", kNow));
    w.api->ScriptTelemetry([](const ScriptedAPI::Sent&) -> base::Status { return base::Fail(HTTPStatusError(429)); });
    w.api->ScriptEvents([](const ScriptedAPI::Sent&) -> base::Status { return base::Fail(HTTPStatusError(429)); });
    EXPECT_EQ(w.flushTelemetry(), 1u);
    EXPECT_EQ(w.flushEvents(), 1u);
    w.api->ScriptTelemetry(nullptr);
    w.api->ScriptEvents(nullptr);

    w.world.clock.StepWall(step);
    w.world.clock.Advance(std::chrono::seconds(59));
    EXPECT_EQ(w.flushTelemetry(), 1u);
    EXPECT_EQ(w.flushEvents(), 1u);
    EXPECT_EQ(w.api->SentTelemetry().size(), 1u);
    EXPECT_EQ(w.api->SentEvents().size(), 1u);

    w.world.clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(w.flushTelemetry(), 0u);
    EXPECT_EQ(w.flushEvents(), 0u);
    EXPECT_EQ(w.sentEventIDs(), (std::vector<std::string>{"e1", "e1"}));
  }
}

// The background upload runs beside the flight's loop, asked for by each
// round that queues a sample. The one under way and a flush that waits for
// it never send a sample twice, however their snapshots overlap; a round
// that finds an upload running adds no second one beside it.
TEST(Uploads, WorkersAndAWaitingFlushSendEachSampleOnce) {
  testing::FlightWorld w;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int calls = 0;
  w.api->ScriptTelemetry([&](const ScriptedAPI::Sent&) -> base::Status {
    std::unique_lock lock(mu);
    if (++calls == 1) {
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return base::Ok();
  });
  // The report itself is refused, so the queue keeps what was not sent.
  w.api->ScriptSubmit([](const base::Context&) -> base::Result<api::SubmitResponse> {
    return base::Fail(HTTPStatusError(503));
  });
  // Every read is a round that queues its sample and asks for an upload.
  w.sim->AdvanceOnRead(&w.world.clock, std::chrono::seconds(5));
  w.StartRecording();
  const std::string session = w.State().SessionUUID;
  for (int i = 0; i < 20; ++i) {
    w.app->OfflineQueuesForTesting().Telemetry().Add(session, flight::Phase::kCruise,
                                                     syncSampleAt(testing::At(-200 + 5 * i)));
  }
  w.Feed(testing::ParkedSample(testing::At(0)));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return calls == 1; });
  }
  // The first upload is sending: the next rounds run none beside it (the
  // flight's loop and that upload are the tasks left), a retry refuses.
  for (int i = 1; i <= 5; ++i) w.Feed(testing::ParkedSample(testing::At(5 * i)));
  ASSERT_TRUE(testing::Eventually([&] { return w.app->TasksForTesting().RunningCountForTesting() == 2; }))
      << w.app->TasksForTesting().RunningCountForTesting() << " tasks still run";
  w.app->WithStateForTesting([&](ViewState& state) { state.Phase = flight::Phase::kReview; });
  StateResult retry = w.app->RetryPendingSync();
  ASSERT_TRUE(retry.error);
  EXPECT_EQ(retry.error->Text(), "a telemetry sync is already running");

  // A submission, whose flush waits for the lock as the final sync's does.
  std::thread waiting([&] { (void)w.app->SubmitPIREP(""); });
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  waiting.join();
  // Every upload has ended: the flight's loop is the one task left.
  ASSERT_TRUE(testing::Eventually([&] { return w.app->TasksForTesting().RunningCountForTesting() == 1; }));

  std::multiset<std::string> sent;
  for (const auto& s : w.api->SentTelemetry()) sent.insert(s.what);
  EXPECT_EQ(sent.size(), 26u);
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), 26u);
  EXPECT_EQ(w.app->OfflineQueuesForTesting().Telemetry().Len(), 0u);
}

size_t journaledCount(const ViewState& s, std::string_view code) {
  size_t n = 0;
  for (const SafeFailure& f : s.Diagnostics.RecentFailures) n += f.Code == code ? 1 : 0;
  return n;
}

// A session the web service closed (its report filed on the website, or the
// session cancelled) refuses all it is sent, round after round: the
// background upload tries it once and journals that once, and its items stay
// queued for the report's answer. Any other refusal is tried again each
// round, and other sessions are still sent.
TEST(Uploads, AClosedSessionIsTriedOnceInTheBackgroundAndItsItemsStay) {
  struct Case {
    int status;
    size_t sends;  // to the refusing session over five rounds
  };
  for (const Case c : {Case{409, 1}, Case{503, 5}}) {
    SCOPED_TRACE(c.status);
    testing::FlightWorld w;
    w.api->ScriptStart([](const base::Context&, int) -> base::Result<api::SessionResponse> {
      api::SessionResponse r;
      r.UUID = "refusing";
      return r;
    });
    w.api->ScriptTelemetry([status = c.status](const ScriptedAPI::Sent& sent) -> base::Status {
      if (sent.session == "refusing") return base::Fail(HTTPStatusError(status));
      return base::Ok();
    });
    const auto sendsTo = [&](std::string_view session) {
      size_t n = 0;
      for (const auto& sent : w.api->SentTelemetry()) n += sent.session == session ? 1 : 0;
      return n;
    };
    // One round of the flight: its sample queued and its upload ended (the
    // flight's loop is the one task left).
    int second = 0;
    const auto round = [&] {
      w.Feed(testing::ParkedSample(testing::At(second)));
      ASSERT_TRUE(testing::Eventually([&] { return w.app->TasksForTesting().RunningCountForTesting() == 1; }));
      // Past the journal's window for a repeated failure.
      w.world.clock.Advance(std::chrono::seconds(31));
      second += 31;
    };
    const std::string code = fmt::format("http-{}", c.status);
    w.StartRecording();
    for (int i = 0; i < 5; ++i) round();
    EXPECT_EQ(sendsTo("refusing"), c.sends);
    EXPECT_EQ(journaledCount(w.app->GetState(), code), c.sends);
    EXPECT_EQ(w.app->OfflineQueuesForTesting().Telemetry().LenFor("refusing"), 5u);

    // The flight's rounds now go to another session, which is sent.
    w.app->WithStateForTesting([](ViewState& s) { s.SessionUUID = "open"; });
    round();
    EXPECT_EQ(sendsTo("open"), 1u);
    EXPECT_EQ(w.app->OfflineQueuesForTesting().Telemetry().LenFor("open"), 0u);

    // The pilot's own retry still sends: the report's answer decides.
    w.app->WithStateForTesting([](ViewState& s) {
      s.SessionUUID = "refusing";
      s.Phase = flight::Phase::kReview;
    });
    EXPECT_FALSE(w.app->RetryPendingSync().error);
    EXPECT_EQ(sendsTo("refusing"), c.sends + 1);
    EXPECT_EQ(w.app->OfflineQueuesForTesting().Telemetry().LenFor("refusing"), 5u);
  }
}

// The closed sessions are remembered only while they have items queued, so
// the memory holds no more sessions than the queues do.
TEST(Uploads, AClosedSessionIsForgottenOnceNothingOfItIsQueued) {
  World world;
  OfflineQueues queues("", "", world.clock, {}, {});
  queues.Events().AddForSession("a", eventAt("a1", kNow));
  queues.Telemetry().Add("b", flight::Phase::kCruise, syncSampleAt(kNow));
  queues.NoteSessionClosedLocked("a");
  queues.NoteSessionClosedLocked("b");
  EXPECT_TRUE(queues.SessionClosedLocked("a"));
  EXPECT_TRUE(queues.SessionClosedLocked("b"));
  EXPECT_FALSE(queues.SessionClosedLocked("c"));

  queues.Events().ResetSession("a");
  queues.Telemetry().Add("c", flight::Phase::kCruise, syncSampleAt(kNow));
  queues.NoteSessionClosedLocked("c");
  EXPECT_FALSE(queues.SessionClosedLocked("a"));
  EXPECT_TRUE(queues.SessionClosedLocked("b"));
  EXPECT_TRUE(queues.SessionClosedLocked("c"));
}

TEST(RetryPendingSync, OnlyDuringReviewAndSaysWhatIsLeft) {
  SyncWorld w;
  const auto setState = [&](std::string session, flight::Phase phase, bool busy) {
    w.app->WithStateForTesting([&](ViewState& s) {
      s.SessionUUID = std::move(session);
      s.Phase = phase;
      s.Busy = busy;
    });
  };
  struct Refusal {
    const char* session;
    flight::Phase phase;
    bool busy;
  };
  for (const Refusal& r : {Refusal{"s", flight::Phase::kCruise, false}, Refusal{"", flight::Phase::kReview, false},
                           Refusal{"s", flight::Phase::kReview, true}}) {
    setState(r.session, r.phase, r.busy);
    const std::string before = w.app->GetState().Status;
    StateResult out = w.app->RetryPendingSync();
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->Text(), "manual sync is available during post-flight review");
    EXPECT_EQ(out.state.Status, before);
  }

  setState("s", flight::Phase::kReview, false);
  w.queueSamples(3);
  w.app->OfflineQueuesForTesting().Events().AddForSession("s", eventAt("e1", kNow));
  w.api->ScriptTelemetry([](const ScriptedAPI::Sent&) -> base::Status { return base::Fail("connection refused"); });
  StateResult out = w.app->RetryPendingSync();
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.state.Status,
            "3 telemetry sample(s), 0 event(s) still queued. Your PIREP remains stored locally.");
  EXPECT_EQ(out.state.StatusLevel, StatusLevel::kWarning);
  EXPECT_FALSE(out.state.Busy);

  w.api->ScriptTelemetry(nullptr);
  out = w.app->RetryPendingSync();
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.state.Status, "Pending recordings synchronized. Review and submit your PIREP when ready.");
  EXPECT_EQ(out.state.StatusLevel, StatusLevel::kSuccess);
  EXPECT_EQ(out.state.Diagnostics.PendingTelemetry, 0);
}

TEST(OfflineQueuesAtStart, LoadedFromTheirFilesAndPrunedOfOrphans) {
  World world;
  const auto event = [](const char* session, const char* id, base::Time at) {
    return fmt::format(R"({{"session_id":"{}","event":{{"id":"{}","kind":"gear","timestamp":"{}"}}}})", session, id,
                       at.FormatRFC3339());
  };
  const base::Time now = world.clock.Now();
  ASSERT_TRUE(base::WriteFile(world.Offline("pending-events.json"),
                              "[" + event("old", "o1", now.Add(-hours(24 * 31))) + "," +
                                  event("recent", "r1", now.Add(-hours(24 * 29))) + "]"));
  ASSERT_TRUE(base::WriteFile(world.Offline("recent-errors.json"),
                              R"([{"at":"2026-05-01T10:00:00Z","component":"api","code":"timeout"}])"));
  auto app = world.NewApp();
  EXPECT_EQ(eventIDs(app->OfflineQueuesForTesting().Events()), (std::vector<std::string>{"r1"}));
  ASSERT_EQ(app->GetState().Diagnostics.RecentFailures.size(), 1u);
  EXPECT_EQ(app->GetState().Diagnostics.RecentFailures[0].Code, "timeout");
  app.reset();
  // The pruning reached the file too.
  EXPECT_EQ(DecodeEventQueue(base::ReadFileCapped(world.Offline("pending-events.json"), 1 << 20)).size(), 1u);

  // Without a per-user folder both queues work in memory only.
  World memory;
  memory.dataFolder = false;
  auto inMemory = memory.NewApp();
  inMemory->OfflineQueuesForTesting().Telemetry().Add("s", flight::Phase::kClimb, syncSampleAt(now));
  EXPECT_EQ(inMemory->OfflineQueuesForTesting().Telemetry().Len(), 1u);
  EXPECT_FALSE(std::filesystem::exists(memory.Offline("")));
}

}  // namespace sync_tests
}  // namespace
}  // namespace desktop
