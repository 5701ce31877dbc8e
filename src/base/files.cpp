#include "base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/os_error.h"

namespace base {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

int closeKeepingErrno(int fd) {
  int saved = errno;
  int rc = ::close(fd);
  errno = saved;
  return rc;
}

// Writes every byte, retrying short writes and interruptions. Returns 0 or an
// errno value.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress on a regular file: give up rather than spin
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Makes the rename itself durable. Best effort: some file systems refuse to
// sync a folder, and the data is already in place under its final name.
void syncFolder(const std::filesystem::path& folder) {
  std::string name = folder.empty() ? std::string(".") : folder.string();
  int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Status ensureParent(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return Ok();
  return EnsureDirectory(parent, kFolderMode);
}

}  // namespace

Status EnsureDirectory(const std::filesystem::path& dir, unsigned mode) {
  struct stat st {};
  if (!dir.empty() && ::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(OSError("mkdir", dir.string(), ENOTDIR));
  }
  // Walk down from the top so that only the folders created here get the mode;
  // folders that already exist keep their mode.
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (part.empty() || part == current.root_path()) continue;
    if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Fail(OSError("mkdir", current.string(), ENOTDIR));
    }
    return Fail(OSError("mkdir", current.string(), err));
  }
  if (current.empty()) return Fail(OSError("mkdir", dir.string(), ENOENT));
  return Ok();
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, AtomicWriteOptions options) {
  TAVIK_RETURN_IF_ERROR(ensureParent(path));
  const std::string target = path.string();
  const std::string tmp = target + ".tmp";
  // O_NOFOLLOW: a link planted at the temporary name must not make us
  // truncate whatever it points to.
  int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return Fail(OSError("open", tmp, errno));
  // A stale temporary file keeps its old mode through O_TRUNC.
  (void)::fchmod(fd, kFileMode);

  // An incomplete temporary file is worth nothing, whatever the options say
  // about the rename; it is removed so that it does not fill the disk further.
  auto failIncomplete = [&](std::string_view operation, int err) {
    ::unlink(tmp.c_str());
    return Fail(OSError(operation, tmp, err));
  };
  if (int err = writeAll(fd, data); err != 0) {
    closeKeepingErrno(fd);
    return failIncomplete("write", err);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return failIncomplete("sync", err);
  }
  if (::close(fd) != 0) return failIncomplete("close", errno);

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    if (options.removeTempOnFailure) ::unlink(tmp.c_str());
    return Fail(OSError("rename", tmp + " " + target, err));
  }
  syncFolder(path.parent_path());
  return Ok();
}

Status WriteFileTail(const std::filesystem::path& path, uint64_t expectedSize, uint64_t offset,
                     std::string_view data) {
  const std::string name = path.string();
  if (offset > expectedSize) return Fail(OSError("write", name, EINVAL));
  int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(OSError("open", name, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(OSError("stat", name, err));
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != expectedSize) {
    ::close(fd);
    return Failf("write {}: size {}, expected {}", name, static_cast<uint64_t>(st.st_size), expectedSize);
  }
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    int err = errno;
    ::close(fd);
    return Fail(OSError("seek", name, err));
  }
  if (int err = writeAll(fd, data); err != 0) {
    ::close(fd);
    return Fail(OSError("write", name, err));
  }
  if (::fdatasync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(OSError("sync", name, err));
  }
  if (::close(fd) != 0) return Fail(OSError("close", name, errno));
  return Ok();
}

namespace {

Status writeInPlace(const std::filesystem::path& path, std::string_view data, bool restrictMode) {
  TAVIK_RETURN_IF_ERROR(ensureParent(path));
  const std::string name = path.string();
  int fd = ::open(name.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, kFileMode);
  if (fd < 0) return Fail(OSError("open", name, errno));
  if (restrictMode && ::fchmod(fd, kFileMode) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(OSError("chmod", name, err));
  }
  if (int err = writeAll(fd, data); err != 0) {
    ::close(fd);
    return Fail(OSError("write", name, err));
  }
  if (::close(fd) != 0) return Fail(OSError("close", name, errno));
  return Ok();
}

}  // namespace

Status WriteFile(const std::filesystem::path& path, std::string_view data) {
  return writeInPlace(path, data, false);
}

Status WritePrivateFile(const std::filesystem::path& path, std::string_view data) {
  return writeInPlace(path, data, true);
}

std::string ReadFileCapped(const std::filesystem::path& path, size_t maxBytes) {
  // O_NONBLOCK so that a FIFO at the path cannot hang the reader; it is then
  // refused as not regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return "";
  }
  // The file may grow between fstat and read: read one byte past the cap to
  // notice.
  const size_t limit = maxBytes == std::numeric_limits<size_t>::max() ? maxBytes : maxBytes + 1;
  std::string out;
  out.resize(std::min(limit, static_cast<size_t>(st.st_size) + 1));
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min(limit, std::max<size_t>(out.size() * 2, 64 * 1024)));
    }
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return "";
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  if (used > maxBytes) return "";
  out.resize(used);
  return out;
}

Status RemoveFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return Ok();
  int err = errno;
  if (err == ENOENT) return Ok();
  return Fail(OSError("remove", path.string(), err));
}

Status CopyFileWithMode(const std::filesystem::path& source, const std::filesystem::path& destination,
                        unsigned mode) {
  const mode_t bits = static_cast<mode_t>(mode) & 07777;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(OSError("open", source.string(), errno));
  if (auto made = ensureParent(destination); !made) {
    ::close(in);
    return made;
  }
  int out = ::open(destination.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, bits);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail(OSError("open", destination.string(), err));
  }
  Status status = Ok();
  // Exactly these bits: the umask and an emptied file's old mode do not count.
  if (::fchmod(out, bits) != 0) status = Fail(OSError("chmod", destination.string(), errno));
  while (status) {
    ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = Fail(OSError("copy", source.string() + " " + destination.string(), errno));
    }
    if (n <= 0) break;
  }
  if (status && ::fsync(out) != 0) status = Fail(OSError("fsync", destination.string(), errno));
  if (::close(out) != 0 && status) status = Fail(OSError("close", destination.string(), errno));
  if (::close(in) != 0 && status) status = Fail(OSError("close", source.string(), errno));
  return status;
}

Result<std::filesystem::path> MakePrivateTempFolder(const std::filesystem::path& parent, std::string_view prefix) {
  const std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp may fill in the template even when it fails: name the pattern.
  std::string name = pattern;
  if (::mkdtemp(name.data()) == nullptr) return Fail(OSError("mkdtemp", pattern, errno));
  return std::filesystem::path(name);
}

}  // namespace base
