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

std::optional<uint64_t> processID(const std::string& name) {
  if (name.empty()) return std::nullopt;
  uint64_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

}  // namespace

std::string imageNameFromCmdline(std::string_view cmdline) {
  const std::string_view argv0 = cmdline.substr(0, cmdline.find('\0'));
  const size_t slash = argv0.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

std::vector<ProcFSProcess> processesFromProcFS(const std::filesystem::path& root) {
  std::vector<std::pair<uint64_t, std::filesystem::path>> folders;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return {};
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto pid = processID(it->path().filename().string())) {
      folders.emplace_back(*pid, it->path());
    }
  }
  std::sort(folders.begin(), folders.end());

  std::vector<ProcFSProcess> processes;
  processes.reserve(folders.size());
  for (auto& [pid, dir] : folders) {
    std::string name = imageNameFromCmdline(base::ReadFileCapped(dir / "cmdline", kMaxCmdline));
    if (name.empty()) {
      // Kernel threads and zombies have no command line; a program may also
      // have rewritten its own. "comm" holds the name the kernel keeps.
      name = base::ReadFileCapped(dir / "comm", kMaxComm);
      while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
    }
    if (!name.empty()) processes.push_back({pid, std::move(name), std::move(dir)});
  }
  return processes;
}

std::vector<std::string> processNamesFromProcFS(const std::filesystem::path& root) {
  std::vector<std::string> names;
  for (ProcFSProcess& p : processesFromProcFS(root)) names.push_back(std::move(p.name));
  return names;
}

std::vector<std::string> snapshotProcessNames() { return processNamesFromProcFS("/proc"); }

std::span<const std::string_view> nativeXPlaneExecutables() { return kNativeXPlane; }

}  // namespace sim::detail
