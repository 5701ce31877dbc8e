/*
 * Exercises HttpServer over real loopback sockets, from routing and request framing to limits,
 * timeouts, connection caps and shutdown. A typical test registers handlers, calls Start, and then
 * talks to the port the server reports. HttpClient sends well-formed requests, while RawConnection
 * sends exact bytes and shows whether the server closed the connection. Handlers run on the
 * server's threads, so what they record goes through atomics, promises or a mutex. Time bounds are
 * chosen so that a wrong wait would overrun them clearly, while a slow machine still meets them.
 */
#include "base/http_server.h"
#include "base/http_test_util.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/http_client.h"
#include "base/threads.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Clock = std::chrono::steady_clock;

using base::testing::RawConnection;
using base::testing::Text;

// Appends the path exactly as given, so the caller supplies the leading slash and any
// percent-encoding. The server must already be started, since the address includes its port.
std::string url(const HttpServer& server, std::string_view path) {
  return "http://" + server.Address() + std::string(path);
}

// One query string covers duplicates, escapes, a broken escape, an empty pair and a name without a
// value. The handler copies the whole request into a promise, and the test inspects that copy
// after the answer has come back.
TEST(HttpServerTest, QueryParametersKeepTheirOrder) {
  std::promise<HttpRequest> seen;
  HttpServer server;
  // The route is registered in decoded form: the request for /a%20b has to match "/a b".
  server.Handle("GET", "/a b", [&](const HttpRequest& r) {
    // A promise takes one value, so this handler must run once. A second request would make
    // set_value throw.
    seen.set_value(r);
    return Text(200, "ok");
  });
  ASSERT_TRUE(server.Start());
  HttpClient client;
  auto res = client.Do(Context::Background(), {"GET", url(server, "/a%20b?b=2&a=1&b=3&x=%41+b&bad=%zz&&flag"), {}, ""});
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_EQ(res->status, 200);
  HttpRequest r = seen.get_future().get();
  EXPECT_EQ(r.path, "/a b");
  // The target and the raw query stay undecoded, unlike the path and the parsed parameters.
  EXPECT_EQ(r.target, "/a%20b?b=2&a=1&b=3&x=%41+b&bad=%zz&&flag");
  EXPECT_EQ(r.rawQuery, "b=2&a=1&b=3&x=%41+b&bad=%zz&&flag");
  // Pairs stay in the order sent, and both values of b survive. In x=%41+b the escape becomes A
  // and the plus a space, giving "A b". The pair with the invalid escape %zz is dropped, the gap
  // in && adds nothing, and flag gets an empty value.
  EXPECT_THAT(r.query, ElementsAre(HttpQueryParameter{"b", "2"}, HttpQueryParameter{"a", "1"},
                                   HttpQueryParameter{"b", "3"}, HttpQueryParameter{"x", "A b"},
                                   HttpQueryParameter{"flag", ""}));
  // With b=2 and b=3 present, the lookup returns the first. A dropped pair such as bad looks as if
  // it had never been sent.
  EXPECT_EQ(r.QueryValue("b"), "2");
  EXPECT_FALSE(r.QueryValue("bad"));
}

// Runs a table of requests against exact and prefix routes on one server, then uses a second
// server to show the fallback.
TEST(HttpServerTest, RoutesByMethodPathAndPrefix) {
  HttpServer server;
  server.Handle("GET", "/v1/status", [](const HttpRequest&) { return Text(200, "status"); });
  // An empty method accepts any method; the handler echoes the one it saw, so the table can check
  // it.
  server.Handle("", "/any", [](const HttpRequest& r) { return Text(200, "any " + r.method); });
  // Both prefixes match /files/deep/b, and the longer one has to answer. The trailing slash is
  // part of the prefix, which is why plain /files gets a 404.
  server.HandlePrefix("/files/", [](const HttpRequest&) { return Text(200, "files"); });
  server.HandlePrefix("/files/deep/", [](const HttpRequest&) { return Text(200, "deep"); });
  ASSERT_TRUE(server.Start());
  HttpClient client;
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // A known path with the wrong method gives 405, an unknown path 404. HEAD is not served by a GET
  // route, and its 405 shows no body because an answer to HEAD never carries one. An exact route
  // does not match with a slash added, as /v1/status/ shows.
  const Case cases[] = {
      {"GET", "/v1/status", 200, "status"},
      {"POST", "/v1/status", 405, "method not allowed\n"},
      {"HEAD", "/v1/status", 405, ""},
      {"PUT", "/any", 200, "any PUT"},
      {"DELETE", "/any", 200, "any DELETE"},
      {"GET", "/files/a.js", 200, "files"},
      {"POST", "/files/deep/b", 200, "deep"},
      {"GET", "/files", 404, "404 page not found\n"},
      {"GET", "/v1/status/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto res = client.Do(Context::Background(), {c.method, url(server, c.path), {}, ""});
    ASSERT_TRUE(res) << c.method << " " << c.path << ": " << res.error().Text();
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
    // A 405 must name the method that would have worked, here the single one registered for
    // /v1/status.
    if (c.status == 405) {
      EXPECT_EQ(res->headers.Value("Allow"), "GET");
      EXPECT_EQ(res->headers.Value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->headers.Value("X-Content-Type-Options"), "nosniff");
    }
  }

  // A fallback takes the requests that no route matches, in place of the built-in 404. It sits on
  // a server of its own because the table above expects those 404s.
  HttpServer withFallback;
  withFallback.SetFallback([](const HttpRequest& r) { return Text(200, "page for " + r.path); });
  ASSERT_TRUE(withFallback.Start());
  auto res = client.Do(Context::Background(), {"GET", url(withFallback, "/x/y"), {}, ""});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "page for /x/y");
}

