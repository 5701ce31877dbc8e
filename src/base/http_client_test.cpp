#include "base/http_client.h"
#include "base/http_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "base/text.h"
#include "base/threads.h"
#include "support/cut_short_http_peer.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using Clock = std::chrono::steady_clock;

// One loopback server per test; it counts and keeps the requests it saw.
class Peer {
 public:
  explicit Peer(HttpServerOptions options = {}) : server_(std::move(options)) {}
  ~Peer() { server_.Stop(milliseconds(0)); }

  void Handle(std::string method, std::string path, HttpHandler handler) {
    server_.Handle(std::move(method), std::move(path), record(std::move(handler)));
  }
  void Start() { ASSERT_TRUE(server_.Start()) << "server did not start"; }
  std::string URL(std::string_view path) const { return "http://" + server_.Address() + std::string(path); }
  int Port() const { return server_.Port(); }
  void Stop() { server_.Stop(milliseconds(0)); }

  int Count() const { return count_.load(); }
  std::vector<HttpRequest> Seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  HttpHandler record(HttpHandler handler) {
    return [this, handler = std::move(handler)](const HttpRequest& r) {
      count_.fetch_add(1);
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(r);
      }
      return handler(r);
    };
  }

  std::atomic<int> count_{0};
  mutable std::mutex mu_;         // guards seen_
  std::vector<HttpRequest> seen_;  // guarded by mu_
  HttpServer server_;              // last: its handlers use the fields above
};

using base::testing::Text;

HttpResponse Redirect(int status, std::string location) {
  HttpResponse r = Text(status, "moved");
  r.headers.Add("Location", std::move(location));
  return r;
}

TEST(HttpClientTest, RoundTripKeepsHeadersInOrderAndRepeated) {
  Peer peer;
  peer.Handle("POST", "/echo", [](const HttpRequest& r) {
    HttpResponse out = Text(201, r.method + " " + r.path + " " + r.body);
    out.headers.Add("Set-Cookie", "a=1");
    out.headers.Add("X-Seen-Type", r.headers.Value("content-type"));
    out.headers.Add("Set-Cookie", "b=2");
    return out;
  });
  peer.Start();

  HttpClient client;
  HttpClientRequest req{"POST", peer.URL("/echo"),
                        {{"Content-Type", "application/json"}, {"X-Trace", "one"}, {"X-Trace", "two"}},
                        R"({"k":1})"};
  auto res = client.Do(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"(POST /echo {"k":1})");
  EXPECT_EQ(res->url, peer.URL("/echo"));
  EXPECT_THAT(res->headers.Values("set-cookie"), ElementsAre("a=1", "b=2"));
  EXPECT_EQ(res->headers.Value("X-SEEN-TYPE"), "application/json");

  auto seen = peer.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].headers.Values("X-Trace"), ElementsAre("one", "two"));
}

TEST(HttpClientTest, SendsOnlyTheCallersHeaders) {
  Peer peer;
  peer.Handle("", "/h", [](const HttpRequest&) { return Text(200, "ok"); });
  peer.Start();

  // libcurl would add Accept, a form Content-Type on POST and Expect on its
  // own; none of them may appear, and no User-Agent unless configured.
  HttpClient plain;
  ASSERT_TRUE(plain.Do(Context::Background(), {"POST", peer.URL("/h"), {}, std::string(2 << 20, 'x')}));
  HttpClient branded(HttpClientOptions{.userAgent = "Tracker/1.0"});
  ASSERT_TRUE(branded.Do(Context::Background(), {"GET", peer.URL("/h"), {}, ""}));
  ASSERT_TRUE(branded.Do(Context::Background(), {"GET", peer.URL("/h"), {{"User-Agent", "Map/1.1"}}, ""}));

  auto seen = peer.Seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const char* name : {"Accept", "Content-Type", "Expect", "User-Agent"}) {
    EXPECT_FALSE(seen[0].headers.Has(name)) << name;
  }
  EXPECT_EQ(seen[0].body.size(), size_t{2} << 20);
  EXPECT_THAT(seen[1].headers.Values("User-Agent"), ElementsAre("Tracker/1.0"));
  EXPECT_THAT(seen[2].headers.Values("User-Agent"), ElementsAre("Map/1.1"));
}

