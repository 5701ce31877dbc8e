#include "desktop/telemetry_outbox.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace desktop {
namespace {

using base::Time;

flight::Telemetry sampleAt(Time t, double altitude = 1000) {
  flight::Telemetry s;
  s.Timestamp = t;
  s.AltitudeFeet = altitude;
  s.Simulator = "X-Plane";
  return s;
}

std::vector<std::string> idsOf(const std::vector<TelemetryEnvelope>& items) {
  std::vector<std::string> ids;
  for (const auto& e : items) ids.push_back(e.ID);
  return ids;
}

std::string readFile(const std::filesystem::path& p) { return base::ReadFileCapped(p, 64 << 20); }

TEST(TelemetrySampleID, UTCWithNineFractionDigits) {
  const Time t = Time::FromCivilUTC(2025, 3, 14, 9, 30, 5, 123456789);
  EXPECT_EQ(TelemetrySampleID("a1b2", t), "a1b2:20250314T093005.123456789Z");
  // Written in UTC whatever offset the time carries, zeros kept.
  EXPECT_EQ(TelemetrySampleID("s", Time::FromCivilUTC(2025, 3, 14, 23, 0, 0, 5).WithOffset(2 * 3600)),
            "s:20250314T230000.000000005Z");
}

TEST(TelemetryOutbox, AddKeepsRecordingOrderAndIgnoresRepeats) {
  support::FakeClock clock(Time::FromCivilUTC(2026, 6, 1, 12, 0, 0, 250));
  TelemetryOutbox q("", clock);
  const Time t0 = Time::FromCivilUTC(2026, 6, 1, 11, 0, 0);

  const std::string a = q.Add("s1", flight::Phase::kClimb, sampleAt(t0.Add(std::chrono::seconds(10))));
  const std::string b = q.Add("s1", flight::Phase::kClimb, sampleAt(t0.Add(std::chrono::seconds(20))));
  // Older than both (the clock was stepped back): still after them, as it
  // was recorded after them.
  const std::string c = q.Add("s1", flight::Phase::kTaxiOut, sampleAt(t0));
  // Same time as a, another session.
  const std::string d = q.Add("s2", flight::Phase::kCruise, sampleAt(t0.Add(std::chrono::seconds(10))));
  EXPECT_EQ(idsOf(q.Snapshot()), (std::vector<std::string>{a, b, c, d}));

  // Same session and time again: the queue stays as it is, the id comes back.
  EXPECT_EQ(q.Add("s1", flight::Phase::kDescent, sampleAt(t0.Add(std::chrono::seconds(10)), 99)), a);
  EXPECT_EQ(q.Len(), 4u);
  EXPECT_EQ(q.Snapshot()[0].Phase, flight::Phase::kClimb);

  // No session: nothing queued.
  EXPECT_EQ(q.Add("", flight::Phase::kClimb, sampleAt(t0)), "");
  EXPECT_EQ(q.Len(), 4u);

  // A sample without time is stamped with the clock's UTC time first.
  const std::string stamped = q.Add("s1", flight::Phase::kCruise, sampleAt(Time()));
  EXPECT_EQ(stamped, "s1:20260601T120000.000000250Z");
  EXPECT_EQ(q.Snapshot().back().Telemetry.Timestamp, clock.Now());

  EXPECT_EQ(idsOf(q.SnapshotFor("s2")), (std::vector<std::string>{d}));
  EXPECT_EQ(q.LenFor("s1"), 4u);
  EXPECT_EQ(q.LenFor("s"), 0u);

  q.Ack(a);
  q.Ack("s1:unknown");
  EXPECT_EQ(idsOf(q.Snapshot()), (std::vector<std::string>{b, c, d, stamped}));
  q.ResetSession("s1");
  EXPECT_EQ(idsOf(q.Snapshot()), (std::vector<std::string>{d}));
}

TEST(TelemetryOutbox, FileRoundTripAndFormat) {
  support::TempDir dir;
  const auto path = dir / "Offline" / "pending-telemetry.json";
  const Time t = Time::FromCivilUTC(2026, 6, 1, 11, 0, 0);
  {
    TelemetryOutbox q(path);
    q.Add("s1", flight::Phase::kClimb, sampleAt(t));
    q.Add("s2", flight::Phase::kCruise, sampleAt(t.Add(std::chrono::seconds(5))));
    q.WaitWritten();
    const std::string text = readFile(path);
    EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"s1:20260601T110000.000000000Z\",\n"
                                 "    \"session_id\": \"s1\",\n    \"phase\": \"climb\",\n"
                                 "    \"telemetry\": {\n      \"timestamp\": \"2026-06-01T11:00:00Z\",\n"))
        << text;
    EXPECT_TRUE(text.ends_with("  }\n]")) << text;
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  TelemetryOutbox again(path);
  ASSERT_EQ(again.Len(), 2u);
  EXPECT_EQ(again.Snapshot()[1].Telemetry, sampleAt(t.Add(std::chrono::seconds(5))));

  again.ResetSession("s1");
  again.ResetSession("s2");
  again.WaitWritten();
  EXPECT_EQ(readFile(path), "[]");
}

