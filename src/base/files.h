// File helpers: the one atomic writer and the one capped reader.
//
// Thread safety: free functions; concurrent writers of one path must be
// serialised by their owner.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct AtomicWriteOptions {
  // Remove the ".tmp" sibling when the final rename fails (some state files
  // keep it for inspection, others must not leave it behind).
  bool removeTempOnFailure = true;
};

// Writes data to path + ".tmp" (mode 0600), flushes it to disk, then renames
// it over path. Missing parent folders are created with mode 0700.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       AtomicWriteOptions options = {});

// Writes data straight to path (mode 0600, truncating); parents 0700.
Status WriteFile(const std::filesystem::path& path, std::string_view data);

// Creates the folder and its missing parents with mode 0700.
Status EnsureDirectory(const std::filesystem::path& dir);

// The file's content, or an empty text when the file is missing, larger than
// maxBytes, not a regular file or unreadable.
std::string ReadFileCapped(const std::filesystem::path& path, size_t maxBytes);

// Removes the file; a missing file is not an error.
Status RemoveFile(const std::filesystem::path& path);

}  // namespace base
