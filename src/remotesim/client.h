// The bridge client: the telemetry source that reads a simulator on another
// computer through the bridge program there (protocol.h). It is a
// sim::Connector and sim::Pauser; the core also asks it for the bridge's last
// status (Status, Kind) and tries typed addresses with Probe.
//
// Every request carries the pairing key as a Bearer value and the client's
// User-Agent, runs on the caller's context within a limit of 5 s per request
// (the answer's body included), follows no redirects (a redirect answer is
// an unexpected status like any other, so the key never travels to another
// host) and reads at most 1 MiB of an answer. No error text contains the
// pairing key: whatever the bridge or the network says is cleaned of it
// before it goes into an error.
//
// Errors of requests that got no answer are of the kind kBridgeUnreachable;
// their texts begin with "network simulator bridge", "network simulator
// telemetry" or "network simulator pause control" and they wrap the transport
// error, so a context that ended is still found with Is(err, base::kCanceled)
// or Is(err, base::kDeadlineExceeded).
//
// Thread safety: every member may be called from any thread. Name, Kind and
// Status may run while Read does; SetPaused may run beside Read. Connect and
// Close belong to the thread that reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/http_client.h"
#include "flight/event_builder.h"
#include "remotesim/protocol.h"
#include "sim/sim.h"

namespace remotesim {

// Largest answer body the client reads (beyond it a 200 answer fails).
inline constexpr size_t kMaxAnswerBytes = size_t{1} << 20;
// How much of an error answer's body goes into an error text.
inline constexpr size_t kMaxErrorBodyBytes = 2048;

struct ProbeResult;

// A request got no answer: the address, the network or the bridge program
// is not there. Any other failure came from a bridge that answered.
extern const base::Error kBridgeUnreachable;
// The bridge refused the pairing key (401 on any request); the text is
// "simulator bridge pairing key was rejected".
extern const base::Error kPairingKeyRejected;
// The bridge answered, but its simulator gives no sample: a status that says
// not connected (Connect), a telemetry answer 503 (with the bridge's own
// words) or one whose status says disconnected (Read).
extern const base::Error kSimulatorNotSending;

struct Options {
  // The "wait_ms" of the telemetry long poll.
  std::chrono::milliseconds telemetryWait{kClientWaitMs};
  // Limit of one request, reading of the answer included; also the most a
  // telemetry request may be given beyond its wait.
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(5);
  // Times Probe and the round trips; the system clock when null.
  const base::Clock* clock = nullptr;
};

// What a telemetry request is given beyond the bridge's wait: twice the
// measured round trip (a new connection's handshake and the request) and
// this margin, never less than kMinReadAllowance, never more than the
// request limit. Requests in a row without an answer take turns at one,
// two and four times that (kReadAllowanceSteps turns).
inline constexpr std::chrono::milliseconds kReadAllowanceMargin{400};
inline constexpr std::chrono::milliseconds kMinReadAllowance{700};
inline constexpr int kReadAllowanceSteps = 3;
// After a request without an answer, a read asks on new connections, one
// more each time this part of the measured allowance has passed.
inline constexpr int kSuspectRequests = 4;
// The round trip is the shortest of this many recent prompt answers (status
// requests, requests without a wait, and polls answered with a newer
// sample).
inline constexpr size_t kRoundTripWindow = 8;

class Connector final : public sim::Connector, public sim::Pauser {
 public:
  // Prefer NewConnector.
  Connector(std::string address, std::string key, Options options);
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // "Norvane ACARS Simulator Bridge" while the last status names no
  // simulator, else "Network • " and the simulator's name.
  std::string Name() const override;
  // The simulator kind of the last status; empty before Connect.
  sim::Kind Kind() const;
  // A copy of the last status received.
  remotesim::Status Status() const;
  // The sequence of the last answer (Connect's status or Read's envelope).
  uint64_t Sequence() const;

