/*
 * Serves a recorded flight over UDP from one background thread and keeps all changing state in
 * State under a single mutex. Start checks the options, binds the socket and fills State before
 * the thread exists. The thread's run loop feeds datagrams to handleLocked, which edits the
 * subscription table. With real-time pacing the same loop advances the timeline and sends what is
 * due; with manual pacing it only receives, and Step sends from the caller's thread. Both paths
 * build datagrams with repliesLocked under the lock and send them after releasing it.
 */
#include "xplane-replay/replay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.h"

namespace xplanereplay {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kRequestSize = 413;  // "RREF", NUL, rate, index, 400-byte path
// 5 bytes of tag and NUL, 4 of rate and 4 of index put the path at 13; its 400 bytes end at 413.
constexpr size_t kPathOffset = 13;
constexpr std::string_view kPauseToggle = "sim/operation/pause_toggle";
// X-Plane splits long replies; a client reads up to 2048 bytes.
constexpr size_t kMaxPairsPerReply = 128;
// Garbage requests must not make the fake grow without end.
constexpr size_t kMaxSubscriptions = 10000;
// Higher rates are lowered to this, so the shortest reply period is 1 ms.
constexpr int32_t kMaxRate = 1000;
// Used twice: as the delay before the first reply at a new rate, and as the quiet time Step waits
// for after a request.
constexpr auto kFrame = std::chrono::milliseconds(20);

constexpr double kMetresPerFoot = 1 / 3.280839895;
constexpr double kMetresPerSecondPerKnot = 1 / 1.943844492;
constexpr double kMetresPerSecondPerFPM = 1 / 196.8503937;
constexpr double kKilogramsPerPound = 1 / 2.204622622;

// An IPv4 address and port in host byte order.
using Peer = std::pair<uint32_t, uint16_t>;

// Reads little-endian on any host. The bytes go through unsigned char so that values above 127 are
// not sign-extended, and are widened before the shift so that the top byte does not overflow int.
// Bytes 14 00 00 00 (hex) give 20.
int32_t readInt32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                              static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
}

void appendUint32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string peerText(const Peer& p) {
  return fmt::format("{}.{}.{}.{}:{}", p.first >> 24, (p.first >> 16) & 0xff, (p.first >> 8) & 0xff,
                     p.first & 0xff, p.second);
}

float flag(bool on) { return on ? 1.0f : 0.0f; }

}  // namespace

// Paths are compared as whole strings, so an element suffix such as "[0]" must be present.
// Telemetry in feet, knots, feet per minute and pounds is converted here: 1000 ft becomes about
// 304.8 and 100 knots about 51.4.
float DatarefValue(const flight::Telemetry& s, std::string_view path, bool paused) {
  if (path == "sim/flightmodel/position/latitude") return static_cast<float>(s.Latitude);
  if (path == "sim/flightmodel/position/longitude") return static_cast<float>(s.Longitude);
  if (path == "sim/flightmodel/position/elevation") return static_cast<float>(s.AltitudeFeet * kMetresPerFoot);
  if (path == "sim/flightmodel/position/y_agl") return static_cast<float>(s.AGLFeet * kMetresPerFoot);
  if (path == "sim/flightmodel/position/indicated_airspeed") return static_cast<float>(s.IndicatedAirspeedKnots);
  if (path == "sim/flightmodel/position/groundspeed") {
    return static_cast<float>(s.GroundSpeedKnots * kMetresPerSecondPerKnot);
  }
  if (path == "sim/flightmodel/position/vh_ind") return static_cast<float>(s.VerticalSpeedFPM * kMetresPerSecondPerFPM);
  if (path == "sim/flightmodel/position/mag_psi") return static_cast<float>(s.HeadingDegrees);
  if (path == "sim/flightmodel/failures/onground_any") return flag(s.OnGround);
  if (path == "sim/flightmodel/controls/parkbrake") return flag(s.ParkingBrake);
  if (path == "sim/flightmodel/engine/ENGN_running[0]") return flag(s.EngineRunning);
  if (path == "sim/flightmodel/weight/m_fuel_total") return static_cast<float>(s.FuelPounds * kKilogramsPerPound);
  // Percent to ratio: 50 becomes 0.5.
  if (path == "sim/flightmodel/controls/flaprat") return static_cast<float>(s.FlapsPercent / 100);
  if (path == "sim/flightmodel2/gear/deploy_ratio[0]") return flag(s.GearDown);
  if (path == "sim/time/paused") return flag(paused || s.Paused);
  if (path == "sim/cockpit/electrical/beacon_lights_on") return flag(s.BeaconLight);
  if (path == "sim/cockpit/electrical/strobe_lights_on") return flag(s.StrobeLight);
  if (path == "sim/cockpit/electrical/landing_lights_on") return flag(s.LandingLight);
  return 0.0f;
}

