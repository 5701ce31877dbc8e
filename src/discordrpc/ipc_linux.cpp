// The Discord desktop client's IPC on Linux: Unix stream sockets named
// discord-ipc-0 to discord-ipc-9 in $XDG_RUNTIME_DIR (else $TMPDIR, else
// /tmp). The socket is non-blocking from the start so that every wait, the
// connection's included, has its time limit, and writes use MSG_NOSIGNAL: a
// peer that went away gives EPIPE, not a SIGPIPE that would end the program.
// Only a socket of this user is used: in a shared folder such as /tmp another
// local user could otherwise plant one and receive the presence.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/os_error.h"
#include "base/text.h"
#include "discordrpc/transport.h"

namespace discordrpc::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline for poll (at least 0), -1 for none.
int pollTimeout(std::optional<Connection::Deadline> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits until fd is ready for events or the deadline passes.
base::Status waitReady(int fd, short events, std::optional<Connection::Deadline> deadline, const char* operation,
                       const std::string& path) {
  while (true) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, pollTimeout(deadline));
    if (r > 0) return base::Ok();  // ready, or an error the next call reports
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(base::OSError("poll", path, errno));
    if (deadline && Clock::now() >= *deadline) return base::Failf("{} {}: timed out", operation, path);
  }
}

class UnixConnection final : public Connection {
 public:
  UnixConnection(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~UnixConnection() override { ::close(fd_); }

  base::Status writeAll(std::string_view data, Deadline deadline) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        TAVIK_RETURN_IF_ERROR(waitFor(POLLOUT, deadline, "write"));
        continue;
      }
      return base::Fail(base::OSError("write", path_, n < 0 ? errno : EPIPE));
    }
    return base::Ok();
  }

  base::Status readFull(char* out, size_t n, std::optional<Deadline> deadline) override {
    size_t done = 0;
    while (done < n) {
      ssize_t got = ::recv(fd_, out + done, n - done, MSG_DONTWAIT);
      if (got > 0) {
        done += static_cast<size_t>(got);
        continue;
      }
      if (got == 0) return base::Failf("read {}: connection closed by the peer", path_);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        TAVIK_RETURN_IF_ERROR(waitFor(POLLIN, deadline, "read"));
        continue;
      }
      return base::Fail(base::OSError("read", path_, errno));
    }
    return base::Ok();
  }

  void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  base::Status waitFor(short events, std::optional<Deadline> deadline, const char* operation) {
    return waitReady(fd_, events, deadline, operation, path_);
  }

  const int fd_;
  const std::string path_;
};

std::string socketFolder(const Platform& platform) {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    if (!platform.environment) break;
    auto value = platform.environment(name);
    if (!value) continue;
    std::string_view folder = base::TrimSpace(*value);
    if (!folder.empty()) return std::string(folder);
  }
  return "/tmp";
}

}  // namespace

std::vector<std::string> legacyEndpoints(const Platform& platform) {
  std::filesystem::path folder = socketFolder(platform);
  std::vector<std::string> out;
  for (int n = 0; n <= 9; ++n) out.push_back((folder / ("discord-ipc-" + std::to_string(n))).string());
  return out;
}

namespace {

std::unexpected<base::Error> notThisUsers(const std::string& endpoint) {
  return base::Failf("connect {}: not a socket owned by this user", endpoint);
}

// Connects the non-blocking socket before the deadline.
base::Status connectBefore(int fd, const sockaddr_un& addr, const std::string& endpoint,
                           Connection::Deadline deadline) {
  while (true) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return base::Ok();
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // The listener's queue is full. A Unix socket does not wait in the
      // background for room, so ask again shortly until the deadline.
      int left = pollTimeout(deadline);
      if (left == 0) return base::Failf("connect {}: timed out", endpoint);
      (void)::poll(nullptr, 0, std::min(left, 10));
      continue;
    }
    if (err != EINPROGRESS) return base::Fail(base::OSError("connect", endpoint, err));
    TAVIK_RETURN_IF_ERROR(waitReady(fd, POLLOUT, deadline, "connect", endpoint));
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return base::Fail(base::OSError("connect", endpoint, soErr));
    return base::Ok();
  }
}

}  // namespace

base::Result<std::unique_ptr<Connection>> openLegacyEndpoint(const std::string& endpoint,
                                                             Connection::Deadline deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (endpoint.size() >= sizeof addr.sun_path) {
    return base::Fail(base::OSError("connect", endpoint, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, endpoint.c_str(), endpoint.size() + 1);
  // lstat: a symbolic link is refused, not followed.
  struct stat info {};
  if (::lstat(endpoint.c_str(), &info) != 0) return base::Fail(base::OSError("connect", endpoint, errno));
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) return notThisUsers(endpoint);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::OSError("socket", endpoint, errno));
  auto connection = std::make_unique<UnixConnection>(fd, endpoint);
  TAVIK_RETURN_IF_ERROR(connectBefore(fd, addr, endpoint, deadline));
  // The file may have been swapped since lstat; the listener's own
  // credentials settle whose socket this is.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    return base::Fail(base::OSError("getsockopt", endpoint, errno));
  }
  if (peer.uid != ::geteuid()) return notThisUsers(endpoint);
  return std::unique_ptr<Connection>(std::move(connection));
}

int64_t currentProcessID() { return static_cast<int64_t>(::getpid()); }

}  // namespace discordrpc::detail
