// The executable's path from the kernel's own link, /proc/self/exe.
#include "base/paths.h"

#include <errno.h>
#include <unistd.h>

#include <string>

#include "base/os_error.h"

namespace base {

Result<std::filesystem::path> ExecutablePath() {
  constexpr const char* kLink = "/proc/self/exe";
  // readlink does not say how long the target is; grow until it fits.
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(kLink, buffer.data(), buffer.size());
    if (n < 0) return Fail(OSError("readlink", kLink, errno));
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return std::filesystem::path(std::move(buffer));
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace base
