/*
 * Runs the bridge client against an in-process fake bridge and checks what it sends, what it
 * returns and which error kinds and texts callers get. A test publishes samples or overrides an
 * answer at the fake, calls Connect, Read, SetPaused or Probe, then inspects the result and the
 * requests the fake recorded. The bridge's sequence number ties the steps together: Publish raises
 * it, Connect takes it from the status, and Read asks for what comes after it. Connect needs a
 * published sample, so tests that read publish first. Link loss and delay come from a proxy placed
 * between client and fake.
 */
#include "remotesim/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "fakes/bridge/fake_bridge.h"
#include "support/drip_http_peer.h"
#include "support/slow_link_proxy.h"

namespace remotesim {
namespace {

using namespace std::chrono_literals;

// The timestamp follows from the latitude, at ten milliseconds per degree cut to a whole number,
// so samples compare unequal by both fields. 50.0 gives 500 ms after 09:30:00 and 50.1 gives 501
// ms, while 50.01 still gives 500 ms: samples less than a tenth of a degree apart may share a
// timestamp.
flight::Telemetry sample(double latitude) {
  flight::Telemetry t;
  t.Timestamp = base::Time::FromCivilUTC(2026, 6, 1, 9, 30, 0).Add(std::chrono::milliseconds(int(latitude * 10)));
  t.Latitude = latitude;
  t.Longitude = 8.5;
  t.AltitudeFeet = 364;
  t.OnGround = true;
  t.ParkingBrake = true;
  t.AircraftTitle = "Airbus A320neo";
  t.Simulator = "msfs";
  return t;
}

// Builds a canned answer for SetOverride. The type defaults to JSON, so plain-text bodies have to
// name theirs.
base::HttpResponse answer(int status, std::string body, std::string type = "application/json") {
  base::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(type);
  return r;
}

// The message goes into the JSON unescaped, so a caller must pass it already escaped: the C++
// literal " \\t " arrives as a JSON tab escape between two blanks. Kind and name are fixed to
// X-Plane, and the doubled braces are fmt's way of writing single ones.
std::string statusBody(int protocol, bool connected, const std::string& message, uint64_t sequence = 0) {
  return fmt::format(R"({{"protocol":{},"connected":{},"simulator":"X-Plane","simulator_kind":"xplane",)"
                     R"("sequence":{},"message":"{}"}})",
                     protocol, connected, sequence, message);
}

// The five seconds start at the call, so each request takes a fresh context instead of sharing
// what an earlier one left over.
base::Context soon() { return base::Context::WithTimeout(base::Context::Background(), 5s); }

// Each test gets its own fake bridge, so sequence numbers and recorded requests start anew and the
// tests can assert exact values.
class BridgeClient : public testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests use bridge_ without
  // checking it for null.
  void SetUp() override {
    auto started = fakes::FakeBridge::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    bridge_ = std::move(*started);
  }
  // An empty key stands for the bridge's real one, so a test that wants to send an empty or blank
  // key has to use NewConnector or Probe directly. The 150 ms wait keeps a poll that finds nothing
  // new short.
  std::unique_ptr<Connector> makeClient(std::string key = "") {
    Options o;
    o.telemetryWait = 150ms;
    return NewConnector(bridge_->URL(), key.empty() ? bridge_->Key() : key, o);
  }
  // A connected client: the bridge has a simulator and one sample.
  std::unique_ptr<Connector> connected() {
    // Connect refuses a bridge without a sample, so the publish comes first. Each call therefore
    // raises the bridge's sequence by one and adds one status request to its record, which tests
    // that count either must allow for.
    bridge_->Publish(sample(50.0), "xplane", "X-Plane");
    auto c = makeClient();
    auto st = c->Connect(soon());
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return c;
  }
  // An address where nothing listens any more.
  static std::string deadAddress() {
    // The fake lives until the function returns, so the address names a port that was really in
    // use a moment before. Should the fake not start, port 1 on the loopback address takes its
    // place.
    auto gone = fakes::FakeBridge::Start();
    return gone ? (*gone)->URL() : "http://127.0.0.1:1";
  }

  std::unique_ptr<fakes::FakeBridge> bridge_;
};

// Walks one client through three states: before Connect, after Connect, and after a Read whose
// status names no simulator.
TEST_F(BridgeClient, NameKindAndStatusFollowTheBridge) {
  auto c = makeClient();
  EXPECT_EQ(c->Name(), "Norvane ACARS Simulator Bridge");
  EXPECT_EQ(c->Kind(), "");
  EXPECT_EQ(c->Status(), Status{});

  bridge_->Publish(sample(50.0), "xplane", "X-Plane");
  ASSERT_TRUE(c->Connect(soon()).has_value());
  EXPECT_EQ(c->Name(), "Network • X-Plane");
  EXPECT_EQ(c->Kind(), "xplane");
  const Status s = c->Status();
  EXPECT_EQ(s.Protocol, 1);
  EXPECT_EQ(s.BridgeVersion, "0.1.0-beta.4.4");
  EXPECT_EQ(s.Hostname, "simpc");
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.Sequence, 1u);
  EXPECT_EQ(s.LastTelemetry, sample(50.0).Timestamp);

