#include "desktop/recovery_repair.h"

#include <set>
#include <string>

namespace desktop {

size_t RequeueRecordedEvents(EventOutbox& queue, const FlightRecovery& record) {
  std::set<std::string> queued;
  for (const PersistedEvent& e : queue.Records()) queued.insert(e.Event.ID);
  size_t added = 0;
  for (const flight::Event& e : record.Events) {
    if (e.ID.empty() || queued.contains(e.ID)) continue;
    queue.AddForSession(record.SessionUUID, e);
    queued.insert(e.ID);
    ++added;
  }
  return added;
}

}  // namespace desktop
