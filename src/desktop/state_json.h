// The JSON writers of the core's own records (the view state and the flight
// recovery file): as base::json::Writer and TextWriter, except that an empty
// list is written as null. The page and the files' readers take null as
// "none", and a list that was never filled must not look filled.
//
// Needs the complete nlohmann header; include it from .cpp files only.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fields.h"

namespace desktop::detail {

// W is base::json::Writer or base::json::TextWriter.
template <typename W>
class NullListWriter {
 public:
  template <typename... Args>
  explicit NullListWriter(Args&&... args) : w_(std::forward<Args>(args)...) {}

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

  W& Inner() { return w_; }

 private:
  W w_;
};

}  // namespace desktop::detail

// to_json, AppendJSON and FromJSON of Type from its field list, written with
// NullListWriter.
#define DESKTOP_STATE_RECORD(Type)                                                   \
  void to_json(base::json::Value& j, const Type& value) {                            \
    base::json::FieldCounter counter;                                                \
    describe(value, counter);                                                        \
    ::desktop::detail::NullListWriter<base::json::Writer> writer(j, counter.Count()); \
    describe(value, writer);                                                         \
  }                                                                                  \
  void AppendJSON(base::json::TextOut& out, const Type& value) {                     \
    ::desktop::detail::NullListWriter<base::json::TextWriter> writer(out);           \
    describe(value, writer);                                                         \
    writer.Inner().Finish();                                                         \
  }                                                                                  \
  TAVIK_JSON_READER(Type)
