// fuzz-libs: tavik_desktop
// Arbitrary bytes as a damaged queue file. The salvaging reader keeps what it
// can: what it kept writes back as a whole file that reads without loss, and
// an append to that file cut short anywhere costs at most the new item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/event_outbox.h"
#include "desktop/queue_file.h"
#include "desktop/queue_json.h"
#include "desktop/telemetry_outbox.h"

namespace {

// The file as the queue has it after appending one more sample in place,
// and where that append began.
std::pair<std::string, size_t> appendedSample(const std::vector<desktop::telemetryEnvelope>& items) {
  const std::string whole = desktop::encodeTelemetryQueue(items);
  desktop::telemetryEnvelope extra;
  extra.ID = "s:extra";
  extra.SessionID = "s";
  extra.Phase = flight::Phase::kCruise;
  std::string item;
  desktop::detail::appendQueueItem(item, base::json::Value(extra));
  if (items.empty()) return {desktop::detail::queueFileWriter::FileText(1, item), 0};
  const size_t at = whole.size() - 2;  // over the closing "\n]"
  return {whole.substr(0, at) + ",\n" + item + "\n]", at};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  size_t lost = 0;
  const auto events = desktop::decodeEventQueue(text, &lost);
  size_t lostAgain = 1;
  if (desktop::decodeEventQueue(desktop::encodeEventQueue(events), &lostAgain) != events || lostAgain != 0) {
    std::abort();
  }

  const auto samples = desktop::decodeTelemetryQueue(text, &lost);
  const std::string samplesText = desktop::encodeTelemetryQueue(samples);
  if (desktop::decodeTelemetryQueue(samplesText, &lostAgain) != samples || lostAgain != 0) std::abort();

  // A torn append: the file cut at a place the input chooses, inside the
  // appended item.
  const auto [appended, at] = appendedSample(samples);
  if (at > 0) {
    const size_t cut = at + (size == 0 ? 0 : data[0] % (appended.size() - at));
    const auto kept = desktop::decodeTelemetryQueue(std::string_view(appended).substr(0, cut), &lost);
    if (kept.size() < samples.size()) std::abort();
    for (size_t i = 0; i < samples.size(); ++i) {
      if (!(kept[i] == samples[i])) std::abort();
    }
  }
  return 0;
}
