// The server itself: the event thread over epoll with its connections,
// deadlines and caps, the worker threads, routing and the lifecycle. What a
// request and an answer look like on the wire is http_wire's.
#include "base/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/http_wire.h"
#include "base/text.h"

namespace base {

namespace {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// Requests served on one connection before it is closed.
constexpr int kMaxRequestsPerConnection = 1000;
// After a last answer the connection reads and drops what still arrives for
// this long (and at most this much), so that closing it does not reset it
// and lose the answer.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kMaxLingerBytes = size_t{4} << 20;
// Without a free file descriptor and nothing to close, accepting pauses.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Connections accepted per wake-up, so a flood cannot starve the rest.
constexpr int kAcceptBatch = 64;
constexpr size_t kReadChunk = 64 * 1024;

// Event ids below this are the server's own descriptors.
constexpr uint64_t kListenerEvent = 0;
constexpr uint64_t kWakeEvent = 1;
constexpr uint64_t kFirstConnectionId = 2;

std::optional<SteadyTime> after(SteadyTime start, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return std::nullopt;
  return start + limit;
}

std::optional<SteadyTime> earlier(std::optional<SteadyTime> a, std::optional<SteadyTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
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

// The server whose handler the current worker thread runs.
thread_local const void* currentServer = nullptr;

}  // namespace

namespace http_server_detail {

// One open connection; touched only by the event thread.
struct Connection {
  enum class State {
    kIdle,      // waiting for a request (also before the first)
    kHead,      // reading a request line and headers
    kBody,      // reading a body
    kHandler,   // a handler runs on a worker
    kDeferred,  // a Later answer waits for its wake-up
    kWrite,     // sending an answer
    kDrain,     // closing: reading and dropping what still arrives
  };

  uint64_t id = 0;
  int fd = -1;
  std::string peer;
  int peerPort = 0;
  State state = State::kIdle;
  SteadyTime accepted;
  SteadyTime since;  // when the current state began
  SteadyTime requestStart;
  std::optional<SteadyTime> deadline;
  uint32_t events = 0;     // the epoll interest now set
  bool watched = false;    // in the epoll set
  bool first = true;       // no request served yet
  int served = 0;
  bool closeAfter = false;  // the connection ends after this answer
  bool gone = false;        // the client went away while a handler ran
  bool overPeerLimit = false;  // beyond its peer's limit: answered, then closed

  std::string in;  // received, not yet consumed
  http_wire::HeadScanner head;  // where the request head being read ends
  size_t headHeld = 0;  // what in counts against the heads' budget (kHead)

  HttpRequest request;  // while it is read; then the worker's
  Context context = Context::Background();  // the running request's
  bool headRequest = false;
  bool http10 = false;
  bool expectContinue = false;
  http_wire::BodyKind body = http_wire::BodyKind::kNone;
  uint64_t bodyLeft = 0;  // kLength: bytes still to read
  bool truncate = false;
  http_wire::ChunkedBody chunked;  // kChunked: the body's framing as read so far

  std::string out;
  size_t outDone = 0;
  size_t dropped = 0;

  std::shared_ptr<const HttpResponse::Deferred> deferred;
  Context::Registration wake;
};

}  // namespace http_server_detail

using http_server_detail::Connection;

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions opts);
  ~Impl();

  HttpServerOptions options;

  // Routes; written before Start, read-only afterwards.
  std::map<std::pair<std::string, std::string>, HttpHandler> exact;  // (method, path)
  std::map<std::string, std::vector<std::string>> exactMethods;       // path -> methods
  std::vector<std::pair<std::string, HttpHandler>> prefixes;
  HttpHandler fallback;
  HttpAdmission admission;

  int listenFd = -1;
  int boundPort = 0;
  int epollFd = -1;
  int wakeFd = -1;  // eventfd: workers' answers, wake-ups and Stop
  std::atomic<bool> stopping{false};
  std::atomic<bool> cut{false};   // out of grace: drop every connection
  std::atomic<bool> quit{false};  // the event loop ends
  Context serverContext = Context::Background();

