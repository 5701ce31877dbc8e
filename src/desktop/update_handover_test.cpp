/*
 * Runs an App through checking for, installing and handing over an update, with the launcher, the
 * notifier and the hand-over delay replaced by callbacks that record what they were given. The
 * fixture gives the App an install folder and a TMPDIR of its own, so staged updaters and packages
 * are real files that a test can inspect. An installation that has to be caught halfway runs on a
 * second thread and is held inside the fake download until the test lets it go. One test uses the
 * real update client against a slow local server instead. Outcomes are read from the returned
 * state, the recorded launches, the folders left under TMPDIR and the number of stop requests.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "brand/brand.h"
#include "desktop/app.h"
#include "desktop/app_test_util.h"
#include "desktop/flight_test_util.h"
#include "desktop/services.h"
#include "support/drip_http_peer.h"
#include "update/client.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ShowStatus;
using testing::World;

// The manifest is compared whole with what the App stores and with what it passes to the download.
// SizeBytes is 7, the length of the "package" that the fake download writes; the digest has the
// length of a SHA-256 in hex but is not checked by the fake.
update::Manifest offeredManifest() {
  update::Manifest m;
  m.Available = true;
  m.ProductID = "tavik";
  m.LatestVersion = "0.1.0-beta.5";
  m.PackageURL = "https://airline.test/api/nvacars/v1/update/packages/TAVIKTracker-0.1.0-beta.5.zip";
  m.SHA256 = std::string(64, 'a');
  m.SizeBytes = 7;
  return m;
}

// The answer of a check that found the manifest above. With required set, the offer is one that
// DismissUpdate must leave undismissed.
update::CheckResult offer(bool required = false) {
  update::CheckResult r;
  r.Checked = true;
  r.Available = true;
  r.Required = required;
  r.CurrentVersion = "0.1.0-beta.4.4";
  r.Manifest = offeredManifest();
  return r;
}

// An update client whose answers the test sets; a download writes a small
// package, or waits at a gate the test opens.
class FakeUpdates final : public UpdateService {
 public:
  // Records the version asked about and the time left on the context, then gives the answer the
  // test has set. A context that reports no remaining time is recorded as 0, which fails the lower
  // bound a test puts on it.
  base::Result<update::CheckResult> Check(const base::Context& ctx, std::string_view currentVersion) override {
    std::lock_guard lock(mu_);
    checkedVersions_.push_back(std::string(currentVersion));
    checkRemaining_ = ctx.Remaining().value_or(0ns);
    return check_;
  }
  // Stores the call's details before it wakes WaitForDownload, so a test that was woken finds them
  // complete. The context is recorded but not obeyed: a held download stays held after a
  // cancellation and can still succeed, which the shutdown tests build on.
  base::Status Download(const base::Context& ctx, const update::Manifest& manifest,
                        const fs::path& destination) override {
    {
      std::unique_lock lock(mu_);
      downloads_.push_back(destination);
      downloadContext_ = ctx;
      downloadManifest_ = manifest;
      downloadRemaining_ = ctx.Remaining().value_or(0ns);
      // Only the first download waits at the gate, so that a second one
      // that should not happen shows as a failure, not a hang.
      const bool hold = holdDownloads_ && !downloadStarted_;
      // Set after hold was worked out, since hold needs to know whether an earlier download had
      // started.
      downloadStarted_ = true;
      cv_.notify_all();
      // The wait gives up mu_ while it sleeps, so Check, DownloadContext and ReleaseDownloads can
      // run during a held download.
      if (hold) cv_.wait(lock, [this] { return !holdDownloads_; });
    }
    // A failure set by the test returns before anything is written, so no package appears at the
    // destination.
    if (!download_) return download_;
    return base::WriteFile(destination, "package");
  }

  // Returns at once if a download began earlier, as the flag stays set. There is no time limit, so
  // the test must first have put an offer and an updater in place that let the installation get as
  // far as its download.
  void WaitForDownload() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return downloadStarted_; });
  }
  // The context of the latest download call.
  base::Context DownloadContext() {
    // Hands out a copy, so the test can wait on the context without holding mu_. Before the first
    // download it is the background context.
    std::lock_guard lock(mu_);
    return downloadContext_.value_or(base::Context::Background());
  }
  // Changes the flag under mu_, so a download between testing it and going to sleep cannot miss
  // the wake-up.
  void ReleaseDownloads() {
    std::lock_guard lock(mu_);
    holdDownloads_ = false;
    cv_.notify_all();
  }

  // Set by the test before the App uses it (or under mu_ for hold).
  base::Result<update::CheckResult> check_ = offer();
  base::Status download_ = base::Ok();
  bool holdDownloads_ = false;

  // What the App asked for.
  std::vector<std::string> checkedVersions_;
  std::chrono::nanoseconds checkRemaining_{0};
  std::vector<fs::path> downloads_;
  update::Manifest downloadManifest_;
  std::chrono::nanoseconds downloadRemaining_{0};

 private:
  std::optional<base::Context> downloadContext_;  // guarded by mu_
  std::mutex mu_;
  std::condition_variable cv_;
  // Never goes back to false: one FakeUpdates holds at most one download, and a test that needs
  // the gate again makes a new object.
  bool downloadStarted_ = false;
};

// A presence service that counts how often it was closed.
class FakePresence final : public discordrpc::Service {
 public:
  base::Status Clear() override { return base::Ok(); }
  base::Status Close() override {
    ++closed;
    return base::Ok();
  }
  base::Status Update(const discordrpc::Activity&) override { return base::Ok(); }
  std::atomic<int> closed{0};
};

// One recorded call of the launcher; the arguments do not include the program itself.
struct Launch {
  fs::path program;
  std::vector<std::string> arguments;
};

// Owns the App, its fakes and the folders they work in. What make() hands over by value (updates_,
// service_, cleanupWait_, presence_, api_) takes effect only with another make(). The fields that
// the callbacks read through this, such as executableError_, launchResult_ and releaseWait_, can
// be changed between two calls on the same App.
class UpdateHandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install_);
    fs::create_directories(tmp_);
    // The file that executablePath names. Its folder is where the App looks for VERSION.txt and
    // for the updater.
    ASSERT_TRUE(base::WriteFile(install_ / "TAVIKTracker", "tracker"));
    make();
  }

  // Builds an App from the fixture's present fields and replaces the earlier one. Records such as
  // launches_, notes_ and stopRequests_ carry over, so a test that loops over several Apps has to
  // allow for them or reset them.
  void make() {
    Dependencies d = world_.Deps();
    const std::string data = world_.dir.Path().string();
    const std::string tmp = tmp_.string();
    // Every other name reads as unset, so the variables of the machine running the test do not
    // reach the App by this way. TMPDIR puts the hand-over's folder where stagingFolders looks.
    d.environment = [data, tmp](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return data;
      if (name == "TMPDIR") return tmp;
      return std::nullopt;
    };
    d.updates = service_ ? service_ : updates_;
    d.timings.handoverCleanupWait = cleanupWait_;
    d.executablePath = [this]() -> base::Result<fs::path> {
      if (executableError_) return base::Fail(*executableError_);
      return install_ / "TAVIKTracker";
    };
    // Starts nothing. It reads the staged program during the call, because after a failed
    // installation the folder is already gone when InstallUpdate returns.
    d.launchProcess = [this](const fs::path& program, const std::vector<std::string>& arguments) -> base::Status {
      std::lock_guard lock(mu_);
      launches_.push_back({program, arguments});
      // The staged copy as it was when it was started.
      stagedContent_ = base::ReadFileCapped(program, 1 << 20);
      struct stat st {};
      // The mask drops the file type and keeps the permission bits: a regular file's 0100700
      // becomes 0700. A failed stat is recorded as 0, which matches no expected mode.
      stagedMode_ = ::stat(program.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
      return launchResult_;
    };
    d.notify = [this](std::string_view title, std::string_view text) -> base::Status {
      std::lock_guard lock(mu_);
      notes_.push_back(std::string(title) + " | " + std::string(text));
      return base::Ok();
    };
    d.discord = presence_;
    // Without a test's own service, the one that world_ supplies stays in place.
    if (api_) d.api = api_;
    // Stands in for the delay between the hand-over and the stop request. With releaseWait_ it
    // ends at once, so no test spends the real delay; otherwise it blocks until the context ends
    // and reports that as its error.
    d.handoverWait = [this](const base::Context& ctx, std::chrono::nanoseconds wait) {
      waits_.push_back(wait);
      if (releaseWait_) return base::Status(base::Ok());
      ctx.Wait();
      return base::Status(base::Fail(*ctx.Err()));
    };
    app_ = NewApp(std::move(d));
    // Counts the request instead of ending anything; the count is atomic because the hand-over
    // task makes the request while the test polls.
    app_->SetShutdownRequest([this] { ++stopRequests_; });
  }

  // A test that fails while an installation is held still lets it end.
  void TearDown() override {
    // A future from std::async waits in its destructor for its task, so a download left at the
    // gate would hang the fixture's destruction.
    if (held_.valid()) releaseTheInstallation();
  }

  // An installation under way, its download held at the gate until
  // releaseTheInstallation.
  void holdAnInstallation() {
    // Set before the thread starts, or the download could be past the gate already.
    updates_->holdDownloads_ = true;
    held_ = std::async(std::launch::async, [this] { return app_->InstallUpdate(); });
    updates_->WaitForDownload();
  }
  // get() leaves held_ invalid, which is how TearDown and the table of refusals know that nothing
  // is held any more.
  StateResult releaseTheInstallation() {
    updates_->ReleaseDownloads();
    return held_.get();
  }

  // The mode is 0755 on purpose different from the 0700 expected of the staged copy, so a copy
  // that merely kept its source's mode would be noticed.
  void putUpdater(std::string_view name, std::string_view content = "updater program") {
    ASSERT_TRUE(base::WriteFile(install_ / name, content));
    ::chmod((install_ / name).c_str(), 0755);
  }
  // Writes the phase straight into the state, without going through StartFlight and its own
  // refusals.
  void setPhase(flight::Phase phase) {
    app_->WithStateForTesting([&](ViewState& s) { s.Phase = phase; });
  }
  // Lists whatever lies directly in the temporary folder, under any name, so an empty result means
  // nothing was left behind. The order is unspecified, which does not matter while there is at
  // most one entry.
  std::vector<fs::path> stagingFolders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path());
    return out;
  }
  std::vector<Launch> launches() {
    std::lock_guard lock(mu_);
    return launches_;
  }
  // Waits (in real time, bounded) for the stop request of a hand-over.
  bool stopRequested() {
    // At most 2000 naps of 5 ms, about 10 s. A request that came earlier ends the loop before its
    // first nap.
    for (int i = 0; i < 2000 && stopRequests_ == 0; ++i) std::this_thread::sleep_for(5ms);
    return stopRequests_ > 0;
  }

  // Declared first because install_ and tmp_ are initialized from its folder, and members are
  // initialized in the order of their declaration.
  World world_;
  const fs::path install_ = world_.dir.Path() / "install";
  const fs::path tmp_ = world_.dir.Path() / "tmp";
  std::shared_ptr<FakeUpdates> updates_ = std::make_shared<FakeUpdates>();
  std::shared_ptr<UpdateService> service_;  // replaces updates_ when set
  // Starts as the program's own limit, so only a test that overrides it runs with another.
  std::chrono::nanoseconds cleanupWait_ = Timings{}.handoverCleanupWait;
  std::shared_ptr<FakePresence> presence_;
  std::shared_ptr<APIService> api_;  // none unless a test signs in
  std::optional<base::Error> executableError_;
  std::mutex mu_;  // guards the launcher's and the notifier's records
  std::vector<Launch> launches_;
  std::string stagedContent_;
  unsigned stagedMode_ = 0;
  base::Status launchResult_ = base::Ok();
  std::vector<std::string> notes_;
  std::atomic<int> stopRequests_{0};
  // Touched only by the hand-over task, read after it ran.
  std::vector<std::chrono::nanoseconds> waits_;
  bool releaseWait_ = true;
  // Declared after the records and the mutex, so it is destroyed before them and its callbacks
  // still find them. held_ comes later still and is destroyed first, which waits for a running
  // InstallUpdate before the App goes.
  std::unique_ptr<App> app_;
  std::future<StateResult> held_;  // see holdAnInstallation
};

TEST_F(UpdateHandoverTest, CheckRecordsTheOfferAndAnnouncesIt) {
  // The leading "v" and the line break must be dropped: "v0.1.0-beta.3\n" is asked about as
  // "0.1.0-beta.3".
  ASSERT_TRUE(base::WriteFile(install_ / "VERSION.txt", "v0.1.0-beta.3\n"));
  // Called for the state it returns, whose status line is compared with the one after the check.
  ViewState dismissed = app_->DismissUpdate();
  StateResult r = app_->CheckForUpdates();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(updates_->checkedVersions_, std::vector<std::string>{"0.1.0-beta.3"}) << "the installed version";
  // The limit is 15 s. The lower bound leaves 5 s for a slow machine and rules out the 0 recorded
  // for a context without a limit.
  EXPECT_LE(updates_->checkRemaining_, 15s);
  EXPECT_GT(updates_->checkRemaining_, 10s);
  EXPECT_TRUE(r.state.Update.Available);
  EXPECT_FALSE(r.state.Update.Dismissed);
  EXPECT_EQ(r.state.Update.Manifest, offeredManifest());
  EXPECT_EQ(r.state.Status, dismissed.Status) << "the status line is not touched";
  EXPECT_EQ(notes_, std::vector<std::string>{"TAVIKTracker update available | Version 0.1.0-beta.5 is ready to install."});

  // At every check that finds an offer.
  app_->CheckForUpdates();
  EXPECT_EQ(notes_.size(), 2u);

  // Without the executable's path, the build's own version.
  executableError_ = base::Error::New("no /proc");
  app_->CheckForUpdates();
  EXPECT_EQ(updates_->checkedVersions_.back(), "0.1.0-beta.4.4");
}

TEST_F(UpdateHandoverTest, AFailedCheckReplacesTheBlockWithItsError) {
  app_->CheckForUpdates();
  app_->DismissUpdate();
  updates_->check_ = base::Fail("update manifest returned HTTP 502");
  StateResult r = app_->CheckForUpdates();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "update manifest returned HTTP 502");
  // Names all that may remain. The fields not set here keep their defaults, so the comparison also
  // shows that the manifest and the availability were cleared.
  update::CheckResult want;
  want.Checked = true;
  want.CurrentVersion = "0.1.0-beta.4.4";
  want.Error = "update manifest returned HTTP 502";
  EXPECT_EQ(r.state.Update, want) << "the earlier offer and its dismissal are gone";
  EXPECT_EQ(notes_.size(), 1u) << "only the first check announced anything";
}

TEST_F(UpdateHandoverTest, OnlyAnOptionalOfferCanBeDismissed) {
  app_->CheckForUpdates();
  EXPECT_TRUE(app_->DismissUpdate().Update.Dismissed);
  // The offer replaced here had been dismissed, so the false below shows two things: the new offer
  // starts undismissed, and DismissUpdate did not change that.
  updates_->check_ = offer(/*required=*/true);
  app_->CheckForUpdates();
  ViewState s = app_->DismissUpdate();
  EXPECT_FALSE(s.Update.Dismissed);
  EXPECT_TRUE(s.Update.Available);
}

