/*
 * Holds recorded samples in memory until they are acknowledged and mirrors them to a JSON file. A
 * sample gets an id from its session and time, joins pending_ under mu_, and leaves through Ack or
 * when its session is removed. A method that changes the queue calls persistLocked before it gives
 * up the lock, and returns early when nothing changed, so the store is told of real changes only.
 */
#include "desktop/telemetry_outbox.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_fields.h"

#include "desktop/queue_json.h"

namespace desktop {

namespace {
// These strings are the keys in the queue file: after renaming one, that field is no longer found
// in files already written.
TAVIK_JSON_FIELDS(TelemetryEnvelope) {
  v("id", r.ID);
  v("session_id", r.SessionID);
  v("phase", r.Phase);
  v("telemetry", r.Telemetry);
}
}  // namespace
TAVIK_JSON_RECORD(TelemetryEnvelope)

std::string TelemetrySampleID(std::string_view sessionID, const base::Time& sampleTime) {
  const base::CivilTime c = sampleTime.UTC().Civil();
  // Session "s1" at 2024-03-05 07:08:09.5 UTC gives "s1:20240305T070809.500000000Z". The nine
  // nanosecond digits keep samples within one second apart.
  return fmt::format("{}:{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z", sessionID, c.Year, c.Month, c.Day, c.Hour,
                     c.Minute, c.Second, c.Nanosecond);
}

namespace {
void encodeSample(std::string& out, const TelemetryEnvelope& e) { detail::appendQueueItem(out, base::json::Value(e)); }
}  // namespace

std::string EncodeTelemetryQueue(const std::vector<TelemetryEnvelope>& items) {
  std::string text;
  for (const TelemetryEnvelope& e : items) encodeSample(text, e);
  return detail::QueueFileWriter::fileText(items.size(), text);
}

std::vector<TelemetryEnvelope> DecodeTelemetryQueue(std::string_view text, size_t* lost) {
  // Item by item: ten hours of samples never stand whole in memory as Values.
  std::vector<TelemetryEnvelope> out;
  // The callback fills out itself; the call returns only the count of lost pieces, to which an
  // item refused with false adds.
  const size_t pieces = detail::salvageQueueElements(text, [&out](const base::json::Value& item) {
    if (!item.is_object()) return false;
    out.push_back(detail::readLeniently<TelemetryEnvelope>(item));
    return true;
  });
  if (lost != nullptr) *lost = pieces;
  return out;
}

namespace {
const std::string& sampleID(const TelemetryEnvelope& e) { return e.ID; }
}  // namespace

// The file is opened in the body because open works with mu_ and pending_, which must be built by
// then.
TelemetryOutbox::TelemetryOutbox(std::filesystem::path path, const base::Clock& clock,
                                 detail::QueueFileWriter::WriteFunction write,
                                 detail::QueueFileWriter::AppendFunction append,
                                 detail::QueueFileWriter::Outcome outcome)
    : clock_(clock), pending_(sampleID), store_(std::move(path)) {
  // Samples are read as they stand: nothing to normalize.
  store_.open(mu_, pending_, sampleID, DecodeTelemetryQueue, nullptr, encodeSample, std::move(write),
              std::move(append), std::move(outcome));
}

// The writer goes first (it is the last member), writing the final state.
TelemetryOutbox::~TelemetryOutbox() = default;

void TelemetryOutbox::persistLocked() { store_.changed(); }

std::string TelemetryOutbox::Add(std::string_view sessionID, flight::Phase phase, flight::Telemetry sample) {
  if (sessionID.empty()) return "";
  // Must come before the id is made: with zero times left in, all such samples of a session would
  // share one id, and those after the first would be dropped as duplicates.
  if (sample.Timestamp.IsZero()) sample.Timestamp = clock_.Now().UTC();
  std::string id = TelemetrySampleID(sessionID, sample.Timestamp);
  // Built before the lock is taken, so the allocation does not hold up other threads; a duplicate
  // simply discards it.
  auto item = std::make_shared<const TelemetryEnvelope>(
      TelemetryEnvelope{id, std::string(sessionID), phase, std::move(sample)});
  base::UniqueLock lock(mu_);
  // Only the id is compared, so a second sample with the same session and nanosecond is dropped
  // even if its phase or telemetry differs.
  if (pending_.holds(id)) return id;
  // At the end, whatever its time: the order of recording is the order of
  // sending.
  pending_.append(std::move(item));
  persistLocked();
  return id;
}

void TelemetryOutbox::Ack(std::string_view id) {
  base::UniqueLock lock(mu_);
  if (!pending_.deliver(std::string(id))) return;
  pending_.compactIfWorthIt();
  persistLocked();
}

std::vector<TelemetryEnvelope> TelemetryOutbox::Snapshot() const {
  base::UniqueLock lock(mu_);
  std::vector<TelemetryEnvelope> out;
  out.reserve(pending_.live());
  pending_.forEachLive([&](const TelemetryEnvelope& e) { out.push_back(e); });
  return out;
}

std::vector<TelemetryEnvelope> TelemetryOutbox::SnapshotFor(std::string_view sessionID) const {
  base::UniqueLock lock(mu_);
  std::vector<TelemetryEnvelope> out;
  pending_.forEachLive([&](const TelemetryEnvelope& e) {
    if (e.SessionID == sessionID) out.push_back(e);
  });
  return out;
}

size_t TelemetryOutbox::Len() const {
  base::UniqueLock lock(mu_);
  return pending_.live();
}

size_t TelemetryOutbox::LenFor(std::string_view sessionID) const {
  base::UniqueLock lock(mu_);
  size_t n = 0;
  pending_.forEachLive([&](const TelemetryEnvelope& e) { n += e.SessionID == sessionID ? 1 : 0; });
  return n;
}

void TelemetryOutbox::ResetSession(std::string_view sessionID) {
  base::UniqueLock lock(mu_);
  if (pending_.eraseLiveIf([&](const TelemetryEnvelope& e) { return e.SessionID == sessionID; }) == 0) return;
  persistLocked();
}

std::map<std::string, base::Time> TelemetryOutbox::NewestBySession() const {
  base::UniqueLock lock(mu_);
  std::map<std::string, base::Time> out;
  pending_.forEachLive([&](const TelemetryEnvelope& e) {
    // Recording order may differ from time order, so the times are compared: 10:00, 10:05, 10:02
    // yields 10:05.
    auto [it, added] = out.try_emplace(e.SessionID, e.Telemetry.Timestamp);
    if (!added && it->second < e.Telemetry.Timestamp) it->second = e.Telemetry.Timestamp;
  });
  return out;
}

void TelemetryOutbox::DropSessions(const std::set<std::string>& sessionIDs) {
  if (sessionIDs.empty()) return;
  base::UniqueLock lock(mu_);
  if (pending_.eraseLiveIf([&](const TelemetryEnvelope& e) { return sessionIDs.contains(e.SessionID); }) == 0) return;
  persistLocked();
}

void TelemetryOutbox::RetryFailedWrite() { store_.retryIfFailed(); }

// mu_ is not taken here, so other threads can go on adding samples during the wait.
void TelemetryOutbox::WaitWritten() const { store_.waitWritten(); }

}  // namespace desktop