  // A later answer that names no simulator gives the bridge's own name back.
  bridge_->SetStatus(true, "auto", "  ", "Simulator connected");
  // The name here is a single blank, which must count as no name. Publishing also gives the bridge
  // something newer than the client's sequence, so the Read below is answered without waiting out
  // the poll.
  bridge_->Publish(sample(50.1), "auto", " ");
  ASSERT_TRUE(c->Read(soon()).has_value());
  EXPECT_EQ(c->Name(), "Norvane ACARS Simulator Bridge");
  EXPECT_EQ(c->Kind(), "auto");
}

// Makes one call of each kind, then reads the fake's record to compare the requests as they
// arrived.
TEST_F(BridgeClient, SendsTheKeyAndItsNameWithEveryRequest) {
  bridge_->Publish(sample(50.0));
  // Typed as a pilot would: no scheme, a trailing slash, blanks around the key.
  auto c = NewConnector(" 127.0.0.1:" + std::to_string(bridge_->Port()) + "/ ", "  " + bridge_->Key() + "\t");
  ASSERT_TRUE(c->Connect(soon()).has_value());
  // Published before the Read, so the poll finds sequence 2 already there and does not wait the
  // default 1800 ms.
  bridge_->Publish(sample(50.1));
  ASSERT_TRUE(c->Read(soon()).has_value());
  ASSERT_TRUE(c->SetPaused(soon(), true).has_value());

  const std::vector<fakes::RecordedRequest> requests = bridge_->Requests();
  // One request per call; a retry or an extra status request would show up here.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/status");
  EXPECT_EQ(requests[1].path, "/v1/telemetry");
  // The 1 is the sequence Connect took from the status answer, and 1800 is the wait of the default
  // Options.
  EXPECT_EQ(requests[1].rawQuery, "after=1&wait_ms=1800");
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].path, "/v1/control/pause");
  EXPECT_EQ(requests[2].body, R"({"paused":true})");
  EXPECT_EQ(requests[2].headers.Value("Content-Type"), "application/json");
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.Value("Authorization"), "Bearer " + bridge_->Key()) << r.path;
    // Counting the values catches a second User-Agent, such as a default of the HTTP library,
    // which Value alone might not reveal.
    EXPECT_EQ(r.headers.Values("User-Agent").size(), 1u);
    EXPECT_EQ(r.headers.Value("User-Agent"), "NorvaneACARS-NetworkConnector") << r.path;
  }
}

struct ConnectCase {
  // More than a label: the loop compares it to choose the key and the expected error kinds, so a
  // renamed row needs the same change there.
  std::string name;
  std::function<void(fakes::FakeBridge&)> arrange;
  std::string error;  // the whole text, or its beginning when it ends in "..."
};

// A trailing "..." asks for a prefix match, for texts whose end varies with the port, the
// transport or the JSON parser. "invalid JSON..." compares the first 12 characters; a bare "..."
// is too short for this and is compared literally.
void expectError(const base::Error& err, const std::string& want) {
  if (want.size() > 3 && want.ends_with("...")) {
    EXPECT_TRUE(err.Text().starts_with(want.substr(0, want.size() - 3))) << err.Text();
  } else {
    EXPECT_EQ(err.Text(), want);
  }
}

TEST_F(BridgeClient, ConnectFailures) {
  using B = fakes::FakeBridge;
  // Each row starts from the same reset bridge, so the order of rows does not matter. The first
  // row arranges nothing because its wrong key is chosen in the loop. The protocol row says
  // connected, so that its failure can come from the version alone.
  const std::vector<ConnectCase> cases = {
      {"wrong key", [](B&) {}, "simulator bridge pairing key was rejected"},
      {"refused client", [](B& b) { b.SetRefuseClients(true); },
       "simulator bridge only accepts private/local network clients"},
      {"other protocol",
       [](B& b) { b.SetOverride("/v1/status", answer(200, statusBody(2, true, "Simulator connected"))); },
       "bridge protocol 2 is not compatible with ACARS protocol 1"},
      {"waiting for a simulator",
       [](B& b) { b.SetStatus(false, "auto", "", "Waiting for MSFS 2020/2024 or X-Plane 11/12"); },
       "Waiting for MSFS 2020/2024 or X-Plane 11/12"},
      {"blank message",
       [](B& b) { b.SetOverride("/v1/status", answer(200, statusBody(1, false, " \\t "))); },
       "simulator is not connected to the bridge yet"},
      // Connected, says the bridge, but it has no sample to show for it.
      {"connected without a sample",
       [](B& b) { b.SetStatus(true, "xplane", "X-Plane", "Simulator connected"); },
       "the simulator on the bridge computer has sent no sample yet"},
      {"server error", [](B& b) { b.SetOverride("/v1/status", answer(500, "  boom \n", "text/plain")); },
       "simulator bridge HTTP 500: boom"},
      {"not JSON", [](B& b) { b.SetOverride("/v1/status", answer(200, "<html>")); }, "invalid JSON..."},
      {"wrong type", [](B& b) { b.SetOverride("/v1/status", answer(200, R"({"protocol":"1"})")); },
       R"(json: cannot read "protocol": want integer, got string)"},
  };
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous row arranged. Nothing is published in this test, so even this base
    // state cannot connect; it is the exact text that shows a row failed for its own reason and
    // not for the missing sample.
    bridge_->ClearOverrides();
    bridge_->SetRefuseClients(false);
    bridge_->SetStatus(true, "xplane", "X-Plane", "Simulator connected");
    c.arrange(*bridge_);
    auto client = makeClient(c.name == "wrong key" ? "WRONGKEY" : "");
    auto st = client->Connect(soon());
    ASSERT_FALSE(st.has_value());
    expectError(st.error(), c.error);
    // Comparing two booleans checks both directions: the kind must be present in its own rows and
    // absent in all the others.
    EXPECT_EQ(base::Is(st.error(), kPairingKeyRejected), c.name == "wrong key");
    EXPECT_EQ(base::Is(st.error(), kSimulatorNotSending),
              c.name == "waiting for a simulator" || c.name == "blank message" ||
                  c.name == "connected without a sample");
    // Each of these came from a bridge that answered.
    EXPECT_FALSE(base::Is(st.error(), kBridgeUnreachable));
  }

  // An error body goes into the text up to 2048 bytes, without cutting a
  // character in two.
  bridge_->ClearOverrides();
  // One single-byte character followed by 1500 two-byte ones makes 3001 bytes and puts the
  // 2048-byte limit inside a character. 1 + 2 * 1023 = 2047 bytes fit whole, and the next
  // character would need bytes 2048 and 2049, so 2047 are kept.
  std::string body = "x";
  for (int i = 0; i < 1500; ++i) body += "\xC3\xA9";
  bridge_->SetOverride("/v1/status", answer(500, body, "text/plain"));
  auto st = makeClient()->Connect(soon());
  ASSERT_FALSE(st.has_value());
  const std::string prefix = "simulator bridge HTTP 500: ";
  ASSERT_TRUE(st.error().Text().starts_with(prefix));
  EXPECT_EQ(st.error().Text().size(), prefix.size() + 2047);
  EXPECT_TRUE(base::ValidUTF8(st.error().Text()));
}

