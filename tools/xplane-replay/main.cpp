// xplane-replay: answers X-Plane UDP subscriptions with a replayed flight.
//
//   xplane-replay [--listen HOST:PORT] [--csv FILE] [--rate N] [--speed X] [--from S] [--loop] [--hold]
//                 [--silent] [--malformed header|length|short] [--header RREF,|RREFO]
//
// Without --csv it replays the synthetic gate-to-gate flight at --rate samples
// a second (default 5). The first line of output names the address it listens
// on (port 0 lets the system choose). It runs until interrupted.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "base/flags.h"
#include "support/recorded_flight.h"
#include "support/synthetic_flight.h"
#include "xplane-replay/replay.h"

namespace {

// Serves a flight to X-Plane clients over UDP. The command line is parsed first, then the samples
// are loaded from a CSV file or generated, shortened at the front if asked, and moved with the
// other options into the server, which works on its own thread. Meanwhile the main thread waits
// for signals: SIGUSR1 releases a held flight, SIGINT and SIGTERM end the program. Mistakes on the
// command line exit with 2 through usage, and a flight or server that cannot be set up exits with
// 1 through fail.
constexpr std::string_view kUsage =
    "usage: xplane-replay [--listen HOST:PORT] [--csv FILE] [--rate N] [--speed X] [--from S] [--loop] [--hold]\n"
    "                     [--silent] [--malformed header|length|short] [--header RREF,|RREFO]\n";

// Printed directly after kUsage, hence the empty first line. The defaults in parentheses are plain
// text and must be kept in step with the code, such as the 5 for --rate with CommandLine::rate.
constexpr std::string_view kHelp =
    "\n"
    "A stand-in for X-Plane's UDP data interface: answers dataref subscriptions\n"
    "(RREF) with a replayed flight and takes the pause command. The first line of\n"
    "output is \"xplane-replay listening on HOST:PORT\"; it runs until interrupted.\n"
    "\n"
    "  --listen HOST:PORT     address to listen on, port 0 lets the system choose\n"
    "                         (127.0.0.1:49000)\n"
    "  --csv FILE             replay this recorded-flight CSV file instead of the\n"
    "                         synthetic gate-to-gate flight\n"
    "  --rate N               samples a second of the synthetic flight (5); a CSV\n"
    "                         file keeps its own rate\n"
    "  --speed X              run the flight X times faster than real time (1)\n"
    "  --from S               begin S seconds into the flight's timeline (0): a\n"
    "                         flight that was under way when the replay stopped\n"
    "  --loop                 start over after the last sample instead of holding it\n"
    "  --hold                 stand at the first sample until the signal SIGUSR1,\n"
    "                         then run the flight from there\n"
    "  --silent               take requests but answer nothing\n"
    "  --malformed KIND       send broken replies: header (\"RREFX\"), length (a\n"
    "                         payload that is not whole index/value pairs) or\n"
    "                         short (4 bytes)\n"
    "  --header RREF,|RREFO   the replies' header (RREF, as X-Plane 11 and 12 send)\n"
    "  --help                 this text (also -h)\n";

// Keeps what the server needs in options. The other members only decide which samples main puts
// there and do not reach the server.
struct CommandLine {
  xplanereplay::Options options;
  std::string csv;
  double rate = 5;
  double from = 0;  // seconds into the flight's timeline
};

// The texts are string views, which need not end in a zero byte, so they are printed with an
// explicit length. Since this does not return, callers can use it in place of an error result.
[[noreturn]] void usage(std::string_view problem) {
  std::fprintf(stderr, "xplane-replay: %.*s\n%.*s", static_cast<int>(problem.size()), problem.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  std::exit(2);
}

// The whole text must be a number: for 5x the conversion stops at the x, end is not the end of the
// text, and the flag is refused. An empty text is refused too. The decimal separator is a point in
// any locale.
double parseNumber(std::string_view flag, std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    usage(std::string(flag) + " wants a number, not \"" + std::string(text) + "\"");
  }
  return v;
}

// Reads the numeric flags as text first, so that a bad number gets this program's own message and
// a flag that was not given leaves the default alone. Problems end the program through usage, so a
// returned CommandLine has passed the checks here.
CommandLine parse(int argc, char** argv) {
  CommandLine cl;
  base::FlagSet flags("xplane-replay");
  std::ostringstream unused;  // kUsage and kHelp are printed instead
  flags.SetOutput(&unused);
  std::string listen, rate, speed, from, malformed;
  bool silent = false;
  // kHelp describes the flags.
  flags.StringVar(&listen, "listen", "", "");
  flags.StringVar(&cl.csv, "csv", "", "");
  flags.StringVar(&rate, "rate", "", "");
  flags.StringVar(&speed, "speed", "", "");
  flags.StringVar(&from, "from", "", "");
  flags.BoolVar(&cl.options.loop, "loop", false, "");
  flags.BoolVar(&cl.options.hold, "hold", false, "");
  flags.BoolVar(&silent, "silent", false, "");
  flags.StringVar(&malformed, "malformed", "", "");
  // The present value serves as the flag's default, so the header stays as it is when the flag is
  // missing.
  flags.StringVar(&cl.options.header, "header", cl.options.header, "");
  if (auto st = flags.Parse(argc, argv); !st) {
    // The flag parser reports a request for help as an error. It is told apart here because it
    // goes to standard output and exits with 0.
    if (base::Is(st.error(), base::kFlagHelp)) {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
      std::exit(0);
    }
    usage(st.error().Text());
  }
  if (!flags.Args().empty()) usage("unknown argument \"" + flags.Args().front() + "\"");

  if (flags.IsSet("listen")) {
    // Splits at the last colon, so the host may contain colons itself: [::1]:49000 gives [::1] and
    // 49000. A colon at the start means there is no host.
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0) usage("--listen wants HOST:PORT");
    const std::string_view port = std::string_view(listen).substr(colon + 1);
    // Wider than a port, so that the range can be checked before narrowing; 65536 would otherwise
    // turn into 0, which asks the system for a port. A minus sign is not accepted for an unsigned
    // number.
    unsigned p = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p > 65535) {
      usage("--listen wants a port from 0 to 65535");
    }
    cl.options.host = listen.substr(0, colon);
    cl.options.port = static_cast<uint16_t>(p);
  }
  if (flags.IsSet("rate")) cl.rate = parseNumber("--rate", rate);
  if (flags.IsSet("speed")) cl.options.speed = parseNumber("--speed", speed);
  if (flags.IsSet("from")) {
    cl.from = parseNumber("--from", from);
    if (cl.from < 0) usage("--from wants a number of seconds from 0 up");
  }
  // Set before --malformed is looked at, so that flag decides the mode when both are given.
  if (silent) cl.options.mode = xplanereplay::Mode::kSilent;
  if (flags.IsSet("malformed")) {
    if (malformed == "header") {
      cl.options.mode = xplanereplay::Mode::kMalformedHeader;
    } else if (malformed == "length") {
      cl.options.mode = xplanereplay::Mode::kMalformedLength;
    } else if (malformed == "short") {
      cl.options.mode = xplanereplay::Mode::kMalformedShort;
    } else {
      usage("--malformed wants header, length or short");
    }
  }
  return cl;
}

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "xplane-replay: %s\n", text.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cl = parse(argc, argv);

  // A CSV file brings its own timing, so --rate has an effect only in the other branch.
  if (!cl.csv.empty()) {
    auto samples = support::LoadRecordedFlight(cl.csv);
    if (!samples) fail(samples.error().Text());
    cl.options.samples = std::move(*samples);
  } else {
    support::SyntheticFlightOptions so;
    so.samplesPerSecond = cl.rate;
    so.simulator = "xplane";
    auto flight = support::GenerateSyntheticFlight(so);
    if (!flight) fail(flight.error().Text());
    cl.options.samples = std::move(flight->samples);
  }
  // An empty list is left alone because front() needs an element.
  if (cl.from > 0 && !cl.options.samples.empty()) {
    // The samples before that point go; the last one always stays.
    auto& samples = cl.options.samples;
    // Counted from the first sample's own time, not from zero. The conversion through double keeps
    // fractions, so 2.5 means two and a half seconds.
    const base::Time start = samples.front().Timestamp.Add(
        std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(cl.from)));
    // Ends at the first sample that is not before start, or at the last one. With samples at 0, 1,
    // 2 and 3 seconds, --from 1.5 keeps those at 2 and 3, and --from 10 keeps only the one at 3.
    size_t first = 0;
    while (first + 1 < samples.size() && samples[first].Timestamp < start) ++first;
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(first));
  }
  // The count, length, speed and hold flag are taken now, because the options are moved into the
  // server before they are printed. The length is that of the shortened flight, and fewer than two
  // samples give 0.
  const size_t count = cl.options.samples.size();
  const double seconds =
      count > 1 ? cl.options.samples.back().Timestamp.SecondsSince(cl.options.samples.front().Timestamp) : 0;
  const double speed = cl.options.speed;

  // Signals are taken by sigwait below, so the server's thread must not get them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);
  // A new thread inherits the signal mask, so this has to come before the server starts. A blocked
  // signal stays pending, so an interrupt during the start is still seen by sigwait.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const bool hold = cl.options.hold;

  auto server = xplanereplay::Server::Start(std::move(cl.options));
  if (!server) fail(server.error().Text());
  // Prints the address the server reports and not the one requested, since port 0 is replaced by
  // the system's choice.
  std::printf("xplane-replay listening on %s\n", (*server)->Address().c_str());
  std::printf("replaying %zu samples (%.0f s of flight) at %g times real time\n", count, seconds, speed);
  if (hold) std::printf("holding the first sample until SIGUSR1\n");
  // Output to a pipe is buffered, and a program waiting for the address would not see it without
  // this.
  std::fflush(stdout);

  int signal = 0;
  // SIGUSR1 keeps the loop going; another signal from the set, or a failed wait, leads on to the
  // stop.
  while (sigwait(&stopSignals, &signal) == 0 && signal == SIGUSR1) {
    // A SIGUSR1 that arrives when nothing is held, for instance a second one, changes nothing and
    // prints nothing.
    if ((*server)->GetStats().held) {
      (*server)->Release();
      std::printf("released: the flight runs\n");
      std::fflush(stdout);
    }
  }
  (*server)->Stop();
  return 0;
}
