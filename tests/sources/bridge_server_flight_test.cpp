// A whole flight over the bridge as a pilot with two computers flies it:
// xplane-replay plays X-Plane, the bridge server reads it with the X-Plane
// source, and the tracker's bridge client reads the samples from the server
// on loopback and tracks them. The outcome must be what tracking the samples
// directly gives, within the rounding of X-Plane's 32-bit values.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "remotesim/client.h"
#include "remotesim/server.h"
#include "replay_tracking.h"
#include "sim/xplane/xplane.h"
#include "support/fake_clock.h"
#include "support/recorded_flight.h"
#include "support/synthetic_flight.h"
#include "xplane-replay/replay.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "FLIGHTKEYFLIGHTKEYFLIGHTKEY23456";

base::Context soon() { return base::Context::WithTimeout(base::Context::Background(), 10s); }

replay::Tracked trackThroughBridgeServer(const std::vector<flight::Telemetry>& samples,
                                         const replay::Destination& destination) {
  xplanereplay::Options ro;
  ro.port = 0;
  ro.samples = samples;
  ro.manualPacing = true;
  auto started = xplanereplay::Server::Start(std::move(ro));
  EXPECT_TRUE(started.has_value()) << started.error().Text();
  if (!started) return {};
  xplanereplay::Server& xp = **started;

  // The X-Plane source stamps each sample with its clock, set to the
  // sample's own time as if the flight ran in real time.
  support::FakeClock clock(samples.front().Timestamp);
  remotesim::ServerOptions so;
  so.detect = [](std::string_view) { return std::string(sim::kXPlane); };
  so.sourceFactory = [&](const sim::Kind&) -> std::unique_ptr<sim::Connector> {
    xplane::Options xo;
    xo.port = xp.Port();
    xo.clock = &clock;
    // The samples come as the test steps them; the first one waits for the
    // tracker's first poll to end without news.
    xo.timings.readTimeout = 30s;
    return xplane::New(xo);
  };
  so.timings.readTimeout = 30s;
  std::promise<std::string> listening;
  so.listeningForTesting = [&](const std::string& address) { listening.set_value(address); };
  auto server = remotesim::NewServer(kKey, "test", "simpc", "auto", so);
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&] { return server->Run(ctx, "127.0.0.1:0"); });
  auto stop = [&] {
    ctx.Cancel();
    base::Status st = run.get();
    EXPECT_TRUE(!st && base::Is(st.error(), base::kCanceled));
  };
  auto address = listening.get_future();
  if (address.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the server did not listen";
    stop();
    return {};
  }
  const std::string url = "http://" + address.get();
  EXPECT_TRUE(xp.WaitFor([](const xplanereplay::Stats& s) { return s.subscriptions == xplane::kDatarefs.size(); },
                         5000ms));

  auto wrong = remotesim::NewConnector(url, "not the key");
  auto refused = wrong->Connect(soon());
  EXPECT_FALSE(refused.has_value());
  if (!refused) {
    EXPECT_TRUE(base::Is(refused.error(), remotesim::kPairingKeyRejected));
    EXPECT_EQ(refused.error().Text(), "simulator bridge pairing key was rejected");
  }

  // The server says it is connected once the first sample has come.
  clock.Set(samples.front().Timestamp);
  EXPECT_EQ(xp.Step(), 1u);
  std::unique_ptr<remotesim::Connector> client;
  base::Status connected = base::Fail("not tried");
  for (int attempt = 0; attempt < 500 && !connected; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(10ms);
    client = remotesim::NewConnector(url, kKey);
    connected = client->Connect(soon());
  }
  EXPECT_TRUE(connected.has_value()) << connected.error().Text();
  EXPECT_EQ(client->Name(), "Network • X-Plane");

  replay::Tracker tracker(destination);
  uint64_t sequence = client->Status().Sequence;
  EXPECT_EQ(sequence, 1u);
  if (connected) {
    // The first sample, answered again after a wait without news.
    auto first = client->Read(soon());
    EXPECT_TRUE(first.has_value()) << first.error().Text();
    EXPECT_EQ(client->Status().Sequence, sequence);
    if (first) tracker.Feed(*first);
  }
  for (size_t k = 1; k < samples.size() && connected; ++k) {
    clock.Set(samples[k].Timestamp);
    EXPECT_EQ(xp.Step(), 1u);
    auto t = client->Read(soon());
    if (!t) {
      ADD_FAILURE() << "sample " << k << ": " << t.error().Text();
      break;
    }
    // Each sample comes over as the next sequence number.
    if (client->Status().Sequence != sequence + 1) {
      ADD_FAILURE() << "sample " << k << ": sequence " << client->Status().Sequence << " after " << sequence;
      break;
    }
    sequence = client->Status().Sequence;
    EXPECT_EQ(t->Simulator, "xplane");
    tracker.Feed(*t);
  }

  // Pause control reaches X-Plane through the bridge.
  EXPECT_TRUE(client->SetPaused(soon(), true).has_value());
  EXPECT_TRUE(xp.WaitFor([](const xplanereplay::Stats& s) { return s.paused; }, 5000ms));

  stop();
  // The server's end closed the source, which unsubscribed.
  EXPECT_TRUE(xp.WaitFor([](const xplanereplay::Stats& s) { return s.subscribers == 0; }, 5000ms));
  EXPECT_EQ(xp.GetStats().badRequests, 0u);
  return tracker.Result();
}

class BridgeServerFlight : public testing::TestWithParam<support::Artefacts> {};

TEST_P(BridgeServerFlight, TracksAsTheSamplesThemselves) {
  support::SyntheticFlightOptions options;
  options.simulator = "xplane";
  options.artefacts = GetParam();
  auto flight = support::GenerateSyntheticFlight(options);
  ASSERT_TRUE(flight.has_value()) << flight.error().Text();
  const support::SyntheticFlightKnown& known = flight->known;
  const replay::Destination destination{known.destinationLatitude, known.destinationLongitude,
                                        known.arrivalRunways, known.arrivalRunwayIdent};
  const replay::Tracked direct = replay::TrackDirectly(flight->samples, destination);
  ASSERT_EQ(direct.phases, known.phases);
  ASSERT_EQ(direct.events.size(), known.events.size());
  replay::ExpectSameTracking(trackThroughBridgeServer(flight->samples, destination), direct, replay::XPlaneTolerance);
}

INSTANTIATE_TEST_SUITE_P(Artefacts, BridgeServerFlight,
                         testing::Values(support::Artefacts::None(), support::Artefacts::All()),
                         [](const testing::TestParamInfo<support::Artefacts>& info) {
                           return info.param == support::Artefacts::None() ? std::string("Clean")
                                                                           : std::string("RealDataArtefacts");
                         });

TEST(BridgeServerRecordedFlight, TracksAsTheSamplesThemselves) {
  auto samples = support::LoadRecordedFlight(support::RecordedFlightPath(5));
  ASSERT_TRUE(samples.has_value()) << samples.error().Text();
  const support::RecordedFlightFacts& facts = support::RecordedFlightKnown();
  const replay::Destination destination{facts.runway28.Latitude, facts.runway28.Longitude,
                                        {facts.runway28, facts.runway10}, facts.runway28.Ident};
  const replay::Tracked direct = replay::TrackDirectly(*samples, destination);
  ASSERT_EQ(direct.phases.back(), flight::Phase::kReview);
  replay::ExpectSameTracking(trackThroughBridgeServer(*samples, destination), direct, replay::XPlaneTolerance);
}

}  // namespace
