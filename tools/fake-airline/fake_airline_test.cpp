// The fake as a whole: scripted faults, the records every answer writes,
// reset and the options it starts with.
#include "fake-airline/fake_airline_testing.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"

namespace fakeairline::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One rule with a single step is played against four identical requests. The rule does not repeat,
// so once its step is used up FaultScript::Take passes over it and the route's own handler answers
// again.
TEST_F(FakeAirlineTest, ScriptedStatusSequenceIsPlayedInOrderThenTheRouteRecovers) {
  signIn();
  FaultStep unavailable = FaultStep::Status(503);
  // One step stands for two consecutive requests, so the script needs no second 503 entry.
  unavailable.times = 2;
  airline_->AddFault({"GET", "/flights/bids", {unavailable}});
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(get("/flights/bids").status);
  // The first request leaves the step at one use of two, the second uses it up, and the third and
  // fourth find nothing left to take.
  EXPECT_THAT(statuses, ElementsAre(503, 503, 200, 200));
  // Other routes are not affected.
  EXPECT_EQ(get("/flights").status, 200);

  // The request log is checked as well, since a scripted answer has to leave a record just like a
  // served one. The fault text tells them apart: it is empty where the route answered by itself.
  std::vector<int> logged;
  std::vector<std::string> faults;
  for (const RequestRecord& r : airline_->RequestsTo("GET", "/flights/bids")) {
    logged.push_back(r.status);
    faults.push_back(r.fault);
    // The test never sets this header; raw() adds it when the caller has not.
    EXPECT_EQ(r.headers.Value("Accept"), "application/json");
  }
  EXPECT_THAT(logged, ElementsAre(503, 503, 200, 200));
  EXPECT_THAT(faults, ElementsAre("status 503", "status 503", "", ""));
}

