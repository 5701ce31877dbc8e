// The offline event queue: flight events waiting for the web service, in the
// order they were queued, mirrored to "pending-events.json" so that they
// outlive the program.
//
// An event queued without a session (no current session yet) counts for
// every session: SnapshotFor and LenFor include it, and the first flush of
// any session sends it under that session.
//
// Thread safety: every operation takes the queue's own lock and never waits
// for the disk (see queue_file.h); callers may hold the App lock around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "desktop/queue_file.h"
#include "desktop/queue_slots.h"
#include "desktop/queue_store.h"
#include "flight/event_builder.h"

namespace desktop {

inline constexpr std::string_view kEventQueueFileName = "pending-events.json";

// One queued event. Both keys are always written.
struct PersistedEvent {
  std::string SessionID;  // empty: queued before any session
  flight::Event Event;

  friend bool operator==(const PersistedEvent&, const PersistedEvent&) = default;
};

TAVIK_JSON_DECLARE(PersistedEvent);

// The queue file's text: the list indented by two blanks, "[]" when empty.
std::string EncodeEventQueue(const std::vector<PersistedEvent>& items);
// Reads a queue file's text, keeping every record that can be read (see
// detail::salvageQueueElements): each record is read strictly, so one with a
// value of the wrong type is lost, and only it. Entries without an event id
// are skipped; an id found twice is kept once, at its first place, with the
// later entry's content. lost, when given, is set to the pieces lost.
std::vector<PersistedEvent> DecodeEventQueue(std::string_view text, size_t* lost = nullptr);

class EventOutbox {
 public:
  // An empty path keeps the queue in memory only. write replaces the file
  // writing (tests); append replaces the in-place append; outcome is told
  // how each write of the file went. A file that cannot be read whole is
  // salvaged, kept aside (LoadDamage) and rewritten with what was kept.
  explicit EventOutbox(std::filesystem::path path, detail::QueueFileWriter::WriteFunction write = {},
                       detail::QueueFileWriter::AppendFunction append = {},
                       detail::QueueFileWriter::Outcome outcome = {});
  ~EventOutbox();
  EventOutbox(const EventOutbox&) = delete;
  EventOutbox& operator=(const EventOutbox&) = delete;

  void SetSession(std::string_view sessionID);
  std::string CurrentSession() const;

  // AddForSession with the current session.
  void Add(const flight::Event& event);
  // Queues the event for the session. An event without id, or whose id is
  // queued already (under any session), is ignored.
  void AddForSession(std::string_view sessionID, const flight::Event& event);
  // Removes the event; an id that is not queued changes nothing. Writes only
  // the companion file (see queue_file.h) but now and then.
  void Ack(std::string_view eventID);

  // Every queued event, in queue order.
  std::vector<flight::Event> Snapshot() const;
  // The events of this session and those without one, in queue order.
  std::vector<flight::Event> SnapshotFor(std::string_view sessionID) const;
  // The queued records with their sessions, in queue order.
  std::vector<PersistedEvent> Records() const;
  size_t Len() const;
  size_t LenFor(std::string_view sessionID) const;

  // Removes every event of exactly this session ("" removes those without
  // one) and clears the current session when it is this one.
  void ResetSession(std::string_view sessionID);
  void Reset();

  // The newest event time of each session ("" for the events without one).
  std::map<std::string, base::Time> NewestBySession() const;
  // Removes every event of the given sessions (one rewrite).
  void DropSessions(const std::set<std::string>& sessionIDs);

  // Writes the file again when its last write failed (see
  // QueueFileWriter::retryIfFailed).
  void RetryFailedWrite();
  // The damage of the file found at start; none when it was whole or missing.
  const std::optional<QueueFileDamage>& LoadDamage() const { return store_.damage(); }

  // Blocks until every change made so far is on disk (or its write failed).
  void WaitWritten() const;

 private:
  void persistLocked() TAVIK_REQUIRES(mu_);
  bool eraseIfLocked(const std::function<bool(const PersistedEvent&)>& drop) TAVIK_REQUIRES(mu_);

  mutable base::Mutex mu_;  // guards pending_, sessionID_
  // In the sending order, as the file holds them.
  detail::QueueSlots<PersistedEvent> pending_ TAVIK_GUARDED_BY(mu_);
  std::string sessionID_ TAVIK_GUARDED_BY(mu_);  // the current session, used by Add
  detail::QueueStore<PersistedEvent> store_;  // last: its writer writes the final state first
};

}  // namespace desktop
