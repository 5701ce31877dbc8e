// The tracker core flying over the real bridge server, with xplane-replay
// playing X-Plane behind it on loopback: X-Plane is killed in the climb
// while the bridge keeps running, then started again at the gate. The
// bridge keeps answering its last sample; the flight must neither show it
// as live nor store it again, and the restart must be flagged.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brand/brand.h"
#include "desktop/app.h"
#include "desktop/flight_test_util.h"
#include "remotesim/client.h"
#include "remotesim/server.h"
#include "sim/xplane/xplane.h"
#include "support/synthetic_flight.h"
#include "xplane-replay/replay.h"

namespace {

using namespace std::chrono_literals;
using desktop::testing::Eventually;
using desktop::testing::FlightWorld;
using desktop::testing::TestFlight;

constexpr std::string_view kKey = "OUTAGEKEYOUTAGEKEYOUTAGEKEY23456";

// X-Plane on a fixed port (so that a restarted one is found again), sending
// the next sample every few milliseconds while it runs.
class PlayedXPlane {
 public:
  PlayedXPlane(std::vector<flight::Telemetry> samples, uint16_t port) {
    xplanereplay::Options o;
    o.port = port;
    o.samples = std::move(samples);
    o.manualPacing = true;
    auto started = xplanereplay::Server::Start(std::move(o));
    EXPECT_TRUE(started) << started.error().Text();
    if (!started) return;
    server_ = std::move(*started);
    stepper_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        server_->Step();
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~PlayedXPlane() { kill(); }
  // The process ends: nothing answers on its port any more.
  void kill() {
    stepper_ = {};
    if (server_) server_->Stop();
  }
  uint16_t port() const { return server_ ? server_->Port() : 0; }
  bool ok() const { return server_ != nullptr; }

 private:
  std::unique_ptr<xplanereplay::Server> server_;
  std::jthread stepper_;
};

// The bridge program's server on loopback: it always finds X-Plane (the
// process check is not what this is about) on the given port, and stamps
// samples on the real clock.
class RunningBridge {
 public:
  explicit RunningBridge(uint16_t xplanePort) {
    remotesim::ServerOptions so;
    so.detect = [](std::string_view) { return std::string(sim::kXPlane); };
    so.sourceFactory = [xplanePort](const sim::Kind&) -> std::unique_ptr<sim::Connector> {
      xplane::Options xo;
      xo.port = xplanePort;
      xo.timings.readTimeout = 200ms;
      return xplane::New(xo);
    };
    so.timings.noSimulatorWait = 20ms;
    so.timings.connectFailedWait = 20ms;
    so.timings.readFailedWait = 20ms;
    so.timings.readTimeout = 300ms;
    std::promise<std::string> listening;
    so.listeningForTesting = [&](const std::string& address) { listening.set_value(address); };
    server_ = remotesim::NewServer(kKey, "test", "simpc", "auto", so);
    run_ = std::async(std::launch::async, [this] { return server_->Run(ctx_, "127.0.0.1:0"); });
    auto address = listening.get_future();
    if (address.wait_for(10s) == std::future_status::ready) url_ = "http://" + address.get();
  }
  ~RunningBridge() {
    ctx_.Cancel();
    run_.wait();
  }
  bool ok() const { return !url_.empty(); }
  const std::string& url() const { return url_; }

