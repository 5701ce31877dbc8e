// Map tiles, flight tracks and the public live map.
#include "fake-airline/fake_airline_testing.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace fakeairline::testing {
namespace {

// The map endpoints are driven over HTTP against a running service, with telemetry posted first so
// that there is something to show. The tests check the tiles' refusals, the thinning of long paths
// and the public feed with its tracks. They lean on the order of the feed, where the pilot's own
// session comes before the traffic. Tile requests carry the signed-in token, while the live
// endpoints are called without one.
TEST_F(FakeAirlineTest, MapTilesArePNGsForValidCoordinatesOnly) {
  signIn();
  auto tile = raw("GET", "/map/tiles/labels/3/5/2", "", token_, {{"Accept", "image/png,image/jpeg"}});
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->status, 200);
  EXPECT_EQ(tile->headers.Value("Content-Type"), "image/png");
  EXPECT_EQ(tile->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_LE(tile->body.size(), size_t{1572864});
  // Each path breaks one rule. Imagery at zoom 1 and labels at zoom 12 are refused although both
  // layers work at other zooms, and zoom 2 has columns 0 to 3, so 4 is outside. The rest fail on
  // the layer's capital letter, the minus sign and the leading zero.
  for (const char* path :
       {"/map/tiles/imagery/1/0/0", "/map/tiles/labels/12/0/0", "/map/tiles/streets/2/4/0",
        "/map/tiles/Labels/2/0/0", "/map/tiles/streets/2/-1/0", "/map/tiles/streets/2/01/0"}) {
    auto r = raw("GET", path, "", token_, {{"Accept", "image/png,image/jpeg"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
  }
  // Zoom 12 has 2^12 = 4096 tiles a side, so 4095 is the last valid column and row.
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
  // Has to exceed 320, since thinOut returns shorter paths unchanged and the test would prove
  // nothing.
  const size_t uploads = 450;
  // Every index gives a different position, from 50.0, 8.5 at 0 to about 48.204, 11.643 at 449, so
  // a match at either end shows that exactly this upload was kept.
  auto position = [](size_t i) { return std::pair{50.0 - 0.004 * static_cast<double>(i), 8.5 + 0.007 * static_cast<double>(i)}; };
  for (size_t i = 0; i < uploads; ++i) {
    auto [lat, lon] = position(i);
    ASSERT_EQ(post("/sessions/" + uuid + "/telemetry", telemetryUpload(sampleAt(lat, lon), "cruise")).status, 204);
  }
  // Taken from the same function as the uploads, so the doubles can be compared for equality
  // without a tolerance.
  const auto [firstLat, firstLon] = position(0);
  const auto [lastLat, lastLon] = position(uploads - 1);

  Answer track =
      send("GET", "/api/nvacars/v1/public/live/track?session=" + base::QueryEscape("nvacars:" + uuid));
  ASSERT_EQ(track.status, 200) << track.body;
  const Value& path = track.json["points"];
  // Exactly 320 and not just at most: thinning has to use the whole allowance.
  ASSERT_EQ(path.size(), 320u);
  EXPECT_EQ(path.front(), Value::array({firstLat, firstLon}));
  EXPECT_EQ(path.back(), Value::array({lastLat, lastLon}));

  // The replay is read from the logbook, so the session is finished and submitted first. The
  // pirep_id in the submit answer is the id the replay path takes.
  ASSERT_EQ(post("/sessions/" + uuid + "/finish", Value{{"summary", flight::Summary{}}}).status, 200);
  Answer submitted = post("/sessions/" + uuid + "/submit", Value{{"comments", ""}});
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  Answer replay = get("/logbook/" + submitted.json["pirep_id"].get<std::string>() + "/replay");
  ASSERT_EQ(replay.status, 200);
  const Value& points = replay.json["points"];
  ASSERT_EQ(points.size(), 320u);
  // A replay point begins with latitude and longitude, and only these two of its numbers are
  // compared.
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
  // The first entry is the pilot's session because the feed lists sessions before traffic.
  const Value& mine = feed.json["flights"][0];
  EXPECT_EQ(mine["session"], "nvacars:" + uuid);
  EXPECT_EQ(mine["callsign"], "MVA100");
  EXPECT_EQ(mine["phase"], "cruise");
  // The latitude of the third upload: the feed shows the newest sample, not the first.
  EXPECT_EQ(mine["latitude"], 49.4);
  // Counts the fields of an entry, so adding or dropping one in the feed fails here until the
  // number is changed as well.
  EXPECT_EQ(mine.size(), 22u);
  // The one not reporting a position yet sits at 0, 0.
  EXPECT_EQ(feed.json["flights"].back()["latitude"], 0.0);
  EXPECT_EQ(feed.json["flights"].back()["longitude"], 0.0);

  Answer track =
      send("GET", "/api/nvacars/v1/public/live/track?session=" + base::QueryEscape("nvacars:" + uuid));
  ASSERT_EQ(track.status, 200) << track.body;
  EXPECT_EQ(track.json["session"], "nvacars:" + uuid);
  // Three points are below the limit, so the track returns each upload in the order sent.
  ASSERT_EQ(track.json["points"].size(), path.size());
  EXPECT_EQ(track.json["points"][2], Value::array({49.4, 10.4}));

  // Entry 1 is a traffic flight, whose track is computed and not recorded. Its id is taken from
  // the feed to show that the feed's ids work here.
  Answer other = send("GET", "/api/nvacars/v1/public/live/track?session=" +
                                 base::QueryEscape(feed.json["flights"][1]["session"].get<std::string>()));
  EXPECT_EQ(other.status, 200);
  // A well-formed id without a flight is 404. An id with a slash and a request without the
  // parameter are both 422.
  EXPECT_EQ(send("GET", "/api/nvacars/v1/public/live/track?session=nvacars%3Aunknown").status, 404);
  EXPECT_EQ(send("GET", "/api/nvacars/v1/public/live/track?session=a%2Fb").status, 422);
  EXPECT_EQ(send("GET", "/api/nvacars/v1/public/live/track").status, 422);

  // Once the session ends it leaves the map.
  ASSERT_EQ(post("/sessions/" + uuid + "/cancel", Value::object()).status, 200);
  EXPECT_EQ(send("GET", "/api/nvacars/v1/public/live").json["flights"].size(), 6u);
}

}  // namespace
}  // namespace fakeairline::testing
