// Whole flights tracked headless, end to end: sign-in, a bid, the flight
// from the gate to post-flight review through the real X-Plane source and
// the real web service client, and the report, against the development
// airline, with the uploads and the simulator failing in the ways pilots
// meet.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <map>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include <shared_mutex>
#include <thread>

#include <signal.h>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "brand/brand.h"
#include "desktop/app.h"
#include "fake-airline/fake_airline.h"
#include "flight_checks.h"
#include "rig.h"
#include "support/synthetic_flight.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using desktop::StateResult;
using desktop::ViewState;
using fakeairline::FaultRule;
using fakeairline::FaultStep;

std::string describe(const StateResult& r) { return r.error ? r.error->Text() + " / " + r.state.Status : ""; }

bool inPhase(const ViewState& s, flight::Phase phase) { return s.Phase == phase; }

class WholeFlight : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(airline_.Start());
    support::SyntheticFlightOptions o;
    o.samplesPerSecond = 1;
    o.simulator = "xplane";
    auto generated = support::GenerateSyntheticFlight(o);
    ASSERT_TRUE(generated) << generated.error().Text();
    flight_ = std::move(*generated);
  }

  RigOptions options() const {
    RigOptions o;
    o.baseURL = airline_.BaseURL();
    o.dataHome = data_.Path();
    o.samples = flight_.samples;
    return o;
  }
  std::unique_ptr<Rig> makeRig(RigOptions o) {
    auto rig = Rig::Start(std::move(o));
    EXPECT_TRUE(rig) << rig.error().Text();
    return rig ? std::move(*rig) : nullptr;
  }

  // Signs in and gives the bid of the synthetic flight (Frankfurt to Munich).
  api::FlightOption signInAndTakeTheBid(Rig& rig) {
    const fakeairline::PilotAccount pilot;
    StateResult r = rig.App().Login(pilot.login, pilot.password, false);
    EXPECT_FALSE(r.error) << describe(r);
    r = rig.App().LoadBids();
    EXPECT_FALSE(r.error) << describe(r);
    for (const api::FlightOption& f : r.state.Flights) {
      if (f.Departure == "EDDF" && f.Arrival == "EDDM" && !f.AircraftID.empty()) return f;
    }
    ADD_FAILURE() << "no bid from EDDF to EDDM";
    return {};
  }

  // Starts the flight and plays samples until its session is open.
  std::string startAndConnect(Rig& rig, const api::FlightOption& bid) {
    StateResult r = rig.App().StartFlight(bid, "xplane");
    EXPECT_FALSE(r.error) << describe(r);
    EXPECT_EQ(r.state.Phase, flight::Phase::kArmed);
    EXPECT_TRUE(rig.WaitForSubscription());
    // The first sample is the X-Plane check's; the session opens after it.
    EXPECT_TRUE(rig.Feed());
    EXPECT_TRUE(rig.WaitForState([](const ViewState& s) { return !s.SessionUUID.empty(); }));
    return rig.App().GetState().SessionUUID;
  }

  // Plays the flight until review and waits for its final sync to end.
  void flyToReview(Rig& rig) {
    auto fed = rig.FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kReview); });
    ASSERT_TRUE(fed) << fed.error().Text() << " / " << rig.App().GetState().Status;
    ASSERT_TRUE(rig.WaitForState([](const ViewState& s) { return base::StartsWith(s.Status, "Flight complete"); }))
        << rig.App().GetState().Status;
  }

  // Resumes the offered flight, flies it to review and files its report.
  void recoverFlyAndFile(Rig& rig) {
    StateResult r = rig.App().RecoverFlight();
    ASSERT_FALSE(r.error) << describe(r);
    ASSERT_TRUE(rig.WaitForSubscription());
    flyToReview(rig);
    r = rig.App().SubmitPIREP("");
    ASSERT_FALSE(r.error) << describe(r);
  }

  // Both queue files, once written, hold "[]".
  void expectQueueFilesEmpty(Rig& rig) {
    rig.App().OfflineQueuesForTesting().Events().WaitWritten();
    rig.App().OfflineQueuesForTesting().Telemetry().WaitWritten();
    EXPECT_EQ(base::ReadFileCapped(rig.OfflineFile("pending-events.json"), 1 << 20), "[]");
    EXPECT_EQ(base::ReadFileCapped(rig.OfflineFile("pending-telemetry.json"), 1 << 20), "[]");
  }

  // Every upload of the sessions dropped without an answer, until cleared.
  void dropUploads() {
    for (const char* route : {"/sessions/*/telemetry", "/sessions/*/events", "/sessions/*/finish"}) {
      airline_.AddFault(FaultRule{.method = "POST", .route = route, .steps = {FaultStep::Drop()}, .repeat = true});
    }
  }

  // Runs the flight driver with these arguments after its first four, waits
  // for its ready file and, until also until() holds, then kills it (SIGKILL).
  // Gives the index of the next sample of the flight.
  size_t runDriverAndKill(
      const std::vector<std::string>& more, const std::function<bool()>& until = [] { return true; }) {
    const fs::path ready = data_.Path() / "ready";
    std::vector<std::string> args = {FLIGHT_DRIVER, airline_.BaseURL(), data_.Path().string(), ready.string()};
    args.insert(args.end(), more.begin(), more.end());
    auto pid = base::SpawnDetached(FLIGHT_DRIVER, args);
    EXPECT_TRUE(pid) << pid.error().Text();
    if (!pid) return 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(ready) || !until()) {
      if (!base::ProcessAlive(*pid) || std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the driver ended or did not get there";
        ::kill(*pid, SIGKILL);
        return 0;
      }
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(::kill(*pid, SIGKILL), 0);
    EXPECT_TRUE(base::WaitForExit(*pid, base::Context::WithTimeout(base::Context::Background(), 10s)));
    return std::stoul(base::ReadFileCapped(ready, 64));
  }

  fakeairline::FakeAirline airline_;
  support::SyntheticFlight flight_;
  support::TempDir data_{"e2e"};
};

TEST_F(WholeFlight, GateToGateThenPIREP) {
  auto rig = makeRig(options());
  ASSERT_TRUE(rig);
  const api::FlightOption bid = signInAndTakeTheBid(*rig);
  const std::string session = startAndConnect(*rig, bid);
  ASSERT_FALSE(session.empty());

  ASSERT_TRUE(rig->FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kCruise); }));
  EXPECT_TRUE(fs::exists(rig->OfflineFile("flight-recovery.json"))) << "a recovery file during the flight";
  flyToReview(*rig);
  EXPECT_EQ(rig->App().GetState().StatusLevel, desktop::StatusLevel::kSuccess) << rig->App().GetState().Status;

  StateResult r = rig->App().SubmitPIREP("Smooth flight.");
  ASSERT_FALSE(r.error) << describe(r);
  EXPECT_EQ(r.state.Phase, flight::Phase::kIdle);
  EXPECT_FALSE(fs::exists(rig->OfflineFile("flight-recovery.json"))) << "no recovery file after the report";
  expectQueueFilesEmpty(*rig);

  const std::vector<fakeairline::SessionRecord> sessions = airline_.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].uuid, session);
  EXPECT_EQ(sessions[0].simulator, "xplane");
  EXPECT_EQ(sessions[0].status, "submitted");
  ExpectSamplesInOrderAboutEveryFiveSeconds(sessions[0]);
  ExpectEventsInOrderAndCounted(sessions[0]);
  ExpectOneFinishBeforeThePIREP(airline_, session);
  // Every event the flight showed reached the service.
  EXPECT_EQ(Events(sessions[0]).size(), r.state.Events.size());
}

