#include "desktop/live_map.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace desktop {

void to_json(base::json::Value& j, const LiveMapFlight& f) {
  j = base::json::Value::object();
  j["session"] = f.Session;
  j["callsign"] = f.Callsign;
  j["aircraft"] = f.Aircraft;
  j["departure"] = f.Departure;
  j["arrival"] = f.Arrival;
  j["phase"] = f.Phase;
  j["latitude"] = f.Latitude;
  j["longitude"] = f.Longitude;
  j["altitude_ft"] = f.AltitudeFT;
  j["groundspeed_kt"] = f.GroundspeedKT;
  j["heading_deg"] = f.HeadingDeg;
  j["last_seen_at"] = f.LastSeenAt;
  j["source"] = f.Source;
  j["tracking_client"] = f.TrackingClient;
  j["airline_icao"] = f.AirlineICAO;
  j["airline_name"] = f.AirlineName;
  j["airline_logo_url"] = f.AirlineLogoURL;
  j["pilot"] = f.Pilot;
  j["departure_latitude"] = f.DepartureLatitude;
  j["departure_longitude"] = f.DepartureLongitude;
  j["arrival_latitude"] = f.ArrivalLatitude;
  j["arrival_longitude"] = f.ArrivalLongitude;
}

base::Status FromJSON(const base::json::Value& j, LiveMapFlight& f) {
  base::json::ObjectReader r(j);
  r.Read("session", f.Session)
      .Read("callsign", f.Callsign)
      .Read("aircraft", f.Aircraft)
      .Read("departure", f.Departure)
      .Read("arrival", f.Arrival)
      .Read("phase", f.Phase)
      .Read("latitude", f.Latitude)
      .Read("longitude", f.Longitude)
      .Read("altitude_ft", f.AltitudeFT)
      .Read("groundspeed_kt", f.GroundspeedKT)
      .Read("heading_deg", f.HeadingDeg)
      .Read("last_seen_at", f.LastSeenAt)
      .Read("source", f.Source)
      .Read("tracking_client", f.TrackingClient)
      .Read("airline_icao", f.AirlineICAO)
      .Read("airline_name", f.AirlineName)
      .Read("airline_logo_url", f.AirlineLogoURL)
      .Read("pilot", f.Pilot)
      .Read("departure_latitude", f.DepartureLatitude)
      .Read("departure_longitude", f.DepartureLongitude)
      .Read("arrival_latitude", f.ArrivalLatitude)
      .Read("arrival_longitude", f.ArrivalLongitude);
  return r.Finish();
}

void to_json(base::json::Value& j, const LiveMapResponse& v) {
  j = base::json::Value::object();
  j["generated_at"] = v.GeneratedAt;
  j["flights"] = base::json::Value::array();
  for (const LiveMapFlight& f : v.Flights) j["flights"].push_back(f);
}

base::Status FromJSON(const base::json::Value& j, LiveMapResponse& v) {
  base::json::ObjectReader r(j);
  r.Read("generated_at", v.GeneratedAt).Read("flights", v.Flights);
  return r.Finish();
}

void to_json(base::json::Value& j, const MapTrackPoint& p) { j = base::json::Value::array({p.Latitude, p.Longitude}); }

base::Status FromJSON(const base::json::Value& j, MapTrackPoint& p) {
  if (!j.is_array() || j.size() != 2) return base::Fail("json: want a list of latitude and longitude");
  RETURN_IF_ERROR(base::json::FromJSON(j[0], p.Latitude));
  return base::json::FromJSON(j[1], p.Longitude);
}

void to_json(base::json::Value& j, const LiveMapTrackResponse& v) {
  j = base::json::Value::object();
  j["session"] = v.Session;
  j["points"] = base::json::Value::array();
  for (const MapTrackPoint& p : v.Points) j["points"].push_back(p);
}

base::Status FromJSON(const base::json::Value& j, LiveMapTrackResponse& v) {
  base::json::ObjectReader r(j);
  r.Read("session", v.Session).Read("points", v.Points);
  return r.Finish();
}

bool validLatLon(double latitude, double longitude) {
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) return false;
  if (latitude < -90 || latitude > 90 || longitude < -180 || longitude > 180) return false;
  return !(latitude == 0 && longitude == 0);
}