// Sends raw bytes so that no client library can reorder, merge or rewrite the header fields before
// the server sees them.
TEST(HttpServerTest, SeesHeadersAndPeerExactlyAsSent) {
  std::vector<HttpRequest> seen;
  std::mutex mu;
  HttpServer server;  // declared last: its handlers use the two above
  server.HandlePrefix("/", [&](const HttpRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(r);
    return Text(200, r.path + ":" + r.body);
  });
  ASSERT_TRUE(server.Start());

  // One connection carries both requests, so the server must keep the bytes that follow the first
  // head and parse them as the next request.
  RawConnection raw(server.Port());
  ASSERT_TRUE(raw.Connected());
  // Two requests in one go: the second waits in the buffer behind the first;
  // the POST has neither length nor chunking, so it has no body.
  raw.Send(
      "GET /one HTTP/1.1\r\nHost: x\r\nX-B: 1\r\nX-A: 100%25 sure\r\nx-b: 2\r\n\r\n"
      "POST /two HTTP/1.1\r\nHost: x\r\n\r\n");
  // The handler stores the request before it returns the answer, so once the text of the second
  // answer is here, both entries are in the vector.
  std::string answers = raw.ReadUntil("/two:", seconds(2));
  EXPECT_THAT(answers, HasSubstr("/one:"));
  EXPECT_THAT(answers, HasSubstr("/two:"));

  // The vector is filled on a server thread, so reading it takes the same lock.
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> names;
  // Joins names and values to compare them in one go. Spelling, order and the repeated X-B/x-b
  // must survive, and %25 stays as it is, since percent-decoding does not apply to header values.
  for (const auto& f : seen[0].headers) names.push_back(f.name + "=" + f.value);
  EXPECT_THAT(names, ElementsAre("Host=x", "X-B=1", "X-A=100%25 sure", "x-b=2"));
  EXPECT_EQ(seen[0].remoteAddress, "127.0.0.1");
  // The peer's port as the server sees it is the local port of the client's socket.
  EXPECT_EQ(seen[0].remotePort, raw.LocalPort());
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_TRUE(seen[1].body.empty());
}

// Sets a limit of 16 bytes and checks it for bodies with a declared length and for chunked ones,
// then sends requests whose framing is malformed or contradictory. The counter proves that refused
// requests do not reach the handler.
TEST(HttpServerTest, RequestBodyLimitAnswers413) {
  HttpServerOptions options;
  options.maxRequestBodyBytes = 16;
  std::atomic<int> handled{0};
  HttpServer server(options);
  server.Handle("POST", "/up", [&](const HttpRequest& r) {
    handled.fetch_add(1);
    return Text(200, std::to_string(r.body.size()) + ":" + r.body);
  });
  ASSERT_TRUE(server.Start());
  HttpClient client;

  // The limit is inclusive: 16 bytes pass, and the 17 sent next are refused.
  auto exact = client.Do(Context::Background(), {"POST", url(server, "/up"), {}, std::string(16, 'a')});
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(exact->body, "16:" + std::string(16, 'a'));

  auto over = client.Do(Context::Background(), {"POST", url(server, "/up"), {}, std::string(17, 'a')});
  ASSERT_TRUE(over) << over.error().Text();
  EXPECT_EQ(over->status, 413);

  // Far beyond the limit the answer must still arrive, not a reset.
  auto huge = client.Do(Context::Background(), {"POST", url(server, "/up"), {}, std::string(4 << 20, 'a')});
  // The client is still sending 4 MiB when the server already knows the answer. Closing with
  // unread data could reset the connection and destroy the 413 on its way.
  ASSERT_TRUE(huge) << huge.error().Text();
  EXPECT_EQ(huge->status, 413);
  // Of the three uploads so far, just the one of exactly 16 bytes was handled.
  EXPECT_EQ(handled.load(), 1);

  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string body;
  };
  // Chunk sizes are hexadecimal, so a plus 6 makes 10 + 6 = 16 bytes, just within the limit, while
  // a plus 7 makes 17 and is refused. The extension ;ext=1 and the trailer field do not count as
  // body. A size may hold nothing but hex digits, so +5 and 0x5 are both malformed. An unknown
  // coding ahead of chunked gives 501; a list that does not end in chunked leaves the body's end
  // undefined and gives 400.
  const Case cases[] = {
      {"chunked within the limit",
       "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n6;ext=1\r\nabcdef\r\n0\r\n"
       "Trailer: t\r\n\r\n",
       "200", "16:0123456789abcdef"},
      {"chunked beyond the limit",
       "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n7\r\nabcdefg\r\n0\r\n\r\n",
       "413", ""},
      {"malformed chunk size", "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400", ""},
      {"signed chunk size",
       "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n+5\r\nabcde\r\n0\r\n\r\n", "400", ""},
      {"chunk size with a prefix",
       "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nabcde\r\n0\r\n\r\n", "400", ""},
      {"bad escape in the path", "POST /u%zzp HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", "400",
       "invalid request path"},
      {"conflicting lengths", "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "400", ""},
      {"length and chunking", "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400", ""},
      {"unknown transfer coding before chunked",
       "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501", ""},
      {"last transfer coding not chunked",
       "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: gzip\r\n\r\n", "400",
       "invalid transfer encoding"},
  };
  for (const auto& c : cases) {
    RawConnection raw(server.Port());
    raw.Send(c.request);
    // Each request asks for Connection: close, so the read ends with the server's close and not by
    // sitting out the two seconds.
    std::string answer = raw.ReadUntilClosed(seconds(2));
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 " + c.status)) << c.name << ": " << answer;
    // An empty expected body means that the text is not checked, not that it must be empty.
    if (!c.body.empty()) {
      EXPECT_THAT(answer, HasSubstr(c.body)) << c.name;
    }
  }
  // The exact upload from before and the chunked one within the limit make two; every other case
  // was refused earlier.
  EXPECT_EQ(handled.load(), 2);
}

