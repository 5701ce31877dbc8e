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
//   request made meanwhile.
//
// The process raises its open-file limit to the hard limit; the crowd needs
// about 1,200 descriptors on each side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <future>
#include <memory>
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
  int ready[2];
  if (::pipe(ready) != 0) return;
  pid_t child = ::fork();
  if (child == 0) crowd(server->Port(), static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), ready[1]);
  char one = 0;
  [[maybe_unused]] ssize_t r = ::read(ready[0], &one, 1);
  std::this_thread::sleep_for(1s);  // the server has accepted them, and the drips have begun
  const double crowded = residentBytes();
  const double descriptors = static_cast<double>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));

  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Clock::now();
    auto got = client.Do(base::Context::WithTimeout(base::Context::Background(), 60s), request);
    double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(took / 1000);
    if (!got || got->status != 200) {
      state.SkipWithError("GetState failed");
      break;
    }
    ms.push_back(took);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  server->Stop();
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
  state.counters["crowd_rss_MB"] = (crowded - before) / (1024 * 1024);
  state.counters["open_fds"] = descriptors;  // the crowd is held, not turned away
}
BENCHMARK(BM_UIBridgeUnderACrowd)
    ->ArgNames({"idle", "drip"})
    ->Args({1000, 100})
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The simulator end: nothing ever arrives, so no poll ends early.
class SilentSource final : public sim::Connector {
 public:
  base::Status Connect(const base::Context&) override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
  std::string Name() const override { return "silent"; }
  base::Result<flight::Telemetry> Read(const base::Context& ctx) override {
    ctx.Wait();
    return base::Fail(*ctx.Err());
  }
};

void BM_BridgeLongPolls(benchmark::State& state) {
  raiseOpenFileLimit();
  std::promise<std::string> listening;
  remotesim::ServerOptions options;
  options.detect = [](std::string_view) { return sim::Kind("xplane"); };
  options.sourceFactory = [](const sim::Kind&) { return std::make_unique<SilentSource>(); };
  options.listeningForTesting = [&listening](const std::string& a) { listening.set_value(a); };
  options.maxConnectionsPerPeer = 0;  // every poll comes from loopback
  options.timings.readTimeout = std::chrono::hours(1);  // no status change while the polls wait
  auto server = remotesim::NewServer(kKey, "v", "h", "auto", options);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&] { return server->Run(ctx, "127.0.0.1:0"); });
  const std::string address = listening.get_future().get();
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  const int polls = static_cast<int>(state.range(0));
  const std::string poll = "GET /v1/telemetry?after=999&wait_ms=2200 HTTP/1.1\r\nHost: " + address +
                           "\r\nAuthorization: Bearer " + std::string(kKey) + "\r\n\r\n";
  base::HttpClient client;
  base::HttpClientRequest status{.method = "GET", .url = "http://" + address + "/v1/status"};
  status.headers.Set("Authorization", "Bearer " + std::string(kKey));
  // Once connected, the status stays as it is.
  for (int i = 0; i < 500; ++i) {
    auto got = client.Do(base::Context::Background(), status);
    if (got && got->body.find("\"connected\":true") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }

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
  ctx.Cancel();
  (void)run.get();
  state.counters["longest_poll_ms"] = longest;
  state.counters["status_during_ms"] = statusMs;
  state.counters["answered"] = answered;
}
BENCHMARK(BM_BridgeLongPolls)->ArgName("polls")->Arg(500)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
