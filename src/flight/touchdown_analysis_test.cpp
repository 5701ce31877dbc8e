/*
 * Checks the geometry helpers, the runway choice at touchdown and the approach checkpoints,
 * largely through tables of cases. The runway tests place a sample at a chosen distance along and
 * across a runway with touchdownAt, then expect the analysis to recover those same feet. The
 * approach tests build descending samples with approachSample and pass them to the capture
 * function; where several go into one Summary their order matters, because a filled checkpoint is
 * never replaced. Limits are tested on and just beyond their values, and NaN stands in for
 * unusable data.
 */
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "flight/state_machine.h"
#include "flight/flight_test_util.h"

namespace flight {
namespace {

using detail::analyzeRunwayTouchdown;

using testing::kNaN;
// A foot is exactly 0.3048 m, so the 3054 m runway comes to about 10020 ft.
constexpr double kFeetPerMetre = 1 / 0.3048;

// Keflavik runway 28 and its opposite end, from the recorded flight's notes.
Runway bikf28() {
  // The position is the threshold, from which distances along the runway are measured. The 60 m
  // width is about 197 ft, which gives a centre line tolerance of about 173 ft.
  return Runway{"28", 63.98504419, -22.59238152, 270.02, 3054 * kFeetPerMetre, 60 * kFeetPerMetre};
}
// The same strip entered from the other end, so its heading is 180 degrees away. For a westbound
// landing that error alone costs over 8000 points, plus the 5000 for exceeding 45 degrees.
Runway bikf10() {
  return Runway{"10", 63.98504094, -22.65499831, 90.02, 3054 * kFeetPerMetre, 60 * kFeetPerMetre};
}

// A sample at the given distance along the runway's heading from its threshold
// and offset to the right of its centre line, both in feet: the exact inverse
// of the flat-earth offset the analysis uses.
Telemetry touchdownAt(const Runway& r, double along, double cross, double heading) {
  // Has to equal kEarthRadiusFeet in the analysis, or the distances read back would be off in
  // proportion.
  constexpr double kRadius = 20925524.9;
  constexpr double kRad = std::numbers::pi / 180;
  const double h = r.HeadingDegrees * kRad;
  // The inverse rotation of the one in analyzeRunwayTouchdown. At heading 90, 1000 along and 60
  // across become 1000 ft east and 60 ft south.
  const double east = std::sin(h) * along + std::cos(h) * cross;
  const double north = std::cos(h) * along - std::sin(h) * cross;
  Telemetry t;
  t.Latitude = r.Latitude + north / kRadius / kRad;
  // The latitude must be set before this line: the mean of both latitudes is what localOffsetFeet
  // uses to scale longitude, and using the same one lets the tests compare to within 1e-6 ft.
  const double meanLat = (r.Latitude + t.Latitude) / 2 * kRad;
  t.Longitude = r.Longitude + east / (kRadius * std::cos(meanLat)) / kRad;
  // The aircraft's heading is given separately from the runway's, so a test can create a heading
  // error without moving the touchdown point.
  t.HeadingDegrees = heading;
  t.OnGround = true;
  return t;
}

// Heading 90 keeps the arithmetic simple: along is east and a positive cross is south. The
// position is an arbitrary valid one away from (0, 0), which the analysis would refuse.
Runway straightRunway(std::string ident, double length, double width) {
  return Runway{std::move(ident), 45.0, 10.0, 90.0, length, width};
}

TEST(GeometryTest, NormalizeHeadingAndAngularDifference) {
  struct Case {
    double in, want;
  };
  // The negative inputs exercise the correction after fmod, and -360 has to come out as 0 and not
  // as 360, since the range excludes its upper end.
  for (const Case& c : std::vector<Case>{
           {0, 0}, {359.5, 359.5}, {360, 0}, {370, 10}, {-10, 350}, {-360, 0}, {720.5, 0.5},
           {-725, 355}}) {
    EXPECT_DOUBLE_EQ(detail::normalizeHeading(c.in), c.want) << c.in;
  }
  struct Pair {
    double a, b, want;
  };
  // Covers both sides of the 180 degree fold: 0 and 181 give 179. Inputs outside 0..360 are
  // normalised first, so -90 and 270 are the same heading.
  for (const Pair& c : std::vector<Pair>{
           {10, 350, 20}, {350, 10, 20}, {0, 180, 180}, {0, 181, 179}, {90, 270, 180},
           {-90, 270, 0}, {361, 1, 0}, {270.8, 270.02, 0.78}, {270.8, 90.02, 179.22}}) {
    EXPECT_NEAR(detail::angularDifference(c.a, c.b), c.want, 1e-9) << c.a << " " << c.b;
  }
}

TEST(GeometryTest, DistanceNM) {
  // One degree of latitude on the 3440.065 NM sphere.
  EXPECT_NEAR(detail::distanceNM(10, 20, 11, 20), 3440.065 * std::numbers::pi / 180, 1e-9);
  // Identical points make the haversine term exactly 0, and atan2(0, 1) is 0, so no tolerance is
  // needed.
  EXPECT_DOUBLE_EQ(detail::distanceNM(63.9, -22.6, 63.9, -22.6), 0);
  // The two ends of Keflavik 28/10: 3054 m.
  const Runway a = bikf28(), b = bikf10();
  // A nautical mile is 1852 m, so about 1.649 NM is expected; 0.005 NM allows roughly 9 m.
  EXPECT_NEAR(detail::distanceNM(a.Latitude, a.Longitude, b.Latitude, b.Longitude), 3054 / 1852.0,
              0.005);
  // Across the antimeridian the short way round.
  EXPECT_NEAR(detail::distanceNM(0, 179.99, 0, -179.99), 1.2, 0.01);
}

TEST(GeometryTest, LocalOffsetFeet) {
  // Runway 28's threshold to the recorded touchdown: 400 m west, 1.5 m south.
  const Runway r = bikf28();
  // The expected metres are rounded, hence the tolerances of 10 ft and 1 ft. West and south come
  // out negative.
  const auto off = detail::localOffsetFeet(r.Latitude, r.Longitude, 63.9850320, -22.6005799);
  EXPECT_NEAR(off.east, -400 * kFeetPerMetre, 10);
  EXPECT_NEAR(off.north, -1.5 * kFeetPerMetre, 1);

  // Near the antimeridian the longitude difference is wrapped: 0.02 degrees east,
  // not 359.98 degrees west.
  const auto across = detail::localOffsetFeet(0, 179.99, 0, -179.99);
  EXPECT_NEAR(across.east, 0.02 * std::numbers::pi / 180 * 20925524.9, 1e-3);
  EXPECT_DOUBLE_EQ(across.north, 0);
  // The same pair the other way round: 359.98 degrees wraps to -0.02, so the offset must be equal
  // and opposite.
  const auto back = detail::localOffsetFeet(0, -179.99, 0, 179.99);
  EXPECT_NEAR(back.east, -across.east, 1e-3);
}

TEST(GeometryTest, DerivedSampleTests) {
  struct Coord {
    double lat, lon;
    bool valid;
  };
  // A zero in one coordinate is valid; only the pair (0, 0) is refused. The poles and both ends of
  // the longitude range are still inside, and 0.0001 degrees more is not.
  for (const Coord& c : std::vector<Coord>{{0, 0, false},
                                           {0, 1, true},
                                           {1, 0, true},
                                           {90, 180, true},
                                           {-90, -180, true},
                                           {90.0001, 0, false},
                                           {0, 180.0001, false},
                                           {0, -180.0001, false},
                                           {kNaN, 10, false},
                                           {10, kNaN, false}}) {
    EXPECT_EQ(detail::validCoordinate(c.lat, c.lon), c.valid) << c.lat << "," << c.lon;
  }

  for (Phase p : {Phase::kTakeoff, Phase::kClimb, Phase::kCruise, Phase::kDescent, Phase::kApproach}) {
    EXPECT_TRUE(detail::isAirborneFlightPhase(p)) << base::EnumText(p);
  }
  // kLanding belongs here although kApproach, just before it in a flight, counts as airborne.
  for (Phase p : {Phase::kIdle, Phase::kArmed, Phase::kPushback, Phase::kTaxiOut, Phase::kLanding, Phase::kTaxiIn,
                  Phase::kBlockIn, Phase::kReview, Phase::kCanceled, Phase::kUnset}) {
    EXPECT_FALSE(detail::isAirborneFlightPhase(p)) << base::EnumText(p);
  }
}

TEST(RunwayIdentTest, Normalize) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A lone prefix leaves an empty ident, which the analysis treats as no planned runway. Only a
  // single digit gets a leading zero, so "7L" stays as it is. "RWYRW5" loses both prefixes in turn
  // and is then padded.
  for (const Case& c : std::vector<Case>{{"rwy9", "09"},
                                         {"RW27L", "27L"},
                                         {"  4 ", "04"},
                                         {"RWY", ""},
                                         {"RW", ""},
                                         {"", ""},
                                         {"27", "27"},
                                         {"09l", "09L"},
                                         {"7L", "7L"},
                                         {"A", "A"},
                                         {"RWY 27", "27"},
                                         {"rwy 9", "09"},
                                         {"RW 36R", "36R"},
                                         {"\t28\n", "28"},
                                         {"RWYRW5", "05"}}) {
    EXPECT_EQ(detail::normalizeRunwayIdent(c.in), c.want) << '"' << c.in << '"';
  }
}

TEST(RunwayAnalysisTest, RecordedTouchdownAtKeflavik) {
  // The recorded landing: 400 m past the threshold, 1.5 m left of the centre
  // line, heading 270.8. Runway 10 is listed first but points the other way.
  Telemetry t;
  t.Latitude = 63.9850320;
  t.Longitude = -22.6005799;
  t.HeadingDegrees = 270.8;
  t.OnGround = true;
  // Listing runway 10 first shows that the score decides and not the order: runway 28 scores about
  // 40, from 0.78 x 45 plus some 5 ft of offset, while runway 10 scores over 13000.
  const RunwayAnalysis a = analyzeRunwayTouchdown({bikf10(), bikf28()}, "", t);
  EXPECT_EQ(a.RunwayIdent, "28");
  EXPECT_EQ(a.PlannedRunway, "");
  EXPECT_NEAR(a.RunwayHeadingDegrees, 270.02, 1e-9);
  EXPECT_NEAR(a.HeadingErrorDegrees, 0.78, 1e-9);
  EXPECT_NEAR(a.DistanceAlongFeet, 400 * kFeetPerMetre, 10);
  EXPECT_NEAR(a.CenterlineOffsetFeet, -1.5 * kFeetPerMetre, 1);
  EXPECT_NEAR(a.ThresholdDistanceFeet, 400 * kFeetPerMetre, 10);
  EXPECT_NEAR(a.RunwayRemainingFeet, 3054 * kFeetPerMetre - a.DistanceAlongFeet, 1e-9);
  // A third of the runway would be about 3340 ft, so the 3000 ft cap applies; the touchdown at
  // about 1312 ft is well inside it.
  EXPECT_TRUE(a.TouchdownZone);
  EXPECT_FALSE(a.BeforeThreshold);
  EXPECT_FALSE(a.PastRunwayEnd);
  EXPECT_FALSE(a.RunwayMismatch);
  EXPECT_EQ(a.Status, "on_runway");
}

TEST(RunwayAnalysisTest, StatusZoneAndTolerance) {
  struct Case {
    const char* name;
    double length, width, along, cross;
    const char* status;
    bool zone, before, past;
  };
  // The 9000 ft runways have a zone of 3000 ft and the 4500 ft ones 1500 ft. A width of 100 ft
  // gives a tolerance of 125 ft, so 130 is outside; a width of 20 would give 85, which is raised
  // to 120, so 119 is inside.
  const std::vector<Case> cases = {
      {"100 ft before the threshold", 9000, 150, -100, 0, "before_threshold", false, true, false},
      {"in the zone, inside the tolerance", 9000, 150, 2000, 60, "on_runway", true, false, false},
      {"130 ft right of a 100 ft wide runway", 9000, 100, 2000, 130, "off_centerline", false,
       false, false},
      {"the minimum tolerance of 120 ft holds", 9000, 20, 2000, -119, "on_runway", true, false,
       false},
      {"past the zone of 3000 ft", 9000, 150, 3100, 0, "on_runway", false, false, false},
      {"zone of a third of a short runway", 4500, 100, 1600, 0, "on_runway", false, false, false},
      {"inside the zone of a short runway", 4500, 100, 1400, 0, "on_runway", true, false, false},
      {"past the runway end", 9000, 150, 9100, 0, "past_runway_end", false, false, true},
      {"before the threshold and wide", 9000, 150, -50, 500, "before_threshold", false, true,
       false},
  };
  for (const Case& c : cases) {
    const Runway r = straightRunway("09", c.length, c.width);
    // With a single runway the penalties can't change the outcome, so even a touchdown beyond the
    // end is reported against it.
    const RunwayAnalysis a = analyzeRunwayTouchdown({r}, "", touchdownAt(r, c.along, c.cross, 90));
    EXPECT_EQ(a.RunwayIdent, "09") << c.name;
    EXPECT_EQ(a.Status, c.status) << c.name;
    EXPECT_EQ(a.TouchdownZone, c.zone) << c.name;
    EXPECT_EQ(a.BeforeThreshold, c.before) << c.name;
    EXPECT_EQ(a.PastRunwayEnd, c.past) << c.name;
    EXPECT_NEAR(a.DistanceAlongFeet, c.along, 1e-6) << c.name;
    EXPECT_NEAR(a.CenterlineOffsetFeet, c.cross, 1e-6) << c.name;
    EXPECT_NEAR(a.RunwayRemainingFeet, c.length - c.along, 1e-6) << c.name;
    // The straight-line distance to the threshold includes the sideways part: 50 ft short and 500
    // ft across gives about 502.5 ft.
    EXPECT_NEAR(a.ThresholdDistanceFeet, std::hypot(c.along, c.cross), 1e-6) << c.name;
  }
}

TEST(RunwayAnalysisTest, CentreLineOffsetIsPositiveToTheRight) {
  // Looking west along runway 28, right is north.
  const Runway r = bikf28();
  Telemetry north = touchdownAt(r, 1000, 0, 270);
  // Feet divided by the radius give radians, then degrees. Only the latitude moves, which also
  // changes the mean latitude slightly; together with the runway's heading of 270.02 instead of
  // 270 that is why the check allows 0.1 ft.
  north.Latitude += 100 / 20925524.9 * 180 / std::numbers::pi;  // 100 ft north
  EXPECT_NEAR(analyzeRunwayTouchdown({r}, "", north).CenterlineOffsetFeet, 100, 0.1);
}

TEST(RunwayAnalysisTest, ChoiceAmongRunways) {
  const Runway base = straightRunway("09", 9000, 150);
  const Telemetry t = touchdownAt(base, 1500, 0, 90);

  // Equal scores: the first listed stays.
  Runway twin = base;
  twin.Ident = "9";
  EXPECT_EQ(analyzeRunwayTouchdown({base, twin}, "", t).RunwayIdent, "09");
  // A distinct ident shows which of the two was taken. An equal score fails the strict comparison,
  // so the later runway can't displace the earlier one.
  twin.Ident = "09R";
  EXPECT_EQ(analyzeRunwayTouchdown({twin, base}, "", t).RunwayIdent, "09R");

  // Unusable runways are never chosen, however well they would score.
  Runway atOrigin = base;
  atOrigin.Latitude = 0;
  atOrigin.Longitude = 0;
  Runway noLength = base;
  noLength.LengthFeet = 0;
  Runway nanLength = base;
  nanLength.LengthFeet = kNaN;
  Runway nanHeading = base;
  nanHeading.HeadingDegrees = kNaN;
  // Each is tried alone, so an empty ident means it was refused and not merely outscored. The
  // first three fail the position and length checks; the NaN heading gets as far as the score,
  // which becomes NaN and fails its comparison.
  for (const Runway& bad : {atOrigin, noLength, nanLength, nanHeading}) {
    EXPECT_EQ(analyzeRunwayTouchdown({bad}, "", t).RunwayIdent, "");
  }
  // A runway listed at (0, 0) is a missing position, even for a touchdown right beside it.
  Telemetry nearOrigin = touchdownAt(Runway{"36", 0.0001, 0.0001, 0, 9000, 150}, 100, 0, 0);
  // The touchdown is less than 200 ft from this threshold, so the distance limit would let it
  // pass; it is the (0, 0) rule that turns it away.
  const Runway atZero{"18", 0, 0, 180, 9000, 150};
  EXPECT_EQ(analyzeRunwayTouchdown({atZero}, "", nearOrigin).RunwayIdent, "");
  EXPECT_EQ(analyzeRunwayTouchdown({}, "", t), RunwayAnalysis{});
}

TEST(RunwayAnalysisTest, HeadingErrorAbove45AddsPenalty) {
  // A runway under the touchdown point but turned away from the aircraft's
  // heading, and a parallel one 3000 ft to the side. Below 45 degrees the one
  // underneath wins (45 x error < 3000); above, the 5000 penalty hands it to
  // the parallel runway.
  const Runway parallel{"09R", 45.0, 10.0, 90.0, 9000, 150};
  // 3000 ft to the left of the eastbound runway, which is to its north. With no heading error the
  // parallel runway scores 3000 in all four cases.
  const Telemetry t = touchdownAt(parallel, 1500, -3000, 90);
  struct Case {
    double turnedHeading;
    const char* want;
  };
  // At 135 the error is exactly 45, which is not above the limit: 45 x 45 = 2025 beats 3000. At
  // 140 it is 50, giving 2250 + 5000 = 7250, which loses. 45 and 40 mirror this on the other side.
  for (const Case& c : std::vector<Case>{{135, "T"}, {140, "09R"}, {45, "T"}, {40, "09R"}}) {
    Runway turned{"T", t.Latitude, t.Longitude, c.turnedHeading, 9000, 150};
    // Threshold 500 ft behind the touchdown along its own heading.
    const Telemetry behind = touchdownAt(turned, -500, 0, 0);
    // The turned runway starts at the touchdown point itself so that touchdownAt can step 500 ft
    // back from there. Once its threshold is moved, the touchdown lies about 500 ft along it with
    // almost no offset, leaving the heading error as its whole score.
    turned.Latitude = behind.Latitude;
    turned.Longitude = behind.Longitude;
    const RunwayAnalysis a = analyzeRunwayTouchdown({turned, parallel}, "", t);
    EXPECT_EQ(a.RunwayIdent, c.want) << c.turnedHeading;
  }
  // The same comparison against a single turned runway still reports it.
  Runway only{"14", 45.0, 10.0, 140.0, 9000, 150};
  // The score is again 7250, but any finite score beats the initial infinity. The penalties rank
  // runways against each other and exclude none.
  const RunwayAnalysis a = analyzeRunwayTouchdown({only}, "", touchdownAt(only, 500, 0, 90));
  EXPECT_EQ(a.RunwayIdent, "14");
  EXPECT_NEAR(a.HeadingErrorDegrees, 50, 1e-9);
}

TEST(RunwayAnalysisTest, ScorePenalisesTouchdownsFarOffEitherEnd) {
  // Runway "A" lies on the touchdown's track; "B" is parallel, its centre line
  // 300 ft to the side and the touchdown well inside it. Up to 800 ft before
  // A's threshold or 1200 ft past its end A wins on its centre line; farther
  // out, twice the excess is added and B's 300 ft offset wins.
  const Runway a{"A", 45.0, 10.0, 90.0, 6000, 150};
  struct Case {
    double alongA;
    const char* want;
  };
  // B always scores 300. At -949, A has 2 x 149 = 298 and wins; at -951 it has 302 and loses. Past
  // the end the free stretch reaches 6000 + 1200 = 7200, so 7349 and 7351 give the same 298 and
  // 302.
  for (const Case& c : std::vector<Case>{
           {-800, "A"}, {-949, "A"}, {-951, "B"}, {7200, "A"}, {7349, "A"}, {7351, "B"}}) {
    const Telemetry t = touchdownAt(a, c.alongA, 0, 90);
    // B's threshold is placed relative to the touchdown, 3000 ft back and 300 ft to the left, so
    // that its score stays the same while A's varies.
    const Telemetry bThreshold = touchdownAt(a, c.alongA - 3000, -300, 90);
    const Runway b{"B", bThreshold.Latitude, bThreshold.Longitude, 90.0, 9000, 150};
    EXPECT_EQ(analyzeRunwayTouchdown({a, b}, "", t).RunwayIdent, c.want) << c.alongA;
  }
}

TEST(RunwayAnalysisTest, OnlyRunwaysWithin5NM) {
  // After a diversion the list may still hold the planned airport's runways.
  const Runway r = bikf28();
  struct Case {
    double nm;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{0.0, "28"}, {4.9, "28"}, {6.0, ""}, {100.0, ""}}) {
    // Due north of the threshold, so the great-circle distance is easy to check.
    Telemetry t;
    // One degree on the 3440.065 NM sphere is about 60.0405 NM, so this turns the wanted distance
    // into degrees of latitude.
    t.Latitude = r.Latitude + c.nm / 60.0405;
    t.Longitude = r.Longitude;
    t.HeadingDegrees = 270;
    // At 4.9 NM the touchdown is some 29800 ft to the side, yet the runway is still chosen:
    // without a rival only the distance limit can refuse it.
    const RunwayAnalysis a = analyzeRunwayTouchdown({r}, "27", t);
    EXPECT_EQ(a.RunwayIdent, c.want) << c.nm;
    if (a.RunwayIdent.empty()) {
      // A planned runway was passed in, but it is copied only along with a chosen runway, so the
      // whole result must equal a default one.
      EXPECT_EQ(a, RunwayAnalysis{}) << c.nm;
    }
  }
  // A nearer runway is still found among far ones.
  Runway far = r;
  far.Ident = "01";
  // One degree of latitude is about 60 NM, far over the limit.
  far.Latitude += 1;
  const RunwayAnalysis a =
      analyzeRunwayTouchdown({far, r}, "", touchdownAt(r, 1000, 0, 270));
  EXPECT_EQ(a.RunwayIdent, "28");
  // A touchdown with no usable position is near nothing.
  Telemetry lost;
  // The distance becomes NaN, and the limit is written so that a NaN comparison skips the runway.
  lost.Latitude = kNaN;
  lost.Longitude = kNaN;
  EXPECT_EQ(analyzeRunwayTouchdown({r}, "", lost).RunwayIdent, "");
}

