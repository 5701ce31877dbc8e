// The xplane-replay program as the demo and a developer start it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "sim/xplane/xplane.h"
#include "support/recorded_flight.h"
#include "support/synthetic_flight.h"

// POSIX leaves this declaration to the program that uses it. It is handed to posix_spawn so that
// the child inherits the test's own environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string kProgram = std::string(TAVIK_BINARY_DIR) + "/tools/xplane-replay/xplane-replay";

// The program started with its standard output on a pipe.
class Program {
 public:
  // args is taken by value because argv points into its strings. The program name has to be
  // inserted before those pointers are taken, since the insertion moves the strings.
  explicit Program(std::vector<std::string> args) {
    args.insert(args.begin(), kProgram);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // Both pipe ends close on exec, while the copy that dup2 puts on standard output stays open.
    // The parent drops its own write end after the spawn, so the child's exit shows up as end of
    // file on stdout_.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(::posix_spawn(&pid_, kProgram.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    stdout_ = out[0];
  }
  ~Program() {
    // A program already reaped by wait() has pid_ at -1 and is left alone. One still running, as
    // after a failed assertion, is killed and reaped here.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(stdout_);
  }

  // The first line it writes, waiting up to 10 s.
  std::optional<std::string> firstLine() {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      // Polling in steps of 100 ms keeps the deadline in force even when the program stays silent.
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      // Reading one byte at a time leaves whatever follows the newline in the pipe. End of file
      // before a newline gives nullopt, and the partial line is dropped.
      if (::read(stdout_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return std::nullopt;
  }

  // Everything it writes until it closes its output, waiting up to 10 s.
  std::string allOutput() {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      // End of file and a read error both end the text. If the deadline passes instead, what has
      // arrived so far is returned.
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  void signal(int sig) const { ::kill(pid_, sig); }
  // The exit code, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Forgetting the pid keeps the destructor from killing a process that is already reaped and
    // whose number may be in use again.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

std::optional<uint16_t> listeningPort(const std::string& line) {
  const std::string prefix = "xplane-replay listening on 127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  return static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
}

// Reads one sample from the program with the X-Plane source.
std::optional<flight::Telemetry> readOne(uint16_t port) {
  xplane::Options o;
  o.port = port;
  auto source = xplane::New(o);
  if (!source->Connect(base::Context::Background())) return std::nullopt;
  // The source is closed before the result is looked at, so a failed read ends its session too.
  auto t = source->Read(base::Context::WithTimeout(base::Context::Background(), 5s));
  (void)source->Close();
  if (!t) return std::nullopt;
  return *t;
}

TEST(XPlaneReplayProgram, ServesTheSyntheticOrARecordedFlightOnAChosenPort) {
  auto synthetic = support::GenerateSyntheticFlight();
  ASSERT_TRUE(synthetic.has_value());
  auto recorded = support::LoadRecordedFlight(support::RecordedFlightPath(5));
  ASSERT_TRUE(recorded.has_value());
  struct Case {
    std::vector<std::string> args;
    double latitude;  // where the flight starts
    double longitude;
  };
  // Port 0 lets the system choose, so runs side by side do not collide. The second case also
  // changes the reply header, which the source must still accept.
  const Case cases[] = {
      {{"--listen", "127.0.0.1:0"}, synthetic->samples.front().Latitude, synthetic->samples.front().Longitude},
      {{"--listen", "127.0.0.1:0", "--csv", support::RecordedFlightPath(5).string(), "--header", "RREFO"},
       recorded->front().Latitude, recorded->front().Longitude},
  };
  for (const Case& c : cases) {
    Program program(c.args);
    auto line = program.firstLine();
    ASSERT_TRUE(line.has_value());
    auto port = listeningPort(*line);
    ASSERT_TRUE(port.has_value()) << *line;
    // The announced port must be the one really bound, not the 0 that was asked for.
    EXPECT_NE(*port, 0);

    auto sample = readOne(*port);
    ASSERT_TRUE(sample.has_value());
    // Parked at the start for longer than the test takes; the first reply
    // already carries the whole position.
    EXPECT_NEAR(sample->Latitude, c.latitude, 1e-4);
    EXPECT_NEAR(sample->Longitude, c.longitude, 1e-4);

    program.signal(SIGTERM);
    // wait() gives -1 for a process that a signal killed, so 0 shows that the program caught
    // SIGTERM and ended by itself.
    EXPECT_EQ(program.wait(), 0);
  }
}

TEST(XPlaneReplayProgram, HelpDescribesEveryFlag) {
  Program program({"--help"});
  // The output is drained before wait(), as a program blocked on a full pipe would never exit.
  const std::string help = program.allOutput();
  EXPECT_EQ(program.wait(), 0);
  EXPECT_EQ(help.rfind("usage: xplane-replay ", 0), 0u) << help;
  // Each flag starts a line of its own with its description, beyond the
  // usage line.
  for (const char* flag : {"--listen", "--csv", "--rate", "--speed", "--loop", "--silent", "--malformed",
                           "--header", "--help"}) {
    // The line break and indent rule out a mention in the usage line, and the trailing space rules
    // out a longer flag with the same beginning.
    EXPECT_NE(help.find(std::string("\n  ") + flag + " "), std::string::npos) << flag << " in\n" << help;
  }
}

TEST(XPlaneReplayProgram, RefusesBadArguments) {
  // The first element spells out its type so that the list's element type can be deduced; the
  // others can then be plain braces.
  for (std::vector<std::string> args : {std::vector<std::string>{"--listen", "nowhere"},
                                        {"--speed", "fast"},
                                        {"--malformed", "badly"},
                                        {"--frobnicate"}}) {
    Program program(args);
    EXPECT_EQ(program.wait(), 2) << args[0];
  }
  // The arguments are well formed here but the flight cannot be loaded, which has exit code 1 as
  // against 2 for a bad command line.
  Program missing({"--listen", "127.0.0.1:0", "--csv", "/nonexistent/flight.csv"});
  EXPECT_EQ(missing.wait(), 1);
}

}  // namespace
