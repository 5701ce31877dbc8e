/*
 * Keeps undelivered flight events in memory and hands each change to a store that mirrors them to
 * a file. The encode and decode helpers turn records into the file's text and back; the
 * constructor passes them to the store, which fills the queue from the file. Public methods lock
 * mu_, work on the live records of pending_ and call persistLocked when something changed.
 * Acknowledged events leave the live set at once, and compaction is a separate step.
 */
#include "desktop/event_outbox.h"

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

// Handed to the store as well as used by encodeItems, so a single item and a whole file get the
// same form.
void encodeEvent(std::string& out, const PersistedEvent& e) { detail::appendQueueItem(out, base::json::Value(e)); }

std::string encodeItems(const std::vector<PersistedEvent>& items) {
  std::string text;
  for (const PersistedEvent& e : items) encodeEvent(text, e);
  return text;
}

}  // namespace

std::string EncodeEventQueue(const std::vector<PersistedEvent>& items) {
  return detail::QueueFileWriter::fileText(items.size(), encodeItems(items));
}

namespace {

const std::string& eventID(const PersistedEvent& e) { return e.Event.ID; }

// The file's records as they stand, in file order.
std::vector<PersistedEvent> decodeEventEntries(std::string_view text, size_t* lost) {
  // A record enters the list after it has been read completely, so a failed one leaves no
  // half-filled entry behind.
  std::vector<PersistedEvent> out;
  const size_t pieces = detail::salvageQueueElements(text, [&](const base::json::Value& item) {
    PersistedEvent e;
    if (!item.is_object() || !FromJSON(item, e)) return false;
    out.push_back(std::move(e));
    return true;
  });
  if (lost != nullptr) *lost = pieces;
  return out;
}

// Without entries that have no event id; an id found twice once, at its
// first place, with the later entry's content. False when nothing changed.
bool normalizeEvents(std::vector<PersistedEvent>& entries) {
  // at maps an id to its index in out, not in entries, because skipped entries shift the places.
  // For ids a, b, a the third record overwrites out[0], giving a, b with the last content of a.
  std::vector<PersistedEvent> out;
  std::unordered_map<std::string, size_t> at;
  bool changed = false;
  for (PersistedEvent& e : entries) {
    if (e.Event.ID.empty()) {
      changed = true;
      continue;
    }
    if (auto it = at.find(e.Event.ID); it != at.end()) {
      out[it->second] = std::move(e);
      changed = true;
      continue;
    }
    // The id is copied and the index taken before the push: afterwards e is moved from and the
    // size is one too high.
    at.emplace(e.Event.ID, out.size());
    out.push_back(std::move(e));
  }
  entries = std::move(out);
  return changed;
}

}  // namespace

std::vector<PersistedEvent> DecodeEventQueue(std::string_view text, size_t* lost) {
  std::vector<PersistedEvent> out = decodeEventEntries(text, lost);
  // The result is ignored, since a caller of this function wants the list and not whether it
  // differs from the text.
  normalizeEvents(out);
  return out;
}

EventOutbox::EventOutbox(std::filesystem::path path, detail::QueueFileWriter::WriteFunction write,
                         detail::QueueFileWriter::AppendFunction append,
                         detail::QueueFileWriter::Outcome outcome)
    : pending_(eventID), store_(std::move(path)) {
  store_.open(mu_, pending_, eventID, decodeEventEntries, normalizeEvents, encodeEvent, std::move(write),
              std::move(append), std::move(outcome));
}

// Members go in reverse order, so store_ ends first and can still use pending_ and mu_ for its
// final write.
EventOutbox::~EventOutbox() = default;

// Call it after the change to pending_, under the same lock.
void EventOutbox::persistLocked() { store_.changed(); }

// Writes nothing: the current session is not part of the file, it just labels later calls of Add.
void EventOutbox::SetSession(std::string_view sessionID) {
  base::UniqueLock lock(mu_);
  sessionID_ = sessionID;
}

std::string EventOutbox::CurrentSession() const {
  base::UniqueLock lock(mu_);
  return sessionID_;
}

// Takes no lock itself, because both calls lock mu_ on their own.
void EventOutbox::Add(const flight::Event& event) {
  AddForSession(CurrentSession(), event);
}

