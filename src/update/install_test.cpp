/*
 * Tests the installer against real folders and archives in a temporary directory. A typical test
 * builds an old installation, writes a package beside it, runs InstallPackage through the fixture
 * and compares snapshots of the folder tree taken before and after. Where nothing may have been
 * touched, the snapshots must match down to inode and modification time; where files were changed
 * and rolled back, only names, types, contents and modes are compared. The helpers in
 * update::detail are also called directly, with tables or hand-made input. After a run the parent
 * folder is searched for staging and backup folders that should be gone.
 */
#include "update/install.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/os_error.h"
#include "brand/names.h"
#include "support/raw_zip.h"
#include "support/release_package.h"
#include "support/temp_dir.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using support::PackageFile;

// The defaulted comparison covers inode and time too. The installer replaces a file by renaming a
// new one over it, so even a rewrite with identical bytes gives a Node that differs from the old
// one.
struct Node {
  char type = '?';  // f file, d folder, l link
  std::string content;
  mode_t mode = 0;
  int64_t mtimeNs = 0;
  ino_t inode = 0;
  friend bool operator==(const Node&, const Node&) = default;
};
using Tree = std::map<std::string, Node>;

// Same names, types, contents and modes (a restored file is a new copy, so
// its inode and time differ).
void expectSameFiles(const Tree& got, const Tree& want) {
  // An equal count together with every wanted name being found means that neither side has an
  // extra entry. The loop alone would not notice a new file left behind by a rollback.
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [rel, node] : want) {
    auto it = got.find(rel);
    ASSERT_NE(it, got.end()) << rel << " is missing";
    EXPECT_EQ(it->second.type, node.type) << rel;
    EXPECT_EQ(it->second.content, node.content) << rel;
    EXPECT_EQ(it->second.mode, node.mode) << rel;
  }
}

// A file that cannot be opened reads as an empty string, so comparing with expected non-empty text
// also proves that the file is there.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything below root: type, content, mode, modification time and inode.
Tree snapshot(const fs::path& root) {
  // A root that does not exist gives an empty tree, so a test may take a snapshot of a folder that
  // only some of its cases create.
  Tree tree;
  if (!fs::exists(root)) return tree;
  // The iterator does not descend into linked folders, and lstat reports the link itself. What
  // lies behind a link therefore needs a snapshot of its own, and a link's target is not recorded.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    Node n;
    n.type = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : '?';
    if (n.type == 'f') n.content = slurp(e.path());
    n.mode = st.st_mode & 07777;
    // Seconds and nanoseconds are joined into one number, so that two writes within the same
    // second can still be told apart: 2 s and 5 ns become 2000000005.
    n.mtimeNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    n.inode = st.st_ino;
    tree[fs::relative(e.path(), root).string()] = n;
  }
  return tree;
}

// The mode is set by chmod after the write because chmod ignores the umask: a 0640 or 0600 asked
// for here is exactly what the installer finds. A failed ASSERT leaves only this helper, and the
// calling test runs on.
void put(const fs::path& p, const std::string& data, mode_t mode) {
  ASSERT_TRUE(base::EnsureDirectory(p.parent_path(), 0755).has_value());
  ASSERT_TRUE(base::WriteFile(p, data).has_value());
  ::chmod(p.c_str(), mode);
}

