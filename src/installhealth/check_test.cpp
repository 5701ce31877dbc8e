/*
 * Runs the installation check against real files in a temporary folder and compares the report,
 * its JSON form and the written file with values spelled out here. The fixture creates the empty
 * install folder; each test then fills it, damages chosen files and calls Check with a fake clock,
 * so the time in the report is known. Order counts throughout, since rows, warnings and missing
 * names are compared by position. The tests that write a report pass their own environment lookup,
 * which keeps the output inside the temporary folder.
 */
#include "installhealth/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "brand/names.h"
#include "support/fake_clock.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"

namespace installhealth {
namespace {

namespace fs = std::filesystem;

// Spelled out instead of read from ComponentTable(), so a changed name or order there fails a
// test. Tests below use the positions, for instance 1 for VERSION.txt and 7 for ui/index.html.
const std::vector<std::string> kAllNames = {
    "TAVIKTracker",     "VERSION.txt",      "TAVIKTrackerUpdater-v2", "TAVIKTrackerBridge",
    "SimConnect.dll",   "libdiscord_partner_sdk.so", "TAVIKTracker.ico", "ui/index.html",
    "ui/app.js",        "ui/styles.css",    "ui/http-bridge.js",
};

// Repeats the full warning text on purpose: a change of wording in Check has to be made here as
// well.
std::string warningFor(const std::string& name, bool required) {
  return name + " is missing or unreadable. Security software may have blocked or quarantined it. " +
         (required ? "TAVIKTracker may not be able to start correctly."
                   : "This feature may be unavailable.");
}

class InstallHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path();
    install_ = root_ / "install";
    fs::create_directories(install_ / "ui");
  }

  // Opening truncates, so writing "" empties a file that already exists. The stream is a temporary
  // and closes at the end of its statement, so the content is on disk before Check looks at it.
  void writeFile(const fs::path& rel, const std::string& content) {
    fs::create_directories((install_ / rel).parent_path());
    std::ofstream(install_ / rel, std::ios::binary) << content;
  }
  // Contents differ in length from name to name, so sizes can be checked per file: "content of
  // TAVIKTracker" gives 11 + 12 = 23 bytes.
  void writeComplete() {
    for (const auto& name : kAllNames) writeFile(name, "content of " + name);
  }
  // The result refers into r, so r has to outlive it; do not pass a temporary report.
  const ComponentStatus& status(const Report& r, const std::string& name) {
    for (const auto& c : r.Components) {
      if (c.Name == name) return c;
    }
    ADD_FAILURE() << "no component " << name;
    // ADD_FAILURE does not leave the function, so a reference is still needed; the static gives it
    // something that outlives the call.
    static const ComponentStatus none;
    return none;
  }
  brand::EnvironmentLookup envWithDataHome(const fs::path& dataHome) {
    // Captures the path by value because the lookup outlives the argument. Every other variable
    // reads as unset, so the settings of the machine running the test have no influence.
    return [dataHome](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return dataHome.string();
      return std::nullopt;
    };
  }

  support::TempDir tmp_{"installhealth"};
  fs::path root_;
  fs::path install_;
  support::FakeClock clock_{base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0, 250000000)};
};

TEST_F(InstallHealthTest, TableUsesThisPlatformsNames) {
  std::vector<std::string> names;
  std::vector<bool> required;
  for (const auto& c : ComponentTable()) {
    names.push_back(c.Name);
    required.push_back(c.Required);
  }
  EXPECT_EQ(names, kAllNames);
  EXPECT_EQ(required, (std::vector<bool>{true, true, false, false, false, false, false, false,
                                         false, false, false}));
}

TEST_F(InstallHealthTest, CompleteInstallationIsHealthyAndReportHasNoWarnings) {
  writeComplete();
  Report r = Check(install_, "0.1.0-beta.4.4", clock_);
  EXPECT_TRUE(r.Healthy);
  EXPECT_EQ(r.Version, "0.1.0-beta.4.4");
  EXPECT_EQ(r.InstallDir, install_.string());
  // An assertion that stops the test, because the loop below indexes Components by the length of
  // kAllNames.
  ASSERT_EQ(r.Components.size(), 11u);
  for (size_t i = 0; i < kAllNames.size(); ++i) {
    EXPECT_EQ(r.Components[i].Name, kAllNames[i]);
    EXPECT_TRUE(r.Components[i].Present) << kAllNames[i];
    EXPECT_EQ(r.Components[i].Size, static_cast<int64_t>(("content of " + kAllNames[i]).size()));
  }
  EXPECT_TRUE(r.Warnings.empty());
  EXPECT_TRUE(Missing(r).empty());

  base::json::Value v = r;
  EXPECT_FALSE(v.contains("warnings"));
  EXPECT_EQ(v["components"][7]["name"], "ui/index.html");
  EXPECT_EQ(v["components"][0]["size_bytes"], r.Components[0].Size);
}

