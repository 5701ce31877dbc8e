// fuzz-libs: tavik_flight
// Arbitrary bytes as a telemetry sample, as the bridge and the offline queue
// read them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "flight/event_builder.h"
#include "record_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CheckRecord<flight::Telemetry>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
