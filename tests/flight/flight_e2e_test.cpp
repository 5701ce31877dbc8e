// The flight core end to end, the way the flight loop drives it: every sample
// clamped against the last accepted one, then the phase machine, then the
// event detector with the phase the machine returned. Driven by the synthetic
// airliner flight (whose true values the generator knows) at 1 and 5 samples a
// second with and without the artefacts of real data, and by the recorded real
// flight.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "flight/event_builder.h"
#include "flight/events.h"
#include "flight/state_machine.h"
#include "support/fake_clock.h"
#include "support/geo.h"
#include "support/recorded_flight.h"
#include "support/synthetic_flight.h"

namespace {

using flight::Event;
using flight::Summary;
using flight::Telemetry;

struct CoreRun {
  std::vector<flight::Phase> phases;  // distinct phases in the order returned
  std::vector<Event> events;
  Summary summary;
};

CoreRun flyThroughCore(const std::vector<Telemetry>& samples, double destinationLat, double destinationLon,
                       const std::vector<flight::Runway>& runways) {
  support::FakeClock clock;
  flight::StateMachine machine(clock);
  machine.SetDestination(destinationLat, destinationLon);
  machine.SetRunways(runways);
  machine.Arm();
  flight::EventDetector detector;
  Telemetry accepted;  // all zero before the first sample
  CoreRun run;
  for (const Telemetry& raw : samples) {
    accepted = flight::SanitizeTelemetryForAPI(raw, accepted);
    const flight::Phase phase = machine.Update(accepted);
    if (run.phases.empty() || run.phases.back() != phase) run.phases.push_back(phase);
    for (Event& e : detector.Update(phase, accepted)) run.events.push_back(std::move(e));
  }
  run.summary = machine.Summary();
  return run;
}

std::vector<const Event*> eventsOfKind(const CoreRun& run, std::string_view kind) {
  std::vector<const Event*> out;
  for (const Event& e : run.events) {
    if (e.Kind == kind) out.push_back(&e);
  }
  return out;
}

std::vector<std::string> describe(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.Kind + ": " + e.Message);
  return out;
}

double secondsBetween(const base::Time& a, const base::Time& b) { return a.SecondsSince(b); }

// ---------------------------------------------------------------------------
// The synthetic flight.

struct SyntheticCase {
  const char* name;
  double rate;
  support::Artefacts artefacts;
};
void PrintTo(const SyntheticCase& c, std::ostream* os) { *os << c.name; }

class SyntheticFlightThroughCore : public ::testing::TestWithParam<SyntheticCase> {
 protected:
  void SetUp() override {
    support::SyntheticFlightOptions options;
    options.samplesPerSecond = GetParam().rate;
    options.artefacts = GetParam().artefacts;
    auto generated = support::GenerateSyntheticFlight(options);
    ASSERT_TRUE(generated) << generated.error().Text();
    flight_ = std::move(*generated);
    const auto& k = flight_.known;
    run_ = flyThroughCore(flight_.samples, k.destinationLatitude, k.destinationLongitude, k.arrivalRunways);
  }

  support::SyntheticFlight flight_;
  CoreRun run_;
};

TEST_P(SyntheticFlightThroughCore, PhasesRunGateToGateAndCompleteAutomatically) {
  const auto& k = flight_.known;
  EXPECT_EQ(run_.phases, k.phases);
  EXPECT_EQ(run_.summary.CompletionMode, "automatic");
  // Block-in: 15 s after the first sample standing with the brake set and the
  // engine stopped.
  EXPECT_NEAR(secondsBetween(run_.summary.BlockInAt, k.engineStoppedAt), 15.0, k.sampleIntervalSeconds + 1e-6);
  EXPECT_EQ(run_.summary.StartedAt, flight_.samples.front().Timestamp.Add(std::chrono::seconds(60)))
      << "the flight starts when the brake is released with the engine running";
}

