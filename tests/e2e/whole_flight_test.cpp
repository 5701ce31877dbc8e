// Whole flights tracked headless, end to end: sign-in, a bid, the flight
// from the gate to post-flight review through the real X-Plane source and
// the real web service client, and the report, against the development
// airline, with the uploads and the simulator failing in the ways pilots
// meet.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "desktop/app.h"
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

std::string describe(const StateResult& r) { return r.error ? r.error->Text() + " / " + r.state.Status : ""; }

bool inPhase(const ViewState& s, std::string_view phase) { return s.Phase == phase; }

class WholeFlight : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(airline_.Start());
    support::SyntheticFlightOptions o;
    o.samplesPerSecond = 1;
    o.simulator = "xplane";
    auto generated = support::GenerateSyntheticFlight(o);
    ASSERT_TRUE(generated) << generated.error().Text();
    flight_ = std::move(*generated);
  }

  RigOptions Options() const {
    RigOptions o;
    o.baseURL = airline_.BaseURL();
    o.dataHome = data_.path();
    o.samples = flight_.samples;
    return o;
  }
  std::unique_ptr<Rig> NewRig(RigOptions o) {
    auto rig = Rig::Start(std::move(o));
    EXPECT_TRUE(rig) << rig.error().Text();
    return rig ? std::move(*rig) : nullptr;
  }

  // Signs in and gives the bid of the synthetic flight (Frankfurt to Munich).
  api::FlightOption SignInAndTakeTheBid(Rig& rig) {
    const fakeairline::PilotAccount pilot;
    StateResult r = rig.app().Login(pilot.login, pilot.password, false);
    EXPECT_FALSE(r.error) << describe(r);
    r = rig.app().LoadBids();
    EXPECT_FALSE(r.error) << describe(r);
    for (const api::FlightOption& f : r.state.Flights) {
      if (f.Departure == "EDDF" && f.Arrival == "EDDM" && !f.AircraftID.empty()) return f;
    }
    ADD_FAILURE() << "no bid from EDDF to EDDM";
    return {};
  }

  // Starts the flight and plays samples until its session is open.
  std::string StartAndConnect(Rig& rig, const api::FlightOption& bid) {
    StateResult r = rig.app().StartFlight(bid, "xplane");
    EXPECT_FALSE(r.error) << describe(r);
    EXPECT_EQ(r.state.Phase, "armed");
    EXPECT_TRUE(rig.WaitForSubscription());
    // The first sample is the X-Plane check's; the session opens after it.
    EXPECT_TRUE(rig.Feed());
    EXPECT_TRUE(rig.WaitForState([](const ViewState& s) { return !s.SessionUUID.empty(); }));
    return rig.app().GetState().SessionUUID;
  }

  // Plays the flight until review and waits for its final sync to end.
  void FlyToReview(Rig& rig) {
    auto fed = rig.FlyUntil([](const ViewState& s) { return inPhase(s, "review"); });
    ASSERT_TRUE(fed) << fed.error().Text() << " / " << rig.app().GetState().Status;
    ASSERT_TRUE(rig.WaitForState([](const ViewState& s) { return base::StartsWith(s.Status, "Flight complete"); }))
        << rig.app().GetState().Status;
  }

  // Both queue files, once written, hold "[]".
  void ExpectQueueFilesEmpty(Rig& rig) {
    rig.app().eventOutbox->WaitWrittenForTesting();
    rig.app().telemetryOutbox->WaitWrittenForTesting();
    EXPECT_EQ(base::ReadFileCapped(rig.OfflineFile("pending-events.json"), 1 << 20), "[]");
    EXPECT_EQ(base::ReadFileCapped(rig.OfflineFile("pending-telemetry.json"), 1 << 20), "[]");
  }

  // Every upload of the sessions dropped without an answer, until cleared.
  void DropUploads() {
    for (const char* route : {"/sessions/*/telemetry", "/sessions/*/events", "/sessions/*/finish"}) {
      airline_.AddFault(FaultRule{.method = "POST", .route = route, .steps = {FaultStep::Drop()}, .repeat = true});
    }
  }

  fakeairline::FakeAirline airline_;
  support::SyntheticFlight flight_;
  support::TempDir data_{"e2e"};
};

TEST_F(WholeFlight, GateToGateThenPIREP) {
  auto rig = NewRig(Options());
  ASSERT_TRUE(rig);
  const api::FlightOption bid = SignInAndTakeTheBid(*rig);
  const std::string session = StartAndConnect(*rig, bid);
  ASSERT_FALSE(session.empty());

  ASSERT_TRUE(rig->FlyUntil([](const ViewState& s) { return inPhase(s, "cruise"); }));
  EXPECT_TRUE(fs::exists(rig->OfflineFile("flight-recovery.json"))) << "a recovery file during the flight";
  FlyToReview(*rig);
  EXPECT_EQ(rig->app().GetState().StatusLevel, "success") << rig->app().GetState().Status;

  StateResult r = rig->app().SubmitPIREP("Smooth flight.");
  ASSERT_FALSE(r.error) << describe(r);
  EXPECT_EQ(r.state.Phase, "idle");
  EXPECT_FALSE(fs::exists(rig->OfflineFile("flight-recovery.json"))) << "no recovery file after the report";
  ExpectQueueFilesEmpty(*rig);

  const std::vector<fakeairline::SessionRecord> sessions = airline_.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].uuid, session);
  EXPECT_EQ(sessions[0].simulator, "xplane");
  EXPECT_EQ(sessions[0].status, "submitted");
  ExpectSamplesInOrderAboutEveryFiveSeconds(sessions[0]);
  ExpectEventsInOrderAndCounted(sessions[0]);
  ExpectOneFinishBeforeThePIREP(airline_, session);
  // Every event the flight showed reached the service.
  EXPECT_EQ(Events(sessions[0]).size(), r.state.Events.size());
}

}  // namespace
}  // namespace e2e
