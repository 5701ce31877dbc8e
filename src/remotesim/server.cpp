/*
 * Runs one background loop that finds a simulator, reads its samples and stores them, and serves
 * that state over HTTP from other threads. The loop writes through publish and updateStatus;
 * handlers take a copy with snapshot and work without the lock. Each stored change swaps updated_
 * for a new signal under mu_ and cancels the old one after unlocking, which wakes the long polls
 * holding it. Requests pass Admit before they are routed. What the console and the root page know
 * of clients is kept apart under peersMu_, and console lines are said after that lock is released.
 */
#include "remotesim/server.h"

#include <array>
#include <charconv>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/base32.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "sim/detect.h"
#include "sim/msfs/msfs.h"
#include "sim/xplane/xplane.h"

namespace remotesim {
namespace {

constexpr std::string_view kInitialMessage = "Waiting for MSFS or X-Plane";
constexpr std::string_view kNoSimulatorMessage = "Waiting for MSFS 2020/2024 or X-Plane 11/12";
constexpr std::string_view kConnectedMessage = "Simulator connected";
// A source that connected (for X-Plane's UDP that is always so) but has given
// no sample: not connected yet as far as the tracker is concerned.
constexpr std::string_view kSilentMessage = "Simulator detected but sending no telemetry yet";
constexpr std::string_view kNotReadyPrefix = "Detected simulator but connection is not ready: ";
constexpr std::string_view kInterruptedPrefix = "Simulator telemetry interrupted: ";
constexpr std::string_view kForbidden = "Norvane ACARS Simulator Bridge accepts private/local network clients only";
constexpr std::string_view kKeyRequired = "pairing key required";
constexpr std::string_view kMethodNotAllowed = "method not allowed";
constexpr std::string_view kInvalidPause = "invalid pause request";
constexpr std::string_view kNoPauseControl = "connected simulator does not support pause control";
constexpr size_t kMaxPauseBodyBytes = 4096;
constexpr size_t kPairingKeyBytes = 20;
// What the console and the page count as recent, and how often one address
// may have the same refusal said.
constexpr std::chrono::minutes kPeerMemory{1};
// Addresses remembered at most (the network may hold many).
constexpr size_t kMaxRememberedPeers = 1024;
// Trackers named on the page at most.
constexpr size_t kMaxListedTrackers = 8;

// Forgets entries older than the memory; false when there is no room for a
// new one.
bool pruneRemembered(std::map<std::string, std::chrono::steady_clock::time_point>& m,
                     std::chrono::steady_clock::time_point now) {
  // An entry exactly one minute old goes too, matching the ">=" by which the callers call an
  // address fresh. When 1024 younger entries remain, the callers leave the newcomer out, so the
  // map stays bounded.
  std::erase_if(m, [&](const auto& e) { return now - e.second >= kPeerMemory; });
  return m.size() < kMaxRememberedPeers;
}

base::HttpResponse writeJSON(int code, std::string body) {
  base::HttpResponse r;
  r.status = code;
  r.headers.Set("Content-Type", "application/json");
  // The answers change with each sample, so a cache must not replay an old one.
  r.headers.Set("Cache-Control", "no-store");
  r.body = std::move(body);
  r.body.push_back('\n');
  return r;
}

template <typename T>
base::HttpResponse writeJSON(int code, const T& value) {
  // For a std::string argument the non-template overload wins, so text that is already encoded is
  // not encoded a second time.
  return writeJSON(code, base::json::Encode(value));
}

}  // namespace

namespace detail {

bool allowRemote(std::string_view remote) {
  std::string host;
  if (auto split = base::SplitHostPort(remote)) {
    host = split->host;
  } else {
    host = std::string(remote);
  }
  std::string_view h = host;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  // Text that is no IP address, a host name for instance, parses to nothing and is therefore
  // refused.
  return IsPrivateIP(base::IPAddress::Parse(h));
}

bool authorized(std::string_view authorization, std::string_view key) {
  std::string_view value = authorization;
  // The prefix is matched case by case: "bearer abc" keeps its first word and fails against the
  // key "abc". A header without the prefix is taken as the key itself.
  if (value.size() >= kBearerPrefix.size() && value.substr(0, kBearerPrefix.size()) == kBearerPrefix) {
    value.remove_prefix(kBearerPrefix.size());
  }
  value = base::TrimSpace(value);
  // The empty test comes first so that an empty header cannot match an empty key. The lengths must
  // agree before the contents are compared.
  if (value.empty() || value.size() != key.size()) return false;
  return base::ConstantTimeEqual(value, key);
}

uint64_t afterFromQuery(std::optional<std::string_view> text) {
  if (!text || text->empty()) return 0;
  uint64_t n = 0;
  for (char c : *text) {
    // One other character spoils the whole number: "12x" gives 0, not 12, and signs are refused as
    // well. With 0 the poll is answered at once as soon as any sample has been published.
    if (c < '0' || c > '9') return 0;
  }
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n, 10);
  // 18446744073709551616 is one past the range and becomes the maximum. That is still at or above
  // any Sequence, so such a client waits for news, where 0 would have had it answered at once.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  if (ec != std::errc() || end != text->data() + text->size()) return 0;
  return n;
}

std::chrono::milliseconds waitFromQuery(std::optional<std::string_view> text, std::chrono::milliseconds max) {
  if (!text || text->empty()) return std::chrono::milliseconds(0);
  std::string_view digits = *text;
  bool negative = false;
  // from_chars takes no leading "+", so the sign is removed by hand and remembered.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Without this test "+-5" would get through, since from_chars itself accepts the "-" that is
  // left.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::chrono::milliseconds(0);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
  // A number beyond int64_t ends here as 0, so the poll does not wait at all; one that fits but
  // exceeds max is cut to max below. With max at 1000, "1500" gives 1000.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::chrono::milliseconds(0);
  if (negative) return std::chrono::milliseconds(0);
  return std::min(std::chrono::milliseconds(n), max);
}

std::string displayName(std::string_view kind) {
  if (kind == sim::kMSFS) return "Microsoft Flight Simulator";
  if (kind == sim::kXPlane) return "X-Plane";
  return "";
}

std::string shownAddress(std::string_view address) {
  std::optional<base::IPAddress> ip = base::IPAddress::Parse(address);
  // The parsed form also serves as the map key for a client, so one address written in two ways
  // has one entry. Text that does not parse is kept as it came.
  return ip ? ip->String() : std::string(address);
}

// Going through whole Unix seconds drops the fraction, which would otherwise show in the formatted
// time.
std::string shownTime(const base::Time& t) { return base::Time::FromUnix(t.Unix()).Local().FormatRFC3339(); }

}  // namespace detail

