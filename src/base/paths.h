// Where this program itself lives on disk.
//
// Thread safety: free functions, safe from any thread.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace base {

// The absolute path of this process's executable, symbolic links resolved.
// Fails with the system's reason when it cannot be found out.
Result<std::filesystem::path> ExecutablePath();

// The folder that holds this process's executable; fails as ExecutablePath.
Result<std::filesystem::path> ExecutableDirectory();

}  // namespace base
