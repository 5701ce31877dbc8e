#include "fake-airline/records.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/geo.h"
#include "support/synthetic_flight.h"

namespace fakeairline::records {

namespace geo = support::geo;
using Value = base::json::Value;

namespace {

double round1(double v) { return std::round(v * 10) / 10; }
double round2(double v) { return std::round(v * 100) / 100; }

// The service writes load factors as percentages with one decimal (85.6).
double loadPercent(int64_t count, int64_t capacity) {
  if (capacity <= 0) return 0;
  return std::round(static_cast<double>(count) * 1000 / static_cast<double>(capacity)) / 10;
}

double unit(std::string_view key, uint64_t salt) {
  return static_cast<double>(StableHash(key, salt) >> 11) / 9007199254740992.0;
}

std::string airportName(const AirlineData& data, std::string_view icao) {
  const Airport* a = data.FindAirport(icao);
  return a != nullptr ? a->Name : "";
}

// An aircraft of the type parked at the airport, else any of the type.
const Aircraft* aircraftOfType(const AirlineData& data, std::string_view type, std::string_view airport) {
  const Aircraft* any = nullptr;
  for (const Aircraft& a : data.Fleet) {
    if (a.TypeICAO != type) continue;
    if (a.Airport == airport) return &a;
    if (any == nullptr) any = &a;
  }
  return any;
}

const Aircraft* findAircraft(const AirlineData& data, std::string_view id) {
  for (const Aircraft& a : data.Fleet) {
    if (a.ID == id) return &a;
  }
  return nullptr;
}

Value fareItem(int64_t id, std::string_view code, std::string_view name, std::string_view type,
               int64_t typeID, int64_t count, int64_t capacity, std::optional<double> price,
               double costShare) {
  Value j = Value::object();
  j["fare_id"] = id;
  j["code"] = code;
  j["name"] = name;
  j["type"] = type;
  j["type_id"] = typeID;
  j["count"] = count;
  j["capacity"] = capacity;
  if (price) {
    const double revenue = round2(*price * static_cast<double>(count));
    const double cost = round2(revenue * costShare);
    j["price"] = *price;
    j["cost"] = round2(*price * costShare);
    j["revenue"] = revenue;
    j["operating_cost"] = cost;
    j["net"] = round2(revenue - cost);
  } else {
    j["price"] = nullptr;
    j["cost"] = nullptr;
    j["revenue"] = nullptr;
    j["operating_cost"] = nullptr;
    j["net"] = nullptr;
  }
  j["load_factor"] = loadPercent(count, capacity);
  j["pricing_status"] = price ? "priced" : "unpriced";
  return j;
}

}  // namespace

Value Pilot(const AirlineData& data, const PilotView& pilot) {
  Value j = Value::object();
  j["display_name"] = pilot.account->displayName;
  j["callsign"] = pilot.account->callsign;
  j["rank"] = pilot.account->rank;
  j["hub"] = pilot.account->hub;
  j["hub_name"] = airportName(data, pilot.account->hub);
  j["current_airport"] = pilot.currentAirport;
  j["current_airport_name"] = airportName(data, pilot.currentAirport);
  j["total_flights"] = pilot.totalFlights;
  j["flight_time_minutes"] = pilot.flightTimeMinutes;
  j["avatar_url"] = pilot.avatarURL;
  return j;
}

Value FareSnapshot(const AirlineData& data, const Schedule* schedule, const AircraftType& type) {
  (void)data;
  const std::string key = (schedule != nullptr ? schedule->ID : "charter") + type.ICAO;
  const bool priced = schedule != nullptr;
  const double distance = schedule != nullptr ? schedule->DistanceNM : 0;
  const int64_t business = type.PassengerCapacity >= 180 ? type.PassengerCapacity / 8 : 0;
  const int64_t economy = type.PassengerCapacity - business;
  const double passengerFactor = 0.68 + unit(key, 1) * 0.27;
  const int64_t economyCount =
      static_cast<int64_t>(std::lround(static_cast<double>(economy) * passengerFactor));
  const int64_t businessCount =
      static_cast<int64_t>(std::lround(static_cast<double>(business) * (0.45 + unit(key, 2) * 0.5)));
  const double cargoFactor = 0.35 + unit(key, 3) * 0.45;
  const int64_t cargoCount =
      static_cast<int64_t>(std::lround(static_cast<double>(type.CargoCapacity) * cargoFactor));
  const int64_t passengers = economyCount + businessCount;

  Value fares = Value::array();
  std::optional<double> economyPrice, businessPrice, cargoPrice;
  if (priced) {
    economyPrice = std::round(49 + distance * 0.11);
    businessPrice = std::round(*economyPrice * 3.2);
    cargoPrice = round2(0.35 + distance * 0.0004);
  }
  fares.push_back(fareItem(1, "Y", "Economy", "Passenger", 0, economyCount, economy, economyPrice, 0.34));
  if (business > 0) {
    fares.push_back(
        fareItem(2, "J", "Business", "Passenger", 0, businessCount, business, businessPrice, 0.28));
  }
  fares.push_back(fareItem(3, "CGO", "Cargo", "Cargo", 1, cargoCount, type.CargoCapacity, cargoPrice, 0.4));

  Value j = Value::object();
  j["available"] = true;
  j["source"] = priced ? "phpvms_fares" : "aircraft_capacity";
  j["currency"] = "EUR";
  j["target_load_factor"] = 82.0;
  j["base_load_factor"] = 78.0;
  j["load_factor_variance"] = 8.0;
  j["passenger_count"] = passengers;
  j["passenger_capacity"] = type.PassengerCapacity;
  j["passenger_load_factor"] = loadPercent(passengers, type.PassengerCapacity);
  j["cargo_count"] = cargoCount;
  j["cargo_capacity"] = type.CargoCapacity;
  j["cargo_load_factor"] = loadPercent(cargoCount, type.CargoCapacity);
  if (priced) {
    double revenue = 0;
    double cost = 0;
    for (const Value& f : fares) {
      revenue += f["revenue"].get<double>();
      cost += f["operating_cost"].get<double>();
    }
    j["projected_revenue"] = round2(revenue);
    j["projected_fare_cost"] = round2(cost);
    j["projected_net"] = round2(revenue - cost);
  } else {
    j["projected_revenue"] = nullptr;
    j["projected_fare_cost"] = nullptr;
    j["projected_net"] = nullptr;
  }
  j["fares"] = std::move(fares);
  j["message"] = priced ? "" : "Charter loads estimated from the aircraft's capacity; no fares are priced.";
  return j;
}

Value FlightOption(const AirlineData& data, const Schedule& schedule, const Bid* bid) {
  const AircraftType* type = data.FindType(schedule.TypeICAO);
  const Airport* dep = data.FindAirport(schedule.Departure);
  const Airport* arr = data.FindAirport(schedule.Arrival);
  const Aircraft* chosen =
      bid != nullptr && !bid->AircraftID.empty() ? findAircraft(data, bid->AircraftID) : nullptr;
  const Aircraft* website =
      bid != nullptr && !bid->WebsiteAircraftID.empty() ? findAircraft(data, bid->WebsiteAircraftID) : nullptr;

  Value j = Value::object();
  j["id"] = schedule.ID;
  j["bid_id"] = bid != nullptr ? bid->ID : "";
  j["source"] = bid != nullptr ? "bid" : schedule.Source;
  j["callsign"] = schedule.Callsign;
  j["flight_number"] = schedule.FlightNumber;
  j["airline_icao"] = schedule.Airline;
  j["departure"] = schedule.Departure;
  j["departure_name"] = dep != nullptr ? dep->Name : "";
  j["departure_latitude"] = dep != nullptr ? dep->Latitude : 0.0;
  j["departure_longitude"] = dep != nullptr ? dep->Longitude : 0.0;
  j["arrival"] = schedule.Arrival;
  j["arrival_name"] = arr != nullptr ? arr->Name : "";
  j["arrival_latitude"] = arr != nullptr ? arr->Latitude : 0.0;
  j["arrival_longitude"] = arr != nullptr ? arr->Longitude : 0.0;
  j["alternate"] = schedule.Alternate;
  j["alternate_name"] = airportName(data, schedule.Alternate);
  j["aircraft"] = schedule.TypeICAO;
  j["aircraft_id"] = chosen != nullptr ? chosen->ID : "";
  j["website_aircraft_id"] = website != nullptr ? website->ID : "";
  j["website_aircraft_registration"] = website != nullptr ? website->Registration : "";
  j["website_aircraft_type"] = website != nullptr ? website->TypeICAO : "";
  if (website == nullptr) {
    j["website_aircraft_valid"] = nullptr;
    j["website_aircraft_warning"] = "";
  } else if (website->TypeICAO != schedule.TypeICAO) {
    j["website_aircraft_valid"] = false;
    j["website_aircraft_warning"] = fmt::format("{} is a {}, not in a subfleet assigned to {}.",
                                                website->Registration, website->TypeICAO, schedule.Callsign);
  } else if (website->Airport != schedule.Departure) {
    j["website_aircraft_valid"] = false;
    j["website_aircraft_warning"] = fmt::format("{} is parked at {}, not at the departure {}.",
                                                website->Registration, website->Airport, schedule.Departure);
  } else {
    j["website_aircraft_valid"] = true;
    j["website_aircraft_warning"] = "";
  }
  j["aircraft_type"] = schedule.TypeICAO;
  j["aircraft_name"] = type != nullptr ? type->Name : "";
  j["route"] = schedule.Route;
  j["flight_time_minutes"] = schedule.FlightTimeMinutes;
  j["distance_nm"] = schedule.DistanceNM;
  j["fare_snapshot"] = type != nullptr ? FareSnapshot(data, &schedule, *type) : Value::object();
  return j;
}

Value AircraftOption(const AirlineData& data, const Aircraft& aircraft, const Schedule* schedule) {
  const AircraftType* type = data.FindType(aircraft.TypeICAO);
  Value j = Value::object();
  j["id"] = aircraft.ID;
  j["registration"] = aircraft.Registration;
  j["icao"] = aircraft.TypeICAO;
  j["name"] = type != nullptr ? type->Name : "";
  j["subfleet"] = type != nullptr ? type->Subfleet : "";
  j["subfleet_name"] = type != nullptr ? type->SubfleetName : "";
  j["airport"] = aircraft.Airport;
  j["display"] = fmt::format("{} - {} ({})", aircraft.Registration,
                             type != nullptr ? type->Name : aircraft.TypeICAO, aircraft.Airport);
  j["fare_snapshot"] = type != nullptr ? FareSnapshot(data, schedule, *type) : Value::object();
  return j;
}

Value LiveFlightOption(const LiveFlight& f) {
  Value j = Value::object();
  j["id"] = f.ID;
  j["natural_key"] = f.NaturalKey;
  j["airline_icao"] = f.AirlineICAO;
  j["airline_name"] = f.AirlineName;
  j["flight_number"] = f.FlightNumber;
  j["callsign"] = f.Callsign;
  j["departure"] = f.Departure;
  j["arrival"] = f.Arrival;
  j["departure_time"] = f.DepartureTime;
  j["arrival_time"] = f.ArrivalTime;
  j["duration_minutes"] = f.DurationMinutes;
  j["distance_nm"] = f.DistanceNM;
  j["aircraft_type"] = f.AircraftType;
  j["known_aircraft"] = f.KnownAircraft;
  j["departure_terminal"] = f.DepartureTerminal;
  j["departure_gate"] = f.DepartureGate;
  j["arrival_terminal"] = f.ArrivalTerminal;
  j["arrival_gate"] = f.ArrivalGate;
  j["notes"] = f.Notes;
  return j;
}

Value LogbookEntry(const AirlineData& data, const fakeairline::LogbookEntry& e) {
  static const char* const kLabels[][2] = {{"accepted", "Accepted"},
                                           {"pending", "Pending review"},
                                           {"rejected", "Rejected"},
                                           {"cancelled", "Cancelled"}};
  std::string label = e.State;
  for (const auto& l : kLabels) {
    if (e.State == l[0]) label = l[1];
  }
  Value j = Value::object();
  j["id"] = e.ID;
  j["ident"] = e.Ident;
  j["flight_number"] = e.FlightNumber;
  j["departure"] = e.Departure;
  j["departure_name"] = airportName(data, e.Departure);
  j["arrival"] = e.Arrival;
  j["arrival_name"] = airportName(data, e.Arrival);
  j["aircraft_registration"] = e.AircraftRegistration;
  j["aircraft_type"] = e.AircraftType;
  j["flight_time_minutes"] = e.FlightTimeMinutes;
  j["distance_nm"] = e.DistanceNM;
  j["landing_rate_fpm"] = e.LandingRateFPM ? Value(*e.LandingRateFPM) : Value(nullptr);
  j["score"] = e.Score ? Value(*e.Score) : Value(nullptr);
  j["state"] = e.State;
  j["state_label"] = label;
  j["submitted_at"] = e.SubmittedAt.UTC().FormatRFC3339();
  return j;
}

Value Runway(const flight::Runway& r) {
  Value j = Value::object();
  j["ident"] = r.Ident;
  j["latitude"] = r.Latitude;
  j["longitude"] = r.Longitude;
  j["heading_deg"] = r.HeadingDegrees;
  j["length_ft"] = r.LengthFeet;
  j["width_ft"] = r.WidthFeet;
  return j;
}

Value WeatherObservation(const AirlineData& data, std::string_view code, base::Time now) {
  Value j = Value::object();
  const Airport* airport = data.FindAirport(code);
  j["icao"] = code;
  j["available"] = airport != nullptr;
  j["name"] = airport != nullptr ? airport->Name : "";
  if (airport == nullptr) {
    for (const char* key : {"raw_metar", "flight_category"}) j[key] = "";
    for (const char* key : {"temperature_c", "temperature_f", "dewpoint_c", "wind_direction_deg",
                            "wind_speed_kt", "wind_gust_kt"}) {
      j[key] = nullptr;
    }
    j["visibility_sm"] = "";
    j["altimeter_hpa"] = nullptr;
    j["altimeter_inhg"] = nullptr;
    j["ceiling_ft"] = nullptr;
    for (const char* key :
         {"conditions", "observed_at", "image_url", "image_page_url", "image_credit", "image_license"}) {
      j[key] = "";
    }
    return j;
  }
  // A new report every hour, twenty minutes past.
  int64_t hourStart = now.Unix() - (now.Unix() % 3600) + 20 * 60;
  if (hourStart > now.Unix()) hourStart -= 3600;
  const base::Time observed = base::Time::FromUnix(hourStart);
  const uint64_t h = StableHash(airport->ICAO, static_cast<uint64_t>(hourStart / 3600));
  const int64_t direction = static_cast<int64_t>((h % 36) + 1) * 10;
  const int64_t speed = 3 + static_cast<int64_t>((h >> 8) % 15);
  const std::optional<int64_t> gust = (h >> 16) % 5 == 0 ? std::optional<int64_t>(speed + 8) : std::nullopt;
  const bool broken = (h >> 24) % 3 == 0;
  const int64_t cloudBase = broken ? 800 + static_cast<int64_t>((h >> 26) % 45) * 100
                                   : 2500 + static_cast<int64_t>((h >> 26) % 25) * 100;
  const double temperature = 5 + static_cast<double>((h >> 32) % 22);
  const double dewpoint = temperature - 2 - static_cast<double>((h >> 37) % 8);
  const double hpa = 1003 + static_cast<double>((h >> 42) % 27);
  const double inhg = round2(hpa * 0.02953);
  const std::string category = broken && cloudBase < 1000   ? "IFR"
                               : broken && cloudBase < 3000 ? "MVFR"
                                                            : "VFR";

  auto temp = [](double c) {
    const int v = static_cast<int>(std::lround(c));
    return v < 0 ? fmt::format("M{:02}", -v) : fmt::format("{:02}", v);
  };
  const std::string cloudText = fmt::format("{}{:03}", broken ? "BKN" : "FEW", cloudBase / 100);
  const std::string windText = gust ? fmt::format("{:03}{:02}G{:02}KT", direction, speed, *gust)
                                    : fmt::format("{:03}{:02}KT", direction, speed);
  const std::string stamp = observed.UTC().FormatRFC3339();  // 2026-06-01T10:20:00Z
  const std::string metar = fmt::format("{} {}{}{}Z {} 9999 {} {}/{} Q{:.0f}", airport->ICAO,
                                        stamp.substr(8, 2), stamp.substr(11, 2), stamp.substr(14, 2),
                                        windText, cloudText, temp(temperature), temp(dewpoint), hpa);
  j["raw_metar"] = metar;
  j["flight_category"] = category;
  j["temperature_c"] = temperature;
  j["temperature_f"] = round1(temperature * 9 / 5 + 32);
  j["dewpoint_c"] = dewpoint;
  j["wind_direction_deg"] = direction;
  j["wind_speed_kt"] = speed;
  j["wind_gust_kt"] = gust ? Value(*gust) : Value(nullptr);
  j["visibility_sm"] = "10+";
  j["altimeter_hpa"] = hpa;
  j["altimeter_inhg"] = inhg;
  j["ceiling_ft"] = broken ? Value(cloudBase) : Value(nullptr);
  j["conditions"] = fmt::format("{} clouds at {} ft", broken ? "Broken" : "Few", cloudBase);
  j["observed_at"] = stamp;
  j["image_url"] = "";
  j["image_page_url"] = "";
  j["image_credit"] = "";
  j["image_license"] = "";
  return j;
}

Value Controller(const fakeairline::Controller& c, std::optional<double> distanceNM) {
  Value j = Value::object();
  j["callsign"] = c.Callsign;
  j["frequency"] = c.Frequency;
  j["facility"] = c.Facility;
  j["latitude"] = c.Latitude;
  j["longitude"] = c.Longitude;
  j["visual_range_nm"] = c.VisualRangeNM;
  j["distance_nm"] = distanceNM ? Value(round1(*distanceNM)) : Value(nullptr);
  return j;
}

Value SimBriefPlan(const AirlineData& data, const Schedule& s, std::string_view pilotID, base::Time now) {
  const Airport& dep = *data.FindAirport(s.Departure);
  const Airport& arr = *data.FindAirport(s.Arrival);
  const AircraftType& type = *data.FindType(s.TypeICAO);
  const Aircraft* aircraft = aircraftOfType(data, s.TypeICAO, s.Departure);
  const double cruise = s.DistanceNM < 200    ? 15000
                        : s.DistanceNM < 400  ? 28000
                        : s.DistanceNM < 1800 ? 36000
                                              : 38000;
  const double routeDistance = round1(s.DistanceNM * 1.04);
  const int64_t enroute = static_cast<int64_t>(std::lround(routeDistance / type.CruiseKnots * 3600 + 600));
  // Three miles for every thousand feet to lose.
  const double todDistance = (cruise - arr.ElevationFeet) / 1000 * 3;
  const geo::LatLon from{dep.Latitude, dep.Longitude};
  const geo::LatLon to{arr.Latitude, arr.Longitude};
  const double total = geo::DistanceNM(from, to);
  const geo::LatLon tod =
      geo::Destination(from, geo::InitialBearing(from, to), std::max(0.0, total - todDistance));
  const double burnPerHour = type.PassengerCapacity > 250   ? 14500
                             : type.PassengerCapacity > 150 ? 5400
                                                            : 3900;
  const double tripFuel = std::round(burnPerHour * static_cast<double>(enroute) / 3600);
  const double reserve = std::round(burnPerHour * 0.75);
  const double taxiFuel = 400;
  const double block = tripFuel + reserve + taxiFuel;
  const double pax = std::round(static_cast<double>(type.PassengerCapacity) * 0.84);
  const double cargo = std::round(static_cast<double>(type.CargoCapacity) * 2.2046 * 0.5);

  // The synthetic flight's runways at its two airports, else the first listed.
  auto runwayFor = [](const Airport& a) -> std::string {
    if (a.ICAO == support::SyntheticDepartureAirport().ICAO)
      return std::string(support::kSyntheticDepartureRunway);
    if (a.ICAO == support::SyntheticArrivalAirport().ICAO)
      return std::string(support::kSyntheticArrivalRunway);
    return a.Runways.empty() ? "" : a.Runways.front().Ident;
  };
  const std::string depRunway = runwayFor(dep);
  const std::string arrRunway = runwayFor(arr);
  const base::Time out = base::Time::FromUnix(now.Unix() - now.Unix() % 300 + 45 * 60);
  const base::Time off = out.Add(std::chrono::minutes(14));
  const base::Time on = off.Add(std::chrono::seconds(enroute));
  const base::Time in = on.Add(std::chrono::minutes(7));

  Value j = Value::object();
  j["available"] = true;
  j["error"] = "";
  j["pilot_id"] = pilotID;
  j["ofp_id"] =
      fmt::format("{}_{}", 1748000000 + StableHash(s.ID, 77) % 1000000, StableHash(pilotID) % 100000);
  j["generated_at"] = now.Add(-std::chrono::minutes(20)).UTC().FormatRFC3339();
  j["airac"] = "2606";
  j["flight_number"] = s.FlightNumber;
  j["callsign"] = s.Callsign;
  j["origin"] = s.Departure;
  j["destination"] = s.Arrival;
  j["alternate"] = s.Alternate;
  j["departure_runway"] = depRunway;
  j["arrival_runway"] = arrRunway;
  j["route"] = s.Route;
  j["aircraft_icao"] = s.TypeICAO;
  j["aircraft_registration"] = aircraft != nullptr ? aircraft->Registration : "";
  j["cost_index"] = 30.0;
  j["cruise_altitude_ft"] = cruise;
  j["distance_nm"] = routeDistance;
  j["block_fuel_lb"] = block;
  j["takeoff_fuel_lb"] = block - taxiFuel;
  j["landing_fuel_lb"] = block - taxiFuel - tripFuel;
  j["payload_lb"] = pax * 225 + cargo;
  j["pax_count"] = pax;
  j["cargo_lb"] = cargo;
  j["scheduled_out"] = out.UTC().FormatRFC3339();
  j["scheduled_off"] = off.UTC().FormatRFC3339();
  j["scheduled_on"] = on.UTC().FormatRFC3339();
  j["scheduled_in"] = in.UTC().FormatRFC3339();
  j["est_time_enroute_seconds"] = enroute;
  j["tod_available"] = true;
  j["tod_latitude"] = std::round(tod.lat * 1e6) / 1e6;
  j["tod_longitude"] = std::round(tod.lon * 1e6) / 1e6;
  j["tod_ident"] = "TOD";
  j["tod_source"] = "ofp_navlog";
  j["ofp_download_url"] = "";
  const std::string hhmm = out.UTC().FormatRFC3339().substr(11, 5);
  j["icao_fpl"] = fmt::format(
      "(FPL-{}-IS -{}/M-SDE2E3FGHIJ1RWXY/LB1 -{}{}{} -N0{:03}F{:03} {} -{}{:02}{:02} {})", s.Callsign,
      s.TypeICAO, s.Departure, hhmm.substr(0, 2), hhmm.substr(3, 2), static_cast<int>(type.CruiseKnots),
      static_cast<int>(cruise / 100), s.Route, s.Arrival, enroute / 3600, (enroute % 3600) / 60, s.Alternate);
  j["source"] = "simbrief";
  return j;
}

Value SimBriefUnavailable(std::string_view error) {
  Value j = Value::object();
  j["available"] = false;
  j["error"] = error;
  for (const char* key : {"pilot_id", "ofp_id", "generated_at", "airac", "flight_number", "callsign",
                          "origin", "destination", "alternate", "departure_runway", "arrival_runway", "route",
                          "aircraft_icao", "aircraft_registration"}) {
    j[key] = "";
  }
  for (const char* key : {"cost_index", "cruise_altitude_ft", "distance_nm", "block_fuel_lb",
                          "takeoff_fuel_lb", "landing_fuel_lb", "payload_lb", "pax_count", "cargo_lb"}) {
    j[key] = 0.0;
  }
  for (const char* key : {"scheduled_out", "scheduled_off", "scheduled_on", "scheduled_in"}) j[key] = "";
  j["est_time_enroute_seconds"] = 0;
  j["tod_available"] = false;
  j["tod_latitude"] = 0.0;
  j["tod_longitude"] = 0.0;
  for (const char* key : {"tod_ident", "tod_source", "ofp_download_url", "icao_fpl", "source"}) j[key] = "";
  return j;
}

}  // namespace fakeairline::records