bool IsPrivateIP(const std::optional<base::IPAddress>& address) {
  if (!address) return false;
  if (address->Is4()) {
    auto b = address->Bytes4();
    return b[0] == 127 || (b[0] == 169 && b[1] == 254) || b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
           (b[0] == 192 && b[1] == 168);
  }
  const auto& b = address->Bytes16();
  static constexpr std::array<uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (b == kLoopback) return true;
  // The mask keeps the top two bits of the second byte, so fe80 to febf pass: 0xbf & 0xc0 is 0x80.
  // For fec0 the result is 0xc0 and the test fails.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  // The mask drops the lowest bit, so 0xfc and 0xfd both give 0xfc, while 0xfe stays 0xfe and
  // fails.
  return (b[0] & 0xfe) == 0xfc;                             // fc00::/7
}

base::Result<std::string> GeneratePairingKey() {
  TAVIK_ASSIGN_OR_RETURN(std::string bytes, base::RandomBytes(kPairingKeyBytes));
  // Base32 carries 5 bits a character: 20 bytes are 160 bits, exactly 32 characters, so nothing is
  // left over to pad.
  return base::Base32Encode(bytes);
}

// clock_ reads the member options_, not the moved-from parameter, and so relies on options_ being
// declared before it in the class. A clock passed in is held by reference and must outlive the
// server.
Server::Server(std::string_view key, std::string version, std::string hostname, sim::Kind override,
               ServerOptions options)
    : key_(base::TrimSpace(key)),
      version_(std::move(version)),
      hostname_(std::move(hostname)),
      override_(std::move(override)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::SystemClock()),
      updated_(base::Context::WithCancel(base::Context::Background())) {
  status_.Protocol = kProtocolVersion;
  // The members are read here because the parameters of the same meaning have been moved from. No
  // lock is needed: no other thread can know the object yet.
  status_.BridgeVersion = version_;
  status_.Hostname = hostname_;
  status_.Message = std::string(kInitialMessage);
}

