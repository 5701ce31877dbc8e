// TAVIKTracker: the desktop tracker in its own window. It takes no
// command-line arguments and exits with code 0 on every path.
#include "base/heap.h"
#include "startup.h"

int main() {
  base::KeepFreedMemory();
  tracker::Platform platform = tracker::SystemPlatform();
  platform.runWindow = [](const webviewhost::Options& options) { return webviewhost::Run(options); };
  tracker::Main(platform);
}
