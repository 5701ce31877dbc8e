#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brand/brand.h"
#include "desktop/app.h"
#include "desktop/flight_test_util.h"
#include "fakes/bridge/fake_bridge.h"
#include "support/synthetic_flight.h"

namespace desktop {
namespace {

using std::chrono::seconds;
using testing::At;
using testing::Eventually;
using testing::FlightWorld;
using testing::Gate;
using testing::ParkedSample;
using testing::TestFlight;


size_t journaled(const ViewState& s, std::string_view code) {
  return static_cast<size_t>(std::count_if(s.Diagnostics.RecentFailures.begin(), s.Diagnostics.RecentFailures.end(),
                                           [&](const SafeFailure& f) { return f.Code == code; }));
}

TEST(FlightLoopTest, RecordsAWholeFlightAndSendsTheFinalSync) {
  FlightWorld w;
  auto generated = support::GenerateSyntheticFlight({.samplesPerSecond = 1});
  ASSERT_TRUE(generated);
  const std::vector<flight::Telemetry>& samples = generated->samples;
  // The simulator delivers one sample a second.
  w.sim->AdvanceOnRead(&w.world.clock, seconds(1));
  api::FlightOption f = TestFlight();
  f.ArrivalLatitude = generated->known.destinationLatitude;
  f.ArrivalLongitude = generated->known.destinationLongitude;
  w.StartRecording(f);
  for (const flight::Telemetry& t : samples) w.sim->Push(t);
  ASSERT_TRUE(Eventually([&] { return w.sim->Closes() == 1; }, std::chrono::seconds(60)));

  const ViewState s = w.State();
  EXPECT_EQ(s.Phase, flight::Phase::kReview);
  EXPECT_EQ(s.Status, brand::DisplayText(
                          "Flight complete. All ACARS data synchronized. Review the report and submit your PIREP."));
  EXPECT_FALSE(s.Diagnostics.CompletedPendingSync);
  ASSERT_EQ(w.api->Count("finish:"), 1u);
  const flight::Summary sent = w.api->Finished()[0];
  EXPECT_EQ(sent.EventCount, static_cast<int64_t>(s.Events.size()));
  EXPECT_GT(sent.EventCount, 5);
  EXPECT_EQ(s.Summary, sent);
  EXPECT_GT(sent.FlightSeconds, 0);

  // Every event once, in order, all before the finish.
  std::vector<std::string> sentEvents;
  for (const auto& e : w.api->SentEvents()) sentEvents.push_back(e.what);
  std::vector<std::string> shown;
  for (const flight::Event& e : s.Events) shown.push_back(e.ID);
  EXPECT_EQ(sentEvents, shown);
  // Samples in time order, none twice, the first one and then one per 5 s
  // of the clock at most, and the last one at review.
  const auto telemetry = w.api->SentTelemetry();
  ASSERT_GT(telemetry.size(), 2u);
  std::set<std::string> seen;
  for (size_t i = 0; i < telemetry.size(); ++i) {
    EXPECT_TRUE(seen.insert(telemetry[i].what).second) << telemetry[i].what;
    if (i == 0) continue;
    const base::Duration gap = telemetry[i].telemetry.Timestamp.Sub(telemetry[i - 1].telemetry.Timestamp);
    EXPECT_GT(gap, base::Duration::zero());
    if (i + 1 < telemetry.size()) { EXPECT_GE(gap, seconds(5)); }
  }
  EXPECT_EQ(telemetry.front().telemetry.Timestamp, samples.front().Timestamp);
  EXPECT_EQ(telemetry.back().phase, "review");
  const std::vector<std::string> calls = w.api->Calls();
  EXPECT_EQ(calls.back(), "finish:session-1");
  EXPECT_EQ(w.app->OfflineQueuesForTesting().Telemetry().Len(), 0u);
  ASSERT_TRUE(Eventually([&] {
    const auto notes = w.Notes();
    return !notes.empty() && notes.back() == "Flight complete: Post-flight review is ready in Norvane ACARS.";
  }));

  // Submitted: the next flight shows this one's last sample until its own.
  ASSERT_FALSE(w.app->SubmitPIREP("").error);
  const flight::Telemetry last = w.State().Telemetry;
  const StateResult next = w.app->StartFlight(TestFlight("MVA101"), "auto");
  ASSERT_FALSE(next.error);
  EXPECT_EQ(next.state.Telemetry, last);
}

TEST(FlightLoopTest, TelemetryIsQueuedForTheFirstSampleThenEveryFiveSeconds) {
  FlightWorld w;
  w.api->ScriptTelemetry([](const auto&) { return base::Fail("service down"); });  // keep them queued
  w.sim->AdvanceOnRead(&w.world.clock, seconds(1));
  w.StartRecording();
  for (int i = 0; i < 12; ++i) w.Feed(ParkedSample(At(i)));
  std::vector<base::Time> queued;
  for (const TelemetryEnvelope& e : w.app->OfflineQueuesForTesting().Telemetry().SnapshotFor("session-1")) {
    queued.push_back(e.Telemetry.Timestamp);
  }
  EXPECT_EQ(queued, (std::vector<base::Time>{At(0), At(5), At(10)}));
  EXPECT_EQ(w.State().Telemetry.Timestamp, At(11));  // every sample is shown
}

TEST(FlightLoopTest, FinalSyncOutcomes) {
  struct Case {
    const char* name;
    bool uploadsFail;
    int finishFails;  // 0: taken; 1: no answer; else the answer's status
    const char* status;
    bool pending;
  };
  const Case cases[] = {
      {"all delivered", false, 0,
       "Flight complete. All ACARS data synchronized. Review the report and submit your PIREP.", false},
      {"three samples and one event left", true, 0,
       "Flight complete. 3 telemetry sample(s) and 1 event(s) remain queued locally; ACARS will retry before PIREP "
       "submission.",
       true},
      {"the finish fails", false, 1,
       "Flight complete and safely stored locally. Norvane Virtual is unavailable; final sync will retry when you "
       "submit the PIREP.",
       true},
      {"the sign-in expired", false, 401,
       "Flight complete and safely stored locally. Your Norvane ACARS sign-in has expired; sign in again and the "
       "final sync will retry when you submit the PIREP.",
       true},
  };
  for (const Case& c : cases) {
    FlightWorld w;
    if (c.uploadsFail) {
      w.api->ScriptTelemetry([](const auto&) { return base::Fail(testing::HTTPStatusError(503)); });
      w.api->ScriptEvents([](const auto&) { return base::Fail(testing::HTTPStatusError(503)); });
    }
    if (c.finishFails == 1) {
      w.api->ScriptFinish([](const base::Context&, const flight::Summary&) { return base::Fail("unavailable"); });
    } else if (c.finishFails != 0) {
      w.api->ScriptFinish([status = c.finishFails](const base::Context&, const flight::Summary&) {
        return base::Fail(testing::HTTPStatusError(status));
      });
    }
    w.sim->AdvanceOnRead(&w.world.clock, seconds(5));
    w.StartRecording();
    w.Feed(ParkedSample(At(0)));
    w.Feed(ParkedSample(At(5)));
    ASSERT_FALSE(w.app->ForceFinish().error);
    w.sim->Push(ParkedSample(At(10)));
    ASSERT_TRUE(Eventually([&] { return w.sim->Closes() == 1; })) << c.name;

    const ViewState s = w.State();
    EXPECT_EQ(s.Status, brand::DisplayText(c.status)) << c.name;
    EXPECT_EQ(s.StatusLevel, c.pending ? StatusLevel::kWarning : StatusLevel::kSuccess) << c.name;
    EXPECT_EQ(s.Diagnostics.CompletedPendingSync, c.pending) << c.name;
    EXPECT_EQ(s.Summary.CompletionMode, "manual") << c.name;
    EXPECT_EQ(w.api->Count("finish:"), 1u) << c.name;  // sent all the same
    EXPECT_FALSE(s.Busy) << c.name;
  }
}

TEST(FlightLoopTest, AnExpiredSignInAsksForANewOneAndLosesNothing) {
  FlightWorld w;
  w.app->WithStateForTesting([&](ViewState& s) {
    s.Authenticated = true;
    s.Pilot.Callsign = "MVA042";
  });
  std::atomic<bool> expired = true;
  w.api->ScriptTelemetry([&](const auto&) { return expired ? base::Fail(testing::HTTPStatusError(401)) : base::Ok(); });
  w.sim->AdvanceOnRead(&w.world.clock, seconds(5));
  w.StartRecording();
  w.Feed(ParkedSample(At(0)));
  ASSERT_TRUE(Eventually([&] { return !w.State().Authenticated; }));
  const std::string expiredSentence = brand::DisplayText(kSignInExpiredInFlight);
  EXPECT_EQ(w.State().Status, expiredSentence);
  EXPECT_EQ(w.State().StatusLevel, StatusLevel::kWarning);
  EXPECT_EQ(w.State().Status.find("unavailable"), std::string::npos);
  // The flight goes on; the sample line does not hide the request.
  w.Feed(ParkedSample(At(5)));
  w.Feed(ParkedSample(At(10)));
  EXPECT_EQ(w.State().Status, expiredSentence);
  EXPECT_EQ(w.State().Telemetry.Timestamp, At(10));
  EXPECT_EQ(w.app->OfflineQueuesForTesting().Telemetry().LenFor("session-1"), 3u);
  // No upload of the expired sign-in may still be running: the flight's loop
  // is the one task left.
  ASSERT_TRUE(Eventually([&] { return w.app->TasksForTesting().RunningCountForTesting() == 1; }))
      << w.app->TasksForTesting().RunningCountForTesting() << " tasks still run";

  expired = false;
  const size_t beforeSignIn = w.api->SentTelemetry().size();
  const StateResult signedIn = w.app->Login("pilot", "pw", false);
  ASSERT_FALSE(signedIn.error) << signedIn.error->Text();
  EXPECT_TRUE(w.State().Authenticated);
  w.Feed(ParkedSample(At(15)));
  ASSERT_TRUE(Eventually([&] { return w.app->OfflineQueuesForTesting().Telemetry().LenFor("session-1") == 0; }));
  // Every sample reached the web service after the new sign-in, in order.
  std::vector<std::string> delivered;
  const auto sent = w.api->SentTelemetry();
  for (size_t i = beforeSignIn; i < sent.size(); ++i) delivered.push_back(sent[i].what);
  EXPECT_EQ(delivered, (std::vector<std::string>{At(0).FormatRFC3339(), At(5).FormatRFC3339(),
                                                 At(10).FormatRFC3339(), At(15).FormatRFC3339()}));
  EXPECT_NE(w.State().Status, expiredSentence);
}

TEST(FlightLoopTest, ReadFailuresAreJournaledWarnedAndReconnectXPlane) {
  FlightWorld w("xplane");
  // The journal keeps one entry per 30 s of the same failure: each read
  // moves the clock past that.
  w.sim->AdvanceOnRead(&w.world.clock, seconds(31));
  w.sim->Push(ParkedSample(At(0)));  // the first-sample check
  w.StartRecording();
  ASSERT_EQ(w.sim->Connects(), 1);
  for (int i = 0; i < 20; ++i) w.sim->PushConnect(base::Fail("X-Plane not answering"));

  struct Expect {
    int failure;
    size_t journal;
    bool warned;
    int connects;  // the first one plus the reconnects
  };
  const Expect expected[] = {{1, 1, false, 1}, {2, 1, false, 1},  {3, 1, true, 1},   {4, 1, true, 2},
                             {5, 1, true, 3},  {14, 1, true, 12}, {15, 2, true, 13}, {16, 2, true, 14}};
  size_t next = 0;
  for (int failure = 1; failure <= 16; ++failure) {
    w.Feed(base::Fail("read timed out"));
    if (next < std::size(expected) && expected[next].failure == failure) {
      const Expect& e = expected[next++];
      const ViewState s = w.State();
      EXPECT_EQ(journaled(s, "telemetry-read-failed"), e.journal) << failure;
      EXPECT_EQ(s.Status == brand::DisplayText(
                                "Simulator telemetry interrupted. Flight remains open and Norvane ACARS is retrying…"),
                e.warned)
          << failure;
      EXPECT_EQ(w.sim->Connects(), e.connects) << failure;
      EXPECT_EQ(s.Diagnostics.SimulatorReadFailures, failure);
      EXPECT_EQ(s.Diagnostics.SimulatorTelemetryStatus, "Interrupted / retrying");
      EXPECT_EQ(s.Diagnostics.SimulatorLastError, failure >= 4 ? "X-Plane not answering" : "read timed out");
    }
  }
  // A good sample ends the run: the next failure is journaled again.
  w.Feed(ParkedSample(At(100)));
  EXPECT_EQ(w.State().Diagnostics.SimulatorTelemetryStatus, "Live");
  w.Feed(base::Fail("read timed out"));
  EXPECT_EQ(journaled(w.State(), "telemetry-read-failed"), 3u);
  EXPECT_EQ(w.sim->Connects(), 14);

  // A reconnect that works starts the count again.
  w.sim->ClearConnects();
  for (int i = 0; i < 3; ++i) w.Feed(base::Fail("read timed out"));
  const ViewState s = w.State();
  EXPECT_EQ(s.Diagnostics.SimulatorTelemetryStatus, "Reconnected / waiting for telemetry");
  EXPECT_EQ(s.Diagnostics.SimulatorReconnects, 1);
  EXPECT_EQ(s.Diagnostics.SimulatorLastError, "");
}

TEST(FlightLoopTest, MSFSIsNotReconnectedOnReadFailures) {
  FlightWorld w("msfs");
  w.StartRecording();
  for (int i = 0; i < 6; ++i) w.Feed(base::Fail("read timed out"));
  EXPECT_EQ(w.sim->Connects(), 1);
  EXPECT_EQ(w.State().Phase, flight::Phase::kArmed);  // the flight stays open
}

TEST(FlightLoopTest, XPlaneNeedsAValidFirstPosition) {
  Gate session;  // outlives the world, whose flight thread may still wait on it
  FlightWorld w("xplane");
  w.api->ScriptStart([&](const base::Context& ctx, int) -> base::Result<api::SessionResponse> {
    session.Wait(ctx);
    return api::SessionResponse{.UUID = "session-1", .Status = "", .PIREPId = "", .FareSnapshot = {}, .CreatedAt = {}};
  });
  // Reads 3 s apart: four samples at 0, 0 use up the 10 s window.
  w.sim->AdvanceOnRead(&w.world.clock, seconds(3));
  flight::Telemetry nowhere = ParkedSample(At(0));
  nowhere.Latitude = 0;
  nowhere.Longitude = 0;
  for (int i = 0; i < 4; ++i) w.sim->Push(nowhere);
  ASSERT_FALSE(w.app->StartFlight(TestFlight(), "xplane").error);
  ASSERT_TRUE(Eventually([&] { return w.sim->Closes() == 1; }));
  ASSERT_TRUE(Eventually([&] {
    return w.State().Status ==
           "Detected xplane but could not connect yet: X-Plane detected but live telemetry is not available: X-Plane "
           "returned telemetry without a valid aircraft position. Retrying automatically…";
  }));
  EXPECT_EQ(w.State().StatusLevel, StatusLevel::kWarning);

  // The next try gets a position: shown before the session opens, and not
  // recorded.
  flight::Telemetry edge = ParkedSample(At(20));
  edge.Latitude = -90;
  edge.Longitude = 180;
  w.sim->Push(edge);
  ASSERT_TRUE(Eventually([&] { return session.Waiting() == 1; }));
  ViewState s = w.State();
  EXPECT_EQ(s.Telemetry, edge);
  EXPECT_EQ(s.Diagnostics.SimulatorTelemetryStatus, "Live");
  EXPECT_EQ(s.Diagnostics.LastTelemetry, edge.Timestamp);
  session.Open();
  ASSERT_TRUE(Eventually([&] { return w.State().SessionUUID == "session-1"; }));
  EXPECT_EQ(w.api->Calls().front(), "start:xplane");
  EXPECT_EQ(w.app->OfflineQueuesForTesting().Telemetry().Len(), 0u);
}

TEST(FlightLoopTest, LoopEndsWithoutASessionOrWithoutASimulator) {
  {
    // The session cannot be opened: error sentence, the flight stays armed
    // and blocks a new start until it is cancelled, without a server call.
    FlightWorld w;
    w.api->ScriptStart([](const base::Context&, int) { return base::Fail("service down"); });
    ASSERT_FALSE(w.app->StartFlight(TestFlight(), "auto").error);
    ASSERT_TRUE(Eventually([&] { return w.sim->Closes() == 1; }));
    ViewState s = w.State();
    EXPECT_EQ(s.Status, brand::DisplayText("Could not start Norvane ACARS session: service down"));
    EXPECT_EQ(s.StatusLevel, StatusLevel::kError);
    EXPECT_EQ(s.Phase, flight::Phase::kArmed);
    EXPECT_EQ(w.app->StartFlight(TestFlight(), "auto").error->Text(), "flight already active");
    EXPECT_FALSE(w.app->CancelFlight().error);
    EXPECT_EQ(w.api->Count("cancel:"), 0u);
    EXPECT_FALSE(w.app->StartFlight(TestFlight(), "auto").error);
  }
  {
    // A detected kind without a source.
    FlightWorld w("prepar3d");
    Dependencies d = w.world.Deps();
    d.api = w.api;
    d.connector = [](const sim::Kind&) -> std::unique_ptr<sim::Connector> { return nullptr; };
    w.app = NewApp(std::move(d));
    ASSERT_FALSE(w.app->StartFlight(TestFlight(), "auto").error);
    ASSERT_TRUE(Eventually([&] { return w.State().StatusLevel == StatusLevel::kError; }));
    EXPECT_EQ(w.State().Status, "Simulator connection failed: no connector available for prepar3d");
    EXPECT_FALSE(testing::LoopRunning(*w.app));
  }
  {
    // Nothing runs: the wait says so; a cancellation ends it silently.
    FlightWorld w("auto");
    ASSERT_FALSE(w.app->StartFlight(TestFlight(), "auto").error);
    ASSERT_TRUE(
        Eventually([&] { return w.State().Status == "Flight started. Waiting for MSFS 2020/2024 or X-Plane 11/12…"; }));
    const StateResult r = w.app->CancelFlight();
    // Once the loop has ended (nothing signed in: no task outlives it).
    w.app->TasksForTesting().StopAndJoin();
    EXPECT_EQ(w.State().Status, r.state.Status);
    EXPECT_EQ(w.State().StatusLevel, StatusLevel::kInfo);
  }
}

TEST(StaleLoopTest, ALoopEndingAfterCancelAndRestartKeepsTheNewFlightsCancel) {
  Gate firstSession;
  FlightWorld w;
  w.api->ScriptStart([&](const base::Context&, int n) -> base::Result<api::SessionResponse> {
    if (n == 1) {
      // Answers only after the next flight has started.
      firstSession.Wait(base::Context::Background());
      return base::Fail("canceled");
    }
    return api::SessionResponse{.UUID = "session-2", .Status = "", .PIREPId = "", .FareSnapshot = {}, .CreatedAt = {}};
  });
  ASSERT_FALSE(w.app->StartFlight(TestFlight(), "auto").error);
  ASSERT_TRUE(Eventually([&] { return firstSession.Waiting() == 1; }));
  ASSERT_FALSE(w.app->CancelFlight().error);
  ASSERT_FALSE(w.app->StartFlight(TestFlight("MVA200"), "auto").error);
  ASSERT_TRUE(Eventually([&] { return w.State().SessionUUID == "session-2"; }));
  firstSession.Open();
  ASSERT_TRUE(Eventually([&] { return w.sim->Closes() == 1; }));  // the first loop is gone

  EXPECT_TRUE(testing::LoopRunning(*w.app));
  EXPECT_EQ(w.State().Selected.Callsign, "MVA200");
  EXPECT_NE(w.State().StatusLevel, StatusLevel::kError);
  // The second flight can still be cancelled, and its loop ends.
  ASSERT_FALSE(w.app->CancelFlight().error);
  EXPECT_TRUE(Eventually([&] { return w.sim->Closes() == 2; }));
}

TEST(StaleLoopTest, AFinalSyncEndingAfterCancelAndRestartWritesNothing) {
  Gate finish;
  FlightWorld w;
  w.api->ScriptFinish([&](const base::Context&, const flight::Summary&) {
    finish.Wait(base::Context::Background());
    return base::Fail("unavailable");
  });
  w.StartRecording();
  w.Feed(ParkedSample(At(0)));
  ASSERT_FALSE(w.app->ForceFinish().error);
  w.sim->Push(ParkedSample(At(1)));
  ASSERT_TRUE(Eventually([&] { return finish.Waiting() == 1; }));

  ASSERT_FALSE(w.app->CancelFlight().error);
  ASSERT_FALSE(w.app->StartFlight(TestFlight("MVA200"), "auto").error);
  ASSERT_TRUE(Eventually([&] { return w.State().SessionUUID == "session-2"; }));
  finish.Open();
  ASSERT_TRUE(Eventually([&] { return w.sim->Closes() == 1; }));

  const ViewState s = w.State();
  EXPECT_EQ(s.Summary, flight::Summary{});
  EXPECT_FALSE(s.Diagnostics.CompletedPendingSync);
  EXPECT_EQ(s.Phase, flight::Phase::kArmed);
  EXPECT_EQ(s.Selected.Callsign, "MVA200");
  EXPECT_EQ(s.Status.find("Flight complete"), std::string::npos);
}

// A session closed on the web service while the flight goes on (cancelled
// on the website): the loop's uploads of samples and events are refused
// once each at most, not at every round, and everything stays queued for
// the report's answer.
TEST(FlightLoopTest, AClosedSessionIsNotUploadedAgainWhileTheFlightGoesOn) {
  FlightWorld w;
  const auto closed = [](const auto&) -> base::Status { return base::Fail(testing::HTTPStatusError(409)); };
  w.api->ScriptTelemetry(closed);
  w.api->ScriptEvents(closed);
  w.sim->AdvanceOnRead(&w.world.clock, seconds(1));
  w.StartRecording();
  // Two minutes: a sample queued every 5 s, an event every 10 s.
  flight::Telemetry t = ParkedSample(At(0));
  for (int i = 0; i < 120; ++i) {
    t.Timestamp = At(i);
    t.ParkingBrake = (i / 10) % 2 == 0;
    w.Feed(t);
  }
  // Every upload the rounds started has ended; the flight's loop reads on.
  ASSERT_TRUE(Eventually([&] { return w.app->TasksForTesting().RunningCountForTesting() == 1; }))
      << w.app->TasksForTesting().RunningCountForTesting() << " tasks still run";

  // One refusal is enough to know: whichever queue heard it first, the
  // other is tried at most once, before it was heard.
  const size_t sends = w.api->SentTelemetry().size() + w.api->SentEvents().size();
  EXPECT_GE(sends, 1u);
  EXPECT_LE(sends, 2u);
  EXPECT_LE(journaled(w.State(), "http-409"), 2u);
  EXPECT_EQ(w.app->OfflineQueuesForTesting().Telemetry().LenFor("session-1"), 24u);
  EXPECT_GE(w.app->OfflineQueuesForTesting().Events().LenFor("session-1"), 11u);
}

TEST(FlightLoopTest, SlowUploadsAndNotificationsDoNotHoldUpTheReads) {
  auto notifyGate = std::make_shared<Gate>();
  Gate sendEvent;
  FlightWorld w("msfs", notifyGate);
  w.api->ScriptEvents([&](const auto&) {
    sendEvent.Wait(base::Context::Background());
    return base::Ok();
  });
  w.sim->AdvanceOnRead(&w.world.clock, seconds(1));
  w.StartRecording();
  ASSERT_TRUE(Eventually([&] { return notifyGate->Waiting() >= 1; }));  // "Simulator connected" is stuck

  flight::Telemetry t = ParkedSample(At(0));
  w.Feed(t);
  t.Timestamp = At(1);
  t.Paused = true;  // a warning event
  w.Feed(t);
  ASSERT_TRUE(Eventually([&] { return sendEvent.Waiting() == 1; }));
  // More events while the first upload hangs: the loop reads on.
  for (int i = 2; i < 12; ++i) {
    t.Timestamp = At(i);
    t.ParkingBrake = i % 2 == 0;
    w.Feed(t);
  }
  EXPECT_EQ(w.State().Telemetry.Timestamp, At(11));
  EXPECT_EQ(w.State().Events.size(), 10u);

  sendEvent.Open();
  notifyGate->Open();
  ASSERT_TRUE(Eventually([&] { return w.app->OfflineQueuesForTesting().Events().Len() == 0 && w.api->SentEvents().size() == 10; }));
  ASSERT_TRUE(Eventually([&] { return w.Notes().size() >= 3; }));
  const std::vector<std::string> notes = w.Notes();
  // Only the warning event notifies (the brake events are "info").
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "Norvane ACARS warning: Simulator pause detected"), 1);
  EXPECT_EQ(notes.size(), 3u);
}

