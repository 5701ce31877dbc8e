/*
 * Turns a view state into the two text lines, buttons and timer of a Discord activity, and stores
 * the pilot's presence switches. BuildDiscordActivity first decides whether anything is shown,
 * then whether there is a flight to describe, and only then joins the switched-on parts, taking
 * phase and altitude wording from the two text helpers. Those functions work from their arguments
 * alone; the App setter is the one place that touches shared state, under the App's mutex.
 */
#include "desktop/presence.h"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "brand/brand.h"
#include "desktop/app.h"

namespace desktop {
namespace {

// The separator goes in only once there is text before it, so one part stands alone and "Cruise"
// with "FL350" gives "Cruise • FL350".
std::string joinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += " • ";
    out += p;
  }
  return out;
}

// printf's rounding, as the texts are specified in its terms.
std::string printfRounded(const char* format, double value) {
  // snprintf cuts a longer result to 63 characters plus the terminator, so a huge value cannot
  // overrun the buffer.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

// The limit is tested on the unrounded feet: 17999 stays "17999 ft", while 41049 is divided to
// 410.49 and rounds to "FL410".
std::string DiscordAltitudeText(double feet) {
  if (feet >= 18000) return printfRounded("FL%03.0f", feet / 100);
  return printfRounded("%.0f ft", feet);
}

std::string DiscordPhaseText(flight::Phase phase, const api::FlightOption& flight) {
  const std::string departure = base::ToUpperASCII(flight.Departure);
  const std::string arrival = base::ToUpperASCII(flight.Arrival);
  // An empty airport code selects the wording without an airport, so no text ends in a dangling
  // "at" or "to".
  const auto with = [](std::string_view prefix, const std::string& code, std::string_view otherwise) {
    return code.empty() ? std::string(otherwise) : std::string(prefix) + code;
  };
  if (phase == flight::Phase::kArmed) return with("Preflight at ", departure, "Preflight");
  if (phase == flight::Phase::kPushback) return "Pushback";
  if (phase == flight::Phase::kTaxiOut) return "Taxiing for departure";
  if (phase == flight::Phase::kTakeoff) return with("Departing ", departure, "Takeoff");
  if (phase == flight::Phase::kClimb) return "Climb";
  if (phase == flight::Phase::kCruise) return "Cruise";
  if (phase == flight::Phase::kDescent) return "Descent";
  if (phase == flight::Phase::kApproach) return with("Approach to ", arrival, "Approach");
  if (phase == flight::Phase::kLanding) return with("Landing at ", arrival, "Landing");
  if (phase == flight::Phase::kTaxiIn) return "Taxiing in";
  if (phase == flight::Phase::kBlockIn || phase == flight::Phase::kReview) {
    return with("Landed at ", arrival, "Post-flight review");
  }
  // Phases not handled above, such as kIdle, fall back to the general phase name.
  return HumanPhase(phase);
}

std::optional<discordrpc::Activity> BuildDiscordActivity(const base::Time& flightStartedAt, const ViewState& state) {
  if (!state.Authenticated || !state.DiscordPresence.Enabled) return std::nullopt;
  const std::string website(brand::kAirlineWebsiteURL);
  const std::string airline(brand::kAirlineName);
  discordrpc::Activity a;
  a.Buttons = {{airline, website}, {"Live Map", website + "/nvacars/live"}};

  const api::FlightOption& flight = state.Selected;
  const std::string_view callsign = base::TrimSpace(flight.Callsign);
  // A callsign of blanks counts as no flight. This branch returns before the timer is set, so a
  // waiting pilot shows no elapsed time.
  if (callsign.empty() || state.Phase == flight::Phase::kIdle || state.Phase == flight::Phase::kCanceled) {
    a.Details = "Ready for departure";
    const std::string_view pilot = base::TrimSpace(state.Pilot.Callsign);
    a.State = pilot.empty() ? airline : airline + " • " + std::string(pilot);
    return a;
  }

  const DiscordPresenceSettings& show = state.DiscordPresence;
  std::vector<std::string> details;
  if (show.ShowFlightNumber) details.emplace_back(callsign);
  const std::string_view departure = base::TrimSpace(flight.Departure);
  const std::string_view arrival = base::TrimSpace(flight.Arrival);
  // Half a route is never shown: both ends must be non-blank.
  if (show.ShowRoute && !departure.empty() && !arrival.empty()) {
    details.push_back(fmt::format("{} → {}", base::ToUpperASCII(flight.Departure), base::ToUpperASCII(flight.Arrival)));
  }
  a.Details = details.empty() ? airline + " flight" : joinParts(details);

  std::vector<std::string> parts;
  if (show.ShowPhase) parts.push_back(DiscordPhaseText(state.Phase, flight));
  const double altitude = state.Telemetry.AltitudeFeet;
  // Altitude needs a connected simulator and more than 100 ft; exactly 100 is left out.
  if (show.ShowAltitude && state.SimConnected && state.Phase != flight::Phase::kReview &&
      state.Phase != flight::Phase::kBlockIn && altitude > 100) {
    parts.push_back(DiscordAltitudeText(altitude));
  }
  a.State = parts.empty() ? "Flying with " + airline : joinParts(parts);
  if (!flightStartedAt.IsZero()) a.Timestamps = discordrpc::ActivityTimestamps{flightStartedAt.Unix()};
  return a;
}

// Store, publish and copy happen under one hold of mu_, so no other holder can change the state
// before the returned copy is taken.
ViewState App::SetDiscordPresenceSettings(const DiscordPresenceSettings& settings) {
  base::UniqueLock lock(mu_);
  state_.DiscordPresence = settings;
  publishLocked();
  return copyStateLocked();
}

}  // namespace desktop
