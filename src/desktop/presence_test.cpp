/*
 * Checks the presence texts, the activity built from a view state, and the way settings changes
 * travel through an App to a presence service. The text and activity tests are tables run against
 * pure functions, with flying() as the common starting state. The App tests build on
 * testing::World; the last one injects a recording service and joins the App's tasks before
 * reading what it was told.
 */
#include "desktop/presence.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/app.h"
#include "desktop/app_test_util.h"

namespace desktop {
namespace {

// The altitude rows sit on both sides of the 18000 ft limit and include values that must round,
// such as 9500.4. The phase rows pair lower-case airport codes, which must come out in capitals,
// with a flight that has none, which must select the shorter wording.
TEST(PresenceTexts, AltitudeAndPhase) {
  struct Altitude {
    double feet;
    const char* text;
  };
  for (const Altitude& a : {Altitude{35000, "FL350"}, Altitude{18000, "FL180"}, Altitude{17999, "17999 ft"},
                            Altitude{9500.4, "9500 ft"}, Altitude{41049, "FL410"}, Altitude{101, "101 ft"}}) {
    EXPECT_EQ(DiscordAltitudeText(a.feet), a.text) << a.feet;
  }

  api::FlightOption flight;
  flight.Departure = "bikf";
  flight.Arrival = "egll";
  api::FlightOption noAirports;
  struct Phase {
    flight::Phase phase;
    const api::FlightOption* flight;
    const char* text;
  };
  const Phase phases[] = {
      {flight::Phase::kArmed, &flight, "Preflight at BIKF"},
      {flight::Phase::kArmed, &noAirports, "Preflight"},
      {flight::Phase::kPushback, &flight, "Pushback"},
      {flight::Phase::kTaxiOut, &flight, "Taxiing for departure"},
      {flight::Phase::kTakeoff, &flight, "Departing BIKF"},
      {flight::Phase::kTakeoff, &noAirports, "Takeoff"},
      {flight::Phase::kClimb, &flight, "Climb"},
      {flight::Phase::kCruise, &flight, "Cruise"},
      {flight::Phase::kDescent, &flight, "Descent"},
      {flight::Phase::kApproach, &flight, "Approach to EGLL"},
      {flight::Phase::kApproach, &noAirports, "Approach"},
      {flight::Phase::kLanding, &flight, "Landing at EGLL"},
      {flight::Phase::kLanding, &noAirports, "Landing"},
      {flight::Phase::kTaxiIn, &flight, "Taxiing in"},
      {flight::Phase::kBlockIn, &flight, "Landed at EGLL"},
      {flight::Phase::kReview, &noAirports, "Post-flight review"},
      // A phase without words of its own shows as the status line names it.
      {flight::Phase::kIdle, &flight, "Idle"},
  };
  for (const Phase& p : phases) {
    // The phase's name is added to the failure message because several rows differ only in phase
    // or flight.
    EXPECT_EQ(DiscordPhaseText(p.phase, *p.flight), p.text) << base::EnumText(p.phase);
  }
}

// A state in which every part of the activity is visible, so that a test can change one thing and
// see its effect alone. The blanks around the callsigns and the lower-case airports are
// deliberate: the expected "MVA123 • BIKF → EGLL" holds only if the code trims and capitalises.
ViewState flying() {
  ViewState s;
  s.Authenticated = true;
  s.DiscordPresence = {.Enabled = true, .ShowFlightNumber = true, .ShowRoute = true, .ShowAltitude = true,
                       .ShowPhase = true};
  s.Pilot.Callsign = " MVA7 ";
  s.Selected.Callsign = " MVA123 ";
  s.Selected.Departure = "bikf";
  s.Selected.Arrival = "egll";
  s.Phase = flight::Phase::kCruise;
  s.SimConnected = true;
  s.Telemetry.AltitudeFeet = 35000;
  return s;
}

// Each row changes the flying() state and names both resulting lines. The rows cover the switches,
// the fallback texts when no part is left, the altitude conditions, and the three ways to reach
// "Ready for departure": a blank callsign, the idle phase and a canceled flight.
TEST(PresenceActivity, WhatEachSwitchShows) {
  const base::Time started = base::Time::FromCivilUTC(2026, 6, 1, 10, 0, 0);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; one that captured
    // would not convert.
    void (*change)(ViewState&);
    const char* details;
    const char* state;
  };
  const Case cases[] = {
      {"everything", [](ViewState&) {}, "MVA123 • BIKF → EGLL", "Cruise • FL350"},
      {"no flight number", [](ViewState& s) { s.DiscordPresence.ShowFlightNumber = false; }, "BIKF → EGLL",
       "Cruise • FL350"},
      {"no route, no phase",
       [](ViewState& s) {
         s.DiscordPresence.ShowRoute = false;
         s.DiscordPresence.ShowPhase = false;
       },
       "MVA123", "FL350"},
      {"nothing shown",
       [](ViewState& s) {
         // Assigning a whole new value puts the switches not named here back to their defaults,
         // which the expected fallback texts require to be off.
         s.DiscordPresence = {.Enabled = true};
       },
       "Marvessa VA flight", "Flying with Marvessa VA"},
      {"a blank arrival", [](ViewState& s) { s.Selected.Arrival = " "; }, "MVA123", "Cruise • FL350"},
      {"exactly 100 ft", [](ViewState& s) { s.Telemetry.AltitudeFeet = 100; }, "MVA123 • BIKF → EGLL", "Cruise"},
      {"simulator gone", [](ViewState& s) { s.SimConnected = false; }, "MVA123 • BIKF → EGLL", "Cruise"},
      {"in review", [](ViewState& s) { s.Phase = flight::Phase::kReview; }, "MVA123 • BIKF → EGLL",
       "Landed at EGLL"},
      {"no callsign", [](ViewState& s) { s.Selected.Callsign = "  "; }, "Ready for departure", "Marvessa VA • MVA7"},
      {"idle, no pilot callsign",
       [](ViewState& s) {
         s.Phase = flight::Phase::kIdle;
         s.Pilot.Callsign = "";
       },
       "Ready for departure", "Marvessa VA"},
      {"canceled", [](ViewState& s) { s.Phase = flight::Phase::kCanceled; }, "Ready for departure",
       "Marvessa VA • MVA7"},
  };
  for (const Case& c : cases) {
    // Every row starts from a fresh state, so changes do not carry over and the order of rows does
    // not matter.
    ViewState s = flying();
    c.change(s);
    auto a = BuildDiscordActivity(started, s);
    // An assertion rather than an expectation, since the lines below dereference the optional.
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->Details, c.details) << c.name;
    EXPECT_EQ(a->State, c.state) << c.name;
    ASSERT_EQ(a->Buttons.size(), 2u);
    EXPECT_EQ(a->Buttons[0].Label, "Marvessa VA");
    EXPECT_EQ(a->Buttons[1].Label, "Live Map");
    EXPECT_EQ(a->Buttons[1].URL, a->Buttons[0].URL + "/nvacars/live");
    EXPECT_FALSE(a->Assets);
    EXPECT_FALSE(a->Instance);
    // The timer belongs to flights only, so the expected details text also tells whether a
    // timestamp must be there, although the same start time is passed for every row.
    const bool flightShown = std::string(c.details) != "Ready for departure";
    ASSERT_EQ(a->Timestamps.has_value(), flightShown) << c.name;
    if (flightShown) { EXPECT_EQ(a->Timestamps->Start, started.Unix()); }
  }

