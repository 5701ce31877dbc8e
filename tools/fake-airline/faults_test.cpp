#include "fake-airline/faults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fakeairline {
namespace {

TEST(RouteMatches, SegmentsAndWildcards) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"/flights/bids", "/flights/bids", true},
      {"/flights/bids", "/flights/bids/501", false},
      {"/flights/bids/*", "/flights/bids/501", true},
      {"/sessions/*/telemetry", "/sessions/3f2a/telemetry", true},
      {"/sessions/{session}/telemetry", "/sessions/3f2a/telemetry", true},
      {"/sessions/*/telemetry", "/sessions/3f2a/events", false},
      {"/sessions/*/telemetry", "/sessions/telemetry", false},
      {"/map/tiles/*/*/*/*", "/map/tiles/streets/3/4/2", true},
      {"/public/live", "/public/live/track", false},
      {"/Radio", "/radio", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RouteMatches(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

TEST(FaultScript, StepsInOrderWithCountsThenNothingOrAgain) {
  FaultScript script;
  FaultStep twice = FaultStep::Status(503);
  twice.times = 2;
  script.Add({"GET", "/radio", {twice, FaultStep::Drop()}});
  script.Add({"", "/radio", {FaultStep::Status(500)}, /*repeat=*/true});

  auto next = [&](const char* method) -> std::string {
    auto step = script.Take(method, "/radio");
    if (!step) return "none";
    if (step->action == FaultStep::Action::kDrop) return "drop";
    return std::to_string(step->status);
  };
  // The first rule, then the second, which repeats for ever; a POST skips
  // the first rule, whose method does not match.
  EXPECT_EQ(next("GET"), "503");
  EXPECT_EQ(next("POST"), "500");
  EXPECT_EQ(next("GET"), "503");
  EXPECT_EQ(next("GET"), "drop");
  EXPECT_EQ(next("GET"), "500");
  EXPECT_EQ(next("GET"), "500");
  EXPECT_FALSE(script.Take("GET", "/dashboard"));
  script.Clear();
  EXPECT_EQ(next("GET"), "none");
}

TEST(ParseFaultRules, ReadsEveryStepKind) {
  base::Result<std::vector<FaultRule>> rules;
  rules = ParseFaultRules(R"([
    {"method": "POST", "route": "/sessions/*/events", "repeat": true,
     "steps": [{"status": 429, "headers": {"Retry-After": "3"}, "body": "{}", "times": 2},
               {"action": "delay", "delay_ms": 250},
               {"action": "truncate", "truncate_at": 12},
               {"action": "drop"}]},
    {"route": "/radio", "steps": [{"status": 502, "content_type": "text/html", "body": "<h1>Bad gateway</h1>"}]}
  ])");
  ASSERT_TRUE(rules) << rules.error().Text();
  ASSERT_EQ(rules->size(), 2u);
  const FaultRule& r = (*rules)[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_TRUE(r.repeat);
  ASSERT_EQ(r.steps.size(), 4u);
  EXPECT_EQ(r.steps[0].action, FaultStep::Action::kRespond);
  EXPECT_EQ(r.steps[0].status, 429);
  EXPECT_EQ(r.steps[0].headers.Value("Retry-After"), "3");
  EXPECT_EQ(r.steps[0].body, "{}");
  EXPECT_EQ(r.steps[0].times, 2);
  EXPECT_EQ(r.steps[1].action, FaultStep::Action::kServe);
  EXPECT_EQ(r.steps[1].delay, std::chrono::milliseconds(250));
  EXPECT_EQ(r.steps[2].action, FaultStep::Action::kTruncate);
  EXPECT_EQ(r.steps[2].truncateAt, 12u);
  EXPECT_EQ(r.steps[3].action, FaultStep::Action::kDrop);
  EXPECT_EQ((*rules)[1].steps[0].contentType, "text/html");
  EXPECT_EQ((*rules)[1].method, "");

  auto single = ParseFaultRules(R"({"route": "/dashboard", "steps": [{"status": 503}]})");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->size(), 1u);
}

TEST(ParseFaultRules, RefusesWhatItCannotPlay) {
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "fault rules"},
      {R"({"steps": [{"status": 503}]})", "route is required"},
      {R"({"route": "radio", "steps": [{"status": 503}]})", "route"},
      {R"({"route": "/radio"})", "steps are required"},
      {R"({"route": "/radio", "steps": []})", "steps"},
      {R"({"route": "/radio", "steps": [{}]})", "needs a status"},
      {R"({"route": "/radio", "steps": [{"action": "explode"}]})", "unknown action"},
      {R"({"route": "/radio", "steps": [{"status": 1000}]})", "status"},
      {R"({"route": "/radio", "steps": [{"status": "503"}]})", "status"},
      {R"({"route": "/radio", "steps": [{"status": 503, "times": 0}]})", "times"},
      {R"({"route": "/radio", "steps": [{"status": 503, "delay_ms": -1}]})", "delay_ms"},
      {R"({"route": "/radio", "steps": [{"status": 503, "headers": {"X": "a\nb"}}]})", "headers"},
      {R"({"route": "/radio", "steps": [{"status": 503, "wait": 1}]})", "unknown key"},
      {R"({"route": "/radio", "when": "now", "steps": [{"status": 503}]})", "unknown key"},
      {R"([{"route": "/radio", "steps": [{"status": 503}]}, 7])", "fault rule 1"},
  };
  for (const auto& [json, problem] : cases) {
    auto rules = ParseFaultRules(json);
    ASSERT_FALSE(rules) << json;
    EXPECT_THAT(rules.error().Text(), ::testing::HasSubstr(problem)) << json;
  }
}

}  // namespace
}  // namespace fakeairline
