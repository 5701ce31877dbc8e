// The flight's durations and time rules against a wall clock that steps: the
// phase machine and the event detector measure on the samples' monotonic
// stamps, and a restored flight carries the ages of its marks across the
// restart.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "flight/events.h"
#include "flight/state_machine.h"
#include "support/synthetic_flight.h"

namespace flight::steppedclock {
namespace {

using namespace std::chrono_literals;

const support::SyntheticFlight& syntheticFlight() {
  static const support::SyntheticFlight flight = [] {
    support::SyntheticFlightOptions o;
    o.samplesPerSecond = 1;
    o.artefacts = support::Artefacts::All();
    auto f = support::GenerateSyntheticFlight(o);
    EXPECT_TRUE(f) << f.error().Text();
    return f ? std::move(*f) : support::SyntheticFlight{};
  }();
  return flight;
}

// The sample as the flight loop hands it on: its monotonic stamp counts the
// flight's own time from origin, its wall-clock time is moved by the step.
Telemetry received(size_t i, base::SteadyTime origin, base::Duration wallStep) {
  const auto& samples = syntheticFlight().samples;
  Telemetry t = samples[i];
  t.SteadyStamp = origin + std::chrono::duration_cast<base::SteadyTime::duration>(
                               t.Timestamp.Sub(samples.front().Timestamp));
  t.Timestamp = t.Timestamp.Add(wallStep);
  return t;
}

StateMachine newMachine() {
  const support::SyntheticFlightKnown& known = syntheticFlight().known;
  StateMachine m;
  m.SetDestination(known.destinationLatitude, known.destinationLongitude);
  m.SetRunways(known.arrivalRunways);
  return m;
}

// What a run made of the flight: the phase after every sample, the events
// (kind and message; their times are wall-clock stamps) and the summary.
struct Recorded {
  std::vector<Phase> phases;
  std::vector<std::string> events;
  Summary summary;
};

void fly(StateMachine& m, EventDetector& d, size_t from, size_t to, base::SteadyTime origin, size_t stepAt,
         base::Duration step, Recorded& run) {
  for (size_t i = from; i < to; ++i) {
    const Telemetry t = received(i, origin, i >= stepAt ? step : base::Duration::zero());
    const Phase phase = m.Update(t);
    run.phases.push_back(phase);
    for (const Event& e : d.Update(phase, t)) run.events.push_back(std::string(e.Kind) + ": " + e.Message);
  }
  run.summary = m.Summary();
}

Recorded flyWhole(size_t stepAt, base::Duration step) {
  StateMachine m = newMachine();
  m.Arm();
  EventDetector d;
  Recorded run;
  fly(m, d, 0, syntheticFlight().samples.size(), base::SteadyTime{} + 1000h, stepAt, step, run);
  return run;
}

size_t firstIndexOf(const Recorded& run, Phase phase) {
  for (size_t i = 0; i < run.phases.size(); ++i) {
    if (run.phases[i] == phase) return i;
  }
  ADD_FAILURE() << "the flight never reached " << base::EnumText(phase);
  return 0;
}

size_t indexAt(const base::Time& t) {
  const auto& samples = syntheticFlight().samples;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].Timestamp == t) return i;
  }
  ADD_FAILURE() << "no sample at " << t.FormatRFC3339();
  return 0;
}

void expectDurations(const Summary& got, const Summary& want) {
  EXPECT_EQ(got.FlightSeconds, want.FlightSeconds);
  EXPECT_EQ(got.AirborneSeconds, want.AirborneSeconds);
  EXPECT_EQ(got.TaxiOutSeconds, want.TaxiOutSeconds);
  EXPECT_EQ(got.TaxiInSeconds, want.TaxiInSeconds);
}

