// The record reader that reads straight from text (base::json::Decode) checked
// against reading the Value parsed from the whole text
// (DecodeThroughValueForTesting): for any text, both must give the same
// record or fail with the same error text.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace support {

// Decodes text, strictly and as a first value, into each record type of a
// set with both readers; returns "" when they agree, else what differs. The
// set holds a probe record with a field of every kind (numbers of each
// width, texts, times, raw values, optionals, nested records, lists of
// records and of lists, a record with its own Value reader, required
// fields, records far larger than their text) and the flight records.
std::string CompareDecode(std::string_view text);

// The same for one record type.
template <typename T>
std::string CompareDecodeOf(std::string_view text, std::string_view name);

// Keys of the probe record, for texts that exercise them.
inline constexpr std::string_view kProbeKeys[] = {
    "name", "done", "count", "id",    "serial", "fuel",    "at",   "price", "first", "legs",
    "tags", "grid", "extra", "home",  "corner", "corners", "gate", "heavy", "note",  "open",
    "from", "miles", "stops", "x",    "y",      "w",
};

// A probe record with every field set, as text.
std::string ProbeText();

template <typename T>
std::string CompareDecodeOf(std::string_view text, std::string_view name) {
  for (bool firstOnly : {false, true}) {
    auto quick = firstOnly ? base::json::DecodeFirst<T>(text) : base::json::Decode<T>(text);
    auto reference = base::json::DecodeThroughValueForTesting<T>(text, firstOnly);
    const std::string where = std::string(name) + (firstOnly ? " (first value)" : "");
    if (quick.has_value() != reference.has_value()) {
      return where + ": " + (quick ? "read what the Value reader refuses: " + reference.error().Text()
                                   : "refused what the Value reader reads: " + quick.error().Text());
    }
    if (!quick) {
      if (quick.error().Text() != reference.error().Text()) {
        return where + ": error \"" + quick.error().Text() + "\", the Value reader's \"" +
               reference.error().Text() + "\"";
      }
      continue;
    }
    if (!(*quick == *reference)) return where + ": read another record";
  }
  return "";
}

}  // namespace support