TEST(HttpClientTest, ReturnsEveryStatusAsAnAnswer) {
  Peer peer;
  peer.Handle("", "/status", [](const HttpRequest& r) {
    return Text(std::stoi(std::string(r.QueryValue("code").value_or("0"))), "body");
  });
  peer.Start();
  HttpClient client;
  for (int code : {200, 204, 304, 404, 422, 500, 503}) {
    auto res = client.Do(Context::Background(), {"GET", peer.URL("/status?code=" + std::to_string(code)), {}, ""});
    ASSERT_TRUE(res) << code << ": " << res.error().Text();
    EXPECT_EQ(res->status, code);
  }
}

TEST(HttpClientTest, BodyCapAllowsExactlyTheLimit) {
  Peer peer;
  peer.Handle("GET", "/bytes", [](const HttpRequest& r) {
    return Text(200, std::string(std::stoul(std::string(*r.QueryValue("n"))), 'b'));
  });
  peer.Start();
  HttpClient client(HttpClientOptions{.maxResponseBodyBytes = 1000});

  auto exact = client.Do(Context::Background(), {"GET", peer.URL("/bytes?n=1000"), {}, ""});
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->body.size(), 1000u);

  auto over = client.Do(Context::Background(), {"GET", peer.URL("/bytes?n=1001"), {}, ""});
  ASSERT_FALSE(over);
  const auto* detail = As<BodyTooLargeError>(over.error());
  ASSERT_NE(detail, nullptr) << over.error().Text();
  EXPECT_EQ(detail->Limit(), 1000u);
  EXPECT_THAT(over.error().Text(), HasSubstr("GET " + peer.URL("/bytes?n=1001")));

  auto cut = client.Do(Context::Background(), {"GET", peer.URL("/bytes?n=5000"), {}, ""},
                       {.maxResponseBodyBytes = 2048, .truncateAtCap = true});
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, std::string(2048, 'b'));
  EXPECT_TRUE(cut->truncated);
  EXPECT_FALSE(exact->truncated);

  // A call may set its own cap, also far beyond the first chunk libcurl hands over.
  auto big = client.Do(Context::Background(), {"GET", peer.URL("/bytes?n=300000"), {}, ""},
                       {.maxResponseBodyBytes = 299999});
  ASSERT_FALSE(big);
  EXPECT_NE(As<BodyTooLargeError>(big.error()), nullptr);
}

TEST(HttpClientTest, ErrorBodyCapCutsOnlyAnswersOutside2xx) {
  Peer peer;
  peer.Handle("GET", "/status", [](const HttpRequest& r) {
    return Text(std::stoi(std::string(*r.QueryValue("code"))), std::string(100000, 'x'));
  });
  peer.Start();
  HttpClient client(HttpClientOptions{.maxResponseBodyBytes = 200000});
  const HttpCallOptions call{.maxErrorBodyBytes = 512};

  struct Case {
    int code;
    size_t wantBytes;
    bool wantTruncated;
  };
  for (const Case& c : {Case{200, 100000, false}, Case{204, 0, false}, Case{404, 512, true},
                        Case{503, 512, true}}) {
    auto answer = client.Do(Context::Background(),
                            {"GET", peer.URL("/status?code=" + std::to_string(c.code)), {}, ""}, call);
    ASSERT_TRUE(answer) << c.code << ": " << answer.error().Text();
    EXPECT_EQ(answer->status, c.code);
    EXPECT_EQ(answer->body.size(), c.wantBytes) << c.code;
    EXPECT_EQ(answer->truncated, c.wantTruncated) << c.code;
  }
  // Without the option an error answer is held up to the ordinary cap.
  auto whole = client.Do(Context::Background(), {"GET", peer.URL("/status?code=500"), {}, ""});
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->body.size(), 100000u);
}

