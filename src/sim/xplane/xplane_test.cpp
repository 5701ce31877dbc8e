/*
 * Runs the connector over real loopback sockets against a peer that plays X-Plane, checking both
 * the datagrams it sends and the samples or errors it returns. Two clocks are at work: the fake
 * one drives sample stamps, renewal and the pause hold, while the waits inside Read pass in real
 * time. Tests drain the subscription requests after connecting, so that later checks on the peer
 * see just what the step under test sent. The peer also needs those requests to learn which port
 * to answer.
 */
#include "sim/xplane/xplane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context_test_util.h"
#include "support/fake_clock.h"
#include "support/udp_peer.h"

namespace xplane {
namespace {

using namespace std::chrono_literals;

// Builds a reply as X-Plane would: the header, then 8 bytes a pair, index before value, both
// little-endian. The pair {1, 1.0f} becomes 01 00 00 00 00 00 80 3f.
std::string Reply(const std::vector<std::pair<int32_t, float>>& pairs, std::string header = "RREF,") {
  std::string out = header;
  for (auto [index, value] : pairs) {
    const auto i = static_cast<uint32_t>(index);
    const auto v = std::bit_cast<uint32_t>(value);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>(i >> (8 * b)));
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>(v >> (8 * b)));
  }
  return out;
}

struct Request {
  int32_t frequency;
  int32_t index;
  std::string path;
};
// Reverses the request layout: 5 bytes of header, the frequency at 5, the index at 9 and the path
// from 13 up to its first NUL, which drops the padding. The datagram must be longer than 13 bytes.
Request ParseRequest(const std::string& d) {
  auto i32 = [&](size_t at) {
    uint32_t u = 0;
    // Through unsigned char first, since a negative char would sign-extend and set the higher
    // bytes too.
    for (int b = 0; b < 4; ++b) u |= static_cast<uint32_t>(static_cast<unsigned char>(d[at + b])) << (8 * b);
    return static_cast<int32_t>(u);
  };
  return {i32(5), i32(9), std::string(d.c_str() + 13)};
}

// One value for each subscribed index. Several reappear converted in the checks: 100 at index 3 as
// 328.08 feet, 60 at index 6 in knots, 0.5 at index 13 as 50 percent flaps.
std::vector<std::pair<int32_t, float>> AllValues() {
  return {{1, 63.985f}, {2, -22.6f}, {3, 100.0f}, {4, 30.0f}, {5, 120.0f}, {6, 60.0f},
          {7, 2.5f},    {8, 271.0f}, {9, 0.0f},   {10, 0.0f}, {11, 1.0f},  {12, 150.0f},
          {13, 0.5f},   {14, 1.0f},  {15, 0.0f},  {16, 1.0f}, {17, 1.0f},  {18, 1.0f}};
}

class XPlaneSource : public testing::Test {
 protected:
  Options MakeOptions() {
    Options o;
    o.port = peer_.port();
    // The connector keeps a reference to this clock, so the fixture has to outlive it; connectors
    // local to a test body do go first.
    o.clock = &clock_;
    return o;
  }
  // Connects and checks the 18 subscription requests.
  void ConnectAndDrain(Connector& c) {
    ASSERT_TRUE(c.Connect(base::Context::Background()).has_value());
    ASSERT_EQ(peer_.ReceiveN(18).size(), 18u);
  }
  // With the default timings the read's own limit of 1500 ms comes before these 2 s, so a missing
  // reply shows as kTimeout rather than as the context's error.
  base::Result<flight::Telemetry> ReadSoon(Connector& c) {
    return c.Read(base::Context::WithTimeout(base::Context::Background(), 2s));
  }

  // Plays X-Plane, with full control over what it sends.
  support::UDPPeer peer_;
  support::FakeClock clock_;
};

