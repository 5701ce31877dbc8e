// The recovery file: the record offered at start and the file's rewrites.

#include "desktop/recovery_file.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "desktop/recovery_repair.h"

namespace desktop {

RecoveryFile::RecoveryFile(std::filesystem::path path, const base::Clock& clock, const OfflineFiles& files,
                           WriteOutcome outcome)
    : path_(std::move(path)), clock_(clock) {
  if (path_.empty()) return;
  writer_ = std::make_unique<detail::RecoveryFileWriter>(
      path_,
      detail::RecoveryFileWriter::Files{
          .writeAtomic = [write = files.writeAtomic](const std::filesystem::path& path,
                                                     std::string_view text) { return write(path, text, {}); },
          .writeInPlace = files.writeTail,
          .remove =
              [remove = files.remove, overwrite = files.overwrite](const std::filesystem::path& path) -> base::Status {
            base::Status removed = remove(path);
            if (removed) return removed;
            // A folder that lets the file be written but not removed (or a
            // removal refused for another reason): the file then holds no
            // flight, so an ended flight is never offered again.
            if (overwrite(path, ClosedRecoveryFileText())) return base::Ok();
            return removed;
          }},
      std::move(outcome), [this] {
        // A record lists the flight's newest events, and a recovered flight
        // takes an event the queue file lacks for delivered: the queue file
        // holds every event the record lists before the record is written,
        // or a stop between the two writes would lose them.
        if (queue_ != nullptr) queue_->WaitWritten();
      });
}

RecoveryFile::~RecoveryFile() { Close(); }

RecoveryFile::StartRead RecoveryFile::LoadLocked() {
  RecoveryFileRead read = ReadFlightRecovery(path_, clock_.Now());
  if (read.Record) saved_ = std::make_shared<const FlightRecovery>(std::move(*read.Record));
  savedBehind_ = read.Behind;
  loadedAt_ = clock_.Now();
  if (!read.Damaged) return {};
  return {.damaged = true, .keptAs = KeepDamagedRecoveryFile(path_)};
}

std::optional<std::string> RecoveryFile::SavedSessionLocked() const {
  if (saved_ == nullptr || saved_->SessionUUID.empty()) return std::nullopt;
  return saved_->SessionUUID;
}

void RecoveryFile::DiscardSavedLocked() {
  saved_ = nullptr;
  (void)base::RemoveFile(path_);
}

std::optional<RecoveryInfo> RecoveryFile::OfferLocked(const ViewState& state) const {
  if (!state.Authenticated) return std::nullopt;
  const FlightRecovery* r = saved_.get();
  if (!ValidRecovery(r, clock_.Now())) return std::nullopt;
  if (!SameOwner(r->PilotCallsign, r->APIURL, state)) return std::nullopt;
  if (!state.SessionUUID.empty()) return std::nullopt;
  return RecoveryInfo{.Available = true,
                      .SessionUUID = r->SessionUUID,
                      .Callsign = r->Selected.Callsign,
                      .Route = fmt::format("{} → {}", r->Selected.Departure, r->Selected.Arrival),
                      .Phase = r->Phase.Get().value_or(flight::Phase::kUnset),
                      .SavedAt = r->SavedAt,
                      .IsPirepReview = r->Phase == flight::Phase::kReview,
                      .Note = SavedRecordBehind(*r, savedBehind_, state.Diagnostics.RecentFailures, loadedAt_)
                                  ? RecordBehindNote(r->SavedAt)
                                  : std::string()};
}

bool SavedRecordBehind(const FlightRecovery& record, bool markedBehind, const std::vector<SafeFailure>& journal,
                       const base::Time& readAt) {
  if (markedBehind) return true;
  // The mark could not be written either: a failed save journaled after the
  // record, by the run that wrote it (not by this one), says the same.
  return std::ranges::any_of(journal, [&](const SafeFailure& f) {
    return f.Component == "recovery" && f.Code == "disk-write-failed" && f.At > record.SavedAt && f.At < readAt;
  });
}

std::string RecordBehindNote(const base::Time& savedAt) {
  const std::string at = savedAt.UTC().FormatRFC3339();
  return fmt::format(
      "This flight was last saved at {} UTC. Saving it failed after that, so the flight may have gone on beyond what "
      "was saved. Check this flight before filing.",
      at.size() >= 19 ? at.substr(11, 8) : at);
}

void RecoveryFile::PersistLocked(const ViewState& state, const FlightRun& run, bool force) {
  const flight::Phase phase = state.Phase;
  if (state.SessionUUID.empty() && phase != flight::Phase::kArmed) return;
  if (!state.Authenticated || phase == flight::Phase::kIdle || phase == flight::Phase::kCanceled ||
      state.Pilot.Callsign.empty() || !writer_) {
    return;
  }
  const base::Time now = clock_.Now().UTC();
  // New events and a newly opened session are written at once: they are
  // what a crash in the next seconds must not lose. Only a publication that
  // brings nothing but a sample waits for the throttle.
  const std::string lastEventID = state.Events.empty() ? std::string() : state.Events.back().ID;
  // A lift-off still waiting for its confirmation holds events back from
  // the list; they are news too.
  std::optional<flight::PendingLiftOff> liftOff;
  if (const flight::EventDetector* detector = run.DetectorLocked()) liftOff = detector->Pending();
  const size_t liftOffItems = liftOff ? liftOff->held.size() + 1 : 0;
  const bool news = state.SessionUUID != lastSession_ || state.Events.size() != lastEventCount_ ||
                    lastEventID != lastEventID_ || liftOffItems != lastLiftOffItems_;
  // The interval on the monotonic clock: a wall clock set back would hold
  // the rewrites up for as long.
  const base::SteadyTime steadyNow = clock_.SteadyNow();
  if (!force && !news && phase == lastPhase_ && written_ && steadyNow - *written_ < kRecoveryRewriteInterval) {
    return;
  }
  FlightRecovery record;
  record.SessionUUID = state.SessionUUID;
  record.APIURL = state.APIURL;
  record.PilotCallsign = state.Pilot.Callsign;
  record.Selected = state.Selected;
  record.Phase = phase;
  record.SimulatorMode = state.SimulatorMode;
  // The list keeps only the newest events; the counters speak for all of
  // them, so that a recovered flight still reports its whole count.
  record.Summary = run.CountedSummaryLocked(state.Events, state.Summary);
  record.LastTelemetry = state.Telemetry;
  // What the file holds: the monotonic stamp means nothing to the next run,
  // which takes the marks' ages instead.
  record.LastTelemetry.SteadyStamp.reset();
  if (const flight::StateMachine* machine = run.MachineLocked()) record.Elapsed = machine->MarkAgesAtLastSample();
  const size_t skip = state.Events.size() > kRecoveryEventLimit ? state.Events.size() - kRecoveryEventLimit : 0;
  record.Events.assign(state.Events.begin() + static_cast<std::ptrdiff_t>(skip), state.Events.end());
  if (queue_) record.WaitingUnlisted = WaitingUnlistedEvents(*queue_, record.SessionUUID, record.Events);
  record.Diversions = state.Diversions;
  record.FinalSyncPending = state.Diagnostics.CompletedPendingSync;
  record.SavedAt = now;
  if (liftOff) {
    record.LiftOff = SavedLiftOff{.Since = liftOff->since, .Phase = liftOff->phase, .Held = liftOff->held};
  }
  // A record that fails the check is never written (the file keeps what it
  // holds).
  if (!ValidRecovery(&record, now)) return;
  // Written outside the lock; a failed write is shown and tried again at the
  // next publication (NoteWriteFailedLocked).
  writer_->save(std::move(record));
  written_ = steadyNow;
  lastPhase_ = phase;
  lastSession_ = state.SessionUUID;
  lastEventCount_ = state.Events.size();
  lastEventID_ = lastEventID;
  lastLiftOffItems_ = liftOffItems;
}

void RecoveryFile::RemoveLocked(std::function<void()> first) {
  forgetWriteLocked();
  if (writer_) {
    writer_->remove(std::move(first));
  } else if (first) {
    first();
  }
}

void RecoveryFile::NoteWriteFailedLocked() {
  // Written again at the next publication, with the newest record.
  retryWanted_ = true;
  forgetWriteLocked();
}

void RecoveryFile::RetryFailedWriteLocked() {
  if (!retryWanted_ || !writer_) return;
  retryWanted_ = false;
  writer_->retryFailed();
}

void RecoveryFile::WaitWritten() {
  if (writer_) writer_->waitWritten();
}

bool RecoveryFile::WaitWritten(const base::Context& ctx) { return !writer_ || writer_->waitWritten(ctx); }

void RecoveryFile::Close() { writer_.reset(); }

void RecoveryFile::forgetWriteLocked() {
  written_.reset();
  lastPhase_ = flight::Phase::kUnset;
  lastSession_.clear();
  lastEventCount_ = 0;
  lastEventID_.clear();
  lastLiftOffItems_ = 0;
}

}  // namespace desktop
