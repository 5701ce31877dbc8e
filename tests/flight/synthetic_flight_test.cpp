// The synthetic flight generator and its geometry: options, determinism,
// kinematics, the flown profile, the artefacts and the fixture airports.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/geo.h"
#include "support/synthetic_flight.h"

namespace {

using flight::Telemetry;
using support::Artefacts;
using support::GenerateSyntheticFlight;
using support::SyntheticFlight;
using support::SyntheticFlightOptions;
namespace geo = support::geo;

SyntheticFlight generate(double rate, Artefacts artefacts = Artefacts::None()) {
  SyntheticFlightOptions o;
  o.samplesPerSecond = rate;
  o.artefacts = artefacts;
  auto f = GenerateSyntheticFlight(o);
  EXPECT_TRUE(f) << f.error().Text();
  return f ? std::move(*f) : SyntheticFlight{};
}

double secondsFromStart(const SyntheticFlight& f, const base::Time& t) {
  return t.SecondsSince(f.samples.front().Timestamp);
}

size_t indexAt(const SyntheticFlight& f, const base::Time& t) {
  for (size_t i = 0; i < f.samples.size(); ++i) {
    if (f.samples[i].Timestamp == t) return i;
  }
  ADD_FAILURE() << "no sample at " << secondsFromStart(f, t) << " s";
  return 0;
}

// ---------------------------------------------------------------------------
// Geometry

TEST(FixtureGeometry, GreatCircleBasics) {
  // One degree of latitude is 60 NM on a sphere of 3440 NM.
  EXPECT_NEAR(geo::DistanceNM({50, 8}, {51, 8}), 60.04, 0.01);
  EXPECT_NEAR(geo::InitialBearing({50, 8}, {51, 8}), 0.0, 1e-9);
  EXPECT_NEAR(geo::InitialBearing({50, 8}, {50, 9}), 89.62, 0.01);  // east, leaning north on a great circle
  // Destination then back gives the same distance and the reciprocal course.
  const geo::LatLon a{48.3408, 11.7511};
  const geo::LatLon b = geo::Destination(a, 82.6, 12.5);
  EXPECT_NEAR(geo::DistanceNM(a, b), 12.5, 1e-9);
  EXPECT_NEAR(geo::InitialBearing(a, b), 82.6, 1e-9);
  // Across the antimeridian.
  EXPECT_NEAR(geo::DistanceNM({0, 179.99}, {0, -179.99}), 0.02 * 60.04, 1e-3);
}

TEST(FixtureGeometry, TrackOffsetsAreSignedRightAndAhead) {
  const geo::LatLon origin{48.0, 11.0};
  struct Case {
    double course, bearing, distance, along, cross;
  };
  for (const Case& c : {Case{0, 90, 1, 0, 1}, Case{0, 270, 1, 0, -1}, Case{90, 180, 2, 0, 2},
                        Case{90, 270, 3, -3, 0}, Case{45, 45, 5, 5, 0}}) {
    const geo::TrackOffset o = geo::OffsetFromTrack(origin, c.course, geo::Destination(origin, c.bearing, c.distance));
    EXPECT_NEAR(o.alongNM, c.along, 1e-3) << c.course << " " << c.bearing;
    EXPECT_NEAR(o.crossNM, c.cross, 1e-3) << c.course << " " << c.bearing;
  }
  // RunwayPoint and OffsetFromRunway are inverses at touchdown scale.
  const auto& rwy = support::SyntheticArrivalAirport().Runways[2];
  const geo::RunwayOffset back = geo::OffsetFromRunway(rwy, geo::RunwayPoint(rwy, 2050, -7.5));
  EXPECT_NEAR(back.alongFeet, 2050, 1e-3);
  EXPECT_NEAR(back.crossFeet, -7.5, 1e-3);
}

TEST(FixtureAirports, RunwaysAreConsistentAndFarEnoughApart) {
  const auto& dep = support::SyntheticDepartureAirport();
  const auto& arr = support::SyntheticArrivalAirport();
  const double apart = geo::DistanceNM({dep.Latitude, dep.Longitude}, {arr.Latitude, arr.Longitude});
  EXPECT_GT(apart, 100);
  EXPECT_LT(apart, 200);
  EXPECT_EQ(support::FindFixtureAirport("EDDM"), &arr);
  EXPECT_EQ(support::FindFixtureAirport("EDDF"), &dep);
  EXPECT_EQ(support::FindFixtureAirport("KJFK"), nullptr);
  for (const auto* airport : {&dep, &arr}) {
    ASSERT_EQ(airport->Runways.size() % 2, 0u);
    for (size_t i = 0; i < airport->Runways.size(); i += 2) {
      const flight::Runway& a = airport->Runways[i];
      const flight::Runway& b = airport->Runways[i + 1];
      // Each far end lies one runway length away, facing back.
      EXPECT_NEAR(geo::DistanceNM({a.Latitude, a.Longitude}, {b.Latitude, b.Longitude}) * geo::kFeetPerNM,
                  a.LengthFeet, 0.01)
          << a.Ident << "/" << b.Ident;
      EXPECT_NEAR(std::abs(geo::SignedTurn(a.HeadingDegrees, b.HeadingDegrees)), 180.0, 0.2) << a.Ident;
      EXPECT_NEAR(geo::DistanceNM({a.Latitude, a.Longitude}, {airport->Latitude, airport->Longitude}), 1.0, 1.5)
          << a.Ident;
    }
  }
}

// ---------------------------------------------------------------------------
// Options

TEST(SyntheticFlightOptions, OutOfRangeOptionsAreRefusedClearly) {
  struct Case {
    const char* name;
    void (*change)(SyntheticFlightOptions&);
    const char* text;
  };
  const Case cases[] = {
      {"zero rate", [](SyntheticFlightOptions& o) { o.samplesPerSecond = 0; }, "sample rate 0"},
      {"negative rate", [](SyntheticFlightOptions& o) { o.samplesPerSecond = -5; }, "sample rate -5"},
      {"NaN rate", [](SyntheticFlightOptions& o) { o.samplesPerSecond = std::nan(""); }, "sample rate"},
      {"rate too high", [](SyntheticFlightOptions& o) { o.samplesPerSecond = 101; }, "at most 100"},
      {"no start", [](SyntheticFlightOptions& o) { o.start = base::Time(); }, "start time"},
      {"unknown simulator", [](SyntheticFlightOptions& o) { o.simulator = "fsx"; }, "\"fsx\""},
      {"wheel height", [](SyntheticFlightOptions& o) { o.wheelHeightFeet = 25; }, "wheel height 25"},
      {"flap rate", [](SyntheticFlightOptions& o) { o.flapRatePercentPerSecond = 0; }, "flap rate 0"},
      {"climbing touchdown", [](SyntheticFlightOptions& o) { o.touchdownRateFPM = 50; }, "touchdown rate 50"},
      {"crash", [](SyntheticFlightOptions& o) { o.touchdownRateFPM = -3000; }, "touchdown rate -3000"},
      {"offset", [](SyntheticFlightOptions& o) { o.touchdownCenterlineOffsetFeet = 150; }, "offset 150"},
      {"negative extra cruise", [](SyntheticFlightOptions& o) { o.extraCruise = -std::chrono::seconds(1); },
       "extra cruise"},
      {"extra cruise too long", [](SyntheticFlightOptions& o) { o.extraCruise = std::chrono::hours(4); },
       "extra cruise"},
  };
  for (const Case& c : cases) {
    SyntheticFlightOptions o;
    c.change(o);
    auto f = GenerateSyntheticFlight(o);
    ASSERT_FALSE(f) << c.name;
    EXPECT_NE(f.error().Text().find(c.text), std::string::npos) << c.name << ": " << f.error().Text();
  }
}

TEST(SyntheticFlightOptions, TitleSimulatorAndStartAreCarried) {
  SyntheticFlightOptions o;
  o.samplesPerSecond = 1;
  o.simulator = "xplane";
  o.aircraftTitle = "Boeing 737-800";
  o.start = base::Time::FromCivilUTC(2025, 12, 31, 23, 59, 30);
  auto f = GenerateSyntheticFlight(o);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->samples.front().Timestamp, o.start);
  for (const Telemetry& t : f->samples) {
    ASSERT_EQ(t.Simulator, "xplane");
    ASSERT_EQ(t.AircraftTitle, "Boeing 737-800");
    ASSERT_FALSE(t.Paused);
    ASSERT_FALSE(t.Slew);
  }
}

