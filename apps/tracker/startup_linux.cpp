// The platform's pieces of start-up on Linux: xdg-open for outside pages,
// GTK message boxes, and the process's end.
#include <unistd.h>

#include <cstdio>

#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "desktop/app.h"
#include "localui/file_set.h"
#include "messagebox/message_box.h"
#include "startup.h"

namespace tracker {

std::optional<std::filesystem::path> findOnSearchPath(std::string_view name, std::string_view searchPath) {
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
    const Spawner spawn = [env](const std::string& program,
                                const std::vector<std::string>& argv) -> base::Result<int> {
      auto found = findOnSearchPath(program, env("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
      if (!found) return base::Failf("start {}: not found on the search path", program);
      return base::SpawnDetached(found->string(), argv);
    };
    return openExternalURL(address, spawn, [reapers](int pid) {
      reapers->Start([pid](std::stop_token) { (void)base::WaitForExit(pid, base::Context::Background()); });
    });
  };
  p.builtInFiles = localui::BuiltInTree();
  p.newApp = [](std::shared_ptr<desktop::APIService> service, std::string baseURL) {
    return std::shared_ptr<desktop::App>(desktop::NewAppWithCredentialStore(std::move(service), std::move(baseURL), nullptr));
  };
  return p;
}

void exitProcess() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace tracker