// The logbook replay of the filed flight draws its track: points that
// start at the gate and end at the arrival, in time order, through the real
// client and core.
TEST_F(WholeFlight, TheFiledFlightReplaysItsTrackFromGateToGate) {
  auto rig = makeRig(options());
  ASSERT_TRUE(rig);
  const api::FlightOption bid = signInAndTakeTheBid(*rig);
  ASSERT_FALSE(startAndConnect(*rig, bid).empty());
  flyToReview(*rig);
  StateResult r = rig->App().SubmitPIREP("");
  ASSERT_FALSE(r.error) << describe(r);
  const std::vector<fakeairline::SessionRecord> sessions = airline_.Sessions();
  ASSERT_EQ(sessions.size(), 1u);

  auto replay = rig->App().GetFlightReplay(sessions[0].pirepID);
  ASSERT_TRUE(replay) << replay.error().Text();
  EXPECT_EQ(replay->PirepID, sessions[0].pirepID);
  const std::vector<api::ReplayPoint>& points = replay->Points;
  ASSERT_GT(points.size(), 1u);
  EXPECT_LE(points.size(), api::kMaxReplayPoints);
  for (size_t i = 0; i < points.size(); ++i) {
    ASSERT_TRUE(points[i].Complete()) << "point " << i;
    if (i > 0) {
      EXPECT_GE(points[i].UnixSeconds(), points[i - 1].UnixSeconds()) << "point " << i;
    }
  }
  const flight::Telemetry& gate = flight_.samples.front();
  const flight::Telemetry& parked = flight_.samples.back();
  EXPECT_NEAR(points.front().Latitude(), gate.Latitude, 1e-3);
  EXPECT_NEAR(points.front().Longitude(), gate.Longitude, 1e-3);
  EXPECT_NEAR(points.back().Latitude(), parked.Latitude, 1e-3) << "the replay ends where the flight ended";
  EXPECT_NEAR(points.back().Longitude(), parked.Longitude, 1e-3);
}

// The journal holds an entry of this component and code.
bool journaled(const ViewState& s, std::string_view component, std::string_view code) {
  return std::ranges::any_of(s.Diagnostics.RecentFailures,
                             [&](const desktop::SafeFailure& f) { return f.Component == component && f.Code == code; });
}

// Requests to the route answered with status (200: any success).
size_t answered(const fakeairline::FakeAirline& airline, std::string_view route, int status) {
  size_t n = 0;
  for (const auto& r : airline.RequestsTo("POST", route)) {
    const bool match = status == 200 ? r.status >= 200 && r.status < 300 : r.status == status;
    n += match ? 1 : 0;
  }
  return n;
}

TEST_F(WholeFlight, OfflineMidFlightThenEverythingDrainsInOrder) {
  auto rig = makeRig(options());
  ASSERT_TRUE(rig);
  const std::string session = startAndConnect(*rig, signInAndTakeTheBid(*rig));
  ASSERT_TRUE(rig->FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kClimb); }));
  // Why a wait below gave up: the rig's reason (a sample the App did not
  // take, or the flight's end) and what the App's connection health says.
  const auto why = [&](const base::Result<size_t>& flown) {
    const ViewState s = rig->App().GetState();
    return fmt::format("{} / {} / {} after {} failures, {} samples and {} events queued, last error: {}",
                       flown ? "held" : flown.error().Text(), s.Status, s.Diagnostics.APIStatus,
                       s.Diagnostics.NetworkFailures, s.Diagnostics.PendingTelemetry, s.Diagnostics.PendingEvents,
                       s.Diagnostics.LastAPIError);
  };
  dropUploads();
  const auto offline = rig->FlyUntil([](const ViewState& s) { return s.Diagnostics.Offline; });
  ASSERT_TRUE(offline) << why(offline);
  EXPECT_GT(rig->App().GetState().Diagnostics.PendingTelemetry, 3);
  ASSERT_TRUE(rig->FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kCruise); }));
  airline_.ClearFaults();
  const auto online = rig->FlyUntil([](const ViewState& s) { return !s.Diagnostics.Offline; });
  ASSERT_TRUE(online) << why(online);
  flyToReview(*rig);
  StateResult r = rig->App().SubmitPIREP("");
  ASSERT_FALSE(r.error) << describe(r);
  expectQueueFilesEmpty(*rig);

  const auto sessions = airline_.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // Nothing lost or doubled: no gap in the samples, every event once.
  ExpectSamplesInOrderAboutEveryFiveSeconds(sessions[0]);
  ExpectEventsInOrderAndCounted(sessions[0]);
  EXPECT_EQ(Events(sessions[0]).size(), r.state.Events.size());
  ExpectOneFinishBeforeThePIREP(airline_, session);
}

TEST_F(WholeFlight, UploadsLostFromTheApproachHoldTheReportUntilTheyArrive) {
  auto rig = makeRig(options());
  ASSERT_TRUE(rig);
  const std::string session = startAndConnect(*rig, signInAndTakeTheBid(*rig));
  ASSERT_TRUE(rig->FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kApproach); }));
  dropUploads();
  flyToReview(*rig);
  ViewState s = rig->App().GetState();
  EXPECT_TRUE(s.Diagnostics.CompletedPendingSync);
  EXPECT_EQ(s.StatusLevel, desktop::StatusLevel::kWarning);

  StateResult r = rig->App().SubmitPIREP("");
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->Text().find("still pending delivery"), std::string::npos) << r.error->Text();
  EXPECT_NE(r.error->Text().find(std::to_string(s.Diagnostics.PendingTelemetry) + " telemetry sample(s)"),
            std::string::npos)
      << r.error->Text();
  EXPECT_EQ(r.state.Phase, flight::Phase::kReview);
  EXPECT_TRUE(fs::exists(rig->OfflineFile("flight-recovery.json")));

  airline_.ClearFaults();
  r = rig->App().SubmitPIREP("");
  ASSERT_FALSE(r.error) << describe(r);
  expectQueueFilesEmpty(*rig);
  const auto sessions = airline_.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  ExpectSamplesInOrderAboutEveryFiveSeconds(sessions[0]);
  ExpectEventsInOrderAndCounted(sessions[0]);
  ExpectOneFinishBeforeThePIREP(airline_, session);
}

TEST_F(WholeFlight, CancelThenStartAtOnce) {
  auto rig = makeRig(options());
  ASSERT_TRUE(rig);
  const api::FlightOption bid = signInAndTakeTheBid(*rig);
  const std::string first = startAndConnect(*rig, bid);
  ASSERT_TRUE(rig->FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kCruise); }));
  StateResult r = rig->App().CancelFlight();
  ASSERT_FALSE(r.error) << describe(r);
  EXPECT_EQ(airline_.FindSession(first)->status, "cancelled");
  expectQueueFilesEmpty(*rig);
  EXPECT_FALSE(fs::exists(rig->OfflineFile("flight-recovery.json")));
  // The old loop lets go of the simulator before the new one takes it.
  ASSERT_TRUE(rig->Replay().WaitFor([](const xplanereplay::Stats& st) { return st.subscribers == 0; }, 20s));

  const std::string second = startAndConnect(*rig, bid);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  const size_t firstSamples = airline_.FindSession(first)->samples.size();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(rig->Feed());
  // Flown on until two of its samples are at the airline, as a simulator
  // keeps sending: an upload that a sample starts while another is still
  // running (a slow machine) is made up by the upload of a later sample.
  ASSERT_TRUE(rig->FlyUntil([&](const ViewState&) { return airline_.FindSession(second)->samples.size() >= 2; }));
  EXPECT_TRUE(desktop::testing::LoopRunning(rig->App()))
      << "the first loop's end must leave the second flight cancellable";
  r = rig->App().CancelFlight();
  ASSERT_FALSE(r.error) << describe(r);
  EXPECT_EQ(airline_.FindSession(second)->status, "cancelled");
  EXPECT_EQ(airline_.FindSession(first)->samples.size(), firstSamples) << "nothing of the second flight";
  expectQueueFilesEmpty(*rig);
}

