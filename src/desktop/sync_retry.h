// Uploading the offline queues: the tests the flushes apply to a failed
// upload, and the clean-up of queued data that no flight will ever send.
//
// Thread safety: pure functions; the pruning runs once, before anything
// else uses the queues.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "desktop/event_outbox.h"
#include "desktop/telemetry_outbox.h"

namespace desktop {

// Queued data whose newest item is older than this belongs to a flight that
// can no longer be recovered.
inline constexpr std::chrono::hours kOrphanedQueueAge{30 * 24};
// A rate-limit answer closes that queue's uploads for this long.
inline constexpr std::chrono::seconds kRateLimitBackoff{60};

// The web service rejected the item for good (status 422).
bool isPermanentValidationError(const base::Error& err);
// The web service asked to slow down (status 429).
bool isPayloadRateLimited(const base::Error& err);
// The web service takes nothing more for the session: its report was filed
// or it was cancelled (status 409). Its queued items can never be delivered.
bool isSessionClosed(const base::Error& err);

// Drops, from both queues, every session whose newest item (events and
// samples together) is more than kOrphanedQueueAge older than now; events
// without a session count as one session of their own (""). The session of
// the saved flight recovery record, when there is one, always stays.
void pruneOrphanedQueues(eventOutbox* events, telemetryOutbox* telemetry, const base::Time& now,
                         const std::optional<std::string>& recoverySession);

}  // namespace desktop
