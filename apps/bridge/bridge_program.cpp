/*
 * Runs the simulator bridge from the command line to the exit code. Main blocks the stop signals,
 * parses the flags, obtains the pairing key and prints the banner before it starts its own
 * threads. A stop signal goes from the watcher through the cancelled context to the server's Run,
 * which then returns to Main. Server messages go through ConsoleWriter's queue, shared under a
 * mutex by the posting threads and the writer thread; once that writer exists, Main no longer
 * writes to std::cout itself.
 */
#include "bridge_program.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "base/files.h"
#include "base/flags.h"
#include "base/stop_signals.h"
#include "base/text.h"
#include "brand/brand.h"
#include "brand/names.h"
#include "remotesim/protocol.h"
#include "remotesim/server.h"

namespace bridgeprogram {
namespace {

// A key file holds one short line; anything much longer is not ours.
constexpr size_t kMaxKeyFileBytes = 4096;

constexpr std::string_view kCommandLineKeyWarning =
    "Warning: a pairing key given on the command line is visible to other users of this computer; leave out "
    "-key to use the key file.";

// Restricts a key file that group or others may read to its owner.
void restrictToOwner(const std::filesystem::path& path, std::ostream& warnings) {
  // The mask 077 picks the group and other bits: 0664 leaves 064, so the mode is changed, while
  // 0600 leaves 0 and returns. A file that cannot be examined is passed over without a warning.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  if (::chmod(path.c_str(), 0600) != 0) {
    warnings << fmt::format("Warning: the pairing key file {} can be read by other users and could not be "
                            "restricted: {}\n",
                            path.string(), std::strerror(errno));
  }
}

// Overwrites the given places of argv, so the key no longer shows in the
// process list.
void wipeArguments(char** argv, const std::vector<base::FlagSet::ValuePlace>& places) {
  for (const auto& place : places) {
    char* arg = argv[place.argument];
    const size_t length = std::strlen(arg);
    // The length stays the same and the terminator is kept: with offset 5, "-key=abc" becomes
    // "-key=xxx". The check keeps an offset at or past the end from wrapping the unsigned
    // subtraction.
    if (place.offset < length) std::memset(arg + place.offset, 'x', length - place.offset);
  }
}

}  // namespace

sim::Kind ParseKind(std::string_view text) {
  const std::string word = base::ToLowerASCII(base::TrimSpace(text));
  // Whole words are compared, so "x plane" with a blank falls through to auto, as does a misspelt
  // choice; neither is an error.
  if (word == "msfs" || word == "fs2020" || word == "fs2024") return std::string(sim::kMSFS);
  if (word == "xplane" || word == "x-plane") return std::string(sim::kXPlane);
  return std::string(sim::kAuto);
}

std::string PortFromListen(std::string_view listen) {
  // "host:" does split, but its empty port sends it on to the default below.
  if (auto split = base::SplitHostPort(listen); split && !split->port.empty()) return split->port;
  // Reached by ":", which gives an empty port, and by text that does not split. The rest is not
  // checked to be a number, so ":abc" shows "abc".
  if (!listen.empty() && listen.front() == ':') return std::string(listen.substr(1));
  return std::to_string(remotesim::kDefaultPort);
}

std::vector<std::string> PrivateAddresses(std::string_view port, const std::vector<InterfaceAddress>& interfaces) {
  std::vector<std::string> out;
  for (const auto& entry : interfaces) {
    if (!entry.up || entry.loopback || !entry.address || !entry.address->Is4()) continue;
    if (!remotesim::IsPrivateIP(entry.address)) continue;
    std::string text = entry.address->String() + ":" + std::string(port);
    // A linear search rather than a sorted set, because the first occurrence must keep its place
    // in the system's order.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

base::Result<PairingKey> LoadOrCreateKey(std::string_view flag, const brand::EnvironmentLookup& env,
                                         std::ostream& warnings) {
  // Returns before the environment is looked at, so a key from the command line works without a
  // data folder. A flag of blanks counts as not given.
  if (std::string_view given = base::TrimSpace(flag); !given.empty()) return PairingKey{std::string(given), {}};
  std::optional<std::filesystem::path> base = brand::PersistentUserDataBase(env);
  if (!base) return base::Fail("cannot find the per-user data folder: neither $XDG_DATA_HOME nor $HOME is set");
  PairingKey out{"", brand::BridgeKeyPath(*base)};

  // Trimming drops the line end written below, so the stored key compares equal to the one first
  // returned. A file of nothing but blanks ends up empty here and gets a new key.
  std::string stored(base::TrimSpace(base::ReadFileCapped(out.path, kMaxKeyFileBytes)));
  if (!stored.empty()) {
    restrictToOwner(out.path, warnings);
    out.key = std::move(stored);
    return out;
  }
  TAVIK_ASSIGN_OR_RETURN(out.key, remotesim::GeneratePairingKey());
  // A failed write fails the whole call; otherwise the bridge would run with a key that is gone at
  // the next start.
  TAVIK_RETURN_IF_ERROR(base::WritePrivateFile(out.path, out.key + "\r\n"));
  return out;
}

std::string ConsoleLine(const base::Time& when, std::string_view text) {
  return remotesim::detail::shownTime(when) + "  " + std::string(text) + "\n";
}

std::string StopSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "Ctrl+C (SIGINT)";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP (the console closed)";
    default:
      return fmt::format("signal {}", signal);
  }
}

