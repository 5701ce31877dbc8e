// What the service received, for tests and the control endpoints: the
// sessions with everything uploaded to them, the presence reports and the
// whole state as JSON.
#include "fake-airline/service.h"

#include <nlohmann/json.hpp>

#include "fake-airline/records.h"
#include "fake-airline/service_http.h"

namespace fakeairline {

// Returns a copy made under the lock. Callers can read it freely while requests go on, but they do
// not see later uploads and must ask again.
std::vector<SessionRecord> Service::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

std::optional<SessionRecord> Service::FindSession(std::string_view uuid) const {
  std::lock_guard lock(mu_);
  for (const SessionRecord& s : sessions_) {
    if (s.uuid == uuid) return s;
  }
  return std::nullopt;
}

std::vector<std::string> Service::PresenceReports() const {
  std::lock_guard lock(mu_);
  return presence_;
}

// One lock is held from start to end, so sessions, bids, logbook and counters all describe the
// same moment.
std::string Service::StateJSON() const {
  std::lock_guard lock(mu_);
  // Uploads are stored as JSON text. Parsing them again nests them as real values instead of
  // quoted strings, and text that does not parse becomes null without spoiling the rest.
  auto parsedOrNull = [](const std::string& text) {
    auto v = base::json::Parse(text);
    return v ? std::move(*v) : Value(nullptr);
  };
  // A zero time means the event has not happened, and null says so more clearly than a formatted
  // zero date.
  auto timeOrNull = [](const base::Time& t) {
    return t.IsZero() ? Value(nullptr) : Value(t.UTC().FormatRFC3339());
  };
  Value sessions = Value::array();
  for (const SessionRecord& s : sessions_) {
    Value j = Value::object();
    j["uuid"] = s.uuid;
    j["pirep_id"] = s.pirepID;
    j["status"] = s.status;
    j["simulator"] = s.simulator;
    j["flight"] = parsedOrNull(s.flightJSON);
    j["created_at"] = s.createdAt.FormatRFC3339();
    Value samples = Value::array();
    for (const TelemetryUpload& u : s.samples) {
      Value sample = Value::object();
      sample["phase"] = u.phase;
      sample["telemetry"] = parsedOrNull(u.telemetryJSON);
      sample["received_at"] = u.receivedAt.FormatRFC3339();
      samples.push_back(std::move(sample));
    }
    j["samples"] = std::move(samples);
    Value events = Value::array();
    for (const std::string& e : s.eventsJSON) events.push_back(parsedOrNull(e));
    j["events"] = std::move(events);
    // Null until finishSession() has stored a summary, which lets a reader tell "not finished"
    // from "finished with an empty summary".
    j["summary"] = s.summaryJSON ? parsedOrNull(*s.summaryJSON) : Value(nullptr);
    j["finish_count"] = s.finishCount;
    j["comments"] = s.comments ? Value(*s.comments) : Value(nullptr);
    j["submitted_at"] = timeOrNull(s.submittedAt);
    j["cancelled_at"] = timeOrNull(s.cancelledAt);
    sessions.push_back(std::move(j));
  }
  Value presence = Value::array();
  for (const std::string& p : presence_) presence.push_back(parsedOrNull(p));
  Value bids = Value::array();
  for (const Bid& b : data_.Bids) {
    Value j = Value::object();
    j["bid_id"] = b.ID;
    j["flight_id"] = b.FlightID;
    j["aircraft_id"] = b.AircraftID;
    j["website_aircraft_id"] = b.WebsiteAircraftID;
    bids.push_back(std::move(j));
  }
  Value pireps = Value::array();
  // The outer loop runs over the filed ids, so the reports come out in the order they were filed,
  // although submitSession() puts new entries at the front of the logbook. Other logbook entries
  // are left out.
  for (const std::string& id : filedPIREPs_) {
    for (const LogbookEntry& e : data_.Logbook) {
      if (e.ID == id) pireps.push_back(records::LogbookEntry(data_, e));
    }
  }
  Value v = Value::object();
  v["sessions"] = std::move(sessions);
  v["presence_reports"] = std::move(presence);
  v["bids"] = std::move(bids);
  v["pireps"] = std::move(pireps);
  v["simbrief_pilot_id"] = simbriefPilotID_;
  v["current_airport"] = currentAirport_;
  // Only the number of tokens is shown, not their values.
  v["tokens"] = static_cast<int64_t>(tokens_.size());
  return base::json::Dump(v);
}

}  // namespace fakeairline
