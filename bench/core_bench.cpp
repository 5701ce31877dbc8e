// The application core's hot paths: the page polls GetState every 750 ms
// and the bridge writes each copy as JSON, on a state as large as a long
// flight makes it (500 events, a list of 100 flights); queuing a telemetry
// sample after ten hours offline (7,000 queued samples), and, apart from it,
// the background write of that queue's file; merging a page of a long search
// into the flight list.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "long_flight.h"
#include "desktop/app.h"
#include "desktop/app_test_util.h"
#include "desktop/telemetry_outbox.h"
#include "support/temp_dir.h"

namespace {

using bench::fillLongFlight;
using bench::flightOption;

void BM_GetState(benchmark::State& state) {
  desktop::testing::World world;
  auto app = world.NewApp();
  {
    std::unique_lock lock(app->mu);
    fillLongFlight(app->state);
  }
  for (auto _ : state) {
    desktop::ViewState copy = app->GetState();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_GetState)->Unit(benchmark::kMicrosecond);

void BM_ViewStateEncode(benchmark::State& state) {
  desktop::testing::World world;
  auto app = world.NewApp();
  {
    std::unique_lock lock(app->mu);
    fillLongFlight(app->state);
  }
  const desktop::ViewState copy = app->GetState();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = base::json::Encode(copy);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ViewStateEncode)->Unit(benchmark::kMicrosecond);

constexpr int kQueuedSamples = 7000;  // 10 h at one sample every 5 s

flight::Telemetry sample(int i) {
  flight::Telemetry t;
  t.Timestamp = base::Time::FromCivilUTC(2026, 6, 1, 8, 0, 0).Add(std::chrono::seconds(5) * i);
  t.Latitude = 63.985 + i * 1e-4;
  t.Longitude = -22.6056 + i * 1e-4;
  t.AltitudeFeet = 35000.25;
  t.AGLFeet = 34120.5;
  t.IndicatedAirspeedKnots = 281.4;
  t.GroundSpeedKnots = 463.2;
  t.VerticalSpeedFPM = -12.5;
  t.HeadingDegrees = 121.7;
  t.EngineRunning = true;
  t.FuelPounds = 18234.6;
  t.BeaconLight = true;
  t.StrobeLight = true;
  t.AircraftTitle = "Boeing 737-800 Marvessa VA (TF-MVA)";
  t.Simulator = "X-Plane";
  return t;
}

void fill(desktop::telemetryOutbox& q) {
  for (int i = 0; i < kQueuedSamples; ++i) q.Add("8f14e45f-ceea-467f-a0e6-7e8b0d1a2c3d", "cruise", sample(i));
  q.WaitWrittenForTesting();
}

// What the flight loop pays per queued sample: the queue's own work only.
void BM_TelemetryQueueAdd(benchmark::State& state) {
  support::TempDir dir;
  desktop::telemetryOutbox q(dir / "pending-telemetry.json");
  fill(q);
  int i = kQueuedSamples;
  for (auto _ : state) {
    std::string id = q.Add("8f14e45f-ceea-467f-a0e6-7e8b0d1a2c3d", "cruise", sample(i++));
    state.PauseTiming();
    q.Ack(id);  // stay at 7,000
    state.ResumeTiming();
  }
  q.WaitWrittenForTesting();
}
BENCHMARK(BM_TelemetryQueueAdd)->Unit(benchmark::kMicrosecond);

// The background writer's share: one change until the whole file is on disk.
void BM_TelemetryQueueBackgroundWrite(benchmark::State& state) {
  support::TempDir dir;
  desktop::telemetryOutbox q(dir / "pending-telemetry.json");
  fill(q);
  int i = kQueuedSamples;
  for (auto _ : state) {
    q.Ack(q.Add("8f14e45f-ceea-467f-a0e6-7e8b0d1a2c3d", "cruise", sample(i++)));
    q.WaitWrittenForTesting();
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(dir / "pending-telemetry.json"));
}
BENCHMARK(BM_TelemetryQueueBackgroundWrite)->Unit(benchmark::kMillisecond);

// One page of a long search: 50 new flights merged into 1,000 listed. The
// appended ones are dropped after each round; dropping them is timed too.
void BM_LoadMoreMerge(benchmark::State& state) {
  std::vector<api::FlightOption> listed;
  for (int i = 0; i < 1000; ++i) listed.push_back(flightOption(i));
  std::vector<api::FlightOption> page;
  for (int i = 1000; i < 1050; ++i) page.push_back(flightOption(i));
  for (auto _ : state) {
    desktop::mergeFlightPage(listed, page);
    benchmark::DoNotOptimize(listed.data());
    listed.resize(1000);
  }
}
BENCHMARK(BM_LoadMoreMerge)->Unit(benchmark::kMicrosecond);

}  // namespace
