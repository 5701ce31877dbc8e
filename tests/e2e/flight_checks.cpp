/*
 * Turns the JSON a session left at the fake airline into times and events, and checks them with
 * gtest. Entries that don't parse are kept as blanks instead of being dropped, so positions still
 * match the arrival order and the checks can trip over them. The ASSERT lines leave just the check
 * they stand in, so a caller continues after a failure.
 */
#include "flight_checks.h"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace e2e {

namespace {
// A missing or unreadable timestamp gives the zero time.
base::Time timeOf(const nlohmann::ordered_json& j) {
  auto t = base::Time::ParseRFC3339(j.value("timestamp", std::string()));
  return t ? *t : base::Time();
}
}  // namespace

std::vector<base::Time> SampleTimes(const fakeairline::SessionRecord& session) {
  std::vector<base::Time> out;
  for (const fakeairline::TelemetryUpload& u : session.samples) {
    auto j = base::json::Parse(u.telemetryJSON);
    out.push_back(j ? timeOf(*j) : base::Time());
  }
  return out;
}

std::vector<ReceivedEvent> Events(const fakeairline::SessionRecord& session) {
  std::vector<ReceivedEvent> out;
  for (const std::string& text : session.eventsJSON) {
    auto j = base::json::Parse(text);
    if (!j) {
      out.push_back({});
      continue;
    }
    out.push_back({j->value("id", std::string()), j->value("kind", std::string()), j->value("message", std::string()),
                   timeOf(*j)});
  }
  return out;
}

void ExpectSamplesInOrderAboutEveryFiveSeconds(const fakeairline::SessionRecord& session, size_t allowedGaps) {
  const std::vector<base::Time> times = SampleTimes(session);
  ASSERT_GT(times.size(), 10u);
  size_t gaps = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    ASSERT_FALSE(times[i].IsZero()) << "sample " << i;
    // Strictly less, so two samples with the same time fail as a repeat.
    ASSERT_LT(times[i - 1], times[i]) << "sample " << i << " is out of order or came twice";
    const double gap = times[i].SecondsSince(times[i - 1]);
    // The last sample of review may follow the one before it at once.
    if (i + 1 == times.size()) continue;
    // Times of 0, 5, 15 and 20 s give gaps of 5, 10 and 5, of which the 10 counts against
    // allowedGaps.
    if (gap < 4.5 || gap > 7.5) ++gaps;
  }
  EXPECT_LE(gaps, allowedGaps) << "samples not about 5 s apart";
}

void ExpectEventsInOrderAndCounted(const fakeairline::SessionRecord& session) {
  const std::vector<ReceivedEvent> events = Events(session);
  ASSERT_FALSE(events.empty());
  std::set<std::string> ids;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_FALSE(events[i].id.empty()) << "event " << i;
    EXPECT_TRUE(ids.insert(events[i].id).second) << "event " << events[i].id << " came twice";
    // Unlike samples, events may share a time.
    if (i > 0) { EXPECT_LE(events[i - 1].at, events[i].at) << "event " << i << " is out of order"; }
  }
  ASSERT_TRUE(session.summaryJSON.has_value());
  auto summary = base::json::Parse(*session.summaryJSON);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ((*summary)["event_count"], static_cast<int64_t>(events.size()));
}

void ExpectOneFinishBeforeThePIREP(const fakeairline::FakeAirline& airline, const std::string& session) {
  uint64_t finishedAt = 0;
  int finishes = 0;
  for (const fakeairline::RequestRecord& r : airline.RequestsTo("POST", "/sessions/" + session + "/finish")) {
    // Refused attempts are passed over, so a retried finish still counts once.
    if (r.status != 200) continue;
    ++finishes;
    finishedAt = r.seq;
  }
  EXPECT_EQ(finishes, 1);
  uint64_t submittedAt = 0;
  int submits = 0;
  for (const fakeairline::RequestRecord& r : airline.RequestsTo("POST", "/sessions/" + session + "/submit")) {
    if (r.status != 200) continue;
    ++submits;
    submittedAt = r.seq;
  }
  EXPECT_EQ(submits, 1);
  // The sequence numbers order requests across both routes.
  EXPECT_LT(finishedAt, submittedAt) << "the finish must reach the service before the report";
}

}  // namespace e2e
