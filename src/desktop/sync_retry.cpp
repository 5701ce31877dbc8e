/*
 * Uploads queued events and telemetry samples and decides what becomes of an item the web service
 * refuses. Each outbox describes its queue in a QueueFlush; flushQueue adds the handling both
 * share and passes it to FlushQueue, which does the sending. Flushes start in the background
 * through startTelemetryFlush or by the pilot through RetryPendingSync, and telemetryFlushMu_
 * keeps these two from sending the same samples at once. State changes happen under mu_, which is
 * released before a request goes out or a disk write is awaited.
 */
#include "desktop/sync_retry.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "api/client.h"
#include "base/text.h"
#include "desktop/app.h"

namespace desktop {

bool IsPermanentValidationError(const base::Error& err) { return api::HTTPStatusCode(err) == 422; }

bool IsPayloadRateLimited(const base::Error& err) { return api::HTTPStatusCode(err) == 429; }

bool IsSessionClosed(const base::Error& err) { return api::HTTPStatusCode(err) == 409; }

// Finds the newest time of each session across both queues, then drops whole sessions by it. A
// session with an event 60 days old and a sample one day old counts as one day old and keeps both.
// Either queue may be null.
void PruneOrphanedQueues(EventOutbox* events, TelemetryOutbox* telemetry, const base::Time& now,
                         const std::optional<std::string>& recoverySession) {
  std::map<std::string, base::Time> newest;
  const auto merge = [&](const std::map<std::string, base::Time>& from) {
    for (const auto& [session, at] : from) {
      // try_emplace leaves an existing entry alone, so a session seen before needs the comparison
      // below to end up with its newest time.
      auto [it, added] = newest.try_emplace(session, at);
      if (!added && it->second < at) it->second = at;
    }
  };
  if (events != nullptr) merge(events->NewestBySession());
  if (telemetry != nullptr) merge(telemetry->NewestBySession());
  std::set<std::string> drop;
  for (const auto& [session, at] : newest) {
    // An empty string is a session here too: it protects the events without a session, while an
    // absent value protects nothing.
    if (recoverySession && session == *recoverySession) continue;
    // An age of exactly 30 days still stays.
    if (now.Sub(at) > kOrphanedQueueAge) drop.insert(session);
  }
  // Both queues get the same set, so no session loses its events but keeps its samples.
  if (events != nullptr) events->DropSessions(drop);
  if (telemetry != nullptr) telemetry->DropSessions(drop);
}

namespace {

// A later diversion of the flight queued behind this one replaces it.
bool supersededDiversion(const std::vector<flight::Event>& events, size_t at) {
  // Only items behind this one count: in d1, gear, d2 the first diversion is superseded and d2 is
  // not.
  for (size_t i = at + 1; i < events.size(); ++i) {
    if (events[i].Kind == flight::kind::kDiversion) return true;
  }
  return false;
}

}  // namespace

// Takes the description by value, because the shared callbacks are added to this copy. They lock
// mu_ themselves, so the caller must not hold it. The two member pointers select the pause of one
// queue: a 429 for telemetry leaves events open.
template <typename Item>
size_t App::flushQueue(const base::Context& ctx, std::string_view sessionID, QueueFlush<Item> flush,
                       std::string_view kind, bool (OfflineQueues::*backedOffLocked)(base::SteadyTime) const,
                       void (OfflineQueues::*backOffLocked)(base::SteadyTime), std::optional<base::Error>* stoppedBy) {
  flush.backedOff = [&] {
    base::SharedLock lock(mu_);
    // Steady time, so a step of the wall clock neither stretches the pause nor ends it early.
    return ((*queues_).*backedOffLocked)(clock_.SteadyNow());
  };
  flush.sent = [&] { recordAPISuccess(); };
  flush.failed = [&](const base::Error& err) { recordAPIFailure(err); };
  flush.dropped = [&](const std::string& id, const base::Error& err) { recordValidationDrop(kind, id, err); };
  flush.rateLimited = [&] {
    base::UniqueLock lock(mu_);
    ((*queues_).*backOffLocked)(clock_.SteadyNow());
  };
  // Remembered for the background upload, which skips a closed session from then on. The items
  // stay queued, and the pilot's retry does not ask this note.
  flush.sessionClosed = [&] {
    base::UniqueLock lock(mu_);
    queues_->NoteSessionClosedLocked(sessionID);
  };
  flush.finished = [&] {
    base::UniqueLock lock(mu_);
    refreshQueueDiagnosticsLocked();
  };
  return FlushQueue(ctx, sessionID, flush, stoppedBy);
}

size_t App::flushEventOutbox(const base::Context& ctx, std::string_view sessionID,
                             std::optional<base::Error>* stoppedBy) {
  EventOutbox& queue = offlineQueues().Events();
  const QueueFlush<flight::Event> flush{
      .serialize = &eventFlushMu_,
      .beforeSnapshot = [&] { awaitRecoveryRecord(ctx); },
      .snapshot = [&] { return queue.SnapshotFor(sessionID); },
      .left = [&] { return queue.LenFor(sessionID); },
      .id = [](const flight::Event& event) -> const std::string& { return event.ID; },
      .ack = [&](const std::string& id) { queue.Ack(id); },
      .send =
          [&](const base::Context& call, const flight::Event& event) {
            // The queued event stays as recorded; only this copy is adjusted to the latest flight
            // data. The lock covers the copy alone, so a slow request does not hold up the state.
            flight::Event clamped;
            {
              base::SharedLock lock(mu_);
              clamped = flight::SanitizeEventForAPI(event, flightRun_.LatestLocked());
            }
            return api_->SendEvent(call, sessionID, clamped);
          },
      .sendTimeout = timings_.eventSendTimeout,
      .keep = [](const std::vector<flight::Event>& events, size_t at,
                 const base::Error& err) -> std::optional<base::Error> {
        const flight::Event& event = events[at];
        // Nothing returned means the rejected event is dropped and the flush goes on; an error
        // keeps it and stops the flush there. A lone diversion to ZZZZ blocks what is behind it
        // until a corrected one is queued, and is then dropped at its next rejection.
        if (event.Kind != flight::kind::kDiversion || supersededDiversion(events, at)) return std::nullopt;
        // Kept for the pilot to correct; the web service's 422 stays in the
        // chain, so health counts it as a rejected request.
        return base::Error::WithCause(
            fmt::format("diversion to {} not accepted by phpVMS ({}); check destination airport and retry",
                        event.DiversionAirport, err.Text()),
            err);
      },
  };
  return flushQueue(ctx, sessionID, flush, "event", &OfflineQueues::EventsBackedOffLocked,
                    &OfflineQueues::BackOffEventsLocked, stoppedBy);
}

// Brings no lock of its own: the caller must hold telemetryFlushMu_, as both callers here do, or
// two flushes with overlapping snapshots could send a sample twice.
size_t App::flushTelemetryOutbox(const base::Context& ctx, std::string_view sessionID,
                                 std::optional<base::Error>* stoppedBy) {
  TelemetryOutbox& queue = offlineQueues().Telemetry();
  const QueueFlush<TelemetryEnvelope> flush{
      .serialize = nullptr,
      .snapshot = [&] { return queue.SnapshotFor(sessionID); },
      .left = [&] { return queue.LenFor(sessionID); },
      .id = [](const TelemetryEnvelope& envelope) -> const std::string& { return envelope.ID; },
      .ack = [&](const std::string& id) { queue.Ack(id); },
      .send =
          [&](const base::Context& call, const TelemetryEnvelope& envelope) {
            flight::Telemetry clamped;
            {
              base::SharedLock lock(mu_);
              clamped = flight::SanitizeTelemetryForAPI(envelope.Telemetry, flightRun_.LatestLocked());
            }
            // Session and phase come from the envelope, so a sample recorded in the climb is sent
            // as climb even when the flight has moved on.
            return api_->SendTelemetry(call, envelope.SessionID, envelope.Phase.Text(), clamped);
          },
      .sendTimeout = timings_.telemetrySendTimeout,
      .keep = [](const std::vector<TelemetryEnvelope>&, size_t, const base::Error&) -> std::optional<base::Error> {
        // No sample is worth blocking the rest, so a rejected one is always dropped.
        return std::nullopt;
      },
  };
  return flushQueue(ctx, sessionID, flush, "telemetry", &OfflineQueues::TelemetryBackedOffLocked,
                    &OfflineQueues::BackOffTelemetryLocked, stoppedBy);
}

void App::startTelemetryFlush(std::string_view sessionID) {
  // An owned copy, because the task can outlive the text behind the view.
  std::string session(base::TrimSpace(sessionID));
  if (session.empty()) return;
  UploadRequests& uploads = offlineQueues().TelemetryUploads();
  // Asked on each round of the flight; when the answer is no, no further task is started beside
  // the upload under way.
  if (!uploads.Request()) return;
  tasks_.Start([this, &uploads, session = std::move(session)](std::stop_token) {
    uploads.Run(rootCtx_, [&] {
      // A final sync or the pilot's retry that holds the lock sends the
      // session's samples itself.
      std::unique_lock flushing(telemetryFlushMu_, std::try_to_lock);
      // Tested inside the run, not at the request, since an earlier upload may have closed the
      // session meanwhile.
      if (!flushing.owns_lock() || sessionClosedForUploads(session)) return;
      flushTelemetryOutbox(base::Context::WithTimeout(rootCtx_, timings_.backgroundFlushTimeout), session);
    });
  });
}

bool App::sessionClosedForUploads(std::string_view sessionID) {
  base::SharedLock lock(mu_);
  return queues_->SessionClosedLocked(sessionID);
}

// Takes mu_ itself and is called from within a flush, so it must not be reached with the lock
// held.
void App::recordValidationDrop(std::string_view kind, std::string_view id, const base::Error& err) {
  base::UniqueLock lock(mu_);
  state_.Diagnostics.LastAPIError =
      fmt::format("Skipped invalid queued {} {} after server validation: {}", kind, id, err.Text());
  // The note alone would be cleared by the next success; the journal keeps
  // that something was dropped.
  appendFailureLocked("api", "http-422");
  refreshQueueDiagnosticsLocked();
  publishLocked();
}

// Sends what is left of the reviewed session and reports the rest. Items still queued are not an
// error: the result then carries a warning status and no error. Errors are returned only for a
// refused start, which changes nothing in the state.
StateResult App::RetryPendingSync() {
  std::string session;
  {
    base::SharedLock lock(mu_);
    if (state_.SessionUUID.empty() || state_.Phase != flight::Phase::kReview || state_.Busy) {
      return StateResult{copyStateLocked(), base::Error::New("manual sync is available during post-flight review")};
    }
    session = state_.SessionUUID;
  }
  // Refuses instead of waiting, and does so before Busy is set, so a refusal has nothing to undo.
  // The lock is kept to the end of the method.
  std::unique_lock flushing(telemetryFlushMu_, std::try_to_lock);
  if (!flushing.owns_lock()) return StateResult{GetState(), base::Error::New("a telemetry sync is already running")};
  {
    base::UniqueLock lock(mu_);
    recovery_.PersistLocked(state_, flightRun_, true);
    state_.Busy = true;
    state_.Status = "Retrying pending flight telemetry and events…";
    state_.StatusLevel = StatusLevel::kWarning;
    publishLocked();
  }
  // Waits for the recovery record to be written before the first request, and without mu_, so the
  // state stays readable meanwhile.
  recoveryWriter().WaitWritten();
  const base::Context ctx = base::Context::WithTimeout(rootCtx_, timings_.retrySyncTimeout);
  // Both flushes share one time limit, so time spent on samples is missing for events. Events are
  // tried even when samples remain.
  const size_t samples = flushTelemetryOutbox(ctx, session);
  const size_t events = flushEventOutbox(ctx, session);
  base::UniqueLock lock(mu_);
  // Cleared on either outcome; left set, it would make the next retry refuse.
  state_.Busy = false;
  refreshQueueDiagnosticsLocked();
  if (samples > 0 || events > 0) {
    state_.Status = fmt::format("{} telemetry sample(s), {} event(s) still queued. Your PIREP remains stored locally.",
                                samples, events);
    state_.StatusLevel = StatusLevel::kWarning;
  } else {
    state_.Status = "Pending recordings synchronized. Review and submit your PIREP when ready.";
    state_.StatusLevel = StatusLevel::kSuccess;
  }
  recovery_.PersistLocked(state_, flightRun_, true);
  publishLocked();
  // Copied while the lock is still held, so the caller gets exactly the state just published,
  // whatever changes during the wait for the disk.
  StateResult result{copyStateLocked(), std::nullopt};
  lock.unlock();
  recoveryWriter().WaitWritten();
  return result;
}

}  // namespace desktop
