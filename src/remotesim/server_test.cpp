/*
 * Exercises the simulator bridge at three depths: its parsing and access rules as plain functions,
 * its request handler called directly, and a whole server reached over loopback sockets. A shared
 * script stands behind the fake simulator sources: tests set what is detected and queue reads, the
 * server's loop consumes them on its own thread, and the outcome is observed through status
 * requests, console lines and the script's counters. The loop runs concurrently with the test, so
 * steps wait for an observable effect before going on. Contexts are cancelled before their threads
 * are joined, since the loop otherwise keeps running.
 */
#include "remotesim/server.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/http_client.h"
#include "base/http_test_util.h"
#include "base/json.h"
#include "base/text.h"
#include "remotesim/client.h"
#include "support/fake_clock.h"
#include "support/scoped_time_zone.h"

namespace remotesim {
namespace {

using namespace std::chrono_literals;

// Has the form of a generated key, 32 characters from A-Z and 2-7. The request helper sends it
// unless a test passes another key or an empty one.
constexpr std::string_view kKey = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

TEST(BridgeServerRules, IsPrivateIPAndTheGate) {
  struct Case {
    std::string_view remote;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true},
      {"127.255.0.9:1", true},
      {"[::1]:5", true},
      {"::1", true},
      {"10.1.2.3:80", true},
      {"172.16.0.1:80", true},
      {"172.31.255.255:80", true},
      {"172.15.255.255:80", false},
      {"172.32.0.0:80", false},
      {"192.168.0.20:80", true},
      {"169.254.3.4:80", true},
      {"[fe80::1]:80", true},
      {"[fe80::1%eth0]:80", false},  // a zone does not parse as an address
      {"fe80::1%eth0", false},
      {"[fd00::7]:80", true},
      {"[fc00::1]:80", true},
      {"[fe00::1]:80", false},
      {"[::ffff:192.168.1.1]:80", true},
      {"[::ffff:8.8.8.8]:80", false},
      {"100.64.0.1:80", false},
      {"100.127.255.255:80", false},
      {"8.8.8.8:53", false},
      {"[2001:db8::1]:80", false},
      {"garbage", false},
      {"", false},
      {"192.168.1.1", true},  // no port: the whole text is the host
  };
  for (const auto& c : cases) EXPECT_EQ(detail::allowRemote(c.remote), c.allowed) << c.remote;
  // An address that did not parse counts as not private, so unreadable input is refused and not
  // let through.
  EXPECT_FALSE(IsPrivateIP(std::nullopt));
}

// The table fixes the order of two steps: "Bearer " is taken off only at the very start of the
// header, then the rest is trimmed. "Bearer  k " leaves " k " and matches, while "  Bearer   k  "
// does not begin with the prefix, so the whole trimmed text is compared with the key and fails.
TEST(BridgeServerRules, Authorization) {
  struct Case {
    std::string_view header;
    bool ok;
  };
  const Case cases[] = {
      {"Bearer k", true},   {"k", true},          {"  Bearer   k  ", false},  // the prefix is exact
      {"Bearer  k ", true}, {"bearer k", false},  {"BEARER k", false},
      {"", false},          {"Bearer ", false},   {"Bearer kk", false},
      {"Bearer x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::authorized(c.header, "k"), c.ok) << "[" << c.header << "]";
  // An empty expected key matches nothing, not even an equally empty header. Plain string equality
  // would admit everybody to a bridge without a key.
  EXPECT_FALSE(detail::authorized("", ""));
  EXPECT_FALSE(detail::authorized("Bearer ", ""));
}

TEST(BridgeServerRules, QueryReaders) {
  // The sequence reader saturates: one past the 64-bit maximum still gives UINT64_MAX, not a
  // wrapped small number that would make old samples look new. Signs, spaces and trailing
  // characters make the text invalid, which reads as 0.
  const std::pair<std::optional<std::string_view>, uint64_t> afters[] = {
      {std::nullopt, 0},
      {"", 0},
      {"17", 17},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", UINT64_MAX},
      {"99999999999999999999999", UINT64_MAX},
      {"+5", 0},
      {"-5", 0},
      {"5x", 0},
      {" 5", 0},
  };
  for (const auto& [in, want] : afters) EXPECT_EQ(detail::afterFromQuery(in), want) << in.value_or("(none)");

  // Waits follow other rules than sequences. A plus sign is accepted, values are held between 0
  // and the given maximum (10000 becomes 2200, -5 becomes 0), and a number too large for 64 bits
  // counts as invalid and gives 0, not the maximum.
  const std::pair<std::optional<std::string_view>, int64_t> waits[] = {
      {std::nullopt, 0},
      {"", 0},
      {"1800", 1800},
      {"+1800", 1800},
      {"2200", 2200},
      {"10000", 2200},
      {"-5", 0},
      {"0", 0},
      {"12ms", 0},
      {"1.5", 0},
      {"--5", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& [in, want] : waits) {
    EXPECT_EQ(detail::waitFromQuery(in, 2200ms).count(), want) << in.value_or("(none)");
  }
}

TEST(BridgeServerRules, PairingKeysAre32Base32Characters) {
  auto a = GeneratePairingKey();
  auto b = GeneratePairingKey();
  // A fatal check, because both results are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Base32 digits stop at 2-7, so 0, 1, 8 and 9 in a key would be caught here.
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

// A simulator source whose outcomes the test hands in.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  // Atomic and outside mu, since the detect callback counts before it takes the lock, and a test
  // may read the count without locking.
  std::atomic<int> detections{0};
  sim::Kind detected = "auto";                          // guarded by mu
  std::optional<std::string> connectError;              // guarded by mu
  std::deque<base::Result<flight::Telemetry>> reads;    // guarded by mu
  std::optional<std::string> pauseError;                // guarded by mu
  std::vector<bool> pauses;                             // guarded by mu
  std::vector<std::string> made;                        // kinds of the sources made; guarded by mu
  int connects = 0;                                     // guarded by mu
  int closes = 0;                                       // guarded by mu
  int open = 0;                                         // connected and not closed; guarded by mu
  bool holdConnects = false;                            // Connect waits while set; guarded by mu

  void detect(sim::Kind kind) {
    std::lock_guard lock(mu);
    detected = std::move(kind);
  }
  // Outcomes are taken first in, first out by whichever source is reading. They may be queued
  // before a source exists and survive a reconnect, so a test need not wait for Read to begin.
  void push(base::Result<flight::Telemetry> r) {
    std::lock_guard lock(mu);
    reads.push_back(std::move(r));
    cv.notify_all();
  }
  // Runs f under mu and returns a copy of its result. The mutex is not recursive, so f must touch
  // the fields directly and not call detect, push or with.
  template <typename F>
  auto with(F f) {
    std::lock_guard lock(mu);
    return f();
  }
};

// Stands in for a simulator that can also be paused. Sources made for one script share its queue
// and counters, so the counts cover a whole run of reconnects, while connected_ belongs to the
// single source.
class FakeSource final : public sim::Connector, public sim::Pauser {
 public:
  explicit FakeSource(Script& s) : s_(s) {}
  base::Status Connect(const base::Context& ctx) override {
    // The wait below gives up the lock while it sleeps, so a test can still change the script. It
    // wakes every 2 ms because cancelling the context does not notify this condition variable.
    std::unique_lock lock(s_.mu);
    while (s_.holdConnects && !ctx.Done()) s_.cv.wait_for(lock, 2ms);
    // Counted once the hold is over and before the outcome is known, so refused attempts count
    // too. connectError is likewise read after the hold, which lets a test replace the error while
    // a Connect is held.
    ++s_.connects;
    if (s_.connectError) return base::Fail(*s_.connectError);
    ++s_.open;
    connected_ = true;
    return base::Ok();
  }
  base::Result<flight::Telemetry> Read(const base::Context& ctx) override {
    std::unique_lock lock(s_.mu);
    // The context is consulted only while the queue is empty. An outcome already queued is
    // delivered even if the context has ended in the meantime.
    while (s_.reads.empty()) {
      if (auto err = ctx.Err()) return base::Fail(*err);
      s_.cv.wait_for(lock, 2ms);
    }
    auto r = std::move(s_.reads.front());
    s_.reads.pop_front();
    return r;
  }
  base::Status SetPaused(const base::Context&, bool paused) override {
    std::lock_guard lock(s_.mu);
    // Recorded before the error is considered, so a pause that fails still appears in the list.
    s_.pauses.push_back(paused);
    if (s_.pauseError) return base::Fail(*s_.pauseError);
    return base::Ok();
  }
  base::Status Close() override {
    std::lock_guard lock(s_.mu);
    ++s_.closes;
    // A source whose Connect failed was not added to open, so it must not be taken off. Clearing
    // connected_ also keeps a second Close from subtracting twice; closes counts both calls.
    if (connected_) --s_.open;
    connected_ = false;
    return base::Ok();
  }
  std::string Name() const override { return "fake"; }

 private:
  Script& s_;
  bool connected_ = false;
};

// The callbacks keep a reference to script, so the script has to outlive the server and its loop.
// The 1 ms pauses let the loop go through many failed rounds within a test that runs in real time.
ServerOptions fakeOptions(Script& script, const base::Clock* clock = nullptr) {
  ServerOptions o;
  o.detect = [&script](std::string_view) {
    ++script.detections;
    return script.with([&] { return script.detected; });
  };
  o.sourceFactory = [&script](const sim::Kind& kind) -> std::unique_ptr<sim::Connector> {
    // The kind is noted before the source is handed over, so a test that sees it in made knows
    // that the loop is at or before that source's Connect.
    script.with([&] { script.made.push_back(kind); });
    return std::make_unique<FakeSource>(script);
  };
  o.clock = clock;
  o.timings.noSimulatorWait = 1ms;
  o.timings.connectFailedWait = 1ms;
  o.timings.readFailedWait = 1ms;
  return o;
}

// The default peer is a private address with the right key, so a test varies only what it is
// about. An empty key leaves the Authorization header out, which is a different case from sending
// an empty one.
base::HttpRequest request(std::string method, std::string path, std::string remote = "192.168.1.20",
                          std::string_view key = kKey) {
  base::HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.remoteAddress = std::move(remote);
  r.remotePort = 50123;
  if (!key.empty()) r.headers.Set("Authorization", "Bearer " + std::string(key));
  return r;
}

base::json::Value body(const base::HttpResponse& r) { return base::json::Value::parse(r.body); }

std::string contentType(const base::HttpResponse& r) {
  // A handler may set the type as a header or in the response's own field; the header wins when
  // both are there.
  return r.headers.Has("Content-Type") ? r.headers.Value("Content-Type") : r.contentType;
}

// The text is given without the final newline that plain answers end with.
void expectPlain(const base::HttpResponse& r, int status, std::string_view text) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, std::string(text) + "\n");
  EXPECT_EQ(contentType(r), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.Value("X-Content-Type-Options"), "nosniff");
}

// Waits (in real time, bounded generously) until the status holds.
Status waitForStatus(const base::HttpHandler& h, const std::function<bool(const Status&)>& want) {
  // Sampling every millisecond can miss a status that is soon replaced, so the predicate should
  // describe a state that lasts until the test acts again.
  Status s;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    s = *base::json::Decode<Status>(h(request("GET", "/v1/status")).body);
    if (want(s)) return s;
    std::this_thread::sleep_for(1ms);
  }
  // Does not end the test: the last status seen is returned and the caller's own checks then show
  // how it differs.
  ADD_FAILURE() << "status never came: " << base::json::Encode(s);
  return s;
}

// The console's lines as the server tells them.
struct ConsoleLines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;  // guarded by mu
  std::vector<base::Time> times;   // guarded by mu
  // Read by the sink without mu, so it has to be set before the server starts.
  bool simulatorOnly = false;      // the test's own status requests are no news

