// The support package: a ZIP file with the view state, the offline queues,
// the failure journal and the local logs, which the pilot can send to the
// airline's support. Passwords and tokens are never part of any of these.
//
// Thread safety: free functions, safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "brand/user_folder.h"

namespace desktop {

inline constexpr std::string_view kSupportPackageReadme =
    "TAVIKTracker support package. Contains sanitized operational state, ACARS events, offline queues, and local "
    "installation/update diagnostics when available. Passwords and bearer tokens are not included.\r\n";

// "TAVIKTracker-Support-YYYYMMDD-HHMMSS.zip" of the local time given.
std::string SupportPackageFileName(const base::Time& localTime);

// The user's home folder: $HOME when it names an absolute folder, else the
// account's home in the user database; fails when neither says.
base::Result<std::filesystem::path> SupportHomeFolder(const brand::EnvironmentLookup& env);
// Where the installer leaves its log: $TMPDIR when absolute, else /tmp.
std::filesystem::path SupportTempFolder(const brand::EnvironmentLookup& env);
// home/Downloads when that is a folder, else home.
std::filesystem::path SupportPackageFolder(const std::filesystem::path& home);

// What goes into a package, already in its JSON form (indented by two
// blanks, no final line end).
struct SupportPackageSources {
  std::string state;
  std::string recentFailures;
  std::string events;
  std::optional<std::string> pendingEvents;     // absent without an event queue
  std::optional<std::string> pendingTelemetry;  // absent without a telemetry queue
  std::filesystem::path logsFolder;             // the installation report and the updater's log
  std::filesystem::path tempFolder;             // the installer's log
};

struct SupportPackageEntry {
  std::string name;
  std::string data;
  friend bool operator==(const SupportPackageEntry&, const SupportPackageEntry&) = default;
};

// The entries in package order; a log that cannot be read is left out and
// "README.txt" always comes last.
std::vector<SupportPackageEntry> SupportPackageEntries(const SupportPackageSources& sources);

// Writes the entries as a ZIP archive (Deflate, no modification times) to
// path through a temporary sibling renamed over it, so that a failure leaves
// neither a partial package nor a temporary file, and a later package of the
// same name replaces the earlier whole.
base::Status WriteSupportPackage(const std::filesystem::path& path, const std::vector<SupportPackageEntry>& entries);

}  // namespace desktop
