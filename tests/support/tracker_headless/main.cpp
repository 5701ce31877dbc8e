// TAVIKTracker's real start-up without a window, for tests: the headless
// window host prints the start address on stdout and waits for the stop
// signal; the fatal message goes to stderr; outside pages are checked as the
// program checks them and then only recorded, one "opened <address>" line
// each on stdout, never opened.
#include <cstdio>
#include <mutex>
#include <string>

#include "messagebox/message_box.h"
#include "startup.h"

int main() {
  tracker::Platform platform = tracker::SystemPlatform();
  platform.runWindow = [](const webviewhost::Options& options) { return webviewhost::Run(options); };
  platform.messageBox = [](std::string_view caption, std::string_view text) {
    std::string line = messagebox::detail::consoleText(caption, text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
  platform.openURL = [](std::string_view address) {
    static std::mutex mu;  // one line at a time
    return tracker::OpenExternalURL(
        address,
        [](const std::string&, const std::vector<std::string>& argv) -> base::Result<int> {
          std::lock_guard lock(mu);
          std::string line = "opened " + argv.back() + "\n";
          std::fwrite(line.data(), 1, line.size(), stdout);
          std::fflush(stdout);
          return 0;
        },
        nullptr);
  };
  tracker::Main(platform);
}
