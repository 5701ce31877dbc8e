// The request core: addresses, token, sign-in, attempts and waits, limits,
// error texts, redirects and the upload retry loop, against a loopback peer.
#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/api_test_util.h"
#include "api/request_parts.h"
#include "support/cut_short_http_peer.h"

namespace api {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::ClientFor;
using testing::ErrorText;
using testing::Target;
using testing::WaitRecorder;
using Reply = support::RecordingHttpPeer::Reply;

// Builds a scripted reply with a JSON content type and no further headers. The redirect tests take
// the returned value and add a Location to it before they script it.
Reply Answer(int status, std::string body = "") { return Reply{status, std::move(body), "application/json", {}}; }

// ---- NewClient ----

TEST(NewClientTest, BaseAddressRules) {
  // A row expects either an address or an error. The loop below looks at wantBase alone to tell
  // which, so a row that expects an error must leave it empty.
  struct Case {
    std::string raw;
    bool allowHTTP;
    std::string wantBase;  // empty: wantError
    std::string wantError;
  };
  // One text serves two situations: with allowHTTP false, ftp is turned down with the same words
  // as http.
  const std::string kHTTPS = "Norvane ACARS requires HTTPS; plain HTTP is allowed only in development mode";
  // Spaces around the address and all slashes at its end go, so "/v1///  " becomes "/v1", while
  // the case of scheme and host stays as typed. "   ///" has nothing left after that and is
  // invalid. A missing scheme is invalid even in development mode, and so is port 99999, which is
  // above the highest port, 65535.
  const std::vector<Case> cases = {
      {"  https://example.com/api/nvacars/v1///  ", false, "https://example.com/api/nvacars/v1", ""},
      {"HTTPS://Example.com/api", false, "HTTPS://Example.com/api", ""},
      {"https://example.com", false, "https://example.com", ""},
      {"http://127.0.0.1:8080/api/", false, "", kHTTPS},
      {"http://127.0.0.1:8080/api/", true, "http://127.0.0.1:8080/api", ""},
      {"ftp://files.example.com/x", false, "", kHTTPS},
      {"ftp://files.example.com/x", true, "ftp://files.example.com/x", ""},
      {"example.com/api", true, "", "invalid API URL"},
      {"https://", false, "", "invalid API URL"},
      {"https:///path", false, "", "invalid API URL"},
      {"", false, "", "invalid API URL"},
      {"   ///", true, "", "invalid API URL"},
      {"https://exa mple.com", false, "", "invalid API URL"},
      {"https://example.com:99999", false, "", "invalid API URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto client = NewClient(c.raw, c.allowHTTP);
    if (c.wantBase.empty()) {
      // ASSERT rather than EXPECT, because the next line reads error(), which only a failed result
      // has. It ends the whole test, not just this row.
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().Text(), c.wantError);
    } else {
      ASSERT_TRUE(client) << client.error().Text();
      EXPECT_EQ((*client)->BaseURL(), c.wantBase);
      // A new client starts without a token. Callers must sign in or call SetToken before they use
      // the operations that need one.
      EXPECT_FALSE((*client)->HasToken());
    }
  }
}

// The constructor lets the scheme through because development mode is on, so the refusal comes
// only when a request is made. ListFlights is a GET, the kind that is retried after transport
// errors, so the empty list of waits shows that an invalid request is told apart from a failed
// connection.
TEST(NewClientTest, AnotherSchemeInDevelopmentModeFailsOnEveryRequestWithoutRetry) {
  WaitRecorder waits;
  auto client = NewClient("ftp://127.0.0.1:1/api", true, waits.Options());
  ASSERT_TRUE(client);
  (*client)->SetToken("t");
  auto r = (*client)->ListFlights(base::Context::Background());
  ASSERT_FALSE(r);
  // The kind of error matters here, not its text: callers can test for kHttpRequestInvalid with
  // base::Is. The token was set beforehand because without one the call would end with
  // kNotAuthenticated instead.
  EXPECT_TRUE(base::Is(r.error(), base::kHttpRequestInvalid)) << r.error().Text();
  EXPECT_THAT(waits.Waits(), IsEmpty());
}

// ---- HTTPError ----

TEST(HTTPErrorTest, TextTrimsAndCutsTheBodyButKeepsItWhole) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // Every text starts with this and the status. A colon and the body follow only if something is
  // left of the body after trimming.
  const std::string kPrefix = "Norvane ACARS API returned HTTP ";
  const std::string longBody = std::string(600, 'x');
  // 511 bytes and a two-byte letter: the cut must not split the letter.
  const std::string utf8Body = std::string(511, 'a') + "\xC3\xA9" + "tail";
  // Trimming comes before measuring: 512 letters with two spaces on each side are 516 bytes, yet
  // they are shown whole and without an ellipsis. With 600 letters the first 512 stay and the
  // ellipsis, three bytes in UTF-8, comes on top of the limit. In utf8Body byte 512 is the first
  // half of the two-byte letter, so the cut moves back to 511.
  const std::vector<Case> cases = {
      {404, "", kPrefix + "404"},
      {404, " \n\t ", kPrefix + "404"},
      {500, "  {\"error\":\"down\"}\n", kPrefix + "500: {\"error\":\"down\"}"},
      {503, std::string(512, 'y'), kPrefix + "503: " + std::string(512, 'y')},
      {503, "  " + std::string(512, 'y') + "  ", kPrefix + "503: " + std::string(512, 'y')},
      {502, longBody, kPrefix + "502: " + std::string(512, 'x') + "\xE2\x80\xA6"},
      {502, utf8Body, kPrefix + "502: " + std::string(511, 'a') + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    HTTPError e(c.status, c.body);
    EXPECT_EQ(e.Text(), c.want) << c.body.substr(0, 40);
    // Only the text is shortened. Body still holds the untrimmed, uncut bytes for code that wants
    // to inspect the answer.
    EXPECT_EQ(e.Body, c.body);
  }
}

// Callers see errors wrapped in several layers, here two, and must still be able to branch on the
// status. Both HTTPStatusCode and base::As look through the layers to the HTTPError detail.
TEST(HTTPErrorTest, StatusCodeIsFoundThroughWrapping) {
  base::Error e = base::Error::Wrap(
      "send event", base::Error::Wrap("upload", base::Error::FromDetail(std::make_shared<HTTPError>(429, "slow"))));
  EXPECT_EQ(HTTPStatusCode(e), 429);
  ASSERT_NE(base::As<HTTPError>(e), nullptr);
  EXPECT_EQ(base::As<HTTPError>(e)->Body, "slow");
  // The status comes from the typed detail and is never read out of the text: an error that merely
  // has the same wording gives 0, the value for "no HTTP answer".
  EXPECT_EQ(HTTPStatusCode(base::Error::New("Norvane ACARS API returned HTTP 500")), 0);
}

// ---- Attempts, waits, results ----

// One operation per method, each with a route of its own on the peer.
struct MethodCall {
  std::string method;
  std::string path;  // below the base path
  // All operations are brought down to a plain Status, so one loop can run calls with different
  // arguments and results.
  std::function<base::Status(Client&, const base::Context&)> call;
};

// ListFlights returns a value where the others return a Status. The lambda drops the flights and
// passes on only the error, unchanged, so that its text and status can still be checked.
const MethodCall kGet{"GET", "/flights", [](Client& c, const base::Context& ctx) -> base::Status {
                        auto r = c.ListFlights(ctx);
                        if (!r) return base::Fail(r.error());
                        return base::Ok();
                      }};
const MethodCall kPost{"POST", "/presence",
                       [](Client& c, const base::Context& ctx) { return c.ReportPresence(ctx, PresenceReport{}); }};
// The bid number "7" becomes part of the path, so the scripted route must contain it. The second
// argument does not show up in the path.
const MethodCall kPut{"PUT", "/flights/bids/7/aircraft",
                      [](Client& c, const base::Context& ctx) { return c.SaveBidAircraft(ctx, "7", "12"); }};
const MethodCall kDelete{"DELETE", "/flights/bids/7",
                         [](Client& c, const base::Context& ctx) { return c.RemoveBid(ctx, "7"); }};

// Pins down which answers are tried again. A GET gets up to three attempts on 502, 503 and 504,
// while other statuses end the call at once. POST, PUT and DELETE are sent a single time here,
// since repeating a change that the server may already have carried out could apply it twice.
TEST(RequestCoreTest, StatusSequencesByMethod) {
  struct Case {
    std::string name;
    MethodCall op;
    std::vector<Reply> replies;
    size_t wantRequests;
    std::vector<milliseconds> wantWaits;
    std::string wantError;  // "<ok>" for success
    // Stays 0 for failures that carry no HTTP status, such as a 200 whose body cannot be decoded.
    int wantStatus = 0;     // the HTTP status the error carries
  };
  const std::string k = "Norvane ACARS API returned HTTP ";
  // In "get 503 503 200" the first 503 leads to a wait of 250 ms, the second to one of 500 ms, and
  // the third attempt succeeds. The peer repeats its last scripted reply, which is why a single
  // 504 is enough for three attempts. Rows such as "post 503 once" script a success behind the
  // failure: a wrong retry would then show up as a second request and an unexpected success.
  const std::vector<Case> cases = {
      {"get 503 503 200", kGet, {Answer(503), Answer(503), Answer(200, R"({"flights":[]})")}, 3,
       {milliseconds(250), milliseconds(500)}, "<ok>"},
      {"get 502 then 200", kGet, {Answer(502, "bad gateway"), Answer(200, "{}")}, 2, {milliseconds(250)}, "<ok>"},
      {"get 504 three times", kGet, {Answer(504, " late ")}, 3, {milliseconds(250), milliseconds(500)},
       k + "504: late", 504},
      {"get 503 then 404", kGet, {Answer(503), Answer(404, "gone")}, 2, {milliseconds(250)}, k + "404: gone", 404},
      {"get 500 is final", kGet, {Answer(500, "boom")}, 1, {}, k + "500: boom", 500},
      {"get 501 is final", kGet, {Answer(501)}, 1, {}, k + "501", 501},
      {"get 401", kGet, {Answer(401, R"({"error":"expired"})")}, 1, {}, k + R"(401: {"error":"expired"})", 401},
      {"get 429", kGet, {Answer(429, "slow down")}, 1, {}, k + "429: slow down", 429},
      {"get 404 blank body", kGet, {Answer(404, "   \n")}, 1, {}, k + "404", 404},
      {"get 302 without location", kGet, {Answer(302)}, 1, {}, k + "302", 302},
      {"post 503 once", kPost, {Answer(503), Answer(200)}, 1, {}, k + "503", 503},
      {"post 201", kPost, {Answer(201, R"({"ignored":true})")}, 1, {}, "<ok>"},
      {"put 502 once", kPut, {Answer(502), Answer(204)}, 1, {}, k + "502", 502},
      {"put 204", kPut, {Answer(204)}, 1, {}, "<ok>"},
      {"delete 504 once", kDelete, {Answer(504), Answer(200)}, 1, {}, k + "504", 504},
      {"get 200 empty", kGet, {Answer(200, "")}, 1, {}, "<ok>"},
      {"get 200 blank", kGet, {Answer(200, " \r\n\t ")}, 1, {}, "<ok>"},
      {"get 503 then bad json", kGet, {Answer(503), Answer(200, "<html>")}, 2, {milliseconds(250)},
       "decode API response: invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Peer and recorder are new for each row, so the request count and the list of waits start
    // empty and can be compared directly.
    support::RecordingHttpPeer peer;
    WaitRecorder waits;
    auto client = ClientFor(peer, waits);
    // A route is scripted by method and full path, base path included, and this has to happen
    // before the call is made.
    peer.Script(c.op.method, std::string(testing::kBasePath) + c.op.path, c.replies);
    base::Status st = c.op.call(*client, base::Context::Background());
    EXPECT_EQ(peer.Count(), c.wantRequests);
    EXPECT_THAT(waits.Waits(), ElementsAreArray(c.wantWaits));
    if (c.wantError == "<ok>") {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      // Only the start is compared, because a decoding error may go on with details from the JSON
      // parser.
      EXPECT_THAT(st.error().Text(), StartsWith(c.wantError));
      EXPECT_EQ(HTTPStatusCode(st.error()), c.wantStatus);
    }
    // Retries must repeat the request as it was: each attempt has to arrive with the same method
    // and target.
    for (const auto& r : peer.Requests()) EXPECT_EQ(r.method + " " + r.target, Target(c.op.method, c.op.path));
  }
}

// Values are not converted to fit a field: 1.5 and "90" are both refused for a whole number of
// minutes, and the number 1 is refused for a text id. The error gives the full path with the array
// index, so a bad record can be found in a long list.
TEST(RequestCoreTest, DecodingIsStrictAndNamesTheField) {
  struct Case {
    std::string body;
    std::string wantError;  // "<ok>" for success
  };
  // Leniency is limited to what leaves the known fields readable: null stands for an empty list
  // and unknown keys are skipped. A second JSON value after the first makes the whole body
  // invalid, even though the first one is complete.
  const std::vector<Case> cases = {
      {R"({"flights":[{"id":"1","flight_time_minutes":90}]})", "<ok>"},
      {R"({"flights":[{"id":"1","flight_time_minutes":1.5}]})",
       "decode API response: json: cannot read \"flights[0].flight_time_minutes\""},
      {R"({"flights":[{"id":"1","flight_time_minutes":"90"}]})",
       "decode API response: json: cannot read \"flights[0].flight_time_minutes\""},
      {R"({"flights":[{"id":1}]})", "decode API response: json: cannot read \"flights[0].id\""},
      {R"({"flights":{}})", "decode API response: json: cannot read \"flights\""},
      {R"([1,2])", "decode API response: json: want object"},
      {R"({"flights":[]} {"flights":[]})", "decode API response: invalid JSON"},
      {R"({"flights":null,"unknown":{"deep":[1,2,3]}})", "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    support::RecordingHttpPeer peer;
    WaitRecorder waits;
    auto client = ClientFor(peer, waits);
    peer.Script("GET", std::string(testing::kBasePath) + "/flights", {Answer(200, c.body)});
    auto r = client->ListFlights(base::Context::Background());
    if (c.wantError == "<ok>") {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Text(), StartsWith(c.wantError));
    }
    // The same operation would be repeated after a 503, but a body that arrived whole and cannot
    // be decoded is a final result.
    EXPECT_EQ(peer.Count(), 1u) << "a bad 2xx body is not retried";
  }
}

TEST(RequestCoreTest, HeadersOfJSONRequests) {
  support::RecordingHttpPeer peer;
  WaitRecorder waits;
  // The line break sits at the end of the token, where trimming removes it. Inside the token it
  // would make the client refuse to send, as the token tests below show.
  auto client = ClientFor(peer, waits, "  tok-1 \n");
  // No route is scripted in this test. Both calls rely on the peer's default answer, which the
  // client accepts as a success.
  ASSERT_TRUE(client->ListFlights(base::Context::Background()));
  ASSERT_TRUE(client->ReportPresence(base::Context::Background(), PresenceReport{}));
  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers.Value("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].headers.Value("Accept"), "application/json");
  EXPECT_FALSE(seen[0].headers.Has("Content-Type")) << "a GET has no body";
  EXPECT_FALSE(seen[0].headers.Has("User-Agent"));
  // Sent only along with a body, so the POST has it and the GET before it does not.
  EXPECT_EQ(seen[1].headers.Value("Content-Type"), "application/json");
  EXPECT_FALSE(seen[1].headers.Has("User-Agent"));
}

TEST(RequestCoreTest, SizeLimitAtExactlySixteenMiB) {
  // 16 shifted left by 20 bits is 16,777,216 bytes. A body of this size is still accepted and one
  // byte more is not.
  const size_t kLimit = size_t{16} << 20;
  std::string exact = R"({"flights":[]})";
  // Padding with spaces keeps the body valid JSON, since whitespace after the value is allowed.
  // The first row therefore tests the limit and not the decoder.
  exact.resize(kLimit, ' ');
  struct Case {
    int status;
    std::string body;
    std::string wantError;
  };
  const std::string kTooLarge = "Norvane ACARS API response exceeded 16 MiB limit";
  // The limit wins over the status: a 503 to a GET would normally be tried again, but an oversized
  // one ends the call after one request. The last row uses 500, which is final anyway, to look at
  // a full-size error body whose text shrinks to 14 characters once the padding is trimmed.
  const std::vector<Case> cases = {
      {200, exact, "<ok>"},
      {200, exact + " ", kTooLarge},
      {503, exact + " ", kTooLarge},  // whatever the status, and not retried
      {500, exact, "Norvane ACARS API returned HTTP 500: {\"flights\":[]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.body.size());
    support::RecordingHttpPeer peer;
    WaitRecorder waits;
    auto client = ClientFor(peer, waits);
    peer.Script("GET", std::string(testing::kBasePath) + "/flights", {Answer(c.status, c.body)});
    auto r = client->ListFlights(base::Context::Background());
    EXPECT_EQ(ErrorText(r), c.wantError);
    EXPECT_EQ(peer.Count(), 1u);
    // Narrows the check to the 500 row, the one whose error must be an HTTPError with a body.
    if (!r && c.wantError != kTooLarge) {
      // The error text is cut; the body the core may inspect is not.
      ASSERT_NE(base::As<HTTPError>(r.error()), nullptr);
      EXPECT_EQ(base::As<HTTPError>(r.error())->Body.size(), kLimit);
    }
  }
}

// Nothing listens at the closed address, so each attempt fails before there is any HTTP answer.
// The waits are the same 250 and 500 ms as after a 503, which means three attempts.
TEST(RequestCoreTest, TransportErrorsAreRetriedOnlyForGet) {
  WaitRecorder waits;
  auto client = NewClient(testing::ClosedAddress() + "/api", true, waits.Options());
  ASSERT_TRUE(client);
  (*client)->SetToken("t");
  auto got = (*client)->ListFlights(base::Context::Background());
  ASSERT_FALSE(got);
  // Zero lets a caller tell "no answer from the server" from an answer with an error status.
  EXPECT_EQ(HTTPStatusCode(got.error()), 0);
  EXPECT_THAT(got.error().Text(), HasSubstr("GET http://127.0.0.1:"));
  EXPECT_THAT(waits.Waits(), ElementsAre(milliseconds(250), milliseconds(500)));

  // A recorder of its own keeps the waits of the GET above out of the check for POST.
  WaitRecorder postWaits;
  auto poster = NewClient(testing::ClosedAddress() + "/api", true, postWaits.Options());
  ASSERT_TRUE(poster);
  (*poster)->SetToken("t");
  EXPECT_FALSE((*poster)->ReportPresence(base::Context::Background(), PresenceReport{}));
  // SendEvent has a retry loop of its own for server failures, but that loop does not repeat a
  // transport error. The event may have reached the server before the connection failed, so the
  // decision is left to the caller.
  EXPECT_FALSE((*poster)->SendEvent(base::Context::Background(), "s1", flight::Event{}));
  EXPECT_THAT(postWaits.Waits(), IsEmpty());
}

// Here the peer answers but the body ends early. The call must not report the status of such an
// answer, hence 0, and must not try to decode the part that did arrive.
TEST(RequestCoreTest, ABodyCutShortIsRetriedLikeATransportError) {
  support::CutShortHttpPeer peer;
  WaitRecorder waits;
  auto client = NewClient(peer.URL() + "/api", true, waits.Options());
  ASSERT_TRUE(client);
  (*client)->SetToken("t");
  auto r = (*client)->ListFlights(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(HTTPStatusCode(r.error()), 0);
  // One connection for each of the three attempts.
  EXPECT_EQ(peer.Connections(), 3);
  EXPECT_THAT(waits.Waits(), ElementsAre(milliseconds(250), milliseconds(500)));
}

TEST(RequestCoreTest, ContextEndsBeforeOrDuringTheWait) {
  support::RecordingHttpPeer peer;
  // A 503 makes the client wait before its next attempt, and that wait is what the second half of
  // this test interrupts.
  peer.Script("GET", std::string(testing::kBasePath) + "/flights", {Answer(503)});

  WaitRecorder waits;
  auto client = ClientFor(peer, waits);
  base::Context ended = base::Context::WithCancel(base::Context::Background());
  // A context that has already ended must stop the call before anything goes out, so the count
  // stays at 0.
  ended.Cancel();
  auto before = client->ListFlights(ended);
  ASSERT_FALSE(before);
  EXPECT_TRUE(base::Is(before.error(), base::kCanceled));
  EXPECT_EQ(peer.Count(), 0u);

  // The first context stays cancelled for good, so the second half needs a new one.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  // The hook runs while the client is waiting and cancels the context at that moment, which makes
  // the test independent of timing.
  waits.OnWait([&] { ctx.Cancel(); });
  auto during = client->ListFlights(ctx);
  ASSERT_FALSE(during);
  EXPECT_TRUE(base::Is(during.error(), base::kCanceled)) << during.error().Text();
  // The count covers both calls: none from the first and one from the second. The wait of 250 ms
  // was begun and recorded, but no second attempt followed it.
  EXPECT_EQ(peer.Count(), 1u);
  EXPECT_THAT(waits.Waits(), ElementsAre(milliseconds(250)));
}

TEST(RequestCoreTest, RealWaitsUseTheRetryDelay) {
  // The default sleeper, with a short unit: the waits really pass, and a
  // deadline that ends inside one ends the call with the deadline's error.
  support::RecordingHttpPeer peer;
  peer.Script("GET", std::string(testing::kBasePath) + "/flights", {Answer(503)});
  // These options do not come from a WaitRecorder, so the client keeps its own sleeper and time
  // really passes.
  ClientOptions options;
  options.retryDelay = milliseconds(40);
  auto client = NewClient(peer.URL(std::string(testing::kBasePath)), true, options);
  ASSERT_TRUE(client);
  (*client)->SetToken("t");
  auto start = std::chrono::steady_clock::now();
  auto r = (*client)->ListFlights(base::Context::Background());
  // With a unit of 40 ms the two waits are 40 and 80 ms, together 120. Only the lower bound is
  // checked, because a busy machine can take any amount longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(120));
  EXPECT_EQ(HTTPStatusCode(r.error()), 503);
  EXPECT_EQ(peer.Count(), 3u);

  // The deadline falls in the first or the second wait (on a loaded machine
  // the first request alone may take most of it), never after the third try.
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), milliseconds(60));
  auto cut = (*client)->ListFlights(ctx);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), base::kDeadlineExceeded)) << cut.error().Text();
  // Three requests belong to the first call. The second call adds one if its deadline falls in the
  // first wait and two if it falls in the second, which gives four or five.
  EXPECT_GE(peer.Count(), 4u);
  EXPECT_LE(peer.Count(), 5u);
}

