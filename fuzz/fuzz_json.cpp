// fuzz-libs: tavik_base tavik_testsupport
// Reads arbitrary bytes as JSON, strictly and as a first value, and checks
// the reader against nlohmann's parser (the same decision and the same value,
// bar the differences the reference names). Whatever the strict reader accepts
// the first-value reader must accept as the same value, and the writer's text
// must be valid UTF-8 that reads back as that value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "support/json_reference.h"

namespace {
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool firstOnly : {false, true}) {
    if (std::string diff = support::CompareParse(text, firstOnly); !diff.empty()) {
      fail(std::string(firstOnly ? "first value: " : "strict: ") + diff);
    }
  }
  auto first = base::json::ParseFirst(text);
  auto strict = base::json::Parse(text);
  if (!strict) {
    if (!strict.error().Text().starts_with("invalid JSON: ")) fail("unexpected error text");
    return 0;
  }
  if (!first) fail("first-value reader refused what the strict reader accepted");
  if (*first != *strict) fail("first-value reader read another value");
  const std::string written = base::json::Dump(*strict);
  if (written.find_first_of("<>&") != std::string::npos) fail("writer left <, > or & raw");
  // Same text as nlohmann's where no double is involved, valid UTF-8, and
  // both the compact and the indented text read back as the same value.
  if (std::string diff = support::CompareDump(*strict); !diff.empty()) fail("writer: " + diff);
  return 0;
}
