#include "base/paths.h"

namespace base {

Result<std::filesystem::path> ExecutableDirectory() {
  Result<std::filesystem::path> exe = ExecutablePath();
  if (!exe) return Fail(std::move(exe).error());
  return exe->parent_path();
}

}  // namespace base
