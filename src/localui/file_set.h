// Front-end file sets: the read-only trees the bridge serves the page from.
//
// Two sources exist: the built-in tree the program carries (the files of
// frontend/dist, embedded at build time) and a "ui" folder beside the
// executable. Names are slash-separated and relative ("live-map.mjs",
// "img/logo.png"); "" and "." name the root.
//
// Thread safety: file sets are immutable; any thread may use them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace localui {

struct FileInfo {
  bool isFolder = false;
  uint64_t size = 0;
};

class FileSet {
 public:
  virtual ~FileSet() = default;
  // Information about the named file or folder; fails with base::ErrNotFound
  // when there is none, or when the name is not a plain relative name.
  virtual base::Result<FileInfo> Stat(std::string_view name) const = 0;
  // The whole content of the named regular file; a folder, a missing file or
  // a bad name fails.
  virtual base::Result<std::string> Read(std::string_view name) const = 0;
};

// The largest file a set may hold for the page (8 MiB).
inline constexpr uint64_t kMaxFrontEndFileBytes = 8388608;

// A tree held in memory: name -> bytes. Folders are the names' prefixes.
std::shared_ptr<const FileSet> MakeMemoryFileSet(std::map<std::string, std::string, std::less<>> files);

// The tree the program carries ("frontend/dist/..." inside).
std::shared_ptr<const FileSet> BuiltInTree();

// The part of tree below folder; fails when folder is no folder of tree.
base::Result<std::shared_ptr<const FileSet>> SubTree(std::shared_ptr<const FileSet> tree,
                                                     std::string_view folder);

// The files below root on disk. A name holding a NUL byte, a ".." element, a
// symbolic link anywhere below root, or anything but a regular file or a
// folder is refused as not found, so the page can never reach outside root.
std::shared_ptr<const FileSet> MakeFolderFileSet(std::filesystem::path root);

// True when the set can run the page: every required file present, no
// folder, 10 bytes to 8 MiB; "index.html" names "app.js"; and no script is an
// HTML page (an error page served in place of the file).
bool ValidUI(const FileSet& set);

struct ResolvedAssets {
  std::shared_ptr<const FileSet> files;
  bool fromUIFolder = false;
};

// Chooses the set to serve: the built-in sub-tree at folder, which must pass
// ValidUI (else "invalid argument"), replaced as a whole by the "ui" folder
// beside the executable when that one passes ValidUI. executableDirectory
// finds that folder; when it fails the built-in set is used.
base::Result<ResolvedAssets> ResolveAssets(
    std::shared_ptr<const FileSet> builtIn, std::string_view folder,
    const std::function<base::Result<std::filesystem::path>()>& executableDirectory);
// The same with the running program's own folder.
base::Result<ResolvedAssets> ResolveAssets(std::shared_ptr<const FileSet> builtIn,
                                           std::string_view folder);

}  // namespace localui
