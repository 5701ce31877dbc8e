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

constexpr std::string_view kSettingsPrefix = "Network simulator settings: ";

TAVIK_JSON_FIELDS(RemoteSimulatorSettings) {
  v("enabled", r.Enabled);
  v("address", r.Address);
  v("pairing_key", r.PairingKey);
}

TAVIK_JSON_FIELDS(remoteConnectionPreference) {
  v("enabled", r.Enabled);
  v("address", r.Address);
}

int64_t wholeMilliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// The settings are only ever read: the key the page typed is never written.
TAVIK_JSON_READER(RemoteSimulatorSettings)
TAVIK_JSON_RECORD(remoteConnectionPreference)

remoteConnectionPreference loadRemoteConnectionPreference(const std::filesystem::path& path) {
  if (path.empty()) return {};
  auto saved = base::json::Decode<remoteConnectionPreference>(base::ReadFileCapped(path, kMaxRemotePreferenceBytes));
  if (!saved) return {};
  saved->Address = std::string(base::TrimSpace(saved->Address));
  return *saved;
}

base::Status saveRemoteConnectionPreference(const std::filesystem::path& path, bool on, std::string_view address) {
  if (path.empty()) return base::Fail(errInvalidArgument());
  const remoteConnectionPreference saved{.Enabled = on, .Address = std::string(address)};
  return base::WriteFileAtomic(path, base::json::Encode(saved));
}

StateResult App::SetRemoteSimulatorSettings(const RemoteSimulatorSettings& settings) {
  // One change at a time, so the key store, the file and the state end with
  // the same settings.
  std::lock_guard write(remotePreferenceWriteMu);
  std::string address(base::TrimSpace(settings.Address));
  const std::string key(base::TrimSpace(settings.PairingKey));
  bool keyInForce = false;
  {
    std::shared_lock lock(mu);
    keyInForce = !remotePairingKey.empty();
  }

  if (settings.Enabled) {
    auto normalized = remotesim::NormalizeAddress(address);
    if (!normalized) return fail(std::string(kSettingsPrefix) + normalized.error().Text(), normalized.error());
    if (key.empty() && !keyInForce) {
      base::Error err = base::Error::New("enter the pairing key shown on the simulator PC");
      return fail(std::string(kSettingsPrefix) + err.Text(), err);
    }
    address = std::move(*normalized);
  }

  if (!key.empty()) {
    // Without secure storage the key is kept in memory for this run only.
    base::Status saved = remoteCredential ? remoteCredential->Save(key) : base::Fail(credentials::kUnsupported);
    if (!saved && !base::Is(saved.error(), credentials::kUnsupported)) {
      return fail("Could not securely save network pairing key: " + saved.error().Text(), saved.error());
    }
  }

  if (auto saved = saveRemoteConnectionPreference(remotePreferencePath, settings.Enabled, address); !saved) {
    return fail("Could not remember network settings: " + saved.error().Text(), saved.error());
  }

  std::unique_lock lock(mu);
  remoteAddress = address;
  if (!key.empty()) remotePairingKey = key;
  state.RemoteSimulator = RemoteSimulatorState{};
  state.RemoteSimulator.Enabled = settings.Enabled;
  state.RemoteSimulator.Address = address;
  state.RemoteSimulator.PairingKeySet = !remotePairingKey.empty();
  publishLocked();
  return {copyStateLocked(), std::nullopt};
}

StateResult App::TestRemoteSimulatorBridge(std::string_view address, std::string_view pairingKey) {
  StateResult stored = SetRemoteSimulatorSettings(
      {.Enabled = true, .Address = std::string(address), .PairingKey = std::string(pairingKey)});
  if (stored.error) return {GetState(), stored.error};

  const remotesim::ProbeResult probe = probeRemote(remoteSimulatorConfig(), timings.remoteTestTimeout);
  std::unique_lock lock(mu);
  applyProbeLocked(probe);
  if (probe.error) {
    state.Status = "Network simulator bridge test failed: " + shownPeerText(probe.error->Text());
    state.StatusLevel = StatusLevel::kError;
  } else {
    const int64_t ms = wholeMilliseconds(probe.latency);
    if (probe.status.Connected) {
      state.Status = fmt::format("Network simulator bridge connected to {} in {} ms.",
                                 shownPeerText(probe.status.Simulator), ms);
      state.StatusLevel = StatusLevel::kSuccess;
    } else {
      state.Status =
          fmt::format("Network simulator bridge reached in {} ms. Start MSFS or X-Plane on the simulator PC.", ms);
      state.StatusLevel = StatusLevel::kWarning;
    }
  }
  publishLocked();
  return {copyStateLocked(), probe.error};
}