std::unique_ptr<Server> NewServer(std::string_view key, std::string version, std::string hostname,
                                  sim::Kind override, ServerOptions options) {
  return std::make_unique<Server>(key, std::move(version), std::move(hostname), std::move(override),
                                  std::move(options));
}

base::Status Server::Run(const base::Context& ctx, std::string_view listen) {
  if (key_.empty()) return base::Fail("pairing key is required");
  // The address is checked before anything starts, as a listener would.
  auto split = base::SplitHostPort(listen);
  if (!split) return base::FailWrap(fmt::format("listen tcp {}", listen), split.error());
  int port = -1;
  {
    const std::string& p = split->port;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port, 10);
    // from_chars stops at the first foreign character, so "80x" is caught by the end test and not
    // by the error code. Port 0 is allowed and lets the system choose one.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port < 0 || port > 65535) {
      return base::Failf("listen tcp {}: unknown port", listen);
    }
  }

  // A child context lets Run stop the loop by itself when the listener fails to start, while the
  // caller's ctx is still running.
  base::Context loopCtx = base::Context::WithCancel(ctx);
  std::jthread loop([this, loopCtx] { simLoop(loopCtx); });
  auto stopLoop = [&] {
    // Cancel must come before the join: the loop watches only its context, so a join alone would
    // wait until the caller's ctx ended.
    loopCtx.Cancel();
    if (loop.joinable()) loop.join();
  };

  base::HttpServerOptions ho;
  // An empty host means every interface; "::" takes IPv4 peers as well
  // (they arrive as ::ffff:a.b.c.d, which the gate unmaps).
  ho.bindAddress = split->host.empty() ? "::" : split->host;
  ho.port = port;
  ho.headerReadTimeout = std::chrono::seconds(5);
  ho.idleTimeout = std::chrono::seconds(15);
  ho.readTimeout = std::chrono::milliseconds(0);
  // A pause body is a few bytes: one trickled in cannot keep its connection.
  ho.bodyReadTimeout = std::chrono::seconds(10);
  ho.writeTimeout = std::chrono::milliseconds(0);
  // Workers only run handlers: idle connections and long polls hold none,
  // a pause waits up to its 3 s on the simulator.
  ho.workers = 8;
  ho.maxConnectionsPerPeer = options_.maxConnectionsPerPeer;
  ho.peerLimitAnswer = [this](const base::HttpRequest& head) { return crowdAnswer(head); };
  ho.maxRequestBodyBytes = kMaxPauseBodyBytes;
  // An oversized body is cut and still handed to the handler, so that handlePause can answer it
  // with its own 400.
  ho.oversizedBody = base::HttpServerOptions::OversizedBody::kTruncate;
  // The tracker's requests carry a line, Host and the key: a few hundred
  // bytes. The LAN reaches this before the key is checked.
  ho.maxHeaderBytes = size_t{16} << 10;
  ho.maxPendingHeadBytes = size_t{4} << 20;
  ho.requireHost = true;
  base::HttpServer server(ho);
  server.SetFallback(Handler());
  // A stranger without the key is refused before any body is read.
  server.SetAdmission([this](const base::HttpRequest& request) { return Admit(request); });
  if (auto started = server.Start(); !started) {
    // The loop is already running by now and uses this object, so it must be joined before the
    // error is returned.
    stopLoop();
    return started;
  }
  // Called only after a successful start, when the port chosen for port 0 is known.
  if (options_.listeningForTesting) options_.listeningForTesting(server.Address());

  ctx.Wait();
  server.Stop(options_.timings.shutdownGrace);
  stopLoop();
  // Wait has returned, so ctx has an error to give. Run thus reports a failure even after an
  // ordinary stop, and the caller must tell the two apart by the error.
  return base::Fail(*ctx.Err());
}