TEST(RunwayAnalysisTest, AcrossTheAntimeridian) {
  // The threshold and the touchdown lie on opposite sides of the 180 degree meridian, 0.007
  // degrees apart. Without wrapping, the difference would be -359.993 degrees.
  const Runway r{"09", -16.5, 179.995, 90, 9000, 150};
  Telemetry t;
  t.Latitude = -16.5;
  t.Longitude = -179.998;
  t.HeadingDegrees = 90;
  const RunwayAnalysis a = analyzeRunwayTouchdown({r}, "", t);
  EXPECT_EQ(a.RunwayIdent, "09");
  // About 2451 ft: 0.007 degrees of longitude, shortened by the cosine of the latitude. Heading 90
  // makes the east offset the distance along the runway.
  const double expected =
      0.007 * std::numbers::pi / 180 * 20925524.9 * std::cos(-16.5 * std::numbers::pi / 180);
  EXPECT_NEAR(a.DistanceAlongFeet, expected, 0.5);
  EXPECT_EQ(a.Status, "on_runway");
}

TEST(RunwayAnalysisTest, PlannedRunwayMismatch) {
  struct Case {
    const char* listed;
    const char* planned;
    const char* plannedOut;
    bool mismatch;
  };
  // Both idents are normalised before they are compared, so "9" matches "09" and "RWY 27" matches
  // "27". An empty plan, or a bare "RWY", never counts as a mismatch. The letter matters: 27L and
  // 27R differ.
  for (const Case& c : std::vector<Case>{{"27", "RWY27", "27", false},
                                         {"9", "09", "09", false},
                                         {"27", "", "", false},
                                         {"27", "RWY", "", false},
                                         {"RWY 27", "27", "27", false},
                                         {"27", "rw 09", "09", true},
                                         {"27L", "27R", "27R", true}}) {
    const Runway r{c.listed, 45.0, 10.0, 270, 9000, 150};
    const RunwayAnalysis a =
        analyzeRunwayTouchdown({r}, c.planned, touchdownAt(r, 1200, 0, 270));
    EXPECT_EQ(a.PlannedRunway, c.plannedOut) << c.listed << " / " << c.planned;
    EXPECT_EQ(a.RunwayMismatch, c.mismatch) << c.listed << " / " << c.planned;
  }
}

