#include "discordrpc/client.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "discordrpc/transport.h"

namespace discordrpc {

const base::Error ErrUnavailable = base::Error::Sentinel("discord desktop RPC unavailable");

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
  options.platform.executableFolder = detail::ExecutableFolder();
  options.platform.programsFolder = "/opt";
  return options;
}

namespace detail {

base::Result<std::unique_ptr<Transport>> NewTransport(const std::string& applicationID,
                                                      const ClientOptions& options) {
  auto partner = NewPartnerTransport(applicationID, options);
  if (partner) return partner;
  auto legacy = NewLegacyTransport(applicationID, options);
  if (legacy) return legacy;
  return base::Failf("Discord Social SDK: {}; legacy IPC: {}", partner.error().Text(), legacy.error().Text());
}

}  // namespace detail

Client::Client(std::string applicationID) : Client(std::move(applicationID), DefaultClientOptions()) {}

Client::Client(std::string applicationID, ClientOptions options)
    : applicationID_(std::move(applicationID)), options_(std::move(options)) {}

Client::~Client() { (void)Close(); }

base::Status Client::Warmup() {
  std::lock_guard lock(mu_);
  if (closed_) return base::FailWrap("discord presence client is closed", ErrUnavailable);
  return ensureConnectedLocked();
}

base::Status Client::ensureConnectedLocked() {
  // A connection whose peer went away cannot publish again: connect anew.
  if (transport_ && transport_->broken()) dropTransportLocked();
  if (transport_) return base::Ok();
  lastConnectAt_ = options_.clock->Now();
  auto transport = detail::NewTransport(applicationID_, options_);
  if (!transport) {
    base::Error err = base::Error::WithCause(
        fmt::format("{}: {}", ErrUnavailable.Text(), transport.error().Text()), ErrUnavailable);
    lastConnectError_ = err.Text();
    return base::Fail(std::move(err));
  }
  transport_ = std::move(*transport);
  lastConnectError_.clear();
  return base::Ok();
}

void Client::dropTransportLocked() {
  if (!transport_) return;
  (void)transport_->close();
  transport_.reset();
  lastPayload_.clear();
}

base::Status Client::sendLocked(const Activity& activity, const std::string& payload) {
  auto st = transport_->setActivity(activity);
  if (!st) {
    if (transport_->broken()) dropTransportLocked();
    return st;
  }
  lastPayload_ = payload;
  lastSentAt_ = options_.clock->SteadyNow();
  return base::Ok();
}

base::Status Client::Update(const Activity& activity) {
  std::lock_guard lock(mu_);
  if (closed_) return base::FailWrap("discord presence client is closed", ErrUnavailable);
  RETURN_IF_ERROR(ensureConnectedLocked());
  std::string payload = base::json::Dump(nlohmann::ordered_json(activity));
  if (payload == lastPayload_) {
    pending_.reset();
    changed_.notify_all();
    return base::Ok();
  }
  if (lastSentAt_ && options_.clock->SteadyNow() < *lastSentAt_ + options_.timings.minInterval) {
    pending_ = activity;
    changed_.notify_all();
    if (!flusherRunning_) {
      flusherRunning_ = true;
      tasks_.Start([this](std::stop_token stop) { flushLoop(stop); });
    }
    return base::Ok();
  }
  pending_.reset();
  changed_.notify_all();
  return sendLocked(activity, payload);
}

void Client::flushLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested() && !closed_ && pending_) {
    auto due = *lastSentAt_ + options_.timings.minInterval;
    auto now = options_.clock->SteadyNow();
    if (now < due) {
      // Woken early when the activity is withdrawn or the client closes.
      changed_.wait_for(lock, stop, due - now, [this] { return closed_ || !pending_; });
      continue;
    }
    Activity activity = std::move(*pending_);
    pending_.reset();
    // A failure here has no caller to go to; the diagnostics keep it.
    if (ensureConnectedLocked()) {
      (void)sendLocked(activity, base::json::Dump(nlohmann::ordered_json(activity)));
    }
  }
  flusherRunning_ = false;
}

base::Status Client::Clear() {
  std::lock_guard lock(mu_);
  if (closed_) return base::FailWrap("discord presence client is closed", ErrUnavailable);
  pending_.reset();
  changed_.notify_all();
  lastPayload_.clear();
  if (!transport_) return base::Ok();
  auto st = transport_->clearActivity();
  if (!st && transport_->broken()) dropTransportLocked();
  return st;
}

base::Status Client::Close() {
  std::unique_ptr<detail::Transport> transport;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    pending_.reset();
    changed_.notify_all();
    transport = std::move(transport_);
  }
  tasks_.StopAndJoin();
  if (transport) return transport->close();
  return base::Ok();
}

Diagnostics Client::Diagnostics() const {
  std::lock_guard lock(mu_);
  if (transport_) {
    ::discordrpc::Diagnostics d = transport_->diagnostics();
    if (d.ApplicationID.empty()) d.ApplicationID = applicationID_;
    return d;
  }
  ::discordrpc::Diagnostics d;
  d.ApplicationID = applicationID_;
  d.SDKLoaded = false;
  d.SDKStatus = closed_ ? "Closed" : "Not connected";
  d.LastError = lastConnectError_;
  return d;
}

}  // namespace discordrpc