// The fields above the mutex are filled by Start before the thread begins and do not change
// afterwards, which is why they are read without the lock. Methods ending in Locked expect the
// caller to hold mu.
struct Server::State {
  Options options;
  int fd = -1;
  int wakeFd = -1;
  Peer local;
  std::vector<double> offsets;  // seconds of each sample from the first

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable changed;
  bool stopping = false;
  Mode mode = Mode::kNormal;
  struct Subscription {
    std::string path;
    int32_t rate = 0;
  };
  struct Client {
    std::map<int32_t, Subscription> byIndex;
    // One due time per distinct rate, not per subscription, so that all of a client's datarefs at
    // the same rate share datagrams. Each key matches the rate of at least one entry in byIndex.
    std::map<int32_t, SteadyClock::time_point> nextDueByRate;
  };
  std::map<Peer, Client> clients;
  // When the newest subscription request came, for manual pacing.
  SteadyClock::time_point lastRequestAt;
  // Total over all clients. It must change together with byIndex, since the subscription limit is
  // tested against it.
  size_t subscriptionCount = 0;
  Stats counters;
  double position = 0;  // seconds into the flight (real-time pacing)
  SteadyClock::time_point lastAdvance;
  size_t manualIndex = 0;

  std::jthread thread;

  // A negative descriptor was never opened, as when Start fails partway. The thread must have
  // ended by now because it uses both descriptors; ~Server calls Stop first for that reason.
  ~State() {
    if (fd >= 0) ::close(fd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // The eventfd stays readable until run reads it, so a wake sent before the thread enters poll is
  // not lost.
  void wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  // Moves the real-time timeline up to now.
  void advanceLocked(SteadyClock::time_point now) {
    if (!options.manualPacing && !counters.paused && !counters.held) {
      position += std::chrono::duration<double>(now - lastAdvance).count() * options.speed;
    }
    // Moved forward even when the timeline stands still, so that paused or held time is dropped
    // rather than added in one jump later. Call this before changing paused or held: the old state
    // applies to the time already gone.
    lastAdvance = now;
  }

  // Finds the last sample whose offset is not after the position. With offsets 0, 1 and 2 and
  // looping on, position 5 wraps to 1; upper_bound then points at index 2 and the result is 1.
  // Past the end without looping, the last sample is held.
  size_t currentIndexLocked() const {
    if (options.samples.empty()) return 0;
    if (options.manualPacing) return manualIndex;
    double p = position;
    const double length = offsets.back();
    // A flight of zero length, such as a single sample, is not wrapped, as fmod by 0 gives NaN.
    if (options.loop && length > 0) p = std::fmod(p, length);
    const auto it = std::upper_bound(offsets.begin(), offsets.end(), p);
    return it == offsets.begin() ? 0 : static_cast<size_t>(it - offsets.begin() - 1);
  }

  Stats statsLocked() const;

  const flight::Telemetry& sampleLocked(size_t index) const {
    // Static because a reference to it is returned.
    static const flight::Telemetry kNone;
    return options.samples.empty() ? kNone : options.samples[index];
  }

  // The reply datagrams for these subscriptions of one client.
  std::vector<std::string> repliesLocked(const std::vector<std::pair<int32_t, const Subscription*>>& subs) const {
    std::vector<std::string> out;
    if (mode == Mode::kSilent || subs.empty()) return out;
    if (mode == Mode::kMalformedShort) return {std::string("RREF")};
    const flight::Telemetry& sample = sampleLocked(currentIndexLocked());
    // 300 subscriptions give three datagrams of 128, 128 and 44 pairs. A full one takes 5 + 128 *
    // 8 = 1029 bytes.
    for (size_t start = 0; start < subs.size(); start += kMaxPairsPerReply) {
      std::string d = mode == Mode::kMalformedHeader ? std::string("RREFX") : options.header;
      for (size_t i = start; i < std::min(subs.size(), start + kMaxPairsPerReply); ++i) {
        appendUint32(d, static_cast<uint32_t>(subs[i].first));
        appendUint32(d, std::bit_cast<uint32_t>(DatarefValue(sample, subs[i].second->path, counters.paused)));
      }
      // Half a pair more, so the payload after the header is no longer a multiple of 8.
      if (mode == Mode::kMalformedLength) d.append(4, '\0');
      out.push_back(std::move(d));
    }
    return out;
  }

  // Applies one datagram to the subscription table or the pause state. It sends nothing itself;
  // replies come later from run or Step.
  void handleLocked(const Peer& from, std::string_view d, SteadyClock::time_point now) {
    // The length is given explicitly because the literal contains a NUL, which would otherwise end
    // the view after four characters.
    if (d.size() == kRequestSize && d.substr(0, 5) == std::string_view("RREF\0", 5)) {
      const int32_t rate = readInt32(d.data() + 5);
      const int32_t index = readInt32(d.data() + 9);
      std::string_view path = d.substr(kPathOffset);
      path = path.substr(0, path.find('\0'));
      ++counters.requests;
      lastRequestAt = now;
      // This may create an empty client, for instance when an unknown index is unsubscribed; the
      // check at the end of the branch removes it again.
      Client& client = clients[from];
      const bool had = client.byIndex.contains(index);
      if (rate <= 0) {
        if (had) {
          client.byIndex.erase(index);
          --subscriptionCount;
        }
      } else if (had || subscriptionCount < kMaxSubscriptions) {
        const int32_t r = std::min(rate, kMaxRate);
        client.byIndex[index] = Subscription{std::string(path), r};
        if (!had) ++subscriptionCount;
        // X-Plane answers once a frame: requests sent together are answered
        // together, not the first of them alone.
        client.nextDueByRate.try_emplace(r, now + kFrame);
      } else {
        // Takes back the count made above: a request refused at the limit counts as bad only.
        --counters.requests;
        ++counters.badRequests;
      }
      // Forget rates nobody uses any more, and clients with nothing left.
      std::erase_if(client.nextDueByRate, [&](const auto& entry) {
        return std::none_of(client.byIndex.begin(), client.byIndex.end(),
                            [&](const auto& s) { return s.second.rate == entry.first; });
      });
      if (client.byIndex.empty()) clients.erase(from);
    } else if (d.size() >= 5 && d.substr(0, 5) == std::string_view("CMND\0", 5)) {
      std::string_view command = d.substr(5);
      command = command.substr(0, command.find('\0'));
      if (command == kPauseToggle) {
        // Books the time up to this moment under the old pause state before it flips.
        advanceLocked(now);
        counters.paused = !counters.paused;
        ++counters.pauseToggles;
      } else {
        ++counters.otherCommands;
      }
    } else {
      ++counters.badRequests;
    }
    changed.notify_all();
  }

  // Called without the lock, so that receiving and the other members do not wait for the socket.
  void sendAll(const std::vector<std::pair<Peer, std::string>>& out) {
    for (const auto& [to, bytes] : out) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(to.first);
      sa.sin_port = htons(to.second);
      // A subscriber that went away is X-Plane's problem as little as ours:
      // errors are ignored, as X-Plane ignores them.
      (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
  }

  void run(std::stop_token stop) {
    std::array<char, 2048> buffer;
    while (!stop.stop_requested()) {
      // -1 lets poll sleep until a datagram or a wake arrives, which suits manual pacing and a
      // server without subscribers.
      int timeoutMs = -1;
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        if (!options.manualPacing) {
          const auto now = SteadyClock::now();
          for (const auto& [peer, client] : clients) {
            for (const auto& [rate, due] : client.nextDueByRate) {
              // Rounded up: with 0.3 ms left, rounding down would give a timeout of 0 and the loop
              // would spin until the reply was due.
              const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
              const int wait = static_cast<int>(std::max<int64_t>(0, ms));
              timeoutMs = timeoutMs < 0 ? wait : std::min(timeoutMs, wait);
            }
          }
        }
      }
      // revents starts at 0, so when poll is interrupted by a signal the checks below see no
      // events.
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      const int rc = ::poll(fds, 2, timeoutMs);
      if (rc < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof count);
      }
      if (fds[0].revents & POLLERR) {
        // Take a pending socket error so that poll does not keep returning.
        int pending = 0;
        socklen_t len = sizeof pending;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len);
      }
      if (fds[0].revents & POLLIN) {
        // Takes all waiting datagrams before replies are built, so requests that arrived together
        // are in the table together. MSG_DONTWAIT ends the loop once the queue is empty.
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          std::lock_guard lock(mu);
          handleLocked({ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)},
                       std::string_view(buffer.data(), static_cast<size_t>(n)), SteadyClock::now());
        }
      }
      if (options.manualPacing) continue;

