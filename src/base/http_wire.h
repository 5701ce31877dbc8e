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
std::vector<HttpQueryParameter> ParseQuery(std::string_view raw);

// Finds where a request head ends in what a connection has received. Each
// byte is looked at once, however the bytes come, and nothing is moved: a
// flood of line feeds costs what the same bytes in one header would.
class HeadScanner {
 public:
  enum class Status {
    kMore,  // the head has not arrived whole
    kHead,  // the head is in[Begin(), End())
    // More empty lines before the request line than any client sends (a
    // client may end a body with one line end too many).
    kTooManyEmptyLines,
  };
  // Empty lines before the request line that are passed over.
  static constexpr int kMaxLeadingEmptyLines = 4;

  // Scans on from where the last call stopped; in holds the bytes of the
  // last call with more appended.
  Status Scan(std::string_view in);
  // Once kHead: where the request line begins (after the empty lines) and
  // where the head ends (through its blank line).
  size_t Begin() const { return begin_; }
  size_t End() const { return end_; }
  // Bytes examined so far.
  size_t StepsForTesting() const { return steps_; }

 private:
  Status status_ = Status::kMore;
  size_t scan_ = 0;  // where the search for the next line feed goes on
  size_t line_ = 0;  // where the line being read begins
  size_t begin_ = 0;
  size_t end_ = 0;
  int emptyLines_ = 0;
  bool sawRequestLine_ = false;
  size_t steps_ = 0;
};

struct RequestHead {
  std::string method;
  std::string target;
  bool http10 = false;
  HttpHeaders headers;
};

// Parses a request head (request line through the blank line); the text of
// a 400 answer when it is malformed: a request line that is not method, one
// blank, a target of visible characters, one blank and HTTP/1.0 or 1.1; a
// field that is not a token, a colon and a value free of CR, LF and NUL; a
// folded line; a second Host field, or none in an HTTP/1.1 request when
// requireHost is set. Fields are kept in order and as sent.
std::optional<std::string_view> ParseHead(std::string_view head, bool requireHost, RequestHead& out);

// Whether a comma-separated header of that name holds token.
bool HasToken(const HttpHeaders& headers, std::string_view name, std::string_view token);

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

// The framing of the body the head announces, held to limit bytes: a
// longer Content-Length is refused with 413, or read up to the limit when
// truncate is set; a chunked body's limit is kept as it is read. Framing
// that two readers could take two ways is refused with 400 (the connection
// must close after it): Transfer-Encoding beside Content-Length, in an
// HTTP/1.0 request, or whose codings (all its fields form one list) do not
// end in a single chunked; differing or malformed Content-Length values.
// Codings before chunked are not decoded: 501.
BodyFraming FrameBody(const HttpHeaders& headers, bool http10, size_t limit, bool truncate);

// Reads a chunked body as it arrives: chunk sizes in hexadecimal with
// optional extensions (taken apart to check them, not kept), every line
// ended by CR LF (a bare LF would let a reader that wants CR LF see other
// chunks), and trailer fields checked as header fields and dropped.
class ChunkedBody {
 public:
  // A chunk-size or trailer line longer than this is refused.
  static constexpr size_t kMaxLineBytes = 4096;
  static constexpr int kMaxTrailerLines = 100;

  // Takes what has arrived of the body out of in (what follows the body
  // stays) and appends its data to body: 0 while more is due, 200 when it
  // is complete, 413 when it goes beyond limit (body then holds what fits),
  // 400 when it is malformed. Work is linear in the bytes fed: a line that
  // arrives in pieces is gathered here, not searched again.
  int Feed(std::string& in, std::string& body, size_t limit);

  // Bytes examined or copied so far.
  size_t StepsForTesting() const { return steps_; }

 private:
  enum class Part { kSize, kData, kDataEnd, kTrailer, kDone };
  int endLine(std::string_view line, std::string& body, size_t limit);
  Part part_ = Part::kSize;
  std::string line_;  // the line being read, while it arrives in pieces
  uint64_t chunkLeft_ = 0;
  bool overLimit_ = false;
  int trailerLines_ = 0;
  int status_ = 0;  // once the body ended: its outcome
  size_t steps_ = 0;
};

// The answer that goes out instead of one that cannot be sent as it is (a
// status outside 200..599, a header that is not valid), else nullopt.
std::optional<HttpResponse> InvalidResponse(const HttpResponse& out);

// The answer's bytes: status line, fields, framing, and the body unless the
// request was HEAD or the status has none.
std::string Serialise(const HttpResponse& out, bool headRequest, bool close, bool http10);

}  // namespace base::http_wire