// Each case gets a fresh App, and its refusal must leave the offer, the downloads and the
// temporary folder as they were. The flight is looked at before the offer: the armed case has no
// offer either and still gets the sentence about the flight.
TEST_F(UpdateHandoverTest, InstallIsRefusedDuringAFlightWithoutAnOfferAndWhileOneRuns) {
  // Present for the whole table, so a missing updater can never be the reason for a refusal.
  putUpdater("TAVIKTrackerUpdater-v2");
  struct Case {
    const char* name;
    std::function<void()> setup;
    // The sentence goes to the status line for the user, the error text to the caller.
    const char* sentence;
    const char* error;
  };
  const Case cases[] = {
      {"no check yet", [] {}, "No TAVIKTracker update is currently available.", "no update available"},
      {"failed check",
       [this] {
         updates_->check_ = base::Fail("offline");
         app_->CheckForUpdates();
       },
       "No TAVIKTracker update is currently available.", "no update available"},
      {"report awaiting submission",
       [this] {
         app_->CheckForUpdates();
         // An offer is there, so only the phase can cause the refusal.
         setPhase(flight::Phase::kReview);
       },
       "Finish or cancel the current flight before installing an update.",
       "cannot install an update during an active flight"},
      {"armed flight, no offer either", [this] { setPhase(flight::Phase::kArmed); },
       "Finish or cancel the current flight before installing an update.",
       "cannot install an update during an active flight"},
      {"installation under way",
       [this] {
         app_->CheckForUpdates();
         // The refused call then runs on the test's thread while the first one waits inside its
         // download.
         holdAnInstallation();
       },
       "An update download is already in progress.", "update already in progress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake brings an unused gate and empty records. make() has to follow, since the earlier
    // App keeps the earlier fake.
    updates_ = std::make_shared<FakeUpdates>();
    make();
    c.setup();
    // Taken after the setup, so with an installation under way it already contains what that one
    // has written.
    const update::CheckResult before = app_->GetState().Update;
    // None but those of an installation under way.
    const size_t downloads = updates_->downloads_.size();
    const std::vector<fs::path> folders = stagingFolders();
    StateResult r = app_->InstallUpdate();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), c.error);
    EXPECT_EQ(r.state.Status, c.sentence);
    EXPECT_EQ(r.state.StatusLevel, StatusLevel::kError);
    EXPECT_EQ(r.state.Update, before) << "the offer stays as it was";
    EXPECT_EQ(updates_->downloads_.size(), downloads) << "no download of its own";
    EXPECT_EQ(stagingFolders(), folders) << "no folder of its own";
    // The refused call must not have disturbed the first installation, which now has to succeed.
    // Success leaves its folder in place for an updater that never runs here, so the test removes
    // it.
    if (held_.valid()) {
      StateResult installed = releaseTheInstallation();
      EXPECT_FALSE(installed.error) << installed.error->Text();
      for (const fs::path& f : stagingFolders()) fs::remove_all(f);
    }
  }
  // A canceled flight is no flight, and a dismissed offer can be installed.
  updates_ = std::make_shared<FakeUpdates>();
  make();
  app_->CheckForUpdates();
  app_->DismissUpdate();
  setPhase(flight::Phase::kCanceled);
  EXPECT_FALSE(app_->InstallUpdate().error);
}

