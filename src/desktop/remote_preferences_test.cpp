/*
 * Runs the network bridge settings through an App against a fake bridge, with a World supplying
 * the files, the key store, the clock and the detected simulator. A test prepares the saved files
 * and key first, because the App takes up the switch, address and key when it is made; it then
 * calls the App and compares the returned state, the file and the key store. Whether a given key
 * is in force is found out indirectly, by letting the fake bridge answer or by switching on
 * without a key. One test drives Settings without an App, and the last runs operations from
 * several threads.
 */
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "fakes/bridge/fake_bridge.h"
#include "credentials/store.h"
#include "desktop/app.h"
#include "desktop/app_test_util.h"

namespace desktop {
namespace {

using testing::ShowStatus;
using testing::World;

constexpr std::string_view kKey = "K7XQ2M4PZR9TJ3WB6VNC8YDH5LFG2S4A";

// The caller owns the bridge, and destroying the pointer ends it; tests use this to make an
// address go dead.
std::unique_ptr<fakes::FakeBridge> startBridge() {
  auto bridge = fakes::FakeBridge::Start();
  EXPECT_TRUE(bridge) << bridge.error().Text();
  return std::move(*bridge);
}

// Whether the App has no pairing key in force: switching the bridge on then
// asks for one.
bool noKeyInForce(App& app) {
  // When a key is in force this call can succeed and change the settings, so ask only after the
  // checks on state and file.
  StateResult r = app.SetRemoteSimulatorSettings({.Enabled = true, .Address = "192.168.1.20"});
  return r.error && r.error->Text() == "enter the pairing key shown on the simulator PC";
}

// An address on loopback where nothing listens any more.
std::string closedAddress() {
  // The URL is taken while the bridge still runs; the bridge then ends with this function, leaving
  // an address that was in use a moment ago.
  auto bridge = startBridge();
  return bridge->URL();
}

std::string remoteFile(const World& world) {
  return base::ReadFileCapped(world.Offline("remote-simulator.json"), 1 << 16);
}

// Enabled comes out true only when the file says so, an address is there and a key could be
// loaded. The address is kept even when the switch is held off, and PairingKeySet follows the key
// store alone.
TEST(RemoteSettingsStartTest, TheSwitchIsOnOnlyWithAddressAndKey) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> key;
    bool loadFails;
    RemoteSimulatorState want;
  };
  const std::string saved = R"({"enabled":true,"address":"http://192.168.1.20:49777"})";
  // In the oversized case the JSON itself is good: its 54 bytes and 5000 spaces make 5054, over
  // the limit of 4096, so the size alone discards the file, address included. The key comes from
  // its own store and still counts as set.
  const Case cases[] = {
      {"nothing saved", std::nullopt, std::nullopt, false, {}},
      {"switch, address and key", saved, std::string(kKey), false,
       {.Enabled = true, .Address = "http://192.168.1.20:49777", .PairingKeySet = true}},
      {"no key stored", saved, std::nullopt, false, {.Address = "http://192.168.1.20:49777"}},
      {"key store unreadable", saved, std::string(kKey), true, {.Address = "http://192.168.1.20:49777"}},
      {"switched off", R"({"enabled":false,"address":" 192.168.1.20 "})", std::string(kKey), false,
       {.Address = "192.168.1.20", .PairingKeySet = true}},
      {"switch on without address", R"({"enabled":true,"address":""})", std::string(kKey), false,
       {.PairingKeySet = true}},
      {"file too large", R"({"enabled":true,"address":"http://192.168.1.20:49777"})" + std::string(5000, ' '),
       std::string(kKey), false, {.PairingKeySet = true}},
      {"broken file", R"({"enabled":true,)", std::nullopt, false, {}},
  };
  for (const Case& c : cases) {
    World world;
    if (c.file) { ASSERT_TRUE(base::WriteFile(world.Offline("remote-simulator.json"), *c.file)); }
    if (c.key) { ASSERT_TRUE(world.pairing->Save(*c.key)); }
    if (c.loadFails) world.pairing->FailLoads(base::Error::New("secret service locked"));
    auto app = world.NewApp();
    EXPECT_EQ(app->GetState().RemoteSimulator, c.want) << c.name;
    // The flight loop reads the same settings: a Settings over the same files
    // and key store puts the same switch in force.
    Settings settings(world.Offline("window-preferences.json"), world.Offline("remote-simulator.json"), world.pairing);
    // The Locked methods need no lock here, since this Settings belongs to the test's thread
    // alone. BridgeConfigLocked takes a ViewState, so the loaded block is put into one first.
    RemoteSimulatorState loaded;
    settings.LoadBridgeLocked(loaded);
    ViewState view;
    view.RemoteSimulator = loaded;
    EXPECT_EQ(settings.BridgeConfigLocked(view).enabled, c.want.Enabled) << c.name;
  }
}

