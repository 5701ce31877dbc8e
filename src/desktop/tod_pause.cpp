/*
 * Finds when a flight has reached the top of descent of its plan and pauses the simulator there.
 * ShouldPauseLocked copies the point from the plan, measures the distance and weighs the
 * conditions; after a yes, ExecuteTODPause makes the simulator call and records the outcome
 * through ChangeIfCurrent. The two meet in the view state and the session's throttle: a failed or
 * unsupported pause leaves a note there that holds back later checks, while Triggered ends the
 * matter after a success.
 */
#include "desktop/tod_pause.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "desktop/auto_start.h"
#include "desktop/live_map.h"

namespace desktop {
namespace {

// Closer than this the pause happens whatever the lead.
constexpr double kMinimumTODLeadNM = 1.5;
// The comparison is strict, so 4900 ft is too low and exactly 5000 ft passes.
constexpr double kMinimumTODAltitudeAGL = 5000;
constexpr std::chrono::seconds kPauseTimeout{4};

}  // namespace

// Overwrites the point, name and source on each call but leaves Enabled, LeadDistanceNM, Triggered
// and LastError alone, so it can run at every sample.
void RefreshTODFromPlan(ViewState& state) {
  const api::SimBriefOFP& plan = state.SimBrief;
  PauseAtTODState& tod = state.PauseAtTOD;
  tod.Available = plan.TODAvailable && ValidLatLon(plan.TODLatitude, plan.TODLongitude);
  tod.Latitude = plan.TODLatitude;
  tod.Longitude = plan.TODLongitude;
  tod.Ident = std::string(base::TrimSpace(plan.TODIdent));
  tod.Source = std::string(base::TrimSpace(plan.TODSource));
  if (tod.Available) {
    if (tod.Ident.empty()) tod.Ident = "T/D";
    const std::string_view arrival = base::TrimSpace(state.Selected.Arrival);
    // With no arrival selected, a plan to anywhere is accepted; otherwise case and outer spaces
    // are ignored. Returning here skips the reset below, so a valid point keeps its distance and
    // armed flag.
    if (arrival.empty() || base::EqualFoldASCII(base::TrimSpace(plan.Destination), arrival)) return;
    tod.Available = false;  // the plan of another flight
  }
  tod.Armed = false;
  tod.DistanceNM = 0;
}

bool TODPause::ShouldPauseLocked(ViewState& state, flight::Phase phase, const flight::Telemetry& sample,
                                 std::chrono::steady_clock::time_point now) {
  RefreshTODFromPlan(state);
  PauseAtTODState& tod = state.PauseAtTOD;
  // A sample without a usable position leaves the distance and armed flag of the sample before.
  if (!tod.Available || !ValidLatLon(sample.Latitude, sample.Longitude)) return false;
  tod.DistanceNM = DistanceNM(sample.Latitude, sample.Longitude, tod.Latitude, tod.Longitude);
  // The distance above is refreshed even when the pause is switched off or already done; only
  // arming depends on these flags.
  tod.Armed = tod.Enabled && !tod.Triggered && !state.SessionUUID.empty();
  if (!tod.Armed) return false;
  // Notes left by another session are ignored here and replaced when this session first notes
  // something.
  if (throttle_.session == state.SessionUUID) {
    // A source that cannot pause is asked once; a failed pause waits before
    // it is tried again, so a 5 Hz loop does not stall on every sample.
    if (throttle_.unsupported) {
      tod.Armed = false;
      return false;
    }
    // The state stays armed during the wait, and a sample exactly at retryAt may try again.
    if (now < throttle_.retryAt) return false;
  }
  if (sample.Paused || sample.OnGround || sample.AGLFeet < kMinimumTODAltitudeAGL) return false;
  if (phase != flight::Phase::kClimb && phase != flight::Phase::kCruise) return false;
  // A lead of 0 pauses from 1.5 NM, a lead of 20 from 20 NM.
  return tod.DistanceNM <= std::max(tod.LeadDistanceNM, kMinimumTODLeadNM);
}

void TODPause::NoteUnsupportedLocked(std::string_view session) { throttleFor(session).unsupported = true; }

bool TODPause::NoteFailedLocked(std::string_view session, std::chrono::steady_clock::time_point retryAt) {
  Throttle& t = throttleFor(session);
  t.retryAt = retryAt;
  // exchange hands back the old flag: false at the first failure, giving true, and true from then
  // on.
  return !std::exchange(t.notified, true);
}

TODPause::Throttle& TODPause::throttleFor(std::string_view session) {
  if (throttle_.session != session) throttle_ = Throttle{.session = std::string(session)};
  return throttle_;
}

// The simulator call runs before the flight is asked for anything, so no flight lock is held while
// it waits.
void ExecuteTODPause(const base::Context& ctx, sim::Connector& source, TODPauseFlight& flight,
                     const base::Clock& clock, std::chrono::nanoseconds retry, flight::Phase phase,
                     std::string_view sessionID, const flight::Telemetry& sample) {
  sim::Pauser* pauser = sim::AsPauser(source);
  if (pauser == nullptr) {
    const bool current = flight.ChangeIfCurrent(sessionID, [&](ViewState& state, TODPause& pause) {
      pause.NoteUnsupportedLocked(sessionID);
      state.PauseAtTOD.Armed = false;
      state.PauseAtTOD.LastError = "The active simulator connector cannot pause the simulator.";
      state.StatusLevel = StatusLevel::kWarning;
      state.Status = "Top of Descent reached, but this simulator connector does not support automatic pause.";
    });
    if (current) {
      flight.WarnLater("Top of Descent reached", "Norvane ACARS could not pause this simulator automatically.", "");
    }
    return;
  }

  const base::Status paused = pauser->SetPaused(base::Context::WithTimeout(ctx, kPauseTimeout), true);
  if (!paused) {
    const std::string text = paused.error().Text();
    bool firstFailure = false;
    const bool current = flight.ChangeIfCurrent(sessionID, [&](ViewState& state, TODPause& pause) {
      // The wait counts from the end of the failed call, as the clock is read after SetPaused
      // returns.
      firstFailure = pause.NoteFailedLocked(sessionID, clock.SteadyNow() + retry);
      state.PauseAtTOD.Armed = false;
      state.PauseAtTOD.LastError = text;
      state.StatusLevel = StatusLevel::kWarning;
      state.Status = "Top of Descent reached, but automatic pause failed: " + text;
    });
    if (current && firstFailure) flight.WarnLater("Top of Descent pause failed", text, "");
    return;
  }

  const base::Time pausedAt = sample.Timestamp.IsZero() ? clock.Now().UTC() : sample.Timestamp;
  // Copied out inside the change, because the state may not be read once ChangeIfCurrent has
  // returned.
  double distance = 0;
  double lead = 0;
  const bool current = flight.ChangeIfCurrent(sessionID, [&](ViewState& state, TODPause&) {
    PauseAtTODState& tod = state.PauseAtTOD;
    tod.Armed = false;
    tod.Triggered = true;
    tod.TriggeredAt = pausedAt;
    tod.LastError.clear();
    distance = tod.DistanceNM;
    lead = tod.LeadDistanceNM;
    state.StatusLevel = StatusLevel::kWarning;
    state.Status = fmt::format(
        "Simulator paused at SimBrief Top of Descent ({:.1f} NM from T/D). Resume in the simulator when ready.",
        distance);
  });
  if (!current) return;

  std::string text = fmt::format("Simulator paused automatically at SimBrief Top of Descent ({:.1f} NM from T/D",
                                 distance);
  if (lead > 0) text += fmt::format(", {:.1f} NM lead configured", lead);
  text += "). Resume in the simulator when ready.";

  std::string uploadFor;
  if (!base::TrimSpace(sessionID).empty()) {
    const flight::Event event = flight::NewEvent(flight::kind::kManualOverride, text, flight::Severity::kAdvisory,
                                                 pausedAt, phase, sample, clock);
    // Currency is checked again, as the flight may end after the change above; without a queued
    // event no upload is requested.
    if (flight.QueueEventIfCurrent(sessionID, event)) uploadFor = std::string(sessionID);
  }
  flight.WarnLater("Top of Descent reached", std::move(text), std::move(uploadFor));
}

}  // namespace desktop
