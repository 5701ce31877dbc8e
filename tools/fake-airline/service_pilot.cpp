// Sign-in and the pilot: signing in and out, the dashboard, the logbook with
// its replays, the pilot's avatar and the presence reports.
#include "fake-airline/service.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/text.h"
#include "fake-airline/png.h"
#include "fake-airline/records.h"
#include "fake-airline/service_http.h"

namespace fakeairline {

// The signed-in pilot's endpoints turn shared service state into JSON: tokens, totals, the
// logbook, bids and the presence reports. Handlers with a body or a query read it first and return
// the refusal at once, and only then lock mu_, which they hold until the answer is built. Methods
// ending in Locked count on that lock and don't take it themselves. Login adds a token and logout
// erases it, while the dashboard and the logbook only read. The view built here borrows the
// account from options_ by pointer, so it must not outlive the service.
records::PilotView Service::pilotViewLocked(const Call& call) const {
  records::PilotView v;
  v.account = &options_.pilot;
  v.currentAirport = currentAirport_;
  v.totalFlights = totalFlights_;
  v.flightTimeMinutes = flightTimeMinutes_;
  v.avatarURL =
      call.origin + options_.basePath + "/avatars/" + base::QueryEscape(options_.pilot.callsign) + ".png";
  return v;
}

HttpResponse Service::login(const Call& call) {
  auto body = readBody(call.request, input::kLoginRequest);
  if (!body) return body.error();
  // The references point into body, which has to stay alive while they are used. The getters need
  // no checks of their own because readBody has already refused missing or wrongly typed members.
  const std::string& login = (*body)["email"].get_ref<const std::string&>();
  const std::string& password = (*body)["password"].get_ref<const std::string&>();
  const bool remember = (*body)["remember_me"].get<bool>();
  const PilotAccount& a = options_.pilot;
  // The one field takes the email address or the login name, in any case. The password is compared
  // exactly, and both kinds of mismatch get the same message.
  const bool known = base::EqualFoldASCII(login, a.email) || base::EqualFoldASCII(login, a.login);
  if (!known || !base::ConstantTimeEqual(password, a.password)) {
    return messageAnswer(401, "These credentials do not match our records.");
  }
  std::lock_guard lock(mu_);
  const std::string token = newTokenLocked(remember);
  Value v = Value::object();
  v["token"] = token;
  // Reads the entry newTokenLocked has just stored under the same lock. The lifetime depends on
  // remember, which was handed to that call.
  v["expires_at"] = tokens_[token].expiresAt.UTC().FormatRFC3339();
  v["pilot"] = records::Pilot(data_, pilotViewLocked(call));
  v["remembered"] = remember;
  return jsonAnswer(200, v);
}

HttpResponse Service::logout(const Call& call) {
  // A sign-out needs a JSON body too: "{}" passes, and no body at all is 400.
  auto body = readBody(call.request, input::kEmptyBody);
  if (!body) return body.error();
  const std::string header = call.request.headers.Value("Authorization");
  std::lock_guard lock(mu_);
  // Skips the seven characters of "Bearer ". The std::min keeps substr from throwing on a shorter
  // header, and erasing a token that is not there does nothing, so the answer is the same.
  tokens_.erase(header.substr(std::min<size_t>(7, header.size())));
  return messageAnswer(200, "Signed out.");
}

HttpResponse Service::dashboard(const Call& call) {
  // Taken at the top because every part of the answer reads shared state, and the counts should
  // describe one moment.
  std::lock_guard lock(mu_);
  int64_t activeSessions = 0;
  for (const auto& s : sessions_) activeSessions += s.status == "active" ? 1 : 0;
  int64_t flying = 0;
  int64_t positioned = 0;
  for (const auto& t : data_.Traffic) {
    if (t.WithoutPosition) continue;
    ++positioned;
    const std::string phase = TrafficPositionAt(data_, t, call.now).Phase;
    // Flights still taxiing or on the block have a position but are not flying, so they count for
    // live_flights only.
    if (phase != "taxi_out" && phase != "taxi_in" && phase != "block_in") ++flying;
  }
  Value stats = Value::object();
  // With six traffic flights, one of them without a position, and one active session, acars_online
  // is 6 + 1 + 1 = 8, active_sessions is 7 and live_flights is 5 + 1 = 6.
  stats["acars_online"] = static_cast<int64_t>(data_.Traffic.size()) + activeSessions + 1;
  stats["currently_flying"] = flying + activeSessions;
  stats["active_sessions"] = static_cast<int64_t>(data_.Traffic.size()) + activeSessions;
  stats["live_flights"] = positioned + activeSessions;

  // The month's statistics from the logbook.
  const std::string month = call.now.UTC().FormatRFC3339().substr(0, 7);
  int64_t flights = 0, minutes = 0, landings = 0;
  double distance = 0, landingSum = 0;
  for (const auto& e : data_.Logbook) {
    // Pending flights count alongside accepted ones.
    if (e.State == "cancelled" || e.State == "rejected") continue;
    if (e.SubmittedAt.UTC().FormatRFC3339().substr(0, 7) != month) continue;
    ++flights;
    minutes += e.FlightTimeMinutes;
    distance += e.DistanceNM;
    // The rate is optional, so landings has its own count: the average runs over the flights that
    // have one, and is null when none do.
    if (e.LandingRateFPM) {
      landingSum += *e.LandingRateFPM;
      ++landings;
    }
  }
  Value monthly = Value::object();
  monthly["month"] = month;
  monthly["flights"] = flights;
  monthly["minutes"] = minutes;
  monthly["distance_nm"] = std::round(distance * 10) / 10;
  monthly["average_landing_fpm"] =
      landings > 0 ? Value(std::round(landingSum / static_cast<double>(landings))) : Value(nullptr);
  monthly["limited"] = false;

  Value rank = Value::object();
  rank["current_rank"] = options_.pilot.rank;
  rank["next_rank"] = "Captain";
  rank["required_hours"] = 500.0;
  // For 29910 minutes, or 498.5 hours, this gives 1.5. Past 500 hours the difference turns
  // negative and std::max holds it at 0.
  rank["hours_remaining"] =
      std::max(0.0, std::round((500.0 - static_cast<double>(flightTimeMinutes_) / 60) * 10) / 10);

  Value v = Value::object();
  v["pilot"] = records::Pilot(data_, pilotViewLocked(call));
  v["stats"] = std::move(stats);
  // The first bid is the next flight. Without bids, or when its schedule is not found, next_flight
  // is null but still present.
  const Bid* next = data_.Bids.empty() ? nullptr : &data_.Bids.front();
  const Schedule* nextSchedule = next != nullptr ? findScheduleLocked(next->FlightID) : nullptr;
  v["next_flight"] =
      nextSchedule != nullptr ? records::FlightOption(data_, *nextSchedule, next) : Value(nullptr);
  v["monthly_stats"] = std::move(monthly);
  v["rank_progress"] = std::move(rank);
  v["server_time"] = call.now.UTC().FormatRFC3339();
  return jsonAnswer(200, v);
}

HttpResponse Service::logbook(const Call& call) {
  auto query = readQuery(call.request, {{"page", "per_page", "q", "state"}, {}});
  if (!query) return query.error();
  // An absent key reads as an empty string, which can't be confused with a sent one because
  // readQuery refuses empty values. The map's std::less<> lets find take the string_view directly.
  auto value = [&](std::string_view key) -> std::string {
    auto it = query->find(key);
    return it == query->end() ? "" : it->second;
  };
  if (!query->contains("page")) return invalid("page", "is required");
  if (!query->contains("per_page")) return invalid("per_page", "is required");
  // These bounds also keep the paging arithmetic small: (page - 1) * per_page stays below ten
  // million.
  const auto page = readCount(value("page"), 1, 100000);
  if (!page) return invalid("page", "must be a whole number of at least 1");
  const auto perPage = readCount(value("per_page"), 10, 100);
  if (!perPage) return invalid("per_page", "must be a whole number from 10 to 100");
  // "all" is the page's default view: every state.
  std::string state = value("state");
  // Cleared so that an empty state is the single sign for "no filter" in the checks below.
  if (state == "all") state.clear();
  const std::vector<std::string_view> states = {"accepted", "pending", "rejected", "cancelled"};
  if (!state.empty() && std::find(states.begin(), states.end(), state) == states.end()) {
    return invalid("state", "must be all, accepted, pending, rejected or cancelled");
  }
  const std::string text = value("q");

  std::lock_guard lock(mu_);
  // Points into data_.Logbook instead of copying entries, so the pointers must not be used after
  // the lock is released.
  std::vector<const LogbookEntry*> matches;
  Value stats = Value::object();
  int64_t accepted = 0, pending = 0, rejected = 0, cancelled = 0;
  for (const LogbookEntry& e : data_.Logbook) {
    // Counted before the filters, so the totals by state describe the whole logbook whatever the
    // page shows.
    accepted += e.State == "accepted";
    pending += e.State == "pending";
    rejected += e.State == "rejected";
    cancelled += e.State == "cancelled";
    if (!state.empty() && e.State != state) continue;
    // The text may occur in any one of the six fields, in upper or lower case.
    if (!text.empty() && !containsFold(e.Ident, text) && !containsFold(e.Departure, text) &&
        !containsFold(e.Arrival, text) && !containsFold(e.AircraftRegistration, text) &&
        !containsFold(e.AircraftType, text) && !containsFold(e.ID, text)) {
      continue;
    }
    matches.push_back(&e);
  }
  stats["career_flights"] = totalFlights_;
  stats["career_flight_time_minutes"] = flightTimeMinutes_;
  stats["accepted"] = accepted;
  stats["pending"] = pending;
  stats["rejected"] = rejected;
  stats["cancelled"] = cancelled;
  const size_t total = matches.size();
  // With 25 matches and 10 a page, page 3 runs from 20 to 25 and has_more is false. Page 4 starts
  // and ends at 25, which gives an empty list and not an error.
  const size_t first = std::min(total, static_cast<size_t>((*page - 1) * *perPage));
  const size_t last = std::min(total, first + static_cast<size_t>(*perPage));
  Value entries = Value::array();
  for (size_t i = first; i < last; ++i) entries.push_back(records::LogbookEntry(data_, *matches[i]));
  Value v = Value::object();
  v["entries"] = std::move(entries);
  v["total"] = static_cast<int64_t>(total);
  v["page"] = *page;
  v["per_page"] = *perPage;
  v["has_more"] = last < total;
  v["stats"] = std::move(stats);
  return jsonAnswer(200, v);
}

HttpResponse Service::replay(const Call& call) {
  const std::string& id = call.segments[1];
  // Letters, digits and hyphens, at most 64 characters. Anything else is 422 before the logbook is
  // searched, so 404 is left for well-formed ids without an entry.
  const bool wellFormed = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
  if (!wellFormed) return invalid("pirep", "is not a PIREP id");
  std::lock_guard lock(mu_);
  for (const LogbookEntry& e : data_.Logbook) {
    if (e.ID != id) continue;
    Value points = Value::array();
    // The entry's points go out in full, five numbers each; nothing is thinned at this stage.
    for (const ReplayPoint& p : e.Points) points.push_back(Value::array({p[0], p[1], p[2], p[3], p[4]}));
    Value v = Value::object();
    v["pirep_id"] = e.ID;
    v["callsign"] = e.Ident;
    v["departure"] = e.Departure;
    v["arrival"] = e.Arrival;
    v["points"] = std::move(points);
    return jsonAnswer(200, v);
  }
  return messageAnswer(404, "No such PIREP in your logbook.");
}

HttpResponse Service::avatar(const Call& call) {
  const std::string& name = call.segments[1];
  // Accepts the callsign escaped, as pilotViewLocked writes it into the avatar link, and also as
  // it stands. Only options_ is read, so no lock is taken.
  if (name != base::QueryEscape(options_.pilot.callsign) + ".png" &&
      name != options_.pilot.callsign + ".png") {
    return messageAnswer(404, "No such avatar.");
  }
  HttpResponse r;
  r.status = 200;
  r.body = DrawAvatar(options_.pilot.callsign);
  r.contentType = "image/png";
  return r;
}

HttpResponse Service::presence(const Call& call) {
  auto body = readBody(call.request, input::kPresenceReport);
  if (!body) return body.error();
  std::lock_guard lock(mu_);
  // Kept as serialized text of the checked body, so the client's own spacing is not preserved.
  presence_.push_back(base::json::Dump(*body));
  HttpResponse r;
  r.status = 204;
  return r;
}

}  // namespace fakeairline
