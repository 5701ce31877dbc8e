// fuzz-libs: tavik_api tavik_testsupport
// Arbitrary bytes read as records straight from the text and through a Value
// of the whole text: both readers must give the same record or the same
// error (the probe and flight records of support::CompareDecode, and the web
// service's answers).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/records.h"
#include "support/json_decode_reference.h"

namespace {

template <typename T>
void compare(std::string_view text, std::string_view name) {
  if (std::string diff = support::CompareDecodeOf<T>(text, name); !diff.empty()) {
    std::fprintf(stderr, "%s\n", diff.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (std::string diff = support::CompareDecode(text); !diff.empty()) {
    std::fprintf(stderr, "%s\n", diff.c_str());
    std::abort();
  }
  compare<api::FlightSearchResponse>(text, "flight search");
  compare<api::DashboardResponse>(text, "dashboard");
  compare<api::FlightReplay>(text, "replay");
  compare<api::LoginResponse>(text, "login");
  compare<api::VATSIMResponse>(text, "vatsim");
  return 0;
}
