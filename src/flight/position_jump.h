// Position jumps: a simulator that was restarted, moved or replaced in the
// middle of a flight shows up as a sample that no aircraft could have
// reached from the one before it. The phase rules take such samples as they
// come; this check only says that something is wrong, so the pilot can
// decide before the report is filed.
//
// Thread safety: pure functions; any thread.
#pragma once

#include <optional>
#include <string>

#include "flight/event_builder.h"

namespace flight {

// Farther than this between two samples counts as a jump when it happened
// faster than kPositionJumpWindow, or faster than kPositionJumpKnots.
inline constexpr double kPositionJumpNM = 20;
inline constexpr int kPositionJumpWindowSeconds = 30;
inline constexpr double kPositionJumpKnots = 1200;
// From at least this high above the ground onto the ground in one step
// leaves out the whole approach and landing.
inline constexpr double kPositionJumpAGLFeet = 1000;

// The pilot's words for a jump from previous to sample, or nullopt when the
// step is one an aircraft can make (or either position is unknown).
std::optional<std::string> PositionJump(const Telemetry& previous, const Telemetry& sample);

}  // namespace flight