// ---------------------------------------------------------------------------
// Determinism and rates

TEST(SyntheticFlight, SameOptionsGiveTheSameFlight) {
  const SyntheticFlight a = generate(5, Artefacts::All());
  const SyntheticFlight b = generate(5, Artefacts::All());
  ASSERT_EQ(a.samples.size(), b.samples.size());
  EXPECT_TRUE(a.samples == b.samples);
}

TEST(SyntheticFlight, OneHertzIsEveryFifthSampleOfFiveHertz) {
  const SyntheticFlight one = generate(1);
  const SyntheticFlight five = generate(5);
  ASSERT_GT(one.samples.size(), 2000u);
  size_t compared = 0;
  for (size_t i = 0; i < one.samples.size() && 5 * i < five.samples.size(); ++i, ++compared) {
    ASSERT_EQ(one.samples[i], five.samples[5 * i]) << "sample " << i;
  }
  EXPECT_GE(compared + 1, one.samples.size());
  EXPECT_EQ(one.known.liftOffAt, five.known.liftOffAt);
  EXPECT_EQ(one.known.touchdownAt.SecondsSince(five.known.touchdownAt) >= 0, true);
  EXPECT_LT(one.known.touchdownAt.SecondsSince(five.known.touchdownAt), 1.0);
}

