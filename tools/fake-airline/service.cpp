// The service's state from start to reset, its tokens, and the router: the
// route tables and Handle, which checks the path, the method, the token and
// the Accept header before a handler runs. The handlers live by family:
// service_pilot.cpp (sign-in, dashboard, logbook, avatar, presence),
// service_flights.cpp (schedules, bids, aircraft, live flights),
// service_planning.cpp (weather, radio, SimBrief, runways, controllers),
// service_sessions.cpp (flight sessions and their PIREPs), service_maps.cpp
// (map tiles and the public live map), service_release.cpp (the release
// manifest and package); service_received.cpp tells what was received.
#include "fake-airline/service.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "fake-airline/service_http.h"

namespace fakeairline {

namespace {

std::vector<std::string> splitPath(std::string_view rel) {
  std::vector<std::string> out;
  if (rel.empty() || rel.front() != '/') return out;
  rel.remove_prefix(1);
  for (;;) {
    const size_t slash = rel.find('/');
    out.emplace_back(rel.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return out;
}

bool patternMatches(std::string_view pattern, const std::vector<std::string>& segments) {
  const std::vector<std::string> want = splitPath(pattern);
  if (want.size() != segments.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with("{")) continue;
    if (want[i] != segments[i]) return false;
  }
  return true;
}

}  // namespace

Service::Service(const Options& options, const base::Clock& clock) : options_(options), clock_(clock) {}

void Service::SetOrigin(std::string origin) {
  std::lock_guard lock(originMu_);
  origin_ = std::move(origin);
}

base::Status Service::Init() {
  std::lock_guard lock(mu_);
  resetLocked();
  TAVIK_RETURN_IF_ERROR(loadStateLocked());
  return buildReleaseLocked(options_.release);
}

void Service::resetLocked() {
  const base::Time now = clock_.Now();
  data_ = BuildAirlineData(now, options_.liveMapTraffic);
  currentAirport_ = options_.pilot.hub;
  totalFlights_ = 0;
  flightTimeMinutes_ = 0;
  for (const auto& e : data_.Logbook) {
    if (e.State == "accepted" || e.State == "pending") {
      ++totalFlights_;
      flightTimeMinutes_ += e.FlightTimeMinutes;
    }
  }
  // Flights before the logbook's window.
  totalFlights_ += 148;
  flightTimeMinutes_ += 17460;
  tokens_.clear();
  sessions_.clear();
  sessionInfo_.clear();
  filedPIREPs_.clear();
  presence_.clear();
  simbriefPilotID_ = options_.simbriefPilotID;
  nextBidID_ = 601;
  nextScheduleID_ = 9001;
  bookedLiveFlights_.clear();
}

void Service::Reset() {
  std::lock_guard lock(mu_);
  resetLocked();
  saveStateLocked();
  // The release offer as the options gave it; it built once, so it builds again.
  (void)buildReleaseLocked(options_.release);
}


std::string Service::newTokenLocked(bool remembered) {
  auto bytes = base::RandomBytes(32);
  std::string token = bytes ? base::HexLower(*bytes) : RandomText(64);
  const auto lifetime = remembered ? options_.rememberedTokenLifetime : options_.tokenLifetime;
  tokens_[token] = Token{clock_.Now().Add(lifetime), remembered};
  return token;
}

std::string Service::IssueToken() {
  std::lock_guard lock(mu_);
  std::string token = newTokenLocked(false);
  saveStateLocked();
  return token;
}

void Service::RevokeTokens() {
  std::lock_guard lock(mu_);
  tokens_.clear();
  saveStateLocked();
}

bool Service::tokenValidLocked(std::string_view token) const {
  if (token.empty()) return false;
  for (const std::string& t : options_.staticTokens) {
    if (base::ConstantTimeEqual(t, token)) return true;
  }
  auto it = tokens_.find(token);
  return it != tokens_.end() && clock_.Now() < it->second.expiresAt;
}

const std::vector<Service::Route>& Service::apiRoutes() {
  // More specific patterns first where two could match the same path.
  static const std::vector<Route> routes = {
      {"POST", "/auth/login", false, &Service::login},
      {"POST", "/auth/logout", true, &Service::logout},
      {"GET", "/dashboard", true, &Service::dashboard},
      {"GET", "/flights", true, &Service::listFlights},
      {"GET", "/flights/search", true, &Service::searchFlights},
      {"GET", "/flights/bids", true, &Service::listBids},
      {"POST", "/flights/bids", true, &Service::createBid},
      {"PUT", "/flights/bids/{bid}/aircraft", true, &Service::saveBidAircraft},
      {"DELETE", "/flights/bids/{bid}", true, &Service::removeBid},
      {"GET", "/flights/{flight}/aircraft", true, &Service::flightAircraft},
      {"GET", "/aircraft", true, &Service::charterAircraft},
      {"GET", "/live-flights", true, &Service::searchLiveFlights},
      {"POST", "/live-flights/book", true, &Service::bookLiveFlight},
      {"GET", "/logbook", true, &Service::logbook},
      {"GET", "/logbook/{pirep}/replay", true, &Service::replay},
      {"GET", "/weather", true, &Service::weather},
      {"GET", "/radio", true, &Service::radio},
      {"GET", "/preferences/simbrief", true, &Service::getPreferences},
      {"PUT", "/preferences/simbrief", true, &Service::savePreferences},
      {"GET", "/simbrief", true, &Service::simbrief},
      {"GET", "/runways/{icao}", true, &Service::runways},
      {"POST", "/presence", true, &Service::presence},
      {"GET", "/atc", true, &Service::controllers},
      {"GET", "/map/capabilities", true, &Service::mapCapabilities},
      {"GET", "/map/tiles/{layer}/{z}/{x}/{y}", true, &Service::mapTile},
      {"POST", "/sessions", true, &Service::startSession},
      {"POST", "/sessions/{session}/telemetry", true, &Service::sessionTelemetry},
      {"POST", "/sessions/{session}/events", true, &Service::sessionEvent},
      {"POST", "/sessions/{session}/finish", true, &Service::finishSession},
      {"POST", "/sessions/{session}/submit", true, &Service::submitSession},
      {"POST", "/sessions/{session}/cancel", true, &Service::cancelSession},
      {"GET", "/update/windows", false, &Service::manifest},
      {"GET", "/update/packages/{name}", false, &Service::package},
      {"GET", "/avatars/{name}", false, &Service::avatar},
  };
  return routes;
}

const std::vector<Service::Route>& Service::publicRoutes() {
  static const std::vector<Route> routes = {
      {"GET", "/public/live", false, &Service::liveMap},
      {"GET", "/public/live/track", false, &Service::liveMapTrack},
  };
  return routes;
}

HttpResponse Service::Handle(const HttpRequest& request, std::string_view rel, bool publicFeed) {
  std::string origin;
  {
    std::lock_guard lock(originMu_);
    origin = origin_;
  }
  Call call{request, splitPath(rel), std::move(origin), clock_.Now()};
  for (const std::string& s : call.segments) {
    if (s == "." || s == "..") return MessageAnswer(400, "The request path holds a \".\" or \"..\" segment.");
  }
  const auto& routes = publicFeed ? publicRoutes() : apiRoutes();
  const Route* route = nullptr;
  std::vector<std::string_view> allowed;
  for (const Route& r : routes) {
    if (!patternMatches(r.pattern, call.segments)) continue;
    if (r.method == request.method) {
      route = &r;
      break;
    }
    allowed.push_back(r.method);
  }
  if (route == nullptr) {
    if (allowed.empty()) return MessageAnswer(404, "Not found.");
    HttpResponse r = MessageAnswer(405, fmt::format("The {} method is not supported for this route.", request.method));
    std::string allow;
    for (auto m : allowed) allow += (allow.empty() ? "" : ", ") + std::string(m);
    r.headers.Set("Allow", allow);
    return r;
  }
  if (route->authenticated) {
    const std::string header = request.headers.Value("Authorization");
    std::string_view token;
    if (header.size() > 7 && base::EqualFoldASCII(std::string_view(header).substr(0, 7), "Bearer ")) {
      token = std::string_view(header).substr(7);
    }
    bool valid;
    {
      std::lock_guard lock(mu_);
      valid = tokenValidLocked(token);
    }
    if (!valid) {
      HttpResponse r = MessageAnswer(401, "Unauthenticated.");
      r.headers.Set("WWW-Authenticate", "Bearer realm=\"Marvessa VA\"");
      return r;
    }
  }
  const bool image = route->handler == &Service::mapTile || route->handler == &Service::avatar;
  const bool zip = route->handler == &Service::package;
  if (!image && !zip && !Accepts(request, "application/json")) {
    return MessageAnswer(406, "This endpoint answers application/json only.");
  }
  HttpResponse answer = (this->*(route->handler))(call);
  if (request.method != "GET" && !options_.stateFile.empty()) {
    std::lock_guard lock(mu_);
    saveStateLocked();
  }
  return answer;
}

}  // namespace fakeairline