TEST(HttpClientTest, BodyWriterReceivesSuccessfulBodiesUnderTheCap) {
  Peer peer;
  peer.Handle("GET", "/file", [](const HttpRequest& r) {
    if (r.QueryValue("missing")) return Text(404, "no such file");
    return Text(200, std::string(200000, 'f'));
  });
  peer.Start();
  HttpClient client;

  std::string written;
  HttpCallOptions streaming{.bodyWriter = [&](std::string_view chunk) -> Status {
    written.append(chunk);
    return Ok();
  }};
  auto ok = client.Do(Context::Background(), {"GET", peer.URL("/file"), {}, ""}, streaming);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(written.size(), 200000u);
  EXPECT_TRUE(ok->body.empty());

  // Error answers stay in the response, for the caller's error text.
  written.clear();
  auto missing = client.Do(Context::Background(), {"GET", peer.URL("/file?missing=1"), {}, ""}, streaming);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->body, "no such file");
  EXPECT_TRUE(written.empty());

  streaming.maxResponseBodyBytes = 199999;
  auto capped = client.Do(Context::Background(), {"GET", peer.URL("/file"), {}, ""}, streaming);
  ASSERT_FALSE(capped);
  EXPECT_NE(As<BodyTooLargeError>(capped.error()), nullptr);

  const Error diskFull = Error::Sentinel("disk full");
  HttpCallOptions failing{.bodyWriter = [&](std::string_view) -> Status { return Fail(diskFull); }};
  auto failed = client.Do(Context::Background(), {"GET", peer.URL("/file"), {}, ""}, failing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), diskFull)) << "the writer's own error";
  EXPECT_THAT(failed.error().Text(), HasSubstr("disk full"));
}

// A handler that holds its answer until the client has gone (or for far
// longer than any bound below).
HttpResponse SlowAnswer(const HttpRequest& r) {
  r.context.WaitFor(seconds(60));
  return Text(200, "late");
}

// A bound on real time that a machine loaded by a parallel build still
// meets; each call below would otherwise wait for the whole minute.
constexpr auto kHttpPrompt = seconds(10);

TEST(HttpClientTest, ContextDeadlineEndsTheCallPromptly) {
  Peer peer;
  peer.Handle("GET", "/slow", SlowAnswer);
  peer.Start();
  HttpClient client;

  auto ctx = Context::WithTimeout(Context::Background(), milliseconds(100));
  auto start = Clock::now();
  auto res = client.Do(ctx, {"GET", peer.URL("/slow"), {}, ""});
  auto took = Clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kDeadlineExceeded)) << res.error().Text();
  EXPECT_LT(took, kHttpPrompt);
}

TEST(HttpClientTest, CancelFromAnotherThreadEndsTheCallPromptly) {
  StopSignal arrived;
  Peer peer;
  peer.Handle("GET", "/slow", [&](const HttpRequest& r) {
    arrived.Close();
    return SlowAnswer(r);
  });
  peer.Start();
  HttpClient client;

  auto ctx = Context::WithCancel(Context::Background());
  std::jthread canceller([ctx, &arrived] {
    // Once the request is out and the call waits for its answer.
    EXPECT_TRUE(arrived.WaitFor(seconds(10)));
    ctx.Cancel();
  });
  auto start = Clock::now();
  auto res = client.Do(ctx, {"GET", peer.URL("/slow"), {}, ""});
  auto took = Clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kCanceled)) << res.error().Text();
  EXPECT_FALSE(Is(res.error(), kDeadlineExceeded));
  EXPECT_LT(took, kHttpPrompt);
}

TEST(HttpClientTest, ClientLimitShorterThanContextDeadlineWins) {
  Peer peer;
  peer.Handle("GET", "/slow", SlowAnswer);
  peer.Start();
  HttpClient client(HttpClientOptions{.timeout = milliseconds(150)});

  auto ctx = Context::WithTimeout(Context::Background(), seconds(5));
  auto start = Clock::now();
  auto res = client.Do(ctx, {"GET", peer.URL("/slow"), {}, ""});
  auto took = Clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kDeadlineExceeded)) << res.error().Text();
  EXPECT_THAT(res.error().Text(), HasSubstr("time-out after 150ms"));
  EXPECT_LT(took, kHttpPrompt);
  EXPECT_FALSE(ctx.Done());

  // A per-call limit overrides the client's.
  auto quick = client.Do(ctx, {"GET", peer.URL("/slow"), {}, ""}, {.timeout = milliseconds(50)});
  ASSERT_FALSE(quick);
  EXPECT_TRUE(Is(quick.error(), kDeadlineExceeded));
  EXPECT_THAT(quick.error().Text(), HasSubstr("time-out after 50ms"));
}

