/*
 * Listens on a loopback port and answers one connection at a time on a single thread, closing each
 * after a response shorter than its Content-Length. The answer is built once, before the thread
 * starts, and only read afterwards. The destructor raises a flag that the thread sees between
 * connections.
 */
#include "support/cut_short_http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace support {

CutShortHttpPeer::CutShortHttpPeer(int status, std::string bodyStart) {
  // The default body start has 4 bytes, so the header promises 104.
  answer_ = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(bodyStart.size() + 100) + "\r\n\r\n" + bodyStart;
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the system choose, and getsockname then writes the chosen port into
  // addr.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("cut-short HTTP peer");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

CutShortHttpPeer::~CutShortHttpPeer() {
  stop_ = true;
  // Joined before the socket is closed, as the thread still polls it.
  thread_.join();
  ::close(fd_);
}

std::string CutShortHttpPeer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void CutShortHttpPeer::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms limit lets the loop notice stop_ when no client comes.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) continue;
    connections_.fetch_add(1);
    char buffer[4096];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    (void)::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    ::close(conn);
  }
}

}  // namespace support
