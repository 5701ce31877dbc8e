#include "desktop/health.h"

#include <mutex>

#include "api/client.h"
#include "desktop/app.h"
#include "desktop/error_journal.h"

namespace desktop {

bool isConnectivityFailure(const base::Error& err) {
  if (const int status = api::HTTPStatusCode(err); status != 0) return status >= 500;
  return !base::Is(err, base::kCanceled);
}

std::string apiFailureStatus(const base::Error& err) {
  const int status = api::HTTPStatusCode(err);
  if (status == 401 || status == 403) return "Online / authentication required";
  if (status == 422) return "Online / request rejected";
  if (status == 429) return "Online / rate limited";
  if (status >= 400 && status <= 499) return "Online / API request failed";
  return "Degraded / retrying";
}

void App::refreshQueueDiagnosticsLocked() {
  state.Diagnostics.PendingTelemetry = telemetryOutbox ? static_cast<int64_t>(telemetryOutbox->Len()) : 0;
  state.Diagnostics.PendingEvents = eventOutbox ? static_cast<int64_t>(eventOutbox->Len()) : 0;
}

void App::recordAPISuccess() {
  const base::Time now = clock.Now().UTC();
  bool restored = false;
  {
    std::unique_lock lock(mu);
    DiagnosticsState& d = state.Diagnostics;
    const bool wasOffline = d.Offline;
    connectivityFailures = 0;
    connectivityFirstFail = base::Time();
    if (wasOffline) {
      if (connectivitySuccesses == 0 || connectivityFirstOK.IsZero()) connectivityFirstOK = now;
      ++connectivitySuccesses;
      if (connectivitySuccesses < kOnlineAfterSuccesses || now.Sub(connectivityFirstOK) < kOnlineAfter) {
        d.APIStatus = "Recovering / verifying connection";
        d.LastAPISuccess = now;
        d.LastSync = now;
        refreshQueueDiagnosticsLocked();
        return;
      }
      d.LastConnectionRestored = now;
      d.Offline = false;
      restored = true;
    }
    connectivitySuccesses = 0;
    connectivityFirstOK = base::Time();
    d.APIStatus = "Online";
    d.LastAPISuccess = now;
    d.LastSync = now;
    d.LastAPIError.clear();
    refreshQueueDiagnosticsLocked();
  }
  if (restored) {
    notifyCategory("connectivity", "Norvane Virtual connection restored",
                   "Connection is stable again. Queued ACARS data will synchronize automatically.");
  }
}

void App::recordAPIFailure(const base::Error& err) {
  const base::Time now = clock.Now().UTC();
  const bool connectivity = isConnectivityFailure(err);
  {
    std::unique_lock lock(mu);
    DiagnosticsState& d = state.Diagnostics;
    const bool wasOffline = d.Offline;
    d.LastAPIError = err.Text();
    appendFailureLocked("api", classifySafeFailure(err));
    refreshQueueDiagnosticsLocked();
    if (api::HTTPStatusCode(err) == 401 && state.Authenticated && !state.SessionUUID.empty()) {
      // The sign-in ran out during a flight: no outage, and nothing to wait
      // for. The page asks for the sign-in again while the flight goes on
      // and its uploads stay queued; they are sent once it is back.
      state.Authenticated = false;
      state.StatusLevel = StatusLevel::kWarning;
      state.Status = std::string(kSignInExpiredInFlight);
      publishLocked();
    }
    if (!connectivity) {
      connectivityFailures = 0;
      connectivityFirstFail = base::Time();
      connectivitySuccesses = 0;
      connectivityFirstOK = base::Time();
      if (!wasOffline) d.APIStatus = apiFailureStatus(err);
      return;
    }
    ++d.NetworkFailures;
    connectivitySuccesses = 0;
    connectivityFirstOK = base::Time();
    if (connectivityFailures == 0 || connectivityFirstFail.IsZero()) connectivityFirstFail = now;
    ++connectivityFailures;
    if (wasOffline) {
      d.APIStatus = "Offline / retrying";
      return;
    }
    if (connectivityFailures < kOfflineAfterFailures || now.Sub(connectivityFirstFail) < kOfflineAfter) {
      d.APIStatus = "Degraded / retrying";
      return;
    }
    d.Offline = true;
    d.APIStatus = "Offline / retrying";
  }
  notifyCategory("connectivity", "Norvane ACARS offline",
                 "Norvane Virtual has been unreachable for several checks. Flight data is being queued locally and "
                 "will retry automatically.");
}

}  // namespace desktop