// With kTruncate an oversized body is not answered with 413. The handler gets the first 8 bytes
// with bodyTruncated set and picks the answer itself.
TEST(HttpServerTest, OversizedBodiesCanBeLeftToTheHandler) {
  HttpServerOptions options;
  options.maxRequestBodyBytes = 8;
  options.oversizedBody = HttpServerOptions::OversizedBody::kTruncate;
  HttpServer server(options);
  server.Handle("POST", "/pause", [](const HttpRequest& r) {
    // The kept part is echoed, so the test can see exactly where the body was cut.
    if (r.bodyTruncated) return HttpResponse::PlainError(400, "invalid pause request: " + r.body);
    return Text(200, r.body);
  });
  ASSERT_TRUE(server.Start());
  HttpClient client;
  // Eight bytes equal the limit, so nothing is cut and the flag stays unset.
  auto fits = client.Do(Context::Background(), {"POST", url(server, "/pause"), {}, "12345678"});
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  auto over = client.Do(Context::Background(), {"POST", url(server, "/pause"), {}, std::string(1 << 20, 'z')});
  ASSERT_TRUE(over) << over.error().Text();
  EXPECT_EQ(over->status, 400);
  // PlainError ends its text with a newline, which is why one follows the eight kept bytes.
  EXPECT_EQ(over->body, "invalid pause request: zzzzzzzz\n");

  RawConnection raw(server.Port());
  // The cut may fall inside a chunk: abcde fills five of the eight bytes and fghij gives its first
  // three, which makes abcdefgh.
  raw.Send("POST /pause HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n5\r\nfghij\r\n0\r\n\r\n");
  std::string answer = raw.ReadUntilClosed(seconds(2));
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(answer, HasSubstr("invalid pause request: abcdefgh\n"));
}

// Covers handlers that return an unusable header, throw, or set a header that belongs to the
// server.
TEST(HttpServerTest, BrokenAnswersBecome500) {
  HttpServer server;
  server.Handle("GET", "/crlf", [](const HttpRequest&) {
    HttpResponse r = Text(200, "x");
    // Written out unchanged, the line break in this value would end the field and start a second
    // one. The whole answer is replaced by a 500, so the client must not see X-Injected.
    r.headers.Add("Set-Cookie", "a=1\r\nX-Injected: 1");
    return r;
  });
  // An exception must stay inside the request. Escaping from a thread it would terminate the whole
  // process.
  server.Handle("GET", "/throws", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); });
  server.Handle("GET", "/length", [](const HttpRequest&) {
    HttpResponse r = Text(200, "four");
    // If 99 went out with a body of four bytes, the client would wait for 95 more that never come.
    r.headers.Add("Content-Length", "99");  // framing is the server's own
    return r;
  });
  ASSERT_TRUE(server.Start());
  HttpClient client;

  auto crlf = client.Do(Context::Background(), {"GET", url(server, "/crlf"), {}, ""});
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->status, 500);
  EXPECT_FALSE(crlf->headers.Has("X-Injected"));
  auto throws = client.Do(Context::Background(), {"GET", url(server, "/throws"), {}, ""});
  ASSERT_TRUE(throws);
  EXPECT_EQ(throws->status, 500);
  auto length = client.Do(Context::Background(), {"GET", url(server, "/length"), {}, ""});
  ASSERT_TRUE(length) << length.error().Text();
  EXPECT_EQ(length->body, "four");
}

// Proves that Stop waits for a handler in progress and delivers its answer, yet returns as soon as
// that is done. The handler is held until the stop has visibly begun, so the order does not depend
// on sleeps.
TEST(HttpServerTest, StopLetsARunningHandlerFinishWithinTheGrace) {
  std::promise<void> started;
  StopSignal stopBegun;
  HttpServer server;
  server.Handle("GET", "/x", [](const HttpRequest&) { return Text(200, "x"); });
  server.Handle("GET", "/work", [&](const HttpRequest&) {
    started.set_value();
    // Still running when the stop begins.
    EXPECT_TRUE(stopBegun.WaitFor(seconds(10)));
    return Text(200, "done");
  });
  ASSERT_TRUE(server.Start());
  // An idle connection, which the stop closes first: its end tells the
  // handler that the stop has begun.
  RawConnection idle(server.Port());
  idle.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reading the complete answer first makes sure the connection is idle, not in the middle of a
  // request, when the stop comes.
  ASSERT_THAT(idle.ReadUntil("\r\n\r\nx", seconds(10)), StartsWith("HTTP/1.1 200"));
  // Waits for the idle connection's end on a thread of its own, because the test thread will be
  // inside Stop. Declared after idle and stopBegun, the thread is joined before either is
  // destroyed.
  std::jthread watcher([&] {
    bool closed = false;
    idle.ReadUntilClosed(seconds(10), &closed);
    EXPECT_TRUE(closed);
    stopBegun.Close();
  });
  HttpClient client;
  // The request needs its own thread too, as Do blocks until the handler returns.
  auto answer = std::async(std::launch::async,
                           [&] { return client.Do(Context::Background(), {"GET", url(server, "/work"), {}, ""}); });
  // Without this wait, Stop could run before the request arrives, and there would be no running
  // handler to spare.
  started.get_future().wait();

  auto start = Clock::now();
  server.Stop(seconds(3));
  auto took = Clock::now() - start;
  // The bound is half of the three-second grace, so a Stop that always waits it out would fail
  // here.
  EXPECT_LT(took, milliseconds(1500));  // it did not sit out the grace

  auto res = answer.get();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "done");
  server.Stop(seconds(1));  // again: nothing happens
}

// The counterpart to the test above: this handler does not finish within the grace, so Stop must
// end its context and cut the connection.
TEST(HttpServerTest, StopEndsALongPollOnceTheGraceIsOver) {
  std::promise<void> started;
  std::atomic<bool> contextEnded{false};
  HttpServer server;
  server.Handle("GET", "/poll", [&](const HttpRequest& r) {
    started.set_value();
    // WaitFor returns true if the context ended and false if the ten seconds ran out, so the flag
    // tells which of the two released the handler.
    contextEnded = r.context.WaitFor(seconds(10));
    return Text(200, "late");
  });
  ASSERT_TRUE(server.Start());
  HttpClient client;
  auto answer = std::async(std::launch::async,
                           [&] { return client.Do(Context::Background(), {"GET", url(server, "/poll"), {}, ""}); });
  started.get_future().wait();

  auto start = Clock::now();
  server.Stop(milliseconds(200));
  auto took = Clock::now() - start;
  // Stop has to grant roughly the full 200 ms before it cuts, with 50 ms of slack for timing. The
  // upper bound lies far below the handler's own ten seconds.
  EXPECT_GE(took, milliseconds(150));
  EXPECT_LT(took, milliseconds(1500));
  // Read directly after Stop, so this also relies on Stop returning no earlier than the handler
  // has stored its result.
  EXPECT_TRUE(contextEnded.load());
  auto res = answer.get();
  EXPECT_FALSE(res);  // the connection was cut, not answered
}

