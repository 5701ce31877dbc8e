/*
 * Provides read-only access to the front-end files, either from memory or from a folder on disk,
 * and decides which of the two the page is served from. Names are split and checked by
 * nameElements in both kinds of set, so they refuse the same names. ResolveAssets cuts the wanted
 * folder out of the built-in tree, requires it to pass ValidUI, and then prefers a "ui" folder
 * beside the executable if that passes as well.
 */
#include "localui/file_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "base/paths.h"
#include "base/text.h"
#include "localui/embedded_files.h"

namespace localui {
namespace {

// Splits a relative name into its elements; nullopt for a name the page may
// not use (NUL, "..", absolute). "" and "." give no elements (the root).
std::optional<std::vector<std::string>> nameElements(std::string_view name) {
  // System calls take C strings and would stop at the NUL: "app.js" followed by a NUL and ".png"
  // would be opened as app.js.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  for (auto& part : base::Split(name, "/")) {
    // Skipping these gives each file one spelling: "a//b/./c" yields a, b, c.
    if (part.empty() || part == ".") continue;
    // Refused wherever it stands, even where it would stay inside the tree, as in "a/../b".
    if (part == "..") return std::nullopt;
    parts.push_back(std::move(part));
  }
  return parts;
}

// Rebuilds the canonical name from checked elements: a and b give "a/b", no elements give the
// empty name of the root. Elements are never empty, so an empty out reliably means the first one.
std::string joinElements(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

class MemoryFileSet final : public FileSet {
 public:
  // Keys must already be in canonical form. Lookups are cleaned first, so a file stored as
  // "./app.js" would never be found.
  explicit MemoryFileSet(std::map<std::string, std::string, std::less<>> files)
      : files_(std::move(files)) {}

  // Folders are not stored; they exist only as prefixes of file names. An exact file name is tried
  // first, and a folder reports size 0.
  base::Result<FileInfo> Stat(std::string_view name) const override {
    auto key = cleanName(name);
    if (!key) return base::Fail(base::kNotFound);
    if (auto it = files_.find(*key); it != files_.end()) return FileInfo{false, it->second.size()};
    if (isFolder(*key)) return FileInfo{true, 0};
    return base::Fail(base::kNotFound);
  }

  base::Result<std::string> Read(std::string_view name) const override {
    auto key = cleanName(name);
    if (!key) return base::Fail(base::kNotFound);
    auto it = files_.find(*key);
    if (it == files_.end()) return base::Fail(base::kNotFound);
    return it->second;
  }

  bool isFolder(std::string_view key) const {
    // The root is a folder even when the set is empty.
    if (key.empty()) return true;
    // The slash keeps similar names apart: with only "ui-helpers.mjs" stored, "ui" is not a
    // folder, though the file name starts with it. In sorted order, the first key not below "ui/"
    // is the only one that needs checking.
    std::string prefix = std::string(key) + "/";
    auto it = files_.lower_bound(prefix);
    return it != files_.end() && base::StartsWith(it->first, prefix);
  }

  // The reference is valid only as long as the set; SubTree uses it to copy entries.
  const std::map<std::string, std::string, std::less<>>& files() const { return files_; }

 private:
  static std::optional<std::string> cleanName(std::string_view name) {
    auto parts = nameElements(name);
    if (!parts) return std::nullopt;
    return joinElements(*parts);
  }

  std::map<std::string, std::string, std::less<>> files_;
};

class FolderFileSet final : public FileSet {
 public:
  explicit FolderFileSet(std::filesystem::path root) : root_(std::move(root)) {}

  // A folder's size on disk depends on the file system, so it is reported as 0, the same as in a
  // memory set.
  base::Result<FileInfo> Stat(std::string_view name) const override {
    TAVIK_ASSIGN_OR_RETURN(auto st, checkedStat(name));
    return FileInfo{S_ISDIR(st.st_mode), S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size)};
  }

  base::Result<std::string> Read(std::string_view name) const override {
    TAVIK_ASSIGN_OR_RETURN(auto st, checkedStat(name));
    // checkedStat also accepts folders, including the root for an empty name, and those have no
    // content to read.
    if (!S_ISREG(st.st_mode)) return base::Fail(base::kNotFound);
    if (uint64_t(st.st_size) > kMaxFrontEndFileBytes) return base::Failf("read {}: file too large", name);
    std::filesystem::path path = root_ / std::filesystem::path(std::string(name)).relative_path();
    // O_NOFOLLOW: the last element was checked above, but it could have been
    // swapped for a link since.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::OSError("open", name, errno));
    std::string out;
    std::array<char, 65536> buffer;
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return base::Fail(base::OSError("read", name, err));
      }
      if (n == 0) break;
      out.append(buffer.data(), size_t(n));
      // The size checked earlier may be out of date if the file is still growing. Testing after
      // each block keeps the excess in memory to at most one buffer.
      if (out.size() > kMaxFrontEndFileBytes) {
        ::close(fd);
        return base::Failf("read {}: file too large", name);
      }
    }
    ::close(fd);
    return out;
  }

 private:
  // lstat of root and of every element below it: a link or a special file on
  // the way refuses the name.
  base::Result<struct stat> checkedStat(std::string_view name) const {
    auto parts = nameElements(name);
    if (!parts) return base::Fail(base::kNotFound);
    std::filesystem::path path = root_;
    struct stat st {};
    // lstat does not follow links, so a root that is itself a link is refused too.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail(base::kNotFound);
    for (const auto& part : *parts) {
      path /= part;
      // Every failure is reported as not found, whatever its cause. A name that continues below a
      // regular file, such as "app.js/x", also ends here.
      if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::kNotFound);
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return base::Fail(base::kNotFound);
    }
    return st;
  }

  std::filesystem::path root_;
};

