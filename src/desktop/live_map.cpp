/*
 * Reads two public JSON feeds over HTTP, the list of live flights and the track of one flight, and
 * returns only entries whose position can be drawn. Both fetches take the same path: build the
 * feed's address from the configured base address, send one GET, judge the status, check the size,
 * decode the JSON, then filter and cap the entries. Each feed supplies its own table of failure
 * texts, so the shared request code carries no wording of its own. Nothing is kept between calls;
 * the client and the context come from the caller.
 */
#include "desktop/live_map.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_fields.h"

#include "base/text.h"

namespace desktop {

namespace {

// The quoted names are the feed's JSON keys and are independent of the member names. Renaming a
// member is harmless, but a changed key no longer matches what the feed sends.
TAVIK_JSON_FIELDS(LiveMapFlight) {
  v("session", r.Session);
  v("callsign", r.Callsign);
  v("aircraft", r.Aircraft);
  v("departure", r.Departure);
  v("arrival", r.Arrival);
  v("phase", r.Phase);
  v("latitude", r.Latitude);
  v("longitude", r.Longitude);
  v("altitude_ft", r.AltitudeFT);
  v("groundspeed_kt", r.GroundspeedKT);
  v("heading_deg", r.HeadingDeg);
  v("last_seen_at", r.LastSeenAt);
  v("source", r.Source);
  v("tracking_client", r.TrackingClient);
  v("airline_icao", r.AirlineICAO);
  v("airline_name", r.AirlineName);
  v("airline_logo_url", r.AirlineLogoURL);
  v("pilot", r.Pilot);
  v("departure_latitude", r.DepartureLatitude);
  v("departure_longitude", r.DepartureLongitude);
  v("arrival_latitude", r.ArrivalLatitude);
  v("arrival_longitude", r.ArrivalLongitude);
}

TAVIK_JSON_FIELDS(LiveMapResponse) {
  v("generated_at", r.GeneratedAt);
  v("flights", r.Flights);
}

TAVIK_JSON_FIELDS(LiveMapTrackResponse) {
  v("session", r.Session);
  v("points", r.Points);
}

}  // namespace

TAVIK_JSON_RECORD(LiveMapFlight)
TAVIK_JSON_RECORD(LiveMapResponse)
TAVIK_JSON_RECORD(LiveMapTrackResponse)

// A point is a list of two numbers, not an object.
void to_json(base::json::Value& j, const MapTrackPoint& p) { j = base::json::Value::array({p.Latitude, p.Longitude}); }

// Writes the same [latitude, longitude] shape as to_json by another route, so a change of order or
// form has to be made in both, and in FromJSON too.
void AppendJSON(base::json::TextOut& out, const MapTrackPoint& p) {
  out.Raw('[');
  out.Double(p.Latitude);
  out.Raw(',');
  out.Double(p.Longitude);
  out.Raw(']');
}

base::Status FromJSON(const base::json::Value& j, MapTrackPoint& p) {
  // The length is checked before j[0] and j[1] are read. A point with a third number, such as
  // [51.5, -0.1, 300], is refused rather than shortened.
  if (!j.is_array() || j.size() != 2) return base::Fail("json: want a list of latitude and longitude");
  TAVIK_RETURN_IF_ERROR(base::json::FromJSON(j[0], p.Latitude));
  return base::json::FromJSON(j[1], p.Longitude);
}

// A point is two numbers: read from a Value of its own few bytes.
base::Status ReadJSON(base::json::TextReader& in, MapTrackPoint& p) {
  return in.ReadThroughValue(&base::json::detail::readValueInto<MapTrackPoint>, &p);
}

bool ValidLatLon(double latitude, double longitude) {
  // NaN compares false with every bound, so the range test below would let it through; it has to
  // be caught here.
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) return false;
  if (latitude < -90 || latitude > 90 || longitude < -180 || longitude > 180) return false;
  // Only the exact pair 0, 0 is refused, which is also what an unfilled record holds. A point on
  // the equator such as 0, 12.5 passes.
  return !(latitude == 0 && longitude == 0);
}

