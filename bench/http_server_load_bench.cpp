// Both servers under a hostile crowd, run by hand:
//
// - the UI bridge (its real server options, handler and core) while another
//   process holds 1,000 idle and 100 slow-drip connections to it (half drip
//   a head, half a body without the session cookie; each reconnects when the
//   server drops it): the time of the page's own GetState on a fresh
//   connection (median and max over the iterations) and the server's
//   resident memory grown by the idle crowd;
// - the simulator bridge with 500 concurrent long polls that no sample ends:
//   the longest poll (each should return after its 2.2 s) and a status
//   request made meanwhile;
// - both servers while 16 or 64 connections send nothing but line feeds as
//   fast as they are taken (or, to compare, the same bytes as one header
//   value): the page's GetState and the tracker's /v1/status on fresh
//   connections (median and max);
// - both servers while 300 connections each hold a head that never ends
//   (1 MiB, or just under the server's head limit): the resident memory
//   they grow the server by, and how many the server still holds;
// - the processor time a plain server spends per request when 64 kept-alive
//   connections send one GET after another, and, when TAVIK_NGINX_PORT and
//   TAVIK_NGINX_PID name an nginx on loopback (its master process), the
//   same for nginx's workers in the same run.
//
// The process raises its open-file limit to the hard limit; the crowd needs
// about 1,200 descriptors on each side.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/heap.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "desktop/app_test_util.h"
#include "remotesim/server.h"
#include "ui_bridge.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Measured with the heap as the tracker sets it up.
[[maybe_unused]] const bool kHeapAsInTheTracker = (base::KeepFreedMemory(), true);

const std::string kToken(64, 'e');
constexpr std::string_view kKey = "LOADKEYLOADKEYLOADKEYLOADKEY2345";

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Resident memory of this process in bytes.
double residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A hostile peer in a child process: body(ready) writes one byte to ready
// once it is under way and never returns. The child is killed when this
// goes.
class HostilePeer {
 public:
  template <typename Body>
  explicit HostilePeer(Body body) {
    if (::pipe(ready_) != 0) return;
    child_ = ::fork();
    if (child_ == 0) body(ready_[1]);
    char one = 0;
    [[maybe_unused]] ssize_t r = ::read(ready_[0], &one, 1);
  }
  ~HostilePeer() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    ::close(ready_[0]);
    ::close(ready_[1]);
  }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

 private:
  int ready_[2] = {-1, -1};
  pid_t child_ = -1;
};

// The crowd, in a child process: idle connections that never send, and
// drips that send one byte every half second; every connection the server
// drops is opened again. Writes one byte to ready once the idle ones are
// open, then runs until killed.
[[noreturn]] void crowd(int port, int idleCount, int dripCount, int ready) {
  struct Member {
    int fd = -1;
    bool drip = false;
    bool body = false;
  };
  std::vector<Member> members;
  for (int i = 0; i < idleCount; ++i) members.push_back({connectTo(port), false, false});
  char one = 1;
  [[maybe_unused]] ssize_t w = ::write(ready, &one, 1);
  for (int i = 0; i < dripCount; ++i) members.push_back({-1, true, i % 2 == 1});
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto open = [&](Member& m) {
    m.fd = connectTo(port);
    if (m.fd < 0 || !m.drip) return;
    // A head that never ends, or a body the bridge refuses from its head.
    sendAll(m.fd, m.body ? "POST /__nvacars/GetState HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                               "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{"
                         : "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Drip: ");
  };
  std::vector<pollfd> fds(members.size());
  for (;;) {
    for (size_t i = 0; i < members.size(); ++i) fds[i] = pollfd{members[i].fd, POLLIN, 0};
    ::poll(fds.data(), fds.size(), 0);
    char sink[4096];
    for (size_t i = 0; i < members.size(); ++i) {
      Member& m = members[i];
      bool dropped = m.fd < 0;
      if (!dropped && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        dropped = ::recv(m.fd, sink, sizeof(sink), MSG_DONTWAIT) <= 0;
      }
      if (dropped) {
        if (m.fd >= 0) ::close(m.fd);
        open(m);
      } else if (m.drip) {
        sendAll(m.fd, "a");
      }
    }
    ::usleep(500 * 1000);
  }
}

// Times request over the iterations, as manual time, and gives the median
// and the longest; false when one failed.
bool timeRequests(benchmark::State& state, base::HttpClient& client, const base::HttpClientRequest& request) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Clock::now();
    auto got = client.Do(base::Context::WithTimeout(base::Context::Background(), 60s), request);
    double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(took / 1000);
    if (!got || got->status != 200) {
      state.SkipWithError("the request failed");
      return false;
    }
    ms.push_back(took);
  }
  if (ms.empty()) return false;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
  return true;
}

