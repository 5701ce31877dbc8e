#include <fcntl.h>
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

// Libraries may start threads before main (WebKit's allocator does, while it
// is loaded), and those keep the stop signals unblocked; the kernel may hand
// a signal to one of them. A handler catches it there and tells the watch
// through this pipe (write is safe in a handler).
int notifyPipe[2] = {-1, -1};

void onStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(notifyPipe[1], &byte, 1);
}

bool takeNotification() {
  char byte;
  return notifyPipe[0] >= 0 && ::read(notifyPipe[0], &byte, 1) == 1;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(notifyPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = &onStopSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
  });
}

std::jthread WatchStopSignals(std::function<void()> onStop) {
  return std::jthread([onStop = std::move(onStop)](std::stop_token stop) {
    sigset_t set = stopSignals();
    // Woken every 100 ms to notice that the watch is over, or that another
    // thread's handler took a signal.
    const timespec tick{0, 100'000'000};
    while (!stop.stop_requested()) {
      if (::sigtimedwait(&set, nullptr, &tick) > 0 || takeNotification()) {
        onStop();
        return;
      }
    }
  });
}

}  // namespace base
