// The pilot's notification switches, the one gate every notification of the
// core passes, the test notification and the flight-start notification.

#include "desktop/notifications.h"

#include <fmt/format.h>

#include "base/text.h"
#include "desktop/app.h"

namespace desktop {
namespace {

// The switch of a category; an unknown category counts as switched off.
bool categoryOn(const NotificationSettings& s, std::string_view category) {
  if (category == "simulator") return s.Simulator;
  if (category == "flight_start") return s.FlightStart;
  if (category == "connectivity") return s.Connectivity;
  if (category == "flight_complete") return s.FlightComplete;
  if (category == "updates") return s.Updates;
  if (category == "warnings") return s.Warnings;
  return false;
}

}  // namespace

bool NotificationAllowed(const NotificationSettings& s, std::string_view category) {
  // Enabled off refuses everything, even a category whose own switch is on.
  return s.Enabled && categoryOn(s, category);
}

ViewState App::SetNotificationSettings(const NotificationSettings& settings) {
  // One lock covers the change, the publication and the copy, so the state returned holds these
  // settings and not a later caller's.
  base::UniqueLock lock(mu_);
  state_.Notifications = settings;
  publishLocked();
  return copyStateLocked();
}

void App::notifyCategory(std::string_view category, std::string_view title, std::string_view text) {
  {
    // The shared lock must end before the result is recorded, since that takes the same mutex
    // exclusively. A refused notification returns here and leaves the diagnostics as they were.
    base::SharedLock lock(mu_);
    if (!notify_ || !NotificationAllowed(state_.Notifications, category)) return;
  }
  // Outside the lock: showing may wait for the tray to come up.
  recordNotificationResult(notify_(title, text));
}

// Takes the lock itself, so no caller may hold it. A failure leaves NotificationLastSent at the
// last success; a success clears the earlier error.
void App::recordNotificationResult(const base::Status& result) {
  base::UniqueLock lock(mu_);
  DiagnosticsState& d = state_.Diagnostics;
  if (!result) {
    d.NotificationStatus = "Failed";
    d.NotificationLastError = result.error().Text();
  } else {
    d.NotificationStatus = "Sent to the desktop";
    d.NotificationLastError.clear();
    d.NotificationLastSent = clock_.Now().Local();
  }
  publishLocked();
}

// Skips the switches, so it tries to show something even with Enabled off. Each path records its
// result before GetState, so the returned state already includes it.
StateResult App::TestNotification() {
  if (!notify_) {
    const base::Error err = base::Error::New("Desktop notifications are unavailable in this client");
    recordNotificationResult(base::Fail(err));
    return StateResult{GetState(), err};
  }
  const base::Status shown = notify_("Norvane ACARS notification test", "Desktop notifications are working correctly.");
  recordNotificationResult(shown);
  if (!shown) return StateResult{GetState(), shown.error()};
  return StateResult{GetState(), std::nullopt};
}

// Goes through the flight_start switch. Callsign MVA1 from bikf to enva reads MVA1 • BIKF → ENVA.
void App::notifyFlightStart(const api::FlightOption& flight) {
  notifyCategory("flight_start", "Flight started",
                 fmt::format("{} • {} → {}", flight.Callsign, base::ToUpperASCII(flight.Departure),
                             base::ToUpperASCII(flight.Arrival)));
}

}  // namespace desktop
