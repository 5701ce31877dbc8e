// fake-airline: the development airline web service as a program of its own.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fake-airline/command_line.h"
#include "fake-airline/fake_airline.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cl = fakeairline::ParseCommandLine(args);
  if (!cl) {
    std::fprintf(stderr, "fake-airline: %s\n\n%s", cl.error().Text().c_str(), fakeairline::Usage().c_str());
    return 2;
  }
  if (cl->help) {
    std::fputs(fakeairline::Usage().c_str(), stdout);
    return 0;
  }

  // The signals that end the service are taken by sigwait below; block them
  // before any thread starts so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  fakeairline::FakeAirline airline(cl->options);
  if (auto st = airline.Start(); !st) {
    std::fprintf(stderr, "fake-airline: %s\n", st.error().Text().c_str());
    return 1;
  }
  const std::string origin = airline.Origin();
  std::printf("listening on %s\n", origin.substr(std::string_view("http://").size()).c_str());
  std::printf("base URL %s\n", airline.BaseURL().c_str());
  std::fflush(stdout);

  std::jthread stdinWatch;
  if (cl->exitOnStdinEOF) {
    stdinWatch = std::jthread([](std::stop_token stop) {
      char buffer[512];
      while (!stop.stop_requested()) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
          kill(getpid(), SIGTERM);
          return;
        }
      }
    });
  }

  int signal = 0;
  sigwait(&stopSignals, &signal);
  airline.Stop(std::chrono::milliseconds(500));
  return 0;
}
