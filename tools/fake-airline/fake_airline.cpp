/*
 * Puts an HTTP server in front of a Service and lets scripted faults come between the two.
 * Requests enter Impl::serve, which sends control paths to control(), logs the rest, asks the
 * fault script for a step and then lets the service answer or spoils the answer. The public
 * methods forward to the same Impl, so a test in the process and one over HTTP see and change the
 * same state. Start has to succeed before requests can arrive. The log has its own mutex because
 * server threads and callers use it together.
 */
#include "fake-airline/fake_airline.h"

#include <atomic>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http_server.h"
#include "base/json.h"
#include "base/text.h"
#include "fake-airline/faults.h"
#include "fake-airline/service.h"

namespace fakeairline {

using base::HttpRequest;
using base::HttpResponse;
using Value = base::json::Value;

namespace {

// The closing "/" counts: "/__fake" alone is not a control path. normalBasePath refuses a base
// path that begins with "/__fake", so the API cannot lie behind this prefix.
constexpr std::string_view kControlPrefix = "/__fake/";

HttpResponse jsonText(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = "application/json";
  return r;
}

HttpResponse message(int status, std::string_view text) {
  Value v = Value::object();
  v["message"] = text;
  return jsonText(status, base::json::Dump(v));
}

// The base path without trailing "/", or an error for one that cannot be.
base::Result<std::string> normalBasePath(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  // "/" ends up empty, which is allowed and puts the API at the root of the host.
  if (path.empty()) return path;
  if (path.front() != '/') return base::Failf("base path {}: must start with \"/\"", base::Quote(path));
  for (char c : path) {
    // The cast keeps bytes from 0x80 up out of the test for blanks and controls; as a signed char
    // they would be negative and count as below a space.
    if (static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '#' || c == '%' || c == '\x7f') {
      return base::Failf("base path {}: may not hold blanks, controls, \"?\", \"#\" or \"%\"",
                         base::Quote(path));
    }
  }
  if (path.starts_with("/__fake")) return base::Fail("base path: \"/__fake\" is the control endpoints' own");
  for (const std::string& s : base::Split(path.substr(1), "/")) {
    if (s.empty() || s == "." || s == "..")
      return base::Failf("base path {}: empty or dot segment", base::Quote(path));
  }
  return path;
}

Value requestJSON(const RequestRecord& r) {
  Value headers = Value::array();
  for (const auto& h : r.headers) headers.push_back(Value::array({h.name, h.value}));
  Value v = Value::object();
  v["seq"] = r.seq;
  v["method"] = r.method;
  v["path"] = r.path;
  v["query"] = r.rawQuery;
  v["headers"] = std::move(headers);
  v["body_bytes"] = r.bodyBytes;
  v["status"] = r.status;
  v["fault"] = r.fault;
  v["received_at"] = r.receivedAt.FormatRFC3339();
  return v;
}

// The head of an answer as the wire carries it, for the answers a fault
// writes itself.
std::string rawHead(const HttpResponse& r, size_t contentLength) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, ReasonPhrase(r.status));
  bool typed = false;
  for (const auto& h : r.headers) {
    // These two are written at the end instead, since contentLength may promise more than is sent
    // and the connection is to close.
    if (base::EqualFoldASCII(h.name, "Content-Length") || base::EqualFoldASCII(h.name, "Connection"))
      continue;
    typed = typed || base::EqualFoldASCII(h.name, "Content-Type");
    head += fmt::format("{}: {}\r\n", h.name, h.value);
  }
  if (!typed && !r.contentType.empty()) head += fmt::format("Content-Type: {}\r\n", r.contentType);
  head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", contentLength);
  return head;
}

}  // namespace

// The state behind FakeAirline, shared by the server's threads and the callers. The order of the
// members matters: service is built from options and clock, so both must be declared before it.
struct FakeAirline::Impl {
  Options options;
  const base::Clock& clock;
  Service service;
  FaultScript faults;
  std::unique_ptr<base::HttpServer> server;
  std::atomic<int> port{0};
  std::optional<base::Error> configError;  // set when the options cannot work

  mutable std::mutex logMu;  // guards log and nextSeq
  std::deque<RequestRecord> log;
  uint64_t nextSeq = 1;

  Impl(Options o, const base::Clock& c) : options(std::move(o)), clock(c), service(options, clock) {}