TEST_F(XPlaneSource, SubscribesOnConnectAndUnsubscribesOnceOnClose) {
  auto c = New(MakeOptions());
  EXPECT_EQ(c->Name(), "X-Plane 11/12");
  ASSERT_TRUE(c->Connect(base::Context::Background()).has_value());

  const std::vector<std::string> subs = peer_.ReceiveN(18);
  ASSERT_EQ(subs.size(), 18u);
  for (size_t i = 0; i < subs.size(); ++i) {
    // 5 bytes of header, two 4-byte integers and a path field of 400 bytes.
    ASSERT_EQ(subs[i].size(), 413u);
    // The length is given because the header's fifth byte is a NUL, at which a plain literal would
    // end.
    EXPECT_EQ(subs[i].substr(0, 5), std::string("RREF\0", 5));
    const Request r = ParseRequest(subs[i]);
    EXPECT_EQ(r.frequency, 5);
    EXPECT_EQ(r.index, static_cast<int32_t>(i + 1));
  }
  EXPECT_EQ(ParseRequest(subs[0]).path, "sim/flightmodel/position/latitude");
  EXPECT_EQ(ParseRequest(subs[14]).path, "sim/time/paused");
  EXPECT_EQ(ParseRequest(subs[17]).path, "sim/cockpit/electrical/landing_lights_on");

  EXPECT_TRUE(c->Close().has_value());
  const std::vector<std::string> unsubs = peer_.ReceiveN(18);
  ASSERT_EQ(unsubs.size(), 18u);
  for (size_t i = 0; i < unsubs.size(); ++i) {
    const Request r = ParseRequest(unsubs[i]);
    // Frequency 0 cancels a subscription; index and path repeat those of the original request.
    EXPECT_EQ(r.frequency, 0);
    EXPECT_EQ(r.index, static_cast<int32_t>(i + 1));
    EXPECT_EQ(r.path, kDatarefs[i].path);
  }
  // The first Close took the link away, so this one returns before it builds any request.
  EXPECT_TRUE(c->Close().has_value());
  EXPECT_TRUE(peer_.Quiet()) << "a second Close must send nothing";
}

TEST_F(XPlaneSource, NotConnected) {
  auto c = New(MakeOptions());
  EXPECT_TRUE(c->Close().has_value());
  auto r = c->Read(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kNotConnected));
  EXPECT_EQ(r.error().Text(), "X-Plane connector not connected");
  auto p = c->SetPaused(base::Context::Background(), true);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(base::Is(p.error(), kNotConnected));
}

TEST_F(XPlaneSource, MergesRepliesIntoOneSampleEach) {
  auto c = New(MakeOptions());
  ConnectAndDrain(*c);

  // A header without pairs is still a valid reply and yields a sample, here from a table that is
  // all zeros.
  ASSERT_TRUE(peer_.Reply(Reply({})));
  auto fresh = ReadSoon(*c);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  EXPECT_EQ(fresh->Latitude, 0);
  EXPECT_FALSE(fresh->GearDown);
  EXPECT_FALSE(fresh->EngineRunning);

  ASSERT_TRUE(peer_.Reply(Reply(AllValues())));
  auto full = ReadSoon(*c);
  ASSERT_TRUE(full.has_value()) << full.error().Text();
  EXPECT_EQ(full->Timestamp, clock_.Now());
  // The value travels as a float, so the expectation is the widened float, which differs slightly
  // from the double 63.985.
  EXPECT_EQ(full->Latitude, static_cast<double>(63.985f));
  EXPECT_DOUBLE_EQ(full->AltitudeFeet, 328.0839895);
  EXPECT_DOUBLE_EQ(full->GroundSpeedKnots, 60 * 1.943844492);
  EXPECT_DOUBLE_EQ(full->VerticalSpeedFPM, 2.5 * 196.8503937);
  EXPECT_DOUBLE_EQ(full->FlapsPercent, 50);
  EXPECT_TRUE(full->GearDown);
  EXPECT_TRUE(full->EngineRunning);
  EXPECT_FALSE(full->OnGround);
  EXPECT_EQ(full->Simulator, "xplane");

  // A reply with only the latitude changes only the latitude.
  clock_.Advance(200ms);
  // The other header the decoder accepts, so both spellings are covered.
  ASSERT_TRUE(peer_.Reply(Reply({{1, 64.0f}}, "RREFO")));
  auto partial = ReadSoon(*c);
  ASSERT_TRUE(partial.has_value()) << partial.error().Text();
  flight::Telemetry want = *full;
  want.Latitude = 64.0;
  want.Timestamp = clock_.Now();
  EXPECT_EQ(*partial, want);

  // Indexes it never subscribed are dropped, not stored.
  ASSERT_TRUE(peer_.Reply(Reply({{0, 7}, {19, 8}, {-1, 9}, {1 << 30, 10}})));
  auto garbage = ReadSoon(*c);
  ASSERT_TRUE(garbage.has_value()) << garbage.error().Text();
  // The indexes lie just outside 1 to 18 on both sides and far beyond. The clock has not moved
  // since the partial sample, so even the timestamp must match.
  EXPECT_EQ(*garbage, want);
}

