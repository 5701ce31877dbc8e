/*
 * Gathers the view state, the offline queues and the local logs into one ZIP file in the user's
 * folder. GenerateSupportPackage copies the state under a shared lock, builds the texts and the
 * archive without that lock, and takes it again only to publish the path. SupportPackageEntries
 * settles names and order inside the archive; WriteSupportPackage then builds all bytes in memory
 * before it touches the disk. A failed step returns early, so the state never announces a package
 * that was not written.
 */
#include "desktop/support_package.h"

#include <mutex>

#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/zip.h"
#include "brand/brand.h"
#include "desktop/app.h"

namespace desktop {
namespace {

// Logs are small; this only keeps a runaway file out of memory.
constexpr size_t kMaxLogBytes = size_t{32} << 20;

// Gives nothing instead of an error, so a missing log costs only its own entry. An empty file
// still counts as read: size 0 matches 0 bytes.
std::optional<std::string> readLog(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  // A log above the limit is left out whole, not cut. The error is tested as well because the file
  // can vanish after the check above.
  if (ec || size > kMaxLogBytes) return std::nullopt;
  std::string data = base::ReadFileCapped(path, kMaxLogBytes);
  if (data.size() != size) return std::nullopt;  // unreadable, or changed while read
  return data;
}

}  // namespace

std::string SupportPackageFileName(const base::Time& localTime) {
  const base::CivilTime c = localTime.Civil();
  // The padding keeps the width fixed: 4 March 2026, 05:06:07 gives 20260304-050607.
  return fmt::format("TAVIKTracker-Support-{:04}{:02}{:02}-{:02}{:02}{:02}.zip", c.Year, c.Month, c.Day, c.Hour,
                     c.Minute, c.Second);
}

std::filesystem::path SupportPackageFolder(const std::filesystem::path& home) {
  std::error_code ec;
  const auto downloads = home / "Downloads";
  // With the error code an unreadable folder counts as absent and home is used, where the other
  // overload would throw.
  if (std::filesystem::is_directory(downloads, ec)) return downloads;
  return home;
}

std::vector<SupportPackageEntry> SupportPackageEntries(const SupportPackageSources& s) {
  std::vector<SupportPackageEntry> out;
  out.push_back({"state.json", s.state});
  out.push_back({"diagnostics/recent-errors.json", s.recentFailures});
  out.push_back({"events.json", s.events});
  if (s.pendingEvents) out.push_back({"pending-events.json", *s.pendingEvents});
  if (s.pendingTelemetry) out.push_back({"pending-telemetry.json", *s.pendingTelemetry});
  // An unset folder must stay an empty path, which readLog refuses. Joined with the file name it
  // would become a relative path and pick up a file from the working directory.
  const struct {
    std::filesystem::path from;
    const char* name;
  } logs[] = {
      {s.logsFolder.empty() ? std::filesystem::path() : s.logsFolder / "TAVIKTracker-install-health.json",
       "diagnostics/install-health.json"},
      {s.tempFolder.empty() ? std::filesystem::path() : s.tempFolder / "TAVIKTracker-Setup.log",
       "diagnostics/setup.log"},
      {s.logsFolder.empty() ? std::filesystem::path() : s.logsFolder / "TAVIKTracker-update.log",
       "diagnostics/update.log"},
  };
  for (const auto& log : logs) {
    if (auto data = readLog(log.from)) out.push_back({log.name, std::move(*data)});
  }
  out.push_back({"README.txt", std::string(kSupportPackageReadme)});
  return out;
}

base::Status WriteSupportPackage(const std::filesystem::path& path, const std::vector<SupportPackageEntry>& entries) {
  base::ZipWriter zip;
  for (const SupportPackageEntry& e : entries) TAVIK_RETURN_IF_ERROR(zip.Add(e.name, e.data));
  TAVIK_ASSIGN_OR_RETURN(std::string bytes, zip.Finish());
  // Two packages made in the same second share a name and the temporary
  // sibling; one at a time, so the later replaces the earlier whole.
  static std::mutex writing;
  // Static, so it covers every caller in the process whatever the path. Compression is done by
  // now; only the disk write waits.
  std::lock_guard lock(writing);
  return base::WriteFileAtomic(path, bytes, {.removeTempOnFailure = true});
}

namespace {

// A list the state holds as empty is written as null.
template <typename T>
std::string listOrNull(const std::vector<T>& items) {
  if (items.empty()) return "null";
  base::json::Value list = base::json::Value::array();
  for (const T& item : items) list.push_back(item);
  return base::json::DumpIndented(list, 2);
}

}  // namespace

base::Result<std::filesystem::path> App::GenerateSupportPackage() {
  ViewState copy;
  {
    // One copy keeps state, failures and events of the same moment. The queues are read later and
    // may be a little newer.
    base::SharedLock lock(mu_);
    copy = CloneState(state_);
  }
  TAVIK_ASSIGN_OR_RETURN(const std::filesystem::path home, SupportHomeFolder(environment_));
  const std::filesystem::path path = SupportPackageFolder(home) / SupportPackageFileName(clock_.Now().Local());

  SupportPackageSources sources;
  sources.state = base::json::DumpIndented(base::json::Value(copy), 2);
  sources.recentFailures = listOrNull(copy.Diagnostics.RecentFailures);
  sources.events = listOrNull(copy.Events);
  // An empty queue becomes "[]" here, not the "null" of listOrNull.
  base::json::Value pendingEvents = base::json::Value::array();
  for (const flight::Event& e : offlineQueues().Events().Snapshot()) pendingEvents.push_back(e);
  sources.pendingEvents = base::json::DumpIndented(pendingEvents, 2);
  sources.pendingTelemetry = EncodeTelemetryQueue(offlineQueues().Telemetry().Snapshot());
  // The installation check writes its report below this folder.
  sources.logsFolder = brand::DataPath(brand::UserDataBase(environment_), "Logs");
  sources.tempFolder = SupportTempFolder(environment_);
  TAVIK_RETURN_IF_ERROR(WriteSupportPackage(path, SupportPackageEntries(sources)));

  // The path enters the state only after the write, so the state.json inside the package does not
  // yet name this package.
  base::UniqueLock lock(mu_);
  state_.Diagnostics.SupportPackagePath = path.string();
  state_.Status = "Support package created: " + path.string();
  state_.StatusLevel = StatusLevel::kSuccess;
  publishLocked();
  return path;
}

}  // namespace desktop