  std::mutex lifecycleMu;  // serialises Bind, Start and Stop; guards the three below
  bool started = false;    // guarded by lifecycleMu
  bool stopped = false;    // guarded by lifecycleMu
  std::jthread loop;       // guarded by lifecycleMu

  // What workers and wake-ups hand to the event thread.
  struct Answer {
    uint64_t id;
    HttpResponse response;
  };
  std::mutex inboxMu;  // guards answers and wakes
  std::vector<Answer> answers;
  std::vector<uint64_t> wakes;

  // Handlers waiting for a worker.
  struct Job {
    uint64_t id;
    std::shared_ptr<HttpRequest> request;
    std::function<HttpResponse()> then;  // set for a Later's second half
  };
  std::mutex jobsMu;  // guards jobs and jobsClosing
  std::condition_variable jobsCv;
  std::deque<Job> jobs;
  bool jobsClosing = false;
  std::vector<std::jthread> workers;

  // Open connections, for Stop to wait on.
  std::mutex countMu;  // guards openConnections
  std::condition_variable countCv;
  size_t openConnections = 0;

  // Event thread only.
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
  std::unordered_map<std::string, size_t> perPeer;
  std::set<std::pair<SteadyTime, uint64_t>> timers;
  std::optional<SteadyTime> acceptPausedUntil;
  bool listening = false;
  bool stopSeen = false;
  uint64_t nextId = kFirstConnectionId;
  size_t connectionCap = 1;  // set by Start
  size_t headBudget = 0;     // set by Start
  size_t pendingHeadBytes = 0;  // held by the unfinished heads
  std::vector<char> readBuffer = std::vector<char>(kReadChunk);

  Status bindLocked();
  HttpResponse dispatch(const HttpRequest& request) const;
  void beginStop();
  void stopLocked(std::chrono::nanoseconds grace);
  void wake();

  // Worker side.
  void workerLoop();
  void post(Job job);
  void deliver(uint64_t id, HttpResponse response);

  // Event thread.
  void runLoop();
  void acceptAll();
  bool evictOne(const std::string* peer = nullptr);
  void onEvent(Connection& c, uint32_t events);
  void onRead(Connection& c);
  void advance(Connection& c);
  void holdHead(Connection& c);
  void releaseHead(Connection& c);
  bool startRequest(Connection& c, http_wire::RequestHead head);
  int feedBody(Connection& c);
  void runHandler(Connection& c);
  void refuse(Connection& c, int status, std::string_view text);
  void respond(Connection& c, const HttpResponse& response);
  void flush(Connection& c);
  void answerDone(Connection& c);
  void beginDrain(Connection& c);
  void onInbox();
  void onTimer(Connection& c);
  void enter(Connection& c, Connection::State state, std::optional<SteadyTime> deadline);
  void watch(Connection& c, uint32_t events);
  void close(Connection& c);
  void onStop();
  void setListening(bool on);
};

HttpServer::Impl::Impl(HttpServerOptions opts) : options(std::move(opts)) {
  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epollFd = ::epoll_create1(EPOLL_CLOEXEC);
}

HttpServer::Impl::~Impl() {
  for (auto& [id, c] : connections) ::close(c->fd);
  connections.clear();
  if (listenFd >= 0) ::close(listenFd);
  if (wakeFd >= 0) ::close(wakeFd);
  if (epollFd >= 0) ::close(epollFd);
}

void HttpServer::Impl::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wakeFd, &one, sizeof(one));
}

// ---- workers

void HttpServer::Impl::workerLoop() {
  currentServer = this;
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(jobsMu);
      jobsCv.wait(lock, [&] { return jobsClosing || !jobs.empty(); });
      if (jobsClosing) return;  // jobs not begun belong to cut connections
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    HttpResponse out;
    try {
      out = job.then ? job.then() : dispatch(*job.request);
    } catch (...) {
      // Handlers should not throw; if one does, the client still gets an
      // answer and the worker lives on.
      out = HttpResponse::PlainError(500, "internal server error");
    }
    if (!out.deferred) {
      if (auto bad = http_wire::InvalidResponse(out)) out = std::move(*bad);
    }
    deliver(job.id, std::move(out));
  }
}

