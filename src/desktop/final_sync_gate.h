// The order of a flight's last calls to the web service: the flight loop's
// final sync holds the gate while it sends the queues and the summary, and
// a submission holds it while it files the report. A submission that comes
// during the sync waits for it, so the summary reaches the service before
// the report; a sync that comes during a submission waits for that.
//
// Thread safety: safe to use from any thread; a pass belongs to the thread
// that took it.
#pragma once

#include <cstddef>
#include <mutex>

namespace desktop {

class FinalSyncGate {
 public:
  // The final sync's pass, held while it sends; waits for a submission
  // under way.
  [[nodiscard]] std::unique_lock<std::mutex> Sync() { return take(); }
  // A submission's pass, held while it sends; waits for a final sync under
  // way.
  [[nodiscard]] std::unique_lock<std::mutex> Submission() { return take(); }
  // The passes waiting now for the one held.
  size_t WaitingForTesting() const {
    std::lock_guard lock(waitingMu_);
    return waiting_;
  }

 private:
  std::unique_lock<std::mutex> take() {
    std::unique_lock pass(mu_, std::try_to_lock);
    if (pass.owns_lock()) return pass;
    {
      std::lock_guard lock(waitingMu_);
      ++waiting_;
    }
    pass.lock();
    std::lock_guard lock(waitingMu_);
    --waiting_;
    return pass;
  }

  std::mutex mu_;  // held by the sync or the submission under way
  mutable std::mutex waitingMu_;  // guards waiting_
  size_t waiting_ = 0;
};

}  // namespace desktop