// Masked with 07777 like the snapshot, so a set-id or sticky bit that slipped through would show
// up in a comparison.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The installation is the "app" folder inside the temporary directory. Packages are written next
// to it, and the installer makes its staging and backup folders there too, so none of them appear
// in a snapshot of app_.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process and trims the modes of newly made files and folders.
    // A fixed 022 lets a requested 0755 through whatever the shell had set; TearDown puts the old
    // mask back for the tests that follow.
    oldMask_ = ::umask(022);
    ::chmod(dir_.Path().c_str(), 0755);
  }
  void TearDown() override { ::umask(oldMask_); }

  // Each call writes the same pkg.zip, so a test has one package at a time and must install it
  // before building the next.
  fs::path package(const std::vector<PackageFile>& files) {
    fs::path p = dir_ / "pkg.zip";
    support::WritePackage(p, files);
    return p;
  }
  // Raw entries let a test choose the Unix type bits, a wrong checksum or a repeated name, which
  // the refusal cases need.
  fs::path rawPackage(const std::vector<support::RawZipEntry>& entries) {
    fs::path p = dir_ / "pkg.zip";
    EXPECT_TRUE(base::WriteFile(p, support::BuildRawZip(entries)).has_value());
    return p;
  }
  // Names of staging or backup folders left beside the installation.
  std::vector<std::string> leftovers() {
    // The prefix is the common start of kStagingFolderPrefix and kBackupFolderPrefix. The
    // temporary sibling of a replaced file has another suffix and lies inside the installation,
    // where a snapshot would show it.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.Path())) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".nvacars-update-")) out.push_back(name);
    }
    return out;
  }
  // Success becomes the empty string, so comparing with "" prints the installer's own error when a
  // test fails.
  std::string install(const fs::path& package) {
    auto st = InstallPackage(package, app_);
    return st ? std::string() : st.error().Text();
  }
  // An old installation of three programs, the marker and two front-end files.
  void oldInstallation() {
    for (const PackageFile& f : support::ReleaseFiles("1.0.0")) put(app_ / f.name, f.data, f.mode.value_or(0644));
  }

  support::TempDir dir_{"tavik-install"};
  // Initialised from dir_, so it must stay declared after it: members are initialised in the order
  // of their declaration.
  fs::path app_ = dir_ / "app";
  mode_t oldMask_ = 022;
};

