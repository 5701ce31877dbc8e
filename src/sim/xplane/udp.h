// The small UDP layer the X-Plane source needs: an IPv4 datagram socket bound
// to the loopback address, sends to an address, and a receive that waits
// until a deadline or until it is woken. One backend file per platform
// (udp_linux.cpp here).
//
// Thread safety: one thread may receive while others send and wake.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace xplane::detail {

// An IPv4 address and port.
struct Endpoint {
  uint32_t address = 0;  // host byte order
  uint16_t port = 0;

  bool isLoopback() const { return (address >> 24) == 127; }
  std::string string() const;  // "127.0.0.1:49000"
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Resolves host (a name or an IPv4 literal) and port as a UDP address over IPv4.
base::Result<Endpoint> resolveUDP4(std::string_view host, uint16_t port);

// Wakes a receive in progress; stays signalled until drained.
class Waker {
 public:
  static base::Result<Waker> create();
  Waker(Waker&& other) noexcept;
  Waker& operator=(Waker&&) = delete;
  ~Waker();

  void notify() const;
  void drain() const;
  int fd() const { return fd_; }

 private:
  explicit Waker(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class UDPSocket {
 public:
  // A socket bound to 127.0.0.1 on a port the system chooses. It is never
  // connected, so an ICMP error from a closed port cannot end a receive.
  static base::Result<UDPSocket> openLoopback();
  UDPSocket(UDPSocket&& other) noexcept;
  UDPSocket& operator=(UDPSocket&&) = delete;
  ~UDPSocket();

  Endpoint local() const { return local_; }

  base::Status sendTo(std::string_view datagram, const Endpoint& to) const;

  enum class Outcome { kDatagram, kTimedOut, kWoken };
  struct Received {
    Outcome outcome = Outcome::kTimedOut;
    size_t size = 0;  // bytes stored in the buffer (a longer datagram is cut)
    Endpoint from;
  };
  // Waits for one datagram until deadline, or until waker is notified.
  base::Result<Received> receive(std::span<char> buffer, std::chrono::steady_clock::time_point deadline,
                                 const Waker& waker) const;

  // Closes the socket; later calls succeed and do nothing.
  base::Status close();

 private:
  UDPSocket(int fd, Endpoint local) : fd_(fd), local_(local) {}
  int fd_ = -1;
  Endpoint local_;
};

}  // namespace xplane::detail
