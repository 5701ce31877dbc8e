/*
 * Checks how the bridge settings move between the preference file, the key store, the members of
 * Settings and the state's block. Each test works on a temporary directory and an in-memory key
 * store, which it can fill, make fail or read back around the calls. The Locked methods are called
 * without a lock, as each test runs them from a single thread. Results are checked on both sides:
 * the block the page would see and the configuration that carries the key.
 */
#include "desktop/settings.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "desktop/app_test_util.h"

namespace desktop {
namespace {

constexpr std::string_view kPairingKey = "K7XQ2M4PZR9TJ3WB6VNC8YDH5LFG2S4A";

struct SettingsWorld {
  support::TempDir dir{"settings"};
  // Shared with the Settings under test, so a test can arrange failures beforehand and look at the
  // stored secret afterwards.
  std::shared_ptr<testing::MemoryStore> pairing = std::make_shared<testing::MemoryStore>();

  std::filesystem::path bridgeFile() const { return dir.Path() / "remote-simulator.json"; }
  // Settings cannot be copied or moved; returning it works because the object is built directly in
  // the caller's variable.
  Settings New() const { return Settings(dir.Path() / "window-preferences.json", bridgeFile(), pairing); }
};

// BridgeConfigLocked takes the switch from the state and the rest from its own members, so the
// block under test is placed in a fresh ViewState first.
BridgeConfig configOf(const Settings& settings, const RemoteSimulatorState& remote) {
  ViewState state;
  state.RemoteSimulator = remote;
  return settings.BridgeConfigLocked(state);
}

// What a run starts with: the key in force is the stored one even while the
// switch stays off; the switch is on only with an address and a key.
TEST(SettingsBridge, LoadPutsTheSavedKeyInForce) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> key;
    bool loadFails;
    bool wantEnabled;
    std::string wantAddress;
    std::string wantKey;
  };
  const std::string saved = R"({"enabled":true,"address":"http://192.168.1.20:49777"})";
  // The address in the "switched off" row is stored with spaces around it and expected without
  // them, so loading has to trim it. In the "broken file" row the cut-off JSON yields off and no
  // address, but the key still loads because it comes from a separate store.
  const Case cases[] = {
      {"nothing saved", std::nullopt, std::nullopt, false, false, "", ""},
      {"switch, address and key", saved, std::string(kPairingKey), false, true, "http://192.168.1.20:49777",
       std::string(kPairingKey)},
      {"no key stored", saved, std::nullopt, false, false, "http://192.168.1.20:49777", ""},
      {"key store unreadable", saved, std::string(kPairingKey), true, false, "http://192.168.1.20:49777", ""},
      {"switched off", R"({"enabled":false,"address":" 192.168.1.20 "})", std::string(kPairingKey), false, false,
       "192.168.1.20", std::string(kPairingKey)},
      {"switch on without address", R"({"enabled":true,"address":""})", std::string(kPairingKey), false, false, "",
       std::string(kPairingKey)},
      {"broken file", R"({"enabled":true,)", std::string(kPairingKey), false, false, "", std::string(kPairingKey)},
  };
  for (const Case& c : cases) {
    // A new directory and store for each case, so no file, key or injected failure carries over to
    // the next.
    SettingsWorld w;
    if (c.file) { ASSERT_TRUE(base::WriteFile(w.bridgeFile(), *c.file)); }
    if (c.key) { ASSERT_TRUE(w.pairing->Save(*c.key)); }
    // The key was stored just before, so this case tells a failed read apart from a missing key;
    // both must end with no key in force.
    if (c.loadFails) w.pairing->FailLoads(base::Error::New("secret service locked"));
    Settings settings = w.New();
    RemoteSimulatorState remote;
    // A leftover value that loading has to wipe; comparing the whole block below would reveal it.
    remote.LastError = "from before";
    settings.LoadBridgeLocked(remote);
    EXPECT_EQ(remote, (RemoteSimulatorState{.Enabled = c.wantEnabled,
                                            .Address = c.wantAddress,
                                            .PairingKeySet = !c.wantKey.empty()}))
        << c.name;
    EXPECT_EQ(settings.PairingKeySetLocked(), !c.wantKey.empty()) << c.name;
    const BridgeConfig config = configOf(settings, remote);
    EXPECT_EQ(config.enabled, c.wantEnabled) << c.name;
    EXPECT_EQ(config.address, c.wantAddress) << c.name;
    EXPECT_EQ(config.pairingKey, c.wantKey) << c.name;
  }
}

