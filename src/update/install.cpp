#include "update/install.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/zip.h"
#include "brand/names.h"
#include "update/package_identity.h"

namespace update {
namespace fs = std::filesystem;

namespace detail {
namespace {

std::optional<struct stat> lstat(const fs::path& path, int* err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    *err = errno;
    return std::nullopt;
  }
  *err = 0;
  return st;
}

fs::path withSuffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

// Streams one entry into a new staging file (0600).
base::Status extractEntry(base::ZipReader& archive, const base::ZipEntry& entry, const fs::path& dst) {
  TAVIK_RETURN_IF_ERROR(base::EnsureDirectory(dst.parent_path()));
  int fd = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::OSError("open", dst.string(), errno));
  std::FILE* out = ::fdopen(fd, "wb");
  if (out == nullptr) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::OSError("open", dst.string(), err));
  }
  auto content = archive.OpenEntry(entry.index);
  if (!content) {
    std::fclose(out);
    return base::Fail(content.error());
  }
  base::Status status = base::Ok();
  std::vector<char> buffer(1 << 16);
  for (;;) {
    auto n = content->Read(buffer);
    if (!n) {
      status = base::Fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (std::fwrite(buffer.data(), 1, *n, out) != *n) {
      status = base::Fail(base::OSError("write", dst.string(), errno));
      break;
    }
  }
  // The first failure of copy, file close or entry close counts.
  if (std::fclose(out) != 0 && status) status = base::Fail(base::OSError("close", dst.string(), errno));
  if (auto closed = content->Close(); !closed && status) status = closed;
  return status;
}

// The sibling written and renamed over dst: readers see the old or the new
// file, never a mix, and no moment without one.
base::Status replaceThroughSibling(const fs::path& source, const fs::path& dst, mode_t mode) {
  fs::path sibling = withSuffix(dst, kNewFileSuffix);
  ::unlink(sibling.c_str());  // a leftover of an earlier run; a failure shows at the copy
  TAVIK_RETURN_IF_ERROR(base::CopyFileWithMode(source, sibling, mode));
  if (::rename(sibling.c_str(), dst.c_str()) != 0) {
    int err = errno;
    ::unlink(sibling.c_str());
    return base::Fail(base::OSError("rename", sibling.string() + " " + dst.string(), err));
  }
  return base::Ok();
}

bool isOwnProgram(std::string_view rel) {
  const brand::PlatformNames& names = brand::Names();
  return rel == names.trackerExecutable || rel == names.updaterExecutable || rel == names.bridgeExecutable;
}

}  // namespace

base::Result<std::string> safeZipRelative(std::string_view name) {
  if (name.empty()) return base::Fail("update archive contains an empty path");
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string cleaned = base::CleanPath(slashed);
  // White space around a name is refused rather than trimmed: a trimmed
  // " VERSION.txt" would overwrite the marker that was checked.
  if (HasUnsafeCharacters(name) || slashed.find(':') != std::string::npos || cleaned == "." || cleaned == ".." ||
      cleaned.starts_with("../") || cleaned.starts_with('/')) {
    return base::Failf("unsafe update archive path {}", base::Quote(name));
  }
  const char separator = brand::Names().separator;
  std::replace(cleaned.begin(), cleaned.end(), '/', separator);
  return cleaned;
}

base::Result<std::vector<InstallFile>> extractToStaging(const fs::path& package, const fs::path& staging) {
  auto archive = base::ZipReader::Open(package);
  if (!archive) return base::FailWrap("open update package", archive.error());
  // The declared sizes bound what extraction writes (the reader holds every
  // entry to its own), so their sum is checked first.
  uint64_t declared = 0;
  for (const base::ZipEntry& entry : archive->Entries()) {
    declared = entry.size > UINT64_MAX - declared ? UINT64_MAX : declared + entry.size;
  }
  if (declared > kMaxUnpackedBytes) {
    return base::Failf("update package would unpack to {} bytes, more than the {} allowed", declared,
                       kMaxUnpackedBytes);
  }
  std::vector<InstallFile> files;
  std::set<std::string, std::less<>> seen;
  for (const base::ZipEntry& entry : archive->Entries()) {
    TAVIK_ASSIGN_OR_RETURN(std::string rel, safeZipRelative(entry.name));
    if (!seen.insert(rel).second) return base::Failf("duplicate release entry: {}", rel);
    fs::path dst = staging / rel;
    switch (entry.type) {
      case base::ZipEntryType::kSymlink:
        return base::Failf("update archive may not contain symlinks: {}", entry.name);
      case base::ZipEntryType::kDirectory:
        TAVIK_RETURN_IF_ERROR(base::EnsureDirectory(dst));
        continue;
      case base::ZipEntryType::kOther:
        return base::Failf("unsupported update archive entry: {}", entry.name);
      case base::ZipEntryType::kRegular:
        break;
    }
    TAVIK_RETURN_IF_ERROR(extractEntry(*archive, entry, dst));
    std::optional<uint32_t> mode;
    if (entry.unixMode) mode = *entry.unixMode & 07777;
    files.push_back({.rel = std::move(rel), .src = std::move(dst), .entryMode = mode});
  }
  std::sort(files.begin(), files.end(), [](const InstallFile& a, const InstallFile& b) { return a.rel < b.rel; });
  return files;
}

