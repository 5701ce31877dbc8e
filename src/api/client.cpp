// The request core of the web service client and its endpoints.

#include "api/client.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/request_parts.h"
#include "base/http_header.h"

namespace api {

using base::Context;
using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
using base::json::Value;

namespace {

// Turns each service call into one HTTP request or a short series of them, and the answer into a
// decoded record or an error. An endpoint method trims or checks its arguments, builds a path,
// query or JSON body, and passes them through doJSON to doJSONRaw. That routine attaches the
// token, installs the redirect rule, repeats GETs that fail in passing, and lets readAnswer sort
// the answer by status. Telemetry and event uploads go through sendWithRetry, which adds a retry
// loop of its own around single POSTs. SetToken or Login must have stored a token before an
// authenticated request can go out; the token is shared between threads under mu_.
constexpr std::string_view kAlreadySubmitted = "pirep has already been submitted";

template <typename T>
std::string encode(const T& record) {
  return base::json::Dump(Value(record));
}

// The comparison is exact, so the scheme must come in lower case. A scheme other than these two
// yields an empty string, which leaves the origin without a port.
std::string defaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

// Leaves out path and query, so the text of a refused redirect names only where it pointed.
std::string hostForText(const base::URL& u) { return u.Scheme + "://" + u.Host; }

// Returns an owned copy, so the result stays valid after the caller's view is gone.
std::string trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

std::string upperTrimmed(std::string_view text) { return base::ToUpperASCII(base::TrimSpace(text)); }

}  // namespace

// ---- Errors ----

const Error kNotAuthenticated = Error::Sentinel("not authenticated");

// Trims before cutting, so leading white space does not use up the 512 bytes. A 404 with a body of
// only blanks reads "Norvane ACARS API returned HTTP 404".
std::string HTTPError::Text() const {
  std::string_view body = base::TrimSpace(Body);
  if (body.empty()) return fmt::format("Norvane ACARS API returned HTTP {}", StatusCode);
  return fmt::format("Norvane ACARS API returned HTTP {}: {}", StatusCode, base::CapText(body, kMaxErrorBodyBytes));
}

// The 0 for errors without an HTTP answer matters to sendWithRetry: it is below 500, so a
// transport error there is not repeated.
int HTTPStatusCode(const Error& err) {
  const HTTPError* http = base::As<HTTPError>(err);
  return http != nullptr ? http->StatusCode : 0;
}

namespace detail {
// Sorts an answer by status alone. Anything outside 200 to 299, a 304 included, becomes an
// HTTPError that takes over the whole body.
Status readAnswer(int status, std::string body, base::json::detail::ReadFunction read, void* out) {
  if (status >= 200 && status <= 299) {
    // A caller that passes no reader ignores the body, even a malformed one. A blank body, as with
    // a 204, also counts as success and leaves out untouched, so the endpoint then returns its
    // default-built record.
    if (read != nullptr && !base::TrimSpace(body).empty()) {
      Status decoded = base::json::detail::parseAndRead(body, false, read, out);
      if (!decoded) return base::FailWrap("decode API response", decoded.error());
    }
    return Ok();
  }
  return Fail(Error::FromDetail(std::make_shared<HTTPError>(status, std::move(body))));
}
}  // namespace detail

// ---- The client ----

Result<std::unique_ptr<Client>> NewClient(std::string_view raw, bool allowHTTP, ClientOptions options) {
  std::string_view text = base::TrimSpace(raw);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  Result<base::URL> parsed = base::ParseURL(text);
  if (!parsed || parsed->Scheme.empty() || parsed->Host.empty()) return Fail("invalid API URL");
  if (parsed->Scheme != "https" && !allowHTTP) {
    return Fail("Norvane ACARS requires HTTPS; plain HTTP is allowed only in development mode");
  }
  // The host is stored in lower case because checkRedirect lowers the target's host before
  // comparing the two; both sides must use the same form.
  detail::BaseOrigin origin{parsed->Scheme, base::ToLowerASCII(parsed->Hostname()), parsed->Port()};
  // The port serves the text of a refusal only; checkRedirect does not compare it.
  if (origin.port.empty()) origin.port = defaultPort(origin.scheme);
  // Filled in here so that wait can call options_.sleep without testing it. Calling an empty
  // std::function would throw.
  if (!options.sleep) {
    options.sleep = [](const Context& ctx, std::chrono::nanoseconds d) { return ctx.SleepFor(d); };
  }
  // The constructor is private and open to this friend function, so std::make_unique could not
  // call it. The text is copied because it is still a view into raw.
  return std::unique_ptr<Client>(new Client(std::string(text), std::move(origin), allowHTTP, std::move(options)));
}

namespace {
base::HttpClientOptions httpOptions(const ClientOptions& options) {
  base::HttpClientOptions o;
  o.timeout = options.requestTimeout;
  o.connectTimeout = std::chrono::nanoseconds(0);  // the one limit above covers connecting too
  o.resolveForTesting = options.resolveForTesting;
  o.userAgent.clear();  // the requests carry no user agent of their own
  o.maxResponseBodyBytes = kMaxResponseBytes;
  o.redirects = base::RedirectPolicy::None();  // each call passes its own
  return o;
}
}  // namespace

// Members are initialised in the order the class declares them, so options_ must stay declared
// before http_. httpOptions reads the member, not the parameter, which has been moved from by
// then.
Client::Client(std::string baseURL, detail::BaseOrigin origin, bool allowHTTP, ClientOptions options)
    : baseURL_(std::move(baseURL)),
      origin_(std::move(origin)),
      allowHTTP_(allowHTTP),
      options_(std::move(options)),
      http_(httpOptions(options_)) {}

Client::~Client() = default;

void Client::SetToken(std::string_view token) {
  // Trimmed before the lock is taken, which keeps the locked part down to one move.
  std::string value = trimmed(token);
  std::lock_guard<std::mutex> lock(mu_);
  token_ = std::move(value);
}

void Client::ClearToken() {
  std::lock_guard<std::mutex> lock(mu_);
  token_.clear();
}

bool Client::HasToken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !token_.empty();
}

