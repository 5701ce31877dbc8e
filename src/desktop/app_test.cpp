/*
 * Checks the desktop app through the view state it hands out and through the free functions behind
 * it. A test sets up a World, changes its files, dependencies or data folder first, and then
 * builds an app from it, because the app takes its preferences and services at start. Calls on the
 * app return a copy of the state, which the tests compare with expected values and in places with
 * a later GetState(). The free functions for addresses, names, phases and paths are mostly checked
 * with tables of input and result.
 */
#include "desktop/app.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "desktop/app_test_util.h"

namespace desktop {
namespace {

using testing::ShowStatus;
using testing::World;

// A failed ASSERT_TRUE returns from this helper alone; the calling test is marked failed but
// carries on.
void writeFile(const std::filesystem::path& path, std::string_view text) {
  ASSERT_TRUE(base::WriteFile(path, text));
}

// A file that cannot be used (missing, broken, wrong type, too large) gives the default, true. A
// valid object without the key is different: it counts as read, and the absent value becomes
// false.
TEST(WindowPreferencesTest, TheFileDecidesCloseToTrayAtStart) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    bool want;
  };
  // The limit is 16384 bytes, inclusive. The JSON text is 23 bytes, so 23 + (16384 - 23) spaces is
  // exactly 16384 and its false is honoured, while 23 + 16384 = 16407 is over the limit and falls
  // back to true.
  const Case cases[] = {
      {"first start", std::nullopt, true},
      {"switched off", R"({"close_to_tray":false})", false},
      {"switched on", R"({"close_to_tray":true})", true},
      {"no key", "{}", false},
      {"broken", R"({"close_to_tray":fal)", true},
      {"wrong type", R"({"close_to_tray":"no"})", true},
      {"too large", R"({"close_to_tray":false})" + std::string(16384, ' '), true},
      {"at the size limit", R"({"close_to_tray":false})" + std::string(16384 - 23, ' '), false},
  };
  for (const Case& c : cases) {
    // A fresh world per case keeps one case's file from reaching the next, which matters for
    // "first start".
    World world;
    // The file has to be in place before NewApp(), since the value is checked straight after the
    // start.
    if (c.file) writeFile(world.Offline("window-preferences.json"), *c.file);
    EXPECT_EQ(world.NewApp()->GetState().CloseToTrayEnabled, c.want) << c.name;
  }
}

TEST(WindowPreferencesTest, TheChoiceIsSavedForTheNextRun) {
  World world;
  auto app = world.NewApp();
  // A first start gives true, so choosing false proves a real change.
  ViewState s = app->SetCloseToTrayEnabled(false);
  EXPECT_FALSE(s.CloseToTrayEnabled);
  EXPECT_EQ(s.Status, std::string(kReadySentence));

  const auto path = world.Offline("window-preferences.json");
  // Compares the exact bytes: no spaces and no final newline.
  EXPECT_EQ(base::ReadFileCapped(path, 1024), R"({"close_to_tray":false})");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; what remains must be read and write for the
  // owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  // A second app in the same world has nothing but the saved file to learn the choice from.
  EXPECT_FALSE(world.NewApp()->GetState().CloseToTrayEnabled);
}

TEST(WindowPreferencesTest, AFailedSaveWarnsAndKeepsTheChoiceForThisRun) {
  {
    World world;
    // Must be set before NewApp(). Without a data folder the preference path is empty, so there is
    // nowhere to save.
    world.dataFolder = false;
    auto app = world.NewApp();
    EXPECT_TRUE(app->GetState().CloseToTrayEnabled);
    // Makes the app busy beforehand, to show further down that the warning replaces the sentence
    // but leaves Busy alone.
    ShowStatus(*app, true, "Working…");
    ViewState s = app->SetCloseToTrayEnabled(false);
    EXPECT_FALSE(s.CloseToTrayEnabled);
    EXPECT_EQ(s.Status, "Could not save close-to-tray preference: invalid argument");
    EXPECT_EQ(s.StatusLevel, StatusLevel::kWarning);
    EXPECT_TRUE(s.Busy);
    // The warning is in the stored state too, not just in the returned copy.
    EXPECT_EQ(app->GetState().Status, s.Status);
  }
  {
    // A folder where the file should be: the rename fails and the temporary
    // file does not stay behind.
    World world;
    const auto path = world.Offline("window-preferences.json");
    std::filesystem::create_directories(path / "inside");
    auto app = world.NewApp();
    ViewState s = app->SetCloseToTrayEnabled(true);
    EXPECT_TRUE(s.CloseToTrayEnabled);
    // Compares the fixed start of the sentence, as the rest is the error text of the failed save.
    EXPECT_TRUE(s.Status.starts_with("Could not save close-to-tray preference: ")) << s.Status;
    EXPECT_EQ(s.StatusLevel, StatusLevel::kWarning);
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  }
}

