// One whole flight through the web service client against the development
// airline: sign in, pick a bid, open a session, stream telemetry and events
// while the service fails now and then, finish, submit, and check what the
// service stored.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "base/context.h"
#include "base/json.h"
#include "fake-airline/fake_airline.h"
#include "flight/event_builder.h"
#include "flight/events.h"
#include "flight/state_machine.h"
#include "support/synthetic_flight.h"

namespace {

using namespace std::chrono_literals;

class FakeAirlineFlow : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(airline_.Start().has_value());
    api::ClientOptions options;
    options.retryDelay = 1ms;  // the retries are real; only their waits shrink
    auto client = api::NewClient(airline_.BaseURL(), /*allowHTTP=*/true, options);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    client_ = std::move(*client);
  }

  base::Context ctx() const { return base::Context::WithTimeout(base::Context::Background(), 20s); }

  fakeairline::FakeAirline airline_;
  std::unique_ptr<api::Client> client_;
};

// The pilot's bid that has an aircraft: the one a tracked flight starts from.
std::optional<api::FlightOption> bidWithAircraft(const std::vector<api::FlightOption>& bids) {
  for (const auto& bid : bids) {
    if (!bid.BidID.empty() && !bid.AircraftID.empty()) return bid;
  }
  return std::nullopt;
}

