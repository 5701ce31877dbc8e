/*
 * Runs the file helpers against a real file system and checks content, permission bits, error
 * texts and what is left on disk after a failure. Each test gets its own temporary root from the
 * fixture, which also fixes the umask so that the expected modes do not depend on the caller's
 * shell. Failures are provoked with real obstacles: a folder at the target, a file used as a
 * parent, a file size limit, links and a FIFO. Since umask, signal handlers and resource limits
 * belong to the whole process, a test that changes them puts them back or leaves that to TearDown.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/os_error.h"
#include "support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link is judged by itself and not by its target. A failed lookup gives 0, which
// no test expects as a mode, so a missing file fails the comparison.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A file that cannot be opened reads as empty text, so comparing with "" does not prove that the
// file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With 022 a file requested as 0600 keeps its bits, while the explicit chmod gives the root
    // 0755, a mode that differs from the 0700 of newly made folders.
    oldMask_ = ::umask(022);
    root_ = tmp_.Path();
    ::chmod(root_.c_str(), 0755);
  }
  void TearDown() override { ::umask(oldMask_); }

  support::TempDir tmp_{"tavik-files"};
  fs::path root_;
  mode_t oldMask_ = 022;
};

TEST_F(FilesTest, AtomicWriteCreatesPrivateFileAndFolders) {
  fs::path file = root_ / "a" / "b" / "state.json";
  ASSERT_TRUE(WriteFileAtomic(file, "{\"x\":1}").has_value());
  EXPECT_EQ(slurp(file), "{\"x\":1}");
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(modeOf(root_ / "a"), 0700);
  EXPECT_EQ(modeOf(root_ / "a" / "b"), 0700);
  EXPECT_EQ(modeOf(root_), 0755) << "an existing folder keeps its mode";
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  // Replacing: new content in full, also over a stale temporary file with a
  // looser mode.
  {
    std::ofstream stale(file.string() + ".tmp");
    stale << "stale leftovers that are longer than the new content";
  }
  ::chmod((file.string() + ".tmp").c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(file, "{}").has_value());
  EXPECT_EQ(slurp(file), "{}");
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  ASSERT_TRUE(WriteFileAtomic(file, "").has_value());
  EXPECT_EQ(slurp(file), "");
}

TEST_F(FilesTest, FailedRenameLeavesOrRemovesTheTemporaryFile) {
  // A folder at the target path makes the final rename fail.
  fs::path target = root_ / "pending-events.json";
  fs::create_directory(target);
  fs::path tmp = target.string() + ".tmp";

  // The temporary file is written in full before the rename fails, so the whole text "queue" can
  // be expected in it afterwards.
  Status kept = WriteFileAtomic(target, "queue", AtomicWriteOptions{.removeTempOnFailure = false});
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().Text(), "rename " + tmp.string() + " " + target.string() + ": Is a directory");
  ASSERT_NE(As<OSErrorDetail>(kept.error()), nullptr);
  EXPECT_EQ(As<OSErrorDetail>(kept.error())->Errno(), EISDIR);
  EXPECT_EQ(slurp(tmp), "queue");
  EXPECT_EQ(modeOf(tmp), 0600);

  Status removed = WriteFileAtomic(target, "journal", AtomicWriteOptions{.removeTempOnFailure = true});
  ASSERT_FALSE(removed.has_value());
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(FilesTest, FailedWriteKeepsTheOldFileAndDropsThePartialOne) {
  fs::path file = root_ / "queue.json";
  ASSERT_TRUE(WriteFileAtomic(file, "old content").has_value());

  // A file size limit makes write() fail part way (EFBIG), like a full disk.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process; once it is ignored, write() returns EFBIG
  // instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the old value can be restored without privileges. The first
  // write stores 4 bytes, "new ", and the retry for the rest fails, which takes the path through a
  // short write.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status st = WriteFileAtomic(file, "new content that does not fit");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  // Assertions wait until the limit and the handler are restored, because a failing ASSERT returns
  // at once and would leave both in force for later tests.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "write " + file.string() + ".tmp: File too large");
  EXPECT_EQ(slurp(file), "old content");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(FilesTest, ParentThatIsAFileFails) {
  fs::path blocker = root_ / "blocker";
  ASSERT_TRUE(WriteFile(blocker, "x").has_value());
  Status st = WriteFileAtomic(blocker / "child" / "f.json", "{}");
  ASSERT_FALSE(st.has_value());
  // Names the file in the way, not the folder that could not be made.
  EXPECT_EQ(st.error().Text(), "mkdir " + blocker.string() + ": Not a directory");
  // Here the path itself exists, so the early stat check refuses it; the case above gets the same
  // text from the walk over the parents.
  Status dir = EnsureDirectory(blocker);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Text(), "mkdir " + blocker.string() + ": Not a directory");
}

TEST_F(FilesTest, WriteFileTruncatesAndIsPrivate) {
  fs::path file = root_ / "Logs" / "update.log";
  ASSERT_TRUE(WriteFile(file, "a much longer first text\r\n").has_value());
  // The second text is shorter, so leftovers of the first would show if the file were not
  // truncated.
  ASSERT_TRUE(WriteFile(file, "short\r\n").has_value());
  EXPECT_EQ(slurp(file), "short\r\n");
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(modeOf(root_ / "Logs"), 0700);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(FilesTest, WriteFileTailReplacesTheEndOfAFileOfTheExpectedSize) {
  const fs::path file = root_ / "list.json";
  ASSERT_TRUE(WriteFile(file, "[\n  1\n]").has_value());
  // The old text has 7 bytes and offset 5 is its last newline. The 7 new bytes replace the final
  // 2, which makes 5 + 7 = 12, the size named in the error below.
  ASSERT_TRUE(WriteFileTail(file, 7, 5, ",\n  2\n]").has_value());
  EXPECT_EQ(slurp(file), "[\n  1,\n  2\n]");

  // Not the file that was written last: nothing is written.
  auto wrongSize = WriteFileTail(file, 7, 5, "x");
  ASSERT_FALSE(wrongSize);
  EXPECT_EQ(wrongSize.error().Text(), "write " + file.string() + ": size 12, expected 7");
  EXPECT_EQ(slurp(file), "[\n  1,\n  2\n]");
  // The size is right but the offset lies beyond it, and this is refused before the file is
  // opened.
  EXPECT_FALSE(WriteFileTail(file, 12, 13, "x"));  // past the end
  EXPECT_FALSE(WriteFileTail(root_ / "missing.json", 0, 0, "[]"));
  EXPECT_FALSE(fs::exists(root_ / "missing.json"));

  // A link at the path is not followed.
  const fs::path other = root_ / "other";
  ASSERT_TRUE(WriteFile(other, "keep").has_value());
  fs::create_symlink(other, root_ / "link.json");
  // Size 4 and offset 4 would be a valid append to the link's target, so the refusal can only come
  // from not following the link.
  EXPECT_FALSE(WriteFileTail(root_ / "link.json", 4, 4, "more"));
  EXPECT_EQ(slurp(other), "keep");
}

TEST_F(FilesTest, WritePrivateFileTightensAnExistingFile) {
  fs::path file = root_ / "key";
  ASSERT_TRUE(WriteFile(file, "").has_value());
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(WriteFile(file, "x").has_value());
  EXPECT_EQ(modeOf(file), 0644);  // WriteFile keeps an existing file's mode
  ASSERT_TRUE(WritePrivateFile(file, "secret\r\n").has_value());
  EXPECT_EQ(slurp(file), "secret\r\n");
  EXPECT_EQ(modeOf(file), 0600);
}

TEST_F(FilesTest, EnsureDirectoryCreatesOnlyWhatIsMissing) {
  fs::path existing = root_ / "shared";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0750);
  ASSERT_TRUE(EnsureDirectory(existing / "MarvessaVA" / "TAVIKTracker" / "Offline").has_value());
  EXPECT_EQ(modeOf(existing), 0750);
  EXPECT_EQ(modeOf(existing / "MarvessaVA"), 0700);
  EXPECT_EQ(modeOf(existing / "MarvessaVA" / "TAVIKTracker" / "Offline"), 0700);
  ASSERT_TRUE(EnsureDirectory(existing / "MarvessaVA").has_value());  // already there
  // The trailing slash yields an empty last path component, which the walk has to skip instead of
  // calling mkdir again.
  ASSERT_TRUE(EnsureDirectory(existing.string() + "/trailing/").has_value());
  EXPECT_TRUE(fs::is_directory(existing / "trailing"));
}

TEST_F(FilesTest, CappedReaderTreatsTroubleAsEmpty) {
  fs::path file = root_ / "ten.txt";
  ASSERT_TRUE(WriteFile(file, "0123456789").has_value());
  fs::path empty = root_ / "empty.txt";
  ASSERT_TRUE(WriteFile(empty, "").has_value());
  fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct ReadCase {
    fs::path path;
    size_t cap;
    std::string want;
  };
  const ReadCase cases[] = {
      {file, 10, "0123456789"},  // exactly at the cap
      {file, 100, "0123456789"},
      {file, 9, ""},             // one byte too many
      {file, 0, ""},
      {empty, 0, ""},
      {root_ / "missing.txt", 100, ""},
      {root_, 1 << 20, ""},      // a folder
      {fifo, 100, ""},           // not regular; must not block
  };
  for (const auto& c : cases) EXPECT_EQ(ReadFileCapped(c.path, c.cap), c.want) << c.path << " cap " << c.cap;

  // Files that report size 0 but have content (as in /proc) are read too.
  EXPECT_FALSE(ReadFileCapped("/proc/self/stat", 4096).empty());
  // The reported size 0 passes the first size check. The buffer then grows from 1 to 4 bytes, one
  // more than the cap, and the fourth byte read reveals that the content is too large.
  EXPECT_EQ(ReadFileCapped("/proc/self/stat", 3), "");

  if (::geteuid() != 0) {  // root reads anything
    ::chmod(file.c_str(), 0);
    EXPECT_EQ(ReadFileCapped(file, 100), "");
  }
}

TEST_F(FilesTest, RemoveFile) {
  fs::path file = root_ / "gone.json";
  ASSERT_TRUE(WriteFile(file, "x").has_value());
  EXPECT_TRUE(RemoveFile(file).has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(RemoveFile(file).has_value()) << "missing is fine";
  fs::create_directory(root_ / "dir");
  // On Linux unlink refuses a folder with EISDIR; only ENOENT counts as success.
  Status st = RemoveFile(root_ / "dir");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "remove " + (root_ / "dir").string() + ": Is a directory");
}

TEST_F(FilesTest, CopyWithModeGivesExactlyTheBits) {
  ASSERT_TRUE(WriteFile(root_ / "source", "program").has_value());
  // Over an existing longer file of another mode, whatever the umask.
  ::umask(077);
  ASSERT_TRUE(WriteFile(root_ / "out" / "x", "previous and longer").has_value());
  ASSERT_TRUE(CopyFileWithMode(root_ / "source", root_ / "out" / "x", 0755).has_value());
  EXPECT_EQ(slurp(root_ / "out" / "x"), "program");
  EXPECT_EQ(modeOf(root_ / "out" / "x"), 0755);
  // The umask is still 077 here, and the missing parents get 0700 whatever mode the copy asks for.
  ASSERT_TRUE(CopyFileWithMode(root_ / "source", root_ / "new" / "deeper" / "y", 0700).has_value());
  EXPECT_EQ(modeOf(root_ / "new"), 0700);
  EXPECT_EQ(modeOf(root_ / "new" / "deeper" / "y"), 0700);

  // The source is opened before the destination is touched, so a missing source leaves no empty
  // file behind.
  Status missing = CopyFileWithMode(root_ / "missing", root_ / "z", 0644);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + (root_ / "missing").string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(root_ / "z"));

  // A link planted at the destination is not followed.
  ASSERT_TRUE(WriteFile(root_ / "victim", "keep").has_value());
  fs::create_symlink(root_ / "victim", root_ / "link");
  EXPECT_FALSE(CopyFileWithMode(root_ / "source", root_ / "link", 0700).has_value());
  EXPECT_EQ(slurp(root_ / "victim"), "keep");
}

TEST_F(FilesTest, PrivateTempFoldersAreFreshAndPrivate) {
  auto a = MakePrivateTempFolder(root_, "TAVIKTracker-update-");
  auto b = MakePrivateTempFolder(root_, "TAVIKTracker-update-");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), root_);
  const std::string name = a->filename().string();
  EXPECT_TRUE(name.starts_with("TAVIKTracker-update-"));
  EXPECT_EQ(name.size(), std::string("TAVIKTracker-update-").size() + 6);
  EXPECT_TRUE(fs::is_directory(*a));
  EXPECT_EQ(modeOf(*a), 0700);

  // mkdtemp does not create the parent, and the error shows the pattern with its six X characters,
  // not a generated name.
  auto nowhere = MakePrivateTempFolder(root_ / "missing", "x-");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().Text(),
            "mkdtemp " + (root_ / "missing" / "x-XXXXXX").string() + ": No such file or directory");
}

}  // namespace
}  // namespace base
