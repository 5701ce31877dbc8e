#include "desktop/event_outbox.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "desktop/queue_json.h"

namespace desktop {

namespace {
TAVIK_JSON_FIELDS(persistedEvent) {
  v("session_id", r.SessionID);
  v("event", r.Event);
}
}  // namespace
TAVIK_JSON_RECORD(persistedEvent)

namespace {

std::string encodeItems(const std::vector<persistedEvent>& items) {
  std::string text;
  for (const persistedEvent& e : items) detail::appendQueueItem(text, base::json::Value(e));
  return text;
}

}  // namespace

std::string encodeEventQueue(const std::vector<persistedEvent>& items) {
  return detail::queueFileWriter::FileText(items.size(), encodeItems(items));
}

std::vector<persistedEvent> decodeEventQueue(std::string_view text, size_t* lost) {
  std::vector<persistedEvent> out;
  std::unordered_map<std::string, size_t> at;
  const size_t pieces = detail::salvageQueueElements(text, [&](const base::json::Value& item) {
    persistedEvent e;
    if (!item.is_object() || !FromJSON(item, e)) return false;
    if (e.Event.ID.empty()) return true;
    if (auto it = at.find(e.Event.ID); it != at.end()) {
      out[it->second] = std::move(e);
      return true;
    }
    at.emplace(e.Event.ID, out.size());
    out.push_back(std::move(e));
    return true;
  });
  if (lost != nullptr) *lost = pieces;
  return out;
}

eventOutbox::eventOutbox(std::filesystem::path path, detail::queueFileWriter::WriteFunction write,
                         detail::queueFileWriter::AppendFunction append,
                         detail::queueFileWriter::Outcome outcome)
    : path_(std::move(path)) {
  load();
  if (!path_.empty()) {
    writer_ = std::make_unique<detail::queueFileWriter>(
        path_, [this](std::optional<detail::queueFileWriter::FileState> file) { return captureForFile(file); },
        std::move(write), std::move(append), std::move(outcome));
    // What was kept of a damaged file replaces it (the damaged one is aside).
    if (damage_ && !damage_->KeptAs.empty()) writer_->Changed();
  }
}

eventOutbox::~eventOutbox() = default;

void eventOutbox::load() {
  if (path_.empty()) return;
  const std::string text = detail::readQueueFile(path_);
  size_t lost = 0;
  std::vector<persistedEvent> kept = decodeEventQueue(text, &lost);
  if (detail::damagedQueueFile(path_, text, lost)) {
    damage_ = queueFileDamage{path_.filename().string(), detail::keepDamagedFile(path_), kept.size()};
  }
  std::lock_guard lock(mu_);
  for (persistedEvent& e : kept) {
    order_.push_back(e.Event.ID);
    std::string id = e.Event.ID;
    pending_.emplace(std::move(id), std::move(e));
  }
}

void eventOutbox::persistLocked() {
  if (writer_) writer_->Changed();
}

detail::queueFileWriter::Content eventOutbox::captureForFile(
    std::optional<detail::queueFileWriter::FileState> file) const {
  detail::queueFileWriter::Content content;
  std::vector<persistedEvent> items;
  {
    std::lock_guard lock(mu_);
    content = detail::queueFileWriter::Content::Of(file, generation_, order_.size());
    for (size_t i = content.from; i < order_.size(); ++i) items.push_back(pending_.at(order_[i]));
  }
  content.encode = [items = std::move(items)] { return encodeItems(items); };
  return content;
}

void eventOutbox::SetSession(std::string_view sessionID) {
  std::lock_guard lock(mu_);
  sessionID_ = sessionID;
}

std::string eventOutbox::currentSession() const {
  std::lock_guard lock(mu_);
  return sessionID_;
}

void eventOutbox::Add(const flight::Event& event) {
  AddForSession(currentSession(), event);
}

void eventOutbox::AddForSession(std::string_view sessionID, const flight::Event& event) {
  if (event.ID.empty()) return;
  std::lock_guard lock(mu_);
  if (pending_.contains(event.ID)) return;
  pending_.emplace(event.ID, persistedEvent{std::string(sessionID), event});
  order_.push_back(event.ID);
  persistLocked();
}

void eventOutbox::Ack(std::string_view eventID) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(std::string(eventID));
  if (it == pending_.end()) return;
  pending_.erase(it);
  std::erase(order_, eventID);
  ++generation_;
  persistLocked();
}

std::vector<flight::Event> eventOutbox::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<flight::Event> out;
  out.reserve(order_.size());
  for (const std::string& id : order_) out.push_back(pending_.at(id).Event);
  return out;
}

std::vector<flight::Event> eventOutbox::SnapshotFor(std::string_view sessionID) const {
  std::lock_guard lock(mu_);
  std::vector<flight::Event> out;
  for (const std::string& id : order_) {
    const persistedEvent& e = pending_.at(id);
    if (e.SessionID == sessionID || e.SessionID.empty()) out.push_back(e.Event);
  }
  return out;
}

std::vector<persistedEvent> eventOutbox::Records() const {
  std::lock_guard lock(mu_);
  std::vector<persistedEvent> out;
  out.reserve(order_.size());
  for (const std::string& id : order_) out.push_back(pending_.at(id));
  return out;
}

size_t eventOutbox::Len() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

size_t eventOutbox::LenFor(std::string_view sessionID) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, e] : pending_) {
    if (e.SessionID == sessionID || e.SessionID.empty()) ++n;
  }
  return n;
}

void eventOutbox::eraseIfLocked(const std::function<bool(const persistedEvent&)>& drop) {
  std::erase_if(order_, [&](const std::string& id) {
    auto it = pending_.find(id);
    if (!drop(it->second)) return false;
    pending_.erase(it);
    return true;
  });
}

void eventOutbox::ResetSession(std::string_view sessionID) {
  std::lock_guard lock(mu_);
  const size_t before = order_.size();
  eraseIfLocked([&](const persistedEvent& e) { return e.SessionID == sessionID; });
  if (sessionID_ == sessionID) sessionID_.clear();
  if (order_.size() != before) {
    ++generation_;
    persistLocked();
  }
}

void eventOutbox::Reset() {
  std::lock_guard lock(mu_);
  pending_.clear();
  order_.clear();
  ++generation_;
  persistLocked();
}

std::map<std::string, base::Time> eventOutbox::NewestBySession() const {
  std::lock_guard lock(mu_);
  std::map<std::string, base::Time> out;
  for (const auto& [id, e] : pending_) {
    auto [it, added] = out.try_emplace(e.SessionID, e.Event.Timestamp);
    if (!added && it->second < e.Event.Timestamp) it->second = e.Event.Timestamp;
  }
  return out;
}

void eventOutbox::DropSessions(const std::set<std::string>& sessionIDs) {
  if (sessionIDs.empty()) return;
  std::lock_guard lock(mu_);
  const size_t before = order_.size();
  eraseIfLocked([&](const persistedEvent& e) { return sessionIDs.contains(e.SessionID); });
  if (order_.size() != before) {
    ++generation_;
    persistLocked();
  }
}

void eventOutbox::RetryFailedWrite() {
  if (writer_) writer_->RetryIfFailed();
}

void eventOutbox::WaitWrittenForTesting() {
  if (writer_) writer_->WaitWrittenForTesting();
}

std::unique_ptr<eventOutbox> newEventOutboxAt(const std::filesystem::path& path) {
  return std::make_unique<eventOutbox>(path);
}

}  // namespace desktop
