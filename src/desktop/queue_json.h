// Reading the offline queue files, shared by both queues.
// Include only from .cpp files (it needs the complete JSON header).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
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

// Appends one item as the queue file holds it, indented by two blanks, after
// ",\n" unless out is empty.
void appendQueueItem(std::string& out, const base::json::Value& item);

// Reads a queue file's text item by item and keeps whatever can be kept: each
// item that is whole JSON goes to each, in file order, which says whether it
// could read it as a record. A cut tail, garbage or one broken item costs
// only itself: after a piece that does not parse, reading goes on at the next
// item of the file's layout (a line that opens with two blanks and "{").
// Gives the number of pieces lost: items each refused, items that did not
// parse, and a list that does not end (or go on) as JSON. An empty text and
// "null" are an empty queue, nothing lost; any other value but a list is one
// piece lost.
size_t salvageQueueElements(std::string_view text, const std::function<bool(const base::json::Value&)>& each);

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
