// Flights that can no longer be resumed because their recovery file was
// damaged, kept in "unresumable-flights.json" beside it. Their sessions stay
// open at the web service and their samples and events stay queued; each
// sign-in delivers what is queued for them, and a session leaves the list
// once nothing of it is queued (delivered, refused for good as its session
// is closed, or pruned for age), so no item waits for ever.
//
// JSON form: a list of compact records, keys in the order of the fields.
//
// Thread safety: UnresumableFlights keeps its own lock (taken after the
// App's, never before); the rest are pure functions.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "desktop/event_outbox.h"
#include "desktop/telemetry_outbox.h"

namespace desktop {

inline constexpr std::string_view kUnresumableFlightsFile = "unresumable-flights.json";
// A longer file is not read.
inline constexpr size_t kUnresumableFlightsFileLimit = 64 * 1024;

struct UnresumableFlight {
  std::string SessionID;
  std::string APIURL;  // the web service address of the App that found the damage
  base::Time NotedAt;

  friend bool operator==(const UnresumableFlight&, const UnresumableFlight&) = default;
};
TAVIK_JSON_DECLARE(UnresumableFlight);

// The sessions with queued samples or events, in order, without those in
// except; events queued before any session ("") are no session of their
// own.
std::vector<std::string> QueuedSessions(const EventOutbox& events, const TelemetryOutbox& telemetry,
                                        const std::set<std::string>& except);

// The sentence that tells what becomes of the sessions of a flight that
// cannot be resumed; empty for none.
std::string UnresumableSessionsSentence(const std::vector<std::string>& sessions);

class UnresumableFlights {
 public:
  // The list in path (empty: nothing is kept).
  explicit UnresumableFlights(std::filesystem::path path) : path_(std::move(path)) {}

  // The listed flights; empty when the file is missing, too large or not a
  // list of records.
  std::vector<UnresumableFlight> List() const;
  // Lists the sessions (those already listed keep their entry).
  void Add(const std::vector<std::string>& sessions, const std::string& apiURL, const base::Time& now);
  // Takes off every session for which drop says so.
  void RemoveIf(const std::function<bool(const UnresumableFlight&)>& drop);
  // One delivery at a time: the lock when no other delivery holds it.
  std::unique_lock<std::mutex> TryDeliver() { return std::unique_lock(delivering_, std::try_to_lock); }

 private:
  std::vector<UnresumableFlight> listLocked() const TAVIK_REQUIRES(mu_);

  const std::filesystem::path path_;
  mutable base::Mutex mu_;  // guards the file's changes
  std::mutex delivering_;  // only ever try-locked: held while a delivery runs
};

}  // namespace desktop
