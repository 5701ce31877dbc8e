#include "desktop/sync_retry.h"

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

void PruneOrphanedQueues(EventOutbox* events, TelemetryOutbox* telemetry, const base::Time& now,
                         const std::optional<std::string>& recoverySession) {
  std::map<std::string, base::Time> newest;
  const auto merge = [&](const std::map<std::string, base::Time>& from) {
    for (const auto& [session, at] : from) {
      auto [it, added] = newest.try_emplace(session, at);
      if (!added && it->second < at) it->second = at;
    }
  };
  if (events != nullptr) merge(events->NewestBySession());
  if (telemetry != nullptr) merge(telemetry->NewestBySession());
  std::set<std::string> drop;
  for (const auto& [session, at] : newest) {
    if (recoverySession && session == *recoverySession) continue;
    if (now.Sub(at) > kOrphanedQueueAge) drop.insert(session);
  }
  if (events != nullptr) events->DropSessions(drop);
  if (telemetry != nullptr) telemetry->DropSessions(drop);
}

namespace {

// A later diversion of the flight queued behind this one replaces it.
bool supersededDiversion(const std::vector<flight::Event>& events, size_t at) {
  for (size_t i = at + 1; i < events.size(); ++i) {
    if (events[i].Kind == flight::kind::kDiversion) return true;
  }
  return false;
}

}  // namespace

size_t App::flushEventOutbox(const base::Context& ctx, std::string_view sessionID,
                             std::optional<base::Error>* stoppedBy) {
  if (stoppedBy != nullptr) stoppedBy->reset();
  desktop::EventOutbox* queue = &offlineQueues().Events();
  if (base::TrimSpace(sessionID).empty()) return 0;
  std::lock_guard flushing(eventFlushMu_);
  {
    base::SharedLock lock(mu_);
    if (queues_->EventsBackedOffLocked(clock_.SteadyNow())) return queue->LenFor(sessionID);
  }
  awaitRecoveryRecord(ctx);
  const std::vector<flight::Event> events = queue->SnapshotFor(sessionID);
  for (size_t i = 0; i < events.size(); ++i) {
    if (ctx.Done()) break;
    const flight::Event& event = events[i];
    flight::Event clamped;
    {
      base::SharedLock lock(mu_);
      clamped = flight::SanitizeEventForAPI(event, flightRun_.LatestLocked());
    }
    const base::Context call = base::Context::WithTimeout(ctx, timings_.eventSendTimeout);
    const base::Status sent = api_->SendEvent(call, sessionID, clamped);
    if (sent) {
      queue->Ack(event.ID);
      recordAPISuccess();
      continue;
    }
    const base::Error& err = sent.error();
    if (IsPermanentValidationError(err)) {
      if (event.Kind == flight::kind::kDiversion && !supersededDiversion(events, i)) {
        // Kept for the pilot to correct; the web service's 422 stays in the
        // chain, so health counts it as a rejected request.
        const base::Error rejected = base::Error::WithCause(
            fmt::format("diversion to {} not accepted by phpVMS ({}); check destination airport and retry",
                        event.DiversionAirport, err.Text()),
            err);
        recordAPIFailure(rejected);
        if (stoppedBy != nullptr) *stoppedBy = rejected;
        break;
      }
      queue->Ack(event.ID);
      recordValidationDrop("event", event.ID, err);
      continue;
    }
    if (IsPayloadRateLimited(err)) {
      base::UniqueLock lock(mu_);
      queues_->BackOffEventsLocked(clock_.SteadyNow());
    }
    recordAPIFailure(err);
    if (stoppedBy != nullptr) *stoppedBy = err;
    break;
  }
  {
    base::UniqueLock lock(mu_);
    refreshQueueDiagnosticsLocked();
  }
  return queue->LenFor(sessionID);
}

size_t App::flushTelemetryOutbox(const base::Context& ctx, std::string_view sessionID,
                                 std::optional<base::Error>* stoppedBy) {
  if (stoppedBy != nullptr) stoppedBy->reset();
  desktop::TelemetryOutbox* queue = &offlineQueues().Telemetry();
  if (base::TrimSpace(sessionID).empty()) return 0;
  {
    base::SharedLock lock(mu_);
    if (queues_->TelemetryBackedOffLocked(clock_.SteadyNow())) return queue->LenFor(sessionID);
  }
  for (const TelemetryEnvelope& envelope : queue->SnapshotFor(sessionID)) {
    if (ctx.Done()) break;
    flight::Telemetry clamped;
    {
      base::SharedLock lock(mu_);
      clamped = flight::SanitizeTelemetryForAPI(envelope.Telemetry, flightRun_.LatestLocked());
    }
    const base::Context call = base::Context::WithTimeout(ctx, timings_.telemetrySendTimeout);
    const base::Status sent = api_->SendTelemetry(call, envelope.SessionID, envelope.Phase.Text(), clamped);
    if (sent) {
      queue->Ack(envelope.ID);
      recordAPISuccess();
      continue;
    }
    const base::Error& err = sent.error();
    if (IsPermanentValidationError(err)) {
      queue->Ack(envelope.ID);
      recordValidationDrop("telemetry", envelope.ID, err);
      continue;
    }
    if (IsPayloadRateLimited(err)) {
      base::UniqueLock lock(mu_);
      queues_->BackOffTelemetryLocked(clock_.SteadyNow());
    }
    recordAPIFailure(err);
    if (stoppedBy != nullptr) *stoppedBy = err;
    break;
  }
  {
    base::UniqueLock lock(mu_);
    refreshQueueDiagnosticsLocked();
  }
  return queue->LenFor(sessionID);
}

void App::startTelemetryFlush(std::string_view sessionID) {
  std::string session(base::TrimSpace(sessionID));
  if (session.empty()) return;
  tasks_.Start([this, session = std::move(session)](std::stop_token) {
    std::unique_lock flushing(telemetryFlushMu_, std::try_to_lock);
    if (!flushing.owns_lock()) return;
    const base::Context ctx = base::Context::WithTimeout(rootCtx_, timings_.backgroundFlushTimeout);
    flushTelemetryOutbox(ctx, session);
  });
}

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

StateResult App::RetryPendingSync() {
  std::string session;
  {
    base::SharedLock lock(mu_);
    if (state_.SessionUUID.empty() || state_.Phase != flight::Phase::kReview || state_.Busy) {
      return StateResult{copyStateLocked(), base::Error::New("manual sync is available during post-flight review")};
    }
    session = state_.SessionUUID;
  }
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
  recoveryWriter().WaitWritten();
  const base::Context ctx = base::Context::WithTimeout(rootCtx_, timings_.retrySyncTimeout);
  const size_t samples = flushTelemetryOutbox(ctx, session);
  const size_t events = flushEventOutbox(ctx, session);
  base::UniqueLock lock(mu_);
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
  StateResult result{copyStateLocked(), std::nullopt};
  lock.unlock();
  recoveryWriter().WaitWritten();
  return result;
}

}  // namespace desktop
