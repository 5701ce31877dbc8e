// What the service's endpoint files share (service.cpp and service_*.cpp,
// nothing else): the call a handler gets, the answers in the airline's JSON
// forms, and the strict readers of request bodies and queries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.h"
#include "base/json.h"
#include "base/time.h"
#include "fake-airline/input_check.h"
#include "fake-airline/service.h"

namespace fakeairline {

using base::HttpRequest;
using base::HttpResponse;
using Value = base::json::Value;

struct Service::Call {
  const HttpRequest& request;
  std::vector<std::string> segments;
  std::string origin;  // "http://host:port" of the listener, for links the service writes
  base::Time now;
};

HttpResponse jsonAnswer(int status, const Value& body);
// {"message": message}.
HttpResponse messageAnswer(int status, std::string_view message);

// 422 in the form web frameworks use: a sentence and the problems by field.
HttpResponse invalid(const std::vector<input::Problem>& problems);
HttpResponse invalid(std::string path, std::string text);

// Whether the Accept header (when sent) allows the media type.
bool accepts(const HttpRequest& r, std::string_view type);

// The body as JSON of the record, or the answer that refuses it.
std::expected<Value, HttpResponse> readBody(const HttpRequest& r, const input::Record& record);

// The query as key -> value, or the answer that refuses it. Keys must be
// known, each given once, in alphabetical order, with values that are not
// empty, carry no surrounding blanks and write blanks as "+"; the keys in
// capitals must hold no lower-case letters.
struct QueryRules {
  std::vector<std::string_view> allowed;
  std::vector<std::string_view> capitals;
};

std::expected<std::map<std::string, std::string, std::less<>>, HttpResponse> readQuery(
    const HttpRequest& r, const QueryRules& rules);

// A decimal integer without sign or leading zeros, within [min, max].
std::optional<int64_t> readCount(std::string_view text, int64_t min, int64_t max);

bool allDigits(std::string_view text, size_t maxLength);

bool containsFold(std::string_view haystack, std::string_view needle);

// n letters and digits that cannot be mistaken for one another.
std::string randomText(size_t n);

// The client keeps only the first 320 points of a replay and of a flight
// track; a flown path is thinned to that many, so that what reaches the map
// still ends where the flight is (the approach and the landing), not a
// fifth short of it.
inline constexpr size_t kPathPointsKept = 320;

// Every n-th element so that at most limit remain, the last one kept.
template <typename T>
std::vector<T> thinOut(const std::vector<T>& in, size_t limit) {
  if (in.size() <= limit || limit < 2) return in;
  std::vector<T> out;
  out.reserve(limit);
  for (size_t i = 0; i < limit; ++i) out.push_back(in[i * (in.size() - 1) / (limit - 1)]);
  return out;
}

}  // namespace fakeairline
