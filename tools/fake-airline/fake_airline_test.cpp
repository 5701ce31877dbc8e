// The fake airline served in-process and spoken to over loopback HTTP, as the
// tracker's web service client would.
#include "fake-airline/fake_airline.h"

#include <zip.h>

#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "fake-airline/flown_flight_testing.h"
#include "flight/event_builder.h"
#include "flight/state_machine.h"
#include "support/fake_clock.h"
#include "support/synthetic_flight.h"

namespace fakeairline {
namespace {

using base::json::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Answer {
  int status = 0;
  std::string body;
  base::HttpHeaders headers;
  Value json;  // null when the body is not JSON
};

class FakeAirlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.clock = &clock_;
    o.liveMapTraffic = 6;
    o.staticTokens = {"static-dev-token"};
    airline_ = std::make_unique<FakeAirline>(o);
    auto st = airline_->Start();
    ASSERT_TRUE(st) << st.error().Text();
  }

  std::string url(std::string_view path) const {
    if (path.starts_with("http")) return std::string(path);
    if (path.starts_with("/__fake/") || path.starts_with("/api/nvacars/v1/public")) {
      return airline_->Origin() + std::string(path);
    }
    return airline_->BaseURL() + std::string(path);
  }

  base::Result<base::HttpClientResponse> raw(std::string method, std::string_view path, std::string body = "",
                                             std::string token = "", base::HttpHeaders headers = {},
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    base::HttpClientRequest req;
    req.method = std::move(method);
    req.url = url(path);
    req.headers = std::move(headers);
    if (!req.headers.Has("Accept")) req.headers.Add("Accept", "application/json");
    if (!body.empty() && !req.headers.Has("Content-Type"))
      req.headers.Add("Content-Type", "application/json");
    if (!token.empty()) req.headers.Add("Authorization", "Bearer " + token);
    req.body = std::move(body);
    base::HttpCallOptions call;
    call.timeout = timeout;
    call.redirects = base::RedirectPolicy::None();
    return http_.Do(base::Context::Background(), req, call);
  }

  Answer send(std::string method, std::string_view path, std::string body = "", std::string token = "",
              base::HttpHeaders headers = {}) {
    auto r = raw(std::move(method), path, std::move(body), std::move(token), std::move(headers));
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().Text());
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.body = r->body;
    a.headers = r->headers;
    if (auto v = base::json::Parse(r->body)) a.json = std::move(*v);
    return a;
  }

  Answer get(std::string_view path) { return send("GET", path, "", token_); }
  Answer post(std::string_view path, const Value& body) {
    return send("POST", path, base::json::Dump(body), token_);
  }

  void signIn() {
    Value login = {
        {"email", "pilot@marvessa.example"}, {"password", "tavik-dev-password"}, {"remember_me", false}};
    Answer a = send("POST", "/auth/login", base::json::Dump(login));
    ASSERT_EQ(a.status, 200) << a.body;
    token_ = a.json["token"].get<std::string>();
  }

  // A session for the bid with its aircraft (the synthetic flight's).
  std::string openSession() {
    Answer bids = get("/flights/bids");
    EXPECT_EQ(bids.status, 200);
    Value body = {{"flight", bids.json["flights"][0]}, {"simulator", "msfs"}};
    Answer a = post("/sessions", body);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json.value("uuid", "");
  }

  static Value telemetryUpload(const flight::Telemetry& t, std::string_view phase) {
    Value sample = t;
    return Value{{"phase", phase}, {"telemetry", sample}};
  }

  static flight::Telemetry sampleAt(double lat, double lon) {
    flight::Telemetry t;
    t.Timestamp = base::Time::FromCivilUTC(2026, 6, 1, 10, 0, 0);
    t.Latitude = lat;
    t.Longitude = lon;
    t.AltitudeFeet = 15000;
    t.GroundSpeedKnots = 420;
    t.HeadingDegrees = 120;
    t.EngineRunning = true;
    t.FuelPounds = 9000;
    t.AircraftTitle = "Airbus A320neo";
    t.Simulator = "msfs";
    return t;
  }

  support::FakeClock clock_{base::Time::FromCivilUTC(2026, 6, 15, 9, 0, 0)};
  base::HttpClient http_;
  std::unique_ptr<FakeAirline> airline_;
  std::string token_;
};

TEST_F(FakeAirlineTest, SignsThePilotInByEmailOrLoginName) {
  for (auto [login, remember, lifetime] :
       {std::tuple{"pilot@marvessa.example", false, std::chrono::hours(12)},
        std::tuple{"mva1042", true, std::chrono::hours(24 * 30)}}) {
    Value body = {{"email", login}, {"password", "tavik-dev-password"}, {"remember_me", remember}};
    Answer a = send("POST", "/auth/login", base::json::Dump(body));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json["token"].get<std::string>().size(), 64u);
    EXPECT_EQ(a.json["expires_at"], clock_.Now().Add(lifetime).FormatRFC3339());
    EXPECT_EQ(a.json["remembered"], remember);
    EXPECT_EQ(a.json["pilot"]["callsign"], "MVA1042");
    EXPECT_EQ(a.json["pilot"]["current_airport"], "EDDF");
  }
  Value wrong = {{"email", "pilot@marvessa.example"}, {"password", "guess"}, {"remember_me", false}};
  EXPECT_EQ(send("POST", "/auth/login", base::json::Dump(wrong)).status, 401);
}

TEST_F(FakeAirlineTest, RefusesMalformedSignInBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string contentType;
    int status;
  };
  const std::vector<Case> cases = {
      {"not JSON", "email=pilot", "application/json", 400},
      {"two values", R"({"email":"a","password":"b","remember_me":false} {})", "application/json", 400},
      {"form content type", R"({"email":"a","password":"b","remember_me":false})", "text/plain", 415},
      {"remember flag missing", R"({"email":"pilot@marvessa.example","password":"tavik-dev-password"})",
       "application/json", 422},
      {"remember flag as text", R"({"email":"a","password":"b","remember_me":"false"})", "application/json",
       422},
      {"unknown key", R"({"email":"a","password":"b","remember_me":false,"otp":"1"})", "application/json",
       422},
      {"empty password", R"({"email":"a","password":"","remember_me":false})", "application/json", 422},
      {"array", R"([])", "application/json", 422},
  };
  for (const Case& c : cases) {
    Answer a = send("POST", "/auth/login", c.body, "", {{"Content-Type", c.contentType}});
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_TRUE(a.json.is_object() && a.json.contains("message")) << c.name;
  }
}