TEST_F(FakeAirlineFlow, FlightFromBidToSubmittedReportSurvivesServiceFaults) {
  const fakeairline::PilotAccount pilot;
  auto login = client_->Login(ctx(), pilot.email, pilot.password);
  ASSERT_TRUE(login.has_value()) << login.error().Text();
  EXPECT_TRUE(client_->HasToken());

  auto bids = client_->ListBids(ctx());
  ASSERT_TRUE(bids.has_value()) << bids.error().Text();
  auto bid = bidWithAircraft(*bids);
  ASSERT_TRUE(bid.has_value()) << "no bid with an aircraft among " << bids->size();

  auto session = client_->StartSession(ctx(), *bid, "xplane");
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  ASSERT_FALSE(session->UUID.empty());

  // Two 503s in a row on the telemetry route, one on the event route: the
  // uploads retry through them and nothing is lost or stored twice.
  airline_.AddFault({.method = "POST",
                     .route = "/sessions/*/telemetry",
                     .steps = {fakeairline::FaultStep::Status(503), fakeairline::FaultStep::Status(503)}});
  airline_.AddFault(
      {.method = "POST", .route = "/sessions/*/events", .steps = {fakeairline::FaultStep::Status(503)}});

  support::SyntheticFlightOptions flightOptions;
  flightOptions.samplesPerSecond = 1;
  auto synthetic = support::GenerateSyntheticFlight(flightOptions);
  ASSERT_TRUE(synthetic.has_value()) << synthetic.error().Text();

  flight::StateMachine machine;
  machine.SetDestination(synthetic->known.destinationLatitude, synthetic->known.destinationLongitude);
  machine.SetRunways(synthetic->known.arrivalRunways);
  machine.Arm();
  flight::EventDetector detector;
  flight::Telemetry last;
  std::vector<std::string> sentEventIDs;
  size_t sentSamples = 0;
  flight::Phase phase;
  for (size_t i = 0; i < synthetic->samples.size(); ++i) {
    const flight::Telemetry t = flight::SanitizeTelemetryForAPI(synthetic->samples[i], last);
    last = t;
    phase = machine.Update(t);
    for (const flight::Event& e : detector.Update(phase, t)) {
      auto sent = client_->SendEvent(ctx(), session->UUID, flight::SanitizeEventForAPI(e, t));
      ASSERT_TRUE(sent.has_value()) << e.Message << ": " << sent.error().Text();
      sentEventIDs.push_back(e.ID);
    }
    // The flight loop sends a sample at most every 5 s; every 60 s is
    // plenty here.
    if (i % 60 == 0) {
      auto sent = client_->SendTelemetry(ctx(), session->UUID, base::EnumText(phase), t);
      ASSERT_TRUE(sent.has_value()) << "sample " << i << ": " << sent.error().Text();
      ++sentSamples;
    }
    if (phase == flight::Phase::kReview) break;
  }
  ASSERT_EQ(phase, flight::Phase::kReview);
  ASSERT_FALSE(sentEventIDs.empty());

  flight::Summary summary = machine.Summary();
  summary.EventCount = static_cast<int64_t>(sentEventIDs.size());
  auto finished = client_->FinishSession(ctx(), session->UUID, summary);
  ASSERT_TRUE(finished.has_value()) << finished.error().Text();
  auto submitted = client_->SubmitPirep(ctx(), session->UUID, "Smooth flight, thanks ATC.");
  ASSERT_TRUE(submitted.has_value()) << submitted.error().Text();
  // Submitting twice is answered as already submitted and still counts.
  auto again = client_->SubmitPirep(ctx(), session->UUID, "Smooth flight, thanks ATC.");
  ASSERT_TRUE(again.has_value()) << again.error().Text();

  auto stored = airline_.FindSession(session->UUID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, "submitted");
  EXPECT_EQ(stored->simulator, "xplane");
  EXPECT_EQ(stored->comments.value_or(""), "Smooth flight, thanks ATC.");
  EXPECT_EQ(stored->samples.size(), sentSamples);
  ASSERT_EQ(stored->eventsJSON.size(), sentEventIDs.size());
  for (size_t i = 0; i < sentEventIDs.size(); ++i) {
    auto event = base::json::Decode<flight::Event>(stored->eventsJSON[i]);
    ASSERT_TRUE(event.has_value()) << event.error().Text();
    EXPECT_EQ(event->ID, sentEventIDs[i]);
  }
  ASSERT_TRUE(stored->summaryJSON.has_value());
  auto storedSummary = base::json::Decode<flight::Summary>(*stored->summaryJSON);
  ASSERT_TRUE(storedSummary.has_value()) << storedSummary.error().Text();
  EXPECT_EQ(storedSummary->LandedAt, summary.LandedAt);
  EXPECT_EQ(storedSummary->LandingRateFPM, summary.LandingRateFPM);
  EXPECT_EQ(storedSummary->EventCount, summary.EventCount);
  ASSERT_TRUE(storedSummary->RunwayAnalysis.has_value());
  EXPECT_EQ(storedSummary->RunwayAnalysis->RunwayIdent, synthetic->known.arrivalRunwayIdent);

  // The scripted failures were really met: two extra telemetry requests and
  // one extra event request.
  EXPECT_EQ(airline_.RequestsTo("POST", "/sessions/*/telemetry").size(), sentSamples + 2);
  EXPECT_EQ(airline_.RequestsTo("POST", "/sessions/*/events").size(), sentEventIDs.size() + 1);
}

TEST_F(FakeAirlineFlow, TokensTheAirlineDoesNotKnowAreRefusedWith401) {
  // Without any token the client does not even ask.
  auto bids = client_->ListBids(ctx());
  ASSERT_FALSE(bids.has_value());
  EXPECT_TRUE(base::Is(bids.error(), api::kNotAuthenticated)) << bids.error().Text();
  EXPECT_TRUE(airline_.Requests().empty());

  client_->SetToken("not-a-token-the-airline-issued");
  auto dashboard = client_->GetDashboard(ctx());
  ASSERT_FALSE(dashboard.has_value());
  EXPECT_EQ(api::HTTPStatusCode(dashboard.error()), 401) << dashboard.error().Text();

  // A sign-in that the airline has since revoked, as after it expired.
  const fakeairline::PilotAccount pilot;
  ASSERT_TRUE(client_->Login(ctx(), pilot.email, pilot.password).has_value());
  ASSERT_TRUE(client_->ListBids(ctx()).has_value());
  airline_.RevokeTokens();
  auto afterRevoke = client_->ListBids(ctx());
  ASSERT_FALSE(afterRevoke.has_value());
  EXPECT_EQ(api::HTTPStatusCode(afterRevoke.error()), 401) << afterRevoke.error().Text();
}

