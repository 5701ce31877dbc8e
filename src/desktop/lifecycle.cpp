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

base::Status validateFlight(const api::FlightOption& flight) {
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
  if (base::Status valid = validateFlight(selected); !valid) {
    return fail("Cannot start flight: " + valid.error().Text(), valid.error());
  }
  const std::string mode = ParseSimulatorOverride(rawMode);

  FlightRun::Ticket run;
  ViewState copy;
  {
    std::unique_lock lock(mu);
    if (handover_.InstallingLocked()) {
      // The updater is about to close the program: a flight started now
      // would be cut off.
      lock.unlock();
      return fail("An update is being installed. Start your flight after TAVIKTracker has restarted.",
                  base::Error::New("update installing"));
    }
    if (flightRun_.ActiveLocked(state)) {
      lock.unlock();
      return fail("A flight is already active. Cancel or finish it before starting another.",
                  base::Error::New("flight already active"));
    }
    run = flightRun_.BeginLocked(rootCtx);
    auto machine = std::make_unique<flight::StateMachine>(clock);
    machine->SetDestination(selected.ArrivalLatitude, selected.ArrivalLongitude);
    if (base::EqualFoldASCII(state.RunwaySource, selected.Arrival) && !state.Runways.empty()) {
      machine->SetRunways(state.Runways);
    }
    if (base::EqualFoldASCII(state.SimBrief.Destination, selected.Arrival)) {
      machine->SetPlannedRunway(state.SimBrief.ArrivalRunway);
    }
    flightRun_.InstallLocked(std::move(machine), std::make_unique<flight::EventDetector>());

    // The previous flight's last sample stays until this flight's first.
    clearFlightFields(state);
    state.Selected = selected;
    state.AircraftOptions.clear();
    state.AircraftOptionsFlightID.clear();
    state.SimulatorMode = mode;
    state.Phase = flight::Phase::kArmed;
    RefreshTODFromPlan(state);
    state.Diagnostics.CompletedPendingSync = false;
    state.Diagnostics.SupportPackagePath.clear();
    flightRun_.SetLatestLocked({});
    flightRun_.SetStartedAtLocked(clock.Now().UTC());

    state.Busy = false;
    state.StatusLevel = StatusLevel::kInfo;
    state.Status = fmt::format("{} started. Waiting for simulator connection…", selected.Callsign);
    publishLocked();
    copy = copyStateLocked();
  }

  tasks.Start([this, arrival = selected.Arrival](std::stop_token) { loadRunways(arrival); });
  tasks.Start([this, run, mode, selected](std::stop_token) { runFlight(run, mode, selected); });
  notifyFlightStart(selected);
  return {std::move(copy), std::nullopt};
}

void App::resetFlightStateLocked() {
  clearFlightFields(state);
  state.Selected = {};
  state.Phase = flight::Phase::kIdle;
  state.Telemetry = {};
  state.PauseAtTOD.Armed = false;
  RefreshTODFromPlan(state);
  flightRun_.SetLatestLocked({});
  // Whatever of this flight is still running is stale from here on.
  flightRun_.EndLocked();
}

StateResult App::CancelFlight() {
  std::function<void()> stopLoop;
  std::string session;
  ViewState copy;
  {
    std::unique_lock lock(mu);
    stopLoop = flightRun_.TakeLoopCancelLocked();
    session = state.SessionUUID;
    // On disk before the recovery file goes: a crash from here on still
    // leaves the cancellation to be sent.
    if (!session.empty()) oweCancellationLocked(session);
    if (flight::StateMachine* machine = flightRun_.MachineLocked()) machine->Cancel();
    resetFlightStateLocked();
    // In this lock hold, so that a flight started right after keeps the
    // file its start writes.
    recovery_.RemoveLocked();
    state.StatusLevel = StatusLevel::kInfo;
    state.Status = "Flight canceled. You can select or create another flight.";
    publishLocked();
    copy = copyStateLocked();
  }
  // Outside the lock: the loop may need mu to wind down.
  if (stopLoop) stopLoop();
  recovery_.WaitWritten();
  if (session.empty()) return {std::move(copy), std::nullopt};

  queues_->Events().ResetSession(session);
  queues_->Telemetry().ResetSession(session);
  const base::Status canceled = api->CancelSession(base::Context::WithTimeout(rootCtx, kCancelSessionTimeout), session);
  if (!canceled && cancellationStillOwed(canceled.error())) {
    return fail("Flight reset locally, but server cancellation failed: " + canceled.error().Text() +
                    ". It will be sent again at your next sign-in.",
                canceled.error());
  }
  settleCancellation(session);
  return {std::move(copy), std::nullopt};
}

