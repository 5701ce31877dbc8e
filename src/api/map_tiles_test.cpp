// Map tiles: the address check, the image request and its error record.
#include "api/map_tiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "api/client.h"

namespace api {
namespace {

using std::chrono::milliseconds;
using ::testing::IsEmpty;
using testing::kCtx;
using testing::ClientFor;
using testing::ErrorText;
using testing::WaitRecorder;
using Reply = support::RecordingHttpPeer::Reply;


// Checks the tile address rule, the text and cause chain of the fetch error, and the client's tile
// fetch from request to result. The fetch tests share a fixture whose scripted HTTP peer records
// each request and whose client reports its waits to a recorder. A test scripts the reply first,
// then fetches, then compares the tile or the error's reason and status. Request counts show that
// one fetch sends one request, or none when the call is refused early.
TEST(ValidMapTileTest, LayersZoomsAndCoordinates) {
  struct Case {
    std::string layer;
    int64_t z, x, y;
    bool want;
  };
  // Rows sit on both sides of each limit: zoom 11 has 2^11 = 2048 columns, so 2047 passes and 2048
  // fails; zoom 12 has 4096, so 4095 passes and 4096 fails. Zooms 64 and -1 would be undefined as
  // shift counts of a 64-bit value, so the zoom range has to be tested before any shift.
  const std::vector<Case> cases = {
      {"labels", 1, 0, 0, true},     {"labels", 1, 1, 1, true},     {"labels", 1, 2, 0, false},
      {"labels", 0, 0, 0, false},    {"labels", 11, 2047, 2047, true}, {"labels", 12, 0, 0, false},
      {"streets", 1, 0, 1, true},    {"streets", 11, 0, 2048, false}, {"imagery", 1, 0, 0, false},
      {"imagery", 2, 3, 3, true},    {"imagery", 12, 4095, 0, true}, {"imagery", 12, 4096, 0, false},
      {"imagery", 13, 0, 0, false},  {"labels", 3, -1, 0, false},   {"labels", 3, 0, -1, false},
      {"Labels", 1, 0, 0, false},    {"", 1, 0, 0, false},          {"labels ", 1, 0, 0, false},
      {"labels", 64, 0, 0, false},   {"labels", -1, 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidMapTile(c.layer, c.z, c.x, c.y), c.want) << c.layer << " " << c.z << "/" << c.x << "/" << c.y;
  }
}

TEST(MapTileFetchErrorTest, TextAndCause) {
  // 404 and 599 lie within 400 to 599, so the text names the status. 304 lies outside and the text
  // falls back to the reason.
  EXPECT_EQ(MakeMapTileFetchError("upstream-http", 404).Text(), "map tile upstream HTTP 404");
  EXPECT_EQ(MakeMapTileFetchError("upstream-http", 599).Text(), "map tile upstream HTTP 599");
  EXPECT_EQ(MakeMapTileFetchError("upstream-http", 304).Text(), "map tile upstream-http");
  EXPECT_EQ(MakeMapTileFetchError("busy").Text(), "map tile busy");
  // The cause stays out of the text and is reachable only through the chain, so callers can still
  // test for the deadline.
  base::Error timeout = MakeMapTileFetchError("timeout", 0, base::Error::Wrap("GET x", base::kDeadlineExceeded));
  EXPECT_EQ(timeout.Text(), "map tile timeout");
  EXPECT_TRUE(base::Is(timeout, base::kDeadlineExceeded));
  ASSERT_NE(timeout.Cause(), nullptr);
  EXPECT_EQ(timeout.Cause()->Text(), "GET x: context deadline exceeded");
  // One more layer of wrapping must not hide the detail: As has to search the chain, not just the
  // outermost error.
  base::Error wrapped = base::Error::Wrap("fetch tile", timeout);
  ASSERT_NE(base::As<MapTileFetchError>(wrapped), nullptr);
  EXPECT_EQ(base::As<MapTileFetchError>(wrapped)->Reason, "timeout");
}

class MapTileTest : public ::testing::Test {
 protected:
  // The path must match the address that fetch() asks for, labels/3/2/1, or the scripted reply is
  // not the one tested.
  void answer(int status, std::string body, std::string contentType) {
    peer_.Script("GET", std::string(testing::kBasePath) + "/map/tiles/labels/3/2/1",
                 {Reply{status, std::move(body), std::move(contentType), {}}});
  }
  base::Result<MapTile> fetch(const base::Context& ctx = kCtx) { return client_->GetMapTile(ctx, "labels", 3, 2, 1); }
  // Null both for a success and for an error without this detail, so one ASSERT_NE on it proves
  // the failure and its kind before the fields are read.
  const MapTileFetchError* reason(const base::Result<MapTile>& r) {
    return r ? nullptr : base::As<MapTileFetchError>(r.error());
  }

