#include "fake-airline/input_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake-airline/flown_flight_testing.h"

namespace fakeairline::input {
namespace {

using base::json::Value;

std::string describe(const std::vector<Problem>& problems) {
  std::string out;
  for (const auto& p : problems) out += p.path + " " + p.text + "\n";
  return out;
}

// The records the tracker's own flight core writes must pass: a whole flight's
// samples and events, and its summary with approach checkpoints and the
// runway analysis.
TEST(InputCheck, AcceptsWhatTheFlightCoreWrites) {
  const testing::FlownFlight flown = testing::FlySyntheticFlight();
  ASSERT_FALSE(flown.samples.empty());
  ASSERT_TRUE(flown.summary.Approach500.has_value());
  ASSERT_TRUE(flown.summary.RunwayAnalysis.has_value());
  for (size_t i = 0; i < flown.samples.size(); i += 7) {
    Value body = {{"phase", flown.phases[i]}, {"telemetry", flown.samples[i]}};
    auto problems = Check(body, kTelemetryUpload);
    ASSERT_TRUE(problems.empty()) << "sample " << i << "\n" << describe(problems);
  }
  ASSERT_FALSE(flown.events.empty());
  for (const flight::Event& e : flown.events) {
    Value body = {{"event", e}};
    auto problems = Check(body, kEventUpload);
    ASSERT_TRUE(problems.empty()) << e.Kind << "\n" << describe(problems);
  }
  Value finish = {{"summary", flown.summary}};
  auto problems = Check(finish, kFinishRequest);
  EXPECT_TRUE(problems.empty()) << describe(problems);
  // A summary that never got so far (no optional parts, zero times).
  Value empty = {{"summary", flight::Summary{}}};
  problems = Check(empty, kFinishRequest);
  EXPECT_TRUE(problems.empty()) << describe(problems);
}

TEST(InputCheck, NamesEveryProblemWithItsPath) {
  const testing::FlownFlight flown = testing::FlySyntheticFlight();
  ASSERT_TRUE(flown.summary.RunwayAnalysis.has_value());
  Value body = {{"summary", flown.summary}};
  Value& s = body["summary"];
  s.erase("max_ias_kt");
  s["flight_seconds"] = "3600";
  s["approach_1000"]["issues"] = nullptr;
  s["runway_analysis"]["planned_runway"] = "";
  s["approach_500"]["status"] = "wobbly";
  s["extra"] = true;
  const auto problems = Check(body, kFinishRequest);
  std::vector<std::string> seen;
  for (const auto& p : problems) seen.push_back(p.path + ": " + p.text);
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre(
                        "summary.flight_seconds: must be an integer, not a string",
                        "summary.max_ias_kt: is required", "summary.approach_1000.issues: must not be null",
                        "summary.approach_500.status: has the unknown value \"wobbly\"",
                        "summary.runway_analysis.planned_runway: must be left out when empty",
                        "summary.extra: is not a key of this record"));
}

TEST(InputCheck, FlightOptionsNeedAllTheirKeysAndListsMayBeNull) {
  Value fare = {{"available", false},
                {"source", ""},
                {"currency", ""},
                {"target_load_factor", 0},
                {"base_load_factor", 0},
                {"load_factor_variance", 0},
                {"passenger_count", 0},
                {"passenger_capacity", 0},
                {"passenger_load_factor", 0},
                {"cargo_count", 0},
                {"cargo_capacity", 0},
                {"cargo_load_factor", 0},
                {"projected_revenue", nullptr},
                {"projected_fare_cost", nullptr},
                {"projected_net", nullptr},
                {"fares", nullptr},
                {"message", ""}};
  Value flight = Value::object();
  for (const char* key : {"id",
                          "bid_id",
                          "source",
                          "callsign",
                          "flight_number",
                          "airline_icao",
                          "departure",
                          "departure_name",
                          "arrival",
                          "arrival_name",
                          "alternate",
                          "alternate_name",
                          "aircraft",
                          "aircraft_id",
                          "website_aircraft_id",
                          "website_aircraft_registration",
                          "website_aircraft_type",
                          "website_aircraft_warning",
                          "aircraft_type",
                          "aircraft_name",
                          "route"}) {
    flight[key] = "";
  }
  for (const char* key : {"departure_latitude", "departure_longitude", "arrival_latitude",
                          "arrival_longitude", "distance_nm"}) {
    flight[key] = 0.0;
  }
  flight["website_aircraft_valid"] = nullptr;
  flight["flight_time_minutes"] = 0;
  flight["fare_snapshot"] = fare;
  Value body = {{"flight", flight}, {"simulator", "xplane"}};
  EXPECT_TRUE(Check(body, kStartSessionRequest).empty()) << describe(Check(body, kStartSessionRequest));

  body["flight"]["flight_time_minutes"] = 61.5;
  body["flight"]["fare_snapshot"]["fares"] = Value::array({Value::object()});
  body["flight"].erase("website_aircraft_valid");
  const auto problems = Check(body, kStartSessionRequest);
  EXPECT_EQ(problems.size(), 1u + 14u + 1u) << describe(problems);
  EXPECT_EQ(problems.front().path, "flight.website_aircraft_valid");
}

TEST(InputCheck, AirportCodesAndPhases) {
  EXPECT_TRUE(AirportCode("EDDF"));
  EXPECT_TRUE(AirportCode("K2N9"));
  EXPECT_FALSE(AirportCode("eddf"));
  EXPECT_FALSE(AirportCode("EDD"));
  EXPECT_FALSE(AirportCode("ED-F"));
  EXPECT_TRUE(KnownPhase("taxi_out"));
  EXPECT_FALSE(KnownPhase("Taxi_out"));
}

}  // namespace
}  // namespace fakeairline::input
