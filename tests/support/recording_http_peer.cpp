#include "support/recording_http_peer.h"

#include <cstdlib>
#include <iostream>

namespace support {

RecordingHttpPeer::RecordingHttpPeer(base::HttpServerOptions options) : server_(std::move(options)) {
  server_.HandlePrefix("/", [this](const base::HttpRequest& r) { return answer(r); });
  server_.SetFallback([this](const base::HttpRequest& r) { return answer(r); });
  if (auto started = server_.Start(); !started) {
    std::cerr << "recording peer did not start: " << started.error().Text() << "\n";
    std::abort();
  }
}

RecordingHttpPeer::~RecordingHttpPeer() { server_.Stop(std::chrono::milliseconds(0)); }

void RecordingHttpPeer::Script(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[{method, path}] = Route{std::move(replies), 0, nullptr};
}

void RecordingHttpPeer::ScriptFunction(const std::string& method, const std::string& path, Responder responder) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[{method, path}] = Route{{}, 0, std::move(responder)};
}

std::string RecordingHttpPeer::URL(const std::string& path) const {
  return "http://" + server_.Address() + path;
}

int RecordingHttpPeer::Port() const { return server_.Port(); }

std::vector<base::HttpRequest> RecordingHttpPeer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

size_t RecordingHttpPeer::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_.size();
}

std::vector<std::string> RecordingHttpPeer::Targets() const {
  std::vector<std::string> out;
  for (const auto& r : Requests()) out.push_back(r.method + " " + r.target);
  return out;
}

base::HttpResponse RecordingHttpPeer::answer(const base::HttpRequest& request) {
  Responder responder;
  Reply reply{200, "{}", "application/json", {}};
  {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(request);
    auto it = routes_.find({request.method, request.path});
    if (it != routes_.end()) {
      Route& route = it->second;
      if (route.responder) {
        responder = route.responder;
      } else if (!route.replies.empty()) {
        reply = route.replies[std::min(route.next, route.replies.size() - 1)];
        ++route.next;
      }
    }
  }
  if (responder) return responder(request);
  base::HttpResponse out;
  out.status = reply.status;
  out.body = std::move(reply.body);
  out.contentType = reply.contentType;
  out.headers = reply.headers;
  return out;
}

}  // namespace support