TEST_F(XPlaneSource, DropsDatagramsFromAnyoneButXPlane) {
  auto c = New(MakeOptions());
  ConnectAndDrain(*c);

  support::UDPPeer intruder;
  // The connector's own port, which the peer learned from the requests. The intruder sends from
  // loopback too, so its port alone tells it from X-Plane.
  ASSERT_TRUE(intruder.SendTo(peer_.lastSenderPort(), Reply({{1, 10.0f}, {4, -500.0f}})));
  // A dropped datagram does not end the read, which goes on waiting. The 150 ms fall before the
  // default read limit, so the error is the context's.
  auto waited = c->Read(base::Context::WithTimeout(base::Context::Background(), 150ms));
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(base::Is(waited.error(), base::kDeadlineExceeded)) << waited.error().Text();

  // Sent ahead of the genuine reply, so that a single Read has to skip one datagram and return the
  // next. The zero height below shows that the earlier -500 was not merged either.
  ASSERT_TRUE(intruder.SendTo(peer_.lastSenderPort(), Reply({{1, 11.0f}})));
  ASSERT_TRUE(peer_.Reply(Reply({{1, 20.0f}})));
  auto got = ReadSoon(*c);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Latitude, 20.0);
  EXPECT_EQ(got->AGLFeet, 0);
}

TEST_F(XPlaneSource, MalformedReplyFailsTheRead) {
  auto c = New(MakeOptions());
  ConnectAndDrain(*c);
  ASSERT_TRUE(peer_.Reply(Reply({{1, 1}}, "DATA*")));
  auto bad = ReadSoon(*c);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid X-Plane RREF packet header \"DATA*\"");
  // One pair and three stray bytes make 11 bytes of payload, not a multiple of 8. The previous bad
  // datagram was consumed by the read that failed on it, so this read sees the new one.
  ASSERT_TRUE(peer_.Reply(Reply({{1, 1}}) + "abc"));
  bad = ReadSoon(*c);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid X-Plane RREFO payload length");

  // A decoding error leaves the connection up, so the next good reply is read without
  // reconnecting.
  ASSERT_TRUE(peer_.Reply(Reply({{2, 5}})));
  auto good = ReadSoon(*c);
  ASSERT_TRUE(good.has_value()) << good.error().Text();
  EXPECT_EQ(good->Longitude, 5);
}