base::HttpHandler Server::Handler() {
  return [this](const base::HttpRequest& request) { return handle(request); };
}

std::optional<base::HttpResponse> Server::Admit(const base::HttpRequest& request) const {
  // An IPv6 address needs brackets before a port is added: fe80::1 with port 5000 becomes
  // "[fe80::1]:5000", where the bare colons would leave the split unclear.
  std::string remote = request.remoteAddress.find(':') != std::string::npos
                           ? fmt::format("[{}]:{}", request.remoteAddress, request.remotePort)
                           : fmt::format("{}:{}", request.remoteAddress, request.remotePort);
  // The address is judged before the key, so a client outside the private ranges gets 403 even
  // with the right key.
  if (!detail::allowRemote(remote)) {
    const std::string from = detail::shownAddress(request.remoteAddress);
    noteRefused("stranger", from, "Client refused from " + from + ": only private/local network clients are accepted");
    return base::HttpResponse::PlainError(403, kForbidden);
  }
  // Unknown paths need the key too; without it they get 401, which does not tell whether the path
  // exists.
  if (request.path != "/" && !detail::authorized(request.headers.Value("Authorization"), key_)) {
    const std::string from = detail::shownAddress(request.remoteAddress);
    noteRefused("key", from, "Pairing key refused from " + from);
    base::HttpResponse r = base::HttpResponse::PlainError(401, kKeyRequired);
    r.headers.Set("WWW-Authenticate", fmt::format("Bearer realm=\"{}\"", kRealm));
    return r;
  }
  return std::nullopt;
}

base::HttpResponse Server::handle(const base::HttpRequest& request) const {
  // Checked here as well because the handler can be used without the server's admission step. A
  // request refused at admission does not get this far.
  if (auto refused = Admit(request)) return std::move(*refused);
  // "/" passes Admit without a key, so the key is tested again: a browser that merely opens the
  // page is not counted as a tracker.
  if (detail::authorized(request.headers.Value("Authorization"), key_)) {
    noteServed(detail::shownAddress(request.remoteAddress));
  }
  if (request.path == kStatusPath) return handleStatus(request);
  if (request.path == kTelemetryPath) return handleTelemetry(request);
  if (request.path == kPausePath) return handlePause(request);
  // Any other path shows the root page with status 200, not a 404.
  return handleRoot(request);
}

base::HttpResponse Server::handleStatus(const base::HttpRequest& request) const {
  if (request.method != "GET") return base::HttpResponse::PlainError(405, kMethodNotAllowed);
  // Answers 200 whether or not a simulator is connected; the telemetry route answers 503 in the
  // latter case.
  return writeJSON(200, snapshot().status);
}

base::HttpResponse Server::handleTelemetry(const base::HttpRequest& request) const {
  if (request.method != "GET") return base::HttpResponse::PlainError(405, kMethodNotAllowed);
  const uint64_t after = detail::afterFromQuery(request.QueryValue("after"));
  const std::chrono::milliseconds wait =
      detail::waitFromQuery(request.QueryValue("wait_ms"), options_.timings.maxTelemetryWait);

  // State and signal are copied under one lock. A change made after this point cancels the very
  // signal in snap, so a poll that begins to wait on it cannot miss the change.
  Snapshot snap = snapshot();
  // A client that has sample 41 waits while the server is at 41 and is answered at once at 42. One
  // that is ahead, say after the bridge restarted and counts from 0 again, waits as well.
  if (after >= snap.status.Sequence && wait.count() > 0) {
    // The server waits, without any lock or worker, for the first of: the
    // wait, the next change; a client that goes away first gets nothing.
    if (options_.pollWaitsForTesting) options_.pollWaitsForTesting();
    // The answer is built from a new snapshot, since snap is old by then. After a timeout or a
    // mere status change it can carry the same Sequence again, so the client must compare the
    // numbers.
    return base::HttpResponse::Later(snap.updated, wait, [this] { return telemetryAnswer(snapshot()); });
  }
  return telemetryAnswer(std::move(snap));
}

