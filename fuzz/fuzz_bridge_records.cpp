// fuzz-libs: tavik_remotesim
// Arbitrary bytes as the bridge protocol's records, as either side reads
// them from the network: whatever decodes must write and read back to the
// same record and text, and a pause request only ever decodes from an object
// whose "paused" is a bool.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "record_round_trip.h"
#include "remotesim/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::CheckRecord<remotesim::Status>(text);
  fuzz::CheckRecord<remotesim::TelemetryEnvelope>(text);
  fuzz::CheckRecord<remotesim::PauseAnswer>(text);
  fuzz::CheckRecord<remotesim::PauseRequest>(text);

  if (auto pause = base::json::Decode<remotesim::PauseRequest>(text)) {
    auto v = base::json::Parse(text);
    if (!v || !v->is_object() || !v->contains("paused") || !(*v)["paused"].is_boolean()) std::abort();
    if ((*v)["paused"].get<bool>() != pause->Paused) std::abort();
  }
  return 0;
}
