/*
 * Pins down the rules of the failure journal: which component and code pairs are accepted, when a
 * repeat is dropped, how the list is capped and what its file holds. The first tests append to a
 * plain vector with explicit times, while the later ones go through FailureJournal with a fake
 * clock that has a wall and a steady reading. The file tests write, reload and damage the JSON in
 * a temporary directory. The last one replaces the write function and uses semaphores to hold a
 * write, so the order of its releases and waits matters.
 */
#include "desktop/error_journal.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <semaphore>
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
using std::chrono::seconds;

// A whole second in UTC: the file test spells out the same time as "2026-06-01T12:00:00Z", so both
// must change together.
const Time kStart = Time::FromCivilUTC(2026, 6, 1, 12, 0, 0);

TEST(SafeFailureRules, ValidEntries) {
  struct Case {
    const char* component;
    std::string code;
    bool valid;
  };
  // The two long rows fix the limit of a code: 32 letters pass, 33 do not. Digits and hyphens are
  // accepted, while capitals, underscores and blanks are refused.
  const Case cases[] = {
      {"api", "http-503", true},
      {"updates", "timeout", true},
      {"recovery", "x", true},
      {"simulator", "telemetry-read-failed", true},
      {"ui", "timeout", false},
      {"API", "timeout", false},
      {"api", "", false},
      {"api", std::string(32, 'a'), true},
      {"api", std::string(33, 'a'), false},
      {"api", "Timeout", false},
      {"api", "http_503", false},
      {"api", "http 503", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidSafeFailure(kStart, c.component, c.code), c.valid) << c.component << " " << c.code;
  }
  // The component and code pass on their own, so the refusal comes from the zero time.
  EXPECT_FALSE(ValidSafeFailure(Time(), "api", "timeout"));
}

TEST(SafeJournal, RepeatsWithinThirtySecondsCountOnce) {
  std::vector<SafeFailure> j;
  EXPECT_TRUE(AppendSafeFailure(j, kStart, "api", "timeout"));
  // The window excludes its end: 29 s after the entry is a repeat, exactly 30 s after it is a new
  // entry.
  EXPECT_FALSE(AppendSafeFailure(j, kStart.Add(seconds(29)), "api", "timeout"));
  EXPECT_TRUE(AppendSafeFailure(j, kStart.Add(seconds(30)), "api", "timeout"));
  // Only the newest entry is compared: a different one in between lets the
  // repeat count again.
  EXPECT_TRUE(AppendSafeFailure(j, kStart.Add(seconds(31)), "api", "http-503"));
  EXPECT_TRUE(AppendSafeFailure(j, kStart.Add(seconds(32)), "api", "timeout"));
  // The same code from another component is no repeat, even one second later.
  EXPECT_TRUE(AppendSafeFailure(j, kStart.Add(seconds(33)), "simulator", "timeout"));
  // False here means refused, not repeated: "ui" fails validation. The five entries left are those
  // at 0, 30, 31, 32 and 33 s.
  EXPECT_FALSE(AppendSafeFailure(j, kStart.Add(seconds(34)), "ui", "timeout"));
  EXPECT_EQ(j.size(), 5u);

  std::vector<SafeFailure> full;
  // The codes alternate because appends one second apart with the same code would be dropped as
  // repeats. The 41st entry pushes out the one at 0 s, so the list runs from 1 s to 40 s.
  for (int i = 0; i < 41; ++i) AppendSafeFailure(full, kStart.Add(seconds(i)), "api", i % 2 ? "timeout" : "http-500");
  ASSERT_EQ(full.size(), 40u);
  EXPECT_EQ(full.front().At, kStart.Add(seconds(1)));
  EXPECT_EQ(full.back().At, kStart.Add(seconds(40)));
}

