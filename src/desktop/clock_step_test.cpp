// The App against a wall clock that steps: the flight's durations reach the
// airline as if it had not, the step is journaled once with its size, the
// connection health keeps its spans and a bridge computer's clock set back
// does not stop the recording.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/app.h"
#include "desktop/error_journal.h"
#include "desktop/flight_test_util.h"
#include "desktop/health.h"
#include "fakes/bridge/fake_bridge.h"
#include "flight/state_machine.h"
#include "support/fake_clock.h"
#include "support/synthetic_flight.h"

namespace desktop::clocksteps {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

std::vector<std::string> clockStepCodes(const ViewState& s) {
  std::vector<std::string> out;
  for (const SafeFailure& f : s.Diagnostics.RecentFailures) {
    if (f.Code.starts_with("clock-")) out.push_back(f.Component + "/" + f.Code);
  }
  return out;
}

TEST(ClockStepCodeTest, NamesTheDirectionAndTheSize) {
  struct Case {
    base::Duration step;
    const char* code;
  };
  for (const Case& c : std::vector<Case>{{-1h, "clock-stepped-back-3600s"},
                                         {1h + 400ms, "clock-stepped-ahead-3600s"},
                                         {1500ms, "clock-stepped-ahead-2s"},
                                         {-1s, "clock-stepped-back-1s"},
                                         {base::Duration::min(), "clock-stepped-back-9223372037s"}}) {
    EXPECT_EQ(ClockStepCode(c.step), c.code);
    EXPECT_TRUE(ValidSafeFailure(base::Time::FromUnix(1), "simulator", ClockStepCode(c.step))) << c.code;
  }
}

// The synthetic flight at 1 Hz through the App, the wall clock stepped in
// the cruise (as a source stamping its samples with the clock would show
// it): the airline gets the times of the unstepped flight, and the journal
// one entry for the step.
TEST(ClockStepFlightTest, AStepInTheCruiseChangesNoTimeTheAirlineGets) {
  support::SyntheticFlightOptions options;
  options.samplesPerSecond = 1;
  options.artefacts = support::Artefacts::All();
  auto generated = support::GenerateSyntheticFlight(options);
  ASSERT_TRUE(generated);
  const std::vector<flight::Telemetry>& samples = generated->samples;
  // Well into the cruise.
  size_t stepAt = 0;
  {
    flight::StateMachine m;
    m.Arm();
    while (stepAt < samples.size() && m.Update(samples[stepAt]) != flight::Phase::kCruise) ++stepAt;
    stepAt += 60;
    ASSERT_LT(stepAt, samples.size());
  }

  struct Outcome {
    flight::Summary sent;
    std::vector<std::string> journaled;
  };
  const auto fly = [&](base::Duration step) -> std::optional<Outcome> {
    testing::FlightWorld w;
    w.sim->AdvanceOnRead(&w.world.clock, 1s);
    api::FlightOption f = testing::TestFlight();
    f.ArrivalLatitude = generated->known.destinationLatitude;
    f.ArrivalLongitude = generated->known.destinationLongitude;
    w.StartRecording(f);
    const int taken = w.sim->Consumed();
    for (size_t i = 0; i < stepAt; ++i) w.sim->Push(samples[i]);
    if (!Eventually([&] { return w.sim->Consumed() == taken + static_cast<int>(stepAt) && w.sim->Idle(); }, 60s)) {
      ADD_FAILURE() << "the loop did not take the samples before the step";
      return std::nullopt;
    }
    w.world.clock.StepWall(step);
    for (size_t i = stepAt; i < samples.size(); ++i) {
      flight::Telemetry t = samples[i];
      t.Timestamp = t.Timestamp.Add(step);
      w.sim->Push(t);
    }
    if (!Eventually([&] { return w.api->Finished().size() == 1 && w.sim->Closes() == 1; }, 60s)) {
      ADD_FAILURE() << "the flight did not finish: " << w.State().Status;
      return std::nullopt;
    }
    return Outcome{w.api->Finished()[0], clockStepCodes(w.State())};
  };

  const std::optional<Outcome> reference = fly(base::Duration::zero());
  ASSERT_TRUE(reference);
  EXPECT_EQ(reference->journaled, std::vector<std::string>{});
  ASSERT_GT(reference->sent.FlightSeconds, 0);
  ASSERT_GT(reference->sent.AirborneSeconds, 0);
  struct Case {
    base::Duration step;
    const char* code;
  };
  for (const Case& c : std::vector<Case>{{-1h, "simulator/clock-stepped-back-3600s"},
                                         {1h, "simulator/clock-stepped-ahead-3600s"}}) {
    SCOPED_TRACE(c.code);
    const std::optional<Outcome> stepped = fly(c.step);
    ASSERT_TRUE(stepped);
    EXPECT_EQ(stepped->sent.FlightSeconds, reference->sent.FlightSeconds);
    EXPECT_EQ(stepped->sent.AirborneSeconds, reference->sent.AirborneSeconds);
    EXPECT_EQ(stepped->sent.TaxiOutSeconds, reference->sent.TaxiOutSeconds);
    EXPECT_EQ(stepped->sent.TaxiInSeconds, reference->sent.TaxiInSeconds);
    EXPECT_EQ(stepped->sent.EventCount, reference->sent.EventCount);
    // The times shown and sent stay the wall clock's.
    EXPECT_EQ(stepped->sent.BlockInAt, reference->sent.BlockInAt.Add(c.step));
    // One entry for the step, not one per sample after it.
    EXPECT_EQ(stepped->journaled, std::vector<std::string>{c.code});
  }
}

// The bridge computer's clock set back an hour: its samples are new ones
// all the same, and the flight keeps recording them.
TEST(ClockStepFlightTest, ABridgeWhoseClockIsSetBackKeepsRecording) {
  auto started = fakes::FakeBridge::Start();
  ASSERT_TRUE(started) << started.error().Text();
  std::unique_ptr<fakes::FakeBridge> bridge = std::move(*started);
  testing::FlightWorld w("msfs");
  ASSERT_FALSE(
      w.app->SetRemoteSimulatorSettings({.Enabled = true, .Address = bridge->URL(), .PairingKey = bridge->Key()})
          .error);
  ASSERT_FALSE(w.app->StartFlight(testing::TestFlight(), "auto").error);
  const auto send = [&](base::Time at) {
    flight::Telemetry t = testing::ParkedSample(at);
    t.Simulator = "xplane";
    bridge->Publish(t, "xplane", "X-Plane");
  };
  // The simulator sends until the flight records.
  int second = 0;
  ASSERT_TRUE(Eventually([&] {
    send(testing::At(second++));
    return !w.State().SessionUUID.empty();
  }));
  const auto publish = [&](base::Time at) {
    send(at);
    return Eventually([&] { return w.State().Telemetry.Timestamp == at; });
  };
  ASSERT_TRUE(publish(testing::At(second + 10)));
  EXPECT_TRUE(publish(testing::At(second + 11).Add(-1h)));
  EXPECT_TRUE(publish(testing::At(second + 12).Add(-1h)));
}

const base::Time kNow = base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0);

