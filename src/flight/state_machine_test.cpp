/*
 * Drives the phase machine with hand-made telemetry and checks the phase it returns and the
 * summary it has built so far. Samples come from a chainable builder, and small helpers bring a
 * machine to a starting point, either by flying it there from arming or by restoring it straight
 * into a phase. From there a test feeds samples in time order, because windows, distance legs and
 * durations come from the differences between their stamps. Many tables hold values on both sides
 * of a limit, so they also record which limits are inclusive. The cases run from arming to
 * block-in, then turn to forced operations, recovery after a restart and non-finite input.
 */
#include "flight/state_machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "flight/flight_test_util.h"
#include "support/fake_clock.h"

namespace flight {
namespace {

using testing::At;
using testing::kStart;

// Feet. The builder adds this to a height to get the altitude, so air(500) is at 1900 ft. Rules
// that go by height and rules that go by altitude therefore see different numbers unless a case
// sets them apart with agl() or alt().
constexpr double kFieldElevation = 1400;

// One sample, parked on the wheels at a valid position with an engine
// running; the setters change what a case needs.
struct MachineSample {
  Telemetry t;

  // The parking brake is left unset and the engine runs, so feeding this sample unchanged to an
  // armed machine is already enough to leave "armed". A case that must wait has to add brake(true)
  // or engine(false).
  explicit MachineSample(double seconds) {
    t.Timestamp = At(seconds);
    t.Latitude = 47.0;
    t.Longitude = 8.0;
    t.AltitudeFeet = kFieldElevation + 4;
    t.AGLFeet = 4;
    t.HeadingDegrees = 90;
    t.OnGround = true;
    t.EngineRunning = true;
    t.FuelPounds = 10000;
  }
  // Overwrites height, altitude and both speeds, so it has to come before agl(), alt(), gs() or
  // ias() in a chain; called after them it would undo them. The vertical speed is left as it was.
  // Height 4 stands for the wheels on the ground, not 0.
  MachineSample& ground(double gs) {
    t.OnGround = true;
    t.AGLFeet = 4;
    t.AltitudeFeet = kFieldElevation + 4;
    t.GroundSpeedKnots = gs;
    t.IndicatedAirspeedKnots = gs;
    return *this;
  }
  // Off the ground at a height above a field; the altitude follows.
  MachineSample& air(double agl, double vs = 0, double gs = 140) {
    t.OnGround = false;
    t.AGLFeet = agl;
    t.AltitudeFeet = kFieldElevation + agl;
    t.VerticalSpeedFPM = vs;
    t.GroundSpeedKnots = gs;
    t.IndicatedAirspeedKnots = gs;
    return *this;
  }
  // Leaves the height above ground alone, which lets a case hold one of the two fixed while the
  // other crosses a limit, as the cruise and descent cases do.
  MachineSample& alt(double feet) {
    t.AltitudeFeet = feet;
    return *this;
  }
  MachineSample& agl(double feet) {
    t.AGLFeet = feet;
    return *this;
  }
  MachineSample& vs(double fpm) {
    t.VerticalSpeedFPM = fpm;
    return *this;
  }
  MachineSample& gs(double knots) {
    t.GroundSpeedKnots = knots;
    return *this;
  }
  MachineSample& ias(double knots) {
    t.IndicatedAirspeedKnots = knots;
    return *this;
  }
  MachineSample& engine(bool on) {
    t.EngineRunning = on;
    return *this;
  }
  MachineSample& brake(bool set) {
    t.ParkingBrake = set;
    return *this;
  }
  MachineSample& pos(double lat, double lon) {
    t.Latitude = lat;
    t.Longitude = lon;
    return *this;
  }
  MachineSample& fuel(double pounds) {
    t.FuelPounds = pounds;
    return *this;
  }
  MachineSample& paused() {
    t.Paused = true;
    return *this;
  }
  MachineSample& slew() {
    t.Slew = true;
    return *this;
  }
  MachineSample& flaps(double pct) {
    t.FlapsPercent = pct;
    return *this;
  }
  MachineSample& gear(bool down) {
    t.GearDown = down;
    return *this;
  }
  // A zero time is what makes the machine stamp the sample from its own clock.
  MachineSample& untimed() {
    t.Timestamp = base::Time{};
    return *this;
  }
  // Implicit on purpose: a finished chain can be handed straight to Update or stored in a table's
  // Telemetry field. It copies, so the temporary builder may end with the statement.
  operator Telemetry() const { return t; }  // NOLINT: builder
};

// A machine put straight into a phase, as a recovered flight would be.
StateMachine inPhase(Phase phase, const Telemetry& last, Summary summary = {}) {
  // The machine gets no Arm() and no earlier samples: all it knows is the summary and the last
  // sample, which becomes the start of the first distance leg. Destination and runways are not
  // part of the restore, so a test sets them afterwards.
  StateMachine m;
  EXPECT_TRUE(m.RestoreForRecovery(phase, summary, last));
  return m;
}

// Armed, then driven to taxi_out on the ground.
StateMachine taxiingOut(double& now) {
  // The caller's time is moved on as well, so its next sample follows without a gap. From now = 0
  // the flight starts at 0, taxis at 1, and returns with now = 2. The first sample has its brake
  // released, which is why standing still is enough for pushback.
  StateMachine m;
  m.Arm();
  EXPECT_EQ(m.Update(MachineSample(now).ground(0)), Phase::kPushback);
  now += 1;
  EXPECT_EQ(m.Update(MachineSample(now).ground(10)), Phase::kTaxiOut);
  now += 1;
  return m;
}

// Feeds samples at `rate` per second over [from, to), each made by make(t).
template <typename Make>
void feed(StateMachine& m, double from, double to, double rate, Make make) {
  // The end is exclusive: 2 to 4 at 5 per second gives 10 samples, the last at 3.8, so a following
  // call can begin at 4 without repeating a stamp. The product is rounded because a value such as
  // 9.9999 would otherwise be cut to 9 and lose a sample.
  const int n = static_cast<int>(std::llround((to - from) * rate));
  for (int i = 0; i < n; ++i) m.Update(make(from + i / rate));
}

// A real takeoff: roll, lift-off at `liftOff`, climb at 600 fpm, at `rate`.
void takeOff(StateMachine& m, double liftOff, double until, double rate) {
  // The roll stays on the wheels at 45 kt, so its end breaks any airborne run that was open
  // before. Its three seconds must fit after the caller's last sample, or time would run
  // backwards.
  feed(m, liftOff - 3, liftOff, rate, [](double s) { return MachineSample(s).ground(45); });
  // 600 fpm is 10 ft per second, and the extra foot keeps the first airborne sample off zero
  // height. The 500 ft that end "takeoff" are passed 50 s after lift-off at 1 Hz (501 ft), so a
  // caller that wants "climb" has to fly longer than that.
  feed(m, liftOff, until, rate,
       [&](double s) { return MachineSample(s).air(10 * (s - liftOff) + 1, 600, 70); });
}

// --- Getting under way ---------------------------------------------------------

TEST(StateMachineTest, ArmedLeavesForPushbackOnlyWithEngineAndMovementOrBrakeRelease) {
  struct Case {
    const char* name;
    bool engine;
    bool brake;
    double gs;
    Phase want;
  } cases[] = {
      {"brake set, creeping", true, true, 0.5, Phase::kArmed},
      {"brake set, moving", true, true, 1.5, Phase::kPushback},
      {"brake released, still", true, false, 0, Phase::kPushback},
      {"no engine, brake released", false, false, 0, Phase::kArmed},
      {"no engine, moving fast", false, false, 30, Phase::kArmed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateMachine m;
    m.Arm();
    // An equality of two truths: the start time must be zero exactly when the machine is still
    // expected in "armed", so one line checks both outcomes of the table.
    EXPECT_EQ(m.Update(MachineSample(0).ground(c.gs).engine(c.engine).brake(c.brake)), c.want);
    // Leaving "armed" starts the flight, with its fuel.
    EXPECT_EQ(m.Summary().StartedAt.IsZero(), c.want == Phase::kArmed);
  }
}

TEST(StateMachineTest, StartsIdleAndArmClearsThePreviousFlight) {
  StateMachine m;
  EXPECT_EQ(m.Phase(), Phase::kIdle);
  m.SetDestination(47.0, 8.0);
  m.Arm();
  m.Update(MachineSample(0).ground(0));
  m.Update(MachineSample(1).ground(10).pos(47.01, 8.0));
  // Guards the rest of the test: 0.01 degree of latitude is about 0.6 NM, so there is a distance
  // for the second Arm() to clear. Without it the comparison with an empty summary could pass for
  // the wrong reason.
  ASSERT_GT(m.Summary().DistanceFlownNM, 0);
  m.Arm();
  EXPECT_EQ(m.Phase(), Phase::kArmed);
  EXPECT_EQ(m.Summary(), Summary{});
  // The first update after arming has no previous sample: no distance leg,
  // but the extremes are raised.
  m.Update(MachineSample(100).ground(0).brake(true).pos(47.5, 8.0).ias(12).alt(2000));
  // The position is about 29 NM from the last one before arming, well within what a leg may cover,
  // so a previous sample that survived Arm() would show up here as distance.
  EXPECT_EQ(m.Summary().DistanceFlownNM, 0);
  EXPECT_EQ(m.Summary().MaxIASKnots, 12);
  EXPECT_EQ(m.Summary().MaxAltitudeFeet, 2000);
}

// Each case feeds one sample to a machine restored at rest one second earlier. Speeds of 40 and 41
// kt and heights of 30 and 35 ft show that both the ground speed and the airborne-ish test must be
// passed before "takeoff", and that a height above 30 ft makes a sample airborne-ish even with the
// ground flag set.
TEST(StateMachineTest, GroundPhaseThresholds) {
  struct Case {
    const char* name;
    Phase from;
    Telemetry sample;
    Phase want;
  } cases[] = {
      {"pushback, 40 kt on the ground taxis", Phase::kPushback, MachineSample(5).ground(40),
       Phase::kTaxiOut},
      {"pushback, 5 kt taxis", Phase::kPushback, MachineSample(5).ground(5), Phase::kTaxiOut},
      {"pushback, 4.9 kt stays", Phase::kPushback, MachineSample(5).ground(4.9), Phase::kPushback},
      {"pushback, off the ground above 40 kt", Phase::kPushback, MachineSample(5).air(3, 0, 41),
       Phase::kTakeoff},
      {"taxi_out, 45 kt on the ground", Phase::kTaxiOut, MachineSample(5).ground(45), Phase::kTaxiOut},
      {"taxi_out, on the ground at AGL 35 and 45 kt is airborne-ish", Phase::kTaxiOut,
       MachineSample(5).ground(45).agl(35), Phase::kTakeoff},
      {"taxi_out, on the ground at AGL 30 is not", Phase::kTaxiOut, MachineSample(5).ground(45).agl(30),
       Phase::kTaxiOut},
      {"taxi_out, off the ground at 40 kt", Phase::kTaxiOut, MachineSample(5).air(3, 0, 40),
       Phase::kTaxiOut},
      {"takeoff, AGL 499", Phase::kTakeoff, MachineSample(5).air(499), Phase::kTakeoff},
      {"takeoff, AGL 500 climbs", Phase::kTakeoff, MachineSample(5).air(500), Phase::kClimb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateMachine m = inPhase(c.from, MachineSample(4).ground(0));
    EXPECT_EQ(m.Update(c.sample), c.want);
    // The restored summary was empty, so the sample that enters "takeoff" has to stamp the
    // lift-off and also the missing start of the flight. Cases that begin in "takeoff" are left
    // out, since they do not enter it.
    if (c.want == Phase::kTakeoff && c.from != Phase::kTakeoff) {
      EXPECT_EQ(m.Summary().AirborneAt, At(5));
      EXPECT_EQ(m.Summary().StartedAt, At(5));
    }
  }
}

// --- Climb, cruise and descent ---------------------------------------------------

TEST(StateMachineTest, CruiseNeedsSixtySecondsLevelAboveTenThousandFeet) {
  struct Step {
    double seconds;
    double altitude;
    double vs;
    Phase want;
  };
  // The window opens on a sample with less than 300 fpm, is then kept up to 1000 fpm and up to 500
  // ft from the altitude where it opened, and must last 60 s. In "501 ft away clears" the sample
  // at 30 s closes it, the one at 31 s opens a new one at 30501 ft, and cruise comes at 91 s.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"59.9 s is not enough, 60 s is",
       {{0, 30000, 299, Phase::kClimb},
        {30, 30200, 800, Phase::kClimb},
        {59.9, 30400, 0, Phase::kClimb},
        {60, 30400, 0, Phase::kCruise}}},
      {"VS 300 does not open the window",
       {{0, 30000, 300, Phase::kClimb},
        {60, 30000, 0, Phase::kClimb},
        {119.9, 30000, 0, Phase::kClimb},
        {120, 30000, 0, Phase::kCruise}}},
      {"VS 1001 clears; the clearing sample opens nothing",
       {{0, 30000, 0, Phase::kClimb},
        {30, 30000, 1001, Phase::kClimb},
        {60, 30000, 0, Phase::kClimb},
        {119.9, 30000, 0, Phase::kClimb},
        {120, 30000, 0, Phase::kCruise}}},
      {"VS 1000 keeps the window",
       {{0, 30000, 0, Phase::kClimb},
        {30, 30000, -1000, Phase::kClimb},
        {60, 30000, 0, Phase::kCruise}}},
      {"501 ft away clears",
       {{0, 30000, 0, Phase::kClimb},
        {30, 30501, 0, Phase::kClimb},
        {31, 30501, 0, Phase::kClimb},
        {90.9, 30501, 0, Phase::kClimb},
        {91, 30501, 0, Phase::kCruise}}},
      {"500 ft away keeps it",
       {{0, 30000, 0, Phase::kClimb},
        {30, 29500, 0, Phase::kClimb},
        {60, 29500, 0, Phase::kCruise}}},
      {"10000 ft or lower clears",
       {{0, 10500, 0, Phase::kClimb},
        {30, 10000, 0, Phase::kClimb},
        {60, 10500, 0, Phase::kClimb},
        {119, 10500, 0, Phase::kClimb},
        {120, 10500, 0, Phase::kCruise}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The restored sample climbs at 1500 fpm at 20000 ft, so the window can open no sooner than
    // the first step. A height of 20000 ft keeps the recovery rule for low, shallow descents out
    // of the way.
    StateMachine m = inPhase(Phase::kClimb, MachineSample(-1).air(20000, 1500).alt(20000));
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.seconds);
      EXPECT_EQ(m.Update(MachineSample(s.seconds).air(20000, s.vs, 400).alt(s.altitude)), s.want);
    }
  }
}

// Both conditions must hold in the same sample: sink steeper than 500 fpm, where exactly -500 is
// not enough, and at least 1000 ft lost, where 999 is not enough. The loss is counted from the
// highest altitude of the flight, not from the previous sample.
TEST(StateMachineTest, CruiseToDescentNeedsSinkAndThousandFeetBelowTheHighest) {
  struct Case {
    double vs;
    double drop;
    Phase want;
  } cases[] = {
      {-501, 1000, Phase::kDescent},
      {-500, 3000, Phase::kCruise},
      {-2000, 999, Phase::kCruise},
      {-400, 3000, Phase::kCruise},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.vs << " fpm, " << c.drop << " ft");
    Summary s;
    // Restoring the maximum through the summary gives the descent rule its reference, so 35000
    // less a drop of 1000 ft is 34000 ft and just qualifies.
    s.MaxAltitudeFeet = 35000;
    StateMachine m = inPhase(Phase::kCruise, MachineSample(0).air(30000, 0, 450).alt(35000), s);
    EXPECT_EQ(m.Update(MachineSample(1).air(30000, c.vs, 450).alt(35000 - c.drop)), c.want);
  }
}

TEST(StateMachineTest, DescentBecomesApproachBelowTenThousandFeetAGL) {
  // The altitude stays at 12000 ft throughout while the height goes from 10000 to 9999 ft, which
  // shows that this rule reads the height above ground and that the limit itself still counts as
  // descent.
  StateMachine m = inPhase(Phase::kDescent, MachineSample(0).air(12000, -1500).alt(12000));
  EXPECT_EQ(m.Update(MachineSample(1).air(10000, -1500).alt(12000)), Phase::kDescent);
  EXPECT_EQ(m.Update(MachineSample(2).air(9999, -1500).alt(12000)), Phase::kApproach);
}

TEST(StateMachineTest, ShortHopDescentRecovery) {
  // A flight too short to reach cruise has to find its way down from "climb". A steep sink (500
  // fpm, 750 ft lost) works at any height; a shallow one (250 fpm, 500 ft lost) only when low. A
  // case at 5000 ft ends in "approach" at once, because the descent found by the recovery rule
  // passes on through the approach rule within the same update.
  struct Case {
    const char* name;
    Phase from;
    double agl;
    double vs;
    double drop;
    bool paused;
    bool slew;
    Phase want;
  } cases[] = {
      {"climb, -600 fpm, 800 ft lost, high", Phase::kClimb, 12000, -600, 800, false, false,
       Phase::kDescent},
      {"climb, -600 fpm, 800 ft lost, low", Phase::kClimb, 5000, -600, 800, false, false,
       Phase::kApproach},
      {"climb, -500 fpm and 750 ft are enough", Phase::kClimb, 12000, -500, 750, false, false,
       Phase::kDescent},
      {"climb, 749 ft is not, high", Phase::kClimb, 12000, -600, 749, false, false, Phase::kClimb},
      {"climb, shallow sink, low", Phase::kClimb, 5000, -250, 500, false, false, Phase::kApproach},
      {"climb, shallow sink, high", Phase::kClimb, 12000, -400, 700, false, false, Phase::kClimb},
      {"climb, 499 ft lost", Phase::kClimb, 5000, -300, 499, false, false, Phase::kClimb},
      {"climb, -249 fpm", Phase::kClimb, 5000, -249, 700, false, false, Phase::kClimb},
      {"cruise, shallow sink, low", Phase::kCruise, 9000, -300, 600, false, false,
       Phase::kApproach},
      {"cruise, the steep rule is the climb's only", Phase::kCruise, 12000, -600, 800, false, false,
       Phase::kCruise},
      {"paused sample", Phase::kClimb, 5000, -600, 800, true, false, Phase::kClimb},
      {"slewing sample", Phase::kClimb, 5000, -600, 800, false, true, Phase::kClimb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double top = 20000;
    Summary s;
    s.MaxAltitudeFeet = top;
    StateMachine m = inPhase(c.from, MachineSample(0).air(c.agl, 0, 250).alt(top), s);
    MachineSample next = MachineSample(1).air(c.agl, c.vs, 250).alt(top - c.drop);
    // The flags go on the new sample alone. The same figures without a flag, in the case at 5000
    // ft with 800 ft lost, reach "approach", so the flag is what holds the phase in "climb".
    if (c.paused) next.paused();
    if (c.slew) next.slew();
    EXPECT_EQ(m.Update(next), c.want);
  }
}

// --- Touchdown and landing -------------------------------------------------------

TEST(StateMachineTest, ShortHopTouchdownFromTheClimbLandsAndSlowsInOneUpdate) {
  // One update may pass through two phases: at 55 kt the touchdown enters "landing" and the
  // slowing rule, which needs less than 60 kt, moves straight on to "taxi_in". At 65 kt it stops
  // at "landing".
  struct Case {
    double gs;
    bool paused;
    Phase want;
  } cases[] = {
      {55, false, Phase::kTaxiIn},
      {65, false, Phase::kLanding},
      {55, true, Phase::kTaxiIn},  // a paused sample still lands
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.gs << " kt, paused " << c.paused);
    double now = 0;
    StateMachine m = taxiingOut(now);
    // With now = 2 the wheels leave at 5 and the last airborne sample is at 64, 591 ft up. That is
    // high enough for "climb" and far beyond the two seconds a touchdown needs.
    takeOff(m, now + 3, now + 63, 1);
    ASSERT_EQ(m.Phase(), Phase::kClimb);
    MachineSample td = MachineSample(now + 63).ground(c.gs);
    if (c.paused) td.paused();
    EXPECT_EQ(m.Update(td), c.want);
    EXPECT_EQ(m.Summary().LandedAt, At(now + 63));
  }
}

TEST(StateMachineTest, FlickerOnTheTakeoffRollIsNoTouchdown) {
  // Run at both rates because the confirmation is a span of time: a single-sample flicker lasts
  // one sample whether the next comes after 1 s or after 0.2 s, and neither may count as a
  // landing.
  for (double rate : {1.0, 5.0}) {
    SCOPED_TRACE(::testing::Message() << rate << " Hz");
    double now = 0;
    StateMachine m = taxiingOut(now);
    // Weight off the wheels for one sample at 50 kt: enters "takeoff" (and
    // stamps the lift-off for now), but the wheels are back on the next
    // sample.
    EXPECT_EQ(m.Update(MachineSample(now).ground(50).agl(4.2).vs(0)), Phase::kTaxiOut);
    now += 1 / rate;
    // Only the flag changes. The height stays at 4 ft, but off the ground at 50 kt is already
    // enough to enter "takeoff", which is why a flicker can stamp a provisional lift-off.
    Telemetry flicker = MachineSample(now).ground(50);
    flicker.OnGround = false;
    EXPECT_EQ(m.Update(flicker), Phase::kTakeoff);
    const base::Time flickerAt = At(now);
    feed(m, now + 1 / rate, now + 3, rate, [](double s) { return MachineSample(s).ground(55); });
    EXPECT_EQ(m.Phase(), Phase::kTakeoff);
    EXPECT_TRUE(m.Summary().LandedAt.IsZero());
    EXPECT_EQ(m.Summary().AirborneAt, flickerAt);
    // This roll begins at now + 3, where the feed above ended, so the stamps stay evenly spaced
    // and the ground samples keep the flicker from joining the real airborne run.
    takeOff(m, now + 6, now + 66, rate);
    EXPECT_EQ(m.Phase(), Phase::kClimb);
    // The run that held for two seconds is the real lift-off.
    EXPECT_EQ(m.Summary().AirborneAt, At(now + 6));
    EXPECT_TRUE(m.Summary().LandedAt.IsZero());
  }
}

TEST(StateMachineTest, LiftOffTimeMovesOnlyForTheRunThatTookTheAircraftUp) {
  const double rate = 5;
  // From taxi-out at `now`: a one-sample flicker, the roll, the real lift-off
  // 5 s after the flicker, then `airborne` seconds of climb.
  auto flickerThenFly = [&](StateMachine& m, double now, double airborne) {
    Telemetry flicker = MachineSample(now).ground(50);
    flicker.OnGround = false;
    EXPECT_EQ(m.Update(flicker), Phase::kTakeoff);
    takeOff(m, now + 5, now + 5 + airborne, rate);
  };

  // Up for less than two seconds: nothing confirms the run, nothing moves.
  double now = 0;
  StateMachine brief = taxiingOut(now);
  // At 5 Hz, 1.8 s gives nine airborne samples, the last 1.6 s after the first. The run stays
  // unconfirmed, so the stamp of the flicker stands.
  flickerThenFly(brief, now, 1.8);
  EXPECT_EQ(brief.Summary().AirborneAt, At(now));

  now = 0;
  StateMachine m = taxiingOut(now);
  flickerThenFly(m, now, 70);
  ASSERT_EQ(m.Phase(), Phase::kClimb);
  const base::Time liftOff = At(now + 5);
  EXPECT_EQ(m.Summary().AirborneAt, liftOff);

  // A touch-and-go, up again for long: the lift-off stays the first one.
  now += 80;
  // 60 kt is chosen because slowing needs less than 60: the touch-and-go stays in "landing" and
  // does not slip into "taxi_in". The second climb then confirms a new airborne run, which must
  // leave the settled lift-off alone.
  EXPECT_EQ(m.Update(MachineSample(now).ground(60).agl(4)), Phase::kLanding);
  feed(m, now + 0.2, now + 3, rate, [](double s) { return MachineSample(s).ground(60).agl(4); });
  feed(m, now + 3, now + 20, rate, [&](double s) { return MachineSample(s).air(10 * (s - now - 3) + 1, 600, 70); });
  EXPECT_EQ(m.Summary().AirborneAt, liftOff);

  // Arming starts a new flight, which gets its own correction.
  m.Arm();
  now = 200;
  EXPECT_EQ(m.Update(MachineSample(now).ground(0)), Phase::kPushback);
  EXPECT_EQ(m.Update(MachineSample(now + 1).ground(10)), Phase::kTaxiOut);
  // The flicker falls at 202 and the lift-off at 207, which is now + 7. If Arm() did not clear the
  // settled mark, the summary would keep 202.
  flickerThenFly(m, now + 2, 10);
  EXPECT_EQ(m.Summary().AirborneAt, At(now + 7));
}

TEST(StateMachineTest, TouchdownCountsOnlyAfterTwoSecondsAirborne) {
  struct Case {
    double rate;
    // The run is measured between airborne samples, not up to the touchdown. At 5 Hz with 1.8 s
    // the samples span 0 to 1.8 and the wheels touch at 2.0; although two seconds have passed
    // since lift-off, this is not a landing.
    double airborneSeconds;  // first to last off-ground sample
    bool counts;
  } cases[] = {
      {5, 1.8, false},
      {5, 2.0, true},
      {1, 1.0, false},
      {1, 2.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.airborneSeconds << " s");
    double now = 0;
    StateMachine m = taxiingOut(now);
    const double step = 1 / c.rate;
    // One extra step is added because feed leaves out its end, so the last airborne sample falls
    // exactly airborneSeconds after the first.
    feed(m, now, now + c.airborneSeconds + step, c.rate,
         [](double s) { return MachineSample(s).air(8, 0, 50); });
    ASSERT_EQ(m.Phase(), Phase::kTakeoff);
    const double touch = now + c.airborneSeconds + step;
    // 70 kt is above the speed that leads on to "taxi_in", so a counted touchdown can be seen as
    // "landing". A touchdown that does not count leaves the machine in "takeoff" although it sits
    // on the ground.
    EXPECT_EQ(m.Update(MachineSample(touch).ground(70)), c.counts ? Phase::kLanding : Phase::kTakeoff);
    EXPECT_EQ(m.Summary().LandedAt.IsZero(), !c.counts);
  }
}

// An approach flown down towards the wheels: steady at 700 fpm until more
// than 5 s before the first of the given final samples, then those.
struct Final {
  // On the same scale as the touchdown, which the tests put at 5; a value of 0 is therefore
  // exactly 5 s before it.
  double seconds;
  double agl;
  double vs;
  double ias;
};
// Needs at least one final sample, since the first one decides where the steady part stops. With
// the first at 1, the steady samples end at -5, ten seconds before a touchdown at 5, so their 700
// fpm cannot be taken for the landing rate. The airborne run since -20 is long confirmed.
StateMachine flownApproach(const std::vector<Final>& finals) {
  StateMachine m = inPhase(Phase::kApproach, MachineSample(-20).air(300, -700, 130));
  for (double s = -19; s < finals.front().seconds - 5.5; s += 1) {
    m.Update(MachineSample(s).air(100, -700, 130));
  }
  for (const auto& f : finals) m.Update(MachineSample(f.seconds).air(f.agl, f.vs, 120).ias(f.ias));
  return m;
}

TEST(StateMachineTest, LandingRateReadsTheDescentBeforeTheWheelHeight) {
  // The rate comes from the latest sample at least 1 ft above the touchdown height and at most 5 s
  // old. In the first case the wheels touch at 4.2 ft: 4.6 ft is too close to that, 10 ft is not,
  // so -580 fpm is taken. When no sample qualifies, the one just before the touchdown is used.
  struct Case {
    const char* name;
    std::vector<Final> finals;
    double touchAGL;
    double wantRate;
    double wantIAS;
  } cases[] = {
      {"flare sample at wheel height",
       {{1, 20, -600, 128}, {2, 10, -580, 126}, {3, 4.6, -60, 124}},
       4.2,
       -580,
       126},
      {"exactly 1 ft above, exactly 5 s before",
       {{0, 5, -400, 121}, {1, 4.5, -20, 119}, {3, 4.5, -20, 118}, {4, 4.5, -30, 117}},
       4.0,
       -400,
       121},
      {"higher sample older than 5 s: previous sample",
       {{-0.1, 5, -400, 121}, {1, 4.5, -20, 119}, {4, 4.5, -30, 117}},
       4.0,
       -30,
       117},
      {"no sample high enough: previous sample",
       {{1, 4.9, -90, 119}, {4, 4.5, -30, 117}},
       4.0,
       -30,
       117},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateMachine m = flownApproach(c.finals);
    ASSERT_EQ(m.Phase(), Phase::kApproach);
    // The touchdown sample reads -5 fpm and 110 kt airspeed, figures no case expects for the rate
    // or the airspeed, because both must come from the chosen earlier sample. Ground speed and
    // fuel, by contrast, are taken from this sample itself.
    EXPECT_EQ(m.Update(MachineSample(5).ground(110).agl(c.touchAGL).vs(-5).fuel(7000)), Phase::kLanding);
    const Summary s = m.Summary();
    EXPECT_EQ(s.LandedAt, At(5));
    EXPECT_EQ(s.LandingRateFPM, c.wantRate);
    EXPECT_EQ(s.TouchdownIASKnots, c.wantIAS);
    EXPECT_EQ(s.TouchdownGroundSpeedKnots, 110);
    EXPECT_EQ(s.LandingFuelPounds, 7000);
  }
}

TEST(StateMachineTest, TouchdownRecordsDistanceAndRunway) {
  StateMachine m = flownApproach({{1, 20, -600, 128}, {2, 10, -580, 126}, {4, 5, -300, 124}});
  m.SetDestination(47.0, 8.1);
  Runway rw;
  rw.Ident = "RW09";
  // The wheels touch 0.01 degree of longitude east of this threshold. At 47 degrees north that is
  // about 0.4 NM, or roughly 2500 ft along a 9000 ft runway heading east.
  rw.Latitude = 47.0;
  rw.Longitude = 7.99;
  rw.HeadingDegrees = 90;
  rw.LengthFeet = 9000;
  rw.WidthFeet = 150;
  m.SetRunways({rw});
  // Written differently from the runway's own "RW09" on purpose: both are normalized to "09"
  // before they are compared, so no mismatch is reported.
  m.SetPlannedRunway("rwy9");
  Telemetry td = MachineSample(5).ground(110).pos(47.0, 8.0);
  td.GearDown = true;
  td.LandingLight = true;
  td.FlapsPercent = 75;
  m.Update(td);
  const Summary s = m.Summary();
  EXPECT_NEAR(s.TouchdownDistanceNM, detail::distanceNM(47.0, 8.0, 47.0, 8.1), 1e-9);
  EXPECT_TRUE(s.TouchdownGearDown);
  EXPECT_TRUE(s.TouchdownLandingLight);
  EXPECT_EQ(s.TouchdownFlapsPercent, 75);
  ASSERT_TRUE(s.RunwayAnalysis.has_value());
  EXPECT_EQ(s.RunwayAnalysis->RunwayIdent, "09");
  EXPECT_FALSE(s.RunwayAnalysis->RunwayMismatch);
}

TEST(StateMachineTest, TouchdownAwayFromAnyRunwayOrPositionKeepsNoAnalysis) {
  Runway far;
  far.Ident = "27";
  // One degree of latitude from the touchdown, about 60 NM against the 5 NM limit of the analysis.
  far.Latitude = 48.0;
  far.Longitude = 8.0;
  far.HeadingDegrees = 270;
  far.LengthFeet = 9000;
  far.WidthFeet = 150;
  struct Case {
    const char* name;
    double lat, lon;
  } cases[] = {{"runway 60 NM away", 47.0, 8.0}, {"no position", 0, 0}};
  // The landing itself must be recorded in both cases; the missing runway or position costs only
  // the analysis. The distance is 0 for two different reasons: the first case touches down exactly
  // on the destination, while the second has no valid position to measure from.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateMachine m = flownApproach({{4, 10, -300, 124}});
    m.SetDestination(47.0, 8.0);
    m.SetRunways({far});
    m.Update(MachineSample(5).ground(110).pos(c.lat, c.lon));
    EXPECT_FALSE(m.Summary().LandedAt.IsZero());
    EXPECT_FALSE(m.Summary().RunwayAnalysis.has_value());
    EXPECT_EQ(m.Summary().TouchdownDistanceNM, 0);
  }
}