TEST_F(FakeAirlineTest, WantsAValidBearerTokenOnEveryAuthenticatedEndpoint) {
  const std::vector<std::pair<std::string, std::string>> endpoints = {
      {"GET", "/dashboard"},
      {"GET", "/flights"},
      {"GET", "/flights/search?page=1&per_page=50"},
      {"GET", "/flights/bids"},
      {"POST", "/flights/bids"},
      {"PUT", "/flights/bids/501/aircraft"},
      {"DELETE", "/flights/bids/501"},
      {"GET", "/flights/1001/aircraft"},
      {"GET", "/aircraft"},
      {"GET", "/live-flights"},
      {"POST", "/live-flights/book"},
      {"GET", "/logbook?page=1&per_page=25"},
      {"GET", "/weather?departure=EDDF"},
      {"GET", "/radio"},
      {"GET", "/preferences/simbrief"},
      {"PUT", "/preferences/simbrief"},
      {"GET", "/simbrief?pilot_id=1042987"},
      {"GET", "/runways/EDDM"},
      {"POST", "/presence"},
      {"GET", "/atc?"},
      {"GET", "/map/capabilities"},
      {"GET", "/map/tiles/streets/3/4/2"},
      {"POST", "/sessions"},
      {"POST", "/sessions/x/telemetry"},
      {"POST", "/sessions/x/events"},
      {"POST", "/sessions/x/finish"},
      {"POST", "/sessions/x/submit"},
      {"POST", "/sessions/x/cancel"},
      {"POST", "/auth/logout"},
  };
  for (const auto& [method, path] : endpoints) {
    for (const std::string& token : {std::string(), std::string("not-a-token")}) {
      Answer a = send(method, path, method == "GET" || method == "DELETE" ? "" : "{}", token);
      EXPECT_EQ(a.status, 401) << method << " " << path << " with token \"" << token << "\"";
      EXPECT_THAT(a.headers.Value("WWW-Authenticate"), HasSubstr("Bearer"));
    }
  }
  // No request of those reached an endpoint: nothing was stored.
  EXPECT_TRUE(airline_->Sessions().empty());
  EXPECT_TRUE(airline_->PresenceReports().empty());
}

TEST_F(FakeAirlineTest, TokensExpireAreRevokedBySignOutAndStaticOnesStay) {
  signIn();
  const std::string shortLived = token_;
  EXPECT_EQ(get("/dashboard").status, 200);
  EXPECT_EQ(send("GET", "/dashboard", "", "static-dev-token").status, 200);
  // The scheme is case-insensitive.
  EXPECT_EQ(send("GET", "/radio", "", "", {{"Authorization", "bearer " + token_}}).status, 200);

  clock_.Advance(std::chrono::hours(12) + std::chrono::seconds(1));
  EXPECT_EQ(get("/dashboard").status, 401);
  EXPECT_EQ(send("GET", "/dashboard", "", "static-dev-token").status, 200);

  signIn();
  EXPECT_EQ(post("/auth/logout", Value::object()).status, 200);
  EXPECT_EQ(get("/dashboard").status, 401);

  token_ = airline_->IssueToken();
  EXPECT_EQ(get("/dashboard").status, 200);
  airline_->RevokeTokens();
  EXPECT_EQ(get("/dashboard").status, 401);
  EXPECT_EQ(send("GET", "/dashboard", "", "static-dev-token").status, 200);
  EXPECT_NE(shortLived, token_);
}

TEST_F(FakeAirlineTest, SessionStoresEverySampleEventSummaryAndReport) {
  const testing::FlownFlight flown = testing::FlySyntheticFlight();
  ASSERT_GT(flown.samples.size(), 1000u);
  ASSERT_TRUE(flown.summary.RunwayAnalysis.has_value());
  ASSERT_TRUE(flown.summary.Approach1000.has_value());
  signIn();
  const std::string uuid = openSession();
  ASSERT_FALSE(uuid.empty());

  // Every 20th sample, as the tracker uploads them at most every few seconds.
  std::vector<size_t> sent;
  for (size_t i = 0; i < flown.samples.size(); i += 20) {
    const Value upload = telemetryUpload(flown.samples[i], base::EnumText(flown.phases[i]));
    ASSERT_EQ(post("/sessions/" + uuid + "/telemetry", upload).status, 204);
    sent.push_back(i);
  }
  flight::Event diversion = flown.events.front();
  diversion.Kind = std::string(flight::kind::kDiversion);
  diversion.ID += "-diversion";
  diversion.Snapshot.reset();
  diversion.Phase = flight::Phase::kUnset;
  diversion.DiversionAirport = "EDDN";
  diversion.DiversionReason = "weather";
  std::vector<flight::Event> events = flown.events;
  events.push_back(diversion);
  for (const flight::Event& e : events) {
    Value body = {{"event", e}};
    ASSERT_EQ(post("/sessions/" + uuid + "/events", body).status, 204) << base::json::Dump(body);
  }
  Value finish = {{"summary", flown.summary}};
  ASSERT_EQ(post("/sessions/" + uuid + "/finish", finish).status, 200);
  // The final sync may send the summary again before the report.
  ASSERT_EQ(post("/sessions/" + uuid + "/finish", finish).status, 200);
  Answer submitted = post("/sessions/" + uuid + "/submit", Value{{"comments", "Smooth ride <3 & on time"}});
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  EXPECT_EQ(submitted.json["status"], "submitted");

  auto session = airline_->FindSession(uuid);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->status, "submitted");
  EXPECT_EQ(session->simulator, "msfs");
  EXPECT_EQ(submitted.json["pirep_id"], session->pirepID);
  ASSERT_EQ(session->samples.size(), sent.size());
  for (size_t k = 0; k < sent.size(); ++k) {
    auto t = base::json::Decode<flight::Telemetry>(session->samples[k].telemetryJSON);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(*t, flown.samples[sent[k]]) << "sample " << k;
    EXPECT_EQ(session->samples[k].phase, base::EnumText(flown.phases[sent[k]]));
  }
  ASSERT_EQ(session->eventsJSON.size(), events.size());
  for (size_t k = 0; k < events.size(); ++k) {
    auto e = base::json::Decode<flight::Event>(session->eventsJSON[k]);
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(*e, events[k]);
  }
  ASSERT_TRUE(session->summaryJSON.has_value());
  auto summary = base::json::Decode<flight::Summary>(*session->summaryJSON);
  ASSERT_TRUE(summary) << summary.error().Text();
  EXPECT_EQ(*summary, flown.summary);
  EXPECT_EQ(session->finishCount, 2);
  EXPECT_EQ(session->comments, "Smooth ride <3 & on time");

  // A second report of the same session is refused as already filed, and
  // uploads end.
  Answer again = post("/sessions/" + uuid + "/submit", Value{{"comments", ""}});
  EXPECT_EQ(again.status, 422);
  EXPECT_THAT(base::ToLowerASCII(again.body), HasSubstr("pirep has already been submitted"));
  EXPECT_EQ(post("/sessions/" + uuid + "/telemetry", telemetryUpload(flown.samples.back(), "review")).status,
            409);
  EXPECT_EQ(post("/sessions/" + uuid + "/cancel", Value::object()).status, 409);

  // The report joined the logbook with its flown track; the bid is used up
  // and the pilot is at the arrival.
  Answer logbook = get("/logbook?page=1&per_page=10&state=pending");
  ASSERT_EQ(logbook.status, 200);
  EXPECT_EQ(logbook.json["entries"][0]["id"], session->pirepID);
  EXPECT_EQ(logbook.json["entries"][0]["ident"], "MVA100");
  EXPECT_EQ(logbook.json["entries"][0]["flight_time_minutes"], flown.summary.FlightSeconds / 60);
  Answer replay = get("/logbook/" + session->pirepID + "/replay");
  ASSERT_EQ(replay.status, 200);
  ASSERT_EQ(replay.json["points"].size(), sent.size());
  EXPECT_EQ(replay.json["points"][0][0], flown.samples[0].Latitude);
  EXPECT_EQ(replay.json["points"][0][1], flown.samples[0].Longitude);
  EXPECT_EQ(replay.json["points"][0][2], flown.samples[0].Timestamp.Unix());
  const Answer bidsAfter = get("/flights/bids");
  ASSERT_EQ(bidsAfter.json["flights"].size(), 3u);
  for (const Value& bid : bidsAfter.json["flights"]) EXPECT_NE(bid["bid_id"], "501");
  EXPECT_EQ(get("/dashboard").json["pilot"]["current_airport"], "EDDM");

  // The inspection endpoint tells the same.
  Answer state = send("GET", "/__fake/state");
  ASSERT_EQ(state.status, 200);
  const Value& s = state.json["sessions"][0];
  EXPECT_EQ(s["uuid"], uuid);
  EXPECT_EQ(s["samples"].size(), sent.size());
  EXPECT_EQ(s["events"].size(), events.size());
  EXPECT_EQ(s["summary"]["bounce_count"], flown.summary.BounceCount);
  EXPECT_EQ(s["comments"], "Smooth ride <3 & on time");
  EXPECT_EQ(state.json["pireps"][0]["id"], session->pirepID);
}

