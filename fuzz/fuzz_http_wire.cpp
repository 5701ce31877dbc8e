// fuzz-libs: tavik_base
// Reads arbitrary bytes as one request, the way the server reads what a
// connection sends before anything is checked: head scanner, head parser,
// framing and body. The first byte picks the piece size and whether Host is
// required. Fed whole and in pieces the bytes must give one answer; every
// field kept must be a token with a value free of CR, LF and NUL; the work
// must stay linear in the bytes; what follows an accepted request must be
// the tail of the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http_header.h"
#include "base/http_wire_test_util.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool visible(std::string_view text) {
  for (unsigned char ch : text) {
    if (ch <= ' ' || ch == 0x7f) return false;
  }
  return !text.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace base::http_wire::testing;
  if (size == 0) return 0;
  const size_t piece = 1 + (data[0] & 0x0f);
  const ReadLimits limits{.head = 4096, .body = 4096, .requireHost = (data[0] & 0x80) != 0};
  const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Reading whole = ReadRequest(wire, 0, limits);
  const Reading pieces = ReadRequest(wire, piece, limits);
  if (whole.status != pieces.status || whole.refusal != pieces.refusal) fail("pieces change the answer");
  if (whole.head.method != pieces.head.method || whole.head.target != pieces.head.target ||
      whole.head.http10 != pieces.head.http10 || !(whole.head.headers == pieces.head.headers)) {
    fail("pieces change the head");
  }
  if (whole.body != pieces.body || whole.rest != pieces.rest) fail("pieces change the body");

  switch (whole.status) {
    case 0: case 200: case 400: case 413: case 501: break;
    default: fail("an answer outside the wire format's");
  }
  if (!whole.head.method.empty()) {
    if (!base::ValidHeaderName(whole.head.method)) fail("a method that is not a token");
    if (!visible(whole.head.target)) fail("a target with blanks or control bytes");
  }
  for (const auto& f : whole.head.headers) {
    if (!base::ValidHeaderName(f.name)) fail("a field name that is not a token");
    if (!base::ValidHeaderValue(f.value)) fail("a field value with CR, LF or NUL");
    if (base::TrimHeaderBlanks(f.value) != f.value) fail("a field value with its blanks");
  }
  if (whole.body.size() > limits.body) fail("a body beyond the limit");
  if (whole.status == 200 && !wire.ends_with(whole.rest)) fail("the rest is not the input's tail");
  // Each byte is looked at by the scanner once and by the chunked reader
  // at most twice (a line gathered from pieces is read again whole).
  if (whole.steps > 2 * wire.size() || pieces.steps > 2 * wire.size()) fail("work beyond linear");
  return 0;
}