// Settings put in force: an empty key keeps the key in force, a new one
// replaces it; the block shows the new switch and address only.
TEST(SettingsBridge, UseKeepsTheKeyInForceUnlessANewOneIsGiven) {
  SettingsWorld w;
  ASSERT_TRUE(w.pairing->Save("OLDKEY"));
  Settings settings = w.New();
  RemoteSimulatorState remote;
  settings.LoadBridgeLocked(remote);

  struct Step {
    bool on;
    std::string address;
    std::string key;
    std::string wantKey;
  };
  // The steps build on each other: the third gives no key and expects the one set by the second,
  // not the stored OLDKEY. Its address shows that UseBridgeLocked takes any text as it is.
  const Step steps[] = {
      {true, "http://10.0.0.7:5000", "", "OLDKEY"},
      {true, "http://10.0.0.8:5000", std::string(kPairingKey), std::string(kPairingKey)},
      {false, "ftp://not checked", "", std::string(kPairingKey)},
  };
  for (const Step& s : steps) {
    // Set anew before each step to prove that the block is reset and not merely updated.
    remote.Reachable = true;
    settings.UseBridgeLocked(s.on, s.address, s.key, remote);
    EXPECT_EQ(remote, (RemoteSimulatorState{.Enabled = s.on, .Address = s.address, .PairingKeySet = true}))
        << s.address;
    const BridgeConfig config = configOf(settings, remote);
    EXPECT_EQ(config.enabled, s.on) << s.address;
    EXPECT_EQ(config.address, s.address) << s.address;
    EXPECT_EQ(config.pairingKey, s.wantKey) << s.address;
  }
  // The key store is the App's to write; putting settings in force leaves it.
  EXPECT_EQ(w.pairing->Secret(), std::optional<std::string>("OLDKEY"));
}

TEST(SettingsBridge, TheKeyStoreAndTheFileReportTheirFailures) {
  {
    SettingsWorld w;
    w.pairing->FailSaves(base::Error::New("secret service locked"));
    // The store's own error has to come back unchanged, since SavePairingKey passes it straight
    // through.
    base::Status saved = w.New().SavePairingKey(kPairingKey);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Text(), "secret service locked");
  }
  {
    // Without a key store the key cannot be kept beyond this run.
    Settings settings("", "", nullptr);
    base::Status saved = settings.SavePairingKey(kPairingKey);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(base::Is(saved.error(), credentials::kUnsupported)) << saved.error().Text();
    // The empty path stands for a preference that is not kept, which is reported as an error and
    // not silently accepted.
    saved = settings.SaveBridgePreference(true, "http://192.168.1.20:49777");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Text(), "invalid argument");
  }
  {
    SettingsWorld w;
    Settings settings = w.New();
    ASSERT_TRUE(settings.SavePairingKey(kPairingKey));
    EXPECT_EQ(w.pairing->Secret(), std::optional<std::string>(std::string(kPairingKey)));
    ASSERT_TRUE(settings.SaveBridgePreference(true, "http://192.168.1.20:49777"));
    // The exact text is compared, which also proves that the pairing key saved just before did not
    // end up in this file.
    EXPECT_EQ(base::ReadFileCapped(w.bridgeFile(), 1 << 16),
              R"({"enabled":true,"address":"http://192.168.1.20:49777"})");
  }
}

}  // namespace
}  // namespace desktop
