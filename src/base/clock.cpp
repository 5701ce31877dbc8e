#include "base/clock.h"

namespace base {
namespace {

class RealClock final : public Clock {
 public:
  Time Now() const override { return Time::FromSysTime(std::chrono::system_clock::now()); }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

Time Now() { return SystemClock().Now(); }

}  // namespace base