base::HttpResponse Server::telemetryAnswer(Snapshot snap) {
  // Sequence keeps its count when a simulator is lost, so Connected is what withholds the old
  // sample. The 503 then carries the status with its reason.
  if (snap.status.Connected && snap.status.Sequence > 0) {
    TelemetryEnvelope envelope;
    envelope.Protocol = kProtocolVersion;
    envelope.Sequence = snap.status.Sequence;
    envelope.Telemetry = std::move(snap.latest);
    // Moved last, because Sequence is still read from this status above.
    envelope.Status = std::move(snap.status);
    return writeJSON(200, envelope);
  }
  return writeJSON(503, snap.status);
}

base::HttpResponse Server::handlePause(const base::HttpRequest& request) const {
  if (request.method != "POST") return base::HttpResponse::PlainError(405, kMethodNotAllowed);
  // A body that was cut may be no longer than the limit, so its size alone does not give it away;
  // the flag does.
  if (request.bodyTruncated || request.body.size() > kMaxPauseBodyBytes) {
    return base::HttpResponse::PlainError(400, kInvalidPause);
  }
  base::Result<PauseRequest> wish = base::json::Decode<PauseRequest>(request.body);
  if (!wish) return base::HttpResponse::PlainError(400, kInvalidPause);

  std::shared_ptr<sim::Pauser> controller;
  {
    base::SharedLock lock(mu_);
    // Only the pointer is copied under the lock. SetPaused may take seconds and would otherwise
    // hold up publish; the copy keeps the source alive even if the loop drops it meanwhile.
    controller = controller_;
  }
  // Empty both when no source is connected and when the connected one offers no pause control.
  if (!controller) return base::HttpResponse::PlainError(503, kNoPauseControl);
  base::Context pauseCtx = base::Context::WithTimeout(request.context, options_.timings.pauseTimeout);
  base::Status paused = controller->SetPaused(pauseCtx, wish->Paused);
  pauseCtx.Cancel();
  if (!paused) return base::HttpResponse::PlainError(502, paused.error().Text());
  // Paused repeats what was asked for once the call succeeded; it is not read back from the
  // simulator.
  return writeJSON(200, PauseAnswer{.OK = true, .Paused = wish->Paused});
}

base::HttpResponse Server::handleRoot(const base::HttpRequest&) const {
  Snapshot snap = snapshot();
  std::vector<std::string> trackers;
  std::string refusal = "none";
  {
    base::UniqueLock lock(peersMu_);
    const auto now = clock_.SteadyNow();
    for (const auto& [address, at] : served_) {
      // Old entries are removed only when a new address needs room, so the age is tested again
      // here.
      if (now - at < kPeerMemory) trackers.push_back(address);
    }
    if (lastRefusal_) refusal = detail::shownTime(lastRefusal_->when) + " " + lastRefusal_->what;
  }
  std::string served = trackers.empty() ? std::string("none") : "";
  for (size_t i = 0; i < trackers.size() && i < kMaxListedTrackers; ++i) {
    served += (i > 0 ? ", " : "") + trackers[i];
  }
  // With 11 trackers, 8 are named and " and 3 more" follows.
  if (trackers.size() > kMaxListedTrackers) served += fmt::format(" and {} more", trackers.size() - kMaxListedTrackers);
  base::HttpResponse r;
  r.status = 200;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  // "Simulator connected" rather than a bare "Connected": a tracker whose
  // key is refused is not connected, whatever the simulator does.
  r.body = fmt::format(
      "Norvane ACARS Simulator Bridge {}\nProtocol: {}\nHost: {}\nSimulator: {}\nSimulator connected: {}\n"
      "Last sample: {}\nTrackers served in the last minute: {}\nLast refusal: {}\n\n"
      "Configure the Norvane ACARS network PC with this simulator PC's private LAN address and the pairing key "
      "shown in the bridge window.\n",
      version_, kProtocolVersion, snap.status.Hostname, snap.status.Simulator,
      snap.status.Connected ? "true" : "false",
      snap.status.LastTelemetry.IsZero() ? std::string("none yet") : detail::shownTime(snap.status.LastTelemetry),
      served, refusal);
  return r;
}

