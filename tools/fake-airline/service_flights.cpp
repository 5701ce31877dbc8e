// Flights and bids: the schedule with its search, the pilot's bids and the
// aircraft chosen for them, the fleet for charters, and real-world live
// flights booked into the bids.
#include "fake-airline/service.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake-airline/records.h"
#include "fake-airline/service_http.h"

namespace fakeairline {

// Compares ids as text from the front of the schedule, so "7" and "07" are different flights; null
// means there is none. The result points into data_.Schedules, so use it only while mu_ is held
// and don't keep it across an append such as the one in bookLiveFlight, which may move the
// entries.
const Schedule* Service::findScheduleLocked(std::string_view id) const {
  for (const Schedule& s : data_.Schedules) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

// Same contract as findScheduleLocked: the caller holds mu_, and the pointer into the fleet must
// not outlive that lock.
const Aircraft* Service::findAircraftLocked(std::string_view id) const {
  for (const Aircraft& a : data_.Fleet) {
    if (a.ID == id) return &a;
  }
  return nullptr;
}

// Returns a mutable pointer so that saveBidAircraft can change the stored bid in place. Adding or
// removing bids can make it stale.
Bid* Service::findBidLocked(std::string_view id) {
  for (Bid& b : data_.Bids) {
    if (b.ID == id) return &b;
  }
  return nullptr;
}

// Serves the flight board and the search. The null argument stands where bidsLocked passes the
// bid, so these rows are built from the schedule alone.
Value Service::flightListLocked(const std::vector<const Schedule*>& schedules) const {
  Value list = Value::array();
  for (const Schedule* s : schedules) list.push_back(records::FlightOption(data_, *s, nullptr));
  return list;
}

// Joins each bid to its flight by FlightID. A bid whose flight is not in the schedule is left out,
// so the list can be shorter than data_.Bids. The order is that of data_.Bids, which puts the
// newest bid last.
Value Service::bidsLocked() const {
  Value list = Value::array();
  for (const Bid& b : data_.Bids) {
    if (const Schedule* s = findScheduleLocked(b.FlightID))
      list.push_back(records::FlightOption(data_, *s, &b));
  }
  return list;
}

HttpResponse Service::listFlights(const Call& call) {
  auto query = readQuery(call.request, {});
  if (!query) return query.error();
  std::lock_guard lock(mu_);
  // The flights from where the pilot is, as the pilot's flight board.
  std::vector<const Schedule*> from;
  // The board keeps the first 50 departures in schedule order. Once it is full, the size check
  // turns the rest away.
  for (const Schedule& s : data_.Schedules) {
    if (s.Departure == currentAirport_ && from.size() < 50) from.push_back(&s);
  }
  Value v = Value::object();
  v["flights"] = flightListLocked(from);
  return jsonAnswer(200, v);
}

// Checks every parameter before taking the lock, then filters the schedule, sorts the matches and
// cuts out one page. No cursor is kept between requests: each page repeats the whole search, so a
// flight booked in between can change the total and shift the rows.
HttpResponse Service::searchFlights(const Call& call) {
  auto query = readQuery(call.request, {{"aircraft", "arrival", "departure", "distance", "duration", "page",
                                         "per_page", "query", "route_type", "sort", "source"},
                                        {"arrival", "departure"}});
  if (!query) return query.error();
  auto& q = *query;
  // An absent key and an empty value both come back as "", which the filters below read as "no
  // restriction".
  auto value = [&](std::string_view key) -> std::string {
    auto it = q.find(key);
    return it == q.end() ? "" : it->second;
  };
  // Presence is asked of the map itself because value() can't tell a missing key from an empty
  // one.
  if (!q.contains("page")) return invalid("page", "is required");
  if (!q.contains("per_page")) return invalid("per_page", "is required");
  // The lower bound of 1 matters for the paging below: page 0 would make (page - 1) negative, and
  // the cast to size_t would turn that into a huge offset.
  const auto page = readCount(value("page"), 1, 100000);
  if (!page) return invalid("page", "must be a whole number of at least 1");
  const auto perPage = readCount(value("per_page"), 1, 100);
  if (!perPage) return invalid("per_page", "must be a whole number from 1 to 100");
  const std::string source = value("source");
  if (!source.empty() && source != "scheduled" && source != "simvector")
    return invalid("source", "is not a known source");
  const std::string routeType = value("route_type");
  if (!routeType.empty() && routeType != "direct" && routeType != "routed")
    return invalid("route_type", "is not a known route type");
  const std::string duration = value("duration");
  const std::string distance = value("distance");
  // Both keys share the same three words. Duration is checked first, so it is the one reported
  // when both are wrong.
  for (const auto& [key, v] : {std::pair{"duration", duration}, std::pair{"distance", distance}}) {
    if (!v.empty() && v != "short" && v != "medium" && v != "long")
      return invalid(key, "must be short, medium or long");
  }
  const std::string sort = value("sort");
  const std::vector<std::string_view> sorts = {"flight", "departure", "arrival", "distance", "duration"};
  if (!sort.empty() && std::find(sorts.begin(), sorts.end(), sort) == sorts.end()) {
    return invalid("sort", "is not a known sort order");
  }
  const std::string text = value("query");
  const std::string departure = value("departure");
  const std::string arrival = value("arrival");
  const std::string aircraft = value("aircraft");

  // From here to the return the lock must stay held, since matches stores pointers into
  // data_.Schedules rather than copies.
  std::lock_guard lock(mu_);
  std::vector<const Schedule*> matches;
  for (const Schedule& s : data_.Schedules) {
    // May be null for a type the airline data doesn't describe. The aircraft and text filters both
    // test for that before they read the type's names.
    const AircraftType* type = data_.FindType(s.TypeICAO);
    // Airports match by prefix: "ED" finds both EDDF and EDDM, while a full code finds just that
    // airport. All filters must pass for a flight to be kept.
    if (!departure.empty() && !s.Departure.starts_with(departure)) continue;
    if (!arrival.empty() && !s.Arrival.starts_with(arrival)) continue;
    // The text may occur in the type code, the type's name or its subfleet. Without a type record
    // only the code can match.
    if (!aircraft.empty() && !containsFold(s.TypeICAO, aircraft) &&
        !(type != nullptr &&
          (containsFold(type->Name, aircraft) || containsFold(type->Subfleet, aircraft)))) {
      continue;
    }
    if (!source.empty() && s.Source != source) continue;
    // Only a route that is exactly "DCT" counts as direct, which is also what bookLiveFlight
    // writes. Everything else, an empty route included, is routed.
    const bool direct = s.Route == "DCT";
    if ((routeType == "direct" && !direct) || (routeType == "routed" && direct)) continue;
    if (!duration.empty()) {
      // Upper limits are inclusive: 180 minutes is short, 181 and 360 are medium, 361 is long.
      const char* bucket = s.FlightTimeMinutes <= 180   ? "short"
                           : s.FlightTimeMinutes <= 360 ? "medium"
                                                        : "long";
      if (duration != bucket) continue;
    }
    if (!distance.empty()) {
      // Inclusive limits here too: 1000 NM is short, 3000 is medium, and anything above 3000 is
      // long.
      const char* bucket = s.DistanceNM <= 1000 ? "short" : s.DistanceNM <= 3000 ? "medium" : "long";
      if (distance != bucket) continue;
    }
    // One hit in any of these fields is enough. The airport names let a city be found where the
    // schedule itself holds only codes; an airport without a record is matched by its code alone.
    if (!text.empty()) {
      const Airport* dep = data_.FindAirport(s.Departure);
      const Airport* arr = data_.FindAirport(s.Arrival);
      const bool hit = containsFold(s.Callsign, text) || containsFold(s.FlightNumber, text) ||
                       containsFold(s.Departure, text) || containsFold(s.Arrival, text) ||
                       containsFold(s.TypeICAO, text) || containsFold(s.Route, text) ||
                       (dep != nullptr && containsFold(dep->Name, text)) ||
                       (arr != nullptr && containsFold(arr->Name, text)) ||
                       (type != nullptr && containsFold(type->Name, text));
      if (!hit) continue;
    }
    matches.push_back(&s);
  }
  // Shorter callsigns go first so that numbers rise naturally: "AB9" precedes "AB10", which plain
  // text order would reverse. The sorts are stable, so ties keep schedule order and repeated
  // requests page through the same sequence. With no sort given, schedule order stands.
  if (sort == "flight") {
    std::stable_sort(matches.begin(), matches.end(), [](const Schedule* a, const Schedule* b) {
      return a->Callsign.size() != b->Callsign.size() ? a->Callsign.size() < b->Callsign.size()
                                                      : a->Callsign < b->Callsign;
    });
  } else if (sort == "departure") {
    std::stable_sort(matches.begin(), matches.end(),
                     [](auto* a, auto* b) { return a->Departure < b->Departure; });
  } else if (sort == "arrival") {
    std::stable_sort(matches.begin(), matches.end(),
                     [](auto* a, auto* b) { return a->Arrival < b->Arrival; });
  } else if (sort == "distance") {
    std::stable_sort(matches.begin(), matches.end(),
                     [](auto* a, auto* b) { return a->DistanceNM < b->DistanceNM; });
  } else if (sort == "duration") {
    std::stable_sort(matches.begin(), matches.end(),
                     [](auto* a, auto* b) { return a->FlightTimeMinutes < b->FlightTimeMinutes; });
  }
  const size_t total = matches.size();
  // Both ends are clamped to total, so a page past the end is empty rather than an error. With 120
  // matches and 50 per page, page 3 covers 100 to 120, and page 4 starts and ends at 120.
  const size_t first = std::min(total, static_cast<size_t>((*page - 1) * *perPage));
  const size_t last = std::min(total, first + static_cast<size_t>(*perPage));
  Value v = Value::object();
  // The braces build a temporary vector from the two iterators, so only the rows of this page are
  // turned into JSON.
  v["flights"] = flightListLocked({matches.begin() + static_cast<std::ptrdiff_t>(first),
                                   matches.begin() + static_cast<std::ptrdiff_t>(last)});
  v["total"] = static_cast<int64_t>(total);
  v["page"] = *page;
  v["per_page"] = *perPage;
  // False when the page ends exactly at the last match: with 100 matches and 50 per page, page 2
  // gives 100 < 100.
  v["has_more"] = last < total;
  return jsonAnswer(200, v);
}

HttpResponse Service::listBids(const Call& call) {
  auto query = readQuery(call.request, {});
  if (!query) return query.error();
  std::lock_guard lock(mu_);
  Value v = Value::object();
  v["flights"] = bidsLocked();
  return jsonAnswer(200, v);
}

// Refuses in a fixed order: a malformed id first, then a flight that doesn't exist (404), then one
// already in the bids (409). Nothing is stored until all three have passed.
HttpResponse Service::createBid(const Call& call) {
  auto body = readBody(call.request, input::kFlightIDBody);
  if (!body) return body.error();
  // A reference into body, which therefore has to stay alive and unchanged until the answer is
  // built. get_ref also needs the value to be stored as a string, so readBody has to reject other
  // types beforehand.
  const std::string& id = (*body)["flight_id"].get_ref<const std::string&>();
  if (!allDigits(id, 20)) return invalid("flight_id", "must be a numeric scheduled flight id");
  std::lock_guard lock(mu_);
  const Schedule* s = findScheduleLocked(id);
  if (s == nullptr) return messageAnswer(404, "That scheduled flight does not exist.");
  // Duplicates are judged by flight, not by bid id, so a flight can be bid on again once its bid
  // is removed.
  for (const Bid& b : data_.Bids) {
    if (b.FlightID == id) return messageAnswer(409, fmt::format("{} is already in your bids.", s->Callsign));
  }
  // The bid starts without an aircraft; saveBidAircraft supplies one later. The counter only moves
  // forward here, so removing a bid doesn't free its id for the next one.
  Bid bid{std::to_string(nextBidID_++), id, "", ""};
  data_.Bids.push_back(bid);
  Value v = Value::object();
  v["created"] = true;
  v["bid_id"] = bid.ID;
  v["flight_id"] = id;
  v["message"] = fmt::format("{} {} to {} added to your bids.", s->Callsign, s->Departure, s->Arrival);
  return jsonAnswer(201, v);
}

// Binds an aircraft to an existing bid. An unknown bid is a 404 because the path names it, while
// an unknown or unsuitable aircraft is reported as an invalid field of the body.
HttpResponse Service::saveBidAircraft(const Call& call) {
  // In /flights/bids/{id}/aircraft the segments count from 0, so the bid id is segment 2.
  const std::string& bidID = call.segments[2];
  if (!allDigits(bidID, 20)) return invalid("bid", "must be a numeric bid id");
  auto body = readBody(call.request, input::kAircraftIDBody);
  if (!body) return body.error();
  const std::string& aircraftID = (*body)["aircraft_id"].get_ref<const std::string&>();
  if (!allDigits(aircraftID, 20)) return invalid("aircraft_id", "must be a numeric aircraft id");
  std::lock_guard lock(mu_);
  Bid* bid = findBidLocked(bidID);
  if (bid == nullptr) return messageAnswer(404, "That bid does not exist.");
  const Aircraft* aircraft = findAircraftLocked(aircraftID);
  if (aircraft == nullptr) return invalid("aircraft_id", "names no aircraft of the fleet");
  const Schedule* s = findScheduleLocked(bid->FlightID);
  // Only the type has to agree; where the aircraft is parked plays no part here, unlike in
  // flightAircraft. If the bid's flight is not in the schedule there is no type to compare, and
  // the aircraft is accepted.
  if (s != nullptr && aircraft->TypeICAO != s->TypeICAO) {
    return invalid("aircraft_id", fmt::format("{} ({}) is not in a subfleet assigned to {}",
                                              aircraft->Registration, aircraft->TypeICAO, s->Callsign));
  }
  // Saved for the flight, which is the web site's choice from now on too.
  bid->AircraftID = aircraftID;
  bid->WebsiteAircraftID = aircraftID;
  return messageAnswer(200, fmt::format("{} saved to your bid.", aircraft->Registration));
}

HttpResponse Service::removeBid(const Call& call) {
  const std::string& bidID = call.segments[2];
  if (!allDigits(bidID, 20)) return invalid("bid", "must be a numeric bid id");
  std::lock_guard lock(mu_);
  // Searches with find_if instead of findBidLocked because erase needs an iterator. The remaining
  // bids keep their order, and the flight itself stays in the schedule.
  auto it = std::find_if(data_.Bids.begin(), data_.Bids.end(), [&](const Bid& b) { return b.ID == bidID; });
  if (it == data_.Bids.end()) return messageAnswer(404, "That bid does not exist.");
  data_.Bids.erase(it);
  return messageAnswer(200, "Bid removed.");
}

HttpResponse Service::flightAircraft(const Call& call) {
  auto query = readQuery(call.request, {});
  if (!query) return query.error();
  std::lock_guard lock(mu_);
  // A scheduled flight's id, or one of the pilot's bids (the page asks by
  // bid id for a bid): the aircraft for the bid's flight.
  const Schedule* s = findScheduleLocked(call.segments[1]);
  // Schedule ids are tried first, so a number that is both a flight and a bid means the flight. A
  // bid whose flight is not in the schedule ends in the same 404 as an unknown id.
  if (s == nullptr) {
    if (const Bid* bid = findBidLocked(call.segments[1]); bid != nullptr) s = findScheduleLocked(bid->FlightID);
  }
  if (s == nullptr) return messageAnswer(404, "That scheduled flight does not exist.");
  // The aircraft of the flight's subfleet parked at its departure.
  Value list = Value::array();
  // Type and airport must both match exactly. If nothing suitable is parked there, the answer is
  // still a 200, with an empty list.
  for (const Aircraft& a : data_.Fleet) {
    if (a.TypeICAO == s->TypeICAO && a.Airport == s->Departure)
      list.push_back(records::AircraftOption(data_, a, s));
  }
  Value v = Value::object();
  v["aircraft"] = std::move(list);
  return jsonAnswer(200, v);
}

HttpResponse Service::charterAircraft(const Call& call) {
  auto query = readQuery(call.request, {{"departure"}, {"departure"}});
  if (!query) return query.error();
  std::string departure;
  // Leaving the parameter out lists the whole fleet. Once it is present, even empty, it has to
  // pass the airport code check.
  if (auto it = query->find("departure"); it != query->end()) {
    departure = it->second;
    if (!input::AirportCode(departure)) return invalid("departure", "must be a 4-character ICAO code");
  }
  std::lock_guard lock(mu_);
  Value list = Value::array();
  for (const Aircraft& a : data_.Fleet) {
    if (departure.empty() || a.Airport == departure)
      list.push_back(records::AircraftOption(data_, a, nullptr));
  }
  Value v = Value::object();
  v["aircraft"] = std::move(list);
  return jsonAnswer(200, v);
}

// Filters by exact values, unlike the prefix and substring matching of searchFlights, and returns
// all matches at once, so total is the length of the list.
HttpResponse Service::searchLiveFlights(const Call& call) {
  auto query = readQuery(call.request, {{"aircraft", "airline", "arrival", "departure", "flight_number"},
                                        {"aircraft", "airline", "arrival", "departure", "flight_number"}});
  if (!query) return query.error();
  auto value = [&](std::string_view key) -> std::string {
    auto it = query->find(key);
    return it == query->end() ? "" : it->second;
  };
  const std::string departure = value("departure"), arrival = value("arrival"), airline = value("airline"),
                    number = value("flight_number"), aircraft = value("aircraft");
  std::lock_guard lock(mu_);
  Value list = Value::array();
  int64_t total = 0;
  for (const LiveFlight& f : data_.LiveFlights) {
    if (!departure.empty() && f.Departure != departure) continue;
    if (!arrival.empty() && f.Arrival != arrival) continue;
    if (!airline.empty() && f.AirlineICAO != airline) continue;
    // The number may be given either as the flight number or as the full callsign.
    if (!number.empty() && f.FlightNumber != number && f.Callsign != number) continue;
    // A flight also matches when the type is listed among its KnownAircraft, even if its own
    // AircraftType differs.
    if (!aircraft.empty() && f.AircraftType != aircraft &&
        std::find(f.KnownAircraft.begin(), f.KnownAircraft.end(), aircraft) == f.KnownAircraft.end()) {
      continue;
    }
    list.push_back(records::LiveFlightOption(f));
    ++total;
  }
  Value v = Value::object();
  v["available"] = true;
  v["source"] = "SimVector";
  v["cached_seconds"] = 45;
  v["flights"] = std::move(list);
  v["total"] = total;
  return jsonAnswer(200, v);
}

// Copies a live flight into the schedule and bids on the copy, so the other handlers can treat it
// like any scheduled flight. The new flight, its bid and the booking record are added under one
// lock, so no request sees one without the others.
HttpResponse Service::bookLiveFlight(const Call& call) {
  auto body = readBody(call.request, input::kFlightIDBody);
  if (!body) return body.error();
  const std::string& id = (*body)["flight_id"].get_ref<const std::string&>();
  std::lock_guard lock(mu_);
  const LiveFlight* live = nullptr;
  for (const LiveFlight& f : data_.LiveFlights) {
    if (f.ID == id) live = &f;
  }
  if (live == nullptr) return messageAnswer(404, "That live flight is no longer offered.");
  Value v = Value::object();
  // Booking twice is not an error: the repeat answers 200 with the schedule id from the first
  // booking and adds nothing. The live flight must still be offered, though, because the 404 above
  // comes first.
  if (auto it = bookedLiveFlights_.find(id); it != bookedLiveFlights_.end()) {
    v["message"] = fmt::format("{} is already in My Flights.", live->Callsign);
    v["flight_id"] = it->second;
    return jsonAnswer(200, v);
  }
  // The real-world flight becomes a flight of the schedule, in the closest
  // type of the fleet, and a bid on it.
  Schedule s;
  s.ID = std::to_string(nextScheduleID_++);
  s.Airline = live->AirlineICAO;
  s.FlightNumber = live->FlightNumber;
  s.Callsign = live->Callsign;
  s.Departure = live->Departure;
  s.Arrival = live->Arrival;
  // A type known to the airline data is kept. Otherwise distance decides: 1800 NM gives A20N, 1801
  // gives A359.
  s.TypeICAO = data_.FindType(live->AircraftType) != nullptr ? live->AircraftType
               : live->DistanceNM > 1800                     ? "A359"
                                                             : "A20N";
  s.Route = "DCT";
  s.FlightTimeMinutes = live->DurationMinutes;
  s.DistanceNM = live->DistanceNM;
  // Together with the "DCT" route, this makes the flight findable in searchFlights under
  // source=simvector and route_type=direct.
  s.Source = "simvector";
  // Stores a copy, so s stays usable for the bid and the answer. The append may move the
  // schedule's entries, but live points into LiveFlights and is not affected.
  data_.Schedules.push_back(s);
  data_.Bids.push_back({std::to_string(nextBidID_++), s.ID, "", ""});
  // Keyed by the live flight's id, this is what the repeat check above looks up.
  bookedLiveFlights_[id] = s.ID;
  v["message"] =
      fmt::format("{} {} to {} added to My Flights.", live->Callsign, live->Departure, live->Arrival);
  v["flight_id"] = s.ID;
  return jsonAnswer(201, v);
}

}  // namespace fakeairline