TEST_F(XPlaneSource, SetPausedTogglesOnlyWhenTheStateDiffers) {
  Options o = MakeOptions();
  // Long enough that in this test a wish ends through a matching reply or a newer wish, not
  // through time.
  o.timings.pauseWishHold = 1h;
  auto c = New(o);
  ConnectAndDrain(*c);
  const auto ctx = base::Context::Background();

  // Never received: counts as running, so one toggle; a second call before
  // X-Plane answers must not toggle back.
  ASSERT_TRUE(c->SetPaused(ctx, true).has_value());
  auto cmd = peer_.Receive(2000ms);
  ASSERT_TRUE(cmd.has_value());
  // 5 bytes for the command header with its NUL, 26 for the path and 1 for the final NUL make 32.
  EXPECT_EQ(*cmd, std::string("CMND\0sim/operation/pause_toggle\0", 32));
  ASSERT_TRUE(c->SetPaused(ctx, true).has_value());
  EXPECT_TRUE(peer_.Quiet());

  // X-Plane reports the pause: asking for it again does nothing, leaving it
  // toggles once.
  ASSERT_TRUE(peer_.Reply(Reply({{15, 1.0f}})));
  ASSERT_TRUE(ReadSoon(*c).has_value());
  ASSERT_TRUE(c->SetPaused(ctx, true).has_value());
  EXPECT_TRUE(peer_.Quiet());
  // The reply matched the wish and cleared it, so this call is compared with the reported 1.0 and
  // has to toggle.
  ASSERT_TRUE(c->SetPaused(ctx, false).has_value());
  EXPECT_TRUE(peer_.Receive(2000ms).has_value());
  // The last reported value still says paused; only the new wish keeps this call from toggling
  // again.
  ASSERT_TRUE(c->SetPaused(ctx, false).has_value());
  EXPECT_TRUE(peer_.Quiet());

  auto ended = base::Context::WithCancel(ctx);
  ended.Cancel();
  // The source counts as running here, so a live context would have led to another toggle.
  auto st = c->SetPaused(ended, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled));
}

TEST_F(XPlaneSource, PauseWishLapsesWhenXPlaneIgnoresTheToggle) {
  Options o = MakeOptions();
  o.timings.pauseWishHold = 150ms;
  auto c = New(o);
  ConnectAndDrain(*c);
  const auto ctx = base::Context::Background();

  ASSERT_TRUE(c->SetPaused(ctx, true).has_value());
  ASSERT_TRUE(peer_.Receive(2000ms).has_value());
  // It contradicts the wish, so it updates the table but does not clear the wish.
  ASSERT_TRUE(peer_.Reply(Reply({{15, 0.0f}})));  // a reply still showing it running
  ASSERT_TRUE(ReadSoon(*c).has_value());
  // One millisecond short of the hold. The wish lapses once the elapsed time reaches 150 ms, so
  // the further 1 ms below is exactly enough.
  clock_.Advance(149ms);
  ASSERT_TRUE(c->SetPaused(ctx, true).has_value());
  EXPECT_TRUE(peer_.Quiet()) << "the toggle may still be on its way";
  clock_.Advance(1ms);
  // Past the hold, X-Plane's own report decides again.
  ASSERT_TRUE(c->SetPaused(ctx, true).has_value());
  // With the wish gone, the reported 0.0 differs from the requested pause and a second toggle goes
  // out.
  EXPECT_TRUE(peer_.Receive(2000ms).has_value());
}

TEST_F(XPlaneSource, SetPausedWhileAReadWaits) {
  auto c = New(MakeOptions());
  ConnectAndDrain(*c);
  // Works whichever thread gets ahead: a reply that arrives before the read starts waits in the
  // socket. If Read held the connector's mutex while waiting, SetPaused would be stuck behind it.
  auto reading = std::async(std::launch::async, [&] { return ReadSoon(*c); });
  ASSERT_TRUE(c->SetPaused(base::Context::Background(), true).has_value());
  ASSERT_TRUE(peer_.Receive(2000ms).has_value());
  ASSERT_TRUE(peer_.Reply(Reply({{15, 1.0f}})));
  auto got = reading.get();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(got->Paused);
}

