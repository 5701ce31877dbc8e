/*
 * Checks the event queue through its public methods: how sessions share and lose events, when a
 * write happens, and what a file gives back. The session test stays in memory, one test counts the
 * calls of a replaced write function, and the others use real files in temporary directories.
 * Writes run apart from the calls that cause them, so the tests wait for them or destroy the queue
 * before they look at the result.
 */
#include "desktop/event_outbox.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/temp_dir.h"

namespace desktop {
namespace {

// All fields but id and kind are fixed, so two events made from the same arguments compare equal,
// which the round trip relies on.
flight::Event eventWith(std::string id, std::string kind = "gear") {
  flight::Event e;
  e.ID = std::move(id);
  e.Kind = std::move(kind);
  e.Message = "Gear down";
  e.Severity = flight::Severity::kInfo;
  e.Timestamp = base::Time::FromCivilUTC(2026, 6, 1, 11, 0, 0);
  return e;
}

std::vector<std::string> idsOf(const std::vector<flight::Event>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.ID);
  return ids;
}

using Ids = std::vector<std::string>;

TEST(EventOutbox, SessionRules) {
  EventOutbox q("");
  // Before any session: counts for every session.
  q.Add(eventWith("early"));
  q.SetSession("s1");
  EXPECT_EQ(q.CurrentSession(), "s1");
  q.Add(eventWith("a"));
  q.AddForSession("s2", eventWith("b"));
  // Already queued under s1: stays there, first copy kept.
  q.AddForSession("s2", eventWith("a", "flaps"));
  q.AddForSession("s2", eventWith(""));

  EXPECT_EQ(idsOf(q.Snapshot()), (Ids{"early", "a", "b"}));
  // Index 1 is "a"; the kind "gear" shows that the later "flaps" copy was ignored.
  EXPECT_EQ(q.Snapshot()[1].Kind, "gear");
  EXPECT_EQ(idsOf(q.SnapshotFor("s1")), (Ids{"early", "a"}));
  EXPECT_EQ(idsOf(q.SnapshotFor("s2")), (Ids{"early", "b"}));
  // Nothing was queued for s3, so the one counted is "early".
  EXPECT_EQ(q.LenFor("s3"), 1u);
  EXPECT_EQ(q.Len(), 3u);

  q.Ack("a");
  q.Ack("unknown");
  EXPECT_EQ(idsOf(q.Snapshot()), (Ids{"early", "b"}));

  q.SetSession("s2");
  // Removes "b" and clears the current session, but leaves "early", whose session is empty and not
  // s2.
  q.ResetSession("s2");
  EXPECT_EQ(q.CurrentSession(), "");
  EXPECT_EQ(idsOf(q.Snapshot()), (Ids{"early"}));
  q.ResetSession("");  // the events without session
  EXPECT_EQ(q.Len(), 0u);

  q.Add(eventWith("c"));
  q.Reset();
  EXPECT_EQ(q.Len(), 0u);
}

TEST(EventOutbox, WritesOnlyWhenSomethingChanged) {
  // Atomic because the queue's writer may raise it on another thread than the test's.
  std::atomic<int> writes = 0;
  EventOutbox q("/nonexistent/pending-events.json",
                [&](const std::filesystem::path&, const std::string&) {
                  ++writes;
                  return base::Ok();
                });
  q.AddForSession("s", eventWith("a"));
  q.WaitWritten();
  const int afterAdd = writes;
  EXPECT_EQ(afterAdd, 1);
  // Three calls that change nothing: an unknown id, an id already queued and an event without id.
  q.Ack("unknown");
  q.AddForSession("s", eventWith("a"));
  q.AddForSession("s", eventWith(""));
  // Waits again, or a needless write still under way could be missed by the count.
  q.WaitWritten();
  EXPECT_EQ(writes, afterAdd);
}

TEST(EventOutbox, FileRoundTrip) {
  support::TempDir dir;
  const auto path = dir / "Offline" / "pending-events.json";
  {
    // The queue ends with this block, and its end writes the final state, so the file is complete
    // when it is read below.
    EventOutbox q(path);
    q.AddForSession("s1", eventWith("a"));
    q.Add(eventWith("b"));
  }
  const std::string text = base::ReadFileCapped(path, 1 << 20);
  // Fixes the file's layout: two blanks of indent, and the session before the event.
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"session_id\": \"s1\",\n    \"event\": {\n      \"id\": \"a\",\n"))
      << text;
  EXPECT_TRUE(text.ends_with("}\n]")) << text;

  EventOutbox again(path);
  EXPECT_EQ(again.Records(),
            (std::vector<PersistedEvent>{{"s1", eventWith("a")}, {"", eventWith("b")}}));
  again.Reset();
  again.WaitWritten();
  EXPECT_EQ(base::ReadFileCapped(path, 1 << 20), "[]");
}

TEST(EventOutbox, ReadsEachRecordStrictlyKeepingTheOthers) {
  const auto entry = [](const char* session, const char* id, const char* message) {
    return fmt::format(R"({{"session_id":"{}","event":{{"id":"{}","kind":"gear","message":"{}"}}}})", session, id,
                       message);
  };
  struct Case {
    const char* name;
    std::string text;
    Ids ids;
  };
  // A bare record outside a list yields nothing, while a list cut short still yields its complete
  // record. A number as id loses that one record and keeps its neighbour.
  const Case cases[] = {
      {"null", "null", {}},
      {"empty list", "[]", {}},
      // What can be read is kept (the file itself is put aside).
      {"cut after an entry", "[" + entry("s", "a", "x"), {"a"}},
      {"an object", entry("s", "a", "x"), {}},
      {"one wrong type", "[" + entry("s", "a", "x") + R"(,{"session_id":"s","event":{"id":7}}])", {"a"}},
      {"an entry without id", "[" + entry("s", "", "x") + "," + entry("s", "b", "x") + "]", {"b"}},
      {"an id twice", "[" + entry("s", "a", "first") + "," + entry("s", "b", "x") + "," + entry("t", "a", "last") + "]",
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    // A new directory for each row, so a file put aside by one row cannot affect the next.
    support::TempDir dir;
    const auto path = dir / "pending-events.json";
    ASSERT_TRUE(base::WriteFile(path, c.text));
    EventOutbox q(path);
    EXPECT_EQ(idsOf(q.Snapshot()), c.ids) << c.name;
  }
  // The repeated id keeps its first place and the later entry's content.
  const auto records = DecodeEventQueue(
      "[" + entry("s", "a", "first") + "," + entry("s", "b", "x") + "," + entry("t", "a", "last") + "]");
  ASSERT_EQ(records.size(), 2u);
  // The session comes from the later entry too: "t" replaces "s" although the record keeps index
  // 0.
  EXPECT_EQ(records[0].SessionID, "t");
  EXPECT_EQ(records[0].Event.Message, "last");
}

}  // namespace
}  // namespace desktop