// The updater is about to close the program: a flight started meanwhile
// would be cut off.
TEST_F(UpdateHandoverTest, NoFlightStartsWhileAnInstallationIsUnderWay) {
  putUpdater("TAVIKTrackerUpdater-v2");
  app_->CheckForUpdates();
  holdAnInstallation();
  // Asks for a flight and requires that the phase and the selection stay as they were and that no
  // loop runs. A failing ASSERT leaves only this lambda, so the second probe is made even if the
  // first one fails.
  const auto refused = [this](const char* when) {
    SCOPED_TRACE(when);
    const ViewState before = app_->GetState();
    const StateResult r = app_->StartFlight(testing::TestFlight(), "msfs");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), "update installing");
    EXPECT_EQ(r.state.Status, "An update is being installed. Start your flight after TAVIKTracker has restarted.");
    EXPECT_EQ(r.state.StatusLevel, StatusLevel::kError);
    EXPECT_EQ(r.state.Phase, before.Phase);
    EXPECT_EQ(r.state.Selected, before.Selected);
    EXPECT_FALSE(testing::LoopRunning(*app_));
  };
  refused("while the package arrives");
  // The installation succeeds, so its guard stays set; only a failure would clear it.
  StateResult installed = releaseTheInstallation();
  ASSERT_FALSE(installed.error) << installed.error->Text();
  refused("after the hand-over");
}

