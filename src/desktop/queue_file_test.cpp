// The queue files as a crash, a full disk or a damaged disk leave them: what
// the salvaging reader keeps, what both queues do with a damaged file, and
// the writer that appends in place.
#include "desktop/queue_file.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/files.h"
#include "desktop/event_outbox.h"
#include "desktop/queue_json.h"
#include "desktop/telemetry_outbox.h"
#include "support/temp_dir.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using base::Time;

std::string readFile(const fs::path& p) { return base::ReadFileCapped(p, 64 << 20); }

const Time kT0 = Time::FromCivilUTC(2026, 6, 1, 11, 0, 0);

flight::Telemetry sampleAt(int second) {
  flight::Telemetry s;
  s.Timestamp = kT0.Add(std::chrono::seconds(second));
  s.AltitudeFeet = 1000 + second;
  s.Simulator = "X-Plane";
  return s;
}

flight::Event eventNamed(const std::string& id) {
  flight::Event e;
  e.ID = id;
  e.Kind = "gear";
  e.Message = "Gear down, \"three green\"\n{";  // quotes, a line feed and a bracket inside a string
  e.Severity = flight::Severity::kInfo;
  e.Timestamp = kT0;
  return e;
}

// The ids of what the salvaging reader hands over; a record it refuses is
// listed as "refused".
struct Salvaged {
  std::vector<std::string> ids;
  size_t lost = 0;
};
Salvaged salvage(std::string_view text) {
  Salvaged out;
  out.lost = detail::salvageQueueElements(text, [&](const base::json::Value& v) {
    if (!v.is_object() || !v.contains("id") || !v["id"].is_string()) {
      out.ids.push_back("refused");
      return false;
    }
    out.ids.push_back(v["id"].get<std::string>());
    return true;
  });
  return out;
}

// A file as the queues write it: items on lines of their own.
std::string layoutOf(const std::vector<std::string>& ids) {
  std::string items;
  for (const std::string& id : ids) {
    detail::appendQueueItem(items, base::json::Value{{"id", id}, {"inner", {{"a", 1}, {"b", "x}\"]"}}}});
  }
  return detail::queueFileWriter::FileText(ids.size(), items);
}

TEST(SalvageQueueElements, KeepsEveryWholeItemAndCountsWhatIsLost) {
  const std::string three = layoutOf({"a", "b", "c"});
  const size_t bAt = three.find("\"id\": \"b\"");
  const size_t cAt = three.find("\n  {", bAt);
  std::string brokenMiddle = three;
  brokenMiddle[bAt + 5] = '\0';  // garbage inside b
  std::string unclosedMiddle = three;
  unclosedMiddle.erase(cAt - 4, 4);  // b loses its closing bracket and comma: it runs into c
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
    size_t lost;
  };
  const Case cases[] = {
      {"missing or empty", "", {}, 0},
      {"null", "null", {}, 0},
      {"an empty list", " [ ] ", {}, 0},
      {"whole", three, {"a", "b", "c"}, 0},
      {"compact", R"([{"id":"a"},{"id":"b"}])", {"a", "b"}, 0},
      {"cut in half", three.substr(0, three.size() / 2), {"a"}, 1},
      {"cut after an item", three.substr(0, cAt), {"a", "b"}, 1},
      {"cut before the bracket", three.substr(0, three.size() - 1), {"a", "b", "c"}, 1},
      {"a torn append", three.substr(0, three.size() - 2) + ",\n  {\n    \"id\": \"d\",\n    \"in", {"a", "b", "c"}, 1},
      {"garbage inside an item", brokenMiddle, {"a", "c"}, 1},
      {"an item that does not close", unclosedMiddle, {"a", "c"}, 1},
      {"an item the reader refuses", layoutOf({"a"}).substr(0, 2) + "  7,\n" + layoutOf({"b"}).substr(2),
       {"refused", "b"}, 1},
      {"garbage after the list", three + "xyz", {"a", "b", "c"}, 1},
      {"garbage", "\x01\x02 not json at all {", {}, 1},
      {"another value", R"({"id":"a"})", {}, 1},
      {"a list without items", "[\n,\n]", {}, 1},
  };
  for (const Case& c : cases) {
    const Salvaged got = salvage(c.text);
    EXPECT_EQ(got.ids, c.ids) << c.name;
    EXPECT_EQ(got.lost, c.lost) << c.name;
  }
}

// The same damage for both queues: what is kept, the damaged file kept aside
// untouched, the queue file rewritten with what was kept.
struct QueueUnderTest {
  const char* name;
  std::string fileName;
  std::function<std::string(int n)> wholeFile;  // a file of n items, as the queue writes it
  // Loads the queue from path: its items' ids and its damage.
  std::function<std::pair<std::vector<std::string>, std::optional<queueFileDamage>>(const fs::path&)> load;
};