void HttpServer::Impl::post(Job job) {
  {
    std::lock_guard<std::mutex> lock(jobsMu);
    jobs.push_back(std::move(job));
  }
  jobsCv.notify_one();
}

void HttpServer::Impl::deliver(uint64_t id, HttpResponse response) {
  {
    std::lock_guard<std::mutex> lock(inboxMu);
    answers.push_back({id, std::move(response)});
  }
  wake();
}

HttpResponse HttpServer::Impl::dispatch(const HttpRequest& request) const {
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

// ---- the event thread

void HttpServer::Impl::runLoop() {
  std::array<epoll_event, 256> events{};
  while (!quit.load()) {
    int timeout = -1;
    std::optional<SteadyTime> next = acceptPausedUntil;
    if (!timers.empty()) next = earlier(next, timers.begin()->first);
    if (next) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - SteadyClock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    int n = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kWakeEvent) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(wakeFd, &count, sizeof(count));
      } else if (id == kListenerEvent) {
        if (listening) acceptAll();
      } else if (auto it = connections.find(id); it != connections.end()) {
        onEvent(*it->second, events[i].events);
      }
    }
    if (quit.load()) break;
    if (stopping.load() && !stopSeen) onStop();
    if (cut.load()) {
      while (!connections.empty()) close(*connections.begin()->second);
    }
    onInbox();
    SteadyTime now = SteadyClock::now();
    if (acceptPausedUntil && *acceptPausedUntil <= now) {
      acceptPausedUntil.reset();
      if (!stopSeen && listenFd >= 0) setListening(true);
    }
    while (!timers.empty() && timers.begin()->first <= now) {
      uint64_t id = timers.begin()->second;
      timers.erase(timers.begin());
      auto it = connections.find(id);
      if (it == connections.end()) continue;
      it->second->deadline.reset();
      onTimer(*it->second);
    }
  }
}

void HttpServer::Impl::setListening(bool on) {
  if (on == listening) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerEvent;
  ::epoll_ctl(epollFd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listenFd, &ev);
  listening = on;
}

void HttpServer::Impl::acceptAll() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    if (connections.size() >= connectionCap && !evictOne()) {
      // Every connection is busy: the newcomer is turned away.
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Not even a descriptor to refuse with: the listener would report
        // the same connection at once again.
        setListening(false);
        acceptPausedUntil = SteadyClock::now() + kAcceptPause;
      }
      return;
    }
    sockaddr_storage addr{};
    socklen_t length = sizeof(addr);
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: make room as at the cap, else wait a little
        // (the listener would report the same connection at once again).
        if (evictOne()) continue;
        setListening(false);
        acceptPausedUntil = SteadyClock::now() + kAcceptPause;
        return;
      }
      // The listening socket failed: no more connections will come.
      setListening(false);
      ::close(listenFd);
      listenFd = -1;
      if (!stopping.load() && options.onServingFailed) options.onServingFailed();
      return;
    }
    auto c = std::make_unique<Connection>();
    if (!addressOf(addr, length, c->peer, c->peerPort)) {
      ::close(fd);
      continue;
    }
    if (options.maxConnectionsPerPeer > 0 && perPeer[c->peer] >= options.maxConnectionsPerPeer &&
        !evictOne(&c->peer)) {
      if (!options.peerLimitAnswer) {
        ::close(fd);
        continue;
      }
      // Kept outside the peer's count, and never room for another of its.
      c->overPeerLimit = true;
    }
    if (!c->overPeerLimit) ++perPeer[c->peer];
    // Answers go out as one write, but a pipelined one may follow another;
    // without this it waits for the client's delayed acknowledgement.
    int noDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    c->id = nextId++;
    c->fd = fd;
    c->accepted = SteadyClock::now();
    Connection& conn = *c;
    connections.emplace(conn.id, std::move(c));
    {
      std::lock_guard<std::mutex> lock(countMu);
      ++openConnections;
    }
    // The first request's headers are due within the header time-out of the
    // acceptance.
    enter(conn, Connection::State::kIdle,
          options.headerReadTimeout.count() > 0 ? after(conn.accepted, options.headerReadTimeout)
                                                : after(conn.accepted, options.idleTimeout));
    watch(conn, EPOLLIN);
  }
}

