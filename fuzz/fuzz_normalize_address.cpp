// fuzz-libs: tavik_remotesim
// Arbitrary text as a typed bridge address: it is refused with one of the
// three texts, or gives an http or https base address with a port and
// nothing after it, which is already in normal form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "remotesim/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto address = remotesim::NormalizeAddress(text);
  if (!address) {
    const std::string e = address.error().Text();
    if (e != "enter the simulator PC address" && e != "invalid simulator bridge address" &&
        e != "simulator bridge address must use http or https") {
      std::abort();
    }
    return 0;
  }
  const std::string& a = *address;
  if (!base::StartsWith(a, "http://") && !base::StartsWith(a, "https://")) std::abort();
  if (a.back() == '/') std::abort();
  auto url = base::ParseURL(a);
  if (!url || url->Hostname().empty() || url->Port().empty()) std::abort();
  if (!url->Path.empty() || !url->RawQuery.empty() || !url->Fragment.empty() || url->ForceQuery) std::abort();
  auto again = remotesim::NormalizeAddress(a);
  if (!again || *again != a) std::abort();
  return 0;
}