std::vector<QueueUnderTest> queuesUnderTest() {
  return {
      {"telemetry", std::string(kTelemetryQueueFileName),
       [](int n) {
         std::vector<telemetryEnvelope> items;
         for (int i = 0; i < n; ++i) {
           items.push_back({telemetrySampleID("s", sampleAt(i).Timestamp), "s", flight::Phase::kCruise, sampleAt(i)});
         }
         return encodeTelemetryQueue(items);
       },
       [](const fs::path& path) {
         telemetryOutbox q(path);
         std::vector<std::string> ids;
         for (const auto& e : q.Snapshot()) ids.push_back(e.ID.substr(e.ID.size() - 13, 2));  // the second
         q.WaitWrittenForTesting();
         return std::make_pair(ids, q.LoadDamage());
       }},
      {"events", std::string(kEventQueueFileName),
       [](int n) {
         std::vector<persistedEvent> items;
         for (int i = 0; i < n; ++i) items.push_back({"s", eventNamed(fmt::format("{:02}", i))});
         return encodeEventQueue(items);
       },
       [](const fs::path& path) {
         eventOutbox q(path);
         std::vector<std::string> ids;
         for (const auto& e : q.Snapshot()) ids.push_back(e.ID);
         q.WaitWrittenForTesting();
         return std::make_pair(ids, q.LoadDamage());
       }},
  };
}

TEST(QueueFiles, ADamagedFileCostsOnlyItsDamagedPartsAndIsKeptAside) {
  for (const QueueUnderTest& queue : queuesUnderTest()) {
    const std::string whole = queue.wholeFile(6);
    // The third item's start, and a byte inside it.
    size_t third = 0;
    for (int i = 0; i < 3; ++i) third = whole.find("\n  {", third + 1);
    std::string brokenThird = whole;
    brokenThird[third + 6] = '#';  // in the indentation, outside any string
    struct Case {
      const char* name;
      std::string text;
      std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"cut in the third item", whole.substr(0, third + 30), {"00", "01"}},
        {"garbage", "\x7f\x45\x4c\x46 garbage \xff[{", {}},
        {"a damaged item in the middle", brokenThird, {"00", "01", "03", "04", "05"}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(queue.name) + ": " + c.name);
      support::TempDir dir;
      const fs::path path = dir / queue.fileName;
      ASSERT_TRUE(base::WriteFile(path, c.text));
      auto [ids, damage] = queue.load(path);
      EXPECT_EQ(ids, c.kept);
      ASSERT_TRUE(damage);
      EXPECT_EQ(damage->FileName, queue.fileName);
      EXPECT_EQ(damage->ItemsKept, c.kept.size());
      EXPECT_EQ(damage->KeptAs, fs::path(path.string() + ".damaged"));
      EXPECT_EQ(readFile(damage->KeptAs), c.text);
      // The queue file now holds what was kept, whole.
      EXPECT_EQ(detail::salvageQueueElements(readFile(path), [](const base::json::Value&) { return true; }), 0u);
      auto again = queue.load(path);
      EXPECT_EQ(again.first, c.kept);
      EXPECT_FALSE(again.second);

      // A second damaged file never replaces the first one kept aside.
      ASSERT_TRUE(base::WriteFile(path, "[{"));
      auto second = queue.load(path);
      ASSERT_TRUE(second.second);
      EXPECT_EQ(second.second->KeptAs, fs::path(path.string() + ".damaged-2"));
      EXPECT_EQ(readFile(damage->KeptAs), c.text);
    }
    // A whole file, a missing one and "null" are no damage.
    for (const std::string& text : {whole, std::string("null"), std::string("[]")}) {
      support::TempDir dir;
      const fs::path path = dir / queue.fileName;
      ASSERT_TRUE(base::WriteFile(path, text));
      EXPECT_FALSE(queue.load(path).second) << queue.name << " " << text.substr(0, 20);
      EXPECT_FALSE(fs::exists(path.string() + ".damaged"));
    }
    support::TempDir dir;
    EXPECT_FALSE(queue.load(dir / queue.fileName).second);
  }
}

// Writes counted, and passed on to the real file functions.
struct CountingFile {
  std::vector<std::string> rewrites;
  std::vector<std::string> appends;
  detail::queueFileWriter::WriteFunction write() {
    return [this](const fs::path& path, const std::string& text) {
      rewrites.push_back(text);
      return detail::queueFileWriter::WriteAtomically(path, text);
    };
  }
  detail::queueFileWriter::AppendFunction append() {
    return [this](const fs::path& path, uint64_t size, uint64_t offset, const std::string& text) {
      appends.push_back(text);
      return detail::queueFileWriter::AppendInPlace(path, size, offset, text);
    };
  }
};

