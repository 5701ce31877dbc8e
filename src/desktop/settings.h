// The settings that outlive a run apart from the sign-in: the close-to-tray
// choice ("window-preferences.json") and the network bridge's switch and
// address ("remote-simulator.json") with its pairing key (its own credential
// store), plus what the flight loop's reads last said of the bridge. The App
// owns one Settings; its settings operations, the flight loop and the bid
// auto-start read and change it.
//
// Thread safety: none of its own. Members whose names end in Locked run
// with the App's lock held (for writing when they change something); the
// others touch only files and the key store, and the App serialises the
// changes of each file with a lock of its own, taken before its lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "desktop/services.h"
#include "desktop/state.h"
#include "remotesim/client.h"
#include "remotesim/protocol.h"

namespace desktop {

inline constexpr std::string_view kWindowPreferencesFile = "window-preferences.json";
inline constexpr std::string_view kRemoteSimulatorFile = "remote-simulator.json";

// The settings the page sends for the network bridge.
struct RemoteSimulatorSettings {
  bool Enabled = false;
  std::string Address{};     // as typed
  std::string PairingKey{};  // as typed; empty when none was typed
};
base::Status FromJSON(const base::json::Value& j, RemoteSimulatorSettings& v);
base::Status ReadJSON(base::json::TextReader& in, RemoteSimulatorSettings& v);

// Content of "window-preferences.json".
struct WindowPreferences {
  bool CloseToTray = false;
  friend bool operator==(const WindowPreferences&, const WindowPreferences&) = default;
};
void to_json(base::json::Value& j, const WindowPreferences& v);
base::Status FromJSON(const base::json::Value& j, WindowPreferences& v);
base::Status ReadJSON(base::json::TextReader& in, WindowPreferences& v);

// Content of "remote-simulator.json"; the pairing key never goes there.
struct RemoteConnectionPreference {
  bool Enabled = false;
  std::string Address;
  friend bool operator==(const RemoteConnectionPreference&, const RemoteConnectionPreference&) = default;
};
void to_json(base::json::Value& j, const RemoteConnectionPreference& v);
base::Status FromJSON(const base::json::Value& j, RemoteConnectionPreference& v);
base::Status ReadJSON(base::json::TextReader& in, RemoteConnectionPreference& v);

// The close-to-tray choice in path (true when unknown or unreadable).
bool LoadWindowPreferences(const std::filesystem::path& path);
base::Status SaveWindowPreferences(const std::filesystem::path& path, bool on);

// The saved switch and address (off and "" when unknown or unreadable).
RemoteConnectionPreference LoadRemoteConnectionPreference(const std::filesystem::path& path);
base::Status SaveRemoteConnectionPreference(const std::filesystem::path& path, bool on, std::string_view address);

// The network bridge settings in force.
struct BridgeConfig {
  bool enabled = false;
  std::string address;
  std::string pairingKey;
};

class Settings {
 public:
  // Settings kept in the two files (an empty path: not kept) and the key in
  // pairingKeyStore (none: not kept).
  Settings(std::filesystem::path windowPreferencesPath, std::filesystem::path bridgePreferencePath,
           std::shared_ptr<const CredentialStore> pairingKeyStore);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // The saved close-to-tray choice (true when unknown or unreadable).
  bool LoadCloseToTray() const;
  // Saves the choice; fails with "invalid argument" without a file, else
  // with the file system's error.
  base::Status SaveCloseToTray(bool on) const;

  // Reads the saved switch, address and key into the settings in force and
  // the state's bridge block: switched on only with an address and a key.
  // A key store that cannot be read counts as no key.
  void LoadBridgeLocked(RemoteSimulatorState& remote);
  // The bridge settings in force: the state's switch, the address and key.
  BridgeConfig BridgeConfigLocked(const ViewState& state) const;
  // Whether a pairing key is in force.
  bool PairingKeySetLocked() const { return !pairingKey_.empty(); }
  // Keeps key in the key store; without one, fails with
  // credentials::kUnsupported (the key is then kept for this run only).
  base::Status SavePairingKey(std::string_view key) const;
  // Saves the switch and the address; fails with "invalid argument" without
  // a file, else with the file system's error.
  base::Status SaveBridgePreference(bool on, std::string_view address) const;
  // Puts saved settings in force (an empty key keeps the one in force) and
  // resets the state's bridge block to them.
  void UseBridgeLocked(bool on, std::string address, std::string key, RemoteSimulatorState& remote);

  // Copies a bridge status into the state's block; latency 0 keeps the
  // latency shown. While the flight's reads fail, the block stays
  // disconnected with their error, whatever the status says.
  void ApplyBridgeStatusLocked(RemoteSimulatorState& remote, std::chrono::nanoseconds latency,
                               const remotesim::Status& status, const base::Time& now) const;
  // A probe's outcome into the state's block.
  void ApplyProbeLocked(RemoteSimulatorState& remote, const remotesim::ProbeResult& probe,
                        const base::Time& now) const;
  // Why the flight loop's bridge reads fail (as shown); "" once they work.
  void SetBridgeReadFaultLocked(std::string fault) { bridgeReadFault_ = std::move(fault); }

 private:
  const std::filesystem::path windowPreferencesPath_;
  const std::filesystem::path bridgePreferencePath_;
  const std::shared_ptr<const CredentialStore> pairingKeyStore_;
  std::string bridgeAddress_;  // as saved
  std::string pairingKey_;     // never copied into the state
  std::string bridgeReadFault_;
};

}  // namespace desktop
