// Connection health: how a failed web service call counts for the online /
// offline hysteresis and what the diagnostics call it. The App owns one
// ConnectionHealth and tells it how each web service call ended.
//
// Thread safety: the functions are pure; ConnectionHealth has no lock of its
// own, its Locked members run with the App's lock held for writing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "desktop/error_journal.h"
#include "desktop/state.h"

namespace desktop {

// The tracker counts as offline after this many connection failures in a
// row spanning at least kOfflineAfter, and as online again after this many
// successes in a row spanning at least kOnlineAfter.
inline constexpr int kOfflineAfterFailures = 4;
inline constexpr std::chrono::seconds kOfflineAfter{60};
inline constexpr int kOnlineAfterSuccesses = 2;
inline constexpr std::chrono::seconds kOnlineAfter{8};

// A status of 500 or above, or no answer at all (a passed deadline
// included); not a cancelled call and not an answer below 500.
bool IsConnectivityFailure(const base::Error& err);

// The "api_status" text of a failure that is not a connection failure.
std::string APIFailureStatus(const base::Error& err);

// The counters of the online / offline hysteresis.
class ConnectionHealth {
 public:
  // What a call's outcome changed that the pilot is told of.
  enum class Change { kNone, kWentOffline, kRestored };
  // The "connectivity" notification owed for a change.
  struct Notice {
    std::string_view title;
    std::string_view text;
  };

  // A web service call's outcome at now, as every call reports it: a
  // failure's "last_api_error" and journal entry, then the counters.
  // Returns the notification the change is owed, if any.
  std::optional<Notice> RecordLocked(DiagnosticsState& d, FailureJournal& journal, const base::Status& outcome,
                                     const base::Moment& now);

  // A call that succeeded at now: the diagnostics' status, its times and,
  // after enough successes while offline, online again. The spans of the
  // runs are measured on now's monotonic reading when it has one, so a
  // step of the wall clock neither hastens nor holds up a change.
  Change SucceededLocked(DiagnosticsState& d, const base::Moment& now);
  Change SucceededLocked(DiagnosticsState& d, const base::Time& now) { return SucceededLocked(d, base::Moment(now)); }
  // A call that failed at now: a connection failure counts towards going
  // offline, any other failure ends both runs and names itself in the
  // status (unless offline). "last_api_error" is the caller's.
  Change FailedLocked(DiagnosticsState& d, const base::Error& err, const base::Moment& now);
  Change FailedLocked(DiagnosticsState& d, const base::Error& err, const base::Time& now) {
    return FailedLocked(d, err, base::Moment(now));
  }

 private:
  int64_t failures_ = 0;  // connection failures in a row
  base::Moment firstFailure_;
  int64_t successes_ = 0;  // successes in a row while offline
  base::Moment firstSuccess_;
};

}  // namespace desktop