ConsoleWriter::ConsoleWriter(std::ostream& out) : out_(out) {
  writer_ = std::jthread([this] {
    std::unique_lock lock(mu_);
    while (true) {
      // The predicate is checked before the first wait too, so a line posted before this thread
      // got here is not missed.
      cv_.wait(lock, [&] { return ending_ || !lines_.empty(); });
      // An empty queue after the wait means ending_ is set. As this is the sole exit, lines still
      // queued at the end are written first.
      if (lines_.empty()) return;
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      // The line has been moved out, so the write needs no lock. Holding it here would make Post
      // wait for a slow console.
      lock.unlock();
      out_ << line << std::flush;
      lock.lock();
    }
  });
}

ConsoleWriter::~ConsoleWriter() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  writer_.join();
}

void ConsoleWriter::Post(const base::Time& when, std::string_view text) {
  {
    std::lock_guard lock(mu_);
    // With 1000 lines waiting the new line is dropped and the older ones stay. The line being
    // written has already left the queue and does not count.
    if (ending_ || lines_.size() >= kMaxBacklog) return;
    lines_.push_back(ConsoleLine(when, text));
  }
  cv_.notify_one();
}

std::string Banner(const BannerFacts& facts) {
  const std::string equals(60, '='), dashes(60, '-');
  std::string b;
  auto line = [&b](std::string_view text) {
    b += text;
    b += '\n';
  };
  line(equals);
  line(" TAVIKTracker Simulator Bridge");
  line(" Marvessa VA");
  line(equals);
  line(fmt::format("Version:      {}", facts.version));
  line(fmt::format("Listen port:  {}", facts.port));
  line(fmt::format("Simulator:    {}", facts.kind));
  line(fmt::format("Pairing key:  {}", facts.key));
  if (!facts.keyPath.empty()) line(fmt::format("Key stored:   {}", facts.keyPath.string()));
  line("");
  line("On the NETWORK PC, open TAVIKTracker > Settings > Network Simulator");
  line("and enter one of these simulator-PC addresses:");
  for (const auto& address : facts.addresses) line("   " + address);
  if (facts.addresses.empty()) line("  (No private IPv4 address detected yet. Run ip address to find one.)");
  line("");
  line("The bridge carries simulator telemetry only. Marvessa VA credentials");
  line("remain on the ACARS PC and are never sent to this bridge.");
  line("Only private/local network clients are accepted.");
  line("Leave this window open while flying. Press Ctrl+C to stop.");
  line(dashes);
  return b;
}

int Main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and
  // only the watcher takes the signals.
  base::BlockStopSignals();

  base::FlagSet flags(argc > 0 ? argv[0] : std::string(brand::Names().bridgeExecutable));
  std::string* listen = flags.String("listen", ":49777", "LAN listen address");
  std::string* simChoice = flags.String("sim", "auto", "simulator: auto, msfs, xplane");
  std::string* keyFlag = flags.String("key", "", "pairing key override");
  if (auto parsed = flags.Parse(argc, argv); !parsed) return base::FlagExitCode(parsed.error());

  // Trimmed the same way as in LoadOrCreateKey, so a blank -key brings neither the warning nor the
  // wipe.
  const bool keyOnCommandLine = !base::TrimSpace(*keyFlag).empty();
  base::Result<PairingKey> key = LoadOrCreateKey(*keyFlag, brand::ProcessEnvironment(), std::cerr);
  // The flag's value lives in its own string, so argv can be overwritten now. This comes before
  // the error check so that it happens on both outcomes.
  if (keyOnCommandLine) wipeArguments(argv, flags.ValuePlaces("key"));
  if (!key) {
    std::cerr << "TAVIKTracker Simulator Bridge could not create its pairing key: " << key.error().Text() << "\n";
    return 1;
  }

  const std::string hostname = detail::hostName();
  const sim::Kind kind = ParseKind(*simChoice);
  const std::string port = PortFromListen(*listen);
  if (keyOnCommandLine) std::cerr << kCommandLineKeyWarning << "\n" << std::flush;
  std::cout << Banner(BannerFacts{
                   .version = std::string(brand::kBuildVersion),
                   .port = port,
                   .kind = kind,
                   .key = key->key,
                   .keyPath = key->path,
                   .addresses = PrivateAddresses(port, ListInterfaceAddresses()),
               })
            << std::flush;

  // Declared before the server and its options, hence destroyed after them: their callback holds a
  // reference to it. Its destructor also writes the closing line posted at the end of Main.
  ConsoleWriter console(std::cout);
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> stopSignal{0};
  std::jthread watcher = base::WatchStopSignals([ctx, &stopSignal](int signal) {
    // Stored before the cancel, so the number is already there when Run returns because of the
    // cancelled context.
    stopSignal = signal;
    ctx.Cancel();
  });
  remotesim::ServerOptions options;
  options.console = [&console](const base::Time& when, const std::string& line) { console.Post(when, line); };
  auto server = remotesim::NewServer(key->key, std::string(brand::kBuildVersion), hostname, kind, options);
  base::Status run = server->Run(ctx, *listen);
  // Tells a stop by signal from a server that ended by itself. An error from Run after a signal
  // counts as an orderly stop and still gives exit code 0.
  const bool signalled = ctx.Done();
  watcher.request_stop();
  // After the join the handler can no longer run, so stopSignal has its final value when it is
  // read below.
  watcher.join();
  if (!run && !signalled) {
    std::cerr << "Bridge stopped: " << run.error().Text() << "\n";
    return 1;
  }
  console.Post(base::Now(), "Bridge stopped on " + StopSignalName(stopSignal.load()));
  return 0;
}

}  // namespace bridgeprogram
