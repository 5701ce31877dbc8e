// xplane-replay itself, driven by hand over UDP as a client of X-Plane would.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "support/udp_peer.h"
#include "xplane-replay/replay.h"

namespace {

using namespace std::chrono_literals;

// Builds a dataref request of 413 bytes: 5 for the header, 4 each for rate and index, 400 for the
// path. The integers go out lowest byte first, so a rate of 50 becomes 32 00 00 00 in hex. A rate
// of 0 ends the subscription of that index.
std::string request(int32_t rate, int32_t index, std::string_view path) {
  // The length is given because the header contains a NUL, at which a plain C string would end.
  std::string d("RREF\0", 5);
  for (int32_t v : {rate, index}) {
    for (int b = 0; b < 4; ++b) d.push_back(static_cast<char>(static_cast<uint32_t>(v) >> (8 * b)));
  }
  d.append(path);
  // Pads the path with zeros to its full field.
  d.resize(413, '\0');
  return d;
}

// The 32 bytes are 5 for the header, 26 for the command and 1 for the closing NUL; the explicit
// length keeps both NULs.
const std::string kPauseToggle("CMND\0sim/operation/pause_toggle\0", 32);

// index -> value of one reply; fails the test on a malformed one.
std::map<int32_t, float> pairs(const std::string& d) {
  std::map<int32_t, float> out;
  EXPECT_EQ(d.substr(0, 5), "RREF,");
  EXPECT_EQ((d.size() - 5) % 8, 0u);
  for (size_t at = 5; at + 8 <= d.size(); at += 8) {
    uint32_t i = 0, v = 0;
    std::memcpy(&i, d.data() + at, 4);
    std::memcpy(&v, d.data() + at + 4, 4);
    out[static_cast<int32_t>(i)] = std::bit_cast<float>(v);
  }
  return out;
}

// Makes n samples 200 ms apart. Latitude grows by 0.001 degrees per sample, so a received latitude
// tells which sample was sent.
std::vector<flight::Telemetry> flight(size_t n) {
  std::vector<flight::Telemetry> out;
  for (size_t k = 0; k < n; ++k) {
    flight::Telemetry t;
    t.Timestamp = base::Time::FromUnix(1780000000).Add(std::chrono::milliseconds(200 * k));
    t.Latitude = 50 + 0.001 * static_cast<double>(k);
    t.AltitudeFeet = 3280.839895;  // 1000 m
    // 1.943844492 knots are 1 m/s, so this is 10 m/s.
    t.GroundSpeedKnots = 1.943844492 * 10;
    t.GearDown = true;
    out.push_back(t);
  }
  return out;
}

// Overrides the port with 0 so that the system picks a free one. Gives null when the start fails,
// so callers must assert the result before using it.
std::unique_ptr<xplanereplay::Server> startReplay(xplanereplay::Options o) {
  o.port = 0;
  auto s = xplanereplay::Server::Start(std::move(o));
  // The message is evaluated only when the check fails, so error() is not called on a successful
  // start.
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

TEST(XPlaneReplay, AnswersSubscriptionsInXPlaneUnitsAndStopsOnUnsubscribe) {
  xplanereplay::Options o;
  o.samples = flight(3);
  auto replay = startReplay(o);
  ASSERT_TRUE(replay);
  support::UDPPeer client;
  ASSERT_TRUE(client.SendTo(replay->Port(), request(50, 7, "sim/flightmodel/position/elevation")));
  ASSERT_TRUE(client.SendTo(replay->Port(), request(50, 9, "sim/flightmodel/position/groundspeed")));
  ASSERT_TRUE(client.SendTo(replay->Port(), request(50, 11, "sim/flightmodel2/gear/deploy_ratio[0]")));
  // A dataref the replay does not know is still a valid subscription: it is answered with 0 and
  // not counted as a bad request.
  ASSERT_TRUE(client.SendTo(replay->Port(), request(50, 12, "sim/no/such/dataref")));
  ASSERT_TRUE(replay->WaitFor([](const xplanereplay::Stats& s) { return s.subscriptions == 4; }, 5000ms));

  // Replies of one rate carry every index subscribed at it.
  std::map<int32_t, float> values;
  // Replies sent before all four requests had arrived carry fewer pairs and may still be queued.
  // Each datagram replaces the map, so the loop ends only when a single reply holds all four.
  for (int i = 0; i < 50 && values.size() < 4; ++i) {
    auto d = client.Receive(2000ms);
    ASSERT_TRUE(d.has_value());
    values = pairs(*d);
  }
  ASSERT_EQ(values.size(), 4u);
  EXPECT_FLOAT_EQ(values[7], 1000);
  EXPECT_FLOAT_EQ(values[9], 10);
  EXPECT_EQ(values[11], 1);
  EXPECT_EQ(values[12], 0);

  // Only index 7 is dropped. The other three keep the replies coming, which the receives below
  // depend on.
  ASSERT_TRUE(client.SendTo(replay->Port(), request(0, 7, "sim/flightmodel/position/elevation")));
  ASSERT_TRUE(replay->WaitFor([](const xplanereplay::Stats& s) { return s.subscriptions == 3; }, 5000ms));
  // Whatever was already on its way may still hold it; after that, never.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Receive(2000ms).has_value());
  for (int i = 0; i < 10; ++i) {
    auto d = client.Receive(2000ms);
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(pairs(*d).contains(7));
  }

  // Unsubscribing goes by index: the path "x" matches none of the subscribed ones, yet the client
  // must end with no subscriptions.
  for (int32_t index : {9, 11, 12}) ASSERT_TRUE(client.SendTo(replay->Port(), request(0, index, "x")));
  ASSERT_TRUE(replay->WaitFor([](const xplanereplay::Stats& s) { return s.subscribers == 0; }, 5000ms));
  // Empties the socket of replies sent before the last unsubscribe, until 100 ms pass without one.
  // Otherwise the check for quiet would see those.
  while (client.Receive(100ms)) {
  }
  EXPECT_TRUE(client.Quiet());
  EXPECT_EQ(replay->GetStats().badRequests, 0u);
}

TEST(XPlaneReplay, PauseToggleFreezesTheTimelineAndReportsPaused) {
  xplanereplay::Options o;
  o.samples = flight(1000);  // 200 s of flight
  o.speed = 100;             // 2 s of real time
  auto replay = startReplay(o);
  ASSERT_TRUE(replay);
  support::UDPPeer client;
  ASSERT_TRUE(client.SendTo(replay->Port(), request(20, 1, "sim/time/paused")));
  ASSERT_TRUE(client.SendTo(replay->Port(), kPauseToggle));
  ASSERT_TRUE(replay->WaitFor([](const xplanereplay::Stats& s) { return s.pauseToggles == 1; }, 5000ms));
  EXPECT_TRUE(replay->GetStats().paused);

  // Taken only after the toggle has been counted, so the timeline is already standing still.
  const size_t frozenAt = replay->GetStats().sampleIndex;
  bool sawPaused = false;
  for (int i = 0; i < 10 && !sawPaused; ++i) {
    auto d = client.Receive(2000ms);
    ASSERT_TRUE(d.has_value());
    // Replies from before the toggle may still be queued with 0, hence several tries. A reply
    // without index 1 also reads as 0 here.
    sawPaused = pairs(*d)[1] == 1.0f;
  }
  EXPECT_TRUE(sawPaused);
  std::this_thread::sleep_for(100ms);  // 10 s of flight time if it were running
  // At 200 ms per sample, 10 s of flight would have moved the index by 50.
  EXPECT_EQ(replay->GetStats().sampleIndex, frozenAt);

  ASSERT_TRUE(client.SendTo(replay->Port(), kPauseToggle));
  ASSERT_TRUE(replay->WaitFor([](const xplanereplay::Stats& s) { return s.pauseToggles == 2; }, 5000ms));
  EXPECT_FALSE(replay->GetStats().paused);
  EXPECT_TRUE(replay->WaitFor([&](const xplanereplay::Stats& s) { return s.sampleIndex > frozenAt; }, 5000ms));

  // Other commands are taken but change nothing.
  ASSERT_TRUE(client.SendTo(replay->Port(), std::string("CMND\0sim/operation/quit\0", 24)));
  // The counter shows that the command was handled, so the check of paused below does not run
  // ahead of it.
  ASSERT_TRUE(replay->WaitFor([](const xplanereplay::Stats& s) { return s.otherCommands == 1; }, 5000ms));
  EXPECT_FALSE(replay->GetStats().paused);
}

TEST(XPlaneReplay, HoldStandsAtTheFirstSampleUnpausedUntilReleased) {
  xplanereplay::Options o;
  o.samples = flight(1000);  // 200 s of flight
  o.speed = 100;             // 2 s of real time
  o.hold = true;
  auto replay = startReplay(o);
  ASSERT_TRUE(replay);
  support::UDPPeer client;
  ASSERT_TRUE(client.SendTo(replay->Port(), request(20, 1, "sim/time/paused")));
  ASSERT_TRUE(client.SendTo(replay->Port(), request(20, 2, "sim/flightmodel/position/latitude")));
  // Once both requests are counted the subscriptions stand, and the sleep then gives a replay that
  // wrongly ran time to move on.
  ASSERT_TRUE(replay->WaitFor([](const xplanereplay::Stats& s) { return s.requests == 2; }, 5000ms));
  std::this_thread::sleep_for(300ms);  // 30 s of flight time if it were running
  for (int i = 0; i < 4; ++i) {
    auto d = client.Receive(2000ms);
    ASSERT_TRUE(d.has_value());
    auto got = pairs(*d);
    // A reply sent between the two requests carries only one index. Without the count checks,
    // operator[] would make up a 0 for the missing one.
    if (got.count(1)) { EXPECT_EQ(got[1], 0.0f) << "a held replay is not paused"; }
    if (got.count(2)) { EXPECT_FLOAT_EQ(got[2], 50.0f); }
  }
  EXPECT_TRUE(replay->GetStats().held);
  EXPECT_EQ(replay->GetStats().sampleIndex, 0u);

  replay->Release();
  EXPECT_FALSE(replay->GetStats().held);
  // The flight runs from its first sample, not from where the held time
  // would have taken it (sample 150).
  EXPECT_LT(replay->GetStats().sampleIndex, 100u);
  EXPECT_TRUE(replay->WaitFor([](const xplanereplay::Stats& s) { return s.sampleIndex > 0; }, 5000ms));
}

// With manual pacing Step sends at most one datagram per client and returns how many went out. The
// single subscription stays in place through every mode below, so each step shows just the effect
// of the mode.
TEST(XPlaneReplay, ManualStepsSilenceAndMalformedReplies) {
  xplanereplay::Options o;
  o.samples = flight(2);
  o.manualPacing = true;
  auto replay = startReplay(o);
  ASSERT_TRUE(replay);
  support::UDPPeer client;
  ASSERT_TRUE(client.SendTo(replay->Port(), request(5, 1, "sim/flightmodel/position/latitude")));
  ASSERT_TRUE(replay->WaitFor([](const xplanereplay::Stats& s) { return s.subscriptions == 1; }, 5000ms));
  EXPECT_TRUE(client.Quiet()) << "manual pacing sends only on Step";

  // Each step sends the current sample and moves on; the last one is held.
  for (float want : {50.0f, 50.001f, 50.001f}) {
    ASSERT_EQ(replay->Step(), 1u);
    auto d = client.Receive(2000ms);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(pairs(*d)[1], want);
  }

  replay->SetMode(xplanereplay::Mode::kSilent);
  // Nothing is sent in silent mode, so the count is 0 although the client is still subscribed.
  EXPECT_EQ(replay->Step(), 0u);
  EXPECT_TRUE(client.Quiet());

  replay->SetMode(xplanereplay::Mode::kMalformedHeader);
  replay->Step();
  // Each reply is taken before the mode changes again, so it cannot be mistaken for the next one.
  // A missing reply becomes an empty string and fails the comparison.
  EXPECT_EQ(client.Receive(2000ms).value_or("").substr(0, 5), "RREFX");
  replay->SetMode(xplanereplay::Mode::kMalformedLength);
  replay->Step();
  // The header, one whole pair and half of another: 17 bytes, which leaves a remainder of 4 after
  // the header.
  EXPECT_EQ(client.Receive(2000ms).value_or("").size(), 5u + 8 + 4);
  replay->SetMode(xplanereplay::Mode::kMalformedShort);
  replay->Step();
  // Shorter than the 5-byte header itself.
  EXPECT_EQ(client.Receive(2000ms).value_or("").size(), 4u);
}

TEST(XPlaneReplay, RefusesMalformedRequestsAndKeepsClientsApart) {
  xplanereplay::Options o;
  o.manualPacing = true;
  auto replay = startReplay(o);
  ASSERT_TRUE(replay);
  support::UDPPeer a, b;
  // One byte short of the 413 a request must have. This and "hello" are the two bad requests
  // expected below.
  ASSERT_TRUE(a.SendTo(replay->Port(), request(5, 1, "sim/time/paused").substr(0, 412)));
  ASSERT_TRUE(a.SendTo(replay->Port(), "hello"));
  ASSERT_TRUE(a.SendTo(replay->Port(), request(5, 1, "sim/time/paused")));
  ASSERT_TRUE(b.SendTo(replay->Port(), request(5, 2, "sim/time/paused")));
  ASSERT_TRUE(b.SendTo(replay->Port(), request(5, 3, "sim/time/paused")));
  // The bad requests were sent before the good ones, so they have been counted by the time the
  // third subscription shows.
  ASSERT_TRUE(replay->WaitFor([](const xplanereplay::Stats& s) { return s.subscriptions == 3; }, 5000ms));
  const xplanereplay::Stats stats = replay->GetStats();
  EXPECT_EQ(stats.badRequests, 2u);
  EXPECT_EQ(stats.subscribers, 2u);

  // Two datagrams for three subscriptions: each client gets one, holding only its own indexes.
  // That is one pair for a and two for b.
  EXPECT_EQ(replay->Step(), 2u);
  EXPECT_EQ(pairs(a.Receive(2000ms).value_or("")).size(), 1u);
  EXPECT_EQ(pairs(b.Receive(2000ms).value_or("")).size(), 2u);
}

// The options are reset between cases, so each refusal comes from one bad value alone: a header of
// 4 characters instead of 5, a speed of 0, and samples whose times run backwards.
TEST(XPlaneReplay, StartRefusesBadOptions) {
  xplanereplay::Options o;
  o.header = "RREF";
  EXPECT_FALSE(xplanereplay::Server::Start(o).has_value());
  o = {};
  o.speed = 0;
  EXPECT_FALSE(xplanereplay::Server::Start(o).has_value());
  o = {};
  o.samples = flight(2);
  std::swap(o.samples[0], o.samples[1]);
  EXPECT_FALSE(xplanereplay::Server::Start(o).has_value());
}

}  // namespace