TEST_F(FakeAirlineTest, SessionsRefuseWhatTheRecordsDoNotAllow) {
  signIn();
  const std::string uuid = openSession();
  const flight::Telemetry good = sampleAt(50.1, 8.6);
  const flight::Event event =
      flight::NewEvent("gear", "Gear down", flight::Severity::kInfo, base::Time(), flight::Phase::kApproach, good);
  struct Case {
    const char* name;
    std::string path;
    std::function<Value()> body;
    int status;
    const char* problem;  // part of the message
  };
  auto telemetry = [&](auto change) {
    return [=]() {
      Value v = telemetryUpload(good, "cruise");
      change(v);
      return v;
    };
  };
  auto withEvent = [&](auto change) {
    return [=]() {
      Value v = {{"event", event}};
      change(v);
      return v;
    };
  };
  const std::string t = "/sessions/" + uuid + "/telemetry";
  const std::string e = "/sessions/" + uuid + "/events";
  const std::vector<Case> cases = {
      {"sample key missing", t, telemetry([](Value& v) { v["telemetry"].erase("gear_down"); }), 422,
       "telemetry.gear_down is required"},
      {"latitude not clamped", t, telemetry([](Value& v) { v["telemetry"]["latitude"] = 95.0; }), 422,
       "telemetry.latitude is out of range"},
      {"unknown phase", t, telemetry([](Value& v) { v["phase"] = "flying"; }), 422,
       "phase has the unknown value"},
      {"time not RFC 3339", t, telemetry([](Value& v) { v["telemetry"]["timestamp"] = "2026-06-01 10:00"; }),
       422, "telemetry.timestamp is not an RFC 3339 time"},
      {"flag as number", t, telemetry([](Value& v) { v["telemetry"]["on_ground"] = 1; }), 422,
       "telemetry.on_ground must be a boolean"},
      {"extra key", t, telemetry([](Value& v) { v["session"] = "x"; }), 422, "session is not a key"},
      {"sample as the body", t,
       [&] {
         Value v = good;
         return v;
       },
       422, "phase is required"},
      {"event phase written empty", e, withEvent([](Value& v) { v["event"]["phase"] = ""; }), 422,
       "event.phase must be left out when empty"},
      {"event snapshot as null", e, withEvent([](Value& v) { v["event"]["snapshot"] = nullptr; }), 422,
       "event.snapshot must be left out"},
      {"event without id", e, withEvent([](Value& v) { v["event"]["id"] = ""; }), 422,
       "event.id must not be empty"},
      {"unknown severity", e, withEvent([](Value& v) { v["event"]["severity"] = "fatal"; }), 422,
       "event.severity has the unknown value"},
      {"summary integer with fraction", "/sessions/" + uuid + "/finish",
       [] {
         Value v = {{"summary", flight::Summary{}}};
         v["summary"]["bounce_count"] = 1.5;
         return v;
       },
       422, "summary.bounce_count must be an integer"},
      {"report before the summary", "/sessions/" + uuid + "/submit",
       [] {
         return Value{{"comments", "x"}};
       },
       422, "Finish the flight"},
      {"unknown session", "/sessions/0000/telemetry", telemetry([](Value&) {}), 404,
       "No such flight session"},
  };
  for (const Case& c : cases) {
    Answer a = post(c.path, c.body());
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_THAT(a.json.value("message", ""), HasSubstr(c.problem)) << c.name;
  }
  EXPECT_TRUE(airline_->FindSession(uuid)->samples.empty());
  EXPECT_TRUE(airline_->FindSession(uuid)->eventsJSON.empty());

  // A flight the schedule does not know, or a charter without an aircraft.
  Value flightOption = get("/flights/bids").json["flights"][0];
  Value unknown = flightOption;
  unknown["id"] = "999999";
  EXPECT_EQ(post("/sessions", Value{{"flight", unknown}, {"simulator", "msfs"}}).status, 422);
  Value charter = flightOption;
  charter["source"] = "charter";
  charter["aircraft_id"] = "";
  EXPECT_EQ(post("/sessions", Value{{"flight", charter}, {"simulator", "xplane"}}).status, 422);
  charter["aircraft_id"] = "101";
  EXPECT_EQ(post("/sessions", Value{{"flight", charter}, {"simulator", "xplane"}}).status, 201);
  EXPECT_EQ(post("/sessions", Value{{"flight", flightOption}, {"simulator", "auto"}}).status, 422);
}

TEST_F(FakeAirlineTest, ScriptedStatusSequenceIsPlayedInOrderThenTheRouteRecovers) {
  signIn();
  FaultStep unavailable = FaultStep::Status(503);
  unavailable.times = 2;
  airline_->AddFault({"GET", "/flights/bids", {unavailable}});
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(get("/flights/bids").status);
  EXPECT_THAT(statuses, ElementsAre(503, 503, 200, 200));
  // Other routes are not affected.
  EXPECT_EQ(get("/flights").status, 200);

  std::vector<int> logged;
  std::vector<std::string> faults;
  for (const RequestRecord& r : airline_->RequestsTo("GET", "/flights/bids")) {
    logged.push_back(r.status);
    faults.push_back(r.fault);
    EXPECT_EQ(r.headers.Value("Accept"), "application/json");
  }
  EXPECT_THAT(logged, ElementsAre(503, 503, 200, 200));
  EXPECT_THAT(faults, ElementsAre("status 503", "status 503", "", ""));
}