// Returns a copy, so the lock is released before the caller starts a request with it.
std::string Client::token() const {
  std::lock_guard<std::mutex> lock(mu_);
  return token_;
}

namespace detail {
// Judges one hop, counted from 1: hop 10 still passes and hop 11 is refused. Each refusal carries
// kRedirectRefused as its cause, which doJSONRaw looks for to give up at once instead of repeating
// a GET.
Status checkRedirect(const BaseOrigin& base, bool allowHTTP, int number, std::string_view to) {
  if (number > kMaxRedirects) {
    return Fail(Error::WithCause(fmt::format("stopped after {} redirects", kMaxRedirects), base::kRedirectRefused));
  }
  Result<base::URL> target = base::ParseURL(to);
  if (!target) return Fail(Error::WithCause("refusing a redirect to an invalid address", base::kRedirectRefused));
  // A bare host name sent on to "www." (or a path moved) is ordinary; the
  // bearer token must still never reach another host or travel in plain text.
  bool ownHost = base::HostWithin(base::ToLowerASCII(target->Hostname()), base.host);
  // Applies to the target's scheme, not the base's: a client made for https refuses a hop down to
  // http unless allowHTTP is set.
  bool plainAllowed = target->Scheme == "https" || allowHTTP;
  if (!ownHost || !plainAllowed) {
    return Fail(Error::WithCause(fmt::format("refusing a redirect to {}: only {}://{} is followed",
                                             hostForText(*target), base.scheme, base.host + ":" + base.port),
                                 base::kRedirectRefused));
  }
  return Ok();
}
}  // namespace detail

// The header value is captured by value, so all hops of one attempt carry the same token even if
// another thread changes it meanwhile. Login passes none, and its hops then get no Authorization
// header here. The check also captures this, so the policy must not outlive the client.
base::RedirectPolicy Client::redirectPolicy(std::optional<std::string> authorization) const {
  // The HTTP client's own count is set one higher so that this check sees
  // the hop past the limit and refuses it with an error that is not retried.
  return base::RedirectPolicy::Check(
      [this, authorization = std::move(authorization)](const base::RedirectHop& hop,
                                                       base::HttpHeaders& headers) -> Result<base::RedirectDecision> {
        // A refusal leaves the check here, before the token is put on the headers for the next
        // hop.
        TAVIK_RETURN_IF_ERROR(detail::checkRedirect(origin_, allowHTTP_, hop.number, hop.to));
        // The HTTP client drops credentials when the origin changes; a host
        // of the airline's own gets the token back.
        if (authorization) headers.Set("Authorization", *authorization);
        return base::RedirectDecision::kFollow;
      },
      kMaxRedirects + 1);
}

