// The view state of a long flight, shared by the benchmarks of the core and
// the bridge: 500 events and a list of 100 flights.
#pragma once

#include <string>

#include "api/records.h"
#include "desktop/state.h"
#include "flight/event_builder.h"

namespace bench {

// Builds a fixed, repeatable view state of a long flight for benchmarks to serve or encode.
// fillLongFlight is the entry point: it calls the two builders once per index and appends their
// results to the state. The index varies ids, times and positions, so entries differ while their
// text stays close in size.
inline api::FlightOption flightOption(int i) {
  api::FlightOption f;
  f.ID = std::to_string(10000 + i);
  f.BidID = std::to_string(500 + i);
  f.Callsign = "MVA" + std::to_string(100 + i);
  f.FlightNumber = std::to_string(100 + i);
  f.AirlineICAO = "MVA";
  f.Departure = "EDDF";
  f.DepartureName = "Frankfurt am Main";
  f.DepartureLatitude = 50.0333;
  f.DepartureLongitude = 8.5706;
  f.Arrival = "EGLL";
  f.ArrivalName = "London Heathrow";
  f.ArrivalLatitude = 51.4706;
  f.ArrivalLongitude = -0.4619;
  f.Alternate = "EGKK";
  f.Aircraft = "A320";
  f.AircraftID = std::to_string(7 + i);
  f.AircraftType = "A320";
  f.AircraftName = "Airbus A320-200";
  f.Route = "OBOKA UZ29 TORNU DCT HAZEL";
  f.FlightTimeMinutes = 95;
  f.DistanceNM = 354.2;
  return f;
}

inline flight::Event event(int i) {
  flight::Event e;
  // The index appears twice, so event 7 gets "17803188007-lights-7" and ids stay distinct within
  // the list.
  e.ID = "1780318800" + std::to_string(i) + "-lights-" + std::to_string(i);
  e.Kind = "landing_light";
  e.Message = "Landing lights switched on";
  e.Severity = flight::Severity::kInfo;
  // Events are one second apart, so 500 of them span 499 seconds.
  e.Timestamp = base::Time::FromUnixMilli(1780318800000 + i * 1000);
  e.Phase = flight::Phase::kClimb;
  flight::EventSnapshot s;
  s.Latitude = 50.1 + i * 0.001;
  s.Longitude = 8.6 - i * 0.001;
  s.AltitudeFeet = 12000 + i;
  s.AGLFeet = 11500 + i;
  s.IndicatedAirspeedKnots = 250;
  s.GroundSpeedKnots = 280.5;
  s.VerticalSpeedFPM = 1800;
  s.FuelPounds = 12000.25;
  s.FlapsPercent = 0;
  e.Snapshot = s;
  return e;
}

// Appends without clearing, so the counts of 100 and 500 hold only if both lists start empty.
// Selected is built from index 0 and so equals the first flight added.
inline void fillLongFlight(desktop::ViewState& s) {
  for (int i = 0; i < 100; ++i) s.Flights.push_back(flightOption(i));
  for (int i = 0; i < 500; ++i) s.Events.push_back(event(i));
  s.Selected = flightOption(0);
  s.Phase = flight::Phase::kCruise;
  s.SessionUUID = "9b2f6c1e-53aa-4c1f-9d0e-3c71f6a2b804";
}

}  // namespace bench
