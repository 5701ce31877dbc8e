#include "api/request_parts.h"

#include "base/text.h"

namespace api::detail {

void Query::Set(std::string_view key, std::string_view value) {
  if (!value.empty()) SetAlways(key, value);
}

void Query::SetAlways(std::string_view key, std::string_view value) {
  values_.insert_or_assign(std::string(key), std::string(value));
}

std::string Query::Encode() const {
  std::string out;
  for (const auto& [key, value] : values_) {
    if (!out.empty()) out += '&';
    out += base::QueryEscape(key);
    out += '=';
    out += base::QueryEscape(value);
  }
  return out;
}

std::string WithOptionalQuery(std::string_view path, const Query& query) {
  std::string out(path);
  if (!query.Empty()) {
    out += '?';
    out += query.Encode();
  }
  return out;
}

std::string Segment(std::string_view id) { return base::PathEscape(id); }

bool UsableSegment(std::string_view id) { return !id.empty() && id != "." && id != ".."; }

}  // namespace api::detail