// What the page's flows ask of the airline beyond a tracked flight: the
// logbook's default view, aircraft matching for a bid whose aircraft was
// assigned on the web site only, a SimBrief look-up by user name, and the
// links the airline writes, reached under another host name.
TEST_F(FakeAirlineFlow, PageFlowsBeyondTheTrackedFlight) {
  api::ClientOptions options;
  options.retryDelay = 1ms;
  options.resolveForTesting = {"airline.localhost:" + std::to_string(airline_.Port()) + ":127.0.0.1"};
  auto named = api::NewClient("http://airline.localhost:" + std::to_string(airline_.Port()) +
                                  std::string(fakeairline::kDefaultBasePath),
                              /*allowHTTP=*/true, options);
  ASSERT_TRUE(named.has_value()) << named.error().Text();
  api::Client& client = **named;
  const fakeairline::PilotAccount pilot;
  ASSERT_TRUE(client.Login(ctx(), pilot.email, pilot.password).has_value());

  auto all = client.GetLogbook(ctx(), {.Query = "", .State = "all", .Page = 1, .PerPage = 25});
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(all->Total, all->Stats.Accepted + all->Stats.Pending + all->Stats.Rejected + all->Stats.Cancelled);

  auto bids = client.ListBids(ctx());
  ASSERT_TRUE(bids.has_value()) << bids.error().Text();
  std::vector<api::FlightOption> websiteOnly;
  for (const auto& bid : *bids) {
    if (bid.AircraftID.empty() && !bid.WebsiteAircraftID.empty()) websiteOnly.push_back(bid);
  }
  ASSERT_EQ(websiteOnly.size(), 2u);
  const auto eligible = std::find_if(websiteOnly.begin(), websiteOnly.end(), [](const api::FlightOption& b) {
    return b.WebsiteAircraftValid == true;
  });
  ASSERT_NE(eligible, websiteOnly.end());
  EXPECT_TRUE(std::any_of(websiteOnly.begin(), websiteOnly.end(),
                          [](const api::FlightOption& b) { return b.WebsiteAircraftValid == false; }));
  // The page asks for the aircraft by bid id, then saves the one that matches.
  auto aircraft = client.ListAircraft(ctx(), eligible->BidID);
  ASSERT_TRUE(aircraft.has_value()) << aircraft.error().Text();
  ASSERT_TRUE(std::any_of(aircraft->begin(), aircraft->end(),
                          [&](const api::AircraftOption& a) { return a.ID == eligible->WebsiteAircraftID; }));
  ASSERT_TRUE(client.SaveBidAircraft(ctx(), eligible->BidID, eligible->WebsiteAircraftID).has_value());
  auto saved = client.ListBids(ctx());
  ASSERT_TRUE(saved.has_value());
  const auto again = std::find_if(saved->begin(), saved->end(),
                                  [&](const api::FlightOption& b) { return b.BidID == eligible->BidID; });
  ASSERT_NE(again, saved->end());
  EXPECT_EQ(again->AircraftID, eligible->WebsiteAircraftID);

  // A user name with a blank is looked up: no plan for it, said in the
  // service's own words, not a refused request.
  auto byName = client.GetSimBrief(ctx(), "Alex Marlow");
  ASSERT_FALSE(byName.has_value());
  ASSERT_NE(base::As<api::SimBriefUnavailableError>(byName.error()), nullptr) << byName.error().Text();
  auto byID = client.GetSimBrief(ctx(), "1042987");
  ASSERT_TRUE(byID.has_value()) << byID.error().Text();

  auto dashboard = client.GetDashboard(ctx());
  ASSERT_TRUE(dashboard.has_value()) << dashboard.error().Text();
  EXPECT_TRUE(dashboard->Pilot.AvatarURL.starts_with(airline_.BaseURL() + "/avatars/"))
      << dashboard->Pilot.AvatarURL;
}

}  // namespace
