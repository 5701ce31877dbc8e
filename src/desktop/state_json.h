// The JSON writer of the core's own records (the view state and the flight
// recovery file): as base::json::Writer, except that an empty list is
// written as null. The page and the files' readers take null as "none", and
// a list that was never filled must not look filled.
//
// Needs the complete nlohmann header; include it from .cpp files only.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/json_fields.h"

namespace desktop::detail {

class nullListWriter {
 public:
  nullListWriter(base::json::Value& out, size_t fields) : w_(out, fields) {}

  template <typename T>
  void operator()(std::string_view key, const T& value) {
    w_(key, value);
  }
  template <typename T>
  void operator()(std::string_view key, const std::vector<T>& list) {
    if (list.empty()) {
      w_(key, std::optional<bool>());
    } else {
      w_(key, list);
    }
  }
  template <typename T>
  void OmitEmpty(std::string_view key, const T& value) {
    w_.OmitEmpty(key, value);
  }

 private:
  base::json::Writer w_;
};

}  // namespace desktop::detail

// to_json and FromJSON of Type from its field list, written with
// nullListWriter.
#define DESKTOP_STATE_RECORD(Type)                                \
  void to_json(base::json::Value& j, const Type& value) {         \
    base::json::FieldCounter counter;                             \
    describe(value, counter);                                     \
    ::desktop::detail::nullListWriter writer(j, counter.Count()); \
    describe(value, writer);                                      \
  }                                                               \
  TAVIK_JSON_READER(Type)