  std::function<void(const base::Time&, const std::string&)> sink() {
    return [this](const base::Time& when, const std::string& line) {
      if (simulatorOnly && line.starts_with("Tracker connected from ")) return;
      std::lock_guard lock(mu);
      lines.push_back(line);
      times.push_back(when);
      cv.notify_all();
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
  // Waits (in real time, bounded generously) for n lines in all.
  std::vector<std::string> await(size_t n) {
    // n counts all lines since the start, not new ones, and the returned list can already be
    // longer than n.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return lines.size() >= n; })) << fmt::format("{}", lines.size());
    return lines;
  }
};

// The checks apply in a fixed order: network address first, then key, then method. The loop is not
// started here, so every answer comes from the server's initial state.
TEST(BridgeServerHandler, GateKeyAndRouting) {
  Script script;
  // POSIX zone strings count west as positive, so "CET-1" is one hour ahead of UTC. The clock's
  // 10:00:00.25 UTC therefore appears on the page as 11:00:00+01:00, with the fraction dropped.
  support::ScopedTimeZone zone("CET-1");
  support::FakeClock clock(base::Time::FromCivilUTC(2026, 7, 4, 10, 0, 0, 250'000'000));
  // The surrounding spaces are trimmed when the server takes the key; requests with the bare key
  // would get 401 otherwise.
  auto server = NewServer(std::string("  ") + std::string(kKey) + " ", "1.2.3", "simpc", "auto",
                          fakeOptions(script, &clock));
  base::HttpHandler h = server->Handler();

  for (std::string remote : {"100.64.0.1", "8.8.8.8", "2001:db8::1"}) {
    // The list includes "/", which local clients may read without a key: an outside address does
    // not get even that page.
    for (std::string path : {"/", "/v1/status", "/v1/telemetry", "/v1/control/pause", "/other"}) {
      expectPlain(h(request("GET", path, remote)), 403,
                  "Norvane ACARS Simulator Bridge accepts private/local network clients only");
    }
  }
  // IPv4 peers of a dual-stack listener arrive mapped.
  EXPECT_EQ(h(request("GET", "/v1/status", "::ffff:10.0.0.5")).status, 200);

  // Unknown paths and "/v1/status/" need the key as well. Only "/" itself is open, so a wrong path
  // does not show a stranger the page.
  for (std::string path : {"/v1/status", "/v1/telemetry", "/v1/control/pause", "/v1/status/", "/nothing"}) {
    base::HttpResponse r = h(request("GET", path, "10.0.0.2", ""));
    expectPlain(r, 401, "pairing key required");
    EXPECT_EQ(r.headers.Value("WWW-Authenticate"), "Bearer realm=\"Norvane ACARS Simulator Bridge\"");
    EXPECT_EQ(h(request("GET", path, "10.0.0.2", "wrong")).status, 401);
  }

  // The page names the addresses that brought the key (10.0.0.5 so far; a
  // page read without it is no tracker) and the last refusal.
  const auto page = [](std::string_view trackers) {
    return fmt::format(
        "Norvane ACARS Simulator Bridge 1.2.3\nProtocol: 1\nHost: simpc\nSimulator: \nSimulator connected: false\n"
        "Last sample: none yet\nTrackers served in the last minute: {}\n"
        "Last refusal: 2026-07-04T11:00:00+01:00 Pairing key refused from 10.0.0.2\n\n"
        "Configure the Norvane ACARS network PC with this simulator PC's private LAN address and the pairing key "
        "shown in the bridge window.\n",
        trackers);
  };
  for (auto [r, trackers] : std::vector<std::pair<base::HttpResponse, std::string>>{
           {h(request("GET", "/", "127.0.0.1", "")), "10.0.0.5"},
           {h(request("POST", "/", "::1", "")), "10.0.0.5"},
           {h(request("GET", "/v1/status/")), "10.0.0.5, 192.168.1.20"},
           {h(request("DELETE", "/v2/anything")), "10.0.0.5, 192.168.1.20"}}) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, page(trackers));
    EXPECT_EQ(contentType(r), "text/plain; charset=utf-8");
  }
  // A minute later none of them is counted any more.
  clock.Advance(std::chrono::minutes(1));
  // Exactly 60 seconds is already outside the window. The last refusal has no such limit and is
  // still on the page.
  EXPECT_EQ(h(request("GET", "/", "127.0.0.1", "")).body, page("none"));
  // A crowd is counted, not listed.
  for (int i = 1; i <= 10; ++i) (void)h(request("GET", "/v1/status", fmt::format("10.1.0.{}", i)));
  EXPECT_NE(h(request("GET", "/", "127.0.0.1", "")).body.find("Trackers served in the last minute: 10.1.0.1, "
                                                                "10.1.0.10, 10.1.0.2, 10.1.0.3, 10.1.0.4, 10.1.0.5, "
                                                                "10.1.0.6, 10.1.0.7 and 2 more\n"),
            std::string::npos);