// Idle connections have nothing to finish, so the grace must not be spent on them. The first block
// uses Stop, the second leaves the work to the destructor.
TEST(HttpServerTest, StopClosesIdleConnectionsAtOnce) {
  // Declared outside the blocks so that its kept-alive connection is still open on the client's
  // side when each server goes away.
  HttpClient client;
  {
    HttpServer server;
    server.Handle("GET", "/x", [](const HttpRequest&) { return Text(200, "x"); });
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(client.Do(Context::Background(), {"GET", url(server, "/x"), {}, ""}));  // stays kept alive
    RawConnection quiet(server.Port());  // connected, never sends
    auto start = Clock::now();
    server.Stop(seconds(5));
    // One second against a grace of five: waiting for either the kept-alive or the silent
    // connection would show.
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
  }
  auto start = Clock::now();
  {
    HttpServer server;
    server.Handle("GET", "/x", [](const HttpRequest&) { return Text(200, "x"); });
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(client.Do(Context::Background(), {"GET", url(server, "/x"), {}, ""}));
  }  // destroyed without Stop
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
}

// Stop called from a handler cannot wait for that handler to end, as it would wait for its own
// thread. It has to return so that the answer can still go out.
TEST(HttpServerTest, AHandlerMayBeginTheStop) {
  HttpServer server;
  server.Handle("POST", "/shutdown", [&](const HttpRequest&) {
    server.Stop(seconds(3));  // must neither wait for itself nor deadlock
    return Text(200, "bye");
  });
  ASSERT_TRUE(server.Start());
  HttpClient client;
  auto res = client.Do(Context::Background(), {"POST", url(server, "/shutdown"), {}, ""});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "bye");
  auto start = Clock::now();
  // The second call comes from outside, so it can wait for the shutdown to complete. Nothing is
  // running any more, so it should be quick.
  server.Stop(seconds(3));
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  // Once the stop is complete, a new request must fail, not get an answer.
  EXPECT_FALSE(client.Do(Context::Background(), {"POST", url(server, "/shutdown"), {}, ""}));
}

// Uses default options to show that the head has a limit even if none is set.
TEST(HttpServerTest, OversizedHeadIsRefused) {
  std::atomic<int> handled{0};
  HttpServer server;
  server.Handle("GET", "/", [&](const HttpRequest&) {
    handled.fetch_add(1);
    return Text(200, "hi");
  });
  ASSERT_TRUE(server.Start());
  RawConnection raw(server.Port());
  // Each filler line adds 10 + 100 + 2 = 112 bytes until the head is at least 4096 bytes over 1
  // MiB.
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  while (head.size() < (size_t{1} << 20) + 4096) head += "X-Filler: " + std::string(100, 'f') + "\r\n";
  raw.Send(head + "\r\n");
  bool closed = false;
  // Ends as soon as the server closes; the bound only has to hold on a
  // loaded machine under ThreadSanitizer.
  std::string answer = raw.ReadUntilClosed(seconds(10), &closed);
  EXPECT_TRUE(closed);
  // The client has to receive the 400 even though it sent far more than the server needed for its
  // decision.
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(handled.load(), 0);
}

// A request that two readers could frame two ways gets one 400 and the
// connection closes: nothing sent behind it is ever served.
TEST(HttpServerTest, AmbiguousRequestsAreRefusedAndClosed) {
  std::atomic<int> smuggled{0};
  HttpServer server;
  // The prefix "/" catches each path, so a hidden request that got through would reach this
  // handler and be counted.
  server.HandlePrefix("/", [&](const HttpRequest& r) {
    if (r.path == "/smuggled") smuggled.fetch_add(1);
    return Text(200, "ok");
  });
  ASSERT_TRUE(server.Start());
  // This complete, valid request is placed after or inside each ambiguous one. A server that
  // framed the first request wrongly would read it as the next request.
  const std::string behind = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string flood;
  // 65,536 empty lines of two bytes each make 128 KiB before the request line.
  for (int i = 0; i < (64 << 10); ++i) flood += "\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* text;
  };
  // In the last case the chunk announces 3 bytes, and after abc the hidden request stands where
  // the line break must be. In the others the doubt lies in the head: a second transfer coding,
  // chunking in a version that lacks it, or two hosts. Each expected text differs, so a refusal
  // for the wrong reason fails.
  const Case cases[] = {
      {"a flood of empty lines", flood + behind, "too many empty lines before the request line"},
      {"chunked, then identity",
       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n"
       "0\r\n\r\n" + behind,
       "invalid transfer encoding"},
      {"chunked in HTTP/1.0, kept alive",
       "POST /up HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + behind,
       "transfer encoding in an HTTP/1.0 request"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + behind, "duplicate Host header"},
      {"chunk data past its size",
       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc" + behind + "\r\n0\r\n\r\n",
       "invalid chunked body"},
  };
  for (const auto& c : cases) {
    bool closed = false;
    const std::string answer = RawConnection(server.Port()).Exchange(c.request, seconds(10), &closed);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n")) << c.name;
    // The blank line in front and the newline behind pin the text as the complete body.
    EXPECT_THAT(answer, HasSubstr(std::string("\r\n\r\n") + c.text + "\n")) << c.name << ": " << answer;
    // The search starts at 1 to skip the first status line; finding another would mean that a
    // second answer was sent.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << c.name << ": " << answer;
  }
  EXPECT_EQ(smuggled.load(), 0);
}

