// The tracker core flying over the real bridge server, with xplane-replay
// playing X-Plane behind it on loopback: X-Plane is killed in the climb
// while the bridge keeps running, then started again at the gate. The
// bridge keeps answering its last sample; the flight must neither show it
// as live nor store it again, and the restart must be flagged.
#include <gtest/gtest.h>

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

  // The bridge program: it always finds X-Plane (the process check is not
  // what this is about), and stamps samples on the real clock.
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
  auto server = remotesim::NewServer(kKey, "test", "simpc", "auto", so);
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&] { return server->Run(ctx, "127.0.0.1:0"); });
  struct StopServer {
    base::Context& ctx;
    std::future<base::Status>& run;
    ~StopServer() {
      ctx.Cancel();
      run.wait();
    }
  } stopServer{ctx, run};
  auto address = listening.get_future();
  ASSERT_EQ(address.wait_for(10s), std::future_status::ready);
  const std::string url = "http://" + address.get();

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

}  // namespace
