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
#include "xplane-replay/replay.h"

namespace {

using namespace std::chrono_literals;

struct Tracked {
  std::vector<flight::Phase> phases;  // each phase once, in order
  std::vector<flight::Event> events;
  flight::Summary summary;
};

// Where the flight goes, as the core hands it to the state machine.
struct Destination {
  double latitude = 0;
  double longitude = 0;
  std::vector<flight::Runway> runways;
  std::string plannedRunway;
};

// What the core's flight loop does with each sample: phase first, then the
// events of that sample in that phase.
class Tracker {
 public:
  explicit Tracker(const Destination& d) {
    machine_.SetDestination(d.latitude, d.longitude);
    machine_.SetRunways(d.runways);
    machine_.SetPlannedRunway(d.plannedRunway);
    machine_.Arm();
    out_.phases.push_back(machine_.Phase());
  }
  void Feed(const flight::Telemetry& t) {
    const flight::Phase phase = machine_.Update(t);
    if (phase != out_.phases.back()) out_.phases.push_back(phase);
    for (flight::Event& e : detector_.Update(phase, t)) out_.events.push_back(std::move(e));
  }
  Tracked Result() {
    out_.summary = machine_.Summary();
    return out_;
  }

 private:
  flight::StateMachine machine_;
  flight::EventDetector detector_;
  Tracked out_;
};

// How far a number may move through X-Plane's 32-bit floats. Positions lose
// up to half a unit in the last place (about 0.2 m at these latitudes), which
// shows in the runway geometry and, summed over thousands of slow taxi steps,
// in the distance flown; everything else keeps better than five significant
// digits.
double Tolerance(const std::string& key, double want) {
  static const std::map<std::string, double> absolute = {
      {"distance_flown_nm", 0.05},      {"touchdown_distance_nm", 0.001},
      {"threshold_distance_ft", 3},     {"centerline_offset_ft", 3},
      {"distance_along_ft", 3},         {"runway_remaining_ft", 3},
      {"heading_error_deg", 0.05},      {"latitude", 1e-5},
      {"longitude", 1e-5},
  };
  if (auto it = absolute.find(key); it != absolute.end()) return it->second;
  return 1e-5 * std::max(1.0, std::fabs(want));
}

// Compares two JSON documents: texts, switches and whole numbers exactly,
// fractional numbers within Tolerance of their key.
void ExpectNear(const nlohmann::ordered_json& got, const nlohmann::ordered_json& want, const std::string& path,
                const std::string& key = "") {
  if (want.is_object()) {
    ASSERT_TRUE(got.is_object()) << path;
    EXPECT_EQ(got.size(), want.size()) << path << ": " << got.dump() << " vs " << want.dump();
    for (const auto& [k, v] : want.items()) {
      ASSERT_TRUE(got.contains(k)) << path << "." << k << " missing";
      ExpectNear(got.at(k), v, path + "." + k, k);
    }
  } else if (want.is_array()) {
    ASSERT_TRUE(got.is_array()) << path;
    ASSERT_EQ(got.size(), want.size()) << path;
    for (size_t i = 0; i < want.size(); ++i) ExpectNear(got[i], want[i], path + "[" + std::to_string(i) + "]", key);
  } else if (want.is_number_float() || got.is_number_float()) {
    ASSERT_TRUE(got.is_number()) << path;
    const double w = want.get<double>();
    EXPECT_NEAR(got.get<double>(), w, Tolerance(key, w)) << path;
  } else {
    EXPECT_EQ(got, want) << path;
  }
}

void ExpectSameTracking(const Tracked& got, const Tracked& want) {
  EXPECT_EQ(got.phases, want.phases);
  ASSERT_EQ(got.events.size(), want.events.size());
  for (size_t i = 0; i < want.events.size(); ++i) {
    const flight::Event& g = got.events[i];
    const flight::Event& w = want.events[i];
    SCOPED_TRACE("event " + std::to_string(i) + " " + w.Kind + ": " + w.Message);
    EXPECT_EQ(g.Kind, w.Kind);
    EXPECT_EQ(g.Message, w.Message);
    EXPECT_EQ(g.Severity, w.Severity);
    EXPECT_EQ(g.Phase, w.Phase);
    EXPECT_EQ(g.Timestamp, w.Timestamp);
    ASSERT_EQ(g.Snapshot.has_value(), w.Snapshot.has_value());
    if (w.Snapshot) {
      base::json::Value gj, wj;
      to_json(gj, *g.Snapshot);
      to_json(wj, *w.Snapshot);
      ExpectNear(gj, wj, "snapshot");
    }
  }
  base::json::Value gs, ws;
  to_json(gs, got.summary);
  to_json(ws, want.summary);
  ExpectNear(gs, ws, "summary");
}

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

Tracked TrackDirectly(const std::vector<flight::Telemetry>& samples, const Destination& destination) {
  Tracker tracker(destination);
  for (const flight::Telemetry& t : samples) tracker.Feed(t);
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

  const Tracked direct = TrackDirectly(flight->samples, destination);
  // The flight itself must be tracked right, or the comparison proves little.
  ASSERT_EQ(direct.phases, known.phases);
  ASSERT_EQ(direct.events.size(), known.events.size());

  ExpectSameTracking(TrackThroughXPlane(flight->samples, destination), direct);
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

  const Tracked direct = TrackDirectly(*samples, destination);
  ASSERT_EQ(direct.phases.back(), "review");
  ExpectSameTracking(TrackThroughXPlane(*samples, destination), direct);
}
}  // namespace