TEST_F(UpdateHandoverTest, HandOverStagesTheUpdaterAndStartsItWithTheTwelveArguments) {
  // Both updaters are present with different contents, so the content seen at the launch tells
  // which one was staged.
  putUpdater("TAVIKTrackerUpdater-v2", "current updater");
  putUpdater("TAVIKTrackerUpdater", "legacy updater");
  app_->CheckForUpdates();

  StateResult r = app_->InstallUpdate();
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.state.Status, "Update verified. TAVIKTracker will restart to install it.");
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kSuccess);
  EXPECT_TRUE(r.state.Update.Downloading) << "kept until the program ends";

  const auto folders = stagingFolders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path folder = folders[0];
  EXPECT_TRUE(folder.filename().string().starts_with("TAVIKTracker-update-"));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Owner only: no other ordinary account can reach into the folder between the staging of the
  // updater and its start.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The package goes into the same folder as the staged updater, under the path that --package
  // names below.
  ASSERT_EQ(updates_->downloads_, std::vector<fs::path>{folder / "TAVIKTracker-update.zip"});
  EXPECT_EQ(updates_->downloadManifest_, offeredManifest());
  // The download's limit is 300 s, with 10 s allowed for a slow machine.
  EXPECT_LE(updates_->downloadRemaining_, 300s);
  EXPECT_GT(updates_->downloadRemaining_, 290s);

  const auto started = launches();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, folder / "TAVIKTrackerUpdater-v2");
  EXPECT_EQ(stagedContent_, "current updater");
  EXPECT_EQ(stagedMode_, 0700u);
  // Six names, each followed by its value. The target is the executable's folder, the restart name
  // is the file in it, and the cleanup folder is the one holding both the package and the running
  // updater.
  const std::vector<std::string> want{
      "--package",     (folder / "TAVIKTracker-update.zip").string(),
      "--expected-version", "0.1.0-beta.5",
      "--target-dir",  install_.string(),
      "--restart",     "TAVIKTracker",
      "--parent-pid",  std::to_string(::getpid()),
      "--cleanup-dir", folder.string(),
  };
  EXPECT_EQ(started[0].arguments, want);

  // The request comes from a task that outlives InstallUpdate. Only after it may waits_ be read,
  // since that task writes it without a lock.
  ASSERT_TRUE(stopRequested());
  EXPECT_EQ(waits_, std::vector<std::chrono::nanoseconds>{350ms});
  EXPECT_TRUE(fs::exists(folder)) << "the updater cleans it up";

  // One installation per run.
  r = app_->InstallUpdate();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "update already in progress");
  // The check writes a new update block, but the guard against a second installation is not part
  // of that block.
  app_->CheckForUpdates();
  r = app_->InstallUpdate();
  ASSERT_TRUE(r.error) << "a later check does not open the way again";
  EXPECT_EQ(launches().size(), 1u);
}

