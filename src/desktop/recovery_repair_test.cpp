#include "desktop/recovery_repair.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "desktop/app.h"
#include "desktop/app_test_util.h"
#include "desktop/flight_test_util.h"
#include "desktop/recovery_test_util.h"

namespace desktop {
namespace {

const base::Time kRepairNow = base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0);
const std::string kRepairSession = "c0ffee-5e55";

flight::Event flownEvent(int n) {
  flight::Event e;
  e.ID = "ev-" + std::to_string(n);
  e.Kind = "gear";
  e.Message = "Gear up";
  e.Severity = base::EnumOrText<flight::Severity>::FromText("info");
  e.Timestamp = kRepairNow.Add(std::chrono::seconds(n - 20));
  e.Phase = flight::Phase::kClimb;
  return e;
}

// A flight in review with 14 events, the record listing all of them.
FlightRecovery reviewWith14Events() {
  FlightRecovery r = testing::SavedFlight(kRepairSession, flight::Phase::kReview, kRepairNow);
  for (int i = 1; i <= 14; ++i) r.Events.push_back(flownEvent(i));
  r.Summary.EventCount = 14;
  r.FinalSyncPending = true;
  return r;
}

// Ten events reached the airline before the crash; the last four were still
// queued. The queue file is then cut inside the third of them, or left whole.
TEST(DamagedEventQueue, EventsTheRecordListsAreQueuedAgainAndTheFiledCountIsWhatTheAirlineGets) {
  struct Case {
    const char* name;
    bool cut;
    size_t sends;  // event uploads after the recovery
  };
  const Case cases[] = {
      // Two kept, 12 queued again (10 of them already delivered: resent under
      // their ids).
      {"queue file cut in half", true, 14},
      // Nothing lost, nothing resent.
      {"queue file whole", false, 4},
  };
  for (const Case& c : cases) {
    testing::World world;
    const FlightRecovery saved = reviewWith14Events();
    ASSERT_TRUE(SaveFlightRecovery(world.Offline("flight-recovery.json"), saved, kRepairNow));
    std::vector<PersistedEvent> queued;
    for (int i = 11; i <= 14; ++i) queued.push_back({kRepairSession, flownEvent(i)});
    std::string file = EncodeEventQueue(queued);
    if (c.cut) file = file.substr(0, file.find("\"ev-13\"") + 4);
    ASSERT_TRUE(base::WriteFile(world.Offline("pending-events.json"), file));

    Dependencies deps = world.Deps();
    auto api = std::make_shared<testing::FlightAPI>();
    deps.api = api;
    std::unique_ptr<App> app = NewApp(std::move(deps));
    ASSERT_EQ(app->OfflineQueuesForTesting().Events().Len(), c.cut ? 2u : 4u) << c.name;
    ASSERT_FALSE(app->Login("pilot", "pw", false).error) << c.name;

    StateResult r = app->RecoverFlight();
    ASSERT_FALSE(r.error) << c.name << ": " << r.error->Text();
    EXPECT_EQ(r.state.Diagnostics.PendingEvents, 4 + (c.cut ? 10 : 0)) << c.name;
    r = app->SubmitPIREP("");
    ASSERT_FALSE(r.error) << c.name << ": " << r.error->Text();

    std::set<std::string> received;
    for (const auto& sent : api->SentEvents()) {
      EXPECT_EQ(sent.session, kRepairSession) << c.name;
      received.insert(sent.what);
    }
    EXPECT_EQ(api->SentEvents().size(), c.sends) << c.name;
    ASSERT_EQ(api->Finished().size(), 1u) << c.name;
    // With the ten delivered before the crash, the airline holds all 14.
    std::set<std::string> held;
    for (int i = 1; i <= 10; ++i) held.insert("ev-" + std::to_string(i));
    held.insert(received.begin(), received.end());
    EXPECT_EQ(static_cast<int64_t>(held.size()), api->Finished()[0].EventCount) << c.name;
    EXPECT_EQ(api->Finished()[0].EventCount, 14) << c.name;
    EXPECT_EQ(app->OfflineQueuesForTesting().Events().Len(), 0u) << c.name;
  }
}

// 80 events: the first ten reached the airline, the other 70 were still
// queued, and the record lists the newest 60 (ev-21 to ev-80) and counts the
// ten waiting before them. The queue file is then cut, or left whole.
TEST(DamagedEventQueue, WaitingEventsTheRecordNoLongerListsAreNotFiledOnceLost) {
  struct Case {
    const char* name;
    const char* cutIn;  // the event whose id the cut goes through; null: whole
    bool counted;       // the record counts the waiting events (older builds do not)
    int64_t filed;
    size_t sends;
  };
  const Case cases[] = {
      // ev-11 to ev-14 kept, ev-15 to ev-20 gone for good, ev-21 to ev-80
      // queued again.
      {"cut among the unlisted", "\"ev-15\"", true, 74, 64},
      // Every unlisted one kept.
      {"cut among the listed", "\"ev-40\"", true, 80, 70},
      {"queue file whole", nullptr, true, 80, 70},
      // Without the count nothing tells the loss: the whole count is filed.
      {"record of an older build", "\"ev-15\"", false, 80, 64},
  };
  for (const Case& c : cases) {
    testing::World world;
    FlightRecovery saved = testing::SavedFlight(kRepairSession, flight::Phase::kReview, kRepairNow);
    for (int i = 21; i <= 80; ++i) saved.Events.push_back(flownEvent(i));
    saved.Summary.EventCount = 80;
    saved.FinalSyncPending = true;
    if (c.counted) saved.WaitingUnlisted = 10;
    ASSERT_TRUE(SaveFlightRecovery(world.Offline("flight-recovery.json"), saved, kRepairNow));
    std::vector<PersistedEvent> queued;
    for (int i = 11; i <= 80; ++i) queued.push_back({kRepairSession, flownEvent(i)});
    std::string file = EncodeEventQueue(queued);
    if (c.cutIn != nullptr) file = file.substr(0, file.find(c.cutIn) + 4);
    ASSERT_TRUE(base::WriteFile(world.Offline("pending-events.json"), file));

    Dependencies deps = world.Deps();
    auto api = std::make_shared<testing::FlightAPI>();
    deps.api = api;
    std::unique_ptr<App> app = NewApp(std::move(deps));
    ASSERT_FALSE(app->Login("pilot", "pw", false).error) << c.name;
    StateResult r = app->RecoverFlight();
    ASSERT_FALSE(r.error) << c.name << ": " << r.error->Text();
    const int64_t lost = 80 - c.filed;
    const bool told = r.state.Status.find(std::to_string(lost) + " events of this flight went with the damaged "
                                          "event queue and will not be filed.") != std::string::npos;
    EXPECT_EQ(told, lost > 0) << c.name << ": " << r.state.Status;
    const bool journaled = std::ranges::any_of(r.state.Diagnostics.RecentFailures, [](const SafeFailure& f) {
      return f.Component == "recovery" && f.Code == "events-lost";
    });
    EXPECT_EQ(journaled, lost > 0) << c.name;
    r = app->SubmitPIREP("");
    ASSERT_FALSE(r.error) << c.name << ": " << r.error->Text();

    EXPECT_EQ(api->SentEvents().size(), c.sends) << c.name;
    ASSERT_EQ(api->Finished().size(), 1u) << c.name;
    EXPECT_EQ(api->Finished()[0].EventCount, c.filed) << c.name;
    if (c.counted) {
      // The count filed is what the airline holds.
      std::set<std::string> held;
      for (int i = 1; i <= 10; ++i) held.insert("ev-" + std::to_string(i));
      for (const auto& sent : api->SentEvents()) held.insert(sent.what);
      EXPECT_EQ(static_cast<int64_t>(held.size()), c.filed) << c.name;
    }
  }
}

TEST(DamagedEventQueue, WaitingUnlistedCountsTheSessionsQueuedEventsTheListLacks) {
  EventOutbox queue("");
  for (int i = 1; i <= 5; ++i) queue.AddForSession(kRepairSession, flownEvent(i));
  queue.AddForSession("other", flownEvent(6));
  EXPECT_EQ(WaitingUnlistedEvents(queue, kRepairSession, {flownEvent(4), flownEvent(5), flownEvent(7)}), 3);
  EXPECT_EQ(WaitingUnlistedEvents(queue, kRepairSession, {}), 5);
  EXPECT_EQ(WaitingUnlistedEvents(queue, "none", {}), 0);
}

TEST(DamagedEventQueue, RequeueKeepsWhatIsQueuedAndTheRecordsOrder) {
  EventOutbox queue("");
  queue.AddForSession(kRepairSession, flownEvent(3));
  queue.AddForSession("other", flownEvent(9));
  FlightRecovery record = reviewWith14Events();
  record.Events = {flownEvent(1), flownEvent(2), flownEvent(3), flownEvent(9), flownEvent(4)};
  record.Events[1].ID.clear();  // never queued
  EXPECT_EQ(RequeueRecordedEvents(queue, record), 2u);
  std::vector<std::string> order;
  for (const PersistedEvent& e : queue.Records()) order.push_back(e.SessionID + "/" + e.Event.ID);
  EXPECT_EQ(order, (std::vector<std::string>{kRepairSession + "/ev-3", "other/ev-9", kRepairSession + "/ev-1",
                                             kRepairSession + "/ev-4"}));
  EXPECT_EQ(RequeueRecordedEvents(queue, record), 0u) << "a second run adds nothing";
}

}  // namespace
}  // namespace desktop
