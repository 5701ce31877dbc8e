#include "update/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/text.h"
#include "support/temp_dir.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The full text of the origin error. Tests compare it whole where the rule fails directly, and as
// a substring where a refused redirect wraps it in a request error.
const std::string kOutside = "TAVIKTracker update URL points outside its own release server";

base::HttpResponse reply(int status, std::string body, std::string type = "application/json") {
  base::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(type);
  return r;
}

// The target goes into Location unchanged, so a test can pass a bare path, which stays on the
// server that was asked, or a full URL that leads to another one.
base::HttpResponse redirect(const std::string& to, int status = 302) {
  base::HttpResponse r;
  r.status = status;
  r.headers.Add("Location", to);
  return r;
}

// A release server on loopback: one manifest, one package, and whatever extra
// routes a test adds. It records what it was asked.
class ReleaseServer {
 public:
  ReleaseServer() {
    // No other route is registered on the server, so each request lands here and is recorded,
    // those answered with 404 included.
    server_.SetFallback([this](const base::HttpRequest& req) {
      std::function<base::HttpResponse(const base::HttpRequest&)> handler;
      {
        // The lock covers only the bookkeeping and the copy of the handler. The handler itself
        // runs after the block, so a slow one does not hold up other requests or the counting
        // methods, and replacing a route cannot destroy a function that is still running.
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
        auto it = routes_.find(req.path);
        if (it != routes_.end()) handler = it->second;
      }
      if (!handler) return reply(404, "404 page not found", "text/plain");
      return handler(req);
    });
    // A constructor cannot use ASSERT_TRUE, which returns from the function, so a failed start is
    // recorded and the test goes on.
    EXPECT_TRUE(server_.Start());
  }
  // Stopping must happen here and not be left to the member's own destructor: server_ is declared
  // first and so destroyed last, after the mutex, routes and request list that its handler uses.
  ~ReleaseServer() { server_.Stop(std::chrono::milliseconds(100)); }

  std::string URL(std::string_view path) const { return "http://" + server_.Address() + std::string(path); }
  int Port() const { return server_.Port(); }

  // Paths match exactly. A second call for the same path replaces the first handler, which is how
  // tests change an answer between two calls.
  void Route(const std::string& path, std::function<base::HttpResponse(const base::HttpRequest&)> h) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[path] = std::move(h);
  }
  void Serve(const std::string& path, base::HttpResponse response) {
    // The answer is captured by value and copied out for each request, so one Serve call covers
    // repeated requests such as a redirect loop.
    Route(path, [response](const base::HttpRequest&) { return response; });
  }

  // Returns a copy made under the lock, so a caller can walk it while the server goes on
  // recording.
  std::vector<base::HttpRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  size_t RequestsFor(std::string_view path) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise. Redirected requests count under the path
    // they were sent to.
    for (const auto& r : requests_) n += r.path == path;
    return n;
  }

 private:
  base::HttpServer server_;
  mutable std::mutex mu_;  // guards routes_ and requests_
  std::map<std::string, std::function<base::HttpResponse(const base::HttpRequest&)>> routes_;
  std::vector<base::HttpRequest> requests_;
};

// A TCP listener on 127.0.0.1 at a port the system chooses.
int listenOnLoopback(int& port) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which asks the system for a free one, so parallel
  // test runs do not collide. The chosen number is only known after bind, hence the getsockname
  // call below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port comes back in network byte order and must be converted before it is put into a URL.
  port = ntohs(addr.sin_port);
  return listener;
}

// The request line and headers of the next request on fd; empty when the
// connection ends before them.
std::string readRequestHead(int fd) {
  std::string request;
  char buf[4096];
  // TCP may deliver the head in several pieces, so reading goes on until the blank line that ends
  // it has arrived.
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // Zero means the peer closed and a negative value means an error. Both give an empty string,
    // even when part of a head had already come in.
    if (n <= 0) return "";
    request.append(buf, static_cast<size_t>(n));
  }
  return request;
}