TEST_F(WholeFlight, SamplesQueuedBehindASlowUploadGoWithoutWaitingForAnotherSample) {
  auto rig = makeRig(options());
  ASSERT_TRUE(rig);
  const std::string session = startAndConnect(*rig, signInAndTakeTheBid(*rig));
  desktop::TelemetryOutbox& queue = rig->App().OfflineQueuesForTesting().Telemetry();
  ASSERT_TRUE(rig->FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kCruise); }));
  ASSERT_TRUE(rig->WaitForState([&](const ViewState&) { return queue.LenFor(session) == 0; }));
  const size_t before = airline_.FindSession(session)->samples.size();

  // The next upload hangs for a while at the airline; the flight flies on.
  airline_.AddFault(FaultRule{.method = "POST", .route = "/sessions/*/telemetry", .steps = {FaultStep::Delay(5s)}});
  const auto hanging = [&] {
    const auto sent = airline_.RequestsTo("POST", "/sessions/*/telemetry");
    return !sent.empty() && sent.back().status == 0 && sent.back().fault.empty();
  };
  ASSERT_TRUE(rig->FlyUntil([&](const ViewState&) { return hanging(); }));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(rig->Feed());
  const size_t queued = queue.LenFor(session);
  EXPECT_GE(queued, 2u);

  // Then the simulator sends nothing more (paused, say): what was queued
  // behind the slow upload still reaches the airline.
  ASSERT_TRUE(rig->WaitForState([&](const ViewState&) { return queue.LenFor(session) == 0; }, 30s))
      << queue.LenFor(session) << " of " << queued << " samples still queued";
  EXPECT_EQ(airline_.FindSession(session)->samples.size(), before + queued);
}

TEST_F(WholeFlight, ASilentSimulatorIsJournaledReconnectedAndRecordingResumes) {
  RigOptions o = options();
  o.readTimeout = 200ms;
  auto rig = makeRig(o);
  ASSERT_TRUE(rig);
  const std::string session = startAndConnect(*rig, signInAndTakeTheBid(*rig));
  ASSERT_TRUE(rig->FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kCruise); }));
  rig->Replay().SetMode(xplanereplay::Mode::kSilent);
  ASSERT_TRUE(rig->WaitForState([](const ViewState& s) { return s.Diagnostics.SimulatorReadFailures >= 6; }));
  rig->Replay().SetMode(xplanereplay::Mode::kNormal);
  ViewState s = rig->App().GetState();
  EXPECT_TRUE(journaled(s, "simulator", "telemetry-read-failed"));
  EXPECT_GE(s.Diagnostics.SimulatorReconnects, 1);
  EXPECT_EQ(s.Phase, flight::Phase::kCruise);

  flyToReview(*rig);
  EXPECT_EQ(rig->App().GetState().Diagnostics.SimulatorTelemetryStatus, "Live");
  StateResult r = rig->App().SubmitPIREP("");
  ASSERT_FALSE(r.error) << describe(r);
  const auto sessions = airline_.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  ExpectSamplesInOrderAboutEveryFiveSeconds(sessions[0]);
  ExpectOneFinishBeforeThePIREP(airline_, session);
}

TEST_F(WholeFlight, RejectedItemsAreDroppedAndARateLimitHoldsOnlyTelemetry) {
  auto rig = makeRig(options());
  ASSERT_TRUE(rig);
  const std::string session = startAndConnect(*rig, signInAndTakeTheBid(*rig));

  // 429 on telemetry as the takeoff roll begins: while it holds, the events
  // of the takeoff still go.
  ASSERT_TRUE(rig->FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kTakeoff); }));
  airline_.AddFault(FaultRule{.method = "POST", .route = "/sessions/*/telemetry", .steps = {FaultStep::Status(429)}});
  // Once a sample waits in the queue, its upload (a background task, late on
  // a loaded machine) is waited for before the flight moves on, so that the
  // 429 still meets the climb-out and its events.
  ASSERT_TRUE(rig->FlyUntil([&](const ViewState&) {
    if (rig->App().OfflineQueuesForTesting().Telemetry().Len() == 0) return false;
    return rig
        ->WaitForState([&](const ViewState&) { return answered(airline_, "/sessions/*/telemetry", 429) == 1; })
        .has_value();
  }));
  const size_t telemetryAfter429 = airline_.RequestsTo("POST", "/sessions/*/telemetry").size();
  const size_t eventsAfter429 = answered(airline_, "/sessions/*/events", 200);
  // At least 10 s of flight, and on until the flight has made an event of
  // its own since the 429 (on a loaded machine the 429 may come late in the
  // climb-out), all well inside the minute the back-off holds.
  const size_t eventsSeen = rig->App().GetState().Events.size();
  for (int i = 0; i < 250 && (i < 50 || rig->App().GetState().Events.size() == eventsSeen); ++i) {
    ASSERT_TRUE(rig->Feed());
  }
  ASSERT_GT(rig->App().GetState().Events.size(), eventsSeen) << "the climb-out made no event";
  EXPECT_EQ(airline_.RequestsTo("POST", "/sessions/*/telemetry").size(), telemetryAfter429)
      << "no telemetry during the back-off";
  // The events go from a background upload, which a loaded machine may
  // finish a little after the last sample.
  (void)rig->WaitForState(
      [&](const ViewState&) { return answered(airline_, "/sessions/*/events", 200) > eventsAfter429; }, 15s);
  EXPECT_GT(answered(airline_, "/sessions/*/events", 200), eventsAfter429) << "events go meanwhile";

  // 422 on one sample and one event in cruise: each dropped and journaled.
  ASSERT_TRUE(rig->FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kCruise); }));
  airline_.AddFault(FaultRule{.method = "POST", .route = "/sessions/*/telemetry", .steps = {FaultStep::Status(422)}});
  airline_.AddFault(FaultRule{.method = "POST", .route = "/sessions/*/events", .steps = {FaultStep::Status(422)}});
  const auto rejected = rig->FlyUntil([&](const ViewState&) {
    return answered(airline_, "/sessions/*/telemetry", 422) == 1 && answered(airline_, "/sessions/*/events", 422) == 1;
  });
  ASSERT_TRUE(rejected) << rejected.error().Text() << " / " << rig->App().GetState().Status
                        << " / 422 answers: " << answered(airline_, "/sessions/*/telemetry", 422) << " telemetry, "
                        << answered(airline_, "/sessions/*/events", 422) << " events";
  EXPECT_TRUE(journaled(rig->App().GetState(), "api", "http-422"));

  flyToReview(*rig);
  StateResult r = rig->App().SubmitPIREP("");
  ASSERT_FALSE(r.error) << describe(r);
  expectQueueFilesEmpty(*rig);
  const auto sessions = airline_.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // The rejected sample leaves one gap; the rejected event is not sent again.
  ExpectSamplesInOrderAboutEveryFiveSeconds(sessions[0], 1);
  EXPECT_EQ(Events(sessions[0]).size() + 1, r.state.Events.size());
  EXPECT_EQ(answered(airline_, "/sessions/*/telemetry", 422), 1u);
  EXPECT_EQ(answered(airline_, "/sessions/*/events", 422), 1u);
  ExpectOneFinishBeforeThePIREP(airline_, session);
}

