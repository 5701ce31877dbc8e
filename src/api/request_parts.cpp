/*
 * Builds the query and path pieces of request addresses: keys and values stay raw in the map and
 * are escaped only when encode() writes them out.
 */
#include "api/request_parts.h"

#include "base/text.h"

namespace api::detail {

void Query::set(std::string_view key, std::string_view value) {
  // An empty value is skipped, not erased: a value set earlier under the same key stays.
  if (!value.empty()) setAlways(key, value);
}

void Query::setAlways(std::string_view key, std::string_view value) {
  values_.insert_or_assign(std::string(key), std::string(value));
}

std::string Query::encode() const {
  std::string out;
  for (const auto& [key, value] : values_) {
    if (!out.empty()) out += '&';
    out += base::QueryEscape(key);
    out += '=';
    out += base::QueryEscape(value);
  }
  return out;
}

std::string withOptionalQuery(std::string_view path, const Query& query) {
  std::string out(path);
  if (!query.empty()) {
    out += '?';
    out += query.encode();
  }
  return out;
}

std::string segment(std::string_view id) { return base::PathEscape(id); }

bool usableSegment(std::string_view id) { return !id.empty() && id != "." && id != ".."; }

}  // namespace api::detail
