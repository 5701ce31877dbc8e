// Reading the offline queue files, shared by both queues.
// Include only from .cpp files (it needs the complete JSON header).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace desktop::detail {

// Reads one record leniently: a value of the wrong type anywhere in it reads
// as the field's zero value and every other field is kept. The strict reader
// names the failing value; that value is taken out and the record read
// again. A value that is not an object at all gives the zero record.
template <typename T>
T readLeniently(const base::json::Value& value);

bool eraseAtPath(base::json::Value& value, std::string_view path);

template <typename T>
T readLeniently(const base::json::Value& value) {
  T out{};
  auto st = FromJSON(value, out);
  if (st) return out;
  base::json::Value copy = value;
  // Each round takes one key out, so the rounds are bounded by the keys.
  for (;;) {
    const auto* failure = st.error().template As<base::json::ReadError>();
    if (failure == nullptr || failure->Path().empty() || !eraseAtPath(copy, failure->Path())) return T{};
    out = T{};
    st = FromJSON(copy, out);
    if (st) return out;
  }
}

}  // namespace desktop::detail