// Answers one connection with the given bytes and closes it: a body that
// stops short of its Content-Length.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer) : answer_(std::move(answer)) {
    // The socket listens before the thread starts and before the constructor returns, so Port() is
    // valid at once and a client that connects before accept runs waits in the queue instead of
    // being refused.
    listener_ = listenOnLoopback(port_);
    thread_ = std::thread([this] {
      int fd = ::accept(listener_, nullptr, nullptr);
      // accept also fails when the destructor shuts the listener down, which lets the thread end
      // in a test where no client ever connected.
      if (fd < 0) return;
      // The request is read although its content is not used: closing a socket with unread input
      // can reset the connection, and the client might then lose the bytes sent to it.
      readRequestHead(fd);
      ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
  }
  ~OneShotServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // The join must follow the shutdown, which wakes a blocked accept; the other way round it
    // would wait for ever when no client came.
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A release server that answers every request on a path with a status and a
// body it declares to be 1 GiB long. It sends up to 64 MiB of that body, then
// holds the connection open until the client hangs up: a client that reads an
// error body to its declared end waits until its deadline.
class HugeBodyServer {
 public:
  struct Answer {
    int status;
    std::string location;  // sent as Location when not empty
  };
  explicit HugeBodyServer(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    listener_ = listenOnLoopback(port_);
    thread_ = std::thread([this] {
      // Connections are served strictly one after another. A client that follows a redirect here
      // gets its second answer only once it has hung up on the first, so holding on to the unread
      // redirect body would stall it until its deadline.
      for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        serve(fd);
        ::close(fd);
      }
    });
  }
  ~HugeBodyServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  void serve(int fd) {
    const std::string request = readRequestHead(fd);
    // An empty head means the client left early, and there is no request line to take apart.
    if (request.empty()) return;
    // "GET /path HTTP/1.1"
    size_t start = request.find(' ') + 1;
    // For "GET /p.zip HTTP/1.1" start is 4 and the next space is at 10, so the six characters
    // "/p.zip" are cut out.
    std::string path = request.substr(start, request.find(' ', start) - start);
    auto it = answers_.find(path);
    // Unknown paths get a 404, with the same oversized body as the listed ones.
    Answer answer = it != answers_.end() ? it->second : Answer{404, ""};
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Whatever\r\nContent-Length: " +
                       std::to_string(size_t{1} << 30) + "\r\nConnection: close\r\n";
    if (!answer.location.empty()) head += "Location: " + answer.location + "\r\n";
    head += "\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
    // would end the whole test process, and here the client hanging up is the expected course.
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    // Pieces of 64 KiB, so the 64 MiB below take at most 1024 full sends.
    const std::string chunk(size_t{1} << 16, 'x');
    for (size_t sent = 0; sent < (size_t{64} << 20); sent += chunk.size()) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;  // the client hung up
    }
    char buf[4096];
    // The client has received less than was declared and has no reason to stop by itself. Waiting
    // here keeps the connection open until it closes its end, when recv returns 0 or an error.
    while (::recv(fd, buf, sizeof(buf), 0) > 0) {
    }
  }

  std::map<std::string, Answer> answers_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A file that cannot be opened reads as an empty string, so comparing with the expected content