void App::oweCancellationLocked(const std::string& sessionID) {
  std::lock_guard owed(owedCancellationsMu);
  std::vector<owedCancellation> list = loadOwedCancellations(owedCancellationsPath);
  if (std::ranges::any_of(list, [&](const owedCancellation& c) { return c.SessionID == sessionID; })) return;
  list.push_back({sessionID, state.APIURL, state.Pilot.Callsign, clock.Now().UTC()});
  // A failure leaves only the crash case uncovered; the cancellation itself
  // is sent right after.
  (void)saveOwedCancellations(owedCancellationsPath, list);
}

void App::settleCancellation(const std::string& sessionID) {
  std::lock_guard owed(owedCancellationsMu);
  std::vector<owedCancellation> list = loadOwedCancellations(owedCancellationsPath);
  if (std::erase_if(list, [&](const owedCancellation& c) { return c.SessionID == sessionID; }) == 0) return;
  (void)saveOwedCancellations(owedCancellationsPath, list);
}

void App::sendOwedCancellations() {
  std::vector<owedCancellation> owed;
  {
    std::lock_guard lock(owedCancellationsMu);
    owed = loadOwedCancellations(owedCancellationsPath);
  }
  if (owed.empty()) return;
  {
    std::shared_lock lock(mu);
    if (!state.Authenticated) return;
    std::erase_if(owed, [&](const owedCancellation& c) {
      return !sameOwner(c.PilotCallsign, c.APIURL, state) || c.SessionID == state.SessionUUID;
    });
  }
  size_t failed = 0;
  for (const owedCancellation& c : owed) {
    const base::Status canceled =
        api->CancelSession(base::Context::WithTimeout(rootCtx, kCancelSessionTimeout), c.SessionID);
    if (!canceled && cancellationStillOwed(canceled.error())) {
      recordAPIFailure(canceled.error());
      ++failed;
      continue;
    }
    settleCancellation(c.SessionID);
    // Whatever of it was still queued goes with it.
    queues_->Events().DropSessions({c.SessionID});
    queues_->Telemetry().DropSessions({c.SessionID});
  }
  if (failed == 0) return;
  std::unique_lock lock(mu);
  state.StatusLevel = StatusLevel::kWarning;
  state.Status = failed == 1 ? "A flight you cancelled could not be cancelled at Norvane Virtual yet; it will be sent "
                               "again at your next sign-in."
                             : fmt::format("{} flights you cancelled could not be cancelled at Norvane Virtual yet; "
                                           "they will be sent again at your next sign-in.",
                                           failed);
  refreshQueueDiagnosticsLocked();
  publishLocked();
}

StateResult App::ForceStart() {
  std::string session;
  ViewState copy;
  {
    std::unique_lock lock(mu);
    flight::StateMachine* machine = flightRun_.MachineLocked();
    if (!machine) {
      lock.unlock();
      return fail("No started flight to force-start.", base::Error::New("no armed flight"));
    }
    const base::Time now = clock.Now().UTC();
    const flight::Telemetry sample = overrideSample(flightRun_.LatestLocked(), now);
    machine->ForceStart(sample);
    state.Phase = machine->Phase();
    state.StatusLevel = StatusLevel::kWarning;
    state.Status = "Force Start recorded. Current phase: " + std::string(base::EnumText(state.Phase));
    // Queued here, under this flight's own session: a flight without one
    // queues nothing, and a cancellation after this lock removes it again.
    session = state.SessionUUID;
    if (!session.empty()) {
      queues_->Events().AddForSession(session,
                                      flight::NewEvent(flight::kind::kManualOverride, "Pilot used Force Start",
                                                       flight::Severity::kAdvisory, now, state.Phase, sample, clock));
      refreshQueueDiagnosticsLocked();
    }
    publishLocked();
    copy = copyStateLocked();
  }
  if (!session.empty()) flushEventOutbox(base::Context::WithTimeout(rootCtx, kOverrideFlushTimeout), session);
  return {std::move(copy), std::nullopt};
}

