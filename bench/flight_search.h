// A page of schedule search results as the web service sends it, shared by
// the benchmarks that decode web service answers.
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

#include "api/records.h"

namespace bench {

inline api::FlightOption SearchFlight(int i) {
  api::FlightOption f;
  f.ID = std::to_string(100000 + i);
  f.BidID = i % 3 == 0 ? std::to_string(900 + i) : "";
  f.Callsign = fmt::format("MVA{}", 100 + i);
  f.FlightNumber = std::to_string(100 + i);
  f.AirlineICAO = "MVA";
  f.Departure = "BIKF";
  f.DepartureName = "Keflavík International";
  f.DepartureLatitude = 63.985 + i * 1e-4;
  f.DepartureLongitude = -22.6056;
  f.Arrival = "EGLL";
  f.ArrivalName = "London Heathrow";
  f.ArrivalLatitude = 51.4706;
  f.ArrivalLongitude = -0.461941;
  f.Alternate = "EGKK";
  f.AlternateName = "London Gatwick";
  f.Aircraft = "B738";
  f.AircraftType = "B738";
  f.AircraftName = "Boeing 737-800";
  f.WebsiteAircraftValid = i % 2 == 0;
  f.Route = "DCT RATSU DCT GOMUP L602 LAKEY";
  f.FlightTimeMinutes = 170 + i % 20;
  f.DistanceNM = 1036.4;
  api::FareSnapshot& s = f.FareSnapshot;
  s.Available = true;
  s.Source = "phpvms";
  s.Currency = "EUR";
  s.TargetLoadFactor = 0.82;
  s.PassengerCount = 151;
  s.PassengerCapacity = 186;
  s.ProjectedRevenue = 21500.5;
  for (int k = 0; k < 3; ++k) {
    s.Fares.push_back(api::FareItem{k + 1, "Y" + std::to_string(k), "Economy", "passenger", k, 50, 62, 99.5 + k,
                                    40.0, 4975.0, std::nullopt, 2975.0, 0.81, "priced"});
  }
  return f;
}

inline api::FlightSearchResponse SearchPage(int flights) {
  api::FlightSearchResponse page;
  for (int i = 0; i < flights; ++i) page.Flights.push_back(SearchFlight(i));
  page.Total = 1234;
  page.Page = 1;
  page.PerPage = flights;
  page.HasMore = true;
  return page;
}

}  // namespace bench
