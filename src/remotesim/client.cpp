#include "remotesim/client.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace remotesim {
namespace {

constexpr std::string_view kBridgeName = "Norvane ACARS Simulator Bridge";
// Stands in for the pairing key wherever outside text repeated it.
constexpr std::string_view kKeyBlot = "[pairing key]";
constexpr std::string_view kNoSampleYet = "the simulator on the bridge computer has sent no sample yet";

base::HttpClientOptions httpOptions(const Options& o) {
  base::HttpClientOptions h;
  h.timeout = o.requestTimeout;
  h.userAgent = std::string(kUserAgent);
  h.maxResponseBodyBytes = kMaxAnswerBytes;
  // Following a redirect could carry the key to whoever the answer names.
  h.redirects = base::RedirectPolicy::None();
  // A new client is made per connection attempt; one kept connection is all
  // it ever uses.
  h.maxIdleHandles = 1;
  return h;
}

base::HttpCallOptions callOptions() {
  base::HttpCallOptions c;
  // Bodies beyond the cap are cut there and the rest never read, so an
  // oversized error answer still gives its own status text.
  c.truncateAtCap = true;
  // Only the start of an error answer is ever quoted. Read well past the
  // quoted part so that a pairing key repeated across the cut is still whole
  // when it is blotted out.
  c.maxErrorBodyBytes = kMaxErrorBodyBytes * 8;
  return c;
}

// A request that got no answer: what was asked for, then the transport's
// own error. An answer that began and then broke off (a bridge that drips
// or stops mid-answer) came from a bridge that is there: it is no
// unreachable one.
base::Error unanswered(std::string prefix, base::Error cause) {
  if (cause.As<base::ResponseBodyError>() != nullptr) {
    return base::Error::Wrap("simulator bridge answer broke off", std::move(cause));
  }
  return base::Error::WithKind(base::Error::Wrap(std::move(prefix), std::move(cause)), kBridgeUnreachable);
}

// An answer and the client whose connection brought it.
struct Answered {
  base::HttpClientResponse response;
  std::shared_ptr<base::HttpClient> http;
};

// The same request on new connections while none is answered: the first
// runs until limit, then one more starts every life / attempts, each running
// for life (at most until limit). The first answer wins and the others are
// cancelled. A link that comes back is found by the next request that
// starts, not only after those stuck in the loss have timed out, and the
// first request still gives a link slower than measured its whole limit.
// Without an answer, the last error.
base::Result<Answered> raceNewConnections(const base::Context& ctx, const base::HttpClientRequest& request,
                                          base::HttpCallOptions call, std::chrono::nanoseconds limit,
                                          std::chrono::nanoseconds life, int attempts,
                                          const std::function<std::shared_ptr<base::HttpClient>()>& newClient) {
  const base::Context race = base::Context::WithTimeout(ctx, limit);
  // Ended by the first answer.
  const base::Context open = base::Context::WithCancel(race);
  const std::chrono::nanoseconds stagger = life / attempts;
  std::mutex mu;  // guards answer and failure
  std::optional<Answered> answer;
  std::optional<base::Error> failure;
  {
    std::vector<std::jthread> requests;
    for (std::chrono::nanoseconds at{0}; at < limit; at += stagger) {
      if (at > std::chrono::nanoseconds::zero() && open.WaitFor(stagger)) break;
      const std::chrono::nanoseconds timeout =
          at == std::chrono::nanoseconds::zero() ? limit : std::min(life, limit - at);
      std::shared_ptr<base::HttpClient> http = newClient();
      requests.emplace_back([&, http, timeout, call]() mutable {
        call.timeout = timeout;
        base::Result<base::HttpClientResponse> r = http->Do(base::Context::WithTimeout(open, timeout), request, call);
        std::lock_guard lock(mu);
        if (answer) return;
        if (r) {
          answer.emplace(Answered{std::move(*r), http});
          open.Cancel();
        } else {
          failure = r.error();
        }
      });
    }
  }  // joined: the race is over
  if (answer) return std::move(*answer);
  return base::Fail(failure.value_or(race.Err().value_or(base::kCanceled)));
}

base::Error tooLarge() {
  return base::Error::New(fmt::format("simulator bridge answer is larger than {} bytes", kMaxAnswerBytes));
}

}  // namespace

const base::Error kBridgeUnreachable = base::Error::Sentinel("simulator bridge did not answer");
const base::Error kPairingKeyRejected = base::Error::Sentinel("simulator bridge pairing key was rejected");
const base::Error kSimulatorNotSending = base::Error::Sentinel("simulator on the bridge computer is not sending");