ViewState App::RefreshSimulatorStatus() {
  const RemoteConfig config = remoteSimulatorConfig();
  if (config.enabled) {
    const remotesim::ProbeResult probe = probeRemote(config, timings.remoteRefreshTimeout);
    std::unique_lock lock(mu);
    applyProbeLocked(probe);
    if (!state.SimConnected) {
      if (probe.error) {
        state.DetectedSimulator = "Network bridge unavailable";
      } else {
        state.DetectedSimulator =
            probe.status.Connected ? "Network \u2022 " + shownPeerText(probe.status.Simulator) : "Network bridge ready";
      }
    }
    publishLocked();
    return copyStateLocked();
  }

  // One process snapshot, outside the lock.
  const sim::Kind kind = detect ? detect(sim::kAuto) : sim::Kind(sim::kAuto);
  std::unique_lock lock(mu);
  if (!state.SimConnected) state.DetectedSimulator = simulatorDisplayName(kind);
  publishLocked();
  return copyStateLocked();
}

remotesim::ProbeResult App::probeRemote(const RemoteConfig& config, std::chrono::nanoseconds limit) const {
  const base::Context ctx = base::Context::WithTimeout(rootCtx, limit);
  return remotesim::Probe(ctx, config.address, config.pairingKey);
}

void App::applyProbeLocked(const remotesim::ProbeResult& probe) {
  RemoteSimulatorState& remote = state.RemoteSimulator;
  remote.LastChecked = clock.Now().UTC();
  if (probe.error) {
    remote.Reachable = false;
    remote.Connected = false;
    remote.LastError = shownPeerText(probe.error->Text());
  } else {
    applyRemoteStatusLocked(probe.latency, probe.status);
  }
}

App::RemoteConfig App::remoteSimulatorConfig() const {
  std::shared_lock lock(mu);
  return {.enabled = state.RemoteSimulator.Enabled, .address = remoteAddress, .pairingKey = remotePairingKey};
}

void App::applyRemoteStatusLocked(std::chrono::nanoseconds latency, const remotesim::Status& status) {
  RemoteSimulatorState& remote = state.RemoteSimulator;
  remote.Enabled = true;
  remote.Address = remoteAddress;
  remote.PairingKeySet = !remotePairingKey.empty();
  remote.Reachable = true;
  remote.Connected = status.Connected;
  remote.Simulator = shownPeerText(status.Simulator);
  remote.SimulatorKind = shownPeerText(status.SimulatorKind);
  remote.BridgeVersion = shownPeerText(status.BridgeVersion);
  remote.LastTelemetry = status.LastTelemetry;
  if (latency > std::chrono::nanoseconds::zero()) remote.LatencyMS = wholeMilliseconds(latency);
  remote.LastChecked = clock.Now().UTC();
  remote.LastError.clear();
  if (!bridgeReadFault.empty()) {
    // The bridge may call its simulator connected while the flight gets no
    // sample from it: the reads decide.
    remote.Connected = false;
    remote.LastError = bridgeReadFault;
  }
}

std::unique_ptr<remotesim::Connector> App::newBridgeClient(const RemoteConfig& config) const {
  remotesim::Options options;
  options.telemetryWait = timings.flightLoop.bridgeTelemetryWait;
  return remotesim::NewConnector(config.address, config.pairingKey, options);
}

std::string App::shownPeerText(std::string_view text) { return base::CapText(text, kMaxShownPeerTextBytes); }

}  // namespace desktop
