#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "sim/process_snapshot.h"
#include "sim/process_snapshot_linux.h"

namespace sim::detail {
namespace {

// argv[0] of any real program fits; a longer command line reads as empty
// and the name comes from "comm" instead.
constexpr size_t kMaxCmdline = 4096;
constexpr size_t kMaxComm = 64;

constexpr std::string_view kNativeXPlane[] = {"x-plane-x86_64", "x-plane"};

std::optional<uint64_t> ProcessID(const std::string& name) {
  if (name.empty()) return std::nullopt;
  uint64_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

}  // namespace

std::string ImageNameFromCmdline(std::string_view cmdline) {
  const std::string_view argv0 = cmdline.substr(0, cmdline.find('\0'));
  const size_t slash = argv0.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

std::vector<std::string> ProcessNamesFromProcFS(const std::filesystem::path& root) {
  std::vector<std::pair<uint64_t, std::filesystem::path>> processes;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return {};
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto pid = ProcessID(it->path().filename().string())) {
      processes.emplace_back(*pid, it->path());
    }
  }
  std::sort(processes.begin(), processes.end());

  std::vector<std::string> names;
  names.reserve(processes.size());
  for (const auto& [pid, dir] : processes) {
    std::string name = ImageNameFromCmdline(base::ReadFileCapped(dir / "cmdline", kMaxCmdline));
    if (name.empty()) {
      // Kernel threads and zombies have no command line; a program may also
      // have rewritten its own. "comm" holds the name the kernel keeps.
      name = base::ReadFileCapped(dir / "comm", kMaxComm);
      while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
    }
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> SnapshotProcessNames() { return ProcessNamesFromProcFS("/proc"); }

std::span<const std::string_view> NativeXPlaneExecutables() { return kNativeXPlane; }

}  // namespace sim::detail