// The pause grows with the attempt: at the default 250 ms unit it is 250 ms after the first and
// 500 ms after the second, so three attempts wait 750 ms in all.
Status Client::wait(const Context& ctx, int attempt) const {
  Status slept = options_.sleep(ctx, options_.retryDelay * attempt);
  // Asked after the sleep and ahead of its result, so a Context that ended is reported with its
  // own error even when a replaced sleep function returned Ok.
  if (auto err = ctx.Err()) return Fail(*err);
  return slept;
}

// Runs up to three attempts for a GET and one for other methods. Each pass checks the Context,
// reads the token, sends, and then either returns or waits. out is written only through read, and
// read is called only for a 2xx answer with a non-blank body.
Status Client::doJSONRaw(const Context& ctx, std::string_view method, std::string_view path,
                         const std::optional<std::string>& body, ReadFunction read, void* out,
                         bool authenticated) const {
  // A POST, PUT or DELETE may have taken effect although its answer was lost, so repeating it here
  // could carry it out twice. sendWithRetry decides on repeats for the uploads itself.
  const int attempts = method == "GET" ? 3 : 1;

  base::HttpClientRequest request;
  request.method = std::string(method);
  request.url = baseURL_ + std::string(path);
  request.headers.Add("Accept", "application/json");
  if (body) {
    request.headers.Add("Content-Type", "application/json");
    request.body = *body;
  }
  base::HttpCallOptions call;

  std::optional<Error> last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Keeps an already cancelled or expired Context from sending anything, on the first attempt as
    // well.
    if (auto err = ctx.Err()) return Fail(*err);
    std::optional<std::string> authorization;
    if (authenticated) {
      // Read afresh for every attempt: a sign-out on another thread wins.
      std::string current = token();
      if (current.empty()) return Fail(kNotAuthenticated);
      // A line break inside the token would end the header and start another, so the call fails
      // before the header is built.
      if (!base::ValidHeaderValue(current)) return Fail(std::string(detail::kUnsendableToken));
      authorization = "Bearer " + current;
      // The request object is reused by all attempts, so the header is set anew with the token
      // just read rather than added a second time.
      request.headers.Set("Authorization", *authorization);
    }
    // Rebuilt for each attempt because it holds that attempt's token.
    call.redirects = redirectPolicy(authorization);

    Result<base::HttpClientResponse> response = http_.Do(ctx, request, call);
    if (!response) {
      const Error& err = response.error();
      // Tested before the retry decision, so an oversized answer to a GET is not fetched again.
      // The shift turns bytes into MiB: 16777216 >> 20 is 16.
      if (base::As<base::BodyTooLargeError>(err) != nullptr) {
        return Fail(fmt::format("Norvane ACARS API response exceeded {} MiB limit", kMaxResponseBytes >> 20));
      }
      // Decides whether a transport failure ends the call. Besides the last attempt and methods
      // other than GET, an ended Context, an invalid request and a refused redirect stop it, as
      // another try would meet the same result.
      bool final = method != "GET" || attempt == attempts || ctx.Done() || base::Is(err, base::kHttpRequestInvalid) ||
                   base::Is(err, base::kRedirectRefused);
      if (final) return Fail(err);
      last = err;
      // When the Context ends during the pause, its error is returned in place of the transport
      // error that led to the pause.
      TAVIK_RETURN_IF_ERROR(wait(ctx, attempt));
      continue;
    }

    int status = response->status;
    Status answered = detail::readAnswer(status, std::move(response->body), read, out);
    // Only the three gateway and availability statuses are repeated. A 500 or a 404 is returned at
    // once, and so is a 200 whose body does not decode.
    bool retry = !answered && method == "GET" && attempt < attempts &&
                 (status == 502 || status == 503 || status == 504);
    if (!retry) return answered;
    last = answered.error();
    TAVIK_RETURN_IF_ERROR(wait(ctx, attempt));
  }
  return Fail(*last);
}

