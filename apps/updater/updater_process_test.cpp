// The updater program as a process: a hand-over as the desktop program makes
// it, over an installation of shell scripts, without a display.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "brand/names.h"
#include "support/raw_zip.h"
#include "support/release_package.h"
#include "support/temp_dir.h"

// A test lays out a version 1.0.0 installation and a hand-over folder in a temporary tree, runs
// the real updater to its end with runUpdater, and then inspects what it left behind. Snapshots
// from files() taken before and after a run show whether the installation changed, down to modes.
// With no display in the child's environment, a message box arrives on stderr as "title: text", so
// an empty stderr means no failure was reported. The installed desktop program is a script that
// writes started_, which makes a restart visible as a file.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using support::PackageFile;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike to the caller.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// name -> (content, mode) of every file below root.
std::map<std::string, std::pair<std::string, mode_t>> files(const fs::path& root) {
  std::map<std::string, std::pair<std::string, mode_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // lstat describes a link itself, and the iterator does not descend into linked folders. A link
    // therefore appears as one "<other>" entry, and what it points to needs a snapshot of its own.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string content =
        S_ISREG(st.st_mode) ? slurp(e.path()) : std::string(S_ISDIR(st.st_mode) ? "<dir>" : "<other>");
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    out[fs::relative(e.path(), root).string()] = {content, st.st_mode & 07777};
  }
  return out;
}

struct Outcome {
  // Stays -1 when the program could not be started or was ended by a signal.
  int exitCode = -1;
  std::string stderrText;
};

class UpdaterProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    ::chmod(root_.Path().c_str(), 0755);
    fs::create_directories(app_);
    fs::create_directories(handover_);
    // The installed version: scripts that would say they are the old one.
    for (const PackageFile& f : release("1.0.0")) put(app_ / f.name, f.data, *f.mode);
  }

  // A release whose desktop program notes how it was started.
  std::vector<PackageFile> release(const std::string& version) {
    auto files = support::ReleaseFiles(version);
    // The first file must be the desktop program, since this script replaces its content. It
    // records its path, argument count and version, and renames the finished file into place, so a
    // test polling for started_ never reads half a line.
    files[0].data = "#!/bin/sh\nprintf '%s %s %s\\n' \"$0\" \"$#\" " + version + " > '" + started_.string() + ".tmp'\n" +
                    "mv '" + started_.string() + ".tmp' '" + started_.string() + "'\n";
    // The content differs by version and by file: part0.js holds "1.0.00" in the old release and
    // "1.1.00" in the new one, so a file left unreplaced or mixed up shows.
    for (int i = 0; i < 40; ++i) files.push_back({"ui/part" + std::to_string(i) + ".js", version + std::to_string(i), 0644});
    return files;
  }

  // The mode is set after writing, so the umask has no say in it. A failed assertion leaves only
  // this function; the calling test goes on.
  static void put(const fs::path& p, const std::string& data, mode_t mode) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(base::WriteFile(p, data).has_value());
    ::chmod(p.c_str(), mode);
  }

  Outcome runUpdater(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TAVIK_UPDATER_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    // This is the child's whole environment. XDG_DATA_HOME brings the log under data_, and TZ
    // makes its timestamps end in Z.
    std::vector<std::string> env = {"HOME=" + (root_ / "home").string(), "XDG_DATA_HOME=" + data_.string(),
                                    "PATH=/usr/bin:/bin", "TZ=UTC"};
    // These arrays point into the strings of argv and env, which must stay unchanged until the
    // spawn. Both need the closing null pointer.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    fs::path errFile = root_ / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC empties the file at each start, so a second run in the same test reports only its
    // own text.
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Outcome out;
    int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return out;
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out.stderrText = slurp(errFile);
    return out;
  }

  // A parentPid of 0 makes the updater skip the wait. The expected version is fixed at 1.1.0, so a
  // package of another version is refused.
  std::vector<std::string> handover(int parentPid) {
    return {"--package",    package_.string(), "--expected-version", "1.1.0",
            "--target-dir", app_.string(),     "--restart",          std::string(brand::Names().trackerExecutable),
            "--parent-pid", std::to_string(parentPid), "--cleanup-dir", handover_.string()};
  }

  fs::path logPath() const { return data_ / "MarvessaVA/TAVIKTracker/Logs/TAVIKTracker-update.log"; }

  // Declared first because the paths below are initialised from it.
  support::TempDir root_{"tavik-updproc"};
  fs::path app_ = root_ / "install/TAVIKTracker";
  fs::path data_ = root_ / "data";
  // The updater removes the whole folder only if its name has the hand-over prefix and the package
  // lies directly in it; otherwise only the package would go.
  fs::path handover_ = root_ / "tmp/TAVIKTracker-update-Xy12";
  fs::path package_ = handover_ / "TAVIKTracker-update.zip";
  fs::path started_ = root_ / "started.txt";
};

