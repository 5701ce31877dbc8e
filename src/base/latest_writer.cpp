#include "base/latest_writer.h"

#include <utility>

namespace base {

LatestWriter::LatestWriter(Write write) : write_(std::move(write)) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

LatestWriter::~LatestWriter() {
  thread_.request_stop();
  cv_.notify_all();
  // The thread writes whatever is still owed before it ends.
  thread_.join();
}

void LatestWriter::Changed() {
  {
    UniqueLock lock(mu_);
    ++wanted_;
  }
  cv_.notify_all();
}

void LatestWriter::RetryIfFailed() {
  {
    UniqueLock lock(mu_);
    if (!failed_ || wanted_ != done_) return;
    failed_ = false;
    ++wanted_;
  }
  cv_.notify_all();
}

void LatestWriter::WaitWritten() {
  UniqueLock lock(mu_);
  const uint64_t target = wanted_;
  cv_.wait(lock, [&]() TAVIK_REQUIRES(mu_) { return done_ >= target; });
}

bool LatestWriter::WaitWritten(const Context& ctx) {
  uint64_t target = 0;
  {
    UniqueLock lock(mu_);
    target = wanted_;
    if (done_ >= target) return true;
  }
  // Registered (and, on the way out, removed) without mu_ held: its removal
  // may wait for the callback, which takes mu_ so that the wait below cannot
  // miss the wake-up between its check and its sleep.
  const Context::Registration woken = ctx.OnDone([this] {
    UniqueLock wake(mu_);
    cv_.notify_all();
  });
  UniqueLock lock(mu_);
  cv_.wait(lock, [&]() TAVIK_REQUIRES(mu_) { return done_ >= target || ctx.Done(); });
  return done_ >= target;
}

void LatestWriter::run(std::stop_token stop) {
  UniqueLock lock(mu_);
  for (;;) {
    cv_.wait(lock, stop, [&]() TAVIK_REQUIRES(mu_) { return wanted_ > done_; });
    if (wanted_ == done_) return;  // stopping with nothing owed
    // Every change noted up to here is in the state the write takes: it is
    // noted only after it is made, and the write reads the state after this.
    const uint64_t target = wanted_;
    lock.unlock();
    const bool written = write_();
    lock.lock();
    done_ = target;
    failed_ = !written;
    cv_.notify_all();
  }
}

}  // namespace base