TEST(RemoteSettingsTest, RefusedSettingsChangeNothing) {
  struct Case {
    const char* name;
    RemoteSimulatorSettings settings;
    bool keyInForce;
    std::string want;  // sentence after "Network simulator settings: "
  };
  // The first case brings a key with a bad address: that key must not reach the store. In the
  // second, two spaces trim to nothing and count as no key. In the third no key is typed, so the
  // refusal comes from the address although a key is in force.
  const Case cases[] = {
      {"ftp address", {.Enabled = true, .Address = "ftp://192.168.1.20", .PairingKey = std::string(kKey)}, false,
       "simulator bridge address must use http or https"},
      {"no key at all", {.Enabled = true, .Address = "192.168.1.20", .PairingKey = "  "}, false,
       "enter the pairing key shown on the simulator PC"},
      {"bad address with a key in force", {.Enabled = true, .Address = "ftp://x"}, true,
       "simulator bridge address must use http or https"},
  };
  for (const Case& c : cases) {
    World world;
    if (c.keyInForce) { ASSERT_TRUE(world.pairing->Save("OLDKEY")); }
    auto app = world.NewApp();
    const ViewState before = app->GetState();
    StateResult r = app->SetRemoteSimulatorSettings(c.settings);
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->Text(), c.want) << c.name;
    EXPECT_EQ(r.state.Status, "Network simulator settings: " + c.want) << c.name;
    EXPECT_EQ(r.state.StatusLevel, StatusLevel::kError);
    // Only this block must be unchanged; the status line does change, to the refusal.
    EXPECT_EQ(r.state.RemoteSimulator, before.RemoteSimulator) << c.name;
    EXPECT_FALSE(std::filesystem::exists(world.Offline("remote-simulator.json"))) << c.name;
    EXPECT_EQ(world.pairing->Secret(), c.keyInForce ? std::optional<std::string>("OLDKEY") : std::nullopt);
  }
}

TEST(RemoteSettingsTest, AcceptedSettingsAreStoredAndShown) {
  auto bridge = startBridge();
  World world;
  auto app = world.NewApp();
  ShowStatus(*app, false, "Something earlier.", StatusLevel::kWarning);

  // Switched on: the address is normalised, the key goes to its store only.
  StateResult r = app->SetRemoteSimulatorSettings(
      {.Enabled = true, .Address = " 192.168.1.20 ", .PairingKey = "  " + std::string(kKey) + " "});
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.state.Status, "Something earlier.");
  EXPECT_EQ(r.state.RemoteSimulator,
            (RemoteSimulatorState{.Enabled = true, .Address = "http://192.168.1.20:49777", .PairingKeySet = true}));
  EXPECT_EQ(remoteFile(world), R"({"enabled":true,"address":"http://192.168.1.20:49777"})");
  EXPECT_EQ(world.pairing->Secret(), std::string(kKey));

  // A new address without a key typed keeps the key in force: the bridge,
  // which checks the key, answers.
  r = app->SetRemoteSimulatorSettings({.Enabled = true, .Address = bridge->URL() + "/"});
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.state.RemoteSimulator.PairingKeySet);
  // The refresh below proves the key only if the bridge expects kKey, so this is asserted first.
  ASSERT_EQ(bridge->Key(), kKey);
  EXPECT_TRUE(app->RefreshSimulatorStatus().RemoteSimulator.Reachable);

  // Switched off, an address that would not pass is kept as typed; the key
  // stays.
  r = app->SetRemoteSimulatorSettings({.Enabled = false, .Address = "  ftp://not checked "});
  ASSERT_FALSE(r.error);
  // The fields filled by the refresh above, such as Reachable, are left at their defaults in this
  // expected value: new settings drop the old probe result.
  EXPECT_EQ(r.state.RemoteSimulator,
            (RemoteSimulatorState{.Enabled = false, .Address = "ftp://not checked", .PairingKeySet = true}));
  EXPECT_EQ(remoteFile(world), R"({"enabled":false,"address":"ftp://not checked"})");
  EXPECT_EQ(world.pairing->Secret(), std::string(kKey));

  // The next run starts from what was saved.
  auto next = world.NewApp();
  EXPECT_EQ(next->GetState().RemoteSimulator, r.state.RemoteSimulator);
}

