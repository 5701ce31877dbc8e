#include "fake-airline/service.h"

#include <algorithm>
#include <cmath>
#include <expected>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/text.h"
#include "fake-airline/faults.h"
#include "fake-airline/input_check.h"
#include "fake-airline/png.h"
#include "fake-airline/records.h"
#include "fake-airline/release_package.h"
#include "support/geo.h"

namespace fakeairline {

namespace geo = support::geo;
using base::HttpRequest;
using base::HttpResponse;
using Value = base::json::Value;

struct Service::Call {
  const HttpRequest& request;
  std::vector<std::string> segments;
  std::string origin;  // "http://host:port" of the listener, for links the service writes
  base::Time now;
};

namespace {

HttpResponse jsonAnswer(int status, const Value& body) {
  HttpResponse r;
  r.status = status;
  r.body = base::json::Dump(body);
  r.contentType = "application/json";
  return r;
}

HttpResponse messageAnswer(int status, std::string_view message) {
  Value v = Value::object();
  v["message"] = message;
  return jsonAnswer(status, v);
}

// 422 in the form web frameworks use: a sentence and the problems by field.
HttpResponse invalid(const std::vector<input::Problem>& problems) {
  Value errors = Value::object();
  for (const auto& p : problems) errors[p.path].push_back(p.text);
  Value v = Value::object();
  std::string message = problems.front().path + " " + problems.front().text;
  if (problems.size() > 1) {
    message += fmt::format(" (and {} more error{})", problems.size() - 1, problems.size() > 2 ? "s" : "");
  }
  v["message"] = message;
  v["errors"] = std::move(errors);
  return jsonAnswer(422, v);
}

HttpResponse invalid(std::string path, std::string text) {
  return invalid({{std::move(path), std::move(text)}});
}

bool mediaTypeIs(std::string_view header, std::string_view want) {
  const std::string_view type = base::TrimSpace(header.substr(0, header.find(';')));
  return base::EqualFoldASCII(type, want);
}

// Whether the Accept header (when sent) allows the media type.
bool accepts(const HttpRequest& r, std::string_view type) {
  const auto values = r.headers.Values("Accept");
  if (values.empty()) return true;
  const std::string family = std::string(type.substr(0, type.find('/'))) + "/*";
  for (std::string_view header : values) {
    for (const std::string& range : base::Split(header, ",")) {
      const std::string_view t = base::TrimSpace(std::string_view(range).substr(0, range.find(';')));
      if (t == "*/*" || base::EqualFoldASCII(t, type) || base::EqualFoldASCII(t, family)) return true;
    }
  }
  return false;
}

// The body as JSON of the record, or the answer that refuses it.
std::expected<Value, HttpResponse> readBody(const HttpRequest& r, const input::Record& record) {
  const std::string contentType = r.headers.Value("Content-Type");
  if (r.body.empty()) return std::unexpected(messageAnswer(400, "A JSON request body is required."));
  if (!mediaTypeIs(contentType, "application/json")) {
    return std::unexpected(messageAnswer(415, "The request body must be sent as application/json."));
  }
  auto parsed = base::json::Parse(r.body);
  if (!parsed) return std::unexpected(messageAnswer(400, "Malformed JSON body: " + parsed.error().Text()));
  auto problems = input::Check(*parsed, record);
  if (!problems.empty()) return std::unexpected(invalid(problems));
  return std::move(*parsed);
}

// The query as key -> value, or the answer that refuses it. Keys must be
// known, each given once, in alphabetical order, with values that are not
// empty, carry no surrounding blanks and write blanks as "+"; the keys in
// capitals must hold no lower-case letters.
struct QueryRules {
  std::vector<std::string_view> allowed;
  std::vector<std::string_view> capitals;
};

std::expected<std::map<std::string, std::string, std::less<>>, HttpResponse> readQuery(
    const HttpRequest& r, const QueryRules& rules) {
  std::map<std::string, std::string, std::less<>> out;
  if (r.rawQuery.find("%20") != std::string::npos) {
    return std::unexpected(invalid("query", "writes a blank as %20; query values write blanks as +"));
  }
  std::string previous;
  for (const auto& p : r.query) {
    if (std::find(rules.allowed.begin(), rules.allowed.end(), p.key) == rules.allowed.end()) {
      return std::unexpected(invalid(p.key, "is not a parameter of this endpoint"));
    }
    if (out.contains(p.key)) return std::unexpected(invalid(p.key, "is given more than once"));
    if (!previous.empty() && p.key < previous) {
      return std::unexpected(
          invalid(p.key, fmt::format("is sent after \"{}\"; query keys go in alphabetical order", previous)));
    }
    if (p.value.empty()) return std::unexpected(invalid(p.key, "is empty; empty filters are left out"));
    if (base::TrimSpace(p.value) != p.value)
      return std::unexpected(invalid(p.key, "has blanks around its value"));
    const bool capitals =
        std::find(rules.capitals.begin(), rules.capitals.end(), p.key) != rules.capitals.end();
    if (capitals && base::ToUpperASCII(p.value) != p.value) {
      return std::unexpected(invalid(p.key, "must be written in capitals"));
    }
    previous = p.key;
    out.emplace(p.key, p.value);
  }
  return out;
}

// A decimal integer without sign or leading zeros, within [min, max].
std::optional<int64_t> readCount(std::string_view text, int64_t min, int64_t max) {
  if (text.empty() || text.size() > 9 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return std::nullopt;
  return v;
}

bool allDigits(std::string_view text, size_t maxLength) {
  return !text.empty() && text.size() <= maxLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool containsFold(std::string_view haystack, std::string_view needle) {
  return base::ToLowerASCII(haystack).find(base::ToLowerASCII(needle)) != std::string::npos;
}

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

std::string randomText(size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  auto bytes = base::RandomBytes(n);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char b =
        bytes ? static_cast<unsigned char>((*bytes)[i]) : static_cast<unsigned char>(i * 37);
    out += kAlphabet[b % kAlphabet.size()];
  }
  return out;
}

std::string newUUID() {
  auto bytes = base::RandomBytes(16);
  std::string b = bytes ? *bytes : std::string(16, '\x5a');
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = base::HexLower(b);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

// The client keeps only the first 320 points of a replay and of a flight
// track; a flown path is thinned to that many, so that what reaches the map
// still ends where the flight is (the approach and the landing), not a
// fifth short of it.
constexpr size_t kPathPointsKept = 320;

// Every n-th element so that at most limit remain, the last one kept.
template <typename T>
std::vector<T> thinOut(const std::vector<T>& in, size_t limit) {
  if (in.size() <= limit || limit < 2) return in;
  std::vector<T> out;
  out.reserve(limit);
  for (size_t i = 0; i < limit; ++i) out.push_back(in[i * (in.size() - 1) / (limit - 1)]);
  return out;
}

// SimBrief ids and aliases as the account stores them (the look-up takes
// any pilot id or user name).
std::optional<std::string> simbriefIDProblem(std::string_view id) {
  if (id.size() > 80) return "may hold at most 80 characters";
  if (base::TrimSpace(id) != id) return "has blanks around it";
  if (id.size() > 7 && allDigits(id, 80)) return "numeric SimBrief pilot ids have at most seven digits";
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return "may only hold letters, digits, dots, underscores and hyphens";
    }
  }
  return std::nullopt;
}

std::string liveMapSession(std::string_view uuid) { return "nvacars:" + std::string(uuid); }

bool validMapSessionText(std::string_view s) {
  return !s.empty() && s.size() <= 96 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '_' || c == '-';
  });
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
  // The release offer as the options gave it; it built once, so it builds again.
  (void)buildReleaseLocked(options_.release);
}

