/*
 * Pins down the JSON form of the view state that the page relies on. The tests encode three kinds
 * of state, the App's at start, a default one and one with its lists filled, then compare the text
 * with expected values or read it back. Others feed in values of the wrong type and check that the
 * pairing key stays out of the output.
 */
#include "desktop/state.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/app_test_util.h"

namespace desktop {
namespace {

using base::json::Value;
using testing::World;

// A failed parse marks the test as failed but returns a null value, because the fatal ASSERT
// macros cannot be used in a function that returns something.
Value parse(const std::string& text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v) << v.error().Text();
  return v ? *v : Value();
}

// A state with every list and optional record filled.
ViewState filledState() {
  ViewState s;
  s.Authenticated = true;
  s.Status = "Tracking <EDDF> & more";
  s.StatusLevel = StatusLevel::kSuccess;
  s.NextFlight = api::FlightOption{};
  // The optional must hold a record first; the line above puts an empty one there.
  s.NextFlight->ID = "42";
  s.MonthlyStats = api::MonthlyStats{};
  s.RankProgress = api::RankProgress{};
  s.LiveFlights.emplace_back();
  s.Runways.emplace_back();
  s.Runways.back().Ident = "25C";
  s.Flights.emplace_back();
  s.Flights.back().Callsign = "MVA101";
  s.AircraftOptions.emplace_back();
  s.Phase = flight::Phase::kCruise;
  s.Events.push_back(flight::Event{});
  s.Events.back().Kind = "takeoff";
  s.Diversions.push_back({.Airport = "EDDK", .Reason = "weather", .At = base::Time::FromCivilUTC(2026, 6, 1, 13, 5, 0)});
  // The half second is there to show that fractions survive: it is expected as "12:00:00.5Z",
  // without trailing zeros.
  s.Diagnostics.RecentFailures.push_back(
      {.At = base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0, 500000000), .Component = "api", .Code = "http-503"});
  s.Diagnostics.InstallationWarnings = {"SimConnect.dll is missing"};
  // Note stays empty, so the expected offer further down has no "note" key.
  s.Recovery = RecoveryInfo{.Available = true,
                            .SessionUUID = "sess-1",
                            .Callsign = "MVA101",
                            .Route = "EDDF → EGLL",
                            .Phase = flight::Phase::kCruise,
                            .SavedAt = base::Time::FromCivilUTC(2026, 6, 1, 12, 30, 0),
                            .IsPirepReview = false};
  return s;
}

TEST(ViewStateTest, TheStartStateIsTheGoldenState) {
  World world;
  const std::string got = base::json::Encode(world.NewApp()->GetState());
  const std::string golden =
      base::ReadFileCapped(TAVIK_SOURCE_DIR "/tests/fixtures/desktop/start-state.json", 1 << 20);
  ASSERT_FALSE(golden.empty());
  // The golden text is parsed and dumped again, so its spacing and line breaks do not matter,
  // while its keys and values do.
  EXPECT_EQ(got, base::json::Dump(parse(golden)));
}