StateResult App::ForceFinish() {
  std::string session;
  ViewState copy;
  {
    std::unique_lock lock(mu);
    flight::StateMachine* machine = flightRun_.MachineLocked();
    if (!machine || state.SessionUUID.empty()) {
      lock.unlock();
      return fail("No active flight to force-finish.", base::Error::New("no active flight"));
    }
    const base::Time now = clock.Now().UTC();
    const flight::Telemetry sample = overrideSample(flightRun_.LatestLocked(), now);
    machine->ForceFinish(sample);
    state.Phase = machine->Phase();
    // The summary is kept as a final sync still to send: with a silent
    // simulator the loop never reaches its final sync, and the report would
    // otherwise go out without it.
    state.Summary = flightRun_.CountedSummaryLocked(state.Events, machine->Summary());
    state.Diagnostics.CompletedPendingSync = true;
    state.StatusLevel = StatusLevel::kWarning;
    state.Status = "Force Finish recorded. Preparing post-flight review…";
    session = state.SessionUUID;
    queues_->Events().AddForSession(session,
                                    flight::NewEvent(flight::kind::kManualOverride, "Pilot used Force Finish",
                                                     flight::Severity::kAdvisory, now, state.Phase, sample, clock));
    refreshQueueDiagnosticsLocked();
    publishLocked();
    copy = copyStateLocked();
  }
  flushEventOutbox(base::Context::WithTimeout(rootCtx, kOverrideFlushTimeout), session);
  return {std::move(copy), std::nullopt};
}