// ---- Token, sign-in, sign-out ----

TEST(TokenTest, WithoutATokenNothingIsSent) {
  support::RecordingHttpPeer peer;
  WaitRecorder waits;
  auto client = ClientFor(peer, waits, "");
  auto flights = client->ListFlights(base::Context::Background());
  ASSERT_FALSE(flights.has_value());
  EXPECT_TRUE(base::Is(flights.error(), kNotAuthenticated));
  EXPECT_EQ(flights.error().Text(), "not authenticated");
  auto sent = client->SendEvent(base::Context::Background(), "s1", flight::Event{});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(base::Is(sent.error(), kNotAuthenticated));
  // A token of blanks is trimmed to nothing and then counts as no token, so HasToken and the
  // requests agree.
  client->SetToken("   ");
  EXPECT_FALSE(client->HasToken());
  auto dashboard = client->GetDashboard(base::Context::Background());
  ASSERT_FALSE(dashboard);
  EXPECT_TRUE(base::Is(dashboard.error(), kNotAuthenticated));
  EXPECT_EQ(peer.Count(), 0u);
}

TEST(TokenTest, ATokenThatWouldInjectHeadersIsNeverSent) {
  support::RecordingHttpPeer peer;
  WaitRecorder waits;
  // The characters stand inside the token because trimming would remove line breaks at its ends.
  // The last token needs its length of 7 spelled out: built from the bare literal, the string
  // would stop at the NUL and be the harmless "abc".
  for (const std::string& token : std::vector<std::string>{"abc\r\nX-Admin: 1", "abc\ndef", std::string("abc\0def", 7)}) {
    auto client = ClientFor(peer, waits, token);
    EXPECT_EQ(ErrorText(client->ListFlights(base::Context::Background())),
              "bearer token holds CR, LF or NUL; request not sent");
    // Map tiles are fetched with the same token, so this call has to refuse it with the same error
    // as the JSON requests.
    EXPECT_EQ(ErrorText(client->GetMapTile(base::Context::Background(), "labels", 1, 0, 0)),
              "bearer token holds CR, LF or NUL; request not sent");
  }
  EXPECT_EQ(peer.Count(), 0u);
  // A refused token is not a transport error. Trying again with the same token could not help, so
  // there is no wait even for these GET requests.
  EXPECT_THAT(waits.Waits(), IsEmpty());
}

