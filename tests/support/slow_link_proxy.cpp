#include "support/slow_link_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

namespace support {

using Steady = std::chrono::steady_clock;

struct SlowLinkProxy::Link {
  int client = -1;
  int server = -1;  // -1: opened during a cut, never reaches the server
  Steady::time_point accepted;
  uint64_t epoch = 0;
  bool dead = false;  // guarded by the proxy's mu_
  ~Link() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

namespace {

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  for (size_t at = 0; at < data.size();) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

SlowLinkProxy::SlowLinkProxy(uint16_t target, std::chrono::milliseconds oneWayDelay)
    : target_(target), delay_(oneWayDelay) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listener_ = fd;
  acceptor_ = std::jthread([this] { accept(); });
}

SlowLinkProxy::~SlowLinkProxy() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::jthread> pumps;
  {
    std::lock_guard lock(mu_);
    for (const std::weak_ptr<Link>& weak : links_) {
      if (std::shared_ptr<Link> link = weak.lock()) {
        ::shutdown(link->client, SHUT_RDWR);
        if (link->server >= 0) ::shutdown(link->server, SHUT_RDWR);
      }
    }
    pumps = std::move(pumps_);
  }
  pumps.clear();  // joins
  if (listener_ >= 0) ::close(listener_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string SlowLinkProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void SlowLinkProxy::Cut() {
  std::lock_guard lock(mu_);
  cut_ = true;
}

void SlowLinkProxy::Restore() {
  std::lock_guard lock(mu_);
  cut_ = false;
  ++epoch_;
}

size_t SlowLinkProxy::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

size_t SlowLinkProxy::DeliveredOnNewConnections() const {
  std::lock_guard lock(mu_);
  return deliveredNew_;
}

size_t SlowLinkProxy::DeliveredOnOldConnections() const {
  std::lock_guard lock(mu_);
  return deliveredOld_;
}

void SlowLinkProxy::accept() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto link = std::make_shared<Link>();
    link->client = fd;
    link->accepted = Steady::now();
    bool cut = false;
    {
      std::lock_guard lock(mu_);
      ++accepted_;
      link->epoch = epoch_;
      cut = cut_;
    }
    // A connection opened during a cut never gets through: its handshake
    // was lost.
    if (!cut) link->server = connectLoopback(target_);
    std::lock_guard lock(mu_);
    link->dead = cut || link->server < 0;
    links_.push_back(link);
    pumps_.emplace_back([this, link] { pump(link, true); });
    if (link->server >= 0) pumps_.emplace_back([this, link] { pump(link, false); });
  }
}

void SlowLinkProxy::pump(std::shared_ptr<Link> link, bool toServer) {
  const int from = toServer ? link->client : link->server;
  const int to = toServer ? link->server : link->client;
  // The client's first bytes wait for the handshake's round trip.
  const Steady::time_point ready = toServer ? link->accepted + 2 * delay_ : link->accepted;
  struct Chunk {
    Steady::time_point due;
    std::string data;
  };
  std::deque<Chunk> queue;
  bool ended = false;
  for (;;) {
    int timeout = -1;
    if (!queue.empty()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(queue.front().due - Steady::now());
      timeout = static_cast<int>(std::max<int64_t>(0, wait.count()));
    } else if (ended) {
      bool dead = false;
      {
        std::lock_guard lock(mu_);
        dead = link->dead;
      }
      // A dead link says nothing, not even that the other side closed.
      if (!dead && to >= 0) ::shutdown(to, SHUT_WR);
      return;
    }
    pollfd fds[2] = {{ended ? -1 : from, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      char buf[16384];
      const ssize_t n = ::recv(from, buf, sizeof(buf), 0);
      if (n <= 0) {
        ended = true;
      } else {
        std::lock_guard lock(mu_);
        if (cut_) link->dead = true;
        if (!link->dead) {
          queue.push_back({std::max(Steady::now(), ready) + delay_, std::string(buf, static_cast<size_t>(n))});
        }
      }
    }
    while (!queue.empty() && queue.front().due <= Steady::now()) {
      {
        std::lock_guard lock(mu_);
        // Bytes on the way when the link went are lost with it.
        if (cut_) link->dead = true;
        if (link->dead) {
          queue.clear();
          break;
        }
        if (!toServer) (link->epoch == epoch_ ? deliveredNew_ : deliveredOld_) += queue.front().data.size();
      }
      if (!sendAll(to, queue.front().data)) ended = true;
      queue.pop_front();
    }
  }
}

}  // namespace support
