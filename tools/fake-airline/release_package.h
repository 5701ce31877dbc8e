// The release package the service offers for download: a ZIP archive built
// in memory.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace fakeairline {

using PackageEntries = std::vector<std::pair<std::string, std::string>>;  // name, content

// A complete release of the version: the three programs (small scripts that
// print their name and version), "VERSION.txt" and the front end's
// "ui/index.html" and "ui/app.js". The programs carry this platform's names,
// without ".exe".
PackageEntries DefaultReleaseEntries(std::string_view version);

// The ZIP archive of the entries, in their order, deflated, with a fixed
// modification time so the same entries always give the same bytes; entries
// whose content starts with "#!" are marked executable. Fails when the
// archive library does.
base::Result<std::string> BuildZip(const PackageEntries& entries);

}  // namespace fakeairline
