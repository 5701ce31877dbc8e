// The simulator sources' hot paths.
#include <benchmark/benchmark.h>

#include <bit>
#include <string>

#include "base/clock.h"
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
    flight::Telemetry sample = xplane::normalize(latest, clock.Now());
    benchmark::DoNotOptimize(sample);
  }
}
BENCHMARK(BM_XPlaneDecode);

}  // namespace
