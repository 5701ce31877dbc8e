// Background tasks owned by their component, and once-closed signals.
//
// Thread safety: both types are safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace base {

// A signal that is closed once and then stays closed; waiters wake when it
// closes. Close() after the first has no effect. A waiter that saw it closed
// may destroy it at once.
class StopSignal {
 public:
  void Close();
  bool Closed() const;
  void Wait() const;
  // True when the signal closed within timeout.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mu_;  // guards closed_
  mutable std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

// Owns background threads. Each task gets a stop_token that is requested on
// RequestStop() and on destruction; the destructor then joins every task.
// Finished tasks are reaped when new ones are started. A task may start
// further tasks in its group; it must not call StopAndJoin() on its own group
// nor destroy it.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  void Start(std::function<void(std::stop_token)> task);
  // Asks every task to stop (does not wait).
  void RequestStop();
  // Requests stop and joins every task.
  void StopAndJoin();

  // Tasks held, finished but not yet reaped ones included.
  size_t TaskCountForTesting();
  // Tasks that have not returned yet.
  size_t RunningCountForTesting();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set by the task as it returns
  };
  std::list<Task> takeAll();

  std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;  // guarded by mu_
};

}  // namespace base
