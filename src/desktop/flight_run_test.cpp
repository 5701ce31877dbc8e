#include "desktop/flight_run.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "desktop/state.h"
#include "flight/events.h"
#include "flight/state_machine.h"

namespace desktop {
namespace {

void installFreshFlight(FlightRun& run) {
  run.InstallLocked(std::make_unique<flight::StateMachine>(), std::make_unique<flight::EventDetector>());
}

flight::Event runEvent(std::string id, std::string severity) {
  flight::Event e;
  e.ID = std::move(id);
  e.Kind = "gear";
  e.Severity = base::EnumOrText<flight::Severity>::FromText(severity);
  return e;
}

// A loop's ticket belongs to one flight: it is current while that flight is
// set, and stale once a new one begins or the flight ends.
TEST(FlightRunGeneration, ATicketIsCurrentOnlyForTheFlightItBegan) {
  FlightRun run;
  EXPECT_FALSE(run.CurrentLocked(run.GenerationLocked())) << "no machine or detector yet";

  const FlightRun::Ticket first = run.BeginLocked(base::Context::Background());
  EXPECT_EQ(first.generation, run.GenerationLocked());
  EXPECT_FALSE(run.CurrentLocked(first.generation)) << "begun but nothing installed";
  installFreshFlight(run);
  ASSERT_NE(run.MachineLocked(), nullptr);
  ASSERT_NE(run.DetectorLocked(), nullptr);
  EXPECT_TRUE(run.CurrentLocked(first.generation));
  EXPECT_FALSE(run.CurrentLocked(first.generation - 1));
  EXPECT_FALSE(run.CurrentLocked(first.generation + 1));

  // Either half missing is no flight.
  run.InstallLocked(std::make_unique<flight::StateMachine>(), nullptr);
  EXPECT_FALSE(run.CurrentLocked(first.generation)) << "no detector";
  run.InstallLocked(nullptr, std::make_unique<flight::EventDetector>());
  EXPECT_FALSE(run.CurrentLocked(first.generation)) << "no machine";
  installFreshFlight(run);

  // A new flight: the old loop's ticket is stale, whatever is installed.
  const FlightRun::Ticket second = run.BeginLocked(base::Context::Background());
  installFreshFlight(run);
  EXPECT_GT(second.generation, first.generation);
  EXPECT_TRUE(run.CurrentLocked(second.generation));
  EXPECT_FALSE(run.CurrentLocked(first.generation)) << "a stale loop";

  // The end: machine, detector and start time go, and the ticket is stale.
  run.SetStartedAtLocked(base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0));
  run.EndLocked();
  EXPECT_EQ(run.MachineLocked(), nullptr);
  EXPECT_EQ(run.DetectorLocked(), nullptr);
  EXPECT_TRUE(run.StartedAtLocked().IsZero());
  EXPECT_NE(run.GenerationLocked(), second.generation);
  installFreshFlight(run);
  EXPECT_FALSE(run.CurrentLocked(second.generation)) << "an ended flight's loop stays stale after a new install";
  EXPECT_TRUE(run.CurrentLocked(run.GenerationLocked()));

