// Sign-in, tokens and the logbook.
#include "fake-airline/fake_airline_testing.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fakeairline::testing {
namespace {

using ::testing::HasSubstr;

// Sign-in, token lifetime and the replay are tested through HTTP requests, with a test clock moved
// by hand so that expiry needs no waiting. signIn() leaves its token in token_, which get() and
// post() then use, while send() is given its token explicitly or goes without. The order of steps
// within the token test matters, as each part starts from what the one before left valid or
// expired.
TEST_F(FakeAirlineTest, SignsThePilotInByEmailOrLoginName) {
  // Pairs each way of naming the pilot with one setting of remember_me: the email address gets 12
  // hours, the login name 30 days.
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
  // A known address with a wrong password. The body itself is well formed, so this reaches the
  // credential check and gets 401, not 422.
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
  // Each case passes the checks that come before the one it is meant to fail: the text/plain case
  // carries valid JSON, for example. Several use credentials that match no pilot and still expect
  // 422, which shows that the fields are checked before the password.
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
    // Clients show the message, so each refusal must carry one whichever check wrote it.
    EXPECT_TRUE(a.json.is_object() && a.json.contains("message")) << c.name;
  }
}

TEST_F(FakeAirlineTest, TokensExpireAreRevokedBySignOutAndStaticOnesStay) {
  signIn();
  // Copied because the later signIn() and IssueToken() calls replace token_.
  const std::string shortLived = token_;
  EXPECT_EQ(get("/dashboard").status, 200);
  EXPECT_EQ(send("GET", "/dashboard", "", "static-dev-token").status, 200);
  // The scheme is case-insensitive.
  EXPECT_EQ(send("GET", "/radio", "", "", {{"Authorization", "bearer " + token_}}).status, 200);

  // One second past the 12 hours of a sign-in without remember_me. The static token has to outlast
  // it.
  clock_.Advance(std::chrono::hours(12) + std::chrono::seconds(1));
  EXPECT_EQ(get("/dashboard").status, 401);
  EXPECT_EQ(send("GET", "/dashboard", "", "static-dev-token").status, 200);

  // The earlier token has expired, so a fresh one is needed to show that the sign-out itself
  // causes the 401 below.
  signIn();
  EXPECT_EQ(post("/auth/logout", Value::object()).status, 200);
  EXPECT_EQ(get("/dashboard").status, 401);

  // Issued directly, without a login request, and then withdrawn with RevokeTokens(), which must
  // leave the static token working.
  token_ = airline_->IssueToken();
  EXPECT_EQ(get("/dashboard").status, 200);
  airline_->RevokeTokens();
  EXPECT_EQ(get("/dashboard").status, 401);
  EXPECT_EQ(send("GET", "/dashboard", "", "static-dev-token").status, 200);
  EXPECT_NE(shortLived, token_);
}

TEST_F(FakeAirlineTest, LogbookReplayHasFiveNumbersPerPoint) {
  signIn();
  // The keys are in alphabetical order because readQuery refuses any other order with 422.
  Answer logbook = get("/logbook?page=1&per_page=10&state=accepted");
  const std::string id = logbook.json["entries"][0]["id"];
  Answer replay = get("/logbook/" + id + "/replay");
  ASSERT_EQ(replay.status, 200);
  EXPECT_EQ(replay.json["pirep_id"], id);
  // More points than a client shows; it cuts the list itself.
  EXPECT_GT(replay.json["points"].size(), 320u);
  for (const Value& p : replay.json["points"]) {
    ASSERT_EQ(p.size(), 5u);
    // The first two numbers are latitude and longitude, so they must stay within 90 and 180
    // degrees.
    EXPECT_LE(std::abs(p[0].get<double>()), 90);
    EXPECT_LE(std::abs(p[1].get<double>()), 180);
  }
  // A hyphen is allowed in an id, so the first is only unknown. The underscore makes the second
  // malformed.
  EXPECT_EQ(get("/logbook/unknown-id/replay").status, 404);
  EXPECT_EQ(get("/logbook/bad_id/replay").status, 422);
}

}  // namespace
}  // namespace fakeairline::testing
