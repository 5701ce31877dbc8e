// The application core's hot paths: the page polls GetState every 750 ms
// and the bridge writes each copy as JSON, on a state as large as a long
// flight makes it (500 events, a list of 100 flights); queuing a telemetry
// sample after ten hours offline (7,000 queued samples), and, apart from it,
// the background write of that queue's file; merging a page of a long search
// into the flight list; one sample through the flight loop's locked round.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "desktop/app.h"
#include "desktop/app_test_util.h"
#include "desktop/telemetry_outbox.h"
#include "support/synthetic_flight.h"
#include "support/temp_dir.h"

namespace {

api::FlightOption flightOption(int i) {
  api::FlightOption f;
  f.ID = std::to_string(10000 + i);
  f.BidID = std::to_string(500 + i);
  f.Callsign = "MVA" + std::to_string(100 + i);
  f.FlightNumber = std::to_string(100 + i);
  f.AirlineICAO = "MVA";
  f.Departure = "EDDF";
  f.DepartureName = "Frankfurt am Main";
  f.DepartureLatitude = 50.0333;
  f.DepartureLongitude = 8.5706;
  f.Arrival = "EGLL";
  f.ArrivalName = "London Heathrow";
  f.ArrivalLatitude = 51.4706;
  f.ArrivalLongitude = -0.4619;
  f.Alternate = "EGKK";
  f.Aircraft = "A320";
  f.AircraftID = std::to_string(7 + i);
  f.AircraftType = "A320";
  f.AircraftName = "Airbus A320-200";
  f.Route = "OBOKA UZ29 TORNU DCT HAZEL";
  f.FlightTimeMinutes = 95;
  f.DistanceNM = 354.2;
  return f;
}

flight::Event event(int i) {
  flight::Event e;
  e.ID = "1780318800" + std::to_string(i) + "-lights-" + std::to_string(i);
  e.Kind = "landing_light";
  e.Message = "Landing lights switched on";
  e.Severity = "info";
  e.Timestamp = base::Time::FromUnixMilli(1780318800000 + i * 1000);
  e.Phase = "climb";
  flight::EventSnapshot s;
  s.Latitude = 50.1 + i * 0.001;
  s.Longitude = 8.6 - i * 0.001;
  s.AltitudeFeet = 12000 + i;
  s.AGLFeet = 11500 + i;
  s.IndicatedAirspeedKnots = 250;
  s.GroundSpeedKnots = 280.5;
  s.VerticalSpeedFPM = 1800;
  s.FuelPounds = 12000.25;
  s.FlapsPercent = 0;
  e.Snapshot = s;
  return e;
}

void fillLongFlight(desktop::ViewState& s) {
  for (int i = 0; i < 100; ++i) s.Flights.push_back(flightOption(i));
  for (int i = 0; i < 500; ++i) s.Events.push_back(event(i));
  s.Selected = flightOption(0);
  s.Phase = "cruise";
  s.SessionUUID = "9b2f6c1e-53aa-4c1f-9d0e-3c71f6a2b804";
}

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

// The flight loop's work under the App lock for one sample of a source at
// 5 Hz: clamping, phase machine, event detector, view state, queueing (one
// sample in 25, memory-only queues) and the publish step. The synthetic
// flight is flown over and over, each time as a new flight.
void BM_FlightLoopRound(benchmark::State& state) {
  desktop::testing::World world;
  world.dataFolder = false;
  auto app = world.NewApp();
  auto generated = support::GenerateSyntheticFlight({.samplesPerSecond = 5});
  if (!generated) {
    state.SkipWithError(generated.error().Text().c_str());
    return;
  }
  const std::vector<flight::Telemetry>& samples = generated->samples;
  int flights = 0;
  desktop::App::FlightLoop loop;
  std::optional<std::chrono::steady_clock::time_point> queuedAt;
  const auto newFlight = [&] {
    std::unique_lock lock(app->mu);
    if (!app->state.SessionUUID.empty()) {
      app->eventOutbox->ResetSession(app->state.SessionUUID);
      app->telemetryOutbox->ResetSession(app->state.SessionUUID);
    }
    const desktop::App::FlightRun run = app->beginFlightRunLocked();
    app->flight = std::make_unique<flight::StateMachine>(world.clock);
    app->flight->SetDestination(generated->known.destinationLatitude, generated->known.destinationLongitude);
    app->flight->SetRunways(generated->known.arrivalRunways);
    app->flight->Arm();
    app->detector = std::make_unique<flight::EventDetector>();
    app->state.Events.clear();
    app->state.Selected.Callsign = "MVA100";
    app->state.SessionUUID = "session-" + std::to_string(++flights);
    app->latest = {};
    loop = {.generation = run.generation, .sourceName = "X-Plane", .bridge = nullptr};
    queuedAt.reset();
  };
  newFlight();
  size_t next = 0;
  for (auto _ : state) {
    world.clock.Advance(std::chrono::milliseconds(200));
    std::unique_lock lock(app->mu);
    std::optional<desktop::App::SampleRound> round = app->recordSampleLocked(loop, samples[next], queuedAt);
    lock.unlock();
    benchmark::DoNotOptimize(round);
    if (++next == samples.size() || round->phase == flight::phase::kReview) {
      state.PauseTiming();
      next = 0;
      newFlight();
      state.ResumeTiming();
    }
  }
  state.counters["flights"] = flights;
}
BENCHMARK(BM_FlightLoopRound)->Unit(benchmark::kMicrosecond);

}  // namespace
