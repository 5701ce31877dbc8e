// Event construction, upload clamping and the JSON of the flight records.

#include "flight/event_builder.h"

#include <atomic>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "flight/json_object.h"

namespace flight {
namespace {

// Feeds event ids only. Shared by every flight and thread and never reset, so
// an id cannot repeat within a process even inside one millisecond.
std::atomic<uint64_t> eventCounter{0};

// The clamping ranges of the ten numeric fields; every range holds 0.
struct Range {
  double min;
  double max;
};
constexpr Range kLatitude{-90, 90};
constexpr Range kLongitude{-180, 180};
constexpr Range kAltitude{-2500, 100000};
constexpr Range kSpeed{0, 1500};
constexpr Range kVerticalSpeed{-20000, 20000};
constexpr Range kHeading{0, 360};
constexpr Range kFuel{0, 10000000};
constexpr Range kFlaps{0, 100};

double clampTo(double value, double fallback, Range r) {
  return safeNumber(value, fallback, r.min, r.max);
}

// Both records name their ten numeric fields alike, so one template clamps
// either against a sample.
template <typename Record>
void clampNumbers(Record& out, const Telemetry& fallback) {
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

bool acceptable(double v, double min, double max) {
  return std::isfinite(v) && v >= min && v <= max;
}

}  // namespace

double safeNumber(double value, double fallback, double min, double max) {
  if (acceptable(value, min, max)) return value;
  if (acceptable(fallback, min, max)) return fallback;
  if (min <= 0 && 0 <= max) return 0;
  return min;
}

double SanitizeVerticalSpeedFPM(double value, double fallback) {
  return clampTo(value, fallback, kVerticalSpeed);
}

Telemetry SanitizeTelemetryForAPI(const Telemetry& t, const Telemetry& fallback, const base::Clock& clock) {
  Telemetry out = t;
  clampNumbers(out, fallback);
  if (out.Timestamp.IsZero()) {
    out.Timestamp = fallback.Timestamp.IsZero() ? clock.Now().UTC() : fallback.Timestamp;
  }
  return out;
}

Event SanitizeEventForAPI(const Event& e, const Telemetry& fallback) {
  Event out = e;
  if (out.Snapshot) clampNumbers(*out.Snapshot, fallback);
  return out;
}

Event NewEvent(std::string_view kind, std::string_view message, std::string_view severity,
               base::Time time, std::string_view phase, const Telemetry& t, const base::Clock& clock) {
  if (time.IsZero()) time = clock.Now();
  time = time.UTC();
  const uint64_t n = eventCounter.fetch_add(1, std::memory_order_relaxed) + 1;

  Event e;
  e.ID = fmt::format("{}-{}-{}", time.UnixMilli(), kind, n);
  e.Kind = kind;
  e.Message = message;
  e.Severity = severity;
  e.Timestamp = time;
  e.Phase = phase;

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

// Every sample goes through these; see flight/json_object.h.
void to_json(base::json::Value& j, const Telemetry& t) {
  detail::JSONObject& o = detail::newJSONObject(j, 22);
  o.emplace_back("timestamp", t.Timestamp);
  o.emplace_back("latitude", t.Latitude);
  o.emplace_back("longitude", t.Longitude);
  o.emplace_back("altitude_ft", t.AltitudeFeet);
  o.emplace_back("agl_ft", t.AGLFeet);
  o.emplace_back("ias_kt", t.IndicatedAirspeedKnots);
  o.emplace_back("groundspeed_kt", t.GroundSpeedKnots);
  o.emplace_back("vertical_speed_fpm", t.VerticalSpeedFPM);
  o.emplace_back("heading_deg", t.HeadingDegrees);
  o.emplace_back("on_ground", t.OnGround);
  o.emplace_back("parking_brake", t.ParkingBrake);
  o.emplace_back("engine_running", t.EngineRunning);
  o.emplace_back("fuel_lb", t.FuelPounds);
  o.emplace_back("flaps_pct", t.FlapsPercent);
  o.emplace_back("gear_down", t.GearDown);
  o.emplace_back("beacon_light", t.BeaconLight);
  o.emplace_back("strobe_light", t.StrobeLight);
  o.emplace_back("landing_light", t.LandingLight);
  o.emplace_back("paused", t.Paused);
  o.emplace_back("slew", t.Slew);
  o.emplace_back("aircraft_title", t.AircraftTitle);
  o.emplace_back("simulator", t.Simulator);
}

void to_json(base::json::Value& j, const EventSnapshot& s) {
  detail::JSONObject& o = detail::newJSONObject(j, 14);
  o.emplace_back("latitude", s.Latitude);
  o.emplace_back("longitude", s.Longitude);
  o.emplace_back("heading_deg", s.HeadingDegrees);
  o.emplace_back("altitude_ft", s.AltitudeFeet);
  o.emplace_back("agl_ft", s.AGLFeet);
  o.emplace_back("ias_kt", s.IndicatedAirspeedKnots);
  o.emplace_back("groundspeed_kt", s.GroundSpeedKnots);
  o.emplace_back("vertical_speed_fpm", s.VerticalSpeedFPM);
  o.emplace_back("fuel_lb", s.FuelPounds);
  o.emplace_back("flaps_pct", s.FlapsPercent);
  o.emplace_back("gear_down", s.GearDown);
  o.emplace_back("on_ground", s.OnGround);
  o.emplace_back("parking_brake", s.ParkingBrake);
  o.emplace_back("engine_running", s.EngineRunning);
}

void to_json(base::json::Value& j, const Event& e) {
  detail::JSONObject& o = detail::newJSONObject(j, 9);
  o.emplace_back("id", e.ID);
  o.emplace_back("kind", e.Kind);
  o.emplace_back("message", e.Message);
  o.emplace_back("severity", e.Severity);
  o.emplace_back("timestamp", e.Timestamp);
  if (!e.Phase.empty()) o.emplace_back("phase", e.Phase);
  if (e.Snapshot) o.emplace_back("snapshot", *e.Snapshot);
  if (!e.DiversionAirport.empty()) o.emplace_back("diversion_airport", e.DiversionAirport);
  if (!e.DiversionReason.empty()) o.emplace_back("diversion_reason", e.DiversionReason);
}

base::Status FromJSON(const base::json::Value& j, Telemetry& t) {
  base::json::ObjectReader r(j);
  r.Read("timestamp", t.Timestamp)
      .Read("latitude", t.Latitude)
      .Read("longitude", t.Longitude)
      .Read("altitude_ft", t.AltitudeFeet)
      .Read("agl_ft", t.AGLFeet)
      .Read("ias_kt", t.IndicatedAirspeedKnots)
      .Read("groundspeed_kt", t.GroundSpeedKnots)
      .Read("vertical_speed_fpm", t.VerticalSpeedFPM)
      .Read("heading_deg", t.HeadingDegrees)
      .Read("on_ground", t.OnGround)
      .Read("parking_brake", t.ParkingBrake)
      .Read("engine_running", t.EngineRunning)
      .Read("fuel_lb", t.FuelPounds)
      .Read("flaps_pct", t.FlapsPercent)
      .Read("gear_down", t.GearDown)
      .Read("beacon_light", t.BeaconLight)
      .Read("strobe_light", t.StrobeLight)
      .Read("landing_light", t.LandingLight)
      .Read("paused", t.Paused)
      .Read("slew", t.Slew)
      .Read("aircraft_title", t.AircraftTitle)
      .Read("simulator", t.Simulator);
  return r.Finish();
}

base::Status FromJSON(const base::json::Value& j, EventSnapshot& s) {
  base::json::ObjectReader r(j);
  r.Read("latitude", s.Latitude)
      .Read("longitude", s.Longitude)
      .Read("heading_deg", s.HeadingDegrees)
      .Read("altitude_ft", s.AltitudeFeet)
      .Read("agl_ft", s.AGLFeet)
      .Read("ias_kt", s.IndicatedAirspeedKnots)
      .Read("groundspeed_kt", s.GroundSpeedKnots)
      .Read("vertical_speed_fpm", s.VerticalSpeedFPM)
      .Read("fuel_lb", s.FuelPounds)
      .Read("flaps_pct", s.FlapsPercent)
      .Read("gear_down", s.GearDown)
      .Read("on_ground", s.OnGround)
      .Read("parking_brake", s.ParkingBrake)
      .Read("engine_running", s.EngineRunning);
  return r.Finish();
}

base::Status FromJSON(const base::json::Value& j, Event& e) {
  base::json::ObjectReader r(j);
  r.Read("id", e.ID)
      .Read("kind", e.Kind)
      .Read("message", e.Message)
      .Read("severity", e.Severity)
      .Read("timestamp", e.Timestamp)
      .Read("phase", e.Phase)
      .Read("snapshot", e.Snapshot)
      .Read("diversion_airport", e.DiversionAirport)
      .Read("diversion_reason", e.DiversionReason);
  return r.Finish();
}

}  // namespace flight
