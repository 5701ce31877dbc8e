/*
 * Runs an HTTP server on loopback and passes its requests to serve, which records each one,
 * applies the answers a test has set, checks the key and picks the route. Test threads and request
 * handlers share the state under one mutex. Publish and SetStatus raise a change counter and
 * signal a condition variable, and that ends the wait of a telemetry poll. Methods that lock must
 * not be called with the mutex already held, so serve lets go of it before it calls the route
 * methods.
 */
#include "fakes/bridge/fake_bridge.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/text.h"

namespace fakes {
namespace {

constexpr std::string_view kRealm = "Norvane ACARS Simulator Bridge";

base::HttpResponse jsonAnswer(int status, const nlohmann::ordered_json& body) {
  base::HttpResponse r;
  r.status = status;
  r.contentType = "application/json";
  r.headers.Set("Cache-Control", "no-store");
  r.body = body.dump() + "\n";
  return r;
}

// Takes no lock itself: the caller passes a copy from State(), or state_ while holding mu_.
nlohmann::ordered_json statusJSON(const FakeBridgeState& s, const FakeBridgeOptions& o) {
  return {{"protocol", 1},
          {"bridge_version", o.version},
          {"hostname", o.hostname},
          {"connected", s.connected},
          {"simulator", s.simulator},
          {"simulator_kind", s.simulatorKind},
          {"sequence", s.sequence},
          {"last_telemetry", s.lastTelemetry.FormatRFC3339()},
          {"message", s.message}};
}

// "after": a decimal count; missing or not a number is 0, beyond 64 bits
// the largest value.
uint64_t parseAfter(std::optional<std::string_view> v) {
  if (!v || v->empty()) return 0;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  // The end check refuses trailing characters, so "12x" gives 0 and not 12.
  if (ec != std::errc() || end != v->data() + v->size()) return 0;
  return n;
}

// "wait_ms": clamped to 0..2200; missing or not a number is 0.
int64_t parseWait(std::optional<std::string_view> v) {
  if (!v || v->empty()) return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // On overflow from_chars leaves n at 0, so the sign decides which end of the range applies: a
  // minus and twenty nines give 0, twenty nines alone give 2200.
  if (ec == std::errc::result_out_of_range) return (*v)[0] == '-' ? 0 : 2200;
  if (ec != std::errc() || end != v->data() + v->size()) return 0;
  return std::clamp<int64_t>(n, 0, 2200);
}

}  // namespace

// key_ copies from options_, not from the moved-from parameter; this relies on options_ being
// declared before key_.
FakeBridge::FakeBridge(FakeBridgeOptions options) : options_(std::move(options)), key_(options_.key) {}

std::string FakeBridge::Key() const {
  std::lock_guard lock(mu_);
  return key_;
}

void FakeBridge::SetKey(std::string key) {
  std::lock_guard lock(mu_);
  key_ = std::move(key);
}

FakeBridge::~FakeBridge() {
  // The handler uses this object through a raw pointer, so the server is stopped here, before the
  // mutex and the maps are destroyed. server_ is declared ahead of them and would otherwise go
  // after them.
  if (server_) server_->Stop(std::chrono::milliseconds(200));
}

base::Result<std::unique_ptr<FakeBridge>> FakeBridge::Start(FakeBridgeOptions options) {
  std::unique_ptr<FakeBridge> bridge(new FakeBridge(std::move(options)));
  base::HttpServerOptions so;
  so.bindAddress = "127.0.0.1";
  so.port = bridge->options_.port;
  so.headerReadTimeout = std::chrono::seconds(5);
  so.idleTimeout = std::chrono::seconds(15);
  so.readTimeout = std::chrono::milliseconds(0);
  so.writeTimeout = std::chrono::milliseconds(0);
  so.workers = 16;
  bridge->server_ = std::make_unique<base::HttpServer>(so);
  // The pointer stays valid after the return, since moving the unique_ptr does not move the
  // object.
  FakeBridge* self = bridge.get();
  bridge->server_->SetFallback([self](const base::HttpRequest& r) { return self->serve(r); });
  TAVIK_RETURN_IF_ERROR(bridge->server_->Start());
  return bridge;
}

std::string FakeBridge::URL() const { return "http://" + server_->Address(); }
int FakeBridge::Port() const { return server_->Port(); }

void FakeBridge::Publish(const flight::Telemetry& sample, std::string_view kind, std::string_view simulator) {
  std::lock_guard lock(mu_);
  latest_ = sample;
  state_.connected = true;
  state_.simulatorKind = kind;
  state_.simulator = simulator;
  state_.sequence++;
  // A sample without a timestamp gets the current time here only; latest_ keeps its zero
  // timestamp.
  state_.lastTelemetry = sample.Timestamp.IsZero() ? base::Now() : sample.Timestamp;
  state_.message = "Simulator connected";
  changes_++;
  changed_.notify_all();
}

void FakeBridge::SetStatus(bool connected, std::string_view kind, std::string_view simulator,
                           std::string_view message) {
  std::lock_guard lock(mu_);
  state_.connected = connected;
  state_.simulatorKind = kind;
  state_.simulator = simulator;
  state_.message = message;
  // Polls watch changes_ and not the sequence, which stays the same here. A woken poll can
  // therefore answer with a sequence its client already has.
  changes_++;
  changed_.notify_all();
}

FakeBridgeState FakeBridge::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void FakeBridge::SetPauseOutcome(PauseOutcome outcome, std::string failure) {
  std::lock_guard lock(mu_);
  pauseOutcome_ = outcome;
  pauseFailure_ = std::move(failure);
}

std::vector<bool> FakeBridge::PauseWishes() const {
  std::lock_guard lock(mu_);
  return pauseWishes_;
}

void FakeBridge::SetRefuseClients(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_ = refuse;
}

void FakeBridge::SetOverride(const std::string& path, base::HttpResponse response) {
  std::lock_guard lock(mu_);
  overrides_[path] = std::move(response);
}

void FakeBridge::SetOverrideTurns(const std::string& path, std::vector<base::HttpResponse> responses) {
  std::lock_guard lock(mu_);
  // serve looks at overrides_ first, so an override left in place would hide the turns.
  overrides_.erase(path);
  turns_[path] = Turns{std::move(responses), 0};
}

void FakeBridge::ClearOverrides() {
  std::lock_guard lock(mu_);
  overrides_.clear();
  turns_.clear();
}

std::vector<RecordedRequest> FakeBridge::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Counts by path alone, so refused, unauthorized and overridden requests are included.
size_t FakeBridge::TelemetryRequests() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                           [](const RecordedRequest& r) { return r.path == "/v1/telemetry"; }));
}