// Key and address are checked before a request goes out; the unreachable bridge at the end is the
// contrast, where the input is fine and the request itself fails.
TEST_F(BridgeClient, ConnectChecksItsInputFirst) {
  auto blankKey = NewConnector(bridge_->URL(), "   ");
  auto st = blankKey->Connect(soon());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "enter the simulator bridge pairing key");
  auto badAddress = NewConnector("ftp://127.0.0.1", bridge_->Key());
  st = badAddress->Connect(soon());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "simulator bridge address must use http or https");
  // Checked before the third client is made: neither the blank key nor the ftp address may have
  // led to a request.
  EXPECT_TRUE(bridge_->Requests().empty());

  auto unreachable = NewConnector(deadAddress(), "KEY");
  st = unreachable->Connect(soon());
  ASSERT_FALSE(st.has_value());
  expectError(st.error(), "network simulator bridge: GET http://127.0.0.1:...");
  EXPECT_TRUE(base::Is(st.error(), kBridgeUnreachable));
}

// Follows the sequence through two clients: 1 and 2 in the first block, 3 from connected(), 4 for
// sample 50.2, then 5 and 6 for the pair published together.
TEST_F(BridgeClient, ReadFollowsTheBridgeSequence) {
  // The first Read after Connect waits for what the bridge publishes after
  // the status request; the publish wakes the long poll.
  {
    bridge_->Publish(sample(50.0));
    Options o;
    o.telemetryWait = 2000ms;
    auto waiting = NewConnector(bridge_->URL(), bridge_->Key(), o);
    ASSERT_TRUE(waiting->Connect(soon()).has_value());
    // Taken before the Read starts, so the thread waits for one poll beyond this count, which can
    // only be the one made below.
    const size_t polls = bridge_->PollsWaited();
    // The jthread joins at the end of the block, so sample 50.1 is certain to be sequence 2 before
    // connected() publishes sequence 3.
    std::jthread publisher([this, polls] {
      // Once the read's poll waits at the bridge.
      EXPECT_TRUE(bridge_->AwaitPollsWaited(polls + 1));
      bridge_->Publish(sample(50.1));
    });
    auto first = waiting->Read(soon());
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    EXPECT_EQ(*first, sample(50.1));
    EXPECT_EQ(waiting->Status().Sequence, 2u);
  }

  auto c = connected();  // at sequence 3
  bridge_->Publish(sample(50.2));
  auto next = c->Read(soon());
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_EQ(*next, sample(50.2));
  EXPECT_EQ(c->Status().Sequence, 4u);

  // Nothing newer within the wait: the same sample again, same sequence.
  const auto start = std::chrono::steady_clock::now();
  auto again = c->Read(soon());
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // Proves that the bridge held the poll instead of answering at once. The 10 ms below the
  // configured 150 ms leave room for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
  EXPECT_EQ(*again, sample(50.2));
  EXPECT_EQ(c->Status().Sequence, 4u);

  // Samples published in between are not queued: the newest comes.
  bridge_->Publish(sample(50.3));
  bridge_->Publish(sample(50.4));
  auto newest = c->Read(soon());
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(*newest, sample(50.4));
  EXPECT_EQ(c->Status().Sequence, 6u);

  std::vector<std::string> queries;
  for (const auto& r : bridge_->Requests()) {
    if (r.path == "/v1/telemetry") queries.push_back(r.rawQuery);
  }
  // The repeated after=4 shows that an answer with nothing newer leaves the sequence where it was.
  // The last poll also asks after 4 and gets 6, skipping 5.
  EXPECT_EQ(queries, (std::vector<std::string>{"after=1&wait_ms=2000", "after=3&wait_ms=150",
                                               "after=4&wait_ms=150", "after=4&wait_ms=150"}));
}