  // Methods are compared with case, so "get" is refused, and HEAD is not treated as a GET. Each
  // request has the right key, which keeps the 401 from coming first.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"HEAD", "/v1/status"}, {"POST", "/v1/status"}, {"HEAD", "/v1/telemetry"},
           {"PUT", "/v1/telemetry"}, {"GET", "/v1/control/pause"}, {"get", "/v1/status"}}) {
    expectPlain(h(request(method, path)), 405, "method not allowed");
  }

  // The initial status, before the loop said anything.
  base::HttpResponse status = h(request("GET", "/v1/status"));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(contentType(status), "application/json");
  EXPECT_EQ(status.headers.Value("Cache-Control"), "no-store");
  ASSERT_TRUE(base::EndsWith(status.body, "}\n"));
  // Before a first sample the time is the zero time and the sequence 0. A poll with after=0
  // therefore has nothing newer to fetch.
  EXPECT_EQ(body(status), base::json::Value::parse(
                              R"({"protocol":1,"bridge_version":"1.2.3","hostname":"simpc","connected":false,)"
                              R"("simulator":"","simulator_kind":"","sequence":0,)"
                              R"("last_telemetry":"0001-01-01T00:00:00Z","message":"Waiting for MSFS or X-Plane"})"));
  base::HttpResponse telemetry = h(request("GET", "/v1/telemetry"));
  // Without a sample there is no telemetry to send, so the answer is an error status whose JSON
  // message says what the bridge is waiting for.
  EXPECT_EQ(telemetry.status, 503);
  EXPECT_EQ(body(telemetry)["message"], "Waiting for MSFS or X-Plane");
}