TEST(AppTest, ThePublishStepRewritesTheSentenceAndKeepsBusyAndLevel) {
  struct Case {
    const char* name;
    bool busy;
    StatusLevel level;
  };
  const Case cases[] = {
      {"busy", true, StatusLevel::kInfo},
      {"info", false, StatusLevel::kInfo},
      {"warning", false, StatusLevel::kWarning},
  };
  World world;
  auto app = world.NewApp();
  for (const Case& c : cases) {
    // Puts another sentence and busy = true in place first, so the sentence checked below must
    // come from the second call, and the two cases that are not busy must really clear the flag.
    ShowStatus(*app, true, "before");
    ShowStatus(*app, c.busy, "Signing into Norvane Virtual…", c.level);
    ViewState s = app->GetState();
    EXPECT_EQ(s.Busy, c.busy) << c.name;
    EXPECT_EQ(s.StatusLevel, c.level) << c.name;
    // The airline name in the sentence is swapped for this build's name; the text around it stays.
    EXPECT_EQ(s.Status, "Signing into Marvessa VA…") << c.name;
  }
}

TEST(AppTest, AFailedOperationReturnsTheCopyOfItsPublishAndTheError) {
  World world;
  auto app = world.NewApp();
  // Starts from busy, so that Busy being false afterwards is the work of the failed login.
  ShowStatus(*app, true, "Loading…");
  // A login of one space counts as missing, even though a password is given. The error keeps its
  // plain text, while the status gets a sentence meant for the user.
  StateResult r = app->Login(" ", "secret", false);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "login and password are required");
  // The copy shows what the next read shows: the sentence in this build's
  // words, at level "error", no longer busy.
  EXPECT_EQ(r.state.Status, "Enter your Marvessa VA email / pilot ID and password.");
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kError);
  EXPECT_FALSE(r.state.Busy);
  // Comparing the encoded JSON covers the whole written state at once, not just the three fields
  // above.
  EXPECT_EQ(base::json::Encode(app->GetState()), base::json::Encode(r.state));
}

// The healthy flag is decisive: false gives "Incomplete" with or without warnings. Warnings merely
// split the healthy case in two.
TEST(AppTest, InstallationHealthShowsInDiagnostics) {
  struct Case {
    bool healthy;
    std::vector<std::string> warnings;
    const char* status;
  };
  const Case cases[] = {
      {true, {}, "Healthy"},
      {true, {"SimConnect.dll is missing"}, "Healthy with optional components missing"},
      {false, {"VERSION.txt is missing"}, "Incomplete"},
      {false, {}, "Incomplete"},
  };
  for (const Case& c : cases) {
    World world;
    auto app = world.NewApp();
    installhealth::Report report;
    report.Healthy = c.healthy;
    report.Warnings = c.warnings;
    app->SetInstallationHealth("/logs/TAVIKTracker-install-health.json", report);
    DiagnosticsState d = app->GetState().Diagnostics;
    EXPECT_EQ(d.InstallationStatus, c.status);
    EXPECT_EQ(d.InstallationWarnings, c.warnings);
    EXPECT_EQ(d.InstallationReportPath, "/logs/TAVIKTracker-install-health.json");
  }
  // No warnings: the list is written as null.
  World world;
  auto app = world.NewApp();
  installhealth::Report report;
  report.Healthy = true;
  app->SetInstallationHealth("/r.json", report);
  auto json = base::json::Parse(base::json::Encode(app->GetState()));
  ASSERT_TRUE(json);
  EXPECT_TRUE((*json)["diagnostics"]["installation_warnings"].is_null());
}

