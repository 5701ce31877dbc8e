// Event construction, upload clamping and the JSON of the flight records.

#include "flight/event_builder.h"

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json_fields.h"

namespace flight {
namespace {

// Feeds event ids only. Shared by every flight and thread and never reset, so
// an id cannot repeat within a process even inside one millisecond.
std::atomic<uint64_t> eventCounter{0};

// The clamping ranges of the ten numeric fields; every range holds 0.
struct Range {
  // Both ends belong to the range, because acceptable() compares with >= and <=.
  double min;
  double max;
};
constexpr Range kLatitude{-90, 90};
constexpr Range kLongitude{-180, 180};
// Serves both the altitude and the height above ground, so a slightly negative AGL reading passes
// unchanged.
constexpr Range kAltitude{-2500, 100000};
// Shared by indicated and ground speed; a negative speed is out of range and gets replaced.
constexpr Range kSpeed{0, 1500};
constexpr Range kVerticalSpeed{-20000, 20000};
// 360 itself passes and is not folded to 0.
constexpr Range kHeading{0, 360};
constexpr Range kFuel{0, 10000000};
constexpr Range kFlaps{0, 100};

// Replaces an unusable value instead of moving it to the nearest bound: latitude 95 with fallback
// 45.5 gives 45.5, not 90.
double clampTo(double value, double fallback, Range r) {
  return safeNumber(value, fallback, r.min, r.max);
}

// Both records name their ten numeric fields alike, so one template clamps
// either against a sample.
template <typename Record>
void clampNumbers(Record& out, const Telemetry& fallback) {
  // Works in place, and each field looks only at its namesake in fallback, so one bad reading
  // never disturbs the other nine.
  out.Latitude = clampTo(out.Latitude, fallback.Latitude, kLatitude);
  out.Longitude = clampTo(out.Longitude, fallback.Longitude, kLongitude);
  out.AltitudeFeet = clampTo(out.AltitudeFeet, fallback.AltitudeFeet, kAltitude);
  out.AGLFeet = clampTo(out.AGLFeet, fallback.AGLFeet, kAltitude);
  out.IndicatedAirspeedKnots =
      clampTo(out.IndicatedAirspeedKnots, fallback.IndicatedAirspeedKnots, kSpeed);
  out.GroundSpeedKnots = clampTo(out.GroundSpeedKnots, fallback.GroundSpeedKnots, kSpeed);
  out.VerticalSpeedFPM = clampTo(out.VerticalSpeedFPM, fallback.VerticalSpeedFPM, kVerticalSpeed);
  out.HeadingDegrees = clampTo(out.HeadingDegrees, fallback.HeadingDegrees, kHeading);
  out.FuelPounds = clampTo(out.FuelPounds, fallback.FuelPounds, kFuel);
  out.FlapsPercent = clampTo(out.FlapsPercent, fallback.FlapsPercent, kFlaps);
}

// NaN and both infinities are refused here, whatever the bounds are.
bool acceptable(double v, double min, double max) {
  return std::isfinite(v) && v >= min && v <= max;
}

}  // namespace

// The fallback must pass the same test as the value, so a bad earlier sample cannot leak through.
// For value 25, fallback 30 and range 10 to 20, both fail, 0 lies outside, and the result is 10.
double safeNumber(double value, double fallback, double min, double max) {
  if (acceptable(value, min, max)) return value;
  if (acceptable(fallback, min, max)) return fallback;
  // Every range in this file holds 0, so min is reached only by callers that pass a range of their
  // own.
  if (min <= 0 && 0 <= max) return 0;
  return min;
}

double SanitizeVerticalSpeedFPM(double value, double fallback) {
  return clampTo(value, fallback, kVerticalSpeed);
}

Telemetry SanitizeTelemetryForAPI(const Telemetry& t, const Telemetry& fallback, const base::Clock& clock) {
  // The copy carries over what is not clamped: flags, texts and SteadyStamp, even when the
  // timestamp is filled in below.
  Telemetry out = t;
  clampNumbers(out, fallback);
  if (out.Timestamp.IsZero()) {
    // Only the clock's time is converted to UTC; a time taken from t or fallback keeps its own
    // offset.
    out.Timestamp = fallback.Timestamp.IsZero() ? clock.Now().UTC() : fallback.Timestamp;
  }
  return out;
}

Event SanitizeEventForAPI(const Event& e, const Telemetry& fallback) {
  Event out = e;
  // An event without a snapshot comes back as it was; the timestamp is not filled in here.
  if (out.Snapshot) clampNumbers(*out.Snapshot, fallback);
  return out;
}

Event NewEvent(std::string_view kind, std::string_view message, Severity severity,
               base::Time time, Phase phase, const Telemetry& t, const base::Clock& clock) {
  // The zero test comes first, so that a missing time is replaced before the conversion and the id
  // and Timestamp share one instant.
  if (time.IsZero()) time = clock.Now();
  time = time.UTC();
  // fetch_add returns the old count, so the first event gets 1. Relaxed order is enough: only the
  // number must be unique, and no other data is handed over through it.
  const uint64_t n = eventCounter.fetch_add(1, std::memory_order_relaxed) + 1;

  Event e;
  e.ID = fmt::format("{}-{}-{}", time.UnixMilli(), kind, n);
  e.Kind = kind;
  e.Message = message;
  e.Severity = severity;
  e.Timestamp = time;
  e.Phase = phase;

  // The snapshot takes only part of the sample: lights, pause, slew, texts and times stay behind.
  EventSnapshot& s = e.Snapshot.emplace();
  s.Latitude = t.Latitude;
  s.Longitude = t.Longitude;
  s.HeadingDegrees = t.HeadingDegrees;
  s.AltitudeFeet = t.AltitudeFeet;
  s.AGLFeet = t.AGLFeet;
  s.IndicatedAirspeedKnots = t.IndicatedAirspeedKnots;
  s.GroundSpeedKnots = t.GroundSpeedKnots;
  // Only the vertical speed is clamped when the event is made; the other
  // fields are clamped at upload, against the latest accepted sample.
  s.VerticalSpeedFPM = SanitizeVerticalSpeedFPM(t.VerticalSpeedFPM, 0);
  s.FuelPounds = t.FuelPounds;
  s.FlapsPercent = t.FlapsPercent;
  s.GearDown = t.GearDown;
  s.OnGround = t.OnGround;
  s.ParkingBrake = t.ParkingBrake;
  s.EngineRunning = t.EngineRunning;
  return e;
}

// The JSON forms; every sample goes through Telemetry's.
namespace {

// The order of these calls is the order of the keys in the text, which the tests compare exactly.
TAVIK_JSON_FIELDS(Telemetry) {
  v("timestamp", r.Timestamp);
  v("latitude", r.Latitude);
  v("longitude", r.Longitude);
  v("altitude_ft", r.AltitudeFeet);
  v("agl_ft", r.AGLFeet);
  v("ias_kt", r.IndicatedAirspeedKnots);
  v("groundspeed_kt", r.GroundSpeedKnots);
  v("vertical_speed_fpm", r.VerticalSpeedFPM);
  v("heading_deg", r.HeadingDegrees);
  v("on_ground", r.OnGround);
  v("parking_brake", r.ParkingBrake);
  v("engine_running", r.EngineRunning);
  v("fuel_lb", r.FuelPounds);
  v("flaps_pct", r.FlapsPercent);
  v("gear_down", r.GearDown);
  v("beacon_light", r.BeaconLight);
  v("strobe_light", r.StrobeLight);
  v("landing_light", r.LandingLight);
  v("paused", r.Paused);
  v("slew", r.Slew);
  v("aircraft_title", r.AircraftTitle);
  v("simulator", r.Simulator);
}

TAVIK_JSON_FIELDS(EventSnapshot) {
  v("latitude", r.Latitude);
  v("longitude", r.Longitude);
  v("heading_deg", r.HeadingDegrees);
  v("altitude_ft", r.AltitudeFeet);
  v("agl_ft", r.AGLFeet);
  v("ias_kt", r.IndicatedAirspeedKnots);
  v("groundspeed_kt", r.GroundSpeedKnots);
  v("vertical_speed_fpm", r.VerticalSpeedFPM);
  v("fuel_lb", r.FuelPounds);
  v("flaps_pct", r.FlapsPercent);
  v("gear_down", r.GearDown);
  v("on_ground", r.OnGround);
  v("parking_brake", r.ParkingBrake);
  v("engine_running", r.EngineRunning);
}

TAVIK_JSON_FIELDS(Event) {
  v("id", r.ID);
  v("kind", r.Kind);
  v("message", r.Message);
  v("severity", r.Severity);
  v("timestamp", r.Timestamp);
  // Each of these keys is dropped on its own when its value is empty; severity goes through the
  // plain call above, so its key stays even when unset.
  v.OmitEmpty("phase", r.Phase);
  v.OmitEmpty("snapshot", r.Snapshot);
  v.OmitEmpty("diversion_airport", r.DiversionAirport);
  v.OmitEmpty("diversion_reason", r.DiversionReason);
}

}  // namespace

TAVIK_JSON_RECORD(Telemetry)
TAVIK_JSON_RECORD(EventSnapshot)
TAVIK_JSON_RECORD(Event)

}  // namespace flight