TEST(HttpClientTest, EndedContextSendsNothing) {
  Peer peer;
  peer.Handle("GET", "/x", [](const HttpRequest&) { return Text(200, "x"); });
  peer.Start();
  HttpClient client;
  auto ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  auto res = client.Do(ctx, {"GET", peer.URL("/x"), {}, ""});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kCanceled));
  EXPECT_EQ(peer.Count(), 0);
}

TEST(HttpClientTest, RefusesBadRequestsBeforeSendingAnything) {
  Peer peer;
  peer.Handle("", "/x", [](const HttpRequest&) { return Text(200, "x"); });
  peer.Start();
  HttpClient client;
  const std::string secret = "s3cret-token";
  struct Case {
    const char* name;
    HttpClientRequest request;
  };
  std::vector<Case> cases = {
      {"CR LF in value", {"GET", peer.URL("/x"), {{"Authorization", "Bearer " + secret + "\r\nX-Evil: 1"}}, ""}},
      {"bare LF in value", {"GET", peer.URL("/x"), {{"Authorization", secret + "\n"}}, ""}},
      {"NUL in value", {"GET", peer.URL("/x"), {{"Authorization", secret + std::string(1, '\0')}}, ""}},
      {"blank in name", {"GET", peer.URL("/x"), {{"X Bad", secret}}, ""}},
      {"empty name", {"GET", peer.URL("/x"), {{"", secret}}, ""}},
      {"method with blank", {"GET /y", peer.URL("/x"), {}, ""}},
      {"ftp address", {"GET", "ftp://127.0.0.1:" + std::to_string(peer.Port()) + "/x", {}, ""}},
      {"file address", {"GET", "file:///etc/passwd", {}, ""}},
      {"relative address", {"GET", "/x", {}, ""}},
      {"blank in address", {"GET", peer.URL("/x y"), {}, ""}},
      {"CR LF in address", {"GET", peer.URL("/x\r\nHost: evil"), {}, ""}},
  };
  for (const auto& c : cases) {
    auto res = client.Do(Context::Background(), c.request);
    ASSERT_FALSE(res) << c.name;
    EXPECT_TRUE(Is(res.error(), kHttpRequestInvalid)) << c.name << ": " << res.error().Text();
    EXPECT_THAT(res.error().Text(), Not(HasSubstr(secret))) << c.name;
  }
  EXPECT_EQ(peer.Count(), 0);
}

TEST(HttpClientTest, TransportErrorsNameTheRequestButNoSecrets) {
  Peer peer;
  peer.Start();
  std::string url = peer.URL("/gone");
  peer.Stop();  // nothing listens on that port any more

  HttpClient client;
  auto res = client.Do(Context::Background(), {"GET", url, {{"Authorization", "Bearer s3cret"}}, ""});
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), HasSubstr("GET " + url + ": "));
  EXPECT_THAT(res.error().Text(), Not(HasSubstr("s3cret")));
  EXPECT_FALSE(Is(res.error(), kHttpRequestInvalid));
  EXPECT_FALSE(Is(res.error(), kDeadlineExceeded));

  std::string withPassword = "http://pilot:hunter2@127.0.0.1:" + std::to_string(peer.Port()) + "/gone";
  auto masked = client.Do(Context::Background(), {"GET", withPassword, {}, ""});
  ASSERT_FALSE(masked);
  EXPECT_THAT(masked.error().Text(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(masked.error().Text(), HasSubstr("pilot:xxxxx@"));
}

TEST(HttpClientTest, ABodyThatBreaksOffIsToldFromNoAnswer) {
  for (int status : {200, 404}) {
    support::CutShortHttpPeer peer(status);
    HttpClient client;
    auto res = client.Do(Context::Background(), {"GET", peer.URL() + "/feed", {}, ""});
    ASSERT_FALSE(res) << status;
    EXPECT_THAT(res.error().Text(), HasSubstr("GET " + peer.URL() + "/feed: ")) << status;
    const auto* broken = res.error().As<ResponseBodyError>();
    ASSERT_NE(broken, nullptr) << res.error().Text();
    EXPECT_EQ(broken->Status(), status);
    EXPECT_EQ(broken->Text(), res.error().Text());
  }

  // Nothing listening, or no answer within the time: no body was read.
  Peer gone;
  gone.Start();
  const std::string url = gone.URL("/feed");
  gone.Stop();
  HttpClient client;
  auto refused = client.Do(Context::Background(), {"GET", url, {}, ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().As<ResponseBodyError>(), nullptr);

  Peer slow;
  slow.Handle("GET", "/slow", SlowAnswer);
  slow.Start();
  auto late = client.Do(Context::WithTimeout(Context::Background(), milliseconds(100)),
                        {"GET", slow.URL("/slow"), {}, ""});
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kDeadlineExceeded));
  EXPECT_EQ(late.error().As<ResponseBodyError>(), nullptr);
}

