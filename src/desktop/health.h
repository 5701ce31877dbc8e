// Connection health: how a failed web service call counts for the online /
// offline hysteresis and what the diagnostics call it.
//
// Thread safety: pure functions.
#pragma once

#include <string>

#include "base/error.h"

namespace desktop {

// A status of 500 or above, or no answer at all (a passed deadline
// included); not a cancelled call and not an answer below 500.
bool isConnectivityFailure(const base::Error& err);

// The "api_status" text of a failure that is not a connection failure.
std::string apiFailureStatus(const base::Error& err);

}  // namespace desktop
