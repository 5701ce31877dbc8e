#include "flight/position_jump.h"

#include <cmath>

#include <fmt/format.h>

#include "flight/state_machine.h"

namespace flight {

std::optional<std::string> PositionJump(const Telemetry& previous, const Telemetry& sample) {
  if (!detail::validCoordinate(previous.Latitude, previous.Longitude) ||
      !detail::validCoordinate(sample.Latitude, sample.Longitude)) {
    return std::nullopt;
  }
  const double nm = detail::distanceNM(previous.Latitude, previous.Longitude, sample.Latitude, sample.Longitude);
  if (nm > kPositionJumpNM && !previous.Timestamp.IsZero() && !sample.Timestamp.IsZero()) {
    const double seconds = base::SecondsBetween(SampleMoment(previous), SampleMoment(sample));
    if (seconds >= 0 && (seconds < kPositionJumpWindowSeconds || nm / seconds * 3600 > kPositionJumpKnots)) {
      return fmt::format("Simulator position jumped {:.0f} NM in {:.0f} s", nm, seconds);
    }
  }
  if (detail::telemetryAirborne(previous) && previous.AGLFeet >= kPositionJumpAGLFeet &&
      !detail::telemetryAirborne(sample)) {
    return fmt::format("Simulator position jumped from {:.0f} ft above ground onto the ground without a landing",
                       previous.AGLFeet);
  }
  return std::nullopt;
}

}  // namespace flight