// Walks one telemetry route through two refusals, a dropped connection and a success, then checks
// that just the last upload reached the session. The counters are read back over the control
// endpoint before and after.
TEST_F(FakeAirlineTest, UploadsThroughScriptedFailuresAreStoredOnlyWhenServed) {
  signIn();
  // The session has to exist before the uploads, and its uuid is the segment that the "*" in the
  // scripted route stands for.
  const std::string uuid = openSession();
  // Scripted over the control endpoint, as a test of another process would.
  Answer added = send("POST", "/__fake/faults",
                      R"({"method": "POST", "route": "/sessions/*/telemetry",
                          "steps": [{"status": 503, "times": 2}, {"action": "drop"}]})");
  ASSERT_EQ(added.status, 200) << added.body;
  Answer pending = send("GET", "/__fake/faults");
  ASSERT_EQ(pending.json.size(), 1u);
  // Nothing has been uploaded yet, so the first step still shows its full count. After one upload
  // it would read 1.
  EXPECT_EQ(pending.json[0]["steps"][0]["times"], 2);

  const std::string path = "/sessions/" + uuid + "/telemetry";
  EXPECT_EQ(post(path, telemetryUpload(sampleAt(50.0, 8.6), "climb")).status, 503);
  EXPECT_EQ(post(path, telemetryUpload(sampleAt(50.0, 8.6), "climb")).status, 503);
  // On a fresh connection: libcurl sends a request again by itself when a
  // kept-alive connection dies before any answer.
  base::HttpClient fresh;
  // Built by hand because raw() sends through http_, whose connection may still be open from the
  // calls above. The headers that raw() and post() would add therefore have to be set here.
  base::HttpClientRequest upload{.method = "POST", .url = url(path)};
  upload.headers = {{"Accept", "application/json"},
                    {"Content-Type", "application/json"},
                    {"Authorization", "Bearer " + token_}};
  upload.body = base::json::Dump(telemetryUpload(sampleAt(50.0, 8.6), "climb"));
  // This is the third request that matches the rule. The 503 step was used up by the first two, so
  // this one takes the drop.
  auto dropped = fresh.Do(base::Context::Background(), upload);
  // The message reads dropped->status, which is fine because the streamed part is evaluated only
  // when the expectation fails, and then there is a response to read.
  EXPECT_FALSE(dropped) << "a dropped connection is a transport error, got HTTP " << dropped->status;
  // The position differs from the three failed uploads (50.1 instead of 50.0), so the stored
  // sample can be told from one that should not have been kept.
  EXPECT_EQ(post(path, telemetryUpload(sampleAt(50.1, 8.7), "climb")).status, 204);

  auto session = airline_->FindSession(uuid);
  // ASSERT and not EXPECT, because the next line indexes the first sample and must not run on an
  // empty list.
  ASSERT_EQ(session->samples.size(), 1u);
  EXPECT_THAT(session->samples[0].telemetryJSON, HasSubstr("\"latitude\":50.1"));
  std::vector<int> statuses;
  for (const RequestRecord& r : airline_->RequestsTo("POST", "/sessions/*/telemetry"))
    statuses.push_back(r.status);
  // A dropped request is logged with status 0, since no status line was sent for it. It still
  // takes its place in the order between the last 503 and the 204.
  EXPECT_THAT(statuses, ElementsAre(503, 503, 0, 204));
  // A finished rule stays in the script with an empty list of steps; Take moves past the steps but
  // does not erase the rule. It takes the DELETE below to bring the list itself down to nothing.
  EXPECT_EQ(send("GET", "/__fake/faults").json[0]["steps"].size(), 0u);

  EXPECT_EQ(send("DELETE", "/__fake/faults").status, 200);
  EXPECT_EQ(send("GET", "/__fake/faults").json.size(), 0u);
  // 42 lies outside the accepted range of 100 to 599, so the rule is refused while it is parsed.
  // The answer has to name the offending key so that whoever wrote the script can find it.
  Answer bad = send("POST", "/__fake/faults", R"({"route": "/radio", "steps": [{"status": 42}]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr("status"));
}

// Three steps with one use each are taken by three requests in turn, and the fourth reaches the
// route. Status, headers and body have to arrive exactly as scripted.
TEST_F(FakeAirlineTest, FaultsAnswerWithChosenStatusHeadersAndBody) {
  signIn();
  FaultStep limited = FaultStep::Status(429, R"({"message":"Too Many Attempts."})");
  limited.headers.Set("Retry-After", "7");
  FaultStep rejected = FaultStep::Status(422, R"({"message":"The telemetry.phase field is invalid."})");
  // A success status with JSON that breaks off. It is a complete HTTP answer, unlike a truncated
  // one, so the client reports no transport error and the damage shows up only when the body is
  // parsed.
  FaultStep broken = FaultStep::Status(200, R"({"flights": [)");
  // "*" matches any method, so the GET requests below take these steps.
  airline_->AddFault({"*", "/radio", {limited, rejected, broken}});

  Answer a = get("/radio");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.headers.Value("Retry-After"), "7");
  EXPECT_EQ(a.json["message"], "Too Many Attempts.");
  a = get("/radio");
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.json["message"], "The telemetry.phase field is invalid.");
  a = get("/radio");
  EXPECT_EQ(a.status, 200);
  // Compared as raw text: send() could not parse this body and left a.json null.
  EXPECT_EQ(a.body, R"({"flights": [)");
  // With the three steps used up, the station name can only have come from the route's own answer.
  EXPECT_EQ(get("/radio").json["station"], "Marvessa VA Radio");
}