TEST(SyntheticFlight, AnyPositiveRateFliesTheWholeFlight) {
  for (double rate : {0.5, 1.0, 3.0, 5.0, 7.5, 25.0}) {
    const SyntheticFlight f = generate(rate, Artefacts::All());
    ASSERT_FALSE(f.samples.empty()) << rate;
    const base::Time start = f.samples.front().Timestamp;
    for (size_t k = 0; k < f.samples.size(); ++k) {
      ASSERT_EQ(f.samples[k].Timestamp.Sub(start).count(), std::llround(static_cast<double>(k) * 1e9 / rate))
          << rate << " Hz, sample " << k;
    }
    EXPECT_NEAR(f.known.sampleIntervalSeconds, 1 / rate, 1e-12);
    // Touchdown is a sample on the ground after one in the air.
    const size_t td = indexAt(f, f.known.touchdownAt);
    ASSERT_GT(td, 0u);
    EXPECT_TRUE(f.samples[td].OnGround) << rate;
    EXPECT_FALSE(f.samples[td - 1].OnGround) << rate;
    EXPECT_GT(f.samples[td - 1].AGLFeet, f.samples[td].AGLFeet) << rate;
    // Ends parked at the stand, the last 30 s standing with everything off.
    const Telemetry& last = f.samples.back();
    EXPECT_GE(last.Timestamp.SecondsSince(f.known.engineStoppedAt), 30.0 - 1 / rate) << rate;
    EXPECT_TRUE(last.ParkingBrake && !last.EngineRunning && last.OnGround && last.GroundSpeedKnots == 0) << rate;
    EXPECT_LT(geo::DistanceNM({last.Latitude, last.Longitude},
                              {f.known.destinationLatitude, f.known.destinationLongitude}),
              2.0)
        << rate;
  }
}

// ---------------------------------------------------------------------------
// Kinematics and profile (5 Hz, no artefacts)