// Sends the same encoded text on every attempt, so the service can receive an identical upload
// more than once when it answered 5xx after storing it.
Status Client::sendWithRetry(const Context& ctx, std::string_view path, const std::string& body) const {
  const std::optional<std::string> payload(body);
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    // doJSON tries a POST once, so the two retry loops do not multiply: at most three requests go
    // out.
    Status sent = doJSON(ctx, "POST", path, payload, nullptr);
    if (sent) return Ok();
    // Only a server-side failure may pass with time; a refusal will not.
    if (HTTPStatusCode(sent.error()) < 500 || attempt == kAttempts) return sent;
    TAVIK_RETURN_IF_ERROR(wait(ctx, attempt));
  }
}

// ---- Sign-in ----

Result<LoginResponse> Client::Login(const Context& ctx, std::string_view email, std::string_view password,
                                    bool rememberMe) {
  LoginRequest request{std::string(email), std::string(password), rememberMe};
  LoginResponse response;
  // The final false turns authentication off, so sign-in works without a token and does not send
  // the one still held.
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "POST", "/auth/login", encode(request), &response, false));
  std::string received = trimmed(response.Token);
  if (received.empty()) return Fail("login succeeded without a token");
  // Kept and handed back trimmed, so the remembered copy equals the live one;
  // one that could start a header of its own is never taken.
  if (!base::ValidHeaderValue(received)) return Fail("login returned a token that holds CR, LF or NUL");
  {
    // The lock covers just the assignment, after the exchange and both token checks, so other
    // threads are not held up by a slow sign-in.
    std::lock_guard<std::mutex> lock(mu_);
    token_ = received;
  }
  response.Token = std::move(received);
  return response;
}

// The token is cleared after the request because the request itself needs it. The result is kept
// aside so that a failed sign-out is still reported although the token is gone here.
Status Client::Logout(const Context& ctx) {
  if (!HasToken()) return Ok();
  Status result = doJSON(ctx, "POST", "/auth/logout", std::string("{}"), nullptr);
  ClearToken();
  return result;
}

// ---- Schedules, bids, charters, live flights ----

Result<std::vector<FlightOption>> Client::ListFlights(const Context& ctx) {
  FlightListResponse out;
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "GET", "/flights", std::nullopt, &out));
  // A member of a local is not moved on return by itself; without std::move the whole list would
  // be copied.
  return std::move(out.Flights);
}

// Only the departure and arrival codes are put in upper case; the other filters keep the case they
// were given.
Result<FlightSearchResponse> Client::SearchFlights(const Context& ctx, const FlightSearchRequest& request) {
  detail::Query q;
  q.set("query", trimmed(request.Query));
  q.set("departure", upperTrimmed(request.Departure));
  q.set("arrival", upperTrimmed(request.Arrival));
  q.set("aircraft", trimmed(request.Aircraft));
  q.set("source", trimmed(request.Source));
  q.set("route_type", trimmed(request.RouteType));
  q.set("duration", trimmed(request.Duration));
  q.set("distance", trimmed(request.Distance));
  q.set("sort", trimmed(request.Sort));
  int64_t page = request.Page < 1 ? 1 : request.Page;
  // Zero or a negative size falls back to 50 and large ones stop at 100: 0 becomes 50, 30 stays,
  // 250 becomes 100.
  int64_t perPage = request.PerPage < 1 ? 50 : (request.PerPage > 100 ? 100 : request.PerPage);
  q.setAlways("page", std::to_string(page));
  q.setAlways("per_page", std::to_string(perPage));
  FlightSearchResponse out;
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "GET", "/flights/search?" + q.encode(), std::nullopt, &out));
  return out;
}

