// Flight sessions: opening one, the telemetry and events it receives, its
// finish, the PIREP filed from it (which joins the logbook) and its
// cancellation.
#include "fake-airline/service.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/text.h"
#include "fake-airline/records.h"
#include "fake-airline/service_http.h"

namespace fakeairline {

namespace {

std::string newUUID() {
  auto bytes = base::RandomBytes(16);
  std::string b = bytes ? *bytes : std::string(16, '\x5a');
  // Keeps the low four bits and sets the high ones: 0x5a becomes 0x4a. The next line does the same
  // with the top two bits, turning 0x5a into 0x9a.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = base::HexLower(b);
  // The 32 hex digits are cut into groups of 8, 4, 4, 4 and 12.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

// Uploads are taken while a session is open and until its report is filed.
std::optional<HttpResponse> refuseClosed(const SessionRecord* s) {
  // An empty result means go ahead, and it also guarantees that s is not null, so callers may use
  // the pointer only after this check. A "finished" session is not refused and can still take
  // uploads.
  if (s == nullptr) return messageAnswer(404, "No such flight session.");
  if (s->status == "submitted") return messageAnswer(409, "The PIREP of this session has been filed.");
  if (s->status == "cancelled") return messageAnswer(409, "This flight session was cancelled.");
  return std::nullopt;
}

HttpResponse noContent() {
  HttpResponse r;
  r.status = 204;
  return r;
}

}  // namespace

// Call with mu_ held. The pointer leads into the sessions_ vector, so it must not be kept after
// the lock is released: a later startSession() may move the records.
SessionRecord* Service::findSessionLocked(std::string_view uuid) {
  for (SessionRecord& s : sessions_) {
    if (s.uuid == uuid) return &s;
  }
  return nullptr;
}

// All checks come before anything is stored, so a refused request leaves no half-opened session
// behind.
HttpResponse Service::startSession(const Call& call) {
  auto body = readBody(call.request, input::kStartSessionRequest);
  if (!body) return body.error();
  const Value& f = (*body)["flight"];
  auto text = [&](const char* key) { return f[key].get<std::string>(); };
  const std::string source = text("source");
  // Any source other than "charter", in whatever case, is treated as a scheduled flight.
  const bool charter = base::EqualFoldASCII(source, "charter");
  for (const char* key : {"departure", "arrival"}) {
    if (!input::AirportCode(text(key)))
      return invalid(std::string("flight.") + key, "must be a 4-character ICAO code");
  }
  if (text("callsign").empty()) return invalid("flight.callsign", "is required");

  std::lock_guard lock(mu_);
  SessionInfo info;
  info.callsign = text("callsign");
  info.aircraft = text("aircraft");
  info.aircraftID = text("aircraft_id");
  info.departure = text("departure");
  info.arrival = text("arrival");
  info.departureLatitude = f["departure_latitude"].get<double>();
  info.departureLongitude = f["departure_longitude"].get<double>();
  info.arrivalLatitude = f["arrival_latitude"].get<double>();
  info.arrivalLongitude = f["arrival_longitude"].get<double>();
  const Aircraft* aircraft = nullptr;
  // A scheduled flight may leave out the aircraft, but an id that is given must exist in the
  // fleet.
  if (!info.aircraftID.empty()) {
    aircraft = findAircraftLocked(info.aircraftID);
    if (aircraft == nullptr) return invalid("flight.aircraft_id", "names no aircraft of the fleet");
  }
  const Schedule* schedule = nullptr;
  if (charter) {
    if (aircraft == nullptr) return invalid("flight.aircraft_id", "a charter needs an aircraft of the fleet");
  } else {
    schedule = findScheduleLocked(text("id"));
    if (schedule == nullptr) return invalid("flight.id", "names no scheduled flight");
    // The airports must match the schedule exactly, so a diversion or a reversed leg cannot be
    // opened under this flight's id.
    if (schedule->Departure != info.departure || schedule->Arrival != info.arrival) {
      return invalid("flight.departure", fmt::format("{} flies {} to {}", schedule->Callsign,
                                                     schedule->Departure, schedule->Arrival));
    }
    info.scheduleID = schedule->ID;
    info.bidID = text("bid_id");
    // The bid is optional, but it has to belong to this very flight, because submitSession() later
    // removes it as used.
    if (!info.bidID.empty()) {
      const Bid* bid = findBidLocked(info.bidID);
      if (bid == nullptr || bid->FlightID != schedule->ID) {
        return invalid("flight.bid_id", "is not your bid on this flight");
      }
    }
  }
  const Airport* dep = data_.FindAirport(info.departure);
  const Airport* arr = data_.FindAirport(info.arrival);
  // A position of 0, 0 is taken as not given and filled in from the airport data. If the airport
  // is unknown, the zeros stay.
  if (dep != nullptr && info.departureLatitude == 0 && info.departureLongitude == 0) {
    info.departureLatitude = dep->Latitude;
    info.departureLongitude = dep->Longitude;
  }
  if (arr != nullptr && info.arrivalLatitude == 0 && info.arrivalLongitude == 0) {
    info.arrivalLatitude = arr->Latitude;
    info.arrivalLongitude = arr->Longitude;
  }

  SessionRecord record;
  record.uuid = newUUID();
  record.pirepID = randomText(10);
  record.status = "active";
  record.simulator = (*body)["simulator"].get<std::string>();
  // Keeps the flight as the client sent it; positions filled in above go only into info.
  record.flightJSON = base::json::Dump(f);
  record.createdAt = call.now.UTC();
  // The actual aircraft decides the type before the scheduled one. One of the two pointers is
  // always set here: a charter was refused without an aircraft, and any other flight without a
  // schedule.
  const std::string typeICAO = aircraft != nullptr ? aircraft->TypeICAO : schedule->TypeICAO;
  const AircraftType* type = data_.FindType(typeICAO);
  Value v = Value::object();
  v["uuid"] = record.uuid;
  v["status"] = record.status;
  v["pirep_id"] = record.pirepID;
  // For a charter, schedule is null at this point. An unknown type gives an empty object.
  v["fare_snapshot"] = type != nullptr ? records::FareSnapshot(data_, schedule, *type) : Value::object();
  v["created_at"] = record.createdAt.FormatRFC3339();
  // Has to come before the push_back, which moves record away and leaves its uuid unusable as a
  // key. The answer was filled in earlier for the same reason.
  sessionInfo_[record.uuid] = std::move(info);
  sessions_.push_back(std::move(record));
  return jsonAnswer(201, v);
}

HttpResponse Service::sessionTelemetry(const Call& call) {
  auto body = readBody(call.request, input::kTelemetryUpload);
  if (!body) return body.error();
  std::lock_guard lock(mu_);
  // The body has already been checked, so a malformed upload gets the body error even when the
  // session does not exist.
  SessionRecord* s = findSessionLocked(call.segments[1]);
  if (auto refused = refuseClosed(s)) return *refused;
  s->samples.push_back(
      {(*body)["phase"].get<std::string>(), base::json::Dump((*body)["telemetry"]), call.now.UTC()});
  return noContent();
}

HttpResponse Service::sessionEvent(const Call& call) {
  auto body = readBody(call.request, input::kEventUpload);
  if (!body) return body.error();
  std::lock_guard lock(mu_);
  SessionRecord* s = findSessionLocked(call.segments[1]);
  if (auto refused = refuseClosed(s)) return *refused;
  s->eventsJSON.push_back(base::json::Dump((*body)["event"]));
  return noContent();
}

HttpResponse Service::finishSession(const Call& call) {
  auto body = readBody(call.request, input::kFinishRequest);
  if (!body) return body.error();
  std::lock_guard lock(mu_);
  SessionRecord* s = findSessionLocked(call.segments[1]);
  if (auto refused = refuseClosed(s)) return *refused;
  // Finishing may be repeated until the report is filed: the last summary replaces the earlier
  // one, and finishCount records how often it happened.
  s->summaryJSON = base::json::Dump((*body)["summary"]);
  ++s->finishCount;
  s->status = "finished";
  Value v = Value::object();
  v["status"] = s->status;
  v["pirep_id"] = s->pirepID;
  return jsonAnswer(200, v);
}

// Files the report in one step under the lock: the logbook entry, the session status, the pilot's
// totals, the aircraft's place and the used bid all change together. It makes its own status
// checks instead of using refuseClosed(), since a second submission answers 422 here and not 409.
HttpResponse Service::submitSession(const Call& call) {
  auto body = readBody(call.request, input::kSubmitRequest);
  if (!body) return body.error();
  const std::string comments = (*body)["comments"].get<std::string>();
  if (comments.size() > 4000) return invalid("comments", "may hold at most 4000 bytes");
  std::lock_guard lock(mu_);
  SessionRecord* s = findSessionLocked(call.segments[1]);
  if (s == nullptr) return messageAnswer(404, "No such flight session.");
  if (s->status == "submitted") return messageAnswer(422, "This PIREP has already been submitted.");
  if (s->status == "cancelled") return messageAnswer(409, "This flight session was cancelled.");
  // The presence of a summary, not the status text, is what proves that finishSession() has run.
  if (!s->summaryJSON) return messageAnswer(422, "Finish the flight before filing its PIREP.");
  // startSession() stores an entry for each session it opens, so this look-up finds an existing
  // one.
  const SessionInfo& info = sessionInfo_[s->uuid];

  // The report joins the logbook, waiting for review.
  auto summary = base::json::Parse(*s->summaryJSON);
  // A summary that cannot be parsed counts as empty, and the defaults below then give a report
  // with zeros.
  const Value sum = summary ? std::move(*summary) : Value::object();
  const int64_t flightSeconds = sum.value("flight_seconds", int64_t{0});
  LogbookEntry e;
  e.ID = s->pirepID;
  e.Ident = info.callsign;
  const Schedule* schedule = findScheduleLocked(info.scheduleID);
  // A charter has no schedule, so the callsign stands in for the flight number.
  e.FlightNumber = schedule != nullptr ? schedule->FlightNumber : info.callsign;
  e.Departure = info.departure;
  e.Arrival = info.arrival;
  const Aircraft* aircraft = findAircraftLocked(info.aircraftID);
  e.AircraftRegistration = aircraft != nullptr ? aircraft->Registration : "";
  // Without a fleet aircraft the type falls back to the text the client sent when opening the
  // session.
  e.AircraftType = aircraft != nullptr ? aircraft->TypeICAO : info.aircraft;
  // Whole minutes, rounded down: 5459 seconds count as 90 minutes. The pilot's total below uses
  // the same division, so both agree.
  e.FlightTimeMinutes = flightSeconds / 60;
  // Rounded to one decimal, so 123.46 becomes 123.5.
  e.DistanceNM = std::round(sum.value("distance_flown_nm", 0.0) * 10) / 10;
  const double landing = sum.value("landing_rate_fpm", 0.0);
  // Zero means that no landing rate was reported, so neither a rate nor a score is set.
  if (landing != 0) {
    e.LandingRateFPM = std::round(landing);
    const double hard = std::fabs(landing);
    // Up to 150 ft/min scores 100, and every further 6 ft/min costs a point. A landing at -390 is
    // 240 over, loses 40 and scores 60. Fractions are cut off, and the score bottoms out at 20
    // from 630 ft/min.
    e.Score = std::clamp<int64_t>(static_cast<int64_t>(100 - std::max(0.0, hard - 150) / 6), 20, 100);
  }
  e.State = "pending";
  e.SubmittedAt = call.now.UTC();
  std::vector<ReplayPoint> points;
  for (const TelemetryUpload& u : s->samples) {
    auto t = base::json::Parse(u.telemetryJSON);
    // A sample that does not parse is left out of the path; one with an unreadable timestamp keeps
    // its place with time 0.
    if (!t) continue;
    auto stamp = base::Time::ParseRFC3339((*t)["timestamp"].get<std::string>());
    points.push_back({(*t)["latitude"].get<double>(), (*t)["longitude"].get<double>(),
                      stamp ? static_cast<double>(stamp->Unix()) : 0.0, (*t)["altitude_ft"].get<double>(),
                      (*t)["groundspeed_kt"].get<double>()});
  }
  e.Points = thinOut(points, kPathPointsKept);
  // New reports go to the front, so the logbook runs from newest to oldest.
  data_.Logbook.insert(data_.Logbook.begin(), std::move(e));

  s->status = "submitted";
  s->comments = comments;
  s->submittedAt = call.now.UTC();
  filedPIREPs_.push_back(s->pirepID);
  ++totalFlights_;
  flightTimeMinutes_ += flightSeconds / 60;
  currentAirport_ = info.arrival;
  if (aircraft != nullptr) {
    // The aircraft pointer is const, so the fleet is searched again for an entry that can be
    // changed. The aircraft then stands where the flight ended.
    for (Aircraft& a : data_.Fleet) {
      if (a.ID == aircraft->ID) a.Airport = info.arrival;
    }
  }
  // A flight without a bid, such as a charter, skips this. If the bid has gone in the meantime,
  // nothing is removed.
  if (!info.bidID.empty()) {
    std::erase_if(data_.Bids, [&](const Bid& b) { return b.ID == info.bidID; });
  }
  Value v = Value::object();
  v["status"] = "submitted";
  v["pirep_id"] = s->pirepID;
  v["message"] = "PIREP filed; it waits for review by the airline.";
  return jsonAnswer(200, v);
}

HttpResponse Service::cancelSession(const Call& call) {
  auto body = readBody(call.request, input::kEmptyBody);
  if (!body) return body.error();
  std::lock_guard lock(mu_);
  SessionRecord* s = findSessionLocked(call.segments[1]);
  if (s == nullptr) return messageAnswer(404, "No such flight session.");
  if (s->status == "submitted") return messageAnswer(409, "A filed PIREP cannot be cancelled.");
  // Cancelling twice succeeds both times, and the first cancellation time is kept. A finished
  // session can still be cancelled as long as its report has not been filed.
  if (s->status != "cancelled") {
    s->status = "cancelled";
    s->cancelledAt = call.now.UTC();
  }
  Value v = Value::object();
  v["status"] = "cancelled";
  return jsonAnswer(200, v);
}

}  // namespace fakeairline