class SyntheticFlightAtFiveHertz : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { flight_ = new SyntheticFlight(generate(5)); }
  static void TearDownTestSuite() {
    delete flight_;
    flight_ = nullptr;
  }
  static const SyntheticFlight& f() { return *flight_; }

 private:
  static SyntheticFlight* flight_;
};
SyntheticFlight* SyntheticFlightAtFiveHertz::flight_ = nullptr;

TEST_F(SyntheticFlightAtFiveHertz, PositionsAltitudesAndFuelFollowTheRates) {
  const auto& s = f().samples;
  const auto& arr = support::SyntheticArrivalAirport();
  const auto& dep = support::SyntheticDepartureAirport();
  size_t headingChecks = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    const Telemetry& a = s[i - 1];
    const Telemetry& b = s[i];
    const double dt = b.Timestamp.SecondsSince(a.Timestamp);
    ASSERT_NEAR(dt, 0.2, 1e-9);
    // Distance travelled: mean ground speed times time (a few tenths of a
    // foot apart where the aircraft comes to a stop within the interval).
    const double moved = geo::DistanceNM({a.Latitude, a.Longitude}, {b.Latitude, b.Longitude});
    const double expected = (a.GroundSpeedKnots + b.GroundSpeedKnots) / 2 * dt / 3600;
    ASSERT_NEAR(moved, expected, 0.01 * expected + 0.3 / geo::kFeetPerNM) << "sample " << i;
    // The track over the ground is the heading (no wind), except backwards
    // on the pushback.
    if (a.GroundSpeedKnots > 30 && b.GroundSpeedKnots > 30) {
      const double track = geo::InitialBearing({a.Latitude, a.Longitude}, {b.Latitude, b.Longitude});
      ASSERT_LT(std::abs(geo::SignedTurn(b.HeadingDegrees, track)), 1.0) << "sample " << i;
      ++headingChecks;
    }
    // Altitude from vertical speed.
    if (!a.OnGround && !b.OnGround) {
      ASSERT_NEAR(b.AltitudeFeet - a.AltitudeFeet, (a.VerticalSpeedFPM + b.VerticalSpeedFPM) / 2 * dt / 60, 1.0)
          << "sample " << i;
    }
    // Fuel only burns, and only with the engine running.
    ASSERT_LE(b.FuelPounds, a.FuelPounds) << "sample " << i;
    if (!a.EngineRunning) {
      ASSERT_EQ(b.FuelPounds, a.FuelPounds) << "sample " << i;
    }
    // On the wheels at an airport, altitude is the field elevation.
    if (b.OnGround) {
      const double field = geo::DistanceNM({b.Latitude, b.Longitude}, {dep.Latitude, dep.Longitude}) < 10
                               ? dep.ElevationFeet
                               : arr.ElevationFeet;
      ASSERT_EQ(b.AGLFeet, 0) << "sample " << i;
      ASSERT_NEAR(b.AltitudeFeet, field, 1e-9) << "sample " << i;
    }
    ASSERT_GE(b.HeadingDegrees, 0);
    ASSERT_LT(b.HeadingDegrees, 360);
  }
  EXPECT_GT(headingChecks, 5000u);
  EXPECT_NEAR(s.front().FuelPounds - s.back().FuelPounds, 3000, 1500);
}