void BM_UIBridgeUnderACrowd(benchmark::State& state) {
  raiseOpenFileLimit();
  desktop::testing::World world;
  std::shared_ptr<desktop::App> core = world.NewApp();
  auto started = bench::StartUIBridge(core, kToken);
  if (!started) {
    state.SkipWithError("no bridge");
    return;
  }
  std::unique_ptr<base::HttpServer> server = std::move(*started);
  const std::string origin = "http://" + server->Address();
  base::HttpClient client;
  // Connection: close makes every call open a fresh connection, which must
  // be accepted beside the crowd.
  const base::HttpHeaders headers{{"Cookie", "nvacars_session=" + kToken},
                                  {"Origin", origin},
                                  {"Content-Type", "application/json"},
                                  {"Connection", "close"}};
  const base::HttpClientRequest request{.method = "POST", .url = origin + "/__nvacars/GetState",
                                         .headers = headers, .body = "{\"args\":[]}"};
  (void)client.Do(base::Context::Background(), request);  // warm the core and the heap

  const double before = residentBytes();
  auto peer = std::make_unique<HostilePeer>([&](int ready) {
    crowd(server->Port(), static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), ready);
  });
  std::this_thread::sleep_for(1s);  // the server has accepted them, and the drips have begun
  const double crowded = residentBytes();
  const double descriptors = static_cast<double>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));

  const bool timed = timeRequests(state, client, request);
  peer.reset();
  server->Stop();
  if (!timed) return;
  state.counters["crowd_rss_MB"] = (crowded - before) / (1024 * 1024);
  state.counters["open_fds"] = descriptors;  // the crowd is held, not turned away
}
BENCHMARK(BM_UIBridgeUnderACrowd)
    ->ArgNames({"idle", "drip"})
    ->Args({1000, 100})
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The simulator end: one sample, which makes the bridge say connected, then
// nothing more, so no poll ends early.
class SilentSource final : public sim::Connector {
 public:
  base::Status Connect(const base::Context&) override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
  std::string Name() const override { return "silent"; }
  base::Result<flight::Telemetry> Read(const base::Context& ctx) override {
    if (!sent_) {
      sent_ = true;
      flight::Telemetry first;
      first.Simulator = "xplane";
      first.Latitude = 50.03;
      first.Longitude = 8.57;
      return first;
    }
    ctx.Wait();
    return base::Fail(*ctx.Err());
  }

 private:
  bool sent_ = false;
};

