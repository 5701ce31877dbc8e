// Why a saved flight is held but not offered, and how the App tells it.

#include "desktop/recovery_offer.h"

#include <fmt/format.h>

#include "brand/brand.h"
#include "desktop/app.h"

namespace desktop {

bool SavedAheadOfClock(const FlightRecovery& record, const base::Time& now) {
  // The allowed lead itself does not count as ahead: with two minutes allowed and now at 12:00, a
  // record saved at 12:02 gives -2 minutes and returns false, one saved at 12:05 gives -5 and goes
  // on.
  if (record.SavedAt.IsZero() || now.Sub(record.SavedAt) >= -base::Duration(kRecoveryMaxAhead)) return false;
  // Checked at its own saving time, so the lead cannot fail it; what is left is whether the record
  // could otherwise be resumed.
  return ValidRecovery(&record, record.SavedAt);
}

RecoveryHeldBack WhyRecoveryHeldBack(const FlightRecovery* record, const ViewState& state, const base::Time& now) {
  if (record == nullptr || !state.Authenticated || !state.SessionUUID.empty()) return RecoveryHeldBack::kNone;
  const bool ahead = SavedAheadOfClock(*record, now);
  // A record ahead would fail the check at now, so it passes here on the check made at its own
  // saving time.
  if (!ahead && !ValidRecovery(record, now)) return RecoveryHeldBack::kNone;
  // Each half of the owner on its own: the other half taken from the state.
  if (!SameOwner(record->PilotCallsign, state.APIURL, state)) return RecoveryHeldBack::kOtherPilot;
  // The pilot is compared first, so a record that differs in both is put down to the pilot; the
  // lead counts only once both match.
  if (!SameOwner(state.Pilot.Callsign, record->APIURL, state)) return RecoveryHeldBack::kOtherAddress;
  return ahead ? RecoveryHeldBack::kSavedAhead : RecoveryHeldBack::kNone;
}

HeldBackNote DescribeRecoveryHeldBack(RecoveryHeldBack why, const FlightRecovery& record, const ViewState& state) {
  const std::string flight = fmt::format("The saved flight {} ({} → {})", record.Selected.Callsign,
                                         record.Selected.Departure, record.Selected.Arrival);
  switch (why) {
    case RecoveryHeldBack::kNone:
      break;
    case RecoveryHeldBack::kSavedAhead:
      return {fmt::format("{} is not offered yet: it was saved at {}, ahead of this computer's clock. It will be "
                          "offered as soon as the clock has caught up.",
                          flight, record.SavedAt.UTC().FormatRFC3339()),
              "recovery-saved-ahead"};
    case RecoveryHeldBack::kOtherPilot:
      return {fmt::format("{} is not offered: it was recorded by pilot {}, not by {}.", flight, record.PilotCallsign,
                          state.Pilot.Callsign),
              "recovery-other-pilot"};
    case RecoveryHeldBack::kOtherAddress:
      return {fmt::format("{} is not offered: it was recorded with the web service at {}, not at {}.", flight,
                          record.APIURL, state.APIURL),
              "recovery-other-address"};
  }
  return {};
}

void App::noteRecoveryHeldBackLocked() {
  const std::shared_ptr<const FlightRecovery> saved = recovery_.SavedLocked();
  const RecoveryHeldBack why = WhyRecoveryHeldBack(saved.get(), state_, clock_.Now());
  // A null record gives kNone too, so saved is not null below. With the note cleared, a reason
  // that comes back later is told again.
  if (why == RecoveryHeldBack::kNone) {
    state_.Diagnostics.SavedFlightNote.clear();
    return;
  }
  HeldBackNote note = DescribeRecoveryHeldBack(why, *saved, state_);
  // Converted before the comparison because the stored note was converted as well; a raw sentence
  // could differ from it and be journaled at each call.
  note.sentence = brand::DisplayText(note.sentence);
  if (note.sentence == state_.Diagnostics.SavedFlightNote) return;
  // Once per reason: the journal, and for a clock behind the record the
  // pilot too, who could otherwise not know why the flight is missing.
  appendFailureLocked("recovery", note.code);
  if (why == RecoveryHeldBack::kSavedAhead) {
    state_.Status = state_.Status.empty() ? note.sentence : state_.Status + " " + note.sentence;
    // An error already shown keeps its level.
    if (state_.StatusLevel != StatusLevel::kError) state_.StatusLevel = StatusLevel::kWarning;
  }
  // Moved last, since the status above still copies the sentence.
  state_.Diagnostics.SavedFlightNote = std::move(note.sentence);
}

}  // namespace desktop