// Closes the connection (of peer, when given) that has waited longest for
// its next request, else the one that has been reading its request longest;
// false when every such connection is busy with a handler or an answer.
bool HttpServer::Impl::evictOne(const std::string* peer) {
  Connection* best = nullptr;
  auto rank = [](const Connection& c) {
    if (c.state == Connection::State::kIdle || c.state == Connection::State::kDrain) return 0;
    if (c.state == Connection::State::kHead || c.state == Connection::State::kBody) return 1;
    return 2;
  };
  for (auto& [id, c] : connections) {
    if (peer != nullptr && (c->overPeerLimit || c->peer != *peer)) continue;
    int r = rank(*c);
    if (r == 2) continue;
    if (best == nullptr || r < rank(*best) || (r == rank(*best) && c->since < best->since)) best = c.get();
  }
  if (best == nullptr) return false;
  close(*best);
  return true;
}

void HttpServer::Impl::enter(Connection& c, Connection::State state, std::optional<SteadyTime> deadline) {
  if (state != Connection::State::kHead) releaseHead(c);
  c.state = state;
  c.since = SteadyClock::now();
  if (c.deadline) timers.erase({*c.deadline, c.id});
  c.deadline = deadline;
  if (deadline) timers.insert({*deadline, c.id});
}

void HttpServer::Impl::watch(Connection& c, uint32_t events) {
  if (c.watched && c.events == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  if (events == 0) {
    // Out of the set: a hung-up socket would otherwise be reported again and
    // again while its handler runs.
    if (c.watched) ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, &ev);
    c.watched = false;
  } else {
    ::epoll_ctl(epollFd, c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
    c.watched = true;
  }
  c.events = events;
}

void HttpServer::Impl::close(Connection& c) {
  releaseHead(c);
  if (c.deadline) timers.erase({*c.deadline, c.id});
  c.wake = {};  // before the connection goes: its callback names it
  c.context.Cancel();
  if (c.watched) ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
  ::close(c.fd);
  if (auto it = perPeer.find(c.peer); !c.overPeerLimit && it != perPeer.end() && --it->second == 0) {
    perPeer.erase(it);
  }
  const uint64_t id = c.id;
  connections.erase(id);  // c is gone from here on
  std::lock_guard<std::mutex> lock(countMu);
  if (--openConnections == 0) countCv.notify_all();
}

void HttpServer::Impl::onEvent(Connection& c, uint32_t events) {
  switch (c.state) {
    case Connection::State::kIdle:
    case Connection::State::kHead:
    case Connection::State::kBody:
    case Connection::State::kDrain:
      onRead(c);
      return;
    case Connection::State::kWrite:
      if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
        close(c);
        return;
      }
      flush(c);
      return;
    case Connection::State::kHandler:
      // The client went away: the handler learns it from its Context; the
      // answer, when it comes, is still tried.
      c.gone = true;
      c.context.Cancel();
      watch(c, 0);
      return;
    case Connection::State::kDeferred:
      close(c);  // nobody is listening any more
      return;
  }
}

void HttpServer::Impl::onRead(Connection& c) {
  ssize_t n = ::recv(c.fd, readBuffer.data(), readBuffer.size(), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    close(c);
    return;
  }
  if (c.state == Connection::State::kDrain) {
    c.dropped += static_cast<size_t>(n);
    if (c.dropped >= kMaxLingerBytes) close(c);
    return;
  }
  c.in.append(readBuffer.data(), static_cast<size_t>(n));
  advance(c);
}