TEST(LoginTest, SendsTheRequestUnauthenticatedAndKeepsTheTrimmedToken) {
  support::RecordingHttpPeer peer;
  WaitRecorder waits;
  // An empty token leaves the client signed out. Login has to work in this state, where other
  // operations stop with kNotAuthenticated.
  auto client = ClientFor(peer, waits, "");
  const std::string path = std::string(testing::kBasePath) + "/auth/login";
  peer.Script("POST", path,
              {Answer(200, R"({"token":"  tok-new \r\n","expires_at":"2026-07-01T10:00:00Z",)"
                           R"("pilot":{"display_name":"Ada","callsign":"MVA1","total_flights":12},"remembered":true})")});
  auto r = client->Login(base::Context::Background(), "ada@example.com", "p<w>d", true);
  ASSERT_TRUE(r) << r.error().Text();
  // The result holds the trimmed token, not the raw one from the answer. A caller that stores it
  // and later passes it to SetToken gets the same header.
  EXPECT_EQ(r->Token, "tok-new") << "the caller remembers what the client sends";
  EXPECT_EQ(r->ExpiresAt, base::Time::FromCivilUTC(2026, 7, 1, 10));
  EXPECT_EQ(r->Pilot.DisplayName, "Ada");
  EXPECT_EQ(r->Pilot.TotalFlights, 12);
  EXPECT_TRUE(r->Remembered);

  // Login gives no direct view of the stored token, so a second request is sent to see which one
  // the client now uses.
  ASSERT_TRUE(client->ListBids(base::Context::Background()));
  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, Target("POST", "/auth/login"));
  EXPECT_FALSE(seen[0].headers.Has("Authorization"));
  EXPECT_EQ(seen[0].body, R"({"email":"ada@example.com","password":"p\u003cw\u003ed","remember_me":true})");
  EXPECT_EQ(seen[1].headers.Value("Authorization"), "Bearer tok-new");
}