struct ReadCase {
  std::string name;
  // Its status code also decides which error kind the loop expects: 401 for a rejected key, 503
  // for a silent simulator.
  base::HttpResponse answer;
  std::string error;
};

TEST_F(BridgeClient, ReadFailures) {
  // The last row carries sequence 9 and a changed status in a 200 answer. Since the client's state
  // must stay equal to the copy taken before, the protocol has to be checked before anything from
  // the answer is stored.
  const std::vector<ReadCase> cases = {
      {"key rejected", answer(401, "pairing key required", "text/plain"), "simulator bridge pairing key was rejected"},
      {"interrupted", answer(503, statusBody(1, false, "Simulator telemetry interrupted: i/o timeout ", 1)),
       "Simulator telemetry interrupted: i/o timeout "},
      {"no message", answer(503, statusBody(1, false, "", 0)), "simulator bridge has no telemetry yet"},
      {"unreadable 503", answer(503, "busy", "text/plain"), "simulator bridge has no telemetry yet"},
      {"other code", answer(418, "teapot", "text/plain"), "simulator bridge telemetry HTTP 418"},
      {"redirect", answer(302, ""), "simulator bridge telemetry HTTP 302"},
      {"not JSON", answer(200, "{"), "invalid JSON..."},
      {"protocol changed",
       answer(200, R"({"protocol":2,"sequence":9,"telemetry":{},"status":)" + statusBody(2, true, "", 9) + "}"),
       "simulator bridge protocol changed during flight"},
  };
  for (const ReadCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    bridge_->ClearOverrides();
    auto c = connected();
    // Each connected() publishes again, so the state to compare with differs from row to row and
    // is copied after connecting. The override follows for the same reason: Connect must still see
    // the real bridge.
    const Status before = c->Status();
    bridge_->SetOverride("/v1/telemetry", rc.answer);
    auto t = c->Read(soon());
    ASSERT_FALSE(t.has_value());
    expectError(t.error(), rc.error);
    // The core tells a refused key and a silent simulator by kind.
    EXPECT_EQ(base::Is(t.error(), kPairingKeyRejected), rc.answer.status == 401);
    EXPECT_EQ(base::Is(t.error(), kSimulatorNotSending), rc.answer.status == 503);
    EXPECT_FALSE(base::Is(t.error(), kBridgeUnreachable));
    // A failed read leaves the client's state alone.
    EXPECT_EQ(c->Status(), before);
  }

  // The bridge lost its simulator: it answers 503 with its state; a 200
  // answer whose state says disconnected is taken, its sample not.
  bridge_->ClearOverrides();
  auto c = connected();
  // Changes the fake's own state instead of overriding an answer, so the 503 and its message come
  // from the bridge's normal handling.
  bridge_->SetStatus(false, "msfs", "Microsoft Flight Simulator", "Simulator telemetry interrupted: gone");
  auto t = c->Read(soon());
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "Simulator telemetry interrupted: gone");
  EXPECT_TRUE(base::Is(t.error(), kSimulatorNotSending));
  bridge_->SetOverride("/v1/telemetry",
                       answer(200, R"({"protocol":1,"sequence":5,"telemetry":{"latitude":1},"status":)" +
                                       statusBody(1, false, "Simulator telemetry interrupted: gone", 5) + "}"));
  t = c->Read(soon());
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "simulator disconnected from network bridge");
  EXPECT_TRUE(base::Is(t.error(), kSimulatorNotSending));
  // Nine samples have been published by now, eight in the loop and one after it, yet the client
  // must take the 5 the answer gives. It follows the bridge's number even when that is lower than
  // its own.
  EXPECT_EQ(c->Status().Sequence, 5u);
  EXPECT_EQ(c->Sequence(), 5u);
  EXPECT_FALSE(c->Status().Connected);
  // The name depends on the simulator named in the status, not on whether that status says
  // connected.
  EXPECT_EQ(c->Name(), "Network • X-Plane");
}