TEST_F(FakeAirlineTest, UploadsThroughScriptedFailuresAreStoredOnlyWhenServed) {
  signIn();
  const std::string uuid = openSession();
  // Scripted over the control endpoint, as a test of another process would.
  Answer added = send("POST", "/__fake/faults",
                      R"({"method": "POST", "route": "/sessions/*/telemetry",
                          "steps": [{"status": 503, "times": 2}, {"action": "drop"}]})");
  ASSERT_EQ(added.status, 200) << added.body;
  Answer pending = send("GET", "/__fake/faults");
  ASSERT_EQ(pending.json.size(), 1u);
  EXPECT_EQ(pending.json[0]["steps"][0]["times"], 2);

  const std::string path = "/sessions/" + uuid + "/telemetry";
  EXPECT_EQ(post(path, telemetryUpload(sampleAt(50.0, 8.6), "climb")).status, 503);
  EXPECT_EQ(post(path, telemetryUpload(sampleAt(50.0, 8.6), "climb")).status, 503);
  // On a fresh connection: libcurl sends a request again by itself when a
  // kept-alive connection dies before any answer.
  base::HttpClient fresh;
  base::HttpClientRequest upload{.method = "POST", .url = url(path)};
  upload.headers = {{"Accept", "application/json"},
                    {"Content-Type", "application/json"},
                    {"Authorization", "Bearer " + token_}};
  upload.body = base::json::Dump(telemetryUpload(sampleAt(50.0, 8.6), "climb"));
  auto dropped = fresh.Do(base::Context::Background(), upload);
  EXPECT_FALSE(dropped) << "a dropped connection is a transport error, got HTTP " << dropped->status;
  EXPECT_EQ(post(path, telemetryUpload(sampleAt(50.1, 8.7), "climb")).status, 204);

  auto session = airline_->FindSession(uuid);
  ASSERT_EQ(session->samples.size(), 1u);
  EXPECT_THAT(session->samples[0].telemetryJSON, HasSubstr("\"latitude\":50.1"));
  std::vector<int> statuses;
  for (const RequestRecord& r : airline_->RequestsTo("POST", "/sessions/*/telemetry"))
    statuses.push_back(r.status);
  EXPECT_THAT(statuses, ElementsAre(503, 503, 0, 204));
  EXPECT_EQ(send("GET", "/__fake/faults").json[0]["steps"].size(), 0u);

  EXPECT_EQ(send("DELETE", "/__fake/faults").status, 200);
  EXPECT_EQ(send("GET", "/__fake/faults").json.size(), 0u);
  Answer bad = send("POST", "/__fake/faults", R"({"route": "/radio", "steps": [{"status": 42}]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr("status"));
}

TEST_F(FakeAirlineTest, FaultsAnswerWithChosenStatusHeadersAndBody) {
  signIn();
  FaultStep limited = FaultStep::Status(429, R"({"message":"Too Many Attempts."})");
  limited.headers.Set("Retry-After", "7");
  FaultStep rejected = FaultStep::Status(422, R"({"message":"The telemetry.phase field is invalid."})");
  FaultStep broken = FaultStep::Status(200, R"({"flights": [)");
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
  EXPECT_EQ(a.body, R"({"flights": [)");
  EXPECT_EQ(get("/radio").json["station"], "Marvessa VA Radio");
}

TEST_F(FakeAirlineTest, TruncatedAnswersBreakOffAfterTheRequestWasServed) {
  signIn();
  const std::string uuid = openSession();
  airline_->AddFault({"GET", "/dashboard", {FaultStep::Truncate(40)}});
  airline_->AddFault({"POST", "/sessions/{session}/telemetry", {FaultStep::Truncate()}});

  auto dashboard = raw("GET", "/dashboard", "", token_);
  EXPECT_FALSE(dashboard) << "the body was cut short, yet the client read HTTP " << dashboard->status;
  auto upload = raw("POST", "/sessions/" + uuid + "/telemetry",
                    base::json::Dump(telemetryUpload(sampleAt(49.0, 9.0), "cruise")), token_);
  EXPECT_FALSE(upload);
  // The service took the sample; only its answer was lost.
  EXPECT_EQ(airline_->FindSession(uuid)->samples.size(), 1u);
  auto logged = airline_->RequestsTo("GET", "/dashboard");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0].fault, HasSubstr("truncate at 40"));
  EXPECT_EQ(get("/dashboard").status, 200);
}

