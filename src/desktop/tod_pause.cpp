#include "desktop/tod_pause.h"

#include <algorithm>

#include "base/text.h"
#include "desktop/auto_start.h"
#include "desktop/live_map.h"

namespace desktop {
namespace {

// Closer than this the pause happens whatever the lead.
constexpr double kMinimumTODLeadNM = 1.5;
constexpr double kMinimumTODAltitudeAGL = 5000;

}  // namespace

void RefreshTODFromPlan(ViewState& state) {
  const api::SimBriefOFP& plan = state.SimBrief;
  PauseAtTODState& tod = state.PauseAtTOD;
  tod.Available = plan.TODAvailable && validLatLon(plan.TODLatitude, plan.TODLongitude);
  tod.Latitude = plan.TODLatitude;
  tod.Longitude = plan.TODLongitude;
  tod.Ident = std::string(base::TrimSpace(plan.TODIdent));
  tod.Source = std::string(base::TrimSpace(plan.TODSource));
  if (tod.Available) {
    if (tod.Ident.empty()) tod.Ident = "T/D";
    const std::string_view arrival = base::TrimSpace(state.Selected.Arrival);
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
  if (!tod.Available || !validLatLon(sample.Latitude, sample.Longitude)) return false;
  tod.DistanceNM = distanceNM(sample.Latitude, sample.Longitude, tod.Latitude, tod.Longitude);
  tod.Armed = tod.Enabled && !tod.Triggered && !state.SessionUUID.empty();
  if (!tod.Armed) return false;
  if (throttle_.session == state.SessionUUID) {
    // A source that cannot pause is asked once; a failed pause waits before
    // it is tried again, so a 5 Hz loop does not stall on every sample.
    if (throttle_.unsupported) {
      tod.Armed = false;
      return false;
    }
    if (now < throttle_.retryAt) return false;
  }
  if (sample.Paused || sample.OnGround || sample.AGLFeet < kMinimumTODAltitudeAGL) return false;
  if (phase != flight::Phase::kClimb && phase != flight::Phase::kCruise) return false;
  return tod.DistanceNM <= std::max(tod.LeadDistanceNM, kMinimumTODLeadNM);
}

void TODPause::NoteUnsupportedLocked(std::string_view session) { throttleFor(session).unsupported = true; }

bool TODPause::NoteFailedLocked(std::string_view session, std::chrono::steady_clock::time_point retryAt) {
  throttle& t = throttleFor(session);
  t.retryAt = retryAt;
  return !std::exchange(t.notified, true);
}

TODPause::throttle& TODPause::throttleFor(std::string_view session) {
  if (throttle_.session != session) throttle_ = throttle{.session = std::string(session)};
  return throttle_;
}

}  // namespace desktop