void Server::say(std::string line) const {
  if (options_.console) options_.console(clock_.Now(), line);
}

void Server::noteServed(const std::string& address) const {
  bool fresh = false;
  {
    base::UniqueLock lock(peersMu_);
    const auto now = clock_.SteadyNow();
    auto it = served_.find(address);
    // Worked out before the time is renewed below. Since each request renews it, a tracker that
    // keeps polling is announced once, and again only after a full minute of silence.
    fresh = it == served_.end() || now - it->second >= kPeerMemory;
    if (it != served_.end()) {
      it->second = now;
    } else if (pruneRemembered(served_, now)) {
      served_.emplace(address, now);
    }
  }
  if (fresh) say("Tracker connected from " + address);
}

void Server::noteRefused(const std::string& kind, const std::string& address, std::string what) const {
  bool fresh = false;
  {
    base::UniqueLock lock(peersMu_);
    // Set for every refusal, also those the console does not repeat. The text is copied because it
    // is moved into say at the end.
    lastRefusal_ = Refusal{clock_.Now(), what};
    const auto now = clock_.SteadyNow();
    // Kind and address together form the key, so a wrong key and a crowded connection from one
    // computer are each said.
    const std::string said = kind + " " + address;
    auto it = refusalsSaid_.find(said);
    fresh = it == refusalsSaid_.end() || now - it->second >= kPeerMemory;
    if (fresh && it != refusalsSaid_.end()) {
      // The time moves only when a line is said, unlike in noteServed. Refusals at 0, 30 and 60
      // seconds are said at 0 and 60, so a lasting problem shows up each minute.
      it->second = now;
    } else if (fresh && pruneRemembered(refusalsSaid_, now)) {
      refusalsSaid_.emplace(said, now);
    }
  }
  if (fresh) say(std::move(what));
}

base::HttpResponse Server::crowdAnswer(const base::HttpRequest& head) const {
  const std::string from = detail::shownAddress(head.remoteAddress);
  const std::string sentence = fmt::format(
      "The simulator bridge has {} connections open from {} and all are busy; close other programs or browser "
      "tabs on that computer that use the bridge",
      options_.maxConnectionsPerPeer, from);
  noteRefused("crowd", from, fmt::format("Connection refused from {}: its {} connections are all busy", from,
                                         options_.maxConnectionsPerPeer));
  // In each route's own error form: the telemetry poll's 503 carries a
  // status, the others a line of text.
  if (head.path == kTelemetryPath && Admit(head) == std::nullopt) {
    remotesim::Status status = snapshot().status;
    // Changed in the copy only. The simulator may well be connected, but this client gets no
    // samples, and the message tells it why.
    status.Connected = false;
    status.Message = sentence;
    return writeJSON(503, status);
  }
  return base::HttpResponse::PlainError(503, sentence);
}

Server::Snapshot Server::snapshot() const {
  base::SharedLock lock(mu_);
  return Snapshot{status_, latest_, updated_};
}

base::Context Server::replaceSignalLocked() {
  // The old signal is handed back unfired. The caller must cancel it after releasing mu_, or polls
  // waiting on it sleep until their time runs out.
  base::Context fired = std::move(updated_);
  updated_ = base::Context::WithCancel(base::Context::Background());
  return fired;
}

