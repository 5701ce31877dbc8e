/*
 * Tests the choice between monotonic and wall-clock readings, the fake clock itself, and the step
 * watch. The watch test relies on the fake clock moving its wall clock alone, which the test
 * before it establishes.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "support/fake_clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, BetweenPrefersTheMonotonicReadings) {
  const Time t0 = Time::FromCivilUTC(2026, 6, 1, 12, 0, 0);
  const SteadyTime s0 = SteadyTime{} + 100s;
  struct Case {
    const char* name;
    Moment from;
    Moment to;
    Duration want;
  };
  // In the first two cases the wall clock runs back an hour, so 5s can only come from the
  // monotonic readings and -1h only from the fallback to wall-clock times.
  for (const Case& c : std::vector<Case>{
           {"both readings", Moment(t0, s0), Moment(t0.Add(-1h), s0 + 5s), 5s},
           {"only one reading", Moment(t0, s0), Moment(t0.Add(-1h)), -1h},
           {"wall-clock times", Moment(t0), Moment(t0.Add(7s)), 7s},
           {"backwards", Moment(t0, s0 + 3s), Moment(t0, s0), -3s},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Between(c.from, c.to), c.want);
  }
  EXPECT_DOUBLE_EQ(SecondsBetween(Moment(t0, s0), Moment(t0, s0 + 1500ms)), 1.5);
}

TEST(ClockTest, FakeClockStepsItsWallClockAlone) {
  support::FakeClock clock(Time::FromCivilUTC(2026, 6, 1, 12, 0, 0));
  const Time wall0 = clock.Now();
  const SteadyTime steady0 = clock.SteadyNow();
  clock.Advance(10s);
  clock.StepWall(-1h);
  EXPECT_EQ(clock.Now(), wall0.Add(10s).Add(-1h));
  EXPECT_EQ(clock.SteadyNow(), steady0 + 10s);
  // Set moves both clocks forward (here by 1 h - 10 s), but only the wall
  // clock back.
  clock.Set(wall0);
  // The wall clock stood 59 min 50 s behind wall0; that much is added to the 10 s already
  // advanced.
  EXPECT_EQ(clock.SteadyNow(), steady0 + 1h);
  clock.Set(wall0.Add(-2h));
  EXPECT_EQ(clock.Now(), wall0.Add(-2h));
  EXPECT_EQ(clock.SteadyNow(), steady0 + 1h);
}

TEST(ClockTest, StepWatchReportsEachStepOnceWithItsSize) {
  support::FakeClock clock;
  ClockStepWatch watch;
  EXPECT_EQ(watch.Observe(clock), std::nullopt);
  struct Round {
    Duration passes;  // both clocks
    Duration step;    // the wall clock alone
    std::optional<Duration> reported;
  };
  // The rounds share one watch, so each is measured from the one before. In the last, the wall
  // clock moves 0.2 s - 1 s = -0.8 s against 0.2 s of steady time: a difference of -1 s, which
  // just reaches the threshold.
  for (const Round& r : std::vector<Round>{
           {200ms, Duration::zero(), std::nullopt},
           {30s, Duration::zero(), std::nullopt},  // a long wait is no step
           {200ms, -1h, -1h},
           {200ms, Duration::zero(), std::nullopt},  // reported once
           {1s, 1h + 500ms, 1h + 500ms},
           {200ms, 900ms, std::nullopt},  // below the threshold: drift
           {200ms, -1s, -1s},
       }) {
    clock.Advance(r.passes);
    clock.StepWall(r.step);
    EXPECT_EQ(watch.Observe(clock), r.reported) << r.step.count();
  }
}

}  // namespace
}  // namespace base