TEST(BridgeServerHandler, PauseOutcomes) {
  Script script;
  auto server = NewServer(kKey, "v", "h", "auto", fakeOptions(script));
  base::HttpHandler h = server->Handler();
  auto pause = [&](std::string body, bool truncated = false) {
    base::HttpRequest r = request("POST", "/v1/control/pause");
    r.body = std::move(body);
    r.bodyTruncated = truncated;
    return h(r);
  };
  // No simulator is connected yet, and still these give 400 and not 503: the body is judged before
  // the source is looked for. Only a JSON boolean will do; 1, null and "yes" are not converted.
  for (std::string bad : {"", "{}", "null", "[]", "true", R"({"paused":"yes"})", R"({"paused":null})",
                          R"({"paused":1})", R"({"paused":tru)"}) {
    expectPlain(pause(bad), 400, "invalid pause request");
  }
  // The text here would parse. The truncated flag alone refuses it, as a cut body cannot be relied
  // on to be the whole request.
  expectPlain(pause(R"({"paused":true})", /*truncated=*/true), 400, "invalid pause request");
  expectPlain(pause(R"({"paused":true})"), 503, "connected simulator does not support pause control");

  // With a connected source.
  script.detect("xplane");
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::jthread loop([&] { server->SimLoopForTesting(ctx); });
  // The kind appears in the status once the source has opened, so pause control is available from
  // here although no sample has arrived.
  waitForStatus(h, [](const Status& s) { return s.SimulatorKind == "xplane"; });

  // Unknown members are ignored. The source's Read is waiting at this moment; it gives up the
  // script's lock while it sleeps, so SetPaused can get in from this thread.
  base::HttpResponse ok = pause(R"({"paused":true,"other":[1,2]})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(body(ok), base::json::Value::parse(R"({"ok":true,"paused":true})"));
  EXPECT_EQ(contentType(ok), "application/json");
  EXPECT_EQ(body(pause(R"({"paused":false})")), base::json::Value::parse(R"({"ok":true,"paused":false})"));
  // A source that tries and fails gives 502 with its own error text, apart from the 503 for having
  // no source to ask.
  script.with([&] { script.pauseError = "send X-Plane pause command: refused"; });
  expectPlain(pause(R"({"paused":true})"), 502, "send X-Plane pause command: refused");
  // Exactly three requests reached the source: the refused bodies and the earlier 503 did not.
  EXPECT_EQ(script.with([&] { return script.pauses; }), (std::vector<bool>{true, false, true}));

  // Once the loop ends it lets go of the source: no pause control.
  ctx.Cancel();
  // Joined before the last request, so the loop has certainly let go of the source by then.
  loop.join();
  expectPlain(pause(R"({"paused":true})"), 503, "connected simulator does not support pause control");
}

flight::Telemetry serverSample(double latitude) {
  flight::Telemetry t;
  // Lies before the fake clock's July date, so a status shows whether it took the sample's own
  // time or the clock's. The latitude serves to tell samples apart.
  t.Timestamp = base::Time::FromCivilUTC(2026, 6, 1, 9, 30, 0);
  t.Latitude = latitude;
  t.Simulator = "xplane";
  return t;
}

TEST(BridgeServerLoop, EveryStatusRow) {
  Script script;
  support::FakeClock clock(base::Time::FromCivilUTC(2026, 7, 4, 10, 0, 0));
  auto server = NewServer(kKey, "v9", "simpc", "auto", fakeOptions(script, &clock));
  base::HttpHandler h = server->Handler();
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::jthread loop([&] { server->SimLoopForTesting(ctx); });

  // The initial status has an empty kind, so "auto" proves that the loop has published one. It
  // stands for no simulator found.
  Status s = waitForStatus(h, [](const Status& s) { return s.SimulatorKind == "auto"; });
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.Simulator, "");
  EXPECT_EQ(s.Message, "Waiting for MSFS 2020/2024 or X-Plane 11/12");
  EXPECT_EQ(s.BridgeVersion, "v9");
  EXPECT_EQ(s.Hostname, "simpc");
  EXPECT_EQ(body(h(request("GET", "/v1/telemetry")))["message"], "Waiting for MSFS 2020/2024 or X-Plane 11/12");

  // Set before the simulator is detected. In the other order the loop could connect the MSFS
  // source before the error was there.
  script.with([&] { script.connectError = "SimConnect_Open failed"; });
  script.detect("msfs");
  s = waitForStatus(h, [](const Status& s) { return s.SimulatorKind == "msfs"; });
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.Simulator, "Microsoft Flight Simulator");
  EXPECT_EQ(s.Message, "Detected simulator but connection is not ready: SimConnect_Open failed");
  // A failed source is closed and dropped; the next pass makes a new one.
  EXPECT_TRUE(script.with([&] { return script.closes >= 1 && script.open == 0; }));

  // The switch to X-Plane is made with connects held: the loop may be between
  // detecting MSFS and connecting it, and a cleared error would then let the
  // MSFS source connect. The error goes only once an X-Plane source is made.
  script.with([&] { script.holdConnects = true; });
  script.detect("xplane");
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until &&
       !script.with([&] { return !script.made.empty() && script.made.back() == "xplane"; });) {
    std::this_thread::sleep_for(1ms);
  }
  // Error and hold change under one lock. A Connect released between the two could still read the
  // old error and fail.
  script.with([&] {
    script.connectError.reset();
    script.holdConnects = false;
    script.cv.notify_all();
  });
  // A source that opened is not yet a connected simulator: that takes a
  // sample.
  s = waitForStatus(h, [](const Status& s) { return s.SimulatorKind == "xplane"; });
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.Simulator, "X-Plane");
  EXPECT_EQ(s.Message, "Simulator detected but sending no telemetry yet");
  EXPECT_EQ(s.Sequence, 0u);
  EXPECT_EQ(body(h(request("GET", "/v1/telemetry")))["message"], "Simulator detected but sending no telemetry yet");

  // A sample without time or simulator: stamped now, named after the kind.
  flight::Telemetry bare;
  bare.Latitude = 64.1;
  script.push(bare);
  // The clock has not moved since the start, so the time stamped on the bare sample can be
  // compared exactly below.
  s = waitForStatus(h, [](const Status& s) { return s.Sequence == 1; });
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.Message, "Simulator connected");
  EXPECT_EQ(s.LastTelemetry, clock.Now());
  base::HttpResponse r = h(request("GET", "/v1/telemetry"));
  ASSERT_EQ(r.status, 200);
  auto envelope = base::json::Decode<TelemetryEnvelope>(r.body);
  ASSERT_TRUE(envelope) << envelope.error().Text();
  EXPECT_EQ(envelope->Protocol, 1);
  EXPECT_EQ(envelope->Sequence, 1u);
  // The missing name is filled with the kind "xplane", not with the display name "X-Plane" that
  // the status uses.
  EXPECT_EQ(envelope->Telemetry.Simulator, "xplane");
  EXPECT_EQ(envelope->Telemetry.Latitude, 64.1);
  // Nothing was queued since s was read, so the status inside the envelope must equal it in full.
  EXPECT_EQ(envelope->Status, s);

  script.push(serverSample(64.2));
  s = waitForStatus(h, [](const Status& s) { return s.Sequence == 2; });
  // A sample that brings its own time keeps it; the clock only fills a gap.
  EXPECT_EQ(s.LastTelemetry, serverSample(0).Timestamp);

  // A failed read keeps the sequence and time of the last sample.
  script.with([&] { script.holdConnects = true; });
  // Connects were held first, so the loop cannot get past its next Connect and the interrupted
  // status stands still while it is examined.
  script.push(base::Fail("i/o timeout"));
  s = waitForStatus(h, [](const Status& s) { return !s.Connected; });
  EXPECT_EQ(s.Message, "Simulator telemetry interrupted: i/o timeout");
  EXPECT_EQ(s.SimulatorKind, "xplane");
  EXPECT_EQ(s.Simulator, "X-Plane");
  EXPECT_EQ(s.Sequence, 2u);
  EXPECT_EQ(s.LastTelemetry, serverSample(0).Timestamp);
  // Then it connects anew; it says connected again with the next sample.
  script.with([&] {
    script.holdConnects = false;
    script.cv.notify_all();
  });
  // May be queued before the new source has opened; it waits in the script until that source
  // reads.
  script.push(serverSample(64.3));
  s = waitForStatus(h, [](const Status& s) { return s.Sequence == 3; });
  EXPECT_TRUE(s.Connected);

  ctx.Cancel();
  loop.join();
  // Across all the reconnects and failures above, each source that opened was closed.
  EXPECT_EQ(script.with([&] { return script.open; }), 0);
}

TEST(BridgeServerLoop, KindChangeAndTheEndCloseTheSource) {
  Script script;
  script.detect("xplane");
  auto server = NewServer(kKey, "v", "h", "auto", fakeOptions(script));
  base::HttpHandler h = server->Handler();
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::jthread loop([&] { server->SimLoopForTesting(ctx); });

  script.push(serverSample(1));
  waitForStatus(h, [](const Status& s) { return s.Sequence == 1; });
  // Must come before the next sample. That sample ends the Read under way, and the pass that
  // follows has to find the new kind already; otherwise the loop would go back to waiting on the
  // X-Plane source.
  script.detect("msfs");
  script.push(serverSample(2));  // read by the X-Plane source, whose Read is under way
  waitForStatus(h, [](const Status& s) { return s.SimulatorKind == "msfs"; });
  script.push(serverSample(3));
  // Asks for both, because the kind changes as soon as the new source opens and the connection is
  // reported only with its first sample.
  Status s = waitForStatus(h, [](const Status& s) { return s.SimulatorKind == "msfs" && s.Connected; });
  EXPECT_EQ(s.Simulator, "Microsoft Flight Simulator");
  // One source per kind: samples 1 and 2 came through the same X-Plane source, which was not made
  // anew between reads.
  EXPECT_EQ(script.with([&] { return script.made; }), (std::vector<std::string>{"xplane", "msfs"}));
  EXPECT_EQ(script.with([&] { return script.open; }), 1);  // the old one was closed

  // The loop's end closes the source even while a Read waits.
  ctx.Cancel();
  // The waiting Read looks at its context every 2 ms, so the cancelled loop comes out of it
  // without another sample being queued.
  loop.join();
  EXPECT_EQ(script.with([&] { return script.open; }), 0);
}

