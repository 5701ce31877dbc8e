/*
 * Compares the event ids a recovery record lists with those in the outbox, to put lost events back
 * or to count the ones nothing can put back; LostUnlistedEvents relies on the queue's order, so it
 * has to run before RequeueRecordedEvents adds to the queue.
 */
#include "desktop/recovery_repair.h"

#include <algorithm>
#include <set>
#include <string>

namespace desktop {
namespace {

std::set<std::string> idsOf(const std::vector<flight::Event>& events) {
  std::set<std::string> ids;
  for (const flight::Event& e : events) ids.insert(e.ID);
  return ids;
}

}  // namespace

size_t RequeueRecordedEvents(EventOutbox& queue, const FlightRecovery& record) {
  std::set<std::string> queued;
  for (const PersistedEvent& e : queue.Records()) queued.insert(e.Event.ID);
  size_t added = 0;
  for (const flight::Event& e : record.Events) {
    // An id queued under another session counts as queued too. Ids added in this loop join the
    // set, so a duplicate in the record goes in once.
    if (e.ID.empty() || queued.contains(e.ID)) continue;
    queue.AddForSession(record.SessionUUID, e);
    queued.insert(e.ID);
    ++added;
  }
  return added;
}

int64_t WaitingUnlistedEvents(const EventOutbox& queue, std::string_view session,
                              const std::vector<flight::Event>& listed) {
  const std::set<std::string> ids = idsOf(listed);
  return std::ranges::count_if(queue.Records(), [&](const PersistedEvent& e) {
    return e.SessionID == session && !ids.contains(e.Event.ID);
  });
}

int64_t LostUnlistedEvents(const EventOutbox& queue, const FlightRecovery& record) {
  if (!record.WaitingUnlisted) return 0;
  const std::set<std::string> ids = idsOf(record.Events);
  int64_t survivors = 0;
  for (const PersistedEvent& e : queue.Records()) {
    if (e.SessionID != record.SessionUUID) continue;
    // With 10 counted, ev-11 to ev-14 left and none listed, 4 survive and 6 are lost.
    if (ids.contains(e.Event.ID)) break;
    ++survivors;
  }
  return std::max<int64_t>(0, *record.WaitingUnlisted - survivors);
}

}  // namespace desktop
