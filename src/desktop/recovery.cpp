// Flight recovery: the record and its file, and the resumption of a saved
// flight.

#include "desktop/recovery.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "desktop/app.h"
#include "desktop/queue_file.h"
#include "desktop/recovery_offer.h"
#include "desktop/recovery_repair.h"
#include "desktop/state_json.h"

namespace desktop {
namespace {

TAVIK_JSON_FIELDS(SavedLiftOff) {
  v("since", r.Since);
  v("phase", r.Phase);
  v("held", r.Held);
}

TAVIK_JSON_FIELDS(FlightRecovery) {
  v("session_uuid", r.SessionUUID);
  v("api_url", r.APIURL);
  v("pilot_callsign", r.PilotCallsign);
  v("selected", r.Selected);
  v("phase", r.Phase);
  v("simulator_mode", r.SimulatorMode);
  v("summary", r.Summary);
  v("last_telemetry", r.LastTelemetry);
  v("events", r.Events);
  v.OmitEmpty("diversions", r.Diversions);
  v("final_sync_pending", r.FinalSyncPending);
  v("saved_at", r.SavedAt);
  v.OmitEmpty("pending_lift_off", r.LiftOff);
  v.OmitEmpty("elapsed", r.Elapsed);
  v.OmitEmpty("waiting_unlisted_events", r.WaitingUnlisted);
}

// The phases a saved flight can be resumed from.
constexpr std::array<flight::Phase, 12> kRecoverablePhases = {
    flight::Phase::kArmed,   flight::Phase::kPushback, flight::Phase::kTaxiOut, flight::Phase::kTakeoff,
    flight::Phase::kClimb,   flight::Phase::kCruise,   flight::Phase::kDescent, flight::Phase::kApproach,
    flight::Phase::kLanding, flight::Phase::kTaxiIn,   flight::Phase::kBlockIn, flight::Phase::kReview,
};

// The phases in which a flight is known to have left the ground.
constexpr std::array<flight::Phase, 4> kAirbornePhases = {flight::Phase::kClimb, flight::Phase::kCruise,
                                                          flight::Phase::kDescent, flight::Phase::kApproach};

bool sessionIDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
         c == '_';
}

std::string_view withoutTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace

DESKTOP_STATE_RECORD(SavedLiftOff)
DESKTOP_STATE_RECORD(FlightRecovery)

bool ValidRecovery(const FlightRecovery* record, const base::Time& now) {
  if (record == nullptr) return false;
  const FlightRecovery& r = *record;
  if (!r.SessionUUID.empty()) {
    if (r.SessionUUID.size() > kRecoverySessionLimit) return false;
    if (!std::ranges::all_of(r.SessionUUID, sessionIDChar)) return false;
  } else if (r.Phase != flight::Phase::kArmed || r.Selected.Callsign.empty() ||
             !r.LastTelemetry.Timestamp.IsZero()) {
    return false;
  }
  if (r.PilotCallsign.empty() || r.PilotCallsign.size() > 32) return false;
  if (r.APIURL.empty() || r.APIURL.size() > 300) return false;
  if (r.SavedAt.IsZero()) return false;
  const base::Duration age = now.Sub(r.SavedAt);
  if (age < -base::Duration(kRecoveryMaxAhead) || age > base::Duration(kRecoveryMaxAge)) return false;
  const std::optional<flight::Phase> phase = r.Phase.Get();
  return phase && std::ranges::find(kRecoverablePhases, *phase) != kRecoverablePhases.end();
}

bool SameOwner(std::string_view callsign, std::string_view apiURL, const ViewState& state) {
  return base::EqualFoldASCII(callsign, state.Pilot.Callsign) &&
         base::EqualFoldASCII(withoutTrailingSlashes(apiURL), withoutTrailingSlashes(state.APIURL));
}

std::optional<FlightRecovery> LoadFlightRecovery(const std::filesystem::path& path, const base::Time& now) {
  std::optional<FlightRecovery> record = ReadFlightRecovery(path, now).Record;
  if (record && !ValidRecovery(&*record, now)) return std::nullopt;
  return record;
}

RecoveryFileRead ReadFlightRecovery(const std::filesystem::path& path, const base::Time& now) {
  RecoveryFileRead out;
  if (path.empty()) return out;
  // Too large, missing and unreadable all read as empty, which is no JSON.
  // A flight's file may have been cut off while it was rewritten in place:
  // its spare copy then holds the record.
  const RecoveryText read = ReadRecoveryText(path, kRecoveryFileLimit);
  const std::string& text = read.text;
  out.Behind = read.behind;
  base::Result<FlightRecovery> record = base::json::Decode<FlightRecovery>(text);
  if (!record) {
    std::error_code ec;
    out.Damaged = std::filesystem::exists(path, ec);
    return out;
  }
  // One saved ahead of this clock is kept: offered once the clock catches up.
  if (ValidRecovery(&*record, now) || SavedAheadOfClock(*record, now)) out.Record = std::move(*record);
  return out;
}

std::filesystem::path KeepDamagedRecoveryFile(const std::filesystem::path& path) {
  std::filesystem::path aside = detail::keepDamagedFile(path);
  // Under its new name only: the next flight's record must not replace it,
  // nor the next start find it again.
  if (!aside.empty()) (void)base::RemoveFile(path);
  return aside;
}

base::Status SaveFlightRecovery(const std::filesystem::path& path, const FlightRecovery& record,
                                const base::Time& now) {
  if (path.empty() || !ValidRecovery(&record, now)) return base::Fail("invalid recovery file");
  return base::WriteFileAtomic(path, base::json::Encode(record));
}

std::string ClosedRecoveryFileText() { return base::json::Encode(FlightRecovery{}); }

namespace detail {

RecoveryFileWriter::RecoveryFileWriter(std::filesystem::path path, Files files, Outcome outcome,
                                       std::function<void()> ahead)
    : outcome_(std::move(outcome)),
      ahead_(std::move(ahead)),
      slots_(std::move(path), kRecoveryFileLimit, std::move(files)),
      writer_([this] { return write(); }) {}

// The writer writes whatever is still owed before it ends.
RecoveryFileWriter::~RecoveryFileWriter() = default;

void RecoveryFileWriter::save(FlightRecovery record) {
  {
    base::UniqueLock lock(mu_);
    record_ = std::move(record);
  }
  writer_.Changed();
}

void RecoveryFileWriter::remove(std::function<void()> first) {
  {
    base::UniqueLock lock(mu_);
    record_.reset();
    if (first) first_.push_back(std::move(first));
  }
  writer_.Changed();
}

void RecoveryFileWriter::retryFailed() { writer_.RetryIfFailed(); }

void RecoveryFileWriter::waitWritten() { writer_.WaitWritten(); }

bool RecoveryFileWriter::waitWritten(const base::Context& ctx) { return writer_.WaitWritten(ctx); }

bool RecoveryFileWriter::write() {
  std::optional<FlightRecovery> record;
  std::vector<std::function<void()>> first;
  {
    base::UniqueLock lock(mu_);
    record = record_;
    first.swap(first_);
  }
  for (const std::function<void()>& step : first) step();
  base::Status result = base::Ok();
  if (record) {
    if (ahead_) ahead_();
    result = slots_.Write(base::json::Encode(*record));
    // The file keeps an older record: the next start is to know that the
    // flight went on after it.
    if (!result) (void)slots_.MarkBehind();
  } else {
    result = slots_.Remove();
  }
  if (outcome_) outcome_(result);
  return static_cast<bool>(result);
}

}  // namespace detail

EventCounts CountEvents(const std::vector<flight::Event>& events) {
  EventCounts counts;
  counts.events = static_cast<int64_t>(events.size());
  for (const flight::Event& e : events) {
    // On the texts, not the values: events read back from the files may
    // carry any spelling ("Warning ", or "error", which counts as a warning).
    const std::string severity = base::ToLowerASCII(base::TrimSpace(e.Severity.Text()));
    if (severity == "warning" || severity == "error") ++counts.warnings;
    if (severity == "advisory") ++counts.advisories;
  }
  return counts;
}

flight::Summary AddEventCounts(const EventCounts& counts, flight::Summary summary) {
  summary.EventCount = counts.events;
  summary.WarningCount = counts.warnings;
  summary.AdvisoryCount = counts.advisories;
  return summary;
}

StateResult App::RecoverFlight() {
  FlightRun::Ticket run;
  std::shared_ptr<const FlightRecovery> record;
  ViewState copy;
  {
    base::UniqueLock lock(mu_);
    if (!recovery_.OfferLocked(state_) || !recovery_.SavedLocked() || flightRun_.LoopRunningLocked() ||
        flightRun_.MachineLocked() || state_.Phase != flight::Phase::kIdle) {
      lock.unlock();
      return fail("Recovery requires the matching pilot and no active flight.",
                  base::Error::New("recovery unavailable"));
    }
    record = recovery_.SavedLocked();
    // A record on offer has a phase it can be resumed from.
    const flight::Phase phase = record->Phase.Get().value_or(flight::Phase::kUnset);
    const bool review = phase == flight::Phase::kReview;
    // The machine is restored before anything else changes, so that a
    // refusal leaves the state as it was.
    std::unique_ptr<flight::StateMachine> machine;
    if (!review) {
      machine = std::make_unique<flight::StateMachine>(clock_);
      if (!machine->RestoreForRecovery(phase, record->Summary, record->LastTelemetry)) {
        lock.unlock();
        return fail("Recovery flight phase is invalid", base::Error::New("invalid recovery phase"));
      }
      if (record->Elapsed) machine->ResumeMarkAges(*record->Elapsed);
      machine->SetDestination(record->Selected.ArrivalLatitude, record->Selected.ArrivalLongitude);
    }

    state_.Selected = record->Selected;
    state_.SessionUUID = record->SessionUUID;
    state_.Phase = phase;
    state_.SimulatorMode = record->SimulatorMode;
    state_.Summary = record->Summary;
    state_.Telemetry = record->LastTelemetry;
    flightRun_.SetLatestLocked(record->LastTelemetry);
    state_.Events = record->Events;
    state_.Diversions = record->Diversions;
    state_.Diagnostics.CompletedPendingSync = record->FinalSyncPending;
    // What a damaged queue file lost, the record still lists; the older
    // waiting events it no longer lists are lost for good and not filed.
    int64_t lost = 0;
    if (queues_->Events().LoadDamage()) {
      lost = LostUnlistedEvents(queues_->Events(), *record);
      RequeueRecordedEvents(queues_->Events(), *record);
      if (lost > 0) appendFailureLocked("recovery", "events-lost");
    }
    refreshQueueDiagnosticsLocked();
    recovery_.TakeSavedLocked();
    state_.Recovery = std::nullopt;

    if (!review) {
      auto detector = std::make_unique<flight::EventDetector>();
      // The saved sample is the detector's previous one, so that what
      // changed while the program was not running is reported now, and the
      // once-per-flight events already made are not made again.
      // A lift-off that still waited for its confirmation is no lift-off
      // made: the restored detector owes it, with what it held back.
      const bool liftOffListed =
          std::ranges::any_of(record->Events, [](const flight::Event& e) { return e.Kind == flight::kind::kAirborne; });
      const bool owed = !liftOffListed && record->LiftOff.has_value();
      const bool airborne =
          liftOffListed || (!owed && std::ranges::find(kAirbornePhases, phase) != kAirbornePhases.end());
      detector->RestoreForRecovery(record->LastTelemetry, record->Events, airborne);
      if (owed) {
        detector->RestorePending({.since = record->LiftOff->Since,
                                  .phase = record->LiftOff->Phase.Get().value_or(flight::Phase::kUnset),
                                  .held = record->LiftOff->Held});
      }
      flightRun_.InstallLocked(std::move(machine), std::move(detector));
      run = flightRun_.BeginLocked(rootCtx_);
      if (!record->LastTelemetry.Timestamp.IsZero()) flightRun_.SetResumeFromLocked(record->LastTelemetry);
    }
    // The record lists only the newest events; its counters cover them all.
    const EventCounts listed = CountEvents(record->Events);
    flightRun_.SetRecoveredLeftOutLocked(
        {.events = std::max<int64_t>(0, record->Summary.EventCount - listed.events - lost),
         .warnings = std::max<int64_t>(0, record->Summary.WarningCount - listed.warnings),
         .advisories = std::max<int64_t>(0, record->Summary.AdvisoryCount - listed.advisories)});

    state_.Busy = false;
    state_.StatusLevel = StatusLevel::kWarning;
    if (review) {
      state_.Status = "Recovered post-flight review. Queued data will sync when you submit the PIREP.";
    } else if (!record->SessionUUID.empty()) {
      state_.Status = "Reconnecting simulator to existing flight session. No duplicate flight will be created.";
    } else {
      state_.Status = "Prepared flight restored. Waiting for simulator connection; no PIREP session was created yet.";
    }
    if (lost > 0) {
      state_.Status += fmt::format(" {} {} of this flight went with the damaged event queue and will not be filed.",
                                   lost, lost == 1 ? "event" : "events");
    }
    publishLocked();
    copy = copyStateLocked();
  }
  if (!record->SessionUUID.empty()) offlineQueues().Events().SetSession(record->SessionUUID);
  if (record->Phase != flight::Phase::kReview) {
    tasks_.Start(
        [this, run, mode = ParseSimulatorOverride(record->SimulatorMode), session = record->SessionUUID,
         selected = record->Selected](std::stop_token) { runFlightWithSession(run, mode, session, selected); });
  }
  return {std::move(copy), std::nullopt};
}

}  // namespace desktop
