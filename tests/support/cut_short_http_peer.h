// A loopback HTTP peer whose every answer breaks off: it reads a request's
// head, sends the status line, the headers (which promise a longer body) and
// the start of the body, then closes the connection. The client sees the
// status and a read error after it.
//
// Thread safety: its accessors may be called from any thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace support {

class CutShortHttpPeer {
 public:
  // status and body start as sent; Content-Length promises 100 bytes more
  // than bodyStart holds.
  explicit CutShortHttpPeer(int status = 200, std::string bodyStart = "{\"fl");
  ~CutShortHttpPeer();
  CutShortHttpPeer(const CutShortHttpPeer&) = delete;
  CutShortHttpPeer& operator=(const CutShortHttpPeer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  int Connections() const { return connections_.load(); }

 private:
  void serve();

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace support