// What remains after a failure depends on the step that failed: the key is saved before the file,
// and the settings in memory change last.
TEST(RemoteSettingsTest, StorageFailures) {
  {
    // The key store fails: nothing changes, not even the file.
    World world;
    world.pairing->FailSaves(base::Error::New("secret service locked"));
    auto app = world.NewApp();
    StateResult r = app->SetRemoteSimulatorSettings(
        {.Enabled = true, .Address = "192.168.1.20", .PairingKey = std::string(kKey)});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.state.Status, "Could not securely save network pairing key: secret service locked");
    EXPECT_FALSE(r.state.RemoteSimulator.Enabled);
    EXPECT_FALSE(std::filesystem::exists(world.Offline("remote-simulator.json")));
    EXPECT_TRUE(noKeyInForce(*app));
  }
  {
    // No secure storage: the key holds for this run only (the bridge, which
    // checks it, answers).
    auto bridge = startBridge();
    World world;
    world.pairing->FailSaves(credentials::kUnsupported);
    auto app = world.NewApp();
    StateResult r = app->SetRemoteSimulatorSettings(
        {.Enabled = true, .Address = bridge->URL(), .PairingKey = std::string(kKey)});
    ASSERT_FALSE(r.error) << r.error->Text();
    EXPECT_TRUE(r.state.RemoteSimulator.Enabled);
    ASSERT_EQ(bridge->Key(), kKey);
    EXPECT_TRUE(app->RefreshSimulatorStatus().RemoteSimulator.Reachable);
    // The file says on, but no key was stored, so the next run starts switched off.
    EXPECT_FALSE(world.NewApp()->GetState().RemoteSimulator.Enabled);
  }
  {
    // Offline folder unknown: the key was saved, but the settings are not
    // taken.
    World world;
    // Set before the App is made. Saving the preference then fails with "invalid argument", the
    // result for an empty path.
    world.dataFolder = false;
    auto app = world.NewApp();
    StateResult r = app->SetRemoteSimulatorSettings(
        {.Enabled = true, .Address = "192.168.1.20", .PairingKey = std::string(kKey)});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), "invalid argument");
    EXPECT_EQ(r.state.Status, "Could not remember network settings: invalid argument");
    EXPECT_FALSE(r.state.RemoteSimulator.Enabled);
    EXPECT_TRUE(noKeyInForce(*app));
    // The key is in the store although this App does not use it: the failed file write does not
    // take it back.
    EXPECT_EQ(world.pairing->Secret(), std::string(kKey));
  }
}

// Both calls store their settings before probing, so the second can leave the key blank and go on
// with the first one's.
TEST(RemoteBridgeTest, TestReportsTheBridgeAndItsSimulator) {
  auto bridge = startBridge();
  World world;
  auto app = world.NewApp();

  // A bridge without a simulator: reached, with a warning.
  StateResult r = app->TestRemoteSimulatorBridge(bridge->URL(), kKey);
  ASSERT_FALSE(r.error) << r.error->Text();
  // Refers into r, so it is not used again once r takes the second result.
  const RemoteSimulatorState& remote = r.state.RemoteSimulator;
  EXPECT_TRUE(remote.Enabled);
  EXPECT_TRUE(remote.Reachable);
  EXPECT_FALSE(remote.Connected);
  EXPECT_EQ(remote.BridgeVersion, "0.1.0-beta.4.4");
  // The check time comes from the World's clock and can be compared exactly; the latency varies
  // from run to run, so the status is matched by pattern.
  EXPECT_EQ(remote.LastChecked, world.clock.Now());
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kWarning);
  EXPECT_TRUE(std::regex_match(
      r.state.Status,
      std::regex(R"(Network simulator bridge reached in \d+ ms\. Start MSFS or X-Plane on the simulator PC\.)")))
      << r.state.Status;

  // With a simulator behind it: success, and the simulator's name.
  bridge->SetStatus(true, "xplane", "X-Plane", "Connected to X-Plane");
  r = app->TestRemoteSimulatorBridge(bridge->URL(), "");
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_TRUE(r.state.RemoteSimulator.Connected);
  EXPECT_EQ(r.state.RemoteSimulator.Simulator, "X-Plane");
  EXPECT_EQ(r.state.RemoteSimulator.SimulatorKind, "xplane");
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kSuccess);
  EXPECT_TRUE(std::regex_match(r.state.Status,
                               std::regex(R"(Network simulator bridge connected to X-Plane in \d+ ms\.)")))
      << r.state.Status;
}

