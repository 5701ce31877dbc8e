// The automatic starts and the pause at top of descent: the switches, the
// automatic tracking start of an armed flight and the pause itself.

#include "desktop/auto_start.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/text.h"
#include "desktop/app.h"
#include "desktop/live_map.h"
#include "flight/state_machine.h"

namespace desktop {
namespace {

using std::chrono::seconds;

constexpr seconds kPauseTimeout{4};
constexpr seconds kPauseEventFlushTimeout{8};
// Closer than this the pause happens whatever the lead.
constexpr double kMinimumTODLeadNM = 1.5;
constexpr double kMaximumTODLeadNM = 50;
constexpr double kMinimumTODAltitudeAGL = 5000;

TAVIK_JSON_FIELDS(PauseAtTODSettings) {
  v("enabled", r.Enabled);
  v("lead_distance_nm", r.LeadDistanceNM);
}

}  // namespace

TAVIK_JSON_READER(PauseAtTODSettings)

double distanceNM(double latitude1, double longitude1, double latitude2, double longitude2) {
  return flight::detail::distanceNM(latitude1, longitude1, latitude2, longitude2);
}

double clampTODLead(double lead) {
  if (!std::isfinite(lead) || lead < 0) return 0;
  lead = std::min(lead, kMaximumTODLeadNM);
  return std::round(lead * 10) / 10;
}

ViewState App::SetAutoStartEnabled(bool on) {
  std::unique_lock lock(mu);
  state.AutoStartEnabled = on;
  publishLocked();
  return copyStateLocked();
}

ViewState App::SetAutoTrackStartEnabled(bool on) {
  std::unique_lock lock(mu);
  state.AutoTrackStartEnabled = on;
  publishLocked();
  return copyStateLocked();
}

ViewState App::SetPauseAtTODSettings(const PauseAtTODSettings& settings) {
  const double lead = clampTODLead(settings.LeadDistanceNM);
  std::unique_lock lock(mu);
  PauseAtTODState& tod = state.PauseAtTOD;
  tod.Enabled = settings.Enabled;
  tod.LeadDistanceNM = lead;
  refreshTODFromSimBriefLocked();
  tod.Armed = tod.Enabled && tod.Available && !tod.Triggered && !state.SessionUUID.empty();
  publishLocked();
  return copyStateLocked();
}

bool App::autoStartTrackingIfEnabledLocked(const flight::Telemetry& sample) {
  if (!flight || !state.AutoTrackStartEnabled || flight->Phase() != flight::phase::kArmed) return false;
  flight::Telemetry started = sample;
  if (started.Timestamp.IsZero()) started.Timestamp = clock.Now().UTC();
  flight->ForceStart(std::move(started));
  return true;
}

bool App::shouldPauseAtTODLocked(const flight::Phase& phase, const flight::Telemetry& sample) {
  refreshTODFromSimBriefLocked();
  PauseAtTODState& tod = state.PauseAtTOD;
  if (!tod.Available || !validLatLon(sample.Latitude, sample.Longitude)) return false;
  tod.DistanceNM = distanceNM(sample.Latitude, sample.Longitude, tod.Latitude, tod.Longitude);
  tod.Armed = tod.Enabled && !tod.Triggered && !state.SessionUUID.empty();
  if (!tod.Armed) return false;
  if (todPause.session == state.SessionUUID) {
    // A source that cannot pause is asked once; a failed pause waits before
    // it is tried again, so a 5 Hz loop does not stall on every sample.
    if (todPause.unsupported) {
      tod.Armed = false;
      return false;
    }
    if (clock.SteadyNow() < todPause.retryAt) return false;
  }
  if (sample.Paused || sample.OnGround || sample.AGLFeet < kMinimumTODAltitudeAGL) return false;
  if (phase != flight::phase::kClimb && phase != flight::phase::kCruise) return false;
  return tod.DistanceNM <= std::max(tod.LeadDistanceNM, kMinimumTODLeadNM);
}

void App::executeTODPause(const base::Context& ctx, sim::Connector& source, const flight::Phase& phase,
                          std::string_view sessionID, const flight::Telemetry& sample) {
  // The throttle belongs to one session: a new flight starts afresh.
  const auto throttleLocked = [&]() -> todPauseThrottle& {
    if (todPause.session != sessionID) todPause = todPauseThrottle{.session = std::string(sessionID)};
    return todPause;
  };
  // Nothing of this pause may reach another flight's state.
  const auto currentLocked = [&] { return state.SessionUUID == sessionID; };

  sim::Pauser* pauser = sim::AsPauser(source);
  if (pauser == nullptr) {
    {
      std::unique_lock lock(mu);
      if (!currentLocked()) return;
      throttleLocked().unsupported = true;
      state.PauseAtTOD.Armed = false;
      state.PauseAtTOD.LastError = "The active simulator connector cannot pause the simulator.";
      state.StatusLevel = "warning";
      state.Status = "Top of Descent reached, but this simulator connector does not support automatic pause.";
      publishLocked();
    }
    tasks.Start([this](std::stop_token) {
      notifyCategory("warnings", "Top of Descent reached", "Norvane ACARS could not pause this simulator automatically.");
    });
    return;
  }

  const base::Status paused = pauser->SetPaused(base::Context::WithTimeout(ctx, kPauseTimeout), true);
  if (!paused) {
    const std::string text = paused.error().Text();
    bool firstFailure = false;
    {
      std::unique_lock lock(mu);
      if (!currentLocked()) return;
      todPauseThrottle& throttle = throttleLocked();
      throttle.retryAt = clock.SteadyNow() + timings.todPauseRetry;
      firstFailure = !std::exchange(throttle.notified, true);
      state.PauseAtTOD.Armed = false;
      state.PauseAtTOD.LastError = text;
      state.StatusLevel = "warning";
      state.Status = "Top of Descent reached, but automatic pause failed: " + text;
      publishLocked();
    }
    if (firstFailure) {
      tasks.Start([this, text](std::stop_token) { notifyCategory("warnings", "Top of Descent pause failed", text); });
    }
    return;
  }

  const base::Time pausedAt = sample.Timestamp.IsZero() ? clock.Now().UTC() : sample.Timestamp;
  double distance = 0;
  double lead = 0;
  {
    std::unique_lock lock(mu);
    if (!currentLocked()) return;
    PauseAtTODState& tod = state.PauseAtTOD;
    tod.Armed = false;
    tod.Triggered = true;
    tod.TriggeredAt = pausedAt;
    tod.LastError.clear();
    distance = tod.DistanceNM;
    lead = tod.LeadDistanceNM;
    state.StatusLevel = "warning";
    state.Status = fmt::format(
        "Simulator paused at SimBrief Top of Descent ({:.1f} NM from T/D). Resume in the simulator when ready.",
        distance);
    publishLocked();
  }

  std::string text = fmt::format("Simulator paused automatically at SimBrief Top of Descent ({:.1f} NM from T/D",
                                 distance);
  if (lead > 0) text += fmt::format(", {:.1f} NM lead configured", lead);
  text += "). Resume in the simulator when ready.";

  const std::string session(base::TrimSpace(sessionID));
  bool queued = false;
  if (eventOutbox && !session.empty()) {
    const flight::Event event = flight::NewEvent(flight::kind::kManualOverride, text, flight::severity::kAdvisory,
                                                 pausedAt, phase, sample, clock);
    std::unique_lock lock(mu);
    // Queued under the lock, so that a cancellation either comes first (and
    // nothing is queued) or clears the queue after it.
    if (currentLocked()) {
      eventOutbox->AddForSession(sessionID, event);
      queued = true;
    }
  }
  // The notification may wait for the tray and the upload for the web
  // service: neither holds up the flight loop's reads.
  tasks.Start([this, text, queued, session = std::string(sessionID)](std::stop_token) {
    notifyCategory("warnings", "Top of Descent reached", text);
    if (queued) {
      (void)flushEventOutbox(base::Context::WithTimeout(rootCtx, kPauseEventFlushTimeout), session);
    }
  });
}

}  // namespace desktop