TEST_F(WholeFlight, ARejectedDiversionThenAnotherOne) {
  auto rig = makeRig(options());
  ASSERT_TRUE(rig);
  const std::string session = startAndConnect(*rig, signInAndTakeTheBid(*rig));
  ASSERT_TRUE(rig->FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kCruise); }));
  // The rejections must meet the diversion, not an event still on its way.
  ASSERT_TRUE(rig->WaitForState([&](const ViewState&) { return rig->App().OfflineQueuesForTesting().Events().Len() == 0; }));
  // The service refuses the first diversion each time it comes: kept while
  // it is the latest, given up once another one follows it.
  FaultStep refuse = FaultStep::Status(422);
  refuse.times = 2;
  airline_.AddFault(FaultRule{.method = "POST", .route = "/sessions/*/events", .steps = {refuse}});
  StateResult r = rig->App().DeclareDiversion("eddn", "Weather");
  ASSERT_FALSE(r.error) << describe(r);
  ASSERT_TRUE(rig->WaitForState([&](const ViewState&) { return answered(airline_, "/sessions/*/events", 422) == 1; }));
  r = rig->App().DeclareDiversion("EDDS", "fuel");
  ASSERT_FALSE(r.error) << describe(r);
  ASSERT_EQ(r.state.Diversions.size(), 2u);
  ASSERT_TRUE(rig->WaitForState([&](const ViewState&) { return answered(airline_, "/sessions/*/events", 422) == 2; }));

  flyToReview(*rig);
  r = rig->App().SubmitPIREP("");
  ASSERT_FALSE(r.error) << describe(r);
  EXPECT_EQ(airline_.FindSession(session)->status, "submitted");
  const fakeairline::SessionRecord received = *airline_.FindSession(session);
  std::vector<std::string> diversions;
  for (const std::string& j : received.eventsJSON) {
    if (j.find("\"kind\":\"diversion\"") != std::string::npos) diversions.push_back(j);
  }
  ASSERT_EQ(diversions.size(), 1u) << "the rejected diversion is not sent again; the second one arrives";
  EXPECT_NE(diversions[0].find("\"diversion_airport\":\"EDDS\""), std::string::npos) << diversions[0];
}

TEST_F(WholeFlight, PauseAtTopOfDescentWithALeadOf50NM) {
  auto rig = makeRig(options());
  ASSERT_TRUE(rig);
  const api::FlightOption bid = signInAndTakeTheBid(*rig);
  StateResult r = rig->App().LoadSimBrief(fakeairline::Options().simbriefPilotID);
  ASSERT_FALSE(r.error) << describe(r);
  rig->App().SetPauseAtTODSettings({.Enabled = true, .LeadDistanceNM = 50});
  const std::string session = startAndConnect(*rig, bid);
  ASSERT_TRUE(rig->App().GetState().PauseAtTOD.Available);
  // The loop records the pause as soon as the pause command is sent, before
  // it reads the next sample. The replay counts the toggle on a thread of its
  // own, which a busy machine may run hundreds of samples later: flying on
  // until then would move the aircraft past where the pause was made.
  auto paused = rig->FlyUntil([](const ViewState& st) { return st.PauseAtTOD.Triggered; });
  ASSERT_TRUE(paused) << paused.error().Text() << " / " << rig->App().GetState().Status << " / "
                      << rig->App().GetState().PauseAtTOD.DistanceNM << " "
                      << base::EnumText(rig->App().GetState().Phase);
  ASSERT_TRUE(rig->WaitForState([&](const ViewState&) { return rig->Replay().GetStats().pauseToggles >= 1; }));
  ViewState s = rig->App().GetState();
  EXPECT_LE(s.PauseAtTOD.DistanceNM, 50.0);
  EXPECT_GT(s.PauseAtTOD.DistanceNM, 45.0) << "paused as the lead distance was reached";
  // The paused simulator keeps sending; nothing pauses it again.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(rig->Feed());
  EXPECT_EQ(rig->Replay().GetStats().pauseToggles, 1u);
  EXPECT_TRUE(rig->Replay().GetStats().paused);
  // One pause seen in the samples, and one record of the pause made here.
  struct counted {
    size_t seen = 0;
    size_t made = 0;
  };
  const auto count = [&] {
    counted c;
    for (const ReceivedEvent& e : Events(*airline_.FindSession(session))) {
      c.seen += e.kind == "pause" ? 1 : 0;
      c.made += e.kind == "manual_override" &&
                        base::StartsWith(e.message, "Simulator paused automatically at SimBrief Top of Descent")
                    ? 1
                    : 0;
    }
    return c;
  };
  ASSERT_TRUE(rig->WaitForState([&](const ViewState&) {
    const counted c = count();
    return c.seen >= 1 && c.made >= 1;
  }));
  EXPECT_EQ(count().seen, 1u);
  EXPECT_EQ(count().made, 1u);
  const std::vector<std::string> notes = rig->Notifications();
  EXPECT_EQ(std::ranges::count_if(notes, [](const std::string& n) { return n.starts_with("Top of Descent reached|"); }),
            1);
  ASSERT_FALSE(rig->App().CancelFlight().error);
}

TEST_F(WholeFlight, ForceFinishWithASilentSimulatorStillSendsTheSummaryFirst) {
  RigOptions o = options();
  o.readTimeout = 200ms;
  auto rig = makeRig(o);
  ASSERT_TRUE(rig);
  const std::string session = startAndConnect(*rig, signInAndTakeTheBid(*rig));
  ASSERT_TRUE(rig->FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kCruise); }));
  rig->Replay().SetMode(xplanereplay::Mode::kSilent);
  StateResult r = rig->App().ForceFinish();
  ASSERT_FALSE(r.error) << describe(r);
  EXPECT_EQ(r.state.Phase, flight::Phase::kReview);
  ASSERT_TRUE(rig->WaitForState([](const ViewState& s) { return s.Diagnostics.SimulatorReadFailures >= 2; }));
  r = rig->App().SubmitPIREP("Ended early.");
  ASSERT_FALSE(r.error) << describe(r);
  EXPECT_EQ(r.state.Phase, flight::Phase::kIdle);
  ExpectOneFinishBeforeThePIREP(airline_, session);
  const auto summary = airline_.FindSession(session)->summaryJSON;
  ASSERT_TRUE(summary);
  EXPECT_NE(summary->find("\"completion_mode\":\"manual\""), std::string::npos) << *summary;
  expectQueueFilesEmpty(*rig);
}