TEST_P(SyntheticFlightThroughCore, EventsAreExactlyWhatHappened) {
  const auto& k = flight_.known;
  std::vector<std::string> expected;
  for (const auto& e : k.events) expected.push_back(e.kind + ": " + e.message);
  EXPECT_EQ(describe(run_.events), expected);

  // The same, spelled out for the rules real data trips over.
  const auto airborne = eventsOfKind(run_, "airborne");
  const auto touchdown = eventsOfKind(run_, "touchdown");
  ASSERT_EQ(airborne.size(), 1u);
  ASSERT_EQ(touchdown.size(), 1u);
  EXPECT_TRUE(eventsOfKind(run_, "hard_landing").empty());
  EXPECT_TRUE(eventsOfKind(run_, "lighting_advisory").empty());
  // Lift-off is believed after 2 s off the ground but stamped at the real
  // lift-off, with the state of that moment; the touchdown at once.
  EXPECT_EQ(airborne[0]->Timestamp, k.liftOffAt);
  ASSERT_TRUE(airborne[0]->Snapshot);
  EXPECT_FALSE(airborne[0]->Snapshot->OnGround);
  EXPECT_TRUE(airborne[0]->Snapshot->GearDown);
  EXPECT_EQ(touchdown[0]->Timestamp, k.touchdownAt);

  const auto flaps = eventsOfKind(run_, "flaps");
  ASSERT_EQ(flaps.size(), k.flapSelections.size());
  for (size_t i = 0; i < flaps.size(); ++i) {
    const auto& sel = k.flapSelections[i];
    EXPECT_EQ(flaps[i]->Message, "Flaps " + std::to_string(sel.fromPercent) + "% to " +
                                     std::to_string(sel.toPercent) + "%");
    // Reported once the surface has settled: after the lever moved, within
    // the travel time plus the detector's 1 s hold.
    const double delay = secondsBetween(flaps[i]->Timestamp, sel.at);
    EXPECT_GE(delay, 0.0) << flaps[i]->Message;
    EXPECT_LE(delay, 100.0 / 16 + 1.0 + 2 * k.sampleIntervalSeconds) << flaps[i]->Message;
  }
}

TEST_P(SyntheticFlightThroughCore, TouchdownFiguresMatchTheFlight) {
  const auto& k = flight_.known;
  const Summary& s = run_.summary;
  EXPECT_NEAR(secondsBetween(s.LandedAt, k.touchdownAt), 0.0, k.sampleIntervalSeconds + 1e-6);
  EXPECT_EQ(s.BounceCount, 0);
  EXPECT_NEAR(s.LandingRateFPM, k.touchdownRateFPM, 3.0);
  EXPECT_NEAR(s.TouchdownIASKnots, k.touchdownIASKnots, 1.0);
  EXPECT_TRUE(s.TouchdownGearDown);
  EXPECT_TRUE(s.TouchdownLandingLight);
  EXPECT_NEAR(s.TouchdownDistanceNM, k.touchdownDistanceToDestinationNM, 0.01);
  // Takeoff starts with the first sample off the ground above 40 kt, the
  // flicker on the takeoff roll when there is one; the lift-off time is the
  // real one either way.
  EXPECT_EQ(s.AirborneAt, k.liftOffAt);
  EXPECT_NEAR(s.MaxAltitudeFeet - k.cruiseAltitudeFeet, flight_.samples.front().AGLFeet, 1.0);
}

TEST_P(SyntheticFlightThroughCore, RunwayAnalysisFindsTheTouchdownPoint) {
  const auto& k = flight_.known;
  ASSERT_TRUE(run_.summary.RunwayAnalysis.has_value());
  const flight::RunwayAnalysis& a = *run_.summary.RunwayAnalysis;
  EXPECT_EQ(a.RunwayIdent, k.arrivalRunwayIdent);
  // The core measures in a flat frame at the threshold; a few feet is the
  // difference to exact spherical geometry over 2000 ft.
  EXPECT_NEAR(a.DistanceAlongFeet, k.touchdownDistanceAlongFeet, 5.0);
  EXPECT_NEAR(a.CenterlineOffsetFeet, k.touchdownCenterlineOffsetFeet, 3.0);
  EXPECT_GT(a.CenterlineOffsetFeet, 0) << "the approach was flown right of the centre line";
  EXPECT_NEAR(a.RunwayRemainingFeet, k.arrivalRunway.LengthFeet - k.touchdownDistanceAlongFeet, 5.0);
  EXPECT_LT(a.HeadingErrorDegrees, 1.0);
  EXPECT_EQ(a.Status, "on_runway");
  EXPECT_TRUE(a.TouchdownZone);
  EXPECT_FALSE(a.BeforeThreshold);
  EXPECT_FALSE(a.PastRunwayEnd);
  EXPECT_FALSE(a.RunwayMismatch);
}

