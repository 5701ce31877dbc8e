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

// A simulator that sends a parked sample every interval, for ever, stamped
// when it is read.
class TickingSimulator final : public sim::Connector {
 public:
  explicit TickingSimulator(std::chrono::milliseconds interval) : interval_(interval) {}
  std::string Name() const override { return "Microsoft Flight Simulator"; }
  base::Status Connect(const base::Context&) override { return base::Ok(); }
  base::Result<flight::Telemetry> Read(const base::Context& ctx) override {
    if (auto err = ctx.SleepFor(interval_); !err) return base::Fail(err.error());
    flight::Telemetry t = desktop::testing::ParkedSample(base::Time::FromSysTime(std::chrono::system_clock::now()));
    t.Simulator = "Microsoft Flight Simulator";
    return t;
  }
  base::Status Close() override { return base::Ok(); }

 private:
  const std::chrono::milliseconds interval_;
};

// The bridge server on loopback, serving a ticking simulator.
class RunningBridge {
 public:
  explicit RunningBridge(std::chrono::milliseconds interval = 200ms) {
    remotesim::ServerOptions so;
    so.detect = [](std::string_view) { return std::string(sim::kMSFS); };
    so.sourceFactory = [interval](const sim::Kind&) -> std::unique_ptr<sim::Connector> {
      return std::make_unique<TickingSimulator>(interval);
    };
    // A simulator that sends seldom is still a connected one.
    so.timings.readTimeout = 10s;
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
            const desktop::ViewState s = app.GetState();
            const base::Time shown = s.Telemetry.Timestamp;
            {
              std::lock_guard lock(mu_);
              if (!shown.IsZero() && shown != last) {
                last = shown;
                ++count_;
                at_ = Steady::now();
              }
              if (s.Diagnostics.SimulatorLastError.starts_with("network simulator telemetry")) ++unanswered_;
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  struct Seen {
    size_t samples = 0;
    Steady::time_point last;  // when the newest was seen
    size_t unanswered = 0;    // views with a read that got no answer
  };
  Seen seen() const {
    std::lock_guard lock(mu_);
    return {count_, at_, unanswered_};
  }
  size_t count() const { return seen().samples; }

 private:
  mutable std::mutex mu_;  // guards the fields below
  size_t count_ = 0;
  size_t unanswered_ = 0;
  Steady::time_point at_;
  std::jthread thread_;
};

// A flight over the bridge through the link, with the loop's own waits as
// the program has them (they are part of any gap).
struct SlowLinkFlight {
  SlowLinkFlight(std::chrono::milliseconds oneWayDelay, std::chrono::milliseconds sampleInterval)
      : bridge(sampleInterval), link(bridge.port(), oneWayDelay) {
    desktop::Dependencies d = world.Deps();
    d.api = std::make_shared<desktop::testing::FlightAPI>();
    d.notify = [](std::string_view, std::string_view) { return base::Ok(); };
    d.timings.flightLoop = desktop::FlightLoopTimings{};
    app = desktop::NewApp(std::move(d));
    watch = std::make_unique<SampleWatch>(*app);
  }
  ~SlowLinkFlight() {
    watch.reset();
    if (app) (void)app->CancelFlight();
  }
  void Start() {
    ASSERT_NE(bridge.port(), 0);
    ASSERT_TRUE(link.ok());
    ASSERT_FALSE(app->Login("pilot", "pw", false).error);
    ASSERT_FALSE(
        app->SetRemoteSimulatorSettings({.Enabled = true, .Address = link.URL(), .PairingKey = std::string(kKey)})
            .error);
    ASSERT_FALSE(app->StartFlight(TestFlight(), "auto").error);
  }
  desktop::ViewState State() const { return app->GetState(); }

  RunningBridge bridge;
  support::SlowLinkProxy link;
  desktop::testing::World world;
  std::unique_ptr<desktop::App> app;
  std::unique_ptr<SampleWatch> watch;
};

struct SlowLinkCase {
  std::string name;
  std::chrono::milliseconds oneWayDelay;
};

class BridgeSlowLink : public testing::TestWithParam<SlowLinkCase> {};

TEST_P(BridgeSlowLink, ALostLinkIsReadAgainOverANewConnectionOnceItReturns) {
  const SlowLinkCase& c = GetParam();
  SlowLinkFlight f(c.oneWayDelay, 200ms);
  ASSERT_NO_FATAL_FAILURE(f.Start());
  ASSERT_TRUE(Eventually([&] { return f.watch->count() >= 10; }, 60s)) << f.State().Status;
  // A healthy slow link: each read was answered in its time.
  EXPECT_EQ(f.State().Diagnostics.SimulatorReadFailures, 0) << f.State().Diagnostics.SimulatorLastError;

  const size_t beforeCut = f.watch->count();
  f.link.Cut();
  const Steady::time_point cutAt = Steady::now();
  // The loss lasts until the loop has failed reads in it, one of them on a
  // connection opened during the loss.
  ASSERT_TRUE(Eventually([&] { return f.State().Diagnostics.SimulatorReadFailures >= 2; }, 60s));
  if (const char* loss = std::getenv("TAVIK_SLOW_LINK_LOSS_SECONDS")) {
    std::this_thread::sleep_until(cutAt + std::chrono::seconds(std::atoi(loss)));
  }
  const SampleWatch::Seen beforeReturn = f.watch->seen();
  const size_t lastBeforeReturn = beforeReturn.samples;
  const Steady::time_point lastSample = beforeReturn.last;
  EXPECT_LE(lastBeforeReturn, beforeCut + 1);
  f.link.Restore();
  const Steady::time_point restoredAt = Steady::now();
  ASSERT_TRUE(Eventually([&] { return f.watch->count() > lastBeforeReturn; }, 60s)) << f.State().Status;
  // (The time of the first sample after the return, unless a later one came
  // before this look: the figure is then a little late, never early.)
  const Steady::time_point back = f.watch->seen().last;
  // The sample came over a connection opened after the return.
  EXPECT_GT(f.link.DeliveredOnNewConnections(), 0u);

  using Seconds = std::chrono::duration<double>;
  std::printf("[slow link %s] loss %.1f s, without samples %.1f s, samples again %.2f s after the return\n",
              c.name.c_str(), Seconds(restoredAt - cutAt).count(), Seconds(back - lastSample).count(),
              Seconds(back - restoredAt).count());
}

INSTANTIATE_TEST_SUITE_P(Delays, BridgeSlowLink,
                         testing::Values(SlowLinkCase{"Delay0ms", 0ms}, SlowLinkCase{"Delay20ms", 20ms},
                                         SlowLinkCase{"Delay300ms", 300ms}),
                         [](const testing::TestParamInfo<SlowLinkCase>& info) { return info.param.name; });

TEST(BridgeSlowLinkIdle, ALongPollOnASlowLinkIsNotTakenForALostLink) {
  // 400 ms each way, and a simulator that sends less often than the bridge
  // waits for news: many polls wait their whole 1.8 s, and their answers
  // need the round trip on top.
  SlowLinkFlight f(400ms, 4000ms);
  ASSERT_NO_FATAL_FAILURE(f.Start());
  ASSERT_TRUE(Eventually([&] { return f.watch->count() >= 2; }, 60s)) << f.State().Status;
  const int64_t failures = f.State().Diagnostics.SimulatorReadFailures;
  // Polls that found nothing new (answered, with the sample the flight has).
  ASSERT_TRUE(Eventually([&] { return f.State().Diagnostics.SimulatorReadFailures >= failures + 3; }, 60s));
  ASSERT_TRUE(Eventually([&] { return f.watch->count() >= 4; }, 60s)) << f.State().Status;
  EXPECT_EQ(f.watch->seen().unanswered, 0u) << f.State().Diagnostics.SimulatorLastError;
  EXPECT_TRUE(f.State().RemoteSimulator.Reachable);
}

}  // namespace
