/*
 * Reads the sample by fixed position and fills the record in one pass, replacing readings near
 * zero with related variables where these have something to say. Order matters for the height: its
 * fallbacks must be settled before the on-ground decision, which tests the resulting height and
 * not the raw one.
 */
#include "sim/msfs/normalize.h"

#include <cmath>

namespace msfs {
namespace {

constexpr double kKnotsPerMetrePerSecond = 1.9438444924406;
constexpr double kKnotsPerFootPerSecond = 0.5924838012959;

}  // namespace

flight::Telemetry detail::normalizeValues(std::span<const double> values, bool paused, base::Time now) {
  auto v = [&](size_t i) { return i < values.size() ? values[i] : 0.0; };
  auto on = [&](size_t i) { return v(i) != 0; };  // true for NaN as well

  flight::Telemetry t;
  t.Timestamp = now.UTC();
  t.AircraftTitle = "MSFS Aircraft";
  t.Simulator = "msfs";
  t.Paused = paused;
  t.Slew = on(21);
  t.Latitude = v(0);
  t.Longitude = v(1);
  t.AltitudeFeet = v(2);
  t.HeadingDegrees = v(7);
  t.FuelPounds = v(11);
  t.FlapsPercent = v(12);

  // Some aircraft report no height above ground; the terrain below and the
  // radio altimeter stand in.
  double clearance = v(2) - v(23);
  if (clearance < 0) clearance = 0;
  t.AGLFeet = v(3);
  if (v(3) <= 1) {
    // A clearance above 3000 ft goes ahead of the radio height: 4500 over ground at 1000 gives
    // 3500 whatever value 22 holds.
    if (clearance > 3000) {
      t.AGLFeet = clearance;
    } else if (v(22) > 1) {
      t.AGLFeet = v(22);
    } else if (clearance > 1) {
      t.AGLFeet = clearance;
    }
  }

  t.GroundSpeedKnots = v(5);
  if (v(5) <= 0.5) {
    if (v(30) > 0.25) {
      t.GroundSpeedKnots = v(30) * kKnotsPerMetrePerSecond;
    } else if (const double horizontal = std::hypot(v(27), v(29)); horizontal > 0.5) {
      t.GroundSpeedKnots = horizontal * kKnotsPerFootPerSecond;
    }
  }

  t.VerticalSpeedFPM = v(6);
  if (std::fabs(v(6)) < 1 && std::fabs(v(28)) > 0.1) t.VerticalSpeedFPM = 60 * v(28);

  t.IndicatedAirspeedKnots = v(4);
  if (v(4) <= 0.5 && v(31) > 0.5) t.IndicatedAirspeedKnots = v(31);

  const int legsDown = (v(14) > 90) + (v(15) > 90) + (v(16) > 90);
  // The handle decides only while the total is at most 1 and no leg is past 90, so handle down
  // with the total at 50 gives false.
  t.GearDown = v(13) > 90 || legsDown >= 2 || (v(13) <= 1 && legsDown == 0 && on(17));

  // Written as a negation so that a NaN height still leaves the decision to the flags.
  t.OnGround = !(t.AGLFeet > 30) && (on(8) || on(24) || on(25) || on(26));

  t.ParkingBrake = v(9) > 50;
  t.EngineRunning = on(10) || on(32);
  t.BeaconLight = on(18);
  t.StrobeLight = on(19);
  t.LandingLight = on(20);
  return t;
}

}  // namespace msfs
