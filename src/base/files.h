// File helpers: the one atomic writer, the one capped reader, a copy with
// exact permission bits and private temporary folders.
//
// Thread safety: free functions; concurrent writers of one path must be
// serialised by their owner.
#pragma once

#include <cstddef>
#include <cstdint>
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
// it over path and flushes the folder. Missing parent folders are created
// with mode 0700. Readers see either the old or the new content, never a
// mix. A temporary file that could not be written in full is always removed;
// after a failed rename it stays or goes as options say. Errors read
// "<operation> <file>: <system reason>", e.g. "write /x/y.tmp: No space left
// on device" or "rename /x/y.tmp /x/y: Is a directory" (see os_error.h).
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       AtomicWriteOptions options = {});

// Writes data over an existing regular file from offset on (which may reach
// past its end) and flushes the data to disk: an append that replaces the
// file's last bytes. The file must be exactly expectedSize bytes long and
// offset no larger; otherwise nothing is written and the error reads
// "write <file>: size <n>, expected <m>". A link at path is not followed.
Status WriteFileTail(const std::filesystem::path& path, uint64_t expectedSize, uint64_t offset,
                     std::string_view data);

// Writes data straight to path (mode 0600 when created, truncating; no
// flush to disk); parents 0700.
Status WriteFile(const std::filesystem::path& path, std::string_view data);

// Creates the folder and its missing parents with mode 0700 (or the given
// mode, less the umask); folders that already exist keep their mode. Fails
// when something on the way is not a folder ("mkdir <that path>: Not a
// directory").
Status EnsureDirectory(const std::filesystem::path& dir, unsigned mode = 0700);

// The file's content, or an empty text when the file is missing, larger than
// maxBytes, not a regular file or unreadable.
std::string ReadFileCapped(const std::filesystem::path& path, size_t maxBytes);

// Removes the file; a missing file is not an error.
Status RemoveFile(const std::filesystem::path& path);

// Copies source to destination (created or emptied, with exactly the given
// permission bits whatever the umask, flushed to disk); missing parents are
// made 0700. A link at destination is not followed. The copy's failure wins
// over a close failure; a destination that could not be written in full may
// stay behind for the caller to remove.
Status CopyFileWithMode(const std::filesystem::path& source, const std::filesystem::path& destination,
                        unsigned mode);

// A fresh folder in parent, named prefix followed by six random characters
// (mkdtemp), mode 0700 and so readable by this user only. Fails with
// "mkdtemp <pattern>: <reason>".
Result<std::filesystem::path> MakePrivateTempFolder(const std::filesystem::path& parent, std::string_view prefix);

// As WriteFile, but an existing file is also set to mode 0600 before
// anything is written to it, so a secret never lands in a file that others
// can read.
Status WritePrivateFile(const std::filesystem::path& path, std::string_view data);

}  // namespace base