// A truncated step lets the route do its work before the answer is cut. The client sees a failure
// although the service changed its state, which is the case a retrying client has to cope with.
TEST_F(FakeAirlineTest, TruncatedAnswersBreakOffAfterTheRequestWasServed) {
  signIn();
  const std::string uuid = openSession();
  // One step gives the cut as a byte count and the other leaves it open, so both forms of Truncate
  // are covered.
  airline_->AddFault({"GET", "/dashboard", {FaultStep::Truncate(40)}});
  // A segment in braces is a wildcard just like "*", whatever name stands inside it, so this
  // pattern fits the uuid below.
  airline_->AddFault({"POST", "/sessions/{session}/telemetry", {FaultStep::Truncate()}});

  // raw() is used instead of send(), because send() marks the test as failed when a request ends
  // in a transport error, and here that error is the expected result.
  auto dashboard = raw("GET", "/dashboard", "", token_);
  EXPECT_FALSE(dashboard) << "the body was cut short, yet the client read HTTP " << dashboard->status;
  auto upload = raw("POST", "/sessions/" + uuid + "/telemetry",
                    base::json::Dump(telemetryUpload(sampleAt(49.0, 9.0), "cruise")), token_);
  EXPECT_FALSE(upload);
  // The service took the sample; only its answer was lost.
  EXPECT_EQ(airline_->FindSession(uuid)->samples.size(), 1u);
  auto logged = airline_->RequestsTo("GET", "/dashboard");
  // Exactly one entry also shows that the client did not repeat the request by itself after the
  // answer was cut short.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0].fault, HasSubstr("truncate at 40"));
  // The single step is used up, so the same route now answers in full.
  EXPECT_EQ(get("/dashboard").status, 200);
}

