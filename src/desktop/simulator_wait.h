// The status sentences of a started flight that waits for its simulator,
// kept together so that the start and the wait cannot drift apart in wording.
//
// Thread safety: constants and a pure function.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace desktop {

// Shown as the flight starts, before the first wait round has looked for a
// simulator.
inline std::string FlightStartedSentence(std::string_view callsign) {
  return fmt::format("{} started. Waiting for simulator connection…", callsign);
}

// Shown by every wait round that finds no simulator running.
inline constexpr std::string_view kNoSimulatorSentence = "Flight started. Waiting for MSFS 2020/2024 or X-Plane 11/12…";

}  // namespace desktop