TEST(TelemetryOutbox, ReadsFilesLenientlyKeepingWhatCanBeRead) {
  const std::string good =
      R"({"id":"s:1","session_id":"s","phase":"climb","telemetry":{"altitude_ft":1200,"on_ground":false}})";
  struct Case {
    const char* name;
    std::string text;
    size_t len;
  };
  const Case cases[] = {
      {"missing file", "", 0},
      {"null", "null", 0},
      {"empty list", "[]", 0},
      // What can be read is kept (the file itself is put aside).
      {"cut after an entry", "[" + good, 1},
      {"an object", good, 0},
      {"one entry", "[" + good + "]", 1},
      // Taken as they stand: the repeat stays.
      {"duplicate ids", "[" + good + "," + good + "]", 2},
      {"an entry that is no record", "[" + good + ",7]", 1},
  };
  for (const Case& c : cases) {
    support::TempDir dir;
    const auto path = dir / "pending-telemetry.json";
    if (c.name != std::string("missing file")) { ASSERT_TRUE(base::WriteFile(path, c.text)); }
    TelemetryOutbox q(path);
    EXPECT_EQ(q.Len(), c.len) << c.name;
  }

  // A value of the wrong type reads as zero; the rest of the entry is kept.
  const auto items = DecodeTelemetryQueue(
      R"([{"id":"s:1","session_id":5,"phase":"climb",)"
      R"("telemetry":{"altitude_ft":"high","ias_kt":140,"on_ground":"no","simulator":"MSFS"}},)"
      R"({"id":"s:2","session_id":"s","phase":"cruise","telemetry":[1]},)"
      R"({"id":"s:3","session_id":"s","phase":"Holding","telemetry":{}}])");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].ID, "s:1");
  EXPECT_EQ(items[0].SessionID, "");
  EXPECT_EQ(items[0].Phase, flight::Phase::kClimb);
  EXPECT_EQ(items[0].Telemetry.AltitudeFeet, 0);
  EXPECT_EQ(items[0].Telemetry.IndicatedAirspeedKnots, 140);
  EXPECT_EQ(items[0].Telemetry.Simulator, "MSFS");
  EXPECT_EQ(items[1].Phase, flight::Phase::kCruise);
  EXPECT_EQ(items[1].Telemetry, flight::Telemetry{});
  // A phase this build does not know is kept, to be sent as it was queued.
  EXPECT_EQ(items[2].Phase.Text(), "Holding");
  EXPECT_NE(EncodeTelemetryQueue(items).find(R"("phase": "Holding")"), std::string::npos);
}

// A file is read in its order (older versions wrote theirs by sample time),
// and what is queued later goes after it.
TEST(TelemetryOutbox, LoadedOrderStandsAndLaterSamplesGoLast) {
  support::TempDir dir;
  const auto path = dir / "pending-telemetry.json";
  const auto entry = [](const char* id, const char* time) {
    return fmt::format(R"({{"id":"{}","session_id":"s","phase":"climb","telemetry":{{"timestamp":"{}"}}}})", id,
                       time);
  };
  ASSERT_TRUE(base::WriteFile(path, "[" + entry("late", "2026-06-01T10:00:10Z") + "," +
                                        entry("early", "2026-06-01T10:00:00Z") + "]"));
  TelemetryOutbox q(path);
  EXPECT_EQ(idsOf(q.Snapshot()), (std::vector<std::string>{"late", "early"}));
  const std::string mid = q.Add("s", flight::Phase::kClimb, sampleAt(Time::FromCivilUTC(2026, 6, 1, 10, 0, 5)));
  EXPECT_EQ(idsOf(q.Snapshot()), (std::vector<std::string>{"late", "early", mid}));
}

// A write that hangs (a slow disk, 6 MB after hours offline) must not hold
// up the flight loop or the state's counters; what lands last is the newest
// state, and destroying the queue writes whatever was still unwritten.
TEST(TelemetryOutbox, NeverWaitsForTheDiskAndWritesTheNewestStateLast) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0;
  std::vector<std::string> written;
  const auto write = [&](const std::filesystem::path&, const std::string& text) {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    written.push_back(text);
    return base::Ok();
  };
  const Time t = Time::FromCivilUTC(2026, 6, 1, 11, 0, 0);
  {
    TelemetryOutbox q("/nonexistent/pending-telemetry.json", base::SystemClock(), write);
    q.Add("s", flight::Phase::kClimb, sampleAt(t));
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return started == 1; });
    }
    // The first write hangs; the queue carries on.
    for (int i = 1; i <= 50; ++i) q.Add("s", flight::Phase::kClimb, sampleAt(t.Add(std::chrono::seconds(5 * i))));
    EXPECT_EQ(q.Len(), 51u);
    EXPECT_EQ(q.LenFor("s"), 51u);
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    q.Add("s", flight::Phase::kClimb, sampleAt(t.Add(std::chrono::seconds(500))));
  }
  // The queue is gone: its final state was written on the way out.
  ASSERT_GE(written.size(), 2u);
  // The 51 changes behind the hung write fold into one or two writes; the
  // final write on the way out may repeat the newest state once more.
  EXPECT_LE(written.size(), 4u);
  EXPECT_EQ(DecodeTelemetryQueue(written.front()).size(), 1u);
  EXPECT_EQ(DecodeTelemetryQueue(written.back()).size(), 52u);
  // Never an older state over a newer one.
  for (size_t i = 1; i < written.size(); ++i) {
    EXPECT_GE(DecodeTelemetryQueue(written[i]).size(), DecodeTelemetryQueue(written[i - 1]).size());
  }
}

TEST(TelemetryOutbox, FailedRenameKeepsTheOldFileAndTheTemporaryOne) {
  support::TempDir dir;
  const auto path = dir / "pending-telemetry.json";
  std::filesystem::create_directories(path / "blocker");  // renaming over a non-empty folder fails
  {
    TelemetryOutbox q(path);
    q.Add("s", flight::Phase::kClimb, sampleAt(Time::FromCivilUTC(2026, 6, 1, 11, 0, 0)));
    q.WaitWritten();
    EXPECT_EQ(q.Len(), 1u);  // still queued in memory
  }
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_FALSE(readFile(dir / "pending-telemetry.json.tmp").empty());
}

}  // namespace
}  // namespace desktop