// The flag is left out of the call but still written to the body as false. The answer holds
// nothing but a token, which shows that the other fields of the record are optional.
TEST(LoginTest, RememberFlagDefaultsToFalse) {
  support::RecordingHttpPeer peer;
  WaitRecorder waits;
  auto client = ClientFor(peer, waits, "");
  peer.Script("POST", std::string(testing::kBasePath) + "/auth/login", {Answer(200, R"({"token":"t"})")});
  ASSERT_TRUE(client->Login(base::Context::Background(), "a", "b"));
  EXPECT_EQ(peer.Requests().at(0).body, R"({"email":"a","password":"b","remember_me":false})");
}

// The new token may replace the old one only after the answer has been received, decoded and
// checked in full. Otherwise a failed attempt to sign in again would end a session that still
// works.
TEST(LoginTest, AFailedSignInKeepsThePreviousToken) {
  struct Case {
    std::string name;
    Reply reply;
    std::string wantError;
    int wantStatus = 0;  // the HTTP status the error carries
  };
  // In "bad record" the token "x" would be usable, but the field "remembered" has the wrong type,
  // so nothing of the record is taken over. A token with a line break inside is refused right
  // here, with a text of its own, rather than on the next request. An empty body decodes without
  // error and then fails for want of a token.
  const std::vector<Case> cases = {
      {"blank token", Answer(200, R"({"token":"  \t "})"), "login succeeded without a token"},
      {"no token", Answer(200, R"({"pilot":{}})"), "login succeeded without a token"},
      {"empty body", Answer(200, ""), "login succeeded without a token"},
      {"token with line break", Answer(200, R"({"token":"a\r\nX-Admin: yes"})"),
       "login returned a token that holds CR, LF or NUL"},
      {"refused", Answer(401, R"({"error":"invalid credentials"})"),
       R"(Norvane ACARS API returned HTTP 401: {"error":"invalid credentials"})", 401},
      {"bad record", Answer(200, R"({"token":"x","remembered":"yes"})"),
       "decode API response: json: cannot read \"remembered\": "},
      {"unavailable", Answer(503), "Norvane ACARS API returned HTTP 503", 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::RecordingHttpPeer peer;
    WaitRecorder waits;
    auto client = ClientFor(peer, waits, "tok-old");
    peer.Script("POST", std::string(testing::kBasePath) + "/auth/login", {c.reply});
    auto r = client->Login(base::Context::Background(), "a", "b");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), StartsWith(c.wantError));
    EXPECT_EQ(HTTPStatusCode(r.error()), c.wantStatus);
    ASSERT_TRUE(client->ListBids(base::Context::Background()));
    auto seen = peer.Requests();
    // One sign-in and one ListBids. A sign-in repeated after the 503 would make the count larger.
    ASSERT_EQ(seen.size(), 2u) << "sign-in is sent once";
    EXPECT_EQ(seen[1].headers.Value("Authorization"), "Bearer tok-old");
  }
}

