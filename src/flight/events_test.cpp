/*
 * Plays short hand-built flights through the event detector and compares the kinds, messages,
 * times and phases of the events that come out. A builder gives a quiet sample rolling on the
 * ground, and a test changes just the fields it is about; helpers string such samples into timed
 * series and feed them in order. The detector remembers earlier samples and what it has already
 * reported, so the table cases start from a fresh one, often already brought into confirmed
 * flight. Sample times are seconds from a common start, which lets a test sit exactly on the
 * two-second lift-off wait or the one-second flap hold. The later tests first give a detector
 * saved state or a sample after an unrecorded stretch, then feed it on.
 */
#include "flight/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>
#include "flight/flight_test_util.h"

namespace flight {
namespace {

using testing::At;
using testing::kStart;

// One sample: rolling on the wheels with an engine running and every light
// on, so that a case sees only the events it provokes.
struct EventSample {
  Telemetry t;

  // Brake, pause, slew, flaps and vertical speed keep the defaults of Telemetry; the cases count
  // on these being off or zero. The steady stamp is not set either, so a test that needs one fills
  // it in itself.
  explicit EventSample(double seconds) {
    t.Timestamp = At(seconds);
    t.Latitude = 47.0;
    t.Longitude = 8.0;
    t.AltitudeFeet = 1404;
    t.AGLFeet = 4.2;
    t.OnGround = true;
    t.EngineRunning = true;
    t.GearDown = true;
    t.BeaconLight = true;
    t.StrobeLight = true;
    t.LandingLight = true;
    t.FuelPounds = 8000;
    t.GroundSpeedKnots = 50;
    t.IndicatedAirspeedKnots = 50;
  }
  // Also overwrites the vertical speed, with 0 when none is given, so a call to vs() has to come
  // after this one to survive. The altitude follows the height: 500 ft above ground gives 1900 ft.
  EventSample& air(double agl, double vs = 0) {
    t.OnGround = false;
    t.AGLFeet = agl;
    t.AltitudeFeet = 1400 + agl;
    t.VerticalSpeedFPM = vs;
    return *this;
  }
  // Undoes the flag and the height of air() but leaves altitude and vertical speed as they were,
  // so a descent rate set earlier in the chain stays in the sample.
  EventSample& ground() {
    t.OnGround = true;
    t.AGLFeet = 4.2;
    return *this;
  }
  EventSample& vs(double fpm) {
    t.VerticalSpeedFPM = fpm;
    return *this;
  }
  EventSample& ias(double knots) {
    t.IndicatedAirspeedKnots = knots;
    return *this;
  }
  EventSample& flaps(double pct) {
    t.FlapsPercent = pct;
    return *this;
  }
  EventSample& fuel(double pounds) {
    t.FuelPounds = pounds;
    return *this;
  }
  EventSample& brake(bool set) {
    t.ParkingBrake = set;
    return *this;
  }
  EventSample& engine(bool on) {
    t.EngineRunning = on;
    return *this;
  }
  EventSample& gear(bool down) {
    t.GearDown = down;
    return *this;
  }
  EventSample& beacon(bool on) {
    t.BeaconLight = on;
    return *this;
  }
  EventSample& strobe(bool on) {
    t.StrobeLight = on;
    return *this;
  }
  EventSample& landingLight(bool on) {
    t.LandingLight = on;
    return *this;
  }
  EventSample& paused() {
    t.Paused = true;
    return *this;
  }
  EventSample& slew() {
    t.Slew = true;
    return *this;
  }
  // Clears the time given to the constructor; Update then takes the time of the previous sample
  // instead.
  EventSample& untimed() {
    t.Timestamp = base::Time{};
    return *this;
  }
  // Implicit on purpose: a chain of setters can stand directly in a list of Telemetry or as the
  // argument of Update.
  operator Telemetry() const { return t; }  // NOLINT: builder
};

// Texts in the order the events came, so that one comparison checks number, order and wording
// together.
std::vector<std::string> messages(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Message);
  return out;
}

// Same as messages() for the kinds, for cases where the wording does not matter.
std::vector<std::string> kinds(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Kind);
  return out;
}

// Feeds the samples in order and gathers every event.
std::vector<Event> feed(EventDetector& d, const std::vector<Telemetry>& samples,
                        Phase phase = Phase::kClimb) {
  std::vector<Event> all;
  for (const auto& s : samples) {
    // An empty result does not mean that nothing happened: during the wait for a lift-off the
    // events are held and come back from a later call.
    auto events = d.Update(phase, s);
    all.insert(all.end(), events.begin(), events.end());
  }
  return all;
}

// Samples at `rate` per second over [from, to), each made by make(t).
template <typename Make>
std::vector<Telemetry> series(double from, double to, double rate, Make make) {
  std::vector<Telemetry> out;
  // Rounded, not truncated, because a span such as 10 to 14.9 s at 1 Hz is 4.9 samples: rounding
  // gives five, at 10 to 14 s, and a product just under a whole number loses no sample.
  const int n = static_cast<int>(std::llround((to - from) * rate));
  // The time is computed from the index instead of being summed up, so that steps of 0.2 s do not
  // drift away from whole seconds; at 5 Hz from 10 s, sample 10 falls on 12 s. The end itself is
  // left out, which lets the next series start there without a duplicate.
  for (int i = 0; i < n; ++i) out.push_back(make(from + i / rate));
  return out;
}

