// A whole flight through the network path: each sample is published on a
// fake bridge on loopback and read back by the bridge client, then tracked by
// StateMachine and EventDetector as the core does. JSON carries every number
// unchanged, so the outcome must be exactly that of tracking the samples
// directly.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "fakes/bridge/fake_bridge.h"
#include "remotesim/client.h"
#include "replay_tracking.h"
#include "support/recorded_flight.h"
#include "support/synthetic_flight.h"

namespace {

using namespace std::chrono_literals;

// Runs in lockstep, one publish and then one read, so that the tracker gets each sample once and
// in order. The samples must not be empty, because the first is taken before the loop. If the
// bridge does not start, an empty result comes back.
replay::Tracked trackThroughBridge(const std::vector<flight::Telemetry>& samples,
                                   const replay::Destination& destination) {
  auto bridge = fakes::FakeBridge::Start();
  // EXPECT with a return by hand, since gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_TRUE(bridge.has_value()) << bridge.error().Text();
  if (!bridge) return {};
  // The bridge found its simulator but has published nothing yet: that is
  // no connection yet.
  (*bridge)->SetStatus(true, "msfs", "Microsoft Flight Simulator", "Simulator connected");
  auto client = remotesim::NewConnector((*bridge)->URL(), (*bridge)->Key());
  auto early = client->Connect(base::Context::WithTimeout(base::Context::Background(), 5s));
  EXPECT_FALSE(early.has_value());
  if (!early) {
    // The reason is checked too, so that a timeout or a refused key does not pass for a bridge
    // whose simulator is still silent.
    EXPECT_TRUE(base::Is(early.error(), remotesim::kSimulatorNotSending)) << early.error().Text();
  }

  // The first sample: the first read, after a wait without news, gives it.
  (*bridge)->Publish(samples.front());
  // The same client tries again: a refused Connect must leave it usable.
  auto connected = client->Connect(base::Context::WithTimeout(base::Context::Background(), 5s));
  EXPECT_TRUE(connected.has_value()) << connected.error().Text();
  EXPECT_EQ(client->Name(), "Network • Microsoft Flight Simulator");

  replay::Tracker tracker(destination);
  size_t changed = 0;
  for (size_t k = 0; k < samples.size(); ++k) {
    // Sample 0 was published before Connect, and publishing it again would put the sequence one
    // ahead of the sample count checked below.
    if (k > 0) (*bridge)->Publish(samples[k]);
    auto t = client->Read(base::Context::WithTimeout(base::Context::Background(), 5s));
    if (!t) {
      ADD_FAILURE() << "sample " << k << ": " << t.error().Text();
      break;
    }
    // The counter goes up only on a mismatch, and only the first one is reported here: with three
    // changed samples there is one message, and changed ends at 3.
    if (!(*t == samples[k]) && changed++ == 0) ADD_FAILURE() << "sample " << k << " came back changed";
    // The tracker gets the sample as read back, not the original, so any loss on the way can show
    // in the outcome.
    tracker.Feed(*t);
  }
  EXPECT_EQ(changed, 0u);
  EXPECT_EQ(client->Status().Sequence, samples.size());
  // The count covers both Connect calls as well, so neither may add a telemetry request: 100
  // samples mean exactly 100.
  EXPECT_EQ((*bridge)->TelemetryRequests(), samples.size()) << "one long poll per sample";
  EXPECT_TRUE(client->Close().has_value());
  return tracker.Result();
}

class BridgeReplayFlight : public testing::TestWithParam<support::Artefacts> {};

TEST_P(BridgeReplayFlight, TracksExactlyAsTheSamplesThemselves) {
  support::SyntheticFlightOptions options;
  options.simulator = "msfs";
  options.artefacts = GetParam();
  auto flight = support::GenerateSyntheticFlight(options);
  ASSERT_TRUE(flight.has_value()) << flight.error().Text();
  const support::SyntheticFlightKnown& known = flight->known;
  const replay::Destination destination{known.destinationLatitude, known.destinationLongitude,
                                        known.arrivalRunways, known.arrivalRunwayIdent};

  const replay::Tracked direct = replay::TrackDirectly(flight->samples, destination);
  // The direct run is first held against the generator's known flight, so a later difference comes
  // from the bridge path and not from a wrong reference.
  ASSERT_EQ(direct.phases, known.phases);
  ASSERT_EQ(direct.events.size(), known.events.size());
  replay::ExpectSameTracking(trackThroughBridge(flight->samples, destination), direct, replay::Exact);
}

INSTANTIATE_TEST_SUITE_P(Artefacts, BridgeReplayFlight,
                         testing::Values(support::Artefacts::None(), support::Artefacts::All()),
                         [](const testing::TestParamInfo<support::Artefacts>& info) {
                           // gtest needs unique names within a suite, so a third parameter value
                           // would need a name of its own here.
                           return info.param == support::Artefacts::None() ? std::string("Clean")
                                                                           : std::string("RealDataArtefacts");
                         });

TEST(BridgeReplayRecordedFlight, TracksExactlyAsTheSamplesThemselves) {
  support::RecordedFlightOptions options;
  options.simulator = "msfs";
  auto samples = support::LoadRecordedFlight(support::RecordedFlightPath(5), options);
  ASSERT_TRUE(samples.has_value()) << samples.error().Text();
  const support::RecordedFlightFacts& facts = support::RecordedFlightKnown();
  const replay::Destination destination{facts.runway28.Latitude, facts.runway28.Longitude,
                                        {facts.runway28, facts.runway10}, facts.runway28.Ident};
  const replay::Tracked direct = replay::TrackDirectly(*samples, destination);
  // Tracking must have ended in review, or two equally incomplete runs would compare as equal.
  ASSERT_EQ(direct.phases.back(), flight::Phase::kReview);
  replay::ExpectSameTracking(trackThroughBridge(*samples, destination), direct, replay::Exact);
}

}  // namespace
