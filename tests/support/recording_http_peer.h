// A loopback HTTP peer for client tests: it answers every request from a
// per-route script and keeps what it received, so a test can check the exact
// request target, headers and body the client sent and how often.
//
// Thread safety: Script* before the requests it should answer; the
// accessors may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/http_server.h"

namespace support {

class RecordingHttpPeer {
 public:
  struct Reply {
    int status = 200;
    std::string body{};
    std::string contentType = "application/json";
    base::HttpHeaders headers{};
  };
  using Responder = std::function<base::HttpResponse(const base::HttpRequest&)>;

  // Starts on 127.0.0.1 at a port the system chooses.
  explicit RecordingHttpPeer(base::HttpServerOptions options = {});
  ~RecordingHttpPeer();

  // Answers method + path (the decoded path) with the replies in turn; the
  // last one repeats. Unscripted requests get 200 "{}".
  void Script(const std::string& method, const std::string& path, std::vector<Reply> replies);
  // Answers method + path with the responder's own answer.
  void ScriptFunction(const std::string& method, const std::string& path, Responder responder);

  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(const std::string& path = "") const;
  int Port() const;

  std::vector<base::HttpRequest> Requests() const;
  size_t Count() const;
  // "METHOD target" of every request, in order.
  std::vector<std::string> Targets() const;

 private:
  base::HttpResponse answer(const base::HttpRequest& request);

  struct Route {
    std::vector<Reply> replies;
    size_t next = 0;
    Responder responder;
  };
  mutable std::mutex mu_;                                      // guards routes_ and seen_
  std::map<std::pair<std::string, std::string>, Route> routes_;  // guarded by mu_
  std::vector<base::HttpRequest> seen_;                        // guarded by mu_
  base::HttpServer server_;                                    // last: its handler uses the fields above
};

}  // namespace support