TEST_F(WholeFlight, KilledMidCruiseThenRecoveredIntoTheSameSession) {
  // Nothing of the flight reaches the service before the kill.
  for (const char* route : {"/sessions/*/telemetry", "/sessions/*/events"}) {
    airline_.AddFault(FaultRule{.method = "POST", .route = route, .steps = {FaultStep::Drop()}, .repeat = true});
  }
  const fs::path ready = data_.Path() / "ready";
  auto pid = base::SpawnDetached(
      FLIGHT_DRIVER, {FLIGHT_DRIVER, airline_.BaseURL(), data_.Path().string(), ready.string(), "cruise:40"});
  ASSERT_TRUE(pid) << pid.error().Text();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(ready)) {
    ASSERT_TRUE(base::ProcessAlive(*pid)) << "the driver ended before the cruise";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(base::WaitForExit(*pid, base::Context::WithTimeout(base::Context::Background(), 10s)));
  const size_t next = std::stoul(base::ReadFileCapped(ready, 64));

  // What the killed tracker had on disk.
  ASSERT_EQ(airline_.Sessions().size(), 1u);
  const std::string session = airline_.Sessions()[0].uuid;
  RigOptions o = options();
  const fs::path queueFile = data_.Path() / "MarvessaVA" / "TAVIKTracker" / "Offline" / "pending-telemetry.json";
  auto queued = base::json::Parse(base::ReadFileCapped(queueFile, 1 << 22));
  ASSERT_TRUE(queued && queued->is_array());
  std::vector<std::string> queuedTimes;
  for (const auto& item : *queued) {
    EXPECT_EQ(item["session_id"], session);
    queuedTimes.push_back(item["telemetry"]["timestamp"].get<std::string>());
  }
  ASSERT_GT(queuedTimes.size(), 10u);
  EXPECT_TRUE(fs::exists(data_.Path() / "MarvessaVA" / "TAVIKTracker" / "Offline" / "flight-recovery.json"));

  // A new tracker, the same pilot: the flight is offered and taken up again.
  // The killed tracker may have had one upload on its way, which the service
  // can still take once the faults are gone: what it keeps of that is told
  // apart by arriving before the new tracker signs in.
  airline_.ClearFaults();
  o.firstSample = next;
  auto rig = makeRig(o);
  ASSERT_TRUE(rig);
  const fakeairline::PilotAccount pilot;
  const base::Time recoveryStarted = base::SystemClock().Now();
  StateResult r = rig->App().Login(pilot.login, pilot.password, false);
  ASSERT_FALSE(r.error) << describe(r);
  ASSERT_TRUE(r.state.Recovery);
  EXPECT_EQ(r.state.Recovery->SessionUUID, session);
  EXPECT_EQ(r.state.Recovery->Phase, flight::Phase::kCruise);
  r = rig->App().RecoverFlight();
  ASSERT_FALSE(r.error) << describe(r);
  ASSERT_TRUE(rig->WaitForSubscription());
  ASSERT_TRUE(rig->Feed());
  ASSERT_TRUE(rig->WaitForState(
      [](const ViewState& s) { return base::StartsWith(s.Status, "Recovered flight reconnected to "); }));
  flyToReview(*rig);
  r = rig->App().SubmitPIREP("");
  ASSERT_FALSE(r.error) << describe(r);
  expectQueueFilesEmpty(*rig);

  auto sessions = airline_.Sessions();
  ASSERT_EQ(sessions.size(), 1u) << "no second session";
  EXPECT_EQ(sessions[0].status, "submitted");
  fakeairline::SessionRecord recovered = sessions[0];
  std::erase_if(recovered.samples,
                [&](const fakeairline::TelemetryUpload& u) { return u.receivedAt < recoveryStarted; });
  EXPECT_LE(sessions[0].samples.size() - recovered.samples.size(), 1u) << "uploads of the killed tracker";
  std::vector<std::string> delivered;
  for (const base::Time& t : SampleTimes(recovered)) delivered.push_back(t.FormatRFC3339());
  for (const std::string& t : queuedTimes) {
    EXPECT_EQ(std::ranges::count(delivered, t), 1) << "queued sample " << t;
  }
  ExpectSamplesInOrderAboutEveryFiveSeconds(recovered, 1);
  ExpectOneFinishBeforeThePIREP(airline_, session);
}

// A recovered flight takes an event its queue file lacks for delivered, so
// no record may list an event before the queue file holds it (or the
// airline has it: an event sent and taken off the queue before the queue's
// writer caught up is never in the file): a stop between the two writes
// would lose the event. The queue's writes are slow here (as on a busy
// disk), and each record written is checked against the events the queue
// file has held so far and those the airline holds.
TEST_F(WholeFlight, NoRecordListsAnEventBeforeTheQueueFileHoldsIt) {
  struct Disk {
    std::mutex mu;
    fs::path events, record;
    std::set<std::string> queued;  // every event id a finished queue write held
    std::vector<std::string> early;
    size_t records = 0;
    size_t listed = 0;  // the events the last record listed
    const base::Clock* clock = nullptr;  // the rig's, once it runs
  };
  auto disk = std::make_shared<Disk>();
  RigOptions o = options();
  disk->events = o.dataHome / "MarvessaVA" / "TAVIKTracker" / "Offline" / "pending-events.json";
  disk->record = o.dataHome / "MarvessaVA" / "TAVIKTracker" / "Offline" / "flight-recovery.json";
  const fakeairline::FakeAirline& airline = airline_;
  const auto written = [disk, &airline](const fs::path& path, const base::Status& result) {
    if (!result) return;
    std::lock_guard lock(disk->mu);
    if (path == disk->events) {
      const std::string text = base::ReadFileCapped(path, 64 << 20);
      const auto items = nlohmann::json::parse(text, nullptr, false);
      ASSERT_TRUE(items.is_array()) << text;
      for (const auto& item : items) disk->queued.insert(item.at("event").at("id").get<std::string>());
    } else if (path == disk->record && disk->clock != nullptr) {
      auto record = desktop::LoadFlightRecovery(path, disk->clock->Now());
      ASSERT_TRUE(record) << "an unreadable record";
      ++disk->records;
      disk->listed = record->Events.size();
      std::set<std::string> delivered;
      for (const auto& session : airline.Sessions()) {
        for (const ReceivedEvent& e : Events(session)) delivered.insert(e.id);
      }
      for (const flight::Event& e : record->Events) {
        if (!disk->queued.contains(e.ID) && !delivered.contains(e.ID)) disk->early.push_back(e.ID);
      }
    }
  };
  const auto slow = [disk](const fs::path& path) {
    if (path == disk->events) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  o.files.writeAtomic = [=](const fs::path& path, std::string_view data, base::AtomicWriteOptions options) {
    slow(path);
    base::Status result = base::WriteFileAtomic(path, data, options);
    written(path, result);
    return result;
  };
  o.files.writeTail = [=](const fs::path& path, uint64_t size, uint64_t offset, std::string_view data) {
    slow(path);
    base::Status result = base::WriteFileTail(path, size, offset, data);
    written(path, result);
    return result;
  };
  auto rig = makeRig(o);
  ASSERT_TRUE(rig);
  {
    std::lock_guard lock(disk->mu);
    disk->clock = &rig->Clock();
  }
  const std::string session = startAndConnect(*rig, signInAndTakeTheBid(*rig));
  ASSERT_TRUE(rig->FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kCruise); }));
  rig->App().WaitForRecoveryFileForTesting();
  std::lock_guard lock(disk->mu);
  // The records were checked, and the last one lists the flight's events
  // up to the cruise.
  EXPECT_GE(disk->records, 1u);
  EXPECT_EQ(disk->listed, rig->App().GetState().Events.size());
  EXPECT_GE(disk->listed, 5u);
  EXPECT_TRUE(disk->early.empty()) << disk->early.size() << " events listed before the queue file held them, first "
                                   << disk->early.front();
}