void Server::publish(const sim::Kind& kind, const flight::Telemetry& sample) {
  base::Context fired = base::Context::Background();
  {
    base::UniqueLock lock(mu_);
    latest_ = sample;
    status_.Connected = true;
    status_.SimulatorKind = kind;
    status_.Simulator = detail::displayName(kind);
    // Counts on across lost connections and changes of simulator, so a client's "after" keeps its
    // meaning while this server lives.
    status_.Sequence += 1;
    // Only the status gets the clock's time; a sample without a timestamp is stored as it came.
    status_.LastTelemetry = sample.Timestamp.IsZero() ? clock_.Now() : sample.Timestamp;
    status_.Message = std::string(kConnectedMessage);
    fired = replaceSignalLocked();
  }
  // Woken after the new state is in place, so a woken poll sees it.
  fired.Cancel();
}

void Server::updateStatus(bool connected, const sim::Kind& kind, std::string simulator, std::string message) {
  base::Context fired = base::Context::Background();
  {
    base::UniqueLock lock(mu_);
    // Starting from a copy keeps Sequence and LastTelemetry, so the page can still show when the
    // last sample came after the simulator is gone.
    remotesim::Status next = status_;
    next.Protocol = kProtocolVersion;
    next.BridgeVersion = version_;
    next.Hostname = hostname_;
    next.Connected = connected;
    next.SimulatorKind = kind;
    next.Simulator = std::move(simulator);
    next.Message = std::move(message);
    // Only a change wakes the long polls: a status set again each round is
    // no news.
    if (next == status_) return;
    status_ = std::move(next);
    fired = replaceSignalLocked();
  }
  fired.Cancel();
}

void Server::setController(const std::shared_ptr<sim::Connector>& source) {
  std::shared_ptr<sim::Pauser> pauser;
  if (source) {
    // This shared_ptr points at the pauser but shares ownership of the whole source, so a pause
    // request in progress keeps the source from being destroyed. Without pause control the pointer
    // stays empty.
    if (sim::Pauser* p = sim::AsPauser(*source)) pauser = std::shared_ptr<sim::Pauser>(source, p);
  }
  base::UniqueLock lock(mu_);
  controller_ = std::move(pauser);
}

bool Server::sleepContext(const base::Context& ctx, std::chrono::nanoseconds d) const {
  // False when ctx ended during the wait. simLoop ignores the result, as its loop condition looks
  // at ctx next.
  return ctx.SleepFor(d).has_value();
}

std::unique_ptr<sim::Connector> Server::connectorFor(const sim::Kind& kind) const {
  if (options_.sourceFactory) return options_.sourceFactory(kind);
  if (kind == sim::kMSFS) return msfs::New();
  if (kind == sim::kXPlane) return xplane::New();
  // simLoop treats a null source as a failed connection and tries again later.
  return nullptr;
}

