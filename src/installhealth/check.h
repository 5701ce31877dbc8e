// The installation check: which files of a complete installation lie beside
// the executable, and the JSON report of it that every start writes into the
// per-user "Logs" folder.
//
// Thread safety: free functions without state; Check and WriteReport touch
// only the folders they are given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "brand/user_folder.h"

namespace installhealth {

// The report's file name inside the "Logs" folder.
inline constexpr std::string_view kReportFileName = "TAVIKTracker-install-health.json";

// One row of the component table: a path relative to the installation folder.
struct Component {
  std::string Name;
  bool Required = false;
};

// The eleven files of a complete installation, in report order, named for
// this platform.
const std::vector<Component>& ComponentTable();

// One examined file.
struct ComponentStatus {
  std::string Name;
  bool Required = false;
  bool Present = false;
  int64_t Size = 0;  // bytes when present, else 0

  friend bool operator==(const ComponentStatus&, const ComponentStatus&) = default;
};

// The result of one check.
struct Report {
  std::string Version;
  base::Time CheckedAt;  // local time, with its offset
  std::string InstallDir;
  bool Healthy = false;
  std::vector<ComponentStatus> Components;  // one per table row, in order
  std::vector<std::string> Warnings;        // one per absent component, in order
};

// JSON keys in the report's order; "size_bytes" and "warnings" are left out
// when zero or empty.
TAVIK_JSON_DECLARE_WRITER(ComponentStatus);
TAVIK_JSON_DECLARE_WRITER(Report);

// Examines every component below installDir. A component is present when the
// path, symbolic links followed, is a readable regular file of at least one
// byte. Never fails: every problem ends up in the report.
Report Check(const std::filesystem::path& installDir, std::string_view version,
             const base::Clock& clock = base::SystemClock());

// The names of every absent component, required and optional alike, in table
// order.
std::vector<std::string> Missing(const Report& report);

// Writes the report, indented by two blanks and ended by CR LF, to
// DataPath(base, "Logs") / kReportFileName (folders 0700, file 0600, written
// in place), base being the per-user data folder that env names. Gives the
// file's path, or the error of the folder creation or the write.
base::Result<std::filesystem::path> WriteReport(
    const Report& report, const brand::EnvironmentLookup& env = brand::ProcessEnvironment());

}  // namespace installhealth