// The repeat window is time passing, whatever the wall clock does: a step
// back must not hide a repeat that comes 30 s later, a step ahead must not
// journal one that comes 10 s later. The entries keep their wall-clock times.
TEST(SafeJournal, TheRepeatWindowIgnoresStepsOfTheWallClock) {
  // step moves the wall clock alone; after is the time that really passes between the two appends.
  struct Case {
    const char* name;
    base::Duration step;
    base::Duration after;
    bool journaled;
  };
  const Case cases[] = {
      {"back an hour, 30 s later", -std::chrono::hours(1), seconds(30), true},
      {"back an hour, 29 s later", -std::chrono::hours(1), seconds(29), false},
      {"ahead an hour, 10 s later", std::chrono::hours(1), seconds(10), false},
      {"ahead an hour, 30 s later", std::chrono::hours(1), seconds(30), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeClock clock(kStart);
    FailureJournal journal("");
    std::vector<SafeFailure> entries;
    const auto append = [&] {
      // The moment carries both readings: the steady one measures the window, the wall one becomes
      // the entry's time.
      journal.AppendLocked(entries, base::Moment(clock.Now(), clock.SteadyNow()), "api", "timeout");
    };
    append();
    clock.StepWall(c.step);
    clock.Advance(c.after);
    append();
    EXPECT_EQ(entries.size(), c.journaled ? 2u : 1u);
    EXPECT_EQ(entries.front().At, kStart);
    // The size is checked again because a failed EXPECT goes on, and back() would then be the
    // first entry.
    if (c.journaled && entries.size() == 2) {
      // In the first row that is 12:00:00 less an hour plus 30 s, so 11:00:30, earlier than the
      // entry before it.
      EXPECT_EQ(entries.back().At, kStart.Add(c.step + c.after));
    }
  }

  // An entry read back from the file has no monotonic reading: its wall
  // time decides.
  support::FakeClock clock(kStart);
  FailureJournal journal("");
  // Built by hand with a wall time alone, 10 s before the clock. The first append is therefore a
  // repeat, and 20 s later the distance reaches 30 s and the second one counts.
  std::vector<SafeFailure> entries{SafeFailure{kStart.Add(-seconds(10)), "api", "timeout"}};
  journal.AppendLocked(entries, base::Moment(clock.Now(), clock.SteadyNow()), "api", "timeout");
  EXPECT_EQ(entries.size(), 1u);
  clock.Advance(seconds(20));
  journal.AppendLocked(entries, base::Moment(clock.Now(), clock.SteadyNow()), "api", "timeout");
  EXPECT_EQ(entries.size(), 2u);
}

TEST(SafeJournal, FileRoundTripAndBadFiles) {
  support::TempDir dir;
  // Nothing here creates "Offline", so the write has to make the directory itself.
  const auto path = dir / "Offline" / "recent-errors.json";
  std::vector<SafeFailure> j;
  AppendSafeFailure(j, kStart, "api", "timeout");
  AppendSafeFailure(j, kStart.Add(seconds(1)), "simulator", "telemetry-read-failed");
  ASSERT_TRUE(WriteSafeJournal(path, j));
  EXPECT_EQ(base::ReadFileCapped(path, 4096),
            R"([{"at":"2026-06-01T12:00:00Z","component":"api","code":"timeout"},)"
            R"({"at":"2026-06-01T12:00:01Z","component":"simulator","code":"telemetry-read-failed"}])");
  EXPECT_EQ(LoadSafeJournal(path), j);

  // The index becomes the seconds, so it must stay below 60 to give a valid time. Doubled braces
  // are literal ones for fmt.
  const auto entry = [](int i, const char* component, const char* code) {
    return fmt::format(R"({{"at":"2026-06-01T12:00:{:02}Z","component":"{}","code":"{}"}})", i, component, code);
  };
  // Builds n entries, with the given component and code at index badAt; -1 leaves them all valid.
  const auto listOf = [&](int n, int badAt, const char* component, const char* code) {
    std::string text = "[";
    for (int i = 0; i < n; ++i) {
      if (i) text += ",";
      text += i == badAt ? entry(i, component, code) : entry(i, "api", "timeout");
    }
    return text + "]";
  };
  struct Case {
    const char* name;
    std::string text;
    size_t len;
  };
  // One invalid entry among those kept empties the whole result. With 41 entries the one at index
  // 0 falls to the cap before it is judged, so 40 remain. The blanks in the last row are legal
  // JSON, which leaves the size as the reason for its refusal.
  const Case cases[] = {
      {"41 valid keep the last 40", listOf(41, -1, "", ""), 40},
      {"an invalid entry pushed out first", listOf(41, 0, "ui", "timeout"), 40},
      {"a component outside the four", listOf(3, 1, "ui", "timeout"), 0},
      {"a code with a capital", listOf(3, 2, "api", "Timeout"), 0},
      {"not a list", entry(0, "api", "timeout"), 0},
      {"broken", "[" + entry(0, "api", "timeout"), 0},
      {"wrong type", R"([{"at":5,"component":"api","code":"timeout"}])", 0},
      {"too large", "[" + entry(0, "api", "timeout") + "]" + std::string(65536, ' '), 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::WriteFile(path, c.text));
    EXPECT_EQ(LoadSafeJournal(path).size(), c.len) << c.name;
  }
  EXPECT_TRUE(LoadSafeJournal("").empty());
  EXPECT_TRUE(LoadSafeJournal(dir / "missing.json").empty());
}

TEST(SafeJournal, FailedRenameLeavesNoTemporaryFile) {
  support::TempDir dir;
  const auto path = dir / "recent-errors.json";
  // Makes the target itself a directory with something in it, which a rename cannot replace with a
  // file.
  std::filesystem::create_directories(path / "blocker");
  std::vector<SafeFailure> j;
  AppendSafeFailure(j, kStart, "api", "timeout");
  EXPECT_FALSE(WriteSafeJournal(path, j));
  EXPECT_FALSE(std::filesystem::exists(dir / "recent-errors.json.tmp"));
}

// The App journals under its lock: the append hands the entries over and
// returns while the disk holds the write up (or fails it), and the newest
// entries reach the file once it takes writes again.
TEST(SafeJournal, WrittenOffTheAppendingThreadTheNewestEntriesWin) {
  support::TempDir dir;
  const auto path = dir / "recent-errors.json";
  const std::thread::id appending = std::this_thread::get_id();
  std::mutex mu;
  bool onAppendingThread = false;  // guarded by mu
  std::vector<size_t> written;     // guarded by mu: the entries each write took
  std::counting_semaphore<> began{0};
  std::counting_semaphore<> go{0};
  support::FakeClock clock(kStart);
  // Declared after the mutex, the semaphores and the counters, since the write function refers to
  // them and may still run while the journal is being destroyed.
  std::optional<FailureJournal> journal;
  journal.emplace(path, [&](const std::filesystem::path& p, const std::vector<SafeFailure>& entries) {
    // A write on this thread is noted and done at once: waiting for go here would block the thread
    // that releases it.
    if (std::this_thread::get_id() == appending) {
      std::lock_guard lock(mu);
      onAppendingThread = true;
      return WriteSafeJournal(p, entries);
    }
    // began tells the test that a write has started, and go lets one write finish. mu is locked
    // after the wait, or the test's own lock would hang while a write is held.
    began.release();
    go.acquire();
    std::lock_guard lock(mu);
    written.push_back(entries.size());
    // The first write finds the disk failing.
    return written.size() == 1 ? base::Status(base::Fail("No space left on device")) : WriteSafeJournal(p, entries);
  });
  std::vector<SafeFailure> entries;
  const auto append = [&](const char* code) {
    journal->AppendLocked(entries, base::Moment(clock.Now(), clock.SteadyNow()), "api", code);
    clock.Advance(seconds(1));
  };
  append("timeout");
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(onAppendingThread) << "written by the append itself";
  }
  began.acquire();  // the first write runs and is held
  // Both appends come while the first write is held, so they are still owed when it ends.
  append("http-503");
  append("http-500");
  ASSERT_EQ(entries.size(), 3u);
  // One permit for the held write, which fails, and one for the next, which carries all three
  // entries.
  go.release(2);
  journal->WaitWrittenForTesting();
  EXPECT_EQ(LoadSafeJournal(path), entries);

  // Its end writes what it still owes.
  append("http-502");
  // Given before the reset, because the journal's end waits for the last write and that write
  // needs a permit.
  go.release();
  journal.reset();
  EXPECT_EQ(LoadSafeJournal(path), entries);
  std::lock_guard lock(mu);
  // The first entry alone, then three after the failure, then four: the two appends made meanwhile
  // shared one write.
  EXPECT_EQ(written, (std::vector<size_t>{1, 3, 4}));
}

}  // namespace
}  // namespace desktop
