// Flight recovery: the record of an armed or tracked flight that the core
// keeps in "flight-recovery.json", so that a crash or a closed program does
// not lose the flight, and the check every record must pass before it is
// written, read or offered.
//
// JSON form: one compact object, keys in the order of the fields below;
// "events" null when there are none, "diversions" left out when there are
// none.
//
// Thread safety: plain values and free functions; RecoveryFileWriter as it
// says.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "base/json.h"
#include "base/latest_writer.h"
#include "base/mutex.h"
#include "base/time.h"
#include "base/context.h"
#include "desktop/recovery_slots.h"
#include "desktop/state.h"
#include "flight/event_builder.h"
#include "flight/state_machine.h"

namespace desktop {

// How many of the flight's events the record lists (the newest).
inline constexpr size_t kRecoveryEventLimit = 60;
// A longer file is not read.
inline constexpr size_t kRecoveryFileLimit = 256 * 1024;
// Within one phase the file is rewritten at most this often.
inline constexpr std::chrono::seconds kRecoveryRewriteInterval{10};
// How old, and how far in the future, a record may be.
inline constexpr std::chrono::seconds kRecoveryMaxAge{30 * 86400};
inline constexpr std::chrono::seconds kRecoveryMaxAhead{120};
// The longest session id a record may carry.
inline constexpr size_t kRecoverySessionLimit = 96;

// A lift-off the event detector still waited to confirm when the record was
// written, with the events it held back meanwhile (the gear raised right
// after rotation): owed to the airline once the flight goes on.
struct SavedLiftOff {
  flight::Telemetry Since;  // the first sample off the ground
  base::EnumOrText<flight::Phase> Phase;
  std::vector<flight::Event> Held;

  friend bool operator==(const SavedLiftOff&, const SavedLiftOff&) = default;
};
TAVIK_JSON_DECLARE(SavedLiftOff);

struct FlightRecovery {
  std::string SessionUUID;  // empty: saved before the session was opened
  std::string APIURL;
  std::string PilotCallsign;
  api::FlightOption Selected;
  // A phase this build does not know makes the record unusable, not unreadable.
  base::EnumOrText<flight::Phase> Phase;
  std::string SimulatorMode;
  // The view state's summary, with the three event counters taken over all
  // of the flight's events, not only the ones listed below.
  flight::Summary Summary;
  flight::Telemetry LastTelemetry;
  std::vector<flight::Event> Events;  // the newest kRecoveryEventLimit, oldest first
  std::vector<DiversionInfo> Diversions;
  bool FinalSyncPending = false;
  base::Time SavedAt;
  // Left out when none (a key older builds do not read).
  std::optional<SavedLiftOff> LiftOff;
  // The ages of the summary's marks at the last sample, on the monotonic
  // clock, which starts anew with the next run ("elapsed"; left out by older
  // builds, whose restored flights measure the marks on their times).
  std::optional<flight::MarkAges> Elapsed;
  // How many of the flight's events were still waiting in the event queue
  // at the save without being listed above (older than the list): a damaged
  // queue may lose them beyond recall. Left out by older builds and when no
  // queue was watched.
  std::optional<int64_t> WaitingUnlisted;