TEST_P(SyntheticFlightThroughCore, StabilisedApproachIsRatedStable) {
  const Summary& s = run_.summary;
  for (const auto* checkpoint : {&s.Approach1000, &s.Approach500, &s.Approach100}) {
    ASSERT_TRUE(checkpoint->has_value());
    const flight::ApproachCheckpoint& c = **checkpoint;
    EXPECT_EQ(c.Status, "stable") << c.TargetAGLFeet << " ft";
    EXPECT_TRUE(c.Issues.empty()) << c.TargetAGLFeet << " ft: " << (c.Issues.empty() ? "" : c.Issues[0]);
    EXPECT_LE(c.AGLFeet, static_cast<double>(c.TargetAGLFeet));
    // Captured on the way down, not on the climb out.
    EXPECT_GT(c.CapturedAt, s.AirborneAt.Add(std::chrono::minutes(10)));
  }
  EXPECT_EQ(s.ApproachOverall, "stable");
}

TEST_P(SyntheticFlightThroughCore, FuelAndDistanceAddUp) {
  const auto& k = flight_.known;
  const Summary& s = run_.summary;
  EXPECT_DOUBLE_EQ(s.StartFuelPounds, k.fuelAtBrakeReleasePounds);
  EXPECT_DOUBLE_EQ(s.EndFuelPounds, k.fuelAtEngineStopPounds);
  EXPECT_NEAR(s.FuelUsedPounds, k.fuelAtBrakeReleasePounds - k.fuelAtEngineStopPounds, 1e-6);
  EXPECT_GT(s.FuelUsedPounds, 1000);
  EXPECT_NEAR(s.DistanceFlownNM, k.distanceFlownNM, 0.005 * k.distanceFlownNM);
}

// The events in the order a timeline shows them: by time, equal times in the
// order they were made.
std::vector<std::string> describeByTime(std::vector<Event> events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.Timestamp < b.Timestamp; });
  return describe(events);
}

TEST(SyntheticFlightThroughCoreFaster, LiftOffComesBeforeTheGearAtAnySpeed) {
  // A replay faster than real time stamps its samples with the wall clock, so
  // the lift-off's 2 s confirmation spans 24 s of flight at 12x, long after
  // the gear came up 5 s into the climb.
  support::SyntheticFlightOptions options;
  options.samplesPerSecond = 5;
  auto generated = support::GenerateSyntheticFlight(options);
  ASSERT_TRUE(generated) << generated.error().Text();
  const auto& k = generated->known;
  for (double speed : {1.0, 12.0}) {
    SCOPED_TRACE(::testing::Message() << speed << "x");
    const base::Time start = generated->samples.front().Timestamp;
    auto wall = [&](const base::Time& t) {
      return start.Add(std::chrono::nanoseconds(std::llround(t.SecondsSince(start) / speed * 1e9)));
    };
    std::vector<Telemetry> samples = generated->samples;
    for (Telemetry& t : samples) t.Timestamp = wall(t.Timestamp);
    const CoreRun run = flyThroughCore(samples, k.destinationLatitude, k.destinationLongitude, k.arrivalRunways);
    const auto airborne = eventsOfKind(run, "airborne");
    ASSERT_EQ(airborne.size(), 1u);
    EXPECT_EQ(airborne[0]->Timestamp, wall(k.liftOffAt));
    const std::vector<std::string> timeline = describeByTime(run.events);
    const auto at = [&](const std::string& what) {
      return std::find(timeline.begin(), timeline.end(), what) - timeline.begin();
    };
    EXPECT_LT(at("airborne: Airborne"), at("gear: Gear up")) << ::testing::PrintToString(timeline);
    EXPECT_LT(at("flaps: Flaps 0% to 15%"), at("airborne: Airborne")) << ::testing::PrintToString(timeline);
  }
}

INSTANTIATE_TEST_SUITE_P(
    RatesAndArtefacts, SyntheticFlightThroughCore,
    ::testing::Values(SyntheticCase{"1Hz_clean", 1, support::Artefacts::None()},
                      SyntheticCase{"5Hz_clean", 5, support::Artefacts::None()},
                      SyntheticCase{"1Hz_all_artefacts", 1, support::Artefacts::All()},
                      SyntheticCase{"5Hz_all_artefacts", 5, support::Artefacts::All()},
                      SyntheticCase{"1Hz_flicker", 1, {.onGroundFlicker = true}},
                      SyntheticCase{"5Hz_flicker", 5, {.onGroundFlicker = true}},
                      SyntheticCase{"1Hz_moving_flaps", 1, {.movingFlaps = true}},
                      SyntheticCase{"5Hz_moving_flaps", 5, {.movingFlaps = true}},
                      SyntheticCase{"1Hz_height_on_wheels", 1, {.heightOnWheels = true}},
                      SyntheticCase{"5Hz_height_on_wheels", 5, {.heightOnWheels = true}}),
    [](const ::testing::TestParamInfo<SyntheticCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The recorded real flight: a circuit at BIKF runway 28.

class RecordedFlightThroughCore : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    auto samples = support::LoadRecordedFlight(support::RecordedFlightPath(GetParam()), options_);
    ASSERT_TRUE(samples) << samples.error().Text();
    samples_ = std::move(*samples);
    const auto& f = support::RecordedFlightKnown();
    // The flight ends 0.4 NM from the runway 28 threshold, well inside the
    // block-in radius.
    run_ = flyThroughCore(samples_, f.runway28.Latitude, f.runway28.Longitude, {f.runway28, f.runway10});
  }

  base::Time at(double seconds) const {
    return options_.start.Add(std::chrono::nanoseconds(std::llround(seconds * 1e9)));
  }
  double secondsOf(const base::Time& t) const { return t.SecondsSince(options_.start); }
  double interval() const { return 1.0 / GetParam(); }

  // The first row at or after `seconds` that is on the ground.
  const Telemetry* firstOnGroundFrom(double seconds) const {
    for (const Telemetry& t : samples_) {
      if (t.Timestamp >= at(seconds) && t.OnGround) return &t;
    }
    return nullptr;
  }

  support::RecordedFlightOptions options_;
  std::vector<Telemetry> samples_;
  CoreRun run_;
};

