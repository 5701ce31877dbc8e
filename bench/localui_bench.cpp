// The page's state poll as the bridge serves it: one GetState round trip on
// a kept-alive loopback connection, through the real server options, the
// bridge's handler and the core, at the start state and on a long flight's
// state (500 events, 100 flights).
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "base/heap.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "desktop/app_test_util.h"
#include "long_flight.h"
#include "ui_bridge.h"

namespace {

// Measured with the heap as the tracker sets it up.
[[maybe_unused]] const bool kHeapAsInTheTracker = (base::KeepFreedMemory(), true);

const std::string kToken(64, 'e');

void roundTrips(benchmark::State& state, bool longFlight) {
  desktop::testing::World world;
  std::shared_ptr<desktop::App> core = world.NewApp();
  if (longFlight) {
    core->WithStateForTesting([](desktop::ViewState& s) { bench::fillLongFlight(s); });
  }
  auto started = bench::StartUIBridge(core, kToken);
  if (!started) {
    state.SkipWithError("no bridge");
    return;
  }
  std::unique_ptr<base::HttpServer> server = std::move(*started);
  const std::string origin = "http://" + server->Address();
  base::HttpClient client;
  const base::HttpHeaders headers{
      {"Cookie", "nvacars_session=" + kToken}, {"Origin", origin}, {"Content-Type", "application/json"}};
  const base::HttpClientRequest request{.method = "POST", .url = origin + "/__nvacars/GetState",
                                         .headers = headers, .body = "{\"args\":[]}"};
  size_t bytes = 0;
  for (auto _ : state) {
    auto got = client.Do(base::Context::Background(), request);
    if (!got || got->status != 200) {
      state.SkipWithError("GetState failed");
      break;
    }
    bytes = got->body.size();
    benchmark::DoNotOptimize(got->body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  server->Stop();
}

void BM_BridgeGetState(benchmark::State& state) { roundTrips(state, state.range(0) != 0); }
BENCHMARK(BM_BridgeGetState)
    ->ArgName("long_flight")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