TEST(FlightLoopTest, SamplesQueuedWhileAnUploadHangsGoWhenItEnds) {
  Gate firstUpload;
  std::atomic<bool> first{true};
  FlightWorld w;
  w.api->ScriptTelemetry([&](const auto&) {
    if (first.exchange(false)) firstUpload.Wait(base::Context::Background());
    return base::Ok();
  });
  w.sim->AdvanceOnRead(&w.world.clock, seconds(1));
  w.StartRecording();
  flight::Telemetry t = ParkedSample(At(0));
  w.Feed(t);
  ASSERT_TRUE(Eventually([&] { return firstUpload.Waiting() == 1; }));
  // Twenty more seconds while the first upload hangs: each queued sample
  // asks for an upload, none can start beside the one running.
  for (int i = 1; i <= 20; ++i) {
    t.Timestamp = At(i);
    w.Feed(t);
  }
  ASSERT_EQ(w.app->OfflineQueuesForTesting().Telemetry().LenFor("session-1"), 5u);

  // Then the simulator sends nothing more (paused, say), so no later sample
  // starts an upload: the one that hung goes on with what was queued meanwhile.
  firstUpload.Open();
  ASSERT_TRUE(Eventually([&] { return w.app->OfflineQueuesForTesting().Telemetry().Len() == 0; }))
      << w.app->OfflineQueuesForTesting().Telemetry().Len() << " samples still queued";
  EXPECT_EQ(w.api->SentTelemetry().size(), 5u);
}

