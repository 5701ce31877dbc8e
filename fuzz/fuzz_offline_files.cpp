// fuzz-libs: tavik_desktop
// Arbitrary bytes as the core's offline files: the two queue files and the
// failure journal. Whatever reads must write and read back to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/error_journal.h"
#include "desktop/event_outbox.h"
#include "desktop/telemetry_outbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto events = desktop::DecodeEventQueue(text);
  const std::string eventsText = desktop::EncodeEventQueue(events);
  if (desktop::DecodeEventQueue(eventsText) != events) std::abort();

  const auto samples = desktop::DecodeTelemetryQueue(text);
  const std::string samplesText = desktop::EncodeTelemetryQueue(samples);
  if (desktop::DecodeTelemetryQueue(samplesText) != samples) std::abort();

  const auto journal = desktop::DecodeSafeJournal(text);
  if (journal.size() > desktop::kMaxSafeFailures) std::abort();
  for (const auto& f : journal) {
    if (!desktop::ValidSafeFailure(f.At, f.Component, f.Code)) std::abort();
  }
  return 0;
}
