/*
 * Runs the updater's whole sequence against recording fakes, with a real installation folder,
 * package and log file in a temporary folder, and then tests the command line, the platform checks
 * and the wait for a process by themselves. In the fixture tests, Run gets the flags of a
 * hand-over and a Services struct whose functions note their arguments in the fixture's vectors
 * and fail when the matching optional error is set. The results are then read back from disk: the
 * installed version marker, the hand-over folder and the log. The fixture is built anew for each
 * test but not for each row of a case table, so the loops reset what the round before left behind.
 */
#include "updater.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/files.h"
#include "base/process.h"
#include "brand/names.h"
#include "support/fake_clock.h"
#include "support/release_package.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A file that is missing or cannot be opened reads as an empty string, because the iterator over a
// failed stream is at its end from the start. Comparisons then fail with a readable difference
// instead of throwing.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct BoxShown {
  std::string title;
  std::string text;
  messagebox::Icon icon;
};

// The whole sequence against fakes of the outside world, over a real
// installation folder and a real package in a hand-over folder.
class UpdaterRunTest : public ::testing::Test {
 public:
  // Lays down release 1.0.0 with its file modes and puts a 1.1.0 package in the hand-over folder,
  // so the marker tells which release is installed after a run. The mode is dereferenced
  // unchecked: each file from ReleaseFiles has to carry one.
  void SetUp() override {
    for (const auto& f : support::ReleaseFiles("1.0.0")) {
      ASSERT_TRUE(base::EnsureDirectory((app_ / f.name).parent_path(), 0755).has_value());
      ASSERT_TRUE(base::WriteFile(app_ / f.name, f.data).has_value());
      ::chmod((app_ / f.name).c_str(), *f.mode);
    }
    ASSERT_TRUE(base::EnsureDirectory(handover_).has_value());
    support::WritePackage(package_, support::ReleaseFiles("1.1.0"));

    services_.showBox = [this](std::string_view title, std::string_view text, messagebox::Icon icon) {
      // The title and text arrive as views, so they are copied into strings that last until the
      // test compares them.
      boxes_.push_back({std::string(title), std::string(text), icon});
    };
    services_.relaunchElevatedIfNeeded = [this](const fs::path& folder, bool elevated) -> base::Result<bool> {
      // The flag becomes part of the recorded text: an elevated call for /a is kept as "/a
      // elevated", an ordinary one as "/a". One comparison of strings thus checks both arguments.
      elevatorCalls_.push_back(folder.string() + (elevated ? " elevated" : ""));
      // A set error wins over relaunch_. Without one, true means that an elevated copy has taken
      // over and this run must stop.
      if (elevatorError_) return base::Fail(*elevatorError_);
      return relaunch_;
    };
    services_.waitForPID = [this](int64_t pid, milliseconds timeout) -> base::Status {
      waits_.emplace_back(pid, timeout);
      if (waitError_) return base::Fail(*waitError_);
      return base::Ok();
    };
    services_.restartApplication = [this](const fs::path& program) -> base::Status {
      restarts_.push_back(program.string());
      if (restartError_) return base::Fail(*restartError_);
      return base::Ok();
    };
    // SetUp does not create this folder, so a log that exists after a run was written by that run,
    // unless the test itself put one there.
    services_.logPath = dir_ / "data/MarvessaVA/TAVIKTracker/Logs/TAVIKTracker-update.log";
    services_.clock = &clock_;
  }

