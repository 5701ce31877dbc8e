#include "desktop/tod_pause.h"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "desktop/tod_test_util.h"

namespace desktop {
namespace {

using testing::CruisingSouthOfTOD;

// One check of a fresh pause, on a state planned as PlanTODForEGLL leaves it.
bool shouldPause(ViewState& state, const flight::Telemetry& sample, flight::Phase phase = flight::Phase::kCruise) {
  TODPause pause;
  return pause.ShouldPauseLocked(state, phase, sample, std::chrono::steady_clock::time_point{});
}

TEST(ShouldPauseAtTODTest, Conditions) {
  struct Case {
    const char* name;
    double lead;
    flight::Telemetry sample;
    flight::Phase phase;
    std::function<void(ViewState&)> adjust;
    bool want;
  };
  const auto with = [](double distance, std::function<void(flight::Telemetry&)> change) {
    flight::Telemetry t = CruisingSouthOfTOD(distance);
    change(t);
    return t;
  };
  const auto none = [](ViewState&) {};
  const Case cases[] = {
      {"lead 0 acts as 1.5 NM: inside", 0, CruisingSouthOfTOD(1.4), flight::Phase::kCruise, none, true},
      {"lead 0 acts as 1.5 NM: outside", 0, CruisingSouthOfTOD(1.6), flight::Phase::kCruise, none, false},
      {"lead 20: inside", 20, CruisingSouthOfTOD(19.9), flight::Phase::kCruise, none, true},
      {"lead 20: outside", 20, CruisingSouthOfTOD(20.1), flight::Phase::kCruise, none, false},
      {"in climb", 20, CruisingSouthOfTOD(10), flight::Phase::kClimb, none, true},
      {"in descent", 20, CruisingSouthOfTOD(10), flight::Phase::kDescent, none, false},
      {"4900 ft above ground", 20, with(10, [](flight::Telemetry& t) { t.AGLFeet = 4900; }), flight::Phase::kCruise,
       none, false},
      {"paused", 20, with(10, [](flight::Telemetry& t) { t.Paused = true; }), flight::Phase::kCruise, none, false},
      {"on the ground", 20, with(10, [](flight::Telemetry& t) { t.OnGround = true; }), flight::Phase::kCruise, none,
       false},
      {"position 0, 0", 20, with(10, [](flight::Telemetry& t) { t.Latitude = t.Longitude = 0; }),
       flight::Phase::kCruise, none, false},
      {"paused already", 20, CruisingSouthOfTOD(1), flight::Phase::kCruise,
       [](ViewState& s) { s.PauseAtTOD.Triggered = true; }, false},
      {"switched off", 20, CruisingSouthOfTOD(1), flight::Phase::kCruise,
       [](ViewState& s) { s.PauseAtTOD.Enabled = false; }, false},
      {"no session", 20, CruisingSouthOfTOD(1), flight::Phase::kCruise, [](ViewState& s) { s.SessionUUID.clear(); },
       false},
  };
  for (const Case& c : cases) {
    ViewState s;
    testing::PlanTODForEGLL(s, c.lead);
    c.adjust(s);
    EXPECT_EQ(shouldPause(s, c.sample, c.phase), c.want) << c.name;
  }
}

TEST(ShouldPauseAtTODTest, ThePlanOfAnotherFlightMakesThePointUnavailable) {
  ViewState s;
  testing::PlanTODForEGLL(s, 20);
  s.SimBrief.Destination = "LFPG";
  EXPECT_FALSE(shouldPause(s, CruisingSouthOfTOD(1)));
  const PauseAtTODState& tod = s.PauseAtTOD;
  EXPECT_FALSE(tod.Available);
  EXPECT_FALSE(tod.Armed);
  EXPECT_EQ(tod.DistanceNM, 0);
}

}  // namespace
}  // namespace desktop
