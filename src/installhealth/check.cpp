/*
 * Walks a fixed table of installation files, tests each one on disk and turns the outcome into a
 * report that can be written out as JSON. Check joins each table name to the folder, asks
 * presentSize for its size and fills rows and warnings in the same pass, so both follow table
 * order. Missing reads only the finished rows and WriteReport only serialises the report it is
 * handed, so Check has to run first. The table is the one piece of shared state, constant once
 * built.
 */
#include "installhealth/check.h"

#include <fstream>
#include <system_error>

#include "base/files.h"
#include "base/json_fields.h"
#include "brand/brand.h"
#include "brand/names.h"

namespace installhealth {
namespace {

constexpr std::string_view kRequiredConsequence = "TAVIKTracker may not be able to start correctly.";
constexpr std::string_view kOptionalConsequence = "This feature may be unavailable.";

// The file's size when it counts as present, else 0.
int64_t presentSize(const std::filesystem::path& path) {
  // The error_code overloads hand a failure back in ec instead of throwing, so a file that cannot
  // be examined becomes an absent row and the check goes on.
  std::error_code ec;
  // status() follows symbolic links, so a link to a good file counts.
  std::filesystem::file_status st = std::filesystem::status(path, ec);
  // This test has to come before the open below: opening a named pipe for reading would block
  // until a writer appears.
  if (ec || !std::filesystem::is_regular_file(st)) return 0;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size == 0) return 0;
  // A file that security software locked away still stats fine; only opening
  // it shows that the programs could not use it.
  std::ifstream probe(path, std::ios::binary);
  if (!probe.is_open()) return 0;
  return static_cast<int64_t>(size);
}

}  // namespace

const std::vector<Component>& ComponentTable() {
  // Built once, on the first call; C++ makes that safe when several threads arrive together, and
  // the returned reference stays valid until program exit.
  static const std::vector<Component> kTable = [] {
    const brand::PlatformNames& names = brand::Names();
    return std::vector<Component>{
        {std::string(names.trackerExecutable), true},
        {std::string(brand::kVersionFileName), true},
        {std::string(names.updaterExecutable), false},
        {std::string(names.bridgeExecutable), false},
        {std::string(names.simConnectLibrary), false},
        {std::string(names.presenceLibrary), false},
        {std::string(brand::kIconFileName), false},
        {brand::FrontEndEntry("index.html"), false},
        {brand::FrontEndEntry("app.js"), false},
        {brand::FrontEndEntry("styles.css"), false},
        {brand::FrontEndEntry("http-bridge.js"), false},
    };
  }();
  return kTable;
}

namespace {

TAVIK_JSON_FIELDS(ComponentStatus) {
  v("name", r.Name);
  v("required", r.Required);
  v("present", r.Present);
  v.OmitEmpty("size_bytes", r.Size);
}

TAVIK_JSON_FIELDS(Report) {
  v("version", r.Version);
  v("checked_at", r.CheckedAt);
  v("install_dir", r.InstallDir);
  v("healthy", r.Healthy);
  v("components", r.Components);
  v.OmitEmpty("warnings", r.Warnings);
}

}  // namespace

TAVIK_JSON_WRITER(ComponentStatus)
TAVIK_JSON_WRITER(Report)

Report Check(const std::filesystem::path& installDir, std::string_view version,
             const base::Clock& clock) {
  Report report;
  report.Version = std::string(version);
  report.CheckedAt = clock.Now().Local();
  report.InstallDir = installDir.string();
  // Starts true and can only drop to false, so one absent required file settles it whatever
  // follows.
  report.Healthy = true;
  for (const Component& component : ComponentTable()) {
    int64_t size = presentSize(installDir / component.Name);
    bool present = size > 0;
    if (!present) {
      if (component.Required) report.Healthy = false;
      report.Warnings.push_back(component.Name +
                                " is missing or unreadable. Security software may have blocked or "
                                "quarantined it. " +
                                std::string(component.Required ? kRequiredConsequence
                                                               : kOptionalConsequence));
    }
    // Absent components get a row too, with size 0, so row i always matches table entry i.
    report.Components.push_back({component.Name, component.Required, present, size});
  }
  return report;
}

std::vector<std::string> Missing(const Report& report) {
  std::vector<std::string> out;
  for (const ComponentStatus& c : report.Components) {
    if (!c.Present) out.push_back(c.Name);
  }
  return out;
}

base::Result<std::filesystem::path> WriteReport(const Report& report,
                                                const brand::EnvironmentLookup& env) {
  std::filesystem::path dir = brand::DataPath(brand::UserDataBase(env), "Logs");
  // The folder has to exist before the write; on an error here no file is touched.
  TAVIK_RETURN_IF_ERROR(base::EnsureDirectory(dir));
  base::json::Value v = report;
  std::string text = base::json::DumpIndented(v, 2);
  text += "\r\n";
  std::filesystem::path path = dir / kReportFileName;
  TAVIK_RETURN_IF_ERROR(base::WriteFile(path, text));
  return path;
}

}  // namespace installhealth
