// A clock that moves only when the test says so.
#pragma once

#include <mutex>

#include "base/clock.h"

namespace support {

class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(base::Time start = base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0));

  base::Time Now() const override;
  std::chrono::steady_clock::time_point SteadyNow() const override;

  void Advance(base::Duration d);
  void Set(base::Time t);

 private:
  mutable std::mutex mu_;  // guards now_ and steady_
  base::Time now_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace support
