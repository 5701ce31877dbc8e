/*
 * Accepts connections on one thread and serves each on its own, sending a first piece and then
 * single bytes at a fixed interval. The serving threads never close their sockets; stopping the
 * peer does that once they have all ended. Both the accept loop and the drip loop watch the same
 * stop flag.
 */
#include "support/drip_http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace support {

DripHttpPeer::DripHttpPeer(size_t declaredBytes, std::string first, std::chrono::milliseconds interval)
    : declared_(declaredBytes), first_(std::move(first)), interval_(interval) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure no thread starts and the port stays 0.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener_, 16) != 0) {
    return;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Shutting down the listener makes accept fail, which ends this thread.
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      connections_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

DripHttpPeer::~DripHttpPeer() { Stop(); }

std::string DripHttpPeer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void DripHttpPeer::serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  ++requests_;
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
                       std::to_string(declared_) + "\r\nConnection: close\r\n\r\n" + first_;
  if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
  // With 10 bytes declared and 4 sent first, 6 bytes drip out.
  for (size_t sent = first_.size(); sent < declared_ && !stopping_; ++sent) {
    std::this_thread::sleep_for(interval_);
    if (::send(fd, "x", 1, MSG_NOSIGNAL) < 0) return;  // the client hung up
  }
}

void DripHttpPeer::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop.
  if (stopping_.exchange(true)) return;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  // Once the accept thread is gone, no connection or thread can be added to the lists below.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  // Shutdown wakes threads blocked in recv. The descriptors are closed only after the join, so no
  // thread can use a number that has been given out again.
  for (std::thread& t : threads_) t.join();
  for (int fd : connections_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

}  // namespace support
