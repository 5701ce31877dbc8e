// The records every part of the tracker exchanges about a flight in progress:
// one normalised simulator sample (Telemetry), the flight phase, flight events
// with the aircraft state at that moment, and the clamping of values before
// they are stored, shown or uploaded.
//
// Thread safety: plain values and pure functions; the only shared state is the
// process-wide event counter behind NewEvent, which is atomic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/enum_text.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace flight {

// One simulator sample. Every field is always written in JSON.
struct Telemetry {
  base::Time Timestamp;
  double Latitude = 0;
  double Longitude = 0;
  double AltitudeFeet = 0;
  double AGLFeet = 0;
  double IndicatedAirspeedKnots = 0;
  double GroundSpeedKnots = 0;
  double VerticalSpeedFPM = 0;
  double HeadingDegrees = 0;
  bool OnGround = false;
  bool ParkingBrake = false;
  bool EngineRunning = false;
  double FuelPounds = 0;
  double FlapsPercent = 0;
  bool GearDown = false;
  bool BeaconLight = false;
  bool StrobeLight = false;
  bool LandingLight = false;
  bool Paused = false;
  bool Slew = false;
  std::string AircraftTitle;
  std::string Simulator;
  // The monotonic reading taken when the sample was received, in this run
  // of the program: what the flight's durations and time rules measure on,
  // so that a step of the wall clock moves none of them. Never written in
  // JSON; a sample read back from a file, or made in a test from a time
  // alone, has none, and is measured on its Timestamp.
  std::optional<base::SteadyTime> SteadyStamp;

  friend bool operator==(const Telemetry&, const Telemetry&) = default;
};

// The sample's time on both clocks.
inline base::Moment SampleMoment(const Telemetry& t) { return base::Moment(t.Timestamp, t.SteadyStamp); }

// The flight phase, in the order of a normal flight. kUnset is the empty
// text of a record whose phase was never set ("phase" is then left out of an
// event).
enum class Phase : uint8_t {
  kUnset,
  kIdle,
  kArmed,
  kPushback,
  kTaxiOut,
  kTakeoff,
  kClimb,
  kCruise,
  kDescent,
  kApproach,
  kLanding,
  kTaxiIn,
  kBlockIn,
  kReview,
  kCanceled,
};
inline constexpr base::EnumName<Phase> kPhaseNames[] = {
    {Phase::kUnset, ""},
    {Phase::kIdle, "idle"},
    {Phase::kArmed, "armed"},
    {Phase::kPushback, "pushback"},
    {Phase::kTaxiOut, "taxi_out"},
    {Phase::kTakeoff, "takeoff"},
    {Phase::kClimb, "climb"},
    {Phase::kCruise, "cruise"},
    {Phase::kDescent, "descent"},
    {Phase::kApproach, "approach"},
    {Phase::kLanding, "landing"},
    {Phase::kTaxiIn, "taxi_in"},
    {Phase::kBlockIn, "block_in"},
    {Phase::kReview, "review"},
    {Phase::kCanceled, "canceled"},
};
TAVIK_JSON_ENUM(Phase, kPhaseNames);

// The kind of an event, as its JSON text.
using EventKind = std::string;
namespace kind {
inline constexpr std::string_view kParkingBrake = "parking_brake";
inline constexpr std::string_view kEngine = "engine";
inline constexpr std::string_view kGear = "gear";
inline constexpr std::string_view kAirborne = "airborne";
inline constexpr std::string_view kTouchdown = "touchdown";
inline constexpr std::string_view kHardLanding = "hard_landing";
inline constexpr std::string_view kFlaps = "flaps";
inline constexpr std::string_view kOverspeed = "overspeed";
inline constexpr std::string_view kPause = "pause";
inline constexpr std::string_view kSlew = "slew";
inline constexpr std::string_view kAirborneRefuel = "airborne_refuel";
inline constexpr std::string_view kLightingAdvisory = "lighting_advisory";
inline constexpr std::string_view kFlapAdvisory = "flap_advisory";
inline constexpr std::string_view kManualOverride = "manual_override";
inline constexpr std::string_view kDiversion = "diversion";
}  // namespace kind

// How much an event matters. kUnset is the empty text of an event made
// without one.
enum class Severity : uint8_t { kUnset, kInfo, kWarning, kAdvisory };
inline constexpr base::EnumName<Severity> kSeverityNames[] = {
    {Severity::kUnset, ""},
    {Severity::kInfo, "info"},
    {Severity::kWarning, "warning"},
    {Severity::kAdvisory, "advisory"},
};
TAVIK_JSON_ENUM(Severity, kSeverityNames);

// The aircraft state kept with an event. Every field is always written.
struct EventSnapshot {
  double Latitude = 0;
  double Longitude = 0;
  double HeadingDegrees = 0;
  double AltitudeFeet = 0;
  double AGLFeet = 0;
  double IndicatedAirspeedKnots = 0;
  double GroundSpeedKnots = 0;
  double VerticalSpeedFPM = 0;
  double FuelPounds = 0;
  double FlapsPercent = 0;
  bool GearDown = false;
  bool OnGround = false;
  bool ParkingBrake = false;
  bool EngineRunning = false;

  friend bool operator==(const EventSnapshot&, const EventSnapshot&) = default;
};

// One flight event. "phase", "snapshot", "diversion_airport" and
// "diversion_reason" are omitted from JSON when empty or absent.
struct Event {
  std::string ID{};
  EventKind Kind{};
  std::string Message{};
  // Events come back from the offline files: a severity or phase this build
  // does not know is kept and sent on as it was.
  base::EnumOrText<::flight::Severity> Severity{};
  base::Time Timestamp{};
  base::EnumOrText<::flight::Phase> Phase{};
  std::optional<EventSnapshot> Snapshot{};
  std::string DiversionAirport{};
  std::string DiversionReason{};

  friend bool operator==(const Event&, const Event&) = default;
};

namespace detail {
// The first acceptable of value, fallback, 0 and min: a value is acceptable
// when it is finite and within [min, max].
double safeNumber(double value, double fallback, double min, double max);
}  // namespace detail

// safeNumber over -20000..20000 feet per minute.
double SanitizeVerticalSpeedFPM(double value, double fallback);

// A copy of t with its ten numeric fields clamped (each falling back to the
// same field of fallback) and its time filled in: t's own, else fallback's,
// else the clock's current time in UTC.
Telemetry SanitizeTelemetryForAPI(const Telemetry& t, const Telemetry& fallback,
                                  const base::Clock& clock = base::SystemClock());

// A copy of e whose snapshot, when it has one, has its ten numeric fields
// clamped against fallback; e itself is not changed.
Event SanitizeEventForAPI(const Event& e, const Telemetry& fallback);

// A new event stamped at time (the clock's current time when zero), converted
// to UTC, with the id "<unix milliseconds>-<kind>-<counter>" and a snapshot of t.
Event NewEvent(std::string_view kind, std::string_view message, Severity severity,
               base::Time time, Phase phase, const Telemetry& t,
               const base::Clock& clock = base::SystemClock());

// JSON forms (see the file comment of base/json.h for the rules).
TAVIK_JSON_DECLARE(Telemetry);
TAVIK_JSON_DECLARE(EventSnapshot);
TAVIK_JSON_DECLARE(Event);

}  // namespace flight
