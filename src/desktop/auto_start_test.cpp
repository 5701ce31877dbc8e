#include "desktop/auto_start.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/app.h"
#include "desktop/app_test_util.h"
#include "desktop/flight_test_util.h"
#include "desktop/scripted_api_test_util.h"
#include "fakes/bridge/fake_bridge.h"
#include "support/synthetic_flight.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using testing::ShowStatus;
using testing::World;

// A simulator source that answers from its script and counts its calls.
class ScriptedSource : public sim::Connector {
 public:
  base::Status connect = base::Ok();
  base::Result<flight::Telemetry> sample = flight::Telemetry{};
  // When set, Read waits for it (and the context) before it answers.
  std::function<void()> beforeRead;
  // Connect waits until its context ends.
  bool hangInConnect = false;

  base::Status Close() override {
    closes.fetch_add(1);
    return base::Ok();
  }
  base::Status Connect(const base::Context& ctx) override {
    connects.fetch_add(1);
    if (hangInConnect) {
      ctx.Wait();
      return base::Fail(*ctx.Err());
    }
    return connect;
  }
  std::string Name() const override { return "Scripted"; }
  base::Result<flight::Telemetry> Read(const base::Context& ctx) override {
    reads.fetch_add(1);
    if (beforeRead) beforeRead();
    if (ctx.Done()) return base::Fail(*ctx.Err());
    return sample;
  }

  std::atomic<int> connects{0};
  std::atomic<int> reads{0};
  std::atomic<int> closes{0};
};

// The bids of the pilot and a sign-in that succeeds; every other call as
// the scripted service answers.
class BidsAPI final : public testing::ScriptedAPI {
 public:
  base::Result<std::vector<api::FlightOption>> bids = std::vector<api::FlightOption>{};
  std::atomic<int> bidCalls{0};
  std::atomic<int64_t> bidDeadlineMS{0};

  base::Result<std::vector<api::FlightOption>> ListBids(const base::Context& ctx) override {
    bidCalls.fetch_add(1);
    bidDeadlineMS = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining().value_or(0s)).count();
    return bids;
  }
  base::Result<api::LoginResponse> Login(const base::Context&, std::string_view, std::string_view, bool) override {
    api::LoginResponse answer;
    answer.Token = "token";
    answer.Pilot = pilot();
    return answer;
  }
  base::Result<api::DashboardResponse> GetDashboard(const base::Context&) override {
    api::DashboardResponse dashboard;
    dashboard.Pilot = pilot();
    return dashboard;
  }

 private:
  // No home airport: the sign-in asks for no weather.
  static api::Pilot pilot() {
    api::Pilot p;
    p.Callsign = "MVA001";
    p.DisplayName = "Test Pilot";
    return p;
  }
};

// The auto-start loop's wait as the test steps it: a wait ends only when the
// test lets it (or when its context ends, as at Shutdown). Each call of the
// wait tells that the check before it has finished.
class SteppedWait {
 public:
  AutoStartSchedule::Wait Function() {
    return [this](const base::Context& ctx, std::chrono::nanoseconds) { return wait(ctx); };
  }

  // Lets the loop's wait end once the loop is in it: one check follows.
  bool Pass() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kLimit, [&] { return calls_ > passed_; })) return false;
    ++permits_;
    cv_.notify_all();
    return true;
  }
  // Whether the loop is waiting again after every wait passed so far: the
  // check after the last one has finished.
  bool Settled() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return permits_ == 0 && calls_ > passed_; });
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Only a broken loop waits this long: the test then fails instead of
  // hanging.
  static constexpr std::chrono::seconds kLimit{60};

  base::Status wait(const base::Context& ctx) {
    bool ended = false;
    // Registered before mu_ is taken: it runs at once when ctx has ended.
    const base::Context::Registration registration = ctx.OnDone([&] {
      std::lock_guard lock(mu_);
      ended = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return ended || permits_ > 0; });
    if (ended) return base::Fail(*ctx.Err());
    --permits_;
    ++passed_;
    cv_.notify_all();
    return base::Ok();
  }

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  int calls_ = 0;
  int passed_ = 0;
  int permits_ = 0;
};

