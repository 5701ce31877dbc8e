#include "update/package_identity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/files.h"
#include "support/raw_zip.h"
#include "support/release_package.h"
#include "support/temp_dir.h"

namespace update {
namespace {

using support::PackageFile;
using Files = std::vector<PackageFile>;

Files with(Files files, PackageFile extra) {
  files.push_back(std::move(extra));
  return files;
}

Files without(Files files, const std::string& name) {
  std::erase_if(files, [&](const PackageFile& f) { return f.name == name; });
  return files;
}

Files replacing(Files files, const std::string& name, std::string data) {
  for (PackageFile& f : files) {
    if (f.name == name) f.data = std::move(data);
  }
  return files;
}

class PackageIdentityTest : public ::testing::Test {
 protected:
  std::string check(const std::string& zipBytes, std::string_view expected) {
    auto path = dir_ / "pkg.zip";
    EXPECT_TRUE(base::WriteFile(path, zipBytes).has_value());
    auto st = ValidatePackageIdentity(path, expected);
    return st ? std::string() : st.error().Text();
  }
  // The byte-level writer, which also writes exact duplicates.
  std::string check(const Files& files, std::string_view expected = "1.2.3") {
    std::vector<support::RawZipEntry> raw;
    for (const PackageFile& f : files) {
      raw.push_back({.name = f.name, .data = f.data, .unixMode = f.mode ? std::optional(S_IFREG | *f.mode) : std::nullopt});
    }
    return check(support::BuildRawZip(raw), expected);
  }
  support::TempDir dir_{"tavik-identity"};
};

TEST_F(PackageIdentityTest, Rules) {
  const Files good = support::ReleaseFiles("1.2.3");
  const std::string tracker = good[0].name;
  struct Case {
    const char* what;
    Files files;
    std::string expected;
    std::string want;  // "" passes
  } cases[] = {
      {"a complete release", good, "1.2.3", ""},
      {"an empty expected version skips the comparison", good, "", ""},
      {"a marker with a leading v", replacing(good, "VERSION.txt", " v1.2.3\n"), "v1.2.3", ""},
      {"a v marker does not match a bare manifest version", replacing(good, "VERSION.txt", "v1.2.3"), "1.2.3",
       "update version marker \"v1.2.3\" does not match manifest \"1.2.3\""},
      {"the manifest version is not trimmed", good, " 1.2.3",
       "update version marker \"1.2.3\" does not match manifest \" 1.2.3\""},
      {"a wrong version", good, "1.2.4", "update version marker \"1.2.3\" does not match manifest \"1.2.4\""},
      {"an invalid marker", replacing(good, "VERSION.txt", "1.2"), "", "invalid release version \"1.2\""},
      {"a marker of 256 bytes is read", replacing(good, "VERSION.txt", std::string(251, ' ') + "1.2.3"), "1.2.3", ""},
      {"a marker of 300 bytes", replacing(good, "VERSION.txt", std::string(300, '1')), "",
       "release version marker is too large"},
      {"a VERSION.txt in a folder is neither marker nor required",
       with(without(good, "VERSION.txt"), {"docs/VERSION.txt", "1.2.3"}), "", "update ZIP is missing VERSION.txt"},
      {"a missing program", without(good, tracker), "", "update ZIP is missing " + tracker},
      {"a missing front-end file", without(good, "ui/app.js"), "", "update ZIP is missing ui/app.js"},
      {"the other profile's bridge in a folder", with(good, {"tools/NorvaneACARSBridge.exe", "x"}), "",
       "update contains another airline's executable: tools/NorvaneACARSBridge.exe"},
      {"the other profile's tracker without .exe", with(good, {"NorvaneACARS", "x"}), "",
       "update contains another airline's executable: NorvaneACARS"},
      {"the other profile's updater, Windows separators", with(good, {"bin\\NorvaneACARSUpdater-v2.exe", "x"}), "",
       "update contains another airline's executable: bin/NorvaneACARSUpdater-v2.exe"},
      {"a name that only resembles it", with(good, {"NorvaneACARS.exe.txt", "x"}), "1.2.3", ""},
      {"a duplicate with a backslash", with(good, {"ui\\app.js", "x"}), "", "duplicate release entry: ui/app.js"},
      {"a duplicate of a file outside the list", with(with(good, {"ui/x.css", "a"}), {"ui/x.css", "b"}), "",
       "duplicate release entry: ui/x.css"},
      {"a directory entry", with(good, {"ui/", ""}), "", "unsafe release ZIP entry: ui/"},
      {"a dot element", with(good, {"ui/./a.js", ""}), "", "unsafe release ZIP entry: ui/./a.js"},
      {"dot-dot after a folder", with(good, {"ui/../a.js", ""}), "", "unsafe release ZIP entry: ui/../a.js"},
      {"a rooted name", with(good, {"/etc/x", ""}), "", "unsafe release ZIP entry: /etc/x"},
      {"a doubled slash", with(good, {"ui//a.js", ""}), "", "unsafe release ZIP entry: ui//a.js"},
      {"white space before the marker's name", with(without(good, "VERSION.txt"), {" VERSION.txt", "1.2.3"}), "",
       "unsafe release ZIP entry:  VERSION.txt"},
      {"a control character", with(good, {"ui/a\x01.js", ""}), "", "unsafe release ZIP entry: ui/a\x01.js"},
      // Left for the extraction to refuse.
      {"a leading dot-dot passes here", with(good, {"../x", ""}), "", ""},
      {"a drive letter passes here", with(good, {"C:x", ""}), "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.files, c.expected), c.want) << c.what;
  }
}

TEST_F(PackageIdentityTest, ArchivesThatCannotBeRead) {
  std::string good = support::ZipFiles(support::ReleaseFiles("1.2.3"));
  EXPECT_TRUE(check(good.substr(0, good.size() / 2), "").starts_with("invalid update ZIP: ")) << "truncated";
  EXPECT_EQ(check(good, "1.2.3"), "") << "libzip's own archive";
  EXPECT_TRUE(check(std::string("PK"), "").starts_with("invalid update ZIP: "));
  auto missing = ValidatePackageIdentity(dir_ / "nothing.zip", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("invalid update ZIP: ")) << missing.error().Text();

  // Raw archives: a marker that says it is small but is long, and one whose
  // CRC is wrong.
  std::vector<support::RawZipEntry> raw;
  for (const PackageFile& f : support::ReleaseFiles("1.2.3")) {
    if (f.name != "VERSION.txt") raw.push_back({.name = f.name, .data = f.data});
  }
  auto withMarker = [&](support::RawZipEntry marker) {
    auto entries = raw;
    entries.push_back(std::move(marker));
    return support::BuildRawZip(entries);
  };
  EXPECT_NE(check(withMarker({.name = "VERSION.txt", .data = "1.2.3" + std::string(400, ' '), .declaredSize = 5}), ""),
            "")
      << "a size that lies is no way past the cap";
  EXPECT_NE(check(withMarker({.name = "VERSION.txt", .data = "1.2.3", .crc = 7}), ""), "") << "bad CRC";
  EXPECT_EQ(check(withMarker({.name = "VERSION.txt", .data = "1.2.3"}), "1.2.3"), "") << "the raw writer's control";

  // A Deflate marker that declares 5 bytes and inflates to 4005: what is
  // checked must be all there is.
  std::string lying =
      support::ZipFiles(replacing(support::ReleaseFiles("1.2.3"), "VERSION.txt", "1.2.3" + std::string(4000, ' ')));
  ASSERT_TRUE(support::SetDeclaredSize(lying, "VERSION.txt", 5));
  EXPECT_EQ(check(lying, "1.2.3"), "read VERSION.txt: content does not match its declared size of 5 bytes");
}

TEST(PackageIdentityNames, OtherProfileAndUnsafeCharacters) {
  EXPECT_TRUE(IsOtherProfileExecutable("a/b/NorvaneACARSBridge"));
  EXPECT_TRUE(IsOtherProfileExecutable("NorvaneACARSUpdater-v2.exe"));
  EXPECT_FALSE(IsOtherProfileExecutable("NorvaneACARS.EXE")) << "compared exactly";
  EXPECT_FALSE(IsOtherProfileExecutable("NorvaneACARSBridge/readme.txt"));
  EXPECT_FALSE(IsOtherProfileExecutable(RequiredReleaseEntries()[0]));
  EXPECT_TRUE(HasUnsafeCharacters("a.txt "));
  EXPECT_TRUE(HasUnsafeCharacters("\xc2\xa0" "a.txt")) << "Unicode white space";
  EXPECT_TRUE(HasUnsafeCharacters("a\x7f"));
  EXPECT_FALSE(HasUnsafeCharacters("ui/my file.js"));
}

}  // namespace
}  // namespace update