// Covers two ways to fail: at the probe, after the settings were stored, and at the settings,
// before anything is probed.
TEST(RemoteBridgeTest, ATestThatCannotReachTheBridgeFails) {
  World world;
  auto app = world.NewApp();
  StateResult r = app->TestRemoteSimulatorBridge(closedAddress(), kKey);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Text().starts_with("network simulator bridge: ")) << r.error->Text();
  // The same text on both sides also means that ShownPeerText passes this message through
  // unchanged.
  EXPECT_EQ(r.state.Status, "Network simulator bridge test failed: " + r.error->Text());
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kError);
  EXPECT_FALSE(r.state.RemoteSimulator.Reachable);
  EXPECT_EQ(r.state.RemoteSimulator.LastError, r.error->Text());
  EXPECT_EQ(r.state.RemoteSimulator.LastChecked, world.clock.Now());
  // The settings were stored before the probe.
  EXPECT_TRUE(r.state.RemoteSimulator.Enabled);

  // Refused settings return the state as it stands and the settings' error.
  r = app->TestRemoteSimulatorBridge("ftp://x", kKey);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.state.Status, "Network simulator settings: simulator bridge address must use http or https");
}

TEST(RemoteBridgeTest, AWrongKeyIsReportedWithoutTheKey) {
  auto bridge = startBridge();
  World world;
  auto app = world.NewApp();
  const std::string wrong = "WRONGKEY5ZQ3M7XJ";
  StateResult r = app->TestRemoteSimulatorBridge(bridge->URL(), wrong);
  ASSERT_TRUE(r.error);
  // State, error and file are searched as one string. The key store is left out, since the wrong
  // key was saved there before the probe.
  const std::string everything = base::json::Encode(r.state) + r.error->Text() + remoteFile(world);
  EXPECT_EQ(everything.find(wrong), std::string::npos);
  EXPECT_FALSE(r.state.RemoteSimulator.Reachable);
}

TEST(RemoteBridgeTest, RefreshShowsTheSimulatorLine) {
  auto bridge = startBridge();
  World world;
  auto app = world.NewApp();

  // Switched off: the simulator detected on this computer.
  struct Case {
    const char* detected;
    const char* want;
  };
  // The detector is asked on each refresh, so changing its answer is enough. "auto" means that
  // none was found and gives an empty line.
  for (const Case& c : {Case{"msfs", "Microsoft Flight Simulator"}, Case{"xplane", "X-Plane"}, Case{"auto", ""}}) {
    *world.detected = c.detected;
    EXPECT_EQ(app->RefreshSimulatorStatus().DetectedSimulator, c.want);
  }

  ASSERT_FALSE(app->SetRemoteSimulatorSettings({.Enabled = true, .Address = bridge->URL(), .PairingKey = std::string(kKey)})
                   .error);
  ShowStatus(*app, false, "Unchanged by refreshes.");
  ViewState s = app->RefreshSimulatorStatus();
  EXPECT_EQ(s.DetectedSimulator, "Network bridge ready");
  EXPECT_TRUE(s.RemoteSimulator.Reachable);
  EXPECT_EQ(s.Status, "Unchanged by refreshes.");

  bridge->SetStatus(true, "msfs", "Microsoft Flight Simulator", "Connected");
  s = app->RefreshSimulatorStatus();
  EXPECT_EQ(s.DetectedSimulator, "Network \u2022 Microsoft Flight Simulator");
  EXPECT_TRUE(s.RemoteSimulator.Connected);

  // While the flight loop holds a simulator the line stays, the block moves.
  app->WithStateForTesting([&](ViewState& s) { s.SimConnected = true; });
  // A refresh would now say "Network bridge ready" if SimConnected did not hold the line.
  bridge->SetStatus(false, "auto", "", "Waiting for MSFS or X-Plane");
  s = app->RefreshSimulatorStatus();
  EXPECT_EQ(s.DetectedSimulator, "Network \u2022 Microsoft Flight Simulator");
  EXPECT_FALSE(s.RemoteSimulator.Connected);

  // Released before the bridge goes, or the line would stay as it was.
  app->WithStateForTesting([&](ViewState& s) { s.SimConnected = false; });
  const std::string url = bridge->URL();
  bridge.reset();
  s = app->RefreshSimulatorStatus();
  EXPECT_EQ(s.DetectedSimulator, "Network bridge unavailable");
  EXPECT_FALSE(s.RemoteSimulator.Reachable);
  EXPECT_FALSE(s.RemoteSimulator.LastError.empty());
  EXPECT_EQ(s.Status, "Unchanged by refreshes.");
}