// EDDF, where the aircraft is parked in most tests.
constexpr double kParkedLatitude = 50.0379;
constexpr double kParkedLongitude = 8.5622;
// Degrees of latitude per nautical mile on the distance rule's sphere.
constexpr double kDegreesPerNM = 180 / (3440.065 * std::numbers::pi);

flight::Telemetry parked(double groundSpeed = 0) {
  flight::Telemetry t;
  t.Timestamp = base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0);
  t.Latitude = kParkedLatitude;
  t.Longitude = kParkedLongitude;
  t.OnGround = true;
  t.GroundSpeedKnots = groundSpeed;
  return t;
}

// A bid whose departure lies northNM north of the parked aircraft.
api::FlightOption bid(std::string id, double northNM, std::string aircraft = "A320 D-AIPA") {
  api::FlightOption f;
  f.ID = id;
  f.BidID = "bid-" + id;
  f.Callsign = "MVA" + id;
  f.Departure = "eddf";
  f.Arrival = "EGLL";
  f.Aircraft = std::move(aircraft);
  f.DepartureLatitude = kParkedLatitude + northNM * kDegreesPerNM;
  f.DepartureLongitude = kParkedLongitude;
  return f;
}

// An App signed in through Login whose auto-start loop checks only when the
// test says so.
struct Fixture {
  World world;
  std::shared_ptr<BidsAPI> api = std::make_shared<BidsAPI>();
  SteppedWait wait;
  // The source the check gets; the started flight's loop gets sources that
  // connect only when the test ends, so it waits quietly until then.
  std::shared_ptr<ScriptedSource> checkSource = std::make_shared<ScriptedSource>();
  std::atomic<int> sourcesMade{0};
  // How many of the sources made are the check's.
  std::atomic<int> checkSources{1};
  std::atomic<int> detections{0};
  std::mutex notifiedMu;
  std::vector<std::pair<std::string, std::string>> notified;  // guarded by notifiedMu
  std::unique_ptr<App> app;

  explicit Fixture(std::function<void(Dependencies&)> adjust = {}) {
    *world.detected = "msfs";
    checkSource->sample = parked();
    Dependencies deps = world.Deps();
    deps.api = api;
    deps.timings.flightLoop.simulatorRetry = 10ms;
    deps.detect = [this, detected = world.detected](std::string_view) {
      detections.fetch_add(1);
      return *detected;
    };
    deps.connector = [this](const sim::Kind&) -> std::unique_ptr<sim::Connector> {
      if (sourcesMade.fetch_add(1) < checkSources.load()) return std::make_unique<Borrowed>(checkSource);
      auto never = std::make_unique<ScriptedSource>();
      never->hangInConnect = true;
      return never;
    };
    deps.notify = [this](std::string_view title, std::string_view text) -> base::Status {
      std::lock_guard lock(notifiedMu);
      notified.emplace_back(title, text);
      return base::Ok();
    };
    deps.autoStartWait = wait.Function();
    if (adjust) adjust(deps);
    app = NewApp(std::move(deps));
    const StateResult signedIn = app->Login("MVA001", "secret", false);
    EXPECT_FALSE(signedIn.error);
    EXPECT_TRUE(signedIn.state.Authenticated);
    // The sign-in's other tasks have ended and the loop waits for its first
    // check: nothing but the test's checks changes the App from here.
    EXPECT_TRUE(wait.Settled());
    EXPECT_TRUE(testing::Eventually([&] { return app->TasksForTesting().RunningCountForTesting() == 1; }));
  }
  ~Fixture() {
    if (app) app->Shutdown();
  }

  // One check of the loop, returning once it has finished.
  [[nodiscard]] bool Check() { return wait.Pass() && wait.Settled(); }

  std::vector<std::pair<std::string, std::string>> Notified() {
    std::lock_guard lock(notifiedMu);
    return notified;
  }

  // Hands the test's source to the App, which owns what the factory makes.
  class Borrowed final : public sim::Connector {
   public:
    explicit Borrowed(std::shared_ptr<ScriptedSource> s) : s_(std::move(s)) {}
    base::Status Close() override { return s_->Close(); }
    base::Status Connect(const base::Context& ctx) override { return s_->Connect(ctx); }
    std::string Name() const override { return s_->Name(); }
    base::Result<flight::Telemetry> Read(const base::Context& ctx) override { return s_->Read(ctx); }