base::Status Service::buildReleaseLocked(const ReleaseOptions& release) {
  ReleaseInfo info;
  info.version = release.version;
  std::string safe;
  for (char c : release.version) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') safe += c;
  }
  info.packageName = safe.empty() ? "TAVIKTracker-update.zip" : "TAVIKTracker-" + safe + ".zip";
  if (!release.packageFile.empty()) {
    std::ifstream in(release.packageFile, std::ios::binary);
    if (!in) return base::Failf("read release package {}: cannot open it", release.packageFile);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return base::Failf("read release package {}: read failed", release.packageFile);
    info.packageBytes = bytes.str();
  } else {
    const PackageEntries entries =
        release.packageEntries.empty() ? DefaultReleaseEntries(release.version) : release.packageEntries;
    auto zip = BuildZip(entries);
    if (!zip) return base::FailWrap("build release package", zip.error());
    info.packageBytes = std::move(*zip);
  }
  info.sha256 = base::SHA256Hex(info.packageBytes);
  info.sizeBytes = static_cast<int64_t>(info.packageBytes.size());
  releaseOptions_ = release;
  release_ = std::move(info);
  releasePublishedAt_ = base::Time::FromUnix(clock_.Now().Unix() - clock_.Now().Unix() % 86400 - 86400);
  return base::Ok();
}

base::Status Service::SetRelease(ReleaseOptions release) {
  std::lock_guard lock(mu_);
  return buildReleaseLocked(release);
}

ReleaseInfo Service::Release() const {
  std::lock_guard lock(mu_);
  return release_;
}

std::string Service::newTokenLocked(bool remembered) {
  auto bytes = base::RandomBytes(32);
  std::string token = bytes ? base::HexLower(*bytes) : randomText(64);
  const auto lifetime = remembered ? options_.rememberedTokenLifetime : options_.tokenLifetime;
  tokens_[token] = Token{clock_.Now().Add(lifetime), remembered};
  return token;
}

std::string Service::IssueToken() {
  std::lock_guard lock(mu_);
  return newTokenLocked(false);
}

void Service::RevokeTokens() {
  std::lock_guard lock(mu_);
  tokens_.clear();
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
    if (s == "." || s == "..") return messageAnswer(400, "The request path holds a \".\" or \"..\" segment.");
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
    if (allowed.empty()) return messageAnswer(404, "Not found.");
    HttpResponse r =
        messageAnswer(405, fmt::format("The {} method is not supported for this route.", request.method));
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
      HttpResponse r = messageAnswer(401, "Unauthenticated.");
      r.headers.Set("WWW-Authenticate", "Bearer realm=\"Marvessa VA\"");
      return r;
    }
  }
  const bool image = route->handler == &Service::mapTile || route->handler == &Service::avatar;
  const bool zip = route->handler == &Service::package;
  if (!image && !zip && !accepts(request, "application/json")) {
    return messageAnswer(406, "This endpoint answers application/json only.");
  }
  return (this->*(route->handler))(call);
}