// Runs a strict and a default server side by side in one process and sends both the same requests,
// so a limit held in shared state would show up as a wrong answer from one of them.
TEST(HttpServerTest, HeadRulesAreEachServersOwn) {
  HttpServerOptions strict;
  strict.maxHeaderBytes = 1024;
  strict.requireHost = true;
  HttpServer strictServer(strict);
  HttpServer plainServer;
  for (HttpServer* s : {&strictServer, &plainServer}) {
    s->HandlePrefix("/", [](const HttpRequest&) { return Text(200, "ok"); });
    ASSERT_TRUE(s->Start());
  }
  // Builds a head of exactly the given size, the closing blank line included. The fixed start
  // takes 33 bytes and the end 4, so 1024 leaves 987 filler bytes. The size must be at least 37,
  // or the unsigned subtraction wraps around.
  auto headOf = [](size_t bytes) {
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: ";
    head += std::string(bytes - head.size() - 4, 'f');
    return head + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    std::string strictAnswer, plainAnswer;
  };
  // 1024 bytes pass the strict limit and 1025 do not, so the limit is inclusive and counts the
  // blank line. A missing Host is refused just for HTTP/1.1 on the strict server, as HTTP/1.0 does
  // not require the field.
  const Case cases[] = {
      {"a head at the limit", headOf(1024), "HTTP/1.1 200", "HTTP/1.1 200"},
      {"a head over the limit", headOf(1025), "HTTP/1.1 400", "HTTP/1.1 200"},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400", "HTTP/1.1 200"},
      {"no Host in HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    for (HttpServer* s : {&strictServer, &plainServer}) {
      RawConnection raw(s->Port());
      raw.Send(c.request);
      std::string answer = raw.ReadUntil("\r\n\r\n", seconds(10));
      EXPECT_THAT(answer, StartsWith(s == &strictServer ? c.strictAnswer : c.plainAnswer))
          << c.name << (s == &strictServer ? " (strict)" : " (plain)");
    }
  }
}

