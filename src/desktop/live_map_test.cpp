/*
 * Tests the live map's two fetches, flights and track, against HTTP peers, and the rules for
 * positions and session names. Most tests script a reply, fetch, then compare the result or its
 * error text, and where it matters the request the peer recorded. Failures are taken by stage: a
 * bad address or session, an unreachable server, the status, a body that breaks off, its size and
 * its content.
 */
#include "desktop/live_map.h"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/cut_short_http_peer.h"
#include "support/recording_http_peer.h"

namespace desktop {
namespace {

using Reply = support::RecordingHttpPeer::Reply;

constexpr const char* kLivePath = "/api/nvacars/v1/public/live";
constexpr const char* kTrackPath = "/api/nvacars/v1/public/live/track";

// The doubled braces are fmt's escape for literal ones. A negative i gives a session such as s-1,
// which is still valid, so that flight can fail only on its position.
std::string flightJSON(int i, double lat, double lon) {
  return fmt::format(R"({{"session":"s{}","callsign":"MVA{}","latitude":{},"longitude":{},"altitude_ft":35000}})", i,
                     i, lat, lon);
}

// The 20 seconds start when this is called, so it is called anew for each fetch instead of being
// kept in a variable.
base::Context withDeadline() { return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20)); }

TEST(LiveMapRules, PositionsAndSessions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double lat, lon;
    bool valid;
  };
  // Both limits are inclusive: 90 and 180 pass, 91 and -180.5 fail. Exactly 0,0 is refused
  // although in range, while 0,10 passes. NaN compares false with every number, so a check that
  // only looks for values outside the range would let it through.
  const Case positions[] = {{64.1, -21.9, true}, {0, 0, false},   {0, 10, true},    {90, 180, true},
                            {-90, -180, true},   {91, 0, false},  {0, -180.5, false}, {nan, 1, false},
                            {1, inf, false}};
  for (const Case& c : positions) EXPECT_EQ(ValidLatLon(c.lat, c.lon), c.valid) << c.lat << "," << c.lon;

  struct Session {
    std::string text;
    bool valid;
  };
  const Session sessions[] = {{"a1b2-C3:d_4", true}, {"", false},          {std::string(96, 'x'), true},
                              {std::string(97, 'x'), false}, {"a/b", false}, {"a b", false},
                              {"ä", false}};
  for (const Session& s : sessions) EXPECT_EQ(ValidMapSession(s.text), s.valid) << s.text;
}

TEST(LiveMapFeed, KeepsValidFlightsUpToTheLimitAndSendsNoToken) {
  support::RecordingHttpPeer peer;
  std::string body = R"({"generated_at":"2026-06-01T12:00:00Z","flights":[)";
  // Two flights that must be dropped come first: one at 0,0 and one at latitude 91. Of the 202 in
  // the body 200 are valid; if dropped ones counted towards the limit of 150, the last kept would
  // be s147, not s149.
  body += flightJSON(-1, 0, 0) + "," + flightJSON(-2, 91, 10) + ",";
  for (int i = 0; i < 200; ++i) body += (i ? "," : "") + flightJSON(i, 60 + i * 0.01, -20);
  body += "]}";
  peer.Script("GET", kLivePath, {Reply{.status = 200, .body = body}});
  base::HttpClient client(LiveMapClientOptions());

  // Spaces around the address, its trailing slash, query and fragment must all vanish: the target
  // checked below is the bare live path.
  auto live = FetchLiveMapFlights(client, withDeadline(), " " + peer.URL("/api/nvacars/v1/?x=1#f") + " ");
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(live->GeneratedAt, "2026-06-01T12:00:00Z");
  ASSERT_EQ(live->Flights.size(), 150u);
  EXPECT_EQ(live->Flights.front().Session, "s0");
  EXPECT_EQ(live->Flights.back().Session, "s149");
  EXPECT_EQ(live->Flights.front().AltitudeFT, 35000);

  ASSERT_EQ(peer.Count(), 1u);
  const base::HttpRequest req = peer.Requests()[0];
  EXPECT_EQ(req.target, kLivePath);
  EXPECT_EQ(req.headers.Value("Accept"), "application/json");
  EXPECT_EQ(req.headers.Value("User-Agent"), "TAVIKTracker-LiveMap/1.1");
  EXPECT_FALSE(req.headers.Get("Authorization"));

  // An empty feed gives an empty list, never null.
  peer.Script("GET", kLivePath, {Reply{200, R"({"generated_at":"x"})"}});
  auto empty = FetchLiveMapFlights(client, withDeadline(), peer.URL());
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::json::Encode(*empty), R"({"generated_at":"x","flights":[]})");
}