// Names are judged after cleaning. "a/../../x" becomes "../x" and "a/.." becomes ".", and both are
// refused, while "ui/./x/../app.js" shrinks to "ui/app.js" and passes. "..foo" is accepted because
// only ".." itself or a leading "../" leaves the folder.
TEST(SafeZipRelativeTest, Table) {
  struct Case {
    const char* name;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"TAVIKTracker", "TAVIKTracker"},
      {"ui/app.js", "ui/app.js"},
      {"ui\\app.js", "ui/app.js"},
      {"ui/./x/../app.js", "ui/app.js"},
      {"ui//app.js", "ui/app.js"},
      {"ui/", "ui"},
      {"a/../../x", nullptr},
      {"../x", nullptr},
      {"..\\x", nullptr},
      {"..", nullptr},
      {".", nullptr},
      {"a/..", nullptr},
      {"/x", nullptr},
      {"\\x", nullptr},
      {"C:x", nullptr},
      {"C:\\x", nullptr},
      {"ui/a:b", nullptr},
      {" VERSION.txt", nullptr},
      {"VERSION.txt\n", nullptr},
      {"ui/a\tb.js", nullptr},
      {"..foo", "..foo"},
  };
  for (const Case& c : cases) {
    auto got = detail::safeZipRelative(c.name);
    if (c.want == nullptr) {
      // The message is evaluated only when the assertion fails, which is just when got holds a
      // value that may be read.
      ASSERT_FALSE(got.has_value()) << c.name << " gave " << *got;
      EXPECT_TRUE(got.error().Text().starts_with("unsafe update archive path \"")) << got.error().Text();
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  auto empty = detail::safeZipRelative("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "update archive contains an empty path");
  // The tab causes the refusal. The message quotes the name as it was before backslashes were
  // turned into slashes, so the backslash appears doubled and the tab as \t.
  EXPECT_EQ(detail::safeZipRelative("ui\\a\tb").error().Text(), "unsafe update archive path \"ui\\\\a\\tb\"")
      << "the name as stored, quoted";
}

// An entry's mode is masked with 0755, so 06777 gives 0755. For a program the execute bits are
// added afterwards: 0600 becomes 0711, and the default 0644 becomes 0755. The program's name is
// compared with the whole relative path, so the same name below ui/ gets no execute bits.
TEST(InstallModeTest, Table) {
  const std::string tracker(brand::Names().trackerExecutable);
  struct Case {
    std::string rel;
    std::optional<uint32_t> entry;
    std::optional<mode_t> replaced;
    mode_t want;
  } cases[] = {
      {"ui/app.js", 0644, std::nullopt, 0644},
      {"ui/app.js", 06777, std::nullopt, 0755},   // no set-id, no sticky, no group or other write
      {"ui/app.js", std::nullopt, 0640, 0640},    // the replaced file's
      {"ui/app.js", std::nullopt, std::nullopt, 0644},
      {"ui/app.js", 0600, 0755, 0600},            // the entry's wins
      {tracker, 0600, std::nullopt, 0711},        // a program is always executable
      {tracker, std::nullopt, std::nullopt, 0755},
      {"ui/" + tracker, std::nullopt, std::nullopt, 0644},  // only at the root
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::installMode(c.rel, c.entry, c.replaced), c.want) << c.rel;
  }
}

TEST_F(InstallTest, IntoAnEmptyFolderThenOverItselfThenAChange) {
  auto files = support::ReleaseFiles("1.2.3");
  files.push_back({"ui/deep/er/style.css", "body{}"});  // no mode in the archive
  // The programs as an archive made without execute bits would carry them.
  files[0].mode = 0644;
  ASSERT_EQ(install(package(files)), "");
  Tree first = snapshot(app_);
  for (const PackageFile& f : files) {
    ASSERT_TRUE(first.contains(f.name)) << f.name;
    EXPECT_EQ(first[f.name].content, f.data) << f.name;
  }
  EXPECT_EQ(first[files[0].name].mode, 0755u) << "programs stay startable";
  EXPECT_EQ(first[files[1].name].mode, 0755u);
  EXPECT_EQ(first["ui/app.js"].mode, 0644u);
  EXPECT_EQ(first["ui/deep/er/style.css"].mode, 0644u);
  // Folders get their mode from the installer's own 0755, not from the 0700 used in the staging
  // folder.
  EXPECT_EQ(first["ui/deep"].mode, 0755u);
  EXPECT_TRUE(leftovers().empty());

  // The same package again: not one file is rewritten.
  ASSERT_EQ(install(package(files)), "");
  // Full equality, inodes and times included. Each file has the same bytes and already the mode it
  // would be given, so the installer skips it before making a backup or a sibling. The style sheet
  // without an entry mode passes too, since its wanted mode is then the one it has.
  EXPECT_EQ(snapshot(app_), first);
  EXPECT_TRUE(leftovers().empty());

  // One changed, one new; an extra file of the installation stays.
  put(app_ / "user-notes.txt", "mine", 0600);
  Tree before = snapshot(app_);
  files[5].data = "changed();";  // ui/app.js
  files.push_back({"ui/new.js", "new", 0644});
  ASSERT_EQ(install(package(files)), "");
  Tree after = snapshot(app_);
  EXPECT_EQ(after["ui/app.js"].content, "changed();");
  EXPECT_EQ(after["ui/new.js"].content, "new");
  EXPECT_EQ(after["user-notes.txt"], before["user-notes.txt"]);
  // "ui" is left out because creating siblings, renaming them and adding a file change that
  // folder's modification time. The other entries must keep even their inode.
  for (const auto& [rel, node] : before) {
    if (rel != "ui/app.js" && rel != "ui" && rel != "user-notes.txt") {
      EXPECT_EQ(after[rel], node) << rel;
    }
  }
  EXPECT_FALSE(fs::exists(app_ / "ui/app.js.nvacars-new"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallTest, IdenticalProgramWithoutExecuteBitsGetsThem) {
  auto files = support::ReleaseFiles("1.2.3");
  // At 0600 no file has the mode it should get, so equal bytes alone must not lead to a skip. This
  // holds for ui/app.js, wanted at 0644, as well as for the programs.
  for (const PackageFile& f : files) put(app_ / f.name, f.data, 0600);
  ASSERT_EQ(install(package(files)), "");
  Tree after = snapshot(app_);
  for (const PackageFile& f : files) {
    EXPECT_EQ(after[f.name].content, f.data) << f.name;
    EXPECT_EQ(after[f.name].mode, *f.mode) << f.name;
  }
}

TEST_F(InstallTest, ReplacedFileWithoutEntryModeKeepsItsMode) {
  put(app_ / "ui/app.js", "old", 0640);
  // The entry carries no Unix mode, so installMode falls back to the replaced file's 0640 rather
  // than the default 0644.
  ASSERT_EQ(install(rawPackage({{.name = "ui/app.js", .data = "new"}})), "");
  EXPECT_EQ(slurp(app_ / "ui/app.js"), "new");
  EXPECT_EQ(modeOf(app_ / "ui/app.js"), 0640u);
}

TEST_F(InstallTest, RefusedPackagesLeaveTheInstallationAsItWas) {
  oldInstallation();
  put(app_ / "ui/link-target", "t", 0644);
  const Tree before = snapshot(app_);
  auto good = [] {
    std::vector<support::RawZipEntry> out;
    for (const PackageFile& f : support::ReleaseFiles("2.0.0")) {
      // The type bits are stored with the permissions, as in S_IFREG | 0755, which is 0100755. The
      // installer later keeps only the part under 07777.
      out.push_back({.name = f.name, .data = f.data, .unixMode = S_IFREG | *f.mode});
    }
    return out;
  };
  // The extra entry comes last, so the good ones are already staged when it is refused. That the
  // installation stays as it was rests on extraction being finished before the first target is
  // changed.
  auto with = [&](support::RawZipEntry extra) {
    auto e = good();
    e.push_back(std::move(extra));
    return e;
  };
  // An empty want means that some error is required but its wording is left to the archive reader.
  // A package with only a folder counts as having no files, because folder entries are created in
  // staging but never added to the list.
  struct Case {
    const char* what;
    std::vector<support::RawZipEntry> entries;
    std::string want;
  } cases[] = {
      {"zip-slip", with({.name = "../x", .data = "x"}), "unsafe update archive path \"../x\""},
      {"drive letter", with({.name = "C:x", .data = "x"}), "unsafe update archive path \"C:x\""},
      {"rooted", with({.name = "/x", .data = "x"}), "unsafe update archive path \"/x\""},
      {"symlink", with({.name = "ui/evil", .data = "/etc", .unixMode = S_IFLNK | 0777}),
       "update archive may not contain symlinks: ui/evil"},
      {"FIFO", with({.name = "ui/pipe", .data = "", .unixMode = S_IFIFO | 0644}),
       "unsupported update archive entry: ui/pipe"},
      {"duplicate", with({.name = "ui/app.js", .data = "second"}), "duplicate release entry: ui/app.js"},
      {"marker overwritten", with({.name = " VERSION.txt", .data = "9.9.9"}),
       "unsafe update archive path \" VERSION.txt\""},
      {"bad CRC", with({.name = "ui/zz.js", .data = "content", .crc = 99}), ""},
      {"nothing", {}, "update package contains no files"},
      {"only a folder", {{.name = "ui/", .data = "", .unixMode = S_IFDIR | 0755}}, "update package contains no files"},
  };
  for (const Case& c : cases) {
    std::string got = install(rawPackage(c.entries));
    if (c.want.empty()) {
      EXPECT_NE(got, "") << c.what;
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
    // Equality here includes inodes and times, so a change that was made and then rolled back
    // would fail as well.
    EXPECT_EQ(snapshot(app_), before) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
  // The record that ends a zip archive is 22 bytes long without a comment, so losing 10 bytes
  // breaks it and the package fails on opening, before any entry is read.
  auto truncated = support::BuildRawZip(good());
  ASSERT_TRUE(base::WriteFile(dir_ / "cut.zip", truncated.substr(0, truncated.size() - 10)).has_value());
  EXPECT_TRUE(install(dir_ / "cut.zip").starts_with("open update package: ")) << install(dir_ / "cut.zip");
  EXPECT_EQ(snapshot(app_), before);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallTest, NonFileTargetIsRefused) {
  oldInstallation();
  fs::remove(app_ / "ui/app.js");
  // The link leads to a regular file, so a check that followed it would accept the target. lstat
  // sees the link itself, which is why the refusal speaks of a non-file target.
  fs::create_symlink("../VERSION.txt", app_ / "ui/app.js");
  const Tree before = snapshot(app_);
  EXPECT_EQ(install(package(support::ReleaseFiles("2.0.0"))), "cannot replace non-file target ui/app.js");
  expectSameFiles(snapshot(app_), before);
  EXPECT_TRUE(leftovers().empty());
}

// A folder of the installation that is a link (or a file where the package
// needs a folder) refuses the package before any file is changed, inside the
// installation or wherever the link points.
TEST_F(InstallTest, ALinkBelowTheInstallationIsNeverWrittenThrough) {
  const fs::path elsewhere = dir_ / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"linked ui folder",
       [&] {
         fs::rename(app_ / "ui", elsewhere);
         fs::create_directory_symlink(elsewhere, app_ / "ui");
       },
       "cannot install through symbolic link ui"},
      {"linked folder the package adds files to",
       [&] {
         fs::create_directories(elsewhere);
         // The package's ui/deep/style.css has to pass through this link. The error names the path
         // walked so far, "ui/deep", not the file that was to be installed.
         fs::create_directory_symlink(elsewhere, app_ / "ui" / "deep");
       },
       "cannot install through symbolic link ui/deep"},
      {"link to a folder inside the installation",
       [&] {
         fs::rename(app_ / "ui", app_ / "ui-1.0");
         // The target is relative to the link's own folder and stays within the installation. It
         // is refused all the same, since the check looks at the type of each path part and not at
         // where a link leads.
         fs::create_directory_symlink("ui-1.0", app_ / "ui");
       },
       "cannot install through symbolic link ui"},
      {"file where a folder goes",
       [&] {
         fs::remove_all(app_ / "ui");
         put(app_ / "ui", "not a folder", 0644);
       },
       "cannot replace non-folder target ui"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh installation because arrange moves or removes its ui folder.
    // remove_all deletes a link itself, not what it points to, so elsewhere is cleared separately.
    fs::remove_all(app_);
    fs::remove_all(elsewhere);
    oldInstallation();
    c.arrange();
    const Tree before = snapshot(app_);
    const Tree outside = snapshot(elsewhere);

    // The programs sort before "ui" and change too: nothing is touched
    // first and rolled back later, their inodes and times stay.
    auto files = support::ReleaseFiles("2.0.0");
    files.push_back({"ui/deep/style.css", "body{}", 0644});
    EXPECT_EQ(install(package(files)), c.want);
    EXPECT_EQ(snapshot(app_), before);
    EXPECT_EQ(snapshot(elsewhere), outside);
    EXPECT_TRUE(leftovers().empty());
  }
}

// Sizes come from the archive's directory; the Deflate data may say otherwise.
TEST_F(InstallTest, PackagesThatUnpackToMoreThanTheyDeclareAreRefused) {
  oldInstallation();
  const Tree before = snapshot(app_);
  const std::string big(5000, 'a');
  // 0xF0000000 is 4026531840 bytes and exceeds the 1073741824 allowed by itself. 0x28000000 is
  // 671088640, which is within the limit once but comes to 1342177280 for two entries, so that
  // case fails only if the sizes are added up.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, uint32_t>> declared;  // entry, declared size
    std::string want;  // empty: the cap's refusal, naming the declared total
  } cases[] = {
      {"10 bytes declared, 5000 inflated", {{"ui/big.js", 10}},
       "read ui/big.js: content does not match its declared size of 10 bytes"},
      {"more declared than inflated", {{"ui/big.js", 6000}},
       "read ui/big.js: content does not match its declared size of 6000 bytes"},
      // A few KiB that claim GiBs: refused before a byte is written, whatever
      // the entries really hold.
      {"over the cap in one entry", {{"ui/big.js", 0xF0000000u}}, ""},
      {"over the cap in all", {{"ui/big.js", 0x28000000u}, {"ui/app.js", 0x28000000u}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto files = support::ReleaseFiles("2.0.0");
    files.push_back({"ui/big.js", big, 0644});
    std::string zip = support::ZipFiles(files);
    // Repeats the sum that extractToStaging forms: the altered size where the case sets one, the
    // real size otherwise. The refusal message must contain this exact total.
    uint64_t total = 0;
    for (const PackageFile& f : files) {
      uint64_t size = f.data.size();
      for (const auto& [name, declared] : c.declared) {
        if (name == f.name) size = declared;
      }
      total += size;
    }
    // The archive is built correctly first and only then altered, so the declared size is the one
    // thing that disagrees with the content.
    for (const auto& [name, size] : c.declared) ASSERT_TRUE(support::SetDeclaredSize(zip, name, size)) << name;
    ASSERT_TRUE(base::WriteFile(dir_ / "pkg.zip", zip).has_value());
    const std::string want =
        c.want.empty() ? "update package would unpack to " + std::to_string(total) + " bytes, more than the 1073741824 allowed"
                       : c.want;
    EXPECT_EQ(install(dir_ / "pkg.zip"), want);
    EXPECT_EQ(snapshot(app_), before);
    EXPECT_TRUE(leftovers().empty());
  }
}

// Five changed files; the third cannot be moved into place because a folder
// with something in it sits at its temporary sibling.
TEST_F(InstallTest, FailureMidwayRestoresEveryTouchedFile) {
  oldInstallation();
  for (const char* rel : {"ui/a.js", "ui/b.js", "ui/c.js", "ui/d.js", "ui/e.js"})
    put(app_ / rel, std::string("old ") + rel, 0640);
  // The installer clears a leftover sibling with unlink, which cannot remove a folder, so the copy
  // to this path fails. By then the files sorting before ui/c.js are replaced, and ui/d.js and
  // ui/e.js are not reached.
  put(app_ / "ui/c.js.nvacars-new/keep", "blocker", 0644);
  const Tree before = snapshot(app_);

  auto files = support::ReleaseFiles("2.0.0");
  for (const char* rel : {"ui/a.js", "ui/b.js", "ui/c.js", "ui/d.js", "ui/e.js"}) files.push_back({rel, "new", 0644});
  files.push_back({"ui/0-new.js", "brand new", 0644});  // sorts first: installed, then removed again
  std::string err = install(package(files));
  EXPECT_NE(err.find("ui/c.js.nvacars-new"), std::string::npos) << err;
  // ui/c.js is already listed as touched when its replacement fails. The rollback finds it equal
  // to its backup in bytes and mode and leaves it alone; restoring it would need the same blocked
  // sibling and would count as a failure.
  EXPECT_EQ(err.find("previous files are kept"), std::string::npos) << err;

  expectSameFiles(snapshot(app_), before);
  EXPECT_FALSE(fs::exists(app_ / "ui/0-new.js"));
  EXPECT_TRUE(leftovers().empty());
}

// A restore that cannot happen: the package itself made a folder where the
// restore's temporary sibling of ui/b.js must go. The backup stays, named.
TEST_F(InstallTest, FailedRestoreKeepsTheBackup) {
  oldInstallation();
  put(app_ / "ui/b.js", "old b", 0640);
  put(app_ / "ui/c.js", "old c", 0644);
  put(app_ / "ui/c.js.nvacars-new/keep", "blocker", 0644);
  // The same version as the old installation, so its files are skipped as identical and only the
  // added ones matter. They sort as ui/b.js, ui/b.js.nvacars-new/x, ui/c.js: the first is
  // replaced, the second creates the blocking folder, and the third fails and starts the rollback.
  auto files = support::ReleaseFiles("1.0.0");
  files.push_back({"ui/b.js", "new b", 0644});
  files.push_back({"ui/b.js.nvacars-new/x", "x", 0644});
  files.push_back({"ui/c.js", "new c", 0644});
  std::string err = install(package(files));
  const std::string marker = "; the previous files are kept in ";
  size_t at = err.find(marker);
  ASSERT_NE(at, std::string::npos) << err;
  // The message ends with the folder's path, so everything after the marker is the path.
  fs::path backup = err.substr(at + marker.size());
  EXPECT_EQ(backup.parent_path(), dir_.Path());
  EXPECT_TRUE(backup.filename().string().starts_with(".nvacars-update-backup-"));
  EXPECT_EQ(slurp(backup / "ui/b.js"), "old b") << "the only copy left";
  EXPECT_EQ(modeOf(backup / "ui/b.js"), 0640u);
  EXPECT_EQ(leftovers().size(), 1u) << "the staging folder is gone all the same";
  // This file was never replaced, so its own blocked sibling does not add to the failures.
  EXPECT_EQ(slurp(app_ / "ui/c.js"), "old c");
}

// What the rollback cannot undo is named, the new file that would not go as
// much as the replaced one that would not come back, so that the backup is
// kept and the pilot knows what to mend.
TEST_F(InstallTest, RollbackNamesWhatItCouldNotUndo) {
  const fs::path backup = dir_ / "backup";
  put(app_ / "ui/b.js", "new b", 0644);
  put(backup / "ui/b.js", "old b", 0640);
  put(app_ / "ui/new.js", "new", 0644);
  put(app_ / "ui/new-folder/x", "a folder where a new file was", 0644);  // unlink fails: a folder
  const std::vector<detail::TouchedFile> touched = {
      {.rel = "ui/b.js", .hadBackup = true},
      {.rel = "ui/lost.js", .hadBackup = true},  // its backup is missing
      {.rel = "ui/new.js", .hadBackup = false},
      {.rel = "ui/new-folder", .hadBackup = false},
      {.rel = "ui/gone.js", .hadBackup = false},  // already absent: nothing to undo
  };
  const std::vector<std::string> left = detail::rollbackInstall(app_, backup, touched);
  EXPECT_EQ(left, (std::vector<std::string>{"ui/new-folder could not be removed: " + base::ErrnoText(EISDIR),
                                            "ui/lost.js could not be restored"}));
  EXPECT_EQ(slurp(app_ / "ui/b.js"), "old b");
  EXPECT_EQ(modeOf(app_ / "ui/b.js"), 0640u);
  EXPECT_FALSE(fs::exists(app_ / "ui/new.js"));
  EXPECT_TRUE(fs::exists(app_ / "ui/new-folder/x"));

  // ui/b.js now matches its backup in bytes and mode, so a second rollback passes over it and
  // reports nothing.
  EXPECT_TRUE(detail::rollbackInstall(app_, backup, {{.rel = "ui/b.js", .hadBackup = true}}).empty())
      << "a file already put back needs nothing";
}

TEST_F(InstallTest, Compare) {
  put(dir_ / "a", "same", 0600);
  put(dir_ / "b", "same", 0644);
  // Four bytes like "same", so the sizes agree and only the SHA-256 comparison can tell the two
  // files apart.
  put(dir_ / "c", "diff", 0644);
  EXPECT_EQ(detail::sameRegularFile(dir_ / "a", dir_ / "b"), true) << "modes do not count";
  EXPECT_EQ(detail::sameRegularFile(dir_ / "a", dir_ / "c"), false);
  // A folder is simply not the same file and gives false, whereas a path that cannot be looked up
  // gives an error, which InstallPackage turns into a rollback.
  EXPECT_EQ(detail::sameRegularFile(dir_ / "a", dir_.Path()), false);
  EXPECT_FALSE(detail::sameRegularFile(dir_ / "a", dir_ / "missing").has_value());
}

}  // namespace
}  // namespace update
