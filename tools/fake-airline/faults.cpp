/*
 * Decides which requests meet a scripted fault, and breaks connections for the faults that need
 * it. Rules arrive as FaultRule values or as JSON that is checked before any rule is returned.
 * FaultScript keeps them in the order they were added, and Take hands out one step per matching
 * request, moving counters that Add, Clear and JSON guard with the same mutex. Take only names the
 * fault; acting on it is up to the caller, who can end a connection early with AbortConnection.
 */
#include "fake-airline/faults.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace fakeairline {

// A missing body stays an empty optional, so it can be told from a body that is meant to be an
// empty string.
FaultStep FaultStep::Status(int status, std::optional<std::string> body) {
  FaultStep s;
  s.action = Action::kRespond;
  s.status = status;
  s.body = std::move(body);
  return s;
}

// The action is kServe, not kRespond: the route still gives its own answer, only later, and so the
// step carries no status.
FaultStep FaultStep::Delay(std::chrono::milliseconds delay) {
  FaultStep s;
  s.action = Action::kServe;
  s.delay = delay;
  return s;
}

// Without a byte count truncateAt stays empty, which is different from a cut at 0 bytes.
FaultStep FaultStep::Truncate(std::optional<size_t> bytes) {
  FaultStep s;
  s.action = Action::kTruncate;
  s.truncateAt = bytes;
  return s;
}

FaultStep FaultStep::Drop() {
  FaultStep s;
  s.action = Action::kDrop;
  return s;
}

namespace {

// Empty segments vanish, so "/a//b/" and "a/b" both give "a", "b". The views point into the
// caller's string and must not outlive it.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    // The rest keeps its leading slash, which the next pass strips. After the last segment the
    // view is empty and the loop ends.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return out;
}

// An empty pattern counts as "*", and letter case is ignored, so a rule for "get" matches GET.
bool methodMatches(std::string_view pattern, std::string_view method) {
  return pattern.empty() || pattern == "*" || base::EqualFoldASCII(pattern, method);
}

// The names are ones that parseStep accepts. "delay" is a second spelling of "serve" there, so a
// step read as "delay" is listed as "serve".
const char* actionName(FaultStep::Action a) {
  switch (a) {
    case FaultStep::Action::kServe:
      return "serve";
    case FaultStep::Action::kRespond:
      return "respond";
    case FaultStep::Action::kTruncate:
      return "truncate";
    case FaultStep::Action::kDrop:
      return "drop";
  }
  return "respond";
}

// A step is a respond step unless it says otherwise, so {"status": 503} is enough. Unknown keys
// are errors, which keeps a misspelt key from being ignored, and "at" puts the step's index into
// each message.
base::Result<FaultStep> parseStep(const base::json::Value& v, size_t index) {
  const std::string at = fmt::format("steps[{}]", index);
  if (!v.is_object()) return base::Failf("{}: want an object", at);
  FaultStep s;
  s.action = FaultStep::Action::kRespond;
  for (const auto& [key, value] : v.items()) {
    if (key == "action") {
      if (!value.is_string()) return base::Failf("{}.action: want a string", at);
      const std::string& a = value.get_ref<const std::string&>();
      if (a == "respond")
        s.action = FaultStep::Action::kRespond;
      else if (a == "serve" || a == "delay")
        s.action = FaultStep::Action::kServe;
      else if (a == "truncate")
        s.action = FaultStep::Action::kTruncate;
      else if (a == "drop")
        s.action = FaultStep::Action::kDrop;
      else
        return base::Failf("{}.action: unknown action \"{}\"", at, a);
    } else if (key == "status") {
      if (!value.is_number_integer() || value.get<int64_t>() < 100 || value.get<int64_t>() > 599) {
        return base::Failf("{}.status: want an HTTP status from 100 to 599", at);
      }
      s.status = static_cast<int>(value.get<int64_t>());
    } else if (key == "body") {
      if (!value.is_string()) return base::Failf("{}.body: want a string", at);
      s.body = value.get<std::string>();
    } else if (key == "content_type") {
      if (!value.is_string()) return base::Failf("{}.content_type: want a string", at);
      s.contentType = value.get<std::string>();
    } else if (key == "headers") {
      if (!value.is_object()) return base::Failf("{}.headers: want an object of strings", at);
      for (const auto& [name, text] : value.items()) {
        // The type is tested first, because get_ref would throw on a value that is not a string.
        if (!text.is_string() || !base::ValidHeaderName(name) ||
            !base::ValidHeaderValue(text.get_ref<const std::string&>())) {
          return base::Failf("{}.headers.{}: want a valid header name with a string value", at, name);
        }
        s.headers.Add(name, text.get<std::string>());
      }
    } else if (key == "delay_ms") {
      if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > 600000) {
        return base::Failf("{}.delay_ms: want milliseconds from 0 to 600000", at);
      }
      s.delay = std::chrono::milliseconds(value.get<int64_t>());
    } else if (key == "truncate_at") {
      if (!value.is_number_integer() || value.get<int64_t>() < 0) {
        return base::Failf("{}.truncate_at: want a byte count", at);
      }
      s.truncateAt = static_cast<size_t>(value.get<int64_t>());
    } else if (key == "times") {
      // Zero is refused here. A step built in code can still carry it, and Take then counts it as
      // one use.
      if (!value.is_number_integer() || value.get<int64_t>() < 1 || value.get<int64_t>() > 1000000) {
        return base::Failf("{}.times: want a count from 1", at);
      }
      s.times = static_cast<int>(value.get<int64_t>());
    } else {
      return base::Failf("{}: unknown key \"{}\"", at, key);
    }
  }
  // Checked after the loop because keys may come in any order. {"times": 2} is refused, while
  // {"action": "drop"} needs no status.
  if (s.action == FaultStep::Action::kRespond && !v.contains("status")) {
    return base::Failf("{}: a respond step needs a status", at);
  }
  return s;
}