TEST(LiveMapFeed, FailuresByStep) {
  support::RecordingHttpPeer peer;
  base::HttpClient client(LiveMapClientOptions());
  const std::string small = R"({"generated_at":"x","flights":[]})";
  // Trailing spaces are valid JSON whitespace, so padding changes only the size. The size asked
  // for must not be below that of small, since the unsigned subtraction would wrap.
  const auto padded = [&](size_t size) { return small + std::string(size - small.size(), ' '); };

  // A body of exactly the limit is still accepted; the first case below goes one byte over.
  peer.Script("GET", kLivePath, {Reply{200, padded(kMaxLiveMapBytes)}});
  EXPECT_TRUE(FetchLiveMapFlights(client, withDeadline(), peer.URL()));

  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  };
  // A 204 is refused like a 404, so a status of the 2xx class is not enough. The 404 carries a
  // valid body, which shows that the status decides and not the content.
  const Case cases[] = {
      {"one byte too many", Reply{200, padded(kMaxLiveMapBytes + 1)}, "live map response exceeds 512 KB"},
      {"status", Reply{404, small}, "live map returned HTTP 404"},
      {"another 2xx", Reply{204, ""}, "live map returned HTTP 204"},
      {"wrong type", Reply{200, R"({"flights":[{"latitude":"64"}]})"},
       "invalid live map response: json: cannot read \"flights[0].latitude\""},
      {"not JSON", Reply{200, "<html>"}, "invalid live map response: invalid JSON"},
  };
  for (const Case& c : cases) {
    peer.Script("GET", kLivePath, {c.reply});
    auto live = FetchLiveMapFlights(client, withDeadline(), peer.URL());
    ASSERT_FALSE(live) << c.name;
    EXPECT_TRUE(live.error().Text().starts_with(c.error)) << c.name << ": " << live.error().Text();
  }

  const size_t before = peer.Count();
  for (const char* bad : {"ftp://127.0.0.1/api", "not an address", "http:///api", ""}) {
    auto live = FetchLiveMapFlights(client, withDeadline(), bad);
    ASSERT_FALSE(live) << bad;
    EXPECT_EQ(live.error().Text(), "invalid Norvane Virtual API URL") << bad;
  }
  EXPECT_EQ(peer.Count(), before);

  std::string closed;
  {
    // The URL is copied out before the peer is destroyed at the end of this scope, which leaves an
    // address with no peer behind it.
    support::RecordingHttpPeer gone;
    closed = gone.URL();
  }
  auto down = FetchLiveMapFlights(client, withDeadline(), closed);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Text().starts_with("live map temporarily unavailable: ")) << down.error().Text();

  // An answer whose body breaks off: the status first, then the read.
  support::CutShortHttpPeer cut;
  // The path /api of the given address is not kept: the error names the live path on the same
  // origin.
  auto broken = FetchLiveMapFlights(client, withDeadline(), cut.URL() + "/api");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("read live map response: GET " + cut.URL() + kLivePath + ": "))
      << broken.error().Text();
  // With a body that breaks off as well, the 503 must still be what is reported, not the failed
  // read.
  support::CutShortHttpPeer cutError(503);
  auto brokenError = FetchLiveMapFlights(client, withDeadline(), cutError.URL());
  ASSERT_FALSE(brokenError);
  EXPECT_EQ(brokenError.error().Text(), "live map returned HTTP 503");
}

