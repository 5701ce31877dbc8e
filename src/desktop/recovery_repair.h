// What a recovered flight gets back from its record when the offline queues
// lost part of it: a damaged event queue file gives up the events it held,
// while the record still lists them.
//
// Thread safety: takes the queue's own lock only.
#pragma once

#include <cstddef>

#include "desktop/event_outbox.h"
#include "desktop/recovery.h"

namespace desktop {

// Queues again, for the record's session and in the record's order, every
// event the record lists that the queue lacks. Run only when the queue file
// was found damaged: the queue keeps no note of what was delivered, so an
// event it lacks may have been delivered or lost, and a resend carries the
// event's id. Gives the number of events queued.
size_t RequeueRecordedEvents(EventOutbox& queue, const FlightRecovery& record);

}  // namespace desktop