bool validMapSession(std::string_view session) {
  if (session.empty() || session.size() > 96) return false;
  for (char c : session) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::HttpClientOptions liveMapClientOptions() {
  base::HttpClientOptions o;
  o.timeout = std::chrono::nanoseconds::zero();
  o.redirects = base::RedirectPolicy::Check(
      [](const base::RedirectHop&, base::HttpHeaders&) -> base::Result<base::RedirectDecision> {
        return base::RedirectDecision::kFollow;
      },
      10);
  return o;
}

namespace {

// The feed's address: the base address's scheme, host and port with path
// and query replaced; user, query and fragment of the base address dropped.
base::Result<std::string> feedAddress(std::string_view apiURL, std::string_view path, std::string_view query) {
  auto parsed = base::ParseURL(base::TrimSpace(apiURL));
  if (!parsed || parsed->Host.empty() || (parsed->Scheme != "http" && parsed->Scheme != "https")) {
    return base::Fail("invalid Norvane Virtual API URL");
  }
  base::URL u;
  u.Scheme = parsed->Scheme;
  u.Host = parsed->Host;
  u.Path = std::string(path);
  u.RawQuery = std::string(query);
  return u.String();
}

// The texts of one feed's failures, in the order of the steps. A body that
// breaks off while it is read fails inside the HTTP call, like no answer.
struct feedTexts {
  const char* create;       // followed by ": <cause>"
  const char* unavailable;  // followed by ": <cause>"
  const char* status;       // the status in place of {}
  const char* tooLarge;
  const char* invalid;
  bool invalidNamesCause;  // followed by ": <cause>"
};

template <typename T>
base::Result<T> fetchFeed(const base::HttpClient& client, const base::Context& ctx, const std::string& url,
                          size_t maxBytes, const feedTexts& texts) {
  base::HttpClientRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.Add("Accept", "application/json");
  request.headers.Add("User-Agent", std::string(kLiveMapUserAgent));
  base::HttpCallOptions call;
  call.maxResponseBodyBytes = maxBytes + 1;
  call.truncateAtCap = true;
  call.maxErrorBodyBytes = 0;
  auto response = client.Do(ctx, request, call);
  if (!response) {
    if (base::Is(response.error(), base::kHttpRequestInvalid)) {
      return base::Fail(base::Error::Wrap(texts.create, response.error()));
    }
    return base::Fail(base::Error::Wrap(texts.unavailable, response.error()));
  }
  if (response->status != 200) return base::Fail(fmt::format(fmt::runtime(texts.status), response->status));
  if (response->body.size() > maxBytes) return base::Fail(texts.tooLarge);
  auto decoded = base::json::Decode<T>(response->body);
  if (!decoded) {
    if (texts.invalidNamesCause) return base::Fail(base::Error::Wrap(texts.invalid, decoded.error()));
    return base::Fail(texts.invalid);
  }
  return std::move(*decoded);
}

}  // namespace

base::Result<LiveMapResponse> fetchLiveMapFlights(const base::HttpClient& client, const base::Context& ctx,
                                                  std::string_view apiURL) {
  ASSIGN_OR_RETURN(std::string url, feedAddress(apiURL, "/api/nvacars/v1/public/live", ""));
  static constexpr feedTexts kTexts{"create live map request", "live map temporarily unavailable",
                                    "live map returned HTTP {}", "live map response exceeds 512 KB",
                                    "invalid live map response", true};
  ASSIGN_OR_RETURN(LiveMapResponse feed, fetchFeed<LiveMapResponse>(client, ctx, url, kMaxLiveMapBytes, kTexts));
  LiveMapResponse out;
  out.GeneratedAt = std::move(feed.GeneratedAt);
  for (LiveMapFlight& f : feed.Flights) {
    if (out.Flights.size() == kMaxLiveMapFlights) break;
    if (validLatLon(f.Latitude, f.Longitude)) out.Flights.push_back(std::move(f));
  }
  return out;
}

base::Result<LiveMapTrackResponse> fetchLiveMapTrack(const base::HttpClient& client, const base::Context& ctx,
                                                     std::string_view apiURL, std::string_view session) {
  if (!validMapSession(session)) return base::Fail("invalid live flight selection");
  ASSIGN_OR_RETURN(std::string url, feedAddress(apiURL, "/api/nvacars/v1/public/live/track",
                                                "session=" + base::QueryEscape(session)));
  static constexpr feedTexts kTexts{"create flight track request", "flight track temporarily unavailable",
                                    "flight track HTTP {}", "flight track too large",
                                    "invalid flight track response", false};
  ASSIGN_OR_RETURN(LiveMapTrackResponse track,
                   fetchFeed<LiveMapTrackResponse>(client, ctx, url, kMaxFlightTrackBytes, kTexts));
  if (!track.Session.empty() && track.Session != session) return base::Fail("flight track session mismatch");
  LiveMapTrackResponse out;
  out.Session = std::string(session);
  for (const MapTrackPoint& p : track.Points) {
    if (out.Points.size() == kMaxTrackPoints) break;
    if (validLatLon(p.Latitude, p.Longitude)) out.Points.push_back(p);
  }
  return out;
}

}  // namespace desktop
