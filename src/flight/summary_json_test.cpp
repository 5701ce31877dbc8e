/*
 * Checks the JSON form of the flight records in both directions: the exact text and key order
 * written, and what is accepted or refused when reading. Small builders make a checkpoint, a
 * runway analysis and a full summary that nests them, and the tests then change single fields of
 * those copies. The round-trip helper sends a record through real text and back, so equality
 * covers writing and reading together. The last tests cover wrongly typed input, nulls and numbers
 * that JSON can't express.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "flight/state_machine.h"
#include "flight/flight_test_util.h"

namespace flight {
namespace {

using testing::kNaN;

// Returns the keys in the order the value holds them, so the comparisons below also fail when a
// key is merely in the wrong place. This depends on the value keeping insertion order; sorted keys
// would not match the expected lists.
std::vector<std::string> keysOf(const base::json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& item : v.items()) keys.push_back(item.key());
  return keys;
}

// Goes through dumped text rather than only through the JSON value, so number and time formatting
// are tested as well. A failed decode is reported here and yields a default record, which avoids
// reading a missing result and lets the calling test carry on.
template <typename T>
T roundTrip(const T& record) {
  auto back = base::json::Decode<T>(base::json::Dump(base::json::Value(record)));
  EXPECT_TRUE(back) << back.error().Text();
  return back.value_or(T{});
}

// The height is derived from the target, so checkpoints differ: 1000 gives 987.5 and 500 gives
// 487.5. The fractions used are halves and quarters, which a double holds exactly, so the expected
// text stays short.
ApproachCheckpoint checkpoint(int64_t target, std::vector<std::string> issues) {
  ApproachCheckpoint c;
  c.TargetAGLFeet = target;
  // The last argument is nanoseconds: 400000000 is 0.4 s, written as "02.4Z" without trailing
  // zeros.
  c.CapturedAt = base::Time::FromCivilUTC(2026, 6, 1, 12, 15, 2, 400000000);
  c.AGLFeet = static_cast<double>(target) - 12.5;
  c.IASKnots = 68.5;
  c.GroundSpeedKnots = 66.25;
  c.VerticalSpeedFPM = -520;
  c.HeadingDegrees = 270.5;
  c.FlapsPercent = 33;
  c.GearDown = true;
  c.LandingLight = true;
  // The status must be worked out before the list is moved on the next line, since a moved-from
  // vector can't be relied on to still show whether there were issues.
  c.Status = issues.empty() ? "stable" : "attention";
  c.Issues = std::move(issues);
  return c;
}

// PlannedRunway stays empty and the three flags not set here stay false, so this is the case where
// the planned runway key is left out. Tests that need a planned runway add it to their own copy.
RunwayAnalysis keflavikAnalysis() {
  RunwayAnalysis a;
  a.RunwayIdent = "28";
  a.RunwayHeadingDegrees = 270.02;
  a.HeadingErrorDegrees = 0.78;
  a.ThresholdDistanceFeet = 1313.5;
  a.CenterlineOffsetFeet = -4.75;
  a.DistanceAlongFeet = 1313.25;
  a.RunwayRemainingFeet = 8706.5;
  a.TouchdownZone = true;
  a.Status = "on_runway";
  return a;
}

// The values are typed in by hand but agree with each other. From 12:00:00 to 12:18:05 is 1085 s,
// and the 893.6 s in the air are given as 893. Whole seconds are cut per phase, so 143 + 893 + 48
// makes 1084, one less than the total. Fuel used is 64.72 - 54.5 = 10.22.
Summary completeSummary() {
  Summary s;
  s.StartedAt = base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0);
  s.AirborneAt = base::Time::FromCivilUTC(2026, 6, 1, 12, 2, 23, 200000000);
  s.LandedAt = base::Time::FromCivilUTC(2026, 6, 1, 12, 17, 16, 800000000);
  s.BlockInAt = base::Time::FromCivilUTC(2026, 6, 1, 12, 18, 5);
  s.FlightSeconds = 1085;
  s.AirborneSeconds = 893;
  s.TaxiOutSeconds = 143;
  s.TaxiInSeconds = 48;
  s.StartFuelPounds = 64.72;
  s.LandingFuelPounds = 54.65;
  s.EndFuelPounds = 54.5;
  s.FuelUsedPounds = 10.22;
  s.LandingRateFPM = -198;
  s.TouchdownIASKnots = 59.2;
  s.TouchdownGroundSpeedKnots = 59.6;
  s.TouchdownHeadingDegrees = 270.8;
  s.TouchdownFlapsPercent = 100;
  s.TouchdownGearDown = true;
  s.TouchdownLandingLight = true;
  s.TouchdownDistanceNM = 0.25;
  s.MaxAltitudeFeet = 3300.5;
  s.MaxAGLFeet = 3150;
  s.MaxIASKnots = 105.5;
  s.MaxGroundSpeedKnots = 110;
  s.MaxClimbFPM = 850;
  s.MaxDescentFPM = -900;
  s.DistanceFlownNM = 21.5;
  s.BounceCount = 2;
  s.HighestBounceAGLFeet = 6.5;
  s.CompletionMode = "automatic";
  s.CompletionReason =
      "At destination with parking brake set, engines stopped and aircraft stationary for "
      "15 seconds";
  s.ApproachOverall = "attention";
  s.Approach1000 = checkpoint(1000, {});
  s.Approach500 = checkpoint(500, {"Landing lights off"});
  s.Approach100 = checkpoint(100, {"High descent rate", "Landing lights off"});
  s.RunwayAnalysis = keflavikAnalysis();
  // The arrow needs a record to be present, so these two lines have to follow the assignment of
  // the analysis.
  s.RunwayAnalysis->PlannedRunway = "10";
  s.RunwayAnalysis->RunwayMismatch = true;
  s.EventCount = 14;
  s.WarningCount = 1;
  s.AdvisoryCount = 3;
  return s;
}

TEST(RunwayJSONTest, ExactTextAndRoundTrip) {
  const Runway r{"28", 63.98504419, -22.59238152, 270.02, 10019.69, 196.85};
  EXPECT_EQ(base::json::Dump(base::json::Value(r)),
            R"({"ident":"28","latitude":63.98504419,"longitude":-22.59238152,)"
            R"("heading_deg":270.02,"length_ft":10019.69,"width_ft":196.85})");
  // Equality is exact, with no tolerance, so the written digits must read back to the very same
  // doubles.
  EXPECT_EQ(roundTrip(r), r);

  // The list the web service sends, with an unknown key and a missing width.
  auto list = base::json::Decode<std::vector<Runway>>(
      R"([{"ident":"10","latitude":63.98504094,"longitude":-22.65499831,"heading_deg":90.02,)"
      R"("length_ft":10019.69,"surface":"ASP"}])");
  // A fatal check, because the lines after it look inside the decoded list. The same holds for the
  // other ASSERT lines that guard a decoded result.
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Ident, "10");
  // A missing key is no error and leaves the field at zero, while the unknown "surface" key is
  // skipped.
  EXPECT_EQ((*list)[0].WidthFeet, 0);
  // Text that starts with a number is refused as a whole; no leading "3054" is picked out of it.
  EXPECT_FALSE(base::json::Decode<Runway>(R"({"length_ft":"3054 m"})"));
}

TEST(ApproachCheckpointJSONTest, IssuesAlwaysAList) {
  const ApproachCheckpoint stable = checkpoint(1000, {});
  EXPECT_EQ(base::json::Dump(base::json::Value(stable)),
            R"({"target_agl_ft":1000,"captured_at":"2026-06-01T12:15:02.4Z","agl_ft":987.5,)"
            R"("ias_kt":68.5,"groundspeed_kt":66.25,"vertical_speed_fpm":-520,)"
            R"("heading_deg":270.5,"flaps_pct":33,"gear_down":true,"landing_light":true,)"
            R"("status":"stable","issues":[]})");

  const ApproachCheckpoint attention =
      checkpoint(500, {"Landing gear not down", "Landing lights off"});
  const base::json::Value v(attention);
  EXPECT_EQ(base::json::Dump(v["issues"]), R"(["Landing gear not down","Landing lights off"])");
  EXPECT_EQ(roundTrip(attention), attention);
  EXPECT_EQ(roundTrip(stable), stable);

  // Read leniently where the rules allow, strictly elsewhere.
  auto nullIssues = base::json::Decode<ApproachCheckpoint>(R"({"issues":null,"status":"stable"})");
  ASSERT_TRUE(nullIssues) << nullIssues.error().Text();
  EXPECT_TRUE(nullIssues->Issues.empty());
  // In turn: a bare string for a list, a number inside a list of strings, a fraction for an
  // integer, a quoted number, a quoted boolean, and a time of day without a date.
  for (const char* bad : {R"({"issues":"Landing lights off"})", R"({"issues":[1]})",
                          R"({"target_agl_ft":1000.5})", R"({"target_agl_ft":"1000"})",
                          R"({"gear_down":"true"})", R"({"captured_at":"12:15"})"}) {
    EXPECT_FALSE(base::json::Decode<ApproachCheckpoint>(bad)) << bad;
  }
}

TEST(RunwayAnalysisJSONTest, PlannedRunwayOmittedWhenEmpty) {
  RunwayAnalysis a = keflavikAnalysis();
  EXPECT_EQ(base::json::Dump(base::json::Value(a)),
            R"({"runway_ident":"28","runway_heading_deg":270.02,"heading_error_deg":0.78,)"
            R"("threshold_distance_ft":1313.5,"centerline_offset_ft":-4.75,)"
            R"("distance_along_ft":1313.25,"runway_remaining_ft":8706.5,"touchdown_zone":true,)"
            R"("before_threshold":false,"past_runway_end":false,"runway_mismatch":false,)"
            R"("status":"on_runway"})");
  EXPECT_EQ(roundTrip(a), a);

  a.PlannedRunway = "10";
  a.RunwayMismatch = true;
  const base::json::Value v(a);
  EXPECT_EQ(keysOf(v), (std::vector<std::string>{
                           "runway_ident", "planned_runway", "runway_heading_deg",
                           "heading_error_deg", "threshold_distance_ft", "centerline_offset_ft",
                           "distance_along_ft", "runway_remaining_ft", "touchdown_zone",
                           "before_threshold", "past_runway_end", "runway_mismatch", "status"}));
  EXPECT_EQ(roundTrip(a), a);
  // The number 1 does not count as true.
  EXPECT_FALSE(base::json::Decode<RunwayAnalysis>(R"({"touchdown_zone":1})"));
}

TEST(SummaryJSONTest, KeyOrderWithAndWithoutOptionalRecords) {
  // The expected keys are split in three because the optional records sit in the middle, between
  // approach_overall and event_count. Each case below joins head and tail with the optional keys
  // it expects.
  const std::vector<std::string> head = {
      "started_at", "block_in_at", "airborne_at", "landed_at", "flight_seconds",
      "airborne_seconds", "taxi_out_seconds", "taxi_in_seconds", "start_fuel_lb",
      "landing_fuel_lb", "end_fuel_lb", "fuel_used_lb", "landing_rate_fpm", "touchdown_ias_kt",
      "touchdown_groundspeed_kt", "touchdown_heading_deg", "touchdown_flaps_pct",
      "touchdown_gear_down", "touchdown_landing_light", "touchdown_distance_nm",
      "max_altitude_ft", "max_agl_ft", "max_ias_kt", "max_groundspeed_kt", "max_climb_fpm",
      "max_descent_fpm", "distance_flown_nm", "bounce_count", "highest_bounce_agl_ft",
      "completion_mode", "completion_reason", "approach_overall"};
  const std::vector<std::string> optional = {"approach_1000", "approach_500", "approach_100",
                                             "runway_analysis"};
  const std::vector<std::string> tail = {"event_count", "warning_count", "advisory_count"};

  std::vector<std::string> bare = head;
  bare.insert(bare.end(), tail.begin(), tail.end());
  const base::json::Value empty(Summary{});
  EXPECT_EQ(keysOf(empty), bare);
  // An unset time is still written, as the first instant of year 1, so readers have to recognise
  // that value instead of looking for a missing key or a null.
  EXPECT_EQ(empty["started_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(empty["approach_overall"], "");

  std::vector<std::string> full = head;
  full.insert(full.end(), optional.begin(), optional.end());
  full.insert(full.end(), tail.begin(), tail.end());
  const base::json::Value complete(completeSummary());
  EXPECT_EQ(keysOf(complete), full);
  // Comparing the dumped text shows that counts are written as integers: "2.0" would fail here,
  // whereas a numeric comparison with 2 would accept it.
  EXPECT_EQ(complete["bounce_count"].dump(), "2");
  EXPECT_EQ(complete["flight_seconds"].dump(), "1085");
  EXPECT_EQ(base::json::Dump(complete["approach_1000"]["issues"]), "[]");

  // Only some of the optional records.
  Summary partial = completeSummary();
  // Removes the first and the last of the four optional records, which shows that each one is
  // dropped independently and the remaining two keep their order.
  partial.Approach1000.reset();
  partial.RunwayAnalysis.reset();
  std::vector<std::string> some = head;
  some.push_back("approach_500");
  some.push_back("approach_100");
  some.insert(some.end(), tail.begin(), tail.end());
  EXPECT_EQ(keysOf(base::json::Value(partial)), some);
}

TEST(SummaryJSONTest, RoundTrips) {
  const Summary s = completeSummary();
  EXPECT_EQ(roundTrip(s), s);
  Summary partial = s;
  partial.Approach500.reset();
  // The omitted key has to read back as an empty string. RunwayMismatch stays true, as the JSON
  // layer does not check the two fields against each other.
  partial.RunwayAnalysis->PlannedRunway.clear();
  EXPECT_EQ(roundTrip(partial), partial);
  EXPECT_EQ(roundTrip(Summary{}), Summary{});
}

TEST(SummaryJSONTest, StrictReading) {
  // The key is the full path that the error text must name, including parent records and list
  // index.
  struct Case {
    const char* text;
    const char* key;
  };
  const std::vector<Case> cases = {
      {R"({"bounce_count":1.5})", "bounce_count"},
      {R"({"bounce_count":"1"})", "bounce_count"},
      {R"({"flight_seconds":"1085"})", "flight_seconds"},
      {R"({"flight_seconds":1e30})", "flight_seconds"},
      {R"({"touchdown_gear_down":"false"})", "touchdown_gear_down"},
      {R"({"landing_rate_fpm":"-198"})", "landing_rate_fpm"},
      {R"({"completion_mode":0})", "completion_mode"},
      {R"({"approach_500":{"issues":[null, 2]}})", "approach_500.issues[1]"},
      {R"({"runway_analysis":{"touchdown_zone":"yes"}})", "runway_analysis.touchdown_zone"},
      {R"({"runway_analysis":[]})", "runway_analysis"},
  };
  for (const Case& c : cases) {
    auto got = base::json::Decode<Summary>(c.text);
    ASSERT_FALSE(got) << c.text;
    // The quotes on both sides make the match cover the whole path: an error naming only
    // "issues[1]" would not satisfy the approach_500 case.
    EXPECT_NE(got.error().Text().find(std::string("\"") + c.key + "\""), std::string::npos)
        << got.error().Text();
  }

  // Null means unset for an optional record and zero for a count. The result therefore equals a
  // default summary with just the two given fields filled in.
  auto nulls = base::json::Decode<Summary>(
      R"({"approach_1000":null,"runway_analysis":null,"bounce_count":null,"event_count":3,)"
      R"("approach_overall":"not_recorded","unknown":true})");
  ASSERT_TRUE(nulls) << nulls.error().Text();
  Summary want;
  want.EventCount = 3;
  want.ApproachOverall = "not_recorded";
  EXPECT_EQ(*nulls, want);
}

// JSON has no notation for NaN or infinity, so such a number becomes null and the original value
// is lost. Reading then gives 0, which can't be told apart from a measured zero. The cases cover
// the summary itself and both kinds of nested record.
TEST(SummaryJSONTest, NonFiniteNumbersWrittenAsNullReadAsZero) {
  Summary s = completeSummary();
  s.LandingRateFPM = kNaN;
  s.Approach500->VerticalSpeedFPM = kNaN;
  s.RunwayAnalysis->CenterlineOffsetFeet = std::numeric_limits<double>::infinity();
  const std::string text = base::json::Dump(base::json::Value(s));
  EXPECT_NE(text.find(R"("landing_rate_fpm":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("centerline_offset_ft":null)"), std::string::npos) << text;
  auto back = base::json::Decode<Summary>(text);
  ASSERT_TRUE(back) << back.error().Text();
  // The expected record replaces the three fields with 0. Comparing with s itself would fail in
  // any case, since NaN is not equal even to itself.
  Summary want = s;
  want.LandingRateFPM = 0;
  want.Approach500->VerticalSpeedFPM = 0;
  want.RunwayAnalysis->CenterlineOffsetFeet = 0;
  EXPECT_EQ(*back, want);
}

}  // namespace
}  // namespace flight
