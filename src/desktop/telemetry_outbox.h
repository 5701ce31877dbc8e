// The offline telemetry queue: position samples waiting for the web service,
// in the order they were recorded (never by their times, which a step of the
// clock can put out of order), mirrored to "pending-telemetry.json" so that
// they outlive the program.
//
// Thread safety: every operation takes the queue's own lock and never waits
// for the disk (see queue_file.h); callers may hold the App lock around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "desktop/queue_file.h"
#include "desktop/queue_slots.h"
#include "desktop/queue_store.h"
#include "flight/event_builder.h"

namespace desktop {

inline constexpr std::string_view kTelemetryQueueFileName = "pending-telemetry.json";

// One queued sample. Every key is always written.
struct TelemetryEnvelope {
  std::string ID;         // session id, ":" and the sample's UTC time (TelemetrySampleID)
  std::string SessionID;  // never empty for a sample queued by Add
  // The phase after this sample; one this build does not know, read from
  // the file, is kept and sent as it was.
  base::EnumOrText<flight::Phase> Phase;
  flight::Telemetry Telemetry;

  friend bool operator==(const TelemetryEnvelope&, const TelemetryEnvelope&) = default;
};

TAVIK_JSON_DECLARE(TelemetryEnvelope);

// "<session>:YYYYMMDDTHHMMSS.nnnnnnnnnZ" of the sample time in UTC.
std::string TelemetrySampleID(std::string_view sessionID, const base::Time& sampleTime);

// The queue file's text: the list indented by two blanks, "[]" when empty.
std::string EncodeTelemetryQueue(const std::vector<TelemetryEnvelope>& items);
// Reads a queue file's text leniently, keeping every sample that can be read
// (see detail::salvageQueueElements): a value of the wrong type reads as
// empty or zero and everything else is kept, as it stands (no sorting,
// duplicates kept); an item that is not a record is lost. lost, when given,
// is set to the number of pieces lost.
std::vector<TelemetryEnvelope> DecodeTelemetryQueue(std::string_view text, size_t* lost = nullptr);

class TelemetryOutbox {
 public:
  // An empty path keeps the queue in memory only. The clock stamps samples
  // that come without a time; it must outlive the queue. write replaces the
  // file writing (tests); append replaces the in-place append; outcome is
  // told how each write of the file went. A file that cannot be read whole
  // is salvaged, kept aside (LoadDamage) and rewritten with what was kept.
  explicit TelemetryOutbox(std::filesystem::path path, const base::Clock& clock = base::SystemClock(),
                           detail::QueueFileWriter::WriteFunction write = {},
                           detail::QueueFileWriter::AppendFunction append = {},
                           detail::QueueFileWriter::Outcome outcome = {});
  ~TelemetryOutbox();
  TelemetryOutbox(const TelemetryOutbox&) = delete;
  TelemetryOutbox& operator=(const TelemetryOutbox&) = delete;

  // Queues a sample for a session and returns its id. An empty session
  // queues nothing and returns "". A zero sample time becomes the clock's
  // current UTC time. A sample whose id is queued already changes nothing.
  std::string Add(std::string_view sessionID, flight::Phase phase, flight::Telemetry sample);
  // Removes the first sample with this id; an id that is not queued writes
  // nothing. Costs the same however long the queue is, and writes only the
  // companion file (see queue_file.h) but now and then.
  void Ack(std::string_view id);
  // A copy of the whole queue, in recording order.
  std::vector<TelemetryEnvelope> Snapshot() const;
  // The samples of exactly this session, in queue order.
  std::vector<TelemetryEnvelope> SnapshotFor(std::string_view sessionID) const;
  size_t Len() const;
  size_t LenFor(std::string_view sessionID) const;
  // Removes every sample of exactly this session.
  void ResetSession(std::string_view sessionID);

  // The newest sample time of each session in the queue.
  std::map<std::string, base::Time> NewestBySession() const;
  // Removes every sample of the given sessions (one rewrite).
  void DropSessions(const std::set<std::string>& sessionIDs);

  // Writes the file again when its last write failed (see
  // QueueFileWriter::retryIfFailed).
  void RetryFailedWrite();
  // The damage of the file found at start; none when it was whole or missing.
  const std::optional<QueueFileDamage>& LoadDamage() const { return store_.damage(); }

  // Blocks until every change made so far is on disk (or its write failed).
  void WaitWritten() const;

 private:
  // After every change, with mu_ held: the writer takes the new state later.
  void persistLocked() TAVIK_REQUIRES(mu_);

  const base::Clock& clock_;
  mutable base::Mutex mu_;  // guards pending_
  // In recording order, as the file holds them. Items are shared with the
  // writer's snapshots, never changed.
  detail::QueueSlots<TelemetryEnvelope> pending_ TAVIK_GUARDED_BY(mu_);
  detail::QueueStore<TelemetryEnvelope> store_;  // last: its writer writes the final state first
};

}  // namespace desktop