   private:
    std::shared_ptr<ScriptedSource> s_;
  };
};

TEST(CheckAutoStartTest, StartsTheOneBidTheAircraftIsParkedAt) {
  Fixture f;
  f.api->bids = std::vector<api::FlightOption>{bid("100", 3), bid("200", 40)};
  ASSERT_TRUE(f.Check());

  const ViewState s = f.app->GetState();
  EXPECT_EQ(s.Phase, flight::Phase::kArmed);
  EXPECT_EQ(s.Selected.ID, "100");
  EXPECT_EQ(s.SimulatorMode, "msfs");
  EXPECT_EQ(s.StatusLevel, StatusLevel::kSuccess);
  EXPECT_EQ(s.Status, "Matching bid MVA100 detected at EDDF. TAVIKTracker started the flight automatically.");
  EXPECT_GT(f.api->bidDeadlineMS.load(), 14000);
  EXPECT_LE(f.api->bidDeadlineMS.load(), 15000);
  EXPECT_EQ(f.checkSource->closes.load(), 1);
  const auto notified = f.Notified();
  EXPECT_NE(std::find(notified.begin(), notified.end(),
                      std::pair<std::string, std::string>{"Matching bid auto-started",
                                                          "MVA100 at EDDF was started automatically."}),
            notified.end());
}

TEST(CheckAutoStartTest, WhatDoesNotStartAFlight) {
  const std::string kept = "Ready.";
  struct Case {
    const char* name;
    std::function<void(Fixture&)> script;
    int wantReads;
    int wantBidCalls;
    std::string wantStatus;
  };
  const Case cases[] = {
      {"two bids within 5 NM",
       [](Fixture& f) { f.api->bids = std::vector<api::FlightOption>{bid("100", 1), bid("200", 4.9)}; }, 1, 1,
       "Bid Auto-Start found 2 bids at your current airport. Open My Flights and choose the flight you want to "
       "start."},
      {"the bid has no aircraft",
       [](Fixture& f) { f.api->bids = std::vector<api::FlightOption>{bid("100", 1, "  ")}; }, 1, 1,
       "MVA100 matches your current departure airport, but an aircraft still needs to be selected before "
       "Auto-Start can begin."},
      {"the bid departs 5.1 NM away",
       [](Fixture& f) { f.api->bids = std::vector<api::FlightOption>{bid("100", 5.1)}; }, 1, 1, kept},
      {"a bid departing at 0, 0",
       [](Fixture& f) {
         flight::Telemetry t = parked();
         t.Latitude = 0.01;
         t.Longitude = 0.01;
         f.checkSource->sample = t;
         api::FlightOption b = bid("100", 0);
         b.DepartureLatitude = 0;
         b.DepartureLongitude = 0;
         f.api->bids = std::vector<api::FlightOption>{b};
       },
       1, 1, kept},
      {"taxiing at exactly 20 kt",
       [](Fixture& f) {
         f.checkSource->sample = parked(20);
         f.api->bids = std::vector<api::FlightOption>{bid("100", 1)};
       },
       1, 0, kept},
      {"in the air",
       [](Fixture& f) {
         flight::Telemetry t = parked();
         t.OnGround = false;
         f.checkSource->sample = t;
         f.api->bids = std::vector<api::FlightOption>{bid("100", 1)};
       },
       1, 0, kept},
      {"the read fails", [](Fixture& f) { f.checkSource->sample = base::Fail("no sample"); }, 1, 0, kept},
      {"the connection fails", [](Fixture& f) { f.checkSource->connect = base::Fail("no simulator"); }, 0, 0, kept},
      {"the bid list fails", [](Fixture& f) { f.api->bids = base::Fail(testing::HTTPStatusError(500)); }, 1, 1,
       kept},
  };
  for (const Case& c : cases) {
    Fixture f;
    ShowStatus(*f.app, false, kept);
    c.script(f);
    ASSERT_TRUE(f.Check()) << c.name;
    const ViewState s = f.app->GetState();
    EXPECT_EQ(s.Phase, flight::Phase::kIdle) << c.name;
    EXPECT_EQ(s.Status, c.wantStatus) << c.name;
    EXPECT_EQ(f.checkSource->reads.load(), c.wantReads) << c.name;
    EXPECT_EQ(f.api->bidCalls.load(), c.wantBidCalls) << c.name;
    EXPECT_EQ(f.checkSource->closes.load(), 1) << c.name;
    EXPECT_EQ(f.sourcesMade.load(), 1) << c.name;
  }
}