TEST_F(UpdateHandoverTest, TheStopRequestWaitsForTheHandOverDelay) {
  putUpdater("TAVIKTrackerUpdater-v2");
  releaseWait_ = false;  // the wait ends only when the App goes away
  app_->CheckForUpdates();
  ASSERT_FALSE(app_->InstallUpdate().error);
  app_->Shutdown();
  // The App cancels the pending wait: destroying it returns at once, and the
  // stop request never comes.
  app_.reset();
  // Looked at after the App is gone, when no hand-over task is left to add a request or to write
  // waits_.
  EXPECT_EQ(stopRequests_, 0);
  EXPECT_EQ(waits_, std::vector<std::chrono::nanoseconds>{350ms});
}

TEST_F(UpdateHandoverTest, OnlyTheLegacyUpdaterIsStagedUnderItsOwnName) {
  putUpdater("TAVIKTrackerUpdater", "legacy updater");
  // A folder under the current name does not count.
  fs::create_directories(install_ / "TAVIKTrackerUpdater-v2");
  app_->CheckForUpdates();
  ASSERT_FALSE(app_->InstallUpdate().error);
  const auto started = launches();
  ASSERT_EQ(started.size(), 1u);
  // The copy keeps the name of the updater that was chosen, here the one tried when the current
  // name is no regular file.
  EXPECT_EQ(started[0].program.filename(), "TAVIKTrackerUpdater");
  EXPECT_EQ(stagedContent_, "legacy updater");
}

