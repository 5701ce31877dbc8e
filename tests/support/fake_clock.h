// A clock that moves only when the test says so. Its wall clock and its
// monotonic clock move together, except that the wall clock can be stepped
// on its own (StepWall), as an NTP correction or a pilot steps a real one.
#pragma once

#include <mutex>

#include "base/clock.h"

namespace support {

class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(base::Time start = base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0));

  base::Time Now() const override;
  base::SteadyTime SteadyNow() const override;

  // Time passes: both clocks move by d (d at least 0).
  void Advance(base::Duration d);
  // The wall clock reads t: time passes up to it when t is later; an
  // earlier t is a step of the wall clock back, and the monotonic clock
  // stays where it is.
  void Set(base::Time t);
  // The wall clock steps by d (either way); the monotonic clock does not
  // move.
  void StepWall(base::Duration d);

 private:
  mutable std::mutex mu_;  // guards now_ and steady_
  base::Time now_;
  base::SteadyTime steady_;
};

}  // namespace support
