/*
 * Checks the conversion from raw sample to telemetry record in three parts: a table of fallback
 * and threshold cases, one full sample whose fields are compared one by one, and lists shorter
 * than the definition. The table starts each case from zeros and sets only the values that matter,
 * so whatever a case leaves out takes part as a variable the aircraft does not report. Positions
 * are named by an enum that has to stay in step with the data definition.
 */
#include "sim/msfs/normalize.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace msfs {
namespace {

// Positions of the values in the data definition.
enum V {
  // Numbered from 0 without gaps up to 32, in the order of kVariables. Inserting or moving a
  // variable there means the same change here, or the tests write to the wrong slot.
  kLat = 0, kLon, kAlt, kAGL, kIAS, kGS, kVS, kHeading, kSimOnGround, kBrake, kEngine1, kFuel, kFlaps,
  kGearTotal, kGearCenter, kGearLeft, kGearRight, kGearHandle, kBeacon, kStrobe, kLanding, kSlew,
  kRadioHeight, kGroundAlt, kWheel0, kWheel1, kWheel2, kWorldX, kWorldY, kWorldZ, kGPSSpeed, kTAS, kEngine2,
};

using detail::normalizeValues;
using Values = std::array<double, 33>;

// One row: set changes a zeroed sample, field picks the output to look at, and want is its
// expected value. Flags are compared as 0 or 1, so that a single double serves both numbers and
// switches.
struct Case {
  std::string name;
  std::function<void(Values&)> set;
  std::function<double(const flight::Telemetry&)> field;
  double want;
};

double agl(const flight::Telemetry& t) { return t.AGLFeet; }
double gs(const flight::Telemetry& t) { return t.GroundSpeedKnots; }
double vs(const flight::Telemetry& t) { return t.VerticalSpeedFPM; }
double ias(const flight::Telemetry& t) { return t.IndicatedAirspeedKnots; }
// The bool converts to 1.0 or 0.0 on return, which gives it the signature that Case::field needs.
double gear(const flight::Telemetry& t) { return t.GearDown; }
double ground(const flight::Telemetry& t) { return t.OnGround; }

TEST(NormalizeValues, FallbacksForWhatAircraftLeaveAtZero) {
  // Several rows sit on either side of a limit. A height of 30 ft with the flag set is on the
  // ground while 31 is not, and a world Y of -5 ft/s gives 60 * -5 = -300 ft/min while 0.05 is
  // ignored. Keep such pairs together when a threshold changes.
  const std::vector<Case> cases = {
      {"height from terrain clearance above 3000 ft",
       [](Values& v) { v[kAlt] = 4500, v[kGroundAlt] = 1000; }, agl, 3500},
      {"radio height before a smaller clearance",
       [](Values& v) { v[kAlt] = 1800, v[kGroundAlt] = 1000, v[kRadioHeight] = 12; }, agl, 12},
      {"clearance when there is no radio height",
       [](Values& v) { v[kAlt] = 1800, v[kGroundAlt] = 1000; }, agl, 800},
      {"a small height kept", [](Values& v) { v[kAGL] = 0.5, v[kAlt] = 300, v[kGroundAlt] = 300; }, agl, 0.5},
      {"clearance never below zero", [](Values& v) { v[kAlt] = 100, v[kGroundAlt] = 400; }, agl, 0},
      {"a real height wins", [](Values& v) { v[kAGL] = 250, v[kAlt] = 9000, v[kRadioHeight] = 12; }, agl, 250},
      {"GPS speed in m/s", [](Values& v) { v[kGPSSpeed] = 10; }, gs, 19.438444924406},
      {"world velocity in ft/s", [](Values& v) { v[kWorldX] = 30, v[kWorldZ] = 40; }, gs, 50 * 0.5924838012959},
      {"too slow for either fallback",
       [](Values& v) { v[kGS] = 0.4, v[kGPSSpeed] = 0.2, v[kWorldX] = 0.3, v[kWorldZ] = 0.3; }, gs, 0.4},
      {"ground velocity itself", [](Values& v) { v[kGS] = 120, v[kGPSSpeed] = 10; }, gs, 120},
      {"vertical speed from world Y", [](Values& v) { v[kVS] = 0.5, v[kWorldY] = -5; }, vs, -300},
      {"a tiny world Y is noise", [](Values& v) { v[kVS] = 0.5, v[kWorldY] = 0.05; }, vs, 0.5},
      {"vertical speed itself", [](Values& v) { v[kVS] = -700, v[kWorldY] = 3; }, vs, -700},
      {"true airspeed for indicated", [](Values& v) { v[kTAS] = 80; }, ias, 80},
      {"no airspeed at all", [](Values& v) { v[kIAS] = 0.4, v[kTAS] = 0.4; }, ias, 0.4},
      {"two legs down", [](Values& v) { v[kGearCenter] = 100, v[kGearLeft] = 100, v[kGearTotal] = 50; }, gear, 1},
      {"one leg down", [](Values& v) { v[kGearCenter] = 100, v[kGearTotal] = 50; }, gear, 0},
      {"total extension", [](Values& v) { v[kGearTotal] = 95; }, gear, 1},
      {"handle only, nothing else reported", [](Values& v) { v[kGearHandle] = 1; }, gear, 1},
      {"handle down while the gear travels", [](Values& v) { v[kGearHandle] = 1, v[kGearTotal] = 50; }, gear, 0},
      {"on ground by any wheel", [](Values& v) { v[kAGL] = 10, v[kWheel1] = 1; }, ground, 1},
      {"flag set but 31 ft up", [](Values& v) { v[kAGL] = 31, v[kSimOnGround] = 1; }, ground, 0},
      {"flag set at 30 ft", [](Values& v) { v[kAGL] = 30, v[kSimOnGround] = 1; }, ground, 1},
      {"height from the fallback counts",
       [](Values& v) { v[kAlt] = 1800, v[kGroundAlt] = 1000, v[kSimOnGround] = 1; }, ground, 0},
      {"nothing says on ground", [](Values&) {}, ground, 0},
      {"a flag that is not a number is set",
       [](Values& v) { v[kWheel2] = std::numeric_limits<double>::quiet_NaN(); }, ground, 1},
  };
  // Any fixed time will do, since no row looks at the timestamp.
  const base::Time now = base::Time::FromCivilUTC(2026, 6, 1, 10, 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroed anew for each row, so nothing set by an earlier case leaks into the next.
    Values v{};
    c.set(v);
    // A tolerance is needed because the unit conversions multiply doubles; flags still have to
    // match, as 0 and 1 lie far outside it.
    EXPECT_NEAR(c.field(normalizeValues(v, false, now)), c.want, 1e-9);
  }
}

TEST(NormalizeValues, CopiesTheRestAndNamesTheSource) {
  Values v{};
  // Each reading here is large enough to be kept as it is. The height of 4 exceeds 1, so the
  // clearance of 1400 that the altitude would give is not used.
  v[kLat] = 47.4612, v[kLon] = 8.5535, v[kAlt] = 1400, v[kAGL] = 4, v[kIAS] = 140, v[kGS] = 150, v[kVS] = 800;
  v[kHeading] = 276.5, v[kFuel] = 12000, v[kFlaps] = 25, v[kBrake] = 51, v[kEngine2] = 1, v[kBeacon] = 1;
  v[kStrobe] = 1, v[kLanding] = 1, v[kSlew] = 1, v[kGearTotal] = 100;
  // Stamped in UTC whatever offset the clock's time carries.
  const base::Time local = base::Time::FromCivilUTC(2026, 6, 1, 10, 0, 0).WithOffset(7200);
  const flight::Telemetry t = normalizeValues(v, true, local);
  // The two times carry different offsets, so this equality compares the instant; the next line
  // checks the offset by itself.
  EXPECT_EQ(t.Timestamp, local);
  EXPECT_EQ(t.Timestamp.OffsetSeconds(), 0);
  EXPECT_EQ(t.Latitude, 47.4612);
  EXPECT_EQ(t.Longitude, 8.5535);
  EXPECT_EQ(t.AltitudeFeet, 1400);
  EXPECT_EQ(t.AGLFeet, 4);
  EXPECT_EQ(t.IndicatedAirspeedKnots, 140);
  EXPECT_EQ(t.GroundSpeedKnots, 150);
  EXPECT_EQ(t.VerticalSpeedFPM, 800);
  EXPECT_EQ(t.HeadingDegrees, 276.5);
  EXPECT_EQ(t.FuelPounds, 12000);
  EXPECT_EQ(t.FlapsPercent, 25);
  EXPECT_TRUE(t.ParkingBrake);
  // Only the second engine runs in this sample, which proves that either one is enough.
  EXPECT_TRUE(t.EngineRunning);
  EXPECT_TRUE(t.BeaconLight);
  EXPECT_TRUE(t.StrobeLight);
  EXPECT_TRUE(t.LandingLight);
  EXPECT_TRUE(t.Slew);
  EXPECT_TRUE(t.Paused);
  EXPECT_TRUE(t.GearDown);
  // A height of 4 ft is low enough, but no ground flag or wheel is set, and height alone never
  // puts the aircraft on the ground.
  EXPECT_FALSE(t.OnGround);
  EXPECT_EQ(t.AircraftTitle, "MSFS Aircraft");
  EXPECT_EQ(t.Simulator, "msfs");

  // The brake limit is exclusive: 51 counted as set above, exactly 50 does not. The running engine
  // moves from the second to the first.
  v[kBrake] = 50, v[kEngine2] = 0, v[kEngine1] = 1;
  const flight::Telemetry u = normalizeValues(v, false, local);
  EXPECT_FALSE(u.ParkingBrake);
  EXPECT_TRUE(u.EngineRunning);
  EXPECT_FALSE(u.Paused);
}

TEST(NormalizeValues, AShortListReadsAsZeros) {
  // Positions 3 and up lie past the end of this list and read as 0.
  const std::vector<double> three = {51.47, -0.45, 83};
  const flight::Telemetry t = normalizeValues(three, false, base::Time::FromUnix(1));
  EXPECT_EQ(t.Latitude, 51.47);
  EXPECT_EQ(t.AltitudeFeet, 83);
  EXPECT_EQ(t.AGLFeet, 83);  // no height, no ground altitude: the whole altitude is clearance
  // An empty list is valid input too and leaves even the first value at 0.
  EXPECT_EQ(normalizeValues({}, false, base::Time::FromUnix(1)).Latitude, 0);
}

}  // namespace
}  // namespace msfs