  // Normalises the address, asks the bridge for its status and takes its
  // sequence. Fails with the address error, "enter the simulator bridge
  // pairing key" (nothing is sent), a status request error, "bridge protocol
  // %d is not compatible with ACARS protocol 1", or, while the bridge has no
  // simulator, its status message (or "simulator is not connected to the
  // bridge yet"). A bridge that says connected but has published no sample
  // has no simulator for this purpose ("the simulator on the bridge computer
  // has sent no sample yet").
  base::Status Connect(const base::Context& ctx) override;
  // One long poll: the bridge's newest sample, which is the previous one
  // again when the bridge had nothing newer within the poll's wait. Fails
  // after Close until the next Connect ("simulator bridge connector closed").
  //
  // The request is given ReadTimeout() (or less, when ctx ends sooner).
  // After a request that got no answer in its own time the link is
  // suspect: the next read asks for the newest sample at once, on new
  // connections started one after another (kSuspectRequests), so a
  // returning link is found within a round trip or two of its return; the
  // connection that answers carries the long polls again.
  base::Result<flight::Telemetry> Read(const base::Context& ctx) override;
  // The time the next Read needs: its wait and the allowance for the link.
  std::chrono::nanoseconds ReadTimeout() const;
  // The measured round trip; nullopt before the first prompt answer.
  std::optional<std::chrono::nanoseconds> RoundTrip() const;
  // Asks the bridge to pause or resume its simulator; sent whatever the
  // client's state.
  base::Status SetPaused(const base::Context& ctx, bool paused) override;
  // Sends nothing; lets go of the client's kept-alive connections. Always
  // succeeds.
  base::Status Close() override;

  friend ProbeResult Probe(const base::Context&, std::string_view, std::string_view, Options);

 private:
  // The status request on the given base address (Connect and Probe).
  base::Result<remotesim::Status> fetchStatus(const base::Context& ctx, const std::string& baseURL) const;
  std::shared_ptr<base::HttpClient> client() const;
  base::HttpHeaders headers() const;
  // The normalised base address: Connect's, else the address as given,
  // normalised now.
  base::Result<std::string> address() const;
  // Text from outside (answer bodies, bridge messages, transport and JSON
  // errors) with every occurrence of the pairing key blotted out.
  std::string clean(std::string_view text) const;
  base::Error clean(const base::Error& err) const;
  // The allowance for the measured link, and that with the turns of
  // requests in a row without an answer.
  std::chrono::nanoseconds baseAllowanceLocked() const TAVIK_REQUIRES_SHARED(mu_);
  std::chrono::nanoseconds allowanceLocked() const TAVIK_REQUIRES_SHARED(mu_);
  void noteRoundTrip(std::chrono::nanoseconds elapsed) const;
  const base::Clock& clock() const;
  // At most kMaxErrorBodyBytes of an error answer's body, cleaned and trimmed.
  std::string errorBody(const base::HttpClientResponse& response) const;

  const std::string rawAddress_;
  const std::string key_;
  const Options options_;

  mutable base::SharedMutex mu_;  // guards the fields below
  std::string baseURL_ TAVIK_GUARDED_BY(mu_);  // set by Connect
  remotesim::Status status_ TAVIK_GUARDED_BY(mu_);
  uint64_t sequence_ TAVIK_GUARDED_BY(mu_) = 0;
  bool closed_ TAVIK_GUARDED_BY(mu_) = false;
  std::shared_ptr<base::HttpClient> http_ TAVIK_GUARDED_BY(mu_);  // null after Close
  int unanswered_ TAVIK_GUARDED_BY(mu_) = 0;  // telemetry requests in a row without an answer
  mutable std::deque<std::chrono::nanoseconds> roundTrips_ TAVIK_GUARDED_BY(mu_);  // newest last
};

// A new client for the bridge at address (trimmed, trailing "/" removed) with
// the pairing key (trimmed). Nothing is checked or sent until Connect.
std::unique_ptr<Connector> NewConnector(std::string_view address, std::string_view key, Options options = {});

struct ProbeResult {
  remotesim::Status status;  // zero on failure
  std::chrono::nanoseconds latency{0};
  std::optional<base::Error> error;
};

// One timed status request to a typed address with the key as given (an
// empty key is sent as an empty Bearer value). The address error comes back
// with zero status and latency.
ProbeResult Probe(const base::Context& ctx, std::string_view address, std::string_view key, Options options = {});

}  // namespace remotesim
