#include "sim/xplane/xplane.h"

#include <array>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "sim/xplane/udp.h"

namespace xplane {

const base::Error kNotConnected = base::Error::Sentinel("X-Plane connector not connected");
const base::Error kTimeout = base::Error::Sentinel("i/o timeout");

namespace {
// Replies are small (8 bytes a value); a longer datagram is cut and then
// fails decoding.
constexpr size_t kReceiveBuffer = 2048;
}  // namespace

// One connection: the socket, the address it sends to, and the waker that
// ends a receive early. Shared with a Read or SetPaused in progress, so a
// concurrent Close never pulls the socket from under it: whoever lets go of
// the link last closes the socket, with the link.
struct Connector::Link {
  detail::UDPSocket socket;
  detail::Waker waker;
  detail::Endpoint remote;
  std::atomic<bool> closed{false};
};

Connector::Connector(Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::SystemClock()) {}

Connector::~Connector() { (void)Close(); }

std::unique_ptr<Connector> New(Options options) { return std::make_unique<Connector>(std::move(options)); }

std::string Connector::Name() const { return "X-Plane 11/12"; }

std::shared_ptr<Connector::Link> Connector::link() const {
  base::UniqueLock lock(mu_);
  return link_;
}

base::Status Connector::Connect(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  (void)Close();

  TAVIK_ASSIGN_OR_RETURN(detail::Endpoint remote, detail::resolveUDP4(options_.host, options_.port));
  if (!remote.isLoopback()) {
    // The socket only listens on loopback; X-Plane elsewhere could not answer.
    return base::Failf("X-Plane address {} is not on this computer", remote.string());
  }
  TAVIK_ASSIGN_OR_RETURN(detail::UDPSocket socket, detail::UDPSocket::openLoopback());
  TAVIK_ASSIGN_OR_RETURN(detail::Waker waker, detail::Waker::create());
  auto l = std::make_shared<Link>(std::move(socket), std::move(waker), remote);
  {
    base::UniqueLock lock(mu_);
    link_ = l;
    latest_ = {};
    pauseWish_.reset();
  }
  if (auto st = subscribe(l, kSubscribeFrequency); !st) {
    (void)Close();
    return st;
  }
  return base::Ok();
}

base::Status Connector::subscribe(const std::shared_ptr<Link>& l, int32_t frequency) {
  if (!l) return base::Fail(kNotConnected);
  for (const Dataref& d : kDatarefs) {
    const Subscription request = BuildSubscription(frequency, d.index, d.path);
    const std::string_view bytes(reinterpret_cast<const char*>(request.data()), request.size());
    if (auto st = l->socket.sendTo(bytes, l->remote); !st) {
      return base::FailWrap(fmt::format("subscribe {}", d.path), st.error());
    }
  }
  base::UniqueLock lock(mu_);
  if (link_ == l) lastSubscribe_ = clock_.SteadyNow();
  return base::Ok();
}

base::Result<flight::Telemetry> Connector::Read(const base::Context& ctx) {
  const std::shared_ptr<Link> l = link();
  if (!l) return base::Fail(kNotConnected);
  if (auto err = ctx.Err()) return base::Fail(*err);

  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.timings.readTimeout);
  bool contextDeadline = false;
  if (auto d = ctx.Deadline(); d && *d < deadline) {
    deadline = *d;
    contextDeadline = true;
  }
  // Cancellation (or Close) wakes the receive instead of waiting out the time.
  const base::Context::Registration wake = ctx.OnDone([l] { l->waker.notify(); });

