// The platform layer: no administrator approval exists here, waiting uses a
// process descriptor, and the desktop program is started without a shell.
#include <climits>

#include "base/context.h"
#include "base/os_error.h"
#include "base/process.h"
#include "brand/brand.h"
#include "updater.h"

namespace updater {
namespace fs = std::filesystem;

base::Status waitForPID(int64_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0 || pid > INT_MAX) {
    return base::Fail(base::OSError("wait for process", std::to_string(pid), EINVAL));
  }
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), timeout);
  // Only "no such process" counts as ended there; any other failure to watch
  // the process is returned, so nothing is installed over a running program.
  auto waited = base::WaitForExit(static_cast<int>(pid), ctx);
  if (!waited && base::Is(waited.error(), base::kDeadlineExceeded)) {
    return base::Failf("timed out waiting for {} to close", brand::kProductName);
  }
  return waited;
}

base::Result<bool> relaunchElevatedIfNeeded(const fs::path& folder, bool /*elevated*/) {
  // The installation makes its staging and backup folders in the parent.
  for (const fs::path& dir : {folder, folder.parent_path()}) {
    if (!canWriteDirectory(dir)) {
      return base::Failf("{} is not writable by this user; this system has no administrator approval for updates",
                         dir.string());
    }
  }
  return false;
}

base::Status restartApplication(const fs::path& program) {
  auto started = base::SpawnDetached(program.string(), {});
  if (!started) return base::Fail(started.error());
  return base::Ok();
}

Services SystemServices(const brand::EnvironmentLookup& env) {
  Services services;
  services.showBox = [](std::string_view title, std::string_view text, messagebox::Icon icon) {
    messagebox::Show(title, text, icon);
  };
  services.relaunchElevatedIfNeeded = relaunchElevatedIfNeeded;
  services.waitForPID = waitForPID;
  services.restartApplication = restartApplication;
  services.logPath = updaterLogPath(env);
  return services;
}

}  // namespace updater
