/*
 * Checks the adapter together with the real core and the real request handler. CoreBridge builds
 * all three and its Call method sends one operation as an HTTP request straight into the handler,
 * with no socket between them. The tests then compare the status and JSON answer with what is
 * expected, and in places with the state the core itself holds.
 */
#include "localui/core_app.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "desktop/app_test_util.h"
#include "localui/bridge.h"

namespace localui {
namespace {

using Value = base::json::Value;

// Given to the handler and repeated in the session cookie of each request, so the two agree.
const std::string kCoreToken(64, 'c');
// Nothing listens on this port. It only has to be the same in the handler's port callback and in
// the Host and Origin headers.
constexpr int kCorePort = 40111;

// The real core behind the real handler, called as the page calls it.
struct CoreBridge {
  // Must stay declared before core: members are initialised in this order and core is made from
  // world. Destruction runs the other way, so the handler goes first and the world last.
  desktop::testing::World world;
  std::shared_ptr<desktop::App> core = world.NewApp();
  base::HttpHandler handler;

  CoreBridge() {
    auto files = NewMemoryFileSet({{"index.html", "<script src=app.js></script>"}});
    // The port is handed over as a callback, not as a number, so the handler can ask for it when
    // needed.
    auto h = NewHandler(NewCoreApp(core), files, kCoreToken, {.port = [] { return kCorePort; }});
    EXPECT_TRUE(h);
    handler = *h;
  }

