// The background writer of an offline queue's file. A queue notes each change
// under its own lock and carries on; one thread per queue then takes the
// newest snapshot, encodes and writes it outside that lock, so that counting
// or adding items never waits for the disk. Writes happen one after another
// on that thread, each with the state of its moment, so an older state never
// lands over a newer one; changes made while a write runs are folded into the
// next. The writer's destruction writes the last state before it returns.
//
// Thread safety: Changed() from any thread; the capture function runs on the
// writer's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace desktop::detail {

// The whole queue file (a queue has no size limit, so neither has its file);
// "" when it is missing or unreadable.
std::string readQueueFile(const std::filesystem::path& path);

class queueFileWriter {
 public:
  // The queue's content as file text, produced off the queue's lock. A
  // capture returns it as a function so that the queue can hand over a cheap
  // copy under its lock and leave the encoding to the writer.
  using Encoder = std::function<std::string()>;
  // Called on the writer's thread; takes the queue's lock for the copy only.
  using Capture = std::function<Encoder()>;

  // Puts the text into the file. A failure leaves the queue working in
  // memory; the next change tries again.
  using WriteFunction = std::function<base::Status(const std::filesystem::path&, const std::string&)>;
  // Told the outcome of every write, on the writer's thread, with no lock of
  // the queue held (the App shows a disk that fails).
  using Outcome = std::function<void(const base::Status&)>;
  // base::WriteFileAtomic, leaving the temporary file of a failed rename
  // beside the queue file (the next write replaces it).
  static base::Status WriteAtomically(const std::filesystem::path& path, const std::string& text);

  // Nothing is written until the first Changed(). An empty write function
  // means WriteAtomically; an empty outcome is not told.
  queueFileWriter(std::filesystem::path path, Capture capture, WriteFunction write = {}, Outcome outcome = {});
  ~queueFileWriter();
  queueFileWriter(const queueFileWriter&) = delete;
  queueFileWriter& operator=(const queueFileWriter&) = delete;

  // Notes that the queue changed; cheap, never blocks on the disk.
  void Changed();

  // Writes again when the last write failed and no change is waiting, so
  // that a file is caught up once the disk takes writes again. Cheap.
  void RetryIfFailed();

  // Waits until every change noted before the call is on disk (or its write
  // failed).
  void WaitWrittenForTesting();

 private:
  void run(std::stop_token stop);

  const std::filesystem::path path_;
  const Capture capture_;
  const WriteFunction write_;
  const Outcome outcome_;
  std::mutex mu_;  // guards wanted_, done_
  std::condition_variable_any cv_;
  uint64_t wanted_ = 0;  // guarded by mu_: changes noted
  uint64_t done_ = 0;    // guarded by mu_: changes whose state was written (or tried)
  bool failed_ = false;  // guarded by mu_: the last write failed
  std::jthread thread_;  // last: started after, and joined before, the fields above go
};

}  // namespace desktop::detail
