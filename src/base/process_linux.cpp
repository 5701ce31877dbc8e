// Processes on Linux: posix_spawn with an argument vector, pidfd_open + poll
// for waiting.
#include "base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>

#include "base/files.h"
#include "base/os_error.h"

extern char** environ;

namespace base {
namespace {

// Owns one file descriptor.
class FD {
 public:
  explicit FD(int fd = -1) : fd_(fd) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::vector<char*> cStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// Milliseconds for poll: the time left rounded up (so poll does not return
// just before the deadline), -1 without deadline.
int pollTimeout(const Context& ctx) {
  auto left = ctx.Remaining();
  if (!left) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

}  // namespace

Result<int> SpawnDetached(const std::string& path, const std::vector<std::string>& argv,
                          const std::optional<std::vector<std::string>>& env) {
  const std::vector<std::string> args = argv.empty() ? std::vector<std::string>{path} : argv;
  std::vector<char*> cargv = cStrings(args);
  std::vector<char*> cenv;
  if (env) cenv = cStrings(*env);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return Fail(OSError("start", path, rc));
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Fail(OSError("start", path, rc));
  }
  // Sockets and files of ours that lack close-on-exec (a listening socket
  // above all) must not live on in the new program.
  int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Ignored signals survive exec: give the program default handling of the
  // ones a network program typically ignores or catches, and an empty mask.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP,
                  SIGTTIN, SIGTTOU}) {
    sigaddset(&defaults, sig);
  }
  sigset_t mask;
  sigemptyset(&mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &mask);
  // A session of its own: a terminal's Ctrl+C or hang-up aimed at us does not
  // reach it.
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  }
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &actions, &attr, cargv.data(), env ? cenv.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(OSError("start", path, rc));
  return static_cast<int>(pid);
}

Status WaitForExit(int pid, const Context& ctx) {
  const std::string subject = std::to_string(pid);
  if (pid <= 0) return Fail(OSError("wait for process", subject, EINVAL));
  FD process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (process.get() < 0) {
    if (errno == ESRCH) return Ok();  // already gone (and reaped)
    return Fail(OSError("wait for process", subject, errno));
  }
  FD wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Fail(OSError("wait for process", subject, errno));
  {
    // Declared after the descriptors so that it is gone (and any running
    // callback has returned) before they are closed.
    Context::Registration interrupt = ctx.OnDone([fd = wake.get()] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
    for (;;) {
      pollfd fds[2] = {{process.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, pollTimeout(ctx));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(OSError("wait for process", subject, errno));
      }
      if (fds[0].revents != 0) break;  // the process ended
      if (auto err = ctx.Err()) return Fail(*err);
    }
  }
  // Reap it when it is our child; for any other process this fails with
  // ECHILD, which is fine.
  siginfo_t info{};
  (void)::waitid(P_PIDFD, static_cast<id_t>(process.get()), &info, WEXITED | WNOHANG);
  return Ok();
}

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // kill() also succeeds for a zombie, which has ended.
  std::string stat = ReadFileCapped("/proc/" + std::to_string(pid) + "/stat", 4096);
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace base