// Each case breaks one step, checks how the failure is reported, then repairs everything and
// installs with the same App, which works only if the failure has released the guard.
TEST_F(UpdateHandoverTest, FailuresEndThroughUpdateFailedAndLeaveNoFolder) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<std::string()> error;
  };
  const Case cases[] = {
      {"no executable path", [this] { executableError_ = base::Error::New("readlink /proc/self/exe: denied"); },
       [] { return std::string("readlink /proc/self/exe: denied"); }},
      {"no updater", [] {},
       [this] {
         // With neither name present, the message gives the path of the legacy one.
         return "TAVIKTracker updater is missing beside TAVIKTracker: stat " +
                (install_ / "TAVIKTrackerUpdater").string() + ": No such file or directory";
       }},
      {"legacy updater is a folder", [this] { fs::create_directories(install_ / "TAVIKTrackerUpdater"); },
       [] {
         // Here stat succeeds, so the type of the entry is the reason and the text has no system
         // error.
         return std::string("TAVIKTracker updater is missing beside TAVIKTracker: updater path is not a regular file");
       }},
      {"unreadable updater",
       [this] {
         // A file without permissions still passes as a regular file, so it is chosen, and the
         // failure comes only when it is opened for copying.
         putUpdater("TAVIKTrackerUpdater-v2");
         ::chmod((install_ / "TAVIKTrackerUpdater-v2").c_str(), 0);
       },
       [this] {
         return "could not stage TAVIKTracker updater: open " + (install_ / "TAVIKTrackerUpdater-v2").string() +
                ": Permission denied";
       }},
      {"download fails",
       [this] {
         putUpdater("TAVIKTrackerUpdater-v2");
         updates_->download_ = base::Fail("TAVIKTracker update package checksum mismatch");
       },
       [] { return std::string("TAVIKTracker update package checksum mismatch"); }},
      {"launch fails",
       [this] {
         putUpdater("TAVIKTrackerUpdater-v2");
         launchResult_ = base::Fail("start /tmp/x: Permission denied");
       },
       [] { return std::string("could not launch TAVIKTracker updater: start /tmp/x: Permission denied"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier case left, such as a folder in the updater's place. The tracker's own
    // file is not written again, as these cases need only its path.
    fs::remove_all(install_);
    fs::create_directories(install_);
    // These two live in the fixture and not in the fake, so a new App would still see the earlier
    // case's values.
    executableError_.reset();
    launchResult_ = base::Ok();
    updates_ = std::make_shared<FakeUpdates>();
    make();
    c.setup();
    if (getuid() == 0 && std::string(c.name) == "unreadable updater") continue;  // root reads anything
    app_->CheckForUpdates();
    // Puts a busy state and a status line in place first: the failure has to replace the line and
    // leave the flag alone.
    ShowStatus(*app_, true, "Working…");
    StateResult r = app_->InstallUpdate();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), c.error());
    // The status line carries the prefix, while the returned error and the update block hold the
    // bare text.
    EXPECT_EQ(r.state.Status, "Update failed: " + c.error());
    EXPECT_EQ(r.state.StatusLevel, StatusLevel::kError);
    EXPECT_TRUE(r.state.Busy) << "the busy flag is not touched";
    EXPECT_FALSE(r.state.Update.Downloading);
    EXPECT_EQ(r.state.Update.Error, c.error());
    EXPECT_TRUE(r.state.Update.Available) << "the offer stays for another attempt";
    EXPECT_TRUE(stagingFolders().empty());
    EXPECT_EQ(stopRequests_, 0);

    // The guard is open again.
    executableError_.reset();
    launchResult_ = base::Ok();
    updates_->download_ = base::Ok();
    fs::remove_all(install_);
    fs::create_directories(install_);
    putUpdater("TAVIKTrackerUpdater-v2");
    // No new check is made: the offer that survived the failure has to be enough.
    EXPECT_FALSE(app_->InstallUpdate().error);
    // A successful hand-over keeps its folder, which would make the next case's test for an empty
    // temporary folder fail.
    for (const auto& f : stagingFolders()) fs::remove_all(f);
    // Waited for before the count is reset, or a late request from this App would be charged to
    // the next case.
    ASSERT_TRUE(stopRequested());
    stopRequests_ = 0;
  }
}

