// A helper for tests that end a context while something waits on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

#include "base/context.h"

namespace base::testing {

// Waits (in real time, bounded) until at least n watchers watch ctx
// (Context::WatchersForTesting): the wait a test means to interrupt has then
// begun. False when they did not come within bound.
inline bool AwaitWatchers(const Context& ctx, size_t n = 1,
                          std::chrono::nanoseconds bound = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (ctx.WatchersForTesting() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace base::testing