TEST_F(FakeAirlineTest, DelaysHoldTheAnswerAndEndWhenTheClientGivesUp) {
  signIn();
  airline_->AddFault({"GET", "/radio", {FaultStep::Delay(std::chrono::milliseconds(150))}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/radio").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

  FaultStep slow = FaultStep::Delay(std::chrono::seconds(20));
  airline_->AddFault({"GET", "/weather", {slow}});
  const auto before = std::chrono::steady_clock::now();
  auto r = raw("GET", "/weather?departure=EDDF", "", token_, {}, std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error().Text();
  // The service notices the client is gone instead of sleeping 20 s.
  std::string fault;
  for (int i = 0; i < 100 && fault.find("client gone") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto logged = airline_->RequestsTo("GET", "/weather");
    if (!logged.empty()) fault = logged.back().fault;
  }
  EXPECT_EQ(fault, "delay 20000ms, client gone");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST_F(FakeAirlineTest, SearchPagesThroughTheWholeSchedule) {
  signIn();
  Answer first = get("/flights/search?page=1&per_page=50");
  ASSERT_EQ(first.status, 200);
  const int64_t total = first.json["total"];
  ASSERT_GT(total, 100);
  std::set<std::string> ids;
  int64_t page = 1;
  for (;; ++page) {
    Answer a = get("/flights/search?page=" + std::to_string(page) + "&per_page=50");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.json["page"], page);
    EXPECT_EQ(a.json["per_page"], 50);
    EXPECT_EQ(a.json["total"], total);
    for (const Value& f : a.json["flights"]) EXPECT_TRUE(ids.insert(f["id"].get<std::string>()).second);
    const bool more = a.json["has_more"];
    EXPECT_EQ(more, page * 50 < total);
    if (!more) break;
  }
  EXPECT_EQ(static_cast<int64_t>(ids.size()), total);
  EXPECT_EQ(page, (total + 49) / 50);
  Answer past = get("/flights/search?page=" + std::to_string(page + 1) + "&per_page=50");
  EXPECT_TRUE(past.json["flights"].empty());
  EXPECT_FALSE(past.json["has_more"]);

  // Filters: a departure and a free text, sorted by distance.
  Answer munich = get("/flights/search?departure=EDDF&page=1&per_page=100&query=munich&sort=distance");
  ASSERT_EQ(munich.status, 200);
  ASSERT_GE(munich.json["flights"].size(), 1u);
  for (const Value& f : munich.json["flights"]) {
    EXPECT_EQ(f["departure"], "EDDF");
    EXPECT_EQ(f["arrival"], "EDDM");
  }
  Answer longHaul = get("/flights/search?distance=long&page=1&per_page=100&sort=distance");
  double previous = 0;
  for (const Value& f : longHaul.json["flights"]) {
    EXPECT_GT(f["distance_nm"].get<double>(), 3000);
    EXPECT_GE(f["distance_nm"].get<double>(), previous);
    previous = f["distance_nm"];
  }

  Answer logbook = get("/logbook?page=2&per_page=10");
  ASSERT_EQ(logbook.status, 200);
  EXPECT_EQ(logbook.json["entries"].size(), 10u);
  EXPECT_TRUE(logbook.json["has_more"]);
  const int64_t entries = logbook.json["total"];
  EXPECT_EQ(entries, logbook.json["stats"]["accepted"].get<int64_t>() +
                         logbook.json["stats"]["pending"].get<int64_t>() +
                         logbook.json["stats"]["rejected"].get<int64_t>() +
                         logbook.json["stats"]["cancelled"].get<int64_t>());
}

TEST_F(FakeAirlineTest, QueriesMustHoldKnownKeysInOrderWithCleanValues) {
  signIn();
  struct Case {
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"/flights/search?page=1&per_page=50", 200},
      {"/flights/search?page=1", 422},
      {"/flights/search?page=0&per_page=50", 422},
      {"/flights/search?page=1&per_page=101", 422},
      {"/flights/search?page=1&per_page=1.5", 422},
      {"/flights/search?per_page=50&page=1", 422},
      {"/flights/search?departure=eddf&page=1&per_page=50", 422},
      {"/flights/search?departure=%20EDDF&page=1&per_page=50", 422},
      {"/flights/search?page=1&per_page=50&query=frankfurt+am+main", 200},
      {"/flights/search?page=1&per_page=50&query=frankfurt%20am%20main", 422},
      {"/flights/search?page=1&per_page=50&query=", 422},
      {"/flights/search?page=1&per_page=50&sorting=flight", 422},
      {"/flights/search?page=1&per_page=50&sort=price", 422},
      {"/flights/search?page=1&page=2&per_page=50", 422},
      {"/logbook?page=1&per_page=10", 200},
      {"/logbook?page=1&per_page=5", 422},
      {"/logbook?page=1&per_page=25&q=MVA", 200},
      {"/logbook?page=1&per_page=25&query=MVA", 422},
      {"/logbook?page=1&per_page=25&state=open", 422},
      {"/logbook?page=1&per_page=25&state=all", 200},
      {"/logbook?page=1&per_page=25&state=pending", 200},
      {"/atc?", 200},
      {"/atc?latitude=51.47000&longitude=-0.45430", 200},
      {"/atc?latitude=51.47&longitude=-0.4543", 422},
      {"/atc?latitude=51.47000", 422},
      {"/atc?latitude=0.00000&longitude=0.00000", 422},
      {"/atc?latitude=91.00000&longitude=0.00000", 422},
      {"/atc?arrival=EDDM&departure=EDDF", 200},
      {"/atc?departure=EDD", 422},
      {"/runways/EDDM", 200},
      {"/runways/eddm", 422},
      {"/runways/EDD", 422},
      {"/weather?departure=EDDF", 200},
      {"/weather?departure=eddf", 200},
      {"/weather", 422},
      {"/aircraft", 200},
      {"/aircraft?departure=EDDF", 200},
      {"/aircraft?departure=EDDFX", 422},
      {"/live-flights", 200},
      {"/live-flights?departure=eddf", 422},
      {"/simbrief", 422},
      {"/simbrief?pilot_id=12345678", 200},  // any pilot id or user name is looked up
      {"/simbrief?pilot_id=Alex+Marlow", 200},
      {"/simbrief?pilot_id=+", 422},
      {"/flights?page=1", 422},
  };
  for (const Case& c : cases) {
    Answer a = get(c.path);
    EXPECT_EQ(a.status, c.status) << c.path << ": " << a.body;
  }
}

TEST_F(FakeAirlineTest, AnswersWriteEveryKeyOfTheirRecordsInOrder) {
  signIn();
  auto keys = [](const Value& v) {
    std::vector<std::string> out;
    if (v.is_object()) {
      for (const auto& [k, unused] : v.items()) out.push_back(k);
    }
    return out;
  };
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
  EXPECT_EQ(keys(dashboard.json["next_flight"]["fare_snapshot"]["fares"][0]), fareItem);

  Answer search = get("/flights/search?page=1&per_page=5");
  EXPECT_EQ(keys(search.json),
            (std::vector<std::string>{"flights", "total", "page", "per_page", "has_more"}));
  EXPECT_EQ(keys(search.json["flights"][0]), flightOption);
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

  Answer weather = get("/weather?alternate=LSZH&arrival=EDDM&departure=EDDF");
  EXPECT_EQ(keys(weather.json), (std::vector<std::string>{"source", "source_url", "fetched_at", "error",
                                                          "departure", "arrival", "alternate"}));
  EXPECT_EQ(keys(weather.json["departure"]), observation);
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

  Value openBody = {{"flight", get("/flights/bids").json["flights"][0]}, {"simulator", "msfs"}};
  Answer session = post("/sessions", openBody);
  EXPECT_EQ(keys(session.json),
            (std::vector<std::string>{"uuid", "status", "pirep_id", "fare_snapshot", "created_at"}));
  EXPECT_EQ(keys(session.json["fare_snapshot"]), fareSnapshot);
}

TEST_F(FakeAirlineTest, LoadFactorsArePercentages) {
  signIn();
  const Value snapshot = get("/dashboard").json["next_flight"]["fare_snapshot"];
  const auto percent = [](const Value& count, const Value& capacity) {
    return std::round(count.get<double>() * 1000 / capacity.get<double>()) / 10;
  };
  // The service writes 85.6 for 154 of 180 seats, not 0.86.
  EXPECT_EQ(snapshot["passenger_load_factor"].get<double>(),
            percent(snapshot["passenger_count"], snapshot["passenger_capacity"]));
  EXPECT_GT(snapshot["passenger_load_factor"].get<double>(), 50);
  EXPECT_EQ(snapshot["cargo_load_factor"].get<double>(),
            percent(snapshot["cargo_count"], snapshot["cargo_capacity"]));
  EXPECT_EQ(snapshot["target_load_factor"].get<double>(), 82);
  for (const Value& fare : snapshot["fares"]) {
    EXPECT_EQ(fare["load_factor"].get<double>(), percent(fare["count"], fare["capacity"])) << fare["code"];
    EXPECT_GT(fare["load_factor"].get<double>(), 1) << fare["code"];
  }
}

TEST_F(FakeAirlineTest, BidsWithAndWithoutAircraft) {
  signIn();
  Answer bids = get("/flights/bids");
  ASSERT_EQ(bids.json["flights"].size(), 4u);
  const Value& withAircraft = bids.json["flights"][0];
  EXPECT_EQ(withAircraft["bid_id"], "501");
  EXPECT_EQ(withAircraft["source"], "bid");
  EXPECT_EQ(withAircraft["departure"], support::SyntheticDepartureAirport().ICAO);
  EXPECT_EQ(withAircraft["arrival"], support::SyntheticArrivalAirport().ICAO);
  EXPECT_EQ(withAircraft["aircraft_id"], "101");
  EXPECT_EQ(withAircraft["website_aircraft_registration"], "D-AMVA");
  EXPECT_EQ(withAircraft["website_aircraft_valid"], true);
  const Value& withoutAircraft = bids.json["flights"][1];
  EXPECT_EQ(withoutAircraft["aircraft_id"], "");
  EXPECT_EQ(withoutAircraft["website_aircraft_id"], "");
  EXPECT_TRUE(withoutAircraft["website_aircraft_valid"].is_null());
  // Two bids whose aircraft was assigned on the web site only.
  const Value& parkedElsewhere = bids.json["flights"][2];
  EXPECT_EQ(parkedElsewhere["aircraft_id"], "");
  EXPECT_NE(parkedElsewhere["website_aircraft_id"], "");
  EXPECT_EQ(parkedElsewhere["website_aircraft_valid"], false);
  EXPECT_THAT(parkedElsewhere["website_aircraft_warning"].get<std::string>(), HasSubstr("parked at"));
  const Value& parkedAtDeparture = bids.json["flights"][3];
  EXPECT_EQ(parkedAtDeparture["aircraft_id"], "");
  EXPECT_NE(parkedAtDeparture["website_aircraft_id"], "");
  EXPECT_EQ(parkedAtDeparture["website_aircraft_valid"], true);

  // The aircraft that fit the bid without one, then that one saved to it.
  const std::string flightID = withoutAircraft["id"];
  Answer fitting = get("/flights/" + flightID + "/aircraft");
  ASSERT_EQ(fitting.status, 200);
  ASSERT_FALSE(fitting.json["aircraft"].empty());
  for (const Value& a : fitting.json["aircraft"]) {
    EXPECT_EQ(a["icao"], withoutAircraft["aircraft_type"]);
    EXPECT_EQ(a["airport"], withoutAircraft["departure"]);
  }
  const std::string aircraftID = fitting.json["aircraft"][0]["id"];
  EXPECT_EQ(send("PUT", "/flights/bids/502/aircraft", base::json::Dump(Value{{"aircraft_id", "125"}}), token_)
                .status,
            422);  // another type
  EXPECT_EQ(
      send("PUT", "/flights/bids/502/aircraft", base::json::Dump(Value{{"aircraft_id", 125}}), token_).status,
      422);  // a number, not an id text
  EXPECT_EQ(
      send("PUT", "/flights/bids/502/aircraft", base::json::Dump(Value{{"aircraft_id", aircraftID}}), token_)
          .status,
      200);
  EXPECT_EQ(get("/flights/bids").json["flights"][1]["aircraft_id"], aircraftID);

  // Creating and removing bids.
  Answer search = get("/flights/search?arrival=OMDB&page=1&per_page=10");
  const std::string newFlight = search.json["flights"][0]["id"];
  Answer created = post("/flights/bids", Value{{"flight_id", newFlight}});
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.json["created"], true);
  EXPECT_EQ(created.json["flight_id"], newFlight);
  EXPECT_EQ(post("/flights/bids", Value{{"flight_id", newFlight}}).status, 409);
  EXPECT_EQ(post("/flights/bids", Value{{"flight_id", "12a"}}).status, 422);
  EXPECT_EQ(post("/flights/bids", Value{{"flight_id", "424242"}}).status, 404);
  EXPECT_EQ(get("/flights/bids").json["flights"].size(), 5u);
  const std::string bidID = created.json["bid_id"];
  EXPECT_EQ(send("DELETE", "/flights/bids/" + bidID, "", token_).status, 200);
  EXPECT_EQ(send("DELETE", "/flights/bids/" + bidID, "", token_).status, 404);
  EXPECT_EQ(get("/flights/bids").json["flights"].size(), 4u);

  // A real-world flight booked into the bids.
  Answer live = get("/live-flights?arrival=EDDM&departure=EDDF");
  ASSERT_FALSE(live.json["flights"].empty());
  EXPECT_EQ(live.json["total"], live.json["flights"].size());
  Answer booked = post("/live-flights/book", Value{{"flight_id", live.json["flights"][0]["id"]}});
  ASSERT_EQ(booked.status, 201) << booked.body;
  const Value myFlights = get("/flights/bids").json["flights"];
  EXPECT_EQ(myFlights.back()["id"], booked.json["flight_id"]);
  EXPECT_EQ(myFlights.back()["callsign"], live.json["flights"][0]["callsign"]);
}

TEST_F(FakeAirlineTest, RunwaysOfTheSyntheticFlightsAirportsAreTheFixturesOwn) {
  signIn();
  for (const support::Airport* airport :
       {&support::SyntheticDepartureAirport(), &support::SyntheticArrivalAirport()}) {
    Answer a = get("/runways/" + airport->ICAO);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.json["icao"], airport->ICAO);
    EXPECT_EQ(a.json["error"], "");
    std::vector<flight::Runway> runways;
    ASSERT_TRUE(base::json::FromJSON(a.json["runways"], runways));
    EXPECT_EQ(runways, airport->Runways);
  }
  Answer unknown = get("/runways/KATL");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_TRUE(unknown.json["runways"].empty());
  EXPECT_EQ(unknown.json["error"], "No runway data for KATL.");

  // The plan's runways name runways of the list.
  Answer plan = get("/simbrief?pilot_id=1042987");
  EXPECT_EQ(plan.json["available"], true);
  EXPECT_EQ(plan.json["origin"], "EDDF");
  EXPECT_EQ(plan.json["departure_runway"], support::kSyntheticDepartureRunway);
  EXPECT_EQ(plan.json["arrival_runway"], support::kSyntheticArrivalRunway);
  Answer other = get("/simbrief?pilot_id=someone.else");
  EXPECT_EQ(other.json["available"], false);
  EXPECT_THAT(other.json["error"].get<std::string>(), HasSubstr("someone.else"));
}