// also catches a missing file.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary that closes at the end of the statement, so the content is written out
// before the function returns. The parent folder must already exist.
void writeFile(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Starts each test with a fresh folder, a fresh server and a package that verifies against
// manifest(). Left unchanged, a download succeeds, so a failure can be traced to the one thing the
// test altered.
class UpdateClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The body is 26 bytes here plus 2000 letters below, 2026 in all, which leaves room for the
    // cases that cut it short or declare less.
    package_ = "PK\x03\x04 release package body ";
    for (int i = 0; i < 2000; ++i) package_ += static_cast<char>('a' + i % 26);
    server_.Serve("/packages/TAVIKTracker-0.2.0.zip", reply(200, package_, "application/zip"));
  }
  // Size and hash are computed from package_ and not written out, so they follow a change of the
  // package. Each call builds a new value that the test may alter freely.
  Manifest manifest() const {
    Manifest m;
    m.Available = true;
    m.ProductID = "tavik";
    m.LatestVersion = "0.2.0";
    m.MinimumVersion = "0.1.0";
    m.PackageURL = server_.URL("/packages/TAVIKTracker-0.2.0.zip");
    m.SHA256 = base::SHA256Hex(package_);
    m.SizeBytes = static_cast<int64_t>(package_.size());
    // The ampersand and angle brackets have to survive the trip through JSON, because a test
    // compares the decoded manifest with this one field by field.
    m.ReleaseNotes = "Faster & <better>";
    return m;
  }
  void serveManifest(const Manifest& m) {
    base::json::Value v = m;
    server_.Serve("/update/windows", reply(200, base::json::Dump(v)));
  }
  // Plain http is allowed because the loopback server speaks nothing else. The origin rule still
  // applies to this client.
  Client client() const { return NewClient(server_.URL("/update/windows"), true); }
  // The 20 seconds start at the call, so each use gets a full allowance. A client that hangs ends
  // in an error instead of stalling the run.
  base::Context ctx() const { return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20)); }
  // Every file left in the destination folder.
  std::vector<std::string> filesIn(const fs::path& d) const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a folder that cannot be opened gives an empty list instead of an
    // exception. Names are sorted below because a directory has no fixed order.
    for (const auto& e : fs::directory_iterator(d, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before the server so that they outlive its handlers.
  support::TempDir tmp_{"update-client"};
  fs::path dir_;
  std::string package_;
  ReleaseServer server_;
};

TEST(OriginRuleTest, SameSchemeAndHostOnly) {
  struct Case {
    std::string manifest, address;
    bool ok;
  };
  const Case cases[] = {
      {"https://releases.example.com/api/update/windows", "https://releases.example.com/p.zip", true},
      {"https://Releases.Example.COM/u", " https://releases.example.com/p.zip\n", true},
      {"HTTPS://releases.example.com/u", "https://releases.example.com/p.zip", true},
      {"https://releases.example.com:8443/u", "https://releases.example.com:8443/p", true},
      {"https://releases.example.com/u", "https://pilot@releases.example.com/p", true},
      {"https://releases.example.com/u", "https://cdn.example.com/p.zip", false},
      {"https://releases.example.com/u", "https://releases.example.com.evil.net/p", false},
      {"https://releases.example.com/u", "http://releases.example.com/p.zip", false},
      {"http://127.0.0.1:8080/u", "http://localhost:8080/p", false},
      {"https://releases.example.com:8443/u", "https://releases.example.com:9443/p", false},
      // The port is part of the host as written: the default port spelled
      // out is another host.
      {"https://releases.example.com/u", "https://releases.example.com:443/p", false},
      {"https://releases.example.com/u", "/p.zip", false},
      {"https://releases.example.com/u", "", false},
      {"https://releases.example.com/u", "https://exa mple.com/p", false},
      {"/update/windows", "/update/windows", false},
      {"", "https://releases.example.com/p", false},
  };
  for (const Case& c : cases) {
    base::Status st = detail::validateUpdateOrigin(c.manifest, c.address);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.manifest << " -> " << c.address;
    // The reason for a refusal does not show: an address that cannot be parsed gives the same text
    // as one on another host.
    if (!st) {
      EXPECT_EQ(st.error().Text(), kOutside);
    }
  }
}

TEST_F(UpdateClientTest, CheckReadsAndEvaluatesTheManifest) {
  serveManifest(manifest());
  auto result = client().Check(ctx(), "0.1.0-beta.4.4");
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_TRUE(result->Checked);
  EXPECT_TRUE(result->Available);
  // A pre-release sorts below its release, so 0.1.0-beta.4.4 is older than the minimum version
  // 0.1.0 and the update becomes mandatory.
  EXPECT_TRUE(result->Required);
  EXPECT_EQ(result->CurrentVersion, "0.1.0-beta.4.4");
  EXPECT_EQ(result->Manifest, manifest());

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/update/windows");
  EXPECT_EQ(requests[0].headers.Value("Accept"), "application/json");
  EXPECT_EQ(requests[0].headers.Value("User-Agent"), "TAVIKTracker/0.1.0-beta.4.4");

  // The installed version goes into the user agent exactly as passed.
  auto same = client().Check(ctx(), "v0.2.0");
  // The leading v does not disturb the comparison: v0.2.0 equals the latest version, so nothing
  // newer is offered.
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->Available);
  EXPECT_EQ(server_.Requests().back().headers.Value("User-Agent"), "TAVIKTracker/v0.2.0");
}