base::Status checkTargetPath(const fs::path& installDir, std::string_view rel) {
  const fs::path relative(rel);
  fs::path at = installDir;
  fs::path walked;
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    at /= *part;
    walked /= *part;
    const bool last = std::next(part) == relative.end();
    int err = 0;
    auto st = lstat(at, &err);
    if (!st) {
      if (err == ENOENT) return base::Ok();  // nothing further down exists either
      return base::Fail(base::OSError("lstat", at.string(), err));
    }
    if (last) {
      if (!S_ISREG(st->st_mode)) return base::Failf("cannot replace non-file target {}", rel);
      return base::Ok();
    }
    // A linked folder would take the new files wherever it points; the link
    // may be the owner's own arrangement, so it is neither followed nor
    // replaced.
    if (S_ISLNK(st->st_mode)) return base::Failf("cannot install through symbolic link {}", walked.string());
    if (!S_ISDIR(st->st_mode)) return base::Failf("cannot replace non-folder target {}", walked.string());
  }
  return base::Ok();
}

base::Result<bool> sameRegularFile(const fs::path& a, const fs::path& b) {
  int err = 0;
  auto sa = lstat(a, &err);
  if (!sa) return base::Fail(base::OSError("lstat", a.string(), err));
  auto sb = lstat(b, &err);
  if (!sb) return base::Fail(base::OSError("lstat", b.string(), err));
  if (!S_ISREG(sa->st_mode) || !S_ISREG(sb->st_mode) || sa->st_size != sb->st_size) return false;
  TAVIK_ASSIGN_OR_RETURN(std::string da, base::SHA256FileHex(a));
  TAVIK_ASSIGN_OR_RETURN(std::string db, base::SHA256FileHex(b));
  return da == db;
}

std::vector<std::string> rollbackInstall(const fs::path& installDir, const fs::path& backupDir,
                                        const std::vector<TouchedFile>& touched) {
  std::vector<std::string> left;
  for (auto it = touched.rbegin(); it != touched.rend(); ++it) {
    fs::path dst = installDir / it->rel;
    if (!it->hadBackup) {
      // A new file that stays would be taken for part of the old installation.
      if (::unlink(dst.c_str()) != 0) {
        const int unlinkErr = errno;
        if (unlinkErr != ENOENT) {
          left.push_back(fmt::format("{} could not be removed: {}", it->rel, base::ErrnoText(unlinkErr)));
        }
      }
      continue;
    }
    fs::path backup = backupDir / it->rel;
    int err = 0;
    auto backupStat = lstat(backup, &err);
    if (!backupStat || !S_ISREG(backupStat->st_mode)) {
      left.push_back(fmt::format("{} could not be restored", it->rel));
      continue;
    }
    // A failure before the rename left the old file in place: nothing to do.
    auto dstStat = lstat(dst, &err);
    if (dstStat && S_ISREG(dstStat->st_mode) && (dstStat->st_mode & 07777) == (backupStat->st_mode & 07777)) {
      auto same = sameRegularFile(dst, backup);
      if (same && *same) continue;
    }
    if (!replaceThroughSibling(backup, dst, backupStat->st_mode & 07777)) {
      left.push_back(fmt::format("{} could not be restored", it->rel));
    }
  }
  return left;
}

