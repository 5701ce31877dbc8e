// The identity check of a release package: before anything is changed, is
// this ZIP archive a complete release of this build profile, of the expected
// version, carrying nothing of the other profile?
//
// Thread safety: free functions; any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace update {

// The refusal of a package that carries the other profile's program; the
// name stays as the archive has it when texts are rewritten for display.
class ForeignExecutableError final : public base::ErrorDetail {
 public:
  static constexpr std::string_view kPrefix = "update contains another airline's executable: ";
  explicit ForeignExecutableError(std::string name) : name_(std::move(name)) {}
  std::string Text() const override { return std::string(kPrefix) + name_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// The entries a release must hold exactly once, with "/" between folders:
// this platform's three programs, "VERSION.txt", "ui/index.html" and
// "ui/app.js".
std::vector<std::string> RequiredReleaseEntries();

// True when the last element of a "/"-separated entry name is one of the
// other profile's programs, with or without ".exe".
bool IsOtherProfileExecutable(std::string_view name);

// True when the name carries surrounding white space or a control character;
// such names are refused everywhere, so that what is checked is what is
// installed.
bool HasUnsafeCharacters(std::string_view name);

// Checks the package without changing anything. The first failure, one of:
// "invalid update ZIP: <reason>", "unsafe release ZIP entry: <name>",
// "update contains another airline's executable: <name>", "duplicate release
// entry: <name>", "release version marker is too large", "update ZIP is
// missing <entry>", "update version marker \"v\" does not match manifest
// \"e\"", "invalid release version \"v\"", or a read failure of the marker.
// An empty expected version skips the comparison with the manifest.
base::Status ValidatePackageIdentity(const std::filesystem::path& package, std::string_view expectedVersion);

}  // namespace update
