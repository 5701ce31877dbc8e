#include "desktop/telemetry_outbox.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "desktop/app.h"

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

namespace {

// The file's text from a list of envelopes or of pointers to them.
template <typename List, typename Deref>
std::string encodeList(const List& items, Deref deref) {
  base::json::Value list = base::json::Value::array();
  for (const auto& e : items) list.push_back(deref(e));
  return base::json::DumpIndented(list, 2);
}

}  // namespace

std::string encodeTelemetryQueue(const std::vector<telemetryEnvelope>& items) {
  return encodeList(items, [](const telemetryEnvelope& e) -> const telemetryEnvelope& { return e; });
}

std::vector<telemetryEnvelope> decodeTelemetryQueue(std::string_view text) {
  // Item by item: ten hours of samples never stand whole in memory as Values.
  std::vector<telemetryEnvelope> out;
  auto read = base::json::ParseEachElement(text, [&out](const base::json::Value& item) {
    out.push_back(detail::readLeniently<telemetryEnvelope>(item));
  });
  if (!read) return {};
  return out;
}

telemetryOutbox::telemetryOutbox(std::filesystem::path path, const base::Clock& clock,
                                 detail::queueFileWriter::WriteFunction write,
                                 detail::queueFileWriter::Outcome outcome)
    : path_(std::move(path)), clock_(clock) {
  load();
  if (!path_.empty()) {
    writer_ = std::make_unique<detail::queueFileWriter>(path_, [this] { return captureForFile(); },
                                                        std::move(write), std::move(outcome));
  }
}

// The writer goes first (it is the last member), writing the final state.
telemetryOutbox::~telemetryOutbox() = default;

void telemetryOutbox::load() {
  if (path_.empty()) return;
  const std::string text = detail::readQueueFile(path_);
  std::lock_guard lock(mu_);
  for (telemetryEnvelope& e : decodeTelemetryQueue(text)) {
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

detail::queueFileWriter::Encoder telemetryOutbox::captureForFile() const {
  std::vector<Item> items;
  {
    std::lock_guard lock(mu_);
    items = pending_;
  }
  return [items = std::move(items)] {
    return encodeList(items, [](const Item& e) -> const telemetryEnvelope& { return *e; });
  };
}

std::string telemetryOutbox::Add(std::string_view sessionID, std::string_view phase, flight::Telemetry sample) {
  if (sessionID.empty()) return "";
  if (sample.Timestamp.IsZero()) sample.Timestamp = clock_.Now().UTC();
  std::string id = telemetrySampleID(sessionID, sample.Timestamp);
  auto item = std::make_shared<const telemetryEnvelope>(
      telemetryEnvelope{id, std::string(sessionID), std::string(phase), std::move(sample)});
  const auto earlier = [](const Item& a, const Item& b) {
    return a->Telemetry.Timestamp < b->Telemetry.Timestamp;
  };
  std::lock_guard lock(mu_);
  if (idCounts_.contains(id)) return id;
  ++idCounts_[id];
  if (sorted_) {
    // Inserting after every sample of the same time or older is what a stable
    // sort of the appended list gives.
    pending_.insert(std::upper_bound(pending_.begin(), pending_.end(), item, earlier), std::move(item));
  } else {
    pending_.push_back(std::move(item));
    std::stable_sort(pending_.begin(), pending_.end(), earlier);
    sorted_ = true;
  }
  persistLocked();
  return id;
}

void telemetryOutbox::removeAtLocked(size_t index) {
  auto count = idCounts_.find(pending_[index]->ID);
  if (count != idCounts_.end() && --count->second == 0) idCounts_.erase(count);
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
}

void telemetryOutbox::Ack(std::string_view id) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i]->ID == id) {
      removeAtLocked(i);
      break;
    }
  }
  persistLocked();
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
  std::erase_if(pending_, [&](const Item& e) { return e->SessionID == sessionID; });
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

std::unique_ptr<telemetryOutbox> newTelemetryOutbox(App& app) {
  return std::make_unique<telemetryOutbox>(app.offlineDataPath(kTelemetryQueueFileName), app.clock,
                                           app.queueFileWriteFunction(),
                                           app.offlineWriteOutcome(kTelemetryQueueFileName));
}

}  // namespace desktop