TEST_F(SyntheticFlightAtFiveHertz, FliesTheProfileTheCoreExpects) {
  const auto& s = f().samples;
  const auto& k = f().known;
  double maxAltitude = 0;
  double longestLevelSeconds = 0;
  size_t levelStart = 0;
  bool inLevel = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const Telemetry& t = s[i];
    maxAltitude = std::max(maxAltitude, t.AltitudeFeet);
    const bool level = t.AltitudeFeet > 10000 && std::abs(t.VerticalSpeedFPM) < 300;
    if (level && !inLevel) levelStart = i;
    if (level) longestLevelSeconds = std::max(longestLevelSeconds, t.Timestamp.SecondsSince(s[levelStart].Timestamp));
    inLevel = level;
    // Properly lit and configured throughout.
    if (t.EngineRunning) {
      ASSERT_TRUE(t.BeaconLight) << "sample " << i;
    }
    if (!t.OnGround) {
      ASSERT_TRUE(t.StrobeLight) << "sample " << i;
      if (t.AGLFeet < 10000) {
        ASSERT_TRUE(t.LandingLight) << "sample " << i;
      }
      ASSERT_LE(t.IndicatedAirspeedKnots, 300) << "sample " << i;
      if (t.IndicatedAirspeedKnots > 230) {
        ASSERT_EQ(t.FlapsPercent, 0) << "sample " << i;
      }
    }
  }
  EXPECT_NEAR(maxAltitude, k.cruiseAltitudeFeet, 1.0);
  EXPECT_GT(longestLevelSeconds, 300);

  // Stable at 1000, 500 and 100 ft on the way down.
  const size_t td = indexAt(f(), k.touchdownAt);
  for (double gate : {1000.0, 500.0, 100.0}) {
    size_t i = td;
    while (i > 0 && s[i - 1].AGLFeet <= gate) --i;
    const Telemetry& t = s[i];
    EXPECT_EQ(t.FlapsPercent, 100) << gate;
    EXPECT_TRUE(t.GearDown) << gate;
    EXPECT_TRUE(t.LandingLight) << gate;
    EXPECT_NEAR(t.IndicatedAirspeedKnots, 140, 0.5) << gate;
    EXPECT_LT(t.VerticalSpeedFPM, -600) << gate;
    EXPECT_GT(t.VerticalSpeedFPM, -900) << gate;
  }
  // The last 5 s before touchdown show the touchdown rate and speed exactly.
  for (size_t i = td - 25; i < td; ++i) {
    EXPECT_EQ(s[i].VerticalSpeedFPM, k.touchdownRateFPM) << "sample " << i;
    EXPECT_EQ(s[i].IndicatedAirspeedKnots, k.touchdownIASKnots) << "sample " << i;
  }
  // On the arrival runway, in the touchdown zone, on the offset line flown.
  EXPECT_GT(k.touchdownDistanceAlongFeet, 1000);
  EXPECT_LT(k.touchdownDistanceAlongFeet, 3000);
  EXPECT_NEAR(k.touchdownCenterlineOffsetFeet, 8.0, 0.5);
  EXPECT_EQ(k.arrivalRunwayIdent, "08R");
  EXPECT_EQ(k.arrivalRunway.Ident, "08R");
}

TEST_F(SyntheticFlightAtFiveHertz, KnownEventsAreInOrderAndShowInTheSamples) {
  const auto& s = f().samples;
  const auto& k = f().known;
  std::vector<std::string> got;
  for (const auto& e : k.events) got.push_back(e.kind + ": " + e.message);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "engine: Engine started", "parking_brake: Parking brake released", "flaps: Flaps 0% to 15%",
                     "airborne: Airborne", "gear: Gear up", "flaps: Flaps 15% to 0%", "flaps: Flaps 0% to 15%",
                     "gear: Gear down", "flaps: Flaps 15% to 40%", "flaps: Flaps 40% to 100%",
                     "touchdown: Touchdown: -180 fpm", "flaps: Flaps 100% to 0%",
                     "parking_brake: Parking brake set", "engine: Engine stopped"}));
  for (size_t i = 1; i < k.events.size(); ++i) EXPECT_LE(k.events[i - 1].at, k.events[i].at);
  ASSERT_EQ(k.flapSelections.size(), 6u);
  // Each change shows first on the sample the event names.
  for (const auto& e : k.events) {
    const size_t i = indexAt(f(), e.at);
    ASSERT_GT(i, 0u);
    const Telemetry& now = s[i];
    const Telemetry& before = s[i - 1];
    if (e.kind == "engine") {
      EXPECT_NE(now.EngineRunning, before.EngineRunning) << e.message;
    }
    if (e.kind == "parking_brake") {
      EXPECT_NE(now.ParkingBrake, before.ParkingBrake) << e.message;
    }
    if (e.kind == "gear") {
      EXPECT_NE(now.GearDown, before.GearDown) << e.message;
    }
    if (e.kind == "flaps") {
      EXPECT_NE(now.FlapsPercent, before.FlapsPercent) << e.message;
    }
    if (e.kind == "airborne") {
      EXPECT_TRUE(before.OnGround && !now.OnGround);
    }
    if (e.kind == "touchdown") {
      EXPECT_TRUE(!before.OnGround && now.OnGround);
    }
  }
  EXPECT_EQ(k.phases.front(), flight::Phase::kArmed);
  EXPECT_EQ(k.phases.back(), flight::Phase::kReview);
  EXPECT_EQ(k.parkingBrakeSetAt, k.events[12].at);
  EXPECT_LT(k.stoppedAt, k.parkingBrakeSetAt);
  EXPECT_LT(k.parkingBrakeSetAt, k.engineStoppedAt);
}