// The simulator bridge on a loopback port, over a source that never sends,
// connected (its status stays as it is); stops when it goes.
class RunningBridge {
 public:
  RunningBridge() {
    std::promise<std::string> listening;
    remotesim::ServerOptions options;
    options.detect = [](std::string_view) { return sim::Kind("xplane"); };
    options.sourceFactory = [](const sim::Kind&) { return std::make_unique<SilentSource>(); };
    options.listeningForTesting = [&listening](const std::string& a) { listening.set_value(a); };
    options.maxConnectionsPerPeer = 0;  // every client comes from loopback
    options.timings.readTimeout = std::chrono::hours(1);  // no status change while the polls wait
    server_ = remotesim::NewServer(kKey, "v", "h", "auto", options);
    run_ = std::async(std::launch::async, [this] { return server_->Run(ctx_, "127.0.0.1:0"); });
    address = listening.get_future().get();
    port = std::stoi(address.substr(address.rfind(':') + 1));
    status.url = "http://" + address + "/v1/status";
    status.headers.Set("Authorization", "Bearer " + std::string(kKey));
    base::HttpClient client;
    for (int i = 0; i < 500; ++i) {
      auto got = client.Do(base::Context::Background(), status);
      if (got && got->body.find("\"connected\":true") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~RunningBridge() {
    ctx_.Cancel();
    (void)run_.get();
  }

  std::string address;
  int port = 0;
  base::HttpClientRequest status{.method = "GET"};  // the tracker's status request

 private:
  base::Context ctx_ = base::Context::WithCancel(base::Context::Background());
  std::unique_ptr<remotesim::Server> server_;
  std::future<base::Status> run_;
};

void BM_BridgeLongPolls(benchmark::State& state) {
  raiseOpenFileLimit();
  RunningBridge bridge;
  const std::string& address = bridge.address;
  const int port = bridge.port;
  const int polls = static_cast<int>(state.range(0));
  const std::string poll = "GET /v1/telemetry?after=999&wait_ms=2200 HTTP/1.1\r\nHost: " + address +
                           "\r\nAuthorization: Bearer " + std::string(kKey) + "\r\n\r\n";
  base::HttpClient client;
  const base::HttpClientRequest& status = bridge.status;

  double longest = 0;
  double statusMs = 0;
  int answered = 0;
  for (auto _ : state) {
    std::vector<int> fds;
    std::vector<Clock::time_point> sent;
    std::vector<double> took(static_cast<size_t>(polls), -1);
    for (int i = 0; i < polls; ++i) {
      fds.push_back(connectTo(port));
      sent.push_back(Clock::now());
      sendAll(fds.back(), poll);
    }
    std::this_thread::sleep_for(200ms);
    auto start = Clock::now();
    auto got = client.Do(base::Context::WithTimeout(base::Context::Background(), 60s), status);
    statusMs = std::max(statusMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!got || got->status != 200) state.SkipWithError("status failed");
    // Each poll is answered when the first bytes of its answer arrive.
    int left = polls;
    auto until = Clock::now() + 10s;
    while (left > 0 && Clock::now() < until) {
      std::vector<pollfd> p;
      std::vector<int> index;
      for (int i = 0; i < polls; ++i) {
        if (took[static_cast<size_t>(i)] < 0) {
          p.push_back(pollfd{fds[static_cast<size_t>(i)], POLLIN, 0});
          index.push_back(i);
        }
      }
      if (::poll(p.data(), p.size(), 100) <= 0) continue;
      for (size_t k = 0; k < p.size(); ++k) {
        if ((p[k].revents & POLLIN) == 0) continue;
        const size_t i = static_cast<size_t>(index[k]);
        took[i] = std::chrono::duration<double, std::milli>(Clock::now() - sent[i]).count();
        --left;
      }
    }
    for (double t : took) {
      if (t >= 0) ++answered;
      longest = std::max(longest, t < 0 ? 1e9 : t);
    }
    for (int fd : fds) ::close(fd);
  }
  state.counters["longest_poll_ms"] = longest;
  state.counters["status_during_ms"] = statusMs;
  state.counters["answered"] = answered;
}
BENCHMARK(BM_BridgeLongPolls)->ArgName("polls")->Arg(500)->Iterations(3)->Unit(benchmark::kMillisecond);


// ---- hostile heads

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The flood, in a child process: count connections that send line feeds
// (or, to compare, the same bytes as one header value) as fast as the
// server takes them; one the server closes is opened again. Writes one byte
// to ready once they are open, then runs until killed.
[[noreturn]] void lineFeedFlood(int port, int count, bool asValue, int ready) {
  const std::string feeds(64 * 1024, asValue ? 'a' : '\n');
  std::vector<int> fds(static_cast<size_t>(count), -1);
  auto open = [&](int& fd) {
    fd = connectTo(port);
    if (fd < 0) return;
    if (asValue) sendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: ");
    setNonBlocking(fd);
  };
  for (int& fd : fds) open(fd);
  char one = 1;
  [[maybe_unused]] ssize_t w = ::write(ready, &one, 1);
  std::vector<pollfd> p(fds.size());
  char sink[4096];
  for (;;) {
    for (size_t i = 0; i < fds.size(); ++i) p[i] = pollfd{fds[i], POLLIN | POLLOUT, 0};
    ::poll(p.data(), p.size(), 100);
    for (size_t i = 0; i < fds.size(); ++i) {
      int& fd = fds[i];
      if (fd < 0) {
        open(fd);
        continue;
      }
      bool dropped = (p[i].revents & (POLLHUP | POLLERR)) != 0;
      if (!dropped && (p[i].revents & POLLIN) != 0) {
        ssize_t n = ::recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
        dropped = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      }
      if (!dropped && (p[i].revents & POLLOUT) != 0) {
        ssize_t n = ::send(fd, feeds.data(), feeds.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        dropped = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
      }
      if (dropped) {
        ::close(fd);
        open(fd);
      }
    }
  }
}

// Runs the flood against port while the iterations time request (each on a
// fresh connection).
void timeUnderAFlood(benchmark::State& state, int port, const base::HttpClientRequest& request) {
  base::HttpClient client;
  HostilePeer flood([&](int ready) { lineFeedFlood(port, static_cast<int>(state.range(0)), state.range(1) != 0, ready); });
  std::this_thread::sleep_for(1s);  // the flood is under way
  timeRequests(state, client, request);
}

base::HttpClientRequest getStateRequest(const base::HttpServer& server) {
  const std::string origin = "http://" + server.Address();
  return {.method = "POST",
          .url = origin + "/__nvacars/GetState",
          .headers = {{"Cookie", "nvacars_session=" + kToken},
                      {"Origin", origin},
                      {"Content-Type", "application/json"},
                      {"Connection", "close"}},
          .body = "{\"args\":[]}"};
}

// Runs measure(server) on the UI bridge as the tracker serves it.
template <typename Measure>
void onTheUIBridge(benchmark::State& state, Measure measure) {
  raiseOpenFileLimit();
  desktop::testing::World world;
  auto started = bench::StartUIBridge(world.NewApp(), kToken);
  if (!started) {
    state.SkipWithError("no bridge");
    return;
  }
  std::unique_ptr<base::HttpServer> server = std::move(*started);
  measure(*server);
  server->Stop();
}

// 16 and 64 flooding connections, with line feeds and with a header value.
void floodRuns(benchmark::internal::Benchmark* b) {
  b->ArgNames({"flooding", "as_value"})
      ->Args({16, 0})
      ->Args({64, 0})
      ->Args({16, 1})
      ->Args({64, 1})
      ->Iterations(20)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

void BM_UIBridgeUnderALineFeedFlood(benchmark::State& state) {
  onTheUIBridge(state, [&](base::HttpServer& server) {
    timeUnderAFlood(state, server.Port(), getStateRequest(server));
  });
}
BENCHMARK(BM_UIBridgeUnderALineFeedFlood)->Apply(floodRuns);

void BM_BridgeStatusUnderALineFeedFlood(benchmark::State& state) {
  raiseOpenFileLimit();
  RunningBridge bridge;
  base::HttpClientRequest status = bridge.status;
  status.headers.Set("Connection", "close");
  timeUnderAFlood(state, bridge.port, status);
}
BENCHMARK(BM_BridgeStatusUnderALineFeedFlood)->Apply(floodRuns);

// In a child process: count connections that each send bytes of a head
// that never ends, then hold it. Writes one byte to ready once all is sent
// (or refused), then waits until killed.
[[noreturn]] void holdHeads(int port, int count, size_t bytes, int ready) {
  std::vector<int> fds;
  std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  while (head.size() + 102 < bytes) head += "X-Fill: " + std::string(90, 'f') + "\r\n";
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(port);
    if (fd < 0) continue;
    timeval limit{.tv_sec = 5, .tv_usec = 0};  // a server that stops reading ends the send
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    std::string_view rest = head;
    while (!rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    fds.push_back(fd);
  }
  char one = 1;
  [[maybe_unused]] ssize_t w = ::write(ready, &one, 1);
  for (;;) ::pause();
}

size_t openDescriptors() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// The resident memory that count held heads of bytes each grow the server
// by, and the connections it still holds after a while.
void measureHeldHeads(benchmark::State& state, int port) {
  const int count = static_cast<int>(state.range(0));
  const size_t bytes = static_cast<size_t>(state.range(1)) << 10;
  for (auto _ : state) {
    const double before = residentBytes();
    const size_t fdsBefore = openDescriptors();
    {
      HostilePeer holders([&](int ready) { holdHeads(port, count, bytes, ready); });
      std::this_thread::sleep_for(2s);  // the last bytes are read, refused ones drained
      state.counters["rss_grown_MB"] = (residentBytes() - before) / (1024 * 1024);
      // Less the pipe's two ends.
      state.counters["heads_held"] = static_cast<double>(openDescriptors()) - static_cast<double>(fdsBefore) - 2;
    }
    std::this_thread::sleep_for(1s);  // the server sees them go
  }
}

void BM_UIBridgeHoldingUnfinishedHeads(benchmark::State& state) {
  onTheUIBridge(state, [&](base::HttpServer& server) { measureHeldHeads(state, server.Port()); });
}
BENCHMARK(BM_UIBridgeHoldingUnfinishedHeads)
    ->ArgNames({"heads", "KiB"})
    ->Args({300, 1024})
    ->Args({300, 63})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_BridgeHoldingUnfinishedHeads(benchmark::State& state) {
  raiseOpenFileLimit();
  RunningBridge bridge;
  measureHeldHeads(state, bridge.port);
}
BENCHMARK(BM_BridgeHoldingUnfinishedHeads)
    ->ArgNames({"heads", "KiB"})
    ->Args({300, 1024})
    ->Args({300, 15})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- processor time per request

// In a child process: count kept-alive connections, each sending one GET
// after the other for span; writes the number of whole answers to done.
[[noreturn]] void keepAliveLoad(int port, int count, std::chrono::seconds span, int done) {
  struct Peer {
    int fd = -1;
    std::string in;
  };
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<Peer> peers(static_cast<size_t>(count));
  for (Peer& p : peers) {
    p.fd = connectTo(port);
    sendAll(p.fd, request);
  }
  long answers = 0;
  std::vector<pollfd> fds(peers.size());
  char buffer[65536];
  const auto until = Clock::now() + span;
  while (Clock::now() < until) {
    for (size_t i = 0; i < peers.size(); ++i) fds[i] = pollfd{peers[i].fd, POLLIN, 0};
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < peers.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      Peer& p = peers[i];
      ssize_t n = ::recv(p.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n == 0) {
        // Both servers end a connection after its thousandth request.
        ::close(p.fd);
        p = Peer{connectTo(port), ""};
        sendAll(p.fd, request);
        continue;
      }
      if (n < 0) continue;
      p.in.append(buffer, static_cast<size_t>(n));
      // Whole answers: the head, then Content-Length bytes.
      for (;;) {
        size_t end = p.in.find("\r\n\r\n");
        if (end == std::string::npos) break;
        size_t length = 0;
        size_t at = p.in.find("Content-Length: ");
        if (at != std::string::npos && at < end) {
          std::from_chars(p.in.data() + at + 16, p.in.data() + end, length);
        }
        if (p.in.size() < end + 4 + length) break;
        p.in.erase(0, end + 4 + length);
        ++answers;
        sendAll(p.fd, request);
      }
    }
  }
  [[maybe_unused]] ssize_t w = ::write(done, &answers, sizeof(answers));
  ::_exit(0);
}

// User and system time of a process, in seconds.
double processSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The processes whose parent is pid, and pid itself.
std::vector<pid_t> familyOf(pid_t pid) {
  std::vector<pid_t> out{pid};
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    pid_t child = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), child).ec != std::errc()) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state, parent;
    if (fields >> state >> parent && parent == std::to_string(pid)) out.push_back(child);
  }
  return out;
}

double selfSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the load against port; the server's processor time comes from
// seconds() before and after.
template <typename Seconds>
void measureKeepAlive(benchmark::State& state, int port, Seconds seconds) {
  for (auto _ : state) {
    int done[2];
    if (::pipe(done) != 0) return;
    const double before = seconds();
    pid_t child = ::fork();
    if (child == 0) keepAliveLoad(port, static_cast<int>(state.range(0)), 5s, done[1]);
    long answers = 0;
    [[maybe_unused]] ssize_t r = ::read(done[0], &answers, sizeof(answers));
    const double spent = seconds() - before;
    ::waitpid(child, nullptr, 0);
    ::close(done[0]);
    ::close(done[1]);
    state.counters["requests"] = static_cast<double>(answers);
    state.counters["server_us_per_request"] = answers > 0 ? spent * 1e6 / static_cast<double>(answers) : 0;
  }
}

void BM_KeepAliveProcessorTime(benchmark::State& state) {
  base::HttpServer server;
  server.Handle("GET", "/", [](const base::HttpRequest&) {
    base::HttpResponse r;
    r.contentType = "text/plain";
    r.body = "ok\n";
    return r;
  });
  if (!server.Start()) {
    state.SkipWithError("no server");
    return;
  }
  measureKeepAlive(state, server.Port(), selfSeconds);
  server.Stop();
}
BENCHMARK(BM_KeepAliveProcessorTime)->ArgName("connections")->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same load against an nginx of the caller's (worker processes are
// counted with their master).
void BM_KeepAliveProcessorTimeNginx(benchmark::State& state) {
  const char* port = std::getenv("TAVIK_NGINX_PORT");
  const char* master = std::getenv("TAVIK_NGINX_PID");
  if (port == nullptr || master == nullptr) {
    state.SkipWithError("TAVIK_NGINX_PORT and TAVIK_NGINX_PID name no nginx");
    return;
  }
  const std::vector<pid_t> family = familyOf(static_cast<pid_t>(std::atoi(master)));
  measureKeepAlive(state, std::atoi(port), [&family] {
    double total = 0;
    for (pid_t pid : family) total += processSeconds(pid);
    return total;
  });
}
BENCHMARK(BM_KeepAliveProcessorTimeNginx)->ArgName("connections")->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
