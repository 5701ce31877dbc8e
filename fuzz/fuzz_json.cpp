// fuzz-libs: tavik_base
// Reads arbitrary bytes as JSON, strictly and as a first value. Whatever the
// strict reader accepts the first-value reader must accept as the same value,
// and the writer's text must be valid UTF-8 that reads back as that value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace {
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = base::json::ParseFirst(text);
  auto strict = base::json::Parse(text);
  if (!strict) {
    if (!strict.error().Text().starts_with("invalid JSON: ")) fail("unexpected error text");
    return 0;
  }
  if (!first) fail("first-value reader refused what the strict reader accepted");
  if (*first != *strict) fail("first-value reader read another value");
  const std::string written = base::json::Dump(*strict);
  if (!base::ValidUTF8(written)) fail("writer made invalid UTF-8");
  if (written.find_first_of("<>&") != std::string::npos) fail("writer left <, > or & raw");
  auto again = base::json::Parse(written);
  if (!again || *again != *strict) fail("written text reads back differently");
  auto indented = base::json::Parse(base::json::DumpIndented(*strict));
  if (!indented || *indented != *strict) fail("indented text reads back differently");
  return 0;
}