 private:
  base::Context ctx_ = base::Context::WithCancel(base::Context::Background());
  std::unique_ptr<remotesim::Server> server_;
  std::future<base::Status> run_;
  std::string url_;
};

TEST(BridgeOutage, XPlaneKilledBehindARunningBridgeThenStartedAtTheGate) {
  auto generated = support::GenerateSyntheticFlight({.samplesPerSecond = 1});
  ASSERT_TRUE(generated) << generated.error().Text();
  const std::vector<flight::Telemetry>& all = generated->samples;
  // The climb between 4000 and 6000 ft above the ground, and the gate.
  std::vector<flight::Telemetry> climb;
  for (const flight::Telemetry& t : all) {
    if (!t.OnGround && t.AGLFeet > 4000 && t.AGLFeet < 6000 && t.VerticalSpeedFPM > 0) climb.push_back(t);
  }
  ASSERT_GT(climb.size(), 5u);
  const std::vector<flight::Telemetry> gate(all.begin(), all.begin() + 30);

  auto xp = std::make_unique<PlayedXPlane>(climb, 0);
  ASSERT_TRUE(xp->ok());
  const uint16_t xplanePort = xp->port();

  RunningBridge bridge(xplanePort);
  ASSERT_TRUE(bridge.ok());
  const std::string url = bridge.url();

  FlightWorld w("msfs");
  // Signed in, as a pilot flies (a pilot signed out is asked on the status
  // line to sign in again).
  ASSERT_FALSE(w.app->Login("pilot", "pw", false).error);
  ASSERT_FALSE(w.app->SetRemoteSimulatorSettings({.Enabled = true, .Address = url, .PairingKey = std::string(kKey)})
                   .error);
  ASSERT_FALSE(w.app->StartFlight(TestFlight(), "auto").error);
  const auto live = [&] {
    const desktop::ViewState s = w.app->GetState();
    return s.StatusLevel == desktop::StatusLevel::kSuccess && s.SimConnected && s.RemoteSimulator.Connected &&
           s.Diagnostics.SimulatorTelemetryStatus == "Live" && !s.Telemetry.Timestamp.IsZero();
  };
  ASSERT_TRUE(Eventually(live, 20s)) << w.app->GetState().Status;
  ASSERT_TRUE(Eventually([&] { return w.api->Count("telemetry:") == 1; }));

  // X-Plane is killed; the bridge goes on answering.
  xp->kill();
  const int64_t before = w.app->GetState().Diagnostics.SimulatorReadFailures;
  ASSERT_TRUE(Eventually([&] { return w.app->GetState().Diagnostics.SimulatorReadFailures > before; }, 20s));
  // Past the queueing interval: a sample taken as new now would be stored.
  w.world.clock.Advance(std::chrono::seconds(6));
  const std::string silent = brand::DisplayText(
      "Simulator telemetry interrupted. Flight remains open and Norvane ACARS is retrying… The bridge program "
      "answers, but the simulator on the bridge computer has stopped sending: check the simulator there.");
  ASSERT_TRUE(Eventually(
      [&] {
        const desktop::ViewState s = w.app->GetState();
        return s.Diagnostics.SimulatorReadFailures >= before + 6 && s.Status == silent;
      },
      30s))
      << w.app->GetState().Status;
  desktop::ViewState s = w.app->GetState();
  EXPECT_EQ(s.StatusLevel, desktop::StatusLevel::kWarning);
  EXPECT_FALSE(s.SimConnected);
  EXPECT_FALSE(s.RemoteSimulator.Connected);
  EXPECT_TRUE(s.RemoteSimulator.Reachable);
  EXPECT_NE(s.Diagnostics.SimulatorTelemetryStatus, "Live");
  EXPECT_EQ(w.api->Count("telemetry:"), 1u);
  EXPECT_EQ(s.Diagnostics.PendingTelemetry, 0);

  // X-Plane is started again, at the gate.
  xp.reset();
  xp = std::make_unique<PlayedXPlane>(gate, xplanePort);
  ASSERT_TRUE(xp->ok());
  // Samples again, with the jump's warning on the status line.
  const auto flagged = [&] {
    const desktop::ViewState v = w.app->GetState();
    return v.StatusLevel == desktop::StatusLevel::kWarning && v.SimConnected && v.RemoteSimulator.Connected &&
           v.Diagnostics.SimulatorTelemetryStatus == "Live" && v.Status.starts_with("Simulator position jumped from ");
  };
  ASSERT_TRUE(Eventually(flagged, 20s)) << w.app->GetState().Status;
  // Still there once the restarted simulator has sent 5 s of samples.
  const base::Time restartedAt = w.app->GetState().Telemetry.Timestamp;
  ASSERT_TRUE(Eventually([&] { return w.app->GetState().Telemetry.Timestamp >= restartedAt.Add(5s); }, 30s));
  EXPECT_TRUE(flagged()) << w.app->GetState().Status;
  s = w.app->GetState();
  size_t jumps = 0;
  for (const flight::Event& e : s.Events) {
    if (e.Kind == "slew" && e.Severity == flight::Severity::kWarning &&
        e.Message.starts_with("Simulator position jumped from ")) {
      ++jumps;
    }
  }
  EXPECT_EQ(jumps, 1u);
  size_t journaled = 0;
  for (const desktop::SafeFailure& f : s.Diagnostics.RecentFailures) journaled += f.Code == "position-jump" ? 1 : 0;
  EXPECT_EQ(journaled, 1u);
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& n : w.Notes()) {
      if (n.starts_with("Norvane ACARS warning: Simulator position jumped from ")) return true;
    }
    return false;
  }));
  ASSERT_TRUE(Eventually([&] { return w.api->Count("telemetry:") == 2; }));
}

