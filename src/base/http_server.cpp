#include "base/http_server.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.h"

namespace base {

namespace {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// Request line and headers together may not exceed this (as Go's server).
constexpr size_t kMaxHeaderBytes = size_t{1} << 20;
// A chunk-size line or a trailer line longer than this is refused.
constexpr size_t kMaxChunkLineBytes = 4096;
// How often the disconnect watcher looks again at new long-running requests.
constexpr int kWatchIntervalMs = 100;
// Requests served on one connection before it is closed (and announced in
// every answer's Keep-Alive header).
constexpr int kMaxRequestsPerConnection = 1000;

// The query's pairs in order, as Go's url.ParseQuery reads them: pieces
// holding ";" or a bad escape are left out.
std::vector<HttpQueryParameter> parseQuery(std::string_view raw) {
  std::vector<HttpQueryParameter> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    Result<std::string> k = QueryUnescape(key);
    Result<std::string> v = QueryUnescape(value);
    if (!k || !v) continue;
    out.push_back({std::move(*k), std::move(*v)});
  }
  return out;
}

// The header fields of a request head as received (request line first),
// in order and unaltered.
HttpHeaders parseHeadFields(std::string_view head) {
  HttpHeaders headers;
  bool first = true;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      continue;
    }
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    headers.Add(std::string(line.substr(0, colon)), std::string(TrimHeaderBlanks(line.substr(colon + 1))));
  }
  return headers;
}

std::optional<int> pollMilliseconds(const std::optional<SteadyTime>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
  if (left <= 0) return std::nullopt;  // already passed
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until fd has bytes to read; false when the deadline passes, stopFd
// is signalled first, or fd hung up or failed without data. An interrupted
// wait resumes.
bool waitReadable(int fd, int stopFd, const std::optional<SteadyTime>& deadline) {
  for (;;) {
    std::optional<int> ms = pollMilliseconds(deadline);
    if (!ms) return false;
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stopFd, POLLIN, 0}};
    int r = ::poll(fds.data(), fds.size(), *ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (fds[1].revents & POLLIN) != 0) return false;
    return (fds[0].revents & POLLIN) != 0;
  }
}

std::optional<SteadyTime> earlier(std::optional<SteadyTime> a, std::optional<SteadyTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<SteadyTime> after(SteadyTime start, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return std::nullopt;
  return start + limit;
}

bool addressOf(const sockaddr_storage& addr, socklen_t length, std::string& ip, int& port) {
  if (addr.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  } else {
    return false;
  }
  std::array<char, NI_MAXHOST> host{};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), length, host.data(), host.size(), nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    return false;
  }
  ip = host.data();
  return true;
}

// The per-connection state; touched only by the worker thread that serves
// the connection (the registry in Impl holds its id and socket).
struct Connection {
  enum class Phase { kIdle, kHead, kBody, kHandler, kWrite };

  uint64_t id = 0;
  int fd = -1;
  SteadyTime accepted;
  Phase phase = Phase::kIdle;
  std::optional<SteadyTime> readDeadline;   // for the current phase
  std::optional<SteadyTime> writeDeadline;  // for the current answer
  std::chrono::milliseconds writeTimeout{0};
  bool mustClose = false;

  std::string head;  // request line and headers as read, during kHead
  HttpHeaders headers;

  std::array<char, 16384> buffer{};
  size_t bufferStart = 0;
  size_t bufferEnd = 0;

  bool Buffered() const { return bufferStart < bufferEnd; }
};

// The connection as cpp-httplib reads and writes it: with our deadlines,
// a cap on the head, non-blocking sends and no SIGPIPE.
class ConnectionStream final : public httplib::Stream {
 public:
  explicit ConnectionStream(Connection& c) : c_(c) {}