  // A complete, valid set of flags. The tests change single fields of it, so an outcome can be put
  // down to that one change.
  Flags Handover() {
    Flags f;
    f.package = package_.string();
    f.expectedVersion = "1.1.0";
    f.targetDir = app_.string();
    f.restart = std::string(brand::Names().trackerExecutable);
    f.parentPid = 4242;
    f.cleanupDir = handover_.string();
    return f;
  }
  // Splits the log at CRLF and drops the line ends. Text after the last CRLF is kept but marked:
  // "a\r\nb" gives "a" and "UNTERMINATED b", so a lone \n or a missing line end fails the
  // comparison. A missing log gives no lines.
  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::string all = Slurp(services_.logPath);
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find("\r\n", at);
      if (end == std::string::npos) {
        lines.push_back("UNTERMINATED " + all.substr(at));
        break;
      }
      lines.push_back(all.substr(at, end - at));
      at = end + 2;
    }
    return lines;
  }
  std::string Installed() { return Slurp(app_ / "VERSION.txt"); }

  // Has to stay ahead of the paths below: members are initialized in order of declaration, and
  // those paths are built from this folder. It is also destroyed after them.
  support::TempDir dir_{"tavik-updater"};
  fs::path app_ = dir_ / "Program Files/TAVIKTracker";
  fs::path handover_ = dir_ / "tmp/TAVIKTracker-update-123456";
  fs::path package_ = handover_ / "TAVIKTracker-update.zip";
  // Central European rules spelled out in POSIX form, so the log's local times depend neither on
  // the machine's zone nor on its zone database.
  support::ScopedTimeZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
  // 12:00 UTC on a June day is 14:00 at +02:00 in the zone above. The extra 250 ms show that log
  // stamps carry whole seconds only.
  support::FakeClock clock_{base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0, 250000000)};
  Services services_;
  std::vector<BoxShown> boxes_;
  std::vector<std::string> elevatorCalls_;
  std::vector<std::pair<int64_t, milliseconds>> waits_;
  std::vector<std::string> restarts_;
  // Empty means that the fake succeeds; a value is returned as its failure.
  std::optional<base::Error> elevatorError_, waitError_, restartError_;
  bool relaunch_ = false;
};