mode_t installMode(std::string_view rel, std::optional<uint32_t> entryMode, std::optional<mode_t> replacedMode) {
  mode_t mode = 0644;
  if (entryMode) {
    mode = static_cast<mode_t>(*entryMode) & 0755;
  } else if (replacedMode) {
    mode = *replacedMode & 0777;
  }
  if (isOwnProgram(rel)) mode |= 0111;
  return mode;
}

}  // namespace detail

base::Status InstallPackage(const fs::path& package, const fs::path& installDir) {
  using namespace detail;
  std::error_code ec;
  fs::path root = fs::absolute(installDir, ec);
  if (ec) return base::Failf("absolute {}: {}", installDir.string(), ec.message());
  root = root.lexically_normal();
  if (!root.has_filename()) root = root.parent_path();  // "/opt/app/" names "/opt/app"
  const fs::path parent = root.parent_path();

  TAVIK_ASSIGN_OR_RETURN(fs::path staging, base::MakePrivateTempFolder(parent, kStagingFolderPrefix));
  auto backupMade = base::MakePrivateTempFolder(parent, kBackupFolderPrefix);
  if (!backupMade) {
    fs::remove_all(staging, ec);
    return base::Fail(backupMade.error());
  }
  const fs::path backup = *backupMade;
  bool keepBackup = false;
  struct Cleanup {
    const fs::path& staging;
    const fs::path& backup;
    const bool& keepBackup;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
      if (!keepBackup) fs::remove_all(backup, ignored);
    }
  } cleanup{staging, backup, keepBackup};

  TAVIK_ASSIGN_OR_RETURN(std::vector<InstallFile> files, extractToStaging(package, staging));
  if (files.empty()) return base::Fail("update package contains no files");
  // Every target is looked at before the first one is changed, so that a
  // link or a misplaced file refuses the package with nothing to roll back.
  for (const InstallFile& file : files) TAVIK_RETURN_IF_ERROR(checkTargetPath(root, file.rel));

  std::vector<TouchedFile> touched;
  auto rollback = [&](base::Error err) -> base::Status {
    std::vector<std::string> left = rollbackInstall(root, backup, touched);
    if (left.empty()) return base::Fail(std::move(err));
    // The backup holds the only copy of a file that could not be put back,
    // and what the pilot must mend by hand is named.
    keepBackup = true;
    return base::Fail(base::Error::WithCause(fmt::format("{}; {}; the previous files are kept in {}", err.Text(),
                                                         fmt::join(left, "; "), backup.string()),
                                             err));
  };

  for (const InstallFile& file : files) {
    const fs::path dst = root / file.rel;
    fs::path inside = dst.lexically_relative(root);
    if (inside.empty() || inside == ".." || base::StartsWith(inside.string(), "../")) {
      return rollback(base::Error::New(fmt::format("update path escaped target directory: {}", file.rel)));
    }
    int err = 0;
    // lstat: a link at the target is a non-file target, never followed.
    auto existing = lstat(dst, &err);
    if (!existing && err != ENOENT) return rollback(base::OSError("lstat", dst.string(), err));
    std::optional<mode_t> replacedMode;
    if (existing) {
      if (!S_ISREG(existing->st_mode)) {
        return rollback(base::Error::New(fmt::format("cannot replace non-file target {}", file.rel)));
      }
      auto same = sameRegularFile(dst, file.src);
      if (!same) return rollback(base::Error::Wrap("compare " + file.rel, same.error()));
      replacedMode = existing->st_mode & 07777;
      // Identical bytes with the mode it would get: nothing to do. A program
      // left without its execute bits is replaced to get them back.
      if (*same && installMode(file.rel, file.entryMode, replacedMode) == *replacedMode) continue;
      if (auto saved = base::CopyFileWithMode(dst, backup / file.rel, *replacedMode); !saved) {
        return rollback(base::Error::Wrap("backup " + file.rel, saved.error()));
      }
    }
    touched.push_back({.rel = file.rel, .hadBackup = existing.has_value()});

    if (!lstat(file.src, &err)) return rollback(base::OSError("lstat", file.src.string(), err));
    if (auto made = base::EnsureDirectory(dst.parent_path(), 0755); !made) return rollback(made.error());
    // rename replaces dst in one step, so it is never removed first.
    if (auto replaced = replaceThroughSibling(file.src, dst, installMode(file.rel, file.entryMode, replacedMode));
        !replaced) {
      return rollback(replaced.error());
    }
  }
  return base::Ok();
}

}  // namespace update
