// The map data the core keeps: the gate every map tile fetch of the program
// passes, and the live map's own HTTP client (no token, default redirects).
// The App owns one MapData; its map operations use it.
//
// Thread safety: every member from any thread at once; the tile gate keeps
// its own lock, and the client is safe to share. Nothing here needs the
// App's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "api/map_tiles.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "desktop/live_map.h"
#include "desktop/map_tiles.h"

namespace desktop {

class MapData {
 public:
  MapData() = default;
  MapData(const MapData&) = delete;
  MapData& operator=(const MapData&) = delete;

  // The flights of the public live map of the web service at apiURL, within
  // ctx; fails as fetchLiveMapFlights says.
  base::Result<LiveMapResponse> LiveFlights(const base::Context& ctx, std::string_view apiURL) const;
  // One live flight's track, within ctx; fails as fetchLiveMapTrack says.
  base::Result<LiveMapTrackResponse> LiveTrack(const base::Context& ctx, std::string_view apiURL,
                                               std::string_view session) const;
  // Runs fetch while it holds one of the tile gate's slots. Waits up to
  // slotWait for a free slot, failing with the tile fetch error "busy" when
  // none freed up, and with waitCtx's error when waitCtx ends first.
  base::Result<api::MapTile> FetchTile(const base::Context& waitCtx, std::chrono::nanoseconds slotWait,
                                       const std::function<base::Result<api::MapTile>()>& fetch);

  // Waits up to bound until at least n tile fetches wait for a slot; false
  // when they did not.
  bool AwaitTileWaitersForTesting(size_t n, std::chrono::nanoseconds bound) {
    return tiles_.AwaitWaitersForTesting(n, bound);
  }

 private:
  mapTileGate tiles_;
  const base::HttpClient liveMapClient_{liveMapClientOptions()};
};

}  // namespace desktop