TEST(QueueFiles, AddingAppendsInPlaceAndLeavingRewrites) {
  support::TempDir dir;
  const fs::path path = dir / "pending-telemetry.json";
  CountingFile file;
  telemetryOutbox q(path, base::SystemClock(), file.write(), file.append());
  const auto fileMatchesQueue = [&] {
    q.WaitWrittenForTesting();
    return readFile(path) == encodeTelemetryQueue(q.Snapshot());
  };

  for (int i = 0; i < 20; ++i) {
    q.Add("s", flight::Phase::kCruise, sampleAt(10 * i));
    ASSERT_TRUE(fileMatchesQueue()) << i;
  }
  // The first sample makes the file; every later one is appended, costing
  // what the sample costs.
  EXPECT_EQ(file.rewrites.size(), 1u);
  ASSERT_EQ(file.appends.size(), 19u);
  const size_t one = encodeTelemetryQueue({q.Snapshot()[0]}).size() - 4;
  for (const std::string& a : file.appends) EXPECT_LE(a.size(), one + 8);

  // Leaving items rewrite the file; an unknown id writes nothing.
  q.Ack(q.Snapshot()[3].ID);
  ASSERT_TRUE(fileMatchesQueue());
  EXPECT_EQ(file.rewrites.size(), 2u);
  q.Ack("s:unknown");
  ASSERT_TRUE(fileMatchesQueue());
  EXPECT_EQ(file.rewrites.size(), 2u);
  EXPECT_EQ(file.appends.size(), 19u);

  // A sample older than the newest goes to its place: a rewrite.
  q.Add("s", flight::Phase::kCruise, sampleAt(5));
  ASSERT_TRUE(fileMatchesQueue());
  EXPECT_EQ(file.rewrites.size(), 3u);
  q.Add("s", flight::Phase::kCruise, sampleAt(500));
  ASSERT_TRUE(fileMatchesQueue());
  EXPECT_EQ(file.appends.size(), 20u);

  // Someone else changed the file: the append refuses it and the whole
  // queue is written again.
  ASSERT_TRUE(base::WriteFile(path, "[]"));
  q.Add("s", flight::Phase::kCruise, sampleAt(510));
  ASSERT_TRUE(fileMatchesQueue());
  EXPECT_EQ(file.rewrites.size(), 4u);

  // Emptied, then filled again.
  q.ResetSession("s");
  ASSERT_TRUE(fileMatchesQueue());
  EXPECT_EQ(readFile(path), "[]");
  q.Add("s", flight::Phase::kCruise, sampleAt(600));
  q.Add("s", flight::Phase::kCruise, sampleAt(605));
  ASSERT_TRUE(fileMatchesQueue());
}

TEST(QueueFiles, TheEventQueueAppendsToo) {
  support::TempDir dir;
  const fs::path path = dir / "pending-events.json";
  CountingFile file;
  {
    eventOutbox q(path, file.write(), file.append());
    for (int i = 0; i < 5; ++i) {
      q.AddForSession("s", eventNamed(fmt::format("{:02}", i)));
      q.WaitWrittenForTesting();
    }
    EXPECT_EQ(file.rewrites.size(), 1u);
    EXPECT_EQ(file.appends.size(), 4u);
    EXPECT_EQ(readFile(path), encodeEventQueue(q.Records()));
    q.Ack("02");
    q.WaitWrittenForTesting();
    EXPECT_EQ(file.rewrites.size(), 2u);
    EXPECT_EQ(readFile(path), encodeEventQueue(q.Records()));
  }
  eventOutbox again(path);
  EXPECT_EQ(again.Len(), 4u);
  EXPECT_FALSE(again.LoadDamage());
}

