// Shared check of the record fuzz targets: whatever decodes must encode and
// decode again to the same record and the same text.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace fuzz {

template <typename T>
void CheckRoundTrip(const base::Result<T>& decoded) {
  if (!decoded) return;
  const std::string once = base::json::Encode(*decoded);
  if (once != base::json::Dump(base::json::Value(*decoded))) std::abort();
  auto again = base::json::Decode<T>(once);
  if (!again) std::abort();  // our own output must always read back
  if (!(*again == *decoded)) std::abort();
  if (base::json::Encode(*again) != once) std::abort();
}

template <typename T>
void CheckRecord(std::string_view text) {
  CheckRoundTrip(base::json::Decode<T>(text));
  CheckRoundTrip(base::json::DecodeFirst<T>(text));
}

}  // namespace fuzz