// Two delays on two routes: a short one that the client waits out, and a long one that it
// abandons. The second part checks that the service stops waiting soon after the client has gone.
TEST_F(FakeAirlineTest, DelaysHoldTheAnswerAndEndWhenTheClientGivesUp) {
  signIn();
  airline_->AddFault({"GET", "/radio", {FaultStep::Delay(std::chrono::milliseconds(150))}});
  // The delay is real waiting time, so it is measured with steady_clock and not with the fixture's
  // clock_, which is a fake.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/radio").status, 200);
  // Only a lower bound is checked here, because a busy machine may add any amount on top of the
  // 150 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

  FaultStep slow = FaultStep::Delay(std::chrono::seconds(20));
  airline_->AddFault({"GET", "/weather", {slow}});
  const auto before = std::chrono::steady_clock::now();
  // The client gives up after 200 ms while the step would hold the answer for 20 s. raw() hands
  // the timeout back as an error, where send() would fail the test.
  auto r = raw("GET", "/weather?departure=EDDF", "", token_, {}, std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error().Text();
  // The service notices the client is gone instead of sleeping 20 s.
  std::string fault;
  // The service writes its note from another thread, possibly after the client's call has
  // returned, so the log is polled. 100 rounds of 20 ms allow about 2 s before the comparison
  // below fails with the last text seen.
  for (int i = 0; i < 100 && fault.find("client gone") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto logged = airline_->RequestsTo("GET", "/weather");
    if (!logged.empty()) fault = logged.back().fault;
  }
  // The scripted delay is reported in milliseconds, so 20 s reads as 20000ms, followed by the
  // reason the wait ended early.
  EXPECT_EQ(fault, "delay 20000ms, client gone");
  // 5 s leaves room for the 200 ms timeout and about 2 s of polling, yet is far below the 20 s a
  // full wait would take.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

// Compares the key lists of the answers with fixed lists, names and order both. This relies on
// Value keeping keys in the order they were read: with sorted keys "bid_id" would come before
// "id". A key added to, removed from or moved within a record has to be changed here too.
TEST_F(FakeAirlineTest, AnswersWriteEveryKeyOfTheirRecordsInOrder) {
  signIn();
  // Anything that is not an object yields an empty list, so a null or an array in place of a
  // record shows up as a readable mismatch. Without the check, items() on an array would list its
  // indexes as keys.
  auto keys = [](const Value& v) {
    std::vector<std::string> out;
    if (v.is_object()) {
      for (const auto& [k, unused] : v.items()) out.push_back(k);
    }
    return out;
  };
  // Shared by the dashboard's next flight and the search results, which have to write the same
  // record.
  const std::vector<std::string> flightOption = {"id",
                                                 "bid_id",
                                                 "source",
                                                 "callsign",
                                                 "flight_number",
                                                 "airline_icao",
                                                 "departure",
                                                 "departure_name",
                                                 "departure_latitude",
                                                 "departure_longitude",
                                                 "arrival",
                                                 "arrival_name",
                                                 "arrival_latitude",
                                                 "arrival_longitude",
                                                 "alternate",
                                                 "alternate_name",
                                                 "aircraft",
                                                 "aircraft_id",
                                                 "website_aircraft_id",
                                                 "website_aircraft_registration",
                                                 "website_aircraft_type",
                                                 "website_aircraft_valid",
                                                 "website_aircraft_warning",
                                                 "aircraft_type",
                                                 "aircraft_name",
                                                 "route",
                                                 "flight_time_minutes",
                                                 "distance_nm",
                                                 "fare_snapshot"};
  // Used for the next flight, for an aircraft and for a newly opened session, so a change to this
  // list affects three answers.
  const std::vector<std::string> fareSnapshot = {"available",
                                                 "source",
                                                 "currency",
                                                 "target_load_factor",
                                                 "base_load_factor",
                                                 "load_factor_variance",
                                                 "passenger_count",
                                                 "passenger_capacity",
                                                 "passenger_load_factor",
                                                 "cargo_count",
                                                 "cargo_capacity",
                                                 "cargo_load_factor",
                                                 "projected_revenue",
                                                 "projected_fare_cost",
                                                 "projected_net",
                                                 "fares",
                                                 "message"};
  // One entry of the "fares" array inside a fare snapshot.
  const std::vector<std::string> fareItem = {
      "fare_id", "code", "name",    "type",           "type_id", "count",       "capacity",
      "price",   "cost", "revenue", "operating_cost", "net",     "load_factor", "pricing_status"};
  const std::vector<std::string> pilot = {"display_name",
                                          "callsign",
                                          "rank",
                                          "hub",
                                          "hub_name",
                                          "current_airport",
                                          "current_airport_name",
                                          "total_flights",
                                          "flight_time_minutes",
                                          "avatar_url"};
  // The weather answer writes this record once per airport.
  const std::vector<std::string> observation = {
      "icao",          "available",     "name",          "raw_metar",          "flight_category",
      "temperature_c", "temperature_f", "dewpoint_c",    "wind_direction_deg", "wind_speed_kt",
      "wind_gust_kt",  "visibility_sm", "altimeter_hpa", "altimeter_inhg",     "ceiling_ft",
      "conditions",    "observed_at",   "image_url",     "image_page_url",     "image_credit",
      "image_license"};

  Answer dashboard = get("/dashboard");
  EXPECT_EQ(keys(dashboard.json), (std::vector<std::string>{"pilot", "stats", "next_flight", "monthly_stats",
                                                            "rank_progress", "server_time"}));
  EXPECT_EQ(keys(dashboard.json["pilot"]), pilot);
  EXPECT_EQ(keys(dashboard.json["stats"]), (std::vector<std::string>{"acars_online", "currently_flying",
                                                                     "active_sessions", "live_flights"}));
  EXPECT_EQ(keys(dashboard.json["monthly_stats"]),
            (std::vector<std::string>{"month", "flights", "minutes", "distance_nm", "average_landing_fpm",
                                      "limited"}));
  EXPECT_EQ(keys(dashboard.json["rank_progress"]),
            (std::vector<std::string>{"current_rank", "next_rank", "required_hours", "hours_remaining"}));
  EXPECT_EQ(keys(dashboard.json["next_flight"]), flightOption);
  EXPECT_EQ(keys(dashboard.json["next_flight"]["fare_snapshot"]), fareSnapshot);
  // Indexing a non-const JSON array past its end appends a null, and keys() turns that into an
  // empty list. A missing first fare therefore fails the comparison instead of ending the test
  // program.
  EXPECT_EQ(keys(dashboard.json["next_flight"]["fare_snapshot"]["fares"][0]), fareItem);

  Answer search = get("/flights/search?page=1&per_page=5");
  EXPECT_EQ(keys(search.json),
            (std::vector<std::string>{"flights", "total", "page", "per_page", "has_more"}));
  EXPECT_EQ(keys(search.json["flights"][0]), flightOption);
  // The plain list has no paging keys, unlike the search answer just above.
  EXPECT_EQ(keys(get("/flights").json), (std::vector<std::string>{"flights"}));

  Answer aircraft = get("/aircraft?departure=EDDF");
  EXPECT_EQ(keys(aircraft.json["aircraft"][0]),
            (std::vector<std::string>{"id", "registration", "icao", "name", "subfleet", "subfleet_name",
                                      "airport", "display", "fare_snapshot"}));
  EXPECT_EQ(keys(aircraft.json["aircraft"][0]["fare_snapshot"]), fareSnapshot);

  Answer live = get("/live-flights");
  EXPECT_EQ(keys(live.json),
            (std::vector<std::string>{"available", "source", "cached_seconds", "flights", "total"}));
  EXPECT_EQ(keys(live.json["flights"][0]),
            (std::vector<std::string>{"id", "natural_key", "airline_icao", "airline_name", "flight_number",
                                      "callsign", "departure", "arrival", "departure_time", "arrival_time",
                                      "duration_minutes", "distance_nm", "aircraft_type", "known_aircraft",
                                      "departure_terminal", "departure_gate", "arrival_terminal",
                                      "arrival_gate", "notes"}));

  Answer logbook = get("/logbook?page=1&per_page=10");
  EXPECT_EQ(keys(logbook.json),
            (std::vector<std::string>{"entries", "total", "page", "per_page", "has_more", "stats"}));
  EXPECT_EQ(keys(logbook.json["entries"][0]),
            (std::vector<std::string>{"id", "ident", "flight_number", "departure", "departure_name",
                                      "arrival", "arrival_name", "aircraft_registration", "aircraft_type",
                                      "flight_time_minutes", "distance_nm", "landing_rate_fpm", "score",
                                      "state", "state_label", "submitted_at"}));
  EXPECT_EQ(keys(logbook.json["stats"]),
            (std::vector<std::string>{"career_flights", "career_flight_time_minutes", "accepted", "pending",
                                      "rejected", "cancelled"}));

  // The query names the airports in the reverse of the order expected below, so the answer's order
  // cannot simply follow the query.
  Answer weather = get("/weather?alternate=LSZH&arrival=EDDM&departure=EDDF");
  EXPECT_EQ(keys(weather.json), (std::vector<std::string>{"source", "source_url", "fetched_at", "error",
                                                          "departure", "arrival", "alternate"}));
  EXPECT_EQ(keys(weather.json["departure"]), observation);
  // An airport code other than those above must still produce the full record, so a client can
  // read the same keys either way.
  EXPECT_EQ(keys(get("/weather?departure=ZZZZ").json["departure"]), observation);
  EXPECT_EQ(keys(weather.json["arrival"]), observation);

  EXPECT_EQ(
      keys(get("/radio").json),
      (std::vector<std::string>{"online", "station", "artist", "title", "album", "art_url", "stream_url",
                                "public_url", "listeners", "is_live", "dj", "error", "updated_at"}));
  EXPECT_EQ(keys(get("/preferences/simbrief").json), (std::vector<std::string>{"simbrief_pilot_id"}));
  const std::vector<std::string> plan = {"available",       "error",
                                         "pilot_id",        "ofp_id",
                                         "generated_at",    "airac",
                                         "flight_number",   "callsign",
                                         "origin",          "destination",
                                         "alternate",       "departure_runway",
                                         "arrival_runway",  "route",
                                         "aircraft_icao",   "aircraft_registration",
                                         "cost_index",      "cruise_altitude_ft",
                                         "distance_nm",     "block_fuel_lb",
                                         "takeoff_fuel_lb", "landing_fuel_lb",
                                         "payload_lb",      "pax_count",
                                         "cargo_lb",        "scheduled_out",
                                         "scheduled_off",   "scheduled_on",
                                         "scheduled_in",    "est_time_enroute_seconds",
                                         "tod_available",   "tod_latitude",
                                         "tod_longitude",   "tod_ident",
                                         "tod_source",      "ofp_download_url",
                                         "icao_fpl",        "source"};
  EXPECT_EQ(keys(get("/simbrief?pilot_id=1042987").json), plan);
  // A second, different pilot id has to give the same keys as the first; "available" and "error"
  // are part of the record itself and not of a separate error answer.
  EXPECT_EQ(keys(get("/simbrief?pilot_id=someone.else").json), plan);

  Answer runways = get("/runways/EDDM");
  EXPECT_EQ(keys(runways.json), (std::vector<std::string>{"icao", "runways", "source", "error"}));
  EXPECT_EQ(
      keys(runways.json["runways"][0]),
      (std::vector<std::string>{"ident", "latitude", "longitude", "heading_deg", "length_ft", "width_ft"}));
  Answer atc = get("/atc?latitude=50.03333&longitude=8.57056");
  EXPECT_EQ(keys(atc.json),
            (std::vector<std::string>{"available", "source", "updated_at", "controllers", "note"}));
  EXPECT_EQ(keys(atc.json["controllers"][0]),
            (std::vector<std::string>{"callsign", "frequency", "facility", "latitude", "longitude",
                                      "visual_range_nm", "distance_nm"}));
  EXPECT_EQ(keys(get("/map/capabilities").json),
            (std::vector<std::string>{"enabled", "provider", "language", "styles"}));

  // The session is opened here by hand because openSession() returns just the uuid, and this test
  // needs the whole answer.
  Value openBody = {{"flight", get("/flights/bids").json["flights"][0]}, {"simulator", "msfs"}};
  Answer session = post("/sessions", openBody);
  EXPECT_EQ(keys(session.json),
            (std::vector<std::string>{"uuid", "status", "pirep_id", "fare_snapshot", "created_at"}));
  EXPECT_EQ(keys(session.json["fare_snapshot"]), fareSnapshot);
}

// Guards the scale of the load factors: they are percentages with one decimal, computed from the
// counts and capacities in the same snapshot, and not fractions of one.
TEST_F(FakeAirlineTest, LoadFactorsArePercentages) {
  signIn();
  // Copied into a value of its own, because the Answer that get() returns is gone at the end of
  // this statement.
  const Value snapshot = get("/dashboard").json["next_flight"]["fare_snapshot"];
  // Multiplying by 1000, rounding and dividing by 10 keeps one decimal: 154 of 180 gives 855.56,
  // rounded 856, so 85.6. The result is the double nearest to that decimal, the same one the
  // parser makes of the text 85.6, so comparing with EXPECT_EQ works.
  const auto percent = [](const Value& count, const Value& capacity) {
    return std::round(count.get<double>() * 1000 / capacity.get<double>()) / 10;
  };
  // The service writes 85.6 for 154 of 180 seats, not 0.86.
  EXPECT_EQ(snapshot["passenger_load_factor"].get<double>(),
            percent(snapshot["passenger_count"], snapshot["passenger_capacity"]));
  // Checked apart from the formula: a fraction such as 0.86 could never pass 50.
  EXPECT_GT(snapshot["passenger_load_factor"].get<double>(), 50);
  EXPECT_EQ(snapshot["cargo_load_factor"].get<double>(),
            percent(snapshot["cargo_count"], snapshot["cargo_capacity"]));
  EXPECT_EQ(snapshot["target_load_factor"].get<double>(), 82);
  for (const Value& fare : snapshot["fares"]) {
    EXPECT_EQ(fare["load_factor"].get<double>(), percent(fare["count"], fare["capacity"])) << fare["code"];
    // The bound is 1 and not 50, since a single fare may be sold poorly and still has to be told
    // from a fraction.
    EXPECT_GT(fare["load_factor"].get<double>(), 1) << fare["code"];
  }
}

// Leaves a trace of several kinds (a session, a presence report, a deleted bid, a pending fault, a
// token), resets over the control endpoint and then looks for each of them.
TEST_F(FakeAirlineTest, ResetBringsTheAirlineBackAsItStarted) {
  signIn();
  const std::string uuid = openSession();
  ASSERT_EQ(post("/presence", Value{{"client_version", "0.1.0-beta.4.4"},
                                    {"simulator", ""},
                                    {"discord_status", ""},
                                    {"pending_telemetry", 0},
                                    {"pending_events", 0},
                                    {"api_latency_ms", 12}})
                .status,
            204);
  // ASSERT, because the next line reads the first report.
  ASSERT_EQ(airline_->PresenceReports().size(), 1u);
  EXPECT_THAT(airline_->PresenceReports()[0], HasSubstr("\"api_latency_ms\":12"));
  // Takes one bid away so that the count at the end shows whether the bids were restored.
  ASSERT_EQ(send("DELETE", "/flights/bids/501", "", token_).status, 200);
  // This fault is never played before the reset; if it survived, the request to "/radio" after the
  // second sign-in would get a 500.
  airline_->AddFault({"GET", "/radio", {FaultStep::Status(500)}});

  // Sent without a token: the control endpoint does not ask for a signed-in pilot.
  ASSERT_EQ(send("POST", "/__fake/reset").status, 200);
  EXPECT_TRUE(airline_->Sessions().empty());
  EXPECT_TRUE(airline_->PresenceReports().empty());
  // The reset request itself must not be left in the log either, since this is checked straight
  // after it.
  EXPECT_TRUE(airline_->Requests().empty());
  // get() still sends the token from the first sign-in, which the service no longer knows.
  EXPECT_EQ(get("/radio").status, 401);  // tokens went too
  // Replaces the stale token_, so that the answers below depend on the fault and the bids and no
  // longer on the login.
  signIn();
  EXPECT_EQ(get("/radio").status, 200);  // and the fault
  // The count is four only if the bid deleted above is back.
  EXPECT_EQ(get("/flights/bids").json["flights"].size(), 4u);
}

// A plain TEST without the fixture, since FakeAirlineTest starts its airline in SetUp with the
// default path and these cases need their own options.
TEST(FakeAirlineOptions, BadBasePathsAreRefusedAtStart) {
  // In order: no leading slash, a space, a parent segment, a query, and a path below the prefix
  // that the control endpoints use.
  for (const char* path : {"api/v1", "/api v1", "/api/../v1", "/api?x", "/__fake/api"}) {
    Options o;
    o.basePath = path;
    // A new airline per path, so that a refused start cannot influence the next case.
    FakeAirline airline(o);
    EXPECT_FALSE(airline.Start()) << path;
  }
  Options o;
  // The trailing slash is dropped from BaseURL(), so that appending "/update/windows" below does
  // not give a double slash.
  o.basePath = "/custom/api/";
  FakeAirline airline(o);
  ASSERT_TRUE(airline.Start());
  EXPECT_EQ(airline.BaseURL(), airline.Origin() + "/custom/api");
  base::HttpClient http;
  // No Authorization header is set: this route has to answer without a sign-in.
  auto r =
      http.Do(base::Context::Background(), {.method = "GET", .url = airline.BaseURL() + "/update/windows"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The public feed keeps its own address.
  r = http.Do(base::Context::Background(),
              {.method = "GET", .url = airline.Origin() + "/api/nvacars/v1/public/live"});
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace fakeairline::testing