// The required files, in the order they are checked. Beside the shell page,
// the scripts and the stylesheet, the page cannot start without the two
// modules app.js imports and the theme it links.
constexpr std::array<std::string_view, 10> kRequiredFiles = {
    "index.html",         "app.js",           "styles.css",           "http-bridge.js",
    "ui-helpers.mjs",     "dispatch-beta11.mjs", "live-map.mjs",      "interaction-state.mjs",
    "network-prefile.mjs", "tavik-theme.css",
};
// The subset of the required files whose content ValidUI inspects. The array size must match the
// list: a missing entry would become an empty name, which no read can satisfy, and every set would
// be refused.
constexpr std::array<std::string_view, 7> kScripts = {
    "app.js",       "ui-helpers.mjs",        "dispatch-beta11.mjs", "live-map.mjs",
    "http-bridge.js", "interaction-state.mjs", "network-prefile.mjs",
};
// Inclusive limit: a file of 9 bytes is refused, one of 10 is accepted.
constexpr uint64_t kMinFileBytes = 10;

}  // namespace

std::shared_ptr<const FileSet> MakeMemoryFileSet(std::map<std::string, std::string, std::less<>> files) {
  return std::make_shared<MemoryFileSet>(std::move(files));
}

// Built on the first call and shared afterwards; the language guarantees that concurrent first
// calls build it once. The embedded bytes are copied into strings, with their explicit size, so
// NUL bytes survive.
std::shared_ptr<const FileSet> BuiltInTree() {
  static const std::shared_ptr<const FileSet> tree = [] {
    std::map<std::string, std::string, std::less<>> files;
    for (size_t i = 0; i < detail::kEmbeddedFileCount; ++i) {
      const auto& f = detail::kEmbeddedFiles[i];
      files.emplace(f.name, std::string(reinterpret_cast<const char*>(f.data), f.size));
    }
    return MakeMemoryFileSet(std::move(files));
  }();
  return tree;
}

base::Result<std::shared_ptr<const FileSet>> SubTree(std::shared_ptr<const FileSet> tree,
                                                     std::string_view folder) {
  auto parts = nameElements(folder);
  if (!parts) return base::Failf("sub {}: invalid name", folder);
  auto info = tree->Stat(folder);
  if (!info || !info->isFolder) return base::Failf("sub {}: not a folder", folder);
  std::string prefix = joinElements(*parts);
  // An empty prefix means the root, so the tree itself is returned, whatever kind of set it is.
  if (prefix.empty()) return tree;
  // With the slash, "dist" does not also match "dist-old/app.js". It is cut off with the prefix:
  // for "frontend/dist/" the first 14 characters go and "frontend/dist/app.js" becomes "app.js".
  prefix += '/';
  // Memory trees are copied below the prefix; that keeps names short and the
  // sub-tree unable to name anything outside it.
  if (auto mem = std::dynamic_pointer_cast<const MemoryFileSet>(tree)) {
    std::map<std::string, std::string, std::less<>> files;
    for (const auto& [name, data] : mem->files()) {
      if (base::StartsWith(name, prefix)) files.emplace(name.substr(prefix.size()), data);
    }
    return MakeMemoryFileSet(std::move(files));
  }
  return base::Failf("sub {}: unsupported tree", folder);
}

std::shared_ptr<const FileSet> MakeFolderFileSet(std::filesystem::path root) {
  return std::make_shared<FolderFileSet>(std::move(root));
}

// Cheap checks come first: all files must exist with a plausible size before any content is read.
// One failure refuses the whole set.
bool ValidUI(const FileSet& set) {
  for (auto name : kRequiredFiles) {
    auto info = set.Stat(name);
    if (!info || info->isFolder) return false;
    if (info->size < kMinFileBytes || info->size > kMaxFrontEndFileBytes) return false;
  }
  auto index = set.Read("index.html");
  if (!index || index->find("app.js") == std::string::npos) return false;
  for (auto name : kScripts) {
    auto text = set.Read(name);
    if (!text || text->size() < kMinFileBytes) return false;
    // Any markup at the start means a page was saved in place of the
    // script ("<html", "<!DOCTYPE", "<?xml"...).
    if (base::StartsWith(base::TrimSpace(*text), "<")) return false;
  }
  return true;
}

base::Result<ResolvedAssets> ResolveAssets(
    std::shared_ptr<const FileSet> builtIn, std::string_view folder,
    const std::function<base::Result<std::filesystem::path>()>& executableDirectory) {
  TAVIK_ASSIGN_OR_RETURN(auto files, SubTree(std::move(builtIn), folder));
  // The built-in files must be valid even if a folder on disk would replace them, because they are
  // the fallback for every case below.
  if (!ValidUI(*files)) return base::Fail("invalid argument");
  auto dir = executableDirectory ? executableDirectory() : base::Fail("no executable folder");
  // Not knowing the executable's folder is no error; the built-in files are used, and the flag
  // stays false.
  if (!dir) return ResolvedAssets{files, false};
  auto ui = MakeFolderFileSet(*dir / "ui");
  // All or nothing: a "ui" folder with one bad file is ignored entirely, so files from the two
  // sources are never mixed.
  if (ValidUI(*ui)) return ResolvedAssets{ui, true};
  return ResolvedAssets{files, false};
}

base::Result<ResolvedAssets> ResolveAssets(std::shared_ptr<const FileSet> builtIn,
                                           std::string_view folder) {
  return ResolveAssets(std::move(builtIn), folder, [] { return base::ExecutableDirectory(); });
}

}  // namespace localui