TEST_F(InstallHealthTest, EmptyRequiredFileMakesReportUnhealthy) {
  writeComplete();
  // The file still exists but holds zero bytes, which counts as absent. It is the only required
  // file among the three gaps, so it alone makes the report unhealthy.
  writeFile("VERSION.txt", "");
  fs::remove(install_ / "SimConnect.dll");
  fs::remove(install_ / "ui/app.js");
  Report r = Check(install_, "1.0.0", clock_);
  EXPECT_FALSE(r.Healthy);
  EXPECT_EQ(status(r, "VERSION.txt"), (ComponentStatus{"VERSION.txt", true, false, 0}));
  // Table order, positions 1, 4 and 8, not the order in which the files were damaged.
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{warningFor("VERSION.txt", true),
                                                  warningFor("SimConnect.dll", false),
                                                  warningFor("ui/app.js", false)}));
  // Start-up names the optional gaps too when it refuses to start.
  EXPECT_EQ(Missing(r), (std::vector<std::string>{"VERSION.txt", "SimConnect.dll", "ui/app.js"}));

  base::json::Value v = r;
  EXPECT_FALSE(v["components"][1].contains("size_bytes"));
  EXPECT_EQ(v["components"][1]["present"], false);
  EXPECT_EQ(v["warnings"].size(), 3u);
}

TEST_F(InstallHealthTest, OnlyReadableRegularFilesCount) {
  writeComplete();
  // A folder where the icon should be: optional, so still healthy.
  fs::remove(install_ / "TAVIKTracker.ico");
  fs::create_directory(install_ / "TAVIKTracker.ico");
  // Links are followed: to a good file counts, dangling or to a folder does not.
  fs::remove(install_ / "TAVIKTrackerBridge");
  writeFile("elsewhere/bridge-binary", "bridge");
  fs::create_symlink(install_ / "elsewhere/bridge-binary", install_ / "TAVIKTrackerBridge");
  fs::remove(install_ / "SimConnect.dll");
  fs::create_symlink(install_ / "nowhere.dll", install_ / "SimConnect.dll");
  fs::remove(install_ / "libdiscord_partner_sdk.so");
  fs::create_directory_symlink(install_ / "ui", install_ / "libdiscord_partner_sdk.so");
  // A pipe is no file, and looking at it must not block.
  fs::remove(install_ / "ui/styles.css");
  // The result is asserted because, without the pipe, the path would merely be missing and the
  // expectations below would pass without testing a pipe.
  ASSERT_EQ(mkfifo((install_ / "ui/styles.css").c_str(), 0600), 0);

  Report r = Check(install_, "1.0.0", clock_);
  // All four gaps made above are optional components, so they give warnings but leave the report
  // healthy.
  EXPECT_TRUE(r.Healthy);
  EXPECT_FALSE(status(r, "TAVIKTracker.ico").Present);
  EXPECT_EQ(status(r, "TAVIKTracker.ico").Size, 0);
  EXPECT_TRUE(status(r, "TAVIKTrackerBridge").Present);
  // Six is the length of "bridge": the size is that of the link's target, not of the link.
  EXPECT_EQ(status(r, "TAVIKTrackerBridge").Size, 6);
  EXPECT_FALSE(status(r, "SimConnect.dll").Present);
  EXPECT_FALSE(status(r, "libdiscord_partner_sdk.so").Present);
  EXPECT_FALSE(status(r, "ui/styles.css").Present);
  EXPECT_EQ(Missing(r), (std::vector<std::string>{"SimConnect.dll", "libdiscord_partner_sdk.so",
                                                  "TAVIKTracker.ico", "ui/styles.css"}));
  EXPECT_EQ(r.Warnings.size(), 4u);
  EXPECT_EQ(r.Warnings[2], warningFor("TAVIKTracker.ico", false));
}

