// Planning and information: weather, the radio, the SimBrief id and plan,
// runways and the controllers online.
#include "fake-airline/service.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "fake-airline/records.h"
#include "fake-airline/service_http.h"
#include "support/geo.h"

namespace fakeairline {

namespace geo = support::geo;

namespace {

// SimBrief ids and aliases as the account stores them (the look-up takes
// any pilot id or user name).
std::optional<std::string> simbriefIDProblem(std::string_view id) {
  // The first problem found is the one returned, so the order of the checks decides the message.
  // An empty id passes them all.
  if (id.size() > 80) return "may hold at most 80 characters";
  if (base::TrimSpace(id) != id) return "has blanks around it";
  // Only all-digit ids fall under the seven-digit limit: "1234567" passes and "12345678" is
  // refused, while a longer alias with a letter in it may go up to 80.
  if (id.size() > 7 && allDigits(id, 80)) return "numeric SimBrief pilot ids have at most seven digits";
  for (char c : id) {
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return "may only hold letters, digits, dots, underscores and hyphens";
    }
  }
  return std::nullopt;
}

}  // namespace

HttpResponse Service::weather(const Call& call) {
  auto query = readQuery(call.request, {{"alternate", "arrival", "departure"}, {}});
  if (!query) return query.error();
  // Each of the three airports may be left out, but not all of them at once.
  if (query->empty()) return invalid("departure", "at least one airport is required");
  for (const auto& [key, code] : *query) {
    const bool ok = code.size() >= 3 && code.size() <= 8 && std::all_of(code.begin(), code.end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c));
                    });
    if (!ok) return invalid(key, "must be an airport code of 3 to 8 letters and digits");
  }
  // Codes may arrive in either case and are looked up in capitals. An airport that was not asked
  // for becomes an empty string, which is still handed to the observation builder, so the answer
  // has all three keys whatever the query held.
  auto code = [&](std::string_view key) -> std::string {
    auto it = query->find(key);
    return it == query->end() ? "" : base::ToUpperASCII(it->second);
  };
  // The query is fully checked before the lock is taken, so a refused request never holds up other
  // calls.
  std::lock_guard lock(mu_);
  Value v = Value::object();
  v["source"] = "Marvessa VA weather desk";
  v["source_url"] = "";
  v["fetched_at"] = call.now.UTC().FormatRFC3339();
  v["error"] = "";
  v["departure"] = records::WeatherObservation(data_, code("departure"), call.now);
  v["arrival"] = records::WeatherObservation(data_, code("arrival"), call.now);
  v["alternate"] = records::WeatherObservation(data_, code("alternate"), call.now);
  return jsonAnswer(200, v);
}

// Takes no lock because it reads only the constant track table and the time of the call.
// Everything that varies in the answer is derived from the slot number, so the song, listener
// count and update time change together.
HttpResponse Service::radio(const Call& call) {
  auto query = readQuery(call.request, {});
  if (!query) return query.error();
  struct Track {
    const char* artist;
    const char* title;
    const char* album;
  };
  static const Track kTracks[] = {
      {"The Holding Patterns", "Cleared for Approach", "Final Vectors"},
      {"Mara Voss", "Night Over the Alps", "Flight Level"},
      {"Northbound", "Squawk Seven", "Transponder"},
      {"Kestrel Lane", "Blue Hour at the Gate", "Turnaround"},
      {"The Crosswinds", "Runway Two Six Left", "Crab Angle"},
  };
  // A new song every three and a half minutes.
  const int64_t slot = call.now.Unix() / 210;
  // The slots walk through the table in order and wrap around. At Unix time 1500 the slot is 1500
  // / 210 = 7, and 7 % 5 = 2 picks "Squawk Seven".
  const Track& t = kTracks[static_cast<size_t>(slot) % std::size(kTracks)];
  Value v = Value::object();
  v["online"] = true;
  v["station"] = "Marvessa VA Radio";
  v["artist"] = t.artist;
  v["title"] = t.title;
  v["album"] = t.album;
  v["art_url"] = "";
  v["stream_url"] = "";
  v["public_url"] = "";
  // The remainder is at most 29, so the count is never above 41.
  v["listeners"] = static_cast<int64_t>(12 + StableHash("radio", static_cast<uint64_t>(slot)) % 30);
  v["is_live"] = false;
  v["dj"] = "";
  v["error"] = "";
  // Multiplying the slot back gives the moment the song started: time 1500 is in slot 7, which
  // began at 1470.
  v["updated_at"] = base::Time::FromUnix(slot * 210).UTC().FormatRFC3339();
  return jsonAnswer(200, v);
}

