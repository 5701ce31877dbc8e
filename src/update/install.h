// The install side of the updater: a checked release package is put into the
// installation folder through a staging folder, a backup copy of every file
// it replaces and a temporary sibling renamed over each target, and every
// touched file is restored when anything fails.
//
// Thread safety: free functions for a single-threaded caller; nothing else
// may write the installation folder meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace update {

// Folders made in the installation folder's parent, and the suffix of the
// sibling that is renamed over a replaced file.
inline constexpr std::string_view kStagingFolderPrefix = ".nvacars-update-staging-";
inline constexpr std::string_view kBackupFolderPrefix = ".nvacars-update-backup-";
inline constexpr std::string_view kNewFileSuffix = ".nvacars-new";

// A package whose entries declare more than this in all is refused before
// anything is extracted: a release is a few tens of MiB, and staging a
// crafted archive must not fill the disk.
inline constexpr uint64_t kMaxUnpackedBytes = uint64_t{1} << 30;

// Installs the package's files into the folder (created when missing).
// Unchanged files are not touched. Nothing below the folder is followed
// through a symbolic link: a package whose files would go through one, or
// replace anything but a regular file, is refused before the first change. On failure every touched file is back as
// it was (replaced ones from their backups, new ones removed) and the first
// failure is returned; when a restore failed too, the backup folder stays
// and the error ends with "; the previous files are kept in <folder>".
// The staging folder is always removed, the backup folder otherwise too.
base::Status InstallPackage(const std::filesystem::path& package, const std::filesystem::path& installDir);

namespace detail {

// One extracted file: its relative path (platform separators), where it was
// staged, and the entry's Unix permission bits when the archive has them.
struct InstallFile {
  std::string rel;
  std::filesystem::path src;
  std::optional<uint32_t> entryMode;
};

// One file of the installation folder that the installation changed.
struct TouchedFile {
  std::string rel;
  bool hadBackup = false;
};

// The safe relative path of an entry name ("\" and "/" both separate), or
// "update archive contains an empty path" / "unsafe update archive path
// \"<name>\"" (a ":", surrounding white space, a control character, an
// absolute path, or one that leaves its folder).
base::Result<std::string> safeZipRelative(std::string_view name);

// Extracts every entry into the staging folder (folders 0700, files 0600);
// the files sorted by rel. Symbolic links, entries other than files and
// folders, unsafe names and a second entry of one path are refused; so is,
// before anything is written, an archive that declares more than
// kMaxUnpackedBytes ("update package would unpack to <n> bytes, more than
// the <limit> allowed"), and an entry whose content is longer or shorter
// than it declares (its read error).
base::Result<std::vector<InstallFile>> extractToStaging(const std::filesystem::path& package,
                                                        const std::filesystem::path& staging);

// Whether installDir / rel can be written without following a link: every
// folder on the way that exists is a real folder and the file, when it
// exists, a regular one. Fails with "cannot install through symbolic link
// <path>", "cannot replace non-folder target <path>", "cannot replace
// non-file target <rel>" or the lookup's error.
base::Status checkTargetPath(const std::filesystem::path& installDir, std::string_view rel);

// Whether both are regular files of equal size and equal SHA-256.
base::Result<bool> sameRegularFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Puts the touched files back, last first: replaced ones from the backup
// folder (through a sibling renamed into place, with the backup's mode), new
// ones removed. Folders the installation made stay. Returns what could not
// be undone, one line a file ("<rel> could not be restored", "<rel> could not
// be removed: <reason>"); empty when every file is as it was.
std::vector<std::string> rollbackInstall(const std::filesystem::path& installDir,
                                         const std::filesystem::path& backupDir,
                                         const std::vector<TouchedFile>& touched);

// The permission bits an installed file gets: the entry's own (at most 0755)
// when the archive has them, else the replaced file's, else 0644; the three
// programs of this profile at the root are always executable.
mode_t installMode(std::string_view rel, std::optional<uint32_t> entryMode, std::optional<mode_t> replacedMode);

}  // namespace detail

}  // namespace update