// The "Bearer " prefix is optional and case-sensitive; a bare key passes too. An empty value is
// refused even when the key is empty. Calls Key(), which locks mu_, so the caller must not hold
// it.
bool FakeBridge::authorized(const base::HttpRequest& request) const {
  const std::string header = request.headers.Value("Authorization");
  const std::string key = Key();
  std::string_view value = header;
  if (value.size() >= 7 && value.substr(0, 7) == "Bearer ") value.remove_prefix(7);
  value = base::TrimSpace(value);
  if (value.empty() || value.size() != key.size()) return false;
  unsigned char diff = 0;
  // Collects the differing bits of all bytes without stopping early; diff stays 0 only when every
  // byte matches.
  for (size_t i = 0; i < value.size(); ++i) diff |= static_cast<unsigned char>(value[i] ^ key[i]);
  return diff == 0;
}

base::HttpResponse FakeBridge::serve(const base::HttpRequest& request) {
  {
    std::lock_guard lock(mu_);
    // Recorded before any answer is chosen, so Requests() also shows those that are refused or
    // overridden.
    requests_.push_back({request.method, request.path, request.rawQuery, request.headers, request.body});
    if (auto it = overrides_.find(request.path); it != overrides_.end()) return it->second;
    if (auto it = turns_.find(request.path); it != turns_.end() && !it->second.responses.empty()) {
      Turns& t = it->second;
      // next only grows and the remainder picks the answer: with two responses the indexes run 0,
      // 1, 0, 1. An empty list never gets here and falls through to the normal handling.
      return t.responses[t.next++ % t.responses.size()];
    }
    if (refuse_) {
      return base::HttpResponse::PlainError(
          403, "Norvane ACARS Simulator Bridge accepts private/local network clients only");
    }
  }
  // Only "/" is served without a key. An unknown path needs one before it gets the same page, and
  // a wrong method without a key gives 401, not 405.
  if (request.path != "/" && !authorized(request)) {
    base::HttpResponse r = base::HttpResponse::PlainError(401, "pairing key required");
    r.headers.Set("WWW-Authenticate", "Bearer realm=\"" + std::string(kRealm) + "\"");
    return r;
  }
  const bool known = request.path == "/v1/status" || request.path == "/v1/telemetry" ||
                     request.path == "/v1/control/pause";
  if (known) {
    const char* want = request.path == "/v1/control/pause" ? "POST" : "GET";
    if (request.method != want) return base::HttpResponse::PlainError(405, "method not allowed");
  }
  if (request.path == "/v1/status") return jsonAnswer(200, statusJSON(State(), options_));
  if (request.path == "/v1/telemetry") return telemetry(request);
  if (request.path == "/v1/control/pause") return pause(request);
  return root();
}

