/*
 * Checks the support package from its file name up to a package generated by a whole App. The
 * lower tests feed hand-made sources through SupportPackageEntries and WriteSupportPackage in
 * temporary folders, then read the archive back. Names, methods and times are taken from the raw
 * ZIP bytes by a small parser here, so they do not depend on the project's own reader; contents go
 * through ZipReader. The last test redirects the environment of the App to temporary folders, so
 * no real user folder is used.
 */
#include "desktop/support_package.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <map>

#include "desktop/app.h"
#include "desktop/app_test_util.h"

#include "base/files.h"
#include "base/zip.h"
#include "support/temp_dir.h"

namespace desktop {
namespace {

// The few fields of a central directory header that the tests compare.
struct CentralEntry {
  std::string name;
  uint16_t method;
  uint16_t time;
  uint16_t date;
};

// Reads a little-endian number of up to four bytes, highest byte first: the bytes 34 12 give
// 0x1234. The at() call throws on a truncated archive instead of reading past its end.
uint32_t le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b.at(at + static_cast<size_t>(i)));
  return v;
}

// The central directory as written (the archive has no comment).
std::vector<CentralEntry> centralDirectory(const std::string& zip) {
  // The end record takes 22 bytes when no comment follows, so it starts that far from the end. It
  // holds the entry count at offset 10 and the start of the directory at offset 16.
  const size_t end = zip.size() - 22;
  EXPECT_EQ(le(zip, end, 4), 0x06054b50u);
  const uint32_t count = le(zip, end + 10, 2);
  size_t at = le(zip, end + 16, 4);
  std::vector<CentralEntry> out;
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(le(zip, at, 4), 0x02014b50u);
    const uint32_t nameLen = le(zip, at + 28, 2);
    out.push_back({zip.substr(at + 46, nameLen), static_cast<uint16_t>(le(zip, at + 10, 2)),
                   static_cast<uint16_t>(le(zip, at + 12, 2)), static_cast<uint16_t>(le(zip, at + 14, 2))});
    // A header is 46 fixed bytes followed by name, extra field and comment. With the 10 bytes of
    // "state.json" and neither of the others, the next header starts 56 bytes on.
    at += 46 + nameLen + le(zip, at + 30, 2) + le(zip, at + 32, 2);
  }
  return out;
}

// Sources with both queues present but empty. The two folders are only named, not created, so no
// log is found until a test writes one.
SupportPackageSources sources(const support::TempDir& dir) {
  SupportPackageSources s;
  s.state = "{\n  \"authenticated\": false\n}";
  s.recentFailures = "null";
  s.events = "null";
  s.pendingEvents = "[]";
  s.pendingTelemetry = "[]";
  s.logsFolder = dir / "Logs";
  s.tempFolder = dir / "tmp";
  return s;
}

TEST(SupportPackage, FileNameFromTheLocalTime) {
  EXPECT_EQ(SupportPackageFileName(base::Time::FromCivilUTC(2026, 3, 4, 5, 6, 7, 999)),
            "TAVIKTracker-Support-20260304-050607.zip");
  // 23:30 UTC plus 3600 seconds is 00:30 of the next day, so the date must roll over along with
  // the hour.
  EXPECT_EQ(SupportPackageFileName(base::Time::FromCivilUTC(2026, 3, 4, 23, 30).WithOffset(3600)),
            "TAVIKTracker-Support-20260305-003000.zip");
}

TEST(SupportPackage, FolderIsDownloadsWhenThereIsOne) {
  support::TempDir dir;
  EXPECT_EQ(SupportPackageFolder(dir.Path()), dir.Path());
  // A plain file of that name must not be taken for the folder, or the package path would lead
  // below a file.
  ASSERT_TRUE(base::WriteFile(dir / "Downloads", "a file, not a folder"));
  EXPECT_EQ(SupportPackageFolder(dir.Path()), dir.Path());
  std::filesystem::remove(dir / "Downloads");
  std::filesystem::create_directory(dir / "Downloads");
  EXPECT_EQ(SupportPackageFolder(dir.Path()), dir / "Downloads");

  // The blanks around the value are there on purpose: the folder is expected without them.
  auto home = SupportHomeFolder([](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return " /home/pilot ";
    return std::nullopt;
  });
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, "/home/pilot");
  // Without $HOME the user database answers.
  auto fromDatabase = SupportHomeFolder([](std::string_view) -> std::optional<std::string> { return "relative"; });
  // This part needs an account with an absolute home folder in the user database of the machine
  // that runs the test.
  ASSERT_TRUE(fromDatabase) << fromDatabase.error().Text();
  EXPECT_TRUE(fromDatabase->is_absolute());
}