// Covers a deadline and a cancellation while the poll waits. Both must still be found through the
// wrapping error, next to the unreachable kind.
TEST_F(BridgeClient, ReadEndsWithItsContext) {
  // Publishes the sample that the Connect of the second client needs.
  auto c = connected();
  Options o;  // the real 1.8 s wait; the context ends long before
  auto slow = NewConnector(bridge_->URL(), bridge_->Key(), o);
  ASSERT_TRUE(slow->Connect(soon()).has_value());
  const auto start = std::chrono::steady_clock::now();
  auto t = slow->Read(base::Context::WithTimeout(base::Context::Background(), 100ms));
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(base::Is(t.error(), base::kDeadlineExceeded)) << t.error().Text();
  EXPECT_TRUE(base::Is(t.error(), kBridgeUnreachable));
  expectError(t.error(), "network simulator telemetry: GET http://127.0.0.1:...");
  // Lower than the 1.8 s poll wait, so a Read that ignored its context and waited for the bridge
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  auto ctx = base::Context::WithCancel(base::Context::Background());
  // The Read before ended by the caller's deadline, which does not make the link suspect. The next
  // one is therefore a waiting poll again, and the bridge counts it.
  const size_t polls = bridge_->PollsWaited();
  // The context is captured by copy; cancelling the copy ends the Read that holds the original,
  // because copies share their state.
  std::jthread canceller([this, ctx, polls] {
    // Once the read's poll waits at the bridge.
    EXPECT_TRUE(bridge_->AwaitPollsWaited(polls + 1));
    ctx.Cancel();
  });
  t = slow->Read(ctx);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(base::Is(t.error(), base::kCanceled)) << t.error().Text();

  // Read without a Connect uses the address as given, normalised at the time of the call, so it
  // fails at the network and not for want of a connection.
  auto gone = NewConnector(deadAddress(), "KEY");
  t = gone->Read(soon());
  ASSERT_FALSE(t.has_value());
  expectError(t.error(), "network simulator telemetry: GET http://127.0.0.1:...");
  EXPECT_TRUE(base::Is(t.error(), kBridgeUnreachable));
}

// The wait_ms of every telemetry request the bridge got, in order.
std::vector<std::string> waits(const fakes::FakeBridge& bridge) {
  // Relies on wait_ms being the last parameter: "after=1&wait_ms=1800" gives "wait_ms=1800". A
  // query without it would make substr throw std::out_of_range.
  std::vector<std::string> out;
  for (const auto& r : bridge.Requests()) {
    if (r.path == "/v1/telemetry") out.push_back(r.rawQuery.substr(r.rawQuery.find("wait_ms=")));
  }
  return out;
}

// The calls run on the background context, so the client's own limits alone decide whether the
// slow answers arrive in time.
TEST_F(BridgeClient, ASlowLinkIsGivenItsMeasuredRoundTrip) {
  support::SlowLinkProxy link(static_cast<uint16_t>(bridge_->Port()), 400ms);
  ASSERT_TRUE(link.ok());
  bridge_->Publish(sample(50.0));
  Options o;  // the real 1.8 s wait
  auto c = NewConnector(link.URL(), bridge_->Key(), o);
  ASSERT_TRUE(c->Connect(base::Context::Background()).has_value());
  ASSERT_TRUE(c->RoundTrip().has_value());
  EXPECT_GE(*c->RoundTrip(), 800ms);
  // The lower bound is 1800 + 2 * 800 + 400 = 3800 ms, from the smallest round trip accepted
  // above. The upper bound is 1800 + 5000 = 6800 ms, because the allowance is capped at the
  // request limit.
  const auto limit = c->ReadTimeout();
  EXPECT_GE(limit, o.telemetryWait + 2 * 800ms + kReadAllowanceMargin);
  EXPECT_LE(limit, o.telemetryWait + o.requestTimeout);
  // Nothing new at the bridge: the poll waits its whole 1.8 s and the answer
  // needs the round trip on top, which a fixed 2.5 s would not have left.
  auto same = c->Read(base::Context::Background());
  ASSERT_TRUE(same.has_value()) << same.error().Text();
  EXPECT_EQ(*same, sample(50.0));
  // A single poll, so the sample came from a request that was given enough time and not from a
  // second attempt.
  EXPECT_EQ(waits(*bridge_), std::vector<std::string>{"wait_ms=1800"});
}