// Beyond the heads' budget the connection holding the most is closed, and
// whichever connection's bytes came last, the small heads finish.
TEST(HttpServerTest, UnfinishedHeadsShareOneBudget) {
  HttpServerOptions options;
  // The limit for one head lies above the 40 KiB sent below, so no connection breaks it alone; it
  // takes the sum to go beyond the shared 64 KiB.
  options.maxHeaderBytes = 48 << 10;
  options.maxPendingHeadBytes = 64 << 10;
  options.headerReadTimeout = milliseconds(0);  // only the budget closes a head here
  options.readTimeout = milliseconds(0);
  HttpServer server(options);
  server.HandlePrefix("/", [](const HttpRequest&) { return Text(200, "ok"); });
  ASSERT_TRUE(server.Start());
  // Leaves the last field open, without a line break, so the server has to keep buffering the
  // head.
  auto partial = [](size_t bytes) { return "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(bytes, 'f'); };
  RawConnection large(server.Port());
  RawConnection small(server.Port());
  RawConnection middle(server.Port());
  // 40 KiB and 30 KiB plus the small one exceed 64 KiB. Closing the largest leaves a little over
  // 30 KiB, so the other two fit again.
  large.Send(partial(40 << 10));
  small.Send(partial(100));
  middle.Send(partial(30 << 10));  // together beyond the budget
  bool closed = false;
  // The connection is closed without any answer, not even an error status.
  EXPECT_EQ(large.ReadUntilClosed(seconds(10), &closed), "");
  EXPECT_TRUE(closed);
  for (RawConnection* c : {&small, &middle}) {
    // These bytes end the open field and the head, which turns the partial request into a valid
    // one.
    c->Send("\r\n\r\n");
    EXPECT_THAT(c->ReadUntil("\r\n\r\nok", seconds(10)), StartsWith("HTTP/1.1 200"));
  }
}

// The handler waits up to five seconds on its context. If the client's close ends that context,
// the measured wait is far shorter.
TEST(HttpServerTest, ClientGoingAwayEndsTheRequestContext) {
  std::promise<void> started;
  std::promise<milliseconds> waited;
  HttpServer server;
  server.Handle("GET", "/poll", [&](const HttpRequest& r) {
    started.set_value();
    auto start = Clock::now();
    r.context.WaitFor(seconds(5));
    waited.set_value(std::chrono::duration_cast<milliseconds>(Clock::now() - start));
    return Text(200, "late");
  });
  ASSERT_TRUE(server.Start());
  RawConnection raw(server.Port());
  raw.Send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n");
  // The close must come while the handler is waiting; closed earlier, the request might never
  // reach it.
  started.get_future().wait();
  raw.Close();
  auto future = waited.get_future();
  // Checks for readiness with a bound first, so the get below cannot block the test if the context
  // did not end.
  ASSERT_EQ(future.wait_for(seconds(2)), std::future_status::ready);
  EXPECT_LT(future.get(), milliseconds(1000));
}

// Each client stops at a different stage of a request, and the server has to drop it by one of
// three short timeouts.
TEST(HttpServerTest, SlowOrSilentClientsAreDropped) {
  HttpServerOptions options;
  options.headerReadTimeout = milliseconds(200);
  options.readTimeout = milliseconds(300);
  options.idleTimeout = milliseconds(200);
  std::atomic<int> handled{0};
  HttpServer server(options);
  server.Handle("GET", "/", [&](const HttpRequest&) {
    handled.fetch_add(1);
    return Text(200, "hi");
  });
  ASSERT_TRUE(server.Start());

  struct Case {
    const char* name;
    std::string sent;
  };
  // The body case sends 3 of the 10 bytes it declares, so its handler must not run.
  const Case cases[] = {
      {"silent", ""},
      {"head never finished", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"idle after one request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"body never finished", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    RawConnection raw(server.Port());
    raw.Send(c.sent);
    bool closed = false;
    auto start = Clock::now();
    raw.ReadUntilClosed(seconds(2), &closed);
    EXPECT_TRUE(closed) << c.name;
    // The longest timeout set here is 300 ms, so one second leaves room for a slow machine.
    EXPECT_LT(Clock::now() - start, milliseconds(1000)) << c.name;
  }
  // The single call comes from the client that completed one request before it fell silent.
  EXPECT_EQ(handled.load(), 1);
}

// Default options let the server find a free port, which Port reports after Start. The second
// server then asks for that same port.
TEST(HttpServerTest, ReportsAPortInUse) {
  HttpServer first;
  ASSERT_TRUE(first.Start());
  EXPECT_GT(first.Port(), 0);
  HttpServerOptions options;
  options.port = first.Port();
  HttpServer second(options);
  auto started = second.Start();
  ASSERT_FALSE(started);
  // The error has to name address and port, so that a failed start can be traced to the conflict.
  EXPECT_THAT(started.error().Text(), HasSubstr("listen on 127.0.0.1:" + std::to_string(first.Port())));
  EXPECT_FALSE(second.Start());  // a server starts once
}

// Bind reserves the port before anything is served. The test follows the port through a rival
// socket, a later Start, and its release by Stop.
TEST(HttpServerTest, ABoundPortIsNeverShared) {
  HttpServer first;
  ASSERT_TRUE(first.Bind());
  const int port = first.Port();
  ASSERT_GT(port, 0);
  // Not even a socket that asks to share it (SO_REUSEPORT) gets the port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Address and port equal the server's own, so success here would mean that two sockets share it.
  EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(fd);

  // Routes added after Bind serve once Start runs.
  first.Handle("GET", "/x", [](const HttpRequest&) { return Text(200, "late"); });
  ASSERT_TRUE(first.Start());
  // Start must take over the socket from Bind; binding afresh could end up on a different port.
  EXPECT_EQ(first.Port(), port);
  HttpClient client;
  auto got = client.Do(Context::Background(), {.method = "GET", .url = url(first, "/x")});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->body, "late");
  first.Stop();

  // A server that was bound and never served gives its port back.
  HttpServerOptions options;
  options.port = port;
  HttpServer bound(options);
  // Succeeds only if the Stop of the first server has released the port.
  ASSERT_TRUE(bound.Bind());
  bound.Stop();
  HttpServer again(options);
  // The server named bound still exists here, so the port must have been released by its Stop, not
  // by its destructor.
  EXPECT_TRUE(again.Bind());
}

// Compares complete answers byte by byte, because the framing headers and the decision to close
// depend on the request's method and version.
TEST(HttpServerTest, AnswersAreFramedForTheirRequest) {
  HttpServer server;
  // Registered for any method, so that HEAD reaches the same handler as GET.
  server.Handle("", "/x", [](const HttpRequest&) { return Text(200, "hello"); });
  server.Handle("GET", "/empty", [](const HttpRequest&) {
    HttpResponse r;
    r.status = 204;
    // A 204 has no body by definition, so the server must leave out this text along with any
    // Content-Length.
    r.body = "dropped";
    return r;
  });
  ASSERT_TRUE(server.Start());
  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // exact
    bool closed;
  };
  // HTTP/1.1 stays open unless asked to close, HTTP/1.0 closes unless asked to stay, and the
  // Connection header is written when the answer departs from the HTTP/1.1 default or confirms a
  // 1.0 keep-alive. The last three are malformed heads, for which just the status line is given.
  const Case cases[] = {
      {"HEAD: the length of the body, not the body", "HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n", false},
      {"no content", "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n", false},
      {"HTTP/1.0 closes", "GET /x HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", true},
      {"HTTP/1.0 kept alive", "GET /x HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello", false},
      {"asked to close", "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", true},
      {"unknown version", "GET /x HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true},
      {"folded field", "GET /x HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n  2\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true},
      {"blank before the name", "GET /x HTTP/1.1\r\nHost : x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true},
  };
  for (const auto& c : cases) {
    RawConnection raw(server.Port());
    raw.Send(c.request);
    bool closed = false;
    // A connection expected to stay open has no end to wait for, so 300 ms of reading stands in
    // for it; closed then stays false.
    std::string answer = raw.ReadUntilClosed(c.closed ? seconds(10) : milliseconds(300), &closed);
    // An expected answer that ends in the blank line or in hello is complete and compared exactly.
    // The 400 entries stop after the status line, so they are compared as a prefix.
    if (c.answer.ends_with("\r\n\r\n") || c.answer.ends_with("hello")) {
      EXPECT_EQ(answer, c.answer) << c.name;
    } else {
      EXPECT_THAT(answer, StartsWith(c.answer)) << c.name;
    }
    EXPECT_EQ(closed, c.closed) << c.name;
  }
}

// Many idle or dripping connections must not starve a legitimate request;
// the bound is generous (a loaded machine meets it), while a server that gave
// each connection a worker would leave the request waiting for minutes.
HttpServerOptions crowdedOptions() {
  HttpServerOptions options;
  // Two workers are easily outnumbered. The 120-second timeouts outlast the ten seconds a test
  // grants its request, so the server cannot pass by dropping the crowd first.
  options.workers = 2;
  options.headerReadTimeout = seconds(120);
  options.idleTimeout = seconds(120);
  options.readTimeout = milliseconds(0);
  options.bodyReadTimeout = seconds(120);
  return options;
}

// A fresh client means a new connection for each call, which the server has to accept and serve
// amid the crowd. When the bound runs out, the caller gets an error instead of a hang.
Result<HttpClientResponse> getWithin(const HttpServer& server, std::string_view path, std::chrono::seconds bound) {
  HttpClient client;
  return client.Do(Context::WithTimeout(Context::Background(), bound), {"GET", url(server, path), {}, ""});
}

// Opens 50 connections against two workers: 40 that never send and 10 that fell silent after one
// answer. The vector keeps them open until the test ends.
TEST(HttpServerTest, IdleConnectionsHoldNoWorker) {
  HttpServer server(crowdedOptions());
  server.Handle("GET", "/x", [](const HttpRequest&) { return Text(200, "x"); });
  ASSERT_TRUE(server.Start());

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server.Port()));  // never sends
    ASSERT_TRUE(idle.back()->Connected());
  }
  for (int i = 0; i < 10; ++i) {
    // One answered request, then kept alive and silent.
    auto kept = std::make_unique<RawConnection>(server.Port());
    kept->Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_THAT(kept->ReadUntil("\r\n\r\nx", seconds(10)), StartsWith("HTTP/1.1 200 OK\r\n"));
    idle.push_back(std::move(kept));
  }
  auto got = getWithin(server, "/x", seconds(10));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->body, "x");
}

