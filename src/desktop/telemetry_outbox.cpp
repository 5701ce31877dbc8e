#include "desktop/telemetry_outbox.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_fields.h"

#include "desktop/queue_json.h"

namespace desktop {

namespace {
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
  return fmt::format("{}:{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z", sessionID, c.Year, c.Month, c.Day, c.Hour,
                     c.Minute, c.Second, c.Nanosecond);
}

std::string EncodeTelemetryQueue(const std::vector<TelemetryEnvelope>& items) {
  std::string text;
  for (const TelemetryEnvelope& e : items) detail::appendQueueItem(text, base::json::Value(e));
  return detail::QueueFileWriter::fileText(items.size(), text);
}

std::vector<TelemetryEnvelope> DecodeTelemetryQueue(std::string_view text, size_t* lost) {
  // Item by item: ten hours of samples never stand whole in memory as Values.
  std::vector<TelemetryEnvelope> out;
  const size_t pieces = detail::salvageQueueElements(text, [&out](const base::json::Value& item) {
    if (!item.is_object()) return false;
    out.push_back(detail::readLeniently<TelemetryEnvelope>(item));
    return true;
  });
  if (lost != nullptr) *lost = pieces;
  return out;
}

TelemetryOutbox::TelemetryOutbox(std::filesystem::path path, const base::Clock& clock,
                                 detail::QueueFileWriter::WriteFunction write,
                                 detail::QueueFileWriter::AppendFunction append,
                                 detail::QueueFileWriter::Outcome outcome)
    : path_(std::move(path)), clock_(clock) {
  load();
  if (!path_.empty()) {
    writer_ = std::make_unique<detail::QueueFileWriter>(
        path_, [this](std::optional<detail::QueueFileWriter::FileState> file) { return captureForFile(file); },
        std::move(write), std::move(append), std::move(outcome));
    // What was kept of a damaged file replaces it (the damaged one is aside).
    if (damage_ && !damage_->KeptAs.empty()) writer_->changed();
  }
}

// The writer goes first (it is the last member), writing the final state.
TelemetryOutbox::~TelemetryOutbox() = default;

void TelemetryOutbox::load() {
  if (path_.empty()) return;
  const std::string text = detail::readQueueFile(path_);
  size_t lost = 0;
  std::vector<TelemetryEnvelope> kept = DecodeTelemetryQueue(text, &lost);
  if (detail::damagedQueueFile(path_, text, lost)) {
    damage_ = QueueFileDamage{path_.filename().string(), detail::keepDamagedFile(path_), kept.size()};
  }
  std::lock_guard lock(mu_);
  for (TelemetryEnvelope& e : kept) {
    ++idCounts_[e.ID];
    pending_.push_back(std::make_shared<const TelemetryEnvelope>(std::move(e)));
  }
  sorted_ = std::is_sorted(pending_.begin(), pending_.end(), [](const Item& a, const Item& b) {
    return a->Telemetry.Timestamp < b->Telemetry.Timestamp;
  });
}

void TelemetryOutbox::persistLocked() {
  if (writer_) writer_->changed();
}

detail::QueueFileWriter::Content TelemetryOutbox::captureForFile(
    std::optional<detail::QueueFileWriter::FileState> file) const {
  detail::QueueFileWriter::Content content;
  std::vector<Item> items;
  {
    std::lock_guard lock(mu_);
    content = detail::QueueFileWriter::Content::of(file, generation_, pending_.size());
    items.assign(pending_.begin() + static_cast<std::ptrdiff_t>(content.from), pending_.end());
  }
  content.encode = [items = std::move(items)] {
    std::string text;
    for (const Item& e : items) detail::appendQueueItem(text, base::json::Value(*e));
    return text;
  };
  return content;
}

std::string TelemetryOutbox::Add(std::string_view sessionID, flight::Phase phase, flight::Telemetry sample) {
  if (sessionID.empty()) return "";
  if (sample.Timestamp.IsZero()) sample.Timestamp = clock_.Now().UTC();
  std::string id = TelemetrySampleID(sessionID, sample.Timestamp);
  auto item = std::make_shared<const TelemetryEnvelope>(
      TelemetryEnvelope{id, std::string(sessionID), phase, std::move(sample)});
  const auto earlier = [](const Item& a, const Item& b) {
    return a->Telemetry.Timestamp < b->Telemetry.Timestamp;
  };
  std::lock_guard lock(mu_);
  if (idCounts_.contains(id)) return id;
  ++idCounts_[id];
  if (sorted_) {
    // Inserting after every sample of the same time or older is what a stable
    // sort of the appended list gives.
    auto at = std::upper_bound(pending_.begin(), pending_.end(), item, earlier);
    if (at != pending_.end()) ++generation_;  // not at the end: the file is rewritten
    pending_.insert(at, std::move(item));
  } else {
    pending_.push_back(std::move(item));
    std::stable_sort(pending_.begin(), pending_.end(), earlier);
    sorted_ = true;
    ++generation_;
  }
  persistLocked();
  return id;
}

void TelemetryOutbox::removeAtLocked(size_t index) {
  auto count = idCounts_.find(pending_[index]->ID);
  if (count != idCounts_.end() && --count->second == 0) idCounts_.erase(count);
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
  ++generation_;
}

void TelemetryOutbox::Ack(std::string_view id) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i]->ID == id) {
      removeAtLocked(i);
      persistLocked();
      return;
    }
  }
}