  // A wait that ended at a deadline, the read's own or the context's: renew
  // the subscription when it is due, since X-Plane may have started (or
  // restarted, forgetting its subscriptions) since it went out.
  auto timedOut = [&]() -> base::Result<flight::Telemetry> {
    bool renew = false;
    {
      base::UniqueLock lock(mu_);
      renew = link_ == l && clock_.SteadyNow() - lastSubscribe_ >= options_.timings.resubscribeAfter;
    }
    if (renew) (void)subscribe(l, kSubscribeFrequency);
    if (contextDeadline || ctx.Done()) return base::Fail(ctx.Err().value_or(base::kDeadlineExceeded));
    return base::FailWrap(fmt::format("read udp {}", l->socket.local().string()), kTimeout);
  };

  std::array<char, kReceiveBuffer> buffer;
  for (;;) {
    TAVIK_ASSIGN_OR_RETURN(const detail::UDPSocket::Received got, l->socket.receive(buffer, deadline, l->waker));
    if (got.outcome == detail::UDPSocket::Outcome::kWoken) {
      l->waker.drain();
      if (l->closed.load()) return base::Fail(kNotConnected);
      if (auto err = ctx.Err()) {
        // The context's deadline may wake the wait just before it times out.
        if (base::Is(*err, base::kDeadlineExceeded)) return timedOut();
        return base::Fail(*err);
      }
      continue;  // a late wake-up from an earlier read
    }
    if (got.outcome == detail::UDPSocket::Outcome::kTimedOut) return timedOut();
    // Anyone on this machine can send to the port; only X-Plane's replies count.
    if (got.from != l->remote) continue;

    TAVIK_ASSIGN_OR_RETURN(const RREFTable table, DecodeRREFOPacket(std::string_view(buffer.data(), got.size)));
    LatestValues values;
    {
      base::UniqueLock lock(mu_);
      if (link_ != l) return base::Fail(kNotConnected);
      MergeSubscribed(latest_, table);
      if (pauseWish_) {
        for (const DatarefValue& v : table) {
          if (v.index == kPausedIndex && (v.value > 0.5f) == *pauseWish_) pauseWish_.reset();
        }
      }
      values = latest_;
    }
    return Normalize(values, clock_.Now());
  }
}

bool Connector::effectivePausedLocked(std::chrono::steady_clock::time_point now) {
  if (pauseWish_ && now - pauseWishSentAt_ >= options_.timings.pauseWishHold) pauseWish_.reset();
  if (pauseWish_) return *pauseWish_;
  return latest_[kPausedIndex - 1] > 0.5f;
}

base::Status Connector::SetPaused(const base::Context& ctx, bool paused) {
  std::lock_guard pauseLock(pauseMu_);
  const std::shared_ptr<Link> l = link();
  if (!l) return base::Fail(kNotConnected);
  if (auto err = ctx.Err()) return base::Fail(*err);
  {
    base::UniqueLock lock(mu_);
    if (effectivePausedLocked(clock_.SteadyNow()) == paused) return base::Ok();
  }
  if (auto st = l->socket.sendTo(kPauseToggleCommand, l->remote); !st) {
    return base::FailWrap("send X-Plane pause command", st.error());
  }
  // Until X-Plane's next reply shows the new state, remember what was asked
  // for, so that a second call in the meantime does not toggle back.
  base::UniqueLock lock(mu_);
  if (link_ == l) {
    pauseWish_ = paused;
    pauseWishSentAt_ = clock_.SteadyNow();
  }
  return base::Ok();
}

base::Status Connector::Close() {
  std::shared_ptr<Link> l;
  {
    base::UniqueLock lock(mu_);
    l = std::exchange(link_, nullptr);
    latest_ = {};
    pauseWish_.reset();
  }
  if (!l) return base::Ok();
  for (const Dataref& d : kDatarefs) {
    const Subscription request = BuildSubscription(0, d.index, d.path);
    (void)l->socket.sendTo(std::string_view(reinterpret_cast<const char*>(request.data()), request.size()),
                           l->remote);
  }
  l->closed.store(true);
  l->waker.notify();
  // No closing of the socket here: a Read or SetPaused may still use it, and
  // the last of them to let go of the link closes it.
  return base::Ok();
}

}  // namespace xplane