TEST(SyntheticFlight, ExtraCruiseLengthensOnlyTheLevelFlight) {
  const SyntheticFlight plain = generate(1);
  SyntheticFlightOptions o;
  o.samplesPerSecond = 1;
  o.extraCruise = std::chrono::minutes(40);
  auto longer = GenerateSyntheticFlight(o);
  ASSERT_TRUE(longer) << longer.error().Text();
  const support::SyntheticFlightKnown& a = plain.known;
  const support::SyntheticFlightKnown& b = longer->known;

  EXPECT_EQ(b.phases, a.phases);
  ASSERT_EQ(b.events.size(), a.events.size());
  for (size_t i = 0; i < a.events.size(); ++i) {
    EXPECT_EQ(b.events[i].kind, a.events[i].kind) << i;
    EXPECT_EQ(b.events[i].message, a.events[i].message) << i;
  }
  EXPECT_EQ(b.liftOffAt, a.liftOffAt);
  EXPECT_NEAR(b.touchdownAt.SecondsSince(a.touchdownAt), 2400, 120);
  EXPECT_NEAR(b.touchdownCenterlineOffsetFeet, a.touchdownCenterlineOffsetFeet, 0.5);
  EXPECT_EQ(b.touchdownRateFPM, a.touchdownRateFPM);
  EXPECT_EQ(b.arrivalRunwayIdent, "08R");

  // The 40 minutes are flown level at the cruise altitude.
  double level = 0;
  for (size_t i = 1; i < longer->samples.size(); ++i) {
    const Telemetry& t = longer->samples[i];
    if (std::abs(t.AltitudeFeet - b.cruiseAltitudeFeet) < 1 && t.VerticalSpeedFPM == 0 && !t.OnGround) level += 1;
  }
  EXPECT_GT(level, 2400);
}

TEST(SyntheticFlight, TouchdownRateAndOffsetAreOptions) {
  SyntheticFlightOptions o;
  o.samplesPerSecond = 5;
  o.touchdownRateFPM = -420;
  o.touchdownCenterlineOffsetFeet = -20;
  auto f = GenerateSyntheticFlight(o);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->known.touchdownRateFPM, -420);
  const size_t td = indexAt(*f, f->known.touchdownAt);
  EXPECT_EQ(f->samples[td - 1].VerticalSpeedFPM, -420);
  EXPECT_EQ(f->samples[td - 25].VerticalSpeedFPM, -420);
  EXPECT_NEAR(f->known.touchdownCenterlineOffsetFeet, -20, 0.5);
  EXPECT_EQ(f->known.events[10].message, "Touchdown: -420 fpm");
}

// ---------------------------------------------------------------------------
// Artefacts, each on its own, at both rates

struct ArtefactCase {
  const char* name;
  Artefacts artefacts;
};
void PrintTo(const ArtefactCase& c, std::ostream* os) { *os << c.name; }

class SyntheticArtefact : public ::testing::TestWithParam<std::tuple<ArtefactCase, double>> {};

