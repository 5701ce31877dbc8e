/*
 * Exercises the loopback HTTP handler through which a local web page drives the flight-tracking
 * core, mostly by calling it in memory. A request built from page-like defaults goes through the
 * handler to a fake App whose answer repeats the decoded call, so a test can compare both the
 * response bytes and the record of what the core saw. Table rows get a fresh fixture so that these
 * records do not mix. One test also holds the operation table in the page's script against the
 * names the bridge answers. Two tests run a real server, because refusing before the body arrives
 * and answering during a stop show only over a connection.
 */
#include "localui/bridge.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http_client.h"
#include "base/http_server.h"
#include "base/http_test_util.h"
#include "base/json.h"
#include "base/text.h"
#include "desktop/app.h"
#include "desktop/auto_start.h"
#include "desktop/state.h"

namespace localui {
namespace {

using Value = base::json::Value;

// Answers every operation that returns the view state with one naming the
// call (the others with records of their own), records the calls, and can
// fail them or lack any optional operation.
class FakeApp final : public App,
                      public SetRemoteSimulatorSettingsOperation,
                      public SetPauseAtTODSettingsOperation,
                      public SetNotificationSettingsOperation,
                      public SaveSimBriefPilotIDOperation,
                      public CreateBidOperation,
                      public SaveBidAircraftOperation,
                      public SearchLiveFlightsOperation,
                      public BookLiveFlightOperation,
                      public DeclareDiversionOperation,
                      public RetryPendingSyncOperation,
                      public RecoverFlightOperation,
                      public LoadSimBriefOperation,
                      public LoadDispatchWeatherOperation,
                      public GetLiveMapFlightsOperation,
                      public GetLiveMapFlightTrackOperation,
                      public GetVATSIMControllersOperation,
                      public GetFlightReplayOperation,
                      public GetMapCapabilitiesOperation,
                      public TestRemoteSimulatorBridgeOperation,
                      public SetCloseToTrayEnabledOperation,
                      public TestNotificationOperation,
                      public GetMapTileOperation {
 public:
  // Tests compare the size of this list as well as its text: an empty list is the proof that a
  // refused request never reached the core. Tile requests are kept apart in tileCalls and do not
  // count here.
  std::vector<std::string> calls;
  // GetMapTile does not look at this; its outcome is whatever tile holds.
  std::optional<std::string> failWith;  // every operation that can fail fails with it
  // Keyed by type_index because Offers is handed a type_info, which converts to it and, unlike
  // type_info itself, can be ordered in a set.
  std::set<std::type_index> removed;
  // Held as a Result so that a test can put an error here as easily as an image. The escape \x89
  // ends at the P, which is no hexadecimal digit.
  base::Result<api::MapTile> tile = api::MapTile{"\x89PNG....", "image/png"};
  std::vector<std::string> tileCalls;

  // Only the answer of Offers changes. The class still inherits Op and its method still works, so
  // a bridge that found the operation by type alone would go on calling it and the tests for
  // missing operations would fail.
  template <typename Op>
  void Remove() {
    removed.insert(typeid(Op));
  }

  // Operations whose signature has no room for an error go through state and ignore failWith;
  // those returning a Result go through result. The text handed on contains the arguments after
  // decoding, which is how the tests see what the bridge made of the JSON.
  ViewStateJSON GetState() override { return state("GetState"); }
  base::Result<ViewStateJSON> RestoreSession() override { return result("RestoreSession"); }
  // The bool prints as true or false, so a call with two arguments shows up as Login(p@x,pw,false)
  // and reveals the default for the third.
  base::Result<ViewStateJSON> Login(const std::string& l, const std::string& p, bool r) override {
    return result(fmt::format("Login({},{},{})", l, p, r));
  }
  base::Result<ViewStateJSON> Logout() override { return result("Logout"); }
  base::Result<ViewStateJSON> RefreshDashboard() override { return result("RefreshDashboard"); }
  // Records three fields of the request. One left out of the JSON leaves a gap: a query of EDDF on
  // page 2 reads SearchFlights(EDDF,,2).
  base::Result<ViewStateJSON> SearchFlights(const api::FlightSearchRequest& r) override {
    return result(fmt::format("SearchFlights({},{},{})", r.Query, r.Departure, r.Page));
  }
  base::Result<ViewStateJSON> LoadMoreFlights() override { return result("LoadMoreFlights"); }
  base::Result<ViewStateJSON> RefreshFlights() override { return result("RefreshFlights"); }
  base::Result<ViewStateJSON> LoadBids() override { return result("LoadBids"); }
  base::Result<ViewStateJSON> RemoveBid(const std::string& id) override { return result("RemoveBid(" + id + ")"); }
  base::Result<ViewStateJSON> LoadCharterAircraft(const std::string& d) override {
    return result("LoadCharterAircraft(" + d + ")");
  }
  base::Result<ViewStateJSON> LoadAircraftOptions(const std::string& id) override {
    return result("LoadAircraftOptions(" + id + ")");
  }
  base::Result<ViewStateJSON> StartFlight(const api::FlightOption& f, const std::string& m) override {
    return result(fmt::format("StartFlight({},{})", f.ID, m));
  }
  base::Result<ViewStateJSON> StartCharter(const api::FlightOption& f, const std::string& m) override {
    return result(fmt::format("StartCharter({},{})", f.ID, m));
  }
  base::Result<ViewStateJSON> ArmFlight(const api::FlightOption& f, const std::string& m) override {
    return result(fmt::format("ArmFlight({},{})", f.ID, m));
  }
  base::Result<ViewStateJSON> ArmCharter(const api::FlightOption& f, const std::string& m) override {
    return result(fmt::format("ArmCharter({},{})", f.ID, m));
  }
  base::Result<ViewStateJSON> CancelFlight() override { return result("CancelFlight"); }
  base::Result<ViewStateJSON> ForceStart() override { return result("ForceStart"); }
  base::Result<ViewStateJSON> ForceFinish() override { return result("ForceFinish"); }
  base::Result<ViewStateJSON> SubmitPIREP(const std::string& c) override { return result("SubmitPIREP(" + c + ")"); }
  base::Result<ViewStateJSON> LoadLogbook(const api::LogbookRequest& r) override {
    return result(fmt::format("LoadLogbook({},{})", r.Query, r.Page));
  }
  base::Result<ViewStateJSON> RefreshRadio() override { return result("RefreshRadio"); }
  std::string GetPublicMapURL() override {
    calls.push_back("GetPublicMapURL");
    return "https://map.example/<pilot>&x";
  }
  ViewStateJSON RefreshSimulatorStatus() override { return state("RefreshSimulatorStatus"); }
  base::Result<ViewStateJSON> CheckForUpdates() override { return result("CheckForUpdates"); }
  base::Result<ViewStateJSON> InstallUpdate() override { return result("InstallUpdate"); }
  ViewStateJSON DismissUpdate() override { return state("DismissUpdate"); }
  ViewStateJSON SetAutoStartEnabled(bool on) override { return state(fmt::format("SetAutoStartEnabled({})", on)); }
  ViewStateJSON SetAutoTrackStartEnabled(bool on) override {
    return state(fmt::format("SetAutoTrackStartEnabled({})", on));
  }
  // Answers a bare path and not a view state, so it cannot use result and repeats the same order:
  // record first, then fail.
  base::Result<std::string> GenerateSupportPackage() override {
    calls.push_back("GenerateSupportPackage");
    if (failWith) return base::Fail(*failWith);
    return std::string("/data/support.zip");
  }

  base::Result<ViewStateJSON> SaveSimBriefPilotID(const std::string& id) override {
    return result("SaveSimBriefPilotID(" + id + ")");
  }
  base::Result<ViewStateJSON> CreateBid(const std::string& id) override { return result("CreateBid(" + id + ")"); }
  base::Result<ViewStateJSON> SaveBidAircraft(const std::string& b, const std::string& a) override {
    return result(fmt::format("SaveBidAircraft({},{})", b, a));
  }
  base::Result<ViewStateJSON> SearchLiveFlights(const api::LiveFlightSearchRequest& r) override {
    return result("SearchLiveFlights(" + r.Departure + ")");
  }
  base::Result<ViewStateJSON> BookLiveFlight(const std::string& id) override { return result("BookLiveFlight(" + id + ")"); }
  base::Result<ViewStateJSON> DeclareDiversion(const std::string& a, const std::string& r) override {
    return result(fmt::format("DeclareDiversion({},{})", a, r));
  }
  base::Result<ViewStateJSON> RetryPendingSync() override { return result("RetryPendingSync"); }
  base::Result<ViewStateJSON> RecoverFlight() override { return result("RecoverFlight"); }
  base::Result<ViewStateJSON> LoadSimBrief(const std::string& id) override { return result("LoadSimBrief(" + id + ")"); }
  base::Result<ViewStateJSON> LoadDispatchWeather() override { return result("LoadDispatchWeather"); }
  base::Result<Value> GetLiveMapFlights() override { return feed("GetLiveMapFlights"); }
  base::Result<Value> GetLiveMapFlightTrack(const std::string& s) override {
    return feed("GetLiveMapFlightTrack(" + s + ")");
  }
  // The coordinates are doubles printed in their shortest form, so 50.5 stays 50.5 and the JSON
  // number 8 is recorded as 8, not 8.0.
  base::Result<api::VATSIMResponse> GetVATSIMControllers(double lat, double lon, const std::string& d,
                                                         const std::string& a) override {
    calls.push_back(fmt::format("GetVATSIMControllers({},{},{},{})", lat, lon, d, a));
    if (failWith) return base::Fail(*failWith);
    return api::VATSIMResponse{};
  }
  base::Result<api::FlightReplay> GetFlightReplay(const std::string& id) override {
    calls.push_back("GetFlightReplay(" + id + ")");
    if (failWith) return base::Fail(*failWith);
    return api::FlightReplay{};
  }
  base::Result<api::MapCapabilities> GetMapCapabilities() override {
    calls.push_back("GetMapCapabilities");
    if (failWith) return base::Fail(*failWith);
    return api::MapCapabilities{true, "osm", "en", {"streets"}};
  }
  base::Result<ViewStateJSON> TestRemoteSimulatorBridge(const std::string& a, const std::string& k) override {
    return result(fmt::format("TestRemoteSimulatorBridge({},{})", a, k));
  }
  ViewStateJSON SetDiscordPresenceSettings(const desktop::DiscordPresenceSettings& p) override {
    return state(fmt::format("SetDiscordPresenceSettings({},{},{},{},{})", p.Enabled, p.ShowFlightNumber, p.ShowRoute,
                             p.ShowAltitude, p.ShowPhase));
  }
  base::Result<ViewStateJSON> SetRemoteSimulatorSettings(const desktop::RemoteSimulatorSettings& r) override {
    return result(fmt::format("SetRemoteSimulatorSettings({},{},{})", r.Enabled, r.Address, r.PairingKey));
  }
  ViewStateJSON SetPauseAtTODSettings(const desktop::PauseAtTODSettings& p) override {
    return state(fmt::format("SetPauseAtTODSettings({},{})", p.Enabled, p.LeadDistanceNM));
  }
  ViewStateJSON SetNotificationSettings(const desktop::NotificationSettings& n) override {
    return state(fmt::format("SetNotificationSettings({},{},{},{},{},{},{})", n.Enabled, n.Simulator, n.FlightStart,
                             n.Connectivity, n.FlightComplete, n.Updates, n.Warnings));
  }
  ViewStateJSON SetCloseToTrayEnabled(bool on) override { return state(fmt::format("SetCloseToTrayEnabled({})", on)); }
  base::Result<ViewStateJSON> TestNotification() override { return result("TestNotification"); }
  // Returns the same prepared tile whatever address is asked for, so the checks on layer, zoom,
  // column and row that the tests see are the bridge's own.
  base::Result<api::MapTile> GetMapTile(const std::string& layer, int64_t z, int64_t x, int64_t y) override {
    tileCalls.push_back(fmt::format("{}/{}/{}/{}", layer, z, x, y));
    return tile;
  }

 protected:
  // The bridge must ask this for optional operations before it calls them. With nothing removed
  // the answer is true for any type.
  bool Offers(const std::type_info& op) const override { return !removed.contains(op); }

 private:
  // The text is copied into calls before it is moved into the value; the other way round would
  // record a moved-from string. For GetState the result is {"status":"GetState"}.
  Value state(std::string call) {
    calls.push_back(call);
    Value v = Value::object();
    v["status"] = std::move(call);
    return v;
  }
  // Records through state before looking at failWith, so a failing call still counts as made. The
  // value built on the way is dropped in that case and only the error goes back.
  base::Result<Value> result(std::string call) {
    Value v = state(std::move(call));
    if (failWith) return base::Fail(*failWith);
    return v;
  }
  // A live map answer: a record of its own, no view state.
  base::Result<Value> feed(std::string call) {
    // The key differs from the one state uses on purpose: the script test tells view states from
    // other answers by whether the body begins with {"status":.
    calls.push_back(call);
    if (failWith) return base::Fail(*failWith);
    Value v = Value::object();
    v["feed"] = std::move(call);
    return v;
  }
};

// The same number is written out in kHost and kOrigin, and the handler compares the Host header
// with the port it is told, so the three must change together.
constexpr int kPort = 41234;
// The parentheses matter: with braces the two values would be taken as a list of characters,
// giving a string of length 2 in place of 64.
const std::string kToken(64, 'a');
const std::string kHost = "127.0.0.1:41234";
const std::string kOrigin = "http://127.0.0.1:41234";
// Built from kToken, so it has to stand below it: objects of one source file are initialized in
// the order of their definitions.
const std::string kCookie = "nvacars_session=" + kToken;

// Holds exactly one script with an inline body; the other two name a src. The expected hash in
// PolicyNamesTheInlineScriptByHash covers the bytes of that body, so changing even a space there
// means computing the hash again.
const char kIndex[] =
    "<!doctype html><html><body><div id=app></div>"
    "<script>window.__NVACARS_UI_SOURCE__ = \"external\";</script>"
    "<script src=\"./http-bridge.js\"></script><script type=module src=./app.js></script></body></html>";

// The set has no entry for img itself, only for a file below it, which is what makes /img a 404
// case.
std::shared_ptr<const FileSet> testFiles() {
  return MakeMemoryFileSet({
      {"index.html", kIndex},
      {"app.js", "import './live-map.mjs';"},
      {"live-map.mjs", "export const map = 1;"},
      {"img/logo.svg", "<svg/>"},
  });
}

// The hooks capture this, so a fixture must stay where it was built; the atomic member already
// rules out copying. handler and admit come last so that they are destroyed first: a stop task
// still running at the end of a Shutdown case then finds stops alive.
struct Fixture {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::vector<std::string> opened;
  std::optional<std::string> openFails;
  std::atomic<int> stops{0};
  base::HttpHandler handler;
  base::HttpAdmission admit;

