/*
 * Turns HTTP requests from the page into file answers, map tiles and calls on the App. Serve first
 * passes a request through refusal, then route picks the start-token exchange, the tile relay, an
 * operation call or a file, and the security policy goes on whatever comes back. An operation call
 * is decoded into a list of JSON values, its count is checked, and a table entry converts the
 * values to typed arguments and wraps the App's result in a Reply. NewHandler must read the index
 * page first, because the policy carries the hashes of that page's inline scripts.
 */
#include "localui/bridge.h"

#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "desktop/app.h"
#include "desktop/auto_start.h"
#include "desktop/state.h"

namespace localui {
namespace {

using base::HttpRequest;
using base::HttpResponse;
using Value = base::json::Value;
using Args = std::vector<Value>;

constexpr std::string_view kCallPrefix = "/__nvacars/";
// Begins with kCallPrefix, so a tile path matches both prefixes and route has to test this one
// first.
constexpr std::string_view kTilePrefix = "/__nvacars/map/tiles/";
constexpr std::string_view kJSONType = "application/json; charset=utf-8";
// The same text answers a wrong Host, a missing or wrong cookie and a wrong Origin, so the answer
// does not tell which check failed.
constexpr std::string_view kNotAuthorized = "Norvane ACARS local session is not authorized";
// The two operations the bridge answers itself, beside the App's table:
// OpenExternal takes the address, Shutdown ignores its arguments.
constexpr std::string_view kOpenExternal = "OpenExternal";
constexpr std::string_view kShutdown = "Shutdown";

// What an operation call answers: a status and the JSON body, as a value or
// as text already written (the view state).
struct Reply {
  int status = 200;
  Value body;
  // When set, this is sent as it stands and body is ignored; it must already be valid JSON.
  std::optional<std::string> text;
};

// The page finds the message under "error". Failures use 400 unless the caller names another
// status, as call does with 404 for an unknown operation.
Reply failure(std::string text, int status = 400) {
  Value body = Value::object();
  body["error"] = std::move(text);
  return {status, std::move(body), std::nullopt};
}

Reply reply(Value v) { return {200, std::move(v), std::nullopt}; }
// The text becomes a JSON string, so it reaches the page quoted and escaped, unlike Reply::text,
// which is sent unchanged.
Reply reply(std::string text) { return {200, Value(std::move(text)), std::nullopt}; }
// The state's text is moved, never copied: it is the largest answer.
Reply reply(ViewStateJSON state) { return {200, Value(), std::move(state).TakeText()}; }
// Lets a table entry pass an App result straight through: an error becomes a 400 with its text, a
// success goes on to the overload that fits its type.
template <typename T>
Reply reply(base::Result<T> result) {
  // The record that came with an error is dropped: the page gets the text.
  if (!result) return failure(result.error().Text());
  // These two types have overloads of their own and are moved into them; for a ViewStateJSON this
  // keeps the written text from being parsed or dumped again.
  if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, ViewStateJSON>) {
    return reply(std::move(*result));
  } else {
    // Any other result type needs a conversion to Value, or the instantiation does not compile.
    Value v = *result;
    return reply(std::move(v));
  }
}

Reply invalidArgument() { return failure("invalid bridge argument"); }

// Decodes the arguments as Ts, in order, and hands them to f; the first
// element that does not fit its type answers "invalid bridge argument".
template <typename... Ts, typename F>
Reply withArgs(const Args& args, F&& f) {
  // Value-initialised, so numbers and flags start at zero or false; f sees the tuple only when
  // every element has been decoded.
  std::tuple<Ts...> values{};
  bool ok = true;
  // The fold runs left to right and stops decoding at the first failure, since ok &&
  // short-circuits. args[I] is not bounds-checked: the caller must have made sure, through
  // withCount, that the list has at least as many elements as there are Ts.
  [&]<size_t... I>(std::index_sequence<I...>) {
    using base::json::FromJSON;
    ((ok = ok && FromJSON(args[I], std::get<I>(values)).has_value()), ...);
  }(std::index_sequence_for<Ts...>{});
  if (!ok) return invalidArgument();
  // The values are passed as lvalues, so lambdas can take them by auto&. They live only until f
  // returns, and f runs before withArgs does, which is why the table's lambdas may capture by
  // reference.
  return std::apply(std::forward<F>(f), values);
}

// The optional operation Op, looked up now, or its own text.
template <typename Op, typename F>
Reply withOptional(App& app, std::string_view missing, F&& f) {
  // Looked up at each call rather than kept, so no pointer to an operation outlives the call that
  // uses it. A null result becomes a 400 with the given text.
  Op* op = app.Find<Op>();
  if (op == nullptr) return failure(std::string(missing));
  return f(*op);
}

// One table row. minArgs must not be smaller than the number of types the row hands to withArgs,
// because withArgs indexes the list without checking its length.
struct Operation {
  size_t minArgs = 0;  // zero for both: any list is ignored
  size_t maxArgs = 0;
  // Run by Bridge::call only after withCount has accepted the list, on the thread that serves the
  // request.
  std::function<Reply(App&, const Args&)> call;
};

using Str = std::string;

// Every operation but the two the bridge answers itself.
const std::map<std::string, Operation, std::less<>>& operations() {
  // Built once, on first use, and left allocated on purpose: a request thread still running while
  // the program's statics are destroyed can go on using it. The transparent comparator std::less<>
  // allows a lookup by string_view without building a string.
  static const auto* table = new std::map<std::string, Operation, std::less<>>{
      {"GetState", {0, 0, [](App& a, const Args&) { return reply(a.GetState()); }}},
      {"RestoreSession", {0, 0, [](App& a, const Args&) { return reply(a.RestoreSession()); }}},
      {"Login", {2, 3,
                 [](App& a, const Args& v) {
                   // A two-element list leaves out the flag and logs in with false. Each count
                   // needs its own type list, as decoding three types from two elements would read
                   // past the end.
                   if (v.size() == 2) {
                     return withArgs<Str, Str>(v, [&](auto& l, auto& p) { return reply(a.Login(l, p, false)); });
                   }
                   return withArgs<Str, Str, bool>(v, [&](auto& l, auto& p, bool r) { return reply(a.Login(l, p, r)); });
                 }}},
      {"Logout", {0, 0, [](App& a, const Args&) { return reply(a.Logout()); }}},
      {"RefreshDashboard", {0, 0, [](App& a, const Args&) { return reply(a.RefreshDashboard()); }}},
      {"SaveSimBriefPilotID", {1, 1, [](App& a, const Args& v) {
         return withArgs<Str>(v, [&](auto& id) {
           // The argument is decoded before the operation is looked up, so a value of the wrong
           // type answers "invalid bridge argument" even when the operation is missing. The other
           // rows that combine the two helpers nest them in the same order.
           return withOptional<SaveSimBriefPilotIDOperation>(a, "SimBrief profile settings unavailable",
                                                              [&](auto& op) { return reply(op.SaveSimBriefPilotID(id)); });
         });
       }}},
      {"SearchFlights", {1, 1, [](App& a, const Args& v) {
         return withArgs<api::FlightSearchRequest>(v, [&](auto& r) { return reply(a.SearchFlights(r)); });
       }}},
      {"LoadMoreFlights", {0, 0, [](App& a, const Args&) { return reply(a.LoadMoreFlights()); }}},
      {"RefreshFlights", {0, 0, [](App& a, const Args&) { return reply(a.RefreshFlights()); }}},
      {"LoadBids", {0, 0, [](App& a, const Args&) { return reply(a.LoadBids()); }}},
      {"RemoveBid", {1, 1, [](App& a, const Args& v) {
         return withArgs<Str>(v, [&](auto& id) { return reply(a.RemoveBid(id)); });
       }}},
      {"CreateBid", {1, 1, [](App& a, const Args& v) {
         return withArgs<Str>(v, [&](auto& id) {
           return withOptional<CreateBidOperation>(a, "bid creation is unavailable",
                                                   [&](auto& op) { return reply(op.CreateBid(id)); });
         });
       }}},
      {"SaveBidAircraft", {2, 2, [](App& a, const Args& v) {
         return withArgs<Str, Str>(v, [&](auto& bid, auto& aircraft) {
           return withOptional<SaveBidAircraftOperation>(
               a, "bid aircraft saving is unavailable", [&](auto& op) { return reply(op.SaveBidAircraft(bid, aircraft)); });
         });
       }}},
      {"LoadCharterAircraft", {1, 1, [](App& a, const Args& v) {
         return withArgs<Str>(v, [&](auto& dep) { return reply(a.LoadCharterAircraft(dep)); });
       }}},
      {"LoadAircraftOptions", {1, 1, [](App& a, const Args& v) {
         return withArgs<Str>(v, [&](auto& id) { return reply(a.LoadAircraftOptions(id)); });
       }}},
      {"SearchLiveFlights", {1, 1, [](App& a, const Args& v) {
         return withArgs<api::LiveFlightSearchRequest>(v, [&](auto& r) {
           return withOptional<SearchLiveFlightsOperation>(a, "SimVector Live Flights is unavailable in this client",
                                                           [&](auto& op) { return reply(op.SearchLiveFlights(r)); });
         });
       }}},
      {"BookLiveFlight", {1, 1, [](App& a, const Args& v) {
         return withArgs<Str>(v, [&](auto& id) {
           return withOptional<BookLiveFlightOperation>(a, "SimVector booking is unavailable in this client",
                                                        [&](auto& op) { return reply(op.BookLiveFlight(id)); });
         });
       }}},
      {"StartFlight", {2, 2, [](App& a, const Args& v) {
         return withArgs<api::FlightOption, Str>(v, [&](auto& f, auto& m) { return reply(a.StartFlight(f, m)); });
       }}},
      {"StartCharter", {2, 2, [](App& a, const Args& v) {
         return withArgs<api::FlightOption, Str>(v, [&](auto& f, auto& m) { return reply(a.StartCharter(f, m)); });
       }}},
      {"ArmFlight", {2, 2, [](App& a, const Args& v) {
         return withArgs<api::FlightOption, Str>(v, [&](auto& f, auto& m) { return reply(a.ArmFlight(f, m)); });
       }}},
      {"ArmCharter", {2, 2, [](App& a, const Args& v) {
         return withArgs<api::FlightOption, Str>(v, [&](auto& f, auto& m) { return reply(a.ArmCharter(f, m)); });
       }}},
      {"CancelFlight", {0, 0, [](App& a, const Args&) { return reply(a.CancelFlight()); }}},
      {"ForceStart", {0, 0, [](App& a, const Args&) { return reply(a.ForceStart()); }}},
      {"ForceFinish", {0, 0, [](App& a, const Args&) { return reply(a.ForceFinish()); }}},
      {"SubmitPIREP", {1, 1, [](App& a, const Args& v) {
         return withArgs<Str>(v, [&](auto& c) { return reply(a.SubmitPIREP(c)); });
       }}},
      {"DeclareDiversion", {2, 2, [](App& a, const Args& v) {
         return withArgs<Str, Str>(v, [&](auto& airport, auto& reason) {
           return withOptional<DeclareDiversionOperation>(
               a, "diversion workflow unavailable", [&](auto& op) { return reply(op.DeclareDiversion(airport, reason)); });
         });
       }}},
      {"RetryPendingSync", {0, 0, [](App& a, const Args&) {
         // With no arguments to decode, the row goes straight to the lookup; whatever list the
         // page sent is ignored.
         return withOptional<RetryPendingSyncOperation>(a, "manual sync unavailable",
                                                        [](auto& op) { return reply(op.RetryPendingSync()); });
       }}},
      {"RecoverFlight", {0, 0, [](App& a, const Args&) {
         return withOptional<RecoverFlightOperation>(a, "flight recovery unavailable",
                                                     [](auto& op) { return reply(op.RecoverFlight()); });
       }}},
      {"LoadLogbook", {1, 1, [](App& a, const Args& v) {
         return withArgs<api::LogbookRequest>(v, [&](auto& r) { return reply(a.LoadLogbook(r)); });
       }}},
      {"RefreshRadio", {0, 0, [](App& a, const Args&) { return reply(a.RefreshRadio()); }}},
      {"LoadSimBrief", {1, 1, [](App& a, const Args& v) {
         return withArgs<Str>(v, [&](auto& id) {
           return withOptional<LoadSimBriefOperation>(a, "SimBrief integration is unavailable in this client",
                                                      [&](auto& op) { return reply(op.LoadSimBrief(id)); });
         });
       }}},
      {"LoadDispatchWeather", {0, 0, [](App& a, const Args&) {
         return withOptional<LoadDispatchWeatherOperation>(a, "dispatch weather unavailable",
                                                           [](auto& op) { return reply(op.LoadDispatchWeather()); });
       }}},
      {"GetLiveMapFlights", {0, 0, [](App& a, const Args&) {
         return withOptional<GetLiveMapFlightsOperation>(a, "live map is unavailable in this client",
                                                         [](auto& op) { return reply(op.GetLiveMapFlights()); });
       }}},
      {"GetLiveMapFlightTrack", {1, 1, [](App& a, const Args& v) {
         return withArgs<Str>(v, [&](auto& s) {
           return withOptional<GetLiveMapFlightTrackOperation>(a, "flight track unavailable",
                                                               [&](auto& op) { return reply(op.GetLiveMapFlightTrack(s)); });
         });
       }}},
      {"GetVATSIMControllers", {4, 4, [](App& a, const Args& v) {
         // The order of the types is the order of the page's list: [50.1, 8.6, "EDDF", "KJFK"]
         // gives lat 50.1, lon 8.6, dep "EDDF" and arr "KJFK". Three elements fail the count check
         // before this line, and a list text in the wrong place fails the decoding.
         return withArgs<double, double, Str, Str>(v, [&](double lat, double lon, auto& dep, auto& arr) {
           return withOptional<GetVATSIMControllersOperation>(
               a, "VATSIM feed unavailable", [&](auto& op) { return reply(op.GetVATSIMControllers(lat, lon, dep, arr)); });
         });
       }}},
      {"GetFlightReplay", {1, 1, [](App& a, const Args& v) {
         return withArgs<Str>(v, [&](auto& id) {
           return withOptional<GetFlightReplayOperation>(a, "flight replay unavailable",
                                                         [&](auto& op) { return reply(op.GetFlightReplay(id)); });
         });
       }}},
      {"GetMapCapabilities", {0, 0, [](App& a, const Args&) {
         return withOptional<GetMapCapabilitiesOperation>(a, "map capabilities unavailable",
                                                          [](auto& op) { return reply(op.GetMapCapabilities()); });
       }}},
      {"GetPublicMapURL", {0, 0, [](App& a, const Args&) { return reply(a.GetPublicMapURL()); }}},
      {"RefreshSimulatorStatus", {0, 0, [](App& a, const Args&) { return reply(a.RefreshSimulatorStatus()); }}},
      {"TestRemoteSimulatorBridge", {2, 2, [](App& a, const Args& v) {
         return withArgs<Str, Str>(v, [&](auto& address, auto& key) {
           return withOptional<TestRemoteSimulatorBridgeOperation>(
               a, "network simulator bridge testing is unavailable in this client",
               [&](auto& op) { return reply(op.TestRemoteSimulatorBridge(address, key)); });
         });
       }}},
      {"SetRemoteSimulatorSettings", {1, 1, [](App& a, const Args& v) {
         return withArgs<desktop::RemoteSimulatorSettings>(v, [&](auto& settings) {
           return withOptional<SetRemoteSimulatorSettingsOperation>(
               a, "network simulator settings are unavailable in this client",
               [&](auto& op) { return reply(op.SetRemoteSimulatorSettings(settings)); });
         });
       }}},
      {"CheckForUpdates", {0, 0, [](App& a, const Args&) { return reply(a.CheckForUpdates()); }}},
      {"InstallUpdate", {0, 0, [](App& a, const Args&) { return reply(a.InstallUpdate()); }}},
      {"DismissUpdate", {0, 0, [](App& a, const Args&) { return reply(a.DismissUpdate()); }}},
      {"SetAutoStartEnabled", {1, 1, [](App& a, const Args& v) {
         return withArgs<bool>(v, [&](bool on) { return reply(a.SetAutoStartEnabled(on)); });
       }}},
      {"SetAutoTrackStartEnabled", {1, 1, [](App& a, const Args& v) {
         return withArgs<bool>(v, [&](bool on) { return reply(a.SetAutoTrackStartEnabled(on)); });
       }}},
      {"SetPauseAtTODSettings", {1, 1, [](App& a, const Args& v) {
         return withArgs<desktop::PauseAtTODSettings>(v, [&](auto& settings) {
           return withOptional<SetPauseAtTODSettingsOperation>(
               a, "Pause at Top of Descent settings are unavailable in this client",
               [&](auto& op) { return reply(op.SetPauseAtTODSettings(settings)); });
         });
       }}},
      {"SetCloseToTrayEnabled", {1, 1, [](App& a, const Args& v) {
         return withArgs<bool>(v, [&](bool on) {
           return withOptional<SetCloseToTrayEnabledOperation>(a, "window tray preferences unavailable",
                                                               [&](auto& op) { return reply(op.SetCloseToTrayEnabled(on)); });
         });
       }}},
      {"SetDiscordPresenceSettings", {1, 1, [](App& a, const Args& v) {
         return withArgs<desktop::DiscordPresenceSettings>(
             v, [&](auto& settings) { return reply(a.SetDiscordPresenceSettings(settings)); });
       }}},
      {"SetNotificationSettings", {1, 1, [](App& a, const Args& v) {
         return withArgs<desktop::NotificationSettings>(v, [&](auto& settings) {
           return withOptional<SetNotificationSettingsOperation>(
               a, "notification settings are unavailable in this client",
               [&](auto& op) { return reply(op.SetNotificationSettings(settings)); });
         });
       }}},
      {"TestNotification", {0, 0, [](App& a, const Args&) {
         return withOptional<TestNotificationOperation>(a, "notification test is unavailable in this client",
                                                        [](auto& op) { return reply(op.TestNotification()); });
       }}},
      {"GenerateSupportPackage", {0, 0, [](App& a, const Args&) { return reply(a.GenerateSupportPackage()); }}},
  };
  return *table;
}

// Every answer from call after its method check goes through here, failures included, so the page
// can read them all as JSON. Text already written is moved out; otherwise the body value is
// dumped.
HttpResponse jsonResponse(Reply r) {
  HttpResponse resp;
  resp.status = r.status;
  resp.contentType = std::string(kJSONType);
  resp.body = r.text ? std::move(*r.text) : base::json::Dump(r.body);
  resp.body += '\n';
  return resp;
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string mediaType(std::string_view value) {
  // Without a semicolon, find gives npos and substr keeps the whole value. "Application/JSON;
  // charset=utf-8" becomes "application/json", which is the form refusal compares with.
  return base::ToLowerASCII(base::TrimSpace(value.substr(0, value.find(';'))));
}

// The value of the first cookie of that name over every Cookie field.
std::optional<std::string> cookieValue(const base::HttpHeaders& headers, std::string_view name) {
  for (auto field : headers.Values("Cookie")) {
    for (const auto& piece : base::Split(field, ";")) {
      auto pair = base::TrimSpace(piece);
      auto eq = pair.find('=');
      // A piece without an equals sign is not a pair and is passed over rather than ending the
      // search.
      if (eq == std::string_view::npos) continue;
      if (base::TrimSpace(pair.substr(0, eq)) != name) continue;
      // Only the first equals sign splits the pair, so a value may contain more of them.
      auto value = base::TrimSpace(pair.substr(eq + 1));
      // One pair of surrounding quotes is removed: "abc" in quotes gives abc. The size test keeps
      // a value that is a single quote character from being taken for both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // Copied into a string, because value is only a view into text that does not belong to the
      // caller.
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string_view typeForExtension(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name: "v1.2/readme" has no extension, while
  // "js/app.min.js" has ".js", as only the last dot counts.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  static const std::map<std::string, std::string_view, std::less<>> types = {
      {".css", "text/css; charset=utf-8"},     {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".svg", "image/svg+xml"},               {".png", "image/png"},
      {".jpg", "image/jpeg"},                  {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},                {".webp", "image/webp"},
      {".woff2", "font/woff2"},                {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},   {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
  };
  // Lower-cased first, because the table's keys are lower case: "LOGO.PNG" is found as ".png".
  auto it = types.find(base::ToLowerASCII(path.substr(dot)));
  return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

// Reads a whole string as a signed 64-bit number: "12" and "+12" give 12 and "-1" gives -1, while
// "", "12a" and a value too large for 64 bits give nullopt. Whether the number suits a tile is
// left to the caller.
std::optional<int64_t> decimal(std::string_view text) {
  // from_chars does not accept a leading plus, so it is taken off here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // end must reach the end of the text; from_chars alone would accept "12a" as 12 and report no
  // error.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Holds what all requests share. Everything set by the constructor is const and read without a
// lock; only the shutdown members change later. NewHandler keeps it in a shared_ptr held by both
// of the handler's functions.
class Bridge {
 public:
  Bridge(std::shared_ptr<App> app, std::shared_ptr<const FileSet> files, std::string token, HandlerOptions options,
         std::string policy)
      : app_(std::move(app)), files_(std::move(files)), token_(std::move(token)), options_(std::move(options)),
        policy_(std::move(policy)) {}

  ~Bridge() {
    // The stop task may be the one that lets go of the handler last.
    if (stopper_.joinable() && stopper_.get_id() == std::this_thread::get_id()) stopper_.detach();
  }

  HttpResponse Serve(const HttpRequest& req) {
    HttpResponse resp = route(req);
    // Set here, after route, so that refusals, errors, tiles and files all carry the policy
    // without each path having to add it.
    resp.headers.Set("Content-Security-Policy", policy_);
    return resp;
  }

  // The checks that need no body: the listener's name, the session and, for
  // a POST, its origin and type. The server makes them before it reads a
  // body (so a caller without the cookie cannot hold a connection with one),
  // and every request makes them again in route.
  std::optional<HttpResponse> Admit(const HttpRequest& req) const {
    std::optional<HttpResponse> refused = refusal(req);
    // A refusal from here is sent without passing through Serve, so the policy has to be added
    // separately.
    if (refused) refused->headers.Set("Content-Security-Policy", policy_);
    return refused;
  }

 private:
  std::string listener() const { return fmt::format("127.0.0.1:{}", options_.port ? options_.port() : 0); }

  // True only for GET "/" with the token as the query value k. Both refusal and route ask it, so
  // the two agree on which request may arrive without a cookie.
  bool tokenExchange(const HttpRequest& req) const {
    if (req.method != "GET" || req.path != "/" || token_.empty()) return false;
    auto k = req.QueryValue("k");
    // The comparison's time does not depend on how many leading characters agree, so it gives no
    // hint about the token.
    return k && base::ConstantTimeEqual(*k, token_);
  }

  // Returns the answer to send, or nullopt when the request may go on. The order matters: Host is
  // checked before the token exchange, so even the first request must name the listener, and
  // origin and type are looked at only once the cookie has matched.
  std::optional<HttpResponse> refusal(const HttpRequest& req) const {
    // A page on another name that resolves to loopback must not reach us.
    if (req.headers.Value("Host") != listener()) return HttpResponse::PlainError(403, kNotAuthorized);
    // The first request cannot have the cookie yet, since its answer is what sets it.
    if (tokenExchange(req)) return std::nullopt;

    auto cookie = cookieValue(req.headers, kSessionCookie);
    // The cookie's value is the token itself. With an empty token nobody is admitted, whatever
    // cookie is sent.
    if (token_.empty() || !cookie || !base::ConstantTimeEqual(*cookie, token_)) {
      return HttpResponse::PlainError(403, kNotAuthorized);
    }

    // Other methods skip these checks, which is why call must accept POST alone.
    if (req.method == "POST") {
      if (req.headers.Value("Origin") != "http://" + listener()) return HttpResponse::PlainError(403, kNotAuthorized);
      auto type = mediaType(req.headers.Value("Content-Type"));
      // Browsers send a text beacon as text/plain. The exception is tied to the exact Shutdown
      // path, so text/plain sent to another operation still answers 415.
      bool beacon = req.path == std::string(kCallPrefix) + std::string(kShutdown) && type == "text/plain";
      if (type != "application/json" && !beacon) return HttpResponse::PlainError(415, "unsupported content type");
    }
    return std::nullopt;
  }

  HttpResponse route(const HttpRequest& req) {
    // Repeated although the server may have called Admit, so that Serve does not depend on admit
    // having run.
    if (auto refused = refusal(req)) return std::move(*refused);

    if (tokenExchange(req)) {
      HttpResponse resp;
      resp.status = 302;
      // The redirect goes to "/" without the query, so the token does not stay in the page's
      // address.
      resp.headers.Set("Location", "/");
      // No lifetime is given, so the browser keeps it as a session cookie. HttpOnly hides it from
      // scripts, and SameSite=Strict keeps it off requests that other sites start.
      resp.headers.Add("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kSessionCookie, token_));
      resp.contentType = "text/html; charset=utf-8";
      resp.body = "<a href=\"/\">Found</a>.\n";
      return resp;
    }

    // Has to come before the kCallPrefix test, which also matches tile paths; the other way round,
    // a GET for a tile would end as 405 in call.
    if (base::StartsWith(req.path, kTilePrefix)) return tile(req);
    if (base::StartsWith(req.path, kCallPrefix)) return call(req);
    return file(req);
  }

  // Runs one operation: decodes the body, finds the name, checks the count, then invokes. The body
  // comes first, so a malformed one answers 400 even when the name is unknown.
  HttpResponse call(const HttpRequest& req) {
    // refusal checks origin and type only for a POST, so this line is what makes those checks hold
    // for every operation.
    if (req.method != "POST") return HttpResponse::PlainError(405, "method not allowed");
    // Everything after the prefix is the name, compared exactly: "getstate" or "GetState/" is
    // unknown.
    std::string_view name = std::string_view(req.path).substr(kCallPrefix.size());

    auto args = decodeCall(req);
    if (!args) return jsonResponse(failure("invalid bridge request"));

    if (name == kOpenExternal) return jsonResponse(withCount(*args, 1, 1, [&] { return openExternal(*args); }));
    // Answered without a count check, so the beacon's list, whatever its length, does not stop it.
    if (name == kShutdown) return jsonResponse(shutdown());
    auto& table = operations();
    auto it = table.find(name);
    if (it == table.end()) return jsonResponse(failure("unknown bridge method", 404));
    const Operation& op = it->second;
    // No lock is held here: two requests can be inside the App at the same time.
    return jsonResponse(withCount(*args, op.minArgs, op.maxArgs, [&] { return op.call(*app_, *args); }));
  }

  template <typename F>
  static Reply withCount(const Args& args, size_t minArgs, size_t maxArgs, F&& f) {
    // A maximum of 0 turns the check off instead of demanding an empty list. For Login, with 2 and
    // 3, lists of one or four elements are refused.
    if (maxArgs > 0 && (args.size() < minArgs || args.size() > maxArgs)) return failure("invalid argument count");
    return f();
  }

  // The call's argument list; nullopt when the body cannot be one.
  static std::optional<Args> decodeCall(const HttpRequest& req) {
    // A body cut short by the server could still parse up to some point, so it is refused before
    // parsing. A body of exactly 2097152 bytes is still accepted.
    if (req.bodyTruncated || req.body.size() > kMaxCallBodyBytes) return std::nullopt;
    // An empty body, null, an object without "args" and "args": null all mean an empty list, so
    // the page may leave out the list for operations without arguments. An array at the top level
    // or "args": 5 is refused.
    if (base::TrimSpace(req.body).empty()) return Args{};
    auto value = base::json::ParseFirst(req.body);
    if (!value) return std::nullopt;
    if (value->is_null()) return Args{};
    if (!value->is_object()) return std::nullopt;
    auto found = value->find("args");
    if (found == value->end() || found->is_null()) return Args{};
    if (!found->is_array()) return std::nullopt;
    // Copies the elements, as value is destroyed on return.
    return Args(found->begin(), found->end());
  }

  Reply openExternal(const Args& args) {
    return withArgs<std::string>(args, [&](const std::string& address) -> Reply {
      auto url = base::ParseURL(address);
      if (!url || (url->Scheme != "https" && url->Scheme != "http")) {
        return failure("only http/https URLs may be opened");
      }
      if (options_.openURL) {
        // The address is passed on as the page sent it, not rebuilt from the parsed parts. Without
        // an openURL function nothing is opened and the answer is still true.
        if (auto st = options_.openURL(address); !st) return failure(st.error().Text());
      }
      return reply(Value(true));
    });
  }

  Reply shutdown() {
    // exchange returns the old value, so of several simultaneous calls exactly one sees false and
    // starts the task; the others just answer true. Without a stop function the flag stays
    // untouched.
    if (options_.shutdown && !stopping_.exchange(true)) {
      std::lock_guard lock(stopperMu_);
      // The task owns a copy of the function, so it uses nothing of the Bridge and can outlive it
      // after being detached.
      stopper_ = std::jthread([stop = options_.shutdown] { stop(); });
    }
    return reply(Value(true));
  }

  HttpResponse tile(const HttpRequest& req) {
    if (req.method != "GET") return HttpResponse::PlainError(405, "method not allowed");
    auto parts = base::Split(std::string_view(req.path).substr(kTilePrefix.size()), "/");
    // What follows the prefix must split into exactly four parts, layer, z, x and y:
    // "<layer>/5/17/11" passes, and a missing or additional part answers 400.
    if (parts.size() != 4) return HttpResponse::PlainError(400, "invalid tile");
    auto z = decimal(parts[1]), x = decimal(parts[2]), y = decimal(parts[3]);
    // Both the number format and the tile itself are checked before the App is asked, so a bad
    // address costs no fetch.
    if (!z || !x || !y || !api::ValidMapTile(parts[0], *z, *x, *y)) return HttpResponse::PlainError(400, "invalid tile");

    auto* op = app_->Find<GetMapTileOperation>();
    if (op == nullptr) return HttpResponse::PlainError(503, "map tiles unavailable");
    auto got = op->GetMapTile(parts[0], *z, *x, *y);
    if (!got) {
      // Stands when the error says nothing more exact, so the failure header always has a value.
      std::string reason(api::tile_reason::kTransport);
      int upstream = 0;
      if (const auto* fetch = base::As<api::MapTileFetchError>(got.error())) {
        // Only reasons from this list are copied into the header; an unknown one leaves the
        // default in place.
        for (auto known : {api::tile_reason::kBusy, api::tile_reason::kTimeout, api::tile_reason::kTransport,
                           api::tile_reason::kInvalidImage, api::tile_reason::kUpstreamHTTP}) {
          if (fetch->Reason == known) reason = fetch->Reason;
        }
        upstream = fetch->StatusCode;
      } else if (base::Is(got.error(), base::kDeadlineExceeded)) {
        reason = api::tile_reason::kTimeout;
      }
      auto resp = HttpResponse::PlainError(502, "map tile unavailable");
      resp.headers.Set("X-NVACARS-Map-Failure", reason);
      // upstream stays 0 unless a fetch error carried a status. With 503 the header is added, with
      // 0 or 200 it is left out; the page's own status is 502 either way.
      if (upstream >= 400 && upstream <= 599) resp.headers.Set("X-NVACARS-Map-Upstream-HTTP", std::to_string(upstream));
      return resp;
    }
    // The type must match exactly, without parameters, and the image may be neither empty nor
    // larger than the limit. A failure here is told apart from a failed fetch by its reason
    // header.
    if ((got->ContentType != "image/png" && got->ContentType != "image/jpeg") || got->Bytes.empty() ||
        got->Bytes.size() > api::kMaxMapTileBytes) {
      auto resp = HttpResponse::PlainError(502, "invalid map tile response");
      resp.headers.Set("X-NVACARS-Map-Failure", std::string(api::tile_reason::kInvalidImage));
      return resp;
    }
    HttpResponse resp;
    resp.headers.Set("Content-Type", got->ContentType);
    // The browser may reuse a tile for 900 seconds, 15 minutes; private keeps it out of shared
    // caches.
    resp.headers.Set("Cache-Control", "private, max-age=900");
    resp.headers.Set("X-Content-Type-Options", "nosniff");
    resp.body = std::move(got->Bytes);
    return resp;
  }

  HttpResponse file(const HttpRequest& req) {
    HttpResponse resp = fileAnswer(req);
    // A reload always fetches the selected files again, and a file that was
    // missing a moment ago is asked for again too.
    resp.headers.Set("Cache-Control", "no-store");
    return resp;
  }

  // Finds the file for a path: "/" gives "index.html" and "/js/app.js" gives "js/app.js", since
  // FileSet names have no leading slash.
  HttpResponse fileAnswer(const HttpRequest& req) {
    std::string clean = base::CleanPath("/" + req.path);
    std::string name = clean == "/" ? "index.html" : clean.substr(1);
    auto info = files_->Stat(name);
    // A folder answers 404 like a missing file; there is no listing and no index page for folders
    // below the top.
    if (!info || info->isFolder) return HttpResponse::PlainError(404, "404 page not found");
    auto data = files_->Read(name);
    // Read can still fail after Stat has succeeded, so its result is checked separately.
    if (!data) return HttpResponse::PlainError(404, "404 page not found");
    HttpResponse resp;
    resp.headers.Set("Content-Type", std::string(typeForExtension(name)));
    // The table already gives .mjs this type; what the branch adds is nosniff, which holds the
    // browser to the declared type.
    if (base::EndsWith(base::ToLowerASCII(req.path), ".mjs")) {
      resp.headers.Set("Content-Type", "text/javascript; charset=utf-8");
      resp.headers.Set("X-Content-Type-Options", "nosniff");
    }
    resp.body = std::move(*data);
    return resp;
  }

  const std::shared_ptr<App> app_;
  const std::shared_ptr<const FileSet> files_;
  const std::string token_;
  const HandlerOptions options_;
  // Worked out once from the index page as it was when the handler was made. Files are read again
  // at each request, so an inline script that changes later no longer matches its hash and the
  // browser will not run it.
  const std::string policy_;
  // Goes from false to true at the first Shutdown and is never reset.
  std::atomic<bool> stopping_{false};
  std::mutex stopperMu_;  // guards stopper_
  // Declared last and so destroyed first: a join in its destructor ends before the other members
  // go.
  std::jthread stopper_;
};

}  // namespace

// Hashes each inline script so that the browser runs those and the listener's own script files,
// but no other inline code. In "<script>a()</script>" open is 0, tagEnd 7 and close 11, so the
// hashed body starts at 8 and is 3 long: "a()".
std::string ContentSecurityPolicy(std::string_view page) {
  std::string hashes;
  size_t pos = 0;
  // Tags are matched without regard to letter case, as HTML does.
  const std::string lower = base::ToLowerASCII(page);
  for (;;) {
    size_t open = lower.find("<script", pos);
    if (open == std::string::npos) break;
    size_t tagEnd = lower.find('>', open);
    // An unfinished tag or a script without an end stops the scan; the hashes gathered so far are
    // kept.
    if (tagEnd == std::string::npos) break;
    size_t close = lower.find("</script", tagEnd);
    if (close == std::string::npos) break;
    std::string_view tag = std::string_view(lower).substr(open, tagEnd - open);
    // A script with a src attribute is loaded by address and falls under 'self', so it needs no
    // hash. The white space before src keeps names such as data-src from counting.
    if (tag.find(" src") == std::string_view::npos && tag.find("\tsrc") == std::string_view::npos &&
        tag.find("\nsrc") == std::string_view::npos) {
      // Taken from page, not from lower: the browser hashes the script's exact text, so letter
      // case, spaces and line breaks all count.
      auto body = page.substr(tagEnd + 1, close - tagEnd - 1);
      hashes += " 'sha256-" + base::Base64(base::SHA256(body)) + "'";
    }
    // Goes on from the end tag; "</script" does not match "<script", so the same script is not
    // found twice.
    pos = close;
  }
  return "script-src 'self'" + hashes +
         "; object-src 'none'; base-uri 'none'; connect-src 'self'; frame-ancestors 'none'";
}

std::vector<std::string> OperationNamesForTesting() {
  // The bridge's own two names come first, then the table's in the map's sorted order.
  std::vector<std::string> names{std::string(kOpenExternal), std::string(kShutdown)};
  for (const auto& [name, op] : operations()) names.push_back(name);
  return names;
}

base::Result<Handler> NewHandler(std::shared_ptr<App> app, std::shared_ptr<const FileSet> files, std::string token,
                                 HandlerOptions options) {
  // Read before files is moved into the Bridge; an error goes back to the caller and no handler is
  // made.
  ASSIGN_OR_RETURN(auto index, files->Read("index.html"));
  auto bridge = std::make_shared<Bridge>(std::move(app), std::move(files), std::move(token), std::move(options),
                                         ContentSecurityPolicy(index));
  Handler h;
  // Both functions share one Bridge, and so one shutdown flag. It lives until the last copy of
  // either function is gone.
  h.serve = [bridge](const HttpRequest& req) { return bridge->Serve(req); };
  h.admit = [bridge](const HttpRequest& req) { return bridge->Admit(req); };
  return h;
}

}  // namespace localui