TEST(LogoutTest, SendsOnlyWithATokenAndAlwaysForgetsIt) {
  support::RecordingHttpPeer peer;
  WaitRecorder waits;
  auto client = ClientFor(peer, waits, "");
  // Signing out without a token is a success with nothing to do, so callers need not check
  // HasToken first.
  EXPECT_TRUE(client->Logout(base::Context::Background()));
  EXPECT_EQ(peer.Count(), 0u);

  client->SetToken("tok-1");
  EXPECT_TRUE(client->Logout(base::Context::Background()));
  ASSERT_EQ(peer.Count(), 1u);
  auto out = peer.Requests().at(0);
  EXPECT_EQ(out.method + " " + out.target, Target("POST", "/auth/logout"));
  // Logout has no data to send, but its POST still carries an empty JSON object.
  EXPECT_EQ(out.body, "{}");
  EXPECT_EQ(out.headers.Value("Authorization"), "Bearer tok-1");
  EXPECT_FALSE(client->HasToken());

  // From here on the server refuses the sign-out. The caller gets the error, yet the client drops
  // the token all the same, so the user is signed out locally even if the server is down.
  peer.Script("POST", std::string(testing::kBasePath) + "/auth/logout", {Answer(500, "down")});
  client->SetToken("tok-2");
  auto failed = client->Logout(base::Context::Background());
  EXPECT_EQ(HTTPStatusCode(failed.error()), 500);
  EXPECT_FALSE(client->HasToken());
  auto bids = client->ListBids(base::Context::Background());
  ASSERT_FALSE(bids);
  EXPECT_TRUE(base::Is(bids.error(), kNotAuthenticated));
  // One request for each of the two sign-outs made with a token. The ListBids after them stopped
  // before sending.
  EXPECT_EQ(peer.Count(), 2u);
}

