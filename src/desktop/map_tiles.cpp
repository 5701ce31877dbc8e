#include "desktop/map_tiles.h"

#include "api/map_tiles.h"

namespace desktop {

base::Status MapTileGate::Acquire(const base::Context& ctx, std::chrono::nanoseconds timeout) {
  {
    base::UniqueLock lock(mu_);
    if (free_ > 0) {
      --free_;
      return base::Ok();
    }
  }
  // The context's end wakes the wait (registered before the lock is taken:
  // on an ended context the callback runs at once, here). Taking the lock
  // first means a waiter between its check and its wait cannot miss it.
  const base::Context::Registration wake = ctx.OnDone([this] {
    { base::UniqueLock lock(mu_); }
    freed_.notify_all();
  });
  base::UniqueLock lock(mu_);
  ++waiting_;
  waiters_.notify_all();
  const bool woken = freed_.wait_for(lock, timeout, [&]() TAVIK_REQUIRES(mu_) { return free_ > 0 || ctx.Done(); });
  --waiting_;
  if (free_ > 0) {
    --free_;
    return base::Ok();
  }
  if (!woken) return base::Fail(api::MakeMapTileFetchError(api::tile_reason::kBusy));
  return base::Fail(*ctx.Err());
}

void MapTileGate::Release() {
  {
    base::UniqueLock lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

bool MapTileGate::AwaitWaitersForTesting(size_t n, std::chrono::nanoseconds bound) {
  base::UniqueLock lock(mu_);
  return waiters_.wait_for(lock, bound, [&]() TAVIK_REQUIRES(mu_) { return waiting_ >= n; });
}

}  // namespace desktop