TEST_F(WholeFlight, ADiskThatFillsUpInTheClimbIsShownUntilItHasRoomAndTheFlightStillReachesTheAirline) {
  auto full = std::make_shared<std::atomic<bool>>(false);
  RigOptions o = options();
  o.files.writeAtomic = [full](const fs::path& path, std::string_view data,
                               base::AtomicWriteOptions options) -> base::Status {
    if (*full) return base::Fail("write " + path.string() + ".tmp: No space left on device");
    return base::WriteFileAtomic(path, data, options);
  };
  // A full disk refuses the queues' in-place appends too.
  o.files.writeTail = [full](const fs::path& path, uint64_t size, uint64_t offset,
                             std::string_view data) -> base::Status {
    if (*full) return base::Fail("write " + path.string() + ": No space left on device");
    return base::WriteFileTail(path, size, offset, data);
  };
  auto rig = makeRig(o);
  ASSERT_TRUE(rig);
  const std::string session = startAndConnect(*rig, signInAndTakeTheBid(*rig));
  ASSERT_TRUE(rig->FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kClimb); }));

  *full = true;
  ASSERT_TRUE(rig->FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kCruise); }));
  ASSERT_TRUE(rig->WaitForState([](const ViewState& s) { return !s.Diagnostics.LocalSaveError.empty(); }));
  ASSERT_TRUE(rig->Feed());
  ViewState s = rig->App().GetState();
  EXPECT_TRUE(base::StartsWith(s.Diagnostics.LocalSaveError, "Flight data is not being saved to disk: "))
      << s.Diagnostics.LocalSaveError;
  EXPECT_NE(s.Diagnostics.LocalSaveError.find("No space left on device"), std::string::npos);
  EXPECT_EQ(s.StatusLevel, desktop::StatusLevel::kWarning);
  EXPECT_EQ(s.Status, s.Diagnostics.LocalSaveError) << "the warning stays on the status line while flying";
  EXPECT_EQ(std::ranges::count_if(s.Diagnostics.RecentFailures,
                                  [](const desktop::SafeFailure& f) {
                                    return f.Component == "recovery" && f.Code == "disk-write-failed";
                                  }),
            1);

  // Room again in the descent: the next writes succeed and the warning goes.
  ASSERT_TRUE(rig->FlyUntil([](const ViewState& v) { return inPhase(v, flight::Phase::kDescent); }));
  *full = false;
  ASSERT_TRUE(rig->FlyUntil([](const ViewState& v) { return v.Diagnostics.LocalSaveError.empty(); }));
  rig->App().WaitForRecoveryFileForTesting();
  auto onDisk = desktop::LoadFlightRecovery(rig->OfflineFile("flight-recovery.json"), rig->Clock().Now());
  ASSERT_TRUE(onDisk);
  // The queue writer reports its outcome from its own thread, so on a busy
  // machine the warning may clear a few samples later, past the approach.
  EXPECT_EQ(onDisk->Phase, rig->App().GetState().Phase) << "the file caught up with the flight";
  EXPECT_NE(onDisk->Phase, flight::Phase::kClimb);

  flyToReview(*rig);
  StateResult r = rig->App().SubmitPIREP("");
  ASSERT_FALSE(r.error) << describe(r);
  const auto sessions = airline_.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].status, "submitted");
  ExpectEventsInOrderAndCounted(sessions[0]);
  EXPECT_EQ(Events(sessions[0]).size(), r.state.Events.size()) << "every event reached the airline from memory";
  ExpectSamplesInOrderAboutEveryFiveSeconds(sessions[0]);
  ExpectOneFinishBeforeThePIREP(airline_, session);
}

// A data folder that takes no write from the climb on: the flight is filed
// from memory, but its recovery file from before the climb and queue files
// still holding its samples and events stay behind. At the next start, with
// the folder writable again, the flight is offered; taken up and submitted,
// it ends at the airline's "already submitted" instead of a refusal for the
// items the airline no longer takes, with no second report, and is not
// offered again.
TEST_F(WholeFlight, AFlightFiledFromAnUnwritableFolderIsEndedAtTheNextStartByTheAirlinesAnswer) {
  auto unwritable = std::make_shared<std::atomic<bool>>(false);
  RigOptions o = options();
  o.files.writeAtomic = [unwritable](const fs::path& path, std::string_view data,
                                     base::AtomicWriteOptions options) -> base::Status {
    if (*unwritable) return base::Fail("Permission denied");
    return base::WriteFileAtomic(path, data, options);
  };
  o.files.writeTail = [unwritable](const fs::path& path, uint64_t size, uint64_t offset,
                                   std::string_view data) -> base::Status {
    if (*unwritable) return base::Fail("Permission denied");
    return base::WriteFileTail(path, size, offset, data);
  };
  o.files.overwrite = [unwritable](const fs::path& path, std::string_view data) -> base::Status {
    if (*unwritable) return base::Fail("Permission denied");
    return base::WriteFile(path, data);
  };
  o.files.remove = [unwritable](const fs::path& path) -> base::Status {
    if (*unwritable) return base::Fail("Permission denied");
    return base::RemoveFile(path);
  };
  auto rig = makeRig(o);
  ASSERT_TRUE(rig);
  const std::string session = startAndConnect(*rig, signInAndTakeTheBid(*rig));
  // No upload is answered from the takeoff to the climb, so the queue files
  // hold items of the flight when the folder stops taking writes.
  ASSERT_TRUE(rig->FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kTakeoff); }));
  dropUploads();
  ASSERT_TRUE(rig->FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kClimb); }));
  ASSERT_GT(rig->App().OfflineQueuesForTesting().Telemetry().LenFor(session), 0u);
  ASSERT_GT(rig->App().OfflineQueuesForTesting().Events().LenFor(session), 0u);
  rig->App().OfflineQueuesForTesting().Events().WaitWritten();
  rig->App().OfflineQueuesForTesting().Telemetry().WaitWritten();
  *unwritable = true;
  airline_.ClearFaults();
  flyToReview(*rig);
  StateResult r = rig->App().SubmitPIREP("");
  ASSERT_FALSE(r.error) << describe(r);
  ASSERT_EQ(airline_.Sessions().size(), 1u);
  EXPECT_EQ(airline_.Sessions()[0].status, "submitted");
  const size_t lastSample = rig->Next() - 1;
  rig.reset();

  // What the folder kept of the filed flight.
  const fs::path offline = data_.Path() / "MarvessaVA" / "TAVIKTracker" / "Offline";
  auto saved = desktop::LoadFlightRecovery(offline / "flight-recovery.json",
                                           flight_.samples[lastSample].Timestamp);
  ASSERT_TRUE(saved) << "the recovery file of the filed flight is gone";
  EXPECT_EQ(saved->SessionUUID, session);
  for (const char* name : {"pending-telemetry.json", "pending-events.json"}) {
    auto queued = base::json::Parse(base::ReadFileCapped(offline / name, 1 << 22));
    ASSERT_TRUE(queued && queued->is_array()) << name;
    EXPECT_TRUE(std::ranges::any_of(*queued, [&](const auto& item) { return item["session_id"] == session; }))
        << name << " holds nothing of the flight";
  }

  // Started again, the folder writable: the flight is offered and taken up,
  // then ended by the pilot and submitted.
  RigOptions next = options();
  next.firstSample = lastSample;
  rig = makeRig(next);
  ASSERT_TRUE(rig);
  const fakeairline::PilotAccount pilot;
  r = rig->App().Login(pilot.login, pilot.password, false);
  ASSERT_FALSE(r.error) << describe(r);
  ASSERT_TRUE(r.state.Recovery) << "the premise: the filed flight is offered";
  EXPECT_EQ(r.state.Recovery->SessionUUID, session);
  const size_t submitsBefore = airline_.RequestsTo("POST", "/sessions/*/submit").size();
  r = rig->App().RecoverFlight();
  ASSERT_FALSE(r.error) << describe(r);
  r = rig->App().ForceFinish();
  ASSERT_FALSE(r.error) << describe(r);
  r = rig->App().SubmitPIREP("");
  ASSERT_FALSE(r.error) << describe(r);
  EXPECT_TRUE(base::StartsWith(r.state.Status, brand::DisplayText("PIREP submitted successfully. phpVMS reports "
                                                                   "this PIREP was already submitted;")))
      << r.state.Status;
  EXPECT_NE(r.state.Status.find(brand::DisplayText("Norvane Virtual no longer accepted data for this flight")),
            std::string::npos)
      << r.state.Status;
  EXPECT_EQ(r.state.Phase, flight::Phase::kIdle);
  EXPECT_EQ(airline_.RequestsTo("POST", "/sessions/*/submit").size(), submitsBefore + 1) << "one submission";
  ExpectOneFinishBeforeThePIREP(airline_, session);
  ASSERT_EQ(airline_.Sessions().size(), 1u) << "no second session";
  expectQueueFilesEmpty(*rig);
  rig->App().WaitForRecoveryFileForTesting();
  EXPECT_FALSE(fs::exists(rig->OfflineFile("flight-recovery.json")));

  // And the start after that offers nothing.
  rig.reset();
  rig = makeRig(next);
  ASSERT_TRUE(rig);
  r = rig->App().Login(pilot.login, pilot.password, false);
  ASSERT_FALSE(r.error) << describe(r);
  EXPECT_FALSE(r.state.Recovery);
}

