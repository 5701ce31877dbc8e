// The state file: sign-ins and flight sessions outlive a restart.
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "fake-airline/fake_airline_testing.h"
#include "flight/event_builder.h"
#include "support/temp_dir.h"

namespace fakeairline::testing {
namespace {

using ::testing::HasSubstr;

// Restarts the fake airline on one state file and checks what survives. Restart destroys the
// running service and starts another with the same path and clock, while the temporary directory,
// and the file in it, belong to the fixture and stay. One test takes a session from active through
// finished and submitted to a reset, with a restart after each stage. The other puts a broken file
// in place and expects the start to fail.
class StateFileTest : public FakeAirlineTest {
 protected:
  // A fatal check inside Restart leaves only Restart itself; the wrapper carries the failure on,
  // so a test does not continue without a running service.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Restart()); }
  // A new service on the same state file, as a second start of the program.
  void Restart() {
    // The old service goes before the new one is built, so the two do not share the file.
    airline_.reset();
    Options o;
    o.clock = &clock_;
    o.liveMapTraffic = 6;
    o.stateFile = statePath();
    airline_ = std::make_unique<FakeAirline>(o);
    auto st = airline_->Start();
    ASSERT_TRUE(st) << st.error().Text();
  }
  std::string statePath() const { return (dir_.Path() / "airline-state.json").string(); }

  support::TempDir dir_{"fake-airline-state"};
};

TEST_F(StateFileTest, SignInsAndSessionsWithWhatTheyReceivedOutliveARestart) {
  signIn();
  const std::string uuid = openSession();
  ASSERT_FALSE(uuid.empty());
  ASSERT_EQ(post("/sessions/" + uuid + "/telemetry", telemetryUpload(sampleAt(50.0, 8.5), "climb")).status, 204);
  const flight::Event e = flight::NewEvent("gear", "Gear up", flight::Severity::kInfo, {}, flight::Phase::kClimb,
                                           sampleAt(50.0, 8.5), clock_);
  ASSERT_EQ(post("/sessions/" + uuid + "/events", Value{{"event", e}}).status, 204);
  // A copy, because the service that holds the record is destroyed by the restart below.
  const SessionRecord before = *airline_->FindSession(uuid);

  ASSERT_NO_FATAL_FAILURE(Restart());
  // The request uses the token from before the restart, so it succeeds only if the tokens were
  // read back.
  EXPECT_EQ(get("/dashboard").status, 200) << "the sign-in is still valid";
  std::optional<SessionRecord> after = airline_->FindSession(uuid);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, "active");
  EXPECT_EQ(after->flightJSON, before.flightJSON);
  EXPECT_EQ(after->createdAt, before.createdAt);
  ASSERT_EQ(after->samples.size(), 1u);
  EXPECT_EQ(after->samples[0].telemetryJSON, before.samples[0].telemetryJSON);
  EXPECT_EQ(after->samples[0].receivedAt, before.samples[0].receivedAt);
  EXPECT_EQ(after->eventsJSON, before.eventsJSON);

  // The session goes on where it was, and its report is filed once.
  ASSERT_EQ(post("/sessions/" + uuid + "/telemetry", telemetryUpload(sampleAt(50.1, 8.6), "cruise")).status, 204);
  flight::Summary summary;
  // Matches the one event that was posted.
  summary.EventCount = 1;
  Answer finished = post("/sessions/" + uuid + "/finish", Value{{"summary", summary}});
  ASSERT_EQ(finished.status, 200) << finished.body;
  // Submitting without a summary is refused, so a restart between finish and submit shows that the
  // summary came back from the file.
  ASSERT_NO_FATAL_FAILURE(Restart());
  Answer submitted = post("/sessions/" + uuid + "/submit", Value{{"comments", ""}});
  ASSERT_EQ(submitted.status, 200) << submitted.body << ": the summary was kept";
  ASSERT_NO_FATAL_FAILURE(Restart());
  // One sample was sent before the first restart and one after it, so new uploads are added to
  // those that were loaded.
  EXPECT_EQ(airline_->FindSession(uuid)->samples.size(), 2u);
  EXPECT_EQ(airline_->FindSession(uuid)->status, "submitted");
  Answer again = post("/sessions/" + uuid + "/submit", Value{{"comments", ""}});
  EXPECT_EQ(again.status, 422);
  EXPECT_THAT(again.body, HasSubstr("already been submitted"));

  // A reset forgets them, in the file too.
  ASSERT_EQ(send("POST", "/__fake/reset").status, 200);
  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_FALSE(airline_->FindSession(uuid));
  // The token was forgotten together with the session, so the same request that gave 200 above now
  // gives 401.
  EXPECT_EQ(get("/dashboard").status, 401);
}

TEST_F(StateFileTest, AnUnreadableStateFileStopsTheStart) {
  // Stops the fixture's service first, so that it does not share the path with the one under test.
  airline_.reset();
  // The text breaks off inside the tokens list and is not valid JSON. The start must fail rather
  // than begin with an empty state.
  ASSERT_TRUE(base::WriteFile(statePath(), "{\"tokens\": [{\"token\": 7"));
  Options o;
  o.stateFile = statePath();
  FakeAirline airline(o);
  auto st = airline.Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr(statePath()));
}

}  // namespace
}  // namespace fakeairline::testing
