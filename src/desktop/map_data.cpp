/*
 * Fetches the live map's data through one shared HTTP client, and runs a tile fetch only while it
 * holds a slot of the gate.
 */
#include "desktop/map_data.h"

namespace desktop {

base::Result<LiveMapResponse> MapData::LiveFlights(const base::Context& ctx, std::string_view apiURL) const {
  return fetchLiveMapFlights(liveMapClient_, ctx, apiURL);
}

base::Result<LiveMapTrackResponse> MapData::LiveTrack(const base::Context& ctx, std::string_view apiURL,
                                                      std::string_view session) const {
  return fetchLiveMapTrack(liveMapClient_, ctx, apiURL, session);
}

base::Result<api::MapTile> MapData::FetchTile(const base::Context& waitCtx, std::chrono::nanoseconds slotWait,
                                              const std::function<base::Result<api::MapTile>()>& fetch) {
  RETURN_IF_ERROR(tiles_.Acquire(waitCtx, slotWait));
  // Slot only gives back, so it may exist only once Acquire has succeeded; it does so even if
  // fetch throws.
  mapTileGate::Slot slot(tiles_);
  return fetch();
}

}  // namespace desktop