// Unlike SearchFlights, every filter is put in upper case here, so a flight number typed as "ab12"
// is sent as "AB12".
Result<LiveFlightSearchResponse> Client::SearchLiveFlights(const Context& ctx,
                                                           const LiveFlightSearchRequest& request) {
  detail::Query q;
  q.set("departure", upperTrimmed(request.Departure));
  q.set("arrival", upperTrimmed(request.Arrival));
  q.set("airline", upperTrimmed(request.Airline));
  q.set("flight_number", upperTrimmed(request.FlightNumber));
  q.set("aircraft", upperTrimmed(request.Aircraft));
  LiveFlightSearchResponse out;
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "GET", detail::withOptionalQuery("/live-flights", q), std::nullopt, &out));
  return out;
}

// The id may hold characters other than digits. It travels in the JSON body and not in the path,
// so it needs no check as a path segment.
Result<LiveFlightBookResponse> Client::BookLiveFlight(const Context& ctx, std::string_view liveFlightID) {
  std::string id = trimmed(liveFlightID);
  if (id.empty()) return Fail("SimVector flight id is required");
  Value body = Value::object();
  body["flight_id"] = id;
  LiveFlightBookResponse out;
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "POST", "/live-flights/book", base::json::Dump(body), &out));
  return out;
}

Result<std::vector<FlightOption>> Client::ListBids(const Context& ctx) {
  FlightListResponse out;
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "GET", "/flights/bids", std::nullopt, &out));
  return std::move(out.Flights);
}

Result<CreateBidResponse> Client::CreateBid(const Context& ctx, std::string_view scheduledFlightID) {
  std::string id = trimmed(scheduledFlightID);
  if (!detail::allOf(id, 20, detail::isDigit)) return Fail("valid numeric scheduled flight id is required");
  Value body = Value::object();
  // Sent as a JSON string, not a number, so leading zeros and long ids arrive exactly as checked.
  body["flight_id"] = id;
  CreateBidResponse out;
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "POST", "/flights/bids", base::json::Dump(body), &out));
  return out;
}

// Both ids are checked before anything is sent. The bid goes into the path and the aircraft into
// the body.
Status Client::SaveBidAircraft(const Context& ctx, std::string_view bidID, std::string_view aircraftID) {
  std::string bid = trimmed(bidID);
  std::string aircraft = trimmed(aircraftID);
  if (!detail::allOf(bid, 20, detail::isDigit) || !detail::allOf(aircraft, 20, detail::isDigit)) {
    return Fail("numeric bid and aircraft ids are required");
  }
  Value body = Value::object();
  body["aircraft_id"] = aircraft;
  return doJSON(ctx, "PUT", "/flights/bids/" + detail::segment(bid) + "/aircraft", base::json::Dump(body), nullptr);
}

// No body is given, so the DELETE goes out without a Content-Type header.
Status Client::RemoveBid(const Context& ctx, std::string_view bidID) {
  std::string bid = trimmed(bidID);
  if (!detail::allOf(bid, 20, detail::isDigit)) return Fail("valid numeric bid id is required");
  return doJSON(ctx, "DELETE", "/flights/bids/" + detail::segment(bid), std::nullopt, nullptr);
}

Result<std::vector<AircraftOption>> Client::ListCharterAircraft(const Context& ctx, std::string_view departure) {
  detail::Query q;
  q.set("departure", upperTrimmed(departure));
  AircraftListResponse out;
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "GET", detail::withOptionalQuery("/aircraft", q), std::nullopt, &out));
  return std::move(out.Aircraft);
}

Result<std::vector<AircraftOption>> Client::ListAircraft(const Context& ctx, std::string_view flightID) {
  std::string id = trimmed(flightID);
  // The id becomes part of the path, so it must be usable as one segment; unlike bid ids it need
  // not be numeric.
  if (!detail::usableSegment(id)) return Fail("flight id is required");
  AircraftListResponse out;
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "GET", "/flights/" + detail::segment(id) + "/aircraft", std::nullopt, &out));
  return std::move(out.Aircraft);
}

// ---- Logbook, dashboard, weather, radio ----

