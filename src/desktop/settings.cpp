/*
 * Keeps the bridge address and pairing key in force and mirrors them into the state's bridge
 * block. Loading and putting settings in force both set these members and rebuild the block from
 * scratch, while status and probe results only update fields of it. The switch is held in the
 * state alone, so BridgeConfigLocked joins it with the members here. Saving changes only the files
 * or the key store, so a new setting needs both a save and UseBridgeLocked.
 */
#include "desktop/settings.h"

#include <utility>

namespace desktop {

Settings::Settings(std::filesystem::path windowPreferencesPath, std::filesystem::path bridgePreferencePath,
                   std::shared_ptr<const CredentialStore> pairingKeyStore)
    : windowPreferencesPath_(std::move(windowPreferencesPath)),
      bridgePreferencePath_(std::move(bridgePreferencePath)),
      pairingKeyStore_(std::move(pairingKeyStore)) {}

bool Settings::LoadCloseToTray() const { return loadWindowPreferences(windowPreferencesPath_); }

base::Status Settings::SaveCloseToTray(bool on) const { return saveWindowPreferences(windowPreferencesPath_, on); }

void Settings::LoadBridgeLocked(RemoteSimulatorState& remote) {
  const remoteConnectionPreference saved = loadRemoteConnectionPreference(bridgePreferencePath_);
  std::string key;
  if (pairingKeyStore_) {
    if (auto loaded = pairingKeyStore_->Load()) key = std::move(*loaded);
  }
  bridgeAddress_ = saved.Address;
  // Copied, not moved, because key is tested again below for the switch and PairingKeySet.
  pairingKey_ = key;
  remote = RemoteSimulatorState{};
  // A file saying on with an address but no readable key loads as off, yet the address still
  // reaches the block.
  remote.Enabled = saved.Enabled && !key.empty() && !saved.Address.empty();
  remote.Address = saved.Address;
  remote.PairingKeySet = !key.empty();
}

BridgeConfig Settings::BridgeConfigLocked(const ViewState& state) const {
  return {.enabled = state.RemoteSimulator.Enabled, .address = bridgeAddress_, .pairingKey = pairingKey_};
}

base::Status Settings::SavePairingKey(std::string_view key) const {
  return pairingKeyStore_ ? pairingKeyStore_->Save(key) : base::Fail(credentials::kUnsupported);
}

base::Status Settings::SaveBridgePreference(bool on, std::string_view address) const {
  return saveRemoteConnectionPreference(bridgePreferencePath_, on, address);
}

void Settings::UseBridgeLocked(bool on, std::string address, std::string key, RemoteSimulatorState& remote) {
  bridgeAddress_ = std::move(address);
  // The address has no such guard: an empty one replaces the address in force.
  if (!key.empty()) pairingKey_ = std::move(key);
  remote = RemoteSimulatorState{};
  remote.Enabled = on;
  remote.Address = bridgeAddress_;
  remote.PairingKeySet = !pairingKey_.empty();
}

void Settings::ApplyBridgeStatusLocked(RemoteSimulatorState& remote, std::chrono::nanoseconds latency,
                                       const remotesim::Status& status, const base::Time& now) const {
  remote.Enabled = true;
  remote.Address = bridgeAddress_;
  remote.PairingKeySet = !pairingKey_.empty();
  remote.Reachable = true;
  remote.Connected = status.Connected;
  remote.Simulator = ShownPeerText(status.Simulator);
  remote.SimulatorKind = ShownPeerText(status.SimulatorKind);
  remote.BridgeVersion = ShownPeerText(status.BridgeVersion);
  remote.LastTelemetry = status.LastTelemetry;
  // The cast drops fractions of a millisecond, so 1.9 ms is shown as 1 and 0.4 ms as 0.
  if (latency > std::chrono::nanoseconds::zero()) {
    remote.LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(latency).count();
  }
  remote.LastChecked = now;
  remote.LastError.clear();
  if (!bridgeReadFault_.empty()) {
    // The bridge may call its simulator connected while the flight gets no
    // sample from it: the reads decide.
    remote.Connected = false;
    // Has to follow the clear() above, which would otherwise wipe the fault. Reachable stays true.
    remote.LastError = bridgeReadFault_;
  }
}

void Settings::ApplyProbeLocked(RemoteSimulatorState& remote, const remotesim::ProbeResult& probe,
                                const base::Time& now) const {
  remote.LastChecked = now;
  if (probe.error) {
    // Only these fields change on failure; the simulator names, version and latency keep their
    // last values.
    remote.Reachable = false;
    remote.Connected = false;
    remote.LastError = ShownPeerText(probe.error->Text());
  } else {
    ApplyBridgeStatusLocked(remote, probe.latency, probe.status, now);
  }
}

}  // namespace desktop
