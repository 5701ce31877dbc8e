// Flight sessions: what they store and what they refuse.
#include "fake-airline/fake_airline_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "fake-airline/flown_flight_testing.h"
#include "flight/event_builder.h"

namespace fakeairline::testing {
namespace {

using ::testing::HasSubstr;

// Drives flight sessions through the fake airline's HTTP interface and checks both what is kept
// and what is turned away. One test sends a synthetic flight in the order telemetry, events,
// finish, submit, then decodes the stored JSON and compares it with what was sent, before it looks
// at the logbook, the bids, the dashboard and the state endpoint. The other posts requests that
// break a rule and expects a certain status and message, with no sample or event stored
// afterwards. Both sign in before they open a session.
TEST_F(FakeAirlineTest, SessionStoresEverySampleEventSummaryAndReport) {
  const FlownFlight flown = FlySyntheticFlight();
  // At least 1001 samples at a step of 20 give at least 51 uploads, so the comparisons further
  // down cannot pass on an empty list.
  ASSERT_GT(flown.samples.size(), 1000u);
  // These parts of the summary are optional. Requiring them here makes the comparison of the whole
  // summary cover their way through JSON as well.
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
    // Remembers which sample each upload came from: stored sample k belongs to
    // flown.samples[sent[k]], so k = 3 is compared with sample 60.
    sent.push_back(i);
  }
  // The diversion starts as a copy of a flown event, and the suffix keeps its id distinct.
  // Clearing the snapshot and the phase covers the members that must be left out of the JSON: the
  // service answers 422 to an empty phase or a null snapshot, so a 204 shows that neither was
  // written.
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
  // The characters < and & would show any escaping on the way; the same text is expected back from
  // the record and from the state endpoint.
  Answer submitted = post("/sessions/" + uuid + "/submit", Value{{"comments", "Smooth ride <3 & on time"}});
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  EXPECT_EQ(submitted.json["status"], "submitted");

  auto session = airline_->FindSession(uuid);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->status, "submitted");
  EXPECT_EQ(session->simulator, "msfs");
  EXPECT_EQ(submitted.json["pirep_id"], session->pirepID);
  // A fatal check, because the loop indexes both lists by k and would read past the end of a
  // shorter one.
  ASSERT_EQ(session->samples.size(), sent.size());
  for (size_t k = 0; k < sent.size(); ++k) {
    // Comparing decoded values rather than text keeps key order and spacing out of the result.
    auto t = base::json::Decode<flight::Telemetry>(session->samples[k].telemetryJSON);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(*t, flown.samples[sent[k]]) << "sample " << k;
    EXPECT_EQ(session->samples[k].phase, base::EnumText(flown.phases[sent[k]]));
  }
  // Events must come back in the order they were posted, with the added diversion last.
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
  // Both posts to finish were accepted and counted, while the record holds a single summary.
  EXPECT_EQ(session->finishCount, 2);
  EXPECT_EQ(session->comments, "Smooth ride <3 & on time");

  // A second report of the same session is refused as already filed, and
  // uploads end.
  Answer again = post("/sessions/" + uuid + "/submit", Value{{"comments", ""}});
  EXPECT_EQ(again.status, 422);
  EXPECT_THAT(base::ToLowerASCII(again.body), HasSubstr("pirep has already been submitted"));
  // A submitted session answers 409 to telemetry and cancel, whereas a second submit is a 422 with
  // its own message.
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
  // A replay point is an array of latitude, longitude and Unix time. The first upload was sample
  // 0, so point 0 must match it.
  EXPECT_EQ(replay.json["points"][0][0], flown.samples[0].Latitude);
  EXPECT_EQ(replay.json["points"][0][1], flown.samples[0].Longitude);
  EXPECT_EQ(replay.json["points"][0][2], flown.samples[0].Timestamp.Unix());
  const Answer bidsAfter = get("/flights/bids");
  ASSERT_EQ(bidsAfter.json["flights"].size(), 3u);
  // The count alone would also hold if some other bid had been removed, so the loop makes sure
  // that 501 is the one missing.
  for (const Value& bid : bidsAfter.json["flights"]) EXPECT_NE(bid["bid_id"], "501");
  // The stored diversion names EDDN, yet the pilot is expected at EDDM: the event is kept as data
  // and does not change where the report puts the pilot.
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

// Runs a table of bad requests against one open session and then tries to open sessions with
// unsuitable flights. The order of the table matters for the submit case, which relies on no
// summary having been accepted before it.
TEST_F(FakeAirlineTest, SessionsRefuseWhatTheRecordsDoNotAllow) {
  signIn();
  const std::string uuid = openSession();
  const flight::Telemetry good = sampleAt(50.1, 8.6);
  const flight::Event event =
      flight::NewEvent("gear", "Gear down", flight::Severity::kInfo, base::Time(), flight::Phase::kApproach, good);
  struct Case {
    const char* name;
    std::string path;
    // A function rather than a ready value: each body is built anew when its case runs, so a
    // change made for one case cannot reach another.
    std::function<Value()> body;
    int status;
    const char* problem;  // part of the message
  };
  // Returns a function that builds a telemetry upload and applies one change to it. The inner
  // lambda captures by value because the parameter change is gone once the outer call returns.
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
  // The expected problem names the offending member by its dotted path, such as
  // telemetry.gear_down. The last case sends an unchanged upload, so its 404 can come only from
  // the session id in the path.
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
         // The sample is turned into JSON without the surrounding phase and telemetry keys, so the
         // missing phase is what gets reported.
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
         // A default summary with one member spoiled: 1.5 is a valid JSON number but not an
         // integer, and it must be refused rather than rounded. The refusal also leaves the
         // session without a summary for the submit case that follows.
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
    // A JSON object without a message yields an empty text here, which fails the match and reports
    // the case name instead of throwing.
    EXPECT_THAT(a.json.value("message", ""), HasSubstr(c.problem)) << c.name;
  }
  // The refused uploads must leave no trace, so a body has to be checked in full before anything
  // is added to the session.
  EXPECT_TRUE(airline_->FindSession(uuid)->samples.empty());
  EXPECT_TRUE(airline_->FindSession(uuid)->eventsJSON.empty());

  // A flight the schedule does not know, or a charter without an aircraft.
  Value flightOption = get("/flights/bids").json["flights"][0];
  // Starts from a flight the service itself offers, so the id is the only thing it can object to.
  Value unknown = flightOption;
  unknown["id"] = "999999";
  EXPECT_EQ(post("/sessions", Value{{"flight", unknown}, {"simulator", "msfs"}}).status, 422);
  Value charter = flightOption;
  // The two charter requests differ only in the aircraft: an empty id gives 422, and 101 gives
  // 201.
  charter["source"] = "charter";
  charter["aircraft_id"] = "";
  EXPECT_EQ(post("/sessions", Value{{"flight", charter}, {"simulator", "xplane"}}).status, 422);
  charter["aircraft_id"] = "101";
  EXPECT_EQ(post("/sessions", Value{{"flight", charter}, {"simulator", "xplane"}}).status, 201);
  EXPECT_EQ(post("/sessions", Value{{"flight", flightOption}, {"simulator", "auto"}}).status, 422);
}

}  // namespace
}  // namespace fakeairline::testing