// Killed while its cancellation is on the way: the next tracker does not
// offer the flight again but sends the cancellation at its sign-in, so the
// flight does not stay open at the airline.
TEST_F(WholeFlight, KilledDuringCancelFlightTheCancellationIsSentAtTheNextSignIn) {
  // The cancellation hangs at the airline until the kill.
  airline_.AddFault(FaultRule{.method = "POST", .route = "/sessions/*/cancel", .steps = {FaultStep::Delay(60s)}});
  runDriverAndKill({"cruise:5", "cancel"}, [&] { return !airline_.RequestsTo("POST", "/sessions/*/cancel").empty(); });
  airline_.ClearFaults();
  ASSERT_EQ(airline_.Sessions().size(), 1u);
  const std::string session = airline_.Sessions()[0].uuid;
  EXPECT_EQ(airline_.Sessions()[0].status, "active");

  auto rig = makeRig(options());
  ASSERT_TRUE(rig);
  const fakeairline::PilotAccount pilot;
  StateResult r = rig->App().Login(pilot.login, pilot.password, false);
  ASSERT_FALSE(r.error) << describe(r);
  EXPECT_FALSE(r.state.Recovery) << "the canceled flight is offered again";
  const auto canceledAtTheAirline = [&] {
    const auto sessions = airline_.Sessions();
    return sessions.size() == 1 && sessions[0].status == "cancelled";
  };
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !canceledAtTheAirline() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(canceledAtTheAirline());
  // The cancellation settled, and the flight's queued data dropped with it:
  // the same task drops it after the owed file goes.
  EXPECT_TRUE(rig->WaitForState([&](const ViewState&) {
    return !fs::exists(rig->OfflineFile("pending-cancellations.json")) &&
           base::ReadFileCapped(rig->OfflineFile("pending-events.json"), 1 << 20) == "[]" &&
           base::ReadFileCapped(rig->OfflineFile("pending-telemetry.json"), 1 << 20) == "[]";
  }));
  expectQueueFilesEmpty(*rig);
  EXPECT_EQ(airline_.Sessions().size(), 1u);
}

// Killed in the cruise with samples and events queued, and both queue files
// then cut in half: the next tracker keeps every whole item, says so, keeps
// the damaged files aside, and what it kept reaches the airline once.
TEST_F(WholeFlight, QueueFilesCutInHalfAfterAKillLoseOnlyTheirCutItems) {
  for (const char* route : {"/sessions/*/telemetry", "/sessions/*/events"}) {
    airline_.AddFault(FaultRule{.method = "POST", .route = route, .steps = {FaultStep::Drop()}, .repeat = true});
  }
  const size_t next = runDriverAndKill({"cruise:40"});
  ASSERT_GT(next, 0u);
  airline_.ClearFaults();
  const fs::path offline = data_.Path() / "MarvessaVA" / "TAVIKTracker" / "Offline";
  std::map<std::string, std::string> cut;
  std::map<std::string, std::vector<std::string>> whole;  // the ids (or times) of the items wholly before the cut
  for (const char* name : {"pending-telemetry.json", "pending-events.json"}) {
    const std::string text = base::ReadFileCapped(offline / name, 1 << 22);
    auto all = base::json::Parse(text);
    ASSERT_TRUE(all && all->is_array() && !all->empty()) << name;
    cut[name] = text.substr(0, text.size() / 2);
    ASSERT_TRUE(base::WriteFile(offline / name, cut[name]));
    for (const auto& item : *all) {
      const std::string key = item.contains("telemetry") ? item["telemetry"]["timestamp"].get<std::string>()
                                                          : item["event"]["id"].get<std::string>();
      // Whole when its closing line lies before the cut.
      const size_t at = text.find(key.empty() ? "\x01" : key);
      const size_t end = text.find("\n  }", at);
      if (end != std::string::npos && end + 4 <= cut[name].size()) whole[name].push_back(key);
    }
  }
  ASSERT_GT(whole["pending-telemetry.json"].size(), 3u);

  RigOptions o = options();
  o.firstSample = next;
  auto rig = makeRig(o);
  ASSERT_TRUE(rig);
  const ViewState atStart = rig->App().GetState();
  EXPECT_EQ(atStart.StatusLevel, desktop::StatusLevel::kWarning);
  EXPECT_NE(atStart.Status.find(fmt::format("pending-telemetry.json could not be read; {} items kept",
                                            whole["pending-telemetry.json"].size())),
            std::string::npos)
      << atStart.Status;
  EXPECT_EQ(atStart.Diagnostics.DamagedFiles.size(), 2u);
  for (const char* name : {"pending-telemetry.json", "pending-events.json"}) {
    EXPECT_EQ(base::ReadFileCapped(offline / (std::string(name) + ".damaged"), 1 << 22), cut[name]) << name;
  }

  const fakeairline::PilotAccount pilot;
  StateResult r = rig->App().Login(pilot.login, pilot.password, false);
  ASSERT_FALSE(r.error) << describe(r);
  EXPECT_NE(r.state.Status.find("could not be read"), std::string::npos) << r.state.Status;
  ASSERT_TRUE(r.state.Recovery);
  ASSERT_NO_FATAL_FAILURE(recoverFlyAndFile(*rig));
  expectQueueFilesEmpty(*rig);

  const auto sessions = airline_.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  std::vector<std::string> delivered;
  for (const base::Time& t : SampleTimes(sessions[0])) delivered.push_back(t.FormatRFC3339());
  for (const std::string& t : whole["pending-telemetry.json"]) {
    EXPECT_EQ(std::ranges::count(delivered, t), 1) << "kept sample " << t;
  }
}

TEST_F(WholeFlight, ParkedAtTheDepartureWithAutoStartOnTheFlightStartsByItself) {
  RigOptions o = options();
  o.autoStartInterval = 50ms;
  auto rig = makeRig(o);
  ASSERT_TRUE(rig);
  rig->App().SetAutoStartEnabled(true);
  const fakeairline::PilotAccount pilot;
  StateResult r = rig->App().Login(pilot.login, pilot.password, false);
  ASSERT_FALSE(r.error) << describe(r);
  // The synthetic flight's bid is the only one left at Frankfurt.
  r = rig->App().LoadBids();
  ASSERT_FALSE(r.error) << describe(r);
  for (const api::FlightOption& f : std::vector<api::FlightOption>(r.state.Flights)) {
    if (f.Departure == "EDDF" && f.Arrival != "EDDM") {
      ASSERT_FALSE(rig->App().RemoveBid(f.BidID).error);
    }
  }
  // Each check connects and reads one sample: the aircraft parked cold at
  // its Frankfurt stand.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (rig->App().GetState().Phase != flight::Phase::kArmed) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << rig->App().GetState().Status;
    if (rig->Replay().GetStats().subscriptions > 0) rig->Skip();
    std::this_thread::sleep_for(5ms);
  }
  ViewState s = rig->App().GetState();
  EXPECT_EQ(s.Selected.Departure, "EDDF");
  EXPECT_EQ(s.Selected.Arrival, "EDDM");
  EXPECT_EQ(s.SimulatorMode, "xplane");

  // The started flight's own loop takes the simulator and opens the session.
  ASSERT_TRUE(rig->Replay().WaitFor([](const xplanereplay::Stats& st) { return st.subscribers <= 1; }, 20s));
  ASSERT_TRUE(rig->WaitForSubscription());
  ASSERT_TRUE(rig->Feed());
  ASSERT_TRUE(rig->WaitForState([](const ViewState& st) { return !st.SessionUUID.empty(); }));
  const auto sessions = airline_.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].simulator, "xplane");
  ASSERT_FALSE(rig->App().CancelFlight().error);
}