TEST(RemoteBridgeTest, ApplyStatusKeepsTheLatencyWhenNoneIsGiven) {
  World world;
  remotesim::Status status;
  status.Connected = true;
  status.Simulator = "X-Plane";
  status.SimulatorKind = "xplane";
  status.BridgeVersion = "0.1.0-beta.4.4";
  status.LastTelemetry = base::Time::FromCivilUTC(2026, 6, 1, 11, 59, 58);
  // Empty paths and no key store: nothing is loaded or saved in this test.
  Settings settings("", "", nullptr);
  RemoteSimulatorState remote;
  // Starts switched off, so the Enabled checked below was set by applying a status.
  settings.UseBridgeLocked(false, "http://192.168.1.20:49777", "", remote);
  remote.LastError = "earlier failure";
  // 37900 microseconds are 37.9 ms, cut to 37.
  settings.ApplyBridgeStatusLocked(remote, std::chrono::microseconds(37900), status, world.clock.Now());
  EXPECT_EQ(remote.LatencyMS, 37);
  // Zero stands for no measurement, so 37 must not become 0.
  settings.ApplyBridgeStatusLocked(remote, std::chrono::nanoseconds(0), status, world.clock.Now());
  const RemoteSimulatorState& r = remote;
  EXPECT_EQ(r.LatencyMS, 37);
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.Address, "http://192.168.1.20:49777");
  EXPECT_FALSE(r.PairingKeySet);
  EXPECT_TRUE(r.Reachable);
  EXPECT_EQ(r.LastTelemetry, status.LastTelemetry);
  EXPECT_EQ(r.LastChecked, world.clock.Now());
  EXPECT_EQ(r.LastError, "");
}

// Settings, tests, refreshes and reads from many bridge workers at once.
TEST(RemoteBridgeTest, OperationsRunSideBySide) {
  auto bridge = startBridge();
  World world;
  auto app = world.NewApp();
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    // i is captured by value, because the loop changes it while the workers run.
    workers.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        switch (i) {
          case 0:
            if (app->SetRemoteSimulatorSettings({.Enabled = true, .Address = bridge->URL(), .PairingKey = std::string(kKey)})
                    .error) {
              ++failures;
            }
            break;
          case 1:
            (void)app->RefreshSimulatorStatus();
            break;
          // Rounds 0 to 4 give true, false, true, false, true, so the last write is true whatever
          // the other workers do; the check at the end relies on an odd number of rounds.
          case 2:
            (void)app->SetCloseToTrayEnabled(round % 2 == 0);
            break;
          default:
            (void)base::json::Encode(app->GetState());
        }
      }
    });
  }
  // The files are read only after the join. Worker 0 writes the same settings each round, so its
  // file has one possible end.
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(remoteFile(world), R"({"enabled":true,"address":")" + bridge->URL() + R"("})");
  EXPECT_EQ(base::ReadFileCapped(world.Offline("window-preferences.json"), 100), R"({"close_to_tray":true})");
}

}  // namespace
}  // namespace desktop