TEST_F(FakeAirlineTest, SimBriefPilotIDsAreCheckedWhenSaved) {
  signIn();
  const std::vector<std::pair<std::string, int>> cases = {
      {"1234567", 200}, {"marvessa.pilot_01", 200},  {"12345678", 422}, {"a b", 422}, {"pilot!", 422},
      {" 123", 422},    {std::string(81, 'a'), 422},
  };
  for (const auto& [id, status] : cases) {
    Answer a =
        send("PUT", "/preferences/simbrief", base::json::Dump(Value{{"simbrief_pilot_id", id}}), token_);
    EXPECT_EQ(a.status, status) << id << ": " << a.body;
    if (status == 200) {
      EXPECT_EQ(a.json["simbrief_pilot_id"], id);
    }
  }
  EXPECT_EQ(get("/preferences/simbrief").json["simbrief_pilot_id"], "marvessa.pilot_01");
  EXPECT_EQ(get("/simbrief?pilot_id=marvessa.pilot_01").json["available"], true);
}

TEST_F(FakeAirlineTest, ControllersComeNearestFirstAndMoreThanAClientKeeps) {
  signIn();
  Answer all = get("/atc?");
  ASSERT_EQ(all.status, 200);
  EXPECT_GT(all.json["controllers"].size(), 80u);
  EXPECT_TRUE(all.json["controllers"][0]["distance_nm"].is_null());

  Answer near = get("/atc?latitude=48.35378&longitude=11.78609");
  double previous = -1;
  for (const Value& c : near.json["controllers"]) {
    const double d = c["distance_nm"];
    EXPECT_GE(d, previous);
    previous = d;
  }
  EXPECT_THAT(near.json["controllers"][0]["callsign"].get<std::string>(), ::testing::StartsWith("EDDM_"));

  Answer airports = get("/atc?arrival=LFPG&departure=EGLL");
  EXPECT_THAT(airports.json["controllers"][0]["callsign"].get<std::string>(), ::testing::StartsWith("EGLL_"));
}