TEST(BridgeServerLoop, ASimulatorThatSendsNothingKeepsOneStatus) {
  Script script;
  script.detect("xplane");
  ServerOptions o = fakeOptions(script);
  auto server = NewServer(kKey, "v", "h", "auto", o);
  base::HttpHandler h = server->Handler();
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::jthread loop([&] { server->SimLoopForTesting(ctx); });
  Status s = waitForStatus(h, [](const Status& s) { return s.SimulatorKind == "xplane"; });

  // A poll taken now is woken by the next change of status.
  base::HttpRequest r = request("GET", "/v1/telemetry");
  // The sequence is still 0, so after=0 asks for something that is not there and the poll has to
  // wait. Called directly, the handler does not block: it returns a deferred answer whose wake
  // fires when there is news.
  r.query = {{"after", "0"}, {"wait_ms", "2000"}};
  const base::HttpResponse poll = h(r);
  ASSERT_TRUE(poll.deferred);
  // Round after round the source opens and its read fails.
  const int before = script.with([&] { return script.connects; });
  // Each failure makes the loop close the source and connect again, so five of them bring the
  // count to at least before + 5, for example from 1 to 6.
  for (int i = 0; i < 5; ++i) script.push(base::Fail("read udp 127.0.0.1:49001: i/o timeout"));
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until && script.with([&] { return script.connects; }) < before + 5;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(script.with([&] { return script.connects; }), before + 5);
  // Reconnecting shows the same status as before. If each round published a new one, waiting polls
  // would be woken again and again for nothing.
  EXPECT_FALSE(poll.deferred->wake.Done()) << "the status changed";
  EXPECT_EQ(*base::json::Decode<Status>(h(request("GET", "/v1/status")).body), s);
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.Message, "Simulator detected but sending no telemetry yet");

  // The first sample is the news.
  script.push(serverSample(5));
  EXPECT_TRUE(poll.deferred->wake.WaitFor(10s));
  s = waitForStatus(h, [](const Status& s) { return s.Sequence == 1; });
  EXPECT_TRUE(s.Connected);
  // The thread is joined when loop goes out of scope, which would not end without this.
  ctx.Cancel();
}

TEST(BridgeServerConsole, OneLinePerChangeOfTheSimulator) {
  Script script;
  ConsoleLines console;
  console.simulatorOnly = true;
  ServerOptions o = fakeOptions(script);
  o.console = console.sink();
  auto server = NewServer(kKey, "v", "h", "auto", o);
  base::HttpHandler h = server->Handler();
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::jthread loop([&] { server->SimLoopForTesting(ctx); });
  const auto connects = [&] { return script.with([&] { return script.connects; }); };
  // Connects are counted because these rounds leave no other trace: neither the status nor the
  // console changes. A lambda of its own is needed as the fatal check returns void.
  const auto awaitConnects = [&](int n) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until && connects() < n;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(connects(), n);
  };

  // This first status, with no simulator found, prints nothing: the first line expected below is
  // the detection of X-Plane.
  waitForStatus(h, [](const Status& s) { return s.SimulatorKind == "auto"; });
  script.detect("xplane");
  // Reads that fail before any sample: the one line stays.
  script.push(base::Fail("i/o timeout"));
  script.push(base::Fail("i/o timeout"));
  // The first source and one after each of the two failures make three connects, so both failures
  // have been dealt with when the lines are compared.
  awaitConnects(3);
  EXPECT_EQ(console.all(), (std::vector<std::string>{"X-Plane detected; waiting for its first sample"}));
  script.push(serverSample(1));
  console.await(2);
  // Sample 2 follows sample 1 without a break and adds no line; the third line comes from the
  // failure after it.
  script.push(serverSample(2));
  script.push(base::Fail("i/o timeout"));
  console.await(3);
  script.push(base::Fail("i/o timeout"));  // still lost: no line
  // The count grows only when a source is opened again, so waiting for one more lets the loop go
  // round before sample 3 ends the outage.
  const int lost = connects();
  awaitConnects(lost + 1);
  script.push(serverSample(3));
  console.await(4);
  // Detection changes before the sample is queued, so the pass after this read is sure to find the
  // simulator gone.
  script.detect("auto");
  script.push(serverSample(4));  // the read under way takes it; the next pass finds no simulator
  std::vector<std::string> lines = console.await(5);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "X-Plane detected; waiting for its first sample",
                       "X-Plane found: samples arriving",
                       "X-Plane lost: i/o timeout",
                       "X-Plane is sending again",
                       "X-Plane lost: it no longer runs",
                   }));
  ctx.Cancel();
}