HttpResponse Service::getPreferences(const Call& call) {
  auto query = readQuery(call.request, {});
  if (!query) return query.error();
  std::lock_guard lock(mu_);
  Value v = Value::object();
  v["simbrief_pilot_id"] = simbriefPilotID_;
  return jsonAnswer(200, v);
}

HttpResponse Service::savePreferences(const Call& call) {
  auto body = readBody(call.request, input::kSimBriefIDBody);
  if (!body) return body.error();
  // This is a reference into the parsed body, so body has to stay alive and unchanged for as long
  // as id is used.
  const std::string& id = (*body)["simbrief_pilot_id"].get_ref<const std::string&>();
  if (auto problem = simbriefIDProblem(id)) return invalid("simbrief_pilot_id", *problem);
  std::lock_guard lock(mu_);
  // From here on simbrief() accepts this id as well as the configured one. A refused id returns
  // earlier and leaves the stored value alone.
  simbriefPilotID_ = id;
  Value v = Value::object();
  v["simbrief_pilot_id"] = simbriefPilotID_;
  return jsonAnswer(200, v);
}

// An id that matches nobody is not a request error: it gets status 200 with an "unavailable"
// record that carries the reason. Only a missing or blank id is refused as invalid.
HttpResponse Service::simbrief(const Call& call) {
  auto query = readQuery(call.request, {{"pilot_id"}, {}});
  if (!query) return query.error();
  auto it = query->find("pilot_id");
  if (it == query->end()) return invalid("pilot_id", "is required");
  const std::string& id = it->second;
  if (base::TrimSpace(id).empty()) return invalid("pilot_id", "is required");
  std::lock_guard lock(mu_);
  // Either the configured id or the one stored by savePreferences() will do, compared without
  // regard to ASCII case. The id is compared as sent, so blanks around it prevent a match.
  const bool known = base::EqualFoldASCII(id, options_.simbriefPilotID) ||
                     (!simbriefPilotID_.empty() && base::EqualFoldASCII(id, simbriefPilotID_));
  if (!known) {
    return jsonAnswer(200, records::SimBriefUnavailable(
                               fmt::format("No SimBrief OFP was found for pilot ID or alias {}.", id)));
  }
  // The plan is for the pilot's next bid, else the first flight from the hub.
  const Schedule* s = nullptr;
  // The front of the bid list counts as the next bid. If its flight is not in the schedule, the
  // pointer stays null and the fallback below applies.
  if (!data_.Bids.empty()) s = findScheduleLocked(data_.Bids.front().FlightID);
  // front() requires at least one schedule in the data.
  if (s == nullptr) s = &data_.Schedules.front();
  return jsonAnswer(200, records::SimBriefPlan(data_, *s, id, call.now));
}

// A well-formed code of an unknown airport still answers 200, with an empty runway list and the
// reason in "error". Only a malformed code is refused.
HttpResponse Service::runways(const Call& call) {
  const std::string& icao = call.segments[1];
  if (!input::AirportCode(icao)) return invalid("icao", "must be a 4-character ICAO code in capitals");
  std::lock_guard lock(mu_);
  const Airport* a = data_.FindAirport(icao);
  Value list = Value::array();
  if (a != nullptr) {
    for (const auto& r : a->Runways) list.push_back(records::Runway(r));
  }
  Value v = Value::object();
  v["icao"] = icao;
  v["runways"] = std::move(list);
  v["source"] = "Marvessa VA navigation data";
  v["error"] = a != nullptr ? "" : fmt::format("No runway data for {}.", icao);
  return jsonAnswer(200, v);
}