// ---- Redirects ----

TEST(RedirectTest, RuleForTheTargetOfEachHop) {
  // Scheme, host and port of the address the client was made with. Each hop is compared with this
  // origin.
  const detail::BaseOrigin secure{"https", "api.example", "443"};
  const detail::BaseOrigin plain{"http", "127.0.0.1", "8080"};
  struct Case {
    // A reference, so the two origins above must outlive the table.
    const detail::BaseOrigin& base;
    bool allowHTTP;
    // The position of this hop in the chain, counted from 1. Hop 10 is the last one that is
    // followed.
    int number;
    std::string to;
    bool follow;
  };
  const Case cases[] = {
      {secure, false, 1, "https://api.example/api/nvacars/v1/flights", true},
      {secure, false, 1, "https://www.api.example/api/nvacars/v1/flights", true},
      {secure, false, 1, "https://WWW.API.example:8443/moved", true},
      {secure, false, 10, "https://api.example/tenth", true},
      {secure, false, 11, "https://api.example/eleventh", false},
      {secure, false, 1, "http://api.example/api/nvacars/v1/flights", false},
      {secure, true, 1, "http://www.api.example/api/nvacars/v1/flights", true},
      {secure, false, 1, "https://example/", false},
      {secure, false, 1, "https://evilapi.example/", false},
      {secure, false, 1, "https://api.example.evil.net/", false},
      {secure, false, 1, "https://exa mple/", false},
      {plain, true, 1, "https://127.0.0.1:8443/", true},
      {plain, true, 1, "http://127.0.0.1:9090/", true},
      {plain, true, 1, "http://localhost:8080/", false},
      {plain, true, 1, "http://5.127.0.0.1:8080/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    base::Status st = detail::CheckRedirect(c.base, c.allowHTTP, c.number, c.to);
    EXPECT_EQ(static_cast<bool>(st), c.follow) << ErrorText(st);
    if (!st) {
      // All refusals share one kind, whether the target or the number of hops is the reason, so
      // the request core can treat them alike and not retry.
      EXPECT_TRUE(base::Is(st.error(), base::kRedirectRefused));
    }
  }
  EXPECT_EQ(ErrorText(detail::CheckRedirect(secure, false, 1, "https://cdn.example/x")),
            "refusing a redirect to https://cdn.example: only https://api.example:443 is followed");
  // This target would be allowed by its host, so the text shows that the number of hops alone
  // stopped it.
  EXPECT_EQ(ErrorText(detail::CheckRedirect(secure, false, 11, "https://api.example/x")),
            "stopped after 10 redirects");
}

TEST(RedirectTest, TokenGoesAlongOnlyToTheAirlinesOwnHosts) {
  // A second peer on another port, shared by all rows. Its count therefore grows from row to row,
  // and each row compares it with the value it had at the start.
  support::RecordingHttpPeer other;
  const std::string base(testing::kBasePath);
  const std::string moved = base + "/flights/moved";
  struct Case {
    std::string name;
    // A function and not a string, because some targets contain the port of the peer, which exists
    // only once the loop has created it.
    std::function<std::string(const support::RecordingHttpPeer&)> location;
    std::string wantHost;  // of the followed request; empty when refused
  };
  // The row "the same address by number" leads back to the very same peer, but under its IP
  // address instead of its name. It is refused, because the rule goes by the host as written and
  // not by where it leads.
  const std::vector<Case> cases = {
      {"relative path", [&](const auto&) { return moved; }, "airline.localhost"},
      {"bare name to www", [&](const auto& p) { return testing::NamedURL("www.airline.localhost", p, moved); },
       "www.airline.localhost"},
      {"another port of the host", [&](const auto&) { return testing::NamedURL("airline.localhost", other, moved); },
       "airline.localhost"},
      {"another host", [&](const auto& p) { return testing::NamedURL("other.localhost", p, moved); }, ""},
      {"a host that only ends alike",
       [&](const auto& p) { return testing::NamedURL("evilairline.localhost", p, moved); }, ""},
      {"the same address by number", [&](const auto& p) { return p.URL(moved); }, ""},
      {"another scheme", [&](const auto&) { return std::string("ftp://airline.localhost/x"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::RecordingHttpPeer peer;
    WaitRecorder waits;
    auto client = testing::NamedClientFor(peer, waits, testing::ResolveNames(other, {"airline.localhost"}),
                                          "secret-token");
    Reply redirect = Answer(301);
    redirect.headers.Add("Location", c.location(peer));
    peer.Script("GET", base + "/flights", {redirect});
    const Reply flights = Answer(200, R"({"flights":[{"id":"9"}]})");
    // Both peers would answer the new address with a flight. A redirect that was followed by
    // mistake would therefore succeed and be noticed, rather than fail for some other reason.
    peer.Script("GET", moved, {flights});
    other.Script("GET", moved, {flights});
    size_t otherBefore = other.Count();
    auto r = client->ListFlights(base::Context::Background());
    EXPECT_THAT(waits.Waits(), IsEmpty()) << "a refused redirect is not retried";
    if (!c.wantHost.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_EQ(r->size(), 1u);
      auto seen = peer.Requests();
      // With another port the followed request arrives at the second peer. Its newest request is
      // appended, so seen[1] is the followed one wherever it landed.
      if (other.Count() > otherBefore) seen.push_back(other.Requests().back());
      ASSERT_EQ(seen.size(), 2u);
      // The colon before the port belongs to the check: without it a longer name that begins with
      // the expected one would pass too.
      EXPECT_THAT(seen[1].headers.Value("Host"), StartsWith(c.wantHost + ":"));
      EXPECT_EQ(seen[1].headers.Value("Authorization"), "Bearer secret-token");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), base::kRedirectRefused)) << r.error().Text();
      // The one request is the original to /flights. The refusal has to come before the next
      // request, which would have carried the token.
      EXPECT_EQ(peer.Count(), 1u) << "nothing is sent to the refused target";
      EXPECT_EQ(other.Count(), otherBefore);
    }
  }
}

TEST(RedirectTest, AtMostTenAreFollowed) {
  for (int hops : {10, 11}) {
    SCOPED_TRACE(hops);
    support::RecordingHttpPeer peer;
    WaitRecorder waits;
    auto client = ClientFor(peer, waits);
    const std::string base(testing::kBasePath);
    // Builds the chain /flights, /hop/1, /hop/2 and so on, where each address redirects to the
    // next. With hops at 10 the last redirect leads from /hop/9 to /hop/10, which answers 200.
    for (int i = 0; i < hops; ++i) {
      Reply redirect = Answer(307);
      redirect.headers.Add("Location", base + "/hop/" + std::to_string(i + 1));
      peer.Script("GET", i == 0 ? base + "/flights" : base + "/hop/" + std::to_string(i), {redirect});
    }
    peer.Script("GET", base + "/hop/" + std::to_string(hops), {Answer(200, "{}")});
    auto r = client->ListFlights(base::Context::Background());
    if (hops == 10) {
      EXPECT_TRUE(r) << r.error().Text();
      // The original request and ten followed hops.
      EXPECT_EQ(peer.Count(), 11u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), base::kRedirectRefused));
      EXPECT_THAT(r.error().Text(), HasSubstr("stopped after 10 redirects"));
      // Again eleven, for another reason: /hop/10 was still fetched, but its answer is the
      // eleventh redirect, so /hop/11 is never asked for.
      EXPECT_EQ(peer.Count(), 11u) << "the eleventh redirect is not followed, nor retried";
    }
  }
}

