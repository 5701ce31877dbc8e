// Cancellations the web service has not confirmed yet, kept in
// "pending-cancellations.json" beside the flight recovery file. A flight
// cancelled by the pilot is noted here before its recovery file goes, and
// leaves only once the web service confirmed the cancellation; until then it
// is sent again at every sign-in of its pilot, so a crash or an outage
// during the cancellation never leaves the flight open at the airline.
//
// JSON form: a list of compact records, keys in the order of the fields.
//
// Thread safety: plain values and free functions; the App serialises the
// file's changes (owedCancellationsMu_).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace desktop {

inline constexpr std::string_view kOwedCancellationsFile = "pending-cancellations.json";
// A longer file is not read.
inline constexpr size_t kOwedCancellationsFileLimit = 256 * 1024;

struct owedCancellation {
  std::string SessionID;
  std::string APIURL;
  std::string PilotCallsign;
  base::Time OwedSince;

  friend bool operator==(const owedCancellation&, const owedCancellation&) = default;
};
TAVIK_JSON_DECLARE(owedCancellation);

// The list in path; empty when the path is empty or the file is missing,
// too large or not a list of records.
std::vector<owedCancellation> loadOwedCancellations(const std::filesystem::path& path);
// Writes the list atomically; an empty list removes the file. An empty path
// writes nothing.
base::Status saveOwedCancellations(const std::filesystem::path& path, const std::vector<owedCancellation>& list);

// Whether a failed cancellation still leaves the flight open: anything but
// the web service's answer that the session is not there (404, 410) or
// cannot be cancelled any more (409).
bool cancellationStillOwed(const base::Error& err);

}  // namespace desktop