void HttpServer::Impl::advance(Connection& c) {
  for (;;) {
    switch (c.state) {
      case Connection::State::kIdle: {
        if (c.in.empty()) return;
        // The first byte starts the request and its deadlines.
        SteadyTime start = SteadyClock::now();
        c.requestStart = start;
        c.head = {};
        enter(c, Connection::State::kHead,
              earlier(c.first ? after(c.accepted, options.headerReadTimeout) : after(start, options.headerReadTimeout),
                      after(start, options.readTimeout)));
        continue;
      }
      case Connection::State::kHead: {
        using Scan = http_wire::HeadScanner::Status;
        const Scan scanned = c.head.Scan(c.in);
        if (scanned == Scan::kTooManyEmptyLines) {
          refuse(c, 400, "too many empty lines before the request line");
          return;
        }
        if (scanned == Scan::kMore) {
          if (c.in.size() > options.maxHeaderBytes) {
            refuse(c, 400, "request header too large");
          } else {
            holdHead(c);  // may close c
          }
          return;
        }
        if (c.head.End() > options.maxHeaderBytes) {
          refuse(c, 400, "request header too large");
          return;
        }
        http_wire::RequestHead head;
        std::optional<std::string_view> bad = http_wire::ParseHead(
            std::string_view(c.in).substr(c.head.Begin(), c.head.End() - c.head.Begin()), options.requireHost, head);
        c.in.erase(0, c.head.End());
        if (bad) {
          refuse(c, 400, *bad);
          return;
        }
        if (!startRequest(c, std::move(head))) return;
        if (c.state != Connection::State::kBody) {
          runHandler(c);
          return;
        }
        continue;
      }
      case Connection::State::kBody: {
        int status = feedBody(c);
        if (status == 0) return;
        if (status == 413 && c.truncate) {
          c.request.bodyTruncated = true;
          c.closeAfter = true;  // the rest stays unread
        } else if (status == 413) {
          refuse(c, 413, "request body too large");
          return;
        } else if (status != 200) {
          refuse(c, 400, "invalid chunked body");
          return;
        }
        runHandler(c);
        return;
      }
      default:
        return;  // nothing is read while a request is served
    }
  }
}

// Counts what c's unfinished head holds against the heads' budget; beyond
// it closes the connection holding the most (of equals the one reading its
// head longest), until the heads fit again; that may be c itself.
void HttpServer::Impl::holdHead(Connection& c) {
  pendingHeadBytes = pendingHeadBytes - c.headHeld + c.in.size();
  c.headHeld = c.in.size();
  while (pendingHeadBytes > headBudget) {
    Connection* most = nullptr;
    for (auto& [id, other] : connections) {
      if (other->headHeld == 0) continue;
      if (most == nullptr || other->headHeld > most->headHeld ||
          (other->headHeld == most->headHeld && other->since < most->since)) {
        most = other.get();
      }
    }
    if (most == nullptr) break;
    close(*most);
  }
}

void HttpServer::Impl::releaseHead(Connection& c) {
  pendingHeadBytes -= c.headHeld;
  c.headHeld = 0;
}

