/*
 * Runs the App through whole flights, from the checks before a start to cancelling, forcing
 * phases, diverting and filing the report, against a scripted web service and simulator. A test
 * builds a FlightWorld, feeds it telemetry samples, calls the App and compares the returned state
 * with the service's call log, the offline queues and the files on disk. The flight loop and the
 * uploads run on other threads, so their effects are awaited with Eventually, while what a call
 * returns can be checked at once. A Gate holds a service call open, which lets a test act at a
 * chosen point in the middle of it. Tests of a restart drop the App and build another over the
 * same files and the same scripted service, so call counts run on across programs.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brand/brand.h"
#include "desktop/app.h"
#include "desktop/flight_test_util.h"
#include "desktop/owed_cancellations.h"
#include "desktop/recovery.h"

namespace desktop {
namespace {

using std::chrono::seconds;
using testing::At;
using testing::FlightWorld;
using testing::Gate;
using testing::ParkedSample;
using testing::TestFlight;


// Flies the flight to post-flight review by Force Finish and lets the final
// sync run to its end.
void flyToReview(FlightWorld& w) {
  w.StartRecording();
  w.Feed(ParkedSample(At(1)));
  // Force Finish leaves the phase at review and marks the summary as still to be sent. The ASSERT
  // macros return from the function they stand in, which is why this helper returns void.
  ASSERT_FALSE(w.app->ForceFinish().error);
  // The loop needs one more sample after Force Finish to get to its final sync; with a silent
  // simulator the summary would stay unsent until the report is submitted.
  w.sim->Push(ParkedSample(At(2)));
  // The loop closes the simulator once as it ends, so the count of closes serves as the sign that
  // it is done.
  ASSERT_TRUE(testing::Eventually([&] { return w.sim->Closes() == 1; }));
}

// Each case makes one change, or two, to a flight that passes, then compares the exact text.
// ValidateFlight returns at the first broken rule, in the order callsign, departure, arrival,
// aircraft, and last the rule that depends on the source.
TEST(FlightCheckTest, TheFirstBrokenRuleGivesTheError) {
  struct Case {
    const char* name;
    std::function<void(api::FlightOption&)> change;
    const char* want;  // "" when the flight passes
  };
  const Case cases[] = {
      {"complete bid", [](api::FlightOption&) {}, ""},
      {"blanks around the codes, arrival in lower case",
       [](api::FlightOption& f) {
         // Five characters, but the length is taken after trimming, so "EDDF " counts as four.
         // Only the length is checked, not the letters, so the lower-case arrival passes as well.
         f.Departure = "EDDF ";
         f.Arrival = " eddm";
       },
       ""},
      {"no callsign", [](api::FlightOption& f) { f.Callsign = "  "; }, "callsign is required"},
      {"three-letter departure", [](api::FlightOption& f) { f.Departure = "EDD"; },
       "departure must be a 4-letter ICAO"},
      {"five-letter arrival", [](api::FlightOption& f) { f.Arrival = "EDDMX"; }, "arrival must be a 4-letter ICAO"},
      {"no aircraft", [](api::FlightOption& f) { f.Aircraft = ""; }, "aircraft is required"},
      {"charter without fleet aircraft, id set",
       [](api::FlightOption& f) {
         // The source is compared without regard to case, so "Charter" takes the charter branch.
         // The blank aircraft id trims to nothing, and the flight id that is still set does not
         // help, since that branch does not look at it.
         f.Source = "Charter";
         f.AircraftID = " ";
       },
       "select a real Norvane fleet aircraft before starting the charter"},
      {"charter without id",
       [](api::FlightOption& f) {
         // The counterpart of the case above: a charter is identified by its fleet aircraft, so an
         // empty flight id is accepted here, while the scheduled flight below is refused for it.
         f.Source = "charter";
         f.ID = "";
       },
       ""},
      {"scheduled flight without id", [](api::FlightOption& f) { f.ID = ""; },
       "scheduled/bid flight is missing its phpVMS flight id"},
      {"callsign checked before the codes",
       [](api::FlightOption& f) {
         // Two rules are broken at once. The callsign check returns first, so the one-letter
         // departure is not reached and does not show in the text.
         f.Callsign = "";
         f.Departure = "X";
       },
       "callsign is required"},
  };
  for (const Case& c : cases) {
    // A fresh flight for each case, so that one case's change does not carry over into the next.
    api::FlightOption f = TestFlight();
    c.change(f);
    const base::Status got = ValidateFlight(f);
    // Through string_view because want is a plain pointer: comparing it with "" directly would
    // compare addresses, not text.
    if (std::string_view(c.want).empty()) {
      // The streamed part is evaluated only when the expectation fails, and then there is an error
      // to read.
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which a passing status
      // does not have.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    }
  }
}

// Covers two refusals of startFlight: the flight check, which runs before the lock is taken, and
// the check for an active flight inside it. Both may change the status sentence and its level, but
// must leave the phase and the selected flight alone and start no loop.
TEST(StartFlightTest, RefusalsLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    std::function<void(App&)> before;
    api::FlightOption flight;
    const char* status;
    const char* error;
  };
  api::FlightOption noCallsign = TestFlight();
  noCallsign.Callsign = "";
  const Case cases[] = {
      {"invalid flight", [](App&) {}, noCallsign, "Cannot start flight: callsign is required", "callsign is required"},
      {"a flight waits in review",
       [](App& app) {
         // The state is set directly and no flight is started, so there is no state machine or
         // loop. The refusal therefore has to come from the state alone: a flight waiting in
         // review still counts as active.
         app.WithStateForTesting([](ViewState& s) {
           s.Phase = flight::Phase::kReview;
           s.SessionUUID = "session-0";
         });
       },
       TestFlight(), "A flight is already active. Cancel or finish it before starting another.",
       "flight already active"},
  };
  for (const Case& c : cases) {
    FlightWorld w;
    c.before(*w.app);
    // Taken after the case's preparation, so the comparison shows what StartFlight changed and not
    // what the case set up.
    const ViewState before = w.State();
    const StateResult r = w.app->StartFlight(c.flight, "msfs");
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->Text(), c.error) << c.name;
    EXPECT_EQ(r.state.Status, c.status) << c.name;
    EXPECT_EQ(r.state.StatusLevel, StatusLevel::kError) << c.name;
    EXPECT_EQ(r.state.Phase, before.Phase) << c.name;
    EXPECT_EQ(r.state.Selected, before.Selected) << c.name;
    EXPECT_FALSE(testing::LoopRunning(*w.app)) << c.name;
  }
}

// Seeds the state with leftovers of a finished flight, then checks a start in two stages: the
// state StartFlight returns, with the leftovers cleared, and the state once the loop has connected
// and opened the session.
TEST(StartFlightTest, ClearsTheLastFlightAndConnects) {
  FlightWorld w;
  flight::Telemetry last = ParkedSample(At(-100));
  w.app->WithStateForTesting([&](ViewState& s) {
    s.Telemetry = last;
    s.Events.push_back(flight::Event{.ID = "old", .Kind = "engine"});
    s.PIREPID = "77";
    s.PIREPStatus = "submitted";
    s.Summary.FlightSeconds = 3600;
    s.Diagnostics.SupportPackagePath = "/tmp/package.zip";
    // Left set, this would make the next report's submission send a summary as if an earlier final
    // sync were still owed.
    s.Diagnostics.CompletedPendingSync = true;
    s.AircraftOptionsFlightID = "41";
  });
  // The mode is free text here; ParseSimulatorOverride turns "X-Plane 12" into the "xplane"
  // checked below.
  const StateResult r = w.app->StartFlight(TestFlight(), "X-Plane 12");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.state.Status, "MVA100 started. Waiting for simulator connection…");
  EXPECT_EQ(r.state.Phase, flight::Phase::kArmed);
  EXPECT_EQ(r.state.SimulatorMode, "xplane");
  EXPECT_EQ(r.state.Telemetry, last);  // until the new flight's first sample
  EXPECT_TRUE(r.state.Events.empty());
  EXPECT_EQ(r.state.PIREPID, "");
  EXPECT_EQ(r.state.PIREPStatus, "");
  EXPECT_EQ(r.state.Summary, flight::Summary{});
  EXPECT_EQ(r.state.Diagnostics.SupportPackagePath, "");
  EXPECT_FALSE(r.state.Diagnostics.CompletedPendingSync);
  EXPECT_EQ(r.state.AircraftOptionsFlightID, "");
  EXPECT_EQ(r.state.Selected.Callsign, "MVA100");

  // StartFlight returns before the loop has connected, so the session can only be awaited, not
  // read from the returned state.
  ASSERT_TRUE(testing::Eventually([&] { return w.State().SessionUUID == "session-1"; }));
  // One snapshot for the checks that follow, so that they describe the same moment while the loop
  // goes on running.
  const ViewState s = w.State();
  EXPECT_EQ(s.Status,
            "MVA100 started. Scripted Simulator connected. Flight is armed; tracking begins on normal phase "
            "detection or Force Start.");
  EXPECT_EQ(s.StatusLevel, StatusLevel::kSuccess);
  EXPECT_TRUE(s.SimConnected);
  EXPECT_EQ(s.Simulator, "Scripted Simulator");
  EXPECT_EQ(w.api->Calls().front(), "start:msfs");  // the detected kind, not the mode
  // The order of the two notes is fixed: startFlight sends the first before it starts the task
  // whose loop reports the connection.
  ASSERT_TRUE(testing::Eventually([&] { return w.Notes().size() == 2; }));
  EXPECT_EQ(w.Notes()[0], "Flight started: MVA100 • EDDF → EDDM");
  EXPECT_EQ(w.Notes()[1], "Simulator connected: MVA100 connected to Scripted Simulator.");
}

// Records a flight whose telemetry stays queued until the recovery file
// holds its session.
void recordWithSession(FlightWorld& w) {
  w.api->ScriptTelemetry([](const auto&) { return base::Fail("service down"); });  // stays queued
  w.StartRecording();
  w.Feed(ParkedSample(At(1)));
  // The record with the session, once the rewrite interval has passed.
  w.world.clock.Advance(seconds(11));
  // The clock has moved eleven seconds, past the ten in which an unchanged phase is not written
  // again, so this sample can bring the rewrite that holds the session.
  w.Feed(ParkedSample(At(12)));
  ASSERT_TRUE(testing::Eventually([&] {
    // Read from the file and not from the App's state, since the callers go on to check what a
    // crash or a cancellation does with that file. A file that is missing or not yet usable gives
    // nothing, and the poll goes on.
    auto saved = LoadFlightRecovery(w.world.Offline("flight-recovery.json"), w.world.clock.Now());
    return saved && saved->SessionUUID == "session-1";
  }));
}

// CancelFlight resets the local state before it calls the service, so the flight is gone in each
// case. Only the error and the sentence depend on the answer, and without a session there is no
// call at all.
TEST(CancelFlightTest, EndsTheFlightLocallyWhateverTheServerSays) {
  struct Case {
    const char* name;
    bool withSession;
    std::optional<base::Error> serverFails;
  };
  const Case cases[] = {
      {"with a session", true, std::nullopt},
      {"the server cancellation fails", true, base::Error::New("service down")},
      {"before the session opened", false, std::nullopt},
  };
  for (const Case& c : cases) {
    Gate session;  // outlives the world: its flight thread may still be waiting here when the case ends
    FlightWorld w;
    w.api->ScriptTelemetry([](const auto&) { return base::Fail("service down"); });  // stays queued
    if (c.serverFails) w.api->ScriptCancel([err = *c.serverFails](const base::Context&) { return base::Fail(err); });
    if (!c.withSession) {
      // The gate is not opened in this case, so no session can come into being before CancelFlight
      // runs.
      w.api->ScriptStart([&](const base::Context& ctx, int) -> base::Result<api::SessionResponse> {
        session.Wait(ctx);
        return base::Fail("canceled meanwhile");
      });
      ASSERT_FALSE(w.app->StartFlight(TestFlight(), "auto").error);
      // Waits until the flight thread is inside the start call. Cancelling sooner could end the
      // loop before it got there, and the case would not cover a session that is just being
      // opened.
      ASSERT_TRUE(testing::Eventually([&] { return session.Waiting() == 1; }));
    } else {
      w.StartRecording();
      w.Feed(ParkedSample(At(1)));
      // One sample is queued before the cancellation; without it the check for empty queues below
      // would pass even if nothing were removed.
      ASSERT_EQ(w.app->OfflineQueuesForTesting().Telemetry().LenFor("session-1"), 1u) << c.name;
    }

    // The returned state is either the copy made under the lock or, when the service fails, the
    // one that fail() gives back with its own sentence. The local reset shows in both.
    const StateResult r = w.app->CancelFlight();
    EXPECT_EQ(r.state.Phase, flight::Phase::kIdle) << c.name;
    EXPECT_EQ(r.state.SessionUUID, "") << c.name;
    EXPECT_EQ(r.state.Selected, api::FlightOption{}) << c.name;
    if (c.serverFails) {
      ASSERT_TRUE(r.error) << c.name;
      EXPECT_EQ(r.state.Status,
                "Flight reset locally, but server cancellation failed: service down. It will be sent again at your "
                "next sign-in.")
          << c.name;
    } else {
      EXPECT_FALSE(r.error) << c.name;
      EXPECT_EQ(r.state.Status, "Flight canceled. You can select or create another flight.") << c.name;
    }
    // With an empty session CancelFlight returns before it touches the queues or the service,
    // hence no call; otherwise it makes exactly one attempt and leaves any further one to a later
    // sign-in.
    EXPECT_EQ(w.api->Count("cancel:"), c.withSession ? 1u : 0u) << c.name;
    EXPECT_EQ(w.app->OfflineQueuesForTesting().Telemetry().Len(), 0u) << c.name;
    EXPECT_EQ(w.app->OfflineQueuesForTesting().Events().Len(), 0u) << c.name;
    // The loop ends without a sentence of its own.
    if (c.withSession) { EXPECT_TRUE(testing::Eventually([&] { return w.sim->Closes() == 1; })) << c.name; }
    // Read again after the loop has closed the simulator in the cases with a session: a loop that
    // reported its own end would have replaced the sentence by now.
    EXPECT_EQ(w.State().Status, r.state.Status) << c.name;
    EXPECT_FALSE(testing::FlightActive(*w.app)) << c.name;
  }
}

// A cancellation the web service did not confirm stays owed on disk and is
// sent again at each sign-in of the pilot, also by the next program after a
// crash, until the web service takes it; the pilot is told while it fails.
TEST(CancelFlightTest, AnUnconfirmedCancellationIsSentAgainAtTheNextSignIn) {
  // The count of cancel calls tells the story: one from CancelFlight, a second from the next
  // program's sign-in, none for another pilot, a third once the service is back, and no more after
  // that.
  FlightWorld w;
  const auto signIn = [&] {
    const StateResult r = w.app->Login("pilot", "pw", false);
    ASSERT_FALSE(r.error) << r.error->Text();
  };
  signIn();
  // The sign-in's own look for owed cancellations has ended: run after the
  // cancellation below, it would rightly send it once more.
  ASSERT_TRUE(testing::Eventually([&] { return w.app->TasksForTesting().RunningCountForTesting() == 1; }))
      << w.app->TasksForTesting().RunningCountForTesting() << " tasks still run; only the auto-start loop should";
  // Atomic because the test changes it while the service script may read it on one of the App's
  // task threads.
  std::atomic<bool> down = true;
  w.api->ScriptCancel([&](const base::Context&) -> base::Status {
    if (down) return base::Fail("service down");
    return base::Ok();
  });
  w.api->ScriptTelemetry([](const auto&) { return base::Fail("service down"); });  // stays queued
  w.StartRecording();
  w.Feed(ParkedSample(At(1)));
  const std::filesystem::path owedFile = w.world.Offline("pending-cancellations.json");

  // The entry is written before the recovery file goes, and the failed call skips
  // settleCancellation, so it is still there when CancelFlight returns.
  ASSERT_TRUE(w.app->CancelFlight().error);
  const auto owed = LoadOwedCancellations(owedFile);
  ASSERT_EQ(owed.size(), 1u);
  EXPECT_EQ(owed[0].SessionID, "session-1");
  // The callsign and the service address are kept with the session because sendOwedCancellations
  // compares both with the pilot signed in before it sends anything.
  EXPECT_EQ(owed[0].PilotCallsign, "MVA042");
  EXPECT_EQ(owed[0].APIURL, testing::kBaseURL);

  // The next program: still down at its sign-in, and the pilot is told.
  const auto restart = [&] {
    // The old App is destroyed before the new one is built, so that two programs do not work on
    // the same files at once. The scripted service is passed on, which keeps its call count and
    // its scripts.
    w.app.reset();
    Dependencies d = w.world.Deps();
    d.api = w.api;
    w.app = NewApp(std::move(d));
  };
  restart();
  signIn();
  ASSERT_TRUE(testing::Eventually([&] { return w.api->Count("cancel:session-1") == 2; }));
  ASSERT_TRUE(testing::Eventually([&] {
    return w.State().Status ==
           brand::DisplayText("A flight you cancelled could not be cancelled at Norvane Virtual yet; it will be sent "
                              "again at your next sign-in.");
  })) << w.State().Status;
  EXPECT_EQ(w.State().StatusLevel, StatusLevel::kWarning);
  // A failed resend goes on to the next entry without settling this one, so it stays owed, and it
  // is not added a second time.
  EXPECT_EQ(LoadOwedCancellations(owedFile).size(), 1u);

  // Another pilot's sign-in does not send it (once every task of the
  // sign-in has ended, a resend would have been one of them).
  w.app->Logout();
  // The owner filter drops the entry for this pilot before any call is made. It is only left out
  // of the list in memory; the file keeps it for its owner.
  w.api->SignInAs("MVA777");
  signIn();
  w.app->Shutdown();
  w.app->TasksForTesting().StopAndJoin();
  EXPECT_EQ(w.api->Count("cancel:session-1"), 2u);
  w.api->SignInAs("MVA042");

  // Back: taken, and no longer owed.
  down = false;
  restart();
  signIn();
  // Settling the last entry leaves nothing owed, and the file itself disappears with it. This
  // happens after the call to the service, so once the file is gone the third call has been
  // counted.
  ASSERT_TRUE(testing::Eventually([&] { return !std::filesystem::exists(owedFile); }));
  EXPECT_EQ(w.api->Count("cancel:session-1"), 3u);
  restart();
  signIn();
  // Every task of the sign-in has ended (the shutdown ends the one loop
  // among them); a resend would have been one of them.
  w.app->Shutdown();
  w.app->TasksForTesting().StopAndJoin();
  EXPECT_EQ(w.api->Count("cancel:session-1"), 3u);
}

// The program ended between noting the cancellation and removing the
// recovery file: the flight is not offered again, its cancellation is sent
// and its queued data goes with it.
TEST(CancelFlightTest, AFlightWhoseCancellationIsOwedIsNotOfferedAgain) {
  // Builds the files as a crash would leave them, with the recovery file, the queued samples and
  // the owed cancellation side by side, and then starts the next program on them.
  FlightWorld w;
  ASSERT_FALSE(w.app->Login("pilot", "pw", false).error);
  // A failed ASSERT inside the helper leaves only the helper; this wrapper ends the test too,
  // instead of letting it go on without a recovery file.
  ASSERT_NO_FATAL_FAILURE(recordWithSession(w));
  // Written by hand in place of CancelFlight, which would remove the recovery file as well. The
  // entry names the same pilot and address as the sign-in below, or the resend would pass over it.
  ASSERT_TRUE(SaveOwedCancellations(w.world.Offline("pending-cancellations.json"),
                                    {{"session-1", std::string(testing::kBaseURL), "MVA042", At(1)}}));
  // The queue has to be on disk before the App goes; otherwise the next program might load no
  // samples, and the check that they are dropped would show nothing.
  w.app->OfflineQueuesForTesting().Telemetry().WaitWritten();
  w.app.reset();  // the kill, as far as the files go

  Dependencies d = w.world.Deps();
  d.api = w.api;
  w.app = NewApp(std::move(d));
  // Checked before the sign-in: the file is dropped while the new App is being built, so the
  // flight cannot be offered at any point.
  EXPECT_FALSE(std::filesystem::exists(w.world.Offline("flight-recovery.json")));
  ASSERT_FALSE(w.app->Login("pilot", "pw", false).error);
  EXPECT_FALSE(w.State().Recovery);
  ASSERT_TRUE(testing::Eventually([&] { return w.api->Count("cancel:session-1") == 1; }));
  // The queued data is dropped after the call has returned and the entry is settled, so seeing the
  // call is not enough and this needs its own wait.
  ASSERT_TRUE(testing::Eventually([&] { return w.app->OfflineQueuesForTesting().Telemetry().LenFor("session-1") == 0; }));
  EXPECT_TRUE(testing::Eventually([&] { return !std::filesystem::exists(w.world.Offline("pending-cancellations.json")); }));
}

// The cancellation is owed on disk before the recovery file goes, so that a
// crash between the two still leaves it to be sent; both are written off
// the App's lock.
TEST(CancelFlightTest, TheOwedCancellationIsOnDiskBeforeTheRecoveryFileGoes) {
  // Replaces the App's file removal with one that first looks at the list of owed cancellations.
  // The order of the two steps is thus seen at the moment it matters and not inferred from the
  // files left at the end.
  FlightWorld w;
  const std::filesystem::path recoveryFile = w.world.Offline("flight-recovery.json");
  const std::filesystem::path owedFile = w.world.Offline("pending-cancellations.json");
  // Shared with the App's file functions, which may outlive the test's locals.
  struct Seen {
    std::mutex mu;
    std::vector<std::vector<OwedCancellation>> owedAtRemoval;  // guarded by mu
  };
  const auto seen = std::make_shared<Seen>();
  w.app.reset();
  Dependencies d = w.world.Deps();
  d.api = w.api;
  d.connector = testing::ScriptedFactory(w.sim);
  // Short waits, so that the scripted simulator is connected and read without the test sitting
  // through the usual pauses.
  d.timings.flightLoop = {.simulatorRetry = std::chrono::milliseconds(1),
                          .firstSampleRetry = std::chrono::milliseconds(1),
                          .readFailureRetry = std::chrono::milliseconds(1),
                          .bridgeTelemetryWait = std::chrono::milliseconds(20)};
  // The capture copies the previous remove function before the assignment replaces it, so the call
  // at the end reaches that one and not this wrapper again.
  d.files.remove = [seen, recoveryFile, owedFile, remove = d.files.remove](const std::filesystem::path& path) {
    // Other files are removed through the same function and pass straight on; only the recovery
    // file's removal is of interest.
    if (path == recoveryFile) {
      std::lock_guard lock(seen->mu);
      seen->owedAtRemoval.push_back(LoadOwedCancellations(owedFile));
    }
    return remove(path);
  };
  w.app = NewApp(std::move(d));
  ASSERT_FALSE(w.app->Login("pilot", "pw", false).error);
  ASSERT_NO_FATAL_FAILURE(recordWithSession(w));

  const StateResult r = w.app->CancelFlight();
  ASSERT_FALSE(r.error) << r.error->Text();
  // Can be checked without polling, because CancelFlight waits for the recovery writer before it
  // returns.
  EXPECT_FALSE(std::filesystem::exists(recoveryFile));
  {
    std::lock_guard lock(seen->mu);
    // Without a recorded removal the loop below would have nothing to check and the test would
    // pass for no reason.
    ASSERT_FALSE(seen->owedAtRemoval.empty());
    for (const std::vector<OwedCancellation>& owed : seen->owedAtRemoval) {
      ASSERT_EQ(owed.size(), 1u);
      EXPECT_EQ(owed[0].SessionID, "session-1");
      EXPECT_EQ(owed[0].PilotCallsign, "MVA042");
    }
  }
  // Confirmed by the web service: no longer owed.
  EXPECT_FALSE(std::filesystem::exists(owedFile));
}

// The removal is ordered in the same lock hold as the reset, so it cannot overtake a later start
// and delete that flight's file. The test cancels one flight, starts another and reads the file
// after each step.
TEST(CancelFlightTest, TheNextFlightWritesItsOwnRecoveryFileAtOnce) {
  FlightWorld w;
  w.app->WithStateForTesting([&](ViewState& s) {
    s.Authenticated = true;
    s.Pilot.Callsign = "MVA042";
  });
  const auto onDisk = [&] {
    // The file is written off the App's lock, so a read without this wait could still find the
    // record from before the last step.
    w.app->WaitForRecoveryFileForTesting();
    return LoadFlightRecovery(w.world.Offline("flight-recovery.json"), w.world.clock.Now());
  };
  w.StartRecording();
  ASSERT_TRUE(onDisk());
  EXPECT_EQ(onDisk()->Selected.Callsign, "MVA100");

  ASSERT_FALSE(w.app->CancelFlight().error);
  EXPECT_FALSE(onDisk()) << "the cancelled flight's file is gone";
  // Armed again within the ten seconds in which an unchanged phase is not
  // written again: the new flight is kept all the same.
  ASSERT_FALSE(w.app->StartFlight(TestFlight("MVA200"), "auto").error);
  ASSERT_TRUE(onDisk());
  EXPECT_EQ(onDisk()->Selected.Callsign, "MVA200");
  EXPECT_EQ(onDisk()->Phase, flight::Phase::kArmed);
}

// The service refuses events throughout, so both overrides stay in the queue, where the session
// they were filed under can be read.
TEST(OverrideTest, ForcedPhasesQueueTheirEventUnderTheFlightsOwnSession) {
  FlightWorld w;
  // An unrelated session left current in the queue must not get the event.
  w.api->ScriptEvents([](const auto&) { return base::Fail("service down"); });
  w.StartRecording();
  w.app->OfflineQueuesForTesting().Events().SetSession("another-session");

  StateResult r = w.app->ForceStart();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.state.Phase, flight::Phase::kPushback);
  EXPECT_EQ(r.state.Status, "Force Start recorded. Current phase: pushback");
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kWarning);
  r = w.app->ForceFinish();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.state.Phase, flight::Phase::kReview);
  EXPECT_EQ(r.state.Status, "Force Finish recorded. Preparing post-flight review…");
  // Both overrides add their event to the upload queue alone, unlike a diversion, which also adds
  // it to the state's list.
  EXPECT_TRUE(r.state.Events.empty());  // neither event goes into the list shown

  // The records keep the order in which they were queued, so the first belongs to Force Start and
  // the second to Force Finish.
  const std::vector<PersistedEvent> queued = w.app->OfflineQueuesForTesting().Events().Records();
  ASSERT_EQ(queued.size(), 2u);
  for (const PersistedEvent& e : queued) {
    EXPECT_EQ(e.SessionID, "session-1");
    EXPECT_EQ(e.Event.Kind, "manual_override");
    EXPECT_EQ(e.Event.Severity, flight::Severity::kAdvisory);
  }
  EXPECT_EQ(queued[0].Event.Message, "Pilot used Force Start");
  EXPECT_EQ(queued[1].Event.Message, "Pilot used Force Finish");
}

TEST(OverrideTest, RefusalsAndAForcedStartWithoutSession) {
  // Declared before the world and so destroyed after it, since the scripted start holds a
  // reference to the gate.
  Gate session;
  FlightWorld w;
  StateResult r = w.app->ForceStart();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "no armed flight");
  EXPECT_EQ(r.state.Status, "No started flight to force-start.");
  r = w.app->ForceFinish();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "no active flight");
  EXPECT_EQ(r.state.Status, "No active flight to force-finish.");

  // The session is not open yet: the phase moves, nothing is queued, and
  // Force Finish still needs a session.
  w.api->ScriptStart([&](const base::Context& ctx, int) -> base::Result<api::SessionResponse> {
    session.Wait(ctx);
    return api::SessionResponse{.UUID = "session-1", .Status = "", .PIREPId = "", .FareSnapshot = {}, .CreatedAt = {}};
  });
  ASSERT_FALSE(w.app->StartFlight(TestFlight(), "auto").error);
  // From here the machine exists but the session does not, which is the stretch in which the two
  // overrides differ.
  ASSERT_TRUE(testing::Eventually([&] { return session.Waiting() == 1; }));
  r = w.app->ForceStart();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.state.Phase, flight::Phase::kPushback);
  EXPECT_EQ(w.app->OfflineQueuesForTesting().Events().Len(), 0u);
  // ForceFinish asks for a session as well as a machine, because its summary and event are sent
  // under that session; ForceStart makes do with the machine.
  EXPECT_TRUE(w.app->ForceFinish().error);

  // Opening the session does not arm the machine again: the forced start
  // stays.
  session.Open();
  ASSERT_TRUE(testing::Eventually([&] { return w.State().SessionUUID == "session-1"; }));
  EXPECT_EQ(w.State().Phase, flight::Phase::kPushback);
  w.Feed(ParkedSample(At(1)));
  // Only a fall back to armed is ruled out, as the sample may move the phase on from pushback.
  EXPECT_NE(w.State().Phase, flight::Phase::kArmed);
  EXPECT_NE(w.State().Summary.StartedAt, base::Time{});
}

TEST(ForceFinishTest, WithASilentSimulatorTheSummaryStillGoesBeforeTheReport) {
  FlightWorld w;
  w.StartRecording();
  flight::Telemetry paused = ParkedSample(At(1));
  paused.Paused = true;  // a warning event
  w.Feed(paused);
  // Keeps the summary in the state and marks it as owed, which is what lets SubmitPIREP send it
  // without the loop's help.
  ASSERT_FALSE(w.app->ForceFinish().error);
  EXPECT_TRUE(w.State().Diagnostics.CompletedPendingSync);
  // No further sample arrives: the loop never reaches its final sync.

  const StateResult r = w.app->SubmitPIREP("  smooth flight ");
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.state.Phase, flight::Phase::kIdle);
  // One copy of the log, because the two positions found below can be compared only within the
  // same vector.
  const std::vector<std::string> calls = w.api->Calls();
  const auto finish = std::find(calls.begin(), calls.end(), "finish:session-1");
  const auto pirep = std::find(calls.begin(), calls.end(), "pirep:session-1");
  ASSERT_NE(finish, calls.end());
  ASSERT_NE(pirep, calls.end());
  EXPECT_LT(finish, pirep);
  ASSERT_EQ(w.api->Finished().size(), 1u);
  const flight::Summary sent = w.api->Finished()[0];
  EXPECT_EQ(sent.CompletionMode, "manual");
  // Only the pause is counted. Force Finish put its own event into the upload queue and not into
  // the state's list, and the counters are taken from that list.
  EXPECT_EQ(sent.EventCount, 1);
  EXPECT_EQ(sent.WarningCount, 1);
  EXPECT_EQ(w.api->Comments(), std::vector<std::string>{"smooth flight"});

  // The submission ends the loop at once through its context.
  ASSERT_TRUE(testing::Eventually([&] { return w.sim->Closes() == 1; }));
  ASSERT_TRUE(w.sim->LastReadEnd());
  // The last read was ended by the cancelled context, not by a sample or a failure: SubmitPIREP
  // takes the loop's stop function under the lock and calls it after releasing it.
  EXPECT_TRUE(base::Is(*w.sim->LastReadEnd(), base::kCanceled));
}

// Walks through the points at which SubmitPIREP can stop, in their order: queued data, the owed
// summary, the report itself. A refusal at any of them keeps the session and the review phase, so
// the pilot can try again.
TEST(SubmitPIREPTest, OutcomesOfASubmission) {
  struct Case {
    const char* name;
    bool failTelemetry;  // from the flight's start: its samples stay queued
    bool failFinish;     // every finish fails
    base::Result<api::SubmitResponse> answer;
    const char* error;  // "" when accepted
    const char* status;
    bool pendingAfter;
  };
  const Case cases[] = {
      {"accepted with id and message", false, false,
       api::SubmitResponse{.Status = "submitted", .PirepID = "P-9", .Message = "Thanks!"}, "",
       "PIREP submitted successfully. phpVMS PIREP: P-9 Thanks!", false},
      {"accepted without them", false, false, api::SubmitResponse{.Status = "accepted", .PirepID = "", .Message = ""},
       "", "PIREP submitted successfully.", false},
      {"samples still queued", true, false, api::SubmitResponse{},
       "2 telemetry sample(s) and 0 ACARS event(s) are still pending delivery",
       "PIREP not submitted yet: 2 telemetry sample(s) and 0 ACARS event(s) are still pending delivery. Your flight "
       "remains stored locally; check your connection and try again.",
       true},
      {"the pending summary fails again", false, true, api::SubmitResponse{}, "finish refused",
       "PIREP not submitted yet: the completed flight summary still cannot reach Norvane Virtual. Your flight "
       "remains stored locally.",
       true},
      {"the report is refused", false, false, base::Fail("pirep refused"), "pirep refused",
       "PIREP submission failed: pirep refused", false},
  };
  for (const Case& c : cases) {
    FlightWorld w;
    // Set before the flight starts, so no sample gets through. The two that flyToReview supplies,
    // at seconds 1 and 2, are the 2 in the expected sentence; the override event is delivered,
    // hence the 0. "service down" does not mean a closed session, so the report is held back.
    if (c.failTelemetry) w.api->ScriptTelemetry([](const auto&) { return base::Fail("service down"); });
    if (c.failFinish) {
      // Fails both the loop's final sync and the attempt SubmitPIREP makes, so the summary is
      // still marked as owed afterwards.
      w.api->ScriptFinish([](const base::Context&, const flight::Summary&) { return base::Fail("finish refused"); });
    }
    w.api->ScriptSubmit([answer = c.answer](const base::Context&) { return answer; });
    flyToReview(w);

    const StateResult r = w.app->SubmitPIREP("");
    if (std::string_view(c.error).empty()) {
      ASSERT_FALSE(r.error) << c.name << ": " << r.error->Text();
      EXPECT_EQ(r.state.StatusLevel, StatusLevel::kSuccess) << c.name;
      EXPECT_EQ(r.state.Phase, flight::Phase::kIdle) << c.name;
      EXPECT_EQ(r.state.SessionUUID, "") << c.name;
      EXPECT_EQ(r.state.PIREPID, c.answer->PirepID) << c.name;
      EXPECT_EQ(r.state.PIREPStatus, c.answer->Status) << c.name;
      EXPECT_NE(r.state.Telemetry, flight::Telemetry{}) << c.name;  // kept until the next start
      // The pilot stands at the arrival now, as the service has it.
      EXPECT_EQ(r.state.Pilot.CurrentAirport, "EDDM") << c.name;
      EXPECT_FALSE(testing::FlightActive(*w.app)) << c.name;
    } else {
      ASSERT_TRUE(r.error) << c.name;
      EXPECT_EQ(r.error->Text(), c.error) << c.name;
      EXPECT_EQ(r.state.StatusLevel, StatusLevel::kError) << c.name;
      EXPECT_EQ(r.state.Phase, flight::Phase::kReview) << c.name;  // can be submitted again
      EXPECT_EQ(r.state.SessionUUID, "session-1") << c.name;
    }
    EXPECT_EQ(r.state.Status, brand::DisplayText(c.status)) << c.name;
    // Each stage of a submission sets Busy with its own sentence, so each way out has to clear it
    // again, refusals included.
    EXPECT_FALSE(r.state.Busy) << c.name;
    EXPECT_EQ(r.state.Diagnostics.CompletedPendingSync, c.pendingAfter) << c.name;
  }
}

TEST(SubmitPIREPTest, AnAcceptedReportAfterADiversionLeavesThePilotAtTheDiversionAirport) {
  FlightWorld w;
  w.api->ScriptSubmit([](const base::Context&) { return api::SubmitResponse{.Status = "submitted"}; });
  flyToReview(w);
  // The diversion below is checked against the phase, so the test makes sure that the loop's last
  // work has left the flight in review.
  ASSERT_TRUE(testing::Eventually([&] { return w.State().Phase == flight::Phase::kReview; }));
  // DeclareDiversion requires a signed-in pilot, and this test has not signed anyone in.
  w.app->WithStateForTesting([&](ViewState& s) { s.Authenticated = true; });
  const StateResult diverted = w.app->DeclareDiversion("EDDS", "weather");
  ASSERT_FALSE(diverted.error) << diverted.error->Text() << " in phase " << base::EnumText(diverted.state.Phase)
                               << ", session "
                               << diverted.state.SessionUUID;
  const StateResult r = w.app->SubmitPIREP("");
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.state.Pilot.CurrentAirport, "EDDS");
  // A diversion records only the airport's code. The old name is cleared so that it does not stand
  // beside a code it does not belong to.
  EXPECT_EQ(r.state.Pilot.CurrentAirportName, "");
}

// SubmitPIREP notes the flight's generation before its calls and compares it, with the session,
// once the report is accepted. Here both have changed by then, so the result must not be written
// into the new flight.
TEST(SubmitPIREPTest, ASubmissionEndingAfterCancelAndRestartLeavesTheNewFlight) {
  Gate answer;
  FlightWorld w;
  w.api->ScriptSubmit([&](const base::Context&) -> base::Result<api::SubmitResponse> {
    // Waits on a context of its own, so that cancelling the flight cannot release the answer
    // early; only the Open below does.
    answer.Wait(base::Context::Background());
    return api::SubmitResponse{.Status = "submitted", .PirepID = "P-1", .Message = ""};
  });
  flyToReview(w);
  StateResult submitted;
  std::thread submit([&] { submitted = w.app->SubmitPIREP(""); });
  // The submission is now inside its last service call, past the point where it noted the
  // generation.
  ASSERT_TRUE(testing::Eventually([&] { return answer.Waiting() == 1; }));
  ASSERT_FALSE(w.app->CancelFlight().error);
  w.StartRecording(TestFlight("MVA200"));
  answer.Open();
  // Joined before the result is read, since the other thread writes it.
  submit.join();
  // The report itself was accepted, so the call succeeds even though it leaves the new flight's
  // state alone.
  ASSERT_FALSE(submitted.error);

  const ViewState s = w.State();
  EXPECT_EQ(s.Selected.Callsign, "MVA200");
  EXPECT_EQ(s.SessionUUID, "session-2");
  EXPECT_EQ(s.Phase, flight::Phase::kArmed);
  EXPECT_EQ(s.PIREPID, "");
  // Cleared whether or not the flight is still the same one; otherwise the new flight would keep
  // the busy mark of the old submission.
  EXPECT_FALSE(s.Busy);
  // The loop's stop function is taken only when the generation still matches, so the late
  // submission does not end the new flight's loop.
  EXPECT_TRUE(testing::LoopRunning(*w.app));
  EXPECT_TRUE(testing::FlightSet(*w.app));
  // The new flight still records.
  w.Feed(ParkedSample(At(50)));
  EXPECT_EQ(w.State().Telemetry.Timestamp, At(50));
}

TEST(SubmitPIREPTest, RefusedOutsideReview) {
  FlightWorld w;
  StateResult r = w.app->SubmitPIREP("x");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "flight is not in review");
  EXPECT_EQ(r.state.Status, "The PIREP can only be submitted from post-flight review.");
  // Now there is a session but the phase is not review, whereas the first attempt had neither.
  w.StartRecording();
  r = w.app->SubmitPIREP("x");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(w.api->Count("pirep:"), 0u);
}

TEST(DiversionTest, AirportAndReasonRules) {
  FlightWorld w;
  // Airport and reason are valid, so this gets past the input check and is refused for want of a
  // flight.
  EXPECT_EQ(w.app->DeclareDiversion("EDDS", "weather").error->Text(),
            "a live or review flight is required to declare a diversion");
  w.StartRecording();
  w.app->WithStateForTesting([&](ViewState& s) { s.Authenticated = true; });
  struct Step {
    const char* airport;
    const char* reason;
    const char* error;  // "" when declared
  };
  const Step steps[] = {
      {"EDD", "weather", "enter a valid four-letter ICAO and diversion reason"},
      {"ED1S", "weather", "enter a valid four-letter ICAO and diversion reason"},
      {"EDDS", "boredom", "enter a valid four-letter ICAO and diversion reason"},
      {" eddm ", "fuel", "choose an airport different from the current destination"},
      {" edds ", " Weather ", ""},
      {"EDDS", "fuel", "choose an airport different from the current destination"},
      {"EDDM", "MEDICAL", ""},  // back to the original arrival: the latest diversion is compared
  };
  // The steps share one flight and build on each other. The destination is EDDM until EDDS is
  // declared; from then on a second EDDS is refused and EDDM is allowed again.
  for (const Step& s : steps) {
    // Refusals of a diversion return the current state with an error and do not go through fail(),
    // so the sentence on show stays.
    const std::string before = w.State().Status;
    const StateResult r = w.app->DeclareDiversion(s.airport, s.reason);
    if (std::string_view(s.error).empty()) {
      EXPECT_FALSE(r.error) << s.airport;
    } else {
      ASSERT_TRUE(r.error) << s.airport;
      EXPECT_EQ(r.error->Text(), s.error) << s.airport;
      EXPECT_EQ(r.state.Status, before) << s.airport;  // refusals leave the sentence
    }
  }
  const ViewState s = w.State();
  ASSERT_EQ(s.Diversions.size(), 2u);
  EXPECT_EQ(s.Diversions[0].Airport, "EDDS");
  EXPECT_EQ(s.Diversions[0].Reason, "weather");
  EXPECT_EQ(s.Diversions[1].Reason, "medical");
  EXPECT_EQ(s.Status,
            "Diversion to EDDM recorded locally; ACARS will synchronize the destination before PIREP submission.");
  ASSERT_EQ(s.Events.size(), 2u);
  // The airport after "Diversion:" is the destination in force at that moment: the flight's
  // arrival the first time, the previous diversion the second.
  EXPECT_EQ(s.Events[0].Message, "Diversion: EDDM to EDDS (weather)");
  EXPECT_EQ(s.Events[1].Message, "Diversion: EDDS to EDDM (medical)");
  EXPECT_EQ(s.Events[1].DiversionAirport, "EDDM");
  EXPECT_EQ(s.Events[1].DiversionReason, "medical");
  // Both uploaded under the flight's session, in order.
  ASSERT_TRUE(testing::Eventually([&] { return w.api->SentEvents().size() == 2; }));
  // The same event goes into the state's list and into the queue, so the id that was sent matches
  // the one shown.
  EXPECT_EQ(w.api->SentEvents()[0].what, s.Events[0].ID);
  EXPECT_EQ(w.api->SentEvents()[1].session, "session-1");

  // After a submitted report the flight takes no diversion any more.
  w.app->WithStateForTesting([&](ViewState& s) {
    // Both fields count: a diversion is refused only when there is a report id and its status is
    // "submitted". The session is left in place, so the refusal below comes from this rule.
    s.PIREPID = "P-1";
    s.PIREPStatus = "submitted";
  });
  EXPECT_EQ(w.app->DeclareDiversion("EDDN", "other").error->Text(),
            "a live or review flight is required to declare a diversion");
}

}  // namespace
}  // namespace desktop
