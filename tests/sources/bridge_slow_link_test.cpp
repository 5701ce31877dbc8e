// The tracker core flying over the real bridge server through a slow link
// (a delaying proxy on loopback): the link is lost for a while and comes
// back, and the flight must take samples again over a new connection
// without waiting out the one that was stuck in the loss.
//
// Each case prints how long the flight went without samples and how long
// after the link's return the first sample came. The loss lasts until the
// loop has seen it; TAVIK_SLOW_LINK_LOSS_SECONDS keeps the link cut at least
// that long (a 10 s loss is the figure to compare).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/app.h"
#include "desktop/flight_test_util.h"
#include "remotesim/server.h"
#include "support/slow_link_proxy.h"

namespace {

using namespace std::chrono_literals;
using desktop::testing::Eventually;
using desktop::testing::TestFlight;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kKey = "SLOWLINKKEYSLOWLINKKEY23456789AB";

// A simulator that sends a parked sample five times a second, for ever,
// stamped when it is read.
class TickingSimulator final : public sim::Connector {
 public:
  std::string Name() const override { return "Microsoft Flight Simulator"; }
  base::Status Connect(const base::Context&) override { return base::Ok(); }
  base::Result<flight::Telemetry> Read(const base::Context& ctx) override {
    if (auto err = ctx.SleepFor(200ms); !err) return base::Fail(err.error());
    flight::Telemetry t = desktop::testing::ParkedSample(base::Time::FromSysTime(std::chrono::system_clock::now()));
    t.Simulator = "Microsoft Flight Simulator";
    return t;
  }
  base::Status Close() override { return base::Ok(); }
};

// The bridge server on loopback, serving the ticking simulator.
class RunningBridge {
 public:
  RunningBridge() {
    remotesim::ServerOptions so;
    so.detect = [](std::string_view) { return std::string(sim::kMSFS); };
    so.sourceFactory = [](const sim::Kind&) -> std::unique_ptr<sim::Connector> {
      return std::make_unique<TickingSimulator>();
    };
    std::promise<std::string> listening;
    so.listeningForTesting = [&](const std::string& address) { listening.set_value(address); };
    server_ = remotesim::NewServer(std::string(kKey), "test", "simpc", "auto", so);
    run_ = std::async(std::launch::async, [this] { return server_->Run(ctx_, "127.0.0.1:0"); });
    auto address = listening.get_future();
    if (address.wait_for(20s) != std::future_status::ready) return;
    const std::string hostPort = address.get();
    port_ = static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
  }
  ~RunningBridge() {
    ctx_.Cancel();
    run_.wait();
  }
  uint16_t port() const { return port_; }

 private:
  base::Context ctx_ = base::Context::WithCancel(base::Context::Background());
  std::unique_ptr<remotesim::Server> server_;
  std::future<base::Status> run_;
  uint16_t port_ = 0;
};

// Watches the view state and notes when each new sample was shown.
class SampleWatch {
 public:
  explicit SampleWatch(desktop::App& app)
      : thread_([this, &app](std::stop_token stop) {
          base::Time last;
          while (!stop.stop_requested()) {
            const base::Time shown = app.GetState().Telemetry.Timestamp;
            if (!shown.IsZero() && shown != last) {
              last = shown;
              std::lock_guard lock(mu_);
              ++count_;
              at_ = Steady::now();
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  size_t count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  Steady::time_point at() const {
    std::lock_guard lock(mu_);
    return at_;
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  size_t count_ = 0;
  Steady::time_point at_;
  std::jthread thread_;
};

struct SlowLinkCase {
  std::string name;
  std::chrono::milliseconds oneWayDelay;
};

class BridgeSlowLink : public testing::TestWithParam<SlowLinkCase> {};

TEST_P(BridgeSlowLink, ALostLinkIsReadAgainOverANewConnectionOnceItReturns) {
  const SlowLinkCase& c = GetParam();
  RunningBridge bridge;
  ASSERT_NE(bridge.port(), 0);
  support::SlowLinkProxy link(bridge.port(), c.oneWayDelay);
  ASSERT_TRUE(link.ok());

  desktop::testing::World world;
  auto api = std::make_shared<desktop::testing::FlightAPI>();
  desktop::Dependencies d = world.Deps();
  d.api = api;
  d.notify = [](std::string_view, std::string_view) { return base::Ok(); };
  // The loop's own waits, as the program has them: they are part of the gap.
  d.timings.flightLoop = desktop::FlightLoopTimings{};
  std::unique_ptr<desktop::App> app = desktop::NewApp(std::move(d));
  ASSERT_FALSE(app->Login("pilot", "pw", false).error);
  ASSERT_FALSE(
      app->SetRemoteSimulatorSettings({.Enabled = true, .Address = link.URL(), .PairingKey = std::string(kKey)})
          .error);
  SampleWatch watch(*app);
  ASSERT_FALSE(app->StartFlight(TestFlight(), "auto").error);
  ASSERT_TRUE(Eventually([&] { return watch.count() >= 10; }, 60s)) << app->GetState().Status;
  // A healthy slow link: each read was answered in its time.
  EXPECT_EQ(app->GetState().Diagnostics.SimulatorReadFailures, 0) << app->GetState().Diagnostics.SimulatorLastError;

  const size_t beforeCut = watch.count();
  link.Cut();
  const Steady::time_point cutAt = Steady::now();
  // The loss lasts until the loop has failed reads in it, one of them on a
  // connection opened during the loss.
  ASSERT_TRUE(Eventually([&] { return app->GetState().Diagnostics.SimulatorReadFailures >= 2; }, 60s));
  if (const char* loss = std::getenv("TAVIK_SLOW_LINK_LOSS_SECONDS")) {
    std::this_thread::sleep_until(cutAt + std::chrono::seconds(std::atoi(loss)));
  }
  const size_t lastBeforeReturn = watch.count();
  const Steady::time_point lastSample = watch.at();
  EXPECT_LE(lastBeforeReturn, beforeCut + 1);
  link.Restore();
  const Steady::time_point restoredAt = Steady::now();
  ASSERT_TRUE(Eventually([&] { return watch.count() > lastBeforeReturn; }, 60s)) << app->GetState().Status;
  const Steady::time_point back = watch.at();
  // The sample came over a connection opened after the return.
  EXPECT_GT(link.DeliveredOnNewConnections(), 0u);

  using Seconds = std::chrono::duration<double>;
  std::printf("[slow link %s] loss %.1f s, without samples %.1f s, samples again %.2f s after the return\n",
              c.name.c_str(), Seconds(restoredAt - cutAt).count(), Seconds(back - lastSample).count(),
              Seconds(back - restoredAt).count());
  (void)app->CancelFlight();
}

INSTANTIATE_TEST_SUITE_P(Delays, BridgeSlowLink,
                         testing::Values(SlowLinkCase{"Delay0ms", 0ms}, SlowLinkCase{"Delay20ms", 20ms},
                                         SlowLinkCase{"Delay300ms", 300ms}),
                         [](const testing::TestParamInfo<SlowLinkCase>& info) { return info.param.name; });

}  // namespace
