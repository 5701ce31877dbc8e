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
#include "desktop/tod_pause.h"
#include "flight/state_machine.h"
#include "remotesim/client.h"

namespace desktop {
namespace {

using std::chrono::seconds;

constexpr seconds kAutoStartConnectTimeout{4};
constexpr seconds kAutoStartReadTimeout{3};
constexpr seconds kAutoStartBidsTimeout{15};
// The parked aircraft qualifies below this ground speed, this close to a
// bid's departure.
constexpr double kAutoStartMaxGroundSpeedKnots = 20;
constexpr double kAutoStartMaxDistanceNM = 5;
constexpr seconds kPauseTimeout{4};
constexpr seconds kPauseEventFlushTimeout{8};
constexpr double kMaximumTODLeadNM = 50;

TAVIK_JSON_FIELDS(PauseAtTODSettings) {
  v("enabled", r.Enabled);
  v("lead_distance_nm", r.LeadDistanceNM);
}

}  // namespace

TAVIK_JSON_READER(PauseAtTODSettings)

double DistanceNM(double latitude1, double longitude1, double latitude2, double longitude2) {
  return flight::detail::distanceNM(latitude1, longitude1, latitude2, longitude2);
}

double ClampTODLead(double lead) {
  if (!std::isfinite(lead) || lead < 0) return 0;
  lead = std::min(lead, kMaximumTODLeadNM);
  return std::round(lead * 10) / 10;
}

bool AutoStartSchedule::CheckOnce(const std::function<void()>& check) {
  std::unique_lock<std::mutex> running(running_, std::try_to_lock);
  if (!running.owns_lock()) return false;
  check();
  return true;
}

void AutoStartSchedule::Run(std::stop_token token, const base::Context& stop, std::chrono::nanoseconds interval,
                            const Wait& wait, const std::function<void()>& check) {
  const base::Context ctx = base::Context::WithCancel(stop);
  const std::stop_callback cancel(token, [&ctx] { ctx.Cancel(); });
  while (wait(ctx, interval)) CheckOnce(check);
}

void App::ensureBackgroundLoops() {
  std::call_once(backgroundOnce_, [this] {
    tasks_.Start([this](std::stop_token token) {
      autoStart_.Run(
          token, stopCtx_, timings_.autoStartInterval,
          [](const base::Context& ctx, std::chrono::nanoseconds d) { return ctx.SleepFor(d); },
          [this] { checkAutoStart(); });
    });
  });
}

void App::checkAutoStart() {
  BridgeConfig remote;
  {
    base::SharedLock lock(mu_);
    const bool idle = state_.Phase == flight::Phase::kIdle || state_.Phase == flight::Phase::kCanceled;
    if (!state_.Authenticated || !state_.AutoStartEnabled || flightRun_.LoopRunningLocked() ||
        !state_.SessionUUID.empty() || !idle) {
      return;
    }
    remote = settings_.BridgeConfigLocked(state_);
  }

  // Contexts of the check's own, not tied to any flight. A failed
  // connection ends the check: the other way is not tried.
  std::unique_ptr<sim::Connector> source;
  sim::Kind kind;
  if (remote.enabled) {
    std::unique_ptr<remotesim::Connector> bridge = remotesim::NewConnector(remote.address, remote.pairingKey);
    if (!bridge->Connect(base::Context::WithTimeout(rootCtx_, kAutoStartConnectTimeout))) {
      (void)bridge->Close();
      return;
    }
    kind = bridge->Kind();
    source = std::move(bridge);
  } else {
    if (!detect_) return;
    kind = detect_(sim::kAuto);
    if (kind == sim::kAuto) return;
    if (connector_) source = connector_(kind);
    if (!source) return;
    if (!source->Connect(base::Context::WithTimeout(rootCtx_, kAutoStartConnectTimeout))) {
      (void)source->Close();
      return;
    }
  }
  // The check's source stays open until the started flight's loop has
  // begun opening its own.
  autoStartFromSource(*source, kind);
  (void)source->Close();
}

void App::autoStartFromSource(sim::Connector& source, const sim::Kind& kind) {
  auto sample = source.Read(base::Context::WithTimeout(rootCtx_, kAutoStartReadTimeout));
  if (!sample) return;
  if (!sample->OnGround || !(sample->GroundSpeedKnots < kAutoStartMaxGroundSpeedKnots) ||
      !ValidLatLon(sample->Latitude, sample->Longitude)) {
    return;
  }

  auto bids = api_->ListBids(base::Context::WithTimeout(rootCtx_, kAutoStartBidsTimeout));
  if (!bids) {
    recordAPIFailure(bids.error());
    return;
  }
  recordAPISuccess();

  std::vector<const api::FlightOption*> matches;
  for (const api::FlightOption& bid : *bids) {
    if (!ValidLatLon(bid.DepartureLatitude, bid.DepartureLongitude)) continue;
    const double distance =
        DistanceNM(sample->Latitude, sample->Longitude, bid.DepartureLatitude, bid.DepartureLongitude);
    if (distance <= kAutoStartMaxDistanceNM) matches.push_back(&bid);
  }
  if (matches.empty()) return;
  if (matches.size() > 1) {
    setWarning(fmt::format("Bid Auto-Start found {} bids at your current airport. Open My Flights and choose the "
                           "flight you want to start.",
                           matches.size()));
    return;
  }

  const api::FlightOption& bid = *matches.front();
  if (base::TrimSpace(bid.Aircraft).empty()) {
    setWarning(fmt::format("{} matches your current departure airport, but an aircraft still needs to be selected "
                           "before Auto-Start can begin.",
                           bid.Callsign));
    return;
  }
  // A failed start keeps its own sentence.
  if (startFlight(bid, kind).error) return;
  const std::string departure = base::ToUpperASCII(bid.Departure);
  {
    base::UniqueLock lock(mu_);
    state_.StatusLevel = StatusLevel::kSuccess;
    state_.Status = fmt::format("Matching bid {} detected at {}. Norvane ACARS started the flight automatically.",
                                bid.Callsign, departure);
    publishLocked();
  }
  notifyCategory("flight_start", "Matching bid auto-started",
                 fmt::format("{} at {} was started automatically.", bid.Callsign, departure));
}

ViewState App::SetAutoStartEnabled(bool on) {
  base::UniqueLock lock(mu_);
  state_.AutoStartEnabled = on;
  publishLocked();
  return copyStateLocked();
}

ViewState App::SetAutoTrackStartEnabled(bool on) {
  base::UniqueLock lock(mu_);
  state_.AutoTrackStartEnabled = on;
  publishLocked();
  return copyStateLocked();
}

ViewState App::SetPauseAtTODSettings(const PauseAtTODSettings& settings) {
  const double lead = ClampTODLead(settings.LeadDistanceNM);
  base::UniqueLock lock(mu_);
  PauseAtTODState& tod = state_.PauseAtTOD;
  tod.Enabled = settings.Enabled;
  tod.LeadDistanceNM = lead;
  RefreshTODFromPlan(state_);
  tod.Armed = tod.Enabled && tod.Available && !tod.Triggered && !state_.SessionUUID.empty();
  publishLocked();
  return copyStateLocked();
}

bool App::ShouldPauseAtTODForTesting(flight::Phase phase, const flight::Telemetry& sample) {
  base::UniqueLock lock(mu_);
  return todPause_.ShouldPauseLocked(state_, phase, sample, clock_.SteadyNow());
}

void App::PauseAtTODForTesting(const base::Context& ctx, sim::Connector& source, flight::Phase phase,
                               std::string_view sessionID, const flight::Telemetry& sample) {
  executeTODPause(ctx, source, phase, sessionID, sample);
}

void App::executeTODPause(const base::Context& ctx, sim::Connector& source, flight::Phase phase,
                          std::string_view sessionID, const flight::Telemetry& sample) {
  // Nothing of this pause may reach another flight's state: a cancelled
  // flight has no session any more, the next one another session.
  const auto currentLocked = [&]() TAVIK_REQUIRES_SHARED(mu_) {
    return flightRun_.MachineLocked() != nullptr && state_.SessionUUID == sessionID;
  };

  sim::Pauser* pauser = sim::AsPauser(source);
  if (pauser == nullptr) {
    {
      base::UniqueLock lock(mu_);
      if (!currentLocked()) return;
      todPause_.NoteUnsupportedLocked(sessionID);
      state_.PauseAtTOD.Armed = false;
      state_.PauseAtTOD.LastError = "The active simulator connector cannot pause the simulator.";
      state_.StatusLevel = StatusLevel::kWarning;
      state_.Status = "Top of Descent reached, but this simulator connector does not support automatic pause.";
      publishLocked();
    }
    notifyCategoryLater("warnings", "Top of Descent reached",
                        "Norvane ACARS could not pause this simulator automatically.");
    return;
  }

  const base::Status paused = pauser->SetPaused(base::Context::WithTimeout(ctx, kPauseTimeout), true);
  if (!paused) {
    const std::string text = paused.error().Text();
    bool firstFailure = false;
    {
      base::UniqueLock lock(mu_);
      if (!currentLocked()) return;
      firstFailure = todPause_.NoteFailedLocked(sessionID, clock_.SteadyNow() + timings_.todPauseRetry);
      state_.PauseAtTOD.Armed = false;
      state_.PauseAtTOD.LastError = text;
      state_.StatusLevel = StatusLevel::kWarning;
      state_.Status = "Top of Descent reached, but automatic pause failed: " + text;
      publishLocked();
    }
    if (firstFailure) notifyCategoryLater("warnings", "Top of Descent pause failed", text);
    return;
  }

  const base::Time pausedAt = sample.Timestamp.IsZero() ? clock_.Now().UTC() : sample.Timestamp;
  double distance = 0;
  double lead = 0;
  {
    base::UniqueLock lock(mu_);
    if (!currentLocked()) return;
    PauseAtTODState& tod = state_.PauseAtTOD;
    tod.Armed = false;
    tod.Triggered = true;
    tod.TriggeredAt = pausedAt;
    tod.LastError.clear();
    distance = tod.DistanceNM;
    lead = tod.LeadDistanceNM;
    state_.StatusLevel = StatusLevel::kWarning;
    state_.Status = fmt::format(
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
  if (!session.empty()) {
    const flight::Event event = flight::NewEvent(flight::kind::kManualOverride, text, flight::Severity::kAdvisory,
                                                 pausedAt, phase, sample, clock_);
    base::UniqueLock lock(mu_);
    // Queued under the lock, so that a cancellation either comes first (and
    // nothing is queued) or clears the queue after it.
    if (currentLocked()) {
      queues_->Events().AddForSession(sessionID, event);
      queued = true;
    }
  }
  // The notification may wait for the tray and the upload for the web
  // service: neither holds up the flight loop's reads.
  tasks_.Start([this, text, queued, session = std::string(sessionID)](std::stop_token) {
    notifyCategory("warnings", "Top of Descent reached", text);
    if (queued && !sessionClosedForUploads(session)) {
      (void)flushEventOutbox(base::Context::WithTimeout(rootCtx_, kPauseEventFlushTimeout), session);
    }
  });
}

}  // namespace desktop
