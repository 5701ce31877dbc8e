// Runways, the SimBrief id and the controllers.
#include "fake-airline/fake_airline_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/synthetic_flight.h"

namespace fakeairline::testing {
namespace {

using ::testing::HasSubstr;

// The runways are read back into typed values before comparing, so the check covers their content
// and not the layout of the JSON.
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
  // KATL is a well-formed code without data, which must give a normal answer with an explanation
  // instead of a 404.
  Answer unknown = get("/runways/KATL");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_TRUE(unknown.json["runways"].empty());
  EXPECT_EQ(unknown.json["error"], "No runway data for KATL.");

  // The plan's runways name runways of the list.
  Answer plan = get("/simbrief?pilot_id=1042987");
  // This test saves no id of its own, so 1042987 has to be accepted as the configured pilot.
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
  // The cases sit on the edges of the rules: seven digits against eight, 81 characters against the
  // limit of 80, and blanks both inside and in front.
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
  // The five refused ids came after the second case, so finding that case's id here shows that a
  // refusal does not overwrite the stored one.
  EXPECT_EQ(get("/preferences/simbrief").json["simbrief_pilot_id"], "marvessa.pilot_01");
  EXPECT_EQ(get("/simbrief?pilot_id=marvessa.pilot_01").json["available"], true);
}

TEST_F(FakeAirlineTest, ControllersComeNearestFirstAndMoreThanAClientKeeps) {
  signIn();
  Answer all = get("/atc?");
  ASSERT_EQ(all.status, 200);
  EXPECT_GT(all.json["controllers"].size(), 80u);
  // No position was sent, so there is nothing to measure from and the distance must be null, not
  // zero.
  EXPECT_TRUE(all.json["controllers"][0]["distance_nm"].is_null());

  Answer near = get("/atc?latitude=48.35378&longitude=11.78609");
  // Starts below any real distance, so a first controller at exactly 0 passes.
  double previous = -1;
  for (const Value& c : near.json["controllers"]) {
    // Converting a null to double throws, so the loop also proves that every controller has a
    // distance once a position is given.
    const double d = c["distance_nm"];
    EXPECT_GE(d, previous);
    previous = d;
  }
  EXPECT_THAT(near.json["controllers"][0]["callsign"].get<std::string>(), ::testing::StartsWith("EDDM_"));

  // Departure and arrival rank equally and no position is sent, so EGLL leads because its
  // controllers come before those of LFPG in the data, not because it is the departure.
  Answer airports = get("/atc?arrival=LFPG&departure=EGLL");
  EXPECT_THAT(airports.json["controllers"][0]["callsign"].get<std::string>(), ::testing::StartsWith("EGLL_"));
}

}  // namespace
}  // namespace fakeairline::testing
