// Maps: the map capabilities and tiles, and the public live map with its
// flight tracks (open sessions beside the airline's traffic).
#include "fake-airline/service.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

#include "fake-airline/png.h"
#include "fake-airline/service_http.h"
#include "support/geo.h"

namespace fakeairline {

namespace geo = support::geo;

namespace {

// Map tiles are drawn on request, and the live map is put together from two sources: the sessions
// pilots have open and the simulated traffic in data_. Both live endpoints lock mu_ while they
// read the sessions, and traffic positions are computed from the call's time instead of being
// stored. A session appears under "nvacars:" plus its uuid, and the track endpoint compares
// against the same text, so a session id taken from the feed can be sent back to get its track.
std::string liveMapSession(std::string_view uuid) { return "nvacars:" + std::string(uuid); }

// Separates a malformed id (422) from a well-formed one that matches no flight (404). The cast
// matters because isalnum is undefined for negative char values.
bool validMapSessionText(std::string_view s) {
  return !s.empty() && s.size() <= 96 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '_' || c == '-';
  });
}

}  // namespace

HttpResponse Service::mapCapabilities(const Call& call) {
  // With empty rules no key is allowed, so a request with any query parameter is refused.
  auto query = readQuery(call.request, {});
  if (!query) return query.error();
  Value v = Value::object();
  v["enabled"] = true;
  v["provider"] = "Marvessa VA test tiles";
  v["language"] = "en";
  v["styles"] = Value::array({"streets", "labels", "imagery"});
  return jsonAnswer(200, v);
}

HttpResponse Service::mapTile(const Call& call) {
  // Comes before the coordinates are read, so a client that can't take PNG gets 406 even for a
  // tile that does not exist.
  if (!accepts(call.request, "image/png")) return messageAnswer(406, "Tiles are served as image/png.");
  const std::string& layer = call.segments[2];
  // Text that is no plain number and a tile outside the map end in the same 404. The test below
  // stops at the first missing value, so ValidTile is called only with three real numbers.
  const auto z = readCount(call.segments[3], 0, 30);
  const auto x = readCount(call.segments[4], 0, int64_t{1} << 30);
  const auto y = readCount(call.segments[5], 0, int64_t{1} << 30);
  if (!z || !x || !y || !ValidTile(layer, static_cast<int>(*z), static_cast<int>(*x), static_cast<int>(*y))) {
    return messageAnswer(404, "No such map tile.");
  }
  HttpResponse r;
  r.status = 200;
  r.body = DrawTile(layer, static_cast<int>(*z), static_cast<int>(*x), static_cast<int>(*y));
  r.contentType = "image/png";
  r.headers.Set("Cache-Control", "public, max-age=86400");
  return r;
}

// The caller must hold mu_. Sessions are listed before traffic, an order the tests index by.
Value Service::liveMapLocked(base::Time now) const {
  Value flights = Value::array();
  auto flightEntry = [&](std::string session, std::string callsign, std::string aircraft,
                         std::string departure, std::string arrival, std::string phase, double lat,
                         double lon, double altitude, double speed, double heading, base::Time seen,
                         std::string pilot) {
    // An airport that is not found leaves its coordinates at 0, so the field stays a number for
    // the client.
    const Airport* dep = data_.FindAirport(departure);
    const Airport* arr = data_.FindAirport(arrival);
    Value f = Value::object();
    f["session"] = std::move(session);
    f["callsign"] = std::move(callsign);
    f["aircraft"] = std::move(aircraft);
    f["departure"] = departure;
    f["arrival"] = arrival;
    f["phase"] = std::move(phase);
    f["latitude"] = lat;
    f["longitude"] = lon;
    f["altitude_ft"] = altitude;
    f["groundspeed_kt"] = speed;
    f["heading_deg"] = heading;
    f["last_seen_at"] = seen.UTC().FormatRFC3339();
    f["source"] = "acars";
    f["tracking_client"] = "TAVIKTracker";
    f["airline_icao"] = data_.AirlineICAO;
    f["airline_name"] = data_.AirlineName;
    f["airline_logo_url"] = "";
    f["pilot"] = std::move(pilot);
    f["departure_latitude"] = dep != nullptr ? dep->Latitude : 0.0;
    f["departure_longitude"] = dep != nullptr ? dep->Longitude : 0.0;
    f["arrival_latitude"] = arr != nullptr ? arr->Latitude : 0.0;
    f["arrival_longitude"] = arr != nullptr ? arr->Longitude : 0.0;
    flights.push_back(std::move(f));
  };
  for (const SessionRecord& s : sessions_) {
    // A session that has not sent telemetry has no position to show and stays off the map until
    // its first upload.
    if (s.status != "active" || s.samples.empty()) continue;
    auto info = sessionInfo_.find(s.uuid);
    // Samples are kept as JSON text, so the newest one is parsed again for each feed. A session
    // whose text does not parse or whose info is missing is left out and the rest of the feed
    // still goes out.
    auto t = base::json::Parse(s.samples.back().telemetryJSON);
    if (info == sessionInfo_.end() || !t) continue;
    flightEntry(liveMapSession(s.uuid), info->second.callsign, info->second.aircraft, info->second.departure,
                info->second.arrival, s.samples.back().phase, (*t)["latitude"].get<double>(),
                (*t)["longitude"].get<double>(), (*t)["altitude_ft"].get<double>(),
                (*t)["groundspeed_kt"].get<double>(), (*t)["heading_deg"].get<double>(),
                s.samples.back().receivedAt, options_.pilot.displayName);
  }
  for (const TrafficFlight& f : data_.Traffic) {
    const TrafficPosition p = TrafficPositionAt(data_, f, now);
    // A flight that reports no position is still listed, as "armed" at 0, 0 and seen just now.
    if (f.WithoutPosition) {
      flightEntry(f.Session, f.Callsign, f.TypeICAO, f.Departure, f.Arrival, "armed", 0, 0, 0, 0, 0, now,
                  f.Pilot);
      continue;
    }
    // Coordinates are rounded to five decimals, about a metre. The time last seen is rounded down
    // to a multiple of five seconds: Unix time 1003 becomes 1000, so it stands still between
    // steps.
    flightEntry(f.Session, f.Callsign, f.TypeICAO, f.Departure, f.Arrival, p.Phase,
                std::round(p.Latitude * 1e5) / 1e5, std::round(p.Longitude * 1e5) / 1e5, p.AltitudeFeet,
                p.GroundSpeedKnots, p.HeadingDegrees, base::Time::FromUnix(now.Unix() - now.Unix() % 5),
                f.Pilot);
  }
  Value v = Value::object();
  v["generated_at"] = now.UTC().FormatRFC3339();
  v["flights"] = std::move(flights);
  return v;
}

