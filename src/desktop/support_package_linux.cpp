// The home and temporary folders of the support package on Linux.
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "desktop/support_package.h"

namespace desktop {

base::Result<std::filesystem::path> SupportHomeFolder(const brand::EnvironmentLookup& env) {
  if (auto home = brand::AbsoluteFolderFromEnvironment(env, "HOME")) return *home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
  // getpwuid_r returns 0 with a null result when the user has no entry, so the return code alone
  // is not enough.
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return base::Fail("home folder not found: $HOME is not set and the user database names none");
  }
  // pw_dir points into buffer, which ends with this function; the path takes its own copy.
  return std::filesystem::path(found->pw_dir);
}

std::filesystem::path SupportTempFolder(const brand::EnvironmentLookup& env) {
  if (auto tmp = brand::AbsoluteFolderFromEnvironment(env, "TMPDIR")) return *tmp;
  return "/tmp";
}

}  // namespace desktop
