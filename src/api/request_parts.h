// Building blocks of request addresses shared by the endpoint files of this
// module; not part of its public offer.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace api::detail {

// A query whose keys are written in byte order with their values escaped for
// query components (a blank becomes "+"). Set() leaves out empty values.
class Query {
 public:
  void set(std::string_view key, std::string_view value);
  void setAlways(std::string_view key, std::string_view value);
  bool empty() const { return values_.empty(); }
  std::string encode() const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// path + "?" + query, without the "?" when the query is empty.
std::string withOptionalQuery(std::string_view path, const Query& query);

// One path segment, escaped (a blank as %20, "/" as %2F). The caller checks
// the id first: "." and ".." would name another endpoint even escaped.
std::string segment(std::string_view id);

// True for an id that may stand as a path segment: not empty, not "." or "..".
bool usableSegment(std::string_view id);

// True for 1 to maxLength bytes, each accepted by allowed.
template <typename Pred>
bool allOf(std::string_view text, size_t maxLength, Pred allowed) {
  if (text.empty() || text.size() > maxLength) return false;
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isUpperOrDigit(char c) { return (c >= 'A' && c <= 'Z') || isDigit(c); }
inline bool isAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || isUpperOrDigit(c); }

// What the request routine makes of an answer that arrived whole: a 2xx body
// is decoded into out by read (a blank body, or no read, leaves out as it
// was; a bad one fails with "decode API response: <cause>"); any other status
// is an HTTPError carrying the body.
base::Status readAnswer(int status, std::string body, base::json::detail::ReadFunction read, void* out);

// A held token that must not go into a header.
inline constexpr std::string_view kUnsendableToken = "bearer token holds CR, LF or NUL; request not sent";

}  // namespace api::detail