HttpResponse Service::liveMap(const Call& call) {
  // Locked here because liveMapLocked does not lock, and held until the answer is serialized.
  std::lock_guard lock(mu_);
  return jsonAnswer(200, liveMapLocked(call.now));
}

HttpResponse Service::liveMapTrack(const Call& call) {
  auto query = readQuery(call.request, {{"session"}, {}});
  if (!query) return query.error();
  auto it = query->find("session");
  if (it == query->end()) return invalid("session", "is required");
  const std::string& session = it->second;
  if (!validMapSessionText(session)) return invalid("session", "is not a live map session");
  std::lock_guard lock(mu_);
  Value points = Value::array();
  // Kept apart from points: a known flight without positions answers 200 with an empty list, and
  // only an unknown one is 404.
  bool found = false;
  for (const SessionRecord& s : sessions_) {
    if (liveMapSession(s.uuid) != session) continue;
    found = true;
    std::vector<std::pair<double, double>> path;
    for (const TelemetryUpload& u : s.samples) {
      auto t = base::json::Parse(u.telemetryJSON);
      if (t) path.emplace_back((*t)["latitude"].get<double>(), (*t)["longitude"].get<double>());
    }
    // With 450 samples, index 319 maps to 319 * 449 / 319 = 449, so the newest position is kept.
    // Up to 320 samples pass unchanged.
    for (const auto& [lat, lon] : thinOut(path, kPathPointsKept)) points.push_back(Value::array({lat, lon}));
  }
  for (const TrafficFlight& f : data_.Traffic) {
    if (f.Session != session) continue;
    found = true;
    if (f.WithoutPosition) break;
    const Airport& dep = *data_.FindAirport(f.Departure);
    const Airport& arr = *data_.FindAirport(f.Arrival);
    const TrafficPosition now = TrafficPositionAt(data_, f, call.now);
    const geo::LatLon a{dep.Latitude, dep.Longitude};
    const double total = geo::DistanceNM(a, {arr.Latitude, arr.Longitude});
    const double course = geo::InitialBearing(a, {arr.Latitude, arr.Longitude});
    // One step for each sixtieth of the route flown: at Progress 0.5 there are 30 steps and 31
    // points, from the departure to the present position. Just after departure steps is 0, and
    // std::max avoids a division by zero, leaving the departure point alone.
    const int steps = static_cast<int>(now.Progress * 60);
    for (int i = 0; i <= steps; ++i) {
      const geo::LatLon p = geo::Destination(a, course, total * now.Progress * i / std::max(steps, 1));
      points.push_back(Value::array({std::round(p.lat * 1e5) / 1e5, std::round(p.lon * 1e5) / 1e5}));
    }
  }
  if (!found) return messageAnswer(404, "No such live flight.");
  Value v = Value::object();
  v["session"] = session;
  v["points"] = std::move(points);
  return jsonAnswer(200, v);
}

}  // namespace fakeairline