TEST(AppTest, PublicMapURL) {
  struct Case {
    const char* base;
    const char* want;
  };
  const Case cases[] = {
      {"https://airline.test/api/nvacars/v1", "https://airline.test/nvacars/live"},
      {"https://Airline.test/API/NVACARS/V1/", "https://Airline.test/nvacars/live"},
      {"  https://airline.test/api/nvacars///  ", "https://airline.test/nvacars/live"},
      {"https://airline.test/api", "https://airline.test/api/nvacars/live"},
      {"https://airline.test/va/api/nvacars/v1", "https://airline.test/va/nvacars/live"},
      {"", "/nvacars/live"},
  };
  for (const Case& c : cases) {
    World world;
    auto app = desktop::NewApp(world.Deps(c.base));
    EXPECT_EQ(app->GetPublicMapURL(), c.want) << c.base;
    // The state shows the configured address untouched, with its spaces and slashes.
    EXPECT_EQ(app->GetState().APIURL, c.base);
  }
}

TEST(AppFunctionsTest, UpdateManifestAddress) {
  struct Case {
    const char* base;
    const char* manifest;
    bool plainHTTP;
  };
  const Case cases[] = {
      {"https://airline.test/api/nvacars/v1", "https://airline.test/api/nvacars/v1/update/windows", false},
      {"https://airline.test/api/nvacars/v1//", "https://airline.test/api/nvacars/v1/update/windows", false},
      {"  HTTP://127.0.0.1:8080/api/nvacars/v1", "  HTTP://127.0.0.1:8080/api/nvacars/v1/update/windows", true},
      {"httpx://airline.test", "httpx://airline.test/update/windows", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpdateManifestURL(c.base), c.manifest);
    EXPECT_EQ(AllowsPlainHTTP(c.base), c.plainHTTP) << c.base;
  }
}

// Looks for a known name anywhere in the text, ignoring case. The msfs names win when both
// simulators are mentioned, and unknown or empty text gives "auto".
TEST(AppFunctionsTest, ParseSimulatorOverride) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "auto"},
      {"  MSFS 2024 ", "msfs"},
      {"Microsoft FLIGHT SIMULATOR", "msfs"},
      {"x-plane 12", "xplane"},
      {"XPlane", "xplane"},
      {"Prepar3D", "auto"},
      {"auto", "auto"},
      {"Flight Simulator or X-Plane", "msfs"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseSimulatorOverride(text), want) << text;
}

// Blank text is skipped, first the display name and then the callsign, with "Pilot" as the last
// resort. Trimming serves that test alone: the chosen name is returned with its spaces, as in "
// Jane Doe ".
TEST(AppFunctionsTest, DisplayName) {
  struct Case {
    const char* display;
    const char* callsign;
    const char* want;
  };
  const Case cases[] = {
      {" Jane Doe ", "MVA123", " Jane Doe "},
      {"   ", "MVA123", "MVA123"},
      {"", " MVA7 ", " MVA7 "},
      {" ", "\t", "Pilot"},
  };
  for (const Case& c : cases) {
    api::Pilot p;
    p.DisplayName = c.display;
    p.Callsign = c.callsign;
    EXPECT_EQ(DisplayName(p), c.want);
  }
}

// Runs of underscores are not fully collapsed: two give one space, but three give two.
TEST(AppFunctionsTest, HumanPhase) {
  const std::pair<const char*, const char*> cases[] = {
      {"taxi_out", "Taxi Out"}, {"block_in", "Block In"}, {"idle", "Idle"},
      {"", ""},                 {"taxi__in", "Taxi In"},  {"a___b", "A  B"},
  };
  for (const auto& [phase, want] : cases) EXPECT_EQ(HumanPhase(phase), want) << phase;
}

