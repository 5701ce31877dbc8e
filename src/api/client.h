// The client of the airline's JSON web service.
//
// One Client serves the whole process: sign-in and sign-out, the bearer
// token, the request routine with its retries, the size limit and the error
// texts, and every endpoint of the service (schedules, bids, charters, live
// flights, logbook and replay, dashboard, weather, radio, SimBrief, runways,
// VATSIM, presence, map tiles and the flight session).
//
// Every operation takes a Context with the caller's deadline; the client's
// own limit of 30 s per exchange applies inside it. Every endpoint but
// Login is authenticated: without a token it fails with kNotAuthenticated
// and sends nothing. Argument checks run before anything is sent.
//
// Errors: a non-2xx answer is an HTTPError (base::As<api::HTTPError>(err)
// finds it through any wrapping); transport errors and the Context's own
// errors (Is kCanceled, kDeadlineExceeded) are passed on as the HTTP client
// gives them. Redirects are followed, at most 10 of them, only to the base
// address's host or a host below it ("www." in front) and to plain http only
// in development mode; the token goes along there and nowhere else. Any other
// redirect is refused at once, with nothing sent to its target.
//
// Thread safety: every member may be called from any thread at once. The
// token is the only state that changes; it is guarded by a lock that is
// never held while a request is in flight.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/map_tiles.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "flight/event_builder.h"
#include "flight/state_machine.h"

namespace api {

// An authenticated call without a token: "not authenticated".
extern const base::Error kNotAuthenticated;

// A response whose status is not 2xx. Its text is
// "Norvane ACARS API returned HTTP <status>: <body>" with the body trimmed of
// surrounding white space and cut to its first 512 bytes followed by "…"
// (the text ends up in status sentences and every state poll), or without
// ": <body>" when the trimmed body is empty. Body keeps the whole answer.
class HTTPError final : public base::ErrorDetail {
 public:
  HTTPError(int statusCode, std::string body) : StatusCode(statusCode), Body(std::move(body)) {}
  std::string Text() const override;

  int StatusCode = 0;
  std::string Body;  // as received, at most kMaxResponseBytes
};

// The status of an HTTPError anywhere in err's chain, or 0 when there is none.
int HTTPStatusCode(const base::Error& err);

// GetSimBrief's error when the service has no plan and says why: the text is
// the service's own "error" text, and Plan is the whole decoded answer.
class SimBriefUnavailableError final : public base::ErrorDetail {
 public:
  explicit SimBriefUnavailableError(SimBriefOFP plan) : Plan(std::move(plan)) {}
  std::string Text() const override { return Plan.Error; }

  SimBriefOFP Plan;
};

inline constexpr size_t kMaxResponseBytes = size_t{16} << 20;  // 16 MiB
inline constexpr size_t kMaxErrorBodyBytes = 512;               // of the body in an HTTPError's text
inline constexpr int kMaxRedirects = 10;
inline constexpr size_t kMaxVATSIMControllers = 80;
inline constexpr size_t kMaxReplayPoints = 320;

namespace detail {

// The base address's origin, for the redirect rule.
struct BaseOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case, without port and brackets
  std::string port;    // the scheme's default filled in
};

// The redirect rule of every request: hop number at most kMaxRedirects, the
// target's host the base host or a host below it ("www." in front, say) on
// any port, and plain http only in development mode (allowHTTP), so that the
// token, which goes along, reaches only the airline's own hosts and never
// travels in plain text. A refusal wraps base::kRedirectRefused.
base::Status checkRedirect(const BaseOrigin& base, bool allowHTTP, int number, std::string_view to);

}  // namespace detail

