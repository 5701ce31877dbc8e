// Why a saved flight is held but not offered: a saved flight never goes
// unoffered without a word. The pilot is told when the clock stands behind
// the record's time, and the diagnostics say when it belongs to another
// pilot or web service address.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"
#include "desktop/recovery.h"
#include "desktop/state.h"

namespace desktop {

// True when the record would be valid at its own saving time but was saved
// further ahead of now than a record may be (the clock was set back while
// the program was closed). Such a record is kept; it is offered once the
// clock has caught up.
bool SavedAheadOfClock(const FlightRecovery& record, const base::Time& now);

enum class RecoveryHeldBack {
  kNone,          // offered, or nothing to say
  kSavedAhead,    // saved ahead of this computer's clock
  kOtherPilot,    // recorded by another pilot
  kOtherAddress,  // recorded against another web service address
};

// Why the held record is not offered to the signed-in pilot of state at
// now. kNone when there is no record, when it is offered, while signed out,
// while a flight session is open, and for a record that is no longer valid.
RecoveryHeldBack WhyRecoveryHeldBack(const FlightRecovery* record, const ViewState& state, const base::Time& now);

// The sentence the diagnostics show for a reason, and its journal code;
// both empty for kNone.
struct HeldBackNote {
  std::string sentence;
  std::string_view code;
};
HeldBackNote DescribeRecoveryHeldBack(RecoveryHeldBack why, const FlightRecovery& record, const ViewState& state);

}  // namespace desktop
