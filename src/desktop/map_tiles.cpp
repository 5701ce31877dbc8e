#include "desktop/map_tiles.h"

#include "api/map_tiles.h"

namespace desktop {

base::Status mapTileGate::Acquire(const base::Context& ctx, std::chrono::nanoseconds timeout) {
  {
    std::lock_guard lock(mu_);
    if (free_ > 0) {
      --free_;
      return base::Ok();
    }
  }
  // The context's end wakes the wait (registered before the lock is taken:
  // on an ended context the callback runs at once, here). Taking the lock
  // first means a waiter between its check and its wait cannot miss it.
  const base::Context::Registration wake = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    freed_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++waiting_;
  waiters_.notify_all();
  const bool woken = freed_.wait_for(lock, timeout, [&] { return free_ > 0 || ctx.Done(); });
  --waiting_;
  if (free_ > 0) {
    --free_;
    return base::Ok();
  }
  if (!woken) return base::Fail(api::NewMapTileFetchError(api::tile_reason::kBusy));
  return base::Fail(*ctx.Err());
}

void mapTileGate::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

bool mapTileGate::AwaitWaitersForTesting(size_t n, std::chrono::nanoseconds bound) {
  std::unique_lock lock(mu_);
  return waiters_.wait_for(lock, bound, [&] { return waiting_ >= n; });
}

}  // namespace desktop
