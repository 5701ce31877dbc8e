// The X-Plane 11/12 telemetry source: reads X-Plane on this computer through
// its UDP data interface. Connect subscribes the datarefs of rref.h at five
// updates a second; every reply datagram is merged into a table of the latest
// values and becomes one sample. Pausing uses X-Plane's pause toggle command.
//
// Only datagrams from the X-Plane address the source sends to are read: the
// socket is bound to the loopback address and replies from anyone else are
// dropped, so nothing else on the machine or the network can inject samples.
// X-Plane going away shows only as read time-outs; after a time-out the
// subscription is sent again (at most every resubscribeAfter), which picks up
// an X-Plane started or restarted after Connect. The source can be closed and
// connected again in place.
//
// Thread safety: all members may be called from any thread; Read and
// SetPaused may run at the same time. Connect and Close are meant for the
// thread that reads; a Close during a Read wakes it with kNotConnected.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "sim/sim.h"
#include "sim/xplane/rref.h"

namespace xplane {

// "X-Plane connector not connected".
extern const base::Error kNotConnected;
// "i/o timeout": a read that saw no reply before its own time limit.
extern const base::Error kTimeout;

struct Timings {
  // How long one Read waits at most (an earlier context deadline wins); a
  // wait on the socket, so on the real monotonic clock.
  std::chrono::nanoseconds readTimeout = std::chrono::milliseconds(1500);
  // A read time-out renews the subscription when it was last sent this long ago.
  std::chrono::nanoseconds resubscribeAfter = std::chrono::seconds(2);
  // After a pause toggle, the wished state stands in for the reported one
  // until a reply shows it or this long has passed.
  std::chrono::nanoseconds pauseWishHold = std::chrono::seconds(1);
};

struct Options {
  // X-Plane's address; it must be on this computer (a loopback address).
  std::string host = "127.0.0.1";
  uint16_t port = 49000;
  Timings timings;
  // Stamps the samples and times the resubscription and the pause hold; the
  // system clock when null.
  const base::Clock* clock = nullptr;
};

class Connector final : public sim::Connector, public sim::Pauser {
 public:
  explicit Connector(Options options = {});
  ~Connector() override;
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Closes any previous socket, opens a new one and subscribes. Succeeds
  // without X-Plane running; fails when the context has ended, the address
  // does not resolve to a loopback address, or the socket cannot be opened or
  // the subscription sent.
  base::Status Connect(const base::Context& ctx) override;
  // One sample per reply datagram from X-Plane. Fails with kNotConnected,
  // the context's error, a time-out (kTimeout, wrapped), or the decoding error
  // of a malformed reply.
  base::Result<flight::Telemetry> Read(const base::Context& ctx) override;
  // Sends the pause toggle when the wish differs from X-Plane's last reported
  // (or last wished) state. Fails with kNotConnected, the context's error, or
  // "send X-Plane pause command: <cause>".
  base::Status SetPaused(const base::Context& ctx, bool paused) override;
  // Unsubscribes and empties the table; the socket closes once no Read or
  // SetPaused in progress uses it any more.
  base::Status Close() override;
  // "X-Plane 11/12".
  std::string Name() const override;

 private:
  struct Link;

  std::shared_ptr<Link> link() const;
  base::Status subscribe(const std::shared_ptr<Link>& link, int32_t frequency);
  // Whether X-Plane is paused as far as the source knows: the wish sent last
  // while it holds, else the last reported value.
  bool effectivePausedLocked(std::chrono::steady_clock::time_point now) TAVIK_REQUIRES(mu_);

  const Options options_;
  const base::Clock& clock_;

  mutable base::Mutex mu_;  // guards the fields below; never held over socket calls
  std::shared_ptr<Link> link_ TAVIK_GUARDED_BY(mu_);  // null when closed
  LatestValues latest_ TAVIK_GUARDED_BY(mu_){};
  std::chrono::steady_clock::time_point lastSubscribe_ TAVIK_GUARDED_BY(mu_);
  std::optional<bool> pauseWish_ TAVIK_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point pauseWishSentAt_ TAVIK_GUARDED_BY(mu_);

  std::mutex pauseMu_;  // serialises SetPaused so two calls cannot both toggle
};

// A new unconnected source with an empty table.
std::unique_ptr<Connector> New(Options options = {});

}  // namespace xplane