  // Posts one operation and returns its status with the parsed body. The default empty body suits
  // operations without arguments; the others take a JSON object whose "args" array holds the
  // arguments in order.
  std::pair<int, Value> Call(std::string_view op, std::string body = "") {
    base::HttpRequest req;
    req.method = "POST";
    req.path = "/__nvacars/" + std::string(op);
    req.headers.Add("Host", "127.0.0.1:" + std::to_string(kCorePort));
    req.headers.Add("Origin", "http://127.0.0.1:" + std::to_string(kCorePort));
    req.headers.Add("Content-Type", "application/json");
    req.headers.Add("Cookie", "nvacars_session=" + kCoreToken);
    req.body = std::move(body);
    auto resp = handler(req);
    auto v = base::json::ParseFirst(resp.body);
    EXPECT_TRUE(v) << resp.body;
    // If the body was not JSON, the expectation above has already failed the test; a null value is
    // returned so that the missing result is not dereferenced.
    return {resp.status, v ? *v : Value()};
  }
};

TEST(CoreApp, OperationsReachTheCoreAndItsStateComesBack) {
  CoreBridge b;
  auto [status, state] = b.Call("GetState");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(state["status"], desktop::kReadySentence);
  EXPECT_EQ(state["notifications"]["updates"], true);

  // Turns off a setting that the first call reported as on, so a change in the answer proves that
  // the arguments arrived.
  auto [nStatus, notified] =
      b.Call("SetNotificationSettings", R"({"args":[{"enabled":true,"simulator":true,"updates":false}]})");
  EXPECT_EQ(nStatus, 200);
  EXPECT_EQ(notified["notifications"]["updates"], false);
  EXPECT_EQ(notified["notifications"]["simulator"], true);
  // Asks the core directly: the new value must be stored there, not merely echoed in the answer.
  EXPECT_EQ(b.core->GetState().Notifications.Updates, false);

  // show_route is left out of the request on purpose; the answer must report it as false.
  auto [pStatus, presence] = b.Call("SetDiscordPresenceSettings", R"({"args":[{"enabled":true,"show_phase":true}]})");
  EXPECT_EQ(pStatus, 200);
  EXPECT_EQ(presence["discord_presence"]["enabled"], true);
  EXPECT_EQ(presence["discord_presence"]["show_route"], false);

  auto [trayStatus, tray] = b.Call("SetCloseToTrayEnabled", R"({"args":[false]})");
  EXPECT_EQ(trayStatus, 200);
  EXPECT_EQ(tray["close_to_tray_enabled"], false);
}

TEST(CoreApp, TheCoresErrorIsTheAnswerAndItsStateIsDropped) {
  CoreBridge b;
  auto [status, body] = b.Call("LoadBids");
  EXPECT_EQ(status, 400);
  // Compares the whole body, so any state field beside the error text would fail the test.
  EXPECT_EQ(body, Value::parse(R"({"error":"not authenticated"})"));

  auto [rStatus, remote] =
      b.Call("SetRemoteSimulatorSettings", R"({"args":[{"enabled":true,"address":"192.168.1.20","pairing_key":""}]})");
  EXPECT_EQ(rStatus, 400);
  EXPECT_EQ(remote, Value::parse(R"({"error":"enter the pairing key shown on the simulator PC"})"));
  // The answer carried only the error text, yet the core recorded the failure in its own state,
  // where the next GetState can find it.
  EXPECT_EQ(b.core->GetState().StatusLevel, desktop::StatusLevel::kError);
}

TEST(CoreApp, OffersEveryOptionalOperation) {
  // missingText is the answer that would mean the adapter does not offer the operation.
  struct Optional {
    std::string op, body, missingText;
  };
  // One row for each operation base of the adapter except the map tile, which is requested by GET
  // and tested at the end. A new base needs a row here.
  const Optional optional[] = {
      {"SaveSimBriefPilotID", R"({"args":["1042987"]})", "SimBrief profile settings unavailable"},
      {"CreateBid", R"({"args":["F1"]})", "bid creation is unavailable"},
      {"SaveBidAircraft", R"({"args":["B1","A1"]})", "bid aircraft saving is unavailable"},
      {"SearchLiveFlights", R"({"args":[{}]})", "SimVector Live Flights is unavailable in this client"},
      {"BookLiveFlight", R"({"args":["L1"]})", "SimVector booking is unavailable in this client"},
      {"DeclareDiversion", R"({"args":["EDDM","fuel"]})", "diversion workflow unavailable"},
      {"RetryPendingSync", "", "manual sync unavailable"},
      {"RecoverFlight", "", "flight recovery unavailable"},
      {"LoadSimBrief", R"({"args":["1042987"]})", "SimBrief integration is unavailable in this client"},
      {"LoadDispatchWeather", "", "dispatch weather unavailable"},
      {"GetLiveMapFlights", "", "live map is unavailable in this client"},
      {"GetLiveMapFlightTrack", R"({"args":["s"]})", "flight track unavailable"},
      {"GetVATSIMControllers", R"({"args":[50,8,"EDDF","EDDM"]})", "VATSIM feed unavailable"},
      {"GetFlightReplay", R"({"args":["P1"]})", "flight replay unavailable"},
      {"GetMapCapabilities", "", "map capabilities unavailable"},
      {"SetRemoteSimulatorSettings", R"({"args":[{}]})", "network simulator settings are unavailable in this client"},
      {"TestRemoteSimulatorBridge", R"({"args":["",""]})",
       "network simulator bridge testing is unavailable in this client"},
      {"SetPauseAtTODSettings", R"({"args":[{"enabled":true,"lead_distance_nm":20}]})",
       "Pause at Top of Descent settings are unavailable in this client"},
      {"SetCloseToTrayEnabled", R"({"args":[true]})", "window tray preferences unavailable"},
      {"SetNotificationSettings", R"({"args":[{}]})", "notification settings are unavailable in this client"},
      {"TestNotification", "", "notification test is unavailable in this client"},
  };
  CoreBridge b;
  // The world's web service is absent: the operations fail in the core, or
  // answer, but none is missing.
  for (const auto& o : optional) {
    // All rows run against the same core, so a setting changed by one row is still in force for
    // the next.
    auto [status, body] = b.Call(o.op, o.body);
    // A 400 is acceptable as long as its text is the core's own reason and not the one for a
    // missing operation.
    if (status == 400) {
      EXPECT_NE(body["error"], o.missingText) << o.op;
    }
  }
  // Sent again to check the values, since the loop looks only at error texts.
  auto [status, pause] = b.Call("SetPauseAtTODSettings", R"({"args":[{"enabled":true,"lead_distance_nm":20}]})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(pause["pause_at_tod"]["enabled"], true);
  EXPECT_EQ(pause["pause_at_tod"]["lead_distance_nm"], 20);

  // Built by hand because Call can only post. The path ends in layer, zoom and two tile
  // coordinates.
  base::HttpRequest tile;
  tile.method = "GET";
  tile.path = "/__nvacars/map/tiles/streets/2/1/1";
  tile.headers.Add("Host", "127.0.0.1:" + std::to_string(kCorePort));
  tile.headers.Add("Cookie", "nvacars_session=" + kCoreToken);
  // Any status except 503 will do, so a tile that cannot be fetched without the web service still
  // passes.
  EXPECT_NE(b.handler(tile).status, 503);
}

}  // namespace
}  // namespace localui
