// The Discord desktop client's IPC on Linux: Unix stream sockets named
// discord-ipc-0 to discord-ipc-9 in $XDG_RUNTIME_DIR (else $TMPDIR, else
// /tmp). The socket is non-blocking so that every wait has its time limit,
// and writes use MSG_NOSIGNAL: a peer that went away gives EPIPE, not a
// SIGPIPE that would end the program.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

class UnixConnection final : public Connection {
 public:
  UnixConnection(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~UnixConnection() override { ::close(fd_); }

  base::Status WriteAll(std::string_view data, Deadline deadline) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        RETURN_IF_ERROR(waitFor(POLLOUT, deadline, "write"));
        continue;
      }
      return base::Fail(base::OSError("write", path_, n < 0 ? errno : EPIPE));
    }
    return base::Ok();
  }

  base::Status ReadFull(char* out, size_t n, std::optional<Deadline> deadline) override {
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
        RETURN_IF_ERROR(waitFor(POLLIN, deadline, "read"));
        continue;
      }
      return base::Fail(base::OSError("read", path_, errno));
    }
    return base::Ok();
  }

  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  base::Status waitFor(short events, std::optional<Deadline> deadline, const char* operation) {
    while (true) {
      pollfd p{fd_, events, 0};
      int timeout = pollTimeout(deadline);
      int r = ::poll(&p, 1, timeout);
      if (r > 0) return base::Ok();  // ready, or an error the next call reports
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Fail(base::OSError("poll", path_, errno));
      if (deadline && Clock::now() >= *deadline) {
        return base::Failf("{} {}: timed out", operation, path_);
      }
    }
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

std::vector<std::string> LegacyEndpoints(const Platform& platform) {
  std::filesystem::path folder = socketFolder(platform);
  std::vector<std::string> out;
  for (int n = 0; n <= 9; ++n) out.push_back((folder / ("discord-ipc-" + std::to_string(n))).string());
  return out;
}

base::Result<std::unique_ptr<Connection>> OpenLegacyEndpoint(const std::string& endpoint) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (endpoint.size() >= sizeof addr.sun_path) {
    return base::Fail(base::OSError("connect", endpoint, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, endpoint.c_str(), endpoint.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::OSError("socket", endpoint, errno));
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::OSError("connect", endpoint, err));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::OSError("fcntl", endpoint, err));
  }
  return std::unique_ptr<Connection>(std::make_unique<UnixConnection>(fd, endpoint));
}

int64_t CurrentProcessID() { return static_cast<int64_t>(::getpid()); }

std::filesystem::path ExecutableFolder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path();
}

}  // namespace discordrpc::detail
