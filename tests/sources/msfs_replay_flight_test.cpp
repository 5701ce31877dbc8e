// A whole flight through the SimConnect path: each sample becomes the 33
// values of the data definition in a message of the fake SimConnect library,
// is read back by the SimConnect source (its clock set to the sample's time,
// as if the flight ran in real time), then tracked by StateMachine and
// EventDetector as the core does. The outcome must be exactly that of
// tracking the samples directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "fakes/simconnect/control.h"
#include "replay_tracking.h"
#include "sim/msfs/msfs.h"
#include "support/fake_clock.h"
#include "support/recorded_flight.h"
#include "support/synthetic_flight.h"

namespace {

using namespace std::chrono_literals;

// A sample as the simulator's variables hold it. The inputs of the source's
// fallbacks (world velocities, GPS and true airspeed) stay at zero so that
// the primary values come through unchanged; the terrain and the radio
// altimeter agree with the height above ground.
std::array<double, 33> SimulatorValues(const flight::Telemetry& t) {
  auto flag = [](bool b) { return b ? 1.0 : 0.0; };
  const double gear = t.GearDown ? 100 : 0;
  std::array<double, 33> v{};
  v[0] = t.Latitude;
  v[1] = t.Longitude;
  v[2] = t.AltitudeFeet;
  v[3] = t.AGLFeet;
  v[4] = t.IndicatedAirspeedKnots;
  v[5] = t.GroundSpeedKnots;
  v[6] = t.VerticalSpeedFPM;
  v[7] = t.HeadingDegrees;
  v[8] = flag(t.OnGround);
  v[9] = t.ParkingBrake ? 100 : 0;
  v[10] = flag(t.EngineRunning);
  v[11] = t.FuelPounds;
  v[12] = t.FlapsPercent;
  v[13] = gear;
  v[14] = v[15] = v[16] = gear;
  v[17] = flag(t.GearDown);
  v[18] = flag(t.BeaconLight);
  v[19] = flag(t.StrobeLight);
  v[20] = flag(t.LandingLight);
  v[21] = flag(t.Slew);
  v[22] = t.AGLFeet;
  v[23] = t.AltitudeFeet - t.AGLFeet;
  v[24] = v[25] = v[26] = flag(t.OnGround);
  v[32] = flag(t.EngineRunning);
  return v;
}

replay::Tracked TrackThroughSimConnect(const std::vector<flight::Telemetry>& samples,
                                       const replay::Destination& destination) {
  fakes::FakeSimConnect& fake = fakes::FakeSimConnect::Fresh();
  support::FakeClock clock(samples.front().Timestamp);
  msfs::Options o;
  o.clock = &clock;
  o.timings.poll = 1ms;
  o.search.emplace();
  o.search->programPath = [] { return fakes::FakeSimConnect::LibraryFolder() + "/TAVIKTracker"; };
  o.search->libraryName = "SimConnect.dll";
  auto source = msfs::New(o);
  auto connected = source->Connect(base::Context::Background());
  EXPECT_TRUE(connected.has_value()) << connected.error().Text();

  replay::Tracker tracker(destination);
  bool paused = false;
  size_t changed = 0;
  for (size_t k = 0; k < samples.size(); ++k) {
    const flight::Telemetry& want = samples[k];
    if (want.Paused != paused) {
      // The simulator's "Pause" event, before the first sample that shows it.
      fake.Queue(fakes::FakeSimConnect::EventMessage(100, want.Paused ? 1 : 0));
      paused = want.Paused;
    }
    fake.Queue(fakes::FakeSimConnect::SampleMessage(SimulatorValues(want)));
    clock.Set(want.Timestamp);
    auto t = source->Read(base::Context::WithTimeout(base::Context::Background(), 5s));
    if (!t) {
      ADD_FAILURE() << "sample " << k << ": " << t.error().Text();
      break;
    }
    if (!(*t == want) && changed++ == 0) ADD_FAILURE() << "sample " << k << " came back changed";
    tracker.Feed(*t);
  }
  EXPECT_EQ(changed, 0u);
  EXPECT_TRUE(source->Close().has_value());
  EXPECT_EQ(fake.OpenSessions(), 0);
  return tracker.Result();
}

class SimConnectReplayFlight : public testing::TestWithParam<support::Artefacts> {};

TEST_P(SimConnectReplayFlight, TracksExactlyAsTheSamplesThemselves) {
  support::SyntheticFlightOptions options;
  options.simulator = "msfs";
  options.aircraftTitle = "MSFS Aircraft";  // the title the source gives every sample
  options.artefacts = GetParam();
  auto flight = support::GenerateSyntheticFlight(options);
  ASSERT_TRUE(flight.has_value()) << flight.error().Text();
  const support::SyntheticFlightKnown& known = flight->known;
  const replay::Destination destination{known.destinationLatitude, known.destinationLongitude,
                                        known.arrivalRunways, known.arrivalRunwayIdent};

  const replay::Tracked direct = replay::TrackDirectly(flight->samples, destination);
  ASSERT_EQ(direct.phases, known.phases);
  ASSERT_EQ(direct.events.size(), known.events.size());
  replay::ExpectSameTracking(TrackThroughSimConnect(flight->samples, destination), direct, replay::Exact);
}

INSTANTIATE_TEST_SUITE_P(Artefacts, SimConnectReplayFlight,
                         testing::Values(support::Artefacts::None(), support::Artefacts::All()),
                         [](const testing::TestParamInfo<support::Artefacts>& info) {
                           return info.param == support::Artefacts::None() ? std::string("Clean")
                                                                           : std::string("RealDataArtefacts");
                         });

// The recorded circuit, with its pause in the air.
TEST(SimConnectReplayRecordedFlight, TracksExactlyAsTheSamplesThemselves) {
  support::RecordedFlightOptions options;
  options.simulator = "msfs";
  options.aircraftTitle = "MSFS Aircraft";
  auto samples = support::LoadRecordedFlight(support::RecordedFlightPath(5), options);
  ASSERT_TRUE(samples.has_value()) << samples.error().Text();
  const support::RecordedFlightFacts& facts = support::RecordedFlightKnown();
  const replay::Destination destination{facts.runway28.Latitude, facts.runway28.Longitude,
                                        {facts.runway28, facts.runway10}, facts.runway28.Ident};
  const replay::Tracked direct = replay::TrackDirectly(*samples, destination);
  ASSERT_EQ(direct.phases.back(), flight::Phase::kReview);
  ASSERT_TRUE(std::any_of(samples->begin(), samples->end(), [](const flight::Telemetry& t) { return t.Paused; }));
  replay::ExpectSameTracking(TrackThroughSimConnect(*samples, destination), direct, replay::Exact);
}

}  // namespace
