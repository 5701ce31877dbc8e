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

// The connect, read and bid-list contexts run one after another, so their limits in one check add
// up to 4 + 3 + 15 = 22 seconds before a flight is started.
constexpr seconds kAutoStartConnectTimeout{4};
constexpr seconds kAutoStartReadTimeout{3};
constexpr seconds kAutoStartBidsTimeout{15};
// The parked aircraft qualifies below this ground speed, this close to a
// bid's departure.
constexpr double kAutoStartMaxGroundSpeedKnots = 20;
// Inclusive, unlike the speed limit: a departure exactly 5 NM away still matches, while exactly 20
// knots does not qualify.
constexpr double kAutoStartMaxDistanceNM = 5;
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

// The finite test is needed because NaN compares false with everything and would pass the sign
// test. Capping comes before rounding to tenths: 75 becomes 50, and 12.345 becomes 123.45, then
// 123, then 12.3.
double ClampTODLead(double lead) {
  if (!std::isfinite(lead) || lead < 0) return 0;
  lead = std::min(lead, kMaximumTODLeadNM);
  return std::round(lead * 10) / 10;
}

// An empty std::function would throw when called, so the default is chosen here, once, and Run can
// call wait_ without testing it.
AutoStartSchedule::AutoStartSchedule(Wait wait)
    : wait_(wait ? std::move(wait)
                 : [](const base::Context& ctx, std::chrono::nanoseconds d) { return ctx.SleepFor(d); }) {}

// The lock is held for the whole check and released on return or exception. A caller that finds it
// taken returns at once without queuing, so its check is dropped, not postponed.
bool AutoStartSchedule::CheckOnce(const std::function<void()>& check) {
  std::unique_lock<std::mutex> running(running_, std::try_to_lock);
  if (!running.owns_lock()) return false;
  check();
  return true;
}

void AutoStartSchedule::Run(std::stop_token token, const base::Context& stop, std::chrono::nanoseconds interval,
                            const std::function<void()>& check) {
  // Merges both ways to stop into one context: ending stop ends this child, and the stop request
  // cancels it through the callback. If the request came earlier, the callback runs during its
  // construction and the first wait is already cut short.
  const base::Context ctx = base::Context::WithCancel(stop);
  // Declared after ctx so that it is destroyed first; the callback refers to ctx and must not
  // outlive it.
  const std::stop_callback cancel(token, [&ctx] { ctx.Cancel(); });
  while (wait_(ctx, interval)) CheckOnce(check);
}

// May be called repeatedly: the once flag lets a single loop start, and later calls do nothing.
void App::ensureBackgroundLoops() {
  std::call_once(backgroundOnce_, [this] {
    tasks_.Start([this](std::stop_token token) {
      autoStart_.Run(token, stopCtx_, timings_.autoStartInterval, [this] { checkAutoStart(); });
    });
  });
}

void App::checkAutoStart() {
  BridgeConfig remote;
  {
    // The lock covers just the decision and the copy of the bridge settings. It is released before
    // connecting, which can take seconds and would otherwise block every writer of the state.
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
    // kAuto as an answer means that no particular simulator was detected, so there is nothing to
    // connect to.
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
  // The speed test is written as a negated "less than" so that a NaN speed is rejected too. These
  // tests precede the bid request, so a moving or airborne aircraft costs no API call.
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

  // The pointers refer to elements of bids, which must stay unchanged until this function returns.
  std::vector<const api::FlightOption*> matches;
  for (const api::FlightOption& bid : *bids) {
    if (!ValidLatLon(bid.DepartureLatitude, bid.DepartureLongitude)) continue;
    const double distance =
        DistanceNM(sample->Latitude, sample->Longitude, bid.DepartureLatitude, bid.DepartureLongitude);
    if (distance <= kAutoStartMaxDistanceNM) matches.push_back(&bid);
  }
  if (matches.empty()) return;
  // With several matches the choice is left to the pilot; the nearest bid is not preferred.
  if (matches.size() > 1) {
    setWarning(fmt::format("Bid Auto-Start found {} bids at your current airport. Open My Flights and choose the "
                           "flight you want to start.",
                           matches.size()));
    return;
  }

  const api::FlightOption& bid = *matches.front();
  // An aircraft of blanks only, such as "  ", counts as not selected.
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
    // Taken only after startFlight has returned, so this sentence replaces the status of the
    // start. The notification follows once the lock is released.
    base::UniqueLock lock(mu_);
    state_.StatusLevel = StatusLevel::kSuccess;
    state_.Status = fmt::format("Matching bid {} detected at {}. Norvane ACARS started the flight automatically.",
                                bid.Callsign, departure);
    publishLocked();
  }
  notifyCategory("flight_start", "Matching bid auto-started",
                 fmt::format("{} at {} was started automatically.", bid.Callsign, departure));
}

// Changes only the switch; the loop keeps running and reads it at its next check. The returned
// copy is made under the same lock, so it matches what was published.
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
  // Must come before Armed is computed, which reads the availability this takes from the plan. For
  // example, enabled with a point in the plan but an empty session leaves the pause unarmed.
  RefreshTODFromPlan(state_);
  tod.Armed = tod.Enabled && tod.Available && !tod.Triggered && !state_.SessionUUID.empty();
  publishLocked();
  return copyStateLocked();
}

void App::executeTODPause(const base::Context& ctx, sim::Connector& source, flight::Phase phase,
                          std::string_view sessionID, const flight::Telemetry& sample) {
  // The App's flight as the pause reaches it: nothing of this pause may reach
  // another flight's state (a cancelled flight has no session any more, the
  // next one another session).
  class Flight final : public TODPauseFlight {
   public:
    explicit Flight(App& app) : app_(app) {}

    bool ChangeIfCurrent(std::string_view session,
                         const std::function<void(ViewState&, TODPause&)>& change) override {
      // Test, change and publication share one exclusive lock, so the flight cannot be replaced
      // between them. The change callback runs with mu_ held and must not lock it again.
      base::UniqueLock lock(app_.mu_);
      if (!currentLocked(session)) return false;
      change(app_.state_, app_.todPause_);
      app_.publishLocked();
      return true;
    }
    bool QueueEventIfCurrent(std::string_view session, const flight::Event& event) override {
      base::UniqueLock lock(app_.mu_);
      if (!currentLocked(session)) return false;
      app_.queues_->Events().AddForSession(session, event);
      return true;
    }
    void WarnLater(std::string title, std::string text, std::string uploadFor) override {
      App& app = app_;
      // Captures the App and owned strings, not this: the Flight object lives on the stack of
      // executeTODPause and may be gone when the task runs.
      app.tasks_.Start([&app, title = std::move(title), text = std::move(text),
                        session = std::move(uploadFor)](std::stop_token) {
        app.notifyCategory("warnings", title, text);
        // Tested when the task runs, not when it was queued, as the session may have closed
        // meanwhile. An empty session means a warning without an upload.
        if (!session.empty() && !app.sessionClosedForUploads(session)) {
          (void)app.flushEventOutbox(base::Context::WithTimeout(app.rootCtx_, kPauseEventFlushTimeout), session);
        }
      });
    }

   private:
    // The machine test matters when both session strings are empty: they would compare equal
    // although no flight exists.
    bool currentLocked(std::string_view session) TAVIK_REQUIRES_SHARED(app_.mu_) {
      return app_.flightRun_.MachineLocked() != nullptr && app_.state_.SessionUUID == session;
    }
    App& app_;
  };

  Flight flight(*this);
  ExecuteTODPause(ctx, source, flight, clock_, timings_.todPauseRetry, phase, sessionID, sample);
}

}  // namespace desktop