bool ValidMapSession(std::string_view session) {
  if (session.empty() || session.size() > 96) return false;
  for (char c : session) {
    // Plain ASCII ranges keep the result independent of the locale. "AB:12_x-9" passes, "AB 12"
    // fails at the space, and any byte of a non-ASCII character fails too.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::HttpClientOptions LiveMapClientOptions() {
  base::HttpClientOptions o;
  o.timeout = std::chrono::nanoseconds::zero();
  // The callback accepts every hop without looking at it, so the count given after it is the only
  // limit set here.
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

// The texts of one feed's failures, in the order of the steps.
struct FeedTexts {
  const char* create;       // followed by ": <cause>"
  const char* unavailable;  // followed by ": <cause>"
  const char* status;       // the status in place of {}
  const char* readBody;     // the answer came but its body broke off
  bool readBodyNamesCause;  // followed by ": <cause>"
  const char* tooLarge;
  const char* invalid;
  bool invalidNamesCause;  // followed by ": <cause>"
};

// Sends one GET and turns each way it can fail into the feed's own text. T is the record the body
// is decoded into, and maxBytes is the largest body accepted, inclusive.
template <typename T>
base::Result<T> fetchFeed(const base::HttpClient& client, const base::Context& ctx, const std::string& url,
                          size_t maxBytes, const FeedTexts& texts) {
  base::HttpClientRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.Add("Accept", "application/json");
  request.headers.Add("User-Agent", std::string(kLiveMapUserAgent));
  base::HttpCallOptions call;
  // One byte beyond the limit tells a full body from an oversized one. With a limit of 524288, a
  // body of exactly that size passes, while a longer one is cut at 524289 and fails the size check
  // below.
  call.maxResponseBodyBytes = maxBytes + 1;
  call.truncateAtCap = true;
  call.maxErrorBodyBytes = 0;
  auto response = client.Do(ctx, request, call);
  if (!response) {
    if (base::Is(response.error(), base::kHttpRequestInvalid)) {
      return base::Fail(base::Error::Wrap(texts.create, response.error()));
    }
    // The status is judged before the body, as it arrived first.
    if (const auto* broken = response.error().As<base::ResponseBodyError>()) {
      // A 503 whose body breaks off is therefore reported as HTTP 503, not as a read failure. The
      // text is chosen at run time, so its single {} is not checked when compiling; keep it when
      // editing the tables.
      if (broken->Status() != 200) return base::Fail(fmt::format(fmt::runtime(texts.status), broken->Status()));
      if (texts.readBodyNamesCause) return base::Fail(base::Error::Wrap(texts.readBody, response.error()));
      return base::Fail(texts.readBody);
    }
    return base::Fail(base::Error::Wrap(texts.unavailable, response.error()));
  }
  if (response->status != 200) return base::Fail(fmt::format(fmt::runtime(texts.status), response->status));
  // Checked before decoding, since a cut body would otherwise be reported as invalid JSON instead
  // of too large.
  if (response->body.size() > maxBytes) return base::Fail(texts.tooLarge);
  auto decoded = base::json::Decode<T>(response->body);
  if (!decoded) {
    if (texts.invalidNamesCause) return base::Fail(base::Error::Wrap(texts.invalid, decoded.error()));
    return base::Fail(texts.invalid);
  }
  return std::move(*decoded);
}

}  // namespace

base::Result<LiveMapResponse> FetchLiveMapFlights(const base::HttpClient& client, const base::Context& ctx,
                                                  std::string_view apiURL) {
  TAVIK_ASSIGN_OR_RETURN(std::string url, feedAddress(apiURL, "/api/nvacars/v1/public/live", ""));
  // The values are matched to FeedTexts by position, so a reordered member there needs the same
  // change in both tables.
  static constexpr FeedTexts kTexts{"create live map request",  "live map temporarily unavailable",
                                    "live map returned HTTP {}", "read live map response",
                                    true,                        "live map response exceeds 512 KB",
                                    "invalid live map response", true};
  TAVIK_ASSIGN_OR_RETURN(LiveMapResponse feed, fetchFeed<LiveMapResponse>(client, ctx, url, kMaxLiveMapBytes, kTexts));
  LiveMapResponse out;
  out.GeneratedAt = std::move(feed.GeneratedAt);
  for (LiveMapFlight& f : feed.Flights) {
    // The cap counts flights kept, not flights read: with 200 sent and 60 of the first 200
    // invalid, 140 are returned. Beyond the cap, the feed's order decides which flights stay.
    if (out.Flights.size() == kMaxLiveMapFlights) break;
    // Only the flight's own position is tested; departure and arrival coordinates are passed on as
    // decoded.
    if (ValidLatLon(f.Latitude, f.Longitude)) out.Flights.push_back(std::move(f));
  }
  return out;
}

base::Result<LiveMapTrackResponse> FetchLiveMapTrack(const base::HttpClient& client, const base::Context& ctx,
                                                     std::string_view apiURL, std::string_view session) {
  if (!ValidMapSession(session)) return base::Fail("invalid live flight selection");
  TAVIK_ASSIGN_OR_RETURN(std::string url, feedAddress(apiURL, "/api/nvacars/v1/public/live/track",
                                                "session=" + base::QueryEscape(session)));
  // With both flags false, read and decode failures show the text alone, while create and
  // unavailable failures still name their cause.
  static constexpr FeedTexts kTexts{"create flight track request",   "flight track temporarily unavailable",
                                    "flight track HTTP {}",          "cannot read flight track",
                                    false,                           "flight track too large",
                                    "invalid flight track response", false};
  TAVIK_ASSIGN_OR_RETURN(LiveMapTrackResponse track,
                   fetchFeed<LiveMapTrackResponse>(client, ctx, url, kMaxFlightTrackBytes, kTexts));
  // An answer that names no session is accepted as being for the one asked for, so the result
  // takes its session from the argument, not from the answer.
  if (!track.Session.empty() && track.Session != session) return base::Fail("flight track session mismatch");
  LiveMapTrackResponse out;
  out.Session = std::string(session);
  for (const MapTrackPoint& p : track.Points) {
    // Invalid points use up none of the cap, and once it is reached the rest of the track is
    // dropped from the end, not thinned out.
    if (out.Points.size() == kMaxTrackPoints) break;
    if (ValidLatLon(p.Latitude, p.Longitude)) out.Points.push_back(p);
  }
  return out;
}

}  // namespace desktop
