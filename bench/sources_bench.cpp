// The simulator sources' hot paths.
#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "fakes/bridge/fake_bridge.h"
#include "remotesim/client.h"
#include "sim/xplane/rref.h"

namespace {

// One X-Plane reply carrying all 18 subscribed values, decoded, merged into
// the table of latest values and normalised into a sample, as Read does for
// every datagram.
void BM_XPlaneDecode(benchmark::State& state) {
  std::string datagram = "RREF,";
  for (int32_t index = 1; index <= 18; ++index) {
    const auto i = static_cast<uint32_t>(index);
    const auto v = std::bit_cast<uint32_t>(static_cast<float>(index) * 1.5f);
    for (int b = 0; b < 4; ++b) datagram.push_back(static_cast<char>(i >> (8 * b)));
    for (int b = 0; b < 4; ++b) datagram.push_back(static_cast<char>(v >> (8 * b)));
  }
  const base::Clock& clock = base::SystemClock();
  xplane::LatestValues latest{};
  for (auto _ : state) {
    auto table = xplane::DecodeRREFOPacket(datagram);
    if (!table) {
      state.SkipWithError("decode failed");
      break;
    }
    xplane::MergeSubscribed(latest, *table);
    flight::Telemetry sample = xplane::Normalize(latest, clock.Now());
    benchmark::DoNotOptimize(sample);
  }
}
BENCHMARK(BM_XPlaneDecode);

// One bridge client Read against a fake bridge on loopback that has a new
// sample ready, so the long poll answers at once: the request, the bridge's
// JSON and the client's reading of it, over a kept-alive connection. Run
// with repetitions; the median is the figure to quote.
void BM_BridgeRoundTrip(benchmark::State& state) {
  auto bridge = fakes::FakeBridge::Start();
  if (!bridge) {
    state.SkipWithError("fake bridge did not start");
    return;
  }
  flight::Telemetry sample;
  sample.Timestamp = base::Now();
  sample.Latitude = 50.0379;
  sample.Longitude = 8.5622;
  sample.AltitudeFeet = 12500;
  sample.AircraftTitle = "Airbus A320neo";
  sample.Simulator = "msfs";
  (*bridge)->Publish(sample);
  auto client = remotesim::NewConnector((*bridge)->URL(), (*bridge)->Key());
  if (!client->Connect(base::Context::Background())) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    (*bridge)->Publish(sample);
    auto t = client->Read(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5)));
    if (!t) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_BridgeRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
