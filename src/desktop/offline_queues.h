// The offline queues as the core keeps them: the event queue and the
// telemetry queue with their files, the pause of each queue's uploads after
// a rate-limit answer, the one background upload of each queue at a time, and the
// write health of the offline folder (which of its files could not be
// written lately, the recovery file's included). The App owns one
// OfflineQueues; its flight loop, lifecycle operations and uploads use it.
//
// Thread safety: the queues keep their own locks (a queue's lock comes after
// the App's); the upload requests are atomic. Members whose names end
// in Locked run with the App's lock held (for writing when they change
// something).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "desktop/event_outbox.h"
#include "desktop/state.h"
#include "desktop/telemetry_outbox.h"

namespace desktop {

// One background upload of a queue at a time, and no request lost: a
// request while an upload runs is taken up by that upload once it is done,
// so the items queued meanwhile do not wait for the next request. Request
// asks for an upload; true when none runs and the caller is to start it.
// The upload then sends while Next says it was asked for again, and ends
// with End, which is true when a request came meanwhile and the caller is to
// go on (unless ctx ended). Run is that upload's loop. Safe to use from any
// thread.
class UploadRequests {
 public:
  bool Request();
  bool Next() { return wanted_.exchange(false); }
  bool End(const base::Context& ctx);
  // After a Request that said to start: one round of upload for each time
  // it was asked for, the requests of a running round folded into the next,
  // until none is left or ctx ends.
  void Run(const base::Context& ctx, const std::function<void()>& upload);

 private:
  std::atomic<bool> running_{false};  // an upload has been started and not ended
  std::atomic<bool> wanted_{false};   // asked for since that upload looked
};

// How the App writes and removes its offline files (the queues and the
// recovery file). Tests hand in functions that fail, as a full or read-only
// disk does.
struct OfflineFiles {
  // Writes data over path through a temporary sibling (base::WriteFileAtomic).
  std::function<base::Status(const std::filesystem::path&, std::string_view, base::AtomicWriteOptions)> writeAtomic =
      [](const std::filesystem::path& path, std::string_view data, base::AtomicWriteOptions options) {
        return base::WriteFileAtomic(path, data, options);
      };
  // Writes data straight into path (base::WriteFile): the last resort for a
  // file that must not stay as it is and cannot be removed.
  std::function<base::Status(const std::filesystem::path&, std::string_view)> overwrite =
      [](const std::filesystem::path& path, std::string_view data) { return base::WriteFile(path, data); };
  // Writes data over a file of expectedSize bytes from offset on, in place
  // (base::WriteFileTail): how a queue adds items to its file.
  std::function<base::Status(const std::filesystem::path&, uint64_t expectedSize, uint64_t offset, std::string_view)>
      writeTail = [](const std::filesystem::path& path, uint64_t expectedSize, uint64_t offset,
                     std::string_view data) { return base::WriteFileTail(path, expectedSize, offset, data); };
  // Removes a file; a missing one is no error (base::RemoveFile).
  std::function<base::Status(const std::filesystem::path&)> remove = [](const std::filesystem::path& path) {
    return base::RemoveFile(path);
  };
};

class OfflineQueues {
 public:
  // Told how each write of an offline file went, by its file name.
  using WriteOutcome = std::function<void(std::string_view fileName, const base::Status& result)>;

  // The two queues on their files (an empty path keeps a queue in memory
  // only), each loaded from its file and written through files; the
  // telemetry queue on clock.
  OfflineQueues(const std::filesystem::path& eventsPath, const std::filesystem::path& telemetryPath,
                const base::Clock& clock, OfflineFiles files, WriteOutcome outcome);
  OfflineQueues(const OfflineQueues&) = delete;
  OfflineQueues& operator=(const OfflineQueues&) = delete;
  ~OfflineQueues();

  // The queues; each takes its own lock.
  EventOutbox& Events() { return *events_; }
  TelemetryOutbox& Telemetry() { return *telemetry_; }
  // Ends both queues: they write what they still owe (telling the outcome)
  // first. Nothing may use them afterwards.
  void Close();

  // Both queues' lengths into the diagnostics.
  void RefreshDiagnosticsLocked(DiagnosticsState& d) const;

  // Whether a rate-limit answer still holds back a queue's uploads at now,
  // and the start of such a pause at now. Monotonic readings: a step of the
  // wall clock neither lengthens nor ends a pause.
  bool EventsBackedOffLocked(base::SteadyTime now) const { return eventBackoffUntil_ && now < *eventBackoffUntil_; }
  bool TelemetryBackedOffLocked(base::SteadyTime now) const {
    return telemetryBackoffUntil_ && now < *telemetryBackoffUntil_;
  }
  void BackOffEventsLocked(base::SteadyTime now);
  void BackOffTelemetryLocked(base::SteadyTime now);

  // Sessions the web service answered are closed (its report filed, or
  // cancelled): their items stay queued for the report's answer, but the
  // background uploads leave them alone instead of being refused (and
  // journaling it) at every round. Only sessions that still have items
  // queued are remembered. In memory only: after a restart the first
  // upload that is refused learns it again.
  void NoteSessionClosedLocked(std::string_view sessionID);
  bool SessionClosedLocked(std::string_view sessionID) const { return closedSessions_.contains(sessionID); }

  // The background uploads of each queue, one at a time.
  UploadRequests& EventUploads() { return eventUploads_; }
  UploadRequests& TelemetryUploads() { return telemetryUploads_; }

  // How the last writes of the offline files went: whether any was failing
  // before this outcome and whether any is now.
  struct WriteHealth {
    bool wasFailing = false;
    bool failing = false;
  };
  WriteHealth NoteWriteLocked(std::string_view fileName, const base::Status& result);
  // Whether an offline file's last write failed.
  bool WriteFailingLocked() const { return !writeErrors_.empty(); }
  // The warning sentence while a file cannot be written, each reason once.
  std::string WriteFailureSentenceLocked() const;
  // Writes a queue's file again when its last write failed.
  void RetryFailedWritesLocked();

 private:
  const OfflineFiles files_;
  std::unique_ptr<EventOutbox> events_;
  std::unique_ptr<TelemetryOutbox> telemetry_;
  std::optional<base::SteadyTime> eventBackoffUntil_;
  std::optional<base::SteadyTime> telemetryBackoffUntil_;
  std::set<std::string, std::less<>> closedSessions_;
  UploadRequests eventUploads_;
  UploadRequests telemetryUploads_;
  // The error text of each offline file whose last write failed, by file
  // name.
  std::map<std::string, std::string, std::less<>> writeErrors_;
};

}  // namespace desktop