// What the client takes from outside; tests shrink the waits.
struct ClientOptions {
  // The unit of every back-off wait: attempt n is followed by n units.
  std::chrono::nanoseconds retryDelay = std::chrono::milliseconds(250);
  // Waits out one back-off; returns the Context's error when it ends first.
  // Empty means Context::SleepFor.
  std::function<base::Status(const base::Context&, std::chrono::nanoseconds)> sleep;
  // The HTTP client's limit for one whole exchange, connecting included.
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(30);
  // Host names for loopback peers (base::HttpClientOptions::resolveForTesting).
  std::vector<std::string> resolveForTesting;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The base address, trimmed and without trailing "/"; every request goes to
  // it followed by the endpoint path.
  const std::string& BaseURL() const { return baseURL_; }

  // Stores the token trimmed of surrounding white space (a remembered
  // sign-in). A token holding CR, LF or NUL is kept but never sent: every
  // authenticated request then fails without sending anything.
  void SetToken(std::string_view token);
  void ClearToken();
  // True while a token is held.
  bool HasToken() const;

  // POST "/auth/login" without authentication. On success keeps the token
  // trimmed, and returns it trimmed in the record so that what the caller
  // remembers is what the client sends. Fails with "login succeeded without a
  // token" for a blank token, and refuses a token holding CR, LF or NUL; on
  // any failure the previous token stays.
  base::Result<LoginResponse> Login(const base::Context& ctx, std::string_view email, std::string_view password,
                                    bool rememberMe = false);
  // POST "/auth/logout" with {}, then forgets the token whatever the outcome.
  // Without a token nothing is sent and the result is Ok.
  base::Status Logout(const base::Context& ctx);

  // ---- Schedules, bids, charters, live flights ----
  base::Result<std::vector<FlightOption>> ListFlights(const base::Context& ctx);
  base::Result<FlightSearchResponse> SearchFlights(const base::Context& ctx, const FlightSearchRequest& request);
  base::Result<LiveFlightSearchResponse> SearchLiveFlights(const base::Context& ctx,
                                                           const LiveFlightSearchRequest& request);
  base::Result<LiveFlightBookResponse> BookLiveFlight(const base::Context& ctx, std::string_view liveFlightID);
  base::Result<std::vector<FlightOption>> ListBids(const base::Context& ctx);
  base::Result<CreateBidResponse> CreateBid(const base::Context& ctx, std::string_view scheduledFlightID);
  base::Status SaveBidAircraft(const base::Context& ctx, std::string_view bidID, std::string_view aircraftID);
  base::Status RemoveBid(const base::Context& ctx, std::string_view bidID);
  base::Result<std::vector<AircraftOption>> ListCharterAircraft(const base::Context& ctx,
                                                                std::string_view departure);
  base::Result<std::vector<AircraftOption>> ListAircraft(const base::Context& ctx, std::string_view flightID);

  // ---- Logbook, dashboard, weather, radio ----
  base::Result<LogbookResponse> GetLogbook(const base::Context& ctx, const LogbookRequest& request);
  // GET "/logbook/<id>/replay". The answer must be for the id asked (else
  // "flight replay id mismatch"); its points are cut to kMaxReplayPoints.
  base::Result<FlightReplay> GetFlightReplay(const base::Context& ctx, std::string_view pirepID);
  base::Result<DashboardResponse> GetDashboard(const base::Context& ctx);
  base::Result<WeatherResponse> GetWeather(const base::Context& ctx, std::string_view departure,
                                           std::string_view arrival, std::string_view alternate);
  base::Result<RadioStatus> GetRadio(const base::Context& ctx);

  // ---- SimBrief, runways, VATSIM ----
  base::Result<PilotPreferences> GetPilotPreferences(const base::Context& ctx);
  base::Result<PilotPreferences> SaveSimBriefPilotID(const base::Context& ctx, std::string_view pilotID);
  // A plan that is not available with a non-blank "error" fails with a
  // SimBriefUnavailableError that carries the plan.
  base::Result<SimBriefOFP> GetSimBrief(const base::Context& ctx, std::string_view pilotID);
  base::Result<RunwayListResponse> GetRunways(const base::Context& ctx, std::string_view airportICAO);
  // GET "/atc?..." with the position only when it is usable and the airports
  // only when they are 4 letters or digits; at most kMaxVATSIMControllers.
  base::Result<VATSIMResponse> GetVATSIMControllers(const base::Context& ctx, double latitude, double longitude,
                                                    std::string_view departure, std::string_view arrival);

