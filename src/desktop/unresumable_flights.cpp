// Flights that cannot be resumed: their list, and the delivery of what is
// queued for them.

#include "desktop/unresumable_flights.h"

#include <algorithm>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_fields.h"
#include "brand/brand.h"
#include "desktop/app.h"
#include "desktop/owed_cancellations.h"

namespace desktop {

namespace {
TAVIK_JSON_FIELDS(UnresumableFlight) {
  v("session_id", r.SessionID);
  v("api_url", r.APIURL);
  v("noted_at", r.NotedAt);
}
}  // namespace
TAVIK_JSON_RECORD(UnresumableFlight)

std::vector<std::string> QueuedSessions(const EventOutbox& events, const TelemetryOutbox& telemetry,
                                        const std::set<std::string>& except) {
  // The set merges both queues: a session with samples and events comes out once, and the result
  // is sorted by id.
  std::set<std::string> sessions;
  for (const auto& [session, at] : events.NewestBySession()) sessions.insert(session);
  for (const auto& [session, at] : telemetry.NewestBySession()) sessions.insert(session);
  std::vector<std::string> out;
  for (const std::string& s : sessions) {
    if (!s.empty() && !except.contains(s)) out.push_back(s);
  }
  return out;
}

std::string UnresumableSessionsSentence(const std::vector<std::string>& sessions) {
  if (sessions.empty()) return {};
  if (sessions.size() == 1) {
    return fmt::format(
        "Its session {} stays open at Norvane Virtual: the queued data is sent there after you sign in, and the "
        "flight's PIREP must be filed on the Norvane Virtual website.",
        sessions[0]);
  }
  return fmt::format(
      "The sessions {} of the queued data stay open at Norvane Virtual: the queued data is sent there after you sign "
      "in, and their PIREPs must be filed on the Norvane Virtual website.",
      fmt::join(sessions, ", "));
}

std::vector<UnresumableFlight> UnresumableFlights::List() const {
  base::UniqueLock lock(mu_);
  return listLocked();
}

// Reads the file anew on each call. No copy is kept in memory, so another object on the same path,
// or the next start, sees the last write.
std::vector<UnresumableFlight> UnresumableFlights::listLocked() const {
  if (path_.empty()) return {};
  auto list =
      base::json::Decode<std::vector<UnresumableFlight>>(base::ReadFileCapped(path_, kUnresumableFlightsFileLimit));
  // An unreadable file counts as an empty list, so the next Add writes over it, while RemoveIf
  // finds nothing to drop and leaves it as it is.
  if (!list) return {};
  std::erase_if(*list, [](const UnresumableFlight& f) { return f.SessionID.empty(); });
  return std::move(*list);
}

namespace {

// An empty list removes the file.
void saveUnresumable(const std::filesystem::path& path, const std::vector<UnresumableFlight>& list) {
  if (list.empty()) {
    (void)base::RemoveFile(path);
    return;
  }
  base::json::Value records = base::json::Value::array();
  for (const UnresumableFlight& f : list) records.push_back(f);
  // A failed write leaves the sessions to the age pruning of the queues.
  (void)base::WriteFileAtomic(path, base::json::Dump(records));
}

}  // namespace

void UnresumableFlights::Add(const std::vector<std::string>& sessions, const std::string& apiURL,
                             const base::Time& now) {
  if (path_.empty() || sessions.empty()) return;
  base::UniqueLock lock(mu_);
  // Reading, changing and writing happen under one hold of the lock; otherwise two changes at once
  // could each write back a list without the other's.
  std::vector<UnresumableFlight> list = listLocked();
  for (const std::string& s : sessions) {
    // The search covers the entries added in this loop too, so an id given twice is listed once.
    if (std::ranges::any_of(list, [&](const UnresumableFlight& f) { return f.SessionID == s; })) continue;
    list.push_back({.SessionID = s, .APIURL = apiURL, .NotedAt = now});
  }
  saveUnresumable(path_, list);
}

void UnresumableFlights::RemoveIf(const std::function<bool(const UnresumableFlight&)>& drop) {
  base::UniqueLock lock(mu_);
  std::vector<UnresumableFlight> list = listLocked();
  // With nothing dropped the file is not rewritten, which keeps the routine pruning in
  // noteUnresumableFlightsLocked free of needless writes.
  if (std::erase_if(list, drop) == 0) return;
  saveUnresumable(path_, list);
}

// Call with mu_ held. After a damaged recovery file, the queues are what tells which sessions were
// left behind: each session with queued data and no owed cancellation is listed. The pruning runs
// in either case; the returned sentence is empty when no damage was found or nothing was queued.
std::string App::noteUnresumableFlightsLocked(bool recordDamaged) {
  std::string sentence;
  if (recordDamaged) {
    std::set<std::string> cancelled;
    // A session whose cancellation is owed was given up by the pilot, so it is not taken for the
    // damaged flight's.
    for (const OwedCancellation& owed : LoadOwedCancellations(owedCancellationsPath_)) cancelled.insert(owed.SessionID);
    const std::vector<std::string> sessions = QueuedSessions(queues_->Events(), queues_->Telemetry(), cancelled);
    unresumable_.Add(sessions, state_.APIURL, clock_.Now().UTC());
    sentence = brand::DisplayText(UnresumableSessionsSentence(sessions));
  }
  // A session with nothing left queued (delivered, or pruned for its age)
  // has nothing more to wait for.
  const std::vector<std::string> queued = QueuedSessions(queues_->Events(), queues_->Telemetry(), {});
  unresumable_.RemoveIf(
      [&](const UnresumableFlight& f) { return std::ranges::find(queued, f.SessionID) == queued.end(); });
  return sentence;
}

// Works on a copy of the list and holds mu_ only to choose the flights and, at the end, to set the
// status, so sending does not block the rest of the App. A flight leaves the list when its queues
// are empty or its session is refused for good; otherwise its entry and its data stay.
void App::deliverUnresumableFlights() {
  // A sign-in while one delivers leaves the work to it.
  const std::unique_lock delivering = unresumable_.TryDeliver();
  if (!delivering.owns_lock()) return;
  std::vector<UnresumableFlight> list = unresumable_.List();
  if (list.empty()) return;
  {
    base::SharedLock lock(mu_);
    if (!state_.Authenticated) return;
    // Another web service does not know the session.
    std::erase_if(list, [&](const UnresumableFlight& f) TAVIK_REQUIRES_SHARED(mu_) {
      // This thins out the copy, not the file: flights passed over here stay listed for a later
      // sign-in. A record holds no callsign, so the signed-in pilot's own is passed. The session
      // now open is left out as well.
      return !SameOwner(state_.Pilot.Callsign, f.APIURL, state_) || f.SessionID == state_.SessionUUID;
    });
  }
  std::vector<std::string> told;
  std::set<std::string> settled;
  for (const UnresumableFlight& f : list) {
    size_t samples = 0;
    size_t events = 0;
    bool gone = false;
    // What was left after the previous round. Empty at first, it equals no number, so the first
    // round is never taken for one without progress.
    std::optional<size_t> before;
    for (;;) {
      // Each round gets a new deadline, so a long backlog is not bound to a single one, and the
      // end of rootCtx_ still stops it.
      const base::Context ctx = base::Context::WithTimeout(rootCtx_, timings_.backgroundFlushTimeout);
      std::optional<base::Error> samplesStopped;
      std::optional<base::Error> eventsStopped;
      {
        std::lock_guard flushing(telemetryFlushMu_);
        // The flushes return what is still queued, not what was sent; zero from both means
        // delivered.
        samples = flushTelemetryOutbox(ctx, f.SessionID, &samplesStopped);
      }
      events = flushEventOutbox(ctx, f.SessionID, &eventsStopped);
      if (samples == 0 && events == 0) break;
      // The session is not there or takes nothing more: what is queued for
      // it can never be delivered.
      const auto closed = [](const std::optional<base::Error>& err) { return err && !CancellationStillOwed(*err); };
      // Must come before the check for errors below: a refusal for good is an error too, and would
      // otherwise just end the loop and leave the flight listed.
      if (closed(samplesStopped) || closed(eventsStopped)) {
        gone = true;
        break;
      }
      // A failure, or a round that sent nothing (a rate-limit pause): the
      // next sign-in tries again. Only a long backlog cut by the deadline
      // goes on at once.
      if (samplesStopped || eventsStopped || rootCtx_.Done() || before == samples + events) break;
      before = samples + events;
    }
    if (gone) {
      // The counts from the last round are still in samples and events, so the message can name
      // what is dropped here.
      offlineQueues().Events().DropSessions({f.SessionID});
      offlineQueues().Telemetry().DropSessions({f.SessionID});
      told.push_back(fmt::format(
          "Norvane Virtual no longer accepts data for session {} of the flight that could not be resumed; its {} "
          "telemetry sample(s) and {} event(s) still queued were discarded.",
          f.SessionID, samples, events));
    } else if (samples == 0 && events == 0) {
      told.push_back(fmt::format(
          "The queued data of the flight that could not be resumed has reached Norvane Virtual (session {}); file "
          "its PIREP on the Norvane Virtual website.",
          f.SessionID));
    } else {
      continue;
    }
    settled.insert(f.SessionID);
  }
  // Comes after the queues were emptied. If the program ends in between, the next pruning takes
  // the entries off, as nothing is queued for them.
  unresumable_.RemoveIf([&](const UnresumableFlight& f) { return settled.contains(f.SessionID); });
  if (told.empty()) return;
  base::UniqueLock lock(mu_);
  state_.Status = fmt::format("{}", fmt::join(told, " "));
  // A warning even after a full delivery, because the pilot still has to file the PIREP by hand.
  state_.StatusLevel = StatusLevel::kWarning;
  refreshQueueDiagnosticsLocked();
  publishLocked();
}

}  // namespace desktop