// A descending sample in a stable landing configuration.
Telemetry approachSample(double agl, double vs = -700, double ias = 140, double flaps = 60) {
  Telemetry t;
  // The seconds argument grows as the height falls, 500 at 1500 ft and 1910 at 90 ft, in keeping
  // with a descent.
  t.Timestamp = base::Time::FromCivilUTC(2026, 6, 1, 12, 0, static_cast<int>(2000 - agl));
  t.AGLFeet = agl;
  t.VerticalSpeedFPM = vs;
  t.IndicatedAirspeedKnots = ias;
  t.GroundSpeedKnots = ias + 5;
  t.HeadingDegrees = 270;
  t.FlapsPercent = flaps;
  t.GearDown = true;
  t.LandingLight = true;
  return t;
}

TEST(ApproachCheckpointTest, IssuesInRuleOrder) {
  // Breaks every limit at once, so the lists below show both which rules apply to a target and the
  // order they are added in.
  Telemetry t = approachSample(990, -1600, 200, 5);
  t.GearDown = false;
  t.LandingLight = false;
  using Issues = std::vector<std::string>;
  const Issues high = {"High descent rate", "High indicated airspeed", "Low flap configuration"};
  const Issues low = {"High descent rate", "High indicated airspeed", "Low flap configuration",
                      "Landing gear not down", "Landing lights off"};
  // The same sample yields no gear or light issue at this target; those two are checked only at
  // 500 ft and below.
  EXPECT_EQ(detail::approachCheckpoint(1000, t).Issues, high);
  EXPECT_EQ(detail::approachCheckpoint(500, t).Issues, low);
  EXPECT_EQ(detail::approachCheckpoint(100, t).Issues, low);
  EXPECT_EQ(detail::approachCheckpoint(1000, t).Status, "attention");

  struct Case {
    int64_t target;
    double vs, ias, flaps;
    bool gear, light;
    Issues want;
  };
  // The first row has the gear up and the lights off, and still raises nothing at 1000 ft. The
  // later rows break one rule each, several by the smallest step, such as -1501 against -1500.
  const std::vector<Case> cases = {
      // The limits themselves pass.
      {1000, -1500, 190, 10, false, false, {}},
      {500, -1200, 175, 20, true, true, {}},
      {1000, -1501, 150, 30, true, true, {"High descent rate"}},
      {1000, -800, 190.5, 30, true, true, {"High indicated airspeed"}},
      {500, -1201, 150, 30, true, true, {"High descent rate"}},
      {500, -800, 176, 30, true, true, {"High indicated airspeed"}},
      {500, -800, 150, 19, true, true, {"Low flap configuration"}},
      {100, -800, 150, 30, false, true, {"Landing gear not down"}},
      {100, -800, 150, 30, true, false, {"Landing lights off"}},
  };
  for (const Case& c : cases) {
    Telemetry s = approachSample(c.target - 5, c.vs, c.ias, c.flaps);
    s.GearDown = c.gear;
    s.LandingLight = c.light;
    const ApproachCheckpoint cp = detail::approachCheckpoint(c.target, s);
    EXPECT_EQ(cp.Issues, c.want) << c.target << " " << c.vs << " " << c.ias << " " << c.flaps;
    EXPECT_EQ(cp.Status, c.want.empty() ? "stable" : "attention");
  }
}

