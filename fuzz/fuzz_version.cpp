// fuzz-libs: tavik_update
// Version parsing and ordering on arbitrary text: the order must stay a total
// preorder (antisymmetric, transitive) and the hand-written pattern matcher
// must agree with the regular expression it stands for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string_view>

#include "update/version.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The pattern as a regular expression; only used on short inputs, where
// std::regex's recursion is harmless.
bool regexMatches(std::string_view text) {
  static const std::regex pattern(R"(^\d+\.\d+\.\d+(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$)");
  return std::regex_match(text.begin(), text.end(), pattern);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Three versions separated by NUL bytes; missing ones are empty.
  std::string_view parts[3];
  for (auto& part : parts) {
    size_t end = input.find('\0');
    part = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  const std::string_view &a = parts[0], &b = parts[1], &c = parts[2];

  int ab = update::CompareVersions(a, b);
  int ba = update::CompareVersions(b, a);
  int bc = update::CompareVersions(b, c);
  int ac = update::CompareVersions(a, c);
  check(ab >= -1 && ab <= 1);
  check(ab == -ba);
  check(update::CompareVersions(a, a) == 0);
  if (ab <= 0 && bc <= 0) check(ac <= 0 && (ac < 0 || (ab == 0 && bc == 0)));
  if (ab >= 0 && bc >= 0) check(ac >= 0 && (ac > 0 || (ab == 0 && bc == 0)));
  if (ab == 0) check(ac == bc);

  for (std::string_view v : parts) {
    bool valid = update::MatchesVersionPattern(v);
    if (v.size() <= 256) check(valid == regexMatches(v));
    // A valid version keeps its place when written with the "v" and blanks
    // the rules allow.
    if (update::ValidVersion(v)) {
      std::string decorated = " v" + std::string(update::StripVersionPrefix(v)) + "\n";
      check(update::CompareVersions(decorated, v) == 0);
    }
  }
  return 0;
}