  // The path below the base path, or below the public feed's root; nullopt
  // for a path outside both.
  std::optional<std::string> relativePath(std::string_view path, bool& publicFeed) const {
    // The feed is tested first because the default base path equals kPublicFeedRoot, and the feed
    // would otherwise pass for API paths. The result keeps "/public": "/api/nvacars/v1/public/x"
    // gives "/public/x".
    const std::string publicRoot = std::string(kPublicFeedRoot) + "/public";
    if (path == publicRoot || path.starts_with(publicRoot + "/")) {
      publicFeed = true;
      return std::string(path.substr(kPublicFeedRoot.size()));
    }
    publicFeed = false;
    const std::string& base = options.basePath;
    // The base must end where a segment ends, so "/api/v1" does not take "/api/v10/x". The base
    // path itself gives an empty string.
    if (path.starts_with(base) && (path.size() == base.size() || path[base.size()] == '/')) {
      return std::string(path.substr(base.size()));
    }
    return std::nullopt;
  }

  // Adds the record before the request is served and returns the number by which logEnd finds it
  // again. Until then its status is 0.
  uint64_t logStart(const HttpRequest& r) {
    RequestRecord rec;
    rec.method = r.method;
    rec.path = r.path;
    rec.rawQuery = r.rawQuery;
    rec.headers = r.headers;
    rec.bodyBytes = r.body.size();
    rec.receivedAt = clock.Now().UTC();
    std::lock_guard lock(logMu);
    // Numbering and appending under one lock keep the numbers in the log consecutive, which logEnd
    // relies on.
    rec.seq = nextSeq++;
    log.push_back(std::move(rec));
    while (log.size() > std::max<size_t>(options.requestLogLimit, 1)) log.pop_front();
    return log.back().seq;
  }

  // Finds a record by its distance from the oldest: with 5 at the front, number 7 is at index 2. A
  // record that was trimmed or cleared meanwhile is skipped. A second call for the same number
  // overwrites the first, which serve uses when a drop or truncation fails.
  void logEnd(uint64_t seq, int status, std::string fault) {
    std::lock_guard lock(logMu);
    if (log.empty() || seq < log.front().seq) return;
    const size_t i = static_cast<size_t>(seq - log.front().seq);
    if (i >= log.size()) return;
    log[i].status = status;
    log[i].fault = std::move(fault);
  }

  HttpResponse faultAnswer(const FaultStep& step) {
    HttpResponse r;
    r.status = step.status;
    r.headers = step.headers;
    r.contentType = step.contentType;
    if (step.body) {
      r.body = *step.body;
    } else {
      Value v = Value::object();
      v["message"] = ReasonPhrase(step.status);
      r.body = base::json::Dump(v);
    }
    return r;
  }

  HttpResponse serve(const HttpRequest& r) {
    // Control requests leave before the log and the fault script, so a fault cannot lock a test
    // out of clearing it.
    if (r.path.starts_with(kControlPrefix)) return control(r);
    bool publicFeed = false;
    const auto rel = relativePath(r.path, publicFeed);
    const uint64_t seq = logStart(r);
    if (!rel) {
      HttpResponse answer = message(404, "Not found.");
      logEnd(seq, answer.status, "");
      return answer;
    }
    // Only a path inside the API or the feed gets here, so a stray request does not use up a step.
    std::optional<FaultStep> step = faults.Take(r.method, *rel);
    if (!step) {
      HttpResponse answer = service.Handle(r, *rel, publicFeed);
      logEnd(seq, answer.status, "");
      return answer;
    }

    std::string what;
    if (step->delay.count() > 0) {
      what = fmt::format("delay {}ms", step->delay.count());
      if (!r.context.SleepFor(step->delay)) {
        // The client gave up; nobody reads what follows.
        logEnd(seq, 0, what + ", client gone");
        return message(503, "Client gone.");
      }
    }
    auto joined = [&](std::string_view more) {
      return what.empty() ? std::string(more) : what + ", " + std::string(more);
    };
    switch (step->action) {
      case FaultStep::Action::kServe: {
        HttpResponse answer = service.Handle(r, *rel, publicFeed);
        logEnd(seq, answer.status, what);
        return answer;
      }
      case FaultStep::Action::kRespond: {
        HttpResponse answer = faultAnswer(*step);
        logEnd(seq, answer.status, joined(fmt::format("status {}", step->status)));
        return answer;
      }
      case FaultStep::Action::kDrop: {
        // Logged before the connection closes, so a client that notices the close can already read
        // the finished record.
        logEnd(seq, 0, joined("drop"));
        if (!AbortConnection(r, port.load(), "")) {
          logEnd(seq, 500, joined("drop failed: connection not found"));
          return message(500, "The fault could not reach the connection.");
        }
        return message(500, "Dropped.");
      }
      case FaultStep::Action::kTruncate: {
        // The request is served (the service acts on it), but its answer
        // breaks off: a full-length head, part of the body, then the end of
        // the connection.
        HttpResponse answer = service.Handle(r, *rel, publicFeed);
        // An answer without a body cannot be cut short; it becomes one whose
        // promised body never comes.
        if (answer.body.empty()) answer.status = 200;
        const size_t full = answer.body.size();
        // An answer of 100 bytes is announced as 100 and by default cut at 50; a truncateAt of 500
        // is lowered to 99 so that something is still missing. An empty body is announced as 64
        // bytes and sends none.
        const size_t claimed = full == 0 ? 64 : full;
        size_t cut = step->truncateAt.value_or(full / 2);
        if (full > 0 && cut >= full) cut = full - 1;
        const std::string bytes = rawHead(answer, claimed) + answer.body.substr(0, std::min(cut, full));
        logEnd(seq, answer.status,
               joined(fmt::format("truncate at {} of {} bytes", std::min(cut, full), claimed)));
        if (!AbortConnection(r, port.load(), bytes)) {
          logEnd(seq, answer.status, joined("truncate failed: connection not found"));
          return answer;
        }
        return answer;
      }
    }
    return message(500, "Unknown fault.");
  }