// Takes the link through working, lost and restored. The proxy's connection count shows when the
// client opens new connections, and the bridge's record shows which requests waited.
TEST_F(BridgeClient, AReadWithoutAnAnswerIsAskedAgainOnNewConnections) {
  support::SlowLinkProxy link(static_cast<uint16_t>(bridge_->Port()), 0ms);
  ASSERT_TRUE(link.ok());
  bridge_->Publish(sample(50.0));
  Options o;
  o.telemetryWait = 150ms;
  auto c = NewConnector(link.URL(), bridge_->Key(), o);
  ASSERT_TRUE(c->Connect(soon()).has_value());
  bridge_->Publish(sample(50.1));
  ASSERT_TRUE(c->Read(soon()).has_value());

  // With a round trip under 150 ms the allowance is at its floor of 700 ms, so the poll below
  // gives up after about 150 + 700 = 850 ms although its context has no limit.
  link.Cut();
  // The poll in the loss runs out of its own time: no answer.
  auto lost = c->Read(base::Context::Background());
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(base::Is(lost.error(), kBridgeUnreachable));
  EXPECT_TRUE(base::Is(lost.error(), base::kDeadlineExceeded)) << lost.error().Text();
  // Still lost: the next read asks at once, on new connections, one after
  // another.
  const size_t before = link.Accepted();
  ASSERT_FALSE(c->Read(base::Context::Background()).has_value());
  // Up to kSuspectRequests connections may be started, staggered in time. Two are enough to show
  // that one silent connection does not hold up the next.
  EXPECT_GE(link.Accepted(), before + 2);

  link.Restore();
  bridge_->Publish(sample(50.2));
  auto back = c->Read(base::Context::Background());
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, sample(50.2));
  EXPECT_GT(link.DeliveredOnNewConnections(), 0u);
  // Answered: the long polls resume on the connection that answered.
  const size_t connections = link.Accepted();
  bridge_->Publish(sample(50.3));
  ASSERT_TRUE(c->Read(soon()).has_value());
  EXPECT_EQ(link.Accepted(), connections);
  // A read the caller gave up on says nothing about the link.
  ASSERT_FALSE(c->Read(base::Context::WithTimeout(base::Context::Background(), 20ms)).has_value());
  // Had the 20 ms read above marked the link as suspect, the Read below would ask with wait_ms=0
  // and break the checks at the end of the test.
  bridge_->Publish(sample(50.4));
  ASSERT_TRUE(c->Read(soon()).has_value());

  // Only the reads after the loss asked without a wait (the bridge saw those
  // after the return); the polls before and after them waited.
  const std::vector<std::string> asked = waits(*bridge_);
  // The range before the first quick request holds a single poll, the one answered before the cut;
  // the poll sent into the loss never reached the bridge.
  const auto firstQuick = std::find(asked.begin(), asked.end(), "wait_ms=0");
  // Searching backwards finds the last quick request, and base() of that reverse iterator points
  // just past it, where the resumed polls begin.
  const auto lastQuick = std::find(asked.rbegin(), asked.rend(), "wait_ms=0");
  ASSERT_NE(firstQuick, asked.end());
  EXPECT_EQ(std::vector<std::string>(asked.begin(), firstQuick), std::vector<std::string>{"wait_ms=150"});
  for (auto it = lastQuick.base(); it != asked.end(); ++it) EXPECT_EQ(*it, "wait_ms=150");
  // The reads of 50.3 and 50.4 are certain to be there. The abandoned 20 ms read between them may
  // or may not have been recorded, hence a minimum and not an exact count.
  EXPECT_GE(asked.end() - lastQuick.base(), 2);
}

TEST_F(BridgeClient, ABridgeThatDripsItsAnswerIsNoUnreachableOne) {
  // It answers at once, then sends the body a byte at a time.
  support::DripHttpPeer drip(1 << 20, "{", 50ms);
  Options o;
  o.telemetryWait = 150ms;
  auto c = NewConnector(drip.URL(), "KEY", o);
  // No deadline from the caller, so the client's own limit has to end the endless answer. The peer
  // did answer, which is why the failure must not be of the unreachable kind.
  auto t = c->Read(base::Context::Background());
  ASSERT_FALSE(t.has_value());
  EXPECT_FALSE(base::Is(t.error(), kBridgeUnreachable)) << t.error().Text();
  EXPECT_TRUE(t.error().Text().starts_with("simulator bridge answer broke off: ")) << t.error().Text();
}

// Closing twice must succeed, and the same object must be usable again after another Connect.
TEST_F(BridgeClient, CloseEndsReadingUntilTheNextConnect) {
  auto c = connected();
  EXPECT_TRUE(c->Close().has_value());
  EXPECT_TRUE(c->Close().has_value());
  auto t = c->Read(soon());
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "simulator bridge connector closed");
  const size_t before = bridge_->Requests().size();
  // The one request is the status request of connected(); the refused Read sent nothing either.
  EXPECT_EQ(before, 1u) << "Close sends nothing";

  ASSERT_TRUE(c->Connect(soon()).has_value());
  bridge_->Publish(sample(51.0));
  t = c->Read(soon());
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(*t, sample(51.0));
}

TEST_F(BridgeClient, PauseControl) {
  auto c = makeClient();
  // Sent whatever the client's state: no Connect needed.
  ASSERT_TRUE(c->SetPaused(soon(), true).has_value());
  ASSERT_TRUE(c->SetPaused(soon(), false).has_value());
  EXPECT_EQ(bridge_->PauseWishes(), (std::vector<bool>{true, false}));

  struct Case {
    fakes::PauseOutcome outcome;
    // The bridge's own words for a failed command; rows whose outcome has a fixed text leave it
    // empty.
    std::string failure;
    std::string error;
  };
  const std::vector<Case> cases = {
      {fakes::PauseOutcome::kNoRoute, "",
       "simulator bridge is too old for Pause at Top of Descent; update the bridge to beta.35 or newer"},
      {fakes::PauseOutcome::kUnsupported, "",
       "simulator bridge pause HTTP 503: connected simulator does not support pause control"},
      {fakes::PauseOutcome::kFail, "send X-Plane pause command: connection refused",
       "simulator bridge pause HTTP 502: send X-Plane pause command: connection refused"},
  };
  for (const Case& pc : cases) {
    SCOPED_TRACE(pc.error);
    bridge_->SetPauseOutcome(pc.outcome, pc.failure);
    auto st = c->SetPaused(soon(), true);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), pc.error);
    EXPECT_FALSE(base::Is(st.error(), kBridgeUnreachable));
  }
  auto wrongKey = makeClient("WRONG");
  auto st = wrongKey->SetPaused(soon(), true);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), kPairingKeyRejected));
  EXPECT_EQ(st.error().Text(), "simulator bridge pairing key was rejected");

  auto gone = NewConnector(deadAddress(), "KEY");
  st = gone->SetPaused(soon(), true);
  ASSERT_FALSE(st.has_value());
  expectError(st.error(), "network simulator pause control: POST http://127.0.0.1:...");
  EXPECT_TRUE(base::Is(st.error(), kBridgeUnreachable));
  // Cancelled before the call, on the client whose bridge is running, so the context is the sole
  // reason for the failure.
  auto cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled.Cancel();
  st = c->SetPaused(cancelled, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled)) << st.error().Text();
}

