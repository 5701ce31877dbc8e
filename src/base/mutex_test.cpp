#include "base/mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace base {
namespace {

// A second thread's try: the locks are not recursive, so only another
// thread tells whether a lock is held.
template <typename F>
bool fromOtherThread(F try_) {
  bool got = false;
  std::thread([&] { got = try_(); }).join();
  return got;
}

TEST(MutexTest, UniqueLockHoldsUntilUnlockedOrOutOfScope) {
  Mutex mu;
  const auto tryTake = [&] {
    if (!mu.try_lock()) return false;
    mu.unlock();
    return true;
  };
  {
    UniqueLock lock(mu);
    EXPECT_FALSE(fromOtherThread(tryTake));
    lock.unlock();
    EXPECT_TRUE(fromOtherThread(tryTake));
    lock.lock();
    EXPECT_FALSE(fromOtherThread(tryTake));
  }
  EXPECT_TRUE(fromOtherThread(tryTake));
  {
    // Released before the end of its scope: the destructor leaves the
    // mutex alone.
    UniqueLock lock(mu);
    lock.unlock();
  }
  EXPECT_TRUE(fromOtherThread(tryTake));
}

TEST(SharedMutexTest, ReadersShareAndWritersExclude) {
  SharedMutex mu;
  const auto tryWrite = [&] {
    if (!mu.try_lock()) return false;
    mu.unlock();
    return true;
  };
  const auto tryRead = [&] {
    if (!mu.try_lock_shared()) return false;
    mu.unlock_shared();
    return true;
  };
  {
    SharedLock lock(mu);
    EXPECT_TRUE(fromOtherThread(tryRead));
    EXPECT_FALSE(fromOtherThread(tryWrite));
    lock.unlock();
    EXPECT_TRUE(fromOtherThread(tryWrite));
    lock.lock();
    EXPECT_FALSE(fromOtherThread(tryWrite));
  }
  EXPECT_TRUE(fromOtherThread(tryWrite));
  {
    UniqueLock lock(mu);
    EXPECT_FALSE(fromOtherThread(tryRead));
    EXPECT_FALSE(fromOtherThread(tryWrite));
  }
  EXPECT_TRUE(fromOtherThread(tryRead));
}

// The wait releases the lock while it sleeps (else the notifier could never
// set the flag) and holds it again when it returns.
template <typename M>
void waitForNotifier() {
  M mu;
  std::condition_variable_any cv;
  bool ready = false;
  UniqueLock lock(mu);
  std::jthread notifier([&] {
    UniqueLock held(mu);
    ready = true;
    cv.notify_all();
  });
  cv.wait(lock, [&] { return ready; });
  EXPECT_FALSE(fromOtherThread([&] {
    if (!mu.try_lock()) return false;
    mu.unlock();
    return true;
  }));
}

TEST(MutexTest, ConditionVariableWaitsOnUniqueLock) {
  waitForNotifier<Mutex>();
  waitForNotifier<SharedMutex>();
}

}  // namespace
}  // namespace base