  // The next begin gives a generation no earlier ticket had.
  const FlightRun::Ticket third = run.BeginLocked(base::Context::Background());
  EXPECT_GT(third.generation, second.generation);
}

// The ticket's context is what the loop's cancel function ends; taking the
// function leaves no loop running.
TEST(FlightRunGeneration, TheTakenCancelEndsTheTicketsContextOnly) {
  FlightRun run;
  EXPECT_FALSE(run.LoopRunningLocked());
  EXPECT_FALSE(run.TakeLoopCancelLocked()) << "no loop, no cancel";

  const base::Context parent = base::Context::WithCancel(base::Context::Background());
  const FlightRun::Ticket first = run.BeginLocked(parent);
  EXPECT_TRUE(run.LoopRunningLocked());
  EXPECT_FALSE(first.ctx.Done());
  std::function<void()> cancel = run.TakeLoopCancelLocked();
  ASSERT_TRUE(cancel);
  EXPECT_FALSE(run.LoopRunningLocked()) << "taken";
  EXPECT_FALSE(run.TakeLoopCancelLocked()) << "taken once";
  EXPECT_FALSE(first.ctx.Done()) << "taking is not cancelling";
  cancel();
  EXPECT_TRUE(first.ctx.Done());
  EXPECT_FALSE(parent.Done()) << "the loop's own context, not its parent";

  // The next loop's cancel ends its own context, not the one before; and
  // the parent's end reaches the loop too.
  const FlightRun::Ticket second = run.BeginLocked(parent);
  EXPECT_FALSE(second.ctx.Done()) << "a fresh context";
  const FlightRun::Ticket third = run.BeginLocked(parent);
  run.TakeLoopCancelLocked()();
  EXPECT_TRUE(third.ctx.Done());
  EXPECT_FALSE(second.ctx.Done()) << "the replaced loop's cancel went with it";
  parent.Cancel();
  EXPECT_TRUE(second.ctx.Done()) << "below the parent";

  // Ending the flight leaves the loop's cancel for its stopper to take.
  run.BeginLocked(base::Context::Background());
  run.EndLocked();
  EXPECT_TRUE(run.LoopRunningLocked());
}

TEST(FlightRunActive, TheStatesThatCount) {
  struct Case {
    std::string name;
    bool loop;
    std::string session;
    flight::Phase phase;
    bool active;
  };
  const std::vector<Case> cases = {
      {"idle", false, "", flight::Phase::kIdle, false},
      {"canceled", false, "", flight::Phase::kCanceled, false},
      {"armed", false, "", flight::Phase::kArmed, true},
      {"review", false, "", flight::Phase::kReview, true},
      {"cruise", false, "", flight::Phase::kCruise, true},
      {"unset", false, "", flight::Phase::kUnset, true},
      {"idle with a session", false, "5e55-1", flight::Phase::kIdle, true},
      {"canceled with a session", false, "5e55-1", flight::Phase::kCanceled, true},
      {"idle with a loop", true, "", flight::Phase::kIdle, true},
      {"canceled with a loop", true, "", flight::Phase::kCanceled, true},
  };
  for (const Case& c : cases) {
    FlightRun run;
    if (c.loop) run.SetLoopCancelForTesting([] {});
    ViewState state;
    state.SessionUUID = c.session;
    state.Phase = c.phase;
    EXPECT_EQ(run.ActiveLocked(state), c.active) << c.name;
  }
}

// A recovered flight's left-out events count on until the next flight
// begins; the saved sample of a restored flight is taken once.
TEST(FlightRunRecovered, LeftOutCountsAndTheResumeSampleLastUntilTheNextBegin) {
  FlightRun run;
  const std::vector<flight::Event> events = {runEvent("e1", "warning"), runEvent("e2", "advisory"),
                                             runEvent("e3", "info")};
  const EventCounts own = run.EventCountsLocked(events);

  run.BeginLocked(base::Context::Background());
  run.SetRecoveredLeftOutLocked(EventCounts{.events = 10, .warnings = 3, .advisories = 2});
  const EventCounts counted = run.EventCountsLocked(events);
  EXPECT_EQ(counted.events, own.events + 10);
  EXPECT_EQ(counted.warnings, own.warnings + 3);
  EXPECT_EQ(counted.advisories, own.advisories + 2);
  const flight::Summary summary = run.CountedSummaryLocked(events, {});
  EXPECT_EQ(summary.EventCount, own.events + 10);

  flight::Telemetry saved;
  saved.AltitudeFeet = 12000;
  run.SetResumeFromLocked(saved);
  const std::optional<flight::Telemetry> taken = run.TakeResumeFromLocked();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->AltitudeFeet, 12000);
  EXPECT_FALSE(run.TakeResumeFromLocked()) << "taken by the first sample only";

  run.SetResumeFromLocked(saved);
  run.EndLocked();
  run.BeginLocked(base::Context::Background());
  const EventCounts fresh = run.EventCountsLocked(events);
  EXPECT_EQ(fresh.events, own.events);
  EXPECT_EQ(fresh.warnings, own.warnings);
  EXPECT_EQ(fresh.advisories, own.advisories);
  EXPECT_FALSE(run.TakeResumeFromLocked()) << "a new flight does not resume the old one's sample";
}

}  // namespace
}  // namespace desktop