      std::vector<std::pair<Peer, std::string>> out;
      {
        std::lock_guard lock(mu);
        const auto now = SteadyClock::now();
        advanceLocked(now);
        for (auto& [peer, client] : clients) {
          for (auto& [rate, due] : client.nextDueByRate) {
            if (due > now) continue;
            // The pointers lead into byIndex and are valid only under this lock; repliesLocked
            // copies what it needs into the datagrams.
            std::vector<std::pair<int32_t, const Subscription*>> subs;
            for (const auto& [index, sub] : client.byIndex) {
              if (sub.rate == rate) subs.emplace_back(index, &sub);
            }
            for (std::string& d : repliesLocked(subs)) out.emplace_back(peer, std::move(d));
            const auto period = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / rate));
            // Counting from the old due time rather than from now keeps the average rate exact. At
            // rate 20 the period is 50 ms: due at 100 and served at 103, the next is 150; served
            // at 170, it is 220.
            due += period;
            if (due <= now) due = now + period;  // fell behind: do not burst to catch up
          }
        }
        counters.repliesSent += out.size();
        changed.notify_all();  // the timeline moved
      }
      sendAll(out);
    }
  }
};

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { Stop(); }

// On any early return, State's destructor closes whatever was opened so far.
base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  if (options.header.size() != 5) return base::Failf("reply header \"{}\" is not 5 bytes", options.header);
  if (!(options.speed > 0) || !std::isfinite(options.speed)) return base::Fail("speed must be a positive number");
  // The binary search in currentIndexLocked needs ascending offsets. Equal timestamps are
  // accepted; the later of the two samples is then the one found.
  for (size_t i = 1; i < options.samples.size(); ++i) {
    if (options.samples[i].Timestamp < options.samples[i - 1].Timestamp) {
      return base::Failf("samples are not in time order at sample {}", i);
    }
  }

  auto state = std::make_unique<State>();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(options.host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Failf("lookup {}: {}", options.host, ::gai_strerror(rc));
  }
  sockaddr_in sa = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  sa.sin_port = htons(options.port);

  state->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (state->fd < 0) return base::Fail(base::OSError("socket", "udp4", errno));
  if (::bind(state->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Fail(base::OSError("listen udp", fmt::format("{}:{}", options.host, options.port), errno));
  }
  // Reads the bound address back, so that Port and Address give the real port when 0 was asked
  // for.
  socklen_t len = sizeof sa;
  ::getsockname(state->fd, reinterpret_cast<sockaddr*>(&sa), &len);
  state->local = {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
  state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wakeFd < 0) return base::Fail(base::OSError("eventfd", "", errno));

  if (!options.samples.empty()) {
    const base::Time first = options.samples.front().Timestamp;
    for (const auto& s : options.samples) state->offsets.push_back(s.Timestamp.SecondsSince(first));
  }
  state->mode = options.mode;
  state->counters.held = options.hold;
  // The options are moved only after the offsets, mode and hold have been taken from them. The
  // thread starts last, since it reads these fields without the lock.
  state->options = std::move(options);
  state->lastAdvance = SteadyClock::now();
  // The heap object stays where it is when the unique_ptr moves into Server, so the thread's
  // pointer remains valid.
  State* raw = state.get();
  state->thread = std::jthread([raw](std::stop_token stop) { raw->run(stop); });
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

std::string Server::Address() const { return peerText(state_->local); }
uint16_t Server::Port() const { return state_->local.second; }

// Takes effect from the next reply built. Waiters are not notified, as Stats does not carry the
// mode.
void Server::SetMode(Mode mode) {
  std::lock_guard lock(state_->mu);
  state_->mode = mode;
}

void Server::Release() {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->counters.held) return;
    // The held time does not count: the flight starts from its first sample now.
    state_->advanceLocked(SteadyClock::now());
    state_->counters.held = false;
  }
  state_->changed.notify_all();
}