  // ---- Presence and the flight session ----
  base::Status ReportPresence(const base::Context& ctx, const PresenceReport& report);
  base::Result<SessionResponse> StartSession(const base::Context& ctx, const FlightOption& flight,
                                             std::string_view simulator);
  // The two uploads try up to 3 times on a 5xx answer, waiting 1 and then 2
  // retry units; any other failure is returned at once.
  base::Status SendTelemetry(const base::Context& ctx, std::string_view sessionID, std::string_view phase,
                             const flight::Telemetry& telemetry);
  base::Status SendEvent(const base::Context& ctx, std::string_view sessionID, const flight::Event& event);
  base::Status FinishSession(const base::Context& ctx, std::string_view sessionID, const flight::Summary& summary);
  // A 422 saying the PIREP "has already been submitted" counts as success.
  base::Result<SubmitResponse> SubmitPirep(const base::Context& ctx, std::string_view sessionID,
                                           std::string_view comments);
  base::Status CancelSession(const base::Context& ctx, std::string_view sessionID);

  // ---- Map ----
  base::Result<MapCapabilities> GetMapCapabilities(const base::Context& ctx);
  // One tile, fetched once (no retry). Failures after the argument and token
  // checks are MapTileFetchError values.
  base::Result<MapTile> GetMapTile(const base::Context& ctx, std::string_view layer, int64_t z, int64_t x,
                                   int64_t y);

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(std::string_view raw, bool allowHTTP,
                                                         ClientOptions options);
  Client(std::string baseURL, detail::BaseOrigin origin, bool allowHTTP, ClientOptions options);

  // Decodes a 2xx body into out.
  using ReadFunction = base::json::detail::ReadFunction;

  // The one request routine: encodes nothing itself (body is JSON text or
  // none), tries a GET up to 3 times, everything else once.
  base::Status doJSONRaw(const base::Context& ctx, std::string_view method, std::string_view path,
                         const std::optional<std::string>& body, ReadFunction read, void* out,
                         bool authenticated) const;
  template <typename T>
  base::Status doJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                      const std::optional<std::string>& body, T* out, bool authenticated = true) const {
    return doJSONRaw(ctx, method, path, body, &base::json::detail::readInto<T>, out, authenticated);
  }
  base::Status doJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                      const std::optional<std::string>& body, std::nullptr_t, bool authenticated = true) const {
    return doJSONRaw(ctx, method, path, body, nullptr, nullptr, authenticated);
  }
  // The upload retry loop over one POST.
  base::Status sendWithRetry(const base::Context& ctx, std::string_view path, const std::string& body) const;
  base::Status wait(const base::Context& ctx, int attempt) const;

  std::string token() const;
  // The redirect rule of every request (detail::CheckRedirect); authorization,
  // when given, is the header value that goes along to every hop.
  base::RedirectPolicy redirectPolicy(std::optional<std::string> authorization) const;

  const std::string baseURL_;
  const detail::BaseOrigin origin_;
  const bool allowHTTP_;
  const ClientOptions options_;
  base::HttpClient http_;

  mutable std::mutex mu_;  // guards token_
  std::string token_;      // guarded by mu_
};

// Makes the client for a base address (surrounding blanks and trailing "/"
// removed). Fails with "invalid API URL" when the address does not parse or
// has no scheme or host, and refuses any scheme but https unless allowHTTP
// (development mode) is set.
base::Result<std::unique_ptr<Client>> NewClient(std::string_view raw, bool allowHTTP, ClientOptions options = {});

}  // namespace api
