// The per-sample cost of the flight core and of the telemetry JSON.
//
// BM_CoreUpdate: one sample through the clamp, the phase machine and the
// event detector, cycling over the 5 Hz synthetic flight with every artefact
// of real data. At the end of the flight the machine and detector are made
// anew, once per ~14,000 samples, so the restart costs nothing measurable.
// BM_TelemetryJSON: one sample encoded and decoded again.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "flight/event_builder.h"
#include "flight/events.h"
#include "flight/state_machine.h"
#include "support/fake_clock.h"
#include "support/synthetic_flight.h"

namespace {

const support::SyntheticFlight& flightAtFiveHertz() {
  static const support::SyntheticFlight flight = [] {
    support::SyntheticFlightOptions options;
    options.samplesPerSecond = 5;
    options.artefacts = support::Artefacts::All();
    auto generated = support::GenerateSyntheticFlight(options);
    return generated ? std::move(*generated) : support::SyntheticFlight{};
  }();
  return flight;
}

struct Core {
  explicit Core(const support::SyntheticFlightKnown& known, const base::Clock& clock) : machine(clock) {
    machine.SetDestination(known.destinationLatitude, known.destinationLongitude);
    machine.SetRunways(known.arrivalRunways);
    machine.Arm();
  }
  flight::StateMachine machine;
  flight::EventDetector detector;
  flight::Telemetry accepted;
};

void BM_CoreUpdate(benchmark::State& state) {
  const auto& flight = flightAtFiveHertz();
  if (flight.samples.empty()) {
    state.SkipWithError("the synthetic flight could not be generated");
    return;
  }
  support::FakeClock clock;
  auto core = std::make_unique<Core>(flight.known, clock);
  size_t next = 0;
  size_t events = 0;
  size_t flights = 0;
  for (auto _ : state) {
    if (next == flight.samples.size()) {
      core = std::make_unique<Core>(flight.known, clock);
      next = 0;
      ++flights;
    }
    core->accepted = flight::SanitizeTelemetryForAPI(flight.samples[next++], core->accepted);
    const flight::Phase& phase = core->machine.Update(core->accepted);
    auto out = core->detector.Update(phase, core->accepted);
    events += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Events per sample, and how many whole flights the run went through.
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
  state.counters["flights"] = benchmark::Counter(static_cast<double>(flights));
}
BENCHMARK(BM_CoreUpdate);

void BM_TelemetryJSON(benchmark::State& state) {
  const auto& flight = flightAtFiveHertz();
  if (flight.samples.empty()) {
    state.SkipWithError("the synthetic flight could not be generated");
    return;
  }
  // A sample in the climb: every number non-trivial, title and simulator set.
  const flight::Telemetry sample = flight.samples[flight.samples.size() / 4];
  size_t bytes = 0;
  for (auto _ : state) {
    base::json::Value value = sample;
    const std::string text = base::json::Dump(value);
    auto decoded = base::json::Decode<flight::Telemetry>(text);
    if (!decoded) {
      state.SkipWithError(decoded.error().Text().c_str());
      break;
    }
    bytes += text.size();
    benchmark::DoNotOptimize(decoded->Latitude);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TelemetryJSON);

}  // namespace
