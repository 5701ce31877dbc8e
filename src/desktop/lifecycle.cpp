// The flight's lifecycle: starting it, forcing its phases, declaring a
// diversion, submitting its report and cancelling it.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "desktop/app.h"
#include "desktop/owed_cancellations.h"
#include "desktop/recovery.h"
#include "desktop/simulator_wait.h"
#include "desktop/sync_retry.h"
#include "desktop/tod_pause.h"

namespace desktop {
namespace {

using std::chrono::seconds;

// Fixed when the program starts.
constexpr std::string_view kDiversionReasons[] = {"weather", "fuel",        "medical", "technical",
                                                  "atc",     "operational", "other"};

// Limits of the lifecycle's own calls; no flight or request cancels them.
constexpr seconds kCancelSessionTimeout{8};
constexpr seconds kOverrideFlushTimeout{8};
constexpr seconds kSubmitFlushTimeout{30};
constexpr seconds kSubmitFinishTimeout{20};
constexpr seconds kSubmitPirepTimeout{30};

// "^[A-Z]{4}$".
bool isAirportCode(std::string_view code) {
  if (code.size() != 4) return false;
  for (char c : code) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

bool isDiversionReason(std::string_view reason) {
  for (std::string_view r : kDiversionReasons) {
    if (r == reason) return true;
  }
  return false;
}

// The sample an override or a diversion is recorded with: the latest one,
// stamped now when it carries no time.
flight::Telemetry overrideSample(const flight::Telemetry& latest, const base::Time& now) {
  flight::Telemetry sample = latest;
  if (sample.Timestamp.IsZero()) sample.Timestamp = now;
  return sample;
}

// The fields a start and a cancellation both clear.
void clearFlightFields(ViewState& s) {
  s.SessionUUID.clear();
  s.Simulator.clear();
  s.SimConnected = false;
  s.Summary = {};
  s.Events.clear();
  s.Diversions.clear();
  s.PIREPStatus.clear();
  s.PIREPID.clear();
  PauseAtTODState& tod = s.PauseAtTOD;
  tod.Triggered = false;
  tod.DistanceNM = 0;
  tod.TriggeredAt = {};
  tod.LastError.clear();
}

}  // namespace

base::Status ValidateFlight(const api::FlightOption& flight) {
  if (base::TrimSpace(flight.Callsign).empty()) return base::Fail("callsign is required");
  if (base::TrimSpace(flight.Departure).size() != 4) return base::Fail("departure must be a 4-letter ICAO");
  if (base::TrimSpace(flight.Arrival).size() != 4) return base::Fail("arrival must be a 4-letter ICAO");
  if (base::TrimSpace(flight.Aircraft).empty()) return base::Fail("aircraft is required");
  if (base::EqualFoldASCII(base::TrimSpace(flight.Source), "charter")) {
    if (base::TrimSpace(flight.AircraftID).empty()) {
      return base::Fail("select a real Norvane fleet aircraft before starting the charter");
    }
  } else if (base::TrimSpace(flight.ID).empty()) {
    return base::Fail("scheduled/bid flight is missing its phpVMS flight id");
  }
  return base::Ok();
}

StateResult App::StartFlight(const api::FlightOption& flight, std::string_view mode) {
  return startFlight(flight, mode);
}

StateResult App::ArmFlight(const api::FlightOption& flight, std::string_view mode) { return startFlight(flight, mode); }

StateResult App::StartCharter(api::FlightOption flight, std::string_view mode) {
  flight.Source = "charter";
  return startFlight(flight, mode);
}

StateResult App::ArmCharter(api::FlightOption flight, std::string_view mode) {
  return StartCharter(std::move(flight), mode);
}

StateResult App::startFlight(const api::FlightOption& selected, std::string_view rawMode) {
  if (base::Status valid = ValidateFlight(selected); !valid) {
    return fail("Cannot start flight: " + valid.error().Text(), valid.error());
  }
  const std::string mode = ParseSimulatorOverride(rawMode);

  FlightRun::Ticket run;
  ViewState copy;
  {
    base::UniqueLock lock(mu_);
    if (handover_.InstallingLocked()) {
      // The updater is about to close the program: a flight started now
      // would be cut off.
      lock.unlock();
      return fail("An update is being installed. Start your flight after TAVIKTracker has restarted.",
                  base::Error::New("update installing"));
    }
    if (flightRun_.ActiveLocked(state_)) {
      lock.unlock();
      return fail("A flight is already active. Cancel or finish it before starting another.",
                  base::Error::New("flight already active"));
    }
    run = flightRun_.BeginLocked(rootCtx_);
    auto machine = std::make_unique<flight::StateMachine>(clock_);
    machine->SetDestination(selected.ArrivalLatitude, selected.ArrivalLongitude);
    if (base::EqualFoldASCII(state_.RunwaySource, selected.Arrival) && !state_.Runways.empty()) {
      machine->SetRunways(state_.Runways);
    }
    if (base::EqualFoldASCII(state_.SimBrief.Destination, selected.Arrival)) {
      machine->SetPlannedRunway(state_.SimBrief.ArrivalRunway);
    }
    flightRun_.InstallLocked(std::move(machine), std::make_unique<flight::EventDetector>());

    // The previous flight's last sample stays until this flight's first.
    clearFlightFields(state_);
    state_.Selected = selected;
    state_.AircraftOptions.clear();
    state_.AircraftOptionsFlightID.clear();
    state_.SimulatorMode = mode;
    state_.Phase = flight::Phase::kArmed;
    RefreshTODFromPlan(state_);
    state_.Diagnostics.CompletedPendingSync = false;
    state_.Diagnostics.SupportPackagePath.clear();
    flightRun_.SetLatestLocked({});
    flightRun_.SetStartedAtLocked(clock_.Now().UTC());

    state_.Busy = false;
    state_.StatusLevel = StatusLevel::kInfo;
    state_.Status = FlightStartedSentence(selected.Callsign);
    publishLocked();
    copy = copyStateLocked();
  }

  tasks_.Start([this, arrival = selected.Arrival](std::stop_token) { loadRunways(arrival); });
  // Shown before the loop starts, so that the pilot hears of the flight
  // before anything the loop reports (the simulator's connection first).
  notifyFlightStart(selected);
  tasks_.Start([this, run, mode, selected](std::stop_token) { runFlight(run, mode, selected); });
  return {std::move(copy), std::nullopt};
}

void App::resetFlightStateLocked() {
  clearFlightFields(state_);
  state_.Selected = {};
  state_.Phase = flight::Phase::kIdle;
  state_.Telemetry = {};
  state_.PauseAtTOD.Armed = false;
  RefreshTODFromPlan(state_);
  flightRun_.SetLatestLocked({});
  // Whatever of this flight is still running is stale from here on.
  flightRun_.EndLocked();
}

StateResult App::CancelFlight() {
  std::function<void()> stopLoop;
  std::string session;
  ViewState copy;
  {
    base::UniqueLock lock(mu_);
    stopLoop = flightRun_.TakeLoopCancelLocked();
    session = state_.SessionUUID;
    // On disk before the recovery file goes (the file's writer notes it
    // first, off the lock): a crash from then on still leaves the
    // cancellation to be sent.
    std::function<void()> owe;
    if (!session.empty()) owe = oweCancellationLocked(session);
    if (flight::StateMachine* machine = flightRun_.MachineLocked()) machine->Cancel();
    resetFlightStateLocked();
    // In this lock hold, so that a flight started right after keeps the
    // file its start writes.
    recovery_.RemoveLocked(std::move(owe));
    state_.StatusLevel = StatusLevel::kInfo;
    state_.Status = "Flight canceled. You can select or create another flight.";
    publishLocked();
    copy = copyStateLocked();
  }
  // Outside the lock: the loop may need mu_ to wind down.
  if (stopLoop) stopLoop();
  recoveryWriter().WaitWritten();
  if (session.empty()) return {std::move(copy), std::nullopt};

  offlineQueues().Events().ResetSession(session);
  offlineQueues().Telemetry().ResetSession(session);
  const base::Status canceled =
      api_->CancelSession(base::Context::WithTimeout(rootCtx_, kCancelSessionTimeout), session);
  if (!canceled && CancellationStillOwed(canceled.error())) {
    return fail("Flight reset locally, but server cancellation failed: " + canceled.error().Text() +
                    ". It will be sent again at your next sign-in.",
                canceled.error());
  }
  settleCancellation(session);
  return {std::move(copy), std::nullopt};
}

std::function<void()> App::oweCancellationLocked(const std::string& sessionID) {
  return [this, owed = OwedCancellation{sessionID, state_.APIURL, state_.Pilot.Callsign, clock_.Now().UTC()}] {
    std::lock_guard lock(owedCancellationsMu_);
    std::vector<OwedCancellation> list = LoadOwedCancellations(owedCancellationsPath_);
    if (std::ranges::any_of(list, [&](const OwedCancellation& c) { return c.SessionID == owed.SessionID; })) return;
    list.push_back(owed);
    // A failure leaves only the crash case uncovered; the cancellation
    // itself is sent right after.
    (void)SaveOwedCancellations(owedCancellationsPath_, list);
  };
}

void App::settleCancellation(const std::string& sessionID) {
  std::lock_guard owed(owedCancellationsMu_);
  std::vector<OwedCancellation> list = LoadOwedCancellations(owedCancellationsPath_);
  if (std::erase_if(list, [&](const OwedCancellation& c) { return c.SessionID == sessionID; }) == 0) return;
  (void)SaveOwedCancellations(owedCancellationsPath_, list);
}

void App::sendOwedCancellations() {
  std::vector<OwedCancellation> owed;
  {
    std::lock_guard lock(owedCancellationsMu_);
    owed = LoadOwedCancellations(owedCancellationsPath_);
  }
  if (owed.empty()) return;
  {
    base::SharedLock lock(mu_);
    if (!state_.Authenticated) return;
    std::erase_if(owed, [&](const OwedCancellation& c) TAVIK_REQUIRES_SHARED(mu_) {
      return !SameOwner(c.PilotCallsign, c.APIURL, state_) || c.SessionID == state_.SessionUUID;
    });
  }
  size_t failed = 0;
  for (const OwedCancellation& c : owed) {
    const base::Status canceled =
        api_->CancelSession(base::Context::WithTimeout(rootCtx_, kCancelSessionTimeout), c.SessionID);
    if (!canceled && CancellationStillOwed(canceled.error())) {
      recordAPIFailure(canceled.error());
      ++failed;
      continue;
    }
    settleCancellation(c.SessionID);
    // Whatever of it was still queued goes with it.
    offlineQueues().Events().DropSessions({c.SessionID});
    offlineQueues().Telemetry().DropSessions({c.SessionID});
  }
  if (failed == 0) return;
  base::UniqueLock lock(mu_);
  state_.StatusLevel = StatusLevel::kWarning;
  state_.Status = failed == 1 ? "A flight you cancelled could not be cancelled at Norvane Virtual yet; it will be sent "
                                "again at your next sign-in."
                              : fmt::format(
                                    "{} flights you cancelled could not be cancelled at Norvane Virtual yet; "
                                    "they will be sent again at your next sign-in.",
                                    failed);
  refreshQueueDiagnosticsLocked();
  publishLocked();
}

StateResult App::ForceStart() {
  std::string session;
  ViewState copy;
  {
    base::UniqueLock lock(mu_);
    flight::StateMachine* machine = flightRun_.MachineLocked();
    if (!machine) {
      lock.unlock();
      return fail("No started flight to force-start.", base::Error::New("no armed flight"));
    }
    const base::Time now = clock_.Now().UTC();
    const flight::Telemetry sample = overrideSample(flightRun_.LatestLocked(), now);
    machine->ForceStart(sample);
    ++pilotActs_;
    state_.Phase = machine->Phase();
    state_.StatusLevel = StatusLevel::kWarning;
    state_.Status = "Force Start recorded. Current phase: " + std::string(base::EnumText(state_.Phase));
    // Queued here, under this flight's own session: a flight without one
    // queues nothing, and a cancellation after this lock removes it again.
    session = state_.SessionUUID;
    if (!session.empty()) {
      queues_->Events().AddForSession(session,
                                      flight::NewEvent(flight::kind::kManualOverride, "Pilot used Force Start",
                                                       flight::Severity::kAdvisory, now, state_.Phase, sample, clock_));
      refreshQueueDiagnosticsLocked();
    }
    publishLocked();
    copy = copyStateLocked();
  }
  if (!session.empty()) flushEventOutbox(base::Context::WithTimeout(rootCtx_, kOverrideFlushTimeout), session);
  return {std::move(copy), std::nullopt};
}

StateResult App::ForceFinish() {
  std::string session;
  ViewState copy;
  {
    base::UniqueLock lock(mu_);
    flight::StateMachine* machine = flightRun_.MachineLocked();
    if (!machine || state_.SessionUUID.empty()) {
      lock.unlock();
      return fail("No active flight to force-finish.", base::Error::New("no active flight"));
    }
    const base::Time now = clock_.Now().UTC();
    const flight::Telemetry sample = overrideSample(flightRun_.LatestLocked(), now);
    machine->ForceFinish(sample);
    ++pilotActs_;
    state_.Phase = machine->Phase();
    // The summary is kept as a final sync still to send: with a silent
    // simulator the loop never reaches its final sync, and the report would
    // otherwise go out without it.
    state_.Summary = flightRun_.CountedSummaryLocked(state_.Events, machine->Summary());
    state_.Diagnostics.CompletedPendingSync = true;
    state_.StatusLevel = StatusLevel::kWarning;
    state_.Status = "Force Finish recorded. Preparing post-flight review…";
    session = state_.SessionUUID;
    queues_->Events().AddForSession(
        session, flight::NewEvent(flight::kind::kManualOverride, "Pilot used Force Finish", flight::Severity::kAdvisory,
                                  now, state_.Phase, sample, clock_));
    refreshQueueDiagnosticsLocked();
    publishLocked();
    copy = copyStateLocked();
  }
  flushEventOutbox(base::Context::WithTimeout(rootCtx_, kOverrideFlushTimeout), session);
  return {std::move(copy), std::nullopt};
}

StateResult App::SubmitPIREP(std::string_view comments) {
  const auto inReview = [this]() TAVIK_REQUIRES_SHARED(mu_) {
    return !state_.SessionUUID.empty() && state_.Phase == flight::Phase::kReview;
  };
  const auto notInReview = [this] {
    return fail("The PIREP can only be submitted from post-flight review.",
                base::Error::New("flight is not in review"));
  };
  {
    base::SharedLock lock(mu_);
    if (!inReview()) {
      lock.unlock();
      return notInReview();
    }
  }
  // A final sync that is still sending goes first, so the summary reaches
  // the service before the report; it is bounded by its own limits.
  const std::unique_lock finalSync = finalSync_.Submission();

  std::string session;
  flight::Summary summary;
  bool pendingFinish = false;
  uint64_t generation = 0;
  {
    base::UniqueLock lock(mu_);
    if (!inReview()) {
      lock.unlock();
      return notInReview();
    }
    session = state_.SessionUUID;
    // Counted here too: a summary still owed by a final sync that has not
    // begun carries no counters yet.
    summary = flightRun_.CountedSummaryLocked(state_.Events, state_.Summary);
    pendingFinish = state_.Diagnostics.CompletedPendingSync;
    generation = flightRun_.GenerationLocked();
    recovery_.PersistLocked(state_, flightRun_, true);
  }
  recoveryWriter().WaitWritten();

  setBusy("Synchronizing any locally queued ACARS data…");
  const base::Context flushCtx = base::Context::WithTimeout(rootCtx_, kSubmitFlushTimeout);
  size_t samples = 0;
  std::optional<base::Error> samplesStoppedBy;
  {
    std::lock_guard flushing(telemetryFlushMu_);
    samples = flushTelemetryOutbox(flushCtx, session, &samplesStoppedBy);
  }
  std::optional<base::Error> eventsStoppedBy;
  const size_t events = flushEventOutbox(flushCtx, session, &eventsStoppedBy);
  // Items the service refuses because the session is closed (its report
  // already filed, or the session cancelled) can never be delivered: waiting
  // for them would refuse the report for ever. The service's answer to the
  // report decides; they stay queued until it accepts it.
  const auto undeliverable = [](size_t left, const std::optional<base::Error>& stoppedBy) {
    return left == 0 || (stoppedBy && IsSessionClosed(*stoppedBy));
  };
  const bool refusedAsClosed = (samples > 0 || events > 0) && undeliverable(samples, samplesStoppedBy) &&
                               undeliverable(events, eventsStoppedBy);
  if ((samples > 0 || events > 0) && !refusedAsClosed) {
    const base::Error err = base::Error::New(
        fmt::format("{} telemetry sample(s) and {} ACARS event(s) are still pending delivery", samples, events));
    return fail("PIREP not submitted yet: " + err.Text() +
                    ". Your flight remains stored locally; check your connection and try again.",
                err);
  }

  if (pendingFinish) {
    setBusy("Synchronizing the completed flight summary…");
    const base::Status finished =
        api_->FinishSession(base::Context::WithTimeout(rootCtx_, kSubmitFinishTimeout), session, summary);
    if (finished) {
      recordAPISuccess();
      base::UniqueLock lock(mu_);
      if (flightRun_.GenerationLocked() == generation) state_.Diagnostics.CompletedPendingSync = false;
    } else {
      recordAPIFailure(finished.error());
      // A closed session takes no summary either; the report's answer
      // still decides, as above.
      if (!IsSessionClosed(finished.error())) {
        return fail(
            "PIREP not submitted yet: the completed flight summary still cannot reach Norvane Virtual. Your flight "
            "remains stored locally.",
            finished.error());
      }
    }
  }

  setBusy("Submitting PIREP to Norvane Virtual…");
  const auto submitted =
      api_->SubmitPirep(base::Context::WithTimeout(rootCtx_, kSubmitPirepTimeout), session, base::TrimSpace(comments));
  if (!submitted) {
    recordAPIFailure(submitted.error());
    return fail("PIREP submission failed: " + submitted.error().Text(), submitted.error());
  }
  recordAPISuccess();

  std::function<void()> stopLoop;
  bool current = false;
  ViewState copy;
  {
    base::UniqueLock lock(mu_);
    state_.Busy = false;
    // A cancellation (and perhaps a new flight) that came in meanwhile keeps
    // the state it made.
    current = flightRun_.GenerationLocked() == generation && state_.SessionUUID == session;
    if (current) {
      state_.PIREPStatus = submitted->Status;
      state_.PIREPID = submitted->PirepID;
      state_.StatusLevel = StatusLevel::kSuccess;
      std::string sentence = "PIREP submitted successfully.";
      if (!submitted->PirepID.empty()) sentence += " phpVMS PIREP: " + submitted->PirepID;
      if (!submitted->Message.empty()) sentence += " " + submitted->Message;
      if (refusedAsClosed) {
        // They go with the session below: the pilot must not take the report
        // for one that carries them.
        sentence += fmt::format(
            " Norvane Virtual no longer accepted data for this flight, so {} telemetry sample(s) and {} ACARS "
            "event(s) still queued locally were discarded.",
            samples, events);
      }
      state_.Status = std::move(sentence);
      // The service now places the pilot where the flight ended; the
      // dashboard read before the flight still names its departure, and the
      // page would show that airport again until the next refresh.
      if (!state_.Diversions.empty()) {
        state_.Pilot.CurrentAirport = state_.Diversions.back().Airport;
        state_.Pilot.CurrentAirportName.clear();
      } else if (!base::TrimSpace(state_.Selected.Arrival).empty()) {
        state_.Pilot.CurrentAirport = base::ToUpperASCII(base::TrimSpace(state_.Selected.Arrival));
        state_.Pilot.CurrentAirportName = state_.Selected.ArrivalName;
      }
      stopLoop = flightRun_.TakeLoopCancelLocked();
      flightRun_.EndLocked();
      state_.SessionUUID.clear();
      state_.Selected = {};
      state_.SimConnected = false;
      state_.Simulator.clear();
      state_.Phase = flight::Phase::kIdle;
      state_.Diagnostics.CompletedPendingSync = false;
      recovery_.RemoveLocked();
    }
    publishLocked();
    copy = copyStateLocked();
  }
  // The filed flight's record is gone before the pilot hears it was filed.
  recoveryWriter().WaitWritten();
  // A loop still retrying its reads ends now instead of publishing warnings.
  if (stopLoop) stopLoop();
  if (current) {
    offlineQueues().Events().ResetSession(session);
    offlineQueues().Telemetry().ResetSession(session);
  }
  return {std::move(copy), std::nullopt};
}

StateResult App::DeclareDiversion(std::string_view rawAirport, std::string_view rawReason) {
  const std::string airport = base::ToUpperASCII(base::TrimSpace(rawAirport));
  const std::string reason = base::ToLowerASCII(base::TrimSpace(rawReason));
  if (!isAirportCode(airport) || !isDiversionReason(reason)) {
    return {GetState(), base::Error::New("enter a valid four-letter ICAO and diversion reason")};
  }

  std::string session;
  ViewState copy;
  {
    base::UniqueLock lock(mu_);
    const bool submitted = !state_.PIREPID.empty() && state_.PIREPStatus == "submitted";
    const bool allowed = state_.Authenticated && !state_.SessionUUID.empty() &&
                         (flightRun_.MachineLocked() || state_.Phase == flight::Phase::kReview) &&
                         state_.Phase != flight::Phase::kIdle && state_.Phase != flight::Phase::kCanceled && !submitted;
    if (!allowed) {
      lock.unlock();
      return {GetState(), base::Error::New("a live or review flight is required to declare a diversion")};
    }
    const std::string destination =
        state_.Diversions.empty() ? base::ToUpperASCII(state_.Selected.Arrival) : state_.Diversions.back().Airport;
    if (airport == destination) {
      lock.unlock();
      return {GetState(), base::Error::New("choose an airport different from the current destination")};
    }
    const base::Time now = clock_.Now().UTC();
    flight::Event event = flight::NewEvent(
        flight::kind::kDiversion, fmt::format("Diversion: {} to {} ({})", destination, airport, reason),
        flight::Severity::kAdvisory, now, state_.Phase, overrideSample(flightRun_.LatestLocked(), now), clock_);
    event.DiversionAirport = airport;
    event.DiversionReason = reason;
    state_.Diversions.push_back(DiversionInfo{.Airport = airport, .Reason = reason, .At = now});
    state_.Events.push_back(event);
    state_.StatusLevel = StatusLevel::kWarning;
    state_.Status = fmt::format(
        "Diversion to {} recorded locally; ACARS will synchronize the destination before PIREP submission.", airport);
    session = state_.SessionUUID;
    queues_->Events().AddForSession(session, event);
    recovery_.PersistLocked(state_, flightRun_, true);
    refreshQueueDiagnosticsLocked();
    publishLocked();
    copy = copyStateLocked();
  }
  recoveryWriter().WaitWritten();
  tasks_.Start([this, session](std::stop_token) {
    flushEventOutbox(base::Context::WithTimeout(rootCtx_, kOverrideFlushTimeout), session);
  });
  return {std::move(copy), std::nullopt};
}

}  // namespace desktop