TEST(BridgeServerConsole, TrackersAndRefusedKeysOncePerAddressAMinute) {
  Script script;
  ConsoleLines console;
  support::FakeClock clock(base::Time::FromCivilUTC(2026, 7, 4, 10, 0, 0));
  ServerOptions o = fakeOptions(script, &clock);
  o.console = console.sink();
  auto server = NewServer(kKey, "v", "h", "auto", o);
  base::HttpHandler h = server->Handler();

  // advance is applied before the request, and said holds just the lines that this request should
  // add. key is the raw header text, except that the right key gets its "Bearer " prefix; empty
  // means no header.
  struct Step {
    std::chrono::seconds advance;
    std::string remote;
    std::string key;
    std::vector<std::string> said;
  };
  // Two different clocks run here. A refusal speaks again 60 s after its last printed line: .21 is
  // refused aloud at 1 s, quietly at 59 s and aloud at 61 s. A tracker is measured from its last
  // request: .20 asks at 0, 1, 30 and 61 s and has one line, then is away 61 s and gets another at
  // 122 s. Mapped and plain forms of .21 share one entry.
  const std::vector<Step> steps = {
      {0s, "192.168.1.20", std::string(kKey), {"Tracker connected from 192.168.1.20"}},
      {1s, "192.168.1.20", std::string(kKey), {}},
      {0s, "::ffff:192.168.1.21", "Bearer old-key", {"Pairing key refused from 192.168.1.21"}},
      {0s, "192.168.1.21", "", {}},
      {0s, "fd00::7", "x", {"Pairing key refused from fd00::7"}},
      {0s, "8.8.8.8", std::string(kKey),
       {"Client refused from 8.8.8.8: only private/local network clients are accepted"}},
      {0s, "8.8.8.8", "", {}},
      {29s, "192.168.1.20", std::string(kKey), {}},
      {29s, "192.168.1.21", "y", {}},
      {2s, "192.168.1.21", "z", {"Pairing key refused from 192.168.1.21"}},
      // The tracker polls on: no line, until it has been away for a minute.
      {0s, "192.168.1.20", std::string(kKey), {}},
      {61s, "192.168.1.20", std::string(kKey), {"Tracker connected from 192.168.1.20"}},
  };
  std::vector<std::string> want;
  for (const Step& step : steps) {
    clock.Advance(step.advance);
    // The helper is given no key, so that the header can be set below exactly as the step has it.
    base::HttpRequest r = request("GET", "/v1/status", step.remote, "");
    if (step.key == kKey) {
      r.headers.Set("Authorization", "Bearer " + step.key);
    } else if (!step.key.empty()) {
      r.headers.Set("Authorization", step.key);
    }
    (void)h(r);
    want.insert(want.end(), step.said.begin(), step.said.end());
    // Compares all lines so far, so an unexpected extra line fails at the step that caused it.
    EXPECT_EQ(console.all(), want) << step.remote << " after " << step.advance.count() << " s";
  }
  std::lock_guard lock(console.mu);
  EXPECT_EQ(console.times.back(), clock.Now());
  // The console must not print the pairing key, not even in lines about refused ones.
  for (const std::string& line : console.lines) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

// The server on a loopback listener, through Run.
class BridgeServerRun : public testing::Test {
 protected:
  // Returns once the server is listening. Port 0 lets the system choose a free port, so the real
  // address is known only from the callback, which hands it over through the promise.
  void start(ServerOptions options, std::string listen = "127.0.0.1:0") {
    std::promise<std::string> address;
    options.listeningForTesting = [&address](const std::string& a) { address.set_value(a); };
    // Counts polls that have really begun to wait. Tests use it in place of a sleep when something
    // has to happen during a wait.
    options.pollWaitsForTesting = [this] {
      std::lock_guard lock(pollMu_);
      ++pollsWaited_;
      pollWaited_.notify_all();
    };
    server_ = NewServer(kKey, "v", "h", "auto", std::move(options));
    ctx_ = base::Context::WithCancel(base::Context::Background());
    // Run blocks until its context ends, so it gets a thread of its own, and its result is
    // collected in TearDown.
    run_ = std::async(std::launch::async, [this, listen] { return server_->Run(ctx_, listen); });
    auto f = address.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    address_ = f.get();
  }
  void TearDown() override {
    // A test that did not get as far as launching Run has nothing to stop.
    if (run_.valid()) {
      // Has to come before get(), which waits for Run to return. A stop by cancellation is
      // reported as an error of the cancelled kind, not as success.
      ctx_.Cancel();
      base::Status st = run_.get();
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), base::kCanceled));
    }
  }
  struct Timed {
    int status = 0;
    base::json::Value body;
    std::string text;
    std::chrono::milliseconds took{0};
  };
  // An empty host means the address the server reported. The right key is sent along, and the 20 s
  // limit keeps a poll that is not answered from hanging the test.
  Timed get(std::string target, std::string host = "", std::string method = "GET", std::string body = "") {
    base::HttpClient client;
    base::HttpClientRequest r;
    r.method = method;
    r.body = std::move(body);
    r.url = "http://" + (host.empty() ? address_ : host) + target;
    r.headers.Set("Authorization", "Bearer " + std::string(kKey));
    auto start = std::chrono::steady_clock::now();
    auto got = client.Do(base::Context::WithTimeout(base::Context::Background(), 20s), r);
    Timed t;
    t.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!got) {
      // Leaves the status at 0, so loops that wait for 200 can try again while the failure stays
      // on record.
      ADD_FAILURE() << got.error().Text();
      return t;
    }
    t.status = got->status;
    t.text = got->body;
    // Other answers leave body null; their content is in text.
    if (base::StartsWith(got->headers.Value("Content-Type"), "application/json")) {
      t.body = base::json::Value::parse(got->body);
    }
    return t;
  }

  // A telemetry poll that waits up to 60 s for news; its answer's status.
  std::future<int> longPoll() {
    // The client's limit of 120 s is well above the 60 s asked for, so it does not end the poll
    // first. A failed exchange gives 0, which no HTTP answer has.
    return std::async(std::launch::async, [this] {
      base::HttpClient client;
      base::HttpClientRequest r{.method = "GET", .url = "http://" + address_ + "/v1/telemetry?after=0&wait_ms=60000"};
      r.headers.Set("Authorization", "Bearer " + std::string(kKey));
      auto got = client.Do(base::Context::WithTimeout(base::Context::Background(), 120s), r);
      return got ? got->status : 0;
    });
  }
  // Polls that began to wait so far.
  int pollsWaited() {
    std::lock_guard lock(pollMu_);
    return pollsWaited_;
  }
  // Waits (in real time, bounded) until n polls in all began to wait.
  bool awaitPollsWaited(int n) {
    std::unique_lock lock(pollMu_);
    return pollWaited_.wait_for(lock, 30s, [&] { return pollsWaited_ >= n; });
  }

  // Members are destroyed in reverse order: the future goes first and waits for Run to return,
  // then the server, and only after it the mutex, condition variable and script that its callbacks
  // use.
  Script script_;  // outlives the server's loop
  std::atomic<bool> release_{false};
  std::mutex pollMu_;  // outlive the server too, which reports to them
  std::condition_variable pollWaited_;
  int pollsWaited_ = 0;  // guarded by pollMu_
  std::unique_ptr<Server> server_;
  base::Context ctx_ = base::Context::Background();
  std::future<base::Status> run_;
  std::string address_;
};

// Detection that waits until the test lets it, so that the initial status
// shows first, and reads that never give up while a test waits: a failed
// read is a status change, which would end a poll early.
ServerOptions heldOptions(Script& script, std::atomic<bool>& release) {
  // Starts from the usual fakes and replaces detection, so detections is not counted with these
  // options. Both arguments are kept by reference.
  ServerOptions o = fakeOptions(script);
  o.detect = [&](std::string_view) {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    return script.with([&] { return script.detected; });
  };
  o.timings.readTimeout = 10min;
  return o;
}

