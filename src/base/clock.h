// The injectable clock. Production code asks a Clock for the time instead of
// calling the system directly, so tests can hand in a fake one.
//
// Thread safety: implementations are safe to call from any thread.
#pragma once

#include <chrono>

#include "base/time.h"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time in UTC.
  virtual Time Now() const = 0;
  // The current monotonic time, for intervals and time-outs.
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
};

// The process's real clock.
const Clock& SystemClock();

// SystemClock().Now(): the current UTC time, for the few plain functions that
// have no clock of their own to ask.
Time Now();

}  // namespace base