TEST_F(UpdaterRunTest, HandoverInstallsCleansUpAndRestarts) {
  ASSERT_TRUE(base::EnsureDirectory(services_.logPath.parent_path()).has_value());
  // Leaves an earlier log with wider permissions in place, to show below that a run replaces the
  // content and also narrows the mode of a file that already exists.
  ASSERT_TRUE(base::WriteFile(services_.logPath, "an old run's log\r\n").has_value());
  ::chmod(services_.logPath.c_str(), 0644);

  updater::Run(Handover(), services_);
  // The streamed message is evaluated only when the check fails, so boxes_[0] is not touched while
  // the vector is empty.
  EXPECT_TRUE(boxes_.empty()) << boxes_[0].title << ": " << boxes_[0].text;
  EXPECT_EQ(Installed(), "1.1.0\n");
  EXPECT_EQ(elevatorCalls_, std::vector<std::string>{app_.string()});
  ASSERT_EQ(waits_.size(), 1u);
  // The tracker gets two minutes to close.
  EXPECT_EQ(waits_[0], std::make_pair(int64_t{4242}, milliseconds(120000)));
  EXPECT_EQ(restarts_, std::vector<std::string>{(app_ / brand::Names().trackerExecutable).string()});
  EXPECT_FALSE(fs::exists(handover_)) << "the hand-over folder goes with the package";
  EXPECT_TRUE(fs::exists(handover_.parent_path()));

  const std::string t = "2026-06-01T14:00:00+02:00 ";
  // Compares the entire log, so the old run's line must be gone as well. The order of the lines
  // also fixes the order of the steps: wait, install, restart.
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            t + "waiting for TAVIKTracker PID 4242",
                            t + "installing package " + package_.string() + " into " + app_.string(),
                            t + "installation completed",
                            t + "restarted " + (app_ / "TAVIKTracker").string(),
                        }));
  struct stat st {};
  ASSERT_EQ(::stat(services_.logPath.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits. The 0644
  // from before has to have become 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Each case stops the run before installation. Together they pin the order of the steps: a bad
// package is refused before the elevator is asked, and the log is first written after elevation is
// settled, so only the failed wait leaves one.
TEST_F(UpdaterRunTest, StepsThatEndEarly) {
  struct Case {
    const char* what;
    std::function<void(Flags&, UpdaterRunTest&)> change;
    std::string title;  // "" for no box
    std::string text;
    bool logWritten;
    bool elevatorCalled;
  } cases[] = {
      {"only --target-dir", [](Flags& f, UpdaterRunTest&) {
         Flags only;
         only.targetDir = f.targetDir;
         f = only;
       },
       "TAVIKTracker Updater", "--package and --target-dir are required", false, false},
      {"only --package", [](Flags& f, UpdaterRunTest&) { f.targetDir.clear(); }, "TAVIKTracker Updater",
       "--package and --target-dir are required", false, false},
      {"a wrong version", [](Flags& f, UpdaterRunTest&) { f.expectedVersion = "1.2.0"; },
       "TAVIKTracker update rejected", "update version marker \"1.1.0\" does not match manifest \"1.2.0\"", false,
       false},
      {"another airline's program keeps its name",
       [](Flags& f, UpdaterRunTest& t) {
         // Overwrites the good package of this round. The next round writes it afresh, so the
         // foreign program does not carry over.
         auto files = support::ReleaseFiles("1.1.0");
         files.push_back({"NorvaneACARSBridge.exe", "x"});
         support::WritePackage(t.package_, files);
         (void)f;
       },
       "TAVIKTracker update rejected", "update contains another airline's executable: NorvaneACARSBridge.exe",
       false, false},
      {"no permission",
       [](Flags&, UpdaterRunTest& t) { t.elevatorError_ = base::Error::New("/opt/x is not writable by this user"); },
       "TAVIKTracker update needs permission", "/opt/x is not writable by this user", false, true},
      {"an elevated copy took over", [](Flags&, UpdaterRunTest& t) { t.relaunch_ = true; }, "", "", false, true},
      {"the tracker does not end",
       [](Flags&, UpdaterRunTest& t) { t.waitError_ = base::Error::New("timed out waiting for TAVIKTracker to close"); },
       "TAVIKTracker update could not start", "timed out waiting for TAVIKTracker to close", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boxes_.clear();
    elevatorCalls_.clear();
    waits_.clear();
    restarts_.clear();
    elevatorError_.reset();
    waitError_.reset();
    relaunch_ = false;
    // Without this, a log from an earlier case would make the logWritten check below meaningless.
    fs::remove_all(services_.logPath.parent_path());
    support::WritePackage(package_, support::ReleaseFiles("1.1.0"));

    Flags flags = Handover();
    // Comes after the resets and the fresh package, because a case may change the flags, the fakes
    // or the package itself.
    c.change(flags, *this);
    updater::Run(flags, services_);
    if (c.title.empty()) {
      EXPECT_TRUE(boxes_.empty());
    } else {
      // Leaves the test when the count is wrong, so boxes_[0] is not read from an empty vector.
      ASSERT_EQ(boxes_.size(), 1u);
      EXPECT_EQ(boxes_[0].title, c.title);
      EXPECT_EQ(boxes_[0].text, c.text);
      EXPECT_EQ(boxes_[0].icon, messagebox::Icon::kError);
    }
    EXPECT_EQ(fs::exists(services_.logPath), c.logWritten);
    EXPECT_EQ(!elevatorCalls_.empty(), c.elevatorCalled);
    // The installation is not restored between cases. This holds for later rounds only because no
    // earlier one installed anything.
    EXPECT_EQ(Installed(), "1.0.0\n") << "nothing installed";
    EXPECT_TRUE(restarts_.empty());
    EXPECT_TRUE(fs::exists(package_));
  }
  // Reads the log of the last case in the table, the failed wait, which no later round has
  // removed. A case added after it would break these checks. The two lines are the start of the
  // wait and its failure.
  ASSERT_TRUE(fs::exists(services_.logPath));
  ASSERT_EQ(LogLines().size(), 2u);
  EXPECT_TRUE(LogLines()[1].ends_with(" wait failed: timed out waiting for TAVIKTracker to close"));
}

TEST_F(UpdaterRunTest, NoWaitWithoutParent) {
  Flags flags = Handover();
  // Zero stands for no process to wait for: neither the wait nor its log line happens, and the log
  // begins with the installation.
  flags.parentPid = 0;
  updater::Run(flags, services_);
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(Installed(), "1.1.0\n");
  EXPECT_TRUE(LogLines().front().ends_with(" installing package " + package_.string() + " into " + app_.string()));
}

// The package goes in each case, but the folder goes only if it has the hand-over name, is a real
// folder and holds the package. A trailing slash must not matter, although the path's filename()
// is then empty.
TEST_F(UpdaterRunTest, CleanupRemovesOnlyTheHandoverFolder) {
  struct Case {
    const char* what;
    std::function<fs::path(UpdaterRunTest&)> cleanupDir;  // "" for none
    bool folderGoes;
  } cases[] = {
      {"no --cleanup-dir: only the package", [](UpdaterRunTest&) { return fs::path(); }, false},
      {"the hand-over folder", [](UpdaterRunTest& t) { return t.handover_; }, true},
      {"with a trailing slash", [](UpdaterRunTest& t) { return fs::path(t.handover_.string() + "/"); }, true},
      {"a folder of another name",
       [](UpdaterRunTest& t) { return t.handover_.parent_path(); }, false},
      {"a link to the hand-over folder",
       [](UpdaterRunTest& t) {
         fs::path link = t.dir_ / "TAVIKTracker-update-link";
         // Removes the link itself, not its target, since creating a link fails where one already
         // exists.
         fs::remove(link);
         fs::create_directory_symlink(t.handover_, link);
         return link;
       },
       false},
      {"a hand-over-like folder without the package",
       [](UpdaterRunTest& t) {
         fs::path other = t.dir_ / "TAVIKTracker-update-other";
         fs::create_directories(other);
         return other;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier round may have removed the folder; where it still exists, this call changes
    // nothing.
    fs::create_directories(handover_);
    // A second file beside the package keeps the folder from being empty, so the cleanup has to
    // remove its contents too.
    ASSERT_TRUE(base::WriteFile(handover_ / "TAVIKTrackerUpdater-v2", "updater copy").has_value());
    support::WritePackage(package_, support::ReleaseFiles("1.1.0"));
    Flags flags = Handover();
    fs::path cleanup = c.cleanupDir(*this);
    flags.cleanupDir = cleanup.string();
    updater::Run(flags, services_);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_FALSE(fs::exists(package_));
    EXPECT_EQ(!fs::exists(handover_), c.folderGoes);
    if (!cleanup.empty() && !c.folderGoes) {
      // Looks at the link itself instead of following it, so the link case checks that the link
      // was left alone; its target is checked above.
      EXPECT_TRUE(fs::exists(fs::symlink_status(cleanup)));
    }
  }
}

TEST_F(UpdaterRunTest, RestartTakesTheLastElementInsideTheInstallation) {
  const fs::path installed = app_ / "TAVIKTracker";
  struct Case {
    const char* restart;
    std::string started;  // "" when the start fails
  } cases[] = {
      {"TAVIKTracker", installed.string()},
      {"a/b/TAVIKTracker", installed.string()},
      {"C:\\Program Files\\TAVIKTracker\\TAVIKTracker", installed.string()},
      {"/usr/bin/TAVIKTracker", installed.string()},
      {"a/..", ""},
      {"a/", ""},
      {".", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.restart);
    restarts_.clear();
    boxes_.clear();
    fs::create_directories(handover_);
    support::WritePackage(package_, support::ReleaseFiles("1.1.0"));
    Flags flags = Handover();
    flags.restart = c.restart;
    updater::Run(flags, services_);
    if (c.started.empty()) {
      EXPECT_TRUE(restarts_.empty());
      ASSERT_EQ(boxes_.size(), 1u);
      // The installation is already complete at this point, so the box reports an update that
      // worked and a restart that did not.
      EXPECT_EQ(boxes_[0].title, "TAVIKTracker was updated but could not restart");
      EXPECT_TRUE(LogLines().back().find(" restart failed: ") != std::string::npos) << LogLines().back();
    } else {
      EXPECT_EQ(restarts_, std::vector<std::string>{c.started});
      EXPECT_TRUE(boxes_.empty());
    }
  }
  // A start that fails.
  restartError_ = base::Error::New("start /x: No such file or directory");
  restarts_.clear();
  // The last case of the table ended with a box, so without this the count below would be two.
  boxes_.clear();
  fs::create_directories(handover_);
  support::WritePackage(package_, support::ReleaseFiles("1.1.0"));
  updater::Run(Handover(), services_);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "start /x: No such file or directory");
  EXPECT_TRUE(LogLines().back().ends_with(" restart failed: start /x: No such file or directory"));
}

TEST_F(UpdaterRunTest, FailedInstallationKeepsTheHandoverFolder) {
  // A folder where the marker must go cannot be replaced.
  fs::remove(app_ / "VERSION.txt");
  // The inner folder makes VERSION.txt a folder with contents, which a plain remove cannot take
  // away either.
  fs::create_directories(app_ / "VERSION.txt/inside");
  updater::Run(Handover(), services_);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].title, "TAVIKTracker update failed");
  EXPECT_EQ(boxes_[0].text, "cannot replace non-file target VERSION.txt");
  EXPECT_TRUE(fs::exists(package_));
  EXPECT_TRUE(restarts_.empty());
  EXPECT_TRUE(LogLines().back().ends_with(
      " installation failed and rollback was attempted: cannot replace non-file target VERSION.txt"));
  // Relies on the tracker's program being the first entry of ReleaseFiles. After the failure it
  // must hold the 1.0.0 bytes, whether it was never replaced or was put back.
  EXPECT_EQ(Slurp(app_ / brand::Names().trackerExecutable), support::ReleaseFiles("1.0.0")[0].data);
}

// Checks the parsing of a real hand-over first, then the exit codes of Main. Both fakes raise the
// same counter, so it tells whether a command line got as far as running.
TEST(UpdaterMainTest, CommandLine) {
  Services services;
  int ran = 0;
  services.relaunchElevatedIfNeeded = [&](const fs::path&, bool) -> base::Result<bool> {
    ++ran;
    return true;
  };
  services.showBox = [&](std::string_view, std::string_view, messagebox::Icon) { ++ran; };

  // The hand-over's twelve arguments, values with blanks kept whole.
  base::FlagSet set("TAVIKTrackerUpdater-v2");
  Flags flags;
  DefineFlags(set, &flags);
  std::vector<std::string> handover = {"--package",    "/tmp/T u/TAVIKTracker-update.zip",
                                       "--expected-version", "v1.2.3",
                                       "--target-dir", "/opt/Marvessa VA/TAVIKTracker",
                                       "--restart",    "TAVIKTracker",
                                       "--parent-pid", "31337",
                                       "--cleanup-dir", "/tmp/T u"};
  ASSERT_TRUE(set.Parse(handover).has_value());
  EXPECT_EQ(flags.package, "/tmp/T u/TAVIKTracker-update.zip");
  EXPECT_EQ(flags.expectedVersion, "v1.2.3");
  EXPECT_EQ(flags.targetDir, "/opt/Marvessa VA/TAVIKTracker");
  EXPECT_EQ(flags.parentPid, 31337);
  EXPECT_EQ(flags.cleanupDir, "/tmp/T u");
  EXPECT_FALSE(flags.elevated);
  EXPECT_EQ(set.Defaults(),
            "  -cleanup-dir string\n    \ttemporary update directory to remove\n"
            "  -elevated\n    \tinternal flag set after UAC elevation\n"
            "  -expected-version string\n    \tmanifest release version\n"
            "  -package string\n    \tverified update ZIP\n"
            "  -parent-pid int\n    \tTAVIKTracker process id to wait for\n"
            "  -restart string\n    \tapplication executable to restart (default \"TAVIKTracker\")\n"
            "  -target-dir string\n    \tTAVIKTracker install directory\n");

  struct Case {
    std::vector<std::string> args;
    // 2 for a command line that cannot be parsed, 0 for help. A run that ends in an error box also
    // gives 0, as the row without arguments shows.
    int code;
    int ran;
  } cases[] = {
      {{"--parent-pid", "abc"}, 2, 0},
      {{"--no-such-flag"}, 2, 0},
      {{"--package"}, 2, 0},
      {{"-h"}, 0, 0},
      {{"--help"}, 0, 0},
      {{}, 0, 1},  // runs: the required-flags box
      {{"-elevated", "--target-dir=/x"}, 0, 1},
  };
  for (const Case& c : cases) {
    ran = 0;
    ::testing::internal::CaptureStderr();
    int code = Main(c.args, services);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(ran, c.ran) << ::testing::PrintToString(c.args);
    if (c.code == 2) {
      EXPECT_NE(err.find("Usage of TAVIKTrackerUpdater-v2:"), std::string::npos) << err;
    }
  }
}

TEST(UpdaterPlatformTest, WritableFoldersAndTheMissingApproval) {
  support::TempDir dir("tavik-updater");
  EXPECT_TRUE(canWriteDirectory(dir.path()));
  EXPECT_TRUE(fs::is_empty(dir.path())) << "the probe file is removed";
  EXPECT_FALSE(canWriteDirectory(dir / "missing"));

  // False means that no elevated copy was started and this process carries on with the update.
  EXPECT_EQ(relaunchElevatedIfNeeded(dir.path(), false), false);
  // Without elevation on this platform the flag is no way past the check.
  for (bool elevated : {false, true}) {
    auto refused = relaunchElevatedIfNeeded(dir / "missing", elevated);
    ASSERT_FALSE(refused.has_value()) << elevated;
    EXPECT_EQ(refused.error().Text(), (dir / "missing").string() +
                                          " is not writable by this user; this system has no administrator "
                                          "approval for updates");
  }

  // Answers for XDG_DATA_HOME alone, so the log path cannot depend on the real environment of
  // whoever runs the test.
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return dir.path().string();
    return std::nullopt;
  };
  EXPECT_EQ(updaterLogPath(env), dir / "MarvessaVA/TAVIKTracker/Logs/TAVIKTracker-update.log");
}

// Real processes: waiting ends with the process, never before it.
TEST(WaitForPIDTest, RealChildren) {
  // Uses EXPECT because ASSERT returns without a value, which a lambda that returns the process id
  // cannot do.
  auto start = [](const char* seconds) {
    auto pid = base::SpawnDetached("/bin/sleep", {"sleep", seconds});
    EXPECT_TRUE(pid.has_value());
    return pid.value_or(-1);
  };
  {
    int pid = start("0");
    int status = 0;
    ::waitpid(pid, &status, 0);  // gone and reaped
    // A process that no longer exists counts as ended, not as an error.
    EXPECT_TRUE(waitForPID(pid, milliseconds(5000)).has_value());
  }
  {
    int pid = start("0");
    // A zombie: ended, not yet reaped.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    // WNOWAIT above leaves the child unreaped, and a zombie still answers to signal 0. A wait that
    // only probed that way would run into its 30 s timeout; the 10 s limit tells the two apart.
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitForPID(pid, milliseconds(30000)).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  }
  {
    int pid = start("0.3");
    EXPECT_TRUE(waitForPID(pid, milliseconds(30000)).has_value());
    // The test does not reap this child itself, so ProcessAlive too has to treat an ended process
    // as gone.
    EXPECT_FALSE(base::ProcessAlive(pid));
  }
  {
    int pid = start("30");
    auto waited = waitForPID(pid, milliseconds(100));
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().Text(), "timed out waiting for TAVIKTracker to close");
    // A timeout must leave the process running. It is then killed and reaped, or the sleep would
    // outlive the test.
    EXPECT_TRUE(base::ProcessAlive(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // 2^40 does not fit a 32-bit process id; cut down to 32 bits it would be 0, which kill takes as
  // the caller's own process group. It has to be refused, not narrowed.
  EXPECT_FALSE(waitForPID(int64_t{1} << 40, milliseconds(100)).has_value()) << "no process id";
}

}  // namespace
}  // namespace updater