TEST(CheckAutoStartTest, TheBidListCountsForTheConnectionHealth) {
  Fixture f;
  f.checkSources = 2;
  f.api->bids = base::Fail(testing::HTTPStatusError(500));
  ASSERT_TRUE(f.Check());
  EXPECT_EQ(f.app->GetState().Diagnostics.APIStatus, "Degraded / retrying");
  f.api->bids = std::vector<api::FlightOption>{};
  ASSERT_TRUE(f.Check());
  EXPECT_EQ(f.app->GetState().Diagnostics.APIStatus, "Online");
}

TEST(CheckAutoStartTest, NoSimulatorConnectionWhenItMayNotStart) {
  struct Case {
    const char* name;
    std::function<void(App&)> setup;
  };
  const Case cases[] = {
      {"auto-start off", [](App& a) { a.WithStateForTesting([](ViewState& s) { s.AutoStartEnabled = false; }); }},
      {"signed out", [](App& a) { a.WithStateForTesting([](ViewState& s) { s.Authenticated = false; }); }},
      {"a flight armed",
       [](App& a) { a.WithFlightRunForTesting([](FlightRun& r) { r.SetLoopCancelForTesting([] {}); }); }},
      {"a session open", [](App& a) { a.WithStateForTesting([](ViewState& s) { s.SessionUUID = "s1"; }); }},
      {"in review", [](App& a) { a.WithStateForTesting([](ViewState& s) { s.Phase = flight::Phase::kReview; }); }},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.setup(*f.app);
    ASSERT_TRUE(f.Check()) << c.name;
    EXPECT_EQ(f.detections.load(), 0) << c.name;
    EXPECT_EQ(f.sourcesMade.load(), 0) << c.name;
  }
  // Nothing detected on this computer: no source either.
  Fixture f;
  *f.world.detected = "auto";
  ASSERT_TRUE(f.Check());
  EXPECT_EQ(f.detections.load(), 1);
  EXPECT_EQ(f.sourcesMade.load(), 0);
}

TEST(CheckAutoStartTest, ABridgeThatCannotBeReachedEndsTheCheck) {
  Fixture f;
  // Switched on: the bridge is asked, never the simulator on this computer.
  ASSERT_FALSE(
      f.app->SetRemoteSimulatorSettings({.Enabled = true, .Address = "127.0.0.1:1", .PairingKey = "pairing-key"})
          .error);
  ASSERT_TRUE(f.Check());
  EXPECT_EQ(f.detections.load(), 0);
  EXPECT_EQ(f.sourcesMade.load(), 0);
  EXPECT_EQ(f.api->bidCalls.load(), 0);
  EXPECT_EQ(f.app->GetState().Phase, flight::Phase::kIdle);
}

TEST(CheckAutoStartTest, ThroughTheNetworkBridgeWithItsKind) {
  auto started = fakes::FakeBridge::Start();
  ASSERT_TRUE(started) << started.error().Text();
  std::unique_ptr<fakes::FakeBridge> bridge = std::move(*started);
  Fixture f;
  ASSERT_FALSE(
      f.app->SetRemoteSimulatorSettings({.Enabled = true, .Address = bridge->URL(), .PairingKey = bridge->Key()})
          .error);
  bridge->Publish(parked(), "xplane", "X-Plane");
  f.api->bids = std::vector<api::FlightOption>{bid("100", 3)};
  ASSERT_TRUE(f.Check());

  // The simulator on this computer is never asked while the bridge is on.
  EXPECT_EQ(f.detections.load(), 0);
  EXPECT_EQ(f.sourcesMade.load(), 0);
  const ViewState s = f.app->GetState();
  EXPECT_EQ(s.Selected.ID, "100");
  EXPECT_EQ(s.SimulatorMode, "xplane");
  const auto notified = f.Notified();
  EXPECT_NE(std::find(notified.begin(), notified.end(),
                      std::pair<std::string, std::string>{"Matching bid auto-started",
                                                          "MVA100 at EDDF was started automatically."}),
            notified.end());
  f.app->Shutdown();
}