std::vector<TelemetryEnvelope> TelemetryOutbox::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<TelemetryEnvelope> out;
  out.reserve(pending_.size());
  for (const Item& e : pending_) out.push_back(*e);
  return out;
}

std::vector<TelemetryEnvelope> TelemetryOutbox::SnapshotFor(std::string_view sessionID) const {
  std::lock_guard lock(mu_);
  std::vector<TelemetryEnvelope> out;
  for (const Item& e : pending_) {
    if (e->SessionID == sessionID) out.push_back(*e);
  }
  return out;
}

size_t TelemetryOutbox::Len() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

size_t TelemetryOutbox::LenFor(std::string_view sessionID) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(pending_.begin(), pending_.end(), [&](const Item& e) { return e->SessionID == sessionID; }));
}

void TelemetryOutbox::ResetSession(std::string_view sessionID) {
  std::lock_guard lock(mu_);
  if (std::erase_if(pending_, [&](const Item& e) { return e->SessionID == sessionID; }) == 0) return;
  ++generation_;
  idCounts_.clear();
  for (const Item& e : pending_) ++idCounts_[e->ID];
  persistLocked();
}

std::map<std::string, base::Time> TelemetryOutbox::NewestBySession() const {
  std::lock_guard lock(mu_);
  std::map<std::string, base::Time> out;
  for (const Item& e : pending_) {
    auto [it, added] = out.try_emplace(e->SessionID, e->Telemetry.Timestamp);
    if (!added && it->second < e->Telemetry.Timestamp) it->second = e->Telemetry.Timestamp;
  }
  return out;
}

void TelemetryOutbox::DropSessions(const std::set<std::string>& sessionIDs) {
  if (sessionIDs.empty()) return;
  std::lock_guard lock(mu_);
  const size_t before = pending_.size();
  std::erase_if(pending_, [&](const Item& e) { return sessionIDs.contains(e->SessionID); });
  if (pending_.size() == before) return;
  ++generation_;
  idCounts_.clear();
  for (const Item& e : pending_) ++idCounts_[e->ID];
  persistLocked();
}

void TelemetryOutbox::RetryFailedWrite() {
  if (writer_) writer_->retryIfFailed();
}

void TelemetryOutbox::WaitWrittenForTesting() {
  if (writer_) writer_->waitWrittenForTesting();
}

std::unique_ptr<TelemetryOutbox> NewTelemetryOutboxAt(const std::filesystem::path& path, const base::Clock& clock) {
  return std::make_unique<TelemetryOutbox>(path, clock);
}

}  // namespace desktop
