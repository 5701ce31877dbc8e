// The platform's pieces of start-up on Linux: xdg-open for outside pages,
// GTK message boxes, and the process's end.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>

#include "base/files.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "desktop/app.h"
#include "localui/file_set.h"
#include "messagebox/message_box.h"
#include "startup.h"

namespace tracker {

std::optional<std::filesystem::path> FindOnSearchPath(std::string_view name, std::string_view searchPath) {
  for (const std::string& folder : base::Split(searchPath, ":")) {
    if (folder.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(folder) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

Platform SystemPlatform() {
  Platform p;
  p.executablePath = [] { return base::ExecutablePath(); };
  p.environment = brand::ProcessEnvironment();
  p.messageBox = [](std::string_view caption, std::string_view text) {
    messagebox::Show(caption, text, messagebox::Icon::kError);
  };
  // Each opened page's handler is reaped on a task of its own; the tasks end
  // with their processes (or with the program).
  auto reapers = std::make_shared<base::TaskGroup>();
  const brand::EnvironmentLookup env = p.environment;
  p.openURL = [reapers, env](std::string_view address) {
    const Spawner spawn = [env](const std::string& program, const std::vector<std::string>& argv) -> base::Result<int> {
      auto found = FindOnSearchPath(program, env("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
      if (!found) return base::Failf("start {}: not found on the search path", program);
      return base::SpawnDetached(found->string(), argv);
    };
    return OpenExternalURL(address, spawn, [reapers](int pid) {
      reapers->Start([pid](std::stop_token) { (void)base::WaitForExit(pid, base::Context::Background()); });
    });
  };
  p.builtInFiles = localui::BuiltInTree();
  p.newApp = [](std::shared_ptr<desktop::APIService> service, std::string baseURL) {
    return std::shared_ptr<desktop::App>(desktop::NewAppWithCredentialStore(std::move(service), std::move(baseURL), nullptr));
  };
  return p;
}

InstanceLock::~InstanceLock() { ::close(fd_); }

base::Result<std::unique_ptr<InstanceLock>> LockInstance(const std::filesystem::path& file) {
  TAVIK_RETURN_IF_ERROR(base::EnsureDirectory(file.parent_path()));
  // Not inherited: a started updater or browser must not keep the lock
  // after the tracker is gone.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::OSError("open", file.string(), errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return base::FailWrap(file.string() + " is locked", base::kUnavailable);
    return base::Fail(base::OSError("flock", file.string(), err));
  }
  return std::make_unique<InstanceLock>(fd);
}

void ExitProcess() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace tracker
