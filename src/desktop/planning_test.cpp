/*
 * Runs the App's planning and map calls against a web service double that notes its requests and
 * answers from its fields. PlanningWorld builds an App around that double and puts sign-in and a
 * selected flight straight into the state. The tests then compare the returned state and error
 * texts with the requests noted. The tile tests hold requests inside the double until releaseTiles
 * is set, which fills the slots without relying on timing. The live map test uses a recording HTTP
 * peer instead, as those reads go to the state's address.
 */
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/app.h"
#include "desktop/app_test_util.h"
#include "desktop/flight_test_util.h"
#include "desktop/scripted_api_test_util.h"
#include "support/recording_http_peer.h"

namespace desktop {
namespace {

// The web service with every planning capability; it keeps what it was
// asked and answers from its fields.
class PlanningAPI final : public testing::ScriptedAPI,
                          public SimBriefLoader,
                          public RunwayLoader,
                          public MapTileFetcher {
 public:
  base::Result<api::SimBriefOFP> GetSimBrief(const base::Context&, std::string_view pilotID) override {
    asked.push_back("simbrief " + std::string(pilotID));
    return plan;
  }
  base::Result<api::RunwayListResponse> GetRunways(const base::Context&, std::string_view airport) override {
    asked.push_back("runways " + std::string(airport));
    api::RunwayListResponse r;
    r.ICAO = std::string(airport);
    // Two runways without content; the test checks only how many arrive.
    r.Runways.resize(2);
    // Differs from the airport code on purpose of the check that RunwaySource is filled from ICAO.
    r.Source = "ourairports";
    return r;
  }
  base::Result<api::LogbookResponse> GetLogbook(const base::Context&, const api::LogbookRequest& r) override {
    // Notes the page and size as they arrive, which shows the limits LoadLogbook applied.
    asked.push_back(fmt::format("logbook {} {}", r.Page, r.PerPage));
    api::LogbookResponse out;
    out.Entries.resize(3);
    out.Total = 42;
    return out;
  }
  // Fails each time, so RefreshRadio is tested on its failure path. It adds nothing to asked.
  base::Result<api::RadioStatus> GetRadio(const base::Context&) override { return base::Fail("radio down"); }
  base::Result<api::WeatherResponse> GetWeather(const base::Context&, std::string_view departure,
                                                std::string_view arrival, std::string_view alternate) override {
    asked.push_back(fmt::format("weather {} {} {}", departure, arrival, alternate));
    return api::WeatherResponse{};
  }
  base::Result<api::MapTile> GetMapTile(const base::Context&, std::string_view, int64_t, int64_t,
                                        int64_t) override {
    std::unique_lock lock(tileMu);
    // Counts the tile requests that have arrived and is never lowered, so a test waits for it to
    // reach 4. The notify is for that test, which sleeps on the same condition variable as the
    // held requests.
    ++tilesInFlight;
    tileCv.notify_all();
    // The wait gives up tileMu, so several requests can be held here at once. Once releaseTiles is
    // true it stays so, and later requests pass straight through.
    tileCv.wait(lock, [&] { return releaseTiles; });
    return api::MapTile{"png", "image/png"};
  }

  api::SimBriefOFP plan;
  std::vector<std::string> asked;  // used from the test's thread only
  std::mutex tileMu;
  std::condition_variable tileCv;
  int tilesInFlight = 0;  // guarded by tileMu
  bool releaseTiles = false;  // guarded by tileMu
};

struct PlanningWorld {
  // Members are destroyed in reverse order, so the App goes before the world whose Deps it was
  // built from.
  testing::World world;
  // Shared with the App, so a test can change the plan or read asked after the App is built.
  std::shared_ptr<PlanningAPI> api = std::make_shared<PlanningAPI>();
  std::unique_ptr<App> app;

