/*
 * Loads and saves a list of cancellation records as JSON and decides which errors keep a
 * cancellation on it. Save and load share the field list below, so the key names there are the
 * file format.
 */
#include "desktop/owed_cancellations.h"

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "base/files.h"
#include "base/json_fields.h"

namespace desktop {

namespace {
TAVIK_JSON_FIELDS(OwedCancellation) {
  v("session_id", r.SessionID);
  v("api_url", r.APIURL);
  v("pilot_callsign", r.PilotCallsign);
  v("owed_since", r.OwedSince);
}
}  // namespace
TAVIK_JSON_RECORD(OwedCancellation)

std::vector<OwedCancellation> LoadOwedCancellations(const std::filesystem::path& path) {
  // An unreadable list counts as an empty one, so a caller gets no error to handle.
  if (path.empty()) return {};
  auto list = base::json::Decode<std::vector<OwedCancellation>>(base::ReadFileCapped(path, kOwedCancellationsFileLimit));
  if (!list) return {};
  // A record without a session id names no flight to cancel.
  std::erase_if(*list, [](const OwedCancellation& c) { return c.SessionID.empty(); });
  return std::move(*list);
}

base::Status SaveOwedCancellations(const std::filesystem::path& path, const std::vector<OwedCancellation>& list) {
  if (path.empty()) return base::Ok();
  // A later load of the missing file gives an empty list again.
  if (list.empty()) return base::RemoveFile(path);
  base::json::Value records = base::json::Value::array();
  for (const OwedCancellation& c : list) records.push_back(c);
  return base::WriteFileAtomic(path, base::json::Dump(records));
}

// For example, 503 keeps the cancellation owed, while 410 settles it.
bool CancellationStillOwed(const base::Error& err) {
  const int status = api::HTTPStatusCode(err);
  return status != 404 && status != 409 && status != 410;
}

}  // namespace desktop