// The method may be left out, but route and steps are required. The first error ends the parse, so
// a half-read rule is never returned.
base::Result<FaultRule> parseRule(const base::json::Value& v) {
  if (!v.is_object()) return base::Fail("fault rule: want an object");
  FaultRule r;
  bool haveRoute = false;
  for (const auto& [key, value] : v.items()) {
    if (key == "method") {
      if (!value.is_string()) return base::Fail("method: want a string");
      r.method = value.get<std::string>();
    } else if (key == "route") {
      if (!value.is_string() || !value.get_ref<const std::string&>().starts_with("/")) {
        return base::Fail("route: want a path that starts with \"/\"");
      }
      r.route = value.get<std::string>();
      haveRoute = true;
    } else if (key == "repeat") {
      if (!value.is_boolean()) return base::Fail("repeat: want a boolean");
      r.repeat = value.get<bool>();
    } else if (key == "steps") {
      if (!value.is_array() || value.empty()) return base::Fail("steps: want a non-empty array");
      for (size_t i = 0; i < value.size(); ++i) {
        TAVIK_ASSIGN_OR_RETURN(FaultStep step, parseStep(value[i], i));
        r.steps.push_back(std::move(step));
      }
    } else {
      return base::Failf("fault rule: unknown key \"{}\"", key);
    }
  }
  if (!haveRoute) return base::Fail("fault rule: route is required");
  // An empty array was refused above, so this catches a rule without the "steps" key.
  if (r.steps.empty()) return base::Fail("fault rule: steps are required");
  return r;
}

}  // namespace

bool RouteMatches(std::string_view pattern, std::string_view path) {
  const auto want = segments(pattern);
  const auto have = segments(path);
  if (want.size() != have.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    const bool wildcard = want[i] == "*" || (want[i].starts_with("{") && want[i].ends_with("}"));
    if (!wildcard && want[i] != have[i]) return false;
  }
  return true;
}