TEST_F(UpdateClientTest, CheckFollowsRedirectsOnItsOwnServerOnly) {
  serveManifest(manifest());
  server_.Serve("/moved", redirect("/update/windows", 301));
  auto moved = NewClient(server_.URL("/moved"), true).Check(ctx(), "0.1.0");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_TRUE(moved->Available);

  ReleaseServer other;
  // This answer would decode without trouble, so a client that wrongly followed the redirect would
  // succeed and the assertion below would notice.
  other.Serve("/update/windows", reply(200, R"({"available": false})"));
  server_.Serve("/away", redirect(other.URL("/update/windows")));
  auto away = NewClient(server_.URL("/away"), true).Check(ctx(), "0.1.0");
  ASSERT_FALSE(away);
  EXPECT_THAT(away.error().Text(), StartsWith("update manifest request failed: "));
  EXPECT_THAT(away.error().Text(), HasSubstr(kOutside));
  // The redirect policy attaches this cause to the origin error, and it can still be found after
  // both the HTTP client and Check have wrapped it.
  EXPECT_TRUE(base::Is(away.error(), base::kRedirectRefused));
  EXPECT_EQ(other.Requests().size(), 0u) << "the other origin must not be asked";

  // Also a later hop of a chain that started at home.
  server_.Serve("/hop1", redirect("/hop2"));
  // The first hop is allowed and followed; the check runs again for the target of the second, so a
  // good start does not vouch for the rest of the chain.
  server_.Serve("/hop2", redirect(other.URL("/update/windows"), 307));
  auto chain = NewClient(server_.URL("/hop1"), true).Check(ctx(), "0.1.0");
  ASSERT_FALSE(chain);
  EXPECT_THAT(chain.error().Text(), HasSubstr(kOutside));
  EXPECT_TRUE(base::Is(chain.error(), base::kRedirectRefused));
  EXPECT_EQ(other.Requests().size(), 0u);
}

// An address that redirects to itself ends after ten hops, for the manifest
// and the package alike, instead of asking the release server until the
// exchange limit; a chain of ten still arrives.
TEST_F(UpdateClientTest, RedirectsEndAfterTen) {
  server_.Serve("/loop", redirect("/loop"));
  auto checked = NewClient(server_.URL("/loop"), true).Check(ctx(), "0.1.0");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Text(),
            "update manifest request failed: GET " + server_.URL("/loop") + ": stopped after 10 redirects");
  // Running out of redirects carries the same cause as a refused origin; only the text tells the
  // two apart.
  EXPECT_TRUE(base::Is(checked.error(), base::kRedirectRefused));
  EXPECT_EQ(server_.RequestsFor("/loop"), 11u) << "the first request and ten redirects";

  Manifest m = manifest();
  m.PackageURL = server_.URL("/packages/loop.zip");
  server_.Serve("/packages/loop.zip", redirect("/packages/loop.zip", 307));
  const fs::path dest = dir_ / "TAVIKTracker-update.zip";
  base::Status st = client().Download(ctx(), m, dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "update download failed: GET " + server_.URL("/packages/loop.zip") + ": stopped after 10 redirects");
  EXPECT_TRUE(base::Is(st.error(), base::kRedirectRefused));
  EXPECT_EQ(server_.RequestsFor("/packages/loop.zip"), 11u);
  EXPECT_TRUE(filesIn(dir_).empty());

  // hop0 leads to hop1 and so on, and hop9 leads to the package: exactly ten redirects, so the
  // eleventh request fetches the file. One hop more would fail as the loop above does.
  for (int i = 0; i < 10; ++i) {
    server_.Serve("/packages/hop" + std::to_string(i), redirect(i == 9 ? "/packages/TAVIKTracker-0.2.0.zip"
                                                                       : "/packages/hop" + std::to_string(i + 1)));
  }
  m.PackageURL = server_.URL("/packages/hop0");
  st = client().Download(ctx(), m, dest);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(readFile(dest), package_);
}

