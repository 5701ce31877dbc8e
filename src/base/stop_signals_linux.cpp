#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <stop_token>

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
    // The watch sleeps until a stop signal comes (signalfd for those taken
    // blocked, the handler's pipe for those another thread took) or the watch
    // is stopped (an eventfd written by the stop callback): an idle program
    // is never woken by it.
    const int signals = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    const int ended = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
      std::stop_callback wake(stop, [ended] {
        if (ended < 0) return;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(ended, &one, sizeof one);
      });
      // Without either descriptor the watch looks again every 100 ms.
      const int timeoutMs = signals >= 0 && ended >= 0 ? -1 : 100;
      const timespec now{0, 0};
      while (!stop.stop_requested()) {
        if (signals < 0 && ::sigtimedwait(&set, nullptr, &now) > 0) {
          onStop();
          break;
        }
        pollfd fds[3] = {{signals, POLLIN, 0}, {wakeFds[0], POLLIN, 0}, {ended, POLLIN, 0}};
        const int ready = ::poll(fds, 3, timeoutMs);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) {
          // Taken, so that it is not left pending for a later thread.
          signalfd_siginfo info{};
          [[maybe_unused]] ssize_t n = ::read(signals, &info, sizeof info);
        }
        if (fds[1].revents & POLLIN) {
          // The handler's byte is taken too, so that a later watch does not see it.
          char bytes[16];
          while (::read(wakeFds[0], bytes, sizeof bytes) > 0) {
          }
        }
        if ((fds[0].revents & POLLIN) || (fds[1].revents & POLLIN)) {
          onStop();
          break;
        }
      }
    }
    if (signals >= 0) ::close(signals);
    if (ended >= 0) ::close(ended);
  });
}

}  // namespace base