// Twenty uploads arrive a byte at a time. The server must collect each body without tying up a
// worker and call the handler once it is whole.
TEST(HttpServerTest, DrippingBodiesHoldNoWorker) {
  std::atomic<int> uploads{0};
  HttpServer server(crowdedOptions());
  server.Handle("POST", "/up", [&](const HttpRequest&) {
    uploads.fetch_add(1);
    return Text(200, "up");
  });
  server.Handle("GET", "/x", [](const HttpRequest&) { return Text(200, "x"); });
  ASSERT_TRUE(server.Start());

  std::vector<std::unique_ptr<RawConnection>> drips;
  for (int i = 0; i < 20; ++i) {
    drips.push_back(std::make_unique<RawConnection>(server.Port()));
    drips.back()->Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nab");
  }
  // At one byte per 50 ms, the 100,000 declared would take over an hour, so no upload can
  // complete. If an assertion below ends the test early, the jthread's destructor still stops and
  // joins the thread before the connections go.
  std::jthread dripper([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (auto& d : drips) d->Send("c");
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  auto got = getWithin(server, "/x", seconds(10));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->body, "x");
  dripper.request_stop();
  dripper.join();
  EXPECT_EQ(uploads.load(), 0);  // none of them arrived whole
}

// A handler may return HttpResponse::Later, which frees its worker at once. The answer is built by
// the callback when the context ends or the time runs out, whichever comes first.
TEST(HttpServerTest, LaterAnswersHoldNoWorker) {
  const Context wake = Context::WithCancel(Context::Background());
  std::atomic<int> woken{0};
  HttpServer server(crowdedOptions());
  server.Handle("GET", "/poll", [&](const HttpRequest& r) {
    // The two-minute wait exceeds each bound in this test, so those polls can end just by the
    // cancel; the short one ends by its own timeout.
    std::chrono::milliseconds within = r.QueryValue("short") ? milliseconds(100) : milliseconds(120000);
    // The callback runs after the handler has returned, so it may refer to woken, which belongs to
    // the test, but not to the handler's request or locals.
    return HttpResponse::Later(wake, within, [&] {
      woken.fetch_add(1);
      return Text(200, "woken");
    });
  });
  server.Handle("GET", "/x", [](const HttpRequest&) { return Text(200, "x"); });
  ASSERT_TRUE(server.Start());

  // Ten times the workers wait at once, and a plain request still passes.
  std::vector<std::unique_ptr<RawConnection>> polls;
  for (int i = 0; i < 20; ++i) {
    polls.push_back(std::make_unique<RawConnection>(server.Port()));
    polls.back()->Send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  auto got = getWithin(server, "/x", seconds(10));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->body, "x");
  // A wait that runs out answers by itself.
  auto timedOut = getWithin(server, "/poll?short", seconds(10));
  ASSERT_TRUE(timedOut) << timedOut.error().Text();
  EXPECT_EQ(timedOut->body, "woken");
  // Just the short poll has been answered, so the twenty others are still waiting.
  EXPECT_EQ(woken.load(), 1);

  wake.Cancel();
  for (auto& p : polls) EXPECT_THAT(p->ReadUntil("\r\n\r\nwoken", seconds(10)), StartsWith("HTTP/1.1 200 OK\r\n"));
  // One timed-out poll plus the twenty released by the cancel. The callback counts before it
  // answers, so with all answers read the number is final.
  EXPECT_EQ(woken.load(), 21);
}

// The admission callback sees the head before any body is read. Returning a response refuses the
// request; returning nothing lets it go on to the handler.
TEST(HttpServerTest, AdmissionRefusesBeforeTheBody) {
  std::atomic<int> handled{0};
  HttpServerOptions options;
  // Longer than the ten seconds the reads below allow, so a refusal that waited for the body would
  // miss its bound.
  options.bodyReadTimeout = seconds(60);
  HttpServer server(options);
  server.Handle("POST", "/up", [&](const HttpRequest& r) {
    handled.fetch_add(1);
    return Text(200, "got " + r.body);
  });
  server.SetAdmission([](const HttpRequest& head) -> std::optional<HttpResponse> {
    // The handler sees the body "body" in the last case, but this callback must see none even
    // there.
    EXPECT_TRUE(head.body.empty());
    if (head.headers.Value("X-Key") != "k") return HttpResponse::PlainError(401, "key required");
    return std::nullopt;
  });
  ASSERT_TRUE(server.Start());

  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // its beginning
  };
  const Case cases[] = {
      // The declared body never comes: the refusal must not wait for it.
      {"no key", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.1 401 Unauthorized\r\n"},
      {"no key, chunked", "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n"},
      // Nor is the client invited to send it.
      {"no key, expecting to continue", "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n"},
      {"key", "POST /up HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbody",
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    RawConnection raw(server.Port());
    raw.Send(c.request);
    bool closed = false;
    std::string answer = raw.ReadUntilClosed(seconds(10), &closed);
    // After a refusal the server closes, since the body it never read would otherwise stand where
    // the next request begins. The admitted request asks for the close itself.
    EXPECT_TRUE(closed) << c.name;
    EXPECT_THAT(answer, StartsWith(c.answer)) << c.name;
    EXPECT_THAT(answer, Not(HasSubstr("100 Continue"))) << c.name;
  }
  EXPECT_EQ(handled.load(), 1);
}

// A deadline that restarted with each byte would let a slow sender hold its connection without
// end, so this one must run from a fixed start.
TEST(HttpServerTest, ABodyHasADeadlineOfItsOwn) {
  HttpServerOptions options;
  options.readTimeout = milliseconds(0);  // none for the whole request
  options.bodyReadTimeout = milliseconds(300);
  HttpServer server(options);
  server.Handle("POST", "/up", [](const HttpRequest&) { return Text(200, "up"); });
  ASSERT_TRUE(server.Start());
  RawConnection raw(server.Port());
  raw.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  // Steady progress does not buy more time.
  bool closed = false;
  std::string answer;
  // One hundred rounds send at most 100 of the 1000 declared bytes, so the loop cannot complete
  // the body. Each read also serves as the pause of up to 50 ms between bytes, and the loop ends
  // once the server closes.
  for (int i = 0; i < 100 && !closed; ++i) {
    raw.Send("a");
    answer += raw.ReadUntilClosed(milliseconds(50), &closed);
  }
  EXPECT_TRUE(closed);
  EXPECT_THAT(answer, Not(HasSubstr("200")));
}

// Covers the global cap, the cap per peer with idle connections, and the cap per peer with busy
// ones. All connections come from the loopback address and so count as one peer.
TEST(HttpServerTest, ConnectionCaps) {
  {
    // At the cap, the connection silent the longest makes room.
    HttpServerOptions options;
    options.maxConnections = 4;
    HttpServer server(options);
    server.Handle("GET", "/x", [](const HttpRequest&) { return Text(200, "x"); });
    ASSERT_TRUE(server.Start());
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 4; ++i) {
      idle.push_back(std::make_unique<RawConnection>(server.Port()));
      // Accepted in this order before the next one comes.
      idle.back()->Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_THAT(idle.back()->ReadUntil("\r\n\r\nx", seconds(10)), StartsWith("HTTP/1.1 200"));
    }
    // This is the fifth connection at a cap of four. The first one has been silent the longest and
    // must be the one closed; the last one must still work.
    auto got = getWithin(server, "/x", seconds(10));
    ASSERT_TRUE(got) << got.error().Text();
    bool closed = false;
    idle.front()->ReadUntilClosed(seconds(10), &closed);
    EXPECT_TRUE(closed);
    idle.back()->Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(idle.back()->ReadUntil("\r\n\r\nx", seconds(10)), StartsWith("HTTP/1.1 200"));
  }
  {
    // At a peer's cap its connection silent the longest makes room, as at
    // the global cap: a client that needs a new connection gets one.
    HttpServerOptions options;
    // With first and second open, the next client is the peer's third connection and displaces
    // first, while second keeps being served.
    options.maxConnectionsPerPeer = 2;
    HttpServer server(options);
    server.Handle("GET", "/x", [](const HttpRequest&) { return Text(200, "x"); });
    ASSERT_TRUE(server.Start());
    RawConnection first(server.Port());
    first.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_THAT(first.ReadUntil("\r\n\r\nx", seconds(10)), StartsWith("HTTP/1.1 200"));
    RawConnection second(server.Port());
    second.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_THAT(second.ReadUntil("\r\n\r\nx", seconds(10)), StartsWith("HTTP/1.1 200"));
    auto got = getWithin(server, "/x", seconds(10));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->body, "x");
    bool closed = false;
    first.ReadUntilClosed(seconds(10), &closed);
    EXPECT_TRUE(closed);
    second.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(second.ReadUntil("\r\n\r\nx", seconds(10)), StartsWith("HTTP/1.1 200"));
  }
  // When all of the peer's connections are busy, the newcomer is closed
  // unanswered, or answered in the owner's words and then closed.
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered);
    HttpServerOptions options;
    options.maxConnectionsPerPeer = 2;
    if (answered) {
      // Receives the newcomer's head, which the answer proves by repeating its path.
      options.peerLimitAnswer = [](const HttpRequest& head) {
        return HttpResponse::PlainError(503, "crowded: " + head.path);
      };
    }
    HttpServer server(options);
    std::promise<void> release;
    // Both handlers wait on the same release; a plain future could be waited on and consumed by
    // one holder only.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0};
    server.Handle("GET", "/hold", [&](const HttpRequest&) {
      ++running;
      released.wait();
      return Text(200, "held");
    });
    server.Handle("GET", "/x", [](const HttpRequest&) { return Text(200, "x"); });
    ASSERT_TRUE(server.Start());
    RawConnection first(server.Port()), second(server.Port());
    first.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    second.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waits until both handlers are running, because a connection whose request has not started
    // might still count as idle. The time bound keeps a failure from hanging the test.
    for (auto until = std::chrono::steady_clock::now() + seconds(10);
         running.load() < 2 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(running.load(), 2);
    RawConnection third(server.Port());
    third.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    const std::string answer = third.ReadUntilClosed(seconds(10), &closed);
    EXPECT_TRUE(closed);
    if (answered) {
      EXPECT_THAT(answer, StartsWith("HTTP/1.1 503"));
      EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\ncrowded: /x\n"));
    } else {
      EXPECT_EQ(answer, "");
    }
    // The refusal of the third must not have touched the two held requests, which now finish
    // normally.
    release.set_value();
    EXPECT_THAT(first.ReadUntil("\r\n\r\nheld", seconds(10)), StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(second.ReadUntil("\r\n\r\nheld", seconds(10)), StartsWith("HTTP/1.1 200"));
    // Once a connection of the peer's is free again, a newcomer is served.
    auto got = getWithin(server, "/x", seconds(10));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->body, "x");
  }
}

