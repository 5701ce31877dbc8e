// fuzz-libs: tavik_base
// Reads arbitrary bytes as an RFC 3339 time; whatever is accepted must be
// written and read back as the same instant with the same offset.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = base::Time::ParseRFC3339(text);
  if (!t) {
    if (t.error().Text().empty()) std::abort();
    return 0;
  }
  const std::string written = t->FormatRFC3339();
  auto again = base::Time::ParseRFC3339(written);
  if (!again || *again != *t || again->OffsetSeconds() != t->OffsetSeconds() ||
      again->FormatRFC3339() != written) {
    std::fprintf(stderr, "round trip failed: %.*s -> %s\n", static_cast<int>(size),
                 reinterpret_cast<const char*>(data), written.c_str());
    std::abort();
  }
  return 0;
}