TEST(FlightLoopTest, SubmissionWaitsForTheRunningFinalSync) {
  Gate finish;
  FlightWorld w;
  std::atomic<int> finishes{0};
  w.api->ScriptFinish([&](const base::Context&, const flight::Summary&) {
    if (++finishes == 1) finish.Wait(base::Context::Background());
    return base::Ok();
  });
  w.StartRecording();
  w.Feed(ParkedSample(At(0)));
  ASSERT_FALSE(w.app->ForceFinish().error);
  w.sim->Push(ParkedSample(At(1)));
  // The final sync is under way, held at its last call; the gate's own test
  // shows a submission waiting for it.
  ASSERT_TRUE(Eventually([&] { return finish.Waiting() == 1; }));

  StateResult submitted;
  std::thread submit([&] { submitted = w.app->SubmitPIREP("done"); });
  finish.Open();
  submit.join();
  ASSERT_FALSE(submitted.error) << submitted.error->Text();
  // One finish, the loop's, and the report after it.
  const std::vector<std::string> calls = w.api->Calls();
  EXPECT_EQ(w.api->Count("finish:"), 1u);
  EXPECT_EQ(calls.back(), "pirep:session-1");
  EXPECT_EQ(submitted.state.Phase, flight::Phase::kIdle);
}