Connector::Connector(std::string address, std::string key, Options options)
    : rawAddress_(std::move(address)),
      key_(std::move(key)),
      options_(options),
      http_(std::make_shared<base::HttpClient>(httpOptions(options_))) {}

std::unique_ptr<Connector> NewConnector(std::string_view address, std::string_view key, Options options) {
  std::string_view a = base::TrimSpace(address);
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  return std::make_unique<Connector>(std::string(a), std::string(base::TrimSpace(key)), options);
}

std::string Connector::Name() const {
  base::SharedLock lock(mu_);
  if (base::TrimSpace(status_.Simulator).empty()) return std::string(kBridgeName);
  return "Network • " + status_.Simulator;
}

sim::Kind Connector::Kind() const {
  base::SharedLock lock(mu_);
  return status_.SimulatorKind;
}

remotesim::Status Connector::Status() const {
  base::SharedLock lock(mu_);
  return status_;
}

uint64_t Connector::Sequence() const {
  base::SharedLock lock(mu_);
  return sequence_;
}

std::shared_ptr<base::HttpClient> Connector::client() const {
  {
    base::SharedLock lock(mu_);
    if (http_) return http_;
  }
  // Closed: a request of its own (a pause request may still be sent).
  return std::make_shared<base::HttpClient>(httpOptions(options_));
}

base::HttpHeaders Connector::headers() const {
  return base::HttpHeaders{{"Authorization", std::string(kBearerPrefix) + key_},
                           {"User-Agent", std::string(kUserAgent)}};
}

base::Result<std::string> Connector::address() const {
  {
    base::SharedLock lock(mu_);
    if (!baseURL_.empty()) return baseURL_;
  }
  return NormalizeAddress(rawAddress_);
}

std::string Connector::clean(std::string_view text) const {
  std::string out(text);
  if (key_.empty()) return out;
  for (size_t at = out.find(key_); at != std::string::npos; at = out.find(key_, at + kKeyBlot.size())) {
    out.replace(at, key_.size(), kKeyBlot);
  }
  return out;
}

base::Error Connector::clean(const base::Error& err) const {
  std::string text = err.Text();
  if (key_.empty() || text.find(key_) == std::string::npos) return err;
  // A fresh error, not a wrapper: the original text stays reachable through
  // a wrapper's causes. Only the identities callers test for are kept.
  std::string cleaned = clean(text);
  for (const base::Error* identity : {&base::kCanceled, &base::kDeadlineExceeded, &base::kHttpRequestInvalid}) {
    if (base::Is(err, *identity)) return base::Error::WithCause(std::move(cleaned), *identity);
  }
  return base::Error::New(std::move(cleaned));
}

std::string Connector::errorBody(const base::HttpClientResponse& response) const {
  const std::string cleaned = clean(response.body);
  return std::string(base::TrimSpace(base::TruncateUTF8(cleaned, kMaxErrorBodyBytes)));
}

base::Result<remotesim::Status> Connector::fetchStatus(const base::Context& ctx, const std::string& baseURL) const {
  base::HttpClientRequest request{.method = "GET", .url = baseURL + std::string(kStatusPath), .headers = headers()};
  const auto start = clock().SteadyNow();
  base::Result<base::HttpClientResponse> response = client()->Do(ctx, request, callOptions());
  if (response) noteRoundTrip(clock().SteadyNow() - start);
  if (!response) {
    if (base::Is(response.error(), base::kHttpRequestInvalid)) return base::Fail(clean(response.error()));
    return base::Fail(unanswered("network simulator bridge", clean(response.error())));
  }
  switch (response->status) {
    case 401:
      return base::Fail(kPairingKeyRejected);
    case 403:
      return base::Fail("simulator bridge only accepts private/local network clients");
    case 200: {
      if (response->truncated) return base::Fail(tooLarge());
      base::Result<remotesim::Status> status = base::json::Decode<remotesim::Status>(response->body);
      if (!status) return base::Fail(clean(status.error()));
      return status;
    }
    default:
      return base::Failf("simulator bridge HTTP {}: {}", response->status, errorBody(*response));
  }
}

