#include "base/threads.h"

#include <algorithm>
#include <utility>

namespace base {

void StopSignal::Close() {
  // Notified with the lock held: a waiter may destroy the signal as soon as
  // it sees it closed, which must not happen while this call still uses it.
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  cv_.notify_all();
}

bool StopSignal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void StopSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

bool StopSignal::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return closed_; });
}

TaskGroup::~TaskGroup() { StopAndJoin(); }

void TaskGroup::Start(std::function<void(std::stop_token)> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    tasks_.push_back(Task{std::jthread([task = std::move(task), done](std::stop_token stop) {
                            task(stop);
                            done->store(true, std::memory_order_release);
                          }),
                          done});
  }
  // The reaped threads have returned from their task, so joining them here,
  // outside the lock, only waits for the thread's exit.
  for (auto& t : finished) t.thread.join();
}

void TaskGroup::RequestStop() {
  std::lock_guard lock(mu_);
  for (auto& t : tasks_) t.thread.request_stop();
}

std::list<TaskGroup::Task> TaskGroup::takeAll() {
  std::lock_guard lock(mu_);
  return std::exchange(tasks_, {});
}

void TaskGroup::StopAndJoin() {
  // Joined without the lock so that a stopping task may still start another
  // one; those are picked up by the next round.
  for (auto batch = takeAll(); !batch.empty(); batch = takeAll()) {
    for (auto& t : batch) t.thread.request_stop();
    for (auto& t : batch) t.thread.join();
  }
}

size_t TaskGroup::TaskCountForTesting() {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

size_t TaskGroup::RunningCountForTesting() {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::ranges::count_if(tasks_, [](const Task& t) { return !t.done->load(std::memory_order_acquire); }));
}

}  // namespace base
