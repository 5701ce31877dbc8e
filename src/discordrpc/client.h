// The Discord presence client: shows the pilot's flight as Discord rich
// presence, through the Discord Social SDK library when one is installed and
// usable, else through the Discord desktop client's local IPC socket.
//
// Thread safety: Client is safe to use from any thread. Connecting and
// publishing are serialised so that activities go out in order; Close and
// Diagnostics never wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/threads.h"
#include "base/time.h"
#include "brand/user_folder.h"

namespace discordrpc {

// Every connection failure carries this identity: "discord desktop RPC
// unavailable: <what both ways said>"; also a base::kUnavailable.
extern const base::Error kUnavailable;

struct ActivityTimestamps {
  int64_t Start = 0;  // Unix seconds; 0 = none
  friend bool operator==(const ActivityTimestamps&, const ActivityTimestamps&) = default;
};

struct ActivityAssets {
  std::string LargeImage{};
  std::string LargeText{};
  std::string SmallImage{};
  std::string SmallText{};
  friend bool operator==(const ActivityAssets&, const ActivityAssets&) = default;
};

struct ActivityButton {
  std::string Label;
  std::string URL;
  friend bool operator==(const ActivityButton&, const ActivityButton&) = default;
};

// One rich presence activity. Its JSON form ("details", "state",
// "timestamps" {"start"}, "assets" {"large_image", "large_text",
// "small_image", "small_text"}, "buttons" [{"label", "url"}], "instance")
// leaves out every key that is empty or zero, and an object whose keys are all
// left out. The SDK's activity calls carry details, state, the start time and
// the buttons; assets and instance reach Discord only over IPC.
struct Activity {
  std::string Details{};
  std::string State{};
  std::optional<ActivityTimestamps> Timestamps{};
  std::optional<ActivityAssets> Assets{};
  std::vector<ActivityButton> Buttons{};
  bool Instance = false;
  friend bool operator==(const Activity&, const Activity&) = default;
};

void to_json(nlohmann::ordered_json& out, const Activity& activity);

// What the diagnostics view shows about the presence connection.
struct Diagnostics {
  std::string ApplicationID;
  bool SDKLoaded = false;
  std::string SDKStatus;
  bool Published = false;
  base::Time LastUpdate;  // zero when nothing was published
  std::string LastError;
  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};

// The application core's presence service.
class Service {
 public:
  virtual ~Service() = default;
  // Removes the presence.
  virtual base::Status Clear() = 0;
  // Ends the connection for good.
  virtual base::Status Close() = 0;
  // Publishes the activity.
  virtual base::Status Update(const Activity& activity) = 0;
};

class DiagnosticProvider {
 public:
  virtual ~DiagnosticProvider() = default;
  virtual ::discordrpc::Diagnostics Diagnostics() const = 0;
};

// Time limits and intervals; tests shrink them.
struct Timings {
  // How long the IPC peer has to answer the handshake.
  std::chrono::milliseconds handshakeTimeout{5000};
  // How long one IPC frame may take to be written.
  std::chrono::milliseconds writeTimeout{5000};
  // How long the SDK has to report the outcome of a presence update.
  std::chrono::milliseconds resultTimeout{5000};
  // How often the SDK's callbacks are run.
  std::chrono::milliseconds pumpInterval{100};
  // Least time between two activities sent; a newer one that comes sooner is
  // held back and sent when the interval has passed.
  std::chrono::milliseconds minInterval{5000};
};

// Where the client looks for the SDK library and the IPC sockets.
struct Platform {
  // The environment: NVACARS_DISCORD_SDK_PATH names the library; the IPC
  // socket folder is XDG_RUNTIME_DIR, else TMPDIR, else /tmp.
  brand::EnvironmentLookup environment = brand::ProcessEnvironment();
  // The program's own folder, searched for the library; empty when unknown.
  std::filesystem::path executableFolder;
  // The system-wide programs folder; the library is also looked for in its
  // "TAVIKTracker" folder. Empty: not searched.
  std::filesystem::path programsFolder;
};

struct ClientOptions {
  Timings timings;
  Platform platform;
  const base::Clock* clock = &base::SystemClock();
};

// The platform defaults: this process's environment, the folder of its
// executable, and /opt as the programs folder.
ClientOptions DefaultClientOptions();

namespace detail {
class Transport;
}

class Client final : public Service, public DiagnosticProvider {
 public:
  // A client for the Discord application with this decimal id (this build's
  // is brand::kDiscordApplicationID), with the platform defaults.
  explicit Client(std::string applicationID);
  Client(std::string applicationID, ClientOptions options);
  // Closes the client.
  ~Client() override;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects when there is no connection yet: the SDK library when it is
  // found, valid and complete, else the first IPC socket that completes the
  // handshake. Fails with kUnavailable and both ways' failures; the next
  // call tries again.
  base::Status Warmup();

  // Publishes the activity, connecting first when needed. An activity equal
  // to the last one sent is not sent again; one that comes sooner than the
  // minimum interval after the last send is sent when the interval has
  // passed (a newer one replaces it). Fails with the connection's or the
  // transport's error; a broken IPC connection is dropped so that the next
  // call connects again.
  base::Status Update(const Activity& activity) override;

  // Removes the presence (nothing to do without a connection).
  base::Status Clear() override;

  // Stops the SDK's callback pump and releases the SDK client and library, or
  // closes the IPC socket. Later calls of Update, Clear and Warmup fail with
  // kUnavailable. A second Close does nothing.
  base::Status Close() override;

  // The transport's record while connected; without connection, the
  // application id and the last connection error.
  ::discordrpc::Diagnostics Diagnostics() const override;

  // Whether the current connection has ended (the peer went away or a write
  // failed), so that the next call connects anew.
  bool ConnectionBrokenForTesting() const;

 private:
  // Both run with sendMu_ held and mu_ not held.
  base::Result<std::shared_ptr<detail::Transport>> connected();
  base::Status send(const std::shared_ptr<detail::Transport>& transport, const Activity& activity,
                    const std::string& payload);
  // Takes the transport out when it is still the current one and has ended;
  // the caller closes what it gets outside mu_.
  std::shared_ptr<detail::Transport> takeIfBrokenLocked(const std::shared_ptr<detail::Transport>& transport)
      TAVIK_REQUIRES(mu_);
  void flushLoop(std::stop_token stop);

  const std::string applicationID_;
  const ClientOptions options_;

  // Serialises connecting and sending. Close and Diagnostics never take it,
  // so a slow peer cannot hold them up.
  std::mutex sendMu_;
  // Guards every field below; never held across connecting, writing or
  // waiting for the SDK: copy what is needed, unlock, act.
  mutable base::Mutex mu_;
  std::condition_variable_any changed_;  // pending_ or closed_ changed
  std::shared_ptr<detail::Transport> transport_ TAVIK_GUARDED_BY(mu_);
  std::string lastPayload_ TAVIK_GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> lastSentAt_ TAVIK_GUARDED_BY(mu_);
  std::string lastConnectError_ TAVIK_GUARDED_BY(mu_);
  base::Time lastConnectAt_ TAVIK_GUARDED_BY(mu_);
  std::optional<Activity> pending_ TAVIK_GUARDED_BY(mu_);  // held back by the minimum interval
  bool flusherRunning_ TAVIK_GUARDED_BY(mu_) = false;
  bool closed_ TAVIK_GUARDED_BY(mu_) = false;

  base::TaskGroup tasks_;  // the flusher of held-back activities
};

}  // namespace discordrpc