base::Status Connector::Connect(const base::Context& ctx) {
  TAVIK_ASSIGN_OR_RETURN(std::string baseURL, NormalizeAddress(rawAddress_));
  if (key_.empty()) return base::Fail("enter the simulator bridge pairing key");
  {
    base::UniqueLock lock(mu_);
    baseURL_ = baseURL;
    closed_ = false;
    if (!http_) http_ = std::make_shared<base::HttpClient>(httpOptions(options_));
  }
  TAVIK_ASSIGN_OR_RETURN(remotesim::Status status, fetchStatus(ctx, baseURL));
  if (status.Protocol != kProtocolVersion) {
    return base::Failf("bridge protocol {} is not compatible with ACARS protocol {}", status.Protocol,
                       kProtocolVersion);
  }
  {
    base::UniqueLock lock(mu_);
    status_ = status;
    sequence_ = status.Sequence;
  }
  // Connected only with a sample to show for it: a bridge may call a
  // simulator connected that has sent nothing yet.
  if (status.Connected && status.Sequence > 0) return base::Ok();
  std::string message = status.Connected ? std::string(kNoSampleYet) : clean(base::TrimSpace(status.Message));
  if (message.empty()) message = "simulator is not connected to the bridge yet";
  return base::Fail(base::Error::WithCause(std::move(message), kSimulatorNotSending));
}

const base::Clock& Connector::clock() const {
  return options_.clock != nullptr ? *options_.clock : base::SystemClock();
}

void Connector::noteRoundTrip(std::chrono::nanoseconds elapsed) const {
  base::UniqueLock lock(mu_);
  roundTrips_.push_back(elapsed);
  while (roundTrips_.size() > kRoundTripWindow) roundTrips_.pop_front();
}

std::optional<std::chrono::nanoseconds> Connector::RoundTrip() const {
  base::SharedLock lock(mu_);
  if (roundTrips_.empty()) return std::nullopt;
  return *std::min_element(roundTrips_.begin(), roundTrips_.end());
}

std::chrono::nanoseconds Connector::baseAllowanceLocked() const {
  std::chrono::nanoseconds allowance = kMinReadAllowance;
  if (!roundTrips_.empty()) {
    const auto roundTrip = *std::min_element(roundTrips_.begin(), roundTrips_.end());
    allowance = std::max(allowance, 2 * roundTrip + kReadAllowanceMargin);
  }
  return std::min(allowance, options_.requestTimeout);
}

std::chrono::nanoseconds Connector::allowanceLocked() const {
  std::chrono::nanoseconds allowance = baseAllowanceLocked();
  // A link that grew slower than measured would never be answered in time
  // again: every second and third request in a row without an answer is
  // given twice and four times as long. The others keep the measured time,
  // so that after a long loss the link's return is still noticed quickly.
  if (unanswered_ > 0) allowance *= 1 << ((unanswered_ - 1) % kReadAllowanceSteps);
  return std::min(allowance, options_.requestTimeout);
}

std::chrono::nanoseconds Connector::ReadTimeout() const {
  base::SharedLock lock(mu_);
  const std::chrono::nanoseconds wait = unanswered_ > 0 ? std::chrono::nanoseconds::zero() : options_.telemetryWait;
  return wait + allowanceLocked();
}