  bool is_readable() const override {
    if (c_.Buffered()) return true;
    pollfd p{c_.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  bool is_writable() const override {
    pollfd p{c_.fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (!c_.Buffered()) {
      ssize_t n = fill();
      if (n <= 0) return n;
    }
    size_t n = std::min(size, c_.bufferEnd - c_.bufferStart);
    if (c_.phase == Connection::Phase::kHead) {
      if (c_.head.size() + n > kMaxHeaderBytes) {
        c_.mustClose = true;
        return -1;
      }
      c_.head.append(c_.buffer.data() + c_.bufferStart, n);
    }
    std::memcpy(ptr, c_.buffer.data() + c_.bufferStart, n);
    c_.bufferStart += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::optional<SteadyTime> deadline = c_.writeDeadline;
    if (!deadline && c_.phase != Connection::Phase::kWrite) deadline = after(SteadyClock::now(), c_.writeTimeout);
    for (;;) {
      ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!waitFor(POLLOUT, deadline)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t length = sizeof(addr);
    if (::getpeername(c_.fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) addressOf(addr, length, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t length = sizeof(addr);
    if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) addressOf(addr, length, ip, port);
  }

  socket_t socket() const override { return c_.fd; }

  // Reads exactly size bytes; false when the peer ends, fails or is too slow.
  bool ReadExactly(char* ptr, size_t size) {
    while (size > 0) {
      ssize_t n = read(ptr, size);
      if (n <= 0) return false;
      ptr += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // Reads a line up to LF (dropped, with a CR before it); false when longer
  // than limit or the connection ends first.
  bool ReadLine(std::string& line, size_t limit) {
    line.clear();
    for (;;) {
      char c = 0;
      if (read(&c, 1) != 1) return false;
      if (c == '\n') break;
      if (line.size() >= limit) return false;
      line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }

 private:
  bool waitFor(short events, const std::optional<SteadyTime>& deadline) {
    for (;;) {
      std::optional<int> ms = pollMilliseconds(deadline);
      if (!ms) return false;
      pollfd p{c_.fd, events, 0};
      int r = ::poll(&p, 1, *ms);
      if (r > 0) return true;  // ready, or an error the next call reports
      if (r == 0) return false;
      if (errno != EINTR) return false;
    }
  }

  ssize_t fill() {
    c_.bufferStart = 0;
    c_.bufferEnd = 0;
    for (;;) {
      ssize_t n = ::recv(c_.fd, c_.buffer.data(), c_.buffer.size(), MSG_DONTWAIT);
      if (n >= 0) {
        c_.bufferEnd = static_cast<size_t>(n);
        return n;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!waitFor(POLLIN, c_.readDeadline)) return -1;
    }
  }

  Connection& c_;
};

// Serves connections on std::jthreads that the listener's loop owns; joined
// when the listener shuts the queue down.
class WorkerPool final : public httplib::TaskQueue {
 public:
  explicit WorkerPool(size_t count) {
    for (size_t i = 0; i < count; ++i) workers_.emplace_back([this] { run(); });
  }
  ~WorkerPool() override { shutdown(); }

  void enqueue(std::function<void()> job) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    workers_.clear();  // joins
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;  // guards jobs_ and closing_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool closing_ = false;                    // guarded by mu_
  std::vector<std::jthread> workers_;
};

// The connection (and the server) the current worker thread serves.
thread_local Connection* currentConnection = nullptr;
thread_local const void* currentServer = nullptr;

// Closing a socket that still holds unread request bytes resets the
// connection, and the client may lose the answer just written (a 413, say).
// So the sending side is closed first and what still arrives is read and
// dropped for a short while.
void lingerBeforeClose(int fd, int stopFd) {
  ::shutdown(fd, SHUT_WR);
  SteadyTime until = SteadyClock::now() + std::chrono::milliseconds(500);
  std::array<char, 16384> sink{};
  size_t dropped = 0;
  while (dropped < (size_t{4} << 20)) {
    if (!waitReadable(fd, stopFd, until)) return;
    ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;
    }
    dropped += static_cast<size_t>(n);
  }
}

}  // namespace

std::optional<std::string_view> HttpRequest::QueryValue(std::string_view key) const {
  for (const auto& p : query) {
    if (p.key == key) return std::string_view(p.value);
  }
  return std::nullopt;
}

HttpResponse HttpResponse::PlainError(int status, std::string_view text) {
  HttpResponse r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.headers.Add("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}

class CoreServer;

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions opts);
  ~Impl();

  HttpServerOptions options;

  // Routes; written before Start, read-only afterwards.
  std::map<std::pair<std::string, std::string>, HttpHandler> exact;  // (method, path)
  std::map<std::string, std::vector<std::string>> exactMethods;       // path -> methods
  std::vector<std::pair<std::string, HttpHandler>> prefixes;
  HttpHandler fallback;

  std::unique_ptr<CoreServer> server;
  int listenFd = -1;  // set by the socket-options hook during binding
  int boundPort = 0;
  int stopFd = -1;    // eventfd, readable once Stop began
  std::atomic<bool> stopping{false};
  std::atomic<bool> listenEnded{false};
  Context serverContext = Context::Background();
  std::atomic<uint64_t> nextId{1};

  std::mutex lifecycleMu;  // serialises Start and Stop; guards the three below
  bool started = false;    // guarded by lifecycleMu
  bool stopped = false;    // guarded by lifecycleMu
  std::jthread listener;   // guarded by lifecycleMu
  std::jthread watcher;    // guarded by lifecycleMu

  // Open connections, for Stop to wait on and to close after the grace.
  std::mutex connectionsMu;  // guards connections
  std::condition_variable connectionsCv;
  std::unordered_map<uint64_t, int> connections;  // id -> socket; guarded by connectionsMu

  // Requests whose handlers run, watched for the client going away.
  struct Watched {
    int fd;
    Context context;
  };
  std::mutex watchMu;  // guards watched
  std::condition_variable watchCv;
  std::unordered_map<uint64_t, Watched> watched;  // request id -> ...; guarded by watchMu

  bool ServeConnection(int fd, CoreServer& core);
  httplib::Server::HandlerResponse HandleRequest(const httplib::Request& req, httplib::Response& res);
  HttpResponse Dispatch(const HttpRequest& request) const;
  void WatchLoop();
  void BeginStop();
  void StopLocked(std::chrono::nanoseconds grace);
  // Makes the cpp-httplib server and binds it; lifecycleMu held.
  Status BindLocked();
};

// cpp-httplib parses request lines and headers and writes answers; the
// connection loop (keep-alive, deadlines, shutdown) and the reading of
// bodies are ours.
class CoreServer final : public httplib::Server {
 public:
  using ConnectionServer = std::function<bool(int fd, CoreServer& core)>;
  explicit CoreServer(ConnectionServer serve) : serve_(std::move(serve)) {}

  bool ProcessRequest(httplib::Stream& stream, bool closeConnection, bool& connectionClosed,
                      const std::function<void(httplib::Request&)>& setup) {
    return process_request(stream, closeConnection, connectionClosed, setup);
  }

 private:
  bool process_and_close_socket(socket_t sock) override { return serve_(sock, *this); }

  ConnectionServer serve_;
};

HttpServer::Impl::Impl(HttpServerOptions opts) : options(std::move(opts)) {
  stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HttpServer::Impl::~Impl() {
  if (stopFd >= 0) ::close(stopFd);
}

bool HttpServer::Impl::ServeConnection(int fd, CoreServer& core) {
  auto conn = std::make_unique<Connection>();
  conn->id = nextId.fetch_add(1);
  conn->fd = fd;
  conn->accepted = SteadyClock::now();
  conn->writeTimeout = options.writeTimeout;
  // Answers go out as head and body in separate writes; without this the
  // body waits for the client's delayed acknowledgement (40 ms on Linux).
  int noDelay = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
  bool registered = false;
  {
    std::lock_guard<std::mutex> lock(connectionsMu);
    if (!stopping.load()) {
      connections.emplace(conn->id, fd);
      registered = true;
    }
  }
  ConnectionStream stream(*conn);
  currentConnection = conn.get();
  currentServer = this;

  bool first = true;
  for (int served = 0; registered && !stopping.load(); ++served) {
    // Wait for the next request: idle time-out, or for a fresh connection
    // the header time-out counted from its acceptance.
    std::optional<SteadyTime> waitUntil =
        first ? (options.headerReadTimeout.count() > 0 ? after(conn->accepted, options.headerReadTimeout)
                                                       : after(conn->accepted, options.idleTimeout))
              : after(SteadyClock::now(), options.idleTimeout);
    if (!conn->Buffered() && !waitReadable(fd, stopFd, waitUntil)) break;

    SteadyTime start = SteadyClock::now();
    conn->phase = Connection::Phase::kHead;
    conn->head.clear();
    conn->writeDeadline.reset();
    conn->readDeadline = earlier(first ? after(conn->accepted, options.headerReadTimeout)
                                       : after(start, options.headerReadTimeout),
                                 after(start, options.readTimeout));
    bool closed = false;
    bool last = stopping.load() || served + 1 >= kMaxRequestsPerConnection;
    bool ok = core.ProcessRequest(stream, last, closed, [&](httplib::Request& req) {
      // The head is complete: keep its fields as sent (cpp-httplib sorts
      // them and decodes escapes in values), and keep cpp-httplib from
      // slicing or compressing our answers.
      conn->headers = parseHeadFields(conn->head);
      conn->head.clear();
      conn->phase = Connection::Phase::kBody;
      conn->readDeadline = after(start, options.readTimeout);
      req.ranges.clear();
      req.headers.erase("Range");
      req.headers.erase("Accept-Encoding");
      req.headers.erase("Expect");  // 100 Continue is sent by HandleRequest once the body is wanted
    });
    conn->phase = Connection::Phase::kIdle;
    if (!ok || closed || conn->mustClose || last) break;
    first = false;
  }

  currentConnection = nullptr;
  currentServer = nullptr;
  if (conn->mustClose && !stopping.load()) lingerBeforeClose(fd, stopFd);
  ::shutdown(fd, SHUT_RDWR);
  if (registered) {
    std::lock_guard<std::mutex> lock(connectionsMu);
    connections.erase(conn->id);
    if (connections.empty()) connectionsCv.notify_all();
  }
  ::close(fd);
  return true;
}

namespace {

// Reads a chunked body into out; 0 when complete, else the status to answer.
int readChunkedBody(ConnectionStream& stream, size_t limit, std::string& out) {
  std::string line;
  for (;;) {
    if (!stream.ReadLine(line, kMaxChunkLineBytes)) return 400;
    std::string_view size = TrimHeaderBlanks(std::string_view(line).substr(0, line.find(';')));
    if (size.empty() || size.size() > 16) return 400;
    // Hex digits only: from_chars takes no sign, prefix or blanks for an
    // unsigned type, and 16 digits always fit.
    uint64_t length = 0;
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), length, 16);
    if (ec != std::errc() || end != size.data() + size.size()) return 400;
    if (length == 0) break;
    if (length > limit - out.size()) {
      // Keep what fits, for a handler that wants to see the start.
      size_t fits = limit - out.size();
      size_t at = out.size();
      out.resize(at + fits);
      if (!stream.ReadExactly(out.data() + at, fits)) out.resize(at);
      return 413;
    }
    size_t at = out.size();
    out.resize(at + length);
    if (!stream.ReadExactly(out.data() + at, length)) return 400;
    if (!stream.ReadLine(line, kMaxChunkLineBytes) || !line.empty()) return 400;
  }
  // Trailer fields, up to the blank line; they are not kept.
  for (int i = 0;; ++i) {
    if (i > 100 || !stream.ReadLine(line, kMaxChunkLineBytes)) return 400;
    if (line.empty()) return 0;
  }
}

bool writeContinue(ConnectionStream& stream) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  size_t done = 0;
  while (done < kContinue.size()) {
    ssize_t n = stream.write(kContinue.data() + done, kContinue.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void toHttplib(const HttpResponse& out, httplib::Response& res, bool close) {
  res.status = out.status;
  // These answers have no body by definition; bytes sent anyway would be
  // read as the start of the next answer on a kept-alive connection.
  if (out.status != 204 && out.status != 304) res.body = out.body;
  bool hasContentType = false;
  for (const auto& f : out.headers) {
    // Framing is cpp-httplib's to write; a second Content-Length would
    // corrupt the answer.
    if (EqualFoldASCII(f.name, "Content-Length") || EqualFoldASCII(f.name, "Transfer-Encoding") ||
        EqualFoldASCII(f.name, "Connection") || EqualFoldASCII(f.name, "Keep-Alive")) {
      continue;
    }
    hasContentType |= EqualFoldASCII(f.name, "Content-Type");
    res.headers.emplace(f.name, f.value);
  }
  if (!hasContentType && !out.contentType.empty()) res.headers.emplace("Content-Type", out.contentType);
  if (close) res.headers.emplace("Connection", "close");
}

std::optional<HttpResponse> invalidResponse(const HttpResponse& out) {
  if (out.status < 200 || out.status > 599) return HttpResponse::PlainError(500, "invalid response status");
  if (!ValidHeaderValue(out.contentType)) return HttpResponse::PlainError(500, "invalid response header");
  for (const auto& f : out.headers) {
    if (!ValidHeaderName(f.name) || !ValidHeaderValue(f.value)) {
      return HttpResponse::PlainError(500, "invalid response header");
    }
  }
  return std::nullopt;
}

}  // namespace

httplib::Server::HandlerResponse HttpServer::Impl::HandleRequest(const httplib::Request& req,
                                                                 httplib::Response& res) {
  Connection* conn = currentConnection;
  if (conn == nullptr) return httplib::Server::HandlerResponse::Unhandled;  // not ours; cannot happen
  ConnectionStream stream(*conn);
  auto finish = [&](const HttpResponse& out) {
    toHttplib(out, res, conn->mustClose);
    conn->phase = Connection::Phase::kWrite;
    conn->writeDeadline = after(SteadyClock::now(), options.writeTimeout);
    return httplib::Server::HandlerResponse::Handled;
  };
  auto refuse = [&](int status, std::string_view text) {
    conn->mustClose = true;  // the rest of the body is still on the wire
    return finish(HttpResponse::PlainError(status, text));
  };

  HttpRequest request;
  request.method = req.method;
  request.headers = std::move(conn->headers);
  request.remoteAddress = req.remote_addr;
  request.remotePort = req.remote_port;

  std::string_view target = req.target;
  size_t question = target.find('?');
  std::string_view rawPath = target.substr(0, question);
  if (question != std::string_view::npos) request.rawQuery = std::string(target.substr(question + 1));
  if (rawPath.empty() || (rawPath.front() != '/' && rawPath != "*")) return refuse(400, "invalid request target");
  Result<std::string> path = PathUnescape(rawPath);
  if (!path) return refuse(400, "invalid request path");
  request.path = std::move(*path);
  request.target = std::string(target);
  request.query = parseQuery(request.rawQuery);
  if (!ValidHeaderName(request.method)) return refuse(400, "invalid method");

  // The body, read here so that its limit holds exactly and nothing of it
  // is decoded behind the handler's back.
  std::vector<std::string_view> lengths = request.headers.Values("Content-Length");
  std::optional<std::string_view> encoding = request.headers.Get("Transfer-Encoding");
  size_t limit = options.maxRequestBodyBytes;
  bool truncate = options.oversizedBody == HttpServerOptions::OversizedBody::kTruncate;
  bool expectContinue = EqualFoldASCII(TrimHeaderBlanks(request.headers.Value("Expect")), "100-continue");
  if (encoding) {
    if (!lengths.empty()) return refuse(400, "both Content-Length and Transfer-Encoding");
    if (!EqualFoldASCII(TrimHeaderBlanks(*encoding), "chunked")) return refuse(501, "unsupported transfer encoding");
    if (expectContinue && !writeContinue(stream)) return refuse(400, "connection failed");
    int status = readChunkedBody(stream, limit, request.body);
    if (status == 413 && truncate) {
      request.bodyTruncated = true;
      conn->mustClose = true;
    } else if (status == 413) {
      return refuse(413, "request body too large");
    } else if (status != 0) {
      return refuse(400, "invalid chunked body");
    }
  } else if (!lengths.empty()) {
    std::string_view text = TrimHeaderBlanks(lengths.front());
    bool valid = !text.empty() && text.size() <= 19 &&
                 std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    for (std::string_view other : lengths) valid &= TrimHeaderBlanks(other) == text;
    if (!valid) return refuse(400, "invalid Content-Length");
    uint64_t length = std::stoull(std::string(text));
    if (length > limit && !truncate) return refuse(413, "request body too large");
    if (length > limit) {
      request.bodyTruncated = true;
      conn->mustClose = true;  // the rest stays unread
      length = limit;
    }
    if (length > 0) {
      if (expectContinue && !writeContinue(stream)) return refuse(400, "connection failed");
      request.body.resize(static_cast<size_t>(length));
      if (!stream.ReadExactly(request.body.data(), request.body.size())) {
        return refuse(400, "incomplete request body");
      }
    }
  }

  uint64_t requestId = nextId.fetch_add(1);
  request.context = Context::WithCancel(serverContext);
  conn->phase = Connection::Phase::kHandler;
  {
    std::lock_guard<std::mutex> lock(watchMu);
    watched.emplace(requestId, Watched{conn->fd, request.context});
    if (watched.size() == 1) watchCv.notify_one();
  }
  HttpResponse out;
  try {
    out = Dispatch(request);
  } catch (...) {
    // Handlers should not throw; if one does, the client still gets an
    // answer and the worker lives on.
    out = HttpResponse::PlainError(500, "internal server error");
  }
  {
    std::lock_guard<std::mutex> lock(watchMu);
    watched.erase(requestId);
  }
  request.context.Cancel();  // frees what waits on it; the request is over
  if (auto bad = invalidResponse(out)) out = std::move(*bad);
  for (std::string_view v : out.headers.Values("Connection")) {
    if (EqualFoldASCII(TrimHeaderBlanks(v), "close")) conn->mustClose = true;
  }
  return finish(out);
}

HttpResponse HttpServer::Impl::Dispatch(const HttpRequest& request) const {
  if (auto it = exact.find({request.method, request.path}); it != exact.end()) return it->second(request);
  if (auto it = exact.find({std::string(), request.path}); it != exact.end()) return it->second(request);
  if (auto it = exactMethods.find(request.path); it != exactMethods.end()) {
    HttpResponse r = HttpResponse::PlainError(405, "method not allowed");
    std::string allow;
    for (const auto& m : it->second) allow += (allow.empty() ? "" : ", ") + m;
    r.headers.Add("Allow", allow);
    return r;
  }
  const HttpHandler* best = nullptr;
  size_t bestLength = 0;
  for (const auto& [prefix, handler] : prefixes) {
    if (StartsWith(request.path, prefix) && (best == nullptr || prefix.size() > bestLength)) {
      best = &handler;
      bestLength = prefix.size();
    }
  }
  if (best != nullptr) return (*best)(request);
  if (fallback) return fallback(request);
  return HttpResponse::PlainError(404, "404 page not found");
}

void HttpServer::Impl::WatchLoop() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(watchMu);
      watchCv.wait(lock, [&] { return stopping.load() || !watched.empty(); });
      if (stopping.load()) return;
      fds.clear();
      ids.clear();
      for (const auto& [id, w] : watched) {
        fds.push_back(pollfd{w.fd, POLLRDHUP, 0});
        ids.push_back(id);
      }
    }
    fds.push_back(pollfd{stopFd, POLLIN, 0});
    int r = ::poll(fds.data(), fds.size(), kWatchIntervalMs);
    if (r <= 0) continue;
    if ((fds.back().revents & POLLIN) != 0) return;
    std::vector<Context> gone;
    {
      std::lock_guard<std::mutex> lock(watchMu);
      for (size_t i = 0; i + 1 < fds.size(); ++i) {
        if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
        // The id, not the socket number, says whether it is still the same
        // request: a closed socket's number may already serve another.
        auto it = watched.find(ids[i]);
        if (it == watched.end()) continue;
        gone.push_back(it->second.context);
        watched.erase(it);
      }
    }
    for (const Context& c : gone) c.Cancel();  // outside the lock: callbacks run
  }
}

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() { Stop(std::chrono::nanoseconds(0)); }

void HttpServer::Handle(std::string method, std::string path, HttpHandler handler) {
  if (!method.empty()) {
    auto& methods = impl_->exactMethods[path];
    if (std::find(methods.begin(), methods.end(), method) == methods.end()) methods.push_back(method);
  }
  impl_->exact[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpServer::HandlePrefix(std::string prefix, HttpHandler handler) {
  impl_->prefixes.emplace_back(std::move(prefix), std::move(handler));
}

void HttpServer::SetFallback(HttpHandler handler) { impl_->fallback = std::move(handler); }

Status HttpServer::Bind() {
  std::lock_guard<std::mutex> lock(impl_->lifecycleMu);
  if (impl_->server) return Fail("HTTP server already bound");
  return impl_->BindLocked();
}

Status HttpServer::Impl::BindLocked() {
  Impl& s = *this;
  if (s.started || s.stopped) return Fail("HTTP server already started");
  if (s.stopFd < 0) return Failf("HTTP server: eventfd: {}", std::strerror(errno));

  std::string where = s.options.bindAddress.find(':') != std::string::npos
                          ? fmt::format("[{}]:{}", s.options.bindAddress, s.options.port)
                          : fmt::format("{}:{}", s.options.bindAddress, s.options.port);
  s.server = std::make_unique<CoreServer>([&s](int fd, CoreServer& core) { return s.ServeConnection(fd, core); });
  CoreServer& core = *s.server;
  size_t workers = std::max<size_t>(1, s.options.workers);
  core.new_task_queue = [workers] { return new WorkerPool(workers); };
  core.set_pre_routing_handler(
      [&s](const httplib::Request& req, httplib::Response& res) { return s.HandleRequest(req, res); });
  // Only SO_REUSEADDR: cpp-httplib's default also sets SO_REUSEPORT, which
  // would let a second server bind the same port silently.
  core.set_socket_options([&s](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    s.listenFd = sock;
  });
  // Deadlines are ours (poll before every read and write); the socket-level
  // ones cpp-httplib sets on accepted connections are switched off.
  core.set_read_timeout(0, 0);
  core.set_write_timeout(0, 0);
  core.set_keep_alive_max_count(kMaxRequestsPerConnection);
  core.set_keep_alive_timeout(std::max<time_t>(
      1, static_cast<time_t>(std::chrono::ceil<std::chrono::seconds>(s.options.idleTimeout).count())));

  errno = 0;
  int port = 0;
  if (s.options.port == 0) {
    port = core.bind_to_any_port(s.options.bindAddress);
  } else {
    port = core.bind_to_port(s.options.bindAddress, s.options.port) ? s.options.port : -1;
  }
  if (port <= 0) {
    int saved = errno;
    s.server.reset();
    s.stopped = true;
    if (saved != 0) return Failf("listen on {}: {}", where, std::strerror(saved));
    return Failf("listen on {}: cannot bind", where);
  }
  s.boundPort = port;
  // cpp-httplib listens with a backlog of 5; a burst of page requests
  // deserves more. Linux takes a second listen() as a new backlog.
  if (s.listenFd >= 0) ::listen(s.listenFd, SOMAXCONN);
  return Ok();
}

Status HttpServer::Start() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.lifecycleMu);
  if (s.started) return Fail("HTTP server already started");
  if (!s.server) RETURN_IF_ERROR(s.BindLocked());
  s.started = true;
  CoreServer& core = *s.server;

  s.serverContext = Context::WithCancel(Context::Background());
  s.watcher = std::jthread([&s] { s.WatchLoop(); });
  s.listener = std::jthread([&s, &core] {
    core.listen_after_bind();
    s.listenEnded.store(true);
    if (!s.stopping.load() && s.options.onServingFailed) s.options.onServingFailed();
  });
  // stop() only works once the loop runs; wait for it so that a Stop right
  // after Start cannot be lost.
  while (!core.is_running() && !s.listenEnded.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  return Ok();
}

int HttpServer::Port() const { return impl_->boundPort; }

std::string HttpServer::Address() const {
  const std::string& host = impl_->options.bindAddress;
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, impl_->boundPort);
  return fmt::format("{}:{}", host, impl_->boundPort);
}

void HttpServer::Stop(std::chrono::nanoseconds grace) {
  if (currentServer == impl_.get()) {
    // A handler cannot wait for itself (nor take the lock a waiting Stop
    // holds): only begin; a Stop from elsewhere or the destructor finishes.
    impl_->BeginStop();
    return;
  }
  std::lock_guard<std::mutex> lock(impl_->lifecycleMu);
  impl_->StopLocked(grace);
}

void HttpServer::Impl::BeginStop() {
  if (stopping.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(stopFd, &one, sizeof(one));  // wakes idle connections and the watcher
  {
    std::lock_guard<std::mutex> lock(watchMu);
    watchCv.notify_all();
  }
  server->stop();  // closes the listener; the accept loop ends
}

void HttpServer::Impl::StopLocked(std::chrono::nanoseconds grace) {
  if (!started && server) {
    // Bound but never served: cpp-httplib closes its listener only from a
    // running loop, so it is closed here.
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
    server.reset();
    stopped = true;
    return;
  }
  if (!started || stopped) return;
  BeginStop();
  stopped = true;

  {
    std::unique_lock<std::mutex> lock(connectionsMu);
    connectionsCv.wait_for(lock, grace, [&] { return connections.empty(); });
    if (!connections.empty()) {
      // Out of grace: cut the connections, so blocked reads and writes
      // return at once and nothing more goes out, then tell the handlers.
      for (const auto& [id, fd] : connections) ::shutdown(fd, SHUT_RDWR);
      lock.unlock();
      serverContext.Cancel();
    }
  }
  if (listener.joinable()) listener.join();  // its worker pool joins every connection
  if (watcher.joinable()) watcher.join();
  serverContext.Cancel();
}

}  // namespace base