Stats Server::GetStats() const {
  std::lock_guard lock(state_->mu);
  return state_->statsLocked();
}

// Fills in the values that are derived rather than counted. It does not advance the timeline, so
// in real time sampleIndex is as of the last advance.
Stats Server::State::statsLocked() const {
  Stats s = counters;
  s.subscribers = clients.size();
  s.subscriptions = subscriptionCount;
  s.sampleIndex = currentIndexLocked();
  return s;
}

// done runs with the mutex held, so it must not call members of this Server that take the lock,
// such as GetStats.
bool Server::WaitFor(const std::function<bool(const Stats&)>& done, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return done(state_->statsLocked()); });
}

size_t Server::Step() {
  std::vector<std::pair<Peer, std::string>> out;
  {
    std::unique_lock lock(state_->mu);
    // As X-Plane answers once a frame, requests sent together are answered
    // together: a step right after a request waits for the frame to end, so
    // that it does not answer the first requests of a subscription alone. A
    // client that never stops asking is answered after a few frames anyway.
    for (int waits = 0; waits < 3; ++waits) {
      const auto since = SteadyClock::now() - state_->lastRequestAt;
      if (since >= kFrame) break;
      lock.unlock();
      std::this_thread::sleep_for(kFrame - since);
      lock.lock();
    }
    for (const auto& [peer, client] : state_->clients) {
      std::vector<std::pair<int32_t, const State::Subscription*>> subs;
      // Requested rates play no part here: each subscription is answered, in index order.
      for (const auto& [index, sub] : client.byIndex) subs.emplace_back(index, &sub);
      for (std::string& d : state_->repliesLocked(subs)) out.emplace_back(peer, std::move(d));
    }
    state_->counters.repliesSent += out.size();
    const size_t count = state_->options.samples.size();
    if (!state_->counters.paused && count > 0) {
      // With 3 samples the index goes 0, 1, 2 and then stays at 2, or returns to 0 when looping.
      if (state_->manualIndex + 1 < count) {
        ++state_->manualIndex;
      } else if (state_->options.loop) {
        state_->manualIndex = 0;
      }
    }
  }
  state_->sendAll(out);
  return out.size();
}

void Server::Stop() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    // Set before the wake because the stop token is only triggered by the assignment below.
    // Without this flag the thread could use up the wake, see no stop request and sleep in poll
    // again, and the join would hang.
    state_->stopping = true;
  }
  state_->wake();
  state_->thread = std::jthread();  // joins
}

}  // namespace xplanereplay
