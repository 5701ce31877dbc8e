// The simulator bridge program: its command line, pairing key, banner and
// run until a signal. main.cpp only calls Main; the pieces are here so that
// tests can reach them.
//
// Thread safety: Main runs on the main thread; the other functions are plain
// and may run on any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"

#include "base/error.h"
#include "base/net_address.h"
#include "base/time.h"
#include "brand/user_folder.h"
#include "sim/sim.h"

namespace bridgeprogram {

// The simulator choice of the command line: trimmed and lower-cased, "msfs",
// "fs2020" and "fs2024" give "msfs", "xplane" and "x-plane" give "xplane",
// anything else "auto".
sim::Kind ParseKind(std::string_view text);

// The port to show for the listen address: its port when it splits into host
// and a non-empty port, else the text after a leading ":", else "49777".
std::string PortFromListen(std::string_view listen);

// One address of a network interface, in the system's order.
struct InterfaceAddress {
  std::string interface;
  bool up = false;
  bool loopback = false;
  std::optional<base::IPAddress> address;  // none for families other than IPv4 and IPv6
};

// The system's interface addresses (getifaddrs); empty when they cannot be
// listed.
std::vector<InterfaceAddress> ListInterfaceAddresses();

// "a.b.c.d:port" for every private IPv4 address of an interface that is up
// and not loopback, in order, each once.
std::vector<std::string> PrivateAddresses(std::string_view port, const std::vector<InterfaceAddress>& interfaces);

struct PairingKey {
  std::string key;
  std::filesystem::path path;  // the key file, empty for a key from the command line
};

// The key of the command line when not blank (no file is touched); else the
// key file's trimmed content; else a new key written to the key file (the
// key and CR LF, mode 0600, folders 0700), replacing an empty or unreadable
// file. A key file in use that others may read is restricted to its owner,
// or a warning goes to warnings. Fails with "cannot find the per-user data
// folder: neither $XDG_DATA_HOME nor $HOME is set" or the error of making or
// storing the key.
base::Result<PairingKey> LoadOrCreateKey(std::string_view flag, const brand::EnvironmentLookup& env,
                                         std::ostream& warnings);

struct BannerFacts {
  std::string version;
  std::string port;
  sim::Kind kind;
  std::string key;
  std::filesystem::path keyPath;  // empty: no "Key stored:" line
  std::vector<std::string> addresses;
};

// The console banner, line by line, each ending in a line feed.
std::string Banner(const BannerFacts& facts);

// One console line: the time (the computer's local time to the second, with
// its offset), two blanks, the text and a line feed.
std::string ConsoleLine(const base::Time& when, std::string_view text);

// The words for the stop signal that ended the program ("SIGTERM", ...).
std::string StopSignalName(int signal);

// The console's lines, written by a thread of their own, each flushed at
// once (a service manager's log reads a pipe or a file), so that a console
// nobody reads holds up no part of the server. Lines beyond a backlog of
// kMaxBacklog are dropped.
class ConsoleWriter {
 public:
  static constexpr size_t kMaxBacklog = 1000;
  explicit ConsoleWriter(std::ostream& out);
  // Writes what is queued, then ends.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  void Post(const base::Time& when, std::string_view text);

 private:
  std::ostream& out_;
  std::mutex mu_;  // guards the two fields below
  std::condition_variable cv_;
  std::deque<std::string> lines_;  // guarded by mu_
  bool ending_ = false;            // guarded by mu_
  std::jthread writer_;
};

namespace detail {

// The platform's part (bridge_program_linux.cpp).
// The computer's host name; empty when it cannot be read.
std::string hostName();

}  // namespace detail

// The program: exit code 0 after a signal (or a help request), 1 when the
// key or the server fails, 2 for a bad command line.
int Main(int argc, char** argv);

}  // namespace bridgeprogram
