// The queue files as a crash, a full disk or a damaged disk leave them: what
// the salvaging reader keeps, what both queues do with a damaged file, and
// the writer that appends in place.
#include "desktop/queue_file.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/files.h"
#include "desktop/event_outbox.h"
#include "desktop/queue_json.h"
#include "desktop/queue_slots.h"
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
  return detail::QueueFileWriter::fileText(ids.size(), items);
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
  std::function<std::pair<std::vector<std::string>, std::optional<QueueFileDamage>>(const fs::path&)> load;
};

std::vector<QueueUnderTest> queuesUnderTest() {
  return {
      {"telemetry", std::string(kTelemetryQueueFileName),
       [](int n) {
         std::vector<TelemetryEnvelope> items;
         for (int i = 0; i < n; ++i) {
           items.push_back({TelemetrySampleID("s", sampleAt(i).Timestamp), "s", flight::Phase::kCruise, sampleAt(i)});
         }
         return EncodeTelemetryQueue(items);
       },
       [](const fs::path& path) {
         TelemetryOutbox q(path);
         std::vector<std::string> ids;
         for (const auto& e : q.Snapshot()) ids.push_back(e.ID.substr(e.ID.size() - 13, 2));  // the second
         q.WaitWritten();
         return std::make_pair(ids, q.LoadDamage());
       }},
      {"events", std::string(kEventQueueFileName),
       [](int n) {
         std::vector<PersistedEvent> items;
         for (int i = 0; i < n; ++i) items.push_back({"s", eventNamed(fmt::format("{:02}", i))});
         return EncodeEventQueue(items);
       },
       [](const fs::path& path) {
         EventOutbox q(path);
         std::vector<std::string> ids;
         for (const auto& e : q.Snapshot()) ids.push_back(e.ID);
         q.WaitWritten();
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

// Writes counted, and passed on to the real file functions: the list's
// rewrites and appends, and the companion's writes.
struct CountingFile {
  std::vector<std::string> rewrites;
  std::vector<std::string> appends;
  std::vector<std::string> companions;
  detail::QueueFileWriter::WriteFunction write() {
    return [this](const fs::path& path, const std::string& text) {
      (path.extension() == ".delivered" ? companions : rewrites).push_back(text);
      return detail::QueueFileWriter::writeAtomically(path, text);
    };
  }
  detail::QueueFileWriter::AppendFunction append() {
    return [this](const fs::path& path, uint64_t size, uint64_t offset, const std::string& text) {
      appends.push_back(text);
      return detail::QueueFileWriter::appendInPlace(path, size, offset, text);
    };
  }
};

// The queue file and its companion copied into a folder of their own.
void copyQueueFiles(const fs::path& from, const fs::path& to) {
  ASSERT_TRUE(base::WriteFile(to, readFile(from)));
  const fs::path companion = detail::deliveredPath(from);
  if (fs::exists(companion)) {
    ASSERT_TRUE(base::WriteFile(detail::deliveredPath(to), readFile(companion)));
  }
}

// What a queue started on copies of these files holds.
std::vector<TelemetryEnvelope> samplesReadFrom(const fs::path& path) {
  support::TempDir copy;
  const fs::path copied = copy.Path() / path.filename();
  copyQueueFiles(path, copied);
  TelemetryOutbox q(copied);
  return q.Snapshot();
}

TEST(QueueFiles, AddingAppendsInPlaceAndDeliveringWritesOnlyTheCompanion) {
  support::TempDir dir;
  const fs::path path = dir / "pending-telemetry.json";
  CountingFile file;
  TelemetryOutbox q(path, base::SystemClock(), file.write(), file.append());
  const auto filesMatchQueue = [&] {
    q.WaitWritten();
    return samplesReadFrom(path) == q.Snapshot();
  };

  for (int i = 0; i < 20; ++i) {
    q.Add("s", flight::Phase::kCruise, sampleAt(10 * i));
    ASSERT_TRUE(filesMatchQueue()) << i;
  }
  // The first sample makes the file; every later one is appended, costing
  // what the sample costs.
  EXPECT_EQ(file.rewrites.size(), 1u);
  ASSERT_EQ(file.appends.size(), 19u);
  const size_t one = EncodeTelemetryQueue({q.Snapshot()[0]}).size() - 4;
  for (const std::string& a : file.appends) EXPECT_LE(a.size(), one + 8);
  EXPECT_EQ(readFile(path), EncodeTelemetryQueue(q.Snapshot()));

  // Delivered samples stay in the list, named by the companion; an unknown
  // id writes nothing.
  q.Ack(q.Snapshot()[0].ID);
  ASSERT_TRUE(filesMatchQueue());
  q.Ack(q.Snapshot()[2].ID);
  ASSERT_TRUE(filesMatchQueue());
  EXPECT_EQ(file.rewrites.size(), 1u);
  EXPECT_EQ(file.companions.size(), 2u);
  q.Ack("s:unknown");
  ASSERT_TRUE(filesMatchQueue());
  EXPECT_EQ(file.rewrites.size(), 1u);
  EXPECT_EQ(file.companions.size(), 2u);
  EXPECT_EQ(DecodeTelemetryQueue(readFile(path)).size(), 20u);

  // A sample older than the newest (the clock stepped back) is appended too.
  q.Add("s", flight::Phase::kCruise, sampleAt(5));
  ASSERT_TRUE(filesMatchQueue());
  EXPECT_EQ(file.rewrites.size(), 1u);
  EXPECT_EQ(file.appends.size(), 20u);
  EXPECT_EQ(q.Snapshot().back().Telemetry.Timestamp, sampleAt(5).Timestamp);

  // Someone else changed the file: the append refuses it and the whole
  // queue is written again.
  ASSERT_TRUE(base::WriteFile(path, "[]"));
  q.Add("s", flight::Phase::kCruise, sampleAt(510));
  ASSERT_TRUE(filesMatchQueue());
  EXPECT_EQ(file.rewrites.size(), 2u);

  // Samples leaving otherwise rewrite the list; emptied, then filled again.
  q.ResetSession("s");
  ASSERT_TRUE(filesMatchQueue());
  EXPECT_EQ(readFile(path), "[]");
  EXPECT_FALSE(fs::exists(detail::deliveredPath(path)));
  q.Add("s", flight::Phase::kCruise, sampleAt(600));
  q.Add("s", flight::Phase::kCruise, sampleAt(605));
  ASSERT_TRUE(filesMatchQueue());
}

TEST(QueueFiles, TheEventQueueAppendsAndNamesDeliveredEventsToo) {
  support::TempDir dir;
  const fs::path path = dir / "pending-events.json";
  CountingFile file;
  {
    EventOutbox q(path, file.write(), file.append());
    for (int i = 0; i < 5; ++i) {
      q.AddForSession("s", eventNamed(fmt::format("{:02}", i)));
      q.WaitWritten();
    }
    EXPECT_EQ(file.rewrites.size(), 1u);
    EXPECT_EQ(file.appends.size(), 4u);
    EXPECT_EQ(readFile(path), EncodeEventQueue(q.Records()));
    q.Ack("02");
    q.WaitWritten();
    EXPECT_EQ(file.rewrites.size(), 1u);
    EXPECT_EQ(file.companions.size(), 1u);
  }
  EventOutbox again(path);
  EXPECT_EQ(again.Len(), 4u);
  EXPECT_FALSE(again.LoadDamage());
  EXPECT_EQ(again.Snapshot()[2].ID, "03");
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
    TelemetryOutbox q(
        path, base::SystemClock(),
        [&](const fs::path& p, const std::string& text) -> base::Status {
          ++rewrites;
          if (rewriteFails) return base::Fail("write: No space left on device");
          return detail::QueueFileWriter::writeAtomically(p, text);
        },
        [&](const fs::path& p, uint64_t size, uint64_t offset, const std::string& text) -> base::Status {
          ++appends;
          if (!appendFails) return detail::QueueFileWriter::appendInPlace(p, size, offset, text);
          // Torn: half of the new item reaches the disk.
          (void)detail::QueueFileWriter::appendInPlace(p, size, offset, text.substr(0, text.size() / 2));
          return base::Fail("write: No space left on device");
        },
        [&](const base::Status& result) { told.push_back(static_cast<bool>(result)); });
    const auto add = [&](int second) {
      q.Add("s", flight::Phase::kCruise, sampleAt(second));
      q.WaitWritten();
    };
    const auto fileMatchesQueue = [&] { return readFile(path) == EncodeTelemetryQueue(q.Snapshot()); };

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
    EXPECT_EQ(DecodeTelemetryQueue(readFile(path), &lost).size(), 3u);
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
    q.WaitWritten();
    EXPECT_EQ(told, (std::vector<bool>{true}));
    EXPECT_EQ(rewrites, 4u);
    ASSERT_TRUE(fileMatchesQueue());
    // A retry after a write that succeeded writes nothing.
    q.RetryFailedWrite();
    q.WaitWritten();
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
  TelemetryOutbox again(path);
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
    TelemetryOutbox q(path, base::SystemClock(), detail::QueueFileWriter::writeAtomically,
                      [&](const fs::path& p, uint64_t size, uint64_t offset, const std::string& text) {
                        lastAppend = text;
                        appendOffset = offset;
                        return detail::QueueFileWriter::appendInPlace(p, size, offset, text);
                      });
    for (int i = 0; i < 8; ++i) {
      q.Add("s", flight::Phase::kCruise, sampleAt(5 * i));
      q.WaitWritten();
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
    const auto kept = DecodeTelemetryQueue(torn, &lost);
    EXPECT_EQ(kept.size(), items);
    EXPECT_EQ(lost, 1u);
  }
}

// The same in the middle of a drain: the delivered items named by the
// companion stay delivered, the torn item alone is lost (it was never on
// disk), and what is left is written whole again.
TEST(QueueFiles, AnAppendCutShortDuringADrainKeepsTheDeliveredOnesDelivered) {
  support::TempDir dir;
  const fs::path path = dir / "pending-telemetry.json";
  std::vector<std::string> waiting;
  {
    TelemetryOutbox q(path);
    for (int i = 0; i < 300; ++i) q.Add("s", flight::Phase::kCruise, sampleAt(i));
    q.WaitWritten();
    for (int i = 0; i < 10; ++i) q.Ack(q.Snapshot().front().ID);
    q.Add("s", flight::Phase::kCruise, sampleAt(1000));
    q.WaitWritten();
    for (const auto& e : q.Snapshot()) waiting.push_back(e.ID);
  }
  ASSERT_TRUE(fs::exists(detail::deliveredPath(path)));
  const std::string whole = readFile(path);
  const size_t lastItem = whole.rfind("\n  {");
  ASSERT_TRUE(base::WriteFile(path, whole.substr(0, lastItem + (whole.size() - lastItem) / 2)));
  waiting.pop_back();  // the torn one
  TelemetryOutbox again(path);
  ASSERT_TRUE(again.LoadDamage());
  EXPECT_EQ(again.LoadDamage()->ItemsKept, waiting.size());
  std::vector<std::string> ids;
  for (const auto& e : again.Snapshot()) ids.push_back(e.ID);
  EXPECT_EQ(ids, waiting);
  again.WaitWritten();
  EXPECT_EQ(samplesReadFrom(path), again.Snapshot());
}

// The list and its companion as a kill would leave them (none: no such
// file).
struct FilesOnDisk {
  std::optional<std::string> list;
  std::optional<std::string> companion;
};
FilesOnDisk filesAt(const fs::path& path) {
  FilesOnDisk f;
  if (fs::exists(path)) f.list = readFile(path);
  if (fs::exists(detail::deliveredPath(path))) f.companion = readFile(detail::deliveredPath(path));
  return f;
}

// One of the queues as the drain below drives it, by item ids.
struct DrainedQueue {
  std::function<void(const std::string& session, int n)> add;
  std::function<void(const std::string& id)> ack;
  std::function<std::vector<std::string>(const std::string& session)> waiting;  // "" for all
  std::function<void()> waitWritten;
  std::shared_ptr<void> owner;
};
using QueueMaker = std::function<DrainedQueue(const fs::path&, detail::QueueFileWriter::WriteFunction,
                                              detail::QueueFileWriter::AppendFunction)>;
// What a queue of that kind started on these files holds.
using QueueReader = std::function<std::vector<std::string>(const FilesOnDisk&)>;

DrainedQueue telemetryQueue(const fs::path& path, detail::QueueFileWriter::WriteFunction write,
                            detail::QueueFileWriter::AppendFunction append) {
  auto q = std::make_shared<TelemetryOutbox>(path, base::SystemClock(), std::move(write), std::move(append));
  return {
      .add = [q](const std::string& session, int n) { q->Add(session, flight::Phase::kCruise, sampleAt(n)); },
      .ack = [q](const std::string& id) { q->Ack(id); },
      .waiting =
          [q](const std::string& session) {
            std::vector<std::string> ids;
            for (const auto& e : session.empty() ? q->Snapshot() : q->SnapshotFor(session)) ids.push_back(e.ID);
            return ids;
          },
      .waitWritten = [q] { q->WaitWritten(); },
      .owner = q,
  };
}

DrainedQueue eventQueue(const fs::path& path, detail::QueueFileWriter::WriteFunction write,
                        detail::QueueFileWriter::AppendFunction append) {
  auto q = std::make_shared<EventOutbox>(path, std::move(write), std::move(append));
  return {
      .add = [q](const std::string& session,
                 int n) { q->AddForSession(session, eventNamed(fmt::format("{}-{:04}", session, n))); },
      .ack = [q](const std::string& id) { q->Ack(id); },
      .waiting =
          [q](const std::string& session) {
            std::vector<std::string> ids;
            for (const auto& r : q->Records()) {
              if (session.empty() || r.SessionID == session) ids.push_back(r.Event.ID);
            }
            return ids;
          },
      .waitWritten = [q] { q->WaitWritten(); },
      .owner = q,
  };
}

// Whole or not at all, as the atomic write; without its flushes to disk,
// which a kill (unlike a power cut) does not need.
base::Status writeWhole(const fs::path& path, const std::string& text) {
  fs::path temporary = path;
  temporary += ".tmp";
  base::Status done = base::WriteFile(temporary, text);
  if (done) fs::rename(temporary, path);
  return done;
}

// The in-place append, likewise without its flush.
base::Status appendWhole(const fs::path& path, uint64_t size, uint64_t offset, const std::string& text) {
  std::error_code ec;
  if (fs::file_size(path, ec) != size || ec) return base::Fail("the file changed");
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  f.flush();
  return f ? base::Ok() : base::Fail("append failed");
}

// What a queue of this kind started on the files holds, as its loading
// reads them (the files are put at path first).
template <typename Record>
std::vector<std::string> readBack(const FilesOnDisk& files, const fs::path& path) {
  (void)base::RemoveFile(path);
  (void)base::RemoveFile(detail::deliveredPath(path));
  if (files.list) {
    EXPECT_TRUE(base::WriteFile(path, *files.list));
  }
  if (files.companion) {
    EXPECT_TRUE(base::WriteFile(detail::deliveredPath(path), *files.companion));
  }
  const std::string text = files.list.value_or("");
  size_t lost = 0;
  std::vector<std::string> ids;
  if constexpr (std::is_same_v<Record, TelemetryEnvelope>) {
    const auto idOf = [](const TelemetryEnvelope& e) -> const std::string& { return e.ID; };
    detail::QueueSlots<TelemetryEnvelope> slots(idOf);
    detail::fillSlots(slots, DecodeTelemetryQueue(text, &lost), path, text, true, idOf);
    slots.forEachLive([&](const TelemetryEnvelope& e) { ids.push_back(e.ID); });
  } else {
    const auto idOf = [](const PersistedEvent& e) -> const std::string& { return e.Event.ID; };
    detail::QueueSlots<PersistedEvent> slots(idOf);
    detail::fillSlots(slots, DecodeEventQueue(text, &lost), path, text, true, idOf);
    slots.forEachLive([&](const PersistedEvent& e) { ids.push_back(e.Event.ID); });
  }
  EXPECT_EQ(lost, 0u);
  return ids;
}

// A long queue drained one acknowledgement at a time, the files recorded
// before and after every write (a kill leaves one of those states: the list
// and the companion are each replaced whole, and a cut append is covered
// above). Whatever the state, a restart holds every item that was waiting
// both before and after the step, in recording order, and nothing that had
// been delivered before it; and the drain writes little, in small writes.
TEST(QueueFiles, AKillAtAnyPointOfADrainLosesNothingAndSendsAgainAtMostTheLastItem) {
  struct Case {
    const char* name;
    QueueMaker make;
    QueueReader read;
    int old;             // items of another flight, queued first and never sent
    int items;           // items of the flight that is drained
    int addEvery;        // an item recorded after every this many acknowledgements (0: none)
    bool interleaved;    // the two flights' items alternate
  };
  support::TempDir scratch;
  const QueueReader readSamples = [&](const FilesOnDisk& f) {
    return readBack<TelemetryEnvelope>(f, scratch / kTelemetryQueueFileName);
  };
  const QueueReader readEvents = [&](const FilesOnDisk& f) {
    return readBack<PersistedEvent>(f, scratch / kEventQueueFileName);
  };
  const Case cases[] = {
      {"one flight, oldest first", telemetryQueue, readSamples, 0, 320, 0, false},
      {"an old flight's samples ahead", telemetryQueue, readSamples, 30, 320, 0, false},
      {"samples recorded while it drains", telemetryQueue, readSamples, 0, 300, 5, false},
      {"two flights' samples interleaved", telemetryQueue, readSamples, 150, 150, 0, true},
      {"events", eventQueue, readEvents, 10, 280, 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const fs::path path = dir / "queue.json";
    std::vector<FilesOnDisk> states;  // recorded during the current step
    bool draining = false;
    uint64_t drainBytes = 0;
    size_t longestWrite = 0;
    const auto note = [&](size_t bytes) {
      if (!draining) return;
      drainBytes += bytes;
      longestWrite = std::max(longestWrite, bytes);
    };
    DrainedQueue q = c.make(
        path,
        [&](const fs::path& p, const std::string& text) {
          states.push_back(filesAt(path));
          note(text.size());
          base::Status done = writeWhole(p, text);
          states.push_back(filesAt(path));
          return done;
        },
        [&](const fs::path& p, uint64_t size, uint64_t offset, const std::string& text) {
          states.push_back(filesAt(path));
          note(text.size());
          base::Status done = appendWhole(p, size, offset, text);
          states.push_back(filesAt(path));
          return done;
        });
    int recorded = 0;
    for (int i = 0; i < c.old + c.items; ++i) {
      const bool old = c.interleaved ? i % 2 == 0 : i < c.old;
      q.add(old ? "old" : "s", recorded++);
    }
    q.waitWritten();
    const uint64_t fileAtStart = readFile(path).size();
    draining = true;

    std::vector<std::string> before = q.waiting("");
    size_t step = 0;
    size_t acks = 0;
    for (;;) {
      const std::vector<std::string> mine = q.waiting("s");
      if (mine.empty()) break;
      states.clear();
      q.ack(mine.front());
      if (c.addEvery > 0 && ++step % c.addEvery == 0) q.add("s", recorded++);
      q.waitWritten();
      states.push_back(filesAt(path));
      const std::vector<std::string> after = q.waiting("");
      // Every step that wrote the list; of those that wrote only the
      // companion, every fourth (they are all alike).
      const bool listWritten =
          std::ranges::any_of(states, [&](const FilesOnDisk& f) { return f.list != states[0].list; });
      if (listWritten || acks++ % 4 == 0) {
        // Kept: waiting before and after; may be there too: the one just
        // delivered and the one just recorded; all in recording order.
        const std::set<std::string> beforeSet(before.begin(), before.end());
        const std::set<std::string> afterSet(after.begin(), after.end());
        std::vector<std::string> kept;
        std::ranges::copy_if(before, std::back_inserter(kept), [&](const auto& id) { return afterSet.contains(id); });
        std::vector<std::string> allowed = before;
        std::ranges::copy_if(after, std::back_inserter(allowed), [&](const auto& id) { return !beforeSet.contains(id); });
        const std::set<std::string> keptSet(kept.begin(), kept.end());
        for (size_t k = 0; k < states.size(); ++k) {
          if (k > 0 && states[k].list == states[k - 1].list && states[k].companion == states[k - 1].companion) continue;
          const std::vector<std::string> got = c.read(states[k]);
          const std::set<std::string> gotSet(got.begin(), got.end());
          std::vector<std::string> keptInGot;
          std::ranges::copy_if(got, std::back_inserter(keptInGot), [&](const auto& id) { return keptSet.contains(id); });
          ASSERT_EQ(keptInGot, kept) << "lost or out of order, ack " << mine.front() << ", state " << k;
          std::vector<std::string> inOrder;
          std::ranges::copy_if(allowed, std::back_inserter(inOrder), [&](const auto& id) { return gotSet.contains(id); });
          ASSERT_EQ(got, inOrder) << "sent again or out of order, ack " << mine.front() << ", state " << k;
        }
      }
      before = after;
    }
    // Drained: what is left is the other flight; with nothing left, the
    // list is empty and the companion gone.
    EXPECT_EQ(c.read(filesAt(path)), q.waiting("old"));
    if (c.old == 0) {
      EXPECT_EQ(readFile(path), "[]");
      EXPECT_FALSE(fs::exists(detail::deliveredPath(path)));
    }
    // The drain wrote far less than the queue three times over, and no
    // write was larger than a few hundred items.
    // (Two flights' items never alternate in the telemetry queue; there the
    // delivered runs are many, and the queue is compacted more often.)
    if (!c.interleaved) {
      EXPECT_LT(drainBytes, 3 * fileAtStart) << drainBytes << " for a file of " << fileAtStart;
    }
    EXPECT_LE(longestWrite, fileAtStart * (detail::kCompactLiveItems + c.old) / (c.old + c.items) + 1024);
  }
}

// A companion that does not fit the list it lies beside (left by a kill
// between a rewrite of the list and its own, or damaged) is ignored: every
// item is sent, none is skipped.
TEST(QueueFiles, ACompanionThatDoesNotFitItsListIsIgnoredAndReplaced) {
  std::vector<TelemetryEnvelope> items;
  for (int i = 0; i < 6; ++i) {
    items.push_back({TelemetrySampleID("s", sampleAt(i).Timestamp), "s", flight::Phase::kCruise, sampleAt(i)});
  }
  const auto id = [&](int i) { return items[static_cast<size_t>(i)].ID; };
  const auto run = [](uint64_t from, uint64_t to, std::string first, std::string last) {
    return detail::DeliveredRange{from, to, std::move(first), std::move(last)};
  };
  struct Case {
    const char* name;
    std::string companion;
    size_t waiting;  // items the queue holds
  };
  const Case cases[] = {
      {"fits: two runs", detail::deliveredText({run(0, 2, id(0), id(1)), run(3, 4, id(3), id(3))}), 3},
      {"fits: all", detail::deliveredText({run(0, 6, id(0), id(5))}), 0},
      {"another first id", detail::deliveredText({run(0, 2, id(1), id(1))}), 6},
      {"another last id", detail::deliveredText({run(0, 2, id(0), id(2))}), 6},
      {"past the list's end", detail::deliveredText({run(4, 7, id(4), id(5))}), 6},
      {"runs out of order", detail::deliveredText({run(3, 4, id(3), id(3)), run(0, 2, id(0), id(1))}), 6},
      {"overlapping runs", detail::deliveredText({run(0, 3, id(0), id(2)), run(2, 4, id(2), id(3))}), 6},
      {"an empty run", detail::deliveredText({run(2, 2, id(2), id(2))}), 6},
      {"not JSON", "{\"delivered\": [{\"from\": 0,", 6},
      {"a run of the wrong type", R"({"delivered": [{"from": "0", "to": 2}]})", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const fs::path path = dir / "pending-telemetry.json";
    ASSERT_TRUE(base::WriteFile(path, EncodeTelemetryQueue(items)));
    ASSERT_TRUE(base::WriteFile(detail::deliveredPath(path), c.companion));
    {
      TelemetryOutbox q(path);
      EXPECT_EQ(q.Len(), c.waiting);
      EXPECT_FALSE(q.LoadDamage());
      // The next change leaves files that give the queue back as it is.
      q.Add("s", flight::Phase::kCruise, sampleAt(100));
      q.WaitWritten();
      EXPECT_EQ(samplesReadFrom(path), q.Snapshot());
    }
  }
}

// The list alone, as a version that does not know the companion reads it:
// every waiting item is there, in order, behind the delivered ones it would
// send again.
TEST(QueueFiles, TheListAloneStillHoldsEveryWaitingItem) {
  support::TempDir dir;
  const fs::path path = dir / "pending-telemetry.json";
  TelemetryOutbox q(path);
  for (int i = 0; i < 600; ++i) q.Add("s", flight::Phase::kCruise, sampleAt(i));
  for (int i = 0; i < 300; ++i) q.Ack(q.Snapshot().front().ID);
  q.WaitWritten();
  const std::vector<TelemetryEnvelope> list = DecodeTelemetryQueue(readFile(path));
  const std::vector<TelemetryEnvelope> waiting = q.Snapshot();
  ASSERT_EQ(waiting.size(), 300u);
  ASSERT_GE(list.size(), waiting.size());
  EXPECT_TRUE(std::equal(waiting.begin(), waiting.end(), list.end() - static_cast<std::ptrdiff_t>(waiting.size())));
}

}  // namespace
}  // namespace desktop