// ---- Sign-in and the pilot ----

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
  const std::string& login = (*body)["email"].get_ref<const std::string&>();
  const std::string& password = (*body)["password"].get_ref<const std::string&>();
  const bool remember = (*body)["remember_me"].get<bool>();
  const PilotAccount& a = options_.pilot;
  const bool known = base::EqualFoldASCII(login, a.email) || base::EqualFoldASCII(login, a.login);
  if (!known || !base::ConstantTimeEqual(password, a.password)) {
    return messageAnswer(401, "These credentials do not match our records.");
  }
  std::lock_guard lock(mu_);
  const std::string token = newTokenLocked(remember);
  Value v = Value::object();
  v["token"] = token;
  v["expires_at"] = tokens_[token].expiresAt.UTC().FormatRFC3339();
  v["pilot"] = records::Pilot(data_, pilotViewLocked(call));
  v["remembered"] = remember;
  return jsonAnswer(200, v);
}

HttpResponse Service::logout(const Call& call) {
  auto body = readBody(call.request, input::kEmptyBody);
  if (!body) return body.error();
  const std::string header = call.request.headers.Value("Authorization");
  std::lock_guard lock(mu_);
  tokens_.erase(header.substr(std::min<size_t>(7, header.size())));
  return messageAnswer(200, "Signed out.");
}