// A disk that fails part way through an append leaves the file's end
// unknown: each failed write is told, no later append trusts that end, and
// the file is caught up whole once the disk takes writes again.
TEST(QueueFiles, AFailedAppendIsToldAndTheFileIsRewrittenWholeOnceTheDiskTakesIt) {
  support::TempDir dir;
  const fs::path path = dir / "pending-telemetry.json";
  bool appendFails = false;
  bool rewriteFails = false;
  size_t appends = 0;
  size_t rewrites = 0;
  std::vector<bool> told;  // each write's outcome, in order
  {
    telemetryOutbox q(
        path, base::SystemClock(),
        [&](const fs::path& p, const std::string& text) -> base::Status {
          ++rewrites;
          if (rewriteFails) return base::Fail("write: No space left on device");
          return detail::queueFileWriter::WriteAtomically(p, text);
        },
        [&](const fs::path& p, uint64_t size, uint64_t offset, const std::string& text) -> base::Status {
          ++appends;
          if (!appendFails) return detail::queueFileWriter::AppendInPlace(p, size, offset, text);
          // Torn: half of the new item reaches the disk.
          (void)detail::queueFileWriter::AppendInPlace(p, size, offset, text.substr(0, text.size() / 2));
          return base::Fail("write: No space left on device");
        },
        [&](const base::Status& result) { told.push_back(static_cast<bool>(result)); });
    const auto add = [&](int second) {
      q.Add("s", flight::Phase::kCruise, sampleAt(second));
      q.WaitWrittenForTesting();
    };
    const auto fileMatchesQueue = [&] { return readFile(path) == encodeTelemetryQueue(q.Snapshot()); };

    for (int i = 0; i < 3; ++i) add(5 * i);
    ASSERT_TRUE(fileMatchesQueue());
    EXPECT_EQ(told, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(rewrites, 1u);
    EXPECT_EQ(appends, 2u);

    // The append fails half written, and the rewrite after it fails too.
    appendFails = rewriteFails = true;
    told.clear();
    add(15);
    EXPECT_EQ(told, (std::vector<bool>{false, false}));
    EXPECT_EQ(appends, 3u);
    EXPECT_EQ(rewrites, 2u);
    // The torn file still gives back every item written before.
    size_t lost = 0;
    EXPECT_EQ(decodeTelemetryQueue(readFile(path), &lost).size(), 3u);
    EXPECT_EQ(lost, 1u);

    // Still failing: the next change is a rewrite, never an append over the
    // unknown end.
    told.clear();
    add(20);
    EXPECT_EQ(told, (std::vector<bool>{false}));
    EXPECT_EQ(appends, 3u);
    EXPECT_EQ(rewrites, 3u);

    // Room again: a retry with no change waiting rewrites the whole queue.
    appendFails = rewriteFails = false;
    told.clear();
    q.RetryFailedWrite();
    q.WaitWrittenForTesting();
    EXPECT_EQ(told, (std::vector<bool>{true}));
    EXPECT_EQ(rewrites, 4u);
    ASSERT_TRUE(fileMatchesQueue());
    // A retry after a write that succeeded writes nothing.
    q.RetryFailedWrite();
    q.WaitWrittenForTesting();
    EXPECT_EQ(rewrites, 4u);
    // And adding appends in place again.
    add(25);
    EXPECT_EQ(appends, 4u);
    ASSERT_TRUE(fileMatchesQueue());

    // An append that fails alone is told, and the rewrite after it brings the
    // file up to date at once.
    appendFails = true;
    told.clear();
    add(30);
    EXPECT_EQ(told, (std::vector<bool>{false, true}));
    EXPECT_EQ(rewrites, 5u);
    ASSERT_TRUE(fileMatchesQueue());
  }
  telemetryOutbox again(path);
  EXPECT_EQ(again.Len(), 7u);
  EXPECT_FALSE(again.LoadDamage());
}

// A crash in the middle of an append leaves a file that ends inside the new
// item: the items before it are all read back.
TEST(QueueFiles, AnAppendCutShortCostsOnlyItsItem) {
  support::TempDir dir;
  const fs::path path = dir / "pending-telemetry.json";
  std::string lastAppend;
  uint64_t appendOffset = 0;
  {
    telemetryOutbox q(path, base::SystemClock(), detail::queueFileWriter::WriteAtomically,
                      [&](const fs::path& p, uint64_t size, uint64_t offset, const std::string& text) {
                        lastAppend = text;
                        appendOffset = offset;
                        return detail::queueFileWriter::AppendInPlace(p, size, offset, text);
                      });
    for (int i = 0; i < 8; ++i) {
      q.Add("s", flight::Phase::kCruise, sampleAt(5 * i));
      q.WaitWrittenForTesting();
    }
  }
  const std::string whole = readFile(path);
  ASSERT_EQ(appendOffset + lastAppend.size(), whole.size());
  // Cut anywhere in the new item, or only its closing bracket.
  const std::pair<size_t, size_t> cuts[] = {
      {1, 7}, {2, 7}, {lastAppend.size() / 2, 7}, {lastAppend.size() - 3, 7}, {lastAppend.size() - 1, 8}};
  for (const auto& [cut, items] : cuts) {
    SCOPED_TRACE(cut);
    const std::string torn = whole.substr(0, appendOffset + cut);
    size_t lost = 0;
    const auto kept = decodeTelemetryQueue(torn, &lost);
    EXPECT_EQ(kept.size(), items);
    EXPECT_EQ(lost, 1u);
  }
}

}  // namespace
}  // namespace desktop
