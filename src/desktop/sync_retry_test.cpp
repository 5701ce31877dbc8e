#include "desktop/sync_retry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace desktop {
namespace {

using base::Time;
using std::chrono::hours;

const Time kNow = Time::FromCivilUTC(2026, 6, 1, 12, 0, 0);
Time daysAgo(int days) { return kNow.Add(-hours(24 * days)); }

flight::Event eventAt(std::string id, Time t) {
  flight::Event e;
  e.ID = std::move(id);
  e.Kind = "gear";
  e.Timestamp = t;
  return e;
}

flight::Telemetry sampleAt(Time t) {
  flight::Telemetry s;
  s.Timestamp = t;
  return s;
}

std::vector<std::string> eventIDs(const eventOutbox& q) {
  std::vector<std::string> ids;
  for (const auto& e : q.Snapshot()) ids.push_back(e.ID);
  return ids;
}

std::vector<std::string> sampleSessions(const telemetryOutbox& q) {
  std::vector<std::string> out;
  for (const auto& e : q.Snapshot()) out.push_back(e.SessionID);
  return out;
}

TEST(OrphanedQueues, DropsSessionsWhoseNewestItemIsOverThirtyDaysOld) {
  eventOutbox events("");
  telemetryOutbox telemetry("");
  // old: everything 31 days old. recent: 29 days. mixed: old events, one
  // fresh sample. kept: old but the recovery record's.
  events.AddForSession("old", eventAt("old-1", daysAgo(40)));
  events.AddForSession("old", eventAt("old-2", daysAgo(31)));
  telemetry.Add("old", "cruise", sampleAt(daysAgo(31)));
  events.AddForSession("recent", eventAt("recent-1", daysAgo(29)));
  telemetry.Add("recent", "cruise", sampleAt(daysAgo(35)));
  events.AddForSession("mixed", eventAt("mixed-1", daysAgo(60)));
  telemetry.Add("mixed", "cruise", sampleAt(daysAgo(1)));
  events.AddForSession("kept", eventAt("kept-1", daysAgo(90)));
  telemetry.Add("kept", "cruise", sampleAt(daysAgo(90)));
  events.AddForSession("", eventAt("loose-old", daysAgo(31)));

  pruneOrphanedQueues(&events, &telemetry, kNow, std::string("kept"));

  EXPECT_EQ(eventIDs(events), (std::vector<std::string>{"recent-1", "mixed-1", "kept-1"}));
  EXPECT_EQ(sampleSessions(telemetry), (std::vector<std::string>{"kept", "recent", "mixed"}));
}

TEST(OrphanedQueues, LooseEventsAreOneGroupAndNoRecordKeepsNothing) {
  eventOutbox events("");
  telemetryOutbox telemetry("");
  events.Add(eventAt("loose-old", daysAgo(45)));
  events.Add(eventAt("loose-new", daysAgo(29)));
  events.AddForSession("s", eventAt("s-old", daysAgo(31)));
  pruneOrphanedQueues(&events, &telemetry, kNow, std::nullopt);
  EXPECT_EQ(eventIDs(events), (std::vector<std::string>{"loose-old", "loose-new"}));

  // A record saved before its session opened keeps the events without one.
  eventOutbox armed("");
  armed.Add(eventAt("armed", daysAgo(50)));
  pruneOrphanedQueues(&armed, nullptr, kNow, std::string());
  EXPECT_EQ(armed.Len(), 1u);
  pruneOrphanedQueues(&armed, nullptr, kNow, std::nullopt);
  EXPECT_EQ(armed.Len(), 0u);
}

}  // namespace
}  // namespace desktop
