// Connection health: how a failed web service call counts for the online /
// offline hysteresis and what the diagnostics call it.
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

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
bool isConnectivityFailure(const base::Error& err);

// The "api_status" text of a failure that is not a connection failure.
std::string apiFailureStatus(const base::Error& err);

}  // namespace desktop