TEST_F(UpdateClientTest, CheckErrors) {
  struct Case {
    std::string name;
    base::HttpResponse answer;
    // Only the start is compared, since the decoder's own wording follows after "invalid update
    // manifest: ".
    std::string wantPrefix;
  };
  Manifest otherAirline = manifest();
  otherAirline.ProductID = "norvane";
  // Nothing needs changing here: the package address from manifest() is already plain http. It is
  // used after the table with a client that forbids that.
  Manifest plainHTTP = manifest();
  // The 500 and 201 answers carry readable JSON to show that the status decides before the body is
  // looked at, and that no success code other than 200 is accepted.
  const Case cases[] = {
      {"server error", reply(500, R"({"available": true})"), "update manifest returned HTTP 500"},
      {"created", reply(201, R"({"available": false})"), "update manifest returned HTTP 201"},
      {"not found", reply(404, "nope", "text/plain"), "update manifest returned HTTP 404"},
      {"redirect without location", [] {
         base::HttpResponse r;
         r.status = 302;
         return r;
       }(), "update manifest returned HTTP 302"},
      {"not JSON", reply(200, "<html>maintenance</html>"), "invalid update manifest: "},
      {"empty body", reply(200, ""), "invalid update manifest: "},
      {"cut JSON", reply(200, R"({"available": true, "product_id": "ta)"), "invalid update manifest: "},
      {"wrong type", reply(200, R"({"available": true, "size_bytes": "12"})"), "invalid update manifest: "},
      {"not an object", reply(200, R"(["available"])"), "invalid update manifest: "},
      {"broken rule", reply(200, base::json::Dump(base::json::Value(otherAirline))),
       "update manifest belongs to a different airline"},
  };
  for (const Case& c : cases) {
    server_.Serve("/update/windows", c.answer);
    auto result = client().Check(ctx(), "0.1.0");
    ASSERT_FALSE(result) << c.name;
    EXPECT_THAT(result.error().Text(), StartsWith(c.wantPrefix)) << c.name;
  }

  // A package on plain http only passes when the client allows it.
  serveManifest(plainHTTP);
  // The flag concerns the package address, not the manifest's own: the manifest is still fetched
  // over http here, and the error comes from validating what it says.
  auto strict = NewClient(server_.URL("/update/windows"), false).Check(ctx(), "0.1.0");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Text(), "update package URL must use HTTPS");

  // An address without a host fails before anything is sent.
  size_t before = server_.Requests().size();
  // NewClient trims the spaces, and Check then compares the address with itself before building a
  // request. Having no host, it fails that comparison.
  auto hostless = NewClient("  /update/windows  ", true).Check(ctx(), "0.1.0");
  ASSERT_FALSE(hostless);
  EXPECT_EQ(hostless.error().Text(), kOutside);
  EXPECT_EQ(server_.Requests().size(), before);

  // Nobody listening.
  auto closed = NewClient("http://127.0.0.1:1/update/windows", true).Check(ctx(), "0.1.0");
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().Text(), StartsWith("update manifest request failed: "));

  // A version that would break the request line is refused, not sent.
  auto injected = client().Check(ctx(), "0.1.0\r\nX-Evil: 1");
  ASSERT_FALSE(injected);
  EXPECT_THAT(injected.error().Text(), StartsWith("update manifest request failed: "));
}

TEST_F(UpdateClientTest, CheckReadsOnlyTheFirstMebibyte) {
  // The first value decides; what follows it, however long, is not read.
  std::string first = R"({"available": false, "message": "nothing new"})";
  // The cap falls inside the run of x, so the body is cut there without an error, and decoding
  // stops after the first complete value.
  server_.Serve("/update/windows", reply(200, first + " trailing " + std::string(3 << 20, 'x')));
  auto result = client().Check(ctx(), "0.1.0");
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_FALSE(result->Available);
  EXPECT_EQ(result->Manifest.Message, "nothing new");

  // A value that the limit cuts is no manifest.
  std::string huge = R"({"available": false, "message": ")" + std::string(kMaxManifestBytes, 'm') + R"("})";
  server_.Serve("/update/windows", reply(200, huge));
  auto cut = client().Check(ctx(), "0.1.0");
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().Text(), StartsWith("invalid update manifest: "));

  // Exactly at the limit still reads.
  std::string exact = R"({"available": false, "message": ")";
  // The 2 keeps room for the closing quote and brace. The opening text is 33 bytes, so 1048576 -
  // 33 - 2 = 1048541 letters fill the limit to the byte.
  exact += std::string(kMaxManifestBytes - exact.size() - 2, 'm') + R"("})";
  ASSERT_EQ(exact.size(), kMaxManifestBytes);
  server_.Serve("/update/windows", reply(200, exact));
  EXPECT_TRUE(client().Check(ctx(), "0.1.0"));
}