TEST(ApproachCheckpointTest, CopiesTheSample) {
  Telemetry t = approachSample(480, -650, 132, 70);
  t.GroundSpeedKnots = 128;
  t.HeadingDegrees = 271.5;
  t.Latitude = 63.9;  // not part of a checkpoint
  const ApproachCheckpoint c = detail::approachCheckpoint(500, t);
  // Comparing whole structs also covers what is not set here: the issue list has to stay empty for
  // a stable sample.
  ApproachCheckpoint want;
  want.TargetAGLFeet = 500;
  want.CapturedAt = t.Timestamp;
  want.AGLFeet = 480;
  want.IASKnots = 132;
  want.GroundSpeedKnots = 128;
  want.VerticalSpeedFPM = -650;
  want.HeadingDegrees = 271.5;
  want.FlapsPercent = 70;
  want.GearDown = true;
  want.LandingLight = true;
  want.Status = "stable";
  EXPECT_EQ(c, want);
}

TEST(ApproachCheckpointTest, CaptureThroughAnApproach) {
  Summary s;
  // Above every target nothing is captured, but the sample is accepted, so the rating is still
  // worked out and becomes "not_recorded".
  detail::captureApproachCheckpoint(s, approachSample(1500));
  EXPECT_FALSE(s.Approach1000 || s.Approach500 || s.Approach100);
  EXPECT_EQ(s.ApproachOverall, "not_recorded");

  const Telemetry at950 = approachSample(950);
  detail::captureApproachCheckpoint(s, at950);
  ASSERT_TRUE(s.Approach1000);
  EXPECT_EQ(s.Approach1000->CapturedAt, at950.Timestamp);
  EXPECT_EQ(s.ApproachOverall, "stable");

  // Later samples above 500 ft leave the first capture alone.
  detail::captureApproachCheckpoint(s, approachSample(700, -1700));
  // The 700 ft sample sinks at 1700 fpm and would have been rated "attention"; keeping the 950 ft
  // values shows that it was not judged for this slot.
  EXPECT_EQ(s.Approach1000->AGLFeet, 950);
  EXPECT_FALSE(s.Approach500);

  // The 1000 ft slot is already taken, so this sample goes only to the 500 ft one, where a raised
  // gear is an issue.
  Telemetry gearUp = approachSample(480);
  gearUp.GearDown = false;
  detail::captureApproachCheckpoint(s, gearUp);
  ASSERT_TRUE(s.Approach500);
  EXPECT_EQ(s.Approach500->Issues, std::vector<std::string>{"Landing gear not down"});
  // One checkpoint with issues outweighs the stable one at 1000 ft.
  EXPECT_EQ(s.ApproachOverall, "attention");

  detail::captureApproachCheckpoint(s, approachSample(90));
  detail::captureApproachCheckpoint(s, approachSample(60));
  ASSERT_TRUE(s.Approach100);
  // Of the two samples below 100 ft the first is kept.
  EXPECT_EQ(s.Approach100->AGLFeet, 90);
  EXPECT_EQ(s.ApproachOverall, "attention");
}