// The pilot starts the flight, then X-Plane on the other computer: the
// bridge answers all along, but nothing is announced as connected, and no
// session is opened, before X-Plane's first sample.
TEST(BridgeOutage, XPlaneStartedAfterTheFlightOpensNothingBeforeItsFirstSample) {
  support::SyntheticFlightOptions options;
  options.samplesPerSecond = 1;
  auto generated = support::GenerateSyntheticFlight(options);
  ASSERT_TRUE(generated) << generated.error().Text();
  const std::vector<flight::Telemetry> gate(generated->samples.begin(), generated->samples.begin() + 30);
  // X-Plane's port, free again for the X-Plane started later.
  uint16_t xplanePort = 0;
  {
    PlayedXPlane once(gate, 0);
    ASSERT_TRUE(once.ok());
    xplanePort = once.port();
  }
  RunningBridge bridge(xplanePort);
  ASSERT_TRUE(bridge.ok());

  FlightWorld w("msfs");
  std::atomic<bool> xplaneRuns{false};
  std::atomic<bool> shownAtSessionStart{false};
  w.api->ScriptStart([&](const base::Context&, int n) -> base::Result<api::SessionResponse> {
    shownAtSessionStart = xplaneRuns.load() && !w.app->GetState().Telemetry.Timestamp.IsZero();
    api::SessionResponse r;
    r.UUID = "session-" + std::to_string(n);
    return r;
  });
  ASSERT_FALSE(w.app->Login("pilot", "pw", false).error);
  ASSERT_FALSE(
      w.app->SetRemoteSimulatorSettings({.Enabled = true, .Address = bridge.url(), .PairingKey = std::string(kKey)})
          .error);
  ASSERT_FALSE(w.app->StartFlight(TestFlight(), "auto").error);

  const std::string silent =
      "Flight started. The simulator bridge answers, but its simulator sends nothing yet. Waiting for the first "
      "sample…";
  ASSERT_TRUE(Eventually([&] { return w.app->GetState().Status == silent; }, 20s)) << w.app->GetState().Status;
  // The bridge's own word: reached, no simulator sending.
  const remotesim::ProbeResult probe =
      remotesim::Probe(base::Context::WithTimeout(base::Context::Background(), 10s), bridge.url(), kKey);
  ASSERT_FALSE(probe.error) << probe.error->Text();
  EXPECT_FALSE(probe.status.Connected);
  EXPECT_EQ(probe.status.Message, "Simulator detected but sending no telemetry yet");
  desktop::ViewState s = w.app->GetState();
  EXPECT_EQ(s.StatusLevel, desktop::StatusLevel::kInfo);
  EXPECT_FALSE(s.SimConnected);
  EXPECT_TRUE(s.RemoteSimulator.Reachable);
  EXPECT_FALSE(s.RemoteSimulator.Connected);
  EXPECT_EQ(s.RemoteSimulator.LastError, "Simulator detected but sending no telemetry yet");
  EXPECT_EQ(w.api->Count("start:"), 0u);
  for (const std::string& n : w.Notes()) EXPECT_FALSE(n.starts_with("Simulator connected")) << n;

  xplaneRuns = true;
  PlayedXPlane xp(gate, xplanePort);
  ASSERT_TRUE(xp.ok());
  ASSERT_TRUE(Eventually(
      [&] {
        const desktop::ViewState now = w.app->GetState();
        return now.StatusLevel == desktop::StatusLevel::kSuccess && now.SimConnected &&
               now.RemoteSimulator.Connected && now.Diagnostics.SimulatorTelemetryStatus == "Live";
      },
      20s))
      << w.app->GetState().Status;
  EXPECT_EQ(w.api->Count("start:"), 1u);
  EXPECT_TRUE(shownAtSessionStart.load()) << "the session was opened before X-Plane's first sample";
  ASSERT_TRUE(Eventually([&] {
    const auto notes = w.Notes();
    return std::count_if(notes.begin(), notes.end(),
                         [](const std::string& n) { return n.starts_with("Simulator connected"); }) == 1;
  }));
}

}  // namespace