TEST(FlightClockTest, AWallClockStepMovesNoDurationAndNoTimeRule) {
  const Recorded reference = flyWhole(0, base::Duration::zero());
  ASSERT_EQ(reference.phases.back(), Phase::kReview);
  ASSERT_GT(reference.summary.FlightSeconds, 0);
  ASSERT_GT(reference.summary.AirborneSeconds, 0);

  const support::SyntheticFlightKnown& known = syntheticFlight().known;
  const size_t liftOff = indexAt(known.liftOffAt);
  const size_t cruise = firstIndexOf(reference, Phase::kCruise);
  const size_t touchdown = indexAt(known.touchdownAt);
  const size_t review = firstIndexOf(reference, Phase::kReview);
  struct Case {
    const char* where;
    size_t at;
  };
  // Each step lands inside one of the time rules: the lift-off
  // confirmation, the level window before the cruise, the cruise itself,
  // the bounce window and the wait at the stand.
  const std::vector<Case> places = {
      {"in the lift-off confirmation", liftOff + 1},
      {"in the level window before the cruise", cruise - 30},
      {"in the cruise", cruise + 60},
      {"right after the touchdown", touchdown + 1},
      {"in the wait at the stand", review - 5},
  };
  for (const Case& c : places) {
    for (const base::Duration step : {base::Duration(-1h), base::Duration(1h), base::Duration(-10s),
                                      base::Duration(90s)}) {
      SCOPED_TRACE(std::string(c.where) + ", step " + std::to_string(step.count() / 1'000'000'000) + " s");
      const Recorded stepped = flyWhole(c.at, step);
      EXPECT_EQ(stepped.phases, reference.phases);
      EXPECT_EQ(stepped.events, reference.events);
      expectDurations(stepped.summary, reference.summary);
      EXPECT_DOUBLE_EQ(stepped.summary.DistanceFlownNM, reference.summary.DistanceFlownNM);
      EXPECT_EQ(stepped.summary.BounceCount, reference.summary.BounceCount);
      // The times shown stay the wall clock's.
      EXPECT_EQ(stepped.summary.BlockInAt, reference.summary.BlockInAt.Add(step));
    }
  }
}

TEST(FlightClockTest, DurationsMeasuredOnTheSampleTimesAreNeverNegative) {
  // Samples without monotonic stamps (read back from a file): a wall clock
  // set back an hour in the cruise leaves the lift-off later than the
  // completion, which counts as no time at all.
  StateMachine m = newMachine();
  m.Arm();
  const auto& samples = syntheticFlight().samples;
  bool cruised = false;
  for (const Telemetry& sample : samples) {
    Telemetry t = sample;
    if (cruised) t.Timestamp = t.Timestamp.Add(-24h);
    cruised = m.Update(t) == Phase::kCruise || cruised;
  }
  ASSERT_EQ(m.Phase(), Phase::kReview);
  const Summary s = m.Summary();
  EXPECT_EQ(s.FlightSeconds, 0);
  EXPECT_EQ(s.AirborneSeconds, 0);
  EXPECT_GT(s.TaxiOutSeconds, 0);
  EXPECT_GT(s.TaxiInSeconds, 0);
}

// A restart in the cruise: the record holds the summary, the last sample
// (without its monotonic stamp, which means nothing to the next run) and,
// from this build on, the ages of the marks. The next run's monotonic clock
// starts elsewhere, and the flight goes on 30 s later.
TEST(FlightClockTest, ARestartCarriesTheAgesOfTheMarks) {
  const Recorded reference = flyWhole(0, base::Duration::zero());
  const size_t restartAfter = firstIndexOf(reference, Phase::kCruise) + 20;
  const size_t resumeAt = restartAfter + 31;
  struct Case {
    const char* name;
    bool carriesAges;
    size_t stepAt;  // a sample index; the wall clock steps before it
    base::Duration step;
    int64_t secondsOff;  // flight and airborne time against the reference
  };
  const size_t inTheCruise = resumeAt + 10;
  for (const Case& c : std::vector<Case>{
           {"ages carried", true, 0, base::Duration::zero(), 0},
           {"ages carried, clock set back after the restart", true, inTheCruise, base::Duration(-1h), 0},
           {"ages carried, clock set ahead after the restart", true, inTheCruise, base::Duration(1h), 0},
           // The time the program was closed can only be taken from the
           // wall clock: set back meanwhile, it counts as none.
           {"ages carried, clock set back while closed", true, resumeAt, base::Duration(-1h), -31},
           // A record of an older build: the marks are measured on their times.
           {"no ages", false, 0, base::Duration::zero(), 0},
           {"no ages, clock set ahead after the restart", false, inTheCruise, base::Duration(1h), 3600},
       }) {
    SCOPED_TRACE(c.name);
    StateMachine before = newMachine();
    before.Arm();
    EventDetector d;
    Recorded first;
    fly(before, d, 0, restartAfter + 1, base::SteadyTime{} + 1000h, 0, base::Duration::zero(), first);

    auto summary = base::json::Decode<Summary>(base::json::Encode(before.Summary()));
    auto ages = base::json::Decode<MarkAges>(base::json::Encode(before.MarkAgesAtLastSample()));
    ASSERT_TRUE(summary && ages);
    ASSERT_TRUE(ages->StartedMS && ages->AirborneMS);
    EXPECT_FALSE(ages->LandedMS);
    Telemetry last = received(restartAfter, base::SteadyTime{}, base::Duration::zero());
    last.SteadyStamp.reset();

    StateMachine after = newMachine();
    ASSERT_TRUE(after.RestoreForRecovery(Phase::kCruise, *summary, last));
    if (c.carriesAges) after.ResumeMarkAges(*ages);
    Recorded second;
    fly(after, d, resumeAt, syntheticFlight().samples.size(), base::SteadyTime{} + 3h, c.stepAt, c.step, second);
    ASSERT_EQ(after.Phase(), Phase::kReview);
    EXPECT_EQ(second.summary.FlightSeconds, reference.summary.FlightSeconds + c.secondsOff);
    EXPECT_EQ(second.summary.AirborneSeconds, reference.summary.AirborneSeconds + c.secondsOff);
    EXPECT_EQ(second.summary.TaxiOutSeconds, reference.summary.TaxiOutSeconds);
    EXPECT_EQ(second.summary.TaxiInSeconds, reference.summary.TaxiInSeconds);
  }
}

TEST(FlightClockTest, AgesAreTakenAtTheLastSampleAndLeftOutForMarksNotSet) {
  StateMachine m = newMachine();
  EXPECT_EQ(m.MarkAgesAtLastSample(), MarkAges{});
  m.Arm();
  EventDetector d;
  Recorded run;
  const size_t liftOff = indexAt(syntheticFlight().known.liftOffAt);
  fly(m, d, 0, liftOff + 10, base::SteadyTime{} + 1000h, liftOff + 5, base::Duration(-1h), run);
  const Summary s = m.Summary();
  const MarkAges ages = m.MarkAgesAtLastSample();
  ASSERT_TRUE(ages.StartedMS && ages.AirborneMS);
  EXPECT_FALSE(ages.LandedMS);
  // On the flight's own time, the step of the wall clock left out.
  const auto& samples = syntheticFlight().samples;
  EXPECT_EQ(*ages.StartedMS, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 samples[liftOff + 9].Timestamp.Sub(s.StartedAt)).count());
  EXPECT_EQ(*ages.AirborneMS, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  samples[liftOff + 9].Timestamp.Sub(s.AirborneAt)).count());
  EXPECT_EQ(base::json::Encode(MarkAges{.StartedMS = 1500, .AirborneMS = std::nullopt, .LandedMS = std::nullopt}), R"({"started_ms":1500})");
}

}  // namespace
}  // namespace flight::steppedclock
