// What a recovered flight gets back from its record when the offline queues
// lost part of it: a damaged event queue file gives up the events it held,
// while the record still lists them.
//
// Thread safety: takes the queue's own lock only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "desktop/event_outbox.h"
#include "desktop/recovery.h"

namespace desktop {

// Queues again, for the record's session and in the record's order, every
// event the record lists that the queue lacks. Run only when the queue file
// was found damaged: the queue keeps no note of what was delivered, so an
// event it lacks may have been delivered or lost, and a resend carries the
// event's id. Gives the number of events queued.
size_t RequeueRecordedEvents(EventOutbox& queue, const FlightRecovery& record);

// The events of session waiting in queue that listed does not hold: what a
// record listing these events cannot give back.
int64_t WaitingUnlistedEvents(const EventOutbox& queue, std::string_view session,
                              const std::vector<flight::Event>& listed);

// Of the events the record counted as waiting unlisted, how many the queue
// (read from a damaged file, before anything is queued again) no longer
// holds: lost beyond recall, since nothing lists them. The survivors are the
// session's unlisted events queued before the first listed one the queue
// still holds (later ones came after the save). 0 for a record without the
// count.
int64_t LostUnlistedEvents(const EventOutbox& queue, const FlightRecovery& record);

}  // namespace desktop