std::vector<Telemetry> concat(std::initializer_list<std::vector<Telemetry>> parts) {
  std::vector<Telemetry> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A detector that has seen the aircraft lift off and fly level at 1 Hz
// until `until`.
EventDetector flying(double until = 10, double agl = 500, double flaps = 0) {
  EventDetector d;
  // The ground sample at -1 s makes the run that starts at 0 s a real lift-off, confirmed at 2 s,
  // and its flaps become the starting detent. With until = 10 the last sample is at 9 s, so cases
  // continue from 10 s. The events of this lead-in are dropped.
  feed(d, concat({{EventSample(-1).flaps(flaps)},
                  series(0, until, 1, [&](double s) { return EventSample(s).air(agl).flaps(flaps); })}));
  return d;
}

// --- State changes -----------------------------------------------------------

TEST(EventDetectorTest, FirstSampleMakesOnlyOnceOnlyEvents) {
  // The first sample has nothing to be compared with, so the fuel of 9000 lb is no increase and
  // the set brake no change; the beacon rule looks at the current sample alone and can fire.
  EventDetector d;
  // Parked with the engine running and the beacon off, flaps set: the
  // beacon advisory comes at once, but no change, flap or refuel event.
  auto events = d.Update(flight::Phase::kArmed, EventSample(0).brake(true).beacon(false).flaps(40).fuel(9000));
  EXPECT_EQ(kinds(events), std::vector<std::string>{"lighting_advisory"});
  EXPECT_EQ(messages(events),
            std::vector<std::string>{"Beacon light is off while an engine is running"});
  EXPECT_EQ(events[0].Severity, flight::Severity::kAdvisory);
  EXPECT_EQ(events[0].Phase, flight::Phase::kArmed);
  EXPECT_EQ(events[0].Timestamp, At(0));
  // The snapshot is optional, so its presence is asserted before the next line reads through it.
  ASSERT_TRUE(events[0].Snapshot.has_value());
  EXPECT_EQ(events[0].Snapshot->FlapsPercent, 40);
  // The flaps of the first sample are the starting detent.
  EXPECT_TRUE(feed(d, {EventSample(1).brake(true).beacon(false).flaps(40),
                       EventSample(2).brake(true).beacon(false).flaps(40)})
                  .empty());
}

// Each pair differs in one field, so exactly one event may come. The phases are repeated because
// the phase must be copied into the event and must not decide whether it is made.
TEST(EventDetectorTest, BrakeEngineAndGearChangesInAnyPhase) {
  struct Case {
    Telemetry before, after;
    std::string message;
  } cases[] = {
      {EventSample(0), EventSample(1).brake(true), "Parking brake set"},
      {EventSample(0).brake(true), EventSample(1), "Parking brake released"},
      {EventSample(0).engine(false), EventSample(1), "Engine started"},
      {EventSample(0), EventSample(1).engine(false), "Engine stopped"},
      {EventSample(0).gear(false), EventSample(1), "Gear down"},
      {EventSample(0), EventSample(1).gear(false), "Gear up"},
  };
  for (Phase phase : {Phase::kArmed, Phase::kCruise, Phase::kReview}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << base::EnumText(phase) << ": " << c.message);
      // A fresh detector for each pair, otherwise the last sample of one case would be compared
      // with the first of the next and add changes of its own.
      EventDetector d;
      d.Update(phase, c.before);
      auto events = d.Update(phase, c.after);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].Message, c.message);
      EXPECT_EQ(events[0].Severity, flight::Severity::kInfo);
      EXPECT_EQ(events[0].Phase, phase);
    }
  }
}

// Fixes the order within a single sample: brake, engine, gear, then lift-off. The samples at 1 and
// 2 s make no events, so nothing is held when the lift-off is confirmed and Update returns its
// list as built. The lift-off therefore stays last, although its time is 1 s and the others carry
// 3 s.
TEST(EventDetectorTest, FourChangesOnOneSampleComeInRuleOrder) {
  EventDetector d;
  feed(d, {EventSample(0), EventSample(1).air(5), EventSample(2).air(10)});
  // The sample that completes 2 s off the ground also sets the brake, stops
  // the engine and raises the gear.
  auto events = d.Update(flight::Phase::kTakeoff, EventSample(3).air(20).brake(true).engine(false).gear(false));
  EXPECT_EQ(kinds(events),
            (std::vector<std::string>{"parking_brake", "engine", "gear", "airborne"}));
  EXPECT_EQ(messages(events), (std::vector<std::string>{"Parking brake set", "Engine stopped",
                                                        "Gear up", "Airborne"}));
}

// --- Lift-off and touchdown -------------------------------------------------

TEST(EventDetectorTest, AirborneAfterTwoSecondsOffTheGroundStampedWhereTheRunBegan) {
  // Two rates show that the wait is measured in time and not in samples: at 1 Hz the third sample
  // of the run confirms it, at 5 Hz the eleventh.
  for (double rate : {1.0, 5.0}) {
    SCOPED_TRACE(::testing::Message() << rate << " Hz");
    EventDetector d;
    feed(d, series(0, 10, rate, [](double s) { return EventSample(s); }), Phase::kTakeoff);
    std::vector<Event> events;
    for (const Telemetry& t : series(10, 20, rate, [](double s) { return EventSample(s).air(s - 9); })) {
      // The phase changes at 11 s, inside the wait, so the event tells whether it took the phase
      // of the run's first sample or that of the confirming one at 12 s.
      auto got = d.Update(t.Timestamp < At(11) ? flight::Phase::kTakeoff : flight::Phase::kClimb, t);
      // Confirmed on the sample 2 s into the run, not before.
      if (!got.empty()) {
        EXPECT_EQ(t.Timestamp, At(12));
      }
      events.insert(events.end(), got.begin(), got.end());
    }
    ASSERT_EQ(kinds(events), std::vector<std::string>{"airborne"});
    // The moment, the phase and the state of the run's first sample.
    EXPECT_EQ(events[0].Timestamp, At(10));
    EXPECT_EQ(events[0].Phase, flight::Phase::kTakeoff);
    ASSERT_TRUE(events[0].Snapshot);
    // The height is s - 9, so 1 ft belongs to the sample at 10 s; a snapshot of the confirming
    // sample would show 3 ft.
    EXPECT_EQ(events[0].Snapshot->AGLFeet, 1);
    EXPECT_FALSE(events[0].Snapshot->OnGround);
    EXPECT_EQ(events[0].Severity, flight::Severity::kInfo);
  }
}

