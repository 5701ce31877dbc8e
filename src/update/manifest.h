// The release manifest that the release server offers, the rules it must
// meet, and what it means for the installed version.
//
// Thread safety: plain records and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace update {

// The release manifest as the server writes it.
struct Manifest {
  bool Available = false;      // a release is offered at all
  std::string ProductID;       // must be "tavik" (case and blanks ignored)
  std::string LatestVersion;   // version of the offered release
  std::string MinimumVersion;  // lowest version that may keep running; optional
  std::string PackageURL;      // the release package (a ZIP)
  std::string SHA256;          // of the package, 64 hexadecimal characters
  int64_t SizeBytes = 0;       // exact size of the package
  std::string ReleaseNotes;
  std::string PublishedAt;  // shown as written, not interpreted
  std::string Message;

  // Nothing when the manifest may be acted on, else the first rule it
  // breaks. A manifest that offers nothing is always valid; a package address
  // must use https, or http when allowHTTP is set.
  base::Status Validate(bool allowHTTP) const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The outcome of one update check, kept in the view state's "update" block.
struct CheckResult {
  bool Checked = false;    // a check has run (also when it failed)
  bool Available = false;  // a release newer than CurrentVersion is offered
  bool Required = false;   // available, and CurrentVersion is below the minimum
  std::string CurrentVersion;
  update::Manifest Manifest;
  bool Dismissed = false;    // set by the core
  bool Downloading = false;  // set by the core
  std::string Error;         // set by the core

  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

// Every key, in the order above.
TAVIK_JSON_DECLARE_WRITER(Manifest);
TAVIK_JSON_DECLARE_WRITER(CheckResult);
// Strict readers: unknown keys ignored, missing keys and null leave the zero
// value, a value of the wrong type (or anything but an object or null) fails.
base::Status FromJSON(const base::json::Value& v, Manifest& m);
base::Status FromJSON(const base::json::Value& v, CheckResult& r);
base::Status ReadJSON(base::json::TextReader& in, Manifest& m);
base::Status ReadJSON(base::json::TextReader& in, CheckResult& r);

// What the manifest means for the current version: available when it offers
// a newer release, required when also the current version is below a
// non-blank minimum version.
CheckResult Evaluate(std::string_view currentVersion, const Manifest& manifest);

}  // namespace update