  // The short default wait lets a request that finds no slot fail within the test; the shutdown
  // test passes a long one.
  explicit PlanningWorld(bool signedIn = true, std::chrono::nanoseconds tileSlotWait = std::chrono::milliseconds(50)) {
    Dependencies d = world.Deps();
    d.api = api;
    d.timings.mapTileSlotWait = tileSlotWait;
    app = NewApp(std::move(d));
    app->WithStateForTesting([&](ViewState& s) {
      s.Authenticated = signedIn;
      s.Selected.Departure = "BIKF";
      s.Selected.Arrival = "EGLL";
    });
  }
};

TEST(Planning, SimBriefPlan) {
  PlanningWorld w;
  // Only spaces: trimmed to nothing and refused before the service is asked.
  StateResult blank = w.app->LoadSimBrief("   ");
  ASSERT_TRUE(blank.error);
  EXPECT_EQ(blank.error->Text(), "SimBrief Pilot ID is required");
  EXPECT_EQ(blank.state.Status, "Enter your SimBrief Pilot ID or username.");
  EXPECT_EQ(blank.state.StatusLevel, StatusLevel::kError);

  w.api->plan.Origin = "BIKF";
  w.api->plan.Destination = "EGKK";  // another flight's plan
  // The plan does have a descent point, so PauseAtTOD staying unavailable below comes from the
  // destination, EGKK against the selected EGLL.
  w.api->plan.TODAvailable = true;
  w.api->plan.TODLatitude = 52.1;
  w.api->plan.TODLongitude = -1.2;
  StateResult loaded = w.app->LoadSimBrief(" 123456 ");
  ASSERT_FALSE(loaded.error);
  // The spaces around the id were trimmed before the request.
  EXPECT_EQ(w.api->asked.back(), "simbrief 123456");
  EXPECT_EQ(loaded.state.SimBrief.Destination, "EGKK");
  EXPECT_EQ(loaded.state.Status, "SimBrief OFP loaded: BIKF → EGKK");
  EXPECT_FALSE(loaded.state.PauseAtTOD.Available);

  // Lower case on purpose: it must still match the selected EGLL.
  w.api->plan.Destination = "egll";
  loaded = w.app->LoadSimBrief("123456");
  EXPECT_TRUE(loaded.state.PauseAtTOD.Available);
  EXPECT_EQ(loaded.state.PauseAtTOD.Ident, "T/D");

  // A web service without SimBrief.
  testing::World plain;
  Dependencies d = plain.Deps();
  // The plain double does not implement SimBriefLoader, so the capability lookup gives null.
  d.api = std::make_shared<testing::ScriptedAPI>();
  StateResult missing = NewApp(std::move(d))->LoadSimBrief("123456");
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->Text(), "SimBrief API unavailable");
  EXPECT_EQ(missing.state.Status, "This TAVIKTracker backend does not support SimBrief yet.");
}

TEST(Planning, RunwaysLogbookRadioAndWeather) {
  {
    // The arrival's runways are fetched when a flight starts; an arrival that
    // is no four-letter code asks for nothing.
    PlanningWorld w;
    api::FlightOption flight = testing::TestFlight();
    flight.Arrival = "kef";
    EXPECT_TRUE(w.app->StartFlight(flight, "auto").error);
    flight.Arrival = " egll ";
    ASSERT_FALSE(w.app->StartFlight(flight, "auto").error);
    // StartFlight can return before the runways are in, so the state is polled.
    EXPECT_TRUE(testing::Eventually([&] { return w.app->GetState().RunwaySource == "EGLL"; }));
    w.app->Shutdown();  // ends the flight loop, which waits for a simulator
    // asked has no lock, so the App's tasks are joined before it is read.
    w.app->TasksForTesting().StopAndJoin();
    // A single entry shows that the refused "kef" asked for nothing and that " egll " was trimmed
    // and put in upper case.
    EXPECT_EQ(w.api->asked, (std::vector<std::string>{"runways EGLL"}));
    ViewState st = w.app->GetState();
    EXPECT_EQ(st.RunwaySource, "EGLL");
    EXPECT_EQ(st.Runways.size(), 2u);
  }

  PlanningWorld w;
  // The two calls cover both ends of the limits: page 0 with 5 becomes 1 with 25, and 500 per page
  // becomes 100 while page 3 stays.
  w.app->LoadLogbook({.Page = 0, .PerPage = 5});
  StateResult logbook = w.app->LoadLogbook({.Page = 3, .PerPage = 500});
  EXPECT_EQ(w.api->asked, (std::vector<std::string>{"logbook 1 25", "logbook 3 100"}));
  // 3 is the number of entries received and 42 the total the service reports.
  EXPECT_EQ(logbook.state.Status, "Loaded 3 of 42 logbook record(s).");
  EXPECT_FALSE(logbook.state.Busy);

  StateResult radio = w.app->RefreshRadio();
  ASSERT_TRUE(radio.error);
  EXPECT_EQ(radio.error->Text(), "radio down");
  EXPECT_FALSE(radio.state.Radio.Online);
  EXPECT_EQ(radio.state.Radio.Error, "Norvane Virtual Radio metadata is temporarily unavailable.");

  // No departure selected: the next flight's airports.
  w.api->asked.clear();
  w.app->WithStateForTesting([&](ViewState& s) {
    // An empty departure is what makes LoadDispatchWeather turn to NextFlight.
    s.Selected = {};
    api::FlightOption next;
    next.Departure = "EGPH";
    next.Arrival = "EHAM";
    next.Alternate = "EBBR";
    s.NextFlight = next;
  });
  EXPECT_FALSE(w.app->LoadDispatchWeather().error);
  EXPECT_EQ(w.api->asked, (std::vector<std::string>{"weather EGPH EHAM EBBR"}));

  // This world still has BIKF to EGLL selected, so the weather error below comes from being signed
  // out, although its text speaks of selecting a flight.
  PlanningWorld signedOut(false);
  StateResult weather = signedOut.app->LoadDispatchWeather();
  ASSERT_TRUE(weather.error);
  EXPECT_EQ(weather.error->Text(), "select a flight before refreshing dispatch weather");
  EXPECT_EQ(signedOut.app->RefreshRadio().error->Text(), "not authenticated");
  EXPECT_EQ(signedOut.app->LoadLogbook({}).state.Status, "Sign in before opening your logbook.");
  // Covers weather and logbook. The radio double notes nothing, so for the radio it is the error
  // text, not "radio down", that shows no request was made.
  EXPECT_TRUE(signedOut.api->asked.empty());
}

TEST(Planning, MapTilesFourAtATime) {
  PlanningWorld w;
  EXPECT_EQ(w.app->GetMapTile("imagery", 1, 0, 0).error().Text(), "invalid map tile coordinates");
  // Valid coordinates, so the request gets as far as the sign-in check.
  EXPECT_EQ(PlanningWorld(false).app->GetMapTile("streets", 3, 1, 1).error().Text(), "not authenticated");

  std::vector<std::thread> fetches;
  // Atomic because the four fetching threads add to it.
  std::atomic<int> ok = 0;
  for (int i = 0; i < 4; ++i) {
    // At zoom 12 there are 4096 columns, so 4095 is the last valid x.
    fetches.emplace_back([&] { ok += w.app->GetMapTile("imagery", 12, 4095, 0).has_value() ? 1 : 0; });
  }
  {
    std::unique_lock lock(w.api->tileMu);
    // All four must be inside the service before the fifth asks. Otherwise the fifth could take a
    // free slot and be held there, with nobody left to set releaseTiles.
    w.api->tileCv.wait(lock, [&] { return w.api->tilesInFlight == 4; });
  }
  // Waits out the 50 ms for a slot, then comes back with an error of its own type, whose reason is
  // checked below.
  auto fifth = w.app->GetMapTile("streets", 3, 1, 1);
  ASSERT_FALSE(fifth);
  const auto* busy = fifth.error().As<api::MapTileFetchError>();
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->Reason, "busy");
  {
    std::lock_guard lock(w.api->tileMu);
    w.api->releaseTiles = true;
  }
  w.api->tileCv.notify_all();
  for (auto& t : fetches) t.join();
  EXPECT_EQ(ok, 4);
  // Every slot came back.
  EXPECT_TRUE(w.app->GetMapTile("streets", 3, 1, 1));
}

