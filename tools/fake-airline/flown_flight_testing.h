// For the fake's tests: the synthetic flight flown through the flight core as
// the tracker's flight loop drives it, so the tests upload the very records
// the tracker makes (samples, events, the summary with its approach and
// runway parts), not hand-written imitations.
#pragma once

#include <vector>

#include "flight/event_builder.h"
#include "flight/events.h"
#include "flight/state_machine.h"
#include "support/fake_clock.h"
#include "support/synthetic_flight.h"

namespace fakeairline::testing {

struct FlownFlight {
  std::vector<flight::Telemetry> samples;  // clamped, as uploaded
  std::vector<flight::Phase> phases;       // the phase after each sample
  std::vector<flight::Event> events;
  flight::Summary summary;  // with the event counters filled
};

inline FlownFlight FlySyntheticFlight() {
  support::SyntheticFlightOptions options;
  options.samplesPerSecond = 1;
  auto generated = support::GenerateSyntheticFlight(options);
  FlownFlight out;
  if (!generated) return out;
  support::FakeClock clock;
  flight::StateMachine machine(clock);
  machine.SetDestination(generated->known.destinationLatitude, generated->known.destinationLongitude);
  machine.SetRunways(generated->known.arrivalRunways);
  machine.SetPlannedRunway(support::kSyntheticArrivalRunway);
  machine.Arm();
  flight::EventDetector detector;
  flight::Telemetry accepted;
  for (const flight::Telemetry& raw : generated->samples) {
    accepted = flight::SanitizeTelemetryForAPI(raw, accepted);
    const flight::Phase phase = machine.Update(accepted);
    out.samples.push_back(accepted);
    out.phases.push_back(phase);
    for (flight::Event& e : detector.Update(phase, accepted)) out.events.push_back(std::move(e));
  }
  out.summary = machine.Summary();
  out.summary.EventCount = static_cast<int64_t>(out.events.size());
  for (const flight::Event& e : out.events) {
    out.summary.WarningCount += e.Severity == flight::Severity::kWarning ? 1 : 0;
    out.summary.AdvisoryCount += e.Severity == flight::Severity::kAdvisory ? 1 : 0;
  }
  return out;
}

}  // namespace fakeairline::testing
