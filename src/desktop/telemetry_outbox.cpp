#include "desktop/telemetry_outbox.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_fields.h"

#include "desktop/queue_json.h"

namespace desktop {

namespace {
TAVIK_JSON_FIELDS(telemetryEnvelope) {
  v("id", r.ID);
  v("session_id", r.SessionID);
  v("phase", r.Phase);
  v("telemetry", r.Telemetry);
}
}  // namespace
TAVIK_JSON_RECORD(telemetryEnvelope)

std::string telemetrySampleID(std::string_view sessionID, const base::Time& sampleTime) {
  const base::CivilTime c = sampleTime.UTC().Civil();
  return fmt::format("{}:{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z", sessionID, c.Year, c.Month, c.Day, c.Hour,
                     c.Minute, c.Second, c.Nanosecond);
}

std::string encodeTelemetryQueue(const std::vector<telemetryEnvelope>& items) {
  std::string text;
  for (const telemetryEnvelope& e : items) detail::appendQueueItem(text, base::json::Value(e));
  return detail::queueFileWriter::FileText(items.size(), text);
}

std::vector<telemetryEnvelope> decodeTelemetryQueue(std::string_view text, size_t* lost) {
  // Item by item: ten hours of samples never stand whole in memory as Values.
  std::vector<telemetryEnvelope> out;
  const size_t pieces = detail::salvageQueueElements(text, [&out](const base::json::Value& item) {
    if (!item.is_object()) return false;
    out.push_back(detail::readLeniently<telemetryEnvelope>(item));
    return true;
  });
  if (lost != nullptr) *lost = pieces;
  return out;
}

telemetryOutbox::telemetryOutbox(std::filesystem::path path, const base::Clock& clock,
                                 detail::queueFileWriter::WriteFunction write,
                                 detail::queueFileWriter::AppendFunction append,
                                 detail::queueFileWriter::Outcome outcome)
    : path_(std::move(path)), clock_(clock) {
  load();
  if (!path_.empty()) {
    writer_ = std::make_unique<detail::queueFileWriter>(
        path_, [this](std::optional<detail::queueFileWriter::FileState> file) { return captureForFile(file); },
        std::move(write), std::move(append), std::move(outcome));
    // What was kept of a damaged file replaces it (the damaged one is aside).
    if (damage_ && !damage_->KeptAs.empty()) writer_->Changed();
  }
}

// The writer goes first (it is the last member), writing the final state.
telemetryOutbox::~telemetryOutbox() = default;

void telemetryOutbox::load() {
  if (path_.empty()) return;
  const std::string text = detail::readQueueFile(path_);
  size_t lost = 0;
  std::vector<telemetryEnvelope> kept = decodeTelemetryQueue(text, &lost);
  if (detail::damagedQueueFile(path_, text, lost)) {
    damage_ = queueFileDamage{path_.filename().string(), detail::keepDamagedFile(path_), kept.size()};
  }
  std::lock_guard lock(mu_);
  for (telemetryEnvelope& e : kept) {
    ++idCounts_[e.ID];
    pending_.push_back(std::make_shared<const telemetryEnvelope>(std::move(e)));
  }
  sorted_ = std::is_sorted(pending_.begin(), pending_.end(), [](const Item& a, const Item& b) {
    return a->Telemetry.Timestamp < b->Telemetry.Timestamp;
  });
}

void telemetryOutbox::persistLocked() {
  if (writer_) writer_->Changed();
}

detail::queueFileWriter::Content telemetryOutbox::captureForFile(
    std::optional<detail::queueFileWriter::FileState> file) const {
  detail::queueFileWriter::Content content;
  std::vector<Item> items;
  {
    std::lock_guard lock(mu_);
    content = detail::queueFileWriter::Content::Of(file, generation_, pending_.size());
    items.assign(pending_.begin() + static_cast<std::ptrdiff_t>(content.from), pending_.end());
  }
  content.encode = [items = std::move(items)] {
    std::string text;
    for (const Item& e : items) detail::appendQueueItem(text, base::json::Value(*e));
    return text;
  };
  return content;
}

std::string telemetryOutbox::Add(std::string_view sessionID, flight::Phase phase, flight::Telemetry sample) {
  if (sessionID.empty()) return "";
  if (sample.Timestamp.IsZero()) sample.Timestamp = clock_.Now().UTC();
  std::string id = telemetrySampleID(sessionID, sample.Timestamp);
  auto item = std::make_shared<const telemetryEnvelope>(
      telemetryEnvelope{id, std::string(sessionID), phase, std::move(sample)});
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

void telemetryOutbox::removeAtLocked(size_t index) {
  auto count = idCounts_.find(pending_[index]->ID);
  if (count != idCounts_.end() && --count->second == 0) idCounts_.erase(count);
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
  ++generation_;
}

void telemetryOutbox::Ack(std::string_view id) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i]->ID == id) {
      removeAtLocked(i);
      persistLocked();
      return;
    }
  }
}

std::vector<telemetryEnvelope> telemetryOutbox::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<telemetryEnvelope> out;
  out.reserve(pending_.size());
  for (const Item& e : pending_) out.push_back(*e);
  return out;
}

std::vector<telemetryEnvelope> telemetryOutbox::SnapshotFor(std::string_view sessionID) const {
  std::lock_guard lock(mu_);
  std::vector<telemetryEnvelope> out;
  for (const Item& e : pending_) {
    if (e->SessionID == sessionID) out.push_back(*e);
  }
  return out;
}

size_t telemetryOutbox::Len() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

size_t telemetryOutbox::LenFor(std::string_view sessionID) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(pending_.begin(), pending_.end(), [&](const Item& e) { return e->SessionID == sessionID; }));
}

void telemetryOutbox::ResetSession(std::string_view sessionID) {
  std::lock_guard lock(mu_);
  if (std::erase_if(pending_, [&](const Item& e) { return e->SessionID == sessionID; }) == 0) return;
  ++generation_;
  idCounts_.clear();
  for (const Item& e : pending_) ++idCounts_[e->ID];
  persistLocked();
}

std::map<std::string, base::Time> telemetryOutbox::NewestBySession() const {
  std::lock_guard lock(mu_);
  std::map<std::string, base::Time> out;
  for (const Item& e : pending_) {
    auto [it, added] = out.try_emplace(e->SessionID, e->Telemetry.Timestamp);
    if (!added && it->second < e->Telemetry.Timestamp) it->second = e->Telemetry.Timestamp;
  }
  return out;
}

void telemetryOutbox::DropSessions(const std::set<std::string>& sessionIDs) {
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

void telemetryOutbox::RetryFailedWrite() {
  if (writer_) writer_->RetryIfFailed();
}

void telemetryOutbox::WaitWrittenForTesting() {
  if (writer_) writer_->WaitWrittenForTesting();
}

std::unique_ptr<telemetryOutbox> newTelemetryOutboxAt(const std::filesystem::path& path, const base::Clock& clock) {
  return std::make_unique<telemetryOutbox>(path, clock);
}

}  // namespace desktop
