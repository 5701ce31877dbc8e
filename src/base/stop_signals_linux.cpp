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

void onStopSignal(int sig) {
  if (wakeFds[1] >= 0) {
    const char c = static_cast<char>(sig);  // the stop signals' numbers fit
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
  return WatchStopSignals([onStop = std::move(onStop)](int) { onStop(); });
}

std::jthread WatchStopSignals(std::function<void(int signal)> onStop) {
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
        if (int sig = signals < 0 ? ::sigtimedwait(&set, nullptr, &now) : -1; sig > 0) {
          onStop(sig);
          break;
        }
        pollfd fds[3] = {{signals, POLLIN, 0}, {wakeFds[0], POLLIN, 0}, {ended, POLLIN, 0}};
        const int ready = ::poll(fds, 3, timeoutMs);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        // Only a signal actually taken counts. The signalfd turns readable
        // as soon as a signal is pending for the process, yet a thread that
        // has it unblocked may take it first; its handler's byte then wakes
        // the watch instead, and must not be left for a later watch.
        int taken = 0;
        if (fds[0].revents & POLLIN) {
          signalfd_siginfo info{};
          if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            taken = static_cast<int>(info.ssi_signo);
          }
        }
        if (fds[1].revents & POLLIN) {
          char bytes[16];
          for (ssize_t n; (n = ::read(wakeFds[0], bytes, sizeof bytes)) > 0;) {
            if (taken == 0) taken = bytes[0];
          }
        }
        if (taken != 0) {
          onStop(taken);
          break;
        }
      }
    }
    if (signals >= 0) ::close(signals);
    if (ended >= 0) ::close(ended);
  });
}

}  // namespace base