void EventOutbox::AddForSession(std::string_view sessionID, const flight::Event& event) {
  if (event.ID.empty()) return;
  base::UniqueLock lock(mu_);
  // The first copy wins here, unlike in a file read back, where the later content replaces the
  // earlier.
  if (pending_.holds(event.ID)) return;
  pending_.append(std::make_shared<const PersistedEvent>(PersistedEvent{std::string(sessionID), event}));
  persistLocked();
}

void EventOutbox::Ack(std::string_view eventID) {
  base::UniqueLock lock(mu_);
  // An unknown id ends here, so a repeated acknowledgement causes no write.
  if (!pending_.deliver(std::string(eventID))) return;
  pending_.compactIfWorthIt();
  persistLocked();
}

std::vector<flight::Event> EventOutbox::Snapshot() const {
  base::UniqueLock lock(mu_);
  std::vector<flight::Event> out;
  out.reserve(pending_.live());
  pending_.forEachLive([&](const PersistedEvent& e) { out.push_back(e.Event); });
  return out;
}

// Events without a session appear for every session, so the counts of several sessions can add up
// to more than Len. LenFor must keep the same condition.
std::vector<flight::Event> EventOutbox::SnapshotFor(std::string_view sessionID) const {
  base::UniqueLock lock(mu_);
  std::vector<flight::Event> out;
  pending_.forEachLive([&](const PersistedEvent& e) {
    if (e.SessionID == sessionID || e.SessionID.empty()) out.push_back(e.Event);
  });
  return out;
}

std::vector<PersistedEvent> EventOutbox::Records() const {
  base::UniqueLock lock(mu_);
  std::vector<PersistedEvent> out;
  out.reserve(pending_.live());
  pending_.forEachLive([&](const PersistedEvent& e) { out.push_back(e); });
  return out;
}

size_t EventOutbox::Len() const {
  base::UniqueLock lock(mu_);
  return pending_.live();
}

size_t EventOutbox::LenFor(std::string_view sessionID) const {
  base::UniqueLock lock(mu_);
  size_t n = 0;
  pending_.forEachLive([&](const PersistedEvent& e) {
    if (e.SessionID == sessionID || e.SessionID.empty()) ++n;
  });
  return n;
}

// Leaves the write to the caller, which knows whether more changes belong to it.
bool EventOutbox::eraseIfLocked(const std::function<bool(const PersistedEvent&)>& drop) {
  return pending_.eraseLiveIf(drop) > 0;
}

void EventOutbox::ResetSession(std::string_view sessionID) {
  base::UniqueLock lock(mu_);
  // An exact match, unlike SnapshotFor: events without a session stay unless the given session is
  // empty too.
  const bool erased = eraseIfLocked([&](const PersistedEvent& e) { return e.SessionID == sessionID; });
  if (sessionID_ == sessionID) sessionID_.clear();
  if (erased) persistLocked();
}

// Keeps the current session, so a later Add still uses it.
void EventOutbox::Reset() {
  base::UniqueLock lock(mu_);
  pending_.clear();
  persistLocked();
}

std::map<std::string, base::Time> EventOutbox::NewestBySession() const {
  base::UniqueLock lock(mu_);
  std::map<std::string, base::Time> out;
  pending_.forEachLive([&](const PersistedEvent& e) {
    // The first event of a session sets its time; a later one replaces it if newer, since queue
    // order need not be time order.
    auto [it, added] = out.try_emplace(e.SessionID, e.Event.Timestamp);
    if (!added && it->second < e.Event.Timestamp) it->second = e.Event.Timestamp;
  });
  return out;
}

void EventOutbox::DropSessions(const std::set<std::string>& sessionIDs) {
  if (sessionIDs.empty()) return;
  base::UniqueLock lock(mu_);
  // One pass over the queue and at most one write, however many sessions are given.
  if (eraseIfLocked([&](const PersistedEvent& e) { return sessionIDs.contains(e.SessionID); })) persistLocked();
}

void EventOutbox::RetryFailedWrite() { store_.retryIfFailed(); }

void EventOutbox::WaitWritten() const { store_.waitWritten(); }

}  // namespace desktop
