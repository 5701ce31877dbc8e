// The HTTP/1.1 forms of requests and answers (see http_wire.h), and the
// request and answer types' own members.
#include "base/http_wire.h"

#include <algorithm>
#include <charconv>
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

// A chunk-size line or a trailer line longer than this is refused.
constexpr size_t kMaxChunkLineBytes = 4096;
constexpr int kMaxTrailerLines = 100;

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

std::vector<HttpQueryParameter> parseQuery(std::string_view raw) {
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

size_t HeadScanner::find(std::string& in) {
  size_t end = 0;
  while (end == 0) {
    size_t nl = in.find('\n', scan_);
    if (nl == std::string::npos) break;
    std::string_view line = withoutCR(std::string_view(in).substr(scan_, nl - scan_));
    if (!line.empty()) {
      sawRequestLine_ = true;
      scan_ = nl + 1;
    } else if (sawRequestLine_) {
      end = nl + 1;
    } else {
      in.erase(0, nl + 1);
      scan_ = 0;
    }
  }
  return end;
}

std::optional<std::string_view> parseHead(std::string_view head, RequestHead& out) {
  size_t nl = head.find('\n');
  std::string_view line = withoutCR(head.substr(0, nl));
  head.remove_prefix(nl + 1);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return "malformed request line";
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (target.empty() || target.find(' ') != std::string_view::npos) return "malformed request line";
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
    out.headers.Add(std::string(name), std::string(value));
  }
  return std::nullopt;
}

bool hasToken(const HttpHeaders& headers, std::string_view name, std::string_view token) {
  for (std::string_view v : headers.Values(name)) {
    for (std::string_view piece : Split(v, ",")) {
      if (EqualFoldASCII(TrimHeaderBlanks(piece), token)) return true;
    }
  }
  return false;
}

BodyFraming frameBody(const HttpHeaders& headers, size_t limit, bool truncate) {
  BodyFraming out;
  auto refuse = [&out](int status, std::string_view text) {
    out.refusal = status;
    out.refusalText = text;
    return out;
  };
  std::vector<std::string_view> lengths = headers.Values("Content-Length");
  std::optional<std::string_view> encoding = headers.Get("Transfer-Encoding");
  if (encoding) {
    if (!lengths.empty()) return refuse(400, "both Content-Length and Transfer-Encoding");
    if (!EqualFoldASCII(TrimHeaderBlanks(*encoding), "chunked")) return refuse(501, "unsupported transfer encoding");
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

int ChunkedBody::feed(std::string& in, std::string& body, size_t limit) {
  // A line of the chunked framing, without its line end; nullopt until it
  // has arrived (or, beyond the line cap, never: the caller refuses).
  bool tooLong = false;
  auto takeLine = [&]() -> std::optional<std::string> {
    size_t nl = in.find('\n');
    if (nl == std::string::npos) {
      tooLong = in.size() > kMaxChunkLineBytes;
      return std::nullopt;
    }
    if (nl > kMaxChunkLineBytes) {
      tooLong = true;
      return std::nullopt;
    }
    std::string line(withoutCR(std::string_view(in).substr(0, nl)));
    in.erase(0, nl + 1);
    return line;
  };
  for (;;) {
    switch (part_) {
      case Part::kSize: {
        auto line = takeLine();
        if (!line) return tooLong ? 400 : 0;
        std::string_view size = TrimHeaderBlanks(std::string_view(*line).substr(0, line->find(';')));
        if (size.empty() || size.size() > 16) return 400;
        // Hex digits only: from_chars takes no sign, prefix or blanks for an
        // unsigned type, and 16 digits always fit.
        uint64_t length = 0;
        auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), length, 16);
        if (ec != std::errc() || end != size.data() + size.size()) return 400;
        if (length == 0) {
          part_ = Part::kTrailer;
          break;
        }
        if (length > limit - body.size()) {
          // Keep what fits, for a handler that wants to see the start.
          overLimit_ = true;
          length = limit - body.size();
          if (length == 0) return 413;
        }
        chunkLeft_ = length;
        part_ = Part::kData;
        break;
      }
      case Part::kData: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(chunkLeft_, in.size()));
        body.append(in, 0, take);
        in.erase(0, take);
        chunkLeft_ -= take;
        if (chunkLeft_ > 0) return 0;
        if (overLimit_) return 413;
        part_ = Part::kDataEnd;
        break;
      }
      case Part::kDataEnd: {
        auto line = takeLine();
        if (!line) return tooLong ? 400 : 0;
        if (!line->empty()) return 400;
        part_ = Part::kSize;
        break;
      }
      case Part::kTrailer: {
        // Trailer fields, up to the blank line; they are not kept.
        auto line = takeLine();
        if (!line) return tooLong ? 400 : 0;
        if (line->empty()) return 200;
        if (++trailerLines_ > kMaxTrailerLines) return 400;
        break;
      }
    }
  }
}

std::optional<HttpResponse> invalidResponse(const HttpResponse& out) {
  if (out.status < 200 || out.status > 599) return HttpResponse::PlainError(500, "invalid response status");
  if (!ValidHeaderValue(out.contentType)) return HttpResponse::PlainError(500, "invalid response header");
  for (const auto& f : out.headers) {
    if (!ValidHeaderName(f.name) || !ValidHeaderValue(f.value)) {
      return HttpResponse::PlainError(500, "invalid response header");
    }
  }
  return std::nullopt;
}

std::string serialise(const HttpResponse& out, bool headRequest, bool close, bool http10) {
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