// A long check delays the next one rather than letting checks pile up.
TEST(CheckAutoStartTest, NoSecondCheckBeginsWhileOneRuns) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false;
  bool release = false;
  f.checkSource->beforeRead = [&] {
    std::unique_lock lock(mu);
    reading = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  ASSERT_TRUE(f.wait.Pass());
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reading; });
  }
  // The loop is in this check: it has not begun the wait for the next one.
  EXPECT_EQ(f.wait.Calls(), 1);
  EXPECT_EQ(f.detections.load(), 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(f.wait.Settled());
  EXPECT_EQ(f.sourcesMade.load(), 1);
}

TEST(AutoStartScheduleTest, ChecksAfterEveryFullWaitUntilAWaitIsCutShort) {
  const base::Context stop = base::Context::WithCancel(base::Context::Background());
  std::vector<std::string> steps;
  int waits = 0;
  AutoStartSchedule schedule([&](const base::Context& ctx, std::chrono::nanoseconds d) {
    EXPECT_EQ(d, 5ms);
    steps.push_back("wait");
    // The fourth wait is cut short, as Shutdown cuts it.
    if (++waits == 4) stop.Cancel();
    return waits == 4 ? ctx.SleepFor(1h) : base::Ok();
  });
  schedule.Run(std::stop_token{}, stop, 5ms, [&] { steps.push_back("check"); });
  // The first check comes one wait after the start, and none after the
  // wait that was cut short.
  EXPECT_EQ(steps, (std::vector<std::string>{"wait", "check", "wait", "check", "wait", "check", "wait"}));
}

TEST(AutoStartScheduleTest, TheTaskStopRequestEndsTheLoop) {
  std::atomic<int> checks{0};
  std::atomic<int> waits{0};
  AutoStartSchedule schedule([&](const base::Context& ctx, std::chrono::nanoseconds d) {
    waits.fetch_add(1);
    return ctx.SleepFor(d);
  });
  // The stop context never ends: only the task's stop request can end the
  // wait, and so the join.
  std::jthread loop([&](std::stop_token token) {
    schedule.Run(token, base::Context::Background(), 1h, [&] { checks.fetch_add(1); });
  });
  loop.request_stop();
  loop.join();
  EXPECT_EQ(checks.load(), 0);
  EXPECT_LE(waits.load(), 1);
}

TEST(AutoStartScheduleTest, WithoutAWaitGivenItSleepsTheInterval) {
  AutoStartSchedule schedule;
  const base::Context stop = base::Context::WithCancel(base::Context::Background());
  int checks = 0;
  // The first sleep runs out and a check follows; the check's stop cuts the
  // next sleep short, which ends the loop.
  schedule.Run(std::stop_token{}, stop, 1ms, [&] {
    ++checks;
    stop.Cancel();
  });
  EXPECT_EQ(checks, 1);
}

TEST(AutoStartScheduleTest, ACheckIsSkippedWhileAnotherRuns) {
  AutoStartSchedule schedule;
  int inner = 0;
  bool innerRan = true;
  EXPECT_TRUE(schedule.CheckOnce([&] { innerRan = schedule.CheckOnce([&] { ++inner; }); }));
  EXPECT_FALSE(innerRan);
  EXPECT_EQ(inner, 0);
  // Once the first check ended, the next one runs.
  EXPECT_TRUE(schedule.CheckOnce([&] { ++inner; }));
  EXPECT_EQ(inner, 1);
}

