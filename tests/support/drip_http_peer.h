// A loopback HTTP peer that answers every request with 200 and a body it
// declares long but sends a byte at a time: a download that is still under
// way when the test acts. It stops dripping when the client hangs up or the
// peer is stopped.
//
// Thread safety: the accessors may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

class DripHttpPeer {
 public:
  // Declares declaredBytes, sends first at once, then one byte every interval.
  DripHttpPeer(size_t declaredBytes, std::string first, std::chrono::milliseconds interval);
  ~DripHttpPeer();
  DripHttpPeer(const DripHttpPeer&) = delete;
  DripHttpPeer& operator=(const DripHttpPeer&) = delete;

  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(const std::string& path = "") const;
  // How many requests have arrived.
  size_t Requests() const { return requests_.load(); }
  // Closes every connection and the listener; the open answers end short.
  void Stop();

 private:
  void serve(int fd);

  const size_t declared_;
  const std::string first_;
  const std::chrono::milliseconds interval_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> requests_{0};
  std::mutex mu_;  // guards connections_
  std::vector<int> connections_;
  std::vector<std::thread> threads_;  // touched by the accept thread, joined by Stop
  std::thread acceptor_;
};

}  // namespace support