TEST_F(UpdateClientTest, ChecksRunConcurrently) {
  serveManifest(manifest());
  // One client is shared by all threads on purpose, as they then use the same HTTP client
  // underneath; each thread makes its own context.
  Client c = client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto r = c.Check(ctx(), "0.1.0");
      if (r && r->Available) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  // Read after the joins, when no thread can still be counting.
  EXPECT_EQ(ok.load(), 6);
}

TEST_F(UpdateClientTest, DownloadVerifiesAndRenamesThePackage) {
  // Neither folder exists yet, so Download has to create both levels.
  fs::path dest = dir_ / "fresh" / "folder" / "TAVIKTracker-update.zip";
  ASSERT_TRUE(client().Download(ctx(), manifest(), dest));
  EXPECT_EQ(readFile(dest), package_);
  EXPECT_EQ(filesIn(dest.parent_path()), std::vector<std::string>{"TAVIKTracker-update.zip"});
  struct stat st {};
  ASSERT_EQ(stat(dest.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  // The mode was set when the working file was created; a rename keeps the same file and therefore
  // its permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Download takes no version from the caller and sends the build's own, so this text has to
  // change together with brand::kBuildVersion.
  EXPECT_EQ(requests[0].headers.Value("User-Agent"), "TAVIKTracker/0.1.0-beta.4.4");

  // Upper-case digests match, an older file and a stale working file give way.
  writeFile(dest, "old package");
  writeFile(dest.string() + ".part", "stale");
  Manifest upper = manifest();
  // White space and letter case must pass both the manifest's validation and the final comparison
  // of digests.
  upper.SHA256 = "  " + base::ToUpperASCII(upper.SHA256) + "\n";
  ASSERT_TRUE(client().Download(ctx(), upper, dest));
  EXPECT_EQ(readFile(dest), package_);
  EXPECT_EQ(filesIn(dest.parent_path()), std::vector<std::string>{"TAVIKTracker-update.zip"});
}

TEST_F(UpdateClientTest, DownloadRefusesWhatDoesNotVerify) {
  const int64_t size = static_cast<int64_t>(package_.size());
  struct Case {
    std::string name;
    std::string body;
    std::function<void(Manifest&)> change;
    std::string wantError;
  };
  // Reading stops at one byte above the declared size, so a body 1 byte too long and one 4 MiB too
  // long both report 2027 bytes against 2026, and a declared size of 10 reports 11. Size is judged
  // before the hash. The wrong-hash body therefore has exactly the right length, as it would
  // otherwise never reach the digest comparison.
  const Case cases[] = {
      {"one byte longer", package_ + "!", [](Manifest&) {},
       fmt::format("update package size mismatch: got {} bytes, expected {}", size + 1, size)},
      {"far longer than the cap", package_ + std::string(4 << 20, 'z'), [](Manifest&) {},
       fmt::format("update package size mismatch: got {} bytes, expected {}", size + 1, size)},
      {"shorter", package_.substr(0, 100), [](Manifest&) {},
       fmt::format("update package size mismatch: got 100 bytes, expected {}", size)},
      {"empty", "", [](Manifest&) {},
       fmt::format("update package size mismatch: got 0 bytes, expected {}", size)},
      {"declared smaller", package_, [](Manifest& m) { m.SizeBytes = 10; },
       "update package size mismatch: got 11 bytes, expected 10"},
      {"wrong hash", std::string(package_.size(), 'x'), [](Manifest&) {}, "update package SHA-256 mismatch"},
      {"hash of something else", package_, [](Manifest& m) { m.SHA256 = base::SHA256Hex("other"); },
       "update package SHA-256 mismatch"},
  };
  fs::path dest = dir_ / "TAVIKTracker-update.zip";
  // A file already at the destination makes visible whether a refused download touches it.
  writeFile(dest, "the package that was there before");
  for (const Case& c : cases) {
    server_.Serve("/packages/TAVIKTracker-0.2.0.zip", reply(200, c.body, "application/zip"));
    Manifest m = manifest();
    c.change(m);
    // The empty body takes a path of its own: the writer is never called, so Download creates the
    // working file itself and then fails on the count of 0.
    base::Status st = client().Download(ctx(), m, dest);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.wantError) << c.name;
    EXPECT_EQ(filesIn(dir_), std::vector<std::string>{"TAVIKTracker-update.zip"}) << c.name;
    EXPECT_EQ(readFile(dest), "the package that was there before") << c.name;
  }
}

TEST_F(UpdateClientTest, DownloadRefusesOtherOriginsAndBadAnswers) {
  fs::path dest = dir_ / "TAVIKTracker-update.zip";
  ReleaseServer other;
  // The very package the manifest describes, so size and hash would both match and only the origin
  // rule can refuse it.
  other.Serve("/p.zip", reply(200, package_, "application/zip"));

  // A package address on another host fails before any download.
  Manifest elsewhere = manifest();
  elsewhere.PackageURL = other.URL("/p.zip");
  base::Status st = client().Download(ctx(), elsewhere, dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kOutside);
  EXPECT_EQ(other.Requests().size(), 0u);

  // As does plain http below an https manifest, even with http allowed.
  Manifest plain = manifest();
  plain.PackageURL = "http://127.0.0.1:" + std::to_string(server_.Port()) + "/packages/TAVIKTracker-0.2.0.zip";
  // The server does not speak TLS, which does not matter: the schemes are compared before any
  // connection is made.
  st = NewClient("https://127.0.0.1:" + std::to_string(server_.Port()) + "/update/windows", true)
           .Download(ctx(), plain, dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kOutside);

  // A redirect away from the release server.
  server_.Serve("/packages/TAVIKTracker-0.2.0.zip", redirect(other.URL("/p.zip")));
  st = client().Download(ctx(), manifest(), dest);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("update download failed: "));
  EXPECT_THAT(st.error().Text(), HasSubstr(kOutside));
  EXPECT_TRUE(base::Is(st.error(), base::kRedirectRefused));
  EXPECT_EQ(other.Requests().size(), 0u);

  // A redirect at home is followed.
  server_.Serve("/packages/TAVIKTracker-0.2.0.zip", redirect("/packages/real.zip", 302));
  server_.Serve("/packages/real.zip", reply(200, package_, "application/zip"));
  EXPECT_TRUE(client().Download(ctx(), manifest(), dest));
  EXPECT_EQ(readFile(dest), package_);
  // Removed so that the empty folder at the end of the test proves that the failing answers left
  // nothing behind.
  fs::remove(dest);

  // Answers other than 200, whatever their body.
  server_.Serve("/packages/TAVIKTracker-0.2.0.zip", reply(404, "missing", "text/plain"));
  st = client().Download(ctx(), manifest(), dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "update download returned HTTP 404");
  // The body is the complete, matching package, yet a partial-content status is refused like any
  // other that is not 200.
  server_.Serve("/packages/TAVIKTracker-0.2.0.zip", reply(206, package_, "application/zip"));
  st = client().Download(ctx(), manifest(), dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "update download returned HTTP 206");
  EXPECT_TRUE(filesIn(dir_).empty());
}