StateResult App::SubmitPIREP(std::string_view comments) {
  const auto inReview = [this] { return !state.SessionUUID.empty() && state.Phase == flight::Phase::kReview; };
  const auto notInReview = [this] {
    return fail("The PIREP can only be submitted from post-flight review.",
                base::Error::New("flight is not in review"));
  };
  {
    std::shared_lock lock(mu);
    if (!inReview()) {
      lock.unlock();
      return notInReview();
    }
  }
  // A final sync that is still sending goes first, so the summary reaches
  // the service before the report; it is bounded by its own limits.
  std::unique_lock finalSync(finalSyncMu, std::try_to_lock);
  if (!finalSync.owns_lock()) {
    if (submissionWaitsForSyncForTesting) submissionWaitsForSyncForTesting();
    finalSync.lock();
  }

  std::string session;
  flight::Summary summary;
  bool pendingFinish = false;
  uint64_t generation = 0;
  {
    std::unique_lock lock(mu);
    if (!inReview()) {
      lock.unlock();
      return notInReview();
    }
    session = state.SessionUUID;
    // Counted here too: a summary still owed by a final sync that has not
    // begun carries no counters yet.
    summary = flightRun_.CountedSummaryLocked(state.Events, state.Summary);
    pendingFinish = state.Diagnostics.CompletedPendingSync;
    generation = flightRun_.GenerationLocked();
    recovery_.PersistLocked(state, flightRun_, true);
  }
  recovery_.WaitWritten();

  setBusy("Synchronizing any locally queued ACARS data…");
  const base::Context flushCtx = base::Context::WithTimeout(rootCtx, kSubmitFlushTimeout);
  size_t samples = 0;
  std::optional<base::Error> samplesStoppedBy;
  {
    std::lock_guard flushing(telemetryFlushMu);
    samples = flushTelemetryOutbox(flushCtx, session, &samplesStoppedBy);
  }
  std::optional<base::Error> eventsStoppedBy;
  const size_t events = flushEventOutbox(flushCtx, session, &eventsStoppedBy);
  // Items the service refuses because the session is closed (its report
  // already filed, or the session cancelled) can never be delivered: waiting
  // for them would refuse the report for ever. The service's answer to the
  // report decides; they stay queued until it accepts it.
  const auto undeliverable = [](size_t left, const std::optional<base::Error>& stoppedBy) {
    return left == 0 || (stoppedBy && isSessionClosed(*stoppedBy));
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
        api->FinishSession(base::Context::WithTimeout(rootCtx, kSubmitFinishTimeout), session, summary);
    if (finished) {
      recordAPISuccess();
      std::unique_lock lock(mu);
      if (flightRun_.GenerationLocked() == generation) state.Diagnostics.CompletedPendingSync = false;
    } else {
      recordAPIFailure(finished.error());
      // A closed session takes no summary either; the report's answer
      // still decides, as above.
      if (!isSessionClosed(finished.error())) {
        return fail(
            "PIREP not submitted yet: the completed flight summary still cannot reach Norvane Virtual. Your flight "
            "remains stored locally.",
            finished.error());
      }
    }
  }

  setBusy("Submitting PIREP to Norvane Virtual…");
  const auto submitted =
      api->SubmitPirep(base::Context::WithTimeout(rootCtx, kSubmitPirepTimeout), session, base::TrimSpace(comments));
  if (!submitted) {
    recordAPIFailure(submitted.error());
    return fail("PIREP submission failed: " + submitted.error().Text(), submitted.error());
  }
  recordAPISuccess();

  std::function<void()> stopLoop;
  bool current = false;
  ViewState copy;
  {
    std::unique_lock lock(mu);
    state.Busy = false;
    // A cancellation (and perhaps a new flight) that came in meanwhile keeps
    // the state it made.
    current = flightRun_.GenerationLocked() == generation && state.SessionUUID == session;
    if (current) {
      state.PIREPStatus = submitted->Status;
      state.PIREPID = submitted->PirepID;
      state.StatusLevel = StatusLevel::kSuccess;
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
      state.Status = std::move(sentence);
      // The service now places the pilot where the flight ended; the
      // dashboard read before the flight still names its departure, and the
      // page would show that airport again until the next refresh.
      if (!state.Diversions.empty()) {
        state.Pilot.CurrentAirport = state.Diversions.back().Airport;
        state.Pilot.CurrentAirportName.clear();
      } else if (!base::TrimSpace(state.Selected.Arrival).empty()) {
        state.Pilot.CurrentAirport = base::ToUpperASCII(base::TrimSpace(state.Selected.Arrival));
        state.Pilot.CurrentAirportName = state.Selected.ArrivalName;
      }
      stopLoop = flightRun_.TakeLoopCancelLocked();
      flightRun_.EndLocked();
      state.SessionUUID.clear();
      state.Selected = {};
      state.SimConnected = false;
      state.Simulator.clear();
      state.Phase = flight::Phase::kIdle;
      state.Diagnostics.CompletedPendingSync = false;
      recovery_.RemoveLocked();
    }
    publishLocked();
    copy = copyStateLocked();
  }
  // The filed flight's record is gone before the pilot hears it was filed.
  recovery_.WaitWritten();
  // A loop still retrying its reads ends now instead of publishing warnings.
  if (stopLoop) stopLoop();
  if (current) {
    queues_->Events().ResetSession(session);
    queues_->Telemetry().ResetSession(session);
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
    std::unique_lock lock(mu);
    const bool submitted = !state.PIREPID.empty() && state.PIREPStatus == "submitted";
    const bool allowed = state.Authenticated && !state.SessionUUID.empty() &&
                         (flightRun_.MachineLocked() || state.Phase == flight::Phase::kReview) && state.Phase != flight::Phase::kIdle &&
                         state.Phase != flight::Phase::kCanceled && !submitted;
    if (!allowed) {
      lock.unlock();
      return {GetState(), base::Error::New("a live or review flight is required to declare a diversion")};
    }
    const std::string destination =
        state.Diversions.empty() ? base::ToUpperASCII(state.Selected.Arrival) : state.Diversions.back().Airport;
    if (airport == destination) {
      lock.unlock();
      return {GetState(), base::Error::New("choose an airport different from the current destination")};
    }
    const base::Time now = clock.Now().UTC();
    flight::Event event = flight::NewEvent(
        flight::kind::kDiversion, fmt::format("Diversion: {} to {} ({})", destination, airport, reason),
        flight::Severity::kAdvisory, now, state.Phase, overrideSample(flightRun_.LatestLocked(), now), clock);
    event.DiversionAirport = airport;
    event.DiversionReason = reason;
    state.Diversions.push_back(DiversionInfo{.Airport = airport, .Reason = reason, .At = now});
    state.Events.push_back(event);
    state.StatusLevel = StatusLevel::kWarning;
    state.Status = fmt::format(
        "Diversion to {} recorded locally; ACARS will synchronize the destination before PIREP submission.", airport);
    session = state.SessionUUID;
    queues_->Events().AddForSession(session, event);
    recovery_.PersistLocked(state, flightRun_, true);
    refreshQueueDiagnosticsLocked();
    publishLocked();
    copy = copyStateLocked();
  }
  recovery_.WaitWritten();
  tasks.Start([this, session](std::stop_token) {
    flushEventOutbox(base::Context::WithTimeout(rootCtx, kOverrideFlushTimeout), session);
  });
  return {std::move(copy), std::nullopt};
}

}  // namespace desktop
