// The flight loop over the network bridge when the bridge path breaks: what
// the pilot is told, what the bridge block says, and that nothing stale is
// recorded.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "brand/brand.h"
#include "desktop/app.h"
#include "desktop/flight_test_util.h"
#include "fakes/bridge/fake_bridge.h"

namespace desktop {
namespace {

using std::chrono::seconds;
using testing::At;
using testing::Eventually;
using testing::FlightWorld;
using testing::ParkedSample;
using testing::TestFlight;

constexpr std::string_view kInterrupted =
    "Simulator telemetry interrupted. Flight remains open and Norvane ACARS is retrying… ";

std::string interruption(std::string_view cause) { return brand::DisplayText(std::string(kInterrupted) + std::string(cause)); }

// During an outage: the pilot reads what broke, and neither the bridge
// block nor the simulator line stays green.
void expectOutage(const ViewState& s, std::string_view cause, bool reachable) {
  EXPECT_EQ(s.StatusLevel, StatusLevel::kWarning);
  EXPECT_EQ(s.Status, interruption(cause));
  EXPECT_EQ(s.RemoteSimulator.Reachable, reachable);
  EXPECT_FALSE(s.RemoteSimulator.Connected);
  EXPECT_FALSE(s.SimConnected);
  EXPECT_NE(s.Diagnostics.SimulatorTelemetryStatus, "Live");
}

size_t journalCount(const ViewState& s, std::string_view code) {
  size_t n = 0;
  for (const SafeFailure& f : s.Diagnostics.RecentFailures) n += f.Code == code ? 1 : 0;
  return n;
}

// A flight recording through a fake bridge whose simulator the test plays:
// while it sends, a new sample (one second later than the one before) every
// few milliseconds.
struct BridgeFlight {
  std::unique_ptr<fakes::FakeBridge> bridge_;
  FlightWorld w_{"msfs"};  // detection is not asked while the bridge is on

  explicit BridgeFlight(std::string_view kind = "msfs") : kind_(kind) {
    auto started = fakes::FakeBridge::Start();
    EXPECT_TRUE(started) << started.error().Text();
    if (started) bridge_ = std::move(*started);
  }
  ~BridgeFlight() { Send(false); }

