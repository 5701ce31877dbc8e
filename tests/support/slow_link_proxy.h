// A TCP proxy on loopback that plays a slow or broken network link between a
// client and a server: every byte is delivered a fixed time after it was
// sent, in each direction, and a new connection carries nothing before its
// handshake would have crossed the link (one round trip), so a fresh
// connection costs what it costs on a real slow link.
//
// The link can be cut. While it is cut nothing crosses it: a connection that
// has bytes on the way or sends any is dead for good (its bytes are lost and
// the retransmissions of a real network come too late to matter), and so is
// every connection opened during the cut. Dead connections are never closed
// by the proxy, as a lost link sends no word either. A connection that was
// idle through the whole cut carries on when the link returns.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

class SlowLinkProxy {
 public:
  // Listens on 127.0.0.1 at a free port and forwards to 127.0.0.1:target.
  SlowLinkProxy(uint16_t target, std::chrono::milliseconds oneWayDelay);
  ~SlowLinkProxy();
  SlowLinkProxy(const SlowLinkProxy&) = delete;
  SlowLinkProxy& operator=(const SlowLinkProxy&) = delete;

  bool ok() const { return listener_ >= 0; }
  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string URL() const;

  void Cut();
  void Restore();
  // Connections accepted so far.
  size_t Accepted() const;
  // Bytes delivered to clients on connections accepted after the last
  // Restore: an answer over a connection opened once the link was back.
  size_t DeliveredOnNewConnections() const;
  // Bytes delivered to clients on connections accepted before the last
  // Restore.
  size_t DeliveredOnOldConnections() const;

 private:
  struct Link;
  void accept();
  void pump(std::shared_ptr<Link> link, bool toServer);

  const uint16_t target_;
  const std::chrono::milliseconds delay_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written once at stop: every poll loop ends
  uint16_t port_ = 0;

  mutable std::mutex mu_;  // guards the fields below
  bool cut_ = false;
  uint64_t epoch_ = 0;  // counts Restore calls
  size_t accepted_ = 0;
  size_t deliveredNew_ = 0;
  size_t deliveredOld_ = 0;
  std::vector<std::weak_ptr<Link>> links_;  // shut at stop, so no pump stays blocked in a write
  std::vector<std::jthread> pumps_;

  std::jthread acceptor_;
};

}  // namespace support