TEST_F(BridgeServerRun, LongPolls) {
  ServerOptions o = heldOptions(script_, release_);
  // Raised above the 15 s that polls below ask for, so those waits are not cut short.
  o.timings.maxTelemetryWait = 30s;
  start(o);

  // With no sample, sequence 0 is not newer than after=0. Detection is held and no status changes,
  // so the poll runs its 200 ms and then reports the initial message.
  Timed t = get("/v1/telemetry?after=0&wait_ms=200");
  EXPECT_EQ(t.status, 503);
  EXPECT_EQ(t.body["message"], "Waiting for MSFS or X-Plane");
  release_ = true;
  // Until the first detection's status shows.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // A poll may begin before the released loop has published its status or after it, so the first
  // answer can still carry the old message.
  do {
    t = get("/v1/telemetry?after=0&wait_ms=200");
    EXPECT_EQ(t.status, 503);
  } while (t.body["message"] != "Waiting for MSFS 2020/2024 or X-Plane 11/12" &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(t.body["message"], "Waiting for MSFS 2020/2024 or X-Plane 11/12");

  script_.detect("xplane");
  script_.push(serverSample(1));
  // The change to X-Plane is itself news and can end a poll with 503 before the sample is read, so
  // one request is not enough.
  for (int i = 0; i < 200 && t.status != 200; ++i) t = get("/v1/telemetry?after=0&wait_ms=1000");
  ASSERT_EQ(t.status, 200);
  EXPECT_EQ(t.body["sequence"], 1);

  // No news: the same sample after the whole wait.
  t = get("/v1/telemetry?after=1&wait_ms=300");
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.body["sequence"], 1);
  // A lower bound proves that the poll really waited, as an immediate answer would look the same
  // otherwise.
  EXPECT_GE(t.took, 300ms);

  // A sample published during the wait answers at once.
  const int waited = pollsWaited();
  // The sample is held back until the poll has begun to wait. Pushed earlier, it could be there
  // before the request, and the test would pass without any wake-up.
  std::jthread later([&] {
    EXPECT_TRUE(awaitPollsWaited(waited + 1));
    script_.push(serverSample(2));
  });
  t = get("/v1/telemetry?after=1&wait_ms=15000");
  // The sample came while the poll waited; it answered with it, well before
  // the end of its wait.
  EXPECT_EQ(t.body["sequence"], 2);
  EXPECT_EQ(t.body["telemetry"]["latitude"], 2);
  // Well under the 15 s asked for yet generous for a slow machine, so it separates being woken
  // from running out.
  EXPECT_LT(t.took, 10s);

  // A sequence behind the bridge's, no wait, or a negative one: at once
  // (a poll that waited would take its 15 s or the longest wait).
  for (std::string q : {"after=1&wait_ms=15000", "after=2&wait_ms=0", "after=2&wait_ms=-50", "after=2"}) {
    t = get("/v1/telemetry?" + q);
    EXPECT_EQ(t.body["sequence"], 2) << q;
    EXPECT_LT(t.took, 10s) << q;
  }
}

TEST_F(BridgeServerRun, ALongPollWaitsNoLongerThanTheLongestWait) {
  ServerOptions o = heldOptions(script_, release_);
  // Polls below ask for 60000 ms and are held to this. The checks therefore expect at least 300 ms
  // and far less than a minute.
  o.timings.maxTelemetryWait = 300ms;
  release_ = true;
  start(o);
  script_.detect("xplane");
  script_.push(serverSample(1));
  Timed t;
  for (int i = 0; i < 200 && t.status != 200; ++i) t = get("/v1/telemetry?after=0&wait_ms=1000");
  ASSERT_EQ(t.status, 200);

  // Asked for a minute (the client gives up after 20 s): the longest wait.
  t = get("/v1/telemetry?after=1&wait_ms=60000");
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.body["sequence"], 1);
  EXPECT_GE(t.took, 300ms);
  EXPECT_LT(t.took, 15s);
}

TEST_F(BridgeServerRun, ListensOnEveryInterfaceForAnEmptyHost) {
  start(fakeOptions(script_), ":0");
  // Searches from the end because an IPv6 address has colons of its own: "[::]:5000" must give
  // "5000".
  const std::string port = address_.substr(address_.rfind(':') + 1);
  // The same port has to answer over both IPv4 and IPv6, so the listener serves both families.
  EXPECT_EQ(get("/v1/status", "127.0.0.1:" + port).status, 200);
  EXPECT_EQ(get("/v1/status", "[::1]:" + port).status, 200);
}

// The LAN reaches the server before the key is checked: heads are held to
// what the tracker sends, and an HTTP/1.1 request names its Host.
TEST_F(BridgeServerRun, HeadsAreHeldToTheTrackersRequests) {
  start(fakeOptions(script_));
  const int port = std::stoi(address_.substr(address_.rfind(':') + 1));
  // All three requests carry the right key, so a 400 is due to the head and not to access.
  // "Connection: close" has the server end the connection after its answer.
  const std::string key = "Authorization: Bearer " + std::string(kKey) + "\r\nConnection: close\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* answer;
  };
  // The fill alone is 16 << 10 = 16384 bytes, so with the request line and the other headers the
  // head is certain to exceed 16 KiB.
  const Case cases[] = {
      {"with Host", "GET /v1/status HTTP/1.1\r\nHost: x\r\n" + key + "\r\n", "HTTP/1.1 200 OK\r\n"},
      {"without Host", "GET /v1/status HTTP/1.1\r\n" + key + "\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"a head beyond 16 KiB", "GET /v1/status HTTP/1.1\r\nHost: x\r\n" + key + "X-Fill: " + std::string(16 << 10, 'f') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    const std::string answer = base::testing::RawConnection(port).Exchange(c.request, 10s);
    EXPECT_TRUE(base::StartsWith(answer, c.answer)) << c.name << ": " << answer;
  }
}

TEST_F(BridgeServerRun, OnTheWire) {
  start(fakeOptions(script_));
  EXPECT_EQ(get("/v1/status", "", "HEAD").status, 405);
  // A body over the limit is refused in the protocol's own words.
  Timed big = get("/v1/control/pause", "", "POST", R"({"paused":true,"pad":")" + std::string(5000, 'x') + "\"}");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.text, "invalid pause request\n");
  // A short body gets through to the handler and fails for another reason, that no simulator is
  // connected.
  Timed small = get("/v1/control/pause", "", "POST", R"({"paused":true})");
  EXPECT_EQ(small.status, 503);
  EXPECT_EQ(small.text, "connected simulator does not support pause control\n");
}

TEST_F(BridgeServerRun, LongPollsBeyondTheWorkersLeaveRoomForOthers) {
  // The loop waits until the test lets it, so no status change ends a poll.
  ServerOptions o = heldOptions(script_, release_);
  o.timings.maxTelemetryWait = 60s;
  // Zero lifts the limit per address. With it in force the polls would be refused and not held.
  o.maxConnectionsPerPeer = 0;  // every poll comes from this one peer
  start(o);

  // More polls than a thread-per-connection server would have threads.
  constexpr int kPolls = 48;
  std::vector<std::future<int>> polls;
  for (int i = 0; i < kPolls; ++i) {
    polls.push_back(longPoll());
  }
  // Without this the status request could overtake the polls and prove nothing about a server that
  // is full of them.
  ASSERT_TRUE(awaitPollsWaited(kPolls));
  Timed status = get("/v1/status");
  EXPECT_EQ(status.status, 200);
  Timed root = get("/");
  EXPECT_EQ(root.status, 200);
  int finished = 0;
  // A zero wait only looks whether the result is there. Had the status been served by waiting for
  // a free worker, a poll would be finished by now.
  for (auto& p : polls) finished += p.wait_for(0s) == std::future_status::ready ? 1 : 0;
  EXPECT_EQ(finished, 0) << "the status came only after polls ended";

  release_ = true;  // the loop's first status wakes every poll
  for (auto& p : polls) {
    ASSERT_EQ(p.wait_for(30s), std::future_status::ready);
    // Woken by a change of status with no sample yet, so the answer is 503, long before the 60 s
    // are over.
    EXPECT_EQ(p.get(), 503);
  }
}