TEST(ApproachCheckpointTest, OneLowSampleFillsAllThree) {
  Summary s;
  // A recording that begins at 90 ft is below all three targets, so each slot gets this sample,
  // labelled with its own target and judged by that target's limits.
  detail::captureApproachCheckpoint(s, approachSample(90));
  ASSERT_TRUE(s.Approach1000 && s.Approach500 && s.Approach100);
  EXPECT_EQ(s.Approach1000->TargetAGLFeet, 1000);
  EXPECT_EQ(s.Approach500->TargetAGLFeet, 500);
  EXPECT_EQ(s.Approach100->TargetAGLFeet, 100);
  EXPECT_EQ(s.Approach1000->AGLFeet, 90);
  EXPECT_EQ(s.Approach100->CapturedAt, s.Approach1000->CapturedAt);
  EXPECT_EQ(s.ApproachOverall, "stable");
}

TEST(ApproachCheckpointTest, SamplesThatCaptureNothing) {
  Telemetry onGround = approachSample(50);
  onGround.OnGround = true;
  Telemetry climbing = approachSample(800, 301);
  Telemetry nanHeight = approachSample(800);
  nanHeight.AGLFeet = kNaN;
  // Each sample fails one condition: on the ground, a height of zero, a negative height, a climb
  // of 301 fpm, and a NaN height.
  for (const Telemetry& t :
       {onGround, approachSample(0), approachSample(-3), climbing, nanHeight}) {
    Summary s;
    detail::captureApproachCheckpoint(s, t);
    // Not even "not_recorded" is written, because the function returns before it updates the
    // rating.
    EXPECT_EQ(s, Summary{}) << t.AGLFeet << " " << t.VerticalSpeedFPM;
    // And an existing rating stays as it was.
    s.ApproachOverall = "stable";
    detail::captureApproachCheckpoint(s, t);
    EXPECT_EQ(s.ApproachOverall, "stable");
  }
  // Exactly 300 fpm still counts.
  Summary s;
  detail::captureApproachCheckpoint(s, approachSample(800, 300));
  EXPECT_TRUE(s.Approach1000);
}