// From the round that reaches review (and shows it) until a final sync has
// sent it, the summary is owed: the recovery file written at that round keeps
// it owed, and a submission meanwhile gets it to the service once, before
// the report. Once a final sync has sent it, the file says so at once.
TEST(FlightLoopTest, TheSummaryIsOwedFromTheReviewRoundUntilAFinalSyncSendsIt) {
  auto generated = support::GenerateSyntheticFlight({.samplesPerSecond = 1});
  ASSERT_TRUE(generated);
  api::FlightOption f = TestFlight();
  f.ArrivalLatitude = generated->known.destinationLatitude;
  f.ArrivalLongitude = generated->known.destinationLongitude;
  for (const bool submitFirst : {true, false}) {
    SCOPED_TRACE(submitFirst ? "a submission before the final sync" : "the final sync alone");
    FlightWorld w;
    w.app->WithStateForTesting([&](ViewState& s) {
      s.Authenticated = true;
      s.Pilot.Callsign = "MVA042";
    });
    const auto onDisk = [&] {
      w.app->WaitForRecoveryFileForTesting();
      return LoadFlightRecovery(w.world.Offline("flight-recovery.json"), w.world.clock.Now());
    };
    w.sim->AdvanceOnRead(&w.world.clock, seconds(1));
    // The final sync holds at its last call, the summary's, until opened.
    Gate finish;
    w.api->ScriptFinish([&](const base::Context& ctx, const flight::Summary&) {
      return finish.Wait(ctx) ? base::Ok() : base::Fail("the summary was held too long");
    });
    w.StartRecording(f);
    for (const flight::Telemetry& t : generated->samples) w.sim->Push(t);
    ASSERT_TRUE(Eventually([&] { return w.State().Phase == flight::Phase::kReview; }, std::chrono::seconds(60)));
    EXPECT_TRUE(w.State().Diagnostics.CompletedPendingSync);
    ASSERT_TRUE(onDisk());
    EXPECT_EQ(onDisk()->Phase, flight::Phase::kReview);
    EXPECT_TRUE(onDisk()->FinalSyncPending) << "a program ending now must still send the summary";

    if (submitFirst) {
      StateResult submitted;
      std::thread submit([&] { submitted = w.app->SubmitPIREP(""); });
      finish.Open();  // the submission waits for the sync, or comes after it
      submit.join();
      ASSERT_FALSE(submitted.error) << submitted.error->Text();
      ASSERT_TRUE(Eventually([&] { return w.sim->Closes() == 1; }));
      const std::vector<std::string> calls = w.api->Calls();
      ASSERT_EQ(w.api->Count("finish:"), 1u);
      EXPECT_LT(std::find(calls.begin(), calls.end(), "finish:session-1"),
                std::find(calls.begin(), calls.end(), "pirep:session-1"));
      EXPECT_EQ(w.api->Finished()[0].EventCount, static_cast<int64_t>(submitted.state.Events.size()));
      EXPECT_GT(w.api->Finished()[0].EventCount, 5);
      EXPECT_FALSE(std::filesystem::exists(w.world.Offline("flight-recovery.json")));
    } else {
      finish.Open();
      ASSERT_TRUE(Eventually([&] { return w.sim->Closes() == 1; }));
      EXPECT_FALSE(w.State().Diagnostics.CompletedPendingSync);
      ASSERT_TRUE(onDisk());
      EXPECT_FALSE(onDisk()->FinalSyncPending) << "a recovered review would send the summary twice";
    }
  }
}