// Checks each request path with a redirect to a second bridge, which must end up with no requests
// at all.
TEST_F(BridgeClient, FollowsNoRedirect) {
  // Another host that would gladly take the key.
  auto other = fakes::FakeBridge::Start();
  ASSERT_TRUE(other.has_value());
  (*other)->Publish(sample(1.0));
  // The Location header names the same path on the other bridge, so a client that followed it
  // would reach a working endpoint.
  auto redirect = [&](int code, const std::string& path) {
    base::HttpResponse r = answer(code, "moved", "text/plain");
    r.headers.Set("Location", (*other)->URL() + path);
    return r;
  };
  bridge_->SetOverride("/v1/status", redirect(302, "/v1/status"));
  auto st = makeClient()->Connect(soon());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "simulator bridge HTTP 302: moved");

  // connected() needs the real status answer, so the redirect on that path has to go before the
  // other two paths are tried.
  bridge_->ClearOverrides();
  auto c = connected();
  bridge_->SetOverride("/v1/telemetry", redirect(307, "/v1/telemetry"));
  auto t = c->Read(soon());
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "simulator bridge telemetry HTTP 307");
  bridge_->SetOverride("/v1/control/pause", redirect(308, "/v1/control/pause"));
  st = c->SetPaused(soon(), true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "simulator bridge pause HTTP 308: moved");

  EXPECT_TRUE((*other)->Requests().empty());
}

TEST_F(BridgeClient, CapsAnswersAtOneMebibyte) {
  // A status whose message pads the body to exactly the cap is read ...
  const std::string head = R"({"protocol":1,"connected":false,"message":")";
  const std::string tail = "\"}";
  // The padding is the cap less the JSON around it, so the body is exactly 1048576 bytes. The
  // status says not connected, which makes Connect return the whole message as its error and lets
  // the test see that none of it was lost.
  std::string body = head + std::string(kMaxAnswerBytes - head.size() - tail.size(), 'm') + tail;
  ASSERT_EQ(body.size(), kMaxAnswerBytes);
  bridge_->SetOverride("/v1/status", answer(200, body));
  auto st = makeClient()->Connect(soon());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().size(), kMaxAnswerBytes - head.size() - tail.size()) << "the message itself";

  // ... one byte more is not.
  body.insert(head.size(), "m");
  bridge_->SetOverride("/v1/status", answer(200, body));
  st = makeClient()->Connect(soon());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "simulator bridge answer is larger than 1048576 bytes");

  bridge_->ClearOverrides();
  auto c = connected();
  // The body is over the limit and also unfinished JSON. The expected text is about the size, so
  // the limit has to be noticed before the body is parsed.
  bridge_->SetOverride("/v1/telemetry", answer(200, R"({"protocol":1,"x":")" + std::string(kMaxAnswerBytes, 'x')));
  auto t = c->Read(soon());
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "simulator bridge answer is larger than 1048576 bytes");

  // An oversized error answer still gives its status, with the start of its body.
  bridge_->SetOverride("/v1/control/pause", answer(500, std::string(3 * kMaxAnswerBytes, 'e'), "text/plain"));
  st = c->SetPaused(soon(), true);
  ASSERT_FALSE(st.has_value());
  // Of the 3 MiB sent, the text keeps the first 2048 bytes; unlike a 200 answer, an error answer
  // is not rejected for its size.
  EXPECT_EQ(st.error().Text(), "simulator bridge pause HTTP 500: " + std::string(kMaxErrorBodyBytes, 'e'));
}