// Builds the request from its head and decides how its body is read; false
// when it was refused (the answer is on its way).
bool HttpServer::Impl::startRequest(Connection& c, http_wire::RequestHead head) {
  HttpRequest& request = c.request;
  request = HttpRequest{};
  request.method = std::move(head.method);
  request.headers = std::move(head.headers);
  request.remoteAddress = c.peer;
  request.remotePort = c.peerPort;
  c.headRequest = request.method == "HEAD";
  c.http10 = head.http10;
  c.closeAfter = head.http10 ? !http_wire::HasToken(request.headers, "Connection", "keep-alive")
                             : http_wire::HasToken(request.headers, "Connection", "close");
  c.body = http_wire::BodyKind::kNone;

  std::string_view target = head.target;
  size_t question = target.find('?');
  std::string_view rawPath = target.substr(0, question);
  if (question != std::string_view::npos) request.rawQuery = std::string(target.substr(question + 1));
  if (rawPath.empty() || (rawPath.front() != '/' && rawPath != "*")) {
    refuse(c, 400, "invalid request target");
    return false;
  }
  Result<std::string> path = PathUnescape(rawPath);
  if (!path) {
    refuse(c, 400, "invalid request path");
    return false;
  }
  request.path = std::move(*path);
  request.target = std::string(target);
  request.query = http_wire::ParseQuery(request.rawQuery);

  if (c.overPeerLimit) {
    HttpResponse answer;
    try {
      answer = options.peerLimitAnswer(request);
    } catch (...) {
      answer = HttpResponse::PlainError(503, "too many connections");
    }
    if (auto bad = http_wire::InvalidResponse(answer)) answer = std::move(*bad);
    c.closeAfter = true;
    respond(c, answer);
    return false;
  }
  // The owner's checks come before anything of the body is read, so a
  // refused caller cannot hold the connection by sending one slowly.
  if (admission) {
    std::optional<HttpResponse> refused;
    try {
      refused = admission(request);
    } catch (...) {
      refused = HttpResponse::PlainError(500, "internal server error");
    }
    if (refused) {
      if (auto bad = http_wire::InvalidResponse(*refused)) refused = std::move(*bad);
      c.closeAfter = true;
      respond(c, *refused);
      return false;
    }
  }

  // The body is read here so that its limit holds exactly and nothing of it
  // is decoded behind the handler's back.
  c.truncate = options.oversizedBody == HttpServerOptions::OversizedBody::kTruncate;
  c.expectContinue = EqualFoldASCII(TrimHeaderBlanks(request.headers.Value("Expect")), "100-continue");
  const http_wire::BodyFraming framing =
      http_wire::FrameBody(request.headers, c.http10, options.maxRequestBodyBytes, c.truncate);
  if (framing.refusal != 0) {
    refuse(c, framing.refusal, framing.refusalText);
    return false;
  }
  if (framing.truncated) {
    request.bodyTruncated = true;
    c.closeAfter = true;  // the rest stays unread
  }
  c.body = framing.kind;
  c.bodyLeft = framing.length;
  c.chunked = {};
  if (c.body == http_wire::BodyKind::kNone) return true;

  SteadyTime now = SteadyClock::now();
  enter(c, Connection::State::kBody,
        earlier(after(now, options.bodyReadTimeout), after(c.requestStart, options.readTimeout)));
  if (c.expectContinue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    // A fresh socket has room for these few bytes; a client that does not
    // read them is dropped by the body's deadline.
    [[maybe_unused]] ssize_t w = ::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  return true;
}

// Takes what has arrived of the body: 0 while more is due, 200 when it is
// complete, else the status to answer (413 over the limit, 400 malformed).
int HttpServer::Impl::feedBody(Connection& c) {
  std::string& body = c.request.body;
  if (c.body == http_wire::BodyKind::kLength) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(c.bodyLeft, c.in.size()));
    body.append(c.in, 0, take);
    c.in.erase(0, take);
    c.bodyLeft -= take;
    return c.bodyLeft == 0 ? 200 : 0;
  }
  return c.chunked.Feed(c.in, body, options.maxRequestBodyBytes);
}

void HttpServer::Impl::runHandler(Connection& c) {
  if (stopSeen || c.served + 1 >= kMaxRequestsPerConnection) c.closeAfter = true;
  c.gone = false;
  c.context = Context::WithCancel(serverContext);
  c.request.context = c.context;
  enter(c, Connection::State::kHandler, std::nullopt);
  watch(c, EPOLLRDHUP);
  post(Job{c.id, std::make_shared<HttpRequest>(std::move(c.request)), nullptr});
  c.request = HttpRequest{};
}

void HttpServer::Impl::refuse(Connection& c, int status, std::string_view text) {
  c.closeAfter = true;  // what is left of the request is still on the wire
  respond(c, HttpResponse::PlainError(status, text));
}

void HttpServer::Impl::respond(Connection& c, const HttpResponse& response) {
  if (stopSeen) c.closeAfter = true;
  for (std::string_view v : response.headers.Values("Connection")) {
    if (EqualFoldASCII(TrimHeaderBlanks(v), "close")) c.closeAfter = true;
  }
  c.out = http_wire::Serialise(response, c.headRequest, c.closeAfter, c.http10);
  c.outDone = 0;
  enter(c, Connection::State::kWrite, after(SteadyClock::now(), options.writeTimeout));
  flush(c);
}