TEST(HttpClientTest, ReusesTheKeptAliveConnection) {
  Peer peer;
  peer.Handle("GET", "/ping", [](const HttpRequest&) { return Text(200, "pong"); });
  peer.Start();
  HttpClient client;
  for (int i = 0; i < 5; ++i) {
    auto res = client.Do(Context::Background(), {"GET", peer.URL("/ping"), {}, ""});
    ASSERT_TRUE(res) << res.error().Text();
  }
  auto seen = peer.Seen();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& r : seen) EXPECT_EQ(r.remotePort, seen[0].remotePort);
}

TEST(HttpClientTest, ServesManyThreadsAtOnce) {
  Peer peer;
  peer.Handle("POST", "/echo", [](const HttpRequest& r) { return Text(200, r.body); });
  peer.Start();
  HttpClient client;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 15; ++i) {
          std::string body = std::to_string(t) + "-" + std::to_string(i);
          auto res = client.Do(Context::Background(), {"POST", peer.URL("/echo"), {}, body});
          if (res && res->status == 200 && res->body == body) good.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 8 * 15);
}

TEST(HttpClientTest, RedirectPolicyNoneReturnsTheRedirect) {
  Peer peer;
  peer.Handle("GET", "/from", [](const HttpRequest&) { return Redirect(302, "/to"); });
  peer.Handle("GET", "/to", [](const HttpRequest&) { return Text(200, "arrived"); });
  peer.Start();
  HttpClient client(HttpClientOptions{.redirects = RedirectPolicy::None()});
  auto res = client.Do(Context::Background(), {"GET", peer.URL("/from"), {}, ""});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->headers.Value("Location"), "/to");
  EXPECT_EQ(peer.Count(), 1);
}

TEST(HttpClientTest, SameOriginFollowsWithinTheOriginOnly) {
  Peer other;
  other.Handle("GET", "/elsewhere", [](const HttpRequest&) { return Text(200, "other"); });
  other.Start();
  Peer peer;
  std::string away = other.URL("/elsewhere");
  peer.Handle("GET", "/from", [](const HttpRequest&) { return Redirect(301, "to?x=1"); });
  peer.Handle("GET", "/to", [](const HttpRequest& r) { return Text(200, "arrived " + r.rawQuery); });
  peer.Handle("GET", "/away", [away](const HttpRequest&) { return Redirect(307, away); });
  peer.Start();
  HttpClient client;  // same origin is the default

  auto followed = client.Do(Context::Background(), {"GET", peer.URL("/from"), {{"Authorization", "Bearer t"}}, ""});
  ASSERT_TRUE(followed) << followed.error().Text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived x=1");
  EXPECT_EQ(followed->url, peer.URL("/to?x=1"));
  EXPECT_EQ(peer.Seen().back().headers.Value("Authorization"), "Bearer t");

  auto refused = client.Do(Context::Background(), {"GET", peer.URL("/away"), {}, ""});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("leaves the origin"));
  EXPECT_TRUE(Is(refused.error(), kRedirectRefused));
  EXPECT_EQ(other.Count(), 0);
}

