// What a whole flight must leave at the development airline, as gtest
// checks: the session's samples and events, its finish and its report.
#pragma once

#include <string>
#include <vector>

#include "base/time.h"
#include "fake-airline/fake_airline.h"

namespace e2e {

// The received samples' times, in arrival order.
std::vector<base::Time> SampleTimes(const fakeairline::SessionRecord& session);
// The received events' ids and times, in arrival order.
struct ReceivedEvent {
  std::string id;
  std::string kind;
  std::string message;
  base::Time at;
};
std::vector<ReceivedEvent> Events(const fakeairline::SessionRecord& session);

// Samples in time order, none twice, about one every 5 s of flight time
// (allowedGaps may be shorter or longer: where an upload was rejected for
// good, or a new tracker took the flight up).
void ExpectSamplesInOrderAboutEveryFiveSeconds(const fakeairline::SessionRecord& session, size_t allowedGaps = 0);
// Events in order, none twice, and the summary's event counter equal to
// their number.
void ExpectEventsInOrderAndCounted(const fakeairline::SessionRecord& session);
// Exactly one successful finish of the session, before its one report.
void ExpectOneFinishBeforeThePIREP(const fakeairline::FakeAirline& airline, const std::string& session);

}  // namespace e2e