TEST_F(BridgeServerRun, StrangersAreRefusedBeforeTheirBody) {
  start(fakeOptions(script_));
  const int port = std::stoi(address_.substr(address_.rfind(':') + 1));
  // The declared body never comes; the refusal does not wait for it.
  base::testing::RawConnection raw(port);
  // Announces 4000 bytes and sends none, and brings no key. A server that read the body first
  // would sit waiting for it.
  raw.Send("POST /v1/control/pause HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n");
  bool closed = false;
  std::string answer = raw.ReadUntilClosed(10s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(base::StartsWith(answer, "HTTP/1.1 401 Unauthorized\r\n")) << answer;
  EXPECT_NE(answer.find("pairing key required\n"), std::string::npos) << answer;
}

TEST_F(BridgeServerRun, HeldConnectionsFromTheTrackersComputerLeaveItRoom) {
  ServerOptions o = fakeOptions(script_);
  // After the three samples the source has nothing to read. The long limit keeps that Read
  // waiting, so a failure does not disturb the connection being tested.
  o.timings.readTimeout = 60s;
  script_.detect("xplane");
  start(o);
  for (int i = 1; i <= 3; ++i) script_.push(serverSample(i));
  const int port = std::stoi(address_.substr(address_.rfind(':') + 1));
  // Another program on the tracker's computer holds all the connections
  // that one address may have, each kept alive after a page.
  std::vector<std::unique_ptr<base::testing::RawConnection>> held;
  // The requests do not ask for the connection to close, so it stays open. start() took a copy of
  // the options, so the limit can still be read from o.
  for (size_t i = 0; i < o.maxConnectionsPerPeer; ++i) {
    held.push_back(std::make_unique<base::testing::RawConnection>(port));
    held.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reads to the last words of the page, so each connection is idle before the next is opened
    // and the first is the one idle longest.
    ASSERT_NE(held.back()->ReadUntil("bridge window.\n", 10s).find("bridge window.\n"), std::string::npos);
  }
  auto client = NewConnector(address_, kKey);
  base::Status connected = base::Fail("not tried");
  // The loop may not have read a sample yet, and the bridge then answers that the simulator is not
  // sending. That error is worth another try; a different one ends the test.
  for (int i = 0; i < 200 && !connected; ++i) {
    connected = client->Connect(base::Context::WithTimeout(base::Context::Background(), 10s));
    // Only a bridge that answered may ask to be asked again.
    if (!connected) {
      ASSERT_TRUE(base::Is(connected.error(), kSimulatorNotSending)) << connected.error().Text();
    }
  }
  ASSERT_TRUE(connected) << connected.error().Text();
  auto sample = client->Read(base::Context::WithTimeout(base::Context::Background(), 10s));
  ASSERT_TRUE(sample) << sample.error().Text();
  // The connection idle longest made room.
  bool closed = false;
  // Making room closes an idle connection that is already open, rather than turning the new one
  // away.
  held.front()->ReadUntilClosed(10s, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(BridgeServerRun, ACrowdOfBusyConnectionsIsToldWhy) {
  ServerOptions o = fakeOptions(script_);
  ConsoleLines console;
  o.console = console.sink();
  // No status change ends a poll while the test runs.
  o.detect = [&](std::string_view) {
    while (!release_.load()) std::this_thread::sleep_for(1ms);
    return script_.with([&] { return script_.detected; });
  };
  o.timings.maxTelemetryWait = 60s;
  // The sentence and the console line below quote this number, so they change with it.
  o.maxConnectionsPerPeer = 4;
  start(o);
  std::vector<std::future<int>> polls;
  for (size_t i = 0; i < o.maxConnectionsPerPeer; ++i) {
    polls.push_back(longPoll());
  }
  // All four have to be waiting first: a busy connection cannot be dropped to make room, while an
  // idle one could.
  ASSERT_TRUE(awaitPollsWaited(static_cast<int>(o.maxConnectionsPerPeer)));

  const std::string sentence =
      "The simulator bridge has 4 connections open from 127.0.0.1 and all are busy; close other programs or "
      "browser tabs on that computer that use the bridge";
  Timed status = get("/v1/status");
  EXPECT_EQ(status.status, 503);
  EXPECT_EQ(status.text, sentence + "\n");
  // The telemetry path gives the same sentence as JSON with a protocol number, the form in which a
  // tracker reads its messages; other paths get plain text.
  Timed telemetry = get("/v1/telemetry?after=0&wait_ms=0");
  EXPECT_EQ(telemetry.status, 503);
  EXPECT_EQ(telemetry.body["message"], sentence);
  EXPECT_EQ(telemetry.body["protocol"], 1);
  // What the tracker makes of it.
  ProbeResult probe = Probe(base::Context::WithTimeout(base::Context::Background(), 10s), address_, kKey);
  ASSERT_TRUE(probe.error);
  // The tracker's probe passes the bridge's sentence on, so its user learns what to close and not
  // just a status number.
  EXPECT_EQ(probe.error->Text(), "simulator bridge HTTP 503: " + sentence);
  // Four polls from one address make one connection line, and the refused status, telemetry and
  // probe requests together make one refusal line.
  EXPECT_EQ(console.all(),
            (std::vector<std::string>{"Tracker connected from 127.0.0.1",
                                      "Connection refused from 127.0.0.1: its 4 connections are all busy"}));

  // The loop's first status ends the polls, so the futures finish now and not after their 60 s.
  release_ = true;
  for (auto& p : polls) {
    ASSERT_EQ(p.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(p.get(), 503);
  }
}

TEST(BridgeServerRunErrors, RefusesToStart) {
  Script script;
  // Bounds the test should one of these calls start serving, as Run would then return when the
  // context ends.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s);
  // A key of blanks is empty once trimmed, and Run refuses to serve without one.
  auto blank = NewServer(" \t", "v", "h", "auto", fakeOptions(script));
  auto st = blank->Run(ctx, "127.0.0.1:0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "pairing key is required");
  EXPECT_EQ(script.detections.load(), 0);  // nothing started

  auto server = NewServer(kKey, "v", "h", "auto", fakeOptions(script));
  st = server->Run(ctx, "0.0.0.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "listen tcp 0.0.0.0: address 0.0.0.0: missing port in address");
  // The port has to be a number; a service name is not looked up.
  st = server->Run(ctx, "127.0.0.1:http");
  ASSERT_FALSE(st);

  // An address in use fails.
  base::HttpServer taken;
  // Holds a port for the rest of the test, so the next Run meets an address that is certainly
  // taken.
  ASSERT_TRUE(taken.Start());
  st = server->Run(ctx, "127.0.0.1:" + std::to_string(taken.Port()));
  ASSERT_FALSE(st);
  // Only part of the text is compared, since the wording of this error comes from the system.
  EXPECT_NE(st.error().Text().find("in use"), std::string::npos) << st.error().Text();
}

}  // namespace
}  // namespace remotesim
