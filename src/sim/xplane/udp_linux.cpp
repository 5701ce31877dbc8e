/*
 * Receives by polling the datagram socket together with an eventfd, so that another thread can end
 * a wait early, and turns every other outcome of the poll into a datagram, a time-out or an error.
 * Addresses stay in host byte order outside the system calls; conversion happens where a sockaddr
 * is built or read. UDPSocket and Waker each own one descriptor, with -1 meaning none, and a move
 * hands it over so that it is closed once.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/os_error.h"
#include "sim/xplane/udp.h"

namespace xplane::detail {
namespace {

sockaddr_in toSockaddr(const Endpoint& e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(e.address);
  sa.sin_port = htons(e.port);
  return sa;
}

Endpoint fromSockaddr(const sockaddr_in& sa) {
  return Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

}  // namespace

std::string Endpoint::string() const {
  return fmt::format("{}.{}.{}.{}:{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                     address & 0xff, port);
}

base::Result<Endpoint> resolveUDP4(std::string_view host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string name(host);
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) return base::Failf("lookup {}: {}", name, ::gai_strerror(rc));
  Endpoint e;
  // The hints admit only IPv4 results, so the cast holds. The first address is taken and the rest
  // ignored; no service was passed, so the port comes from the argument.
  e.address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  e.port = port;
  ::freeaddrinfo(found);
  return e;
}

base::Result<Waker> Waker::create() {
  // Non-blocking, so draining an unsignalled waker returns at once and notifying a full one does
  // not hang.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return base::Fail(base::OSError("eventfd", "", errno));
  return Waker(fd);
}

Waker::Waker(Waker&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

void Waker::notify() const {
  const uint64_t one = 1;
  // Only fails when the counter is full, which leaves it signalled anyway.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void Waker::drain() const {
  uint64_t count = 0;
  // One read takes the whole count and resets it to zero, so three notifies need one drain. With
  // nothing to read it fails, which is ignored.
  [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
}

base::Result<UDPSocket> UDPSocket::openLoopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::OSError("socket", "udp4", errno));
  sockaddr_in sa = toSockaddr(Endpoint{INADDR_LOOPBACK, 0});
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::Fail(base::OSError("listen udp", "127.0.0.1:0", err));
  }
  // The bind asked for port 0, so the port actually given has to be read back.
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::OSError("getsockname udp", "127.0.0.1:0", err));
  }
  return UDPSocket(fd, fromSockaddr(sa));
}

UDPSocket::UDPSocket(UDPSocket&& other) noexcept : fd_(other.fd_), local_(other.local_) { other.fd_ = -1; }

UDPSocket::~UDPSocket() { (void)close(); }

base::Status UDPSocket::sendTo(std::string_view datagram, const Endpoint& to) const {
  const sockaddr_in sa = toSockaddr(to);
  for (;;) {
    const ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), 0,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    // A datagram goes out whole or not at all, so there is no partial send to continue.
    if (n >= 0) return base::Ok();
    if (errno == EINTR) continue;
    return base::Fail(base::OSError("write udp", local_.string() + "->" + to.string(), errno));
  }
}

base::Result<UDPSocket::Received> UDPSocket::receive(std::span<char> buffer,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      const Waker& waker) const {
  for (;;) {
    // Recomputed on every pass, so interruptions and dropped errors do not lengthen the total
    // wait.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return Received{Outcome::kTimedOut, 0, {}};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // The nanosecond part must stay below one second: 1.5 s left becomes {1, 500'000'000}.
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd fds[2] = {{fd_, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    const int rc = ::ppoll(fds, 2, &ts, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::OSError("poll udp", local_.string(), errno));
    }
    if (rc == 0) continue;  // the loop head decides whether the deadline passed
    // Checked before the socket, so a wake-up wins over a datagram, which stays queued. The waker
    // is left signalled; until the caller drains it, further receives return at once.
    if (fds[1].revents != 0) return Received{Outcome::kWoken, 0, {}};
    if (fds[0].revents & POLLNVAL) return base::Failf("read udp {}: socket closed", local_.string());
    if (fds[0].revents & POLLERR) {
      // A pending socket error (an ICMP report) would keep poll returning at
      // once; taking it clears it.
      int pending = 0;
      socklen_t len = sizeof pending;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &len);
    }

    sockaddr_in from{};
    socklen_t len = sizeof from;
    // The socket itself blocks, and poll can report data that is gone by now; without MSG_DONTWAIT
    // this call could outlast the deadline. An empty datagram gives 0 and counts as received.
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      // Nothing there after all (or an error report of the socket): wait on.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) continue;
      return base::Fail(base::OSError("read udp", local_.string(), errno));
    }
    return Received{Outcome::kDatagram, static_cast<size_t>(n), fromSockaddr(from)};
  }
}

base::Status UDPSocket::close() {
  if (fd_ < 0) return base::Ok();
  const int fd = fd_;
  // Cleared before closing, so a failed close is not repeated on a number the system may have
  // reused.
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail(base::OSError("close udp", local_.string(), errno));
  return base::Ok();
}

}  // namespace xplane::detail