// The listening socket of this process on port.
int listeningSocket(int port) {
  for (int fd = 3; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t size = sizeof(listening);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 && ntohs(a.sin_port) == port) return fd;
  }
  return -1;
}

// The callback onServingFailed has to stay silent on an ordinary Stop and fire once when the
// listening socket breaks underneath the server.
TEST(HttpServerTest, ServingThatEndsWithoutStopIsReported) {
  std::atomic<int> failed{0};
  HttpServerOptions options;
  options.onServingFailed = [&] { ++failed; };
  {
    HttpServer server(options);
    ASSERT_TRUE(server.Start());
    server.Stop();
  }
  EXPECT_EQ(failed.load(), 0);  // a stop is no failure

  HttpServer server(options);
  ASSERT_TRUE(server.Start());
  // The socket is shut down, not closed: the descriptor stays valid and in the server's hands, so
  // its number cannot be reused meanwhile.
  int fd = listeningSocket(server.Port());
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);  // accept fails from now on
  // The report comes from a server thread, so the test polls for it, for 500 times 10 ms or about
  // five seconds at most.
  for (int i = 0; i < 500 && failed.load() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(failed.load(), 1);
  server.Stop();
  // Stopping a server that has already failed must not report the failure a second time.
  EXPECT_EQ(failed.load(), 1);
}

}  // namespace
}  // namespace base
