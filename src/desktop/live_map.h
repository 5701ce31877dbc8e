// The airline's public live map: the flights it shows and one flight's
// track, read from the web service's public feeds without any token.
//
// Thread safety: pure functions and plain records; the fetches may run on
// any number of threads with one shared HttpClient.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"

namespace desktop {

inline constexpr size_t kMaxLiveMapBytes = 524288;
inline constexpr size_t kMaxFlightTrackBytes = 131072;
inline constexpr size_t kMaxLiveMapFlights = 150;
inline constexpr size_t kMaxTrackPoints = 320;
inline constexpr std::string_view kLiveMapUserAgent = "TAVIKTracker-LiveMap/1.1";

struct LiveMapFlight {
  std::string Session;
  std::string Callsign;
  std::string Aircraft;
  std::string Departure;
  std::string Arrival;
  std::string Phase;
  double Latitude = 0;
  double Longitude = 0;
  double AltitudeFT = 0;
  double GroundspeedKT = 0;
  double HeadingDeg = 0;
  std::string LastSeenAt;  // as the feed sends it
  std::string Source;
  std::string TrackingClient;
  std::string AirlineICAO;
  std::string AirlineName;
  std::string AirlineLogoURL;
  std::string Pilot;
  double DepartureLatitude = 0;
  double DepartureLongitude = 0;
  double ArrivalLatitude = 0;
  double ArrivalLongitude = 0;
  friend bool operator==(const LiveMapFlight&, const LiveMapFlight&) = default;
};

struct LiveMapResponse {
  std::string GeneratedAt;  // as the feed sends it
  std::vector<LiveMapFlight> Flights;
  friend bool operator==(const LiveMapResponse&, const LiveMapResponse&) = default;
};

// Latitude and longitude in degrees; JSON [latitude, longitude].
struct MapTrackPoint {
  double Latitude = 0;
  double Longitude = 0;
  friend bool operator==(const MapTrackPoint&, const MapTrackPoint&) = default;
};

struct LiveMapTrackResponse {
  std::string Session;
  std::vector<MapTrackPoint> Points;
  friend bool operator==(const LiveMapTrackResponse&, const LiveMapTrackResponse&) = default;
};

TAVIK_JSON_DECLARE(LiveMapFlight);
TAVIK_JSON_DECLARE(LiveMapResponse);
TAVIK_JSON_DECLARE(MapTrackPoint);
TAVIK_JSON_DECLARE(LiveMapTrackResponse);

// Both finite, within ±90 and ±180, and not both 0.
bool ValidLatLon(double latitude, double longitude);
// 1 to 96 characters from A-Z, a-z, 0-9, ":", "_" and "-".
bool ValidMapSession(std::string_view session);

// The client the feeds are read with: no overall time-out of its own (the
// caller's deadline bounds each request), redirects followed as a default
// client follows them (up to 10, credentials never carried to another origin).
base::HttpClientOptions LiveMapClientOptions();

// The flights of the live map for the web service at apiURL (its scheme,
// host and port), those with a valid position only, at most
// kMaxLiveMapFlights. Fails with the texts the page shows: "invalid Norvane
// Virtual API URL", "live map temporarily unavailable: <cause>", "live map
// returned HTTP <status>", "live map response exceeds 512 KB", "invalid live
// map response: <cause>" and the like.
base::Result<LiveMapResponse> FetchLiveMapFlights(const base::HttpClient& client, const base::Context& ctx,
                                                  std::string_view apiURL);

// One flight's track; the session is checked before any request ("invalid
// live flight selection"), the answer must be for it ("flight track session
// mismatch"); valid points only, at most kMaxTrackPoints.
base::Result<LiveMapTrackResponse> FetchLiveMapTrack(const base::HttpClient& client, const base::Context& ctx,
                                                     std::string_view apiURL, std::string_view session);

}  // namespace desktop
