// The tracker stopped at the worst moments of a flight (killed, or stopped
// as the system stops it), then started again, signed in, recovered and
// filed: whatever the moment, the airline ends up with one session, every
// event of the same flight flown without a stop, a summary that counts what
// it stored, and one report.
//
// Each row of the table is one stop; a row names the driver's point (see
// flight_driver.cpp), the signal and the airline faults in force until the
// stop.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "fake-airline/fake_airline.h"
#include "flight_checks.h"
#include "rig.h"
#include "support/synthetic_flight.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using desktop::StateResult;
using desktop::ViewState;
using fakeairline::FaultRule;
using fakeairline::FaultStep;

struct StopPoint {
  std::string name{};
  std::string point{};  // where the driver stops
  int signal = SIGKILL;
  std::vector<FaultRule> faults{};  // in force until the stop
};

std::ostream& operator<<(std::ostream& out, const StopPoint& p) { return out << p.name; }

// An event as the pilot reads it: what happened, not when or under which id.
using EventText = std::pair<std::string, std::string>;  // kind, message

support::SyntheticFlight syntheticFlight() {
  support::SyntheticFlightOptions o;
  o.samplesPerSecond = 1;
  o.simulator = "xplane";
  auto generated = support::GenerateSyntheticFlight(o);
  EXPECT_TRUE(generated) << generated.error().Text();
  return generated ? std::move(*generated) : support::SyntheticFlight{};
}

std::string failureText(const StateResult& r) { return r.error ? r.error->Text() + " / " + r.state.Status : ""; }

api::FlightOption takeTheBid(Rig& rig) {
  const fakeairline::PilotAccount pilot;
  StateResult r = rig.App().Login(pilot.login, pilot.password, false);
  EXPECT_FALSE(r.error) << failureText(r);
  r = rig.App().LoadBids();
  for (const api::FlightOption& f : r.state.Flights) {
    if (f.Departure == "EDDF" && f.Arrival == "EDDM" && !f.AircraftID.empty()) return f;
  }
  ADD_FAILURE() << "no bid from EDDF to EDDM";
  return {};
}

// The events of the same flight flown from the gate to the report without a
// stop (once per test program).
const std::multiset<EventText>& referenceEvents() {
  static const std::multiset<EventText> events = [] {
    std::multiset<EventText> out;
    fakeairline::FakeAirline airline;
    EXPECT_TRUE(airline.Start());
    support::TempDir data("reference");
    RigOptions o;
    o.baseURL = airline.BaseURL();
    o.dataHome = data.Path();
    o.samples = syntheticFlight().samples;
    auto rig = Rig::Start(o);
    EXPECT_TRUE(rig);
    if (!rig) return out;
    EXPECT_FALSE((*rig)->App().StartFlight(takeTheBid(**rig), "xplane").error);
    EXPECT_TRUE((*rig)->WaitForSubscription());
    EXPECT_TRUE((*rig)->Feed());
    EXPECT_TRUE((*rig)->FlyUntil([](const ViewState& s) { return s.Phase == flight::Phase::kReview; }));
    for (const flight::Event& e : (*rig)->App().GetState().Events) out.emplace(e.Kind, e.Message);
    return out;
  }();
  return events;
}

class StoppedFlight : public ::testing::TestWithParam<StopPoint> {
 protected:
  void SetUp() override { ASSERT_TRUE(airline_.Start()); }

  // Runs the driver to the row's point and stops it; the index of the next
  // sample of the flight.
  size_t flyAndStop(const StopPoint& p) {
    for (const FaultRule& f : p.faults) airline_.AddFault(f);
    const fs::path ready = data_.Path() / "ready";
    auto pid = base::SpawnDetached(FLIGHT_DRIVER,
                                   {FLIGHT_DRIVER, airline_.BaseURL(), data_.Path().string(), ready.string(), p.point});
    EXPECT_TRUE(pid) << pid.error().Text();
    if (!pid) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(ready)) {
      if (!base::ProcessAlive(*pid) || std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the driver did not reach " << p.point;
        ::kill(*pid, SIGKILL);
        (void)base::WaitForExit(*pid, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)));
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(::kill(*pid, p.signal), 0);
    EXPECT_TRUE(base::WaitForExit(*pid, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20))))
        << "the driver did not end";
    airline_.ClearFaults();
    return std::stoul(base::ReadFileCapped(ready, 64));
  }

  fakeairline::FakeAirline airline_;
  support::TempDir data_{"stopped"};
};

