// The state file (Options::stateFile): the sign-ins and the flight sessions,
// with everything they received, outlive a restart of the service. Read once
// at Init, written after every request that may change them. The schedule,
// bids, fleet and logbook start as built each time.
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "fake-airline/service.h"

namespace fakeairline {

using Value = base::json::Value;

namespace {

// Turns the service's sign-ins and sessions into one JSON object and back. saveStateLocked writes
// a complete snapshot each time, and loadStateLocked rebuilds tokens_, sessions_ and sessionInfo_
// from it, so a key changed on one side must change on the other. Flights, samples, events and
// summaries are held as JSON text and pass through as strings, without being decoded. Neither
// method takes a lock itself, so guarding those members is up to the caller. The limit caps how
// much of the file is read, at 256 MiB.
constexpr size_t kStateFileLimit = 256 * 1024 * 1024;

// A zero time becomes null, which readTime turns back into a zero time. Other times are written in
// UTC, so the text does not depend on the local zone.
Value timeValue(const base::Time& t) { return t.IsZero() ? Value(nullptr) : Value(t.UTC().FormatRFC3339()); }

// A value of the wrong type is returned as an error instead of thrown, so the caller can put the
// file's name in front of it.
base::Result<base::Time> readTime(const Value& v) {
  if (v.is_null()) return base::Time();
  if (!v.is_string()) return base::Fail("a time is not text");
  return base::Time::ParseRFC3339(v.get<std::string>());
}

}  // namespace

void Service::saveStateLocked() const {
  // An empty path switches the state file off; loading has the same check.
  if (options_.stateFile.empty()) return;
  Value tokens = Value::array();
  for (const auto& [token, t] : tokens_) {
    tokens.push_back({{"token", token}, {"expires_at", timeValue(t.expiresAt)}, {"remembered", t.remembered}});
  }
  Value sessions = Value::array();
  for (const SessionRecord& s : sessions_) {
    Value samples = Value::array();
    for (const TelemetryUpload& u : s.samples) {
      samples.push_back({{"phase", u.phase}, {"telemetry", u.telemetryJSON}, {"received_at", timeValue(u.receivedAt)}});
    }
    // Unset optional values are written as null and not left out, because loading fetches these
    // keys with at(), which throws when a key is missing.
    Value j = {{"uuid", s.uuid},
               {"pirep_id", s.pirepID},
               {"status", s.status},
               {"simulator", s.simulator},
               {"flight", s.flightJSON},
               {"created_at", timeValue(s.createdAt)},
               {"samples", std::move(samples)},
               {"events", s.eventsJSON},
               {"summary", s.summaryJSON ? Value(*s.summaryJSON) : Value(nullptr)},
               {"finish_count", s.finishCount},
               {"comments", s.comments ? Value(*s.comments) : Value(nullptr)},
               {"submitted_at", timeValue(s.submittedAt)},
               {"cancelled_at", timeValue(s.cancelledAt)}};
    // Unlike the keys above, info is left out when the session has no entry, and loading asks for
    // it with contains().
    if (auto it = sessionInfo_.find(s.uuid); it != sessionInfo_.end()) {
      const SessionInfo& i = it->second;
      j["info"] = {{"callsign", i.callsign},
                   {"aircraft", i.aircraft},
                   {"aircraft_id", i.aircraftID},
                   {"schedule_id", i.scheduleID},
                   {"bid_id", i.bidID},
                   {"departure", i.departure},
                   {"arrival", i.arrival},
                   {"departure_latitude", i.departureLatitude},
                   {"departure_longitude", i.departureLongitude},
                   {"arrival_latitude", i.arrivalLatitude},
                   {"arrival_longitude", i.arrivalLongitude}};
    }
    sessions.push_back(std::move(j));
  }
  const Value state = {{"tokens", std::move(tokens)}, {"sessions", std::move(sessions)}};
  // A write that fails leaves the last state that was written; the service
  // goes on.
  (void)base::WriteFileAtomic(options_.stateFile, base::json::Dump(state));
}

base::Status Service::loadStateLocked() {
  if (options_.stateFile.empty()) return base::Ok();
  std::error_code ec;
  // A file that is not there is a normal first start: the service begins empty and reports
  // success. The overload with an error code does not throw.
  if (!std::filesystem::exists(options_.stateFile, ec)) return base::Ok();
  const std::string text = base::ReadFileCapped(options_.stateFile, kStateFileLimit);
  auto parsed = base::json::Parse(text);
  // Text that parses but is no object, such as an empty array, is refused here as well.
  if (!parsed || !parsed->is_object()) return base::Fail("the state file " + options_.stateFile + " is not a state");
  // at() throws on a missing key and get() on a wrong type, so the reading code needs no check for
  // each value; the catch below turns the exception into a failed status.
  try {
    const Value& state = *parsed;
    for (const Value& t : state.at("tokens")) {
      auto expires = readTime(t.at("expires_at"));
      if (!expires) return base::FailWrap("the state file " + options_.stateFile, expires.error());
      // If a token appears twice, the later entry replaces the earlier one.
      tokens_[t.at("token").get<std::string>()] = Token{*expires, t.at("remembered").get<bool>()};
    }
    for (const Value& j : state.at("sessions")) {
      SessionRecord s;
      s.uuid = j.at("uuid").get<std::string>();
      s.pirepID = j.at("pirep_id").get<std::string>();
      s.status = j.at("status").get<std::string>();
      s.simulator = j.at("simulator").get<std::string>();
      s.flightJSON = j.at("flight").get<std::string>();
      s.finishCount = j.at("finish_count").get<int>();
      for (const Value& u : j.at("samples")) {
        auto at = readTime(u.at("received_at"));
        if (!at) return base::FailWrap("the state file " + options_.stateFile, at.error());
        // The members are filled by position, so this order must follow their declaration: phase,
        // telemetry, time received.
        s.samples.push_back({u.at("phase").get<std::string>(), u.at("telemetry").get<std::string>(), *at});
      }
      s.eventsJSON = j.at("events").get<std::vector<std::string>>();
      if (!j.at("summary").is_null()) s.summaryJSON = j.at("summary").get<std::string>();
      if (!j.at("comments").is_null()) s.comments = j.at("comments").get<std::string>();
      // Pairs each key with the address of its member so that the three times share one reading
      // path. The keys must all be present; null leaves a zero time.
      for (auto [key, field] : {std::pair{"created_at", &s.createdAt}, std::pair{"submitted_at", &s.submittedAt},
                                std::pair{"cancelled_at", &s.cancelledAt}}) {
        auto t = readTime(j.at(key));
        if (!t) return base::FailWrap("the state file " + options_.stateFile, t.error());
        *field = *t;
      }
      if (j.contains("info")) {
        const Value& i = j.at("info");
        // Must come before s is moved into sessions_, since the entry is stored under s.uuid and a
        // moved-from string has no dependable content. Naming the members keeps the many
        // neighbouring texts from being swapped.
        sessionInfo_[s.uuid] = SessionInfo{.callsign = i.at("callsign").get<std::string>(),
                                           .aircraft = i.at("aircraft").get<std::string>(),
                                           .aircraftID = i.at("aircraft_id").get<std::string>(),
                                           .scheduleID = i.at("schedule_id").get<std::string>(),
                                           .bidID = i.at("bid_id").get<std::string>(),
                                           .departure = i.at("departure").get<std::string>(),
                                           .arrival = i.at("arrival").get<std::string>(),
                                           .departureLatitude = i.at("departure_latitude").get<double>(),
                                           .departureLongitude = i.at("departure_longitude").get<double>(),
                                           .arrivalLatitude = i.at("arrival_latitude").get<double>(),
                                           .arrivalLongitude = i.at("arrival_longitude").get<double>()};
      }
      sessions_.push_back(std::move(s));
    }
  } catch (const nlohmann::json::exception& e) {
    // Entries read before the exception are dropped, so this failure does not leave half a state
    // behind.
    tokens_.clear();
    sessions_.clear();
    sessionInfo_.clear();
    return base::Fail("the state file " + options_.stateFile + " is not a state: " + e.what());
  }
  return base::Ok();
}

}  // namespace fakeairline