TEST_F(UpdateHandoverTest, ACheckDuringTheDownloadLetsNoSecondInstallPass) {
  putUpdater("TAVIKTrackerUpdater-v2");
  app_->CheckForUpdates();
  updates_->holdDownloads_ = true;
  auto first = std::async(std::launch::async, [this] { return app_->InstallUpdate(); });
  updates_->WaitForDownload();

  // Runs on the test's thread and returns while the download is still held, so its result is
  // written in the middle of the installation.
  StateResult checked = app_->CheckForUpdates();
  ASSERT_FALSE(checked.error);
  EXPECT_TRUE(checked.state.Update.Downloading) << "the check keeps the installation guarded";
  StateResult second = app_->InstallUpdate();
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->Text(), "update already in progress");

  updates_->ReleaseDownloads();
  StateResult r = first.get();
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(updates_->downloads_.size(), 1u);
  EXPECT_EQ(launches().size(), 1u);
}

TEST_F(UpdateHandoverTest, AFlightStartedDuringTheDownloadStopsTheHandOver) {
  putUpdater("TAVIKTrackerUpdater-v2");
  app_->CheckForUpdates();
  updates_->holdDownloads_ = true;
  auto install = std::async(std::launch::async, [this] { return app_->InstallUpdate(); });
  updates_->WaitForDownload();
  // The installation has passed its first look at the phase by now, so the change is caught only
  // if it looks again between the download and the launch.
  setPhase(flight::Phase::kArmed);
  updates_->ReleaseDownloads();

  StateResult r = install.get();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "cannot install an update during an active flight");
  // Unlike a refusal at the start, this one ends as a failed installation, with the prefix and
  // with its folder removed.
  EXPECT_EQ(r.state.Status, "Update failed: cannot install an update during an active flight");
  EXPECT_FALSE(r.state.Update.Downloading);
  EXPECT_TRUE(launches().empty());
  EXPECT_TRUE(stagingFolders().empty());
  EXPECT_EQ(stopRequests_, 0);
}

// Closing the program (the window, the page's stop or a stop signal all end
// in Shutdown) while the package is still arriving from a release server
// that sends it slowly: the download ends and the temporary folder with the
// partial package is gone by the time Shutdown returns.
TEST_F(UpdateHandoverTest, ShutdownDuringTheDownloadLeavesNoTemporaryFolder) {
  putUpdater("TAVIKTrackerUpdater-v2");
  support::DripHttpPeer releaseServer(1 << 20, "PK\x03\x04", 20ms);
  // The real client is needed here because its download obeys its context and writes a partial
  // file, neither of which the fake does. The local server speaks plain HTTP, which the flag
  // permits.
  service_ = MakeUpdateService(update::NewClient(releaseServer.URL("/update/windows"), /*allowHTTP=*/true));
  make();
  // The offer is planted and not fetched, so the download is the one request the server should
  // count.
  app_->WithStateForTesting([&](ViewState& s) {
    s.Update = offer();
    s.Update.Manifest.PackageURL = releaseServer.URL("/packages/TAVIKTracker.zip");
    s.Update.Manifest.SizeBytes = 1 << 20;
  });
  auto install = std::async(std::launch::async, [this] { return app_->InstallUpdate(); });
  // Bounded in real time: the first bytes have reached the working file.
  auto partialPackage = [this] {
    for (const fs::path& folder : stagingFolders()) {
      if (fs::exists(folder / "TAVIKTracker-update.zip.part")) return true;
    }
    return false;
  };
  for (int i = 0; i < 2000 && !partialPackage(); ++i) std::this_thread::sleep_for(5ms);
  // Without a partial file on disk, the empty folder after Shutdown would prove nothing.
  ASSERT_TRUE(partialPackage());

  app_->Shutdown();
  EXPECT_TRUE(stagingFolders().empty()) << "gone before the program may end";
  releaseServer.Stop();  // a download that ran on would end here
  StateResult r = install.get();
  ASSERT_TRUE(r.error);
  // A cancellation and not a connection error: it was Shutdown that ended the download, not the
  // server's stop after it.
  EXPECT_TRUE(base::Is(*r.error, base::kCanceled)) << r.error->Text();
  EXPECT_FALSE(r.state.Update.Downloading);
  EXPECT_TRUE(launches().empty());
  EXPECT_TRUE(stagingFolders().empty());
  EXPECT_EQ(releaseServer.Requests(), 1u);
}

