// The JSON answers of the service, written from the airline's data in the
// web service's own record forms: every key always written, in order,
// optional values as null.
//
// Thread safety: pure functions; callers hold the lock over the data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
#include "fake-airline/airline_data.h"
#include "fake-airline/fake_airline.h"

namespace fakeairline::records {

// The pilot as the service shows them.
struct PilotView {
  const PilotAccount* account = nullptr;
  std::string currentAirport;
  int64_t totalFlights = 0;
  int64_t flightTimeMinutes = 0;
  std::string avatarURL;
};

base::json::Value Pilot(const AirlineData& data, const PilotView& pilot);

// Loads and fares of a flight (nullptr for a charter) in an aircraft type.
base::json::Value FareSnapshot(const AirlineData& data, const Schedule* schedule, const AircraftType& type);

// A scheduled flight; with a bid, the bid's id and the aircraft it names.
base::json::Value FlightOption(const AirlineData& data, const Schedule& schedule, const Bid* bid);

base::json::Value AircraftOption(const AirlineData& data, const Aircraft& aircraft, const Schedule* schedule);

base::json::Value LiveFlightOption(const LiveFlight& flight);

base::json::Value LogbookEntry(const AirlineData& data, const fakeairline::LogbookEntry& entry);

base::json::Value Runway(const flight::Runway& runway);

// The weather at an airport code as asked ("" gives the empty observation).
base::json::Value WeatherObservation(const AirlineData& data, std::string_view code, base::Time now);

// The controller, with its distance from the position when one is given.
base::json::Value Controller(const fakeairline::Controller& c, std::optional<double> distanceNM);

// A flight plan for the flight, from the pilot whose id is given.
base::json::Value SimBriefPlan(const AirlineData& data, const Schedule& schedule, std::string_view pilotID,
                               base::Time now);
// The answer when no plan exists for the pilot id.
base::json::Value SimBriefUnavailable(std::string_view error);

}  // namespace fakeairline::records