// ---- Upload retry loop ----

TEST(UploadTest, RetriesServerFailuresThreeTimes) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    size_t wantRequests;
    std::vector<milliseconds> wantWaits;
    int wantStatus;  // 0: success
  };
  // In "503 then 401" the first answer leads to a wait of 250 ms and a second attempt, and the 401
  // then ends the loop although a third attempt was left. The rows with 422 and 429 script a
  // success behind the failure to expose a wrong retry.
  const std::vector<Case> cases = {
      {"503 x3", {Answer(503, "a"), Answer(503, "b"), Answer(503, "c")}, 3, {milliseconds(250), milliseconds(500)},
       503},
      {"500 then 200", {Answer(500), Answer(200)}, 2, {milliseconds(250)}, 0},
      {"502 502 201", {Answer(502), Answer(502), Answer(201)}, 3, {milliseconds(250), milliseconds(500)}, 0},
      {"422 once", {Answer(422, "rejected"), Answer(200)}, 1, {}, 422},
      {"429 once", {Answer(429), Answer(200)}, 1, {}, 429},
      {"503 then 401", {Answer(503), Answer(401)}, 2, {milliseconds(250)}, 401},
  };
  for (const Case& c : cases) {
    // Telemetry and events must follow the same rules, so each row runs once for each of them
    // against a peer of its own.
    for (bool telemetry : {false, true}) {
      SCOPED_TRACE(c.name + (telemetry ? " telemetry" : " event"));
      support::RecordingHttpPeer peer;
      WaitRecorder waits;
      auto client = ClientFor(peer, waits);
      const std::string path = std::string(testing::kBasePath) + "/sessions/s1/" + (telemetry ? "telemetry" : "events");
      peer.Script("POST", path, c.replies);
      base::Status st = telemetry ? client->SendTelemetry(base::Context::Background(), "s1", "cruise", {})
                                  : client->SendEvent(base::Context::Background(), "s1", flight::Event{});
      EXPECT_EQ(peer.Count(), c.wantRequests);
      EXPECT_THAT(waits.Waits(), ElementsAreArray(c.wantWaits));
      if (c.wantStatus == 0) {
        EXPECT_TRUE(st) << st.error().Text();
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(HTTPStatusCode(st.error()), c.wantStatus);
      }
      if (c.name == "503 x3") {
        // The three replies have different bodies so that this can show which one is reported: the
        // last, not the first.
        EXPECT_EQ(st.error().Text(), "Norvane ACARS API returned HTTP 503: c");
      }
    }
  }
}

