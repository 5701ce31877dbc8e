// The recovery file as the core keeps it: the record read at start and
// offered until a flight takes it, the rewrites of the file while a flight
// is armed or tracked (at once for news, at most every few seconds for a
// new sample alone), its removal when the flight ends, and the retry of a
// write that failed. The App owns one RecoveryFile; its publication, flight
// operations and shutdown use it.
//
// Thread safety: the writer keeps its own lock (taken after the App's).
// Members whose names end in Locked run with the App's lock held (for
// writing when they change something); WaitWritten never with it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "desktop/flight_run.h"
#include "desktop/offline_queues.h"
#include "desktop/recovery.h"
#include "desktop/state.h"
#include "flight/state_machine.h"

namespace desktop {

// Whether a saved record may be older than its flight: its file says so
// (markedBehind), or the journal holds a failed save from after it and from
// before the record was read (readAt: a failure of the run that reads it
// says nothing of the record).
bool SavedRecordBehind(const FlightRecovery& record, bool markedBehind, const std::vector<SafeFailure>& journal,
                       const base::Time& readAt);
// What the offer then says.
std::string RecordBehindNote(const base::Time& savedAt);

class RecoveryFile {
 public:
  // Told how each write or removal of the file went.
  using WriteOutcome = std::function<void(const base::Status& result)>;

  // The file at path (empty: no file is kept, and nothing is read or
  // written), written through files on a thread of its own; times on clock.
  RecoveryFile(std::filesystem::path path, const base::Clock& clock, const OfflineFiles& files, WriteOutcome outcome);
  RecoveryFile(const RecoveryFile&) = delete;
  RecoveryFile& operator=(const RecoveryFile&) = delete;
  ~RecoveryFile();

  // Reads the saved record, once, at start: a valid one is kept for the
  // offer even when its file goes, and a damaged file is put aside at once,
  // before a new flight's record could replace it. Gives whether the file
  // was damaged and, when it was, where it went (empty: it stayed).
  struct StartRead {
    bool damaged = false;
    std::filesystem::path keptAs;
  };
  StartRead LoadLocked();
  // The session of the saved record, when one is kept and names one.
  std::optional<std::string> SavedSessionLocked() const;
  // The saved record; null when none is kept (or it was taken).
  std::shared_ptr<const FlightRecovery> SavedLocked() const { return saved_; }
  // Forgets the saved record: a flight took it.
  void TakeSavedLocked() { saved_ = nullptr; }
  // Forgets the saved record and removes its file at once: a flight whose
  // cancellation is still owed is not offered again.
  void DiscardSavedLocked();
  // The offer for state: the saved record, while it is valid, belongs to
  // the signed-in pilot and no flight session is open.
  std::optional<RecoveryInfo> OfferLocked(const ViewState& state) const;

  // Hands the flight in state to the writer when it is due (always when
  // force): an armed or tracked flight of a signed-in pilot, with news
  // since the last hand-over or a new phase, or at the rewrite interval.
  // run gives the event counts over all of the flight's events.
  void PersistLocked(const ViewState& state, const FlightRun& run, bool force);
  // The queue whose events of the flight the records count as waiting
  // (see FlightRecovery::WaitingUnlisted), and whose file holds every event
  // a record lists before the record is written; it outlives this file's
  // writer (Close this file first).
  void WatchEventQueue(const EventOutbox* queue) { queue_ = queue; }
  // Removes the file of a flight that ended (cancelled or submitted). first,
  // when given, is what must be on disk before the file goes: it runs on
  // the writer's thread, off the App's lock, ahead of the removal (at once
  // when no file is kept). WaitWritten waits for it too.
  void RemoveLocked(std::function<void()> first = {});
  // A write or removal failed: the next publication tries again, and writes
  // the newest record at once.
  void NoteWriteFailedLocked();
  // Tries a failed write again, when one failed; a newer record handed over
  // after it folds into the same write.
  void RetryFailedWriteLocked();
  // Waits until every hand-over made so far is written (or its write
  // failed). Never with the App's lock held: a forced write is waited for
  // after the lock is released, before the operation answers.
  void WaitWritten();
  // The same, until ctx ends at the latest; false when it ended first.
  bool WaitWritten(const base::Context& ctx);
  // Writes what is still owed and ends the writer; nothing is written
  // afterwards.
  void Close();

 private:
  // Forgets what was last handed over, so that the next flight's first
  // publication writes its own file at once.
  void forgetWriteLocked();

  const std::filesystem::path path_;
  const base::Clock& clock_;
  std::shared_ptr<const FlightRecovery> saved_;  // read at start; null: none
  bool savedBehind_ = false;  // its file says a later record could not be written
  base::Time loadedAt_;       // when it was read
  // What the last hand-over held: a record is written at once when these
  // change.
  std::optional<base::SteadyTime> written_;  // none: nothing handed over yet
  flight::Phase lastPhase_ = flight::Phase::kUnset;
  std::string lastSession_;
  size_t lastEventCount_ = 0;
  std::string lastEventID_;
  size_t lastLiftOffItems_ = 0;  // a pending lift-off and what it held; 0: none
  bool retryWanted_ = false;  // a write failed; the next publication tries it again
  const EventOutbox* queue_ = nullptr;  // none: records carry no waiting count
  // Null when no file is kept, and after Close.
  std::unique_ptr<detail::RecoveryFileWriter> writer_;
};

}  // namespace desktop