TEST(ApproachCheckpointTest, OverallRating) {
  const ApproachCheckpoint stable = detail::approachCheckpoint(1000, approachSample(990));
  // The sink rate of 2000 fpm exceeds both the 1500 and the 1200 limit, so this sample gives
  // "attention" for either target; the raised gear adds an issue only at 500 ft.
  Telemetry bad = approachSample(990, -2000);
  bad.GearDown = false;
  const ApproachCheckpoint attention1000 = detail::approachCheckpoint(1000, bad);
  const ApproachCheckpoint stable500 = detail::approachCheckpoint(500, approachSample(490));
  const ApproachCheckpoint attention500 = detail::approachCheckpoint(500, bad);
  using CP = std::optional<ApproachCheckpoint>;
  struct Case {
    CP a1000, a500, a100;
    const char* want;
  };
  // The second and last rows hold a poor 100 ft checkpoint that must not count: alone it leaves
  // "not_recorded", and next to two stable ones the rating stays "stable".
  const std::vector<Case> cases = {
      {{}, {}, {}, "not_recorded"},
      {{}, {}, attention500, "not_recorded"},
      {stable, attention500, {}, "attention"},
      {attention1000, stable500, {}, "attention"},
      {attention1000, {}, {}, "attention"},
      {{}, stable500, {}, "stable"},
      {{}, attention500, {}, "attention"},
      {stable, stable500, attention500, "stable"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Summary s;
    s.Approach1000 = cases[i].a1000;
    s.Approach500 = cases[i].a500;
    s.Approach100 = cases[i].a100;
    EXPECT_EQ(detail::approachOverall(s), cases[i].want) << "case " << i;
  }
}

}  // namespace
}  // namespace flight
