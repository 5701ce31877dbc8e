// Helpers shared by the HTTP client's and server's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/http_server.h"

namespace base::testing {

// A plain-text answer with this status and body.
inline HttpResponse Text(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = "text/plain";
  return r;
}

// A test peer that speaks HTTP by hand, for what a well-behaved client
// never sends.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawConnection() { Close(); }

  bool Connected() const { return connected_; }
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Everything until the server closes or timeout passes; closed tells which.
  std::string ReadUntilClosed(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::string out;
    bool ended = readWhile(timeout, out, [] { return true; });
    if (closed) *closed = ended;
    return out;
  }
  // Sends request, then reads as ReadUntilClosed does.
  std::string Exchange(std::string_view request, std::chrono::milliseconds timeout, bool* closed = nullptr) {
    Send(request);
    return ReadUntilClosed(timeout, closed);
  }
  // Reads until text appears (or the time runs out).
  std::string ReadUntil(std::string_view text, std::chrono::milliseconds timeout) {
    std::string out;
    readWhile(timeout, out, [&] { return out.find(text) == std::string::npos; });
    return out;
  }
  int LocalPort() const {
    sockaddr_in addr{};
    socklen_t length = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    return ntohs(addr.sin_port);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Appends what arrives to out while more() holds and time is left; true
  // when the server closed (or the connection failed) first.
  template <typename More>
  bool readWhile(std::chrono::milliseconds timeout, std::string& out, More more) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (more()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return true;
      out.append(buf, static_cast<size_t>(n));
    }
    return false;
  }

  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace base::testing