// The run's first sample makes no event, so none of the held ones counts as coming before the
// lift-off. At 12 s releaseHeld puts the lift-off first and the gear event of 11 s behind it.
TEST(EventDetectorTest, GearRaisedBeforeTheLiftOffIsConfirmedComesAfterIt) {
  for (double rate : {1.0, 5.0}) {
    SCOPED_TRACE(::testing::Message() << rate << " Hz");
    EventDetector d;
    // Off the ground at 10 s, gear up at 11 s, within the confirmation: the
    // gear waits for the lift-off, so both leave in the order they happened.
    auto events = feed(d, concat({series(0, 10, rate, [](double s) { return EventSample(s); }),
                                  series(10, 20, rate, [](double s) {
                                    return EventSample(s).air(s - 9).gear(s < 11);
                                  })}));
    ASSERT_EQ(kinds(events), (std::vector<std::string>{"airborne", "gear"}));
    EXPECT_EQ(events[0].Timestamp, At(10));
    ASSERT_TRUE(events[0].Snapshot);
    // The gear is already up when the lift-off is confirmed; that it still shows down proves the
    // snapshot is from 10 s.
    EXPECT_TRUE(events[0].Snapshot->GearDown);
    EXPECT_EQ(events[1].Timestamp, At(11));
    EXPECT_EQ(events[1].Message, "Gear up");
  }
}

// The wall clock steps inside the confirmation: the held events and the
// lift-off still leave in the order they happened, each keeping its
// wall-clock time.
TEST(EventDetectorTest, AWallClockStepInTheConfirmationKeepsTheEventsInOrder) {
  // Off the ground at 10 s, gear up at 10.5 s, the beacon off at 11 s and the
  // brake set on the sample that confirms the lift-off, at 12 s; the samples'
  // monotonic stamps count their seconds, and the wall clock steps at 11 s.
  const auto flyWithStep = [](base::Duration step) {
    // Builds one sample of the story for second s. The conditions switch at 10, 10.5, 11 and 12 s,
    // so each change falls on a different sample of the 2 Hz series.
    const auto sample = [step](double s) {
      EventSample e(s);
      if (s >= 10) e.air(s - 9);
      Telemetry t = e.gear(s < 10.5).beacon(s < 11).brake(s >= 12);
      // The stamp grows with s and never sees the step, so the detector has a clock that still
      // says 2 s have passed at 12 s. By wall time, a step of -1 h would make the run last -3598 s
      // there.
      t.SteadyStamp = base::SteadyTime{} + std::chrono::hours(1000) +
                      std::chrono::round<base::SteadyTime::duration>(std::chrono::duration<double>(s));
      // With a step of -5 s the sample at 11 s carries 6 s, earlier than the lift-off at 10 s.
      // Sorting the events by their wall-clock time would therefore put the beacon before the
      // lift-off.
      if (s >= 11) t.Timestamp = t.Timestamp.Add(step);
      return t;
    };
    EventDetector d;
    // 25 samples, from 0 to 12 s; the last is the one that confirms the lift-off.
    return feed(d, series(0, 12.5, 2, sample));
  };
  // At 12 s the gear and beacon events are held, and the new sample makes the brake event and then
  // the lift-off. releaseHeld takes the lift-off out of that list, puts the held events behind it
  // and ends with the brake.
  const std::vector<std::string> inOrder = {"Airborne", "Gear up", "Beacon light is off while an engine is running",
                                            "Parking brake set"};
  for (const base::Duration step : {base::Duration(-std::chrono::hours(1)), base::Duration(-std::chrono::seconds(5)),
                                    base::Duration(std::chrono::seconds(5)), base::Duration(std::chrono::hours(1))}) {
    SCOPED_TRACE(::testing::Message() << "step " << std::chrono::duration<double>(step).count() << " s");
    const std::vector<Event> events = flyWithStep(step);
    EXPECT_EQ(messages(events), inOrder);
    ASSERT_EQ(events.size(), inOrder.size());
    // The first two events happened before the step and keep their unshifted times; the other two
    // carry the step.
    EXPECT_EQ(events[0].Timestamp, At(10));
    EXPECT_EQ(events[1].Timestamp, At(10.5));
    EXPECT_EQ(events[2].Timestamp, At(11).Add(step));
    EXPECT_EQ(events[3].Timestamp, At(12).Add(step));
  }
}

TEST(EventDetectorTest, EventsHeldByARunThatEndsOnTheGroundStillComeOut) {
  EventDetector d;
  // Off the ground at 10 s for one second only, the gear moved meanwhile.
  auto events = feed(d, concat({series(0, 10, 1, [](double s) { return EventSample(s); }),
                                {EventSample(10).air(1).gear(false)},
                                series(11, 15, 1, [](double s) { return EventSample(s).gear(false); })}));
  // The run never reached 2 s, so there is neither a lift-off nor a touchdown. The gear event of
  // its first sample is held and comes out unchanged with the ground sample at 11 s. The gear
  // stays up in the later samples so that no second gear event mixes in.
  ASSERT_EQ(kinds(events), std::vector<std::string>{"gear"});
  EXPECT_EQ(events[0].Timestamp, At(10));
}