Result<LogbookResponse> Client::GetLogbook(const Context& ctx, const LogbookRequest& request) {
  detail::Query q;
  q.set("q", trimmed(request.Query));
  q.set("state", trimmed(request.State));
  int64_t page = request.Page < 1 ? 1 : request.Page;
  // The lower bound differs from SearchFlights: sizes under 10 are replaced by 25, not raised to
  // 10. So 9 becomes 25, 10 stays, and 250 becomes 100.
  int64_t perPage = request.PerPage < 10 ? 25 : (request.PerPage > 100 ? 100 : request.PerPage);
  q.setAlways("page", std::to_string(page));
  q.setAlways("per_page", std::to_string(perPage));
  LogbookResponse out;
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "GET", "/logbook?" + q.encode(), std::nullopt, &out));
  return out;
}

Result<DashboardResponse> Client::GetDashboard(const Context& ctx) {
  DashboardResponse out;
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "GET", "/dashboard", std::nullopt, &out));
  return out;
}

Result<WeatherResponse> Client::GetWeather(const Context& ctx, std::string_view departure, std::string_view arrival,
                                           std::string_view alternate) {
  detail::Query q;
  q.set("departure", trimmed(departure));
  q.set("arrival", trimmed(arrival));
  q.set("alternate", trimmed(alternate));
  WeatherResponse out;
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "GET", detail::withOptionalQuery("/weather", q), std::nullopt, &out));
  return out;
}

Result<RadioStatus> Client::GetRadio(const Context& ctx) {
  RadioStatus out;
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "GET", "/radio", std::nullopt, &out));
  return out;
}

// ---- SimBrief and runways ----

Result<PilotPreferences> Client::GetPilotPreferences(const Context& ctx) {
  PilotPreferences out;
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "GET", "/preferences/simbrief", std::nullopt, &out));
  return out;
}

// The checks run from general to specific so that each mistake gets its own message: length, then
// an all-digit id that is too long, then the characters. The length counts bytes, not letters.
Result<PilotPreferences> Client::SaveSimBriefPilotID(const Context& ctx, std::string_view pilotID) {
  std::string id = trimmed(pilotID);
  if (id.empty() || id.size() > 80) return Fail("Enter a valid SimBrief Pilot ID or Navigraph Alias");
  // Only ids made of digits alone fall under the limit of seven: "1234567" passes and "12345678"
  // is refused, while "pilot12345678" is judged as an alias.
  if (id.size() > 7 && detail::allOf(id, id.size(), detail::isDigit)) {
    return Fail("Numeric SimBrief Pilot IDs must be no more than seven digits");
  }
  auto allowed = [](char c) { return detail::isAlphanumeric(c) || c == '.' || c == '_' || c == '-'; };
  if (!detail::allOf(id, id.size(), allowed)) {
    return Fail("SimBrief Pilot ID may only contain letters, numbers, dots, underscores or hyphens");
  }
  Value body = Value::object();
  body["simbrief_pilot_id"] = id;
  PilotPreferences out;
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "PUT", "/preferences/simbrief", base::json::Dump(body), &out));
  return out;
}

// Accepts any non-blank id, without the character rules of SaveSimBriefPilotID, and sends it as a
// query value.
Result<SimBriefOFP> Client::GetSimBrief(const Context& ctx, std::string_view pilotID) {
  std::string id = trimmed(pilotID);
  if (id.empty()) return Fail("SimBrief Pilot ID or username is required");
  detail::Query q;
  q.setAlways("pilot_id", id);
  SimBriefOFP out;
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "GET", "/simbrief?" + q.encode(), std::nullopt, &out));
  // A plan that is unavailable but gives no reason is returned as a success, so callers must still
  // look at Available.
  if (!out.Available && !base::TrimSpace(out.Error).empty()) {
    return Fail(Error::FromDetail(std::make_shared<SimBriefUnavailableError>(std::move(out))));
  }
  return out;
}

Result<RunwayListResponse> Client::GetRunways(const Context& ctx, std::string_view airportICAO) {
  std::string icao = upperTrimmed(airportICAO);
  // Checks the length only, in bytes and after trimming: " egll " passes as "EGLL".
  if (icao.size() != 4) return Fail("airport ICAO must be 4 characters");
  RunwayListResponse out;
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "GET", "/runways/" + detail::segment(icao), std::nullopt, &out));
  return out;
}

// ---- Presence and the flight session ----