  // The App is shared with the handler, not handed over, so a test can go on changing failWith,
  // tile or the removed operations after the handler exists.
  Fixture() {
    HandlerOptions options;
    // Notes the address before deciding about failure, so a test can check what was passed on even
    // when opening fails.
    options.openURL = [this](const std::string& url) -> base::Status {
      opened.push_back(url);
      if (openFails) return base::Fail(*openFails);
      return base::Ok();
    };
    options.shutdown = [this] { ++stops; };
    options.port = [] { return kPort; };
    auto h = NewHandler(app, testFiles(), kToken, std::move(options));
    EXPECT_TRUE(h);
    handler = h->serve;
    admit = h->admit;
  }
};

// One request as the page (or an intruder) sends it. Defaults are the
// page's own: the right Host, cookie, Origin and type.
struct Request {
  // The tables below set these members with designated initializers, which C++ accepts only in
  // declaration order; moving a member breaks rows that name it out of turn. An empty cookie,
  // origin, type or host means that the header is not sent at all, not that it is sent empty.
  std::string method = "POST";
  std::string path{};
  std::string body{};
  std::string type = "application/json";
  std::string cookie = kCookie;
  std::string origin = kOrigin;
  std::string host = kHost;
  std::string query{};
};

// Turns the short form into what the server would hand the handler. Origin and Content-Type are
// added for POST only, so the GET rows carry neither and show that a page load does not need them.
base::HttpRequest toRequest(const Request& r) {
  base::HttpRequest req;
  req.method = r.method;
  req.path = r.path;
  req.rawQuery = r.query;
  // Handles one name and value pair, without percent-decoding, which is enough for the token
  // query. For k=aaa the equals sign is at 1, giving the name k and the value aaa; a further
  // equals sign would stay in the value.
  if (!r.query.empty()) {
    auto eq = r.query.find('=');
    req.query.push_back({r.query.substr(0, eq), r.query.substr(eq + 1)});
  }
  if (!r.host.empty()) req.headers.Add("Host", r.host);
  if (!r.cookie.empty()) req.headers.Add("Cookie", r.cookie);
  if (r.method == "POST") {
    if (!r.origin.empty()) req.headers.Add("Origin", r.origin);
    if (!r.type.empty()) req.headers.Add("Content-Type", r.type);
  }
  req.body = r.body;
  return req;
}

// Goes straight to the handler without asking admit first, so the refusals seen this way come from
// the handler itself.
base::HttpResponse serve(Fixture& f, const Request& r) { return f.handler(toRequest(r)); }

// A response can carry its type as a header or in the contentType field. The header wins when both
// are there, and the tests need not know which way a given answer took.
std::string contentType(const base::HttpResponse& resp) {
  if (auto t = resp.headers.Get("Content-Type")) return std::string(*t);
  return resp.contentType;
}

struct Case {
  const char* name;
  Request request;
  int status;
  std::string body;  // exact, final line feed included
  std::string call = "";  // the call the App saw, "" for none
};

constexpr const char* kJSON = "application/json; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";

// Doubled braces are how fmt writes literal ones, and the line feed belongs to the expected body.
// The call is inserted without JSON escaping, so it must not contain quotes, backslashes or
// characters the bridge escapes, such as an ampersand.
std::string stateOf(std::string_view call) { return fmt::format("{{\"status\":\"{}\"}}\n", call); }

// Sends one request per row and compares status, exact body, type and the call the App saw. A row
// without a call asserts that the App was left alone, which covers refusals as well as
// OpenExternal and Shutdown, both answered by the bridge itself.
TEST(Bridge, OperationCalls) {
  // The departure and the unknown key must both be accepted, though the fake App records only the
  // id. A bridge that rejected unknown keys would turn the StartFlight row into a 400.
  const std::string flight = R"({"id":"F7","departure":"EDDF","unknown":1})";
  // The rows fix an order: the body is parsed before the name is looked up, so a broken body sent
  // to Nope gives 400 and not 404. Text after the first JSON value is ignored, an absent or null
  // body means no arguments, and a null argument is the zero value. The body over the limit is
  // valid JSON, 13 bytes longer than kMaxCallBodyBytes (10 before the run of x and 3 after it), so
  // only its size can cause the refusal. LoadBids, which takes no arguments, ignores three of
  // them, while Login accepts two or three and refuses one or four.
  const Case cases[] = {
      {"empty body", {.path = "/__nvacars/GetState"}, 200, stateOf("GetState"), "GetState"},
      {"null body", {.path = "/__nvacars/GetState", .body = "null"}, 200, stateOf("GetState"), "GetState"},
      {"first value only", {.path = "/__nvacars/GetState", .body = "{\"args\":[]} trailing"}, 200,
       stateOf("GetState"), "GetState"},
      {"lower-case name", {.path = "/__nvacars/getstate"}, 404, "{\"error\":\"unknown bridge method\"}\n"},
      {"bad body beats unknown name", {.path = "/__nvacars/Nope", .body = "{"}, 400,
       "{\"error\":\"invalid bridge request\"}\n"},
      {"args not a list", {.path = "/__nvacars/GetState", .body = "{\"args\":{}}"}, 400,
       "{\"error\":\"invalid bridge request\"}\n"},
      {"body a list", {.path = "/__nvacars/GetState", .body = "[]"}, 400, "{\"error\":\"invalid bridge request\"}\n"},
      {"over 2 MiB", {.path = "/__nvacars/GetState", .body = "{\"args\":[\"" + std::string(kMaxCallBodyBytes, 'x') + "\"]}"},
       400, "{\"error\":\"invalid bridge request\"}\n"},
      {"GET of an operation", {.method = "GET", .path = "/__nvacars/GetState"}, 405, "method not allowed\n"},
      {"Login with two", {.path = "/__nvacars/Login", .body = R"({"args":["p@x","pw"]})"}, 200,
       stateOf("Login(p@x,pw,false)"), "Login(p@x,pw,false)"},
      {"Login with three", {.path = "/__nvacars/Login", .body = R"({"args":["p@x","pw",true]})"}, 200,
       stateOf("Login(p@x,pw,true)"), "Login(p@x,pw,true)"},
      {"Login with one", {.path = "/__nvacars/Login", .body = R"({"args":["p@x"]})"}, 400,
       "{\"error\":\"invalid argument count\"}\n"},
      {"Login with four", {.path = "/__nvacars/Login", .body = R"({"args":["a","b",true,1]})"}, 400,
       "{\"error\":\"invalid argument count\"}\n"},
      {"Login remember as text", {.path = "/__nvacars/Login", .body = R"({"args":["a","b","true"]})"}, 400,
       "{\"error\":\"invalid bridge argument\"}\n"},
      {"quoted boolean", {.path = "/__nvacars/SetAutoStartEnabled", .body = R"({"args":["true"]})"}, 400,
       "{\"error\":\"invalid bridge argument\"}\n"},
      {"boolean", {.path = "/__nvacars/SetAutoStartEnabled", .body = R"({"args":[true]})"}, 200,
       stateOf("SetAutoStartEnabled(true)"), "SetAutoStartEnabled(true)"},
      {"null argument is the zero value", {.path = "/__nvacars/SetAutoTrackStartEnabled", .body = R"({"args":[null]})"},
       200, stateOf("SetAutoTrackStartEnabled(false)"), "SetAutoTrackStartEnabled(false)"},
      {"extra arguments ignored", {.path = "/__nvacars/LoadBids", .body = R"({"args":[1,"x",{}]})"}, 200,
       stateOf("LoadBids"), "LoadBids"},
      {"record argument", {.path = "/__nvacars/StartFlight", .body = "{\"args\":[" + flight + ",\"xplane\"]}"}, 200,
       stateOf("StartFlight(F7,xplane)"), "StartFlight(F7,xplane)"},
      {"null record is the zero record", {.path = "/__nvacars/ArmFlight", .body = R"({"args":[null,"auto"]})"}, 200,
       stateOf("ArmFlight(,auto)"), "ArmFlight(,auto)"},
      {"record of the wrong shape", {.path = "/__nvacars/ArmCharter", .body = R"({"args":["F7","auto"]})"}, 400,
       "{\"error\":\"invalid bridge argument\"}\n"},
      {"fraction for an integer field",
       {.path = "/__nvacars/SearchFlights", .body = R"({"args":[{"query":"x","page":1.5}]})"}, 400,
       "{\"error\":\"invalid bridge argument\"}\n"},
      {"search request", {.path = "/__nvacars/SearchFlights", .body = R"({"args":[{"query":"EDDF","page":2}]})"},
       200, stateOf("SearchFlights(EDDF,,2)"), "SearchFlights(EDDF,,2)"},
      {"logbook request", {.path = "/__nvacars/LoadLogbook", .body = R"({"args":[{"query":"q","page":3}]})"}, 200,
       stateOf("LoadLogbook(q,3)"), "LoadLogbook(q,3)"},
      {"numbers", {.path = "/__nvacars/GetVATSIMControllers", .body = R"({"args":[50.5,8,"EDDF","EGLL"]})"}, 200,
       "{\"available\":false,\"source\":\"\",\"updated_at\":\"\",\"controllers\":[],\"note\":\"\"}\n", "GetVATSIMControllers(50.5,8,EDDF,EGLL)"},
      {"text result escaped", {.path = "/__nvacars/GetPublicMapURL"}, 200,
       "\"https://map.example/\\u003cpilot\\u003e\\u0026x\"\n", "GetPublicMapURL"},
      {"support package path", {.path = "/__nvacars/GenerateSupportPackage"}, 200, "\"/data/support.zip\"\n",
       "GenerateSupportPackage"},
      {"record result", {.path = "/__nvacars/GetMapCapabilities"}, 200,
       "{\"enabled\":true,\"provider\":\"osm\",\"language\":\"en\",\"styles\":[\"streets\"]}\n", "GetMapCapabilities"},
      {"optional with arguments", {.path = "/__nvacars/SaveBidAircraft", .body = R"({"args":["B1","A9"]})"}, 200,
       stateOf("SaveBidAircraft(B1,A9)"), "SaveBidAircraft(B1,A9)"},
      {"network bridge settings",
       {.path = "/__nvacars/SetRemoteSimulatorSettings",
        .body = R"({"args":[{"enabled":true,"address":"192.168.1.20:49777","pairing_key":"K-1","extra":[]}]})"},
       200, stateOf("SetRemoteSimulatorSettings(true,192.168.1.20:49777,K-1)"),
       "SetRemoteSimulatorSettings(true,192.168.1.20:49777,K-1)"},
      {"network bridge switch as text",
       {.path = "/__nvacars/SetRemoteSimulatorSettings", .body = R"({"args":[{"enabled":"true"}]})"}, 400,
       "{\"error\":\"invalid bridge argument\"}\n"},
      {"pause settings", {.path = "/__nvacars/SetPauseAtTODSettings",
                          .body = R"({"args":[{"enabled":true,"lead_distance_nm":12.5}]})"},
       200, stateOf("SetPauseAtTODSettings(true,12.5)"), "SetPauseAtTODSettings(true,12.5)"},
      {"pause lead as text",
       {.path = "/__nvacars/SetPauseAtTODSettings", .body = R"({"args":[{"enabled":true,"lead_distance_nm":"12"}]})"},
       400, "{\"error\":\"invalid bridge argument\"}\n"},
      {"presence keys left out are off",
       {.path = "/__nvacars/SetDiscordPresenceSettings", .body = R"({"args":[{"enabled":true,"show_route":true}]})"},
       200, stateOf("SetDiscordPresenceSettings(true,false,true,false,false)"),
       "SetDiscordPresenceSettings(true,false,true,false,false)"},
      {"presence settings not a record",
       {.path = "/__nvacars/SetDiscordPresenceSettings", .body = R"({"args":[true]})"}, 400,
       "{\"error\":\"invalid bridge argument\"}\n"},
      {"notification settings",
       {.path = "/__nvacars/SetNotificationSettings",
        .body = R"({"args":[{"enabled":true,"simulator":true,"flight_start":false,"connectivity":true,)"
                R"("flight_complete":null,"updates":true,"warnings":true}]})"},
       200, stateOf("SetNotificationSettings(true,true,false,true,false,true,true)"),
       "SetNotificationSettings(true,true,false,true,false,true,true)"},
      {"notification switch as number",
       {.path = "/__nvacars/SetNotificationSettings", .body = R"({"args":[{"updates":1}]})"}, 400,
       "{\"error\":\"invalid bridge argument\"}\n"},
      {"settings without their record", {.path = "/__nvacars/SetNotificationSettings"}, 400,
       "{\"error\":\"invalid argument count\"}\n"},
      {"OpenExternal https", {.path = "/__nvacars/OpenExternal", .body = R"({"args":["https://example.com/a"]})"}, 200,
       "true\n"},
      {"OpenExternal capitals", {.path = "/__nvacars/OpenExternal", .body = R"({"args":["HTTPS://example.com/"]})"},
       200, "true\n"},
      {"OpenExternal file", {.path = "/__nvacars/OpenExternal", .body = R"({"args":["file:///etc/passwd"]})"}, 400,
       "{\"error\":\"only http/https URLs may be opened\"}\n"},
      {"OpenExternal mailto", {.path = "/__nvacars/OpenExternal", .body = R"({"args":["mailto:a@b.c"]})"}, 400,
       "{\"error\":\"only http/https URLs may be opened\"}\n"},
      {"OpenExternal unparsable", {.path = "/__nvacars/OpenExternal", .body = R"({"args":["http://a b/"]})"}, 400,
       "{\"error\":\"only http/https URLs may be opened\"}\n"},
      {"OpenExternal without address", {.path = "/__nvacars/OpenExternal"}, 400,
       "{\"error\":\"invalid argument count\"}\n"},
      {"Shutdown", {.path = "/__nvacars/Shutdown", .body = R"({"args":[1]})"}, 200, "true\n"},
      {"Shutdown beacon as text", {.path = "/__nvacars/Shutdown", .type = "text/plain;charset=UTF-8"}, 200, "true\n"},
  };
  for (const auto& c : cases) {
    // Built inside the loop so that the count of calls below belongs to this row alone.
    Fixture f;
    auto resp = serve(f, c.request);
    EXPECT_EQ(resp.status, c.status) << c.name;
    EXPECT_EQ(resp.body, c.body) << c.name;
    // Among these rows only the 405 answer is plain text; the 400 and 404 errors are JSON records
    // like the successes.
    EXPECT_EQ(contentType(resp), c.status == 405 ? kText : kJSON) << c.name;
    EXPECT_EQ(f.app->calls.size(), c.call.empty() ? 0u : 1u) << c.name;
    // EXPECT_EQ does not stop the test, so the list may still be empty here after a failure; the
    // check keeps the index in range.
    if (!c.call.empty() && !f.app->calls.empty()) {
      EXPECT_EQ(f.app->calls[0], c.call) << c.name;
    }
  }
}

// One line of the operation table in the page's bridge script.
struct ScriptOperation {
  // Becomes the last part of the request path, where case counts: getstate is answered with 404.
  std::string name;
  size_t args = 0;     // how many arguments the page passes on
  std::string answer;  // "STATE", "OTHER" or "BRIDGE"
};

// The operation table of http-bridge.js as the program carries it: the lines
// between "var OPERATIONS = {" and "};", each "Name: [shape, ANSWER],". A line
// of any other form fails the test, so the table cannot drift away from what
// is read here.
std::vector<ScriptOperation> scriptOperations() {
  // Failures here use ADD_FAILURE and return an empty list, because the ASSERT macros work only in
  // functions returning void. The caller stops on the empty list.
  auto script = BuiltInTree()->Read("frontend/dist/http-bridge.js");
  if (!script) {
    ADD_FAILURE() << script.error().Text();
    return {};
  }
  // Both markers include line feeds and the second its two-space indent, so a brace closing
  // something deeper in the script does not end the table early. If the first marker is absent,
  // the second search starts at npos and finds nothing either, so one check after both is enough.
  const size_t start = script->find("var OPERATIONS = {\n");
  const size_t end = script->find("\n  };\n", start);
  if (start == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "no operation table in http-bridge.js";
    return {};
  }
  // Maps the argument shapes named in the script to how many values the page sends. A new shape
  // there must be added here, or its lines are reported as unreadable.
  const std::map<std::string, size_t, std::less<>> shapes = {{"none", 0}, {"one", 1}, {"two", 2},
                                                             {"four", 4}, {"flag", 1}, {"login", 3}};
  // The whole line has to match, so the closing comma is required on the last entry too, and a
  // remark after an entry is not accepted. A line such as "GetState: [none, STATE]," yields the
  // name GetState, the shape none and the answer STATE.
  const std::regex line(R"(\s*(\w+): \[(\w+), (STATE|OTHER|BRIDGE)\],)");
  std::vector<ScriptOperation> out;
  // A view into script, which stays alive until the function returns; the entries pushed to out
  // are copies and may outlive it.
  const std::string_view body = std::string_view(*script).substr(start, end - start);
  // Skips the line that opens the table. If the table were empty, both markers would share one
  // line feed and body would contain none: find gives npos, adding 1 wraps to 0, and the opening
  // line itself is reported as unreadable rather than passing as a table without entries.
  for (std::string_view text : base::Split(body.substr(body.find('\n') + 1), "\n")) {
    const std::string_view trimmed = base::TrimSpace(text);
    if (trimmed.empty() || base::StartsWith(trimmed, "//")) continue;
    // The match is run on the untrimmed line, since the pattern allows leading blanks itself;
    // blanks after the comma make it fail.
    std::match_results<std::string_view::const_iterator> m;
    // The groups in m are read only after a successful match. A line that does not match and a
    // line with an unknown shape both end as shapes.end(), so one check below reports either.
    const auto shape = std::regex_match(text.begin(), text.end(), m, line) ? shapes.find(m[2].str()) : shapes.end();
    if (shape == shapes.end()) {
      ADD_FAILURE() << "unreadable operation line: " << text;
      continue;
    }
    out.push_back({m[1].str(), shape->second, m[3].str()});
  }
  return out;
}

// The page calls each operation it lists with as many arguments as its shape
// passes on, and shows the answers of those marked STATE as the view state:
// the bridge must answer exactly those operations, take that many arguments,
// and answer the view state for exactly the STATE ones.
TEST(Bridge, ThePageScriptListsTheOperationsTheBridgeAnswers) {
  // Stops at once if the table could not be read; going on would add a "not in the script" failure
  // for every name the bridge knows.
  const std::vector<ScriptOperation> listed = scriptOperations();
  ASSERT_FALSE(listed.empty());
  std::set<std::string> inScript;
  // insert reports false when the name was already there, so a duplicate entry is caught here; in
  // the set comparison below it would vanish.
  for (const ScriptOperation& op : listed) EXPECT_TRUE(inScript.insert(op.name).second) << "twice: " << op.name;
  const std::vector<std::string> answered = OperationNamesForTesting();
  const std::set<std::string> inBridge(answered.begin(), answered.end());
  // The two loops compare the sets in both directions, so a failure names the operation and says
  // which side lacks it.
  for (const std::string& name : inScript) EXPECT_TRUE(inBridge.contains(name)) << "not in the bridge: " << name;
  for (const std::string& name : inBridge) EXPECT_TRUE(inScript.contains(name)) << "not in the script: " << name;

  for (const ScriptOperation& op : listed) {
    Fixture f;
    // null stands for any argument: it reads as the zero value of its type.
    std::string list;
    // Four arguments give null,null,null,null, and none gives an empty list. Using null lets one
    // body fit texts, numbers, switches and records without knowing the types.
    for (size_t i = 0; i < op.args; ++i) list += i == 0 ? "null" : ",null";
    auto resp = serve(f, {.path = "/__nvacars/" + op.name, .body = "{\"args\":[" + list + "]}"});
    EXPECT_NE(resp.status, 404) << op.name;
    // Checked apart from the status because a wrong count is a 400 like other errors, and an
    // operation of the bridge's own may rightly answer 400 here.
    EXPECT_EQ(resp.body.find("invalid argument count"), std::string::npos) << op.name << ": " << resp.body;
    // Status 200 is not asked of these: null reads as an empty address, which has no http or https
    // scheme for OpenExternal to accept.
    if (op.answer == "BRIDGE") {
      EXPECT_TRUE(f.app->calls.empty()) << op.name << " is the bridge's own";
      continue;
    }
    EXPECT_EQ(resp.status, 200) << op.name << ": " << resp.body;
    EXPECT_EQ(f.app->calls.size(), 1u) << op.name;
    // Compares two truth values, so it fails both when a STATE entry answers something else and
    // when an OTHER entry answers a view state. The prefix works because status is the only key
    // the fake App puts in its state.
    EXPECT_EQ(base::StartsWith(resp.body, "{\"status\":"), op.answer == "STATE") << op.name << ": " << resp.body;
  }
}

// Follows an error on its way to the page: one from the App, one from the hook that opens
// addresses, and the fixed texts for operations the App does not offer. They come out in the same
// form, a JSON record with the single key error.
TEST(Bridge, ErrorsAndMissingOperations) {
  {
    // The core's error text is passed on; the state that came with it is not.
    Fixture f;
    f.app->failWith = "Norvane web service unreachable";
    auto resp = serve(f, {.path = "/__nvacars/RefreshDashboard"});
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, "{\"error\":\"Norvane web service unreachable\"}\n");
    // failWith is still set on this fixture. The operation returns text and not a view state, so
    // this shows that its failure is reported in the same way.
    auto support = serve(f, {.path = "/__nvacars/GenerateSupportPackage"});
    EXPECT_EQ(support.body, "{\"error\":\"Norvane web service unreachable\"}\n");
  }
  {
    Fixture f;
    f.openFails = "xdg-open failed";
    auto resp = serve(f, {.path = "/__nvacars/OpenExternal", .body = R"({"args":["http://example.com"]})"});
    EXPECT_EQ(resp.body, "{\"error\":\"xdg-open failed\"}\n");
    // The address reached the hook unchanged before the hook failed, which places the error after
    // the scheme check.
    EXPECT_EQ(f.opened, std::vector<std::string>{"http://example.com"});
  }
  // The operation to remove is a template argument, which a table cannot store, so each row wraps
  // the call in a function. An empty body is used where the operation takes no arguments.
  struct Missing {
    std::function<void(FakeApp&)> remove;
    std::string path, body, text;
  };
  const Missing missing[] = {
      {[](FakeApp& a) { a.Remove<SaveSimBriefPilotIDOperation>(); }, "SaveSimBriefPilotID", R"({"args":["1"]})",
       "SimBrief profile settings unavailable"},
      {[](FakeApp& a) { a.Remove<CreateBidOperation>(); }, "CreateBid", R"({"args":["F"]})", "bid creation is unavailable"},
      {[](FakeApp& a) { a.Remove<SaveBidAircraftOperation>(); }, "SaveBidAircraft", R"({"args":["B","A"]})",
       "bid aircraft saving is unavailable"},
      {[](FakeApp& a) { a.Remove<SearchLiveFlightsOperation>(); }, "SearchLiveFlights", R"({"args":[{}]})",
       "SimVector Live Flights is unavailable in this client"},
      {[](FakeApp& a) { a.Remove<BookLiveFlightOperation>(); }, "BookLiveFlight", R"({"args":["L"]})",
       "SimVector booking is unavailable in this client"},
      {[](FakeApp& a) { a.Remove<DeclareDiversionOperation>(); }, "DeclareDiversion", R"({"args":["EDDM","fuel"]})",
       "diversion workflow unavailable"},
      {[](FakeApp& a) { a.Remove<RetryPendingSyncOperation>(); }, "RetryPendingSync", "", "manual sync unavailable"},
      {[](FakeApp& a) { a.Remove<RecoverFlightOperation>(); }, "RecoverFlight", "", "flight recovery unavailable"},
      {[](FakeApp& a) { a.Remove<LoadSimBriefOperation>(); }, "LoadSimBrief", R"({"args":["1"]})",
       "SimBrief integration is unavailable in this client"},
      {[](FakeApp& a) { a.Remove<LoadDispatchWeatherOperation>(); }, "LoadDispatchWeather", "",
       "dispatch weather unavailable"},
      {[](FakeApp& a) { a.Remove<GetLiveMapFlightsOperation>(); }, "GetLiveMapFlights", "",
       "live map is unavailable in this client"},
      {[](FakeApp& a) { a.Remove<GetLiveMapFlightTrackOperation>(); }, "GetLiveMapFlightTrack", R"({"args":["S"]})",
       "flight track unavailable"},
      {[](FakeApp& a) { a.Remove<GetVATSIMControllersOperation>(); }, "GetVATSIMControllers",
       R"({"args":[1,2,"A","B"]})", "VATSIM feed unavailable"},
      {[](FakeApp& a) { a.Remove<GetFlightReplayOperation>(); }, "GetFlightReplay", R"({"args":["P"]})",
       "flight replay unavailable"},
      {[](FakeApp& a) { a.Remove<GetMapCapabilitiesOperation>(); }, "GetMapCapabilities", "",
       "map capabilities unavailable"},
      {[](FakeApp& a) { a.Remove<SetRemoteSimulatorSettingsOperation>(); }, "SetRemoteSimulatorSettings",
       R"({"args":[{}]})", "network simulator settings are unavailable in this client"},
      {[](FakeApp& a) { a.Remove<TestRemoteSimulatorBridgeOperation>(); }, "TestRemoteSimulatorBridge",
       R"({"args":["",""]})", "network simulator bridge testing is unavailable in this client"},
      {[](FakeApp& a) { a.Remove<SetPauseAtTODSettingsOperation>(); }, "SetPauseAtTODSettings", R"({"args":[{}]})",
       "Pause at Top of Descent settings are unavailable in this client"},
      {[](FakeApp& a) { a.Remove<SetCloseToTrayEnabledOperation>(); }, "SetCloseToTrayEnabled", R"({"args":[true]})",
       "window tray preferences unavailable"},
      {[](FakeApp& a) { a.Remove<SetNotificationSettingsOperation>(); }, "SetNotificationSettings",
       R"({"args":[{}]})", "notification settings are unavailable in this client"},
      {[](FakeApp& a) { a.Remove<TestNotificationOperation>(); }, "TestNotification", "",
       "notification test is unavailable in this client"},
  };
  // The rows send acceptable arguments, so the missing operation is the only reason left for the
  // 400. The empty list of calls shows that the bridge noticed beforehand and did not call and
  // then fail.
  for (const auto& m : missing) {
    Fixture f;
    // The handler was already built while everything was offered. The expected refusal therefore
    // also shows that the bridge asks Offers for each request and does not remember the answer
    // from its creation.
    m.remove(*f.app);
    auto resp = serve(f, {.path = "/__nvacars/" + m.path, .body = m.body});
    EXPECT_EQ(resp.status, 400) << m.path;
    EXPECT_EQ(resp.body, "{\"error\":\"" + m.text + "\"}\n") << m.path;
    EXPECT_TRUE(f.app->calls.empty()) << m.path;
  }
  {
    // A wrong count is reported before the missing operation, and so is a
    // bad argument.
    Fixture f;
    f.app->Remove<DeclareDiversionOperation>();
    EXPECT_EQ(serve(f, {.path = "/__nvacars/DeclareDiversion", .body = R"({"args":["EDDM"]})"}).body,
              "{\"error\":\"invalid argument count\"}\n");
    EXPECT_EQ(serve(f, {.path = "/__nvacars/DeclareDiversion", .body = R"({"args":["EDDM",5]})"}).body,
              "{\"error\":\"invalid bridge argument\"}\n");
    // With valid arguments the same fixture finally gives the text for the missing operation, so
    // the two answers above were not the only ones it could give.
    EXPECT_EQ(serve(f, {.path = "/__nvacars/DeclareDiversion", .body = R"({"args":["EDDM","fuel"]})"}).body,
              "{\"error\":\"diversion workflow unavailable\"}\n");
  }
}

// Puts each row through serve and then, without its body, through admit, and requires both to
// reach the same verdict. The two must agree, since a server may ask admit first and send its
// refusal without running the handler.
TEST(Bridge, SessionAndOriginRules) {
  // Only the start is compared, because the exact hash has a test of its own. It does show that
  // the policy is there on refusals and redirects too.
  const std::string policyStart = "script-src 'self' 'sha256-";
  struct Rule {
    const char* name;
    Request request;
    int status;
    std::string body;
  };
  // One text stands for a bad token, cookie, Host or Origin alike, so the answer does not tell
  // which check refused the request.
  const std::string denied = "Norvane ACARS local session is not authorized\n";
  // The token is taken only by GET on exactly "/", and works even when a valid cookie is already
  // present. All its characters are equal, so substr(1) is both its tail and its 63-character
  // prefix, and tests that the full length is compared. The Host must be the numeric loopback
  // address with the right port; localhost is refused. A type is judged after the session: the 415
  // rows carry valid cookies. Logout may not come as plain text, though Shutdown may, as a page's
  // beacon sends it.
  const Rule rules[] = {
      {"token exchange", {.method = "GET", .path = "/", .cookie = "", .query = "k=" + kToken}, 302, ""},
      {"token exchange with a cookie", {.method = "GET", .path = "/", .query = "k=" + kToken}, 302, ""},
      {"wrong token", {.method = "GET", .path = "/", .cookie = "", .query = "k=" + std::string(64, 'b')}, 403, denied},
      {"token prefix", {.method = "GET", .path = "/", .cookie = "", .query = "k=" + kToken.substr(1)}, 403, denied},
      {"token by POST", {.method = "POST", .path = "/", .cookie = "", .query = "k=" + kToken}, 403, denied},
      {"token on index.html", {.method = "GET", .path = "/index.html", .cookie = "", .query = "k=" + kToken}, 403,
       denied},
      {"no cookie", {.path = "/__nvacars/GetState", .cookie = ""}, 403, denied},
      {"wrong cookie", {.path = "/__nvacars/GetState", .cookie = "nvacars_session=" + std::string(64, 'b')}, 403,
       denied},
      {"first cookie of the name counts",
       {.path = "/__nvacars/GetState", .cookie = "nvacars_session=x; nvacars_session=" + kToken}, 403, denied},
      {"cookie among others", {.path = "/__nvacars/GetState", .cookie = "theme=dark; " + kCookie}, 200,
       stateOf("GetState")},
      {"rebound host name", {.method = "GET", .path = "/", .host = "evil.example:41234"}, 403, denied},
      {"localhost host", {.path = "/__nvacars/GetState", .host = "localhost:41234"}, 403, denied},
      {"other port", {.path = "/__nvacars/GetState", .host = "127.0.0.1:1"}, 403, denied},
      {"no host", {.path = "/__nvacars/GetState", .host = ""}, 403, denied},
      {"foreign origin", {.path = "/__nvacars/GetState", .origin = "http://evil.example"}, 403, denied},
      {"no origin", {.path = "/__nvacars/GetState", .origin = ""}, 403, denied},
      {"form post", {.path = "/__nvacars/GetState", .type = "application/x-www-form-urlencoded"}, 415,
       "unsupported content type\n"},
      {"plain text for an operation", {.path = "/__nvacars/Logout", .type = "text/plain"}, 415,
       "unsupported content type\n"},
      {"json with charset", {.path = "/__nvacars/GetState", .type = "Application/JSON; charset=utf-8"}, 200,
       stateOf("GetState")},
  };
  for (const auto& r : rules) {
    Fixture f;
    auto resp = serve(f, r.request);
    EXPECT_EQ(resp.status, r.status) << r.name;
    // The redirect rows leave their body empty in the table without claiming that it is, so only
    // their headers are checked.
    if (r.status != 302) {
      EXPECT_EQ(resp.body, r.body) << r.name;
    }
    EXPECT_TRUE(base::StartsWith(resp.headers.Value("Content-Security-Policy"), policyStart)) << r.name;
    if (r.status == 302) {
      // The target carries no query, so the page the browser ends on no longer has the token in
      // its address.
      EXPECT_EQ(resp.headers.Value("Location"), "/") << r.name;
      // The exact text is compared, attributes and their order included. With neither Max-Age nor
      // Expires the browser keeps the cookie for its session only.
      EXPECT_EQ(resp.headers.Value("Set-Cookie"), kCookie + "; Path=/; HttpOnly; SameSite=Strict") << r.name;
    }
    if (r.status == 403 || r.status == 415) {
      EXPECT_EQ(contentType(resp), kText) << r.name;
      EXPECT_EQ(resp.headers.Value("X-Content-Type-Options"), "nosniff") << r.name;
      EXPECT_TRUE(f.app->calls.empty()) << r.name;
    }
    // The server asks the same before it reads a body, and is told the same.
    base::HttpRequest head = toRequest(r.request);
    // At the moment the server asks, only the head has arrived, so the verdict must not depend on
    // the body.
    head.body.clear();
    // An empty optional means that the request may go on; a value is the complete answer to send
    // in its place.
    std::optional<base::HttpResponse> refused = f.admit(head);
    if (r.status == 403 || r.status == 415) {
      ASSERT_TRUE(refused) << r.name;
      EXPECT_EQ(refused->status, r.status) << r.name;
      EXPECT_EQ(refused->body, r.body) << r.name;
      // A refusal from admit goes out as it is, so it has to bring the policy header along itself.
      EXPECT_EQ(refused->headers.Value("Content-Security-Policy"), resp.headers.Value("Content-Security-Policy"))
          << r.name;
    } else {
      EXPECT_FALSE(refused) << r.name;
    }
  }
}

// Shows over a raw connection that admission works in the server and not only as a function: the
// head is complete, but no byte of the body is ever sent.
TEST(Bridge, RefusesAStrangerBeforeItsBody) {
  auto server = std::make_unique<base::HttpServer>();
  auto app = std::make_shared<FakeApp>();
  // The port is given as a function because it is known only once the server has started, while
  // the handler must exist before that. The lambda holds server by reference and is first useful
  // after Start.
  auto handler = NewHandler(app, testFiles(), kToken, {.port = [&server] { return server->Port(); }});
  ASSERT_TRUE(handler);
  // Both hooks are in place before Start, so no request can come in ahead of the admission check.
  server->SetFallback(handler->serve);
  server->SetAdmission(handler->admit);
  ASSERT_TRUE(server->Start());
  // Taken from the running server, because a Host with another port would be refused for that
  // reason and hide the one under test.
  const std::string host = "127.0.0.1:" + std::to_string(server->Port());
  // The declared body never comes; the refusal does not wait for it.
  base::testing::RawConnection raw(server->Port());
  // Host, Origin and type are right and only the cookie is lacking, so the session is what fails.
  // The declared 2000000 bytes stay below 2 MiB, or 2097152, which keeps the size limit out of it.
  raw.Send("POST /__nvacars/GetState HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
           "\r\nContent-Type: application/json\r\nContent-Length: 2000000\r\n\r\n");
  bool closed = false;
  // closed tells an ended connection from a wait that ran out after ten seconds, which is how a
  // server still waiting for the body would show.
  std::string answer = raw.ReadUntilClosed(std::chrono::seconds(10), &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(base::StartsWith(answer, "HTTP/1.1 403 Forbidden\r\n")) << answer;
  EXPECT_NE(answer.find("Norvane ACARS local session is not authorized\n"), std::string::npos) << answer;
  EXPECT_TRUE(app->calls.empty());
}

TEST(Bridge, PolicyNamesTheInlineScriptByHash) {
  // The hash of `window.__NVACARS_UI_SOURCE__ = "external";`, as a browser
  // computes it (openssl dgst -sha256 -binary | base64).
  auto policy = ContentSecurityPolicy(kIndex);
  // The whole policy is compared, so adding or reordering a directive means changing this text and
  // the one below.
  EXPECT_EQ(policy,
            "script-src 'self' 'sha256-PySxG0TBilKIj13hibopQRvMMLCiHnWYMhM/mzQxwO8='; object-src 'none'; base-uri 'none'; connect-src 'self'; frame-ancestors 'none'");
  // A script with a src adds no hash, as 'self' already covers it. Upper-case tag and attribute
  // names must be recognized as well, or the empty inline body would be hashed.
  EXPECT_EQ(ContentSecurityPolicy("<SCRIPT SRC=x.js></SCRIPT><p>"),
            "script-src 'self'; object-src 'none'; base-uri 'none'; connect-src 'self'; frame-ancestors 'none'");
}

// Requests files with a valid session and checks the type and the two headers that steer how a
// browser treats them.
TEST(Bridge, ServesTheFrontEndFiles) {
  struct File {
    std::string path;
    int status;
    std::string type;
    // Empty means that the header must be absent. It is expected on the .mjs module and on the 404
    // answers, but not on app.js or the pages.
    std::string nosniff;
  };
  // File names are matched with their case, so LIVE-MAP.MJS is not found, and a directory gives
  // 404 and no listing. A path that climbs above the root is reduced to one inside it:
  // /../index.html serves the index page.
  const File files[] = {
      {"/", 200, "text/html; charset=utf-8", ""},
      {"/index.html", 200, "text/html; charset=utf-8", ""},
      {"/app.js", 200, "text/javascript; charset=utf-8", ""},
      {"/live-map.mjs", 200, "text/javascript; charset=utf-8", "nosniff"},
      {"/LIVE-MAP.MJS", 404, kText, "nosniff"},
      {"/img/logo.svg", 200, "image/svg+xml", ""},
      {"/img", 404, kText, "nosniff"},
      {"/../index.html", 200, "text/html; charset=utf-8", ""},
      {"/missing.js", 404, kText, "nosniff"},
  };
  for (const auto& file : files) {
    Fixture f;
    auto resp = serve(f, {.method = "GET", .path = file.path});
    EXPECT_EQ(resp.status, file.status) << file.path;
    EXPECT_EQ(contentType(resp), file.type) << file.path;
    EXPECT_EQ(resp.headers.Value("X-Content-Type-Options"), file.nosniff) << file.path;
    // Holds for the 404 rows too, so a browser does not keep an old page, script or miss after the
    // files change.
    EXPECT_EQ(resp.headers.Value("Cache-Control"), "no-store") << file.path;
  }
  Fixture f;
  // The page must go out byte for byte: the policy names the inline script by its hash, and a
  // changed script body would no longer match it.
  EXPECT_EQ(serve(f, {.method = "GET", .path = "/"}).body, kIndex);
}

// The name has to be spelled as in the file set, but its extension is recognized in either case.
// Without that the module would not get a JavaScript type, and browsers refuse to run modules
// served as anything else.
TEST(Bridge, UpperCaseModuleNamesGetTheScriptType) {
  Fixture f;
  // Needs a file set of its own, as testFiles has only the lower-case name. The hooks for opening
  // addresses and stopping stay unset, which a plain file request does not touch.
  auto handler = NewHandler(f.app, MakeMemoryFileSet({{"index.html", "app.js"}, {"MAP.MJS", "export {}"}}), kToken,
                            {.port = [] { return kPort; }});
  ASSERT_TRUE(handler);
  base::HttpRequest req;
  req.method = "GET";
  req.path = "/MAP.MJS";
  req.headers.Add("Host", kHost);
  req.headers.Add("Cookie", kCookie);
  // Calls the handler object itself and not its serve member, the same object that HandlePrefix is
  // given in ShutdownAnswersWhileTheStopRuns.
  auto resp = (*handler)(req);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(contentType(resp), "text/javascript; charset=utf-8");
  EXPECT_EQ(resp.headers.Value("X-Content-Type-Options"), "nosniff");
}

// Checks the tile path in its three stages: the address is judged before anything is fetched, a
// failed fetch is reduced to a short reason in a header, and a fetched image is passed on only if
// its type and size are acceptable.
TEST(Bridge, TileRelay) {
  struct TileCase {
    const char* name;
    std::string path;
    // What the fake App will return. Rows with an invalid address still carry a good tile, so a
    // 400 can only come from the address.
    base::Result<api::MapTile> tile;
    int status;
    std::string body;
    // Expected reason header. Reasons the bridge knows, such as busy, pass through even when the
    // error is wrapped; an unknown one like weird and an ordinary error both become transport, and
    // an exceeded deadline becomes timeout.
    std::string failure = "";
    // Expected upstream status header. A 404 is passed on, while a 302 leaves it out although the
    // reason is still upstream-http.
    std::string upstream = "";
    // False only for rows refused by their address. A wrong type, an empty image or one too large
    // is found after fetching, so those rows count a call although they end in 502.
    bool fetched = true;
  };
  const api::MapTile png{"\x89PNG....", "image/png"};
  // The layers have their own zoom ranges: 12 is good for imagery but too deep for labels, and 0
  // is too low for streets. Columns and rows run from 0 to 2^zoom - 1, so at zoom 3 column 8 is
  // the first one outside, while 4095 at zoom 12 and 2047 at zoom 11 are the last ones inside. The
  // size limit is inclusive: kMaxMapTileBytes passes and one byte more does not.
  const TileCase cases[] = {
      {"streets zoom 0", "streets/0/0/0", png, 400, "invalid tile\n", "", "", false},
      {"imagery zoom 1", "imagery/1/0/0", png, 400, "invalid tile\n", "", "", false},
      {"labels zoom 12", "labels/12/0/0", png, 400, "invalid tile\n", "", "", false},
      {"column outside", "streets/3/8/0", png, 400, "invalid tile\n", "", "", false},
      {"three parts", "streets/3/1", png, 400, "invalid tile\n", "", "", false},
      {"five parts", "streets/3/1/1/1", png, 400, "invalid tile\n", "", "", false},
      {"not decimal", "streets/3/1/0x1", png, 400, "invalid tile\n", "", "", false},
      {"unknown layer", "Streets/3/1/1", png, 400, "invalid tile\n", "", "", false},
      {"imagery corner", "imagery/12/4095/4095", png, 200, png.Bytes},
      {"labels last row", "labels/11/0/2047", api::MapTile{"\xff\xd8jpeg", "image/jpeg"}, 200, "\xff\xd8jpeg"},
      {"upstream 404", "streets/2/1/1", base::Fail(api::MakeMapTileFetchError("upstream-http", 404)), 502,
       "map tile unavailable\n", "upstream-http", "404"},
      {"upstream 302", "streets/2/1/1", base::Fail(api::MakeMapTileFetchError("upstream-http", 302)), 502,
       "map tile unavailable\n", "upstream-http", ""},
      {"wrapped busy", "streets/2/1/1", base::Fail(base::Error::Wrap("tile", api::MakeMapTileFetchError("busy"))), 502,
       "map tile unavailable\n", "busy", ""},
      {"unknown reason", "streets/2/1/1", base::Fail(api::MakeMapTileFetchError("weird")), 502,
       "map tile unavailable\n", "transport", ""},
      {"deadline", "streets/2/1/1", base::Fail(base::Error::Wrap("GET tile", base::kDeadlineExceeded)), 502,
       "map tile unavailable\n", "timeout", ""},
      {"other error", "streets/2/1/1", base::Fail("connection refused"), 502, "map tile unavailable\n", "transport",
       ""},
      {"webp", "streets/2/1/1", api::MapTile{"RIFF....", "image/webp"}, 502, "invalid map tile response\n",
       "invalid-image"},
      {"empty", "streets/2/1/1", api::MapTile{"", "image/png"}, 502, "invalid map tile response\n", "invalid-image"},
      {"over 1.5 MiB", "streets/2/1/1", api::MapTile{std::string(api::kMaxMapTileBytes + 1, 'x'), "image/png"}, 502,
       "invalid map tile response\n", "invalid-image"},
      {"exactly 1.5 MiB", "streets/2/1/1", api::MapTile{std::string(api::kMaxMapTileBytes, 'x'), "image/png"}, 200,
       std::string(api::kMaxMapTileBytes, 'x')},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Set after the handler was built, which works because the fake App reads tile at the time of
    // the call.
    f.app->tile = c.tile;
    auto resp = serve(f, {.method = "GET", .path = "/__nvacars/map/tiles/" + c.path});
    EXPECT_EQ(resp.status, c.status) << c.name;
    EXPECT_EQ(resp.body, c.body) << c.name;
    EXPECT_EQ(resp.headers.Value("X-NVACARS-Map-Failure"), c.failure) << c.name;
    EXPECT_EQ(resp.headers.Value("X-NVACARS-Map-Upstream-HTTP"), c.upstream) << c.name;
    EXPECT_EQ(f.app->tileCalls.size(), c.fetched ? 1u : 0u) << c.name;
    // Reading c.tile through the arrow needs a row that holds an image and not an error, which is
    // true of the rows expecting 200.
    if (c.status == 200) {
      EXPECT_EQ(contentType(resp), c.tile->ContentType) << c.name;
      // Unlike the front-end files, which are sent with no-store, tiles may stay in the browser's
      // own cache for 900 seconds, or 15 minutes.
      EXPECT_EQ(resp.headers.Value("Cache-Control"), "private, max-age=900") << c.name;
      EXPECT_EQ(resp.headers.Value("X-Content-Type-Options"), "nosniff") << c.name;
    } else {
      EXPECT_EQ(contentType(resp), kText) << c.name;
    }
  }
  Fixture f;
  // The address is a valid one, so only the method can be the reason for the 405.
  EXPECT_EQ(serve(f, {.method = "POST", .path = "/__nvacars/map/tiles/streets/2/1/1"}).status, 405);
  // Same fixture and handler as the request before; from here on the App no longer offers tiles.
  f.app->Remove<GetMapTileOperation>();
  auto missing = serve(f, {.method = "GET", .path = "/__nvacars/map/tiles/streets/2/1/1"});
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.body, "map tiles unavailable\n");
  // Still 400 and not 503 with the operation gone, so the address is checked before the App is
  // asked whether it offers tiles.
  EXPECT_EQ(serve(f, {.method = "GET", .path = "/__nvacars/map/tiles/streets/0/1/1"}).status, 400);
}

// Over a real loopback server: the page's whole road, and a stop that blocks
// while its answer is already out.
TEST(Bridge, ShutdownAnswersWhileTheStopRuns) {
  auto app = std::make_shared<FakeApp>();
  // These four are used by the stop hook through references and so must outlive its task, which is
  // joined when the handler is let go below.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> stops{0};
  auto server = std::make_unique<base::HttpServer>();
  HandlerOptions options;
  options.port = [&server] { return server->Port(); };
  // Blocks until the test sets release. If the bridge ran the hook before answering, the Shutdown
  // requests below could not get their reply while release is still false.
  options.shutdown = [&] {
    ++stops;
    std::unique_lock lock(mu);
    // The condition is checked before the first wait, so the hook also returns if release was set
    // before the task got this far.
    cv.wait(lock, [&] { return release; });
  };
  auto handler = NewHandler(app, testFiles(), kToken, std::move(options));
  ASSERT_TRUE(handler);
  // The server keeps a copy of the handler, so at the end both this copy and the local one have to
  // go before the stop task is joined.
  server->HandlePrefix("/", *handler);
  ASSERT_TRUE(server->Start());
  const std::string base = "http://127.0.0.1:" + std::to_string(server->Port());

  // Redirects are not followed, since the 302 and its cookie are themselves under test.
  base::HttpClient client({.redirects = base::RedirectPolicy::None()});
  auto ctx = base::Context::Background();
  auto exchange = client.Do(ctx, {.method = "GET", .url = base + "/?k=" + kToken});
  ASSERT_TRUE(exchange) << exchange.error().Text();
  EXPECT_EQ(exchange->status, 302);
  auto cookie = exchange->headers.Value("Set-Cookie");
  EXPECT_EQ(cookie, kCookie + "; Path=/; HttpOnly; SameSite=Strict");

  // The Origin uses the port the server really got. The cookie can be the constant, because the
  // check above has just shown that the server hands out the same one.
  base::HttpHeaders headers{{"Cookie", kCookie}, {"Origin", base}, {"Content-Type", "application/json"}};
  auto state = client.Do(ctx, {.method = "POST", .url = base + "/__nvacars/GetState", .headers = headers});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(state->body, stateOf("GetState"));
  EXPECT_EQ(state->headers.Value("Content-Type"), kJSON);

  // The second request comes while the first stop may still be blocked. It is answered in the same
  // way but must not start another stop, which the final count of 1 confirms.
  for (int i = 0; i < 2; ++i) {
    auto stop = client.Do(ctx, {.method = "POST", .url = base + "/__nvacars/Shutdown", .headers = headers});
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->body, "true\n");
  }
  {
    // Set under the mutex the hook waits with; otherwise the change could fall between its check
    // and its sleep, and the wake-up would be lost. It must also come before the handler is
    // released, because joining a task that still waits would never end.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Ends request handling first, so that no request is using the handler while its copies are
  // dropped.
  server->Stop();
  // Letting go of the last copy of the handler joins the stop task.
  handler = base::Fail("released");
  // Drops the server's copy of the handler. Only after this is the stop task surely finished, so
  // the count is read last.
  server.reset();
  EXPECT_EQ(stops.load(), 1);
}

}  // namespace
}  // namespace localui