TEST(PauseAtTODSettingsTest, TheLeadIsClampedAndRounded) {
  struct Case {
    double given;
    double want;
  };
  const Case cases[] = {
      {-3, 0},      {12.345, 12.3}, {0.05, 0.1}, {75, 50},   {50, 50},
      {20, 20},     {0.04, 0},      {-0.05, 0},  {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    const ViewState s = f.app->SetPauseAtTODSettings({.Enabled = true, .LeadDistanceNM = c.given});
    EXPECT_EQ(s.PauseAtTOD.LeadDistanceNM, c.want) << c.given;
    EXPECT_TRUE(s.PauseAtTOD.Enabled) << c.given;
  }
}

TEST(PauseAtTODSettingsTest, ArmedOnlyWithAPointAndASession) {
  struct Case {
    const char* name;
    bool enabled;
    bool planPoint;
    std::string session;
    bool triggered;
    bool wantArmed;
  };
  const Case cases[] = {
      {"all there", true, true, "s1", false, true},
      {"switched off", false, true, "s1", false, false},
      {"no point in the plan", true, false, "s1", false, false},
      {"no session yet", true, true, "", false, false},
      {"paused already", true, true, "s1", true, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.app->WithStateForTesting([&](ViewState& s) {
      s.SimBrief.TODAvailable = c.planPoint;
      s.SimBrief.TODLatitude = 51;
      s.SimBrief.TODLongitude = 1;
      s.SessionUUID = c.session;
      s.PauseAtTOD.Triggered = c.triggered;
    });
    const ViewState s = f.app->SetPauseAtTODSettings({.Enabled = c.enabled, .LeadDistanceNM = 10});
    EXPECT_EQ(s.PauseAtTOD.Armed, c.wantArmed) << c.name;
    EXPECT_EQ(s.PauseAtTOD.Available, c.planPoint) << c.name;
  }
}

TEST(DistanceTest, HaversineInNauticalMiles) {
  EXPECT_NEAR(DistanceNM(50, 8, 51, 8), 3440.065 * std::numbers::pi / 180, 1e-9);
  EXPECT_DOUBLE_EQ(DistanceNM(50, 8, 50, 8), 0);
  // EDDF to EGLL, about 353 NM.
  EXPECT_NEAR(DistanceNM(50.0379, 8.5622, 51.4700, -0.4543), 353, 1);
}

// The flight loop checks the point at every sample: a source without pause
// control is reported once when the cruise passes the point.
TEST(ExecuteTODPauseTest, TheFlightLoopChecksThePointInItsRounds) {
  testing::FlightWorld w;
  auto generated = support::GenerateSyntheticFlight({.samplesPerSecond = 1});
  ASSERT_TRUE(generated);
  const std::vector<flight::Telemetry>& samples = generated->samples;
  const auto highest = std::max_element(samples.begin(), samples.end(), [](const auto& a, const auto& b) {
    return a.AltitudeFeet < b.AltitudeFeet;
  });
  w.app->WithStateForTesting([&](ViewState& s) {
    api::SimBriefOFP& plan = s.SimBrief;
    plan.Destination = "EDDM";
    plan.TODAvailable = true;
    plan.TODLatitude = highest->Latitude;
    plan.TODLongitude = highest->Longitude;
    s.PauseAtTOD.Enabled = true;
  });
  w.sim->AdvanceOnRead(&w.world.clock, std::chrono::seconds(1));
  w.StartRecording();
  for (const flight::Telemetry& t : samples) w.sim->Push(t);
  ASSERT_TRUE(testing::Eventually([&] { return w.sim->Closes() == 1; }, std::chrono::seconds(60)));

  const ViewState s = w.State();
  EXPECT_EQ(s.Phase, flight::Phase::kReview);
  EXPECT_EQ(s.PauseAtTOD.LastError, "The active simulator connector cannot pause the simulator.");
  EXPECT_FALSE(s.PauseAtTOD.Triggered);
  w.app->Shutdown();
  w.app->TasksForTesting().StopAndJoin();
  const auto notes = w.Notes();
  EXPECT_EQ(std::count(notes.begin(), notes.end(),
                       "Top of Descent reached: Norvane ACARS could not pause this simulator automatically."),
            1);
}

}  // namespace
}  // namespace desktop