// When the context ends during a wait, the caller gets the context's error and not the 503 that
// caused the wait. The status is therefore 0, and a cancelled upload does not look like a server
// failure.
TEST(UploadTest, CancelledDuringTheWaitReturnsTheContextError) {
  support::RecordingHttpPeer peer;
  WaitRecorder waits;
  auto client = ClientFor(peer, waits);
  peer.Script("POST", std::string(testing::kBasePath) + "/sessions/s1/events", {Answer(503)});
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  waits.OnWait([&] { ctx.Cancel(); });
  base::Status st = client->SendEvent(ctx, "s1", flight::Event{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled)) << st.error().Text();
  EXPECT_EQ(HTTPStatusCode(st.error()), 0);
  EXPECT_EQ(peer.Count(), 1u);
}

TEST(UploadTest, UploadBodiesCarryTheRecordsExactly) {
  support::RecordingHttpPeer peer;
  WaitRecorder waits;
  auto client = ClientFor(peer, waits);
  // The fields left at their defaults count as well, since the comparisons below cover the whole
  // record.
  flight::Telemetry t;
  t.Timestamp = base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 5);
  // 64.13 has no exact binary form, so the body must carry enough digits for the reader to arrive
  // at the same double again.
  t.Latitude = 64.13;
  t.AircraftTitle = "Cessna <172>";
  flight::Event e = flight::NewEvent(flight::kind::kGear, "Gear down", flight::Severity::kInfo, t.Timestamp,
                                     flight::Phase::kApproach, t);
  flight::Summary s;
  s.LandingRateFPM = -142.5;
  s.EventCount = 3;
  ASSERT_TRUE(client->SendTelemetry(base::Context::Background(), "s1", "approach", t));
  ASSERT_TRUE(client->SendEvent(base::Context::Background(), "s1", e));
  ASSERT_TRUE(client->FinishSession(base::Context::Background(), "s1", s));
  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 3u);

  auto telemetry = base::json::Parse(seen[0].body);
  ASSERT_TRUE(telemetry);
  // Exactly two keys, the phase and the record, so nothing else slips into the body.
  ASSERT_EQ(telemetry->size(), 2u);
  EXPECT_EQ(telemetry->begin().key(), "phase");
  EXPECT_EQ((*telemetry)["phase"], "approach");
  flight::Telemetry back;
  // The body is read back with the program's own reader and compared as a record, which finds a
  // lost or altered field without listing each one.
  ASSERT_TRUE(flight::FromJSON((*telemetry)["telemetry"], back));
  EXPECT_EQ(back, t);
  // Checked on the raw text, because parsing turns the escapes back into "<" and ">" and would
  // hide how they were sent.
  EXPECT_THAT(seen[0].body, HasSubstr(R"(Cessna \u003c172\u003e)"));

  auto event = base::json::Parse(seen[1].body);
  ASSERT_TRUE(event);
  ASSERT_EQ(event->size(), 1u);
  flight::Event eventBack;
  ASSERT_TRUE(flight::FromJSON((*event)["event"], eventBack));
  EXPECT_EQ(eventBack, e);

  auto summary = base::json::Parse(seen[2].body);
  ASSERT_TRUE(summary);
  ASSERT_EQ(summary->size(), 1u);
  flight::Summary summaryBack;
  ASSERT_TRUE(flight::FromJSON((*summary)["summary"], summaryBack));
  EXPECT_EQ(summaryBack, s);
}

// ---- Concurrency ----

TEST(ConcurrencyTest, RequestsAndTokenChangesFromManyThreads) {
  support::RecordingHttpPeer peer;
  WaitRecorder waits;
  auto client = ClientFor(peer, waits, "tok-a");
  std::atomic<int> ok{0};
  // Declared after the peer, the client and the counter that the threads use, so if the test ends
  // early the threads are joined before those are destroyed.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        if (i == 0) {
          // Both values are valid tokens, so a request cannot fail for want of one, whatever the
          // timing.
          client->SetToken(k % 2 == 0 ? "tok-b" : "tok-a");
          continue;
        }
        if (client->ListBids(base::Context::Background())) ok.fetch_add(1);
      }
    });
  }
  // Destroying a jthread joins it, so after this line all requests are finished and the counter is
  // final. Reading it earlier could give a smaller number.
  threads.clear();
  // Five sending threads with ten requests each; the sixth thread only sets tokens.
  EXPECT_EQ(ok.load(), 50);
  for (const auto& r : peer.Requests()) {
    std::string auth = r.headers.Value("Authorization");
    EXPECT_TRUE(auth == "Bearer tok-a" || auth == "Bearer tok-b") << auth;
  }
}

}  // namespace
}  // namespace api