TEST(EventDetectorTest, FlickerOnTheTakeoffRollOrRolloutMakesNoEvents) {
  for (double rate : {1.0, 5.0}) {
    SCOPED_TRACE(::testing::Message() << rate << " Hz");
    const double step = 1 / rate;
    // 4.2 ft is also the height of the ground samples, so the wheels flag is what really
    // distinguishes a flicker.
    auto flicker = [](double s) { return EventSample(s).air(4.2); };
    EventDetector d;
    // Takeoff roll with the weight off the wheels for one sample at 5 s.
    auto roll = concat({series(0, 5, rate, [](double s) { return EventSample(s); }),
                        {flicker(5)},
                        series(5 + step, 10, rate, [](double s) { return EventSample(s); })});
    // One sample off the ground confirms nothing, so the return to the runway is not a touchdown
    // either.
    EXPECT_TRUE(feed(d, roll, Phase::kTakeoff).empty());
    // A strobe-less, unlit flicker is no flight either.
    EXPECT_TRUE(feed(d, {EventSample(10).air(4.2).strobe(false).landingLight(false), EventSample(10 + step)},
                     Phase::kTakeoff)
                    .empty());

    // After a real flight and touchdown, chatter on the rollout adds nothing.
    EventDetector e = flying();
    // The lead-in ends in confirmed flight at 9 s, so this first ground sample is a true touchdown
    // and ends that flight's run.
    auto landing = feed(e, {EventSample(10).vs(-150)});
    ASSERT_EQ(kinds(landing), std::vector<std::string>{"touchdown"});
    // Chatter of one sample, then of two. Even at 1 Hz the longer one, at 13 and 14 s, spans just
    // 1 s before the wheels are down at 15 s, so it stays below the 2 s that a new touchdown would
    // need.
    auto rollout =
        concat({{flicker(10 + step), EventSample(10 + 2 * step)},
                {flicker(10 + 3 * step), flicker(10 + 4 * step), EventSample(10 + 5 * step)}});
    EXPECT_TRUE(feed(e, rollout, Phase::kLanding).empty());
  }
}

// The table pins down which sample supplies the rate. In the flared case it is the one at 10 ft
// with -640 fpm, not the steeper one at 20 ft nor the gentle one at 4.8 ft. In the case after it,
// the sample at 14.9 s is 5.1 s old at touchdown and no longer counts, so the last sample gives
// -60 fpm.
TEST(EventDetectorTest, TouchdownAndHardLandingFromTheDescentBeforeTheWheels) {
  struct Case {
    const char* name;
    std::vector<Telemetry> finals;  // the samples just before the touchdown at 20 s
    std::vector<std::string> want;
  } cases[] = {
      {"-650 fpm is hard",
       {EventSample(19).air(10, -650)},
       {"Touchdown: -650 fpm", "Hard landing: -650 fpm"}},
      {"exactly -600 fpm is not", {EventSample(19).air(10, -600)}, {"Touchdown: -600 fpm"}},
      {"a flared sample at wheel height does not hide the descent",
       {EventSample(17).air(20, -700), EventSample(18).air(10, -640), EventSample(19).air(4.8, -50)},
       {"Touchdown: -640 fpm", "Hard landing: -640 fpm"}},
      {"nothing higher within 5 s: the previous sample",
       {EventSample(14.9).air(30, -900), EventSample(16).air(5.0, -80), EventSample(19).air(4.6, -60)},
       {"Touchdown: -60 fpm"}},
      {"rounded figure", {EventSample(19).air(10, -212.5)}, {"Touchdown: -212 fpm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends at 9 s, 11 s before the touchdown, so the 100 ft samples of the lead-in are too old to
    // supply the rate.
    EventDetector d = flying(10, 100);
    // Level at wheel height until the finals, so that only they can count.
    feed(d, series(10, c.finals.front().Timestamp.SecondsSince(kStart), 1,
                   [](double s) { return EventSample(s).air(4.5); }));
    feed(d, c.finals);
    // The touchdown sample brings its own -10 fpm, a figure that no case expects: the rate must
    // come from before the wheels touched.
    auto events = d.Update(flight::Phase::kApproach, EventSample(20).ground().vs(-10));
    // A rate of -212.5 is printed as -212 because formatting without decimals rounds an exact half
    // to the even neighbour. The hard-landing limit is compared with the unrounded rate and is
    // strict, so -600 stays an ordinary touchdown.
    EXPECT_EQ(messages(events), c.want);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].Kind, "touchdown");
    EXPECT_EQ(events[0].Severity, flight::Severity::kInfo);
    if (events.size() > 1) {
      EXPECT_EQ(events[1].Kind, "hard_landing");
      EXPECT_EQ(events[1].Severity, flight::Severity::kWarning);
    }
  }
}

// The first rate is the -200 fpm of the sample at 9.5 s. The climb from 14 s is confirmed at 16 s
// and starts a second flight; its samples have the default vertical speed of 0, which is why the
// second touchdown reads 0 fpm despite the -100 on the ground sample.
TEST(EventDetectorTest, TouchAndGoReportsEachLiftOffAndTouchdown) {
  EventDetector d = flying();
  auto events =
      feed(d, concat({{EventSample(9.5).air(20, -200), EventSample(10).vs(-20)},
                      series(11, 14, 1, [](double s) { return EventSample(s); }),
                      series(14, 30, 1, [](double s) { return EventSample(s).air(30 * (s - 13)); }),
                      {EventSample(30).vs(-100)}}));
  EXPECT_EQ(messages(events),
            (std::vector<std::string>{"Touchdown: -200 fpm", "Airborne", "Touchdown: 0 fpm"}));
  EXPECT_EQ(events[1].Timestamp, At(14));  // the first sample off the runway again
}

