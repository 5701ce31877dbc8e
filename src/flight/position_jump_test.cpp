#include "flight/position_jump.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "support/recorded_flight.h"
#include "support/synthetic_flight.h"

namespace flight {
namespace {

Telemetry jumpSample(int second, double latitude, double longitude, double agl, bool onGround) {
  Telemetry t;
  t.Timestamp = base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0).Add(std::chrono::seconds(second));
  t.Latitude = latitude;
  t.Longitude = longitude;
  t.AGLFeet = agl;
  t.AltitudeFeet = agl + 364;
  t.OnGround = onGround;
  return t;
}

TEST(PositionJumpTest, FlagsStepsNoAircraftMakesAndNothingElse) {
  // One degree of latitude is 60 NM; 0.3 degrees is 18 NM.
  const struct {
    const char* name;
    Telemetry previous;
    Telemetry sample;
    std::optional<std::string> want;
  } cases[] = {
      {"cruise step", jumpSample(0, 50, 8, 35000, false), jumpSample(1, 50.002, 8, 35000, false), std::nullopt},
      {"60 NM in 4 s", jumpSample(0, 50, 8, 6000, false), jumpSample(4, 51, 8, 6000, false),
       "Simulator position jumped 60 NM in 4 s"},
      {"18 NM in 4 s is not far enough", jumpSample(0, 50, 8, 6000, false), jumpSample(4, 50.3, 8, 6000, false),
       std::nullopt},
      {"60 NM in 10 minutes is flying", jumpSample(0, 50, 8, 30000, false), jumpSample(600, 51, 8, 30000, false),
       std::nullopt},
      {"120 NM in 2 minutes is not", jumpSample(0, 50, 8, 30000, false), jumpSample(120, 52, 8, 30000, false),
       "Simulator position jumped 120 NM in 120 s"},
      {"climb to the gate", jumpSample(0, 50.1, 8.6, 5600, false), jumpSample(40, 50.0333, 8.5706, 0, true),
       "Simulator position jumped from 5600 ft above ground onto the ground without a landing"},
      {"flare to touchdown", jumpSample(0, 50, 8, 20, false), jumpSample(1, 50.0005, 8, 0, true), std::nullopt},
      {"lift-off", jumpSample(0, 50, 8, 0, true), jumpSample(1, 50.0005, 8, 40, false), std::nullopt},
      {"unknown position", jumpSample(0, 0, 0, 6000, false), jumpSample(4, 51, 8, 6000, false), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PositionJump(c.previous, c.sample), c.want) << c.name;
}

TEST(PositionJumpTest, WholeFlightsHaveNone) {
  std::vector<std::vector<Telemetry>> flights;
  for (int rate : {1, 5}) {
    auto recorded = support::LoadRecordedFlight(support::RecordedFlightPath(rate));
    ASSERT_TRUE(recorded) << recorded.error().Text();
    flights.push_back(std::move(*recorded));
  }
  auto synthetic = support::GenerateSyntheticFlight({.samplesPerSecond = 1});
  ASSERT_TRUE(synthetic) << synthetic.error().Text();
  flights.push_back(std::move(synthetic->samples));
  for (const std::vector<Telemetry>& samples : flights) {
    for (size_t i = 1; i < samples.size(); ++i) {
      EXPECT_EQ(PositionJump(samples[i - 1], samples[i]), std::nullopt) << i;
    }
  }
}

}  // namespace
}  // namespace flight
