#include "desktop/event_outbox.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "desktop/queue_json.h"

namespace desktop {

namespace {
TAVIK_JSON_FIELDS(PersistedEvent) {
  v("session_id", r.SessionID);
  v("event", r.Event);
}
}  // namespace
TAVIK_JSON_RECORD(PersistedEvent)

namespace {

std::string encodeItems(const std::vector<PersistedEvent>& items) {
  std::string text;
  for (const PersistedEvent& e : items) detail::appendQueueItem(text, base::json::Value(e));
  return text;
}

}  // namespace

std::string EncodeEventQueue(const std::vector<PersistedEvent>& items) {
  return detail::QueueFileWriter::fileText(items.size(), encodeItems(items));
}

std::vector<PersistedEvent> DecodeEventQueue(std::string_view text, size_t* lost) {
  std::vector<PersistedEvent> out;
  std::unordered_map<std::string, size_t> at;
  const size_t pieces = detail::salvageQueueElements(text, [&](const base::json::Value& item) {
    PersistedEvent e;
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

EventOutbox::EventOutbox(std::filesystem::path path, detail::QueueFileWriter::WriteFunction write,
                         detail::QueueFileWriter::AppendFunction append,
                         detail::QueueFileWriter::Outcome outcome)
    : path_(std::move(path)) {
  load();
  if (!path_.empty()) {
    writer_ = std::make_unique<detail::QueueFileWriter>(
        path_, [this](std::optional<detail::QueueFileWriter::FileState> file) { return captureForFile(file); },
        std::move(write), std::move(append), std::move(outcome));
    // What was kept of a damaged file replaces it (the damaged one is aside).
    if (damage_ && !damage_->KeptAs.empty()) writer_->changed();
  }
}

EventOutbox::~EventOutbox() = default;

void EventOutbox::load() {
  if (path_.empty()) return;
  const std::string text = detail::readQueueFile(path_);
  size_t lost = 0;
  std::vector<PersistedEvent> kept = DecodeEventQueue(text, &lost);
  if (detail::damagedQueueFile(path_, text, lost)) {
    damage_ = QueueFileDamage{path_.filename().string(), detail::keepDamagedFile(path_), kept.size()};
  }
  std::lock_guard lock(mu_);
  for (PersistedEvent& e : kept) {
    order_.push_back(e.Event.ID);
    std::string id = e.Event.ID;
    pending_.emplace(std::move(id), std::move(e));
  }
}

void EventOutbox::persistLocked() {
  if (writer_) writer_->changed();
}

detail::QueueFileWriter::Content EventOutbox::captureForFile(
    std::optional<detail::QueueFileWriter::FileState> file) const {
  detail::QueueFileWriter::Content content;
  std::vector<PersistedEvent> items;
  {
    std::lock_guard lock(mu_);
    content = detail::QueueFileWriter::Content::of(file, generation_, order_.size());
    for (size_t i = content.from; i < order_.size(); ++i) items.push_back(pending_.at(order_[i]));
  }
  content.encode = [items = std::move(items)] { return encodeItems(items); };
  return content;
}

void EventOutbox::SetSession(std::string_view sessionID) {
  std::lock_guard lock(mu_);
  sessionID_ = sessionID;
}

std::string EventOutbox::CurrentSession() const {
  std::lock_guard lock(mu_);
  return sessionID_;
}

void EventOutbox::Add(const flight::Event& event) {
  AddForSession(CurrentSession(), event);
}

void EventOutbox::AddForSession(std::string_view sessionID, const flight::Event& event) {
  if (event.ID.empty()) return;
  std::lock_guard lock(mu_);
  if (pending_.contains(event.ID)) return;
  pending_.emplace(event.ID, PersistedEvent{std::string(sessionID), event});
  order_.push_back(event.ID);
  persistLocked();
}

void EventOutbox::Ack(std::string_view eventID) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(std::string(eventID));
  if (it == pending_.end()) return;
  pending_.erase(it);
  std::erase(order_, eventID);
  ++generation_;
  persistLocked();
}

std::vector<flight::Event> EventOutbox::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<flight::Event> out;
  out.reserve(order_.size());
  for (const std::string& id : order_) out.push_back(pending_.at(id).Event);
  return out;
}

std::vector<flight::Event> EventOutbox::SnapshotFor(std::string_view sessionID) const {
  std::lock_guard lock(mu_);
  std::vector<flight::Event> out;
  for (const std::string& id : order_) {
    const PersistedEvent& e = pending_.at(id);
    if (e.SessionID == sessionID || e.SessionID.empty()) out.push_back(e.Event);
  }
  return out;
}

std::vector<PersistedEvent> EventOutbox::Records() const {
  std::lock_guard lock(mu_);
  std::vector<PersistedEvent> out;
  out.reserve(order_.size());
  for (const std::string& id : order_) out.push_back(pending_.at(id));
  return out;
}

size_t EventOutbox::Len() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

size_t EventOutbox::LenFor(std::string_view sessionID) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, e] : pending_) {
    if (e.SessionID == sessionID || e.SessionID.empty()) ++n;
  }
  return n;
}

void EventOutbox::eraseIfLocked(const std::function<bool(const PersistedEvent&)>& drop) {
  std::erase_if(order_, [&](const std::string& id) {
    auto it = pending_.find(id);
    if (!drop(it->second)) return false;
    pending_.erase(it);
    return true;
  });
}

void EventOutbox::ResetSession(std::string_view sessionID) {
  std::lock_guard lock(mu_);
  const size_t before = order_.size();
  eraseIfLocked([&](const PersistedEvent& e) { return e.SessionID == sessionID; });
  if (sessionID_ == sessionID) sessionID_.clear();
  if (order_.size() != before) {
    ++generation_;
    persistLocked();
  }
}

void EventOutbox::Reset() {
  std::lock_guard lock(mu_);
  pending_.clear();
  order_.clear();
  ++generation_;
  persistLocked();
}

std::map<std::string, base::Time> EventOutbox::NewestBySession() const {
  std::lock_guard lock(mu_);
  std::map<std::string, base::Time> out;
  for (const auto& [id, e] : pending_) {
    auto [it, added] = out.try_emplace(e.SessionID, e.Event.Timestamp);
    if (!added && it->second < e.Event.Timestamp) it->second = e.Event.Timestamp;
  }
  return out;
}

void EventOutbox::DropSessions(const std::set<std::string>& sessionIDs) {
  if (sessionIDs.empty()) return;
  std::lock_guard lock(mu_);
  const size_t before = order_.size();
  eraseIfLocked([&](const PersistedEvent& e) { return sessionIDs.contains(e.SessionID); });
  if (order_.size() != before) {
    ++generation_;
    persistLocked();
  }
}

void EventOutbox::RetryFailedWrite() {
  if (writer_) writer_->retryIfFailed();
}

void EventOutbox::WaitWrittenForTesting() {
  if (writer_) writer_->waitWrittenForTesting();
}

std::unique_ptr<EventOutbox> NewEventOutboxAt(const std::filesystem::path& path) {
  return std::make_unique<EventOutbox>(path);
}

}  // namespace desktop
