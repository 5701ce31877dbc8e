// Helpers shared by the flight module's tests: a fixed start time and
// samples placed in seconds after it.
#pragma once

#include <chrono>
#include <limits>

#include "base/time.h"

namespace flight::testing {

inline const base::Time kStart = base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0);

inline base::Time At(double seconds) {
  return kStart.Add(std::chrono::round<base::Duration>(std::chrono::duration<double>(seconds)));
}

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace flight::testing
