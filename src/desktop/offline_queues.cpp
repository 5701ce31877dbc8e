#include "desktop/offline_queues.h"

#include <set>
#include <utility>

#include "desktop/sync_retry.h"

namespace desktop {

OfflineQueues::OfflineQueues(const std::filesystem::path& eventsPath, const std::filesystem::path& telemetryPath,
                             const base::Clock& clock, OfflineFiles files, WriteOutcome outcome)
    : files_(std::move(files)) {
  const auto write = [this](const std::filesystem::path& path, const std::string& text) {
    // The temporary file of a failed rename stays; the next write replaces
    // it.
    return files_.writeAtomic(path, text, {.removeTempOnFailure = false});
  };
  const auto append = [this](const std::filesystem::path& path, uint64_t size, uint64_t offset,
                             const std::string& text) { return files_.writeTail(path, size, offset, text); };
  const auto outcomeOf = [&outcome](std::string_view file) -> detail::QueueFileWriter::Outcome {
    return [outcome, file = std::string(file)](const base::Status& result) {
      if (outcome) outcome(file, result);
    };
  };
  events_ = std::make_unique<EventOutbox>(eventsPath, write, append, outcomeOf(kEventQueueFileName));
  telemetry_ = std::make_unique<TelemetryOutbox>(telemetryPath, clock, write, append, outcomeOf(kTelemetryQueueFileName));
}

OfflineQueues::~OfflineQueues() { Close(); }

void OfflineQueues::Close() {
  events_.reset();
  telemetry_.reset();
}

void OfflineQueues::RefreshDiagnosticsLocked(DiagnosticsState& d) const {
  d.PendingTelemetry = telemetry_ ? static_cast<int64_t>(telemetry_->Len()) : 0;
  d.PendingEvents = events_ ? static_cast<int64_t>(events_->Len()) : 0;
}

void OfflineQueues::BackOffEventsLocked(base::SteadyTime now) { eventBackoffUntil_ = now + kRateLimitBackoff; }

void OfflineQueues::BackOffTelemetryLocked(base::SteadyTime now) { telemetryBackoffUntil_ = now + kRateLimitBackoff; }

void OfflineQueues::NoteSessionClosedLocked(std::string_view sessionID) {
  // Sessions whose items are gone (the report filed, the flight cancelled,
  // pruned for age) need no remembering.
  std::erase_if(closedSessions_, [this](const std::string& session) {
    return (!events_ || events_->LenFor(session) == 0) && (!telemetry_ || telemetry_->LenFor(session) == 0);
  });
  closedSessions_.emplace(sessionID);
}

bool UploadRequests::Request() {
  wanted_ = true;
  return !running_.exchange(true);
}

void UploadRequests::Run(const base::Context& ctx, const std::function<void()>& upload) {
  do {
    while (Next() && !ctx.Done()) upload();
  } while (End(ctx));
}

bool UploadRequests::End(const base::Context& ctx) {
  running_ = false;
  // A request that came between the last look and the reset above.
  return wanted_ && !ctx.Done() && !running_.exchange(true);
}

OfflineQueues::WriteHealth OfflineQueues::NoteWriteLocked(std::string_view fileName, const base::Status& result) {
  WriteHealth health{.wasFailing = !writeErrors_.empty()};
  if (result) {
    if (auto it = writeErrors_.find(fileName); it != writeErrors_.end()) writeErrors_.erase(it);
  } else {
    writeErrors_.insert_or_assign(std::string(fileName), result.error().Text());
  }
  health.failing = !writeErrors_.empty();
  return health;
}

std::string OfflineQueues::WriteFailureSentenceLocked() const {
  // Each reason once: a folder that cannot be made fails every file alike.
  std::string reasons;
  std::set<std::string_view> said;
  for (const auto& [file, error] : writeErrors_) {
    if (!said.insert(error).second) continue;
    if (!reasons.empty()) reasons += "; ";
    reasons += error;
  }
  return "Flight data is not being saved to disk: " + reasons +
         ". Recording goes on in memory, but a crash now would lose what was not saved.";
}

void OfflineQueues::RetryFailedWritesLocked() {
  // Files whose last write failed are written again at each publication
  // until the disk takes them.
  if (writeErrors_.empty()) return;
  if (events_ && writeErrors_.contains(kEventQueueFileName)) events_->RetryFailedWrite();
  if (telemetry_ && writeErrors_.contains(kTelemetryQueueFileName)) telemetry_->RetryFailedWrite();
}

}  // namespace desktop