TEST_F(UpdaterProcessTest, InstallsRestartsAndCleansUp) {
  auto newRelease = release("1.1.0");
  support::WritePackage(package_, newRelease);
  auto tracker = base::SpawnDetached("/bin/sleep", {"sleep", "0.3"});  // the desktop program, about to end
  ASSERT_TRUE(tracker.has_value());

  Outcome out = runUpdater(handover(*tracker));
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_EQ(out.stderrText, "") << "no box";
  EXPECT_FALSE(base::ProcessAlive(*tracker)) << "it waited for the desktop program";
  ::waitpid(*tracker, nullptr, 0);

  auto installed = files(app_);
  for (const PackageFile& f : newRelease) {
    ASSERT_TRUE(installed.contains(f.name)) << f.name;
    EXPECT_EQ(installed[f.name].first, f.data) << f.name;
    EXPECT_EQ(installed[f.name].second, *f.mode) << f.name;
  }
  EXPECT_EQ(installed.size(), newRelease.size() + 1) << "the files and the ui folder, nothing else";
  EXPECT_FALSE(fs::exists(handover_));
  // The installation makes its staging and backup folders beside the target, so leftovers would be
  // found in the parent.
  for (const auto& e : fs::directory_iterator(app_.parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".nvacars-update-")) << e.path();
  }

  // The desktop program was started from the installation, without arguments.
  for (int i = 0; i < 200 && !fs::exists(started_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The updater does not wait for the program it starts, hence the polling for up to 200 times 50
  // ms, or ten seconds. If nothing appears, the empty read fails here.
  EXPECT_EQ(slurp(started_), (app_ / brand::Names().trackerExecutable).string() + " 0 1.1.0\n");

  std::string log = slurp(logPath());
  EXPECT_NE(log.find(" waiting for TAVIKTracker PID " + std::to_string(*tracker) + "\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" installation completed\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" restarted " + (app_ / "TAVIKTracker").string() + "\r\n"), std::string::npos) << log;
  // Local time (TZ=UTC here) to the second, then the message.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ waiting for )"))) << log;
}

TEST_F(UpdaterProcessTest, FailureMidInstallLeavesTheOldInstallation) {
  // Something that cannot be moved aside sits where the new ui/app.js is
  // first written.
  put(app_ / "ui/app.js.nvacars-new/blocker", "x", 0644);
  // Taken after the blocker is planted, so the blocker too must survive the rollback.
  const auto before = files(app_);
  support::WritePackage(package_, release("1.1.0"));

  Outcome out = runUpdater(handover(0));
  // Once the command line parses, the exit code is 0 even when the installation fails; only the
  // box and the log tell.
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_TRUE(out.stderrText.starts_with("TAVIKTracker update failed: ")) << out.stderrText;
  EXPECT_EQ(files(app_), before) << "every file as it was, byte for byte, with its mode";
  EXPECT_TRUE(fs::exists(package_)) << "the hand-over folder stays for inspection";
  std::string log = slurp(logPath());
  EXPECT_NE(log.find(" installation failed and rollback was attempted: "), std::string::npos) << log;
  EXPECT_EQ(log.find("restarted"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(started_));
}

// What a hostile or broken package or installation would make the updater
// write outside its folder, or without bound, is refused with nothing changed.
TEST_F(UpdaterProcessTest, NothingIsWrittenThroughALinkOrPastADeclaredSize) {
  const fs::path outside = root_ / "outside";
  fs::rename(app_ / "ui", outside);
  fs::create_directory_symlink(outside, app_ / "ui");
  const auto before = files(app_);
  const auto outsideBefore = files(outside);

  support::WritePackage(package_, release("1.1.0"));
  Outcome linked = runUpdater(handover(0));
  EXPECT_EQ(linked.exitCode, 0);
  EXPECT_EQ(linked.stderrText, "TAVIKTracker update failed: cannot install through symbolic link ui\n");
  EXPECT_EQ(files(app_), before);
  EXPECT_EQ(files(outside), outsideBefore) << "nothing reached the folder the link points to";

  // This removes the link, not its target, so the real folder can move back and the second case
  // starts from an ordinary installation.
  fs::remove(app_ / "ui");
  fs::rename(outside, app_ / "ui");
  const auto plain = files(app_);
  auto newRelease = release("1.1.0");
  newRelease.push_back({"ui/zz.js", std::string(5000, 'z'), 0644});
  std::string zip = support::ZipFiles(newRelease);
  // The entry holds 5000 bytes but now declares 10. The archive is built in memory so that it can
  // be altered before it is written.
  ASSERT_TRUE(support::SetDeclaredSize(zip, "ui/zz.js", 10));
  ASSERT_TRUE(base::WriteFile(package_, zip).has_value());
  Outcome lying = runUpdater(handover(0));
  EXPECT_EQ(lying.exitCode, 0);
  EXPECT_EQ(lying.stderrText,
            "TAVIKTracker update failed: read ui/zz.js: content does not match its declared size of 10 bytes\n");
  EXPECT_EQ(files(app_), plain);
  EXPECT_FALSE(fs::exists(started_));
}

TEST_F(UpdaterProcessTest, CommandLineErrorsAndRefusals) {
  Outcome bad = runUpdater({"--parent-pid", "x"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.stderrText.find("Usage of TAVIKTrackerUpdater-v2:"), std::string::npos) << bad.stderrText;

  Outcome alone = runUpdater({"--target-dir", app_.string()});
  EXPECT_EQ(alone.exitCode, 0);
  EXPECT_EQ(alone.stderrText, "TAVIKTracker Updater: --package and --target-dir are required\n");
  // The log is opened only after the flag, identity and permission checks, so a refusal at any of
  // them leaves no log file.
  EXPECT_FALSE(fs::exists(logPath()));

  const auto before = files(app_);
  support::WritePackage(package_, release("1.2.0"));
  Outcome rejected = runUpdater(handover(0));
  EXPECT_EQ(rejected.exitCode, 0);
  EXPECT_EQ(rejected.stderrText,
            "TAVIKTracker update rejected: update version marker \"1.2.0\" does not match manifest \"1.1.0\"\n");
  EXPECT_EQ(files(app_), before);
  EXPECT_FALSE(fs::exists(logPath()));
}

}  // namespace
