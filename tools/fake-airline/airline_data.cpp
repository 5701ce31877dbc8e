/*
 * Generates the airline's tables and computes where the traffic flies. BuildAirlineData fills them
 * in order of dependence: airports, types and fleet first, then the schedules, from which the
 * bids, the logbook and the traffic are drawn. Variety comes from StableHash over text keys with a
 * different salt per decision, not from a random generator, so changing a key, a salt or the order
 * of a table changes the generated values. Only the live flights and the logbook depend on the
 * build time. TrafficPositionAt stores nothing and works out each position from the clock. Codes
 * are looked up and dereferenced directly, so the route lists may name only airports and types of
 * the tables.
 */
#include "fake-airline/airline_data.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "support/geo.h"
#include "support/synthetic_flight.h"

namespace fakeairline {

namespace geo = support::geo;

// The salt gives the same text several unrelated values, so one key can decide many fields. Salt 0
// leaves the start value as it is. Callers mostly reduce the result with a modulo, which relies on
// the finaliser having mixed the low bits well.
uint64_t StableHash(std::string_view text, uint64_t salt) {
  // FNV-1a, then a splitmix64 finaliser so that near texts spread apart.
  uint64_t h = 1469598103934665603ull ^ (salt * 0x9E3779B97F4A7C15ull);
  // Read as unsigned, so bytes above 127 hash the same whether or not the platform's char is
  // signed.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h += 0x9E3779B97F4A7C15ull;
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

namespace {

// A value in [0, 1) drawn from the hash.
double unit(std::string_view text, uint64_t salt) {
  // Dropping 11 bits leaves 53, which a double holds exactly; divided by 2^53 the largest result
  // stays just below 1. Converting all 64 bits could round up to 1.0.
  return static_cast<double>(StableHash(text, salt) >> 11) / 9007199254740992.0;
}

// Holds plain literals so that the table can be constexpr; fromSeed turns a row into an airport
// with both directions of its runway. The elevation is in feet.
struct AirportSeed {
  const char* icao;
  const char* name;
  const char* country;
  double lat;
  double lon;
  double elevation;
  const char* runway;  // ident of the main runway's first direction
  const char* reciprocal;
  double heading;  // true heading of that direction
  double lengthFeet;
};

// The airports besides the two of the synthetic flight, whose runways come
// from its fixture. One main runway each, laid across the reference point.
constexpr AirportSeed kAirportSeeds[] = {
    {"EDDB", "Berlin Brandenburg", "DE", 52.3667, 13.5033, 157, "07R", "25L", 67.9, 13123},
    {"EDDH", "Hamburg", "DE", 53.6304, 9.9882, 53, "05", "23", 53.1, 10663},
    {"EDDL", "Dusseldorf", "DE", 51.2895, 6.7668, 147, "05R", "23L", 52.8, 9843},
    {"EGLL", "London Heathrow", "GB", 51.4700, -0.4543, 83, "09L", "27R", 89.7, 12802},
    {"LFPG", "Paris Charles de Gaulle", "FR", 49.0097, 2.5479, 392, "09L", "27R", 85.7, 13829},
    {"EHAM", "Amsterdam Schiphol", "NL", 52.3105, 4.7683, -11, "18R", "36L", 183.2, 12467},
    {"LEMD", "Madrid Barajas", "ES", 40.4719, -3.5626, 1998, "14R", "32L", 143.1, 13711},
    {"LIRF", "Rome Fiumicino", "IT", 41.8003, 12.2389, 13, "16R", "34L", 165.3, 12795},
    {"LOWW", "Vienna Schwechat", "AT", 48.1103, 16.5697, 600, "11", "29", 115.4, 11483},
    {"LSZH", "Zurich", "CH", 47.4647, 8.5492, 1416, "14", "32", 137.5, 10827},
    {"EKCH", "Copenhagen Kastrup", "DK", 55.6180, 12.6561, 17, "04L", "22R", 40.8, 11811},
    {"ESSA", "Stockholm Arlanda", "SE", 59.6519, 17.9186, 137, "01L", "19R", 7.9, 10830},
    {"EPWA", "Warsaw Chopin", "PL", 52.1657, 20.9671, 362, "11", "29", 111.6, 12106},
    {"LPPT", "Lisbon Humberto Delgado", "PT", 38.7813, -9.1359, 374, "03", "21", 28.4, 12484},
    {"LGAV", "Athens Eleftherios Venizelos", "GR", 37.9364, 23.9445, 308, "03R", "21L", 36.2, 13123},
    {"KJFK", "New York John F. Kennedy", "US", 40.6413, -73.7781, 13, "04L", "22R", 31.0, 12079},
    {"CYYZ", "Toronto Pearson", "CA", 43.6777, -79.6248, 569, "05", "23", 57.2, 11120},
    {"OMDB", "Dubai International", "AE", 25.2532, 55.3657, 62, "12L", "30R", 120.3, 13124},
};

// Takes the fixture's runways over unchanged instead of laying one across the reference point as
// fromSeed does.
Airport fromFixture(const support::Airport& a, std::string country) {
  return Airport{a.ICAO, a.Name, std::move(country), a.Latitude, a.Longitude, a.ElevationFeet, a.Runways};
}

Airport fromSeed(const AirportSeed& s) {
  Airport a{s.icao, s.name, s.country, s.lat, s.lon, s.elevation, {}};
  flight::Runway r;
  r.Ident = s.runway;
  // The threshold lies half a runway length behind the reference point, against the heading.
  // Hamburg's 10663 ft at 53.1 degrees puts it 5331.5 ft away towards 233.1, so the runway's
  // middle falls on the reference point.
  const geo::LatLon threshold =
      geo::Destination({s.lat, s.lon}, s.heading + 180, s.lengthFeet / 2 / geo::kFeetPerNM);
  r.Latitude = threshold.lat;
  r.Longitude = threshold.lon;
  r.HeadingDegrees = s.heading;
  r.LengthFeet = s.lengthFeet;
  r.WidthFeet = 148;
  // The opposite direction is derived from r, so r's position, heading, length and width have to
  // be set before this.
  a.Runways = {r, geo::ReciprocalRunway(r, s.reciprocal)};
  return a;
}

// The values follow the field order of AircraftType, ending with passengers, cargo in kg and
// cruise speed in knots. Every code that typeFor returns needs a row here, and the cruise speed
// must not be zero because buildSchedules divides by it.
std::vector<AircraftType> buildTypes() {
  return {
      {"A20N", "Airbus A320neo", "MVA-A20N", "Airbus A320neo", 180, 3500, 450},
      {"A21N", "Airbus A321neo", "MVA-A21N", "Airbus A321neo", 220, 4500, 450},
      {"B738", "Boeing 737-800", "MVA-B738", "Boeing 737-800", 186, 3800, 452},
      {"E190", "Embraer E190", "MVA-E190", "Embraer E190", 100, 1800, 430},
      {"A359", "Airbus A350-900", "MVA-A359", "Airbus A350-900", 315, 16000, 488},
  };
}

// The position of a row decides both ID and registration, so new aircraft belong at the end. The
// first row becomes aircraft 101, an A20N in Frankfurt, which the first bid refers to by that
// number.
std::vector<Aircraft> buildFleet() {
  struct Parked {
    const char* type;
    const char* airport;
  };
  // The hubs keep most of the fleet; every outstation has one aircraft.
  const Parked parked[] = {
      {"A20N", "EDDF"}, {"A20N", "EDDF"}, {"A20N", "EDDF"}, {"A21N", "EDDF"}, {"A21N", "EDDF"},
      {"B738", "EDDF"}, {"E190", "EDDF"}, {"A359", "EDDF"}, {"A359", "EDDF"}, {"A20N", "EDDM"},
      {"A20N", "EDDM"}, {"E190", "EDDM"}, {"E190", "EDDM"}, {"B738", "EDDM"}, {"A359", "EDDM"},
      {"A20N", "EGLL"}, {"A21N", "LFPG"}, {"E190", "EDDB"}, {"B738", "LEMD"}, {"A20N", "LIRF"},
      {"E190", "LOWW"}, {"A20N", "EHAM"}, {"B738", "LGAV"}, {"A359", "KJFK"}, {"A359", "OMDB"},
      {"E190", "EDDH"},
  };
  std::vector<Aircraft> fleet;
  // The third letter reaches Z at n = 104, so the registrations have room for 130 aircraft.
  int n = 0;
  for (const Parked& p : parked) {
    // D-AMVA, D-AMVB ... D-AMVZ, then D-AMWA ...
    const char third = static_cast<char>('V' + n / 26);
    const char fourth = static_cast<char>('A' + n % 26);
    fleet.push_back({std::to_string(101 + n), fmt::format("D-AM{}{}", third, fourth), p.type, p.airport});
    ++n;
  }
  return fleet;
}

// routeFor picks from this table and the next by hash modulo their size, so adding or removing an
// entry reshuffles the existing routes.
constexpr const char* kFixNames[] = {
    "ANEKI", "OSBIT", "ROKEM", "TILAV", "UNOKO", "BETUS", "DEMAB", "GIBSA", "KOPAG", "LUPEN",
    "MOGAS", "NIRKU", "PETIK", "RASUB", "SOPIM", "TEDGO", "ULMIK", "VADOM", "WISOR", "XERAN",
    "ABUDO", "BOMBI", "DIDAM", "ERNAS", "FAMEN", "GALMA", "HELEN", "IBETI", "KUDES", "LATLO",
};
constexpr const char* kAirways[] = {"Y163", "T161", "UL610", "UN850", "Z10", "UM738", "L980", "UZ24"};

// Builds an alternating text of fixes and airways that begins and ends with a fix. Each name is
// drawn on its own, so a fix can occur twice in a route.
std::string routeFor(const std::string& key, double distanceNM) {
  // About half of the flights under 250 NM go direct; the hash of the key decides, so a given
  // flight keeps its answer.
  if (distanceNM < 250 && StableHash(key, 7) % 2 == 0) return "DCT";
  // One more fix for each full 700 NM, at most three more: 500 NM gives 3 fixes, 1500 NM gives 5,
  // and from 2100 NM on it stays at 6.
  const int fixes = 3 + static_cast<int>(std::min(3.0, distanceNM / 700));
  std::string route;
  for (int i = 0; i < fixes; ++i) {
    if (!route.empty()) route += ' ';
    route += kFixNames[StableHash(key, 100 + i) % std::size(kFixNames)];
    // An airway is written only between two fixes, never after the last one.
    if (i + 1 < fixes) {
      route += ' ';
      route += kAirways[StableHash(key, 200 + i) % std::size(kAirways)];
    }
  }
  return route;
}

// Long flights over 1800 NM get the A359. Below 420 NM about a third get the E190 and the rest the
// A20N. In between, both limits included, a quarter each get the A21N and the B738 and half the
// A20N.
std::string typeFor(const std::string& key, double distanceNM) {
  if (distanceNM > 1800) return "A359";
  if (distanceNM < 420) return StableHash(key, 3) % 3 == 0 ? "E190" : "A20N";
  switch (StableHash(key, 4) % 4) {
    case 0:
      return "A21N";
    case 1:
      return "B738";
    default:
      return "A20N";
  }
}

double distanceBetween(const Airport& a, const Airport& b) {
  return geo::DistanceNM({a.Latitude, a.Longitude}, {b.Latitude, b.Longitude});
}

// The nearest airport to the arrival other than the two ends of the flight.
std::string alternateFor(const std::vector<Airport>& airports, const Airport& dep, const Airport& arr) {
  const Airport* best = nullptr;
  double bestDistance = 0;
  for (const Airport& a : airports) {
    if (a.ICAO == dep.ICAO || a.ICAO == arr.ICAO) continue;
    const double d = distanceBetween(a, arr);
    // The null test lets the first candidate in at whatever distance. The strict comparison keeps
    // the earlier airport of the list on a tie.
    if (best == nullptr || d < bestDistance) {
      best = &a;
      bestDistance = d;
    }
  }
  // An airport 600 NM or more away does not count, so the result may be empty. Flights to Dubai
  // have no alternate for this reason.
  return best != nullptr && bestDistance < 600 ? best->ICAO : "";
}

// Needs the airports and types of data to be filled. Turns city pairs into routes in both
// directions, then each route into one to three daily flights with consecutive IDs.
std::vector<Schedule> buildSchedules(const AirlineData& data) {
  const std::vector<std::string> fromFrankfurt = {"EDDM", "EDDB", "EDDH", "EGLL", "LFPG", "EHAM",
                                                  "LEMD", "LIRF", "LOWW", "LSZH", "EKCH", "ESSA",
                                                  "EPWA", "LPPT", "LGAV", "KJFK", "CYYZ", "OMDB"};
  const std::vector<std::string> fromMunich = {"EDDB", "EDDH", "EDDL", "EGLL", "LFPG", "EHAM", "LEMD",
                                               "LIRF", "LOWW", "LSZH", "EKCH", "LGAV", "KJFK", "OMDB"};
  std::vector<std::pair<std::string, std::string>> routes;
  for (const auto& to : fromFrankfurt) routes.emplace_back("EDDF", to);
  for (const auto& to : fromMunich) routes.emplace_back("EDDM", to);
  // The count of hub departures is taken before the loop appends the return routes to the same
  // vector, so only the original 32 are turned around.
  const size_t outbound = routes.size();
  for (size_t i = 0; i < outbound; ++i) {
    if (routes[i].second == "EDDF" || routes[i].second == "EDDM") continue;  // both ways already
    routes.emplace_back(routes[i].second, routes[i].first);
  }
  // The return of Frankfurt to Munich, which the loop above skips. It goes to the end because
  // Frankfurt to Munich has to stay the first route: the first flight built gets its type forced
  // below.
  routes.emplace_back("EDDM", "EDDF");

  std::vector<Schedule> out;
  int id = 1001;
  int number = 100;
  for (const auto& [from, to] : routes) {
    const Airport& dep = *data.FindAirport(from);
    const Airport& arr = *data.FindAirport(to);
    // Rounded to a tenth of a mile once, so that frequency, type, route and flight time all rest
    // on the same figure that the schedule shows.
    const double distance = std::round(distanceBetween(dep, arr) * 10) / 10;
    // Three flights a day below 450 NM, two below 1400 NM, otherwise one.
    const int perDay = distance < 450 ? 3 : distance < 1400 ? 2 : 1;
    for (int k = 0; k < perDay; ++k) {
      Schedule s;
      s.ID = std::to_string(id++);
      s.Airline = data.AirlineICAO;
      s.FlightNumber = std::to_string(number);
      s.Callsign = data.AirlineICAO + s.FlightNumber;
      // Numbers run on across routes in steps of two, so the first flights are MVA100, MVA102 and
      // MVA104, while their IDs are 1001, 1002 and 1003.
      number += 2;
      s.Departure = from;
      s.Arrival = to;
      s.Alternate = alternateFor(data.Airports, dep, arr);
      // The daily index k is part of the key, so flights of the same city pair can differ in type
      // and route.
      const std::string key = from + to + std::to_string(k);
      s.TypeICAO = typeFor(key, distance);
      // The first flight is the synthetic flight's: Frankfurt to Munich in an
      // A320neo.
      if (out.empty()) s.TypeICAO = "A20N";
      s.Route = routeFor(key, distance);
      s.DistanceNM = distance;
      const AircraftType& type = *data.FindType(s.TypeICAO);
      // Cruise time plus 6 percent, plus a fixed 18 minutes. 450 NM at 450 kt gives 60 * 1.06 + 18
      // = 81.6, rounded to 82. The type has to be final by now, since its speed enters here.
      s.FlightTimeMinutes = static_cast<int64_t>(std::lround(distance / type.CruiseKnots * 60 * 1.06 + 18));
      out.push_back(std::move(s));
    }
  }
  return out;
}

// The flights are fixed, but their times are placed on the UTC day of now, so a build on another
// day yields other times and natural keys. The types are plain text here and need no row in
// buildTypes.
std::vector<LiveFlight> buildLiveFlights(base::Time now) {
  struct Seed {
    const char* airline;
    const char* airlineName;
    const char* number;
    const char* dep;
    const char* arr;
    int departureMinutes;  // after midnight UTC
    int duration;
    double distance;
    const char* type;
  };
  const Seed seeds[] = {
      {"DLH", "Lufthansa", "100", "EDDF", "EDDM", 390, 55, 163.0, "A321"},
      {"DLH", "Lufthansa", "104", "EDDF", "EDDM", 630, 55, 163.0, "A320"},
      {"DLH", "Lufthansa", "2003", "EDDM", "EDDB", 420, 65, 262.0, "A20N"},
      {"DLH", "Lufthansa", "400", "EDDF", "KJFK", 600, 520, 3342.0, "B748"},
      {"BAW", "British Airways", "903", "EGLL", "EDDF", 470, 85, 355.0, "A320"},
      {"BAW", "British Airways", "951", "EGLL", "EDDM", 500, 110, 508.0, "A21N"},
      {"AFR", "Air France", "1018", "LFPG", "EDDF", 545, 70, 245.0, "A318"},
      {"KLM", "KLM", "1763", "EHAM", "EDDM", 560, 80, 359.0, "B738"},
      {"UAE", "Emirates", "45", "OMDB", "EDDF", 560, 410, 2613.0, "A388"},
      {"SWR", "Swiss", "1071", "LSZH", "EDDF", 435, 55, 155.0, "BCS3"},
      {"AUA", "Austrian", "111", "LOWW", "EDDF", 450, 85, 335.0, "E195"},
      {"IBE", "Iberia", "3510", "LEMD", "EDDM", 700, 150, 806.0, "A20N"},
      {"ITY", "ITA Airways", "426", "LIRF", "EDDM", 610, 95, 379.0, "A320"},
      {"SAS", "Scandinavian", "635", "EKCH", "EDDF", 380, 85, 366.0, "A20N"},
      {"LOT", "LOT Polish", "379", "EPWA", "EDDF", 410, 115, 484.0, "E195"},
      {"TAP", "TAP Air Portugal", "576", "LPPT", "EDDF", 360, 180, 1016.0, "A21N"},
  };
  // Cuts off the seconds since midnight: 100000 % 86400 is 13600, which leaves 86400, the start of
  // that day.
  const base::Time midnight = base::Time::FromUnix(now.Unix() - (now.Unix() % 86400));
  auto clock = [&](int minutes) {
    // Minutes past 1440 run into the next day, so an arrival after midnight would carry the right
    // date.
    const base::Time t = midnight.Add(std::chrono::minutes(minutes));
    return t.FormatRFC3339();
  };
  std::vector<LiveFlight> out;
  int n = 0;
  for (const Seed& s : seeds) {
    LiveFlight f;
    f.ID = fmt::format("sv-{}", 70001 + n++);
    f.AirlineICAO = s.airline;
    f.AirlineName = s.airlineName;
    f.FlightNumber = s.number;
    f.Callsign = std::string(s.airline) + s.number;
    f.Departure = s.dep;
    f.Arrival = s.arr;
    f.DepartureTime = clock(s.departureMinutes);
    f.ArrivalTime = clock(s.departureMinutes + s.duration);
    // The first ten characters of the RFC 3339 time are its date, giving DLH100-YYYY-MM-DD-EDDF.
    // DepartureTime must be set before this.
    f.NaturalKey = fmt::format("{}{}-{}-{}", s.airline, s.number, f.DepartureTime.substr(0, 10), s.dep);
    f.DurationMinutes = s.duration;
    f.DistanceNM = s.distance;
    f.AircraftType = s.type;
    f.KnownAircraft = {s.type};
    if (StableHash(f.ID, 1) % 2 == 0) f.KnownAircraft.push_back("A20N");
    f.DepartureTerminal = std::to_string(1 + StableHash(f.ID, 2) % 2);
    // A letter from A to D and a number from 10 to 59, each with its own salt so that they vary
    // independently.
    f.DepartureGate =
        fmt::format("{}{}", static_cast<char>('A' + StableHash(f.ID, 3) % 4), 10 + StableHash(f.ID, 4) % 50);
    f.ArrivalTerminal = std::to_string(1 + StableHash(f.ID, 5) % 2);
    f.ArrivalGate =
        fmt::format("{}{}", static_cast<char>('A' + StableHash(f.ID, 6) % 4), 10 + StableHash(f.ID, 7) % 50);
    // n was already raised for the ID, so it counts from 1 here and the fifth, tenth and fifteenth
    // flights get the note.
    f.Notes = n % 5 == 0 ? "Operated with a wet-leased aircraft." : "";
    out.push_back(std::move(f));
  }
  return out;
}

// A flight's path as the replay records it: climb, cruise and descent along
// the great circle, one point every (block time / count).
std::vector<ReplayPoint> replayPoints(const Airport& dep, const Airport& arr, base::Time takeoff,
                                      int64_t airborneMinutes, double cruiseFeet, double cruiseKnots,
                                      int count) {
  std::vector<ReplayPoint> points;
  const geo::LatLon a{dep.Latitude, dep.Longitude};
  const geo::LatLon b{arr.Latitude, arr.Longitude};
  const double total = geo::DistanceNM(a, b);
  const double course = geo::InitialBearing(a, b);
  for (int i = 0; i < count; ++i) {
    // The fraction of the way runs from 0 to exactly 1 at the last point. A single point is put at
    // the start, as the division would otherwise be by zero.
    const double f = count == 1 ? 0 : static_cast<double>(i) / (count - 1);
    const geo::LatLon p = geo::Destination(a, course, total * f);
    // The climb takes the first 18 percent of the way and the descent the last 22. Each ramp is
    // capped at 1 and the lower one counts: at f = 0.09 the climb is 0.5 and the descent 1, so the
    // profile is 0.5.
    const double climb = std::min(1.0, f / 0.18);
    const double descent = std::min(1.0, (1 - f) / 0.22);
    const double profile = std::min(climb, descent);
    const double altitude = std::round(dep.ElevationFeet + (cruiseFeet - dep.ElevationFeet) * profile);
    // The square root makes speed build up faster than height. A quarter of the way up, an
    // aircraft cruising at 450 kt already does 150 + 300 * 0.5 = 300 kt.
    const double speed = std::round(150 + (cruiseKnots - 150) * std::sqrt(profile));
    const double t = static_cast<double>(takeoff.Unix()) + f * static_cast<double>(airborneMinutes) * 60;
    // The order is that of ReplayPoint. Five decimals keep the position to about a metre.
    points.push_back(
        {std::round(p.lat * 1e5) / 1e5, std::round(p.lon * 1e5) / 1e5, std::round(t), altitude, speed});
  }
  return points;
}

// Entries come out newest first without sorting: each lies 40 hours before the previous one, and
// the random shift of at most five hours cannot reverse that. Needs the schedules, types, fleet
// and airports.
std::vector<LogbookEntry> buildLogbook(const AirlineData& data, base::Time now) {
  std::vector<LogbookEntry> out;
  const int entries = 36;
  for (int i = 0; i < entries; ++i) {
    // A step of 7 is more than the three flights a route can have, so neighbouring entries show
    // different routes. The modulo wraps around and needs a schedule that is not empty.
    const Schedule& s = data.Schedules[(i * 7 + 3) % data.Schedules.size()];
    const AircraftType& type = *data.FindType(s.TypeICAO);
    const Aircraft* aircraft = nullptr;
    // Picks the aircraft of the right type with the lowest hash. The entry's index is the salt, so
    // entries of one type can get different aircraft. With none of the type the registration stays
    // empty.
    for (const Aircraft& a : data.Fleet) {
      if (a.TypeICAO == s.TypeICAO &&
          (aircraft == nullptr || StableHash(a.ID, i) < StableHash(aircraft->ID, i))) {
        aircraft = &a;
      }
    }
    LogbookEntry e;
    // PIREP ids as the airline's web site makes them: ten letters and digits.
    static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    // i * 10 + k is different for each entry and letter, so the same flight logged twice still
    // draws its ID from other salts. The fields below hash e.ID, so it must be complete first.
    for (int k = 0; k < 10; ++k) e.ID += kAlphabet[StableHash(s.ID, 1000 + i * 10 + k) % kAlphabet.size()];
    e.Ident = s.Callsign;
    e.FlightNumber = s.FlightNumber;
    e.Departure = s.Departure;
    e.Arrival = s.Arrival;
    e.AircraftRegistration = aircraft != nullptr ? aircraft->Registration : "";
    e.AircraftType = s.TypeICAO;
    // Between 3 minutes less and 5 minutes more than scheduled.
    e.FlightTimeMinutes = s.FlightTimeMinutes - 3 + static_cast<int64_t>(StableHash(e.ID, 1) % 9);
    // The flown distance is 2 to 8 percent above the schedule's, so 163 NM becomes roughly 166 to
    // 176.
    e.DistanceNM = std::round((s.DistanceNM * (1.02 + unit(e.ID, 2) * 0.06)) * 10) / 10;
    // The state depends on the index alone: the two newest are pending and four fixed entries are
    // rejected or cancelled, so each state is present in every build.
    e.State = i < 2                  ? "pending"
              : (i == 9 || i == 23)  ? "rejected"
              : (i == 14 || i == 30) ? "cancelled"
                                     : "accepted";
    // A cancelled flight keeps landing rate and score without a value, and gets no points further
    // down. Rejected ones land at 720 to 1020 ft/min with scores of 35 to 54, the others at 90 to
    // 420 with 72 to 99.
    if (e.State != "cancelled") {
      e.LandingRateFPM = -std::round(90 + unit(e.ID, 3) * 330);
      if (e.State == "rejected") e.LandingRateFPM = -std::round(720 + unit(e.ID, 4) * 300);
      e.Score = e.State == "rejected" ? 35 + static_cast<int64_t>(StableHash(e.ID, 5) % 20)
                                      : 72 + static_cast<int64_t>(StableHash(e.ID, 6) % 28);
    }
    // The newest a day ago, then one every 40 hours or so.
    e.SubmittedAt =
        now.Add(-std::chrono::hours(24 + i * 40 + static_cast<int>(StableHash(e.ID, 7) % 6))).UTC();
    // Counts back from the submission. With 82 minutes of flight time the takeoff is 82 minutes
    // earlier and the points cover 67, so the path ends 15 minutes before the report came in.
    const base::Time takeoff = e.SubmittedAt.Add(-std::chrono::minutes(e.FlightTimeMinutes));
    if (e.State != "cancelled") {
      e.Points = replayPoints(*data.FindAirport(s.Departure), *data.FindAirport(s.Arrival), takeoff,
                              std::max<int64_t>(e.FlightTimeMinutes - 15, 10),
                              s.DistanceNM > 1800 ? 37000 : 35000, type.CruiseKnots, 400);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The airports' own positions come first, then three en-route sectors for each region. Range and
// frequency band go with the kind of position.
std::vector<Controller> buildControllers(const AirlineData& data) {
  std::vector<Controller> out;
  auto frequency = [](std::string_view key, double low, double high) {
    // Channels 25 kHz apart within the band.
    const int channels = static_cast<int>((high - low) / 0.025);
    // The index stays below the number of channels, so the upper limit itself is not given out.
    return fmt::format("{:.3f}", low + 0.025 * static_cast<double>(StableHash(key, 9) % channels));
  };
  const std::vector<std::string> big = {"EDDF", "EDDM", "EGLL", "LFPG", "EHAM", "KJFK", "OMDB"};
  for (const Airport& a : data.Airports) {
    const bool isBig = std::find(big.begin(), big.end(), a.ICAO) != big.end();
    struct Position {
      const char* facility;
      double low, high;
      int range;
    };
    const Position all[] = {{"DEL", 121.600, 122.000, 20},
                            {"GND", 121.700, 121.975, 25},
                            {"TWR", 118.000, 120.975, 50},
                            {"APP", 119.000, 127.975, 150}};
    for (const Position& p : all) {
      // Compared as string_view, because == on the bare pointers would compare addresses instead
      // of text.
      const bool isTowerOrApproach =
          std::string_view(p.facility) == "TWR" || std::string_view(p.facility) == "APP";
      // Airports outside the big list have only tower and approach.
      if (!isBig && !isTowerOrApproach) continue;
      Controller c;
      c.Callsign = a.ICAO + "_" + p.facility;
      c.Facility = p.facility;
      // The callsign is the hash key, so it must be set before the frequency.
      c.Frequency = frequency(c.Callsign, p.low, p.high);
      c.Latitude = a.Latitude;
      c.Longitude = a.Longitude;
      c.VisualRangeNM = p.range;
      out.push_back(std::move(c));
    }
  }
  struct Region {
    const char* fir;
    double lat, lon;
    const char* sectors[3];
  };
  const Region regions[] = {
      {"EDGG", 50.3, 8.4, {"DKB", "PAH", "GIN"}},  {"EDMM", 48.6, 11.6, {"ALB", "WLD", "FUE"}},
      {"EDWW", 52.8, 10.5, {"HAM", "BOR", "MUN"}}, {"EGTT", 51.6, -1.0, {"LS", "LN", "LW"}},
      {"LFFF", 48.7, 2.4, {"UE", "UN", "TH"}},     {"EHAA", 52.4, 5.2, {"1", "2", "3"}},
      {"LECM", 40.5, -3.8, {"CEN", "NOR", "ZGZ"}}, {"LIRR", 42.0, 12.5, {"N", "S", "W"}},
      {"LOVV", 47.8, 14.5, {"E", "W", "N"}},       {"LSAZ", 47.1, 8.3, {"M1", "M2", "B"}},
      {"EKDK", 55.8, 11.0, {"E", "W", "B"}},       {"EPWW", 52.2, 19.5, {"B", "N", "S"}},
      {"LPPC", 39.0, -8.5, {"N", "S", "E"}},       {"KZNY", 40.5, -72.5, {"S", "N", "E"}},
  };
  for (const Region& r : regions) {
    for (int k = 0; k < 3; ++k) {
      Controller c;
      c.Callsign = fmt::format("{}_{}_CTR", r.fir, r.sectors[k]);
      c.Facility = "CTR";
      c.Frequency = frequency(c.Callsign, 124.000, 135.975);
      // Sets the three sectors 45 NM from the region's centre at 0, 120 and 240 degrees, so they
      // do not lie on top of each other on the map.
      const geo::LatLon p = geo::Destination({r.lat, r.lon}, k * 120.0, 45);
      c.Latitude = std::round(p.lat * 1e4) / 1e4;
      c.Longitude = std::round(p.lon * 1e4) / 1e4;
      c.VisualRangeNM = 300;
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Derives each flight from a schedule entry, so data.Schedules must not be empty unless count is
// 0. Pilots' names repeat after fourteen flights.
std::vector<TrafficFlight> buildTraffic(const AirlineData& data, int count) {
  const char* pilots[] = {"Lena Hartmann", "Marco Vitale", "Sofia Lindqvist", "Jonas Becker",
                          "Amelie Roux",   "Tomasz Nowak", "Hannah Kerr",     "Diego Ramos",
                          "Ingrid Dahl",   "Yusuf Kaya",   "Chloe Martin",    "Pieter de Vries",
                          "Elena Popescu", "Noah Fischer"};
  std::vector<TrafficFlight> out;
  for (int i = 0; i < count; ++i) {
    // Starts at entry 5 and goes on in steps of 11, so flights 0 and 1 take entries 5 and 16; a
    // count above the schedule's size uses entries again.
    const Schedule& s = data.Schedules[(static_cast<size_t>(i) * 11 + 5) % data.Schedules.size()];
    const AircraftType& type = *data.FindType(s.TypeICAO);
    TrafficFlight f;
    f.Session = fmt::format("mva:trk-{:04}", 4100 + i);
    f.Callsign = s.Callsign;
    f.Pilot = pilots[static_cast<size_t>(i) % std::size(pilots)];
    f.TypeICAO = s.TypeICAO;
    f.Departure = s.Departure;
    f.Arrival = s.Arrival;
    f.CruiseAltitudeFeet = s.DistanceNM > 1800 ? 37000 : s.DistanceNM < 300 ? 24000 : 35000;
    f.CruiseKnots = type.CruiseKnots;
    // Takes off the 18 fixed minutes that buildSchedules added, with a floor of 10 minutes: a
    // flight time of 82 gives 64 * 60 = 3840 seconds.
    f.AirborneSeconds = std::max<int64_t>(s.FlightTimeMinutes - 18, 10) * 60;
    // Each flight starts somewhere else in its cycle, so they do not all
    // move in step.
    f.OffsetSeconds = static_cast<int64_t>(StableHash(f.Session, 1) % 86400);
    // Holds for the last flight only, which with a count of 1 is the sole one.
    f.WithoutPosition = i + 1 == count;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// Compares the code exactly and returns null when it is unknown. The pointer leads into Airports,
// so it is valid only while that vector is neither changed nor destroyed.
const Airport* AirlineData::FindAirport(std::string_view icao) const {
  for (const Airport& a : Airports) {
    if (a.ICAO == icao) return &a;
  }
  return nullptr;
}

// Works like FindAirport, with a pointer into Types under the same limits.
const AircraftType* AirlineData::FindType(std::string_view icao) const {
  for (const AircraftType& t : Types) {
    if (t.ICAO == icao) return &t;
  }
  return nullptr;
}

// The order of the steps matters: buildSchedules looks up airports and types, the bids search
// schedules and fleet, and logbook and traffic draw from the schedules.
AirlineData BuildAirlineData(base::Time now, int trafficCount) {
  AirlineData d;
  d.Airports.push_back(fromFixture(support::SyntheticDepartureAirport(), "DE"));
  d.Airports.push_back(fromFixture(support::SyntheticArrivalAirport(), "DE"));
  for (const AirportSeed& s : kAirportSeeds) d.Airports.push_back(fromSeed(s));
  d.Types = buildTypes();
  d.Fleet = buildFleet();
  d.Schedules = buildSchedules(d);

  // Four bids: the synthetic flight with its aircraft at the gate, one
  // without an aircraft, and two with an aircraft assigned on the web site
  // only (none chosen for the flight yet): one parked elsewhere, so not
  // eligible, and one parked at the departure.
  auto firstSchedule = [&](std::string_view dep, std::string_view arr) -> std::string {
    // Returns the earliest entry of the pair, or an empty ID if the pair is not flown.
    for (const Schedule& s : d.Schedules) {
      if (s.Departure == dep && s.Arrival == arr) return s.ID;
    }
    return "";
  };
  const std::string elsewhereFlight = firstSchedule("EDDM", "LFPG");
  std::string elsewhereAircraft;
  for (const Schedule& s : d.Schedules) {
    if (s.ID != elsewhereFlight) continue;
    // Takes the first aircraft in fleet order that fits the flight's type but stands at another
    // airport; the ID stays empty if there is none.
    for (const Aircraft& a : d.Fleet) {
      if (a.TypeICAO == s.TypeICAO && a.Airport != s.Departure) {
        elsewhereAircraft = a.ID;
        break;
      }
    }
  }
  const std::string parkedFlight = firstSchedule("EDDM", "EGLL");
  std::string parkedAircraft;
  for (const Schedule& s : d.Schedules) {
    if (s.ID != parkedFlight) continue;
    // The same search with the opposite test: the aircraft has to stand at the departure.
    for (const Aircraft& a : d.Fleet) {
      if (a.TypeICAO == s.TypeICAO && a.Airport == s.Departure) {
        parkedAircraft = a.ID;
        break;
      }
    }
  }
  // The fields are bid, flight, chosen aircraft and web site aircraft. Aircraft 101 fits the first
  // bid because the first schedule's type is forced to A20N and that aircraft is parked in
  // Frankfurt.
  d.Bids = {
      {"501", firstSchedule("EDDF", "EDDM"), "101", "101"},
      {"502", firstSchedule("EDDF", "EGLL"), "", ""},
      {"503", elsewhereFlight, "", elsewhereAircraft},
      {"504", parkedFlight, "", parkedAircraft},
  };
  d.LiveFlights = buildLiveFlights(now);
  d.Logbook = buildLogbook(d, now);
  d.Controllers = buildControllers(d);
  // A negative count is treated as none.
  d.Traffic = buildTraffic(d, std::max(0, trafficCount));
  return d;
}

// Depends on its arguments alone, so any time can be asked for, in any order. The flight must come
// from the same data, as both of its airports are looked up there.
TrafficPosition TrafficPositionAt(const AirlineData& data, const TrafficFlight& f, base::Time t) {
  const Airport& dep = *data.FindAirport(f.Departure);
  const Airport& arr = *data.FindAirport(f.Arrival);
  const geo::LatLon a{dep.Latitude, dep.Longitude};
  const geo::LatLon b{arr.Latitude, arr.Longitude};
  const double total = geo::DistanceNM(a, b);
  // Taxi out, fly, taxi in, then stand for the turnaround; and again.
  constexpr int64_t kTaxiOut = 12 * 60;
  constexpr int64_t kTaxiIn = 8 * 60;
  constexpr int64_t kTurnaround = 25 * 60;
  // At least a minute, so that the division by the airborne time below is never by zero.
  const int64_t airborneSeconds = std::max<int64_t>(f.AirborneSeconds, 60);
  const int64_t cycle = kTaxiOut + airborneSeconds + kTaxiIn + kTurnaround;
  // The second modulo keeps the result from being negative for times before the epoch. With 3900
  // seconds airborne the cycle is 6600, and -100 becomes 6500, which falls into the turnaround.
  const int64_t inCycle = ((t.Unix() + f.OffsetSeconds) % cycle + cycle) % cycle;
  const double taxiOut = kTaxiOut;
  const double taxiIn = kTaxiIn;
  const double airborne = static_cast<double>(airborneSeconds);
  const double s = static_cast<double>(inCycle);

  TrafficPosition p;
  // Progress keeps its default of 0 while the aircraft taxis out.
  if (s < taxiOut) {
    p.Latitude = dep.Latitude;
    p.Longitude = dep.Longitude;
    p.AltitudeFeet = dep.ElevationFeet;
    p.GroundSpeedKnots = 14;
    p.HeadingDegrees = geo::InitialBearing(a, b);
    p.Phase = "taxi_out";
    return p;
  }
  // Checked before the airborne part, so the fraction computed further down lies from 0 up to but
  // not including 1.
  if (s >= taxiOut + airborne) {
    p.Latitude = arr.Latitude;
    p.Longitude = arr.Longitude;
    p.AltitudeFeet = arr.ElevationFeet;
    const bool taxiing = s < taxiOut + airborne + taxiIn;
    p.GroundSpeedKnots = taxiing ? 12 : 0;
    // The course at the end of a great circle differs from the one at its start, so it is found by
    // looking back from the arrival and turning around.
    p.HeadingDegrees = geo::NormalizeDegrees(geo::InitialBearing(b, a) + 180);
    p.Phase = taxiing ? "taxi_in" : "block_in";
    p.Progress = 1;
    return p;
  }
  // With 3900 seconds airborne, second 2670 of the cycle gives (2670 - 720) / 3900 = 0.5, half of
  // the way.
  const double f01 = (s - taxiOut) / airborne;
  const geo::LatLon here = geo::Destination(a, geo::InitialBearing(a, b), total * f01);
  // Works like the profile of replayPoints, but climbs over the first 15 percent and descends over
  // the last 20.
  const double climb = std::min(1.0, f01 / 0.15);
  const double descent = std::min(1.0, (1 - f01) / 0.2);
  const double profile = std::min(climb, descent);
  p.Latitude = here.lat;
  p.Longitude = here.lon;
  p.AltitudeFeet = std::round(dep.ElevationFeet + (f.CruiseAltitudeFeet - dep.ElevationFeet) * profile);
  p.GroundSpeedKnots = std::round(160 + (f.CruiseKnots - 160) * std::sqrt(profile));
  // Taken anew from the present position, because the course changes along the great circle.
  p.HeadingDegrees = std::round(geo::InitialBearing(here, b));
  // The climb is tested first and the two ramps do not overlap. Descent starts at 80 percent of
  // the way and turns into approach when the profile falls below 0.3, which is the last 6 percent.
  p.Phase = climb < 1 ? "climb" : descent < 1 ? (profile < 0.3 ? "approach" : "descent") : "cruise";
  p.Progress = f01;
  return p;
}

}  // namespace fakeairline
