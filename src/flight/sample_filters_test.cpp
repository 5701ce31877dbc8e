#include "flight/sample_filters.h"

#include <gtest/gtest.h>

#include <vector>

namespace flight {
namespace {

// The wheels and the airborne-ish test part where the ground flag says "on the
// ground" well above the runway.
TEST(AirborneTest, OffTheGroundAndAirborneIsh) {
  struct Case {
    bool onGround;
    double agl;
    bool offGround;
    bool airborneIsh;
  };
  for (const Case& c : std::vector<Case>{{true, 4, false, false},
                                         {true, 30, false, false},
                                         {true, 30.1, false, true},
                                         {false, 0, true, true}}) {
    Telemetry t;
    t.OnGround = c.onGround;
    t.AGLFeet = c.agl;
    EXPECT_EQ(detail::offGround(t), c.offGround) << c.onGround << " " << c.agl;
    EXPECT_EQ(detail::telemetryAirborne(t), c.airborneIsh) << c.onGround << " " << c.agl;
  }
}

}  // namespace
}  // namespace flight