HttpResponse Service::dashboard(const Call& call) {
  std::lock_guard lock(mu_);
  int64_t activeSessions = 0;
  for (const auto& s : sessions_) activeSessions += s.status == "active" ? 1 : 0;
  int64_t flying = 0;
  int64_t positioned = 0;
  for (const auto& t : data_.Traffic) {
    if (t.WithoutPosition) continue;
    ++positioned;
    const std::string phase = TrafficPositionAt(data_, t, call.now).Phase;
    if (phase != "taxi_out" && phase != "taxi_in" && phase != "block_in") ++flying;
  }
  Value stats = Value::object();
  stats["acars_online"] = static_cast<int64_t>(data_.Traffic.size()) + activeSessions + 1;
  stats["currently_flying"] = flying + activeSessions;
  stats["active_sessions"] = static_cast<int64_t>(data_.Traffic.size()) + activeSessions;
  stats["live_flights"] = positioned + activeSessions;

  // The month's statistics from the logbook.
  const std::string month = call.now.UTC().FormatRFC3339().substr(0, 7);
  int64_t flights = 0, minutes = 0, landings = 0;
  double distance = 0, landingSum = 0;
  for (const auto& e : data_.Logbook) {
    if (e.State == "cancelled" || e.State == "rejected") continue;
    if (e.SubmittedAt.UTC().FormatRFC3339().substr(0, 7) != month) continue;
    ++flights;
    minutes += e.FlightTimeMinutes;
    distance += e.DistanceNM;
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
  rank["hours_remaining"] =
      std::max(0.0, std::round((500.0 - static_cast<double>(flightTimeMinutes_) / 60) * 10) / 10);

  Value v = Value::object();
  v["pilot"] = records::Pilot(data_, pilotViewLocked(call));
  v["stats"] = std::move(stats);
  const Bid* next = data_.Bids.empty() ? nullptr : &data_.Bids.front();
  const Schedule* nextSchedule = next != nullptr ? findScheduleLocked(next->FlightID) : nullptr;
  v["next_flight"] =
      nextSchedule != nullptr ? records::FlightOption(data_, *nextSchedule, next) : Value(nullptr);
  v["monthly_stats"] = std::move(monthly);
  v["rank_progress"] = std::move(rank);
  v["server_time"] = call.now.UTC().FormatRFC3339();
  return jsonAnswer(200, v);
}

// ---- Schedules, bids and aircraft ----

const Schedule* Service::findScheduleLocked(std::string_view id) const {
  for (const Schedule& s : data_.Schedules) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

const Aircraft* Service::findAircraftLocked(std::string_view id) const {
  for (const Aircraft& a : data_.Fleet) {
    if (a.ID == id) return &a;
  }
  return nullptr;
}

Bid* Service::findBidLocked(std::string_view id) {
  for (Bid& b : data_.Bids) {
    if (b.ID == id) return &b;
  }
  return nullptr;
}

Value Service::flightListLocked(const std::vector<const Schedule*>& schedules) const {
  Value list = Value::array();
  for (const Schedule* s : schedules) list.push_back(records::FlightOption(data_, *s, nullptr));
  return list;
}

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
  for (const Schedule& s : data_.Schedules) {
    if (s.Departure == currentAirport_ && from.size() < 50) from.push_back(&s);
  }
  Value v = Value::object();
  v["flights"] = flightListLocked(from);
  return jsonAnswer(200, v);
}

HttpResponse Service::searchFlights(const Call& call) {
  auto query = readQuery(call.request, {{"aircraft", "arrival", "departure", "distance", "duration", "page",
                                         "per_page", "query", "route_type", "sort", "source"},
                                        {"arrival", "departure"}});
  if (!query) return query.error();
  auto& q = *query;
  auto value = [&](std::string_view key) -> std::string {
    auto it = q.find(key);
    return it == q.end() ? "" : it->second;
  };
  if (!q.contains("page")) return invalid("page", "is required");
  if (!q.contains("per_page")) return invalid("per_page", "is required");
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

  std::lock_guard lock(mu_);
  std::vector<const Schedule*> matches;
  for (const Schedule& s : data_.Schedules) {
    const AircraftType* type = data_.FindType(s.TypeICAO);
    if (!departure.empty() && !s.Departure.starts_with(departure)) continue;
    if (!arrival.empty() && !s.Arrival.starts_with(arrival)) continue;
    if (!aircraft.empty() && !containsFold(s.TypeICAO, aircraft) &&
        !(type != nullptr &&
          (containsFold(type->Name, aircraft) || containsFold(type->Subfleet, aircraft)))) {
      continue;
    }
    if (!source.empty() && s.Source != source) continue;
    const bool direct = s.Route == "DCT";
    if ((routeType == "direct" && !direct) || (routeType == "routed" && direct)) continue;
    if (!duration.empty()) {
      const char* bucket = s.FlightTimeMinutes <= 180   ? "short"
                           : s.FlightTimeMinutes <= 360 ? "medium"
                                                        : "long";
      if (duration != bucket) continue;
    }
    if (!distance.empty()) {
      const char* bucket = s.DistanceNM <= 1000 ? "short" : s.DistanceNM <= 3000 ? "medium" : "long";
      if (distance != bucket) continue;
    }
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
  const size_t first = std::min(total, static_cast<size_t>((*page - 1) * *perPage));
  const size_t last = std::min(total, first + static_cast<size_t>(*perPage));
  Value v = Value::object();
  v["flights"] = flightListLocked({matches.begin() + static_cast<std::ptrdiff_t>(first),
                                   matches.begin() + static_cast<std::ptrdiff_t>(last)});
  v["total"] = static_cast<int64_t>(total);
  v["page"] = *page;
  v["per_page"] = *perPage;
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

HttpResponse Service::createBid(const Call& call) {
  auto body = readBody(call.request, input::kFlightIDBody);
  if (!body) return body.error();
  const std::string& id = (*body)["flight_id"].get_ref<const std::string&>();
  if (!allDigits(id, 20)) return invalid("flight_id", "must be a numeric scheduled flight id");
  std::lock_guard lock(mu_);
  const Schedule* s = findScheduleLocked(id);
  if (s == nullptr) return messageAnswer(404, "That scheduled flight does not exist.");
  for (const Bid& b : data_.Bids) {
    if (b.FlightID == id) return messageAnswer(409, fmt::format("{} is already in your bids.", s->Callsign));
  }
  Bid bid{std::to_string(nextBidID_++), id, "", ""};
  data_.Bids.push_back(bid);
  Value v = Value::object();
  v["created"] = true;
  v["bid_id"] = bid.ID;
  v["flight_id"] = id;
  v["message"] = fmt::format("{} {} to {} added to your bids.", s->Callsign, s->Departure, s->Arrival);
  return jsonAnswer(201, v);
}

HttpResponse Service::saveBidAircraft(const Call& call) {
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
  if (s == nullptr) {
    if (const Bid* bid = findBidLocked(call.segments[1]); bid != nullptr) s = findScheduleLocked(bid->FlightID);
  }
  if (s == nullptr) return messageAnswer(404, "That scheduled flight does not exist.");
  // The aircraft of the flight's subfleet parked at its departure.
  Value list = Value::array();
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
    if (!number.empty() && f.FlightNumber != number && f.Callsign != number) continue;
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
  s.TypeICAO = data_.FindType(live->AircraftType) != nullptr ? live->AircraftType
               : live->DistanceNM > 1800                     ? "A359"
                                                             : "A20N";
  s.Route = "DCT";
  s.FlightTimeMinutes = live->DurationMinutes;
  s.DistanceNM = live->DistanceNM;
  s.Source = "simvector";
  data_.Schedules.push_back(s);
  data_.Bids.push_back({std::to_string(nextBidID_++), s.ID, "", ""});
  bookedLiveFlights_[id] = s.ID;
  v["message"] =
      fmt::format("{} {} to {} added to My Flights.", live->Callsign, live->Departure, live->Arrival);
  v["flight_id"] = s.ID;
  return jsonAnswer(201, v);
}

// ---- Logbook, weather, radio, SimBrief, runways, presence, controllers ----

HttpResponse Service::logbook(const Call& call) {
  auto query = readQuery(call.request, {{"page", "per_page", "q", "state"}, {}});
  if (!query) return query.error();
  auto value = [&](std::string_view key) -> std::string {
    auto it = query->find(key);
    return it == query->end() ? "" : it->second;
  };
  if (!query->contains("page")) return invalid("page", "is required");
  if (!query->contains("per_page")) return invalid("per_page", "is required");
  const auto page = readCount(value("page"), 1, 100000);
  if (!page) return invalid("page", "must be a whole number of at least 1");
  const auto perPage = readCount(value("per_page"), 10, 100);
  if (!perPage) return invalid("per_page", "must be a whole number from 10 to 100");
  // "all" is the page's default view: every state.
  std::string state = value("state");
  if (state == "all") state.clear();
  const std::vector<std::string_view> states = {"accepted", "pending", "rejected", "cancelled"};
  if (!state.empty() && std::find(states.begin(), states.end(), state) == states.end()) {
    return invalid("state", "must be all, accepted, pending, rejected or cancelled");
  }
  const std::string text = value("q");

  std::lock_guard lock(mu_);
  std::vector<const LogbookEntry*> matches;
  Value stats = Value::object();
  int64_t accepted = 0, pending = 0, rejected = 0, cancelled = 0;
  for (const LogbookEntry& e : data_.Logbook) {
    accepted += e.State == "accepted";
    pending += e.State == "pending";
    rejected += e.State == "rejected";
    cancelled += e.State == "cancelled";
    if (!state.empty() && e.State != state) continue;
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
  const bool wellFormed = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
  if (!wellFormed) return invalid("pirep", "is not a PIREP id");
  std::lock_guard lock(mu_);
  for (const LogbookEntry& e : data_.Logbook) {
    if (e.ID != id) continue;
    Value points = Value::array();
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

HttpResponse Service::weather(const Call& call) {
  auto query = readQuery(call.request, {{"alternate", "arrival", "departure"}, {}});
  if (!query) return query.error();
  if (query->empty()) return invalid("departure", "at least one airport is required");
  for (const auto& [key, code] : *query) {
    const bool ok = code.size() >= 3 && code.size() <= 8 && std::all_of(code.begin(), code.end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c));
                    });
    if (!ok) return invalid(key, "must be an airport code of 3 to 8 letters and digits");
  }
  auto code = [&](std::string_view key) -> std::string {
    auto it = query->find(key);
    return it == query->end() ? "" : base::ToUpperASCII(it->second);
  };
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
  v["listeners"] = static_cast<int64_t>(12 + StableHash("radio", static_cast<uint64_t>(slot)) % 30);
  v["is_live"] = false;
  v["dj"] = "";
  v["error"] = "";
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
  const std::string& id = (*body)["simbrief_pilot_id"].get_ref<const std::string&>();
  if (auto problem = simbriefIDProblem(id)) return invalid("simbrief_pilot_id", *problem);
  std::lock_guard lock(mu_);
  simbriefPilotID_ = id;
  Value v = Value::object();
  v["simbrief_pilot_id"] = simbriefPilotID_;
  return jsonAnswer(200, v);
}

HttpResponse Service::simbrief(const Call& call) {
  auto query = readQuery(call.request, {{"pilot_id"}, {}});
  if (!query) return query.error();
  auto it = query->find("pilot_id");
  if (it == query->end()) return invalid("pilot_id", "is required");
  const std::string& id = it->second;
  if (base::TrimSpace(id).empty()) return invalid("pilot_id", "is required");
  std::lock_guard lock(mu_);
  const bool known = base::EqualFoldASCII(id, options_.simbriefPilotID) ||
                     (!simbriefPilotID_.empty() && base::EqualFoldASCII(id, simbriefPilotID_));
  if (!known) {
    return jsonAnswer(200, records::SimBriefUnavailable(
                               fmt::format("No SimBrief OFP was found for pilot ID or alias {}.", id)));
  }
  // The plan is for the pilot's next bid, else the first flight from the hub.
  const Schedule* s = nullptr;
  if (!data_.Bids.empty()) s = findScheduleLocked(data_.Bids.front().FlightID);
  if (s == nullptr) s = &data_.Schedules.front();
  return jsonAnswer(200, records::SimBriefPlan(data_, *s, id, call.now));
}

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

HttpResponse Service::presence(const Call& call) {
  auto body = readBody(call.request, input::kPresenceReport);
  if (!body) return body.error();
  std::lock_guard lock(mu_);
  presence_.push_back(base::json::Dump(*body));
  HttpResponse r;
  r.status = 204;
  return r;
}

HttpResponse Service::controllers(const Call& call) {
  auto query =
      readQuery(call.request, {{"arrival", "departure", "latitude", "longitude"}, {"arrival", "departure"}});
  if (!query) return query.error();
  const bool hasLat = query->contains("latitude");
  const bool hasLon = query->contains("longitude");
  if (hasLat != hasLon)
    return invalid(hasLat ? "longitude" : "latitude", "latitude and longitude come together");
  std::optional<geo::LatLon> position;
  if (hasLat) {
    // Positions travel with exactly five decimals.
    auto parse = [](const std::string& text, double limit) -> std::optional<double> {
      const size_t dot = text.find('.');
      if (dot == std::string::npos || text.size() - dot - 1 != 5) return std::nullopt;
      size_t used = 0;
      double v = 0;
      try {
        v = std::stod(text, &used);
      } catch (...) {
        return std::nullopt;
      }
      if (used != text.size() || !std::isfinite(v) || std::fabs(v) > limit) return std::nullopt;
      return v;
    };
    const auto lat = parse(query->at("latitude"), 90);
    if (!lat) return invalid("latitude", "must be degrees from -90 to 90 with five decimals");
    const auto lon = parse(query->at("longitude"), 180);
    if (!lon) return invalid("longitude", "must be degrees from -180 to 180 with five decimals");
    if (*lat == 0 && *lon == 0) return invalid("latitude", "0, 0 is not a position");
    position = geo::LatLon{*lat, *lon};
  }
  for (const char* key : {"departure", "arrival"}) {
    if (auto it = query->find(key); it != query->end() && !input::AirportCode(it->second)) {
      return invalid(key, "must be a 4-character ICAO code");
    }
  }
  const std::string departure = query->contains("departure") ? query->at("departure") : "";
  const std::string arrival = query->contains("arrival") ? query->at("arrival") : "";

  std::lock_guard lock(mu_);
  struct Entry {
    const Controller* c;
    std::optional<double> distance;
    bool atAirport;
  };
  std::vector<Entry> entries;
  for (const Controller& c : data_.Controllers) {
    Entry e{&c, std::nullopt, false};
    if (position) e.distance = geo::DistanceNM(*position, {c.Latitude, c.Longitude});
    e.atAirport = (!departure.empty() && c.Callsign.starts_with(departure + "_")) ||
                  (!arrival.empty() && c.Callsign.starts_with(arrival + "_"));
    entries.push_back(e);
  }
  // The flight's own airports first, then the nearest.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.atAirport != b.atAirport) return a.atAirport;
    if (a.distance && b.distance) return *a.distance < *b.distance;
    return false;
  });
  Value list = Value::array();
  for (const Entry& e : entries) list.push_back(records::Controller(*e.c, e.distance));
  Value v = Value::object();
  v["available"] = true;
  v["source"] = "VATSIM data feed";
  v["updated_at"] = base::Time::FromUnix(call.now.Unix() - call.now.Unix() % 15).UTC().FormatRFC3339();
  v["controllers"] = std::move(list);
  v["note"] = fmt::format("{} controller positions online.", entries.size());
  return jsonAnswer(200, v);
}

HttpResponse Service::mapCapabilities(const Call& call) {
  auto query = readQuery(call.request, {});
  if (!query) return query.error();
  Value v = Value::object();
  v["enabled"] = true;
  v["provider"] = "Marvessa VA test tiles";
  v["language"] = "en";
  v["styles"] = Value::array({"streets", "labels", "imagery"});
  return jsonAnswer(200, v);
}

HttpResponse Service::mapTile(const Call& call) {
  if (!accepts(call.request, "image/png")) return messageAnswer(406, "Tiles are served as image/png.");
  const std::string& layer = call.segments[2];
  const auto z = readCount(call.segments[3], 0, 30);
  const auto x = readCount(call.segments[4], 0, int64_t{1} << 30);
  const auto y = readCount(call.segments[5], 0, int64_t{1} << 30);
  if (!z || !x || !y || !ValidTile(layer, static_cast<int>(*z), static_cast<int>(*x), static_cast<int>(*y))) {
    return messageAnswer(404, "No such map tile.");
  }
  HttpResponse r;
  r.status = 200;
  r.body = DrawTile(layer, static_cast<int>(*z), static_cast<int>(*x), static_cast<int>(*y));
  r.contentType = "image/png";
  r.headers.Set("Cache-Control", "public, max-age=86400");
  return r;
}

// ---- Flight sessions ----

SessionRecord* Service::findSessionLocked(std::string_view uuid) {
  for (SessionRecord& s : sessions_) {
    if (s.uuid == uuid) return &s;
  }
  return nullptr;
}

HttpResponse Service::startSession(const Call& call) {
  auto body = readBody(call.request, input::kStartSessionRequest);
  if (!body) return body.error();
  const Value& f = (*body)["flight"];
  auto text = [&](const char* key) { return f[key].get<std::string>(); };
  const std::string source = text("source");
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
    if (schedule->Departure != info.departure || schedule->Arrival != info.arrival) {
      return invalid("flight.departure", fmt::format("{} flies {} to {}", schedule->Callsign,
                                                     schedule->Departure, schedule->Arrival));
    }
    info.scheduleID = schedule->ID;
    info.bidID = text("bid_id");
    if (!info.bidID.empty()) {
      const Bid* bid = findBidLocked(info.bidID);
      if (bid == nullptr || bid->FlightID != schedule->ID) {
        return invalid("flight.bid_id", "is not your bid on this flight");
      }
    }
  }
  const Airport* dep = data_.FindAirport(info.departure);
  const Airport* arr = data_.FindAirport(info.arrival);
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
  record.flightJSON = base::json::Dump(f);
  record.createdAt = call.now.UTC();
  const std::string typeICAO = aircraft != nullptr ? aircraft->TypeICAO : schedule->TypeICAO;
  const AircraftType* type = data_.FindType(typeICAO);
  Value v = Value::object();
  v["uuid"] = record.uuid;
  v["status"] = record.status;
  v["pirep_id"] = record.pirepID;
  v["fare_snapshot"] = type != nullptr ? records::FareSnapshot(data_, schedule, *type) : Value::object();
  v["created_at"] = record.createdAt.FormatRFC3339();
  sessionInfo_[record.uuid] = std::move(info);
  sessions_.push_back(std::move(record));
  return jsonAnswer(201, v);
}