// The events a session received, each id once (an event queued again after
// a damaged queue may arrive twice under its id).
std::set<std::string> receivedEventIDs(const fakeairline::SessionRecord& session) {
  std::set<std::string> ids;
  for (const ReceivedEvent& e : Events(session)) ids.insert(e.id);
  return ids;
}

int64_t filedEventCount(const fakeairline::SessionRecord& session) {
  if (!session.summaryJSON) return -1;
  auto summary = base::json::Parse(*session.summaryJSON);
  return summary ? summary->value("event_count", int64_t{-1}) : -1;
}

// Cuts an offline file in half, as a crash of the disk's cache can leave it.
void cutInHalf(const fs::path& file) {
  const std::string text = base::ReadFileCapped(file, 1 << 24);
  ASSERT_GT(text.size(), 4u) << file;
  ASSERT_TRUE(base::WriteFile(file, text.substr(0, text.size() / 2)));
}

TEST_F(WholeFlight, ADamagedEventQueueLosesNoEventTheRecordHoldsAndTheCountFiledIsWhatTheAirlineHolds) {
  std::string session;
  size_t next = 0;
  std::vector<std::string> recorded;
  {
    auto rig = makeRig(options());
    ASSERT_TRUE(rig);
    session = startAndConnect(*rig, signInAndTakeTheBid(*rig));
    auto fed = rig->FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kTakeoff); });
    ASSERT_TRUE(fed) << fed.error().Text();
    // From the take-off on, no event reaches the airline: they stay queued.
    airline_.AddFault(
        FaultRule{.method = "POST", .route = "/sessions/*/events", .steps = {FaultStep::Drop()}, .repeat = true});
    fed = rig->FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kCruise); });
    ASSERT_TRUE(fed) << fed.error().Text();
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(rig->Feed());
    ASSERT_GE(rig->App().OfflineQueuesForTesting().Events().Len(), 3u);
    for (const flight::Event& e : rig->App().GetState().Events) recorded.push_back(e.ID);
    next = rig->Next();
  }  // closed: the recovery file and the queues are written as they stand
  const fs::path queue = data_.Path() / "MarvessaVA" / "TAVIKTracker" / "Offline" / "pending-events.json";
  cutInHalf(queue);
  airline_.ClearFaults();

  RigOptions o = options();
  o.firstSample = next;
  auto rig = makeRig(o);
  ASSERT_TRUE(rig);
  ASSERT_TRUE(rig->App().OfflineQueuesForTesting().Events().LoadDamage()) << "the cut file is salvaged";
  const fakeairline::PilotAccount pilot;
  StateResult r = rig->App().Login(pilot.login, pilot.password, false);
  ASSERT_FALSE(r.error) << describe(r);
  ASSERT_TRUE(r.state.Recovery);
  ASSERT_NO_FATAL_FAILURE(recoverFlyAndFile(*rig));

  const fakeairline::SessionRecord received = *airline_.FindSession(session);
  EXPECT_EQ(received.status, "submitted");
  const std::set<std::string> ids = receivedEventIDs(received);
  for (const std::string& id : recorded) EXPECT_TRUE(ids.contains(id)) << "event " << id << " never arrived";
  EXPECT_EQ(filedEventCount(received), static_cast<int64_t>(ids.size()))
      << "the summary counts exactly the events the airline holds";
  expectQueueFilesEmpty(*rig);
}

TEST_F(WholeFlight, ADamagedRecoveryFileStillDeliversTheFlightsQueuedData) {
  std::string session;
  size_t queuedSamples = 0;
  size_t queuedEvents = 0;
  {
    auto rig = makeRig(options());
    ASSERT_TRUE(rig);
    session = startAndConnect(*rig, signInAndTakeTheBid(*rig));
    dropUploads();
    auto fed = rig->FlyUntil([](const ViewState& s) { return inPhase(s, flight::Phase::kClimb); });
    ASSERT_TRUE(fed) << fed.error().Text();
    queuedSamples = rig->App().OfflineQueuesForTesting().Telemetry().Len();
    queuedEvents = rig->App().OfflineQueuesForTesting().Events().Len();
    ASSERT_GT(queuedSamples, 3u);
    ASSERT_GT(queuedEvents, 0u);
  }
  // The record and its spare copy both damaged: nothing of the flight can be read.
  const fs::path offline = data_.Path() / "MarvessaVA" / "TAVIKTracker" / "Offline";
  ASSERT_TRUE(fs::exists(offline / "flight-recovery.spare.json"));
  // A record is padded with blanks to the room it takes: the cut goes through its text.
  for (const char* name : {"flight-recovery.json", "flight-recovery.spare.json"}) {
    std::string text = base::ReadFileCapped(offline / name, 1 << 24);
    text.erase(text.find_last_not_of(" \n") + 1);
    ASSERT_GT(text.size(), 4u) << name;
    ASSERT_TRUE(base::WriteFile(offline / name, text.substr(0, text.size() / 2)));
  }
  airline_.ClearFaults();
  const size_t samplesBefore = airline_.FindSession(session)->samples.size();
  const size_t eventsBefore = airline_.FindSession(session)->eventsJSON.size();

  auto rig = makeRig(options());
  ASSERT_TRUE(rig);
  const std::string told = rig->App().GetState().Status;
  EXPECT_NE(told.find("A saved flight could not be read and cannot be resumed; its queued data is kept."),
            std::string::npos)
      << told;
  EXPECT_NE(told.find("Its session " + session + " stays open at"), std::string::npos) << told;
  const fakeairline::PilotAccount pilot;
  StateResult r = rig->App().Login(pilot.login, pilot.password, false);
  ASSERT_FALSE(r.error) << describe(r);
  EXPECT_FALSE(r.state.Recovery);
  ASSERT_TRUE(rig->WaitForState([](const ViewState& s) { return s.Status.find("has reached") != std::string::npos; }))
      << rig->App().GetState().Status;
  const std::string delivered = rig->App().GetState().Status;
  EXPECT_NE(delivered.find(session), std::string::npos) << delivered;
  EXPECT_NE(delivered.find("file its PIREP on the"), std::string::npos) << delivered;

  const fakeairline::SessionRecord received = *airline_.FindSession(session);
  EXPECT_EQ(received.samples.size(), samplesBefore + queuedSamples);
  EXPECT_EQ(received.eventsJSON.size(), eventsBefore + queuedEvents);
  EXPECT_EQ(received.status, "active") << "the report is filed on the web site";
  expectQueueFilesEmpty(*rig);
  EXPECT_FALSE(fs::exists(rig->OfflineFile("unresumable-flights.json")));
}

}  // namespace
}  // namespace e2e
