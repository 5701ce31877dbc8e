/*
 * Turns the outcome of web service calls into the diagnostics' API status and, when the connection
 * is lost or regained, into a notice. RecordLocked sends a success to SucceededLocked; a failure
 * goes to the last error and the journal first, then to FailedLocked. Both keep their runs in the
 * same counters, and each clears the other's run, so a run counts only while nothing interrupts
 * it.
 */
#include "desktop/health.h"

#include "api/client.h"

namespace desktop {

bool IsConnectivityFailure(const base::Error& err) {
  // An HTTP status, when there is one, decides alone: 503 is true, 404 and 302 are false. Only at
  // 0 does the cancel check run, so a refused connection is true.
  if (const int status = api::HTTPStatusCode(err); status != 0) return status >= 500;
  return !base::Is(err, base::kCanceled);
}

std::string APIFailureStatus(const base::Error& err) {
  const int status = api::HTTPStatusCode(err);
  if (status == 401 || status == 403) return "Online / authentication required";
  if (status == 422) return "Online / request rejected";
  if (status == 429) return "Online / rate limited";
  if (status >= 400 && status <= 499) return "Online / API request failed";
  return "Degraded / retrying";
}

std::optional<ConnectionHealth::Notice> ConnectionHealth::RecordLocked(DiagnosticsState& d, FailureJournal& journal,
                                                                     const base::Status& outcome,
                                                                     const base::Moment& now) {
  if (outcome) {
    if (SucceededLocked(d, now) != Change::kRestored) return std::nullopt;
    return Notice{"Norvane Virtual connection restored",
                  "Connection is stable again. Queued ACARS data will synchronize automatically."};
  }
  const base::Error& err = outcome.error();
  d.LastAPIError = err.Text();
  journal.AppendLocked(d.RecentFailures, now, "api", ClassifySafeFailure(err));
  if (FailedLocked(d, err, now) != Change::kWentOffline) return std::nullopt;
  return Notice{"Norvane ACARS offline",
                "Norvane Virtual has been unreachable for several checks. Flight data is being queued locally and "
                "will retry automatically."};
}

ConnectionHealth::Change ConnectionHealth::SucceededLocked(DiagnosticsState& d, const base::Moment& now) {
  failures_ = 0;
  firstFailure_ = base::Moment();
  Change change = Change::kNone;
  if (d.Offline) {
    if (successes_ == 0 || firstSuccess_.IsZero()) firstSuccess_ = now;
    ++successes_;
    // Count and span must both be reached: successes at 0 s and 5 s keep recovering, one more at 9
    // s restores. LastAPIError stays until then.
    if (successes_ < kOnlineAfterSuccesses || base::Between(firstSuccess_, now) < kOnlineAfter) {
      d.APIStatus = "Recovering / verifying connection";
      d.LastAPISuccess = now.Wall;
      d.LastSync = now.Wall;
      return Change::kNone;
    }
    d.LastConnectionRestored = now.Wall;
    d.Offline = false;
    change = Change::kRestored;
  }
  successes_ = 0;
  firstSuccess_ = base::Moment();
  d.APIStatus = "Online";
  d.LastAPISuccess = now.Wall;
  d.LastSync = now.Wall;
  d.LastAPIError.clear();
  return change;
}

ConnectionHealth::Change ConnectionHealth::FailedLocked(DiagnosticsState& d, const base::Error& err,
                                                        const base::Moment& now) {
  if (!IsConnectivityFailure(err)) {
    failures_ = 0;
    firstFailure_ = base::Moment();
    successes_ = 0;
    firstSuccess_ = base::Moment();
    // While offline the status is left alone, so a 422 amid a recovery still reads as recovering,
    // though its run is gone.
    if (!d.Offline) d.APIStatus = APIFailureStatus(err);
    return Change::kNone;
  }
  ++d.NetworkFailures;
  successes_ = 0;
  firstSuccess_ = base::Moment();
  if (failures_ == 0 || firstFailure_.IsZero()) firstFailure_ = now;
  ++failures_;
  if (d.Offline) {
    d.APIStatus = "Offline / retrying";
    return Change::kNone;
  }
  // Failures at 0, 10, 20 and 30 s reach the count but span only 30 s; a fifth at 61 s goes
  // offline.
  if (failures_ < kOfflineAfterFailures || base::Between(firstFailure_, now) < kOfflineAfter) {
    d.APIStatus = "Degraded / retrying";
    return Change::kNone;
  }
  d.Offline = true;
  d.APIStatus = "Offline / retrying";
  return Change::kWentOffline;
}

}  // namespace desktop