TEST(ViewStateTest, EmptyListsAreNullAndAnAbsentOfferIsLeftOut) {
  const Value empty = parse(base::json::Encode(ViewState{}));
  for (const char* key : {"flights", "events", "diversions", "runways", "live_flights", "aircraft_options",
                          "next_flight", "monthly_stats", "rank_progress"}) {
    // The value is const, so this lookup cannot add a missing key as null; the keys have to be
    // written.
    EXPECT_TRUE(empty[key].is_null()) << key;
  }
  EXPECT_TRUE(empty["diagnostics"]["recent_failures"].is_null());
  EXPECT_TRUE(empty["diagnostics"]["installation_warnings"].is_null());
  EXPECT_FALSE(empty.contains("recovery"));
  // Times never set are the year-1 text, which the page shows as unset.
  EXPECT_EQ(empty["diagnostics"]["last_api_success"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(empty["pause_at_tod"]["triggered_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(empty["remote_simulator"]["last_checked"], "0001-01-01T00:00:00Z");

  const Value filled = parse(base::json::Encode(filledState()));
  for (const char* key : {"flights", "events", "diversions", "runways", "live_flights", "aircraft_options"}) {
    EXPECT_TRUE(filled[key].is_array()) << key;
    // One entry each, as filledState adds exactly one to these lists.
    EXPECT_EQ(filled[key].size(), 1u) << key;
  }
  EXPECT_EQ(filled["next_flight"]["id"], "42");
  EXPECT_TRUE(filled["monthly_stats"].is_object());
  EXPECT_EQ(filled["diversions"][0], parse(R"({"airport":"EDDK","reason":"weather","at":"2026-06-01T13:05:00Z"})"));
  EXPECT_EQ(filled["diagnostics"]["recent_failures"][0],
            parse(R"({"at":"2026-06-01T12:00:00.5Z","component":"api","code":"http-503"})"));
  EXPECT_EQ(filled["recovery"],
            parse(R"({"available":true,"session_uuid":"sess-1","callsign":"MVA101","route":"EDDF → EGLL",)"
                  R"("phase":"cruise","saved_at":"2026-06-01T12:30:00Z","is_pirep_review":false})"));
  // "recovery" is the last key.
  EXPECT_EQ(std::prev(filled.end()).key(), "recovery");
  // Texts are escaped for the page.
  EXPECT_NE(base::json::Encode(filledState()).find(R"(Tracking \u003cEDDF\u003e \u0026 more)"), std::string::npos);
}

TEST(ViewStateTest, TextAndValueFormsAgree) {
  World world;
  // The three states cover set and unset optionals as well as empty and filled lists, where the
  // two writers could differ.
  for (const ViewState& s : {world.NewApp()->GetState(), ViewState{}, filledState()}) {
    // Value(s) goes through to_json, a separate function from the text writer, though both run the
    // same field list.
    EXPECT_EQ(base::json::Encode(s), base::json::Dump(Value(s)));
  }
}

TEST(ViewStateTest, ReadsBackWhatItWrites) {
  const std::string text = base::json::Encode(filledState());
  auto read = base::json::Decode<ViewState>(text);
  ASSERT_TRUE(read) << read.error().Text();
  // The texts are compared because ViewState has no equality operator. A field that is written but
  // not read back would show here as a changed value.
  EXPECT_EQ(base::json::Encode(*read), text);
  EXPECT_EQ(read->Recovery->Route, "EDDF → EGLL");

  // Null lists and a left-out offer read as empty.
  auto empty = base::json::Decode<ViewState>(base::json::Encode(ViewState{}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Flights.empty());
  EXPECT_FALSE(empty->Recovery);
}

TEST(ViewStateTest, AValueOfTheWrongTypeFailsTheRead) {
  struct Case {
    const char* text;
    const char* path;
  };
  // Each text has one bad value, and the error must name the way to it, with list entries counted
  // from 0. The 1.5 shows that a whole-number field refuses a fraction instead of rounding it.
  const Case cases[] = {
      {R"({"busy":"yes"})", "busy"},
      {R"({"flight_search_page":1.5})", "flight_search_page"},
      {R"({"remote_simulator":{"latency_ms":"12"}})", "remote_simulator.latency_ms"},
      {R"({"diagnostics":{"recent_failures":[{"at":5}]}})", "diagnostics.recent_failures[0].at"},
      {R"({"recovery":{"saved_at":"yesterday"}})", "recovery.saved_at"},
      // The core writes its own words only; the page's own "danger" never
      // comes back into a state.
      {R"({"status_level":"danger"})", "status_level"},
      {R"({"phase":"boarding"})", "phase"},
  };
  for (const Case& c : cases) {
    auto read = base::json::Decode<ViewState>(c.text);
    // Stops here if the read succeeded, since there would be no error to look at below.
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().Text().find(c.path), std::string::npos) << read.error().Text();
  }
}

TEST(ViewStateTest, ThePairingKeyIsNeverInTheState) {
  World world;
  const std::string key = "K7XQ2M4PZR9TJ3WB6VNC8YDH5LFG2S4A";
  // The key and the settings file must be in place before NewApp, so that the App starts with a
  // bridge already set up.
  ASSERT_TRUE(world.pairing->Save(key));
  ASSERT_TRUE(base::WriteFile(world.Offline("remote-simulator.json"),
                              R"({"enabled":true,"address":"http://192.168.1.20:49777"})"));
  auto app = world.NewApp();
  const ViewState s = app->GetState();
  // Shows that the App did find the key; without this, its absence from the text below would prove
  // nothing.
  EXPECT_TRUE(s.RemoteSimulator.PairingKeySet);
  EXPECT_EQ(base::json::Encode(s).find(key), std::string::npos);
  // The second half repeats the check for a key that arrives through the settings call, in the
  // returned state and in the saved file.
  StateResult r = app->SetRemoteSimulatorSettings(
      {.Enabled = true, .Address = "192.168.1.21", .PairingKey = "NEWKEY7TQ2M4PZR9"});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(base::json::Encode(r.state).find("NEWKEY7TQ2M4PZR9"), std::string::npos);
  // Looks for the beginning of the new key only, so a shortened copy in the file would be found
  // too.
  EXPECT_EQ(base::ReadFileCapped(world.Offline("remote-simulator.json"), 4096).find("NEWKEY"), std::string::npos);
}

}  // namespace
}  // namespace desktop