HttpResponse Service::controllers(const Call& call) {
  auto query =
      readQuery(call.request, {{"arrival", "departure", "latitude", "longitude"}, {"arrival", "departure"}});
  if (!query) return query.error();
  const bool hasLat = query->contains("latitude");
  const bool hasLon = query->contains("longitude");
  // Half a position cannot be used, so the refusal names the coordinate that is absent.
  if (hasLat != hasLon)
    return invalid(hasLat ? "longitude" : "latitude", "latitude and longitude come together");
  std::optional<geo::LatLon> position;
  if (hasLat) {
    // Positions travel with exactly five decimals.
    auto parse = [](const std::string& text, double limit) -> std::optional<double> {
      // Exactly five characters must follow the first dot: "48.35378" passes, while "48.354" and
      // "48" are refused.
      const size_t dot = text.find('.');
      if (dot == std::string::npos || text.size() - dot - 1 != 5) return std::nullopt;
      size_t used = 0;
      double v = 0;
      try {
        // std::stod throws both for text that is no number and for one out of range; the catch
        // turns either into an ordinary refusal.
        v = std::stod(text, &used);
      } catch (...) {
        return std::nullopt;
      }
      // std::stod stops quietly at the first character it cannot read, so comparing used with the
      // length is what rejects trailing junk such as "48.35x78".
      if (used != text.size() || !std::isfinite(v) || std::fabs(v) > limit) return std::nullopt;
      return v;
    };
    const auto lat = parse(query->at("latitude"), 90);
    if (!lat) return invalid("latitude", "must be degrees from -90 to 90 with five decimals");
    const auto lon = parse(query->at("longitude"), 180);
    if (!lon) return invalid("longitude", "must be degrees from -180 to 180 with five decimals");
    // Only the pair is refused; a single zero, on the equator or the prime meridian, is a valid
    // coordinate.
    if (*lat == 0 && *lon == 0) return invalid("latitude", "0, 0 is not a position");
    position = geo::LatLon{*lat, *lon};
  }
  for (const char* key : {"departure", "arrival"}) {
    // Both airports are optional, but a key that is present is checked even when its value is
    // empty.
    if (auto it = query->find(key); it != query->end() && !input::AirportCode(it->second)) {
      return invalid(key, "must be a 4-character ICAO code");
    }
  }
  const std::string departure = query->contains("departure") ? query->at("departure") : "";
  const std::string arrival = query->contains("arrival") ? query->at("arrival") : "";

  std::lock_guard lock(mu_);
  struct Entry {
    // Points into data_.Controllers, so entries may only be used while mu_ is held.
    const Controller* c;
    std::optional<double> distance;
    bool atAirport;
  };
  std::vector<Entry> entries;
  for (const Controller& c : data_.Controllers) {
    Entry e{&c, std::nullopt, false};
    if (position) e.distance = geo::DistanceNM(*position, {c.Latitude, c.Longitude});
    // The underscore makes the whole airport code match, as in "EDDM_TWR" for EDDM. The empty
    // checks keep an absent airport from turning into the bare prefix "_".
    e.atAirport = (!departure.empty() && c.Callsign.starts_with(departure + "_")) ||
                  (!arrival.empty() && c.Callsign.starts_with(arrival + "_"));
    entries.push_back(e);
  }
  // The flight's own airports first, then the nearest.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.atAirport != b.atAirport) return a.atAirport;
    // With a position every entry has a distance, without one none has, so the two kinds never mix
    // and the ordering stays consistent. Without a position this comparison is skipped, entries
    // tie, and the stable sort keeps the order of the data.
    if (a.distance && b.distance) return *a.distance < *b.distance;
    return false;
  });
  Value list = Value::array();
  for (const Entry& e : entries) list.push_back(records::Controller(*e.c, e.distance));
  Value v = Value::object();
  v["available"] = true;
  v["source"] = "VATSIM data feed";
  // Rounded down to a multiple of 15 seconds, so time 100 is reported as 90 and calls close
  // together show the same update time.
  v["updated_at"] = base::Time::FromUnix(call.now.Unix() - call.now.Unix() % 15).UTC().FormatRFC3339();
  v["controllers"] = std::move(list);
  v["note"] = fmt::format("{} controller positions online.", entries.size());
  return jsonAnswer(200, v);
}

}  // namespace fakeairline