  friend bool operator==(const FlightRecovery&, const FlightRecovery&) = default;
};
TAVIK_JSON_DECLARE(FlightRecovery);

// True when a record is present and every rule of a usable record holds at
// now: a well-formed session id (or none, for a flight armed before its
// session with no sample yet), a pilot, an address, a saving time no more
// than 30 days old nor 2 minutes ahead, and a phase that can be resumed.
bool ValidRecovery(const FlightRecovery* record, const base::Time& now);

// The record in path, or none when the path is empty, the file missing,
// unreadable, longer than kRecoveryFileLimit, not JSON or not valid at now.
std::optional<FlightRecovery> LoadFlightRecovery(const std::filesystem::path& path, const base::Time& now);

// True when a record of this pilot and web service address belongs to the
// signed-in pilot of the state: callsigns equal but for case, addresses but
// for case and trailing "/".
bool SameOwner(std::string_view callsign, std::string_view apiURL, const ViewState& state);

// The record in path as LoadFlightRecovery reads it, and whether the file
// is there but damaged: unreadable, too long, not JSON or not a record (a
// whole record that is only no longer valid, such as one too old, is not).
// A record saved ahead of now (SavedAheadOfClock) is read too, though not
// yet valid: it is offered once the clock has caught up.
struct RecoveryFileRead {
  std::optional<FlightRecovery> Record;
  bool Damaged = false;
  // The record says that a later one could not be written: the flight may
  // have gone on beyond it.
  bool Behind = false;
};
RecoveryFileRead ReadFlightRecovery(const std::filesystem::path& path, const base::Time& now);

// Keeps a damaged recovery file aside under a name of its own (see
// detail::keepDamagedFile), so that no later flight's record overwrites it
// and no later start reads it again. Gives the new name; empty when it could
// not be kept aside (the file then stays where it is).
std::filesystem::path KeepDamagedRecoveryFile(const std::filesystem::path& path);

// Writes the record over path atomically (folder 0700, file 0600). Fails
// with "invalid recovery file" for an empty path or a record that is not
// valid at now, writing nothing; a failed rename leaves no ".tmp" behind.
base::Status SaveFlightRecovery(const std::filesystem::path& path, const FlightRecovery& record,
                                const base::Time& now);

// The three event counters of a list of events: all of them, those whose
// severity is "warning" or "error", and those whose severity is
// "advisory" (case and surrounding white space ignored).
struct EventCounts {
  int64_t events = 0;
  int64_t warnings = 0;
  int64_t advisories = 0;

  friend bool operator==(const EventCounts&, const EventCounts&) = default;
};
EventCounts CountEvents(const std::vector<flight::Event>& events);
// The summary with its three event counters set to counts.
flight::Summary AddEventCounts(const EventCounts& counts, flight::Summary summary);

// The text that stands in for a recovery file that could not be removed: a
// record of no flight, which never passes the check and so is never offered.
std::string ClosedRecoveryFileText();

namespace detail {

// The writer of the recovery file, on a thread of its own, so that a slow
// disk never holds up the App lock under which records are built. The App
// hands over each record (or the removal of the file) and carries on; the
// thread then writes the newest of them (a base::LatestWriter), so an older
// record never lands over a newer one, and hand-overs made while a write
// runs fold into the next. The destructor writes what is still owed before
// it returns.
//
// Thread safety: every member from any thread; the file functions, the
// outcome and the steps handed to remove run on the writer's thread with no
// lock of the writer held.
class RecoveryFileWriter {
 public:
  using Files = RecoverySlots::Files;
  // Told how each write or removal went.
  using Outcome = std::function<void(const base::Status&)>;

  // ahead, when given, runs on the writer's thread before each record is
  // written: what the record relies on being on disk first.
  RecoveryFileWriter(std::filesystem::path path, Files files, Outcome outcome, std::function<void()> ahead = {});
  ~RecoveryFileWriter();
  RecoveryFileWriter(const RecoveryFileWriter&) = delete;
  RecoveryFileWriter& operator=(const RecoveryFileWriter&) = delete;

  // The file is to hold this record (already checked), or to go. A step
  // handed to remove runs on the writer's thread before the file goes (and
  // before any record handed over later is written), even when a later
  // hand-over replaces the removal: what must be on disk first.
  void save(FlightRecovery record);
  void remove(std::function<void()> first = {});
  // Tries the last hand-over again when its write failed and nothing newer
  // is waiting.
  void retryFailed();
  // Waits until every hand-over made before the call is written (or its
  // write failed).
  void waitWritten();
  // The same, until ctx ends at the latest; false when it ended first.
  bool waitWritten(const base::Context& ctx);

 private:
  // Writes the newest hand-over; on the writer's thread.
  bool write();

  const Outcome outcome_;
  const std::function<void()> ahead_;
  RecoverySlots slots_;  // used on the writer's thread only
  base::Mutex mu_;  // guards the fields below
  std::optional<FlightRecovery> record_ TAVIK_GUARDED_BY(mu_);  // the newest hand-over; none: remove the file
  std::vector<std::function<void()>> first_ TAVIK_GUARDED_BY(mu_);  // steps owed before the next write
  base::LatestWriter writer_;  // last: started after, and ended before, the fields above go
};

}  // namespace detail

}  // namespace desktop