TEST_F(UpdateClientTest, ErrorAndRedirectBodiesAreNotReadToTheirDeclaredSize) {
  HugeBodyServer huge({{"/update/windows", {500, ""}},
                       {"/update/moved", {302, "/update/windows"}},
                       {"/p.zip", {302, "/final.zip"}},
                       {"/final.zip", {500, ""}}});
  Manifest m = manifest();
  m.PackageURL = huge.URL("/p.zip");
  // Declaring 1 GiB lifts the limit for a good body above anything this server sends, so only the
  // separate limit for error bodies can end the reading early.
  m.SizeBytes = int64_t{1} << 30;
  fs::path dest = dir_ / "TAVIKTracker-update.zip";

  // Each answer is judged by its status at once; reading on would last
  // until the deadline and end in a transport error instead.
  base::Status st = NewClient(huge.URL("/update/windows"), true).Download(ctx(), m, dest);
  ASSERT_FALSE(st);
  // Getting the 500 of /final.zip shows that the redirect's unfinished body was given up too, not
  // just that of the last answer.
  EXPECT_EQ(st.error().Text(), "update download returned HTTP 500");
  EXPECT_TRUE(filesIn(dir_).empty());

  auto checked = NewClient(huge.URL("/update/moved"), true).Check(ctx(), "0.1.0");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Text(), "update manifest returned HTTP 500");
}