TEST_F(XPlaneSource, ReconnectsInPlaceWithAnEmptyTable) {
  auto c = New(MakeOptions());
  ConnectAndDrain(*c);
  const uint16_t firstPort = peer_.lastSenderPort();
  ASSERT_TRUE(peer_.Reply(Reply({{1, 45.0f}})));
  ASSERT_TRUE(ReadSoon(*c).has_value());

  ASSERT_TRUE(c->Close().has_value());
  // Takes the unsubscriptions off the peer, or the count after the reconnect would include them.
  ASSERT_EQ(peer_.ReceiveN(18).size(), 18u);
  ConnectAndDrain(*c);
  EXPECT_NE(peer_.lastSenderPort(), firstPort);

  ASSERT_TRUE(peer_.Reply(Reply({{2, 7.0f}})));
  auto got = ReadSoon(*c);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Latitude, 0) << "values of the old connection must be gone";
  EXPECT_EQ(got->Longitude, 7);

  // Connect on a connected source replaces the socket (unsubscribing the old one).
  ASSERT_TRUE(c->Connect(base::Context::Background()).has_value());
  // 18 cancellations from the old socket, then 18 subscriptions from the new one.
  EXPECT_EQ(peer_.ReceiveN(36).size(), 36u);
}

TEST_F(XPlaneSource, ReadTimesOutAndRenewsTheSubscription) {
  Options o = MakeOptions();
  o.timings.readTimeout = 30ms;
  // Makes every time-out due for renewal, even though the fake clock stands still: 0 elapsed is at
  // least 0.
  o.timings.resubscribeAfter = 0ms;
  auto c = New(o);
  ConnectAndDrain(*c);

  auto r = c->Read(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kTimeout));
  EXPECT_EQ(r.error().Text(), "read udp 127.0.0.1:" + std::to_string(peer_.lastSenderPort()) + ": i/o timeout");
  const auto renewed = peer_.ReceiveN(18);
  ASSERT_EQ(renewed.size(), 18u);
  EXPECT_EQ(ParseRequest(renewed[0]).frequency, 5);

  // A context deadline that ends the wait is a time-out too.
  r = c->Read(base::Context::WithTimeout(base::Context::Background(), 10ms));
  ASSERT_FALSE(r.has_value());
  // The 10 ms end before the 30 ms read limit, so the context's error is returned. The renewal
  // happens all the same, whether the wait timed out or the context woke it first.
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded));
  EXPECT_EQ(peer_.ReceiveN(18).size(), 18u);
}

TEST_F(XPlaneSource, RenewsTheSubscriptionAtMostEveryInterval) {
  Options o = MakeOptions();
  o.timings.readTimeout = 20ms;
  o.timings.resubscribeAfter = 2s;
  auto c = New(o);
  ConnectAndDrain(*c);
  auto timeOut = [&] {
    auto r = c->Read(base::Context::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), kTimeout));
  };
  // The real 20 ms waits do not count towards the interval, which runs on the fake clock; at these
  // three time-outs nothing has elapsed.
  for (int i = 0; i < 3; ++i) timeOut();
  clock_.Advance(1999ms);
  timeOut();
  EXPECT_TRUE(peer_.Quiet()) << "renewed before the interval passed";

  clock_.Advance(1ms);
  timeOut();
  // Exactly 2000 ms since the subscription went out on Connect, and the comparison includes the
  // boundary.
  EXPECT_EQ(peer_.ReceiveN(18).size(), 18u);
  // The interval counts from the renewal.
  clock_.Advance(1999ms);
  timeOut();
  EXPECT_TRUE(peer_.Quiet());
}