base::HttpResponse FakeBridge::telemetry(const base::HttpRequest& request) {
  const uint64_t after = parseAfter(request.QueryValue("after"));
  const int64_t waitMs = parseWait(request.QueryValue("wait_ms"));

  std::unique_lock lock(mu_);
  // Waits only when the client already has the newest sample: at sequence 5, after=4 is answered
  // at once, while after=5 or more waits.
  if (after >= state_.sequence && waitMs > 0) {
    // Read under the same lock as the test above, so no change can slip in between unnoticed.
    const uint64_t seen = changes_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // mu_ stays held from here until wait_for releases it, so a test that sees the new count and
    // then publishes is sure to reach this poll.
    ++pollsWaited_;
    pollWaits_.notify_all();
    // Short slices, so a client that gives up is noticed soon.
    while (changes_ == seen && std::chrono::steady_clock::now() < until) {
      if (request.context.Done()) return base::HttpResponse::PlainError(499, "client gone");
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  // Also reached when the wait runs out, so a 200 may repeat the old sample. Connected through
  // SetStatus before any publish still means 503, as the sequence is 0.
  if (state_.connected && state_.sequence > 0) {
    nlohmann::ordered_json sample;
    to_json(sample, latest_);
    return jsonAnswer(200, {{"protocol", 1},
                            {"sequence", state_.sequence},
                            {"telemetry", sample},
                            {"status", statusJSON(state_, options_)}});
  }
  return jsonAnswer(503, statusJSON(state_, options_));
}

size_t FakeBridge::PollsWaited() const {
  std::lock_guard lock(mu_);
  return pollsWaited_;
}

// n counts from the start of the bridge, not from this call; if that many polls have already
// waited, it returns true at once.
bool FakeBridge::AwaitPollsWaited(size_t n, std::chrono::nanoseconds bound) const {
  std::unique_lock lock(mu_);
  return pollWaits_.wait_for(lock, bound, [&] { return pollsWaited_ >= n; });
}

base::HttpResponse FakeBridge::pause(const base::HttpRequest& request) {
  // With exceptions switched off, malformed JSON gives a discarded value, which fails the
  // is_object test below.
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (request.body.size() > 4096 || !body.is_object() || !body.contains("paused") || !body["paused"].is_boolean()) {
    return base::HttpResponse::PlainError(400, "invalid pause request");
  }
  const bool wish = body["paused"].get<bool>();
  std::lock_guard lock(mu_);
  switch (pauseOutcome_) {
    case PauseOutcome::kUnsupported:
      return base::HttpResponse::PlainError(503, "connected simulator does not support pause control");
    case PauseOutcome::kFail:
      return base::HttpResponse::PlainError(502, pauseFailure_);
    case PauseOutcome::kNoRoute:
      return base::HttpResponse::PlainError(404, "404 page not found");
    case PauseOutcome::kApply:
      break;
  }
  // Only kApply gets here, so failed wishes are not kept. state_ is untouched and no waiting poll
  // wakes.
  pauseWishes_.push_back(wish);
  return jsonAnswer(200, {{"ok", true}, {"paused", wish}});
}

base::HttpResponse FakeBridge::root() const {
  // Works on a copy, so the text is built without the lock; options_ is const and needs none.
  const FakeBridgeState s = State();
  base::HttpResponse r;
  r.status = 200;
  r.contentType = "text/plain; charset=utf-8";
  r.body = "Norvane ACARS Simulator Bridge " + options_.version + "\nProtocol: 1\nHost: " + options_.hostname +
           "\nSimulator: " + s.simulator + "\nConnected: " + (s.connected ? "true" : "false") +
           "\n\nConfigure the Norvane ACARS network PC with this simulator PC's private LAN address and the "
           "pairing key shown in the bridge window.\n";
  return r;
}

}  // namespace fakes
