// fuzz-libs: tavik_xplane
// X-Plane reply datagrams: any bytes must decode or fail cleanly, and a
// decoded table must hold what the datagram said.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim/xplane/rref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto table = xplane::DecodeRREFOPacket(bytes);
  if (!table) {
    if (table.error().Text().empty()) std::abort();
    return 0;
  }
  if (size < 5 || (size - 5) % 8 != 0) std::abort();
  if (table->size() > (size - 5) / 8) std::abort();
  for (size_t i = 1; i < table->size(); ++i) {
    if ((*table)[i - 1].index >= (*table)[i].index) std::abort();  // one entry per index, ordered
  }
  xplane::LatestValues latest{};
  xplane::MergeSubscribed(latest, *table);
  const flight::Telemetry t = xplane::Normalize(latest, base::Time::FromUnix(1));
  if (t.Simulator != "xplane") std::abort();
  return 0;
}
