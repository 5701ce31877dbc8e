// A plain UDP socket on 127.0.0.1 for tests that play one end of a datagram
// protocol by hand: it sends exactly the bytes a test gives and records who
// wrote to it.
//
// Thread safety: one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

class UDPPeer {
 public:
  // Binds 127.0.0.1 on a port the system chooses.
  UDPPeer();
  ~UDPPeer();
  UDPPeer(const UDPPeer&) = delete;
  UDPPeer& operator=(const UDPPeer&) = delete;

  uint16_t Port() const { return port_; }
  // The port the last received datagram came from.
  uint16_t LastSenderPort() const { return lastSender_; }

  // The next datagram, or nullopt when none arrives within timeout.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);
  // Up to n datagrams, each waited for up to timeout.
  std::vector<std::string> ReceiveN(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // True when nothing arrives for a short while (100 ms).
  bool Quiet();

  // Sends to 127.0.0.1:port; false when the send failed.
  bool SendTo(uint16_t port, std::string_view bytes) const;
  // Sends to whoever wrote last.
  bool Reply(std::string_view bytes) const { return SendTo(lastSender_, bytes); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  uint16_t lastSender_ = 0;
};

}  // namespace support
