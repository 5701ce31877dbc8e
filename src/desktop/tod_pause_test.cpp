/*
 * Checks the top of descent pause in two halves: the decision taken for a sample, and what follows
 * when the pause succeeds, fails, is unsupported or comes too late. A table drives the decision on
 * a fresh TODPause. The execution tests run check and pause in turn through PauseFixture, whose
 * flight keeps state and throttle between calls and records warnings, queued events and uploads. A
 * fake clock, shared by the check and the retry time, lets the waits pass at once.
 */
#include "desktop/tod_pause.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/dependencies.h"
#include "desktop/tod_test_util.h"
#include "support/fake_clock.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using testing::CruisingSouthOfTOD;

// One check of a fresh pause, on a state planned as PlanTODForEGLL leaves it.
bool shouldPause(ViewState& state, const flight::Telemetry& sample, flight::Phase phase = flight::Phase::kCruise) {
  // A new TODPause carries no throttle for the planned session, so the time passed in has no
  // effect on the result.
  TODPause pause;
  return pause.ShouldPauseLocked(state, phase, sample, std::chrono::steady_clock::time_point{});
}

// The rows sit on either side of the limits, such as 1.4 and 1.6 NM around the 1.5 NM minimum.
// Rows that test another condition stay well inside the lead, so the distance cannot be the reason
// for their false.
TEST(ShouldPauseAtTODTest, Conditions) {
  struct Case {
    const char* name;
    double lead;
    flight::Telemetry sample;
    flight::Phase phase;
    // Runs on the state after it is planned, so a row can undo one part of the plan's setup.
    std::function<void(ViewState&)> adjust;
    bool want;
  };
  // Gives a sample that would pause but for the one thing that change alters.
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

// Only the plan's destination changes, so the false must come from comparing it with the selected
// arrival. The sample is 1 NM from the point, inside the lead of 20 NM.
TEST(ShouldPauseAtTODTest, ThePlanOfAnotherFlightMakesThePointUnavailable) {
  ViewState s;
  testing::PlanTODForEGLL(s, 20);
  s.SimBrief.Destination = "LFPG";
  EXPECT_FALSE(shouldPause(s, CruisingSouthOfTOD(1)));
  const PauseAtTODState& tod = s.PauseAtTOD;
  EXPECT_FALSE(tod.Available);
  EXPECT_FALSE(tod.Armed);
  // Zero shows that the check stopped before measuring; the sample itself would have given about 1
  // NM.
  EXPECT_EQ(tod.DistanceNM, 0);
}


// A source without pause control; it is never read.
class Unpausable : public sim::Connector {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Status Connect(const base::Context&) override { return base::Ok(); }
  std::string Name() const override { return "Unpausable"; }
  base::Result<flight::Telemetry> Read(const base::Context&) override { return base::Fail("not read here"); }
};

// Adds pause control to the connector above, which sends ExecuteTODPause past its unsupported
// branch.
class Pausable final : public Unpausable, public sim::Pauser {
 public:
  // What SetPaused answers; a test sets a failure here before it runs the pause.
  base::Status pause = base::Ok();
  base::Status SetPaused(const base::Context& ctx, bool paused) override {
    EXPECT_TRUE(paused);
    const auto left = ctx.Remaining();
    // The request must carry the 4 s limit of kPauseTimeout; the lower bound allows up to a second
    // to have gone by already.
    EXPECT_TRUE(left && *left <= 4s && *left > 3s);
    // Counted before the answer is given, so failed attempts count too.
    pauses++;
    return pause;
  }
  int pauses = 0;
};

// The flight a pause belongs to, held by the test: its state and pause, and
// what the pause asked of it.
class FakeFlight final : public TODPauseFlight {
 public:
  // Open to the tests, which change the session between calls to end a flight or start another.
  ViewState state;
  TODPause pause;
  // Cleared, the flight has ended (cancelled) while the pause was under way.
  bool current = true;
  std::vector<std::pair<std::string, std::string>> warnings;  // title, text
  std::vector<std::string> uploads;                         // sessions
  std::vector<std::pair<std::string, flight::Event>> queued;  // session, event

  // Runs change directly and without a lock, as the tests call it from one thread. When the flight
  // is not current, state and throttle stay untouched.
  bool ChangeIfCurrent(std::string_view session,
                       const std::function<void(ViewState&, TODPause&)>& change) override {
    if (!currentFor(session)) return false;
    change(state, pause);
    return true;
  }
  bool QueueEventIfCurrent(std::string_view session, const flight::Event& event) override {
    if (!currentFor(session)) return false;
    queued.emplace_back(std::string(session), event);
    return true;
  }
  // Keeps the warning in either case but an upload only when a session is named, so the tests can
  // tell a plain notification from one that also sends events.
  void WarnLater(std::string title, std::string text, std::string uploadFor) override {
    warnings.emplace_back(std::move(title), std::move(text));
    if (!uploadFor.empty()) uploads.push_back(std::move(uploadFor));
  }

 private:
  // Both must hold: clearing the flag ends the flight, and a different session in the state means
  // another flight has taken over.
  bool currentFor(std::string_view session) const { return current && state.SessionUUID == session; }
};

// A flight of session-1 planned as PlanTODForEGLL leaves it, paused as the
// flight loop pauses it, with the App's retry wait.
struct PauseFixture {
  explicit PauseFixture(double lead) { testing::PlanTODForEGLL(flight.state, lead); }

  bool shouldPause(const flight::Telemetry& t, flight::Phase phase = flight::Phase::kCruise) {
    // Reads the same clock that execute hands on, so advancing it moves the check towards the
    // retry time noted by a failure.
    return flight.pause.ShouldPauseLocked(flight.state, phase, t, clock.SteadyNow());
  }
  void execute(sim::Connector& source, const flight::Telemetry& t) {
    // The session is fixed, as it would be for a pause already under way: a test can change the
    // state's session and the call still speaks for session-1.
    ExecuteTODPause(base::Context::Background(), source, flight, clock, Timings{}.todPauseRetry,
                    flight::Phase::kCruise, "session-1", t);
  }

  support::FakeClock clock;
  FakeFlight flight;
};

using Warnings = std::vector<std::pair<std::string, std::string>>;

TEST(ExecuteTODPauseTest, PausesOnceAndQueuesTheEventForTheSession) {
  PauseFixture f(20);
  Pausable source;
  const flight::Telemetry sample = CruisingSouthOfTOD(12.34);
  ASSERT_TRUE(f.shouldPause(sample));
  f.execute(source, sample);

  EXPECT_EQ(source.pauses, 1);
  // A reference, so it shows the state as it is after later calls too.
  const ViewState& s = f.flight.state;
  EXPECT_TRUE(s.PauseAtTOD.Triggered);
  EXPECT_FALSE(s.PauseAtTOD.Armed);
  // The sample's own time is kept, not the clock's.
  EXPECT_EQ(s.PauseAtTOD.TriggeredAt, sample.Timestamp);
  EXPECT_EQ(s.StatusLevel, StatusLevel::kWarning);
  EXPECT_EQ(s.Status,
            "Simulator paused at SimBrief Top of Descent (12.3 NM from T/D). Resume in the simulator when ready.");
  const std::string text =
      "Simulator paused automatically at SimBrief Top of Descent (12.3 NM from T/D, 20.0 NM lead configured). "
      "Resume in the simulator when ready.";
  EXPECT_EQ(f.flight.warnings, (Warnings{{"Top of Descent reached", text}}));
  // The event goes to the session's queue and out, not into the state's list.
  EXPECT_TRUE(s.Events.empty());
  ASSERT_EQ(f.flight.queued.size(), 1u);
  EXPECT_EQ(f.flight.queued[0].first, "session-1");
  EXPECT_EQ(f.flight.queued[0].second.Phase.Text(), "cruise");
  // The event and the notification carry the same text, while the status line above is worded
  // differently and leaves out the lead.
  EXPECT_EQ(f.flight.queued[0].second.Message, text);
  EXPECT_EQ(f.flight.uploads, std::vector<std::string>{"session-1"});

  // Later samples near the point do not pause again.
  EXPECT_FALSE(f.shouldPause(CruisingSouthOfTOD(1)));
}

// Fails twice, 30 s apart, to show that the wait holds back the attempts and that the second
// failure brings no second warning.
TEST(ExecuteTODPauseTest, AFailedPauseIsRetriedAfterAWaitAndNotifiedOnce) {
  PauseFixture f(5);
  Pausable source;
  source.pause = base::Fail("simulator busy");
  const flight::Telemetry sample = CruisingSouthOfTOD(2);

  ASSERT_TRUE(f.shouldPause(sample));
  f.execute(source, sample);
  const ViewState& s = f.flight.state;
  EXPECT_FALSE(s.PauseAtTOD.Triggered);
  // The failure disarms the pause; the next check arms it again, even while the wait still holds.
  EXPECT_FALSE(s.PauseAtTOD.Armed);
  EXPECT_EQ(s.PauseAtTOD.LastError, "simulator busy");
  EXPECT_EQ(s.Status, "Top of Descent reached, but automatic pause failed: simulator busy");

  // The samples of the next 30 s do not try again; then one does.
  f.clock.Advance(base::Duration(29s));
  // One second short of the retry time, the same sample is refused.
  EXPECT_FALSE(f.shouldPause(sample));
  f.clock.Advance(base::Duration(1s));
  // At exactly 30 s the time is no longer before retryAt, so the check says yes.
  ASSERT_TRUE(f.shouldPause(sample));
  f.execute(source, sample);
  EXPECT_EQ(source.pauses, 2);

  // Two attempts failed, yet one warning is listed: NoteFailedLocked returned true for the first
  // alone.
  EXPECT_EQ(f.flight.warnings, (Warnings{{"Top of Descent pause failed", "simulator busy"}}));
  // An event is queued and uploaded only for a pause that was done.
  EXPECT_TRUE(f.flight.queued.empty());
  EXPECT_TRUE(f.flight.uploads.empty());
}

// Shows that the unsupported note lasts as long as the session and ends with it.
TEST(ExecuteTODPauseTest, ASourceWithoutPauseControlIsAskedOnce) {
  PauseFixture f(5);
  Unpausable source;
  const flight::Telemetry sample = CruisingSouthOfTOD(2);
  ASSERT_TRUE(f.shouldPause(sample));
  f.execute(source, sample);
  ViewState& s = f.flight.state;
  EXPECT_EQ(s.PauseAtTOD.LastError, "The active simulator connector cannot pause the simulator.");
  EXPECT_EQ(s.Status, "Top of Descent reached, but this simulator connector does not support automatic pause.");
  EXPECT_EQ(s.StatusLevel, StatusLevel::kWarning);

  // Five minutes is far past the 30 s retry wait, so a refusal now cannot come from that wait.
  f.clock.Advance(base::Duration(std::chrono::minutes(5)));
  EXPECT_FALSE(f.shouldPause(sample));
  EXPECT_FALSE(s.PauseAtTOD.Armed);

  // The next flight's session starts afresh.
  s.SessionUUID = "session-2";
  // The throttle still holds the note for session-1, but its session no longer matches the state's
  // and the note is passed over.
  EXPECT_TRUE(f.shouldPause(sample));

  EXPECT_EQ(f.flight.warnings,
            (Warnings{{"Top of Descent reached", "Norvane ACARS could not pause this simulator automatically."}}));
}

// Takes the three outcomes of ExecuteTODPause in turn and expects none of them to leave a mark on
// a flight that has ended.
TEST(ExecuteTODPauseTest, AFlightCancelledDuringThePauseIsLeftAlone) {
  struct Case {
    const char* name;
    bool pausable;
    base::Status pause;
  };
  // The status of the last row is not used, as that row runs with the connector that has no pause
  // control.
  const Case cases[] = {
      {"paused", true, base::Ok()},
      {"pause failed", true, base::Fail("simulator busy")},
      {"no pause control", false, base::Ok()},
  };
  for (const Case& c : cases) {
    PauseFixture f(5);
    Pausable pausable;
    pausable.pause = c.pause;
    Unpausable unpausable;
    const flight::Telemetry sample = CruisingSouthOfTOD(2);
    ASSERT_TRUE(f.shouldPause(sample)) << c.name;
    // The flight ends while the pause request is under way.
    f.flight.state.SessionUUID.clear();
    f.flight.current = false;
    // Taken after the check, so it holds the armed flag and distance that the check set; the pause
    // must not change even these.
    const PauseAtTODState before = f.flight.state.PauseAtTOD;
    f.execute(c.pausable ? static_cast<sim::Connector&>(pausable) : unpausable, sample);
    const ViewState& s = f.flight.state;
    EXPECT_FALSE(s.PauseAtTOD.Triggered) << c.name;
    // Compares the whole block, so a cleared armed flag or a new LastError would show up as well.
    EXPECT_EQ(s.PauseAtTOD, before) << c.name;
    EXPECT_EQ(s.Status, "") << c.name;
    EXPECT_TRUE(f.flight.queued.empty()) << c.name;
    EXPECT_TRUE(f.flight.uploads.empty()) << c.name;
    // Covers the success, failure and unsupported warnings, each of which is sent only after
    // ChangeIfCurrent has returned true.
    EXPECT_TRUE(f.flight.warnings.empty()) << c.name;
  }
}

}  // namespace
}  // namespace desktop
