// Map tiles of the web service: the tile address check, the description of
// the service's map offer and the error of a failed tile fetch. The fetches
// themselves are Client::GetMapCapabilities and Client::GetMapTile.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace api {

// The answer of GET "/map/capabilities".
struct MapCapabilities {
  bool Enabled = false;
  std::string Provider;
  std::string Language;
  std::vector<std::string> Styles;  // the layers offered

  friend bool operator==(const MapCapabilities&, const MapCapabilities&) = default;
};

void to_json(base::json::Value& j, const MapCapabilities& value);
base::Status FromJSON(const base::json::Value& j, MapCapabilities& value);

// One fetched tile.
struct MapTile {
  std::string Bytes;
  std::string ContentType;  // "image/png" or "image/jpeg"
};

// True for layer "labels" or "streets" at zoom 1 to 11 or "imagery" at zoom
// 2 to 12 (exact, case-sensitive), with 0 <= x, y < 2^z.
bool ValidMapTile(std::string_view layer, int64_t z, int64_t x, int64_t y);

// Largest tile body accepted: 1.5 MiB.
inline constexpr size_t kMaxMapTileBytes = 1572864;

namespace tile_reason {
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kTransport = "transport";
inline constexpr std::string_view kUpstreamHTTP = "upstream-http";
inline constexpr std::string_view kInvalidImage = "invalid-image";
// Added by the core when no fetch place became free.
inline constexpr std::string_view kBusy = "busy";
}  // namespace tile_reason

// The detail of a failed tile fetch, found with base::As<MapTileFetchError>.
// Its text is "map tile upstream HTTP <status>" for a status of 400 to 599,
// else "map tile <reason>". For "timeout" and "transport" the error chains to
// the transport error, so Is(err, base::kDeadlineExceeded) still works.
class MapTileFetchError final : public base::ErrorDetail {
 public:
  MapTileFetchError(std::string reason, int statusCode) : Reason(std::move(reason)), StatusCode(statusCode) {}
  std::string Text() const override;

  std::string Reason;
  int StatusCode = 0;  // the upstream status for "upstream-http", else 0
};

// A MapTileFetchError as an error value, chained to cause when given.
base::Error MakeMapTileFetchError(std::string_view reason, int statusCode = 0,
                                  std::optional<base::Error> cause = std::nullopt);

}  // namespace api