  // The peer and the recorder are declared before client_ because its initializer uses both;
  // destruction runs in reverse, so the client goes first.
  support::RecordingHttpPeer peer_;
  WaitRecorder waits_;
  std::unique_ptr<Client> client_ = ClientFor(peer_, waits_);
};

TEST_F(MapTileTest, FetchesOnceWithItsOwnHeaders) {
  // The hex escape ends at P, which is no hex digit, so the body starts with the single byte 0x89.
  // The charset parameter must be dropped from the reported type.
  answer(200, "\x89PNG-bytes", "image/png; charset=binary");
  auto tile = fetch();
  ASSERT_TRUE(tile) << tile.error().Text();
  EXPECT_EQ(tile->Bytes, "\x89PNG-bytes");
  EXPECT_EQ(tile->ContentType, "image/png");
  auto seen = peer_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, std::string(testing::kBasePath) + "/map/tiles/labels/3/2/1");
  EXPECT_EQ(seen[0].headers.Value("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].headers.Value("Accept"), "image/png,image/jpeg");
  EXPECT_EQ(seen[0].headers.Value("User-Agent"), "NorvaneACARS-Map/1.1");

  // Surrounding blanks and letter case are normalised: " IMAGE/JPEG " is reported as "image/jpeg".
  answer(200, "jpeg", " IMAGE/JPEG ");
  auto jpeg = fetch();
  ASSERT_TRUE(jpeg) << jpeg.error().Text();
  EXPECT_EQ(jpeg->ContentType, "image/jpeg");
}

TEST_F(MapTileTest, AnswersThatAreNoTile) {
  struct Case {
    int status;
    std::string body;
    std::string contentType;
    std::string wantReason;
    int wantStatus;
    std::string wantText;
  };
  // Only 200 can give a tile; 204, 206 and 304 keep their status in the record but not in the
  // text. "image/pngx" guards against a mere prefix match. The 2 MiB bodies exceed the limit of
  // 1572864 bytes, yet the status still decides the reason.
  const std::vector<Case> cases = {
      {404, "missing", "text/plain", "upstream-http", 404, "map tile upstream HTTP 404"},
      {503, "", "text/plain", "upstream-http", 503, "map tile upstream HTTP 503"},
      {304, "", "image/png", "upstream-http", 304, "map tile upstream-http"},
      {204, "", "image/png", "upstream-http", 204, "map tile upstream-http"},
      {200, "<html>", "text/html", "invalid-image", 0, "map tile invalid-image"},
      {200, "", "image/png", "invalid-image", 0, "map tile invalid-image"},
      {200, "gif", "image/gif", "invalid-image", 0, "map tile invalid-image"},
      {200, "x", "image/pngx", "invalid-image", 0, "map tile invalid-image"},
      {200, std::string(kMaxMapTileBytes + 1, 'p'), "image/png", "invalid-image", 0, "map tile invalid-image"},
      // An error answer is judged by its status, however long its body.
      {404, std::string(size_t{2} << 20, 'e'), "text/html", "upstream-http", 404, "map tile upstream HTTP 404"},
      {206, std::string(size_t{2} << 20, 'p'), "image/png", "upstream-http", 206, "map tile upstream-http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.contentType);
    answer(c.status, c.body, c.contentType);
    // The peer counts across all rows, so the number is taken before each fetch and compared as a
    // difference.
    size_t before = peer_.Count();
    auto r = fetch();
    ASSERT_NE(reason(r), nullptr) << ErrorText(r);
    EXPECT_EQ(reason(r)->Reason, c.wantReason);
    EXPECT_EQ(reason(r)->StatusCode, c.wantStatus);
    EXPECT_EQ(r.error().Text(), c.wantText);
    EXPECT_EQ(peer_.Count(), before + 1) << "tiles are never retried";
  }
  // Checked after the loop, so no row may have caused a wait between attempts.
  EXPECT_THAT(waits_.Waits(), IsEmpty());
}

// The limit is inclusive: 1572864 bytes pass here, while the table above refuses 1572865.
TEST_F(MapTileTest, BodyOfExactlyTheLimitIsATile) {
  answer(200, std::string(kMaxMapTileBytes, 'p'), "image/png");
  auto r = fetch();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Bytes.size(), kMaxMapTileBytes);
}

TEST_F(MapTileTest, TimeoutAndTransportFailures) {
  peer_.ScriptFunction("GET", std::string(testing::kBasePath) + "/map/tiles/labels/3/2/1",
                       [](const base::HttpRequest& r) {
                         r.context.WaitFor(std::chrono::seconds(5));  // until the client gives up
                         // A complete, valid image is returned after the wait, so a client that
                         // ignored its 100 ms deadline would succeed and fail the test.
                         base::HttpResponse out;
                         out.body = "late";
                         out.contentType = "image/png";
                         return out;
                       });
  auto late = fetch(base::Context::WithTimeout(kCtx, milliseconds(100)));
  ASSERT_NE(reason(late), nullptr) << ErrorText(late);
  EXPECT_EQ(reason(late)->Reason, "timeout");
  EXPECT_TRUE(base::Is(late.error(), base::kDeadlineExceeded));

  // Cancelled before the fetch starts. This counts as "transport", not "timeout", and only the
  // chain tells it from other transport failures.
  base::Context cancelled = base::Context::WithCancel(kCtx);
  cancelled.Cancel();
  auto gone = fetch(cancelled);
  ASSERT_NE(reason(gone), nullptr) << ErrorText(gone);
  EXPECT_EQ(reason(gone)->Reason, "transport");
  EXPECT_TRUE(base::Is(gone.error(), base::kCanceled));

  // A separate client is needed because the fixture's peer would answer. It gets a token first, as
  // a fetch without one ends before any connection is tried.
  auto closed = NewClient(testing::ClosedAddress() + "/api", true);
  ASSERT_TRUE(closed);
  (*closed)->SetToken("t");
  auto refused = (*closed)->GetMapTile(kCtx, "imagery", 2, 0, 0);
  ASSERT_NE(reason(refused), nullptr) << ErrorText(refused);
  EXPECT_EQ(reason(refused)->Reason, "transport");
  EXPECT_EQ(refused.error().Text(), "map tile transport");
  ASSERT_NE(refused.error().Cause(), nullptr);
}

TEST_F(MapTileTest, NoTokenOrBadCoordinatesSendNothing) {
  // Runs while the token is still set, so the refusal can only come from the address: imagery
  // starts at zoom 2.
  EXPECT_EQ(ErrorText(client_->GetMapTile(kCtx, "imagery", 1, 0, 0)), "invalid map tile coordinates");
  client_->ClearToken();
  EXPECT_TRUE(base::Is(fetch().error(), kNotAuthenticated));
  EXPECT_EQ(peer_.Count(), 0u);
}

TEST_F(MapTileTest, RedirectsFollowTheClientRule) {
  support::RecordingHttpPeer peer;
  WaitRecorder waits;
  auto client = testing::NamedClientFor(peer, waits, {}, "tile-token");
  const std::string tile = std::string(testing::kBasePath) + "/map/tiles/labels/3/2/1";
  // Both host names are built for the same peer, so a request sent on to the wrong host would show
  // in its count.
  auto redirectTo = [&](const std::string& host) {
    Reply moved{302, "", "text/plain", {}};
    moved.headers.Add("Location", testing::NamedURL(host, peer, "/tiles/labels/3/2/1.png"));
    peer.Script("GET", tile, {moved});
  };
  peer.Script("GET", "/tiles/labels/3/2/1.png", {Reply{200, "png", "image/png", {}}});

  redirectTo("www.airline.localhost");
  auto followed = client->GetMapTile(kCtx, "labels", 3, 2, 1);
  ASSERT_TRUE(followed) << ErrorText(followed);
  EXPECT_EQ(followed->Bytes, "png");
  // The last recorded request is the redirected one, so this proves the token goes along to the
  // accepted host.
  EXPECT_EQ(peer.Requests().back().headers.Value("Authorization"), "Bearer tile-token");

  redirectTo("other.localhost");
  size_t before = peer.Count();
  auto refused = client->GetMapTile(kCtx, "labels", 3, 2, 1);
  ASSERT_NE(reason(refused), nullptr) << ErrorText(refused);
  EXPECT_EQ(reason(refused)->Reason, "transport");
  // The one request counted is the fetch that received the 302.
  EXPECT_EQ(peer.Count(), before + 1) << "nothing is sent to the other host";
}

}  // namespace
}  // namespace api