TEST_P(RecordedFlightThroughCore, OneLiftOffAndOneTouchdownDespiteTheFlicker) {
  const auto& f = support::RecordedFlightKnown();
  const auto airborne = eventsOfKind(run_, "airborne");
  const auto touchdown = eventsOfKind(run_, "touchdown");
  ASSERT_EQ(airborne.size(), 1u) << ::testing::PrintToString(describe(run_.events));
  ASSERT_EQ(touchdown.size(), 1u) << ::testing::PrintToString(describe(run_.events));
  EXPECT_TRUE(eventsOfKind(run_, "hard_landing").empty());
  // The wheel chatter after the first contact is no bounce.
  EXPECT_EQ(run_.summary.BounceCount, 0);
  // The lift-off time is the real one (the first row of the run at 1 Hz),
  // not the flicker's, and so are the times counted from it; the event,
  // believed 2 s later, is stamped with it and shows that row.
  const Summary& s = run_.summary;
  const double liftOff = GetParam() == 5 ? f.liftOffSeconds : 144.0;
  EXPECT_NEAR(secondsOf(airborne[0]->Timestamp), liftOff, 1e-6);
  ASSERT_TRUE(airborne[0]->Snapshot);
  EXPECT_FALSE(airborne[0]->Snapshot->OnGround);
  EXPECT_LT(airborne[0]->Snapshot->AGLFeet, 20);
  // Only what happened at the holding point comes before it in time.
  for (const std::string& e : describeByTime(run_.events)) {
    if (e == "airborne: Airborne") break;
    EXPECT_TRUE(e.starts_with("parking_brake") || e.starts_with("engine")) << e;
  }
  EXPECT_NEAR(secondsOf(s.AirborneAt), liftOff, 1e-6);
  EXPECT_EQ(s.TaxiOutSeconds, static_cast<int64_t>(std::floor(liftOff - secondsOf(s.StartedAt))));
  EXPECT_EQ(s.AirborneSeconds, static_cast<int64_t>(std::floor(secondsOf(s.LandedAt) - liftOff)));
}

TEST_P(RecordedFlightThroughCore, TouchdownTimeRateAndSpeed) {
  const auto& f = support::RecordedFlightKnown();
  const Summary& s = run_.summary;
  // The touchdown is the first on-ground row after the real contact. At 5 Hz
  // that is the contact itself (1036.8 s). The 1 Hz rows at 1037.0 and 1038.0
  // s fall into the wheel chatter with the flag off, so the first on-ground
  // row there is 1039.0 s: no reading of the flag can do better.
  const Telemetry* contact = firstOnGroundFrom(f.touchdownSeconds);
  ASSERT_NE(contact, nullptr);
  EXPECT_EQ(s.LandedAt, contact->Timestamp);
  EXPECT_NEAR(secondsOf(s.LandedAt), f.touchdownSeconds, GetParam() == 5 ? 0.2 + 1e-6 : 2.2 + 1e-6);
  // "About -200 fpm": the rows in the last second before contact read -193 to
  // -200 fpm and the 1 Hz row at 1036.0 s -198 fpm, so 10 fpm either way
  // holds every honest reading and excludes the levelled rows on the wheels
  // (-40 fpm at contact, then -20 to +34 fpm).
  EXPECT_NEAR(s.LandingRateFPM, f.touchdownRateFPM, 10.0);
  const auto touchdown = eventsOfKind(run_, "touchdown");
  ASSERT_EQ(touchdown.size(), 1u);
  EXPECT_EQ(touchdown[0]->Message, fmt::format("Touchdown: {:.0f} fpm", s.LandingRateFPM));
  // 59 kt indicated at contact; the rows before it read 59.2 to 60.0 kt.
  EXPECT_NEAR(s.TouchdownIASKnots, f.touchdownIASKnots, 1.5);
}

