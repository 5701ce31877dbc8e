// A synthetic airliner flight, gate to gate, as a simulator source would
// deliver it: a deterministic stream of telemetry samples plus the values the
// flight tracking core is expected to find in it.
//
// The flight goes from Frankfurt (EDDF, runway 07C) to Munich (EDDM, runway
// 08R), about 160 NM: parked cold with the brake set, beacon, engine start,
// brake release, pushback, taxi with takeoff flaps, line-up with strobes and
// landing lights, takeoff, gear and flaps up, climb to FL150, level cruise for
// several minutes, a 3 degree descent and approach (flaps and gear set well
// before 1000 ft above the field, speed and sink rate inside the stable
// limits), a flare to a known sink rate, rollout, taxi in, parking brake,
// engine stop, and 30 s standing at the stand. The cruise can be made
// longer (SyntheticFlightOptions::extraCruise).
//
// Kinematics are integrated on a fixed internal step of at most 0.05 s, so the
// same options at 1 and 5 samples a second give the same flight: the 1 Hz
// stream is every fifth sample of the 5 Hz one (before artefacts). Positions
// advance along great circles with ground speed and heading, altitude with
// vertical speed, the height above ground is altitude minus the terrain
// (the field elevation near the airports), ground speed is true airspeed
// without wind, and fuel burns by flight stage.
//
// Three artefacts of real simulator data can be switched on, each on its own:
// a single-sample flicker of the on-ground flag on the takeoff roll and right
// after touchdown, flaps that travel at a finite rate instead of jumping, and
// a height above ground of a few feet while on the wheels.
//
// Thread safety: pure functions over immutable fixture data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "flight/event_builder.h"
#include "flight/state_machine.h"

namespace support {

// An airport of the fixture world, with both directions of each runway.
struct Airport {
  std::string ICAO;
  std::string Name;
  double Latitude = 0;   // aerodrome reference point
  double Longitude = 0;  // aerodrome reference point
  double ElevationFeet = 0;
  std::vector<flight::Runway> Runways;
};

// The departure airport (EDDF) and the arrival airport (EDDM).
const Airport& SyntheticDepartureAirport();
const Airport& SyntheticArrivalAirport();
// The fixture airport with this ICAO code (either of the two above), or
// nullptr. Fakes of the airline's web service serve these runways.
const Airport* FindFixtureAirport(std::string_view icao);

inline constexpr std::string_view kSyntheticDepartureRunway = "07C";
inline constexpr std::string_view kSyntheticArrivalRunway = "08R";

// The real-data artefacts, each switchable on its own.
struct Artefacts {
  // One sample with the on-ground flag cleared on the takeoff roll about 2 s
  // before lift-off, and one right after touchdown (the wheels stay down).
  bool onGroundFlicker = false;
  // Flaps travel at SyntheticFlightOptions::flapRatePercentPerSecond.
  bool movingFlaps = false;
  // Height above ground (and altitude) include SyntheticFlightOptions::
  // wheelHeightFeet: on the wheels the height reads a few feet, not 0.
  bool heightOnWheels = false;

  static Artefacts None() { return {}; }
  static Artefacts All() { return {true, true, true}; }
  friend bool operator==(const Artefacts&, const Artefacts&) = default;
};

struct SyntheticFlightOptions {
  // Any rate above 0 and up to 100 samples a second.
  double samplesPerSecond = 5;
  // Time of the first sample (must be set); sample k is stamped start + k / rate.
  base::Time start = base::Time::FromCivilUTC(2026, 6, 1, 9, 30, 0);
  // "msfs" or "xplane".
  std::string simulator = "msfs";
  std::string aircraftTitle = "Airbus A320neo";
  Artefacts artefacts{};
  // Used with Artefacts::heightOnWheels; 0 to 20 ft.
  double wheelHeightFeet = 4.5;
  // Used with Artefacts::movingFlaps; above 0, up to 200 % a second.
  double flapRatePercentPerSecond = 16;
  // Sink rate held for the last 6 s before the wheels touch; -1200 to -30 fpm.
  double touchdownRateFPM = -180;
  // The approach tracks a line this far right of the arrival runway's centre
  // line (negative: left); -100 to 100 ft.
  double touchdownCenterlineOffsetFeet = 8;
  // Extra level flight at the cruise altitude, flown as left circles at
  // standard rate from the level-off, before the flight goes on along its
  // route; 0 to 3 hours. The rest of the flight is unchanged.
  base::Duration extraCruise{0};
};

// One movement of the flap lever, in percent detents.
struct FlapSelection {
  base::Time at;  // the first sample that shows the lever moved
  int64_t fromPercent = 0;
  int64_t toPercent = 0;
};

// One thing that happened in the flight that the event detector must report.
// at is the first sample that shows it (lift-off and touchdown included), not
// the moment a detector that waits for confirmation reports it.
struct ExpectedEvent {
  flight::EventKind kind;
  std::string message;
  base::Time at;
};

// What really happened in the generated flight.
struct SyntheticFlightKnown {
  double sampleIntervalSeconds = 0;
  // First sample truly off the ground, and the first one back on it.
  base::Time liftOffAt;
  base::Time touchdownAt;
  // The samples whose on-ground flag flickers; zero times without the artefact.
  base::Time takeoffFlickerAt;
  base::Time touchdownFlickerAt;
  // Sample with the last movement of the flight (the aircraft stands still
  // afterwards), the parking brake set and the engine stopped.
  base::Time stoppedAt;
  base::Time parkingBrakeSetAt;
  base::Time engineStoppedAt;

  // The touchdown sample measured against the arrival runway with exact
  // spherical geometry.
  double touchdownLatitude = 0;
  double touchdownLongitude = 0;
  std::string arrivalRunwayIdent;  // "08R"
  flight::Runway arrivalRunway;
  double touchdownDistanceAlongFeet = 0;
  double touchdownCenterlineOffsetFeet = 0;  // positive right of the centre line
  double touchdownDistanceToDestinationNM = 0;
  // Sink rate and indicated airspeed of the samples just before touchdown.
  double touchdownRateFPM = 0;
  double touchdownIASKnots = 0;

  std::vector<FlapSelection> flapSelections;
  // The distinct phases a tracking core armed before the first sample goes
  // through, in order ("armed" ... "review").
  std::vector<flight::Phase> phases;
  // The events, in order.
  std::vector<ExpectedEvent> events;

  // Destination: the arrival airport's reference point, and its runways.
  double destinationLatitude = 0;
  double destinationLongitude = 0;
  std::vector<flight::Runway> arrivalRunways;

  double cruiseAltitudeFeet = 0;  // true altitude, without the wheel height
  double fuelAtBrakeReleasePounds = 0;
  double fuelAtEngineStopPounds = 0;
  // Length of the path actually travelled (integrated ground speed).
  double distanceFlownNM = 0;
};

struct SyntheticFlight {
  std::vector<flight::Telemetry> samples;
  SyntheticFlightKnown known;
};

// Generates the flight. Fails with a clear error on options out of range.
base::Result<SyntheticFlight> GenerateSyntheticFlight(const SyntheticFlightOptions& options = {});

}  // namespace support
