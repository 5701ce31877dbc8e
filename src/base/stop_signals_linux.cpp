#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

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

// Written by the handler, read by the watch. Libraries may start threads of
// their own with the stop signals unblocked (the window toolkit does); the
// handler keeps such a thread from ending the process on the spot.
int wakeFds[2] = {-1, -1};

void onStopSignal(int) {
  if (wakeFds[1] >= 0) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFds[1], &c, 1);
  }
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  if (wakeFds[0] < 0 && ::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) wakeFds[0] = wakeFds[1] = -1;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

std::jthread WatchStopSignals(std::function<void()> onStop) {
  return std::jthread([onStop = std::move(onStop)](std::stop_token stop) {
    sigset_t set = stopSignals();
    const timespec now{0, 0};
    // Woken every 100 ms to notice that the watch is over.
    while (!stop.stop_requested()) {
      if (::sigtimedwait(&set, nullptr, &now) > 0) {
        onStop();
        return;
      }
      if (wakeFds[0] < 0) {
        const timespec tick{0, 100'000'000};
        if (::sigtimedwait(&set, nullptr, &tick) > 0) {
          onStop();
          return;
        }
        continue;
      }
      pollfd p{wakeFds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        onStop();
        return;
      }
    }
  });
}

}  // namespace base