base::Result<flight::Telemetry> Connector::Read(const base::Context& ctx) {
  std::shared_ptr<base::HttpClient> http;
  uint64_t after = 0;
  bool suspect = false;
  std::chrono::nanoseconds wait = options_.telemetryWait;
  std::chrono::nanoseconds allowance{};
  std::chrono::nanoseconds measured{};
  {
    base::SharedLock lock(mu_);
    if (closed_) return base::Fail("simulator bridge connector closed");
    http = http_;
    after = sequence_;
    allowance = allowanceLocked();
    measured = baseAllowanceLocked();
    // The last request got no answer: its connection may be stuck in a loss
    // that a new one would already have got past, and a long poll would
    // hide for its whole wait that the link is back.
    suspect = unanswered_ > 0;
  }
  if (suspect) wait = std::chrono::nanoseconds::zero();
  const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wait);
  TAVIK_ASSIGN_OR_RETURN(std::string baseURL, address());
  base::HttpClientRequest request{
      .method = "GET",
      .url = fmt::format("{}{}?after={}&wait_ms={}", baseURL, kTelemetryPath, after, waitMs.count()),
      .headers = headers()};
  base::HttpCallOptions call = callOptions();
  call.timeout = waitMs + allowance;
  const auto start = clock().SteadyNow();
  base::Result<base::HttpClientResponse> response = base::Fail(base::kCanceled);
  if (suspect) {
    base::Result<Answered> answered =
        raceNewConnections(ctx, request, call, allowance, measured, kSuspectRequests,
                           [this] { return std::make_shared<base::HttpClient>(httpOptions(options_)); });
    if (answered) {
      response = std::move(answered->response);
      // The connection that answered carries the polls from here on.
      base::UniqueLock lock(mu_);
      if (!closed_) http_ = std::move(answered->http);
    } else {
      response = base::Fail(std::move(answered.error()));
    }
  } else {
    response = http->Do(ctx, request, call);
  }
  const auto elapsed = clock().SteadyNow() - start;
  {
    base::UniqueLock lock(mu_);
    if (response) {
      unanswered_ = 0;
    } else if (!ctx.Done() && !base::Is(response.error(), base::kHttpRequestInvalid)) {
      // The request's own limit passed, or the link broke: not the caller
      // giving up.
      ++unanswered_;
    }
  }
  if (!response) {
    if (base::Is(response.error(), base::kHttpRequestInvalid)) return base::Fail(clean(response.error()));
    return base::Fail(unanswered("network simulator telemetry", clean(response.error())));
  }
  // Only an answer that did not wait for news measures the link.
  const bool waited = waitMs.count() > 0 && response->status == 200;
  if (!waited) noteRoundTrip(elapsed);
  switch (response->status) {
    case 200:
      break;
    case 401:
      return base::Fail(kPairingKeyRejected);
    case 503: {
      // The bridge is up but has nothing to give; its own words say why.
      base::Result<remotesim::Status> status = base::json::Decode<remotesim::Status>(response->body);
      if (!response->truncated && status && !status->Message.empty()) {
        return base::Fail(base::Error::WithCause(clean(status->Message), kSimulatorNotSending));
      }
      return base::Fail(base::Error::WithCause("simulator bridge has no telemetry yet", kSimulatorNotSending));
    }
    default:
      return base::Failf("simulator bridge telemetry HTTP {}", response->status);
  }
  if (response->truncated) return base::Fail(tooLarge());
  base::Result<TelemetryEnvelope> envelope = base::json::Decode<TelemetryEnvelope>(response->body);
  if (!envelope) return base::Fail(clean(envelope.error()));
  if (envelope->Protocol != kProtocolVersion) return base::Fail("simulator bridge protocol changed during flight");
  if (waited && envelope->Sequence > after) noteRoundTrip(elapsed);
  {
    base::UniqueLock lock(mu_);
    sequence_ = envelope->Sequence;
    status_ = envelope->Status;
  }
  if (!envelope->Status.Connected) {
    return base::Fail(base::Error::WithCause("simulator disconnected from network bridge", kSimulatorNotSending));
  }
  return std::move(envelope->Telemetry);
}

base::Status Connector::SetPaused(const base::Context& ctx, bool paused) {
  TAVIK_ASSIGN_OR_RETURN(std::string baseURL, address());
  base::HttpHeaders h = headers();
  h.Add("Content-Type", "application/json");
  base::HttpClientRequest request{.method = "POST",
                                  .url = baseURL + std::string(kPausePath),
                                  .headers = std::move(h),
                                  .body = base::json::Dump(base::json::Value(PauseRequest{paused}))};
  base::Result<base::HttpClientResponse> response = client()->Do(ctx, request, callOptions());
  if (!response) {
    if (base::Is(response.error(), base::kHttpRequestInvalid)) return base::Fail(clean(response.error()));
    return base::Fail(unanswered("network simulator pause control", clean(response.error())));
  }
  switch (response->status) {
    case 200:
      return base::Ok();
    case 401:
      return base::Fail(kPairingKeyRejected);
    case 404:
      return base::Fail(
          "simulator bridge is too old for Pause at Top of Descent; update the bridge to beta.35 or newer");
    default:
      return base::Failf("simulator bridge pause HTTP {}: {}", response->status, errorBody(*response));
  }
}

base::Status Connector::Close() {
  std::shared_ptr<base::HttpClient> dropped;
  {
    base::UniqueLock lock(mu_);
    closed_ = true;
    dropped = std::exchange(http_, nullptr);
  }
  // The kept-alive connection closes as the client goes (after any request
  // still running on it).
  return base::Ok();
}

ProbeResult Probe(const base::Context& ctx, std::string_view address, std::string_view key, Options options) {
  std::unique_ptr<Connector> c = NewConnector(address, key, options);
  base::Result<std::string> baseURL = NormalizeAddress(c->rawAddress_);
  ProbeResult out;
  if (!baseURL) {
    out.error = baseURL.error();
    return out;
  }
  const base::Clock& clock = options.clock != nullptr ? *options.clock : base::SystemClock();
  const auto start = clock.SteadyNow();
  base::Result<remotesim::Status> status = c->fetchStatus(ctx, *baseURL);
  out.latency = clock.SteadyNow() - start;
  if (status) {
    out.status = std::move(*status);
  } else {
    out.error = status.error();
  }
  return out;
}

}  // namespace remotesim
