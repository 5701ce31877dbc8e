#include "desktop/sync_retry.h"

#include <map>
#include <set>

#include "api/client.h"

namespace desktop {

bool isPermanentValidationError(const base::Error& err) { return api::HTTPStatusCode(err) == 422; }

bool isPayloadRateLimited(const base::Error& err) { return api::HTTPStatusCode(err) == 429; }

void pruneOrphanedQueues(eventOutbox* events, telemetryOutbox* telemetry, const base::Time& now,
                         const std::optional<std::string>& recoverySession) {
  std::map<std::string, base::Time> newest;
  const auto merge = [&](const std::map<std::string, base::Time>& from) {
    for (const auto& [session, at] : from) {
      auto [it, added] = newest.try_emplace(session, at);
      if (!added && it->second < at) it->second = at;
    }
  };
  if (events != nullptr) merge(events->NewestBySession());
  if (telemetry != nullptr) merge(telemetry->NewestBySession());
  std::set<std::string> drop;
  for (const auto& [session, at] : newest) {
    if (recoverySession && session == *recoverySession) continue;
    if (now.Sub(at) > kOrphanedQueueAge) drop.insert(session);
  }
  if (events != nullptr) events->DropSessions(drop);
  if (telemetry != nullptr) telemetry->DropSessions(drop);
}

}  // namespace desktop
