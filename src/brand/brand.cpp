#include "brand/brand.h"

namespace brand {

std::string DisplayText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    bool replaced = false;
    for (const TextPair& pair : kDisplayTextPairs) {
      if (rest.starts_with(pair.phrase)) {
        out.append(pair.replacement);
        i += pair.phrase.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

namespace detail {

std::filesystem::path joinDataPath(const std::filesystem::path& base,
                                   std::initializer_list<std::string_view> parts) {
  std::filesystem::path out = base;
  auto append = [&out](std::string_view part) {
    // operator/ would let an absolute part replace everything before it.
    std::filesystem::path p = std::filesystem::path(part).relative_path();
    if (!p.empty()) out /= p;
  };
  append(kAirlineFolder);
  append(kProductFolder);
  for (std::string_view part : parts) append(part);
  return out;
}

}  // namespace detail

std::filesystem::path BridgeKeyPath(const std::filesystem::path& base) {
  std::filesystem::path out = base;
  out /= kAirlineFolder;
  out /= kBridgeFolder;
  out /= kBridgeKeyFileName;
  return out;
}

}  // namespace brand
