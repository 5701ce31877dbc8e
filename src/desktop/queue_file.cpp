#include "desktop/queue_file.h"

#include "base/files.h"

namespace desktop::detail {

std::string readQueueFile(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return "";
  return base::ReadFileCapped(path, static_cast<size_t>(size));
}

base::Status queueFileWriter::WriteAtomically(const std::filesystem::path& path, const std::string& text) {
  return base::WriteFileAtomic(path, text, {.removeTempOnFailure = false});
}

queueFileWriter::queueFileWriter(std::filesystem::path path, Capture capture, WriteFunction write, Outcome outcome)
    : path_(std::move(path)),
      capture_(std::move(capture)),
      write_(write ? std::move(write) : WriteAtomically),
      outcome_(std::move(outcome)) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

queueFileWriter::~queueFileWriter() {
  thread_.request_stop();
  cv_.notify_all();
  // The thread writes whatever is still unwritten before it ends.
  thread_.join();
}

void queueFileWriter::Changed() {
  {
    std::lock_guard lock(mu_);
    ++wanted_;
  }
  cv_.notify_all();
}

void queueFileWriter::RetryIfFailed() {
  {
    std::lock_guard lock(mu_);
    if (!failed_ || wanted_ != done_) return;
    failed_ = false;
    ++wanted_;
  }
  cv_.notify_all();
}

void queueFileWriter::WaitWrittenForTesting() {
  std::unique_lock lock(mu_);
  const uint64_t target = wanted_;
  cv_.wait(lock, [&] { return done_ >= target; });
}

void queueFileWriter::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, stop, [&] { return wanted_ > done_; });
    if (wanted_ == done_) return;  // stopping with nothing left to write
    // Every change noted up to here is in the state captured below: the queue
    // notes a change only after making it, under its own lock, which the
    // capture takes.
    const uint64_t target = wanted_;
    lock.unlock();
    Encoder encode = capture_();
    const base::Status written = write_(path_, encode());
    if (outcome_) outcome_(written);
    lock.lock();
    done_ = target;
    failed_ = !written;
    cv_.notify_all();
  }
}

}  // namespace desktop::detail