// Accepts one rule or an array of them. It is all or nothing: if the second of three rules is bad,
// the error names rule 1 and none is returned. An empty array gives an empty list.
base::Result<std::vector<FaultRule>> ParseFaultRules(std::string_view json) {
  auto parsed = base::json::Parse(json);
  if (!parsed) return base::FailWrap("fault rules", parsed.error());
  std::vector<FaultRule> rules;
  const base::json::Value& v = *parsed;
  if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      auto rule = parseRule(v[i]);
      if (!rule) return base::FailWrap(fmt::format("fault rule {}", i), rule.error());
      rules.push_back(std::move(*rule));
    }
  } else {
    auto rule = parseRule(v);
    if (!rule) return base::FailWrap("fault rule", rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

// New rules go to the end, so an older rule for the same route is played out before this one gets
// a turn.
void FaultScript::Add(FaultRule rule) {
  std::lock_guard lock(mu_);
  active_.push_back({std::move(rule)});
}

void FaultScript::Clear() {
  std::lock_guard lock(mu_);
  active_.clear();
}

// The first rule that matches and has steps left supplies the fault, and only that rule advances.
// No match means the request is to be served normally.
std::optional<FaultStep> FaultScript::Take(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  for (Active& a : active_) {
    // Finished rules stay in the list and are passed over here. The test also keeps a rule without
    // steps from being indexed below.
    if (a.step >= a.rule.steps.size()) continue;
    if (!methodMatches(a.rule.method, method) || !RouteMatches(a.rule.route, path)) continue;
    // A copy, so that the caller can use the step after the lock is released, even if Clear runs
    // meanwhile.
    FaultStep step = a.rule.steps[a.step];
    // With times = 2 the first call counts to 1 and stays on the step; the second reaches 2,
    // resets the count and moves on. max() makes a count below 1 behave as 1.
    if (++a.usedOfStep >= std::max(1, step.times)) {
      a.usedOfStep = 0;
      ++a.step;
      // A repeating rule starts over at its first step. Any other is left one past its last step,
      // which marks it as finished.
      if (a.step >= a.rule.steps.size() && a.rule.repeat) a.step = 0;
    }
    return step;
  }
  return std::nullopt;
}

// Lists what is still to be played, not the rules as added: steps already used up are left out,
// and a finished rule appears with empty steps. Bodies and headers are not written, so the text is
// a progress report and not a full copy of the script.
std::string FaultScript::JSON() const {
  std::lock_guard lock(mu_);
  base::json::Value rules = base::json::Value::array();
  for (const Active& a : active_) {
    base::json::Value r = base::json::Value::object();
    r["method"] = a.rule.method;
    r["route"] = a.rule.route;
    r["repeat"] = a.rule.repeat;
    base::json::Value steps = base::json::Value::array();
    for (size_t i = a.step; i < a.rule.steps.size(); ++i) {
      const FaultStep& s = a.rule.steps[i];
      base::json::Value j = base::json::Value::object();
      j["action"] = actionName(s.action);
      if (s.action == FaultStep::Action::kRespond) j["status"] = s.status;
      if (s.delay.count() > 0) j["delay_ms"] = s.delay.count();
      if (s.truncateAt) j["truncate_at"] = *s.truncateAt;
      // Only the current step can be partly used: with times = 3 and one use so far it shows 2.
      // Later steps show their full count.
      j["times"] = i == a.step ? s.times - a.usedOfStep : s.times;
      steps.push_back(std::move(j));
    }
    r["steps"] = std::move(steps);
    rules.push_back(std::move(r));
  }
  return base::json::Dump(rules);
}

namespace {

// The port and numeric address of a socket address.
bool endpoint(const sockaddr_storage& a, std::string& ip, int& port) {
  // Large enough for either family, since an IPv6 address has the longer text form.
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return false;
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return false;
    port = ntohs(in6->sin6_port);
  } else {
    return false;
  }
  ip = text;
  return true;
}

// The descriptor of the accepted socket whose local port is serverPort and
// whose peer is the request's remote end. The server's worker that serves
// this connection is the one running the caller, so the descriptor cannot
// be closed or reused while the caller uses it.
int findConnection(const base::HttpRequest& request, int serverPort) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this very scan has
    // opened.
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
    // A listening socket has the same local port but no peer, so this call fails for it and it is
    // skipped.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
    std::string localIP, peerIP;
    int localPort = 0, peerPort = 0;
    if (!endpoint(local, localIP, localPort) || !endpoint(peer, peerIP, peerPort)) continue;
    // All the server's connections share its local port, so the peer decides. When the client runs
    // in the same process its end of the connection is listed too, but with the ports swapped, so
    // it does not match.
    if (localPort == serverPort && peerPort == request.remotePort && peerIP == request.remoteAddress) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

// Sends the bytes as they are, so any status line and headers must already be in them; an empty
// view just drops the connection. False means that no socket was found and nothing was done. True
// does not promise that all bytes went out. The descriptor is shut down but not closed, since it
// belongs to the server's worker.
bool AbortConnection(const base::HttpRequest& request, int serverPort, std::string_view bytes) {
  const int fd = findConnection(request, serverPort);
  if (fd < 0) return false;
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a client that has already gone would raise SIGPIPE and by
    // default end the process. A send may also take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Any other error stops the sending, but the shutdown below still follows.
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  return true;
}

std::string ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // Scripts may use any status from 100 to 599, so one without an entry still gets a phrase:
      // 418 gives "Status 418".
      return fmt::format("Status {}", status);
  }
}

}  // namespace fakeairline