namespace {
// Session ids come from the service and are used as they are; an empty id or
// a dot segment would post to another endpoint.
Status checkSession(std::string_view sessionID) {
  if (!detail::usableSegment(sessionID)) return Fail("session id is required");
  return Ok();
}

// Only the session id goes through segment; action is appended as it is, so callers pass fixed
// names such as "telemetry" or "finish".
std::string sessionPath(std::string_view sessionID, std::string_view action) {
  return "/sessions/" + detail::segment(sessionID) + "/" + std::string(action);
}
}  // namespace

Status Client::ReportPresence(const Context& ctx, const PresenceReport& report) {
  return doJSON(ctx, "POST", "/presence", encode(report), nullptr);
}

// A POST is tried once, so a failed start is left to the caller to repeat; repeating it here could
// open a second session.
Result<SessionResponse> Client::StartSession(const Context& ctx, const FlightOption& flight,
                                             std::string_view simulator) {
  StartSessionRequest request{flight, std::string(simulator)};
  SessionResponse out;
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "POST", "/sessions", encode(request), &out));
  return out;
}

Status Client::SendTelemetry(const Context& ctx, std::string_view sessionID, std::string_view phase,
                             const flight::Telemetry& telemetry) {
  TAVIK_RETURN_IF_ERROR(checkSession(sessionID));
  Value body = Value::object();
  body["phase"] = std::string(phase);
  body["telemetry"] = telemetry;
  // The body is encoded once, before the retry loop, so a later attempt sends the state as it was
  // at the call and not a newer one.
  return sendWithRetry(ctx, sessionPath(sessionID, "telemetry"), base::json::Dump(body));
}

Status Client::SendEvent(const Context& ctx, std::string_view sessionID, const flight::Event& event) {
  TAVIK_RETURN_IF_ERROR(checkSession(sessionID));
  Value body = Value::object();
  body["event"] = event;
  return sendWithRetry(ctx, sessionPath(sessionID, "events"), base::json::Dump(body));
}

// Goes through doJSON and not sendWithRetry, so even a 5xx answer is returned after a single try.
Status Client::FinishSession(const Context& ctx, std::string_view sessionID, const flight::Summary& summary) {
  TAVIK_RETURN_IF_ERROR(checkSession(sessionID));
  Value body = Value::object();
  body["summary"] = summary;
  return doJSON(ctx, "POST", sessionPath(sessionID, "finish"), base::json::Dump(body), nullptr);
}

// Sends the report once and leaves repeats to the caller. A repeat is harmless when the first try
// was stored but its answer was lost, because the refusal that follows is turned into a success
// below.
Result<SubmitResponse> Client::SubmitPirep(const Context& ctx, std::string_view sessionID,
                                           std::string_view comments) {
  TAVIK_RETURN_IF_ERROR(checkSession(sessionID));
  SubmitRequest request{std::string(comments)};
  SubmitResponse out;
  Status sent = doJSON(ctx, "POST", sessionPath(sessionID, "submit"), encode(request), &out);
  if (sent) return out;
  // A retry of a report the service already took is a success, not an error
  // the pilot must resolve.
  const HTTPError* http = base::As<HTTPError>(sent.error());
  // Both status and text must match, so a 422 for another reason stays an error. The body is put
  // in lower case first, which means kAlreadySubmitted has to be written in lower case to be
  // found.
  if (http != nullptr && http->StatusCode == 422 &&
      base::ToLowerASCII(http->Body).find(kAlreadySubmitted) != std::string::npos) {
    // The refusal carries no decoded SubmitResponse, so one is built here for the caller.
    return SubmitResponse{"submitted", "",
                          "phpVMS reports this PIREP was already submitted; Norvane ACARS reconciled the retry."};
  }
  return Fail(sent.error());
}

Status Client::CancelSession(const Context& ctx, std::string_view sessionID) {
  TAVIK_RETURN_IF_ERROR(checkSession(sessionID));
  // Sends an empty JSON object rather than no body, so the request carries the JSON Content-Type
  // like the other session calls.
  return doJSON(ctx, "POST", sessionPath(sessionID, "cancel"), std::string("{}"), nullptr);
}

}  // namespace api
