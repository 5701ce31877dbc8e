// Map capabilities and tiles of the web service. A tile is an image request
// of its own: fetched once, with its own size cap and its own error record.

#include "api/map_tiles.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "api/request_parts.h"
#include "base/http_header.h"
#include "base/text.h"

namespace api {

// Every key is written even when its value is empty, so a reader can count on all four.
void to_json(base::json::Value& j, const MapCapabilities& value) {
  j = base::json::Value::object();
  j["enabled"] = value.Enabled;
  j["provider"] = value.Provider;
  j["language"] = value.Language;
  j["styles"] = value.Styles;
}

// The reads are chained on one reader, and their joint outcome comes from Finish, so its status
// has to be returned.
base::Status FromJSON(const base::json::Value& j, MapCapabilities& value) {
  base::json::ObjectReader r(j);
  r.Read("enabled", value.Enabled)
      .Read("provider", value.Provider)
      .Read("language", value.Language)
      .Read("styles", value.Styles);
  return r.Finish();
}

// Layer names must match exactly, including case. At zoom z the map is 2^z tiles wide and high:
// zoom 2 gives 4, so x and y run from 0 to 3.
bool ValidMapTile(std::string_view layer, int64_t z, int64_t x, int64_t y) {
  int64_t minZoom = 0, maxZoom = 0;
  if (layer == "labels" || layer == "streets") {
    minZoom = 1;
    maxZoom = 11;
  } else if (layer == "imagery") {
    minZoom = 2;
    maxZoom = 12;
  } else {
    return false;
  }
  if (z < minZoom || z > maxZoom) return false;
  // The zoom check above has to come first, because shifting by a negative count is undefined. The
  // largest zoom, 12, gives 4096.
  const int64_t size = int64_t{1} << z;
  return x >= 0 && x < size && y >= 0 && y < size;
}

// Only a 4xx or 5xx status is named. Others, such as 204, or 0 when no answer came, fall back to
// the reason.
std::string MapTileFetchError::Text() const {
  if (StatusCode >= 400 && StatusCode <= 599) return fmt::format("map tile upstream HTTP {}", StatusCode);
  return "map tile " + Reason;
}

base::Error MakeMapTileFetchError(std::string_view reason, int statusCode, std::optional<base::Error> cause) {
  auto detail = std::make_shared<MapTileFetchError>(std::string(reason), statusCode);
  if (cause) return base::Error::FromDetail(std::move(detail), std::move(*cause));
  return base::Error::FromDetail(std::move(detail));
}

base::Result<MapCapabilities> Client::GetMapCapabilities(const base::Context& ctx) {
  MapCapabilities out;
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "GET", "/map/capabilities", std::nullopt, &out));
  return out;
}

// Coordinates, then token, then its fitness as a header value are checked before anything is sent.
base::Result<MapTile> Client::GetMapTile(const base::Context& ctx, std::string_view layer, int64_t z, int64_t x,
                                         int64_t y) {
  if (!ValidMapTile(layer, z, x, y)) return base::Fail("invalid map tile coordinates");
  // One copy serves both the header and the redirect policy, so the two agree even if the client's
  // token changes meanwhile.
  std::string current(base::TrimSpace(token()));
  if (current.empty()) return base::Fail(kNotAuthenticated);
  if (!base::ValidHeaderValue(current)) return base::Fail(std::string(detail::kUnsendableToken));

  base::HttpClientRequest request;
  request.method = "GET";
  request.url = baseURL_ + fmt::format("/map/tiles/{}/{}/{}/{}", layer, z, x, y);
  request.headers.Add("Authorization", "Bearer " + current);
  request.headers.Add("Accept", "image/png,image/jpeg");
  request.headers.Add("User-Agent", "NorvaneACARS-Map/1.1");
  base::HttpCallOptions call;
  call.redirects = redirectPolicy("Bearer " + current);
  // Every answer is read only as far as its verdict needs: a tile up to one
  // byte past the cap, an error answer (reported by its status) not at all.
  call.maxResponseBodyBytes = kMaxMapTileBytes;
  call.truncateAtCap = true;
  call.maxErrorBodyBytes = 0;

  base::Result<base::HttpClientResponse> response = http_.Do(ctx, request, call);
  if (!response) {
    const base::Error& err = response.error();
    // Both the caller's deadline and a network time-out carry kDeadlineExceeded.
    std::string_view reason = base::Is(err, base::kDeadlineExceeded) ? tile_reason::kTimeout : tile_reason::kTransport;
    // Status 0 marks that no answer arrived; the original error goes along as the cause.
    return base::Fail(MakeMapTileFetchError(reason, 0, err));
  }
  // Stricter than a test for success: any status but 200, even another 2xx, is an error.
  if (response->status != 200) {
    return base::Fail(MakeMapTileFetchError(tile_reason::kUpstreamHTTP, response->status));
  }
  if (response->body.empty() || response->truncated) {
    return base::Fail(MakeMapTileFetchError(tile_reason::kInvalidImage));
  }
  std::string type = response->headers.Value("Content-Type");
  // Parameters are cut off before comparing: "Image/PNG; a=b" becomes "image/png". Without a
  // semicolon, find returns npos and substr keeps the whole value.
  type = base::ToLowerASCII(base::TrimSpace(std::string_view(type).substr(0, type.find(';'))));
  if (type != "image/png" && type != "image/jpeg") return base::Fail(MakeMapTileFetchError(tile_reason::kInvalidImage));
  return MapTile{std::move(response->body), std::move(type)};
}

}  // namespace api
