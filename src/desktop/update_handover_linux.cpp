// The hand-over's platform part on Linux: the temporary folder of the
// environment ($TMPDIR, else /tmp) and getpid().

#include <unistd.h>

#include "desktop/update_handover.h"

namespace desktop::detail {

std::filesystem::path updateStagingParent(const brand::EnvironmentLookup& environment) {
  return brand::TempFolder(environment);
}

std::string currentProcessID() { return std::to_string(::getpid()); }

}  // namespace desktop::detail
