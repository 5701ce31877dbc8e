// The map tile gate: at most four tile fetches at a time; a further fetch
// waits for a free slot, for a while, or until its context ends. The App's
// map data (map_data.h) holds the gate every tile fetch of the program passes.
//
// Thread safety: safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace desktop {

// Four fetches to the web service at once, for every page together. The page
// keeps at most three relayed tiles under way (MAX_RELAY_TILE_LOADS in
// frontend/dist/live-map.mjs), to leave its connections to the bridge free for
// the state poll: below the four, one page's own tiles never wait for a slot
// here; only a reload, while the old page's fetches still run, can make some
// wait.
inline constexpr size_t kMapTileSlots = 4;

class MapTileGate {
 public:
  explicit MapTileGate(size_t slots = kMapTileSlots) : free_(slots) {}
  MapTileGate(const MapTileGate&) = delete;
  MapTileGate& operator=(const MapTileGate&) = delete;

  // Takes a free slot, else waits up to timeout for one. Fails with the tile
  // fetch error "busy" when none freed up in time, and with ctx's error when
  // ctx ends first.
  base::Status Acquire(const base::Context& ctx, std::chrono::nanoseconds timeout);
  // Gives a slot back.
  void Release();

  // Waits up to bound until at least n fetches wait for a slot; false when
  // they did not.
  bool AwaitWaitersForTesting(size_t n, std::chrono::nanoseconds bound);

  // A slot held for one scope.
  class Slot {
   public:
    explicit Slot(MapTileGate& gate) : gate_(&gate) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { gate_->Release(); }

   private:
    MapTileGate* gate_;
  };

 private:
  base::Mutex mu_;  // guards free_ and waiting_
  std::condition_variable_any freed_;    // a slot came back, or a waiter's context ended
  std::condition_variable_any waiters_;  // waiting_ changed
  size_t free_ TAVIK_GUARDED_BY(mu_);
  size_t waiting_ TAVIK_GUARDED_BY(mu_) = 0;
};

}  // namespace desktop
