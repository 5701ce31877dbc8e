// The HTTP/1.1 forms of requests and answers (see http_wire.h), and the
// request and answer types' own members.
#include "base/http_wire.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace base {

std::optional<std::string_view> HttpRequest::QueryValue(std::string_view key) const {
  for (const auto& p : query) {
    if (p.key == key) return std::string_view(p.value);
  }
  return std::nullopt;
}

HttpResponse HttpResponse::PlainError(int status, std::string_view text) {
  HttpResponse r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.headers.Add("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}

HttpResponse HttpResponse::Later(Context wake, std::chrono::nanoseconds within, std::function<HttpResponse()> then) {
  HttpResponse r;
  r.deferred = std::make_shared<const Deferred>(Deferred{std::move(wake), within, std::move(then)});
  return r;
}

namespace http_wire {
namespace {

std::string_view withoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view reasonPhrase(int status) {
  static const std::map<int, std::string_view> phrases = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {422, "Unprocessable Content"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  auto it = phrases.find(status);
  return it == phrases.end() ? std::string_view() : it->second;
}

}  // namespace

std::vector<HttpQueryParameter> ParseQuery(std::string_view raw) {
  std::vector<HttpQueryParameter> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    Result<std::string> k = QueryUnescape(key);
    Result<std::string> v = QueryUnescape(value);
    if (!k || !v) continue;
    out.push_back({std::move(*k), std::move(*v)});
  }
  return out;
}

HeadScanner::Status HeadScanner::Scan(std::string_view in) {
  while (status_ == Status::kMore && scan_ < in.size()) {
    const void* lf = std::memchr(in.data() + scan_, '\n', in.size() - scan_);
    if (lf == nullptr) {
      steps_ += in.size() - scan_;
      scan_ = in.size();
      break;
    }
    const size_t nl = static_cast<size_t>(static_cast<const char*>(lf) - in.data());
    steps_ += nl + 1 - scan_;
    const bool empty = nl == line_ || (nl == line_ + 1 && in[line_] == '\r');
    scan_ = line_ = nl + 1;
    if (!empty) {
      sawRequestLine_ = true;
    } else if (sawRequestLine_) {
      end_ = nl + 1;
      status_ = Status::kHead;
    } else if (++emptyLines_ > kMaxLeadingEmptyLines) {
      status_ = Status::kTooManyEmptyLines;
    } else {
      begin_ = nl + 1;
    }
  }
  return status_;
}

std::optional<std::string_view> ParseHead(std::string_view head, bool requireHost, RequestHead& out) {
  size_t nl = head.find('\n');
  std::string_view line = withoutCR(head.substr(0, nl));
  head.remove_prefix(nl + 1);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return "malformed request line";
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  // Visible characters only: a control byte in the target is read as the
  // line's end by some and as part of the path by others.
  if (target.empty() || std::any_of(target.begin(), target.end(), [](char ch) {
        return static_cast<unsigned char>(ch) <= ' ' || ch == '\x7f';
      })) {
    return "malformed request line";
  }
  if (version == "HTTP/1.0") {
    out.http10 = true;
  } else if (version != "HTTP/1.1") {
    return "unsupported HTTP version";
  }
  if (!ValidHeaderName(method)) return "invalid method";
  out.method = std::string(method);
  out.target = std::string(target);
  while (!head.empty()) {
    nl = head.find('\n');
    line = withoutCR(head.substr(0, nl));
    head.remove_prefix(nl + 1);
    if (line.empty()) break;
    // A folded line could smuggle a field past a proxy that reads it apart.
    if (line.front() == ' ' || line.front() == '\t') return "obsolete line folding";
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return "malformed header field";
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimHeaderBlanks(line.substr(colon + 1));
    if (!ValidHeaderName(name)) return "invalid header field name";
    if (!ValidHeaderValue(value)) return "invalid header field value";
    // Two Host fields name two targets; which one a reader takes is a guess.
    if (EqualFoldASCII(name, "Host") && out.headers.Has("Host")) return "duplicate Host header";
    out.headers.Add(std::string(name), std::string(value));
  }
  if (requireHost && !out.http10 && !out.headers.Has("Host")) return "missing Host header";
  return std::nullopt;
}

bool HasToken(const HttpHeaders& headers, std::string_view name, std::string_view token) {
  for (std::string_view v : headers.Values(name)) {
    for (std::string_view piece : Split(v, ",")) {
      if (EqualFoldASCII(TrimHeaderBlanks(piece), token)) return true;
    }
  }
  return false;
}

BodyFraming FrameBody(const HttpHeaders& headers, bool http10, size_t limit, bool truncate) {
  BodyFraming out;
  auto refuse = [&out](int status, std::string_view text) {
    out.refusal = status;
    out.refusalText = text;
    return out;
  };
  std::vector<std::string_view> lengths = headers.Values("Content-Length");
  const std::vector<std::string_view> encodings = headers.Values("Transfer-Encoding");
  if (!encodings.empty()) {
    // An HTTP/1.0 peer may not know the field at all, so a proxy before us
    // may have framed the body by its length.
    if (http10) return refuse(400, "transfer encoding in an HTTP/1.0 request");
    if (!lengths.empty()) return refuse(400, "both Content-Length and Transfer-Encoding");
    // Every field is one piece of one list: a reader that took only the
    // first field or only the last would frame the body differently.
    std::vector<std::string> codings;
    for (std::string_view v : encodings) {
      for (const std::string& piece : Split(v, ",")) {
        std::string_view coding = TrimHeaderBlanks(piece);
        if (!coding.empty()) codings.emplace_back(coding);
      }
    }
    const auto chunked = std::count_if(codings.begin(), codings.end(),
                                       [](const std::string& c) { return EqualFoldASCII(c, "chunked"); });
    // Without chunked last the body's end is where the peer closes, which a
    // request cannot use.
    if (codings.empty() || chunked != 1 || !EqualFoldASCII(codings.back(), "chunked")) {
      return refuse(400, "invalid transfer encoding");
    }
    if (codings.size() > 1) return refuse(501, "unsupported transfer encoding");
    out.kind = BodyKind::kChunked;
  } else if (!lengths.empty()) {
    std::string_view text = TrimHeaderBlanks(lengths.front());
    bool valid = !text.empty() && text.size() <= 19 &&
                 std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    for (std::string_view other : lengths) valid &= TrimHeaderBlanks(other) == text;
    if (!valid) return refuse(400, "invalid Content-Length");
    uint64_t length = 0;
    std::from_chars(text.data(), text.data() + text.size(), length);
    if (length > limit && !truncate) return refuse(413, "request body too large");
    if (length > limit) {
      out.truncated = true;
      length = limit;
    }
    if (length > 0) {
      out.kind = BodyKind::kLength;
      out.length = length;
    }
  }
  return out;
}

namespace {

bool isHexDigit(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

bool isBlank(char ch) { return ch == ' ' || ch == '\t'; }

bool isTokenChar(char ch) { return ValidHeaderName(std::string_view(&ch, 1)); }

// The chunk extensions after a chunk size, from the first blank or ";":
// *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ) BWS.
bool validChunkExtensions(std::string_view ext) {
  size_t i = 0;
  auto blanks = [&] {
    while (i < ext.size() && isBlank(ext[i])) ++i;
  };
  auto token = [&] {
    const size_t from = i;
    while (i < ext.size() && isTokenChar(ext[i])) ++i;
    return i > from;
  };
  for (;;) {
    blanks();
    if (i == ext.size()) return true;
    if (ext[i] != ';') return false;
    ++i;
    blanks();
    if (!token()) return false;
    blanks();
    if (i == ext.size() || ext[i] != '=') continue;
    ++i;
    blanks();
    if (i < ext.size() && ext[i] == '"') {
      for (++i;; ++i) {
        if (i == ext.size()) return false;
        const auto ch = static_cast<unsigned char>(ext[i]);
        if (ch == '"') break;
        if (ch == '\\') {
          if (++i == ext.size()) return false;
          const auto quoted = static_cast<unsigned char>(ext[i]);
          if (quoted < ' ' ? quoted != '\t' : quoted == 0x7f) return false;
        } else if (ch < ' ' ? ch != '\t' : ch == 0x7f) {
          return false;
        }
      }
      ++i;
    } else if (!token()) {
      return false;
    }
  }
}

// A trailer line: a header field, checked as a head's field is.
bool validTrailerField(std::string_view line) {
  if (isBlank(line.front())) return false;  // folded
  const size_t colon = line.find(':');
  return colon != std::string_view::npos && ValidHeaderName(line.substr(0, colon)) &&
         ValidHeaderValue(line.substr(colon + 1));
}

}  // namespace

int ChunkedBody::Feed(std::string& in, std::string& body, size_t limit) {
  size_t pos = 0;
  while (status_ == 0 && pos < in.size()) {
    if (part_ == Part::kData) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(chunkLeft_, in.size() - pos));
      body.append(in, pos, take);
      steps_ += take;
      pos += take;
      chunkLeft_ -= take;
      if (chunkLeft_ > 0) break;
      if (overLimit_) {
        status_ = 413;
        break;
      }
      part_ = Part::kDataEnd;
      continue;
    }
    // A line, CR LF included; the one after a chunk's data is only that.
    const size_t room = (part_ == Part::kDataEnd ? 0 : kMaxLineBytes) + 2 - line_.size();
    const size_t look = std::min(room, in.size() - pos);
    const void* lf = std::memchr(in.data() + pos, '\n', look);
    const size_t n = lf == nullptr ? look : static_cast<size_t>(static_cast<const char*>(lf) - (in.data() + pos)) + 1;
    steps_ += n;
    if (lf == nullptr) {
      if (look == room) {
        status_ = 400;  // longer than any line may be
        break;
      }
      line_.append(in, pos, n);
      pos += n;
      break;
    }
    std::string_view line(in.data() + pos, n);
    if (!line_.empty()) {
      line_.append(line);
      steps_ += line_.size();
      line = line_;
    }
    pos += n;
    status_ = endLine(line, body, limit);
    line_.clear();
  }
  in.erase(0, pos);  // what follows the body stays for the next request
  return status_;
}

// Takes one whole line (through its line feed); the body's outcome once it
// is known, else 0.
int ChunkedBody::endLine(std::string_view line, std::string& body, size_t limit) {
  if (line.size() < 2 || line[line.size() - 2] != '\r') return 400;  // a bare LF
  line.remove_suffix(2);
  switch (part_) {
    case Part::kSize: {
      // 1*HEXDIG: leading zeros carry nothing; 16 digits more always fit.
      size_t digits = 0;
      while (digits < line.size() && isHexDigit(line[digits])) ++digits;
      if (digits == 0 || !validChunkExtensions(line.substr(digits))) return 400;
      std::string_view size = line.substr(0, digits);
      while (size.size() > 1 && size.front() == '0') size.remove_prefix(1);
      if (size.size() > 16) return 400;
      uint64_t length = 0;
      std::from_chars(size.data(), size.data() + size.size(), length, 16);
      if (length == 0) {
        part_ = Part::kTrailer;
        return 0;
      }
      if (length > limit - body.size()) {
        // Keep what fits, for a handler that wants to see the start.
        overLimit_ = true;
        length = limit - body.size();
        if (length == 0) return 413;
      }
      chunkLeft_ = length;
      part_ = Part::kData;
      return 0;
    }
    case Part::kDataEnd:
      // Data that runs on past its size is refused, never cut.
      if (!line.empty()) return 400;
      part_ = Part::kSize;
      return 0;
    case Part::kTrailer:
      // Trailer fields, up to the blank line; they are not kept.
      if (line.empty()) {
        part_ = Part::kDone;
        return 200;
      }
      if (++trailerLines_ > kMaxTrailerLines || !validTrailerField(line)) return 400;
      return 0;
    case Part::kData:
    case Part::kDone:
      break;
  }
  return 400;
}

std::optional<HttpResponse> InvalidResponse(const HttpResponse& out) {
  if (out.status < 200 || out.status > 599) return HttpResponse::PlainError(500, "invalid response status");
  if (!ValidHeaderValue(out.contentType)) return HttpResponse::PlainError(500, "invalid response header");
  for (const auto& f : out.headers) {
    if (!ValidHeaderName(f.name) || !ValidHeaderValue(f.value)) {
      return HttpResponse::PlainError(500, "invalid response header");
    }
  }
  return std::nullopt;
}

std::string Serialise(const HttpResponse& out, bool headRequest, bool close, bool http10) {
  std::string wire = fmt::format("HTTP/1.1 {} {}\r\n", out.status, reasonPhrase(out.status));
  bool hasContentType = false;
  for (const auto& f : out.headers) {
    // Framing is ours to write; a second Content-Length would corrupt the
    // answer.
    if (EqualFoldASCII(f.name, "Content-Length") || EqualFoldASCII(f.name, "Transfer-Encoding") ||
        EqualFoldASCII(f.name, "Connection") || EqualFoldASCII(f.name, "Keep-Alive")) {
      continue;
    }
    hasContentType |= EqualFoldASCII(f.name, "Content-Type");
    wire += f.name;
    wire += ": ";
    wire += f.value;
    wire += "\r\n";
  }
  if (!hasContentType && !out.contentType.empty()) wire += "Content-Type: " + out.contentType + "\r\n";
  // These answers have no body by definition; bytes sent anyway would be
  // read as the start of the next answer on a kept-alive connection.
  const bool bodyless = out.status == 204 || out.status == 304;
  if (!bodyless) wire += fmt::format("Content-Length: {}\r\n", out.body.size());
  if (close) {
    wire += "Connection: close\r\n";
  } else if (http10) {
    wire += "Connection: keep-alive\r\n";  // an HTTP/1.0 client closes otherwise
  }
  wire += "\r\n";
  if (!bodyless && !headRequest) wire += out.body;
  return wire;
}

}  // namespace http_wire
}  // namespace base