  // A default Time is zero and means no start is known: the activity is still built, just without
  // a timer. Signing out or switching presence off instead yields no activity at all.
  ViewState noTimer = flying();
  EXPECT_FALSE(BuildDiscordActivity(base::Time(), noTimer)->Timestamps);
  ViewState signedOut = flying();
  signedOut.Authenticated = false;
  EXPECT_FALSE(BuildDiscordActivity(started, signedOut));
  ViewState off = flying();
  off.DiscordPresence.Enabled = false;
  EXPECT_FALSE(BuildDiscordActivity(started, off));
}

// Compares the setter's returned state and a later GetState with the same value, so a switch that
// was dropped or altered on either path would show.
TEST(PresenceActivity, SwitchesAreStoredAsReceived) {
  testing::World world;
  auto app = world.NewApp();
  const DiscordPresenceSettings settings{.Enabled = true, .ShowRoute = true};
  EXPECT_EQ(app->SetDiscordPresenceSettings(settings).DiscordPresence, settings);
  EXPECT_EQ(app->GetState().DiscordPresence, settings);
}

// A presence service that keeps what it was asked to show.
class RecordingPresence final : public discordrpc::Service {
 public:
  base::Status Clear() override {
    std::lock_guard lock(mu_);
    calls_.push_back("clear");
    return base::Ok();
  }
  // Closing is not recorded, so it cannot disturb the call counts that the test compares.
  base::Status Close() override { return base::Ok(); }
  base::Status Update(const discordrpc::Activity& activity) override {
    std::lock_guard lock(mu_);
    calls_.push_back("update " + activity.Details);
    return base::Ok();
  }
  // Returns a copy made under the lock, so the caller can inspect it while the service goes on
  // recording.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;  // guards calls_
  std::vector<std::string> calls_;
};

// Follows two settings changes to the service: switching presence on must arrive as an update,
// switching it off as a clear. Joining the tasks after each change makes its call visible before
// the next step.
TEST(PresenceActivity, EveryPublishHandsTheActivityToAServiceWhenThereIsOne) {
  testing::World world;
  auto presence = std::make_shared<RecordingPresence>();
  Dependencies d = world.Deps();
  d.discord = presence;
  auto app = NewApp(std::move(d));
  app->TasksForTesting().StopAndJoin();  // the warm-up's publish
  // Calls made during start-up are counted here and skipped below, so the test does not depend on
  // how many there were.
  const size_t before = presence->Calls().size();
  // Without this the state counts as signed out, and the activity would be absent whatever the
  // switches say.
  app->WithStateForTesting([&](ViewState& s) { s.Authenticated = true; });
  app->SetDiscordPresenceSettings({.Enabled = true, .ShowFlightNumber = true});
  // Joined before presence is switched off, so that the update is recorded first and the two calls
  // have a fixed order.
  app->TasksForTesting().StopAndJoin();
  app->SetDiscordPresenceSettings({.Enabled = false});
  app->TasksForTesting().StopAndJoin();
  const auto calls = presence->Calls();
  // Exactly two more calls are expected, which also means that changing the state through
  // WithStateForTesting reaches the service with none of its own.
  ASSERT_EQ(calls.size(), before + 2);
  // No flight has been selected, so the waiting text appears even though the flight number is
  // switched on.
  EXPECT_EQ(calls[before], "update Ready for departure");
  EXPECT_EQ(calls[before + 1], "clear");
}

}  // namespace
}  // namespace desktop
