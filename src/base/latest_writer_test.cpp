#include "base/latest_writer.h"

#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"

namespace base {
namespace {

// A state of one number and a writer of it whose writes the test can hold:
// each write takes the state and, while held, reports that it began and
// waits for the test's go-ahead.
struct HeldWriter {
  std::mutex mu;
  int state = 0;             // guarded by mu
  std::vector<int> written;  // guarded by mu: the state each write took
  std::vector<bool> results;  // guarded by mu: what the next writes report (empty: true)
  bool inWrite = false;      // guarded by mu
  bool overlapped = false;   // guarded by mu
  bool held = false;         // guarded by mu
  std::counting_semaphore<> began{0};
  std::counting_semaphore<> go{0};
  std::unique_ptr<LatestWriter> writer = std::make_unique<LatestWriter>([this] { return write(); });

  ~HeldWriter() {
    hold(false);
    writer.reset();
  }

  void set(int value) {
    {
      std::lock_guard lock(mu);
      state = value;
    }
    writer->Changed();
  }
  void hold(bool on) {
    std::lock_guard lock(mu);
    held = on;
  }
  std::vector<int> writes() {
    std::lock_guard lock(mu);
    return written;
  }

  // Takes the state, then "writes" it (held there when asked).
  bool write() {
    bool wait = false;
    int taken = 0;
    {
      std::lock_guard lock(mu);
      if (inWrite) overlapped = true;
      inWrite = true;
      wait = held;
      taken = state;
    }
    if (wait) {
      began.release();
      go.acquire();
    }
    std::lock_guard lock(mu);
    written.push_back(taken);
    inWrite = false;
    if (results.empty()) return true;
    const bool ok = results.front();
    results.erase(results.begin());
    return ok;
  }
};

TEST(LatestWriter, ChangesDuringAWriteFoldIntoOneWriteOfTheNewestState) {
  HeldWriter w;
  w.hold(true);
  w.set(1);
  w.began.acquire();  // the first write runs, and waits
  w.set(2);
  w.set(3);
  w.set(4);
  w.hold(false);
  w.go.release();
  w.writer->WaitWritten();
  // The held write took the state as it was when it took it: the one write
  // after it, the newest.
  EXPECT_EQ(w.writes(), (std::vector<int>{1, 4}));
  std::lock_guard lock(w.mu);
  EXPECT_FALSE(w.overlapped);
}

TEST(LatestWriter, WaitWrittenWaitsForTheChangesBeforeIt) {
  HeldWriter w;
  // Nothing noted: nothing to wait for, nothing written.
  w.writer->WaitWritten();
  EXPECT_TRUE(w.writes().empty());

  w.hold(true);
  w.set(1);
  w.began.acquire();
  // Once the wait returns, the held write is there.
  std::vector<int> seen;
  std::thread waiter([&] {
    w.writer->WaitWritten();
    seen = w.writes();
  });
  w.hold(false);
  w.go.release();
  waiter.join();
  EXPECT_EQ(seen, std::vector<int>{1});
}

TEST(LatestWriter, AWaitEndsWithItsContext) {
  HeldWriter w;
  w.hold(true);
  w.set(1);
  w.began.acquire();
  const Context ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] { ctx.Cancel(); });
  EXPECT_FALSE(w.writer->WaitWritten(ctx)) << "the write is still held";
  canceller.join();
  w.hold(false);
  w.go.release();
  EXPECT_TRUE(w.writer->WaitWritten(Context::Background()));
  // A wait with nothing owed answers at once, whatever its context.
  EXPECT_TRUE(w.writer->WaitWritten(ctx));
}

TEST(LatestWriter, AFailedWriteIsTriedAgainOnlyWhenAsked) {
  HeldWriter w;
  {
    std::lock_guard lock(w.mu);
    w.results = {false, true};
  }
  w.set(1);
  w.writer->WaitWritten();  // a failed write counts as done
  EXPECT_EQ(w.writes(), std::vector<int>{1});

  w.writer->RetryIfFailed();
  w.writer->WaitWritten();
  EXPECT_EQ(w.writes(), (std::vector<int>{1, 1}));

  // The retry succeeded: there is nothing to try again.
  w.writer->RetryIfFailed();
  w.writer->WaitWritten();
  EXPECT_EQ(w.writes(), (std::vector<int>{1, 1}));

  // A retry asked for while a change is being written after a failure adds
  // nothing: that write is the retry.
  {
    std::lock_guard lock(w.mu);
    w.results = {false};
  }
  w.set(2);
  w.writer->WaitWritten();
  w.hold(true);
  w.set(3);
  w.began.acquire();
  w.writer->RetryIfFailed();
  w.hold(false);
  w.go.release();
  w.writer->WaitWritten();
  EXPECT_EQ(w.writes(), (std::vector<int>{1, 1, 2, 3}));
}

TEST(LatestWriter, ItsEndWritesWhatIsStillOwed) {
  HeldWriter w;
  w.hold(true);
  w.set(1);
  w.began.acquire();
  w.set(2);  // owed behind the held write
  std::thread ender([&] { w.writer.reset(); });
  w.hold(false);
  w.go.release();
  ender.join();
  EXPECT_EQ(w.writes(), (std::vector<int>{1, 2}));

  // With nothing noted, the end writes nothing.
  int idleWrites = 0;
  {
    const LatestWriter idle([&] {
      ++idleWrites;
      return true;
    });
  }
  EXPECT_EQ(idleWrites, 0);
}

}  // namespace
}  // namespace base