// Without a ground sample before it, the run does not count as starting from the ground. It is
// still confirmed after 2 s, which is what allows the touchdown at 10 s, with the rate of the
// sample at 9 s.
TEST(EventDetectorTest, FlightPickedUpInTheAirReportsNoLiftOffButItsTouchdown) {
  EventDetector d;
  auto events = feed(d, concat({series(0, 10, 1, [](double s) { return EventSample(s).air(800, -500); }),
                                {EventSample(10).vs(-20)}}));
  EXPECT_EQ(messages(events), std::vector<std::string>{"Touchdown: -500 fpm"});
}

// --- Flaps -------------------------------------------------------------------

TEST(EventDetectorTest, FlapDetentNeedsTwoSamplesAndOneSecond) {
  // Both conditions are tried separately. In 0, 10, 15, 15 the detent 15 replaces the waiting 10
  // at 2 s and starts its own count, so the report comes at 3 s. At 5 Hz the detent 10 first shows
  // at 0.2 s: by sample 5 it has held 0.8 s, by sample 6 the full second.
  struct Case {
    const char* name;
    // Seconds between two samples.
    double spacing;
    std::vector<double> flaps;
    std::vector<std::string> want;
    int wantAt;  // index of the sample that reports the first event
  } cases[] = {
      {"0, 10, 10", 1, {0, 10, 10}, {"Flaps 0% to 10%"}, 2},
      {"0, 10, 15, 15", 1, {0, 10, 15, 15}, {"Flaps 0% to 15%"}, 3},
      {"0, 10, 0, 10", 1, {0, 10, 0, 10}, {}, -1},
      {"22 rounds to 20", 1, {0, 22, 22}, {"Flaps 0% to 20%"}, 2},
      {"22.5 rounds to 25", 1, {0, 22.5, 23}, {"Flaps 0% to 25%"}, 2},
      {"above 100 clamps", 1, {0, 150, 120}, {"Flaps 0% to 100%"}, 2},
      {"back and forth", 1, {10, 0, 0, 10, 10}, {"Flaps 10% to 0%", "Flaps 0% to 10%"}, 2},
      {"5 Hz: 0.8 s is not enough", 0.2, {0, 10, 10, 10, 10, 10, 0, 0, 0, 0, 0, 0}, {}, -1},
      {"5 Hz: 1.0 s is", 0.2, {0, 10, 10, 10, 10, 10, 10}, {"Flaps 0% to 10%"}, 6},
      {"2 s spacing: the second sample", 2, {0, 10, 10}, {"Flaps 0% to 10%"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventDetector d;
    std::vector<Event> all;
    int firstAt = -1;
    for (size_t i = 0; i < c.flaps.size(); ++i) {
      // Airborne from the first sample at 50 kt: no lift-off can be reported, and the speed is far
      // below that of the high-speed flap advisory, so both stay out of the result.
      auto events = d.Update(flight::Phase::kApproach, EventSample(i * c.spacing).air(1500).flaps(c.flaps[i]));
      if (!events.empty() && firstAt < 0) firstAt = static_cast<int>(i);
      all.insert(all.end(), events.begin(), events.end());
    }
    // The flight was picked up in the air: only flap events come.
    EXPECT_EQ(messages(all), c.want);
    EXPECT_EQ(firstAt, c.wantAt);
  }
}

TEST(EventDetectorTest, MovingFlapsAreOneSelection) {
  // The surface runs from 0 to 35 % over 2 s, sampled at 5 Hz, then holds.
  EventDetector d = flying(10, 1500);
  // Neighbouring samples can share a detent on the way: 3.5 % at 10.2 s and 7 % at 10.4 s both
  // round to 5. That is two in a row but just 0.2 s of holding, so the one-second rule is what
  // suppresses it.
  auto events =
      feed(d, concat({series(10, 12, 5,
                             [](double s) { return EventSample(s).air(1500).flaps(17.5 * (s - 10)); }),
                      series(12, 15, 5, [](double s) { return EventSample(s).air(1500).flaps(35); })}));
  EXPECT_EQ(messages(events), std::vector<std::string>{"Flaps 0% to 35%"});
  // A flap event carries the time of the sample that confirms it, unlike a lift-off, which goes
  // back to the first sample of its run.
  EXPECT_EQ(events[0].Timestamp, At(13));  // 35 % first showed at 12 s
}

// --- Warnings and advisories ---------------------------------------------------

TEST(EventDetectorTest, OnceOnlyWarningsAndAdvisories) {
  struct Case {
    const char* name;
    // The sample that sets off the event at 10 s, and another at 11 s that meets the same
    // condition and must stay silent.
    Telemetry trigger, again;
    std::string kind, severity, message;
  } cases[] = {
      {"overspeed", EventSample(10).air(5000).ias(351), EventSample(11).air(5000).ias(400), "overspeed",
       "warning", "Overspeed detected: 351 KIAS"},
      {"pause", EventSample(10).air(5000).paused(), EventSample(11).air(5000).paused(), "pause", "warning",
       "Simulator pause detected"},
      {"slew", EventSample(10).air(5000).slew(), EventSample(11).air(5000).slew(), "slew", "warning",
       "Simulator slew mode detected"},
      {"beacon", EventSample(10).air(5000).beacon(false), EventSample(11).air(5000).beacon(false),
       "lighting_advisory", "advisory", "Beacon light is off while an engine is running"},
      {"strobe", EventSample(10).air(5000).strobe(false), EventSample(11).air(5000).strobe(false),
       "lighting_advisory", "advisory", "Strobe light is off while airborne"},
      {"landing light", EventSample(10).air(5000).landingLight(false),
       EventSample(11).air(5000).landingLight(false), "lighting_advisory", "advisory",
       "Landing light is off below 10,000 ft AGL"},
      {"high-speed flaps", EventSample(10).air(5000).ias(260).flaps(25),
       EventSample(11).air(5000).ias(300).flaps(25), "flap_advisory", "advisory",
       "High-speed flap use: 25% at 260 KIAS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lead-in flies with the flaps of the trigger, so that 25 % is already the settled detent
    // and no flap change joins the one expected event. 5000 ft keeps the landing light rule in its
    // range.
    EventDetector d = flying(10, 5000, c.trigger.FlapsPercent);
    auto events = d.Update(flight::Phase::kCruise, c.trigger);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, c.kind);
    EXPECT_EQ(events[0].Severity.Text(), c.severity);
    EXPECT_EQ(events[0].Message, c.message);
    // Once per flight, even after the condition went away and came back.
    EXPECT_TRUE(d.Update(flight::Phase::kCruise, c.again).empty());
    // Takes the condition away for one sample. In the flap case this shows 0 % at 12 s, which
    // merely waits as a new detent and is dropped when 25 % returns at 13 s, so no flap change
    // appears there.
    d.Update(flight::Phase::kCruise, EventSample(12).air(5000));
    Telemetry later = c.again;
    later.Timestamp = At(13);
    EXPECT_TRUE(d.Update(flight::Phase::kCruise, later).empty());
  }
}

// The limits are strict: 350 kt, 10000 ft, 20 % and 250 kt themselves do not fire, and a height of
// 0 ft is outside the landing light range.
TEST(EventDetectorTest, ThresholdsOfTheAirborneWarnings) {
  struct Case {
    const char* name;
    Telemetry sample;
    std::string kind;
    bool fires;
  } cases[] = {
      {"350 kt is no overspeed", EventSample(10).air(5000).ias(350), "overspeed", false},
      {"351 kt is", EventSample(10).air(5000).ias(351), "overspeed", true},
      {"351 kt on the ground is none", EventSample(10).ias(351), "overspeed", false},
      {"landing light off at 0 ft", EventSample(10).air(0).landingLight(false), "lighting_advisory",
       false},
      {"landing light off at 10000 ft", EventSample(10).air(10000).landingLight(false),
       "lighting_advisory", false},
      {"landing light off at 9999 ft", EventSample(10).air(9999).landingLight(false),
       "lighting_advisory", true},
      {"landing light off at 1 ft", EventSample(10).air(1).landingLight(false), "lighting_advisory",
       true},
      {"flaps 20 % at 300 kt", EventSample(10).air(5000).ias(300).flaps(20), "flap_advisory", false},
      {"flaps 25 % at 250 kt", EventSample(10).air(5000).ias(250).flaps(25), "flap_advisory", false},
      {"flaps 25 % at 251 kt", EventSample(10).air(5000).ias(251).flaps(25), "flap_advisory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventDetector d = flying(10, 5000);
    int n = 0;
    // Counts the kind under test alone, because some samples make other events too: the one at 351
    // kt on the ground is also a touchdown.
    for (const auto& e : d.Update(flight::Phase::kCruise, c.sample)) n += e.Kind == c.kind;
    EXPECT_EQ(n, c.fires ? 1 : 0);
  }
}

TEST(EventDetectorTest, LightsAreJudgedOnlyOnceReallyAirborne) {
  // Strobes and landing light off from the start: nothing until the
  // aircraft has been off the ground for 2 s, then both advisories.
  EventDetector d;
  // Works on a copy and returns one, since auto drops the reference that the setters give back.
  auto dark = [](EventSample s) { return s.strobe(false).landingLight(false); };
  // The run starts at 1 s and is 1 s old at the last of these samples, so the wheels are up but
  // the flight is not yet confirmed.
  auto events = feed(d, {dark(EventSample(0)), dark(EventSample(1).air(5)), dark(EventSample(2).air(15))});
  EXPECT_TRUE(events.empty());
  // Completes the 2 s. The confirmation and both light rules are worked out in the same call, so
  // the advisories do not wait for another sample.
  events = d.Update(flight::Phase::kTakeoff, dark(EventSample(3).air(30)));
  EXPECT_EQ(messages(events),
            (std::vector<std::string>{"Airborne", "Strobe light is off while airborne",
                                      "Landing light is off below 10,000 ft AGL"}));
}

// Unlike the other warnings this one has no once-per-flight flag; it compares neighbouring samples
// and repeats with each jump.
TEST(EventDetectorTest, FuelAddedInFlightWarnsOnEverySuchSample) {
  struct Case {
    const char* name;
    bool onGround;
    double rise;
    int want;
  } cases[] = {
      {"251 lb airborne", false, 251, 3},
      {"250 lb airborne", false, 250, 0},
      {"251 lb on the ground", true, 251, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventDetector d = flying(10, 5000);
    std::vector<Event> all;
    for (int i = 0; i < 3; ++i) {
      EventSample s(10 + i);
      // The lead-in has 8000 lb, so a rise of 251 gives 8251, 8502 and 8753: the same increase
      // against the previous sample three times. At 250 the strict limit is not passed.
      s.air(5000).fuel(8000 + c.rise * (i + 1));
      // Overrides the flag set by air(). The first such sample is a touchdown as well, which the
      // kind filter below keeps out of the count.
      if (c.onGround) s.ground();
      auto events = d.Update(flight::Phase::kCruise, s);
      for (const auto& e : events) {
        if (e.Kind == "airborne_refuel") all.push_back(e);
      }
    }
    EXPECT_EQ(static_cast<int>(all.size()), c.want);
    if (!all.empty()) {
      EXPECT_EQ(all[0].Message, "Fuel increased by 251 lb while airborne");
      EXPECT_EQ(all[0].Severity, flight::Severity::kWarning);
    }
  }
}

// --- Times and bad values --------------------------------------------------------

// --- A flight taken up after a restart ------------------------------------------

TEST(EventDetectorTest, RestoredDetectorReportsWhatChangedAcrossTheGapOnce) {
  struct Case {
    const char* name;
    Telemetry last;  // the saved sample
    // Whether the saved flight had already reported its lift-off. If so, the restored run counts
    // as confirmed; if not, a saved sample off the ground merely starts the wait.
    bool airborne;
    std::vector<Telemetry> after;
    std::vector<std::string> kinds;
  } cases[] = {
      {"brake and engine at the gate", EventSample(0).brake(true).engine(false), false,
       {EventSample(5).brake(false).engine(true)},
       {"parking_brake", "engine"}},
      {"lift-off", EventSample(0), false,
       series(5, 9, 1, [](double s) { return EventSample(s).air(100 * s); }),
       {"airborne"}},
      {"lift-off confirmed after the gap", EventSample(0).air(20), false,
       series(1, 5, 1, [](double s) { return EventSample(s).air(20 + 100 * s); }),
       {"airborne"}},
      {"gear up in the climb", EventSample(0).air(800), true,
       series(5, 8, 1, [](double s) { return EventSample(s).air(1000).gear(false); }),
       {"gear"}},
      {"flaps retracted", EventSample(0).air(3000).flaps(10), true,
       series(5, 8, 1, [](double s) { return EventSample(s).air(3000).flaps(0); }),
       {"flaps"}},
      {"touchdown", EventSample(0).air(15, -700), true, {EventSample(1).ground()},
       {"touchdown", "hard_landing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventDetector d;
    // No saved events, so no once-only flag is set. For a saved sample at 20 ft whose lift-off is
    // unreported, the wait starts at 0 s and ends with the sample at 2 s. In the touchdown case
    // the saved sample is the sole source of the rate, -700 fpm.
    d.RestoreForRecovery(c.last, {}, c.airborne);
    EXPECT_EQ(kinds(feed(d, c.after)), c.kinds);
  }
}

TEST(EventDetectorTest, RestoredDetectorKeepsTheOnceOnlyEventsOfTheSavedFlight) {
  const Telemetry last = EventSample(0).air(5000).ias(260).flaps(25);
  std::vector<Event> saved;
  // The first entry spells out std::pair so that the type of the list can be deduced; the braced
  // ones follow it.
  for (auto [kind, message] : {std::pair{"overspeed", "Overspeed detected: 351 KIAS"},
                               {"pause", "Simulator pause detected"},
                               {"slew", "Simulator slew mode detected"},
                               {"flap_advisory", "High-speed flap use: 25% at 260 KIAS"},
                               {"lighting_advisory", "Beacon light is off while an engine is running"},
                               {"lighting_advisory", "Strobe light is off while airborne"},
                               {"lighting_advisory", "Landing light is off below 10,000 ft AGL"}}) {
    // The severity is the same for all of them, advisories included, because the restore looks at
    // the kind and, for the lights, at the start of the message.
    saved.push_back(NewEvent(kind, message, flight::Severity::kWarning, At(0), flight::Phase::kCruise, last));
  }
  // A sample that would make all seven again.
  const Telemetry all =
      EventSample(5).air(5000).ias(360).flaps(25).paused().slew().beacon(false).strobe(false).landingLight(false);
  // The sample has the flaps and fuel of the saved one, so with all seven flags set nothing is
  // left to report.
  EventDetector restored;
  restored.RestoreForRecovery(last, saved, true);
  EXPECT_TRUE(restored.Update(flight::Phase::kCruise, all).empty());

  // Only the advisory the saved flight made stays made.
  EventDetector partly;
  // Entry 4 is the beacon advisory. The strobe and landing light advisories share its kind and
  // must still come, which shows that the message is what tells them apart.
  partly.RestoreForRecovery(last, {saved[4]}, true);
  EXPECT_EQ(messages(partly.Update(flight::Phase::kCruise, all)),
            (std::vector<std::string>{"Overspeed detected: 360 KIAS", "Simulator pause detected",
                                      "Simulator slew mode detected", "Strobe light is off while airborne",
                                      "Landing light is off below 10,000 ft AGL",
                                      "High-speed flap use: 25% at 360 KIAS"}));
}

TEST(EventDetectorTest, ALiftOffHeldAtARestartIsStillReportedOnceWithWhatItHeld) {
  // Off the ground at 10 s, gear up at 11 s; the program ends at 11.5 s,
  // before the confirmation, and what it kept is handed to a new detector.
  EventDetector before;
  // The samples off the ground are at 10, 10.5, 11 and 11.5 s, so the run is 1.5 s old at the end.
  // The result is empty because the gear event is held, not because it was missed.
  EXPECT_TRUE(feed(before, concat({series(0, 10, 2, [](double s) { return EventSample(s); }),
                                   series(10, 12, 2, [](double s) { return EventSample(s).air(s - 9).gear(s < 11); })}))
                  .empty());
  // Pending reads the wait without ending it: the lift-off sample and copies of the held events.
  const std::optional<PendingLiftOff> pending = before.Pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->since.Timestamp, At(10));
  EXPECT_EQ(messages(pending->held), std::vector<std::string>{"Gear up"});

  struct Case {
    const char* name;
    std::vector<Telemetry> after;
    bool gap;  // taken up after an unrecorded stretch
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"the climb goes on", series(12, 16, 1, [](double s) { return EventSample(s).air(s * 20).gear(false); }), false,
       {"Airborne", "Gear up"}},
      {"taken up in the cruise", {EventSample(900).air(30000).gear(false)}, true, {"Airborne", "Gear up"}},
      {"taken up on the ground at the destination", {EventSample(3600).gear(true)}, true, {"Airborne", "Gear up"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventDetector restored;
    // Has to come before RestorePending: it starts a run at its own sample, 11.5 s, and would
    // overwrite the saved lift-off sample if called second.
    restored.RestoreForRecovery(EventSample(11.5).air(3).gear(false), {}, false);
    // Moves the start of the wait back to 10 s, so the sample at 12 s already confirms it. The
    // argument is a copy, which leaves the saved record intact for the next case.
    restored.RestorePending(*pending);
    std::vector<Event> events;
    std::vector<Telemetry> rest = c.after;
    if (c.gap) {
      // What was owed comes out at once, even when the aircraft is already on the ground: the
      // flight went on, so the lift-off did happen. The gear going down in the last case lies
      // within the stretch and is not reported.
      events = restored.TakeUpAfterGap(rest.front());
      // The first sample has been taken as the baseline and must not be fed a second time.
      rest.erase(rest.begin());
    }
    const std::vector<Event> more = feed(restored, rest);
    events.insert(events.end(), more.begin(), more.end());
    EXPECT_EQ(messages(events), c.messages);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].Timestamp, At(10)) << "stamped where the wheels left";
    // The held event is passed on as it was made; building it anew at the release could give it
    // another id.
    EXPECT_EQ(events[1].ID, pending->held[0].ID) << "the held event keeps its id";
    // The wait is over either way: the climb confirms the run, and taking up after a gap clears
    // it.
    EXPECT_FALSE(restored.Pending());
  }
}

TEST(EventDetectorTest, TakenUpAfterAGapItReportsNothingThatHappenedInIt) {
  // Flaps 15, gear down, in the climb; then nothing recorded until the
  // descent with flaps up and gear up, or until the aircraft is parked.
  struct Case {
    const char* name;
    // The first sample after the unrecorded stretch. Later samples are compared with it and not
    // with the climb.
    Telemetry baseline;
    std::vector<Telemetry> after;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"in the air", EventSample(600).air(13000, -1500).flaps(0).gear(false),
       {EventSample(601).air(12970, -1500).flaps(0).gear(false), EventSample(602).ground().flaps(0).gear(false)},
       {"Touchdown: -1500 fpm", "Hard landing: -1500 fpm"}},
      {"on the ground", EventSample(900).ground().flaps(0).brake(true),
       {EventSample(901).ground().flaps(0).brake(true), EventSample(902).ground().flaps(0).brake(false)},
       {"Parking brake released"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventDetector d = flying(10, 1500, 15);
    // The lift-off of the lead-in was reported long ago and nothing is held, so no event is owed.
    // The changed flaps and gear are taken over silently.
    EXPECT_TRUE(d.TakeUpAfterGap(c.baseline).empty());
    // A baseline in the air counts as confirmed flight at once, so the wheels at 602 s are a
    // touchdown just 2 s later. A baseline on the ground yields no touchdown for the landing that
    // nobody recorded.
    EXPECT_EQ(messages(feed(d, c.after)), c.messages);
  }
}

TEST(EventDetectorTest, UntimedSampleTakesThePreviousTime) {
  EventDetector d;
  // Supplies the time of 5 s that the untimed samples fall back on.
  d.Update(flight::Phase::kTaxiOut, EventSample(5));
  auto events = d.Update(flight::Phase::kTaxiOut, EventSample(0).untimed().brake(true));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Timestamp, At(5));
  // ... and is kept with it: the next untimed change is stamped the same.
  events = d.Update(flight::Phase::kTaxiOut, EventSample(0).untimed());
  // The brake is back to released here, which is the one change this sample brings.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Timestamp, At(5));
}

// Comparisons with NaN are false, so a NaN height or fuel sets off no rule. The infinite speed
// does pass the overspeed limit, so its message has to be formatted from infinity as well.
TEST(EventDetectorTest, NonFiniteValuesDoNotCrash) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EventDetector d = flying(10, 5000);
  for (int i = 0; i < 10; ++i) {
    Telemetry t = EventSample(10 + i).air(nan, nan);
    t.IndicatedAirspeedKnots = inf;
    // Alternates the two kinds of unusable value. Both must be turned away before the detent is
    // computed, since converting NaN to an integer is undefined; the settled detent stays at 0.
    t.FlapsPercent = i % 2 ? nan : inf;
    t.FuelPounds = nan;
    d.Update(flight::Phase::kCruise, t);
  }
  // A usable sample afterwards is judged normally.
  auto events = d.Update(flight::Phase::kCruise, EventSample(20).air(5000).gear(false));
  // The last stored fuel is NaN, so the difference to 8000 lb is NaN too and no refuel is
  // reported. The flaps are at the settled 0 again, which leaves the gear as the one change.
  EXPECT_EQ(messages(events), std::vector<std::string>{"Gear up"});
}

}  // namespace
}  // namespace flight
