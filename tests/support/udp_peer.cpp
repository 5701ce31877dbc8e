#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace support {
namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

}  // namespace

UDPPeer::UDPPeer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(0);
  socklen_t len = sizeof sa;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::abort();  // a test machine without loopback UDP cannot run these tests
  }
  port_ = ntohs(sa.sin_port);
}

UDPPeer::~UDPPeer() { ::close(fd_); }

std::optional<std::string> UDPPeer::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  std::array<char, 65536> buf;
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  lastSender_ = ntohs(from.sin_port);
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::vector<std::string> UDPPeer::ReceiveN(size_t n, std::chrono::milliseconds timeout) {
  std::vector<std::string> out;
  while (out.size() < n) {
    auto d = Receive(timeout);
    if (!d) break;
    out.push_back(std::move(*d));
  }
  return out;
}

bool UDPPeer::Quiet() { return !Receive(std::chrono::milliseconds(100)).has_value(); }

bool UDPPeer::SendTo(uint16_t port, std::string_view bytes) const {
  const sockaddr_in sa = loopback(port);
  return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) ==
         static_cast<ssize_t>(bytes.size());
}

}  // namespace support