void HttpServer::Impl::flush(Connection& c) {
  while (c.outDone < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.outDone, c.out.size() - c.outDone, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch(c, EPOLLOUT);
      return;
    }
    if (n < 0) {
      close(c);
      return;
    }
    c.outDone += static_cast<size_t>(n);
  }
  answerDone(c);
}

void HttpServer::Impl::answerDone(Connection& c) {
  c.context.Cancel();  // frees what waits on it; the request is over
  c.context = Context::Background();
  c.request = HttpRequest{};
  std::string().swap(c.out);
  c.outDone = 0;
  ++c.served;
  if (c.closeAfter || c.gone || stopSeen) {
    if (stopSeen || c.gone) {
      close(c);
    } else {
      beginDrain(c);
    }
    return;
  }
  c.first = false;
  if (c.in.empty()) std::string().swap(c.in);  // an idle connection keeps no buffer
  enter(c, Connection::State::kIdle, after(SteadyClock::now(), options.idleTimeout));
  watch(c, EPOLLIN);
  advance(c);  // a pipelined request may be waiting already
}

// Closing a socket that still holds unread request bytes resets the
// connection, and the client may lose the answer just written (a 413, say).
// So the sending side is closed first and what still arrives is dropped for
// a short while.
void HttpServer::Impl::beginDrain(Connection& c) {
  ::shutdown(c.fd, SHUT_WR);
  std::string().swap(c.in);
  c.dropped = 0;
  enter(c, Connection::State::kDrain, SteadyClock::now() + kLinger);
  watch(c, EPOLLIN);
}

void HttpServer::Impl::onInbox() {
  std::vector<Answer> got;
  std::vector<uint64_t> woken;
  {
    std::lock_guard<std::mutex> lock(inboxMu);
    got.swap(answers);
    woken.swap(wakes);
  }
  if (cut.load()) return;  // answers made after the grace are not sent
  for (Answer& a : got) {
    auto it = connections.find(a.id);
    if (it == connections.end()) continue;  // closed meanwhile
    Connection& c = *it->second;
    if (c.state != Connection::State::kHandler) continue;
    if (a.response.deferred) {
      if (c.gone) {
        close(c);
        continue;
      }
      c.deferred = std::move(a.response.deferred);
      auto within = std::chrono::ceil<std::chrono::milliseconds>(std::max(c.deferred->within, std::chrono::nanoseconds(0)));
      enter(c, Connection::State::kDeferred, SteadyClock::now() + within);
      watch(c, EPOLLRDHUP);
      const uint64_t id = c.id;
      // Runs at once when wake has ended already; it only queues the id.
      c.wake = c.deferred->wake.OnDone([this, id] {
        {
          std::lock_guard<std::mutex> lock(inboxMu);
          wakes.push_back(id);
        }
        wake();
      });
      continue;
    }
    // A client that went away may only have shut its sending side: the
    // answer is still tried, and a dead socket fails the write.
    respond(c, a.response);
  }
  for (uint64_t id : woken) {
    auto it = connections.find(id);
    if (it == connections.end() || it->second->state != Connection::State::kDeferred) continue;
    onTimer(*it->second);
  }
}

void HttpServer::Impl::onTimer(Connection& c) {
  if (c.state != Connection::State::kDeferred) {
    // Silent for too long, too slow with a request or an answer, or done
    // draining.
    close(c);
    return;
  }
  c.wake = {};
  auto deferred = std::move(c.deferred);
  enter(c, Connection::State::kHandler, std::nullopt);
  watch(c, EPOLLRDHUP);
  post(Job{c.id, nullptr, deferred->then ? deferred->then : [] { return HttpResponse::PlainError(500, "internal server error"); }});
}

void HttpServer::Impl::onStop() {
  stopSeen = true;
  if (listenFd >= 0) {
    setListening(false);
    ::close(listenFd);
    listenFd = -1;
  }
  acceptPausedUntil.reset();
  std::vector<Connection*> idle;
  for (auto& [id, c] : connections) {
    if (c->state == Connection::State::kIdle || c->state == Connection::State::kDrain) idle.push_back(c.get());
  }
  for (Connection* c : idle) close(*c);
}

// ---- lifecycle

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