TEST(SupportPackage, EntriesInOrderWithTheLogsThatExist) {
  support::TempDir dir;
  SupportPackageSources s = sources(dir);
  using Names = std::vector<std::string>;
  const auto names = [](const std::vector<SupportPackageEntry>& entries) {
    Names out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  };
  // No log at all, no queues.
  s.pendingEvents.reset();
  s.pendingTelemetry.reset();
  EXPECT_EQ(names(SupportPackageEntries(s)),
            (Names{"state.json", "diagnostics/recent-errors.json", "events.json", "README.txt"}));

  s = sources(dir);
  ASSERT_TRUE(base::WriteFile(dir / "Logs" / "TAVIKTracker-update.log", "updated\r\n"));
  // The setup log is empty and must still be listed: an empty log differs from a missing one.
  ASSERT_TRUE(base::WriteFile(dir / "tmp" / "TAVIKTracker-Setup.log", ""));
  const auto entries = SupportPackageEntries(s);
  EXPECT_EQ(names(entries), (Names{"state.json", "diagnostics/recent-errors.json", "events.json",
                                   "pending-events.json", "pending-telemetry.json", "diagnostics/setup.log",
                                   "diagnostics/update.log", "README.txt"}));
  // Three fixed entries and two queues take 0 to 4 and the setup log takes 5, which puts the
  // update log at 6.
  EXPECT_EQ(entries[6].data, "updated\r\n");
  EXPECT_EQ(entries.back().data, kSupportPackageReadme);
  EXPECT_TRUE(entries.back().data.ends_with("not included.\r\n"));
}