TEST_F(InstallHealthTest, UnreadableFileCountsAsMissing) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  writeComplete();
  // Looking up type and size needs no read permission on the file itself, so only the trial open
  // in the check can notice this case.
  fs::permissions(install_ / "TAVIKTracker", fs::perms::none);
  Report r = Check(install_, "1.0.0", clock_);
  EXPECT_FALSE(r.Healthy);
  EXPECT_FALSE(status(r, "TAVIKTracker").Present);
}

TEST_F(InstallHealthTest, MissingFolderGivesAnUnhealthyReport) {
  Report r = Check(root_ / "does-not-exist", "1.0.0", clock_);
  EXPECT_FALSE(r.Healthy);
  // There is no early exit for a missing folder: each component is looked up and reported on its
  // own.
  EXPECT_EQ(Missing(r), kAllNames);
  EXPECT_EQ(r.Warnings.size(), 11u);
}

TEST_F(InstallHealthTest, CheckedAtIsLocalTimeWithOffset) {
  Report r = [&] {
    // The zone holds only inside the lambda, so the conversion to local time has to happen within
    // Check. The JSON is made after the zone is restored and still shows -05:00, so the offset
    // travels with the value. EST5 lies five hours behind UTC: 12:00:00.25 becomes 07:00:00.25.
    support::ScopedTimeZone zone("EST5");  // a fixed offset that needs no zone database
    return Check(install_, "1.0.0", clock_);
  }();
  EXPECT_EQ(r.CheckedAt, clock_.Now());
  base::json::Value v = r;
  EXPECT_EQ(v["checked_at"], "2026-06-01T07:00:00.25-05:00");
}

TEST_F(InstallHealthTest, WriteReportWritesIndentedJSONEndingInCRLF) {
  writeComplete();
  // One gap is needed so that "warnings" is not left out and the key order below can be checked in
  // full.
  writeFile("VERSION.txt", "");
  Report r = Check(install_, "0.1.0-beta.4.4", clock_);
  fs::path dataHome = root_ / "data";
  auto written = WriteReport(r, envWithDataHome(dataHome));
  ASSERT_TRUE(written) << written.error().Text();
  fs::path want = dataHome / "MarvessaVA" / "TAVIKTracker" / "Logs" / kReportFileName;
  EXPECT_EQ(*written, want);

  std::ifstream in(want, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Guards the substr below: with fewer than three characters, size() - 3 would wrap around to a
  // huge position.
  ASSERT_GE(text.size(), 3u);
  EXPECT_EQ(text.substr(text.size() - 3), "}\r\n");
  EXPECT_EQ(text.find("\r\n"), text.size() - 2) << "only the last line ends in CR LF";
  EXPECT_TRUE(text.starts_with("{\n  \"version\": \"0.1.0-beta.4.4\",\n  \"checked_at\": "));
  EXPECT_NE(text.find("\n    {\n      \"name\": \"TAVIKTracker\",\n      \"required\": true,\n"
                      "      \"present\": true,\n      \"size_bytes\": "),
            std::string::npos)
      << text;

  // ordered_json keeps keys as they stand in the text; the plain json type would sort them and
  // hide a wrong order.
  auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "checked_at", "install_dir", "healthy",
                                            "components", "warnings"}));
  EXPECT_EQ(parsed["healthy"], false);
  EXPECT_EQ(parsed["warnings"][0], warningFor("VERSION.txt", true));

  struct stat st {};
  ASSERT_EQ(stat(want.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(want.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second start replaces the report.
  writeFile("VERSION.txt", "0.1.0");
  // The healthy report lacks the warning and is shorter than the first, so leftover text from the
  // old file would make the parse below fail.
  auto again = WriteReport(Check(install_, "0.1.0-beta.4.4", clock_), envWithDataHome(dataHome));
  ASSERT_TRUE(again);
  std::ifstream in2(want, std::ios::binary);
  std::string text2((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
  EXPECT_EQ(nlohmann::json::parse(text2)["healthy"], true);
}

TEST_F(InstallHealthTest, WriteReportFailsWhenTheFolderCannotBeMade) {
  // The data home is a file, so "Logs" below it cannot be created.
  writeFile("blocker", "x");
  // Check still yields a report here, as a problem in the installation is no error; the failure
  // comes from WriteReport creating its folder. A file as parent stops even root, so no skip is
  // needed.
  auto written = WriteReport(Check(install_, "1.0.0", clock_), envWithDataHome(install_ / "blocker"));
  EXPECT_FALSE(written);
}

}  // namespace
}  // namespace installhealth