void HttpServer::SetAdmission(HttpAdmission admission) { impl_->admission = std::move(admission); }

Status HttpServer::Bind() {
  std::lock_guard<std::mutex> lock(impl_->lifecycleMu);
  if (impl_->listenFd >= 0 || impl_->boundPort != 0) return Fail("HTTP server already bound");
  return impl_->bindLocked();
}

Status HttpServer::Impl::bindLocked() {
  if (started || stopped) return Fail("HTTP server already started");
  if (wakeFd < 0 || epollFd < 0) return Failf("HTTP server: {}", std::strerror(errno));
  const std::string& host = options.bindAddress;
  std::string where = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, options.port)
                                                          : fmt::format("{}:{}", host, options.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string port = std::to_string(options.port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    stopped = true;
    return Failf("listen on {}: {}", where, gai_strerror(rc));
  }
  int saved = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      saved = errno;
      continue;
    }
    // Only SO_REUSEADDR: SO_REUSEPORT would let a second server bind the
    // same port silently.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (a->ai_family == AF_INET6) {
      int no = 0;  // "::" takes IPv4 peers as well
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    }
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      listenFd = fd;
      break;
    }
    saved = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (listenFd < 0) {
    stopped = true;
    if (saved != 0) return Failf("listen on {}: {}", where, std::strerror(saved));
    return Failf("listen on {}: cannot bind", where);
  }
  sockaddr_storage addr{};
  socklen_t length = sizeof(addr);
  std::string ip;
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) addressOf(addr, length, ip, boundPort);
  return Ok();
}

Status HttpServer::Start() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.lifecycleMu);
  if (s.started) return Fail("HTTP server already started");
  if (s.listenFd < 0) TAVIK_RETURN_IF_ERROR(s.bindLocked());
  s.started = true;
  s.serverContext = Context::WithCancel(Context::Background());
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeEvent;
  ::epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.wakeFd, &ev);
  // Half the open-file limit at most, so that the rest of the program keeps
  // descriptors for its files and its own connections.
  s.connectionCap = std::max<size_t>(1, s.options.maxConnections);
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    s.connectionCap = std::min<size_t>(s.connectionCap, std::max<size_t>(8, limit.rlim_cur / 2));
  }
  s.headBudget = std::max(s.options.maxPendingHeadBytes, s.options.maxHeaderBytes);
  s.setListening(true);
  size_t count = std::max<size_t>(1, s.options.workers);
  for (size_t i = 0; i < count; ++i) s.workers.emplace_back([&s] { s.workerLoop(); });
  s.loop = std::jthread([&s] { s.runLoop(); });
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
    impl_->beginStop();
    return;
  }
  std::lock_guard<std::mutex> lock(impl_->lifecycleMu);
  impl_->stopLocked(grace);
}

void HttpServer::Impl::beginStop() {
  if (stopping.exchange(true)) return;
  wake();
}

void HttpServer::Impl::stopLocked(std::chrono::nanoseconds grace) {
  if (!started) {
    // Bound but never served: the port is given back.
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
    stopped = true;
    return;
  }
  if (stopped) return;
  stopped = true;
  beginStop();
  {
    std::unique_lock<std::mutex> lock(countMu);
    if (!countCv.wait_for(lock, grace, [&] { return openConnections == 0; })) {
      // Out of grace: the remaining connections are cut (nothing more goes
      // out on them) and the handlers told.
      lock.unlock();
      cut = true;
      wake();
      serverContext.Cancel();
    }
  }
  quit = true;
  wake();
  if (loop.joinable()) loop.join();
  if (listenFd >= 0) ::close(listenFd);  // the loop may have ended before it saw the stop
  listenFd = -1;
  // Running handlers finish (their connections are gone); those not begun
  // are dropped.
  {
    std::lock_guard<std::mutex> lock(jobsMu);
    jobsClosing = true;
    jobs.clear();
  }
  jobsCv.notify_all();
  workers.clear();  // joins
  serverContext.Cancel();
  for (auto& [id, c] : connections) {
    c->wake = {};
    c->context.Cancel();
    ::close(c->fd);
  }
  connections.clear();
}

}  // namespace base
