// Version names of browser runtime folders ("121.0.2277.83"): which of a
// folder's sub-folders is the newest installed runtime. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webviewhost {

using RuntimeVersion = std::array<uint64_t, 4>;

// A version name splits at "." into exactly four non-empty decimal integers;
// anything else (signs, blanks, a part too large for 64 bits) is no version.
std::optional<RuntimeVersion> ParseVersion(std::string_view name);

// The name of the greatest version among names, as listed; names that are no
// version are skipped, and among equal versions the first listed stays.
// nullopt when no name is a version.
std::optional<std::string> NewestVersion(const std::vector<std::string>& names);

}  // namespace webviewhost