TEST(HttpClientTest, RedirectToAnotherSchemeIsRefused) {
  Peer peer;
  peer.Handle("GET", "/from", [](const HttpRequest& r) { return Redirect(302, std::string(*r.QueryValue("to"))); });
  peer.Start();
  HttpClient client(HttpClientOptions{.redirects = RedirectPolicy::Check(
                                          [](const RedirectHop&, HttpHeaders&) -> Result<RedirectDecision> {
                                            ADD_FAILURE() << "the check is not asked about such an address";
                                            return RedirectDecision::kFollow;
                                          })});
  for (const char* to : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1:70/", "http://"}) {
    SCOPED_TRACE(to);
    auto res = client.Do(Context::Background(), {"GET", peer.URL("/from?to=") + QueryEscape(to), {}, ""});
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), kRedirectRefused)) << res.error().Text();
    EXPECT_THAT(res.error().Text(), HasSubstr("redirect to an invalid or non-http address"));
  }
  EXPECT_EQ(peer.Count(), 4);
}

TEST(HttpClientTest, HostNamesOfTheResolveOptionReachTheLoopbackPeer) {
  Peer peer;
  peer.Handle("GET", "/from", [](const HttpRequest& r) {
    return Redirect(302, "http://www.airline.localhost:" + std::string(*r.QueryValue("port")) + "/to");
  });
  peer.Handle("GET", "/to", [](const HttpRequest& r) { return Text(200, r.headers.Value("Host")); });
  peer.Start();
  std::string port = std::to_string(peer.Port());
  HttpClient client(HttpClientOptions{
      .redirects = RedirectPolicy::Check([](const RedirectHop&, HttpHeaders&) -> Result<RedirectDecision> {
        return RedirectDecision::kFollow;
      }),
      .resolveForTesting = {"airline.localhost:" + port + ":127.0.0.1",
                            "www.airline.localhost:" + port + ":127.0.0.1"}});

  auto res = client.Do(Context::Background(), {"GET", "http://airline.localhost:" + port + "/from?port=" + port,
                                               {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}}, ""});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "www.airline.localhost:" + port);
  auto seen = peer.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers.Value("Host"), "airline.localhost:" + port);
  EXPECT_EQ(seen[0].headers.Value("Authorization"), "Bearer t");
  // Another host name is another origin, even on the same address and port.
  EXPECT_FALSE(seen[1].headers.Has("Authorization"));
  EXPECT_FALSE(seen[1].headers.Has("Cookie"));
}

TEST(HttpClientTest, RedirectCheckSeesEveryHopAndControlsHeaders) {
  Peer other;
  other.Handle("GET", "/final", [](const HttpRequest&) { return Text(200, "other"); });
  other.Start();
  Peer peer;
  std::string away = other.URL("/final");
  peer.Handle("GET", "/r1", [](const HttpRequest&) { return Redirect(302, "/r2"); });
  peer.Handle("GET", "/r2", [](const HttpRequest&) { return Redirect(308, "/r3"); });
  peer.Handle("GET", "/r3", [](const HttpRequest&) { return Text(200, "done"); });
  peer.Handle("GET", "/away", [away](const HttpRequest&) { return Redirect(302, away); });
  peer.Start();

  std::vector<std::string> hops;
  HttpClient client(HttpClientOptions{.redirects = RedirectPolicy::Check(
                                          [&](const RedirectHop& hop, HttpHeaders& headers) {
                                            hops.push_back(std::to_string(hop.number) + " " +
                                                           std::to_string(hop.status) + " " +
                                                           std::string(hop.from) + " -> " + std::string(hop.to));
                                            if (hop.number == 2) headers.Remove("Authorization");
                                            return Result<RedirectDecision>(RedirectDecision::kFollow);
                                          })});

  HttpHeaders auth{{"Authorization", "Bearer t"}, {"X-Keep", "k"}};
  auto res = client.Do(Context::Background(), {"GET", peer.URL("/r1"), auth, ""});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "done");
  EXPECT_THAT(hops, ElementsAre("1 302 " + peer.URL("/r1") + " -> " + peer.URL("/r2"),
                                "2 308 " + peer.URL("/r2") + " -> " + peer.URL("/r3")));
  auto seen = peer.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[1].headers.Has("Authorization"));
  EXPECT_FALSE(seen[2].headers.Has("Authorization"));
  EXPECT_EQ(seen[2].headers.Value("X-Keep"), "k");

  // Across origins the credentials are gone before the check is even asked.
  auto away_res = client.Do(Context::Background(), {"GET", peer.URL("/away"), auth, ""});
  ASSERT_TRUE(away_res) << away_res.error().Text();
  EXPECT_EQ(away_res->body, "other");
  ASSERT_EQ(other.Count(), 1);
  EXPECT_FALSE(other.Seen()[0].headers.Has("Authorization"));
  EXPECT_EQ(other.Seen()[0].headers.Value("X-Keep"), "k");
}

