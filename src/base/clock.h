// The injectable clock. Production code asks a Clock for the time instead of
// calling the system directly, so tests can hand in a fake one.
//
// Two readings: the wall clock, for the times that are shown, stored and
// sent, and the monotonic clock, for every duration and time rule. The wall
// clock may step (an NTP correction, a pilot setting the clock); the
// monotonic one never does, but starts anew with the program.
//
// Thread safety: implementations are safe to call from any thread; Moment
// and Between are plain values and pure functions; a ClockStepWatch belongs
// to one owner.
#pragma once

#include <chrono>
#include <optional>

#include "base/time.h"

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time in UTC.
  virtual Time Now() const = 0;
  // The current monotonic time, for intervals and time-outs.
  virtual SteadyTime SteadyNow() const = 0;
};

// The process's real clock.
const Clock& SystemClock();

// SystemClock().Now(): the current UTC time, for the few plain functions that
// have no clock of their own to ask.
Time Now();

// A moment as a record keeps it: its wall-clock time and, when one was taken
// in this run of the program, its monotonic reading. A moment read back from
// a file, or made in a test from a time alone, has none.
struct Moment {
  Time Wall;
  std::optional<SteadyTime> Steady;

  Moment() = default;
  // A moment known only by its wall-clock time.
  explicit Moment(Time wall) : Wall(wall) {}
  Moment(Time wall, std::optional<SteadyTime> steady) : Wall(wall), Steady(steady) {}

  // Neither reading is set.
  bool IsZero() const { return Wall.IsZero() && !Steady; }

  friend bool operator==(const Moment&, const Moment&) = default;
};

// The time from `from` to `to`: on the monotonic readings when both moments
// have one, else on their wall-clock times (and then a step of the wall clock
// between them counts in). Negative when `to` comes first.
Duration Between(const Moment& from, const Moment& to);
// Between in seconds, fractions kept.
double SecondsBetween(const Moment& from, const Moment& to);

// Tells a step of the wall clock from the time passing: each observation
// reads both clocks, and a step is the amount by which the wall clock moved
// more (or less) than the monotonic one since the previous observation. A
// step is reported once, at the first observation after it.
class ClockStepWatch {
 public:
  // Smaller differences are the two clocks' own drift and slewing.
  static constexpr Duration kThreshold = std::chrono::seconds(1);

  // The step since the previous observation (positive: the wall clock went
  // ahead), when it reaches kThreshold either way; none at the first
  // observation.
  std::optional<Duration> Observe(const Clock& clock);
  std::optional<Duration> Observe(const Time& wall, SteadyTime steady);

 private:
  std::optional<Moment> last_;
};

}  // namespace base