// The offline and online spans of the connection health, with the wall
// clock stepped in the middle of each run.
TEST(ClockStepHealthTest, TheSpansOfTheRunsAreTheMonotonicClocks) {
  support::FakeClock clock(kNow);
  const auto now = [&] { return base::Moment(clock.Now(), clock.SteadyNow()); };
  const base::Error down = base::Error::New("connection refused");
  ConnectionHealth health;
  DiagnosticsState d;
  // Four failures over 60 s go offline, though the wall clock went back an
  // hour after the first.
  EXPECT_EQ(health.FailedLocked(d, down, now()), ConnectionHealth::Change::kNone);
  clock.StepWall(-1h);
  for (int i = 0; i < 2; ++i) {
    clock.Advance(20s);
    EXPECT_EQ(health.FailedLocked(d, down, now()), ConnectionHealth::Change::kNone);
  }
  clock.Advance(20s);
  EXPECT_EQ(health.FailedLocked(d, down, now()), ConnectionHealth::Change::kWentOffline);
  EXPECT_TRUE(d.Offline);
  // Two successes 1 s apart are not yet online, though the wall clock went
  // an hour ahead between them; 8 s after the first they are.
  EXPECT_EQ(health.SucceededLocked(d, now()), ConnectionHealth::Change::kNone);
  clock.StepWall(1h);
  clock.Advance(1s);
  EXPECT_EQ(health.SucceededLocked(d, now()), ConnectionHealth::Change::kNone);
  EXPECT_TRUE(d.Offline);
  clock.Advance(7s);
  EXPECT_EQ(health.SucceededLocked(d, now()), ConnectionHealth::Change::kRestored);
  EXPECT_FALSE(d.Offline);
  EXPECT_EQ(d.LastConnectionRestored, clock.Now()) << "the times shown stay the wall clock's";
}

}  // namespace
}  // namespace desktop::clocksteps