TEST_F(FakeAirlineTest, LogbookReplayHasFiveNumbersPerPoint) {
  signIn();
  Answer logbook = get("/logbook?page=1&per_page=10&state=accepted");
  const std::string id = logbook.json["entries"][0]["id"];
  Answer replay = get("/logbook/" + id + "/replay");
  ASSERT_EQ(replay.status, 200);
  EXPECT_EQ(replay.json["pirep_id"], id);
  // More points than a client shows; it cuts the list itself.
  EXPECT_GT(replay.json["points"].size(), 320u);
  for (const Value& p : replay.json["points"]) {
    ASSERT_EQ(p.size(), 5u);
    EXPECT_LE(std::abs(p[0].get<double>()), 90);
    EXPECT_LE(std::abs(p[1].get<double>()), 180);
  }
  EXPECT_EQ(get("/logbook/unknown-id/replay").status, 404);
  EXPECT_EQ(get("/logbook/bad_id/replay").status, 422);
}

TEST_F(FakeAirlineTest, MapTilesArePNGsForValidCoordinatesOnly) {
  signIn();
  auto tile = raw("GET", "/map/tiles/labels/3/5/2", "", token_, {{"Accept", "image/png,image/jpeg"}});
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->status, 200);
  EXPECT_EQ(tile->headers.Value("Content-Type"), "image/png");
  EXPECT_EQ(tile->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_LE(tile->body.size(), size_t{1572864});
  for (const char* path :
       {"/map/tiles/imagery/1/0/0", "/map/tiles/labels/12/0/0", "/map/tiles/streets/2/4/0",
        "/map/tiles/Labels/2/0/0", "/map/tiles/streets/2/-1/0", "/map/tiles/streets/2/01/0"}) {
    auto r = raw("GET", path, "", token_, {{"Accept", "image/png,image/jpeg"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
  }
  auto imagery = raw("GET", "/map/tiles/imagery/12/4095/4095", "", token_, {{"Accept", "image/png"}});
  EXPECT_EQ(imagery->status, 200);
  auto json = raw("GET", "/map/tiles/streets/2/1/1", "", token_, {{"Accept", "application/json"}});
  EXPECT_EQ(json->status, 406);
}

// The client keeps the first 320 points of a live track and of a replay: a
// long flight's path is thinned to that many, from its first position to its
// last, so the map never stops short of where the aircraft is or landed.
TEST_F(FakeAirlineTest, ALongFlightsTrackAndReplayKeepItsLastPositionWithinWhatTheClientKeeps) {
  signIn();
  const std::string uuid = openSession();
  ASSERT_FALSE(uuid.empty());
  const size_t uploads = 450;
  auto position = [](size_t i) { return std::pair{50.0 - 0.004 * static_cast<double>(i), 8.5 + 0.007 * static_cast<double>(i)}; };
  for (size_t i = 0; i < uploads; ++i) {
    auto [lat, lon] = position(i);
    ASSERT_EQ(post("/sessions/" + uuid + "/telemetry", telemetryUpload(sampleAt(lat, lon), "cruise")).status, 204);
  }
  const auto [firstLat, firstLon] = position(0);
  const auto [lastLat, lastLon] = position(uploads - 1);

  Answer track =
      send("GET", "/api/nvacars/v1/public/live/track?session=" + base::QueryEscape("nvacars:" + uuid));
  ASSERT_EQ(track.status, 200) << track.body;
  const Value& path = track.json["points"];
  ASSERT_EQ(path.size(), 320u);
  EXPECT_EQ(path.front(), Value::array({firstLat, firstLon}));
  EXPECT_EQ(path.back(), Value::array({lastLat, lastLon}));

  ASSERT_EQ(post("/sessions/" + uuid + "/finish", Value{{"summary", flight::Summary{}}}).status, 200);
  Answer submitted = post("/sessions/" + uuid + "/submit", Value{{"comments", ""}});
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  Answer replay = get("/logbook/" + submitted.json["pirep_id"].get<std::string>() + "/replay");
  ASSERT_EQ(replay.status, 200);
  const Value& points = replay.json["points"];
  ASSERT_EQ(points.size(), 320u);
  EXPECT_EQ(points.front()[0], firstLat);
  EXPECT_EQ(points.front()[1], firstLon);
  EXPECT_EQ(points.back()[0], lastLat);
  EXPECT_EQ(points.back()[1], lastLon);
}

TEST_F(FakeAirlineTest, PublicLiveMapShowsOpenSessionsAndTheirTracks) {
  signIn();
  const std::string uuid = openSession();
  const std::vector<std::pair<double, double>> path = {{50.05, 8.6}, {49.8, 9.3}, {49.4, 10.4}};
  for (auto [lat, lon] : path) {
    ASSERT_EQ(post("/sessions/" + uuid + "/telemetry", telemetryUpload(sampleAt(lat, lon), "cruise")).status,
              204);
  }
  // No token: the feed is public.
  Answer feed = send("GET", "/api/nvacars/v1/public/live");
  ASSERT_EQ(feed.status, 200);
  EXPECT_EQ(feed.json["generated_at"], clock_.Now().FormatRFC3339());
  ASSERT_EQ(feed.json["flights"].size(), 7u);  // ours and six others
  const Value& mine = feed.json["flights"][0];
  EXPECT_EQ(mine["session"], "nvacars:" + uuid);
  EXPECT_EQ(mine["callsign"], "MVA100");
  EXPECT_EQ(mine["phase"], "cruise");
  EXPECT_EQ(mine["latitude"], 49.4);
  EXPECT_EQ(mine.size(), 22u);
  // The one not reporting a position yet sits at 0, 0.
  EXPECT_EQ(feed.json["flights"].back()["latitude"], 0.0);
  EXPECT_EQ(feed.json["flights"].back()["longitude"], 0.0);

  Answer track =
      send("GET", "/api/nvacars/v1/public/live/track?session=" + base::QueryEscape("nvacars:" + uuid));
  ASSERT_EQ(track.status, 200) << track.body;
  EXPECT_EQ(track.json["session"], "nvacars:" + uuid);
  ASSERT_EQ(track.json["points"].size(), path.size());
  EXPECT_EQ(track.json["points"][2], Value::array({49.4, 10.4}));

  Answer other = send("GET", "/api/nvacars/v1/public/live/track?session=" +
                                 base::QueryEscape(feed.json["flights"][1]["session"].get<std::string>()));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(send("GET", "/api/nvacars/v1/public/live/track?session=nvacars%3Aunknown").status, 404);
  EXPECT_EQ(send("GET", "/api/nvacars/v1/public/live/track?session=a%2Fb").status, 422);
  EXPECT_EQ(send("GET", "/api/nvacars/v1/public/live/track").status, 422);

  // Once the session ends it leaves the map.
  ASSERT_EQ(post("/sessions/" + uuid + "/cancel", Value::object()).status, 200);
  EXPECT_EQ(send("GET", "/api/nvacars/v1/public/live").json["flights"].size(), 6u);
}

std::string zipEntry(const std::string& archive, const char* name) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* z = src != nullptr ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (z == nullptr) {
    if (src != nullptr) zip_source_free(src);
    return "<not a ZIP>";
  }
  std::string out = "<missing>";
  if (zip_file_t* f = zip_fopen(z, name, 0)) {
    out.clear();
    char buffer[4096];
    zip_int64_t n;
    while ((n = zip_fread(f, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    zip_fclose(f);
  }
  zip_discard(z);
  return out;
}

TEST_F(FakeAirlineTest, LinksItWritesNameItsOwnAddressWhateverTheHostHeaderSays) {
  signIn();
  const base::HttpHeaders elsewhere{{"Host", "attacker.example:8443"}};
  Answer dashboard = send("GET", "/dashboard", "", token_, elsewhere);
  ASSERT_EQ(dashboard.status, 200) << dashboard.body;
  const std::string avatar = dashboard.json["pilot"]["avatar_url"];
  EXPECT_TRUE(avatar.starts_with(airline_->BaseURL() + "/avatars/")) << avatar;
  Answer manifest = send("GET", "/update/windows", "", "", elsewhere);
  ASSERT_EQ(manifest.status, 200) << manifest.body;
  const std::string package = manifest.json["package_url"];
  EXPECT_TRUE(package.starts_with(airline_->BaseURL() + "/update/packages/")) << package;
}

TEST_F(FakeAirlineTest, ReleaseManifestDescribesThePackageItServes) {
  Answer manifest = send("GET", "/update/windows");
  ASSERT_EQ(manifest.status, 200);
  const Value& m = manifest.json;
  std::vector<std::string> keys;
  for (const auto& [k, unused] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "product_id", "latest_version", "minimum_version",
                                            "package_url", "sha256", "size_bytes", "release_notes",
                                            "published_at", "message"}));
  EXPECT_EQ(m["available"], true);
  EXPECT_EQ(m["product_id"], "tavik");
  EXPECT_EQ(m["latest_version"], "0.1.0-beta.5");
  const std::string packageURL = m["package_url"];
  EXPECT_TRUE(packageURL.starts_with(airline_->Origin() + "/")) << packageURL;

  auto package = raw("GET", packageURL, "", "", {{"Accept", "*/*"}});
  ASSERT_TRUE(package);
  ASSERT_EQ(package->status, 200);
  EXPECT_EQ(package->headers.Value("Content-Type"), "application/zip");
  EXPECT_EQ(static_cast<int64_t>(package->body.size()), m["size_bytes"].get<int64_t>());
  EXPECT_EQ(base::SHA256Hex(package->body), m["sha256"].get<std::string>());
  EXPECT_EQ(base::TrimSpace(zipEntry(package->body, "VERSION.txt")), "0.1.0-beta.5");
  for (const char* entry :
       {"TAVIKTracker", "TAVIKTrackerUpdater-v2", "TAVIKTrackerBridge", "ui/index.html", "ui/app.js"}) {
    EXPECT_NE(zipEntry(package->body, entry), "<missing>") << entry;
  }

  // A release that lies about its package, for the download checks.
  ReleaseOptions lying;
  lying.version = "0.2.0";
  lying.sha256Override = std::string(64, 'a');
  ASSERT_TRUE(airline_->SetRelease(lying));
  Answer changed = send("GET", "/update/windows");
  EXPECT_EQ(changed.json["latest_version"], "0.2.0");
  EXPECT_EQ(changed.json["sha256"], std::string(64, 'a'));
  auto served = raw("GET", changed.json["package_url"].get<std::string>(), "", "", {{"Accept", "*/*"}});
  EXPECT_EQ(base::SHA256Hex(served->body), airline_->Release().sha256);
  EXPECT_NE(airline_->Release().sha256, std::string(64, 'a'));
  EXPECT_EQ(send("GET", "/update/packages/other.zip").status, 404);

  ReleaseOptions none;
  none.available = false;
  ASSERT_TRUE(airline_->SetRelease(none));
  EXPECT_EQ(send("GET", "/update/windows").json["available"], false);
}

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
  ASSERT_EQ(airline_->PresenceReports().size(), 1u);
  EXPECT_THAT(airline_->PresenceReports()[0], HasSubstr("\"api_latency_ms\":12"));
  ASSERT_EQ(send("DELETE", "/flights/bids/501", "", token_).status, 200);
  airline_->AddFault({"GET", "/radio", {FaultStep::Status(500)}});

  ASSERT_EQ(send("POST", "/__fake/reset").status, 200);
  EXPECT_TRUE(airline_->Sessions().empty());
  EXPECT_TRUE(airline_->PresenceReports().empty());
  EXPECT_TRUE(airline_->Requests().empty());
  EXPECT_EQ(get("/radio").status, 401);  // tokens went too
  signIn();
  EXPECT_EQ(get("/radio").status, 200);  // and the fault
  EXPECT_EQ(get("/flights/bids").json["flights"].size(), 4u);
}

TEST_F(FakeAirlineTest, UnknownPathsMethodsAndDotSegments) {
  signIn();
  EXPECT_EQ(get("/nothing-here").status, 404);
  EXPECT_EQ(get("/flights/").status, 404);
  Answer method = send("DELETE", "/dashboard", "", token_);
  EXPECT_EQ(method.status, 405);
  EXPECT_EQ(method.headers.Value("Allow"), "GET");
  EXPECT_EQ(send("GET", airline_->Origin() + "/api/other/v1/dashboard", "", token_).status, 404);
  EXPECT_EQ(get("/dashboard").headers.Value("Content-Type"), "application/json");
  EXPECT_EQ(send("GET", "/dashboard", "", token_, {{"Accept", "text/html"}}).status, 406);
}

TEST(FakeAirlineOptions, BadBasePathsAreRefusedAtStart) {
  for (const char* path : {"api/v1", "/api v1", "/api/../v1", "/api?x", "/__fake/api"}) {
    Options o;
    o.basePath = path;
    FakeAirline airline(o);
    EXPECT_FALSE(airline.Start()) << path;
  }
  Options o;
  o.basePath = "/custom/api/";
  FakeAirline airline(o);
  ASSERT_TRUE(airline.Start());
  EXPECT_EQ(airline.BaseURL(), airline.Origin() + "/custom/api");
  base::HttpClient http;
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
}  // namespace fakeairline
