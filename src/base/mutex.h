// Locks that clang's thread-safety analysis can follow: std::mutex and
// std::shared_mutex with the annotations of base/thread_annotations.h, and
// the scoped locks that take them. They behave as the standard types they
// wrap; their members keep the standard names (lock, unlock, try_lock...)
// so that std::condition_variable_any and the standard algorithms take them.
//
// Thread safety: Mutex and SharedMutex are safe to use from any thread; a
// scoped lock belongs to the thread that made it.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace base {

// std::mutex, annotated.
class TAVIK_CAPABILITY("mutex") Mutex {
 public:
  void lock() TAVIK_ACQUIRE() { mu_.lock(); }
  void unlock() TAVIK_RELEASE() { mu_.unlock(); }
  bool try_lock() TAVIK_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// std::shared_mutex, annotated: exclusive for writing, shared for reading.
class TAVIK_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() TAVIK_ACQUIRE() { mu_.lock(); }
  void unlock() TAVIK_RELEASE() { mu_.unlock(); }
  bool try_lock() TAVIK_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() TAVIK_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() TAVIK_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() TAVIK_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// std::unique_lock over a Mutex or SharedMutex (exclusive), taken at
// construction: it may be released and taken again (unlock, lock), and a
// std::condition_variable_any waits on it. Released at the end of its scope
// when held.
template <typename M>
class TAVIK_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(M& mu) TAVIK_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UniqueLock() TAVIK_RELEASE() {
    if (held_) mu_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() TAVIK_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() TAVIK_RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  M& mu_;
  bool held_ = true;
};

// std::shared_lock over a SharedMutex (shared), taken at construction;
// released at the end of its scope when held.
template <typename M>
class TAVIK_SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(M& mu) TAVIK_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~SharedLock() TAVIK_RELEASE() {
    if (held_) mu_.unlock_shared();
  }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  void lock() TAVIK_ACQUIRE_SHARED() {
    mu_.lock_shared();
    held_ = true;
  }
  void unlock() TAVIK_RELEASE() {
    mu_.unlock_shared();
    held_ = false;
  }

 private:
  M& mu_;
  bool held_ = true;
};

}  // namespace base
