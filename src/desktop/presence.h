// The presence activity: what a Discord presence service would show for
// the current view state, and the pilot's presence switches.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/time.h"
#include "desktop/state.h"
#include "discordrpc/client.h"

namespace desktop {

// The activity for the state, or nullopt when the pilot is signed out or
// presence is switched off. flightStartedAt (zero: none) starts the timer.
std::optional<discordrpc::Activity> buildDiscordActivity(const base::Time& flightStartedAt, const ViewState& state);

// "Cruise", "Approach to EGLL", ... for the phase of the flight.
std::string discordPhaseText(flight::Phase phase, const api::FlightOption& flight);

// "FL350" from 18000 ft up, else "9500 ft".
std::string discordAltitudeText(double feet);

}  // namespace desktop