TEST_F(UpdateClientTest, DownloadChecksTheManifestFirst) {
  fs::path dest = dir_ / "TAVIKTracker-update.zip";
  Manifest none = manifest();
  none.Available = false;
  base::Status st = client().Download(ctx(), none, dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no update package is available");

  Manifest bad = manifest();
  // Available is still true here, so the failure comes from the manifest's rules and not from the
  // check for an offered package.
  bad.SHA256 = "abc";
  st = client().Download(ctx(), bad, dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "update manifest sha256 must be 64 hexadecimal characters");

  st = NewClient(server_.URL("/update/windows"), false).Download(ctx(), manifest(), dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "update package URL must use HTTPS");
  // None of the three attempts reached the server: validation, availability and origin are settled
  // before the request.
  EXPECT_EQ(server_.RequestsFor("/packages/TAVIKTracker-0.2.0.zip"), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "TAVIKTracker-update.zip"));
}

TEST_F(UpdateClientTest, DownloadCleansUpAfterATransferThatBreaksOff) {
  // The server promises more than it sends and hangs up: the part that
  // arrived is written, then thrown away.
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
                       std::to_string(package_.size()) + "\r\nConnection: close\r\n\r\n" +
                       package_.substr(0, package_.size() / 2);
  OneShotServer broken(answer);
  std::string base = "http://127.0.0.1:" + std::to_string(broken.Port());
  Manifest m = manifest();
  // Package and manifest share one address to satisfy the origin rule. Download never fetches the
  // manifest, so a server that answers a single connection is enough.
  m.PackageURL = base + "/p.zip";
  fs::path dest = dir_ / "TAVIKTracker-update.zip";
  base::Status st = NewClient(base + "/update/windows", true).Download(ctx(), m, dest);
  ASSERT_FALSE(st);
  // Half the package arrives, 1013 of 2026 bytes. The HTTP client notices that the body falls
  // short of its Content-Length, so this is a failed request and not a size mismatch.
  EXPECT_THAT(st.error().Text(), StartsWith("update download failed: "));
  EXPECT_TRUE(filesIn(dir_).empty());
}

TEST_F(UpdateClientTest, DownloadEndsWithItsContext) {
  server_.Route("/packages/slow.zip", [this](const base::HttpRequest& req) {
    // Holds the answer back for up to 5 seconds, far beyond the two limits of 150 ms used below.
    req.context.WaitFor(std::chrono::seconds(5));
    return reply(200, package_, "application/zip");
  });
  Manifest m = manifest();
  m.PackageURL = server_.URL("/packages/slow.zip");
  // The trailing underscore is needed because short is a keyword.
  auto short_ = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(150));
  fs::path dest = dir_ / "TAVIKTracker-update.zip";
  base::Status st = client().Download(short_, m, dest);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("update download failed: "));
  EXPECT_TRUE(base::Is(st.error(), base::kDeadlineExceeded));
  EXPECT_TRUE(filesIn(dir_).empty());

  // The client's own limit per exchange applies as well.
  Client quick = NewClient(server_.URL("/update/windows"), true, {.exchangeLimit = std::chrono::milliseconds(150)});
  // The context allows 20 seconds, so only the exchange limit can end this call. Both limits
  // report the same cause.
  st = quick.Download(ctx(), m, dest);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kDeadlineExceeded)) << st.error().Text();
}

TEST_F(UpdateClientTest, DownloadReportsAFolderItCannotMake) {
  // A regular file stands where the destination's folder would have to be, so the folder cannot be
  // created.
  writeFile(dir_ / "blocker", "x");
  base::Status st = client().Download(ctx(), manifest(), dir_ / "blocker" / "TAVIKTracker-update.zip");
  EXPECT_FALSE(st);
  // The folder is prepared before the request goes out, so no package is transferred that could
  // not be stored.
  EXPECT_EQ(server_.RequestsFor("/packages/TAVIKTracker-0.2.0.zip"), 0u);
}

}  // namespace
}  // namespace update