TEST_F(BridgeClient, NoErrorTextHoldsThePairingKey) {
  const std::string key = bridge_->Key();
  struct Case {
    std::string name;
    std::string path;
    base::HttpResponse answer;
    // False for the rows with JSON errors, whose texts need not quote the input, so no placeholder
    // is demanded there; the key must be absent all the same.
    bool echoed = true;  // the plain error text would repeat the key
  };
  // Bridges (or whatever answers in their place) that repeat the key.
  const std::vector<Case> cases = {
      {"status error body", "/v1/status", answer(500, "bad key " + key + " and " + key, "text/plain")},
      {"status message", "/v1/status", answer(200, statusBody(1, false, "key " + key + " not ready"))},
      {"status JSON error", "/v1/status", answer(200, key), false},
      {"status type error", "/v1/status", answer(200, R"({"protocol":")" + key + "\"}"), false},
      {"telemetry 503 message", "/v1/telemetry", answer(503, statusBody(1, false, key, 1))},
      {"telemetry JSON error", "/v1/telemetry", answer(200, "{\"" + key), false},
      {"pause failure", "/v1/control/pause", answer(502, "refused " + key, "text/plain")},
  };
  for (const Case& kc : cases) {
    SCOPED_TRACE(kc.name);
    bridge_->ClearOverrides();
    auto c = connected();
    bridge_->SetOverride(kc.path, kc.answer);
    std::optional<base::Error> err;
    // The status rows need a new client, because c had to connect before the override was set.
    if (kc.path == "/v1/status") {
      auto st = makeClient()->Connect(soon());
      if (!st) err = st.error();
    } else if (kc.path == "/v1/telemetry") {
      auto t = c->Read(soon());
      if (!t) err = t.error();
    } else {
      auto st = c->SetPaused(soon(), true);
      if (!st) err = st.error();
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text().find(key), std::string::npos) << err->Text();
    if (kc.echoed) {
      // The placeholder proves that the key was replaced in the text, and that the row really
      // exercised the cleaning.
      EXPECT_NE(err->Text().find("[pairing key]"), std::string::npos) << err->Text();
    }
    // A wrapped error keeps its own text, so cleaning the outermost one would not be enough; the
    // loop follows the chain of causes to its end.
    for (const base::Error* e = &*err; e != nullptr; e = e->Cause()) {
      EXPECT_EQ(e->Text().find(key), std::string::npos) << "a cause holds the key: " << e->Text();
    }
  }

  // The address itself may carry it, typed by mistake into the user part.
  const std::string dead = deadAddress();
  auto c = NewConnector("http://" + key + ":" + key + "@" + dead.substr(7), key);
  auto st = c->Connect(soon());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().find(key), std::string::npos) << st.error().Text();
  auto slow = NewConnector("http://" + key + "@" + bridge_->URL().substr(7), key);
  bridge_->ClearOverrides();
  bridge_->Publish(sample(2.0));
  ASSERT_TRUE(slow->Connect(soon()).has_value());
  // Nothing is published after Connect, so the poll waits its default 1.8 s and the 50 ms deadline
  // produces a transport error that may quote the address.
  auto t = slow->Read(base::Context::WithTimeout(base::Context::Background(), 50ms));
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(base::Is(t.error(), base::kDeadlineExceeded)) << "the identity survives the cleaning";
  EXPECT_EQ(t.error().Text().find(key), std::string::npos) << t.error().Text();
}

// Covers success, a refused key and a bad address, which differ in whether a latency is reported.
TEST_F(BridgeClient, ProbeTimesOneStatusRequest) {
  bridge_->Publish(sample(50.0), "xplane", "X-Plane");
  ProbeResult p = Probe(soon(), bridge_->URL() + "/", bridge_->Key());
  ASSERT_FALSE(p.error.has_value()) << p.error->Text();
  EXPECT_EQ(p.status.Simulator, "X-Plane");
  EXPECT_EQ(p.status.Sequence, 1u);
  EXPECT_GT(p.latency, 0ns);
  EXPECT_LT(p.latency, 5s);

  // An empty key goes out as an empty Bearer value, and the bridge says no.
  p = Probe(soon(), bridge_->URL(), "");
  ASSERT_TRUE(p.error.has_value());
  EXPECT_TRUE(base::Is(*p.error, kPairingKeyRejected));
  EXPECT_EQ(p.error->Text(), "simulator bridge pairing key was rejected");
  EXPECT_EQ(p.status, Status{});
  // A refusal is still an answer, so its time is reported although the status stays zero.
  EXPECT_GT(p.latency, 0ns);
  EXPECT_TRUE(bridge_->Requests().back().headers.Value("Authorization").starts_with("Bearer"));

  p = Probe(soon(), "  ", bridge_->Key());
  ASSERT_TRUE(p.error.has_value());
  EXPECT_EQ(p.error->Text(), "enter the simulator PC address");
  EXPECT_EQ(p.latency, 0ns);
  // Two from the probes above; the blank address failed before a request was sent, which is also
  // why its latency is zero.
  EXPECT_EQ(bridge_->Requests().size(), 2u);
}

// One thread reads while the other asks for name and status, to show that each copy belongs to a
// single answer.
TEST_F(BridgeClient, StatusMayBeAskedWhileReading) {
  auto c = connected();
  std::atomic<bool> done{false};
  // Declared after c and done, which it captures by reference, so it is joined before either is
  // destroyed.
  std::jthread reader([&] {
    for (int i = 0; i < 20; ++i) {
      // Even turns publish X-Plane and odd ones MSFS, so the state changes with every Read.
      // Publishing first also lets each Read return without waiting.
      bridge_->Publish(sample(50.0 + i * 0.01), i % 2 ? "msfs" : "xplane", i % 2 ? "Microsoft Flight Simulator" : "X-Plane");
      // EXPECT and not ASSERT: a fatal check would return from the lambda before done is set, and
      // the loop below would not end.
      EXPECT_TRUE(c->Read(soon()).has_value());
    }
    done = true;
  });
  while (!done) {
    const std::string name = c->Name();
    EXPECT_TRUE(name == "Network • X-Plane" || name == "Network • Microsoft Flight Simulator") << name;
    const Status s = c->Status();
    // Kind and name change together, so a status copied halfway through an update would show one
    // simulator's kind with the other's name.
    EXPECT_EQ(s.SimulatorKind == "xplane", s.Simulator == "X-Plane");
  }
}

}  // namespace
}  // namespace remotesim