TEST_P(StoppedFlight, IsRecoveredIntoItsSessionAndFiledWithEveryEventOnce) {
  const StopPoint& p = GetParam();
  const std::multiset<EventText>& reference = referenceEvents();
  ASSERT_FALSE(reference.empty());
  const size_t next = flyAndStop(p);
  ASSERT_GT(next, 0u);
  ASSERT_EQ(airline_.Sessions().size(), 1u);
  const std::string session = airline_.Sessions()[0].uuid;

  // Started again: the same pilot signs in and takes the flight up.
  RigOptions o;
  o.baseURL = airline_.BaseURL();
  o.dataHome = data_.Path();
  o.samples = syntheticFlight().samples;
  o.firstSample = next;
  auto rig = Rig::Start(o);
  ASSERT_TRUE(rig) << rig.error().Text();
  Rig& r = **rig;
  const fakeairline::PilotAccount pilot;
  StateResult signedIn = r.App().Login(pilot.login, pilot.password, false);
  ASSERT_FALSE(signedIn.error) << failureText(signedIn);
  ASSERT_TRUE(signedIn.state.Recovery) << "no flight offered";
  EXPECT_EQ(signedIn.state.Recovery->SessionUUID, session) << "the offer must carry the open session";
  StateResult recovered = r.App().RecoverFlight();
  ASSERT_FALSE(recovered.error) << failureText(recovered);
  if (recovered.state.Phase != flight::Phase::kReview) {
    ASSERT_TRUE(r.WaitForSubscription());
    ASSERT_TRUE(r.Feed());
    auto fed = r.FlyUntil([](const ViewState& s) { return s.Phase == flight::Phase::kReview; });
    ASSERT_TRUE(fed) << fed.error().Text() << " / " << r.App().GetState().Status;
    ASSERT_TRUE(r.WaitForState([](const ViewState& s) { return base::StartsWith(s.Status, "Flight complete"); }))
        << r.App().GetState().Status;
  }
  StateResult filed = r.App().SubmitPIREP("");
  ASSERT_FALSE(filed.error) << failureText(filed);

  const auto sessions = airline_.Sessions();
  ASSERT_EQ(sessions.size(), 1u) << "no second session";
  EXPECT_EQ(sessions[0].status, "submitted");
  // An upload whose answer was cut is sent again: the same id twice counts
  // once.
  std::map<std::string, EventText> stored;
  for (const ReceivedEvent& e : Events(sessions[0])) stored.emplace(e.id, EventText{e.kind, e.message});
  std::multiset<EventText> storedTexts;
  for (const auto& [id, text] : stored) storedTexts.insert(text);
  std::vector<EventText> missing, extra;
  std::ranges::set_difference(reference, storedTexts, std::back_inserter(missing));
  std::ranges::set_difference(storedTexts, reference, std::back_inserter(extra));
  for (const EventText& e : missing) ADD_FAILURE() << "lost: " << e.first << " \"" << e.second << "\"";
  for (const EventText& e : extra) ADD_FAILURE() << "not in the flight: " << e.first << " \"" << e.second << "\"";
  ASSERT_TRUE(sessions[0].summaryJSON);
  auto summary = base::json::Parse(*sessions[0].summaryJSON);
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["event_count"], static_cast<int64_t>(stored.size())) << "the summary counts what was stored";
  ExpectOneFinishBeforeThePIREP(airline_, session);
}

// Every event upload stored, and its answer cut off halfway.
FaultRule cutEventAnswers() {
  return FaultRule{.method = "POST", .route = "/sessions/*/events", .steps = {FaultStep::Truncate()}, .repeat = true};
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, StoppedFlight,
    ::testing::Values(StopPoint{.name = "ArmedWithTheSessionJustOpened", .point = "armed"},
                      StopPoint{.name = "RightAfterAnEvent", .point = "events:5"},
                      StopPoint{.name = "DuringAnEventFlushWhoseAnswerIsCut", .point = "events:7",
                                .faults = {cutEventAnswers()}},
                      StopPoint{.name = "InTheCruise", .point = "cruise:40"},
                      StopPoint{.name = "JustAfterTouchdown", .point = "touchdown"},
                      StopPoint{.name = "InReview", .point = "review"},
                      // The gear comes down in the approach, a few seconds before the stop.
                      StopPoint{.name = "NormalStopInTheApproach", .point = "events:8+4", .signal = SIGTERM}),
    [](const ::testing::TestParamInfo<StopPoint>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
