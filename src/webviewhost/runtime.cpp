/*
 * Turns folder names into four-number versions and picks the greatest. NewestVersion runs each
 * name through ParseVersion and keeps the winner's listed spelling beside its parsed value.
 */
#include "webviewhost/runtime.h"

#include <charconv>

namespace webviewhost {

std::optional<RuntimeVersion> ParseVersion(std::string_view name) {
  RuntimeVersion version{};
  size_t part = 0;
  while (true) {
    size_t dot = name.find('.');
    std::string_view digits = name.substr(0, dot);
    // Tested before from_chars writes to version[part], so the fifth part of "1.2.3.4.5" is
    // refused instead of written past the array.
    if (part == version.size() || digits.empty()) return std::nullopt;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version[part]);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    ++part;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  if (part != version.size()) return std::nullopt;
  return version;
}

std::optional<std::string> NewestVersion(const std::vector<std::string>& names) {
  std::optional<std::string> newest;
  RuntimeVersion best{};
  for (const std::string& name : names) {
    std::optional<RuntimeVersion> version = ParseVersion(name);
    if (!version) continue;
    if (!newest || *version > best) {
      newest = name;
      best = *version;
    }
  }
  return newest;
}

}  // namespace webviewhost