  void Start() {
    ASSERT_TRUE(bridge_);
    // Signed in, as a pilot flies: a flight of a pilot signed out keeps the
    // request to sign in again on the status line.
    ASSERT_FALSE(w_.app->Login("pilot", "pw", false).error);
    ASSERT_FALSE(
        w_.app->SetRemoteSimulatorSettings({.Enabled = true, .Address = bridge_->URL(), .PairingKey = bridge_->Key()})
            .error);
    Publish();
    ASSERT_FALSE(w_.app->StartFlight(TestFlight(), "auto").error);
    Send(true);
    ASSERT_TRUE(Live());
  }
  void Send(bool on) {
    if (!on) {
      sender_ = {};  // stops and joins
      return;
    }
    if (sender_.joinable()) return;
    sender_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        Publish();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // The simulator behind the bridge sends its next sample (or, with
  // again, the last one once more).
  void Publish(bool again = false) {
    if (!again) ++second_;
    flight::Telemetry t = ParkedSample(At(second_.load()));
    t.Simulator = kind_;
    bridge_->Publish(t, kind_, kind_ == "xplane" ? "X-Plane" : "Microsoft Flight Simulator");
  }
  // The last sample sent is the one the flight shows.
  bool RecordedLast() {
    return Eventually([&] { return State().Telemetry.Timestamp == At(second_.load()); });
  }
  // Samples come in and everything says so.
  bool Live() {
    return Eventually([&] {
      const ViewState s = State();
      return s.StatusLevel == StatusLevel::kSuccess && s.SimConnected && s.RemoteSimulator.Connected &&
             s.RemoteSimulator.Reachable && s.RemoteSimulator.LastError.empty() &&
             s.Diagnostics.SimulatorTelemetryStatus == "Live" && s.Telemetry.Timestamp > At(1);
    });
  }
  // n more failed reads than at the call of since.
  bool FailedReadsSince(int64_t since, int64_t n) {
    return Eventually([&] { return State().Diagnostics.SimulatorReadFailures >= since + n; });
  }
  int64_t Failures() const { return State().Diagnostics.SimulatorReadFailures; }
  ViewState State() const { return w_.app->GetState(); }

 private:
  std::string kind_;
  std::atomic<int> second_ = 0;  // the last sample sent
  std::jthread sender_;
};

TEST(BridgeFlightTest, ARepeatedSampleIsNotAReading) {
  // Once a kind that is never reconnected, once X-Plane, which is.
  for (std::string_view kind : {"msfs", "xplane"}) {
    SCOPED_TRACE(kind);
    BridgeFlight f(kind);
    f.Start();
    // The simulator goes away once its last sample has been recorded.
    f.Send(false);
    ASSERT_TRUE(f.RecordedLast());
    ASSERT_TRUE(Eventually([&] { return f.w_.api->Count("telemetry:") == 1; }));
    // Past the queueing interval: a sample taken now would be queued.
    f.w_.world.clock.Advance(seconds(6));

    // The bridge answers its last sample again, with the same sequence
    // after each wait, and once with a new one (its source came back and
    // went away without a reading).
    const int64_t failed = f.Failures();
    f.Publish(/*again=*/true);
    ASSERT_TRUE(f.FailedReadsSince(failed, 4));
    ViewState s = f.State();
    expectOutage(s,
                 "The bridge program answers, but the simulator on the bridge computer has stopped sending: check "
                 "the simulator there.",
                 true);
    EXPECT_EQ(s.RemoteSimulator.LastError, "the simulator on the bridge computer sent no new sample");
    EXPECT_EQ(f.w_.api->Count("telemetry:"), 1u);
    EXPECT_EQ(s.Diagnostics.PendingTelemetry, 0);
    EXPECT_GE(journalCount(s, "telemetry-read-failed"), 1u);

    // The status panel's refresh asks the bridge, which calls its simulator
    // connected: the block keeps what the reads found.
    s = f.w_.app->RefreshSimulatorStatus();
    EXPECT_FALSE(s.RemoteSimulator.Connected);
    EXPECT_EQ(s.RemoteSimulator.LastError, "the simulator on the bridge computer sent no new sample");

    // The simulator sends again: everything is green with the new samples.
    f.Send(true);
    ASSERT_TRUE(f.Live());
    ASSERT_TRUE(Eventually([&] { return f.w_.api->Count("telemetry:") == 2; }));
  }
}

TEST(BridgeFlightTest, ARefusedKeyIsSaidAndANewKeyWorksAtTheNextRetry) {
  BridgeFlight f;
  f.Start();
  const std::string oldKey = f.bridge_->Key();
  // The bridge was started again with a new key file.
  f.bridge_->SetKey("N3WK3YN3WK3YN3WK3YN3WK3YN3WK3Y42");
  ASSERT_TRUE(f.FailedReadsSince(f.Failures(), 3));
  ViewState s = f.State();
  expectOutage(s, "The bridge refused the pairing key: enter the pairing key shown on the simulator computer.", true);
  EXPECT_EQ(s.RemoteSimulator.LastError, "simulator bridge pairing key was rejected");

  // The pilot types the new key while the flight goes on.
  ASSERT_FALSE(f.w_.app
                   ->SetRemoteSimulatorSettings(
                       {.Enabled = true, .Address = f.bridge_->URL(), .PairingKey = f.bridge_->Key()})
                   .error);
  const size_t before = f.bridge_->Requests().size();
  ASSERT_TRUE(f.Live());
  // Once the key is in force, at most the request under way then went out
  // with the old one.
  const std::vector<fakes::RecordedRequest> requests = f.bridge_->Requests();
  size_t withOldKey = 0;
  for (size_t i = before; i < requests.size(); ++i) {
    withOldKey += requests[i].headers.Value("Authorization") == "Bearer " + oldKey ? 1 : 0;
  }
  EXPECT_LE(withOldKey, 1u);
}

TEST(BridgeFlightTest, BeforeTheFlightARefusedKeyIsSaidWithWhatToDo) {
  BridgeFlight f;
  ASSERT_TRUE(f.bridge_);
  ASSERT_FALSE(f.w_.app
                   ->SetRemoteSimulatorSettings(
                       {.Enabled = true, .Address = f.bridge_->URL(), .PairingKey = "OLDKEYOLDKEYOLDKEYOLDKEYOLDKEY22"})
                   .error);
  f.Publish();
  ASSERT_FALSE(f.w_.app->StartFlight(TestFlight(), "auto").error);
  ASSERT_TRUE(Eventually([&] {
    return f.State().Status ==
           "Network simulator bridge is not ready. The bridge refused the pairing key: enter the pairing key shown "
           "on the simulator computer. Retrying automatically…";
  }));
  EXPECT_EQ(f.State().StatusLevel, StatusLevel::kWarning);
  EXPECT_TRUE(f.State().RemoteSimulator.Reachable) << "the bridge answered";
  // The wait takes the key in force at each try.
  ASSERT_FALSE(f.w_.app
                   ->SetRemoteSimulatorSettings(
                       {.Enabled = true, .Address = f.bridge_->URL(), .PairingKey = f.bridge_->Key()})
                   .error);
  f.Send(true);
  ASSERT_TRUE(f.Live());
}

TEST(BridgeFlightTest, BeforeTheFlightOnlyABridgeThatDoesNotAnswerIsUnreachable) {
  BridgeFlight f;
  ASSERT_TRUE(f.bridge_);
  // A bridge that answers is reached, whatever its own words say.
  f.bridge_->SetStatus(false, "auto", "", "Network simulator bridge starting up");
  ASSERT_FALSE(f.w_.app
                   ->SetRemoteSimulatorSettings(
                       {.Enabled = true, .Address = f.bridge_->URL(), .PairingKey = f.bridge_->Key()})
                   .error);
  ASSERT_FALSE(f.w_.app->StartFlight(TestFlight(), "auto").error);
  ASSERT_TRUE(
      Eventually([&] { return f.State().RemoteSimulator.LastError == "Network simulator bridge starting up"; }));
  EXPECT_TRUE(f.State().RemoteSimulator.Reachable);

  // Nothing listens at the address any more.
  f.bridge_.reset();
  ASSERT_TRUE(Eventually([&] { return f.State().RemoteSimulator.LastError.starts_with("network simulator bridge: "); }))
      << f.State().RemoteSimulator.LastError;
  const ViewState s = f.State();
  EXPECT_FALSE(s.RemoteSimulator.Reachable);
  EXPECT_FALSE(s.RemoteSimulator.Connected);
  // The cause in the words the flight uses for it, not the transport's,
  // once it has held for a few rounds.
  const std::string unreachable =
      "Network simulator bridge is not ready. The bridge computer cannot be reached: check that it is switched on and "
      "on this network and that the bridge program runs there. Retrying automatically…";
  ASSERT_TRUE(Eventually([&] { return f.State().Status == unreachable; })) << f.State().Status;
}

TEST(BridgeFlightTest, EachBrokenLinkIsNamedAndTheBlockRecovers) {
  BridgeFlight f;
  f.Start();
  const int port = f.bridge_->Port();
  const std::string key = f.bridge_->Key();

  // The bridge program is killed: nothing answers on its address.
  f.Send(false);
  f.bridge_.reset();
  ASSERT_TRUE(f.FailedReadsSince(f.Failures(), 3));
  ViewState s = f.State();
  expectOutage(s,
               "The bridge computer cannot be reached: check that it is switched on and on this network and that "
               "the bridge program runs there.",
               false);
  EXPECT_TRUE(s.RemoteSimulator.LastError.starts_with("network simulator telemetry: ")) << s.RemoteSimulator.LastError;

  // It comes back on the same port, but answers nonsense for a while.
  auto again = fakes::FakeBridge::Start({.key = key, .port = port});
  ASSERT_TRUE(again) << again.error().Text();
  f.bridge_ = std::move(*again);
  base::HttpResponse broken;
  broken.status = 200;
  broken.contentType = "application/json";
  broken.body = "{\"protocol\": ";
  f.bridge_->SetOverride("/v1/telemetry", broken);
  f.Send(true);
  const int64_t failed = f.Failures();
  ASSERT_TRUE(Eventually([&] { return f.Failures() >= failed + 3 && f.State().RemoteSimulator.Reachable; }));
  s = f.State();
  EXPECT_TRUE(s.Status.starts_with(interruption("The bridge program answers, but not with telemetry ("))) << s.Status;
  EXPECT_TRUE(s.Status.ends_with("): check the bridge program on the simulator computer.")) << s.Status;
  EXPECT_FALSE(s.RemoteSimulator.Connected);
  EXPECT_FALSE(s.SimConnected);

  // It answers properly again: the samples and the green block return.
  f.bridge_->ClearOverrides();
  ASSERT_TRUE(f.Live());
}

TEST(BridgeFlightTest, AnInterruptionKeepsItsCauseUntilAnotherPersists) {
  BridgeFlight f;
  f.Start();
  // Answers far beyond what the client reads, and between them a bridge
  // that says its simulator sends nothing: the sentence must not flip.
  base::HttpResponse huge;
  huge.status = 200;
  huge.contentType = "application/json";
  huge.body = std::string(4 << 20, ' ');
  base::HttpResponse silent;
  silent.status = 503;
  silent.contentType = "application/json";
  silent.body = R"({"protocol":1,"connected":false,"message":"Simulator telemetry interrupted: i/o timeout"})";
  const std::string notTelemetry = interruption(
      "The bridge program answers, but not with telemetry (simulator bridge answer is larger than 1048576 bytes): "
      "check the bridge program on the simulator computer.");
  const std::string stopped = interruption(
      "The bridge program answers, but the simulator on the bridge computer has stopped sending: check the "
      "simulator there.");
  f.bridge_->SetOverride("/v1/telemetry", huge);
  ASSERT_TRUE(f.FailedReadsSince(f.Failures(), 3));
  ASSERT_EQ(f.State().Status, notTelemetry);
  f.Send(false);
  // The two take turns, read by read.
  f.bridge_->SetOverrideTurns("/v1/telemetry", {silent, huge});
  for (int turn = 0; turn < 8; ++turn) {
    ASSERT_TRUE(f.FailedReadsSince(f.Failures(), 1));
    EXPECT_EQ(f.State().Status, notTelemetry) << turn;
  }
  // The bridge's word holds for several reads in a row: it is the cause now.
  f.bridge_->SetOverride("/v1/telemetry", silent);
  ASSERT_TRUE(Eventually([&] { return f.State().Status == stopped; })) << f.State().Status;
  // A sample ends the interruption.
  f.bridge_->ClearOverrides();
  f.Send(true);
  ASSERT_TRUE(f.Live());
}

TEST(BridgeFlightTest, AHugeBridgeTextIsCutBeforeTheViewState) {
  const std::string huge(900'000, 'W');
  // The simulator name and the aircraft title come in one answer, under
  // the client's cap on answers.
  const std::string large(300'000, 'W');
  const auto cut = [&](std::string_view text) {
    const std::string want = huge.substr(0, kMaxShownPeerTextBytes) + "…";
    return text.find(want) != std::string_view::npos && text.size() < kMaxShownPeerTextBytes + 200;
  };
  BridgeFlight f;
  ASSERT_TRUE(f.bridge_);
  ASSERT_FALSE(f.w_.app
                   ->SetRemoteSimulatorSettings(
                       {.Enabled = true, .Address = f.bridge_->URL(), .PairingKey = f.bridge_->Key()})
                   .error);

  // Before the flight: the bridge's waiting message.
  f.bridge_->SetStatus(false, "auto", "", huge);
  ASSERT_FALSE(f.w_.app->StartFlight(TestFlight(), "auto").error);
  ASSERT_TRUE(Eventually([&] { return f.State().RemoteSimulator.LastError.starts_with("WWW"); }));
  ViewState s = f.State();
  EXPECT_LT(s.Status.size(), 1000u);
  EXPECT_TRUE(cut(s.RemoteSimulator.LastError)) << s.RemoteSimulator.LastError.size();

  // During the flight: a simulator name, then a telemetry answer 503. The
  // flight opens with a sample sent after the bridge was connected.
  flight::Telemetry t = ParkedSample(At(1));
  t.AircraftTitle = large;
  f.bridge_->Publish(t, "msfs", large);
  ASSERT_TRUE(
      Eventually([&] { return f.State().Diagnostics.SimulatorTelemetryStatus == "Waiting for bridge telemetry"; }));
  t = ParkedSample(At(2));
  t.AircraftTitle = large;
  f.bridge_->Publish(t, "msfs", large);
  ASSERT_TRUE(Eventually([&] { return f.State().Telemetry.Timestamp == At(2) && f.w_.api->Count("start:") == 1; }));
  s = f.State();
  EXPECT_TRUE(cut(s.RemoteSimulator.Simulator)) << s.RemoteSimulator.Simulator.size();
  EXPECT_TRUE(cut(s.Telemetry.AircraftTitle)) << s.Telemetry.AircraftTitle.size();
  // (The client reads only the start of an error answer.)
  f.bridge_->SetStatus(false, "msfs", "", std::string(10'000, 'W'));
  ASSERT_TRUE(f.FailedReadsSince(f.Failures(), 3));
  s = f.State();
  EXPECT_TRUE(cut(s.Diagnostics.SimulatorLastError)) << s.Diagnostics.SimulatorLastError.size();
  EXPECT_TRUE(cut(s.RemoteSimulator.LastError)) << s.RemoteSimulator.LastError.size();
  EXPECT_LT(s.Status.size(), 1000u);
}

// Climbing through 6000 ft near the gate the flight left.
flight::Telemetry climbingNearTheGate() {
  flight::Telemetry climb = ParkedSample(At(0));
  climb.Latitude = 50.15;
  climb.OnGround = false;
  climb.ParkingBrake = false;
  climb.EngineRunning = true;
  climb.AltitudeFeet = 6364;
  climb.AGLFeet = 6000;
  climb.IndicatedAirspeedKnots = 250;
  climb.GroundSpeedKnots = 270;
  return climb;
}

TEST(BridgeFlightTest, ASimulatorRestartedAtTheGateMidFlightIsFlagged) {
  FlightWorld w;
  ASSERT_FALSE(w.app->Login("pilot", "pw", false).error);
  w.StartRecording();
  // Climbing, then the simulator is started again at the gate it left.
  const flight::Telemetry climb = climbingNearTheGate();
  w.Feed(climb);
  const flight::Telemetry gate = ParkedSample(At(45));
  w.Feed(gate);

  const ViewState s = w.State();
  ASSERT_FALSE(s.Events.empty());
  const flight::Event& jump = s.Events.back();
  const std::string message = "Simulator position jumped from 6000 ft above ground onto the ground without a landing";
  EXPECT_EQ(jump.Kind, "slew");
  EXPECT_EQ(jump.Severity, flight::Severity::kWarning);
  EXPECT_EQ(jump.Message, message);
  EXPECT_EQ(jump.Timestamp, gate.Timestamp);
  EXPECT_EQ(s.StatusLevel, StatusLevel::kWarning);
  EXPECT_EQ(s.Status, message + ". Check the flight in the review before you file the report.");
  EXPECT_EQ(journalCount(s, "position-jump"), 1u);
  // The pilot is told at once, and the airline gets the event with the flight.
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& n : w.Notes()) {
      if (n == "Norvane ACARS warning: " + message) return true;
    }
    return false;
  }));
  ASSERT_TRUE(Eventually([&] { return w.api->Count("event:" + jump.ID) == 1; }));

  // The next samples at the gate are ordinary ones, but the warning stays on
  // the status line (a page polling now and then must still see it) until
  // the flight has gone on normally for a minute.
  w.Feed(ParkedSample(At(46)));
  EXPECT_EQ(w.State().Events.size(), s.Events.size());
  EXPECT_EQ(w.State().Status, s.Status);
  w.world.clock.Advance(std::chrono::seconds(59));
  w.Feed(ParkedSample(At(105)));
  EXPECT_EQ(w.State().Status, s.Status);
  EXPECT_EQ(w.State().StatusLevel, StatusLevel::kWarning);
  w.world.clock.Advance(std::chrono::seconds(1));
  w.Feed(ParkedSample(At(106)));
  EXPECT_EQ(w.State().StatusLevel, StatusLevel::kSuccess) << w.State().Status;
}

TEST(BridgeFlightTest, APositionJumpsWarningEndsWhenThePilotActs) {
  FlightWorld w;
  ASSERT_FALSE(w.app->Login("pilot", "pw", false).error);
  w.StartRecording();
  w.Feed(climbingNearTheGate());
  w.Feed(ParkedSample(At(45)));
  const std::string warning = w.State().Status;
  ASSERT_TRUE(warning.starts_with("Simulator position jumped from ")) << warning;
  w.Feed(ParkedSample(At(46)));
  ASSERT_EQ(w.State().Status, warning);
  // The pilot forces the start: the flight is in the pilot's hands again.
  ASSERT_FALSE(w.app->ForceStart().error);
  w.Feed(ParkedSample(At(47)));
  EXPECT_NE(w.State().Status, warning);
  EXPECT_EQ(w.State().StatusLevel, StatusLevel::kSuccess) << w.State().Status;
}

}  // namespace
}  // namespace desktop
