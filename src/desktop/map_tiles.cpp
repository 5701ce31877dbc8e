#include "desktop/map_tiles.h"

namespace desktop {

bool mapTileGate::Acquire(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  if (!freed_.wait_for(lock, timeout, [&] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void mapTileGate::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

mapTileGate& sharedMapTileGate() {
  static mapTileGate gate;
  return gate;
}

}  // namespace desktop
