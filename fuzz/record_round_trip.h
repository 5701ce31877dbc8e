// Shared check of the record fuzz targets: whatever decodes must encode and
// decode again to the same record and the same text.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace fuzz {

// True when b is a, except that some zeros a wrote as "-0" read "0" in b: a
// double's negative zero is written "-0", which reads back as the integer 0.
inline bool SameButForZeroSigns(std::string_view a, std::string_view b) {
  auto isNumberPart = [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      ++i, ++j;
      continue;
    }
    const bool negativeZero = a[i] == '-' && i + 1 < a.size() && a[i + 1] == '0' &&
                              (i + 2 == a.size() || !isNumberPart(a[i + 2])) && b[j] == '0';
    if (!negativeZero) return false;
    ++i;  // skip the sign; the zeros then match
  }
  return i == a.size() && j == b.size();
}

template <typename T>
void CheckRoundTrip(const base::Result<T>& decoded) {
  if (!decoded) return;
  const std::string once = base::json::Encode(*decoded);
  if (once != base::json::Dump(base::json::Value(*decoded))) std::abort();
  auto again = base::json::Decode<T>(once);
  if (!again) std::abort();  // our own output must always read back
  if (!(*again == *decoded)) std::abort();
  if (const std::string twice = base::json::Encode(*again); !SameButForZeroSigns(once, twice)) std::abort();
}

template <typename T>
void CheckRecord(std::string_view text) {
  CheckRoundTrip(base::json::Decode<T>(text));
  CheckRoundTrip(base::json::DecodeFirst<T>(text));
}

}  // namespace fuzz
