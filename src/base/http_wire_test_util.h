// One request read off the wire as the server reads it (head scanner, head
// parser, framing, body), without a socket: for the wire format's tests and
// its fuzz target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/http_wire.h"

namespace base::http_wire::testing {

struct Reading {
  // 0 while the request has not arrived whole, 200 once it has, else the
  // status of the server's refusal.
  int status = 0;
  std::string refusal;  // the refusal's text, where the wire format gives one
  RequestHead head;
  std::string body;
  std::string rest;  // what follows the request (a pipelined one)
  size_t steps = 0;  // bytes the scanner and the chunked reader examined
};

struct ReadLimits {
  size_t head = size_t{64} << 10;
  size_t body = size_t{1} << 20;
  bool requireHost = true;
};

// Reads the first request of wire, handed over in pieces of piece bytes
// (all at once when piece is 0).
inline Reading ReadRequest(std::string_view wire, size_t piece, ReadLimits limits = {}) {
  Reading r;
  HeadScanner scanner;
  ChunkedBody chunked;
  BodyFraming framing;
  uint64_t lengthLeft = 0;
  bool inBody = false;
  std::string in;
  size_t fed = 0;
  auto done = [&](int status, std::string_view text = {}) {
    r.status = status;
    r.refusal = std::string(text);
    if (status == 200) r.rest = in + std::string(wire.substr(fed));
    r.steps = scanner.StepsForTesting() + chunked.StepsForTesting();
    return r;
  };
  for (;;) {
    const bool more = fed < wire.size();
    if (more) {
      const size_t n = piece == 0 ? wire.size() - fed : std::min(piece, wire.size() - fed);
      in.append(wire.substr(fed, n));
      fed += n;
    }
    if (!inBody) {
      const HeadScanner::Status scanned = scanner.Scan(in);
      if (scanned == HeadScanner::Status::kTooManyEmptyLines) return done(400, "too many empty lines");
      if (scanned == HeadScanner::Status::kMore) {
        if (in.size() > limits.head) return done(400, "request header too large");
        if (!more) return done(0);
        continue;
      }
      if (scanner.End() > limits.head) return done(400, "request header too large");
      std::string_view headText = std::string_view(in).substr(scanner.Begin(), scanner.End() - scanner.Begin());
      if (auto bad = ParseHead(headText, limits.requireHost, r.head)) return done(400, *bad);
      in.erase(0, scanner.End());
      framing = FrameBody(r.head.headers, r.head.http10, limits.body, false);
      if (framing.refusal != 0) return done(framing.refusal, framing.refusalText);
      if (framing.kind == BodyKind::kNone) return done(200);
      inBody = true;
      lengthLeft = framing.length;
    }
    if (framing.kind == BodyKind::kLength) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(lengthLeft, in.size()));
      r.body.append(in, 0, take);
      in.erase(0, take);
      lengthLeft -= take;
      if (lengthLeft == 0) return done(200);
    } else if (int status = chunked.Feed(in, r.body, limits.body); status != 0) {
      return done(status);
    }
    if (!more) return done(0);
  }
}

}  // namespace base::http_wire::testing
