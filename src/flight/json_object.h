// Writing the records' JSON objects fast. Every record names each of its keys
// once, so members go straight onto the object's list in key order, without
// the search for an existing key that operator[] makes, into room made once.
// Include only from .cpp files (it needs the complete JSON header).
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace flight::detail {

// Members appended this way carry no parent links, which only nlohmann's
// diagnostics mode keeps.
static_assert(JSON_DIAGNOSTICS == 0);

using JSONObject = base::json::Value::object_t;

// Makes j an empty object with room for the given number of members.
inline JSONObject& newJSONObject(base::json::Value& j, size_t members) {
  j = base::json::Value::object();
  JSONObject& o = j.get_ref<JSONObject&>();
  o.reserve(members);
  return o;
}

}  // namespace flight::detail
