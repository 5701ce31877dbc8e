// A writer thread on which the newest state wins. Its owner changes a state
// (under a lock of its own) and notes the change here; the thread then calls
// the write function, which takes the state as it is by then and writes it,
// so that a slow disk never holds up the owner. Writes run one after
// another, never two at once, so an older state never lands over a newer
// one; changes noted while a write runs fold into the next. Every change
// noted before a write starts is in the state that write takes, provided
// the owner notes a change only after making it and the write function
// reads the state only once it is called.
//
// A write function reports whether it wrote; the last report decides
// RetryIfFailed. The destructor writes whatever is still owed before it
// returns; nothing is written after it.
//
// Thread safety: every member from any thread but the writer's own (a wait
// there would wait for itself); the write function runs on the writer's
// thread with no lock of the writer held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace base {

class LatestWriter {
 public:
  using Write = std::function<bool()>;

  // Nothing is written until the first Changed().
  explicit LatestWriter(Write write);
  ~LatestWriter();
  LatestWriter(const LatestWriter&) = delete;
  LatestWriter& operator=(const LatestWriter&) = delete;

  // Notes that the state changed; cheap, never waits for a write.
  void Changed();
  // Writes again when the last write failed and no change is waiting, so
  // that the file catches up once the disk takes writes again.
  void RetryIfFailed();
  // Waits until every change noted before the call is written (or its write
  // failed).
  void WaitWritten();
  // The same, until ctx ends at the latest; false when it ended first.
  bool WaitWritten(const Context& ctx);

 private:
  void run(std::stop_token stop);

  const Write write_;
  Mutex mu_;  // guards wanted_, done_, failed_
  std::condition_variable_any cv_;
  uint64_t wanted_ TAVIK_GUARDED_BY(mu_) = 0;  // changes noted
  uint64_t done_ TAVIK_GUARDED_BY(mu_) = 0;    // changes whose state was written (or tried)
  bool failed_ TAVIK_GUARDED_BY(mu_) = false;  // the last write failed
  std::jthread thread_;  // last: started after, and joined before, the fields above go
};

}  // namespace base