void Server::simLoop(const base::Context& ctx) {
  std::shared_ptr<sim::Connector> source;
  sim::Kind sourceKind;
  // Remembers what was last reported, so that a round which finds nothing new says nothing on the
  // console.
  SimPhase phase = SimPhase::kStart;
  sim::Kind sentKind;  // the kind of the last sample published
  auto drop = [&] {
    if (source) (void)source->Close();
    // Cleared before source is reset: source still holds a reference, so the source is not
    // destroyed while setController holds mu_.
    setController(nullptr);
    source.reset();
  };
  const ServerTimings& t = options_.timings;

  while (!ctx.Done()) {
    // Detection runs every round, also while samples flow, so a simulator that quits or is
    // replaced by another is noticed between two reads.
    sim::Kind kind = options_.detect ? options_.detect(override_) : sim::DetectSimulator(override_);
    if (kind == sim::kAuto) {
      if (phase == SimPhase::kLive) {
        say(fmt::format("{} lost: it no longer runs", detail::displayName(sourceKind)));
      } else if (phase != SimPhase::kNone && phase != SimPhase::kStart) {
        // Said once, when a simulator that was seen but not live has gone. At the start, or when
        // none ran before, only the status tells.
        say(std::string("No simulator runs; ") + std::string(kNoSimulatorMessage));
      }
      phase = SimPhase::kNone;
      drop();
      updateStatus(false, kind, "", std::string(kNoSimulatorMessage));
      sleepContext(ctx, t.noSimulatorWait);
      continue;
    }
    const std::string name = detail::displayName(kind);
    if (!source || kind != sourceKind) {
      drop();
      std::shared_ptr<sim::Connector> fresh = connectorFor(kind);
      // Stands as the result when connectorFor gives no source; otherwise Connect overwrites it.
      base::Status connected = base::Fail(fmt::format("no source for simulator {}", kind));
      if (fresh) {
        base::Context connectCtx = base::Context::WithTimeout(ctx, t.connectTimeout);
        connected = fresh->Connect(connectCtx);
        connectCtx.Cancel();
      }
      if (!connected) {
        if (fresh) (void)fresh->Close();
        // Connect also fails when ctx ends, which is a shutdown and must not be published as a
        // simulator fault.
        if (ctx.Done()) break;
        if (phase != SimPhase::kNotReady || kind != sourceKind) {
          say(fmt::format("{} detected, but its connection is not ready: {}", name, connected.error().Text()));
        }
        phase = SimPhase::kNotReady;
        updateStatus(false, kind, name, std::string(kNotReadyPrefix) + connected.error().Text());
        // Noted on failure too, so the next failure of the same kind is not said again. source is
        // still empty, which makes the next round try anew.
        sourceKind = kind;
        sleepContext(ctx, t.connectFailedWait);
        continue;
      }
      source = std::move(fresh);
      // Must be taken before sourceKind is overwritten, or it would always be true.
      const bool sameKind = kind == sourceKind;
      sourceKind = kind;
      setController(source);
      // Connected means a sample has arrived: a source that merely opened
      // is not, and one that lost its simulator keeps saying so until a
      // sample comes again.
      if (phase != SimPhase::kLost || !sameKind) {
        if (phase != SimPhase::kSilent || !sameKind) say(name + " detected; waiting for its first sample");
        phase = SimPhase::kSilent;
        updateStatus(false, kind, name, std::string(kSilentMessage));
      }
    }

    base::Context readCtx = base::Context::WithTimeout(ctx, t.readTimeout);
    base::Result<flight::Telemetry> sample = source->Read(readCtx);
    readCtx.Cancel();
    if (!sample) {
      if (ctx.Done()) break;
      // One failed read, a timeout included, gives up the source; the next round connects from the
      // beginning.
      drop();
      // A simulator that has not sent keeps its status, so that it does not
      // change with every round of connecting and waiting.
      if (phase == SimPhase::kLive) {
        say(fmt::format("{} lost: {}", name, sample.error().Text()));
        phase = SimPhase::kLost;
        updateStatus(false, kind, name, std::string(kInterruptedPrefix) + sample.error().Text());
      }
      sleepContext(ctx, t.readFailedWait);
      continue;
    }
    if (base::TrimSpace(sample->Simulator).empty()) sample->Simulator = kind;
    publish(kind, *sample);
    if (phase != SimPhase::kLive) {
      // After a loss, or when the simulator quit and the same kind came back, the line reads "is
      // sending again". For the first sample, or after a change of kind, it reads "found".
      const bool again = phase == SimPhase::kLost || sentKind == kind;
      say(again ? name + " is sending again" : name + " found: samples arriving");
      phase = SimPhase::kLive;
    }
    // Updated after the test above, which needs the kind of the previous sample.
    sentKind = kind;
  }
  // Reached by both the loop condition and the breaks, so the source is closed and pause control
  // withdrawn on each way out.
  drop();
}

}  // namespace remotesim
