// The bridge server: the side of the bridge protocol (protocol.h) that runs
// on the simulator computer. It finds, connects to and reads the simulator
// there with the local sources, keeps the bridge's status and newest sample,
// and answers the tracker on the local network: private addresses only, the
// pairing key on every path but "/", long polls for new samples, and pause
// control of the connected simulator.
//
// Thread safety: Run is called once; Handler's handler runs on any number of
// server threads at once. The simulator loop is the only writer of the
// status, the sample and the current source.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/http_server.h"
#include "base/net_address.h"
#include "flight/event_builder.h"
#include "remotesim/protocol.h"
#include "sim/sim.h"

namespace remotesim {

// How long the simulator loop and the handlers wait; tests shrink them.
struct ServerTimings {
  std::chrono::nanoseconds noSimulatorWait = std::chrono::seconds(2);
  std::chrono::nanoseconds connectFailedWait = std::chrono::seconds(2);
  std::chrono::nanoseconds readFailedWait = std::chrono::milliseconds(750);
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(3);
  std::chrono::nanoseconds pauseTimeout = std::chrono::seconds(3);
  // The longest telemetry long poll; larger "wait_ms" values are clamped.
  std::chrono::milliseconds maxTelemetryWait{kMaxWaitMs};
  // How long running requests may finish when Run ends.
  std::chrono::nanoseconds shutdownGrace = std::chrono::seconds(3);
};

// What the server needs from the outside world.
struct ServerOptions {
  // Makes an unconnected source for "msfs" or "xplane"; the local SimConnect
  // and X-Plane sources when null.
  std::function<std::unique_ptr<sim::Connector>(const sim::Kind&)> sourceFactory;
  // Which simulator runs, given the override; sim::DetectSimulator when null.
  std::function<sim::Kind(std::string_view override)> detect;
  // Stamps samples that carry no time; the system clock when null.
  const base::Clock* clock = nullptr;
  ServerTimings timings;
  // Told the listener's "address:port" once Run listens (tests listen on
  // port 0).
  std::function<void(const std::string& address)> listeningForTesting;
  // Told each time a telemetry poll begins to wait for news (any thread).
  std::function<void()> pollWaitsForTesting;
  // Open connections from one client address at most, so that one machine
  // of the network cannot crowd out the tracker: beyond it the address's
  // connection idle longest is closed, and when all of them are busy the
  // newcomer is told so (503) and the console hears of it.
  size_t maxConnectionsPerPeer = 16;
  // Told each line for the bridge's console: one per change of state (a
  // tracker served from a new address, a key refused, the simulator found,
  // lost or sending again), never with the key. Runs on the simulator loop
  // or the server's threads, so it must not block; may be empty.
  std::function<void(const base::Time& when, const std::string& line)> console;
};

class Server {
 public:
  // Prefer NewServer.
  Server(std::string_view key, std::string version, std::string hostname, sim::Kind override,
         ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the simulator loop and the HTTP server on listen ("host:port"; an
  // empty host listens on every interface, IPv4 and IPv6) until ctx ends,
  // then drains running requests (up to 3 s) and returns ctx's error. Fails
  // at once with "pairing key is required" (blank key), an address without
  // a port, or the listener's error; the loop is stopped and joined before
  // Run returns on every path.
  base::Status Run(const base::Context& ctx, std::string_view listen);

  // The whole protocol for every request: the private-network gate, the
  // pairing-key check (not for "/") and the four routes. A telemetry long
  // poll answers with base::HttpResponse::Later.
  base::HttpHandler Handler();
  // The gate and the key check alone, as the HTTP server makes them before
  // a request's body is read: the refusal, or nullopt.
  std::optional<base::HttpResponse> Admit(const base::HttpRequest& request) const;

  // The simulator loop alone, until ctx ends.
  void SimLoopForTesting(const base::Context& ctx) { simLoop(ctx); }

 private:
  struct Snapshot {
    remotesim::Status status;
    flight::Telemetry latest;
    base::Context updated;
  };

  // Where the simulator stands, for the console's lines.
  enum class SimPhase { kStart, kNone, kNotReady, kSilent, kLive, kLost };

  void simLoop(const base::Context& ctx);
  void say(std::string line) const;
  // A request that carried the key, from address: the first one in a minute
  // from there is said on the console.
  void noteServed(const std::string& address) const;
  // A refusal (what, from address): remembered for the page, said on the
  // console at most once a minute per address and kind.
  void noteRefused(const std::string& kind, const std::string& address, std::string what) const;
  // The 503 for a connection beyond the per-peer limit (on the event thread).
  base::HttpResponse crowdAnswer(const base::HttpRequest& head) const;
  void setController(const std::shared_ptr<sim::Connector>& source);
  void publish(const sim::Kind& kind, const flight::Telemetry& sample);
  void updateStatus(bool connected, const sim::Kind& kind, std::string simulator, std::string message);
  Snapshot snapshot() const;
  // Fires the current change signal and puts a fresh one in its place.
  base::Context replaceSignalLocked() TAVIK_REQUIRES(mu_);
  bool sleepContext(const base::Context& ctx, std::chrono::nanoseconds d) const;
  std::unique_ptr<sim::Connector> connectorFor(const sim::Kind& kind) const;

  base::HttpResponse handle(const base::HttpRequest& request) const;
  base::HttpResponse handleStatus(const base::HttpRequest& request) const;
  base::HttpResponse handleTelemetry(const base::HttpRequest& request) const;
  static base::HttpResponse telemetryAnswer(Snapshot snap);
  base::HttpResponse handlePause(const base::HttpRequest& request) const;
  base::HttpResponse handleRoot(const base::HttpRequest& request) const;

  const std::string key_;
  const std::string version_;
  const std::string hostname_;
  const sim::Kind override_;
  const ServerOptions options_;
  const base::Clock& clock_;

  mutable base::SharedMutex mu_;  // guards the four fields below
  remotesim::Status status_ TAVIK_GUARDED_BY(mu_);
  flight::Telemetry latest_ TAVIK_GUARDED_BY(mu_);
  base::Context updated_ TAVIK_GUARDED_BY(mu_);  // cancelled = fired
  std::shared_ptr<sim::Pauser> controller_ TAVIK_GUARDED_BY(mu_);

  // What the console and the page know of the trackers; its own lock, as
  // the HTTP event thread notes refusals.
  struct Refusal {
    base::Time when;
    std::string what;
  };
  mutable base::Mutex peersMu_;
  mutable std::map<std::string, std::chrono::steady_clock::time_point> served_ TAVIK_GUARDED_BY(peersMu_);
  // Last console line per "kind address"; guarded by peersMu_.
  mutable std::map<std::string, std::chrono::steady_clock::time_point> refusalsSaid_ TAVIK_GUARDED_BY(peersMu_);
  mutable std::optional<Refusal> lastRefusal_ TAVIK_GUARDED_BY(peersMu_);
};

// A server with the initial status: protocol 1, the version and host name,
// not connected, message "Waiting for MSFS or X-Plane".
std::unique_ptr<Server> NewServer(std::string_view key, std::string version, std::string hostname,
                                  sim::Kind override, ServerOptions options = {});

// A new pairing key: 20 random bytes of the system's cryptographic source in
// base32 without padding (32 characters). Fails when the source does.
base::Result<std::string> GeneratePairingKey();

// True for loopback and link-local addresses, the private IPv4 ranges
// 10/8, 172.16/12, 192.168/16 (also written as IPv4-mapped IPv6) and IPv6
// unique local addresses fc00::/7; false for everything else, the shared
// address space 100.64/10 included, and for no address.
bool IsPrivateIP(const std::optional<base::IPAddress>& address);

namespace detail {

// The gate: the client's "host:port" (or bare host), brackets trimmed, must
// be an IP address without a zone and private.
bool allowRemote(std::string_view remote);
// The Authorization header holds the key, after an optional "Bearer "
// (exactly so), trimmed; compared in constant time, never empty.
bool authorized(std::string_view authorization, std::string_view key);
// "after": decimal digits only; 0 when missing or not a number, the largest
// value beyond the range.
uint64_t afterFromQuery(std::optional<std::string_view> text);
// "wait_ms": an integer with an optional sign, 0 when missing, not a number
// or out of range; clamped to 0..max.
std::chrono::milliseconds waitFromQuery(std::optional<std::string_view> text, std::chrono::milliseconds max);
// "Microsoft Flight Simulator", "X-Plane" or empty.
std::string displayName(std::string_view kind);
// A peer's address as people write it: an IPv4 address of a dual-stack
// listener without its "::ffff:" form.
std::string shownAddress(std::string_view address);
// A time on the console and the page: the bridge computer's local time to
// the second, with its offset.
std::string shownTime(const base::Time& t);

}  // namespace detail

}  // namespace remotesim
