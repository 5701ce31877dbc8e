// fuzz-libs: tavik_update
// The release manifest reader on arbitrary bodies: reading, the rules and the
// evaluation must never crash, and a manifest that was read writes back to a
// text that reads as the same manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "brand/brand.h"
#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto manifest = base::json::DecodeFirst<update::Manifest>(body);
  if (!manifest) return 0;
  (void)manifest->Validate(false);
  (void)manifest->Validate(true);
  update::CheckResult result = update::Evaluate(brand::kBuildVersion, *manifest);
  if (result.Required && !result.Available) std::abort();
  if (result.Available && !manifest->Available) std::abort();

  base::json::Value written = result;
  auto back = base::json::Decode<update::CheckResult>(base::json::Dump(written));
  if (!back) std::abort();
  // Texts with invalid UTF-8 are repaired on writing, so only valid ones must
  // come back byte for byte.
  if (!(back->Manifest == *manifest) && base::json::Dump(back->Manifest) != base::json::Dump(*manifest)) {
    std::abort();
  }
  return 0;
}
