// The router: tokens, query rules, paths and methods, and the links the
// service writes.
#include "fake-airline/fake_airline_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fakeairline::testing {
namespace {

using ::testing::HasSubstr;

// Checks what the fake airline demands of a request apart from an endpoint's own data: a valid
// token, a well-formed query, a known path and method, and links that name its own address. The
// first test works without signing in and ends by making sure that no session or presence report
// was stored. The others sign in first, so that a 401 does not hide the status they are after. The
// larger sets are tables, where a new rule needs only a new row.
TEST_F(FakeAirlineTest, WantsAValidBearerTokenOnEveryAuthenticatedEndpoint) {
  // The session x does not exist, so a 401 instead of a 404 shows that the token is checked before
  // the session is looked up.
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
    // Tries an empty token and an unknown one, which makes 58 requests for the 29 endpoints.
    for (const std::string& token : {std::string(), std::string("not-a-token")}) {
      // The requests with a body send an empty object, which lacks whatever keys an endpoint may
      // want. The answer must still be 401, so the token comes before the body.
      Answer a = send(method, path, method == "GET" || method == "DELETE" ? "" : "{}", token);
      EXPECT_EQ(a.status, 401) << method << " " << path << " with token \"" << token << "\"";
      EXPECT_THAT(a.headers.Value("WWW-Authenticate"), HasSubstr("Bearer"));
    }
  }
  // No request of those reached an endpoint: nothing was stored.
  EXPECT_TRUE(airline_->Sessions().empty());
  EXPECT_TRUE(airline_->PresenceReports().empty());
}

// Sends the same few endpoints queries that differ in one detail and expects 200 or 422. Keys must
// be known to the endpoint, appear once and stand in a fixed order: page before per_page passes
// and the reverse does not. A key that is valid for one endpoint can be unknown to another, as q
// belongs to the logbook and query to the flight search.
TEST_F(FakeAirlineTest, QueriesMustHoldKnownKeysInOrderWithCleanValues) {
  signIn();
  struct Case {
    std::string path;
    int status;
  };
  // Values have one accepted spelling. A space is written as + and not as %20, and a coordinate
  // has five decimals, so 51.47000 passes and 51.47 does not. Latitude needs its longitude, and
  // the pair 0, 0 is refused. Airport codes must be upper case in the flight search, runways and
  // live flights, while the weather also takes eddf. Page sizes differ too: the search refuses
  // 101, and the logbook takes 10 and 25 but not 5.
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
    // The rows have no names, so the path and the answer's body identify a failing one.
    EXPECT_EQ(a.status, c.status) << c.path << ": " << a.body;
  }
}

TEST_F(FakeAirlineTest, LinksItWritesNameItsOwnAddressWhateverTheHostHeaderSays) {
  signIn();
  // Links built from this header would send the client to another machine. The expected prefix is
  // taken from the running service instead.
  const base::HttpHeaders elsewhere{{"Host", "attacker.example:8443"}};
  Answer dashboard = send("GET", "/dashboard", "", token_, elsewhere);
  ASSERT_EQ(dashboard.status, 200) << dashboard.body;
  const std::string avatar = dashboard.json["pilot"]["avatar_url"];
  EXPECT_TRUE(avatar.starts_with(airline_->BaseURL() + "/avatars/")) << avatar;
  // Sent with an empty token: the update manifest is available without signing in.
  Answer manifest = send("GET", "/update/windows", "", "", elsewhere);
  ASSERT_EQ(manifest.status, 200) << manifest.body;
  const std::string package = manifest.json["package_url"];
  // Only the beginning is compared, since the name of the package is not what this test is about.
  EXPECT_TRUE(package.starts_with(airline_->BaseURL() + "/update/packages/")) << package;
}

TEST_F(FakeAirlineTest, UnknownPathsMethodsAndDotSegments) {
  signIn();
  EXPECT_EQ(get("/nothing-here").status, 404);
  // The path without the final slash exists, so a trailing slash is not ignored.
  EXPECT_EQ(get("/flights/").status, 404);
  // A known path with the wrong method gives 405 and names the permitted method in Allow, unlike
  // the 404 for an unknown path.
  Answer method = send("DELETE", "/dashboard", "", token_);
  EXPECT_EQ(method.status, 405);
  EXPECT_EQ(method.headers.Value("Allow"), "GET");
  // A full address replaces the usual API prefix here. The token is valid, so the 404 is due to
  // the prefix alone.
  EXPECT_EQ(send("GET", airline_->Origin() + "/api/other/v1/dashboard", "", token_).status, 404);
  EXPECT_EQ(get("/dashboard").headers.Value("Content-Type"), "application/json");
  // The endpoint answers in JSON, so a client that accepts only HTML gets 406 rather than a type
  // it did not ask for.
  EXPECT_EQ(send("GET", "/dashboard", "", token_, {{"Accept", "text/html"}}).status, 406);
}

}  // namespace
}  // namespace fakeairline::testing