TEST(HttpClientTest, RedirectCheckCanStopOrFailTheCall) {
  Peer peer;
  peer.Handle("GET", "/r", [](const HttpRequest&) { return Redirect(302, "/next"); });
  peer.Handle("GET", "/next", [](const HttpRequest&) { return Text(200, "next"); });
  peer.Start();
  HttpClient client;

  auto returned = client.Do(Context::Background(), {"GET", peer.URL("/r"), {}, ""},
                            {.redirects = RedirectPolicy::Check([](const RedirectHop&, HttpHeaders&) {
                              return Result<RedirectDecision>(RedirectDecision::kReturnResponse);
                            })});
  ASSERT_TRUE(returned);
  EXPECT_EQ(returned->status, 302);

  const Error outside = Error::Sentinel("update URL points outside its server");
  auto failed = client.Do(Context::Background(), {"GET", peer.URL("/r"), {}, ""},
                          {.redirects = RedirectPolicy::Check([&](const RedirectHop&, HttpHeaders&) {
                            return Result<RedirectDecision>(Fail(outside));
                          })});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), outside)) << "the check's own error";
  EXPECT_EQ(failed.error().Text(), "GET " + peer.URL("/r") + ": update URL points outside its server");
  EXPECT_EQ(peer.Count(), 2);  // /next was never asked for
}

TEST(HttpClientTest, TooManyRedirectsFail) {
  Peer peer;
  peer.Handle("GET", "/loop", [](const HttpRequest&) { return Redirect(302, "/loop"); });
  peer.Start();
  HttpClient client(HttpClientOptions{.redirects = RedirectPolicy::SameOrigin(3)});
  auto res = client.Do(Context::Background(), {"GET", peer.URL("/loop"), {}, ""});
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), HasSubstr("stopped after 3 redirects"));
  EXPECT_TRUE(Is(res.error(), kRedirectRefused));
  EXPECT_EQ(peer.Count(), 4);  // the first request and three redirects
}

TEST(HttpClientTest, SeeOtherTurnsAPostIntoAGet) {
  Peer peer;
  peer.Handle("POST", "/form", [](const HttpRequest&) { return Redirect(303, "/result"); });
  peer.Handle("GET", "/result", [](const HttpRequest&) { return Text(200, "result"); });
  peer.Handle("POST", "/keep", [](const HttpRequest&) { return Redirect(307, "/kept"); });
  peer.Handle("POST", "/kept", [](const HttpRequest& r) { return Text(200, r.body); });
  peer.Start();
  HttpClient client;

  auto seeOther = client.Do(Context::Background(),
                            {"POST", peer.URL("/form"), {{"Content-Type", "application/json"}}, "{}"});
  ASSERT_TRUE(seeOther) << seeOther.error().Text();
  EXPECT_EQ(seeOther->body, "result");
  auto seen = peer.Seen();
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_TRUE(seen.back().body.empty());
  EXPECT_FALSE(seen.back().headers.Has("Content-Type"));

  auto kept = client.Do(Context::Background(), {"POST", peer.URL("/keep"), {}, "payload"});
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->body, "payload");
}

}  // namespace
}  // namespace base