// Single samples off the ground between two on it.
std::vector<size_t> flickers(const std::vector<Telemetry>& s) {
  std::vector<size_t> out;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (!s[i].OnGround && s[i - 1].OnGround && s[i + 1].OnGround) out.push_back(i);
  }
  return out;
}

TEST_P(SyntheticArtefact, ShowsOnlyWhenSwitchedOn) {
  const auto& [c, rate] = GetParam();
  const SyntheticFlight with = generate(rate, c.artefacts);
  const SyntheticFlight without = generate(rate);
  const double dt = 1 / rate;

  // Flicker: one sample on the takeoff roll about 2 s before lift-off, one
  // right after touchdown; the wheels never leave the ground for them.
  const auto flicker = flickers(with.samples);
  if (c.artefacts.onGroundFlicker) {
    ASSERT_EQ(flicker.size(), 2u);
    const Telemetry& roll = with.samples[flicker[0]];
    EXPECT_EQ(roll.Timestamp, with.known.takeoffFlickerAt);
    EXPECT_GT(roll.GroundSpeedKnots, 40);
    EXPECT_NEAR(with.known.liftOffAt.SecondsSince(roll.Timestamp), 2.0, dt + 1e-9);
    const Telemetry& rollout = with.samples[flicker[1]];
    EXPECT_EQ(rollout.Timestamp, with.known.touchdownFlickerAt);
    EXPECT_GT(rollout.Timestamp, with.known.touchdownAt);
    EXPECT_LE(rollout.Timestamp.SecondsSince(with.known.touchdownAt), std::max(dt, 0.4) + 1e-9);
    EXPECT_EQ(rollout.AGLFeet, with.samples[flicker[1] - 1].AGLFeet);
  } else {
    EXPECT_TRUE(flicker.empty());
    EXPECT_TRUE(with.known.takeoffFlickerAt.IsZero());
    EXPECT_TRUE(with.known.touchdownFlickerAt.IsZero());
  }
  EXPECT_TRUE(flickers(without.samples).empty());

  // Flaps: at most 16 %/s of travel between samples, or jumps.
  double largestStep = 0;
  for (size_t i = 1; i < with.samples.size(); ++i) {
    largestStep = std::max(largestStep, std::abs(with.samples[i].FlapsPercent - with.samples[i - 1].FlapsPercent));
  }
  if (c.artefacts.movingFlaps) {
    EXPECT_LE(largestStep, 16 * dt + 1e-9);
  } else {
    EXPECT_EQ(largestStep, 100);  // retracted from full in one sample
  }

  // Height on the wheels.
  const auto& arr = support::SyntheticArrivalAirport();
  for (const Telemetry& t : with.samples) {
    if (!t.OnGround) continue;
    ASSERT_EQ(t.AGLFeet, c.artefacts.heightOnWheels ? 4.5 : 0.0);
    if (geo::DistanceNM({t.Latitude, t.Longitude}, {arr.Latitude, arr.Longitude}) < 5) {
      ASSERT_NEAR(t.AltitudeFeet - t.AGLFeet, arr.ElevationFeet, 1e-9);
    }
  }

  // Whatever the artefacts, the flight itself is the same one.
  EXPECT_EQ(with.known.liftOffAt, without.known.liftOffAt);
  EXPECT_EQ(with.known.touchdownAt, without.known.touchdownAt);
  EXPECT_NEAR(with.known.touchdownDistanceAlongFeet, without.known.touchdownDistanceAlongFeet, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    EachAlone, SyntheticArtefact,
    ::testing::Combine(::testing::Values(ArtefactCase{"none", Artefacts::None()},
                                         ArtefactCase{"flicker", {.onGroundFlicker = true}},
                                         ArtefactCase{"moving_flaps", {.movingFlaps = true}},
                                         ArtefactCase{"height_on_wheels", {.heightOnWheels = true}}),
                       ::testing::Values(1.0, 5.0)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             std::to_string(static_cast<int>(std::get<1>(info.param))) + "Hz";
    });

}  // namespace