TEST_F(XPlaneSource, ReadEndsWithItsContext) {
  Options o = MakeOptions();
  // Far beyond the contexts used below, so the context and not the read's own limit ends the wait.
  o.timings.readTimeout = 10s;
  o.timings.resubscribeAfter = 1h;
  auto c = New(o);
  ConnectAndDrain(*c);

  auto r = c->Read(base::Context::WithTimeout(base::Context::Background(), 50ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded));

  auto ctx = base::Context::WithCancel(base::Context::Background());
  // The copied context shares its state with the one the read uses. Waiting for a watcher makes
  // the cancellation hit a read that has passed its initial context check.
  std::jthread canceller([ctx] {
    // Once the read below waits, watching the context.
    EXPECT_TRUE(base::testing::AwaitWatchers(ctx));
    ctx.Cancel();
  });
  r = c->Read(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));

  // An ended context wins over a reply already waiting.
  ASSERT_TRUE(peer_.Reply(Reply({{1, 1}})));
  // Read checks the context before it touches the socket, which is why the reply is not consumed.
  r = c->Read(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  // The reply is still there for the next read.
  auto got = ReadSoon(*c);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Latitude, 1);
}

TEST_F(XPlaneSource, CloseWakesAWaitingRead) {
  Options o = MakeOptions();
  o.timings.readTimeout = 10s;
  auto c = New(o);
  ConnectAndDrain(*c);
  // A context that never ends, only so that the test sees the read wait.
  const auto ctx = base::Context::WithCancel(base::Context::Background());
  auto reading = std::async(std::launch::async, [&] { return c->Read(ctx); });
  ASSERT_TRUE(base::testing::AwaitWatchers(ctx));
  // Close marks the link closed before it notifies, so the woken read finds the mark and reports
  // kNotConnected instead of waiting on.
  ASSERT_TRUE(c->Close().has_value());
  auto r = reading.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kNotConnected));
}

// Read, SetPaused and Close on three threads, again and again; under
// ThreadSanitizer this shows whether Close pulls the socket from under the
// other two.
TEST_F(XPlaneSource, CloseWhileReadAndSetPausedRun) {
  Options o = MakeOptions();
  o.timings.readTimeout = 10s;
  auto c = New(o);
  // Repeated because each round lets the threads meet at different points; every round connects
  // the same source anew.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(c->Connect(base::Context::Background()).has_value());
    std::atomic<int> started{0};
    auto reader = std::async(std::launch::async, [&] {
      ++started;
      // Successes and plain time-outs keep the loop going. Ending with kNotConnected is the
      // expected result, and any other error counts as a failure.
      for (;;) {
        auto r = c->Read(base::Context::WithTimeout(base::Context::Background(), 10s));
        if (!r && base::Is(r.error(), kNotConnected)) return true;
        if (!r && !base::Is(r.error(), kTimeout)) return false;
      }
    });
    auto pauser = std::async(std::launch::async, [&] {
      ++started;
      // Alternating makes each call differ from the wish before it, so every one sends a command
      // and uses the socket instead of returning early.
      for (bool paused = true;; paused = !paused) {
        auto st = c->SetPaused(base::Context::Background(), paused);
        if (!st) return base::Is(st.error(), kNotConnected);
      }
    });
    while (started.load() < 2) std::this_thread::yield();
    ASSERT_TRUE(c->Close().has_value());
    // The bound turns a hanging reader into a test failure before get is called, which would block
    // without limit.
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(reader.get());
    EXPECT_TRUE(pauser.get());
  }
}

TEST_F(XPlaneSource, ConnectFailures) {
  auto c = New(MakeOptions());
  auto ended = base::Context::WithCancel(base::Context::Background());
  ended.Cancel();
  // The context is checked before anything else, so neither a lookup nor a subscription takes
  // place.
  auto st = c->Connect(ended);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled));
  EXPECT_TRUE(peer_.Quiet());

  Options far = MakeOptions();
  // A numeric address, so no name has to be looked up. Its first byte is not 127, and Connect
  // refuses it before opening a socket, leaving Close nothing to do.
  far.host = "192.0.2.10";
  far.port = 49000;
  auto remote = New(far);
  st = remote->Connect(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "X-Plane address 192.0.2.10:49000 is not on this computer");
  EXPECT_TRUE(remote->Close().has_value());
}

}  // namespace
}  // namespace xplane
