#include <signal.h>

#include <ctime>

#include "base/stop_signals.h"

namespace base {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

std::jthread WatchStopSignals(std::function<void()> onStop) {
  return std::jthread([onStop = std::move(onStop)](std::stop_token stop) {
    sigset_t set = stopSignals();
    // Woken every 100 ms to notice that the watch is over.
    const timespec tick{0, 100'000'000};
    while (!stop.stop_requested()) {
      if (::sigtimedwait(&set, nullptr, &tick) > 0) {
        onStop();
        return;
      }
    }
  });
}

}  // namespace base