// A download that completes just as the program closes is not handed over.
TEST_F(UpdateHandoverTest, ADownloadEndingAsTheProgramClosesIsNotHandedOver) {
  putUpdater("TAVIKTrackerUpdater-v2");
  app_->CheckForUpdates();
  updates_->holdDownloads_ = true;
  auto install = std::async(std::launch::async, [this] { return app_->InstallUpdate(); });
  updates_->WaitForDownload();
  // On a thread of its own, because Shutdown waits for the temporary folder to be settled, and
  // that cannot happen before this thread opens the gate.
  auto shutdown = std::async(std::launch::async, [this] { app_->Shutdown(); });
  // The download runs below the context that Shutdown ends.
  const bool stopping = updates_->DownloadContext().WaitFor(20s);
  updates_->ReleaseDownloads();  // the fake download ignores its context and succeeds

  StateResult r = install.get();
  shutdown.get();
  EXPECT_TRUE(stopping);
  ASSERT_TRUE(r.error);
  // The download itself succeeded, so this text can only come from the App's look at its own state
  // afterwards.
  EXPECT_EQ(r.error->Text(), "TAVIKTracker is closing");
  EXPECT_TRUE(base::Is(*r.error, base::kCanceled));
  EXPECT_TRUE(launches().empty());
  EXPECT_TRUE(stagingFolders().empty());
  EXPECT_EQ(stopRequests_, 0);
}

// A download that does not end when asked holds Shutdown only for its
// cleanup wait; the folder goes all the same.
TEST_F(UpdateHandoverTest, ShutdownRemovesTheFolderOfADownloadThatDoesNotEnd) {
  putUpdater("TAVIKTrackerUpdater-v2");
  // Short, so the test does not sit out the normal limit. It is copied into the App's timings,
  // hence the make() that follows.
  cleanupWait_ = 50ms;
  make();
  app_->CheckForUpdates();
  updates_->holdDownloads_ = true;
  auto install = std::async(std::launch::async, [this] { return app_->InstallUpdate(); });
  updates_->WaitForDownload();
  ASSERT_EQ(stagingFolders().size(), 1u);

  // Has to return with the gate still closed: after 50 ms it stops waiting and removes the pending
  // folder itself.
  app_->Shutdown();
  EXPECT_TRUE(stagingFolders().empty());
  updates_->ReleaseDownloads();
  // The released download now writes to a folder that Shutdown has removed. However that write
  // turns out, the installation must fail and leave nothing behind.
  StateResult r = install.get();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(launches().empty());
  EXPECT_TRUE(stagingFolders().empty()) << "the late download's file is removed too";
}

TEST_F(UpdateHandoverTest, ShutdownTwiceCancelsTheFlightOnceAndKeepsItsRecoveryFile) {
  presence_ = std::make_shared<FakePresence>();
  make();
  const fs::path recovery = world_.Offline("flight-recovery.json");
  ASSERT_TRUE(base::WriteFile(recovery, R"({"session_uuid":"9b2f6c1e"})"));
  int cancels = 0;
  // Gives the flight run a cancel function to call, which makes it count as a running loop without
  // starting a thread.
  app_->WithFlightRunForTesting([&cancels](FlightRun& r) { r.SetLoopCancelForTesting([&cancels] { ++cancels; }); });
  app_->WithStateForTesting([](ViewState& s) {
    s.Phase = flight::Phase::kCruise;
    s.SessionUUID = "9b2f6c1e";
  });
  app_->Shutdown();
  app_->Shutdown();
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(testing::LoopRunning(*app_));
  // The loop is canceled by the first Shutdown alone, but the presence is closed by each, so a
  // presence service must bear a second Close.
  EXPECT_EQ(presence_->closed, 2);
  EXPECT_EQ(base::ReadFileCapped(recovery, 1024), R"({"session_uuid":"9b2f6c1e"})");
}

TEST_F(UpdateHandoverTest, ShutdownEndsTheBackgroundLoopsOfASignIn) {
  api_ = std::make_shared<testing::FlightAPI>();
  make();
  // The sign-in starts the bid auto-start loop, which runs until Shutdown.
  ASSERT_FALSE(app_->Login("pilot", "pw", false).error);
  EXPECT_GE(app_->TasksForTesting().RunningCountForTesting(), 1u);
  app_->Shutdown();
  // Polled, because Shutdown may return before the loops have noticed the stop signal.
  EXPECT_TRUE(testing::Eventually([&] { return app_->TasksForTesting().RunningCountForTesting() == 0; }))
      << "the background loops end on the stop signal";
}

}  // namespace
}  // namespace desktop
