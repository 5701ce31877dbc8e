// The window host without a window, for running the real start-up in tests:
// the start address goes to stdout as one line (so a test can open the page
// itself) and Run returns when Done closes.
#include <cstdio>

#include "webviewhost/host.h"

namespace webviewhost {

base::Status Run(Options options) {
  TAVIK_RETURN_IF_ERROR(detail::checkURL(options));
  // Nothing but Done could ever end a window that nobody sees.
  if (options.Done == nullptr) return base::Fail("the headless window host needs a stop signal");
  std::string line = options.URL + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  options.Done->Wait();
  return base::Ok();
}

}  // namespace webviewhost
