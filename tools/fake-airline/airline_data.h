// The development airline's world: airports with runways, the fleet, the
// schedule, real-world flights of the live-flight search, past reports of the
// pilot, air traffic controllers and the other pilots' flights on the live
// map. Everything is generated deterministically, so every run of the fake
// serves the same airline.
//
// The two airports of the synthetic test flight (Frankfurt and Munich) come
// from its fixture, runways included, so a flight flown from the fixture
// lands on runways the service also lists.
//
// Thread safety: the data is built once and then only read, except the
// mutable parts of AirlineState, which their owner guards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "flight/state_machine.h"

namespace fakeairline {

struct Airport {
  std::string ICAO;
  std::string Name;
  std::string Country;
  double Latitude = 0;
  double Longitude = 0;
  double ElevationFeet = 0;
  std::vector<flight::Runway> Runways;
};

struct AircraftType {
  std::string ICAO;          // "A20N"
  std::string Name;          // "Airbus A320neo"
  std::string Subfleet;      // "MVA-A20N"
  std::string SubfleetName;  // "Airbus A320neo"
  int64_t PassengerCapacity = 0;
  int64_t CargoCapacity = 0;  // kg
  double CruiseKnots = 0;
};

struct Aircraft {
  std::string ID;  // numeric text
  std::string Registration;
  std::string TypeICAO;
  std::string Airport;  // where it is parked
};

struct Schedule {
  std::string ID;       // numeric text
  std::string Airline;  // "MVA"
  std::string FlightNumber;
  std::string Callsign;
  std::string Departure;
  std::string Arrival;
  std::string Alternate;
  std::string TypeICAO;
  std::string Route;  // "DCT" for direct routings
  int64_t FlightTimeMinutes = 0;
  double DistanceNM = 0;
  std::string Source = "scheduled";
};

struct Bid {
  std::string ID;  // numeric text
  std::string FlightID;
  std::string AircraftID;         // the aircraft chosen for the flight; empty: none yet
  std::string WebsiteAircraftID;  // assigned on the web site (maybe unfit); empty: none
};

struct LiveFlight {
  std::string ID;
  std::string NaturalKey;
  std::string AirlineICAO;
  std::string AirlineName;
  std::string FlightNumber;
  std::string Callsign;
  std::string Departure;
  std::string Arrival;
  std::string DepartureTime;
  std::string ArrivalTime;
  int64_t DurationMinutes = 0;
  double DistanceNM = 0;
  std::string AircraftType;
  std::vector<std::string> KnownAircraft;
  std::string DepartureTerminal;
  std::string DepartureGate;
  std::string ArrivalTerminal;
  std::string ArrivalGate;
  std::string Notes;
};

// latitude, longitude, Unix seconds, altitude ft, ground speed kt
using ReplayPoint = std::array<double, 5>;

struct LogbookEntry {
  std::string ID;  // PIREP id
  std::string Ident;
  std::string FlightNumber;
  std::string Departure;
  std::string Arrival;
  std::string AircraftRegistration;
  std::string AircraftType;
  int64_t FlightTimeMinutes = 0;
  double DistanceNM = 0;
  std::optional<double> LandingRateFPM;
  std::optional<int64_t> Score;
  std::string State;  // "accepted", "pending", "rejected", "cancelled"
  base::Time SubmittedAt;
  std::vector<ReplayPoint> Points;
};

struct Controller {
  std::string Callsign;
  std::string Frequency;
  std::string Facility;  // "DEL", "GND", "TWR", "APP", "CTR"
  double Latitude = 0;
  double Longitude = 0;
  int64_t VisualRangeNM = 0;
};

// One of the other pilots' flights on the public live map: it flies its route
// again and again, so its position follows the clock.
struct TrafficFlight {
  std::string Session;
  std::string Callsign;
  std::string Pilot;
  std::string TypeICAO;
  std::string Departure;
  std::string Arrival;
  double CruiseAltitudeFeet = 0;
  double CruiseKnots = 0;
  int64_t AirborneSeconds = 0;
  int64_t OffsetSeconds = 0;     // where in its cycle it is at the Unix epoch
  bool WithoutPosition = false;  // booked, not reporting a position yet
};

struct TrafficPosition {
  double Latitude = 0;
  double Longitude = 0;
  double AltitudeFeet = 0;
  double GroundSpeedKnots = 0;
  double HeadingDegrees = 0;
  std::string Phase;
  double Progress = 0;  // 0 at the departure gate, 1 at the arrival gate
};

// The airline's fixed data.
struct AirlineData {
  std::string AirlineICAO = "MVA";
  std::string AirlineName = "Marvessa VA";
  std::vector<Airport> Airports;
  std::vector<AircraftType> Types;
  std::vector<Aircraft> Fleet;
  std::vector<Schedule> Schedules;
  std::vector<Bid> Bids;
  std::vector<LiveFlight> LiveFlights;
  std::vector<LogbookEntry> Logbook;  // newest first
  std::vector<Controller> Controllers;
  std::vector<TrafficFlight> Traffic;

  const Airport* FindAirport(std::string_view icao) const;
  const AircraftType* FindType(std::string_view icao) const;
};

// Builds the airline. now dates the pilot's past reports (the newest a day
// before now); trafficCount is the number of other pilots' flights on the
// live map (one of them without a position yet).
AirlineData BuildAirlineData(base::Time now, int trafficCount);

// Where a traffic flight is at time t.
TrafficPosition TrafficPositionAt(const AirlineData& data, const TrafficFlight& f, base::Time t);

// A deterministic 64-bit hash of a text and a number, for the generated
// values.
uint64_t StableHash(std::string_view text, uint64_t salt = 0);

}  // namespace fakeairline