TEST_P(RecordedFlightThroughCore, RunwayAnalysisAgainstRunway28) {
  const auto& f = support::RecordedFlightKnown();
  ASSERT_TRUE(run_.summary.RunwayAnalysis.has_value());
  const flight::RunwayAnalysis& a = *run_.summary.RunwayAnalysis;
  EXPECT_EQ(a.RunwayIdent, "28");
  EXPECT_EQ(a.Status, "on_runway");
  EXPECT_TRUE(a.TouchdownZone);
  EXPECT_LT(a.CenterlineOffsetFeet, 0) << "the touchdown was left of the centre line";
  // Against exact geometry of the row the core judged.
  const Telemetry* contact = firstOnGroundFrom(f.touchdownSeconds);
  ASSERT_NE(contact, nullptr);
  const auto exact = support::geo::OffsetFromRunway(f.runway28, {contact->Latitude, contact->Longitude});
  EXPECT_NEAR(a.DistanceAlongFeet, exact.alongFeet, 3.0);
  EXPECT_NEAR(a.CenterlineOffsetFeet, exact.crossFeet, 1.0);
  if (GetParam() == 5) {
    // What the simulator said: 400 m past the threshold, 1.5 m left, both
    // rounded (to 5 m and 0.5 m).
    EXPECT_NEAR(a.DistanceAlongFeet, f.touchdownAlongFeet, 5 * support::geo::kFeetPerMetre);
    EXPECT_NEAR(a.CenterlineOffsetFeet, f.touchdownCenterlineOffsetFeet, 0.5 * support::geo::kFeetPerMetre);
  }
}

TEST_P(RecordedFlightThroughCore, FlapsPauseAndCompletion) {
  const auto& f = support::RecordedFlightKnown();
  const auto flaps = eventsOfKind(run_, "flaps");
  ASSERT_EQ(flaps.size(), f.flapSelections.size()) << ::testing::PrintToString(describe(run_.events));
  for (size_t i = 0; i < flaps.size(); ++i) {
    const auto& sel = f.flapSelections[i];
    EXPECT_EQ(flaps[i]->Message, "Flaps " + std::to_string(sel.fromDetent) + "% to " +
                                     std::to_string(sel.toDetent) + "%");
    // Once the surface has stopped and held for a second.
    EXPECT_GE(secondsOf(flaps[i]->Timestamp), sel.toSeconds - 1e-6) << flaps[i]->Message;
    EXPECT_LE(secondsOf(flaps[i]->Timestamp), sel.toSeconds + 1.0 + 2 * interval() + 1e-6) << flaps[i]->Message;
  }

  const auto pause = eventsOfKind(run_, "pause");
  ASSERT_EQ(pause.size(), 1u);
  EXPECT_EQ(pause[0]->Message, "Simulator pause detected");
  EXPECT_EQ(pause[0]->Severity, flight::Severity::kWarning);
  EXPECT_GE(secondsOf(pause[0]->Timestamp), f.pauseStartSeconds - 1e-6);
  EXPECT_LE(secondsOf(pause[0]->Timestamp), f.pauseStartSeconds + interval() + 1e-6);

  // A circuit never reaches a cruise above 10,000 ft, so the descent from
  // the level leg leads from the climb straight into the approach; touching
  // down below 60 kt moves on to taxi-in within the same update, so "landing"
  // is never returned.
  EXPECT_EQ(run_.phases, (std::vector<flight::Phase>{flight::Phase::kArmed, flight::Phase::kPushback,
                                                     flight::Phase::kTaxiOut, flight::Phase::kTakeoff,
                                                     flight::Phase::kClimb, flight::Phase::kApproach,
                                                     flight::Phase::kTaxiIn, flight::Phase::kReview}));
  EXPECT_EQ(run_.summary.CompletionMode, "automatic");
  // Engine off at 1065.0 s, then 15 s standing.
  EXPECT_NEAR(secondsOf(run_.summary.BlockInAt), f.engineOffSeconds + 15.0, interval() + 1e-6);
}

INSTANTIATE_TEST_SUITE_P(FiveAndOneHertz, RecordedFlightThroughCore, ::testing::Values(5, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Hz";
                         });

}  // namespace
