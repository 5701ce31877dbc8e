// The HTTP/1.1 forms the server reads and writes, apart from its event loop
// and connection bookkeeping (http_server.cpp, the only user): the request
// head and its query, the framing of a request body (Content-Length or
// chunked) and the bytes of an answer. Nothing here touches a socket or a
// clock: a connection hands in what has arrived and sends what comes back.
//
// Thread safety: the functions keep no state; a HeadScanner or ChunkedBody
// belongs to its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_header.h"
#include "base/http_server.h"

namespace base::http_wire {

// The query's pairs in order, as Go's url.ParseQuery reads them: pieces
// holding ";" or a bad escape are left out.
std::vector<HttpQueryParameter> parseQuery(std::string_view raw);

// Finds where a request head ends in what a connection has received, line
// by line as the bytes come, without reading a line twice.
class HeadScanner {
 public:
  // The length of the head (through its blank line) at the start of in, or
  // 0 while it has not arrived whole. Blank lines before the request line
  // are allowed and dropped from in.
  size_t find(std::string& in);

 private:
  size_t scan_ = 0;  // where the search goes on
  bool sawRequestLine_ = false;
};

struct RequestHead {
  std::string method;
  std::string target;
  bool http10 = false;
  HttpHeaders headers;
};

// Parses a request head (through its blank line); the text of a 400 answer
// when it is malformed. Fields are kept in order and as sent.
std::optional<std::string_view> parseHead(std::string_view head, RequestHead& out);

// Whether a comma-separated header of that name holds token.
bool hasToken(const HttpHeaders& headers, std::string_view name, std::string_view token);

enum class BodyKind { kNone, kLength, kChunked };

// How a request's body is read, decided from its head.
struct BodyFraming {
  BodyKind kind = BodyKind::kNone;
  uint64_t length = 0;     // kLength: the bytes to read
  bool truncated = false;  // the body is longer than the limit: only the limit is read
  // Set when the request is refused: the status and the text of the answer.
  int refusal = 0;
  std::string_view refusalText;
};

// The framing of the body the headers announce, held to limit bytes: a
// longer Content-Length is refused with 413, or read up to the limit when
// truncate is set; a chunked body's limit is kept as it is read.
BodyFraming frameBody(const HttpHeaders& headers, size_t limit, bool truncate);

// Reads a chunked body as it arrives.
class ChunkedBody {
 public:
  // Takes what has arrived of the body out of in and appends its data to
  // body: 0 while more is due, 200 when it is complete, 413 when it goes
  // beyond limit (body then holds what fits), 400 when it is malformed.
  int feed(std::string& in, std::string& body, size_t limit);

 private:
  enum class Part { kSize, kData, kDataEnd, kTrailer };
  Part part_ = Part::kSize;
  uint64_t chunkLeft_ = 0;
  bool overLimit_ = false;
  int trailerLines_ = 0;
};

// The answer that goes out instead of one that cannot be sent as it is (a
// status outside 200..599, a header that is not valid), else nullopt.
std::optional<HttpResponse> invalidResponse(const HttpResponse& out);

// The answer's bytes: status line, fields, framing, and the body unless the
// request was HEAD or the status has none.
std::string serialise(const HttpResponse& out, bool headRequest, bool close, bool http10);

}  // namespace base::http_wire
