// The version of the installation an executable belongs to.
//
// Thread safety: reads one file; any thread.
#pragma once

#include <string>
#include <string_view>

namespace update {

// The version named by "VERSION.txt" beside the executable (trimmed, one
// leading "v" dropped), when that is a valid version; otherwise, and when the
// path names no folder, the build's own version.
std::string InstalledVersion(std::string_view executablePath);

}  // namespace update