TEST(StateMachineTest, BouncesWithinTwentySecondsAboveTheTouchdownHeight) {
  struct Case {
    const char* name;
    double touchAGL;
    // A bounce is a rise of more than 2 ft over the touchdown height followed by wheels back on
    // the ground within 20 s. From 4.0 ft, 6.5 counts and 6.0 does not. The highest bounce is
    // stored as height above ground, so it reads 6.5 and not 2.5, and it is updated before the
    // bounce is counted.
    std::vector<std::pair<double, double>>
        after;  // (seconds after touchdown, AGL; < 0 = on ground)
    int64_t wantBounces;
    double wantHighest;
  } cases[] = {
      {"rise of 2.5 ft", 4.0, {{1, 6.5}, {2, -1}}, 1, 6.5},
      {"rise of exactly 2 ft is wheel chatter", 4.0, {{1, 6.0}, {2, -1}}, 0, 0},
      {"two bounces", 4.0, {{1, 9}, {2, 15}, {3, -1}, {5, 7}, {6, -1}}, 2, 15},
      {"bounce still airborne is not counted yet", 4.0, {{1, 9}, {2, 12}}, 0, 12},
      {"landing back at exactly 20 s counts", 4.0, {{19, 8}, {20, -1}}, 1, 8},
      {"after 20 s nothing counts", 4.0, {{21, 8}, {22, -1}}, 0, 0},
      {"touchdown on a zero height", 0.0, {{1, 2.5}, {2, -1}}, 1, 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateMachine m = flownApproach({{4, 12, -300, 124}});
    ASSERT_EQ(m.Update(MachineSample(5).ground(100).agl(c.touchAGL)), Phase::kLanding);
    for (const auto& [dt, agl] : c.after) {
      MachineSample s(5 + dt);
      // The sample is first put on the ground at the touchdown height, then lifted if the step has
      // a height. The 90 kt keep the roll too fast for "taxi_in".
      s.ground(90).agl(c.touchAGL);
      if (agl >= 0) s.air(agl, 0, 90);
      m.Update(s);
    }
    EXPECT_EQ(m.Summary().BounceCount, c.wantBounces);
    EXPECT_EQ(m.Summary().HighestBounceAGLFeet, c.wantHighest);
    EXPECT_EQ(m.Summary().LandedAt, At(5));
  }
}

TEST(StateMachineTest, TouchAndGoKeepsTheFirstTouchdown) {
  StateMachine m = flownApproach({{3, 10, -350, 124}});
  ASSERT_EQ(m.Update(MachineSample(5).ground(100).fuel(6000)), Phase::kLanding);
  const Summary first = m.Summary();
  // Go around and come back: still "landing" (nothing leaves it but slowing
  // on the ground), and a forced restart that flies again cannot replace
  // the first touchdown either.
  feed(m, 6, 40, 1, [](double s) { return MachineSample(s).air(40 * (s - 5), 500, 90); });
  EXPECT_EQ(m.Phase(), Phase::kLanding);
  // The forced start goes back to "pushback", from where the next airborne samples lead through
  // "takeoff" again. That brings the machine into a phase from which a touchdown could be taken a
  // second time.
  m.ForceStart(MachineSample(40).air(1400, 500, 90));
  feed(m, 41, 100, 1, [](double s) { return MachineSample(s).air(1400, -400, 90); });
  ASSERT_TRUE(detail::isAirborneFlightPhase(m.Phase()));
  // Speed, sink rate and fuel all differ from the first touchdown, so any figure overwritten here
  // would fail a comparison below.
  m.Update(MachineSample(100).ground(80).vs(-900).fuel(5500));
  const Summary second = m.Summary();
  EXPECT_EQ(second.LandedAt, first.LandedAt);
  EXPECT_EQ(second.LandingRateFPM, first.LandingRateFPM);
  EXPECT_EQ(second.TouchdownGroundSpeedKnots, first.TouchdownGroundSpeedKnots);
  EXPECT_EQ(second.LandingFuelPounds, 6000);
}

TEST(StateMachineTest, ApproachRuleAlsoWaitsForTwoSecondsAirborne) {
  // Picked up on the ground in "approach" (no lift-off on record, so only the
  // phase rule can land it): a one-sample flicker is no touchdown.
  StateMachine m = inPhase(Phase::kApproach, MachineSample(0).ground(70));
  Telemetry flicker = MachineSample(1).ground(70);
  flicker.OnGround = false;
  m.Update(flicker);
  EXPECT_EQ(m.Update(MachineSample(2).ground(70)), Phase::kApproach);
  // Samples at 3, 4 and 5 span exactly two seconds, the shortest run that makes the touchdown at 6
  // count.
  feed(m, 3, 6, 1, [](double s) { return MachineSample(s).air(20, -300, 70); });
  EXPECT_EQ(m.Update(MachineSample(6).ground(70)), Phase::kLanding);
  EXPECT_EQ(m.Summary().LandedAt, At(6));
}

TEST(StateMachineTest, LandingSlowsToTaxiIn) {
  // The speed must be below 60 kt and the wheels on the ground: 60 kt stays, 59 kt in the air
  // stays, 59.9 kt on the ground moves on.
  StateMachine m = inPhase(Phase::kLanding, MachineSample(0).ground(80));
  EXPECT_EQ(m.Update(MachineSample(1).ground(60)), Phase::kLanding);
  EXPECT_EQ(m.Update(MachineSample(2).air(3, 0, 59)), Phase::kLanding);
  EXPECT_EQ(m.Update(MachineSample(3).ground(59.9)), Phase::kTaxiIn);
}

// --- Approach checkpoints --------------------------------------------------------

TEST(StateMachineTest, ApproachCheckpointsAreTakenOnlyOnTheWayDown) {
  double now = 0;
  StateMachine m = taxiingOut(now);
  // A shallow lift-off passes 1000, 500 and 100 ft with a low climb rate.
  feed(m, now, now + 20, 1, [&](double s) { return MachineSample(s).air(5 * (s - now) + 1, 200, 70); });
  EXPECT_EQ(m.Phase(), Phase::kTakeoff);
  EXPECT_FALSE(m.Summary().Approach100.has_value());
  EXPECT_EQ(m.Summary().ApproachOverall, "");

  StateMachine a = inPhase(Phase::kDescent, MachineSample(0).air(1200, -700));
  // Exactly 1000 ft already counts as passing the first checkpoint. The overall rating is given as
  // soon as this one exists, without waiting for the 500 ft one.
  a.Update(MachineSample(1).air(1000, -700, 140).flaps(30).gear(true));
  ASSERT_TRUE(a.Summary().Approach1000.has_value());
  EXPECT_EQ(a.Summary().Approach1000->CapturedAt, At(1));
  EXPECT_FALSE(a.Summary().Approach500.has_value());
  EXPECT_EQ(a.Summary().ApproachOverall, "stable");
}

// --- Distance ------------------------------------------------------------------

TEST(StateMachineTest, DistanceTakesTheLargerOfPositionAndSpeedLegs) {
  // Turns nautical miles into degrees of latitude with the machine's own distance formula, so the
  // expected position legs hold to within rounding.
  const double nmPerDegree = detail::distanceNM(47.0, 8.0, 48.0, 8.0);
  // The larger of two measures counts. In the ordinary leg 10 s at 360 kt make 1.0 NM against 0.5
  // NM by position, so 1.0 is expected. The speed measure covers gaps of up to 15 s; the position
  // measure drops a 60 NM jump but takes one of 49 NM. Below 1 kt the speed leg is skipped,
  // otherwise 0.9 kt over 10 s would add 0.0025 NM.
  struct Case {
    const char* name;
    double dt;
    double northNM;
    double gs;
    bool paused, slew;
    double wantPosition;  // NM counted by the position leg
    double wantSpeed;     // NM counted by the speed leg
  } cases[] = {
      {"ordinary leg", 10, 0.5, 360, false, false, 0.5, 1.0},
      {"60 NM jump counts only by speed", 1, 60, 360, false, false, 0, 0.1},
      {"49 NM jump counts", 1, 49, 360, false, false, 49, 0.1},
      {"16 s gap counts only by position", 16, 1.5, 360, false, false, 1.5, 0},
      {"15 s gap counts", 15, 0.2, 360, false, false, 0.2, 1.5},
      {"paused: position only", 10, 0.2, 360, true, false, 0.2, 0},
      {"slewing: nothing", 10, 5.0, 360, false, true, 0, 0},
      {"below 1 kt mean: no speed leg", 10, 0.0001, 0.9, false, false, 0.0001, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateMachine m = inPhase(Phase::kCruise, MachineSample(0).air(30000, 0, c.gs).alt(30000));
    MachineSample next =
        MachineSample(c.dt).air(30000, 0, c.gs).alt(30000).pos(47.0 + c.northNM / nmPerDegree, 8.0);
    if (c.paused) next.paused();
    if (c.slew) next.slew();
    m.Update(next);
    EXPECT_NEAR(m.Summary().DistanceFlownNM, std::max(c.wantPosition, c.wantSpeed), 1e-6);
  }
}

TEST(StateMachineTest, SlewOnEitherSideOfALegSkipsIt) {
  // Speeds are zero, so position alone can add distance. The restored sample slews and the next
  // one does not; the leg between them is still skipped, since a slewed end makes its position
  // meaningless as flown distance. Counting resumes with the leg between two normal samples.
  StateMachine m = inPhase(Phase::kCruise, MachineSample(0).air(30000, 0, 0).alt(30000).slew());
  m.Update(MachineSample(1).air(30000, 0, 0).alt(30000).pos(47.1, 8.0));
  EXPECT_EQ(m.Summary().DistanceFlownNM, 0);
  m.Update(MachineSample(2).air(30000, 0, 0).alt(30000).pos(47.2, 8.0));
  EXPECT_NEAR(m.Summary().DistanceFlownNM, detail::distanceNM(47.1, 8.0, 47.2, 8.0), 1e-9);
}

// --- Block-in and completion -----------------------------------------------------

// A latitude on the meridian of 10 E exactly 5.0 NM (as distanceNM computes
// it) north of the equator: the smallest one that is not below 5.0.
double fiveNauticalMilesNorth() {
  // About 4.8 and 5.4 NM, so the limit lies between them. The loop keeps the distance at lo below
  // 5.0 and the distance at hi at 5.0 or more; 200 halvings are more than a double can resolve,
  // which leaves the two next to each other.
  double lo = 0.08, hi = 0.09;
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2;
    (detail::distanceNM(mid, 10.0, 0.0, 10.0) >= 5.0 ? hi : lo) = mid;
  }
  return hi;
}

TEST(StateMachineTest, BlockInNeedsFifteenSecondsParkedAtTheDestination) {
  const double five = fiveNauticalMilesNorth();
  ASSERT_EQ(detail::distanceNM(five, 10.0, 0.0, 10.0), 5.0);
  // The very next latitude a double can hold. Both assertions are needed: they prove that the
  // cases sit exactly on the limit and just outside it, so the table tests an inclusive 5.0 NM and
  // not a rounding accident.
  const double beyond = std::nextafter(five, 1.0);
  ASSERT_GT(detail::distanceNM(beyond, 10.0, 0.0, 10.0), 5.0);

  // The return type is deduced without the reference that the setters give back, so the lambda
  // returns a copy of the builder. That keeps it valid after the temporary is gone and lets a case
  // chain a further pos().
  auto parked = [](double s, double lat) {
    return MachineSample(s).ground(0).engine(false).brake(true).pos(lat, 10.0);
  };
  struct Step {
    Telemetry sample;
    Phase want;
  };
  // A single sample that breaks a condition clears the wait, and the next parked one opens it
  // anew. With the engine running at 10 and the aircraft parked again at 11, 25.9 is 14.9 s and
  // too early, while 26 is exactly 15 s and completes. With a destination set, a position of 0, 0
  // counts as unknown and cannot complete.
  struct Case {
    const char* name;
    bool destination;
    std::vector<Step> steps;
  } cases[] = {
      {"no destination: anywhere",
       false,
       {{parked(0, 30.0), Phase::kTaxiIn},
        {parked(14.9, 30.0), Phase::kTaxiIn},
        {parked(15, 30.0), Phase::kReview}}},
      {"5.0 NM is within",
       true,
       {{parked(0, five), Phase::kTaxiIn}, {parked(15, five), Phase::kReview}}},
      {"beyond 5.0 NM never opens",
       true,
       {{parked(0, beyond), Phase::kTaxiIn},
        {parked(15, beyond), Phase::kTaxiIn},
        {parked(30, beyond), Phase::kTaxiIn}}},
      {"an engine running restarts the wait",
       true,
       {{parked(0, 0.01), Phase::kTaxiIn},
        {MachineSample(10).ground(0).brake(true).pos(0.01, 10.0), Phase::kTaxiIn},
        {parked(11, 0.01), Phase::kTaxiIn},
        {parked(25.9, 0.01), Phase::kTaxiIn},
        {parked(26, 0.01), Phase::kReview}}},
      {"brake released or rolling restarts it",
       true,
       {{parked(0, 0.01), Phase::kTaxiIn},
        {MachineSample(5).ground(0).engine(false).pos(0.01, 10.0), Phase::kTaxiIn},
        {MachineSample(6).ground(1).engine(false).brake(true).pos(0.01, 10.0), Phase::kTaxiIn},
        {parked(7, 0.01), Phase::kTaxiIn},
        {parked(22, 0.01), Phase::kReview}}},
      {"no position with a destination",
       true,
       {{parked(0, 0.0).pos(0, 0), Phase::kTaxiIn}, {parked(20, 0).pos(0, 0), Phase::kTaxiIn}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored while rolling with the engine running, so the wait opens with the first step of the
    // case and not with the restored sample.
    StateMachine m = inPhase(Phase::kTaxiIn, MachineSample(-1).ground(5).pos(0.01, 10.0));
    if (c.destination) m.SetDestination(0.0, 10.0);
    for (const auto& s : c.steps) {
      EXPECT_EQ(m.Update(s.sample), s.want);
    }
    if (m.Phase() == Phase::kReview) {
      const Summary sum = m.Summary();
      EXPECT_EQ(sum.CompletionMode, "automatic");
      EXPECT_EQ(
          sum.CompletionReason,
          "At destination with parking brake set, engines stopped and aircraft stationary for 15 "
          "seconds");
      // The block-in time is that of the sample that completes the wait, not the moment the
      // aircraft was first parked.
      EXPECT_EQ(sum.BlockInAt, c.steps.back().sample.Timestamp);
    }
  }
}

TEST(StateMachineTest, WholeFlightSummary) {
  StateMachine m;
  m.SetDestination(47.0, 8.0);
  m.Arm();
  // Its fuel must not become the start fuel: the flight starts when the brake is released, with
  // 4990 pounds. This later gives 590 used (4990 less 4400) instead of 600.
  m.Update(MachineSample(0).ground(0).brake(true).fuel(5000));  // waits
  m.Update(MachineSample(10).ground(0).fuel(4990));             // brake released: starts at 10
  m.Update(MachineSample(20).ground(12).fuel(4980));            // taxi
  m.Update(MachineSample(30).air(3, 300, 60).fuel(4970));       // takeoff at 30
  // Climbs 20 ft per second, matching 1200 fpm, and passes 500 ft at 55 s, which is enough for
  // "climb". It stays far too low for cruise, so the way down goes through the recovery rule for
  // short hops.
  feed(m, 31, 100, 1, [](double s) { return MachineSample(s).air(20 * (s - 30), 1200, 90).fuel(4900); });
  EXPECT_EQ(m.Phase(), Phase::kClimb);
  feed(m, 100, 160, 1,
       [](double s) { return MachineSample(s).air(1400 - 20 * (s - 100), -1200, 90).fuel(4600); });
  EXPECT_EQ(m.Phase(), Phase::kApproach);
  m.Update(MachineSample(160).ground(50).fuel(4500));  // lands at 160, slow enough to taxi
  EXPECT_EQ(m.Phase(), Phase::kTaxiIn);
  m.Update(MachineSample(200).ground(0).brake(true).engine(false).fuel(4400));
  // 15.5 s after parking, so the durations are not whole: the flight takes 215.5 less 10, or 205.5
  // s, and the taxi-in 215.5 less 160, or 55.5 s. Both are cut to whole seconds, not rounded.
  EXPECT_EQ(m.Update(MachineSample(215.5).ground(0).brake(true).engine(false).fuel(4400)), Phase::kReview);
  const Summary s = m.Summary();
  EXPECT_EQ(s.StartedAt, At(10));
  EXPECT_EQ(s.AirborneAt, At(30));
  EXPECT_EQ(s.LandedAt, At(160));
  EXPECT_EQ(s.BlockInAt, At(215.5));
  EXPECT_EQ(s.FlightSeconds, 205);  // 205.5 truncated
  EXPECT_EQ(s.AirborneSeconds, 130);
  EXPECT_EQ(s.TaxiOutSeconds, 20);
  EXPECT_EQ(s.TaxiInSeconds, 55);
  EXPECT_EQ(s.StartFuelPounds, 4990);
  EXPECT_EQ(s.LandingFuelPounds, 4500);
  EXPECT_EQ(s.EndFuelPounds, 4400);
  EXPECT_EQ(s.FuelUsedPounds, 590);
  EXPECT_EQ(s.MaxClimbFPM, 1200);
  EXPECT_EQ(s.MaxDescentFPM, -1200);
  EXPECT_EQ(s.MaxAGLFeet, 1400);
  EXPECT_EQ(s.CompletionMode, "automatic");
  // Review is final.
  EXPECT_EQ(m.Update(MachineSample(300).ground(20).engine(true)), Phase::kReview);
}

// --- Operations ------------------------------------------------------------------

TEST(StateMachineTest, ForceFinishBeforeTakeoff) {
  struct Case {
    const char* name;
    bool started;
    double endFuel;
    double wantUsed;
  } cases[] = {
      {"never started, fuel unchanged", false, 5000, 0},
      {"never started, fuel rose", false, 5200, 0},
      {"started, fuel burnt", true, 4900, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateMachine m;
    m.Arm();
    // Neither variant leaves "armed" here: one has no engine running, the other is held by its
    // brake. The started case gets under way with the next sample, at 5.
    m.Update(MachineSample(0).ground(0).brake(true).engine(c.started).fuel(5000));
    if (c.started) m.Update(MachineSample(5).ground(0).fuel(5000));
    m.ForceFinish(MachineSample(65).ground(0).fuel(c.endFuel));
    EXPECT_EQ(m.Phase(), Phase::kReview);
    const Summary s = m.Summary();
    // A flight that never started takes its start from the finishing sample, which makes its
    // duration 0 instead of a span from a zero time.
    EXPECT_EQ(s.StartedAt, c.started ? At(5) : At(65));
    EXPECT_EQ(s.BlockInAt, At(65));
    EXPECT_EQ(s.FlightSeconds, c.started ? 60 : 0);
    EXPECT_EQ(s.AirborneSeconds, 0);
    EXPECT_EQ(s.TaxiOutSeconds, 0);
    EXPECT_EQ(s.TaxiInSeconds, 0);
    // A fuel load that grew from 5000 to 5200 must read as 0 used, not as a negative amount.
    EXPECT_EQ(s.FuelUsedPounds, c.wantUsed);
    EXPECT_EQ(s.CompletionMode, "manual");
    EXPECT_EQ(s.CompletionReason, "Pilot used Force Finish");
  }
}

TEST(StateMachineTest, ForceFinishInTheAirCountsAirborneTimeToTheFinish) {
  double now = 0;
  StateMachine m = taxiingOut(now);  // started at 0
  takeOff(m, now + 3, now + 60, 1);  // airborne at 5
  // There is no touchdown, so the airborne time runs up to the finish: 100 less 5 gives 95 s.
  // Taxi-out is the 5 s between the start at 0 and the lift-off at 5.
  m.ForceFinish(MachineSample(100).air(2000));
  const Summary s = m.Summary();
  EXPECT_EQ(s.AirborneAt, At(5));
  EXPECT_EQ(s.AirborneSeconds, 95);
  EXPECT_EQ(s.TaxiOutSeconds, 5);
  EXPECT_EQ(s.FlightSeconds, 100);
}

TEST(StateMachineTest, ForceStartFromCruiseFliesOnWithoutAnotherLiftOff) {
  StateMachine m = inPhase(Phase::kCruise, MachineSample(0).air(30000, 0, 450).alt(30000));
  // The forced start resets the phase but not the flight: no lift-off was on record, so the next
  // airborne sample, seen from "pushback", stamps it at 2.
  m.ForceStart(MachineSample(1).air(30000, 0, 450).alt(30000));
  EXPECT_EQ(m.Phase(), Phase::kPushback);
  EXPECT_EQ(m.Summary().StartedAt, At(1));
  EXPECT_EQ(m.Update(MachineSample(2).air(30000, 0, 450).alt(30000)), Phase::kTakeoff);
  EXPECT_EQ(m.Summary().AirborneAt, At(2));

  // A flight that already lifted off keeps its time.
  Summary flown;
  // With both marks already present the machine still passes through "takeoff" again, but neither
  // the forced start nor the new phase may replace them.
  flown.StartedAt = At(-3600);
  flown.AirborneAt = At(-3000);
  StateMachine n = inPhase(Phase::kCruise, MachineSample(0).air(30000, 0, 450).alt(30000), flown);
  n.ForceStart(MachineSample(1).air(30000, 0, 450).alt(30000));
  EXPECT_EQ(n.Update(MachineSample(2).air(30000, 0, 450).alt(30000)), Phase::kTakeoff);
  EXPECT_EQ(n.Summary().AirborneAt, At(-3000));
  EXPECT_EQ(n.Summary().StartedAt, At(-3600));
}

TEST(StateMachineTest, CancelIsFinal) {
  StateMachine m = inPhase(Phase::kCruise, MachineSample(0).air(30000, 0, 450).alt(30000));
  m.Cancel();
  EXPECT_EQ(m.Phase(), Phase::kCanceled);
  // The sample would be a descent for a machine still in flight; a canceled one returns its phase
  // unchanged.
  EXPECT_EQ(m.Update(MachineSample(1).air(9000, -2000, 300)), Phase::kCanceled);
}

TEST(StateMachineTest, RestoreForRecovery) {
  Summary before;
  before.DistanceFlownNM = 300;
  before.MaxAltitudeFeet = 35000;
  before.StartedAt = At(-7200);

  // (A phase text this build does not know never becomes a Phase: the
  // recovery file's reader keeps it aside, and the record is not offered.)
  for (Phase refused : {Phase::kReview, Phase::kCanceled, Phase::kIdle, Phase::kUnset}) {
    SCOPED_TRACE(base::EnumText(refused));
    StateMachine m;
    m.Arm();
    EXPECT_FALSE(m.RestoreForRecovery(refused, before, MachineSample(0).air(30000)));
    EXPECT_EQ(m.Phase(), Phase::kArmed);
    EXPECT_EQ(m.Summary(), Summary{});
  }

  const double nmPerDegree = detail::distanceNM(47.0, 8.0, 48.0, 8.0);
  StateMachine m;
  // The ground speed is zero, so the 10 NM expected below can come from the position leg alone. It
  // is added to the restored 300 NM, which shows that counting goes on from the record and does
  // not start again at 0.
  ASSERT_TRUE(m.RestoreForRecovery(Phase::kCruise, before, MachineSample(0).air(30000, 0, 0).alt(35000)));
  EXPECT_EQ(m.Phase(), Phase::kCruise);
  EXPECT_EQ(m.Summary(), before);
  m.Update(MachineSample(60).air(30000, 0, 0).alt(35000).pos(47.0 + 10 / nmPerDegree, 8.0));
  EXPECT_NEAR(m.Summary().DistanceFlownNM, 310, 1e-6);

  // Without a time the last sample is not kept, so no leg is added.
  StateMachine n;
  ASSERT_TRUE(n.RestoreForRecovery(Phase::kCruise, before, MachineSample(0).air(30000).untimed()));
  n.Update(MachineSample(60).air(30000, 0, 0).alt(35000).pos(47.1, 8.0));
  EXPECT_EQ(n.Summary().DistanceFlownNM, 300);
}

TEST(StateMachineTest, TakenUpAfterAnUnrecordedStretchInThePhaseItsSampleShows) {
  const double nmPerDegree = detail::distanceNM(47.0, 8.0, 48.0, 8.0);
  // The phase follows what the new sample shows but does not go back: a recorded descent found
  // climbing stays in "descent", and a taxi-in found airborne stays in "taxi_in". Phases in
  // between are skipped, as from "taxi_out" straight to "descent".
  struct Case {
    const char* name;
    Phase recorded;
    Telemetry saved;
    Telemetry sample;
    Phase phase;
  };
  const Telemetry taxiing = MachineSample(0).ground(15);
  const Telemetry climbing = MachineSample(0).air(3000, 2500, 250);
  const Case cases[] = {
      {"taxi-out, then in the descent", Phase::kTaxiOut, taxiing, MachineSample(900).air(13000, -1800, 300).alt(14400),
       Phase::kDescent},
      {"climb, then on approach", Phase::kClimb, climbing, MachineSample(900).air(4000, -700, 200), Phase::kApproach},
      {"climb, then level high", Phase::kClimb, climbing, MachineSample(900).air(33000, 0, 450).alt(34400),
       Phase::kCruise},
      {"taxi-out, then just off the runway", Phase::kTaxiOut, taxiing, MachineSample(60).air(200, 1500, 150),
       Phase::kTakeoff},
      {"climb, then rolling out", Phase::kClimb, climbing, MachineSample(900).ground(100), Phase::kLanding},
      {"climb, then taxiing in", Phase::kClimb, climbing, MachineSample(900).ground(20), Phase::kTaxiIn},
      {"descent, then climbing again", Phase::kDescent, climbing, MachineSample(900).air(8000, 1500, 250),
       Phase::kDescent},
      {"taxi-in, then airborne", Phase::kTaxiIn, taxiing, MachineSample(900).air(3000, 1500, 250), Phase::kTaxiIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Summary before;
    before.StartedAt = At(-600);
    before.DistanceFlownNM = 12;
    // Mirrors a real record, in which a flight that is already in the air has its lift-off
    // stamped. The cases recorded on the ground leave it zero, so the take-up has to supply it
    // when the aircraft is found flying.
    if (detail::isAirborneFlightPhase(c.recorded)) before.AirborneAt = At(-300);
    StateMachine m = inPhase(c.recorded, c.saved, before);
    Telemetry far = c.sample;
    far.Latitude += 60 / nmPerDegree;
    EXPECT_EQ(m.TakeUpAfterGap(far), c.phase);
    const Summary s = m.Summary();
    EXPECT_EQ(s.DistanceFlownNM, 12) << "the stretch adds nothing";
    // Found on the ground after the air: landed, as far as the record
    // knows, at the first sample there.
    const bool landed = detail::isAirborneFlightPhase(c.recorded) && !detail::isAirborneFlightPhase(c.phase);
    EXPECT_EQ(s.LandedAt, landed ? far.Timestamp : base::Time{});
    EXPECT_EQ(s.LandingRateFPM, 0) << "no touchdown was measured";
    if (!detail::isAirborneFlightPhase(c.recorded) && detail::isAirborneFlightPhase(c.phase)) {
      EXPECT_EQ(s.AirborneAt, far.Timestamp) << "airborne as recorded from here";
    } else {
      EXPECT_EQ(s.AirborneAt, before.AirborneAt);
    }
    // Recording goes on from the sample: the next leg counts.
    Telemetry next = far;
    next.Timestamp = far.Timestamp.Add(std::chrono::seconds(10));
    next.Latitude += 1 / nmPerDegree;
    m.Update(next);
    // The larger of the position leg and the speed leg.
    EXPECT_NEAR(m.Summary().DistanceFlownNM, 12 + std::max(1.0, far.GroundSpeedKnots * 10 / 3600), 0.01);
  }
  // A flight taken up in the air lands on its own afterwards.
  StateMachine m = inPhase(Phase::kTaxiOut, taxiing);
  // Found in the air, the aircraft needs no fresh two seconds: samples at 900 and 901 span only
  // one, yet the touchdown at 902 counts.
  ASSERT_EQ(m.TakeUpAfterGap(MachineSample(900).air(800, -700, 140)), Phase::kApproach);
  m.Update(MachineSample(901).air(20, -600, 135));
  EXPECT_EQ(m.Update(MachineSample(902).ground(120)), Phase::kLanding);
  EXPECT_EQ(m.Summary().LandedAt, At(902));
}

// The landing fell into an unrecorded stretch: the times split at the first
// sample on the ground, and nothing of the touchdown is made up.
TEST(StateMachineTest, ALandingInAnUnrecordedStretchEndsTheAirborneTimeAtTheFirstSampleOnTheGround) {
  Summary before;
  before.StartedAt = At(-600);
  before.AirborneAt = At(-300);
  StateMachine m = inPhase(Phase::kCruise, MachineSample(0).air(33000, 0, 450).alt(34400), before);
  // The sample carries flaps and gear so that copying them into the touchdown figures would show
  // below. At 15 kt it goes straight to "taxi_in", and its time becomes the landing.
  ASSERT_EQ(m.TakeUpAfterGap(MachineSample(1800).ground(15).flaps(40).gear(true)), Phase::kTaxiIn);
  // Block-in 300 s after the first sample on the ground.
  m.Update(MachineSample(2085).ground(0).engine(false).brake(true));
  ASSERT_EQ(m.Update(MachineSample(2100).ground(0).engine(false).brake(true)), Phase::kReview);
  const Summary s = m.Summary();
  EXPECT_EQ(s.LandedAt, At(1800));
  // From the lift-off at -300 to the first ground sample at 1800. The remaining 300 s up to
  // block-in at 2100 are taxi-in, and the whole flight from -600 is 2700 s.
  EXPECT_EQ(s.AirborneSeconds, 2100);
  EXPECT_EQ(s.TaxiInSeconds, 300);
  EXPECT_EQ(s.FlightSeconds, 2700);
  Summary unmeasured;
  EXPECT_EQ(s.LandingRateFPM, unmeasured.LandingRateFPM);
  EXPECT_EQ(s.TouchdownIASKnots, unmeasured.TouchdownIASKnots);
  EXPECT_EQ(s.TouchdownGroundSpeedKnots, unmeasured.TouchdownGroundSpeedKnots);
  EXPECT_EQ(s.TouchdownFlapsPercent, unmeasured.TouchdownFlapsPercent);
  EXPECT_EQ(s.TouchdownGearDown, unmeasured.TouchdownGearDown);
  EXPECT_EQ(s.LandingFuelPounds, unmeasured.LandingFuelPounds);
  EXPECT_EQ(s.BounceCount, 0);
  EXPECT_FALSE(s.RunwayAnalysis);
}

TEST(StateMachineTest, RecoveredApproachCanLandOnTheNextSample) {
  // The tracker restarted while the aircraft was on short final; its next
  // sample is already on the runway.
  StateMachine m = inPhase(Phase::kApproach, MachineSample(0).air(15, -500, 120));
  EXPECT_EQ(m.Update(MachineSample(1).ground(110)), Phase::kLanding);
  EXPECT_EQ(m.Summary().LandingRateFPM, -500);
}

TEST(StateMachineTest, UntimedSampleIsStampedByTheClock) {
  support::FakeClock clock(At(1000));
  StateMachine m(clock);
  m.Arm();
  m.Update(MachineSample(0).ground(0).untimed());
  EXPECT_EQ(m.Summary().StartedAt, At(1000));
  clock.Advance(std::chrono::seconds(30));
  // The armed machine already started at 1000 and keeps that time, which is why the finish at 1040
  // gives 40 s and not 10.
  m.ForceStart(MachineSample(0).ground(36).untimed());
  clock.Advance(std::chrono::seconds(10));
  // The forced start's sample was kept with the clock's time: the next leg
  // is 10 s long at 36 kt.
  m.Update(MachineSample(0).ground(36).untimed());
  // Only the 10 s leg counts: 36 kt for 10 s is 0.1 NM. The 30 s before the forced start add
  // nothing.
  EXPECT_NEAR(m.Summary().DistanceFlownNM, 0.1, 1e-9);
  m.ForceFinish(MachineSample(1040));
  EXPECT_EQ(m.Summary().FlightSeconds, 40);
}

TEST(StateMachineTest, NonFiniteValuesDoNotCrashOrPoisonTheSummary) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  StateMachine m;
  m.Arm();
  m.Update(MachineSample(0).ground(0));
  for (int i = 1; i < 30; ++i) {
    // air() would leave the altitude as NaN too; it is replaced below so that infinities of both
    // signs and NaN all reach the machine, over many samples in a row.
    Telemetry t = MachineSample(i).air(nan, nan, nan);
    t.Latitude = nan;
    t.Longitude = inf;
    t.AltitudeFeet = -inf;
    t.FuelPounds = nan;
    t.FlapsPercent = nan;
    m.Update(t);
  }
  m.ForceFinish(MachineSample(40).ground(0));
  const Summary s = m.Summary();
  EXPECT_EQ(m.Phase(), Phase::kReview);
  // The maxima must still be those of the parked samples, 4 ft of height and 1404 ft of altitude.
  // A NaN that got into a running maximum or a distance sum could stay there for the rest of the
  // flight.
  EXPECT_EQ(s.MaxAGLFeet, 4);
  EXPECT_EQ(s.MaxAltitudeFeet, kFieldElevation + 4);
  EXPECT_EQ(s.MaxClimbFPM, 0);
  EXPECT_TRUE(std::isfinite(s.DistanceFlownNM));
}

}  // namespace
}  // namespace flight
