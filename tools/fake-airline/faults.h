// Fault scripts per route, their JSON form, and the two faults that need the
// raw connection: an answer cut short and a connection dropped unanswered.
//
// Thread safety: FaultScript is safe to use from any thread; the free
// functions are pure except AbortConnection, which acts on the socket of the
// request being handled and must be called from its handler.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_server.h"
#include "fake-airline/fake_airline.h"

namespace fakeairline {

// True when path matches pattern segment by segment, "*" (or a "{name}"
// segment) matching any one segment.
bool RouteMatches(std::string_view pattern, std::string_view path);

// Reads a rule object or an array of rule objects:
//   {"method": "POST", "route": "/sessions/*/telemetry", "repeat": false,
//    "steps": [{"status": 503, "times": 2},
//              {"action": "delay", "delay_ms": 250},
//              {"action": "truncate", "truncate_at": 10},
//              {"action": "drop"},
//              {"status": 429, "headers": {"Retry-After": "2"}, "body": "{}"}]}
// A step's action is "respond" (the default), "serve" (the real answer,
// after delay_ms; "delay" is the same), "truncate" or "drop".
base::Result<std::vector<FaultRule>> ParseFaultRules(std::string_view json);

// The rules and what is left of them.
class FaultScript {
 public:
  void Add(FaultRule rule);
  void Clear();
  // The step the next request of this method to this path gets, and uses it
  // up; nullopt when no rule applies.
  std::optional<FaultStep> Take(std::string_view method, std::string_view path);
  // The rules with the steps they have left, as JSON.
  std::string JSON() const;

 private:
  struct Active {
    FaultRule rule;
    size_t step = 0;     // next step
    int usedOfStep = 0;  // requests that took the current step
  };
  mutable std::mutex mu_;  // guards active_
  std::vector<Active> active_;
};

// Sends bytes (when not empty) on the connection that carries request, then
// shuts the connection down in both directions, so the client sees the
// answer end there. serverPort is the port the request came in on. False
// when the connection was not found.
bool AbortConnection(const base::HttpRequest& request, int serverPort, std::string_view bytes);

// The reason phrase of a status ("Service Unavailable"), or "Status %d".
std::string ReasonPhrase(int status);

}  // namespace fakeairline