TEST(SupportPackage, WrittenDeflatedWithoutTimesAndReadBack) {
  support::TempDir dir;
  SupportPackageSources s = sources(dir);
  ASSERT_TRUE(base::WriteFile(dir / "Logs" / "TAVIKTracker-install-health.json", "{\"healthy\":true}\r\n"));
  const auto entries = SupportPackageEntries(s);
  // Nothing here creates the folder "home", so a successful write also shows that missing parent
  // folders are made.
  const auto path = dir / "home" / "TAVIKTracker-Support-20260304-050607.zip";
  ASSERT_TRUE(WriteSupportPackage(path, entries));

  const std::string bytes = base::ReadFileCapped(path, 1 << 20);
  const auto central = centralDirectory(bytes);
  ASSERT_EQ(central.size(), entries.size());
  for (size_t i = 0; i < central.size(); ++i) {
    EXPECT_EQ(central[i].name, entries[i].name);
    EXPECT_EQ(central[i].method, 8) << central[i].name;  // Deflate
    // Zero in both fields means that no modification time was stored, so the same entries do not
    // differ by when they were packed.
    EXPECT_EQ(central[i].time, 0) << central[i].name;
    EXPECT_EQ(central[i].date, 0) << central[i].name;
  }
  auto zip = base::ZipReader::Open(path);
  ASSERT_TRUE(zip) << zip.error().Text();
  for (const base::ZipEntry& e : zip->Entries()) {
    auto data = zip->ReadEntry(e.index, 1 << 20);
    ASSERT_TRUE(data);
    // The reader's index must match the position in entries; this checks the order a second time
    // along with the data.
    EXPECT_EQ(*data, entries[e.index].data) << e.name;
  }
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(SupportPackage, TwoAtOnceLeaveOneWholePackageAndAFailureLeavesNothing) {
  support::TempDir dir;
  const auto path = dir / "TAVIKTracker-Support-20260304-050607.zip";
  // Different letters and lengths make a mixture of the two packages show up in the comparison
  // below.
  std::vector<SupportPackageEntry> first{{"state.json", std::string(300000, 'a')}, {"README.txt", "1"}};
  std::vector<SupportPackageEntry> second{{"state.json", std::string(200000, 'b')}, {"README.txt", "2"}};
  base::Status a, b;
  std::thread t1([&] { a = WriteSupportPackage(path, first); });
  std::thread t2([&] { b = WriteSupportPackage(path, second); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  auto zip = base::ZipReader::Open(path);
  ASSERT_TRUE(zip) << zip.error().Text();
  auto readme = zip->ReadEntry(1, 16);
  ASSERT_TRUE(readme);
  auto state = zip->ReadEntry(0, 1 << 20);
  ASSERT_TRUE(state);
  // Either thread may finish last. The readme tells which one did, and the state must then come
  // from the same package.
  EXPECT_EQ(*state, (*readme == "1" ? first : second)[0].data);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  const auto blocked = dir / "blocked.zip";
  // A folder at the target path cannot be replaced by a file, so the final rename fails. Its child
  // "x" keeps it from being an empty folder that could simply be removed.
  std::filesystem::create_directories(blocked / "x");
  EXPECT_FALSE(WriteSupportPackage(blocked, first));
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
  EXPECT_FALSE(std::filesystem::exists(blocked.string() + ".tmp"));
}

TEST(SupportPackage, GeneratedByTheAppIntoDownloads) {
  testing::World world;
  support::TempDir home;
  Dependencies d = world.Deps();
  const std::string data = world.dir.Path().string();
  const std::string homePath = home.Path().string();
  // TMPDIR names a folder that is never created, hence no setup log among the names expected
  // below.
  d.environment = [data, homePath](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return data;
    if (name == "HOME") return homePath;
    if (name == "TMPDIR") return homePath + "/tmp";
    return std::nullopt;
  };
  auto app = NewApp(std::move(d));
  // Made after the App: the download folder is looked up when a package is generated, not at
  // start.
  std::filesystem::create_directory(home / "Downloads");
  ASSERT_TRUE(base::WriteFile(world.dir.Path() / "MarvessaVA" / "TAVIKTracker" / "Logs" /
                                  "TAVIKTracker-install-health.json",
                              "{\"healthy\":true}\r\n"));
  // Queued for a session but never sent, so it must turn up among the pending events while the
  // state's own event list stays empty.
  flight::Event e;
  e.ID = "e1";
  e.Kind = "gear";
  app->OfflineQueuesForTesting().Events().AddForSession("s", e);

  auto path = app->GenerateSupportPackage();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(path->parent_path(), home / "Downloads");
  // The test's clock is not moved between the call and this line, so the same second gives the
  // same name.
  EXPECT_EQ(path->filename().string(), SupportPackageFileName(world.clock.Now().Local()));
  const ViewState st = app->GetState();
  EXPECT_EQ(st.Diagnostics.SupportPackagePath, path->string());
  EXPECT_EQ(st.Status, "Support package created: " + path->string());
  EXPECT_EQ(st.StatusLevel, StatusLevel::kSuccess);

  auto zip = base::ZipReader::Open(*path);
  ASSERT_TRUE(zip) << zip.error().Text();
  std::vector<std::string> names;
  std::map<std::string, std::string> content;
  for (const base::ZipEntry& entry : zip->Entries()) {
    names.push_back(entry.name);
    content[entry.name] = *zip->ReadEntry(entry.index, 1 << 20);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"state.json", "diagnostics/recent-errors.json", "events.json",
                                             "pending-events.json", "pending-telemetry.json",
                                             "diagnostics/install-health.json", "README.txt"}));
  // The comma shows that more fields follow. The line breaks and blanks fix the indented form that
  // the sources promise.
  EXPECT_TRUE(content["state.json"].starts_with("{\n  \"authenticated\": false,\n")) << content["state.json"];
  EXPECT_FALSE(content["state.json"].ends_with("\n"));
  EXPECT_EQ(content["diagnostics/recent-errors.json"], "null");
  EXPECT_EQ(content["events.json"], "null");
  EXPECT_EQ(content["pending-telemetry.json"], "[]");
  EXPECT_TRUE(content["pending-events.json"].starts_with("[\n  {\n    \"id\": \"e1\",")) << content["pending-events.json"];
  EXPECT_EQ(content["diagnostics/install-health.json"], "{\"healthy\":true}\r\n");
}

}  // namespace
}  // namespace desktop
