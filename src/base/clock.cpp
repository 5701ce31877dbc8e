/*
 * Reads the wall and monotonic clocks, measures the time between two moments, and finds steps of
 * the wall clock by comparing how far each clock moved.
 */
#include "base/clock.h"

namespace base {
namespace {

class RealClock final : public Clock {
 public:
  Time Now() const override { return Time::FromSysTime(std::chrono::system_clock::now()); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

Time Now() { return SystemClock().Now(); }

Duration Between(const Moment& from, const Moment& to) {
  if (from.Steady && to.Steady) return std::chrono::duration_cast<Duration>(*to.Steady - *from.Steady);
  return to.Wall.Sub(from.Wall);
}

double SecondsBetween(const Moment& from, const Moment& to) {
  return std::chrono::duration<double>(Between(from, to)).count();
}

std::optional<Duration> ClockStepWatch::Observe(const Clock& clock) {
  // Read in its own statement, since the order in which function arguments are evaluated is
  // unspecified.
  const SteadyTime steady = clock.SteadyNow();
  return Observe(clock.Now(), steady);
}

std::optional<Duration> ClockStepWatch::Observe(const Time& wall, SteadyTime steady) {
  std::optional<Duration> step;
  if (last_) {
    const Duration wallMoved = wall.Sub(last_->Wall);
    const Duration steadyMoved = std::chrono::duration_cast<Duration>(steady - *last_->Steady);
    const Duration d = wallMoved - steadyMoved;
    if (d >= kThreshold || d <= -kThreshold) step = d;
  }
  // Stored after every observation, step or not, so a step is not counted twice and small drifts
  // do not add up to one.
  last_ = Moment(wall, steady);
  return step;
}

}  // namespace base