namespace {

// Uploads are taken while a session is open and until its report is filed.
std::optional<HttpResponse> refuseClosed(const SessionRecord* s) {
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

HttpResponse Service::sessionTelemetry(const Call& call) {
  auto body = readBody(call.request, input::kTelemetryUpload);
  if (!body) return body.error();
  std::lock_guard lock(mu_);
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
  s->summaryJSON = base::json::Dump((*body)["summary"]);
  ++s->finishCount;
  s->status = "finished";
  Value v = Value::object();
  v["status"] = s->status;
  v["pirep_id"] = s->pirepID;
  return jsonAnswer(200, v);
}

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
  if (!s->summaryJSON) return messageAnswer(422, "Finish the flight before filing its PIREP.");
  const SessionInfo& info = sessionInfo_[s->uuid];

  // The report joins the logbook, waiting for review.
  auto summary = base::json::Parse(*s->summaryJSON);
  const Value sum = summary ? std::move(*summary) : Value::object();
  const int64_t flightSeconds = sum.value("flight_seconds", int64_t{0});
  LogbookEntry e;
  e.ID = s->pirepID;
  e.Ident = info.callsign;
  const Schedule* schedule = findScheduleLocked(info.scheduleID);
  e.FlightNumber = schedule != nullptr ? schedule->FlightNumber : info.callsign;
  e.Departure = info.departure;
  e.Arrival = info.arrival;
  const Aircraft* aircraft = findAircraftLocked(info.aircraftID);
  e.AircraftRegistration = aircraft != nullptr ? aircraft->Registration : "";
  e.AircraftType = aircraft != nullptr ? aircraft->TypeICAO : info.aircraft;
  e.FlightTimeMinutes = flightSeconds / 60;
  e.DistanceNM = std::round(sum.value("distance_flown_nm", 0.0) * 10) / 10;
  const double landing = sum.value("landing_rate_fpm", 0.0);
  if (landing != 0) {
    e.LandingRateFPM = std::round(landing);
    const double hard = std::fabs(landing);
    e.Score = std::clamp<int64_t>(static_cast<int64_t>(100 - std::max(0.0, hard - 150) / 6), 20, 100);
  }
  e.State = "pending";
  e.SubmittedAt = call.now.UTC();
  std::vector<ReplayPoint> points;
  for (const TelemetryUpload& u : s->samples) {
    auto t = base::json::Parse(u.telemetryJSON);
    if (!t) continue;
    auto stamp = base::Time::ParseRFC3339((*t)["timestamp"].get<std::string>());
    points.push_back({(*t)["latitude"].get<double>(), (*t)["longitude"].get<double>(),
                      stamp ? static_cast<double>(stamp->Unix()) : 0.0, (*t)["altitude_ft"].get<double>(),
                      (*t)["groundspeed_kt"].get<double>()});
  }
  e.Points = thinOut(points, kPathPointsKept);
  data_.Logbook.insert(data_.Logbook.begin(), std::move(e));

  s->status = "submitted";
  s->comments = comments;
  s->submittedAt = call.now.UTC();
  filedPIREPs_.push_back(s->pirepID);
  ++totalFlights_;
  flightTimeMinutes_ += flightSeconds / 60;
  currentAirport_ = info.arrival;
  if (aircraft != nullptr) {
    for (Aircraft& a : data_.Fleet) {
      if (a.ID == aircraft->ID) a.Airport = info.arrival;
    }
  }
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
  if (s->status != "cancelled") {
    s->status = "cancelled";
    s->cancelledAt = call.now.UTC();
  }
  Value v = Value::object();
  v["status"] = "cancelled";
  return jsonAnswer(200, v);
}

// ---- Release, avatar ----

HttpResponse Service::manifest(const Call& call) {
  auto query = readQuery(call.request, {});
  if (!query) return query.error();
  std::lock_guard lock(mu_);
  const ReleaseOptions& o = releaseOptions_;
  Value v = Value::object();
  v["available"] = o.available;
  v["product_id"] = o.productID;
  v["latest_version"] = o.version;
  v["minimum_version"] = o.minimumVersion;
  v["package_url"] = o.packageURLOverride.value_or(call.origin + options_.basePath + "/update/packages/" +
                                                   release_.packageName);
  v["sha256"] = o.sha256Override.value_or(release_.sha256);
  v["size_bytes"] = o.sizeOverride.value_or(release_.sizeBytes);
  v["release_notes"] = o.releaseNotes;
  v["published_at"] = releasePublishedAt_.UTC().FormatRFC3339();
  v["message"] = o.message;
  return jsonAnswer(200, v);
}

HttpResponse Service::package(const Call& call) {
  std::lock_guard lock(mu_);
  if (call.segments[2] != release_.packageName) return messageAnswer(404, "No such release package.");
  HttpResponse r;
  r.status = 200;
  r.body = release_.packageBytes;
  r.contentType = "application/zip";
  r.headers.Set("Content-Disposition", "attachment; filename=\"" + release_.packageName + "\"");
  return r;
}

HttpResponse Service::avatar(const Call& call) {
  const std::string& name = call.segments[1];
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

// ---- The public live map ----

Value Service::liveMapLocked(base::Time now) const {
  Value flights = Value::array();
  auto flightEntry = [&](std::string session, std::string callsign, std::string aircraft,
                         std::string departure, std::string arrival, std::string phase, double lat,
                         double lon, double altitude, double speed, double heading, base::Time seen,
                         std::string pilot) {
    const Airport* dep = data_.FindAirport(departure);
    const Airport* arr = data_.FindAirport(arrival);
    Value f = Value::object();
    f["session"] = std::move(session);
    f["callsign"] = std::move(callsign);
    f["aircraft"] = std::move(aircraft);
    f["departure"] = departure;
    f["arrival"] = arrival;
    f["phase"] = std::move(phase);
    f["latitude"] = lat;
    f["longitude"] = lon;
    f["altitude_ft"] = altitude;
    f["groundspeed_kt"] = speed;
    f["heading_deg"] = heading;
    f["last_seen_at"] = seen.UTC().FormatRFC3339();
    f["source"] = "acars";
    f["tracking_client"] = "TAVIKTracker";
    f["airline_icao"] = data_.AirlineICAO;
    f["airline_name"] = data_.AirlineName;
    f["airline_logo_url"] = "";
    f["pilot"] = std::move(pilot);
    f["departure_latitude"] = dep != nullptr ? dep->Latitude : 0.0;
    f["departure_longitude"] = dep != nullptr ? dep->Longitude : 0.0;
    f["arrival_latitude"] = arr != nullptr ? arr->Latitude : 0.0;
    f["arrival_longitude"] = arr != nullptr ? arr->Longitude : 0.0;
    flights.push_back(std::move(f));
  };
  for (const SessionRecord& s : sessions_) {
    if (s.status != "active" || s.samples.empty()) continue;
    auto info = sessionInfo_.find(s.uuid);
    auto t = base::json::Parse(s.samples.back().telemetryJSON);
    if (info == sessionInfo_.end() || !t) continue;
    flightEntry(liveMapSession(s.uuid), info->second.callsign, info->second.aircraft, info->second.departure,
                info->second.arrival, s.samples.back().phase, (*t)["latitude"].get<double>(),
                (*t)["longitude"].get<double>(), (*t)["altitude_ft"].get<double>(),
                (*t)["groundspeed_kt"].get<double>(), (*t)["heading_deg"].get<double>(),
                s.samples.back().receivedAt, options_.pilot.displayName);
  }
  for (const TrafficFlight& f : data_.Traffic) {
    const TrafficPosition p = TrafficPositionAt(data_, f, now);
    if (f.WithoutPosition) {
      flightEntry(f.Session, f.Callsign, f.TypeICAO, f.Departure, f.Arrival, "armed", 0, 0, 0, 0, 0, now,
                  f.Pilot);
      continue;
    }
    flightEntry(f.Session, f.Callsign, f.TypeICAO, f.Departure, f.Arrival, p.Phase,
                std::round(p.Latitude * 1e5) / 1e5, std::round(p.Longitude * 1e5) / 1e5, p.AltitudeFeet,
                p.GroundSpeedKnots, p.HeadingDegrees, base::Time::FromUnix(now.Unix() - now.Unix() % 5),
                f.Pilot);
  }
  Value v = Value::object();
  v["generated_at"] = now.UTC().FormatRFC3339();
  v["flights"] = std::move(flights);
  return v;
}

HttpResponse Service::liveMap(const Call& call) {
  std::lock_guard lock(mu_);
  return jsonAnswer(200, liveMapLocked(call.now));
}

HttpResponse Service::liveMapTrack(const Call& call) {
  auto query = readQuery(call.request, {{"session"}, {}});
  if (!query) return query.error();
  auto it = query->find("session");
  if (it == query->end()) return invalid("session", "is required");
  const std::string& session = it->second;
  if (!validMapSessionText(session)) return invalid("session", "is not a live map session");
  std::lock_guard lock(mu_);
  Value points = Value::array();
  bool found = false;
  for (const SessionRecord& s : sessions_) {
    if (liveMapSession(s.uuid) != session) continue;
    found = true;
    std::vector<std::pair<double, double>> path;
    for (const TelemetryUpload& u : s.samples) {
      auto t = base::json::Parse(u.telemetryJSON);
      if (t) path.emplace_back((*t)["latitude"].get<double>(), (*t)["longitude"].get<double>());
    }
    for (const auto& [lat, lon] : thinOut(path, kPathPointsKept)) points.push_back(Value::array({lat, lon}));
  }
  for (const TrafficFlight& f : data_.Traffic) {
    if (f.Session != session) continue;
    found = true;
    if (f.WithoutPosition) break;
    const Airport& dep = *data_.FindAirport(f.Departure);
    const Airport& arr = *data_.FindAirport(f.Arrival);
    const TrafficPosition now = TrafficPositionAt(data_, f, call.now);
    const geo::LatLon a{dep.Latitude, dep.Longitude};
    const double total = geo::DistanceNM(a, {arr.Latitude, arr.Longitude});
    const double course = geo::InitialBearing(a, {arr.Latitude, arr.Longitude});
    const int steps = static_cast<int>(now.Progress * 60);
    for (int i = 0; i <= steps; ++i) {
      const geo::LatLon p = geo::Destination(a, course, total * now.Progress * i / std::max(steps, 1));
      points.push_back(Value::array({std::round(p.lat * 1e5) / 1e5, std::round(p.lon * 1e5) / 1e5}));
    }
  }
  if (!found) return messageAnswer(404, "No such live flight.");
  Value v = Value::object();
  v["session"] = session;
  v["points"] = std::move(points);
  return jsonAnswer(200, v);
}

// ---- What was received ----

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

std::string Service::StateJSON() const {
  std::lock_guard lock(mu_);
  auto parsedOrNull = [](const std::string& text) {
    auto v = base::json::Parse(text);
    return v ? std::move(*v) : Value(nullptr);
  };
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
  v["tokens"] = static_cast<int64_t>(tokens_.size());
  return base::json::Dump(v);
}

}  // namespace fakeairline