  std::vector<RequestRecord> requests() const {
    std::lock_guard lock(logMu);
    return {log.begin(), log.end()};
  }

  // Compares the rest of the path with the known names. A known name with a method it does not
  // handle falls through to the 404 at the end.
  HttpResponse control(const HttpRequest& r) {
    const std::string_view what = std::string_view(r.path).substr(kControlPrefix.size());
    if (what == "state" && r.method == "GET") return jsonText(200, service.StateJSON());
    if (what == "requests" && r.method == "GET") {
      // Numbers start at 1, so 0 lists everything in the log; a caller passes the last number it
      // saw to get only later ones.
      uint64_t since = 0;
      if (auto v = r.QueryValue("since")) {
        try {
          since = std::stoull(std::string(*v));
        } catch (...) {
          return message(400, "since: want a request number");
        }
      }
      Value list = Value::array();
      for (const RequestRecord& rec : requests()) {
        if (rec.seq > since) list.push_back(requestJSON(rec));
      }
      return jsonText(200, base::json::Dump(list));
    }
    if (what == "faults") {
      if (r.method == "GET") return jsonText(200, faults.JSON());
      if (r.method == "DELETE") {
        faults.Clear();
        return message(200, "Fault scripts cleared.");
      }
      if (r.method == "POST") {
        // The whole text is parsed before the first rule is added, so a bad rule leaves the script
        // as it was.
        auto rules = ParseFaultRules(r.body);
        if (!rules) return message(400, rules.error().Text());
        const size_t n = rules->size();
        for (FaultRule& rule : *rules) faults.Add(std::move(rule));
        Value v = Value::object();
        v["added"] = n;
        return jsonText(200, base::json::Dump(v));
      }
    }
    if (what == "reset" && r.method == "POST") {
      reset();
      return message(200, "The airline is back as it started.");
    }
    if (what == "tokens") {
      if (r.method == "POST") {
        Value v = Value::object();
        v["token"] = service.IssueToken();
        return jsonText(200, base::json::Dump(v));
      }
      if (r.method == "DELETE") {
        service.RevokeTokens();
        return message(200, "Every token was revoked.");
      }
    }
    if (what == "release" && r.method == "GET") {
      const ReleaseInfo info = service.Release();
      Value v = Value::object();
      v["version"] = info.version;
      v["package_name"] = info.packageName;
      v["sha256"] = info.sha256;
      v["size_bytes"] = info.sizeBytes;
      return jsonText(200, base::json::Dump(v));
    }
    return message(404, "No such control endpoint.");
  }

  // nextSeq is not set back: a request still in progress then finds no record of its number in
  // logEnd, instead of completing a newer one.
  void reset() {
    service.Reset();
    faults.Clear();
    std::lock_guard lock(logMu);
    log.clear();
  }
};

