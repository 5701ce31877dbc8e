// The network bridge: its settings (switch and address in
// "remote-simulator.json", the pairing key in its credential store), the
// bridge test, and the simulator line of the status panel.

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "desktop/app.h"
#include "remotesim/client.h"

namespace desktop {
namespace {

// Larger files are not read: the switch then counts as off.
constexpr size_t kMaxRemotePreferenceBytes = 4096;

// Goes before the reason on the status line only; the returned error holds the bare reason.
constexpr std::string_view kSettingsPrefix = "Network simulator settings: ";

TAVIK_JSON_FIELDS(RemoteSimulatorSettings) {
  v("enabled", r.Enabled);
  v("address", r.Address);
  v("pairing_key", r.PairingKey);
}

// Has no field for the pairing key, so encoding this record cannot put the key into the preference
// file.
TAVIK_JSON_FIELDS(RemoteConnectionPreference) {
  v("enabled", r.Enabled);
  v("address", r.Address);
}

// Part milliseconds are cut off, not rounded: 37.9 ms gives 37.
int64_t wholeMilliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// The settings are only ever read: the key the page typed is never written.
TAVIK_JSON_READER(RemoteSimulatorSettings)
TAVIK_JSON_RECORD(RemoteConnectionPreference)

RemoteConnectionPreference LoadRemoteConnectionPreference(const std::filesystem::path& path) {
  if (path.empty()) return {};
  auto saved = base::json::Decode<RemoteConnectionPreference>(base::ReadFileCapped(path, kMaxRemotePreferenceBytes));
  if (!saved) return {};
  saved->Address = std::string(base::TrimSpace(saved->Address));
  return *saved;
}

base::Status SaveRemoteConnectionPreference(const std::filesystem::path& path, bool on, std::string_view address) {
  // An empty path is an error here, while loading takes it for nothing saved; the caller can then
  // report that the settings were not remembered.
  if (path.empty()) return base::Fail(kInvalidArgument);
  const RemoteConnectionPreference saved{.Enabled = on, .Address = std::string(address)};
  return base::WriteFileAtomic(path, base::json::Encode(saved));
}

// Checks first, then stores the key, then the file, and changes the settings in memory last, so
// each early return leaves those in force as they were. A key saved before the file write fails
// stays in the store. Takes mu_ itself, so it must be called without it.
StateResult App::SetRemoteSimulatorSettings(const RemoteSimulatorSettings& settings) {
  // One change at a time, so the key store, the file and the state end with
  // the same settings.
  std::lock_guard write(remotePreferenceWriteMu_);
  std::string address(base::TrimSpace(settings.Address));
  const std::string key(base::TrimSpace(settings.PairingKey));
  bool keyInForce = false;
  {
    // Only this question is asked under mu_. The key store and the file are reached without it, so
    // readers of the state do not wait for them.
    base::SharedLock lock(mu_);
    keyInForce = settings_.PairingKeySetLocked();
  }

  // Switching off skips these checks and keeps the trimmed address as typed, whatever it is.
  if (settings.Enabled) {
    auto normalized = remotesim::NormalizeAddress(address);
    if (!normalized) return fail(std::string(kSettingsPrefix) + normalized.error().Text(), normalized.error());
    if (key.empty() && !keyInForce) {
      base::Error err = base::Error::New("enter the pairing key shown on the simulator PC");
      return fail(std::string(kSettingsPrefix) + err.Text(), err);
    }
    address = std::move(*normalized);
  }

  // A blank key never replaces a stored one; it means that the key in force stays.
  if (!key.empty()) {
    // Without secure storage the key is kept in memory for this run only.
    base::Status saved = settingsFiles().SavePairingKey(key);
    if (!saved && !base::Is(saved.error(), credentials::kUnsupported)) {
      return fail("Could not securely save network pairing key: " + saved.error().Text(), saved.error());
    }
  }

  if (auto saved = settingsFiles().SaveBridgePreference(settings.Enabled, address); !saved) {
    return fail("Could not remember network settings: " + saved.error().Text(), saved.error());
  }

  base::UniqueLock lock(mu_);
  settings_.UseBridgeLocked(settings.Enabled, std::move(address), key, state_.RemoteSimulator);
  publishLocked();
  return {copyStateLocked(), std::nullopt};
}

// Stores the settings before probing, so after a failed test the bridge stays switched on with the
// new address.
StateResult App::TestRemoteSimulatorBridge(std::string_view address, std::string_view pairingKey) {
  StateResult stored = SetRemoteSimulatorSettings(
      {.Enabled = true, .Address = std::string(address), .PairingKey = std::string(pairingKey)});
  if (stored.error) return {GetState(), stored.error};

  // Probes with the configuration now in force, not with the arguments: the address is normalised
  // by then, and a blank pairingKey gives way to the key in force. mu_ is not held while waiting
  // for the answer.
  const remotesim::ProbeResult probe = probeRemote(bridgeConfig(), timings_.remoteTestTimeout);
  base::UniqueLock lock(mu_);
  settings_.ApplyProbeLocked(state_.RemoteSimulator, probe, clock_.Now().UTC());
  if (probe.error) {
    state_.Status = "Network simulator bridge test failed: " + ShownPeerText(probe.error->Text());
    state_.StatusLevel = StatusLevel::kError;
  } else {
    const int64_t ms = wholeMilliseconds(probe.latency);
    if (probe.status.Connected) {
      state_.Status =
          fmt::format("Network simulator bridge connected to {} in {} ms.", ShownPeerText(probe.status.Simulator), ms);
      state_.StatusLevel = StatusLevel::kSuccess;
    } else {
      state_.Status =
          fmt::format("Network simulator bridge reached in {} ms. Start MSFS or X-Plane on the simulator PC.", ms);
      state_.StatusLevel = StatusLevel::kWarning;
    }
  }
  publishLocked();
  return {copyStateLocked(), probe.error};
}

ViewState App::RefreshSimulatorStatus() {
  // A copy taken before the probe, because waiting up to remoteRefreshTimeout with mu_ held would
  // block other users of the state.
  const BridgeConfig config = bridgeConfig();
  if (config.enabled) {
    const remotesim::ProbeResult probe = probeRemote(config, timings_.remoteRefreshTimeout);
    base::UniqueLock lock(mu_);
    settings_.ApplyProbeLocked(state_.RemoteSimulator, probe, clock_.Now().UTC());
    // While a simulator is connected its line is kept; the probe result above is applied all the
    // same.
    if (!state_.SimConnected) {
      if (probe.error) {
        state_.DetectedSimulator = "Network bridge unavailable";
      } else {
        state_.DetectedSimulator =
            probe.status.Connected ? "Network \u2022 " + ShownPeerText(probe.status.Simulator) : "Network bridge ready";
      }
    }
    publishLocked();
    return copyStateLocked();
  }

  // One process snapshot, outside the lock.
  const sim::Kind kind = detect_ ? detect_(sim::kAuto) : sim::Kind(sim::kAuto);
  base::UniqueLock lock(mu_);
  if (!state_.SimConnected) state_.DetectedSimulator = SimulatorDisplayName(kind);
  publishLocked();
  return copyStateLocked();
}

remotesim::ProbeResult App::probeRemote(const BridgeConfig& config, std::chrono::nanoseconds limit) const {
  const base::Context ctx = base::Context::WithTimeout(rootCtx_, limit);
  return remotesim::Probe(ctx, config.address, config.pairingKey);
}

// Takes mu_ itself, so callers must not hold it.
BridgeConfig App::bridgeConfig() const {
  base::SharedLock lock(mu_);
  return settings_.BridgeConfigLocked(state_);
}

std::unique_ptr<remotesim::Connector> App::makeBridgeClient(const BridgeConfig& config) const {
  remotesim::Options options;
  options.telemetryWait = timings_.flightLoop.bridgeTelemetryWait;
  return remotesim::NewConnector(config.address, config.pairingKey, options);
}

}  // namespace desktop