TEST(LiveMapFeed, FollowsRedirectsToAnotherOrigin) {
  support::RecordingHttpPeer target;
  target.Script("GET", "/moved", {Reply{200, R"({"flights":[)" + flightJSON(1, 64, -22) + "]}"}});
  support::RecordingHttpPeer peer;
  Reply moved{302, ""};
  moved.headers.Add("Location", target.URL("/moved"));
  peer.Script("GET", kLivePath, {moved});
  base::HttpClient client(LiveMapClientOptions());
  auto live = FetchLiveMapFlights(client, withDeadline(), peer.URL());
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(live->Flights.size(), 1u);
}

TEST(LiveMapTrack, SessionChecksPointsAndFailures) {
  support::RecordingHttpPeer peer;
  base::HttpClient client(LiveMapClientOptions());
  std::string points;
  // Latitudes rise from 60 to 60.399, so each point shows its place in the list. The reply puts
  // two invalid points before these 400; the first point kept must be 60,-20, where keeping the
  // last 320 would begin at 60.08.
  for (int i = 0; i < 400; ++i) points += fmt::format("{}[{},{}]", i ? "," : "", 60 + i * 0.001, -20);
  peer.Script("GET", kTrackPath,
              {Reply{200, R"({"session":"a1:b2","points":[[0,0],[95,1],)" + points + "]}"}});
  auto track = FetchLiveMapTrack(client, withDeadline(), peer.URL(), "a1:b2");
  ASSERT_TRUE(track) << track.error().Text();
  EXPECT_EQ(track->Session, "a1:b2");
  ASSERT_EQ(track->Points.size(), 320u);
  EXPECT_EQ(track->Points.front(), (MapTrackPoint{60, -20}));
  EXPECT_EQ(peer.Targets().back(), std::string("GET ") + kTrackPath + "?session=a1%3Ab2");
  EXPECT_EQ(base::json::Encode(LiveMapTrackResponse{"s", {{1.5, 2}}}), R"({"session":"s","points":[[1.5,2]]})");

  // An answer that names no session is taken for the one asked.
  peer.Script("GET", kTrackPath, {Reply{200, R"({"points":[[64,-22]]})"}});
  auto unnamed = FetchLiveMapTrack(client, withDeadline(), peer.URL(), "s1");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->Session, "s1");

  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  };
  // In the last reply the spaces alone fill the limit, so the two braces push it over while it
  // stays valid JSON.
  const Case cases[] = {
      {"another session", Reply{200, R"({"session":"s2","points":[]})"}, "flight track session mismatch"},
      {"status", Reply{500, "{}"}, "flight track HTTP 500"},
      {"a point of three", Reply{200, R"({"points":[[1,2,3]]})"}, "invalid flight track response"},
      {"too large", Reply{200, "{}" + std::string(kMaxFlightTrackBytes, ' ')}, "flight track too large"},
  };
  for (const Case& c : cases) {
    peer.Script("GET", kTrackPath, {c.reply});
    auto t = FetchLiveMapTrack(client, withDeadline(), peer.URL(), "s1");
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().Text(), c.error) << c.name;
  }

  support::CutShortHttpPeer cut;
  auto broken = FetchLiveMapTrack(client, withDeadline(), cut.URL(), "s1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "cannot read flight track");
  std::string closed;
  {
    support::RecordingHttpPeer gone;
    closed = gone.URL();
  }
  auto down = FetchLiveMapTrack(client, withDeadline(), closed, "s1");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Text().starts_with("flight track temporarily unavailable: ")) << down.error().Text();

  const size_t before = peer.Count();
  // A leading space is refused, not trimmed as it is around the address.
  for (const std::string& bad : {std::string(97, 'a'), std::string("a/b"), std::string(" s1")}) {
    auto t = FetchLiveMapTrack(client, withDeadline(), peer.URL(), bad);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), "invalid live flight selection");
  }
  EXPECT_EQ(peer.Count(), before);
}

}  // namespace
}  // namespace desktop
