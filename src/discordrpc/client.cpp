/*
 * Publishes an activity to the Discord desktop client, over one of two transports, no more often
 * than a minimum interval allows. sendMu_ admits one connect or send at a time; mu_ guards the
 * fields and is not held while connecting, sending or closing. When both are needed, sendMu_ is
 * taken first. An update that comes too early waits in pending_, where a newer one replaces it,
 * until flushLoop sends it from a background task. A broken transport is dropped and closed, and
 * the next update connects anew. Close is final.
 */
#include "discordrpc/client.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/paths.h"
#include "discordrpc/transport.h"

namespace discordrpc {

const base::Error kUnavailable = base::Error::Sentinel("discord desktop RPC unavailable", base::kUnavailable);

// Empty texts, a start of 0 and assets without content are left out. Update compares this output
// to detect repeats, so a start of 0 and no timestamps at all count as the same activity.
void to_json(nlohmann::ordered_json& out, const Activity& a) {
  out = nlohmann::ordered_json::object();
  if (!a.Details.empty()) out["details"] = a.Details;
  if (!a.State.empty()) out["state"] = a.State;
  if (a.Timestamps && a.Timestamps->Start != 0) out["timestamps"] = {{"start", a.Timestamps->Start}};
  if (a.Assets) {
    auto assets = nlohmann::ordered_json::object();
    if (!a.Assets->LargeImage.empty()) assets["large_image"] = a.Assets->LargeImage;
    if (!a.Assets->LargeText.empty()) assets["large_text"] = a.Assets->LargeText;
    if (!a.Assets->SmallImage.empty()) assets["small_image"] = a.Assets->SmallImage;
    if (!a.Assets->SmallText.empty()) assets["small_text"] = a.Assets->SmallText;
    if (!assets.empty()) out["assets"] = std::move(assets);
  }
  if (!a.Buttons.empty()) {
    auto buttons = nlohmann::ordered_json::array();
    for (const auto& b : a.Buttons) {
      auto button = nlohmann::ordered_json::object();
      if (!b.Label.empty()) button["label"] = b.Label;
      if (!b.URL.empty()) button["url"] = b.URL;
      buttons.push_back(std::move(button));
    }
    out["buttons"] = std::move(buttons);
  }
  if (a.Instance) out["instance"] = true;
}

ClientOptions DefaultClientOptions() {
  ClientOptions options;
  options.platform.executableFolder = base::ExecutableDirectory().value_or(std::filesystem::path());
  options.platform.programsFolder = "/opt";
  return options;
}

namespace detail {

// The legacy transport is tried only when the partner one fails; if both fail, the error carries
// both reasons.
base::Result<std::unique_ptr<Transport>> makeTransport(const std::string& applicationID, const ClientOptions& options) {
  auto partner = makePartnerTransport(applicationID, options);
  if (partner) return partner;
  auto legacy = makeLegacyTransport(applicationID, options);
  if (legacy) return legacy;
  return base::Failf("Discord Social SDK: {}; legacy IPC: {}", partner.error().Text(), legacy.error().Text());
}

}  // namespace detail

Client::Client(std::string applicationID) : Client(std::move(applicationID), DefaultClientOptions()) {}

Client::Client(std::string applicationID, ClientOptions options)
    : applicationID_(std::move(applicationID)), options_(std::move(options)) {}

// Close does nothing on a client that is already closed, so an earlier explicit call does no harm.
Client::~Client() { (void)Close(); }

namespace {

std::unexpected<base::Error> closedError() { return base::FailWrap("discord presence client is closed", kUnavailable); }

}  // namespace

// Connects ahead of the first update, so that one need not wait for it.
base::Status Client::Warmup() {
  std::lock_guard send(sendMu_);
  TAVIK_RETURN_IF_ERROR(connected());
  return base::Ok();
}

// Needs mu_ held. The comparison matters because another thread may have taken transport_ away
// since the caller copied it. Forgetting the last payload lets the same activity go out again on
// the next connection. The caller closes the result after releasing mu_.
std::shared_ptr<detail::Transport> Client::takeIfBrokenLocked(const std::shared_ptr<detail::Transport>& transport) {
  if (!transport || transport != transport_ || !transport->broken()) return nullptr;
  lastPayload_.clear();
  return std::move(transport_);
}

// Runs with sendMu_ held, so two threads never connect at once. mu_ is dropped while connecting,
// so Close and Diagnostics need not wait for it.
base::Result<std::shared_ptr<detail::Transport>> Client::connected() {
  std::shared_ptr<detail::Transport> stale;
  {
    base::UniqueLock lock(mu_);
    if (closed_) return closedError();
    // A connection whose peer went away cannot publish again: connect anew.
    stale = takeIfBrokenLocked(transport_);
    if (transport_) return transport_;
    lastConnectAt_ = options_.clock->Now();
  }
  if (stale) (void)stale->close();

  auto made = detail::makeTransport(applicationID_, options_);
  std::shared_ptr<detail::Transport> transport;
  if (made) transport = std::move(*made);
  {
    base::UniqueLock lock(mu_);
    if (!made) {
      base::Error err = base::Error::WithCause(
          fmt::format("{}: {}", kUnavailable.Text(), made.error().Text()), kUnavailable);
      lastConnectError_ = err.Text();
      return base::Fail(std::move(err));
    }
    if (!closed_) {
      transport_ = transport;
      lastConnectError_.clear();
      return transport;
    }
  }
  // Closed while connecting: the new connection goes at once.
  (void)transport->close();
  return closedError();
}

base::Status Client::send(const std::shared_ptr<detail::Transport>& transport, const Activity& activity,
                          const std::string& payload) {
  auto st = transport->setActivity(activity);
  std::shared_ptr<detail::Transport> stale;
  {
    base::UniqueLock lock(mu_);
    // Recorded only on success: a failed send neither passes for a repeat next time nor starts a
    // new interval.
    if (st) {
      lastPayload_ = payload;
      lastSentAt_ = options_.clock->SteadyNow();
    } else {
      stale = takeIfBrokenLocked(transport);
    }
  }
  if (stale) (void)stale->close();
  return st;
}

base::Status Client::Update(const Activity& activity) {
  std::lock_guard send(sendMu_);
  TAVIK_ASSIGN_OR_RETURN(std::shared_ptr<detail::Transport> transport, connected());
  std::string payload = base::json::Dump(nlohmann::ordered_json(activity));
  {
    base::UniqueLock lock(mu_);
    if (closed_) return closedError();
    // The peer already shows this activity. With A shown and B waiting, a new A must also withdraw
    // B, or B would appear later.
    if (payload == lastPayload_) {
      pending_.reset();
      changed_.notify_all();
      return base::Ok();
    }
    // Too early: the activity is kept and Ok returned, though nothing has been sent yet.
    if (lastSentAt_ && options_.clock->SteadyNow() < *lastSentAt_ + options_.timings.minInterval) {
      pending_ = activity;
      changed_.notify_all();
      // The flusher clears this flag under mu_ in the same hold in which it finds nothing pending,
      // so an update either reaches the running loop or starts a new one.
      if (!flusherRunning_) {
        flusherRunning_ = true;
        tasks_.Start([this](std::stop_token stop) { flushLoop(stop); });
      }
      return base::Ok();
    }
    pending_.reset();
    changed_.notify_all();
  }
  return this->send(transport, activity, payload);
}

void Client::flushLoop(std::stop_token stop) {
  base::UniqueLock lock(mu_);
  while (!stop.stop_requested() && !closed_ && pending_) {
    // pending_ is filled only when lastSentAt_ has a value. The time is worked out afresh each
    // round, as a direct send may have moved it.
    auto due = *lastSentAt_ + options_.timings.minInterval;
    auto now = options_.clock->SteadyNow();
    if (now < due) {
      // Woken early when the activity is withdrawn or the client closes. The
      // wait is never longer than the interval, so an injected clock that
      // jumps ahead is noticed within one interval.
      changed_.wait_for(lock, stop, std::min<std::chrono::steady_clock::duration>(due - now, options_.timings.minInterval),
                        [this]() TAVIK_REQUIRES(mu_) { return closed_ || !pending_; });
      continue;
    }
    // Update takes mu_ while holding sendMu_, so waiting for sendMu_ with mu_ held could deadlock.
    lock.unlock();
    {
      std::lock_guard sending(sendMu_);
      std::optional<Activity> activity;
      {
        base::UniqueLock state(mu_);
        // An update may have sent or withdrawn it meanwhile.
        if (!closed_ && pending_) activity = std::move(*pending_);
        // Moving the activity out leaves the optional engaged; without the reset the loop would go
        // round again with an emptied activity.
        pending_.reset();
      }
      // A failure here has no caller to go to; the diagnostics keep it.
      if (activity) {
        auto transport = connected();
        if (transport) (void)send(*transport, *activity, base::json::Dump(nlohmann::ordered_json(*activity)));
      }
    }
    lock.lock();
  }
  flusherRunning_ = false;
}

// Withdraws a waiting update too, and forgets the last payload so the same activity can be shown
// again. Without a connection there is nothing to clear, and none is made.
base::Status Client::Clear() {
  std::lock_guard sending(sendMu_);
  std::shared_ptr<detail::Transport> transport;
  {
    base::UniqueLock lock(mu_);
    if (closed_) return closedError();
    pending_.reset();
    changed_.notify_all();
    lastPayload_.clear();
    transport = transport_;
  }
  if (!transport) return base::Ok();
  auto st = transport->clearActivity();
  if (!st) {
    std::shared_ptr<detail::Transport> stale;
    {
      base::UniqueLock lock(mu_);
      stale = takeIfBrokenLocked(transport);
    }
    if (stale) (void)stale->close();
  }
  return st;
}

// Does not take sendMu_, or it would have to wait for a send in progress before it could interrupt
// it.
base::Status Client::Close() {
  std::shared_ptr<detail::Transport> transport;
  {
    base::UniqueLock lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    pending_.reset();
    changed_.notify_all();
    transport = std::move(transport_);
  }
  // Closing the transport first wakes a send that waits on it, so the
  // flusher can be joined without waiting out its time limit.
  base::Status st = base::Ok();
  if (transport) st = transport->close();
  // Joined without mu_, which flushLoop needs in order to finish.
  tasks_.StopAndJoin();
  return st;
}

bool Client::ConnectionBrokenForTesting() const {
  // The shared copy keeps the transport alive if another thread drops it after the unlock.
  std::shared_ptr<detail::Transport> transport;
  {
    base::UniqueLock lock(mu_);
    transport = transport_;
  }
  return transport && transport->broken();
}

Diagnostics Client::Diagnostics() const {
  std::shared_ptr<detail::Transport> transport;
  {
    base::UniqueLock lock(mu_);
    transport = transport_;
  }
  // A live transport reports for itself; otherwise the client's own fields supply the answer, with
  // the last connect error.
  if (transport) {
    ::discordrpc::Diagnostics d = transport->diagnostics();
    if (d.ApplicationID.empty()) d.ApplicationID = applicationID_;
    return d;
  }
  base::UniqueLock lock(mu_);
  ::discordrpc::Diagnostics d;
  d.ApplicationID = applicationID_;
  d.SDKLoaded = false;
  d.SDKStatus = closed_ ? "Closed" : "Not connected";
  d.LastError = lastConnectError_;
  return d;
}

}  // namespace discordrpc
