// A whole flight through the X-Plane path: the flight's samples go out of
// xplane-replay as X-Plane datagrams, come back through the X-Plane source,
// and are tracked by StateMachine and EventDetector as the core does. The
// result must be what tracking the samples directly gives, apart from the
// single-precision rounding of X-Plane's values.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "flight/events.h"
#include "flight/state_machine.h"
#include "sim/xplane/xplane.h"
#include "support/fake_clock.h"
#include "support/recorded_flight.h"
#include "support/synthetic_flight.h"
#include "replay_tracking.h"
#include "xplane-replay/replay.h"

namespace {

using namespace std::chrono_literals;
using replay::Destination;
using replay::Tracked;
using replay::Tracker;

// Replays the samples through xplane-replay and the X-Plane source, one
// datagram per sample, and tracks what the source reads. The source's clock
// is set to each sample's time, as if the flight ran in real time.
Tracked TrackThroughXPlane(const std::vector<flight::Telemetry>& samples, const Destination& destination) {
  xplanereplay::Options ro;
  ro.port = 0;
  ro.samples = samples;
  ro.manualPacing = true;
  auto replay = xplanereplay::Server::Start(std::move(ro));
  EXPECT_TRUE(replay.has_value()) << replay.error().Text();
  if (!replay) return {};

  support::FakeClock clock(samples.front().Timestamp);
  xplane::Options xo;
  xo.port = (*replay)->Port();
  xo.clock = &clock;
  auto source = xplane::New(xo);
  EXPECT_TRUE(source->Connect(base::Context::Background()).has_value());
  EXPECT_TRUE((*replay)->WaitFor(
      [](const xplanereplay::Stats& s) { return s.subscriptions == xplane::kDatarefs.size(); }, 5000ms));

  Tracker tracker(destination);
  for (size_t k = 0; k < samples.size(); ++k) {
    clock.Set(samples[k].Timestamp);
    EXPECT_EQ((*replay)->Step(), 1u);
    auto t = source->Read(base::Context::WithTimeout(base::Context::Background(), 5s));
    if (!t) {
      ADD_FAILURE() << "sample " << k << ": " << t.error().Text();
      break;
    }
    EXPECT_EQ(t->Simulator, "xplane");
    tracker.Feed(*t);
  }
  EXPECT_TRUE(source->Close().has_value());
  // Closing unsubscribes everything, and every request was well formed.
  EXPECT_TRUE((*replay)->WaitFor([](const xplanereplay::Stats& s) { return s.subscribers == 0; }, 5000ms));
  EXPECT_EQ((*replay)->GetStats().badRequests, 0u);
  return tracker.Result();
}

class XPlaneReplayFlight : public testing::TestWithParam<support::Artefacts> {};

TEST_P(XPlaneReplayFlight, TracksAsTheSamplesThemselves) {
  support::SyntheticFlightOptions options;
  options.simulator = "xplane";
  options.artefacts = GetParam();
  auto flight = support::GenerateSyntheticFlight(options);
  ASSERT_TRUE(flight.has_value()) << flight.error().Text();
  const support::SyntheticFlightKnown& known = flight->known;
  const Destination destination{known.destinationLatitude, known.destinationLongitude, known.arrivalRunways,
                                known.arrivalRunwayIdent};

  const Tracked direct = replay::TrackDirectly(flight->samples, destination);
  // The flight itself must be tracked right, or the comparison proves little.
  ASSERT_EQ(direct.phases, known.phases);
  ASSERT_EQ(direct.events.size(), known.events.size());

  replay::ExpectSameTracking(TrackThroughXPlane(flight->samples, destination), direct, replay::XPlaneTolerance);
}

INSTANTIATE_TEST_SUITE_P(Artefacts, XPlaneReplayFlight,
                         testing::Values(support::Artefacts::None(), support::Artefacts::All()),
                         [](const testing::TestParamInfo<support::Artefacts>& info) {
                           return info.param == support::Artefacts::None() ? std::string("Clean")
                                                                           : std::string("RealDataArtefacts");
                         });

// The recorded circuit at Keflavik, with its flicker, moving flaps, wheel
// height and a pause in the air.
TEST(XPlaneReplayRecordedFlight, TracksAsTheSamplesThemselves) {
  auto samples = support::LoadRecordedFlight(support::RecordedFlightPath(5));
  ASSERT_TRUE(samples.has_value()) << samples.error().Text();
  const support::RecordedFlightFacts& facts = support::RecordedFlightKnown();
  const Destination destination{facts.runway28.Latitude, facts.runway28.Longitude,
                                {facts.runway28, facts.runway10}, facts.runway28.Ident};

  const Tracked direct = replay::TrackDirectly(*samples, destination);
  ASSERT_EQ(direct.phases.back(), flight::Phase::kReview);
  replay::ExpectSameTracking(TrackThroughXPlane(*samples, destination), direct, replay::XPlaneTolerance);
}
}  // namespace