TEST(Planning, ShutdownEndsATileRequestWaitingForASlot) {
  // No slot frees up: only the shutdown can end the wait.
  PlanningWorld w(true, std::chrono::hours(1));
  std::vector<std::thread> fetches;
  for (int i = 0; i < 4; ++i) fetches.emplace_back([&] { (void)w.app->GetMapTile("streets", 3, 1, 1); });
  {
    std::unique_lock lock(w.api->tileMu);
    // As above, the slots must be full first, or the fifth request would not have to wait for one.
    w.api->tileCv.wait(lock, [&] { return w.api->tilesInFlight == 4; });
  }
  // Whether the fifth waits for a slot already or asks only after the
  // shutdown, the shutdown ends it (the wait itself is MapData's).
  auto fifth = std::async(std::launch::async, [&] { return w.app->GetMapTile("streets", 3, 1, 1); });

  w.app->Shutdown();
  // Ten seconds is far below the one-hour slot wait, so a result by then cannot come from that
  // wait running out. The outcome is kept and checked only after the joins, because destroying a
  // joinable std::thread ends the program.
  const bool endedAtShutdown = fifth.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard lock(w.api->tileMu);
    // The shutdown does not release the four held requests; the double ignores its context, so
    // they need this flag.
    w.api->releaseTiles = true;
  }
  w.api->tileCv.notify_all();
  for (auto& t : fetches) t.join();
  EXPECT_TRUE(endedAtShutdown) << "the wait outlived the shutdown";
  const base::Result<api::MapTile> ended = fifth.get();
  ASSERT_FALSE(ended);
  // A cancelled wait must be told apart from the "busy" answer that a full set of slots gives.
  EXPECT_TRUE(base::Is(ended.error(), base::kCanceled)) << ended.error().Text();
}

TEST(Planning, LiveMapFromTheStatesAddressWithoutToken) {
  support::RecordingHttpPeer peer;
  peer.Script("GET", "/api/nvacars/v1/public/live",
              {{200, R"({"generated_at":"now","flights":[{"session":"s1","latitude":64,"longitude":-22}]})"}});
  testing::World world;
  // The address given here becomes the one the live map reads use, so the request reaches the
  // peer.
  Dependencies d = world.Deps(peer.URL("/api/nvacars/v1"));
  d.api = std::make_shared<PlanningAPI>();
  auto app = NewApp(std::move(d));
  // Works although nobody has signed in, as the "not authenticated" answer further down confirms.
  auto live = app->GetLiveMapFlights();
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(live->Flights.size(), 1u);
  // An id with a slash is refused with an error instead of being sent as part of a path.
  EXPECT_EQ(app->GetLiveMapFlightTrack("a/b").error().Text(), "invalid live flight selection");
  // These three reads stop at the sign-in check, so their texts do not depend on which
  // capabilities the double has.
  EXPECT_EQ(app->GetMapCapabilities().error().Text(), "not authenticated");
  EXPECT_EQ(app->GetFlightReplay("7").error().Text(), "sign in to replay a flight");
  EXPECT_EQ(app->GetVATSIMControllers(64, -22, "BIKF", "EGLL").error().Text(),
            "sign in before loading VATSIM controllers");
}

}  // namespace
}  // namespace desktop