// A presence service that offers its diagnostics.
class FakePresenceWithDiagnostics final : public discordrpc::Service, public discordrpc::DiagnosticProvider {
 public:
  base::Status Clear() override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
  base::Status Update(const discordrpc::Activity&) override { return base::Ok(); }
  // Fixed, non-empty values, so a field that was filled can be told from one left at its default.
  discordrpc::Diagnostics Diagnostics() const override {
    return {.ApplicationID = "1234567890",
            .SDKLoaded = true,
            .SDKStatus = "Connected through Discord IPC",
            .Published = true,
            .LastUpdate = base::Time::FromCivilUTC(2026, 6, 1, 11, 0, 0),
            .LastError = "rate limited"};
  }
};

TEST(AppTest, PresenceDiagnosticsAreFilledOnlyInCopies) {
  World world;
  Dependencies deps = world.Deps();
  deps.discord = std::make_shared<FakePresenceWithDiagnostics>();
  auto app = desktop::NewApp(std::move(deps));
  const DiagnosticsState d = app->GetState().Diagnostics;
  EXPECT_EQ(d.DiscordApplicationID, "1234567890");
  EXPECT_TRUE(d.DiscordSDKLoaded);
  EXPECT_EQ(d.DiscordSDKStatus, "Connected through Discord IPC");
  // SDKStatus feeds two fields of the state, this one and DiscordSDKStatus.
  EXPECT_EQ(d.DiscordClientStatus, "Connected through Discord IPC");
  EXPECT_TRUE(d.DiscordPresencePublished);
  EXPECT_EQ(d.DiscordLastUpdate, base::Time::FromCivilUTC(2026, 6, 1, 11, 0, 0));
  EXPECT_EQ(d.DiscordLastError, "rate limited");
  // Copies returned by an operation are filled as well, even when it fails, as this blank login
  // does.
  EXPECT_EQ(app->Login("", "", false).state.Diagnostics.DiscordApplicationID,
            "1234567890");
  // Looks at the stored state itself: the presence values are added to the copy on its way out and
  // never written back here.
  app->WithStateForTesting([&](ViewState& s) { EXPECT_EQ(s.Diagnostics.DiscordApplicationID, ""); });

  // Without a presence service the copy is left as it is.
  ViewState copy;
  copy.Diagnostics.DiscordSDKStatus = "kept";
  ApplyDiscordDiagnostics(copy, nullptr);
  EXPECT_EQ(copy.Diagnostics.DiscordSDKStatus, "kept");
  EXPECT_EQ(world.NewApp()->GetState().Diagnostics.DiscordSDKStatus, "");
}

// "auto" and the empty string yield no connector. As ParseSimulatorOverride can return "auto", a
// caller has to settle on a concrete simulator or handle null.
TEST(AppFunctionsTest, ConnectorFactoryMakesTheTwoLocalSources) {
  const ConnectorFactory factory = SystemConnectorFactory();
  EXPECT_NE(factory("msfs"), nullptr);
  EXPECT_NE(factory("xplane"), nullptr);
  EXPECT_EQ(factory("auto"), nullptr);
  EXPECT_EQ(factory(""), nullptr);
}

TEST(AppTest, OfflinePathsAreBelowTheDataFolderOrEmpty) {
  World world;
  const brand::EnvironmentLookup environment = world.Deps().environment;
  EXPECT_EQ(OfflineDataPath(environment, "pending-events.json"), world.Offline("pending-events.json"));
  EXPECT_EQ(OfflineDataPath(environment, kWindowPreferencesFile), world.Offline("window-preferences.json"));
  EXPECT_EQ(OfflineDataPath(environment, kFlightRecoveryFile), world.Offline("flight-recovery.json"));
  EXPECT_EQ(OfflineDataPath(environment, kRemoteSimulatorFile), world.Offline("remote-simulator.json"));

  // Only the temporary folder left: memory only.
  world.dataFolder = false;
  // Taken from a new Deps() call after the flag has changed, so this lookup describes a world
  // without a data folder.
  const brand::EnvironmentLookup memoryOnly = world.Deps().environment;
  // An empty path stands for "no file"; it is what makes the preference save fail in the test
  // without a data folder.
  EXPECT_EQ(OfflineDataPath(memoryOnly, "pending-events.json"), "");
  EXPECT_EQ(OfflineDataPath(memoryOnly, kWindowPreferencesFile), "");
}

}  // namespace
}  // namespace desktop
