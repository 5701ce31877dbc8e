// A whole flight against the development airline with the tracker's wall
// clock stepped in the cruise, through the real X-Plane source and the real
// web service client: the times the airline gets are those of the same
// flight with the clock left alone, and the step is journaled once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "desktop/app.h"
#include "desktop/error_journal.h"
#include "fake-airline/fake_airline.h"
#include "rig.h"
#include "support/synthetic_flight.h"
#include "support/temp_dir.h"

namespace e2e::clocksteps {
namespace {

using desktop::ViewState;

struct Filed {
  int64_t flightSeconds = 0;
  int64_t airborneSeconds = 0;
  int64_t taxiOutSeconds = 0;
  int64_t taxiInSeconds = 0;
  std::vector<std::string> journaled;  // the clock's entries, "component/code"
};

// Flies the synthetic flight from the gate to the report, with the wall
// clock stepped 60 samples into the cruise. With restart, the tracker is
// closed 30 samples after the step and a new one (its clock still stepped)
// takes the flight up from its recovery file.
std::optional<Filed> fly(const support::SyntheticFlight& flight, base::Duration step, bool restart = false) {
  fakeairline::FakeAirline airline;
  if (!airline.Start()) {
    ADD_FAILURE() << "the airline did not start";
    return std::nullopt;
  }
  support::TempDir data("e2e-clock");
  RigOptions o;
  o.baseURL = airline.BaseURL();
  o.dataHome = data.Path();
  o.samples = flight.samples;
  auto started = Rig::Start(o);
  if (!started) {
    ADD_FAILURE() << started.error().Text();
    return std::nullopt;
  }
  std::unique_ptr<Rig> first = std::move(*started);
  Rig* rigp = first.get();

  const fakeairline::PilotAccount pilot;
  desktop::StateResult r = rigp->App().Login(pilot.login, pilot.password, false);
  EXPECT_FALSE(r.error);
  r = rigp->App().LoadBids();
  std::optional<api::FlightOption> bid;
  for (const api::FlightOption& f : r.state.Flights) {
    if (f.Departure == "EDDF" && f.Arrival == "EDDM" && !f.AircraftID.empty()) bid = f;
  }
  if (!bid) {
    ADD_FAILURE() << "no bid from EDDF to EDDM";
    return std::nullopt;
  }
  r = rigp->App().StartFlight(*bid, "xplane");
  EXPECT_FALSE(r.error) << (r.error ? r.error->Text() : "");
  EXPECT_TRUE(rigp->WaitForSubscription());
  EXPECT_TRUE(rigp->Feed());  // the X-Plane check's sample
  const auto inPhase = [](flight::Phase phase) {
    return [phase](const ViewState& s) { return s.Phase == phase; };
  };
  auto fed = rigp->FlyUntil(inPhase(flight::Phase::kCruise));
  if (!fed) {
    ADD_FAILURE() << fed.error().Text();
    return std::nullopt;
  }
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(rigp->Feed());
  rigp->StepWallClock(step);
  std::unique_ptr<Rig> second;
  if (restart) {
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(rigp->Feed());
    o.firstSample = rigp->Next();
    o.wallClockOffset = step;
    first.reset();  // closed: the record is written as the flight stands
    auto again = Rig::Start(o);
    if (!again) {
      ADD_FAILURE() << again.error().Text();
      return std::nullopt;
    }
    second = std::move(*again);
    rigp = second.get();
    r = rigp->App().Login(pilot.login, pilot.password, false);
    EXPECT_TRUE(r.state.Recovery) << "no flight offered";
    r = rigp->App().RecoverFlight();
    EXPECT_FALSE(r.error) << (r.error ? r.error->Text() : "");
    EXPECT_TRUE(rigp->WaitForSubscription());
    EXPECT_TRUE(rigp->Feed());  // the X-Plane check's sample
  }
  fed = rigp->FlyUntil(inPhase(flight::Phase::kReview));
  if (!fed) {
    ADD_FAILURE() << fed.error().Text() << " / " << rigp->App().GetState().Status;
    return std::nullopt;
  }
  EXPECT_TRUE(rigp->WaitForState([](const ViewState& s) { return base::StartsWith(s.Status, "Flight complete"); }))
      << rigp->App().GetState().Status;
  r = rigp->App().SubmitPIREP("");
  EXPECT_FALSE(r.error) << (r.error ? r.error->Text() : "");

  const auto sessions = airline.Sessions();
  if (sessions.size() != 1 || !sessions[0].summaryJSON) {
    ADD_FAILURE() << "no summary filed";
    return std::nullopt;
  }
  auto summary = base::json::Parse(*sessions[0].summaryJSON);
  if (!summary) {
    ADD_FAILURE() << "the summary is no JSON";
    return std::nullopt;
  }
  Filed filed{.flightSeconds = (*summary)["flight_seconds"].get<int64_t>(),
              .airborneSeconds = (*summary)["airborne_seconds"].get<int64_t>(),
              .taxiOutSeconds = (*summary)["taxi_out_seconds"].get<int64_t>(),
              .taxiInSeconds = (*summary)["taxi_in_seconds"].get<int64_t>(),
              .journaled = {}};
  for (const desktop::SafeFailure& f : rigp->App().GetState().Diagnostics.RecentFailures) {
    if (f.Code.starts_with("clock-")) filed.journaled.push_back(f.Component + "/" + f.Code);
  }
  return filed;
}

// The synthetic flight at 1 Hz from X-Plane, and what it files with the
// clock left alone.
struct Reference {
  support::SyntheticFlight flight;
  Filed filed;
};

std::optional<Reference> reference() {
  support::SyntheticFlightOptions options;
  options.samplesPerSecond = 1;
  options.simulator = "xplane";
  auto flight = support::GenerateSyntheticFlight(options);
  if (!flight) {
    ADD_FAILURE() << flight.error().Text();
    return std::nullopt;
  }
  std::optional<Filed> filed = fly(*flight, base::Duration::zero());
  if (!filed) return std::nullopt;
  EXPECT_GT(filed->flightSeconds, 0);
  EXPECT_GT(filed->airborneSeconds, 0);
  EXPECT_EQ(filed->journaled, std::vector<std::string>{});
  return Reference{std::move(*flight), std::move(*filed)};
}

void expectSameTimes(const Filed& got, const Filed& want) {
  EXPECT_EQ(got.flightSeconds, want.flightSeconds);
  EXPECT_EQ(got.airborneSeconds, want.airborneSeconds);
  EXPECT_EQ(got.taxiOutSeconds, want.taxiOutSeconds);
  EXPECT_EQ(got.taxiInSeconds, want.taxiInSeconds);
}

TEST(ClockStepFlight, TheAirlineGetsTheTimesOfTheFlightWhateverTheWallClockDid) {
  const std::optional<Reference> ref = reference();
  ASSERT_TRUE(ref);
  struct Case {
    base::Duration step;
    const char* code;
  };
  for (const Case& c : std::vector<Case>{{std::chrono::hours(-1), "simulator/clock-stepped-back-3600s"},
                                         {std::chrono::hours(1), "simulator/clock-stepped-ahead-3600s"}}) {
    SCOPED_TRACE(c.code);
    const std::optional<Filed> stepped = fly(ref->flight, c.step);
    ASSERT_TRUE(stepped);
    expectSameTimes(*stepped, ref->filed);
    EXPECT_EQ(stepped->journaled, std::vector<std::string>{c.code});
  }
}

// The same with the tracker closed after the step and the flight taken up by
// a new one: the record carries how long the flight had run, so the new
// tracker, whose monotonic clock starts anew, files the same times.
TEST(ClockStepFlight, AFlightTakenUpAfterARestartKeepsItsTimes) {
  const std::optional<Reference> ref = reference();
  ASSERT_TRUE(ref);
  for (const base::Duration step : {base::Duration::zero(), base::Duration(std::chrono::hours(-1)),
                                    base::Duration(std::chrono::hours(1))}) {
    SCOPED_TRACE(step.count());
    const std::optional<Filed> stepped = fly(ref->flight, step, true);
    ASSERT_TRUE(stepped);
    expectSameTimes(*stepped, ref->filed);
    // The journal outlives the restart.
    const std::vector<std::string> journaled =
        step == base::Duration::zero() ? std::vector<std::string>{}
                                       : std::vector<std::string>{"simulator/" + desktop::ClockStepCode(step)};
    EXPECT_EQ(stepped->journaled, journaled);
  }
}

}  // namespace
}  // namespace e2e::clocksteps