// A constructor cannot return an error, so a bad base path is stored and Start reports it. The
// clock is picked before options is moved away.
FakeAirline::FakeAirline(Options options) {
  const base::Clock& clock = options.clock != nullptr ? *options.clock : base::SystemClock();
  auto basePath = normalBasePath(options.basePath);
  if (basePath) options.basePath = *basePath;
  impl_ = std::make_unique<Impl>(std::move(options), clock);
  if (!basePath) impl_->configError = basePath.error();
}

// The server's handler holds a plain pointer to the Impl, so the server is stopped before impl_ is
// destroyed.
FakeAirline::~FakeAirline() { Stop(std::chrono::milliseconds(0)); }

// impl_->server is set only at the end, so a failed start does not count as started. Stop leaves
// it set, so a stopped service cannot be started a second time.
base::Status FakeAirline::Start() {
  if (impl_->server) return base::Fail("fake airline: already started");
  if (impl_->configError) return base::Fail(*impl_->configError);
  if (impl_->options.port < 0 || impl_->options.port > 65535) {
    return base::Failf("port {}: want 0 to 65535", impl_->options.port);
  }
  TAVIK_RETURN_IF_ERROR(impl_->service.Init());

  base::HttpServerOptions so;
  so.bindAddress = impl_->options.bindAddress;
  so.port = impl_->options.port;
  so.workers = std::max<size_t>(impl_->options.workers, 2);
  auto server = std::make_unique<base::HttpServer>(so);
  Impl* impl = impl_.get();
  server->SetFallback([impl](const HttpRequest& r) { return impl->serve(r); });
  TAVIK_RETURN_IF_ERROR(server->Start());
  // With port 0 the number is known only after the server has started. Origin reads it, so it is
  // stored before SetOrigin.
  impl_->port.store(server->Port());
  // Nobody knows the port before Start returns, so no request can miss this.
  impl_->service.SetOrigin(Origin());
  impl_->server = std::move(server);
  return base::Ok();
}

void FakeAirline::Stop(std::chrono::milliseconds grace) {
  if (impl_ && impl_->server) impl_->server->Stop(grace);
}

int FakeAirline::Port() const { return impl_->port.load(); }

std::string FakeAirline::Origin() const {
  const std::string& host = impl_->options.bindAddress;
  if (host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", host, Port());
  return fmt::format("http://{}:{}", host, Port());
}

std::string FakeAirline::BaseURL() const { return Origin() + impl_->options.basePath; }

std::vector<SessionRecord> FakeAirline::Sessions() const { return impl_->service.Sessions(); }

std::optional<SessionRecord> FakeAirline::FindSession(std::string_view uuid) const {
  return impl_->service.FindSession(uuid);
}

std::vector<std::string> FakeAirline::PresenceReports() const { return impl_->service.PresenceReports(); }

std::vector<RequestRecord> FakeAirline::Requests() const { return impl_->requests(); }

// Resolves paths as serve does, so the route is written as for a fault rule, and a path outside
// both roots is left out. It works on a copy of the log, so the records can be moved out.
std::vector<RequestRecord> FakeAirline::RequestsTo(std::string_view method, std::string_view route) const {
  std::vector<RequestRecord> out;
  for (RequestRecord& r : impl_->requests()) {
    bool publicFeed = false;
    const auto rel = impl_->relativePath(r.path, publicFeed);
    const bool methodOK = method.empty() || method == "*" || base::EqualFoldASCII(method, r.method);
    if (rel && methodOK && RouteMatches(route, *rel)) out.push_back(std::move(r));
  }
  return out;
}

std::string FakeAirline::StateJSON() const { return impl_->service.StateJSON(); }

void FakeAirline::AddFault(FaultRule rule) { impl_->faults.Add(std::move(rule)); }

base::Status FakeAirline::AddFaultsJSON(std::string_view json) {
  TAVIK_ASSIGN_OR_RETURN(auto rules, ParseFaultRules(json));
  for (FaultRule& rule : rules) impl_->faults.Add(std::move(rule));
  return base::Ok();
}

void FakeAirline::ClearFaults() { impl_->faults.Clear(); }

std::string FakeAirline::IssueToken() { return impl_->service.IssueToken(); }

void FakeAirline::RevokeTokens() { impl_->service.RevokeTokens(); }

base::Status FakeAirline::SetRelease(ReleaseOptions release) {
  return impl_->service.SetRelease(std::move(release));
}

ReleaseInfo FakeAirline::Release() const { return impl_->service.Release(); }

void FakeAirline::Reset() { impl_->reset(); }

}  // namespace fakeairline