TEST(FlightLoopTest, RecordsThroughTheNetworkBridge) {
  auto started = fakes::FakeBridge::Start();
  ASSERT_TRUE(started) << started.error().Text();
  std::unique_ptr<fakes::FakeBridge> bridge = std::move(*started);
  FlightWorld w("msfs");  // detection is not asked while the bridge is on
  ASSERT_FALSE(
      w.app->SetRemoteSimulatorSettings({.Enabled = true, .Address = bridge->URL(), .PairingKey = bridge->Key()})
          .error);

  // No simulator behind the bridge yet: the wait says so and retries.
  ASSERT_FALSE(w.app->StartFlight(TestFlight(), "auto").error);
  const std::string silent =
      "Flight started. The simulator bridge answers, but its simulator sends nothing yet. Waiting for the first "
      "sample…";
  ASSERT_TRUE(Eventually([&] { return w.State().Status == silent; })) << w.State().Status;
  ViewState s = w.State();
  EXPECT_EQ(s.StatusLevel, StatusLevel::kInfo);
  EXPECT_TRUE(s.RemoteSimulator.Reachable);
  EXPECT_FALSE(s.RemoteSimulator.Connected);
  EXPECT_EQ(s.RemoteSimulator.LastError, "Waiting for MSFS or X-Plane");

  // A bridge that calls its simulator connected while it has sent nothing,
  // then one sample it keeps answering: neither opens the flight.
  bridge->SetStatus(true, "xplane", "X-Plane", "Simulator connected");
  flight::Telemetry t = ParkedSample(At(0));
  t.Simulator = "xplane";
  bridge->Publish(t, "xplane", "X-Plane");
  ASSERT_TRUE(Eventually([&] {
    return w.State().Diagnostics.SimulatorTelemetryStatus == "Waiting for bridge telemetry" &&
           w.State().Status == silent;
  }));
  EXPECT_EQ(w.api->Count("start:"), 0u);
  // The simulator sends.
  std::jthread sending([&](std::stop_token stop) {
    for (int i = 1; !stop.stop_requested(); ++i) {
      flight::Telemetry next = ParkedSample(At(i));
      next.Simulator = "xplane";
      bridge->Publish(next, "xplane", "X-Plane");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The first sample the flight records names its simulator (until then the
  // view shows the bridge's name, and the wait's first sample only shows).
  ASSERT_TRUE(Eventually([&] {
    const ViewState now = w.State();
    return w.api->Count("start:") == 1 && now.Telemetry.Timestamp > At(1) && now.Simulator == "xplane";
  })) << w.State().Simulator;
  sending = {};
  s = w.State();
  EXPECT_EQ(w.api->Calls().front(), "start:xplane");  // the bridge's kind
  EXPECT_EQ(w.sim->Connects(), 0);
  EXPECT_TRUE(s.RemoteSimulator.Connected);
  EXPECT_EQ(s.RemoteSimulator.Simulator, "X-Plane");
  EXPECT_EQ(s.RemoteSimulator.LastTelemetry, s.Telemetry.Timestamp);
  EXPECT_TRUE(s.SimConnected);
}

}  // namespace
}  // namespace desktop
