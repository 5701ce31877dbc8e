// The bridge server's path for one sample: a source hands the server a
// sample, the simulator loop publishes it, and the tracker's bridge client,
// long-polling on loopback, returns it from Read.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "remotesim/client.h"
#include "remotesim/server.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "BENCHKEYBENCHKEYBENCHKEYBENCH234";

// The simulator end: Read returns each sample the benchmark hands in.
class HandedSource final : public sim::Connector {
 public:
  base::Status Connect(const base::Context&) override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
  std::string Name() const override { return "handed"; }
  // Waits in slices of 5 ms because cancelling the context does not notify cv_: the loop looks at
  // the context again after each slice, so a stop is noticed within about 5 ms.
  base::Result<flight::Telemetry> Read(const base::Context& ctx) override {
    std::unique_lock lock(mu_);
    while (!next_) {
      if (auto err = ctx.Err()) return base::Fail(*err);
      cv_.wait_for(lock, 5ms);
    }
    flight::Telemetry t = std::move(*next_);
    next_.reset();
    return t;
  }
  // There is a single slot, not a queue: a sample handed over before Read took the last one
  // replaces it.
  void hand(flight::Telemetry t) {
    std::lock_guard lock(mu_);
    next_ = std::move(t);
    cv_.notify_one();
  }

 private:
  std::mutex mu_;  // guards next_
  std::condition_variable cv_;
  std::optional<flight::Telemetry> next_;
};

void BM_BridgeServerSample(benchmark::State& state) {
  // Points at an object the server owns, and stays null until the server calls the factory on its
  // own side. sourceMu guards the pointer, not the sample.
  HandedSource* source = nullptr;
  std::mutex sourceMu;
  remotesim::ServerOptions options;
  options.detect = [](std::string_view) { return std::string(sim::kXPlane); };
  options.sourceFactory = [&](const sim::Kind&) -> std::unique_ptr<sim::Connector> {
    auto s = std::make_unique<HandedSource>();
    std::lock_guard lock(sourceMu);
    source = s.get();
    return s;
  };
  std::promise<std::string> listening;
  // Port 0 lets the system choose a free port, so the address is known only once the server
  // listens. The promise carries it over and can be set just once.
  options.listeningForTesting = [&](const std::string& address) { listening.set_value(address); };
  auto server = remotesim::NewServer(kKey, "bench", "bench", "auto", options);
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&] { return server->Run(ctx, "127.0.0.1:0"); });
  const std::string url = "http://" + listening.get_future().get();

  flight::Telemetry sample;
  sample.Simulator = "xplane";
  sample.AircraftTitle = "Cessna 172 Skyhawk";
  double latitude = 64.0;
  // The bridge says connected once its simulator has sent a sample.
  auto client = remotesim::NewConnector(url, kKey);
  base::Status connected = base::Fail("not tried");
  bool handed = false;
  // Connect is tried again until the first sample has gone through. That sample is handed over
  // once, in the first round that finds the source created.
  for (int i = 0; i < 1000 && !connected; ++i) {
    if (!handed) {
      std::lock_guard lock(sourceMu);
      handed = source != nullptr;
      if (handed) source->hand(sample);
    }
    connected = client->Connect(base::Context::WithTimeout(base::Context::Background(), 5s));
    if (!connected) std::this_thread::sleep_for(1ms);
  }
  if (!connected) {
    state.SkipWithError(connected.error().Text().c_str());
  } else {
    for (auto _ : state) {
      // Gives each round a latitude of its own, so the exact comparison below can tell this sample
      // from an earlier one.
      sample.Latitude = (latitude += 1e-6);
      {
        std::lock_guard lock(sourceMu);
        source->hand(sample);
      }
      auto got = client->Read(base::Context::WithTimeout(base::Context::Background(), 5s));
      if (!got || got->Latitude != sample.Latitude) {
        state.SkipWithError(got ? "an older sample came back" : got.error().Text().c_str());
        break;
      }
    }
  }
  // Run returns only after the cancel, so get would block without it. The server's thread must end
  // before the locals its callbacks refer to.
  ctx.Cancel();
  (void)run.get();
}
// Real time, because much of the work happens on the server's threads, which the calling thread's
// CPU time leaves out.
BENCHMARK(BM_BridgeServerSample)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
