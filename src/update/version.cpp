#include "update/version.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"

namespace update {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isIdentifierChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

// Consumes one or more digits at pos; false when there is none.
bool digitRun(std::string_view text, size_t& pos) {
  size_t start = pos;
  while (pos < text.size() && isDigit(text[pos])) ++pos;
  return pos > start;
}

// Consumes one or more identifier characters at pos; false when there is none.
bool identifierRun(std::string_view text, size_t& pos) {
  size_t start = pos;
  while (pos < text.size() && isIdentifierChar(text[pos])) ++pos;
  return pos > start;
}

bool digitsOnly(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Compares two runs of digits by value, whatever their length: leading zeros
// carry no value, then the longer run is the larger number, then byte order.
int compareDigits(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

struct ParsedVersion {
  // The core's numbers as digit runs; a part that is missing or not a number
  // is "0".
  std::array<std::string_view, 3> numbers{"0", "0", "0"};
  bool hasPrerelease = false;
  std::vector<std::string_view> prerelease;  // empty identifiers included
};

ParsedVersion parseVersion(std::string_view text) {
  ParsedVersion out;
  text = base::TrimSpace(StripVersionPrefix(text));
  if (size_t plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view core = text;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    out.hasPrerelease = true;
    std::string_view rest = text.substr(dash + 1);
    while (true) {
      size_t dot = rest.find('.');
      out.prerelease.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  for (size_t i = 0; i < out.numbers.size(); ++i) {
    size_t dot = core.find('.');
    std::string_view part = core.substr(0, dot);
    if (digitsOnly(part)) out.numbers[i] = part;
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return out;
}

int compareIdentifiers(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  bool aNumeric = digitsOnly(a);
  bool bNumeric = digitsOnly(b);
  if (aNumeric && bNumeric) return compareDigits(a, b);
  if (aNumeric) return -1;
  if (bNumeric) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : 1;
}

}  // namespace

bool MatchesVersionPattern(std::string_view text) {
  size_t pos = 0;
  if (!digitRun(text, pos)) return false;
  for (int i = 0; i < 2; ++i) {
    if (pos >= text.size() || text[pos] != '.') return false;
    ++pos;
    if (!digitRun(text, pos)) return false;
  }
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    if (!identifierRun(text, pos)) return false;
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    if (!identifierRun(text, pos)) return false;
  }
  return pos == text.size();
}

std::string_view StripVersionPrefix(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

bool ValidVersion(std::string_view text) { return MatchesVersionPattern(StripVersionPrefix(text)); }

int CompareVersions(std::string_view a, std::string_view b) {
  ParsedVersion va = parseVersion(a);
  ParsedVersion vb = parseVersion(b);
  for (size_t i = 0; i < va.numbers.size(); ++i) {
    if (int c = compareDigits(va.numbers[i], vb.numbers[i]); c != 0) return c;
  }
  if (!va.hasPrerelease && !vb.hasPrerelease) return 0;
  if (!va.hasPrerelease) return 1;
  if (!vb.hasPrerelease) return -1;
  size_t n = std::min(va.prerelease.size(), vb.prerelease.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = compareIdentifiers(va.prerelease[i], vb.prerelease[i]); c != 0) return c;
  }
  if (va.prerelease.size() == vb.prerelease.size()) return 0;
  return va.prerelease.size() < vb.prerelease.size() ? -1 : 1;
}

}  // namespace update
