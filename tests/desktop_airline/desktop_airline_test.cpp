// The application core against the development airline: the flight lists
// and bids through the real web service client, and the update hand-over
// with the real update client, a real package and a stand-in updater that
// is started for real and records what it got.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "desktop/app.h"
#include "desktop/app_test_util.h"
#include "fake-airline/fake_airline.h"
#include "update/client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::App;
using desktop::StateResult;
using desktop::ViewState;

// Text for failure messages: the error's own text when the call failed, otherwise the status line
// left in the state.
std::string describe(const StateResult& r) { return r.error ? r.error->Text() : r.state.Status; }

// Fixture that wires one App to a running FakeAirline through the real service and update clients.
// Replaced are the environment, the executable's path, the wait before the hand-over and the
// shutdown, so a test can watch a hand-over without being closed by it. Members are destroyed in
// reverse order, so app_ goes before the airline and the folders it works with.
class DesktopAirlineTest : public ::testing::Test {
 protected:
  // The airline starts first because its base URL goes into the client, the update service and the
  // launcher.
  void SetUp() override {
    ASSERT_TRUE(airline_.Start().has_value());
    api::ClientOptions options;
    options.retryDelay = 1ms;
    auto client = api::NewClient(airline_.BaseURL(), /*allowHTTP=*/true, options);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    std::shared_ptr<api::Client> shared = std::move(*client);
    // The token is put on the client directly, with no login. The Authenticated flag set at the
    // end of SetUp is the app's half of the same shortcut; the two belong together.
    shared->SetToken(airline_.IssueToken());

    // Blanks in both folders: every value must reach the updater whole.
    fs::create_directories(install_);
    fs::create_directories(tmp_);
    // The tracker is a plain text file, as these tests hand its name over but don't run it. The
    // updater is started for real, so it is a copy of the RECORD_LAUNCH program with the execute
    // bits of mode 0755.
    ASSERT_TRUE(base::WriteFile(install_ / "TAVIKTracker", "tracker"));
    ASSERT_TRUE(base::CopyFileWithMode(RECORD_LAUNCH, install_ / "TAVIKTrackerUpdater-v2", 0755));

    desktop::Dependencies d = world_.Deps(airline_.BaseURL());
    const std::string data = world_.dir.Path().string();
    const std::string tmp = tmp_.string();
    // The strings are captured by value because the lambda outlives SetUp. Names other than these
    // two read as unset, so the app doesn't pick up the developer's own settings through it.
    // TMPDIR brings the update's staging folder under tmp_, where stagingFolders looks.
    d.environment = [data, tmp](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return data;
      if (name == "TMPDIR") return tmp;
      return std::nullopt;
    };
    d.api = desktop::MakeAPIService(shared);
    d.updates = desktop::MakeUpdateService(
        update::NewClient(desktop::UpdateManifestURL(airline_.BaseURL()), desktop::AllowsPlainHTTP(airline_.BaseURL())));
    d.executablePath = [this]() -> base::Result<fs::path> { return install_ / "TAVIKTracker"; };
    // The launcher the program itself uses.
    d.launchProcess = desktop::ProductionDependencies(nullptr, airline_.BaseURL(), world_.token).launchProcess;
    // Notes the length asked for and returns at once, so a test can check the wait without sitting
    // through it.
    d.handoverWait = [this](const base::Context&, std::chrono::nanoseconds wait) {
      waited_ = wait;
      return base::Status(base::Ok());
    };
    app_ = desktop::NewApp(std::move(d));
    // Counting instead of closing lets a test tell one request from none or from several.
    app_->SetShutdownRequest([this] { ++stopRequests_; });
    app_->WithStateForTesting([&](ViewState& s) { s.Authenticated = true; });
  }

  // Lists whatever lies directly in tmp_, in no particular order. Callers therefore expect either
  // nothing or a single folder, and a stray file placed there would be counted too.
  std::vector<fs::path> stagingFolders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path());
    return out;
  }

  desktop::testing::World world_;
  fakeairline::FakeAirline airline_;
  // Initialized from world_, which must stay declared above it.
  const fs::path install_ = world_.dir.Path() / "install folder";
  const fs::path tmp_ = world_.dir.Path() / "temp folder";
  std::unique_ptr<App> app_;
  // Atomic, like waited_, because the callbacks may run on another thread while the test polls.
  std::atomic<int> stopRequests_{0};
  std::atomic<std::chrono::nanoseconds> waited_{0ns};
};

// One long scenario whose steps build on each other: the bids loaded early serve as the baseline
// for the booking, and the flight picked later is bid on, given an aircraft and removed again.
TEST_F(DesktopAirlineTest, SearchPageBidsBookCreateChooseAircraftAndRemove) {
  StateResult r = app_->SearchFlights({.PerPage = 10});
  ASSERT_FALSE(r.error) << describe(r);
  ASSERT_EQ(r.state.Flights.size(), 10u);
  ASSERT_TRUE(r.state.FlightSearchHasMore);
  const int64_t total = r.state.FlightSearchTotal;
  EXPECT_EQ(r.state.Status, "Found " + std::to_string(total) + " matching route(s). Showing 10.");

  r = app_->LoadMoreFlights();
  ASSERT_FALSE(r.error) << describe(r);
  EXPECT_EQ(r.state.FlightSearchPage, 2);
  ASSERT_EQ(r.state.Flights.size(), 20u);
  std::set<std::string> searched;
  for (const auto& f : r.state.Flights) searched.insert(f.ID);
  // Ten flights from the first page and ten from the second give 20 different IDs; a second page
  // repeating the first would leave 10 in the set.
  EXPECT_EQ(searched.size(), 20u) << "two different pages";
  EXPECT_EQ(r.state.Status, "Showing 20 of " + std::to_string(total) + " matching route(s).");

  r = app_->LoadBids();
  ASSERT_FALSE(r.error) << describe(r);
  const size_t bidsAtStart = r.state.Flights.size();
  ASSERT_GT(bidsAtStart, 0u);
  EXPECT_EQ(r.state.FlightListMode, "bids");
  // Kept so that the search below can pass over flights that already have a bid, as CreateBid is
  // to be tried on a new one.
  std::set<std::string> bidFlights;
  for (const auto& f : r.state.Flights) bidFlights.insert(f.ID);

  r = app_->SearchLiveFlights({});
  ASSERT_FALSE(r.error) << describe(r);
  ASSERT_FALSE(r.state.LiveFlights.empty());
  EXPECT_EQ(r.state.LiveFlightsSource, "SimVector");
  r = app_->BookLiveFlight(r.state.LiveFlights[0].ID);
  ASSERT_FALSE(r.error) << describe(r);
  EXPECT_EQ(r.state.StatusLevel, desktop::StatusLevel::kSuccess);
  EXPECT_EQ(r.state.Flights.size(), bidsAtStart + 1) << "the booking shows among the bids";

  // A scheduled flight not yet bid on, with an aircraft parked at its
  // departure.
  std::string flightID;
  std::string aircraftID;
  r = app_->SearchFlights({.PerPage = 40});
  ASSERT_FALSE(r.error) << describe(r);
  for (const api::FlightOption& f : std::vector<api::FlightOption>(r.state.Flights)) {
    if (bidFlights.contains(f.ID)) continue;
    StateResult options = app_->LoadAircraftOptions(f.ID);
    ASSERT_FALSE(options.error) << describe(options);
    // A flight without a parked aircraft is no use here, since SaveBidAircraft needs an aircraft
    // ID later. The first flight with one ends the search.
    if (options.state.AircraftOptions.empty()) continue;
    EXPECT_EQ(options.state.AircraftOptionsFlightID, f.ID);
    flightID = f.ID;
    aircraftID = options.state.AircraftOptions[0].ID;
    break;
  }
  ASSERT_FALSE(flightID.empty()) << "no flight with a parked aircraft among the first 40";

  r = app_->CreateBid(flightID);
  ASSERT_FALSE(r.error) << describe(r);
  EXPECT_EQ(r.state.StatusLevel, desktop::StatusLevel::kSuccess) << r.state.Status;
  EXPECT_TRUE(r.state.Status.ends_with("added to your bids.")) << r.state.Status;
  EXPECT_EQ(r.state.FlightListMode, "bids");
  std::string bidID;
  // CreateBid leaves the bids in the list, so the new bid's ID is found through its flight's ID.
  // It stays empty if the flight is not among them.
  for (const auto& f : r.state.Flights) {
    if (f.ID == flightID) bidID = f.BidID;
  }
  ASSERT_FALSE(bidID.empty());
  EXPECT_TRUE(r.state.NextFlight.has_value());

  r = app_->SaveBidAircraft(bidID, aircraftID);
  ASSERT_FALSE(r.error) << describe(r);
  EXPECT_EQ(r.state.Status, "Aircraft saved to phpVMS bid.");
  bool saved = false;
  // Both IDs must match in the same row; the aircraft showing up on another bid does not count.
  for (const auto& f : r.state.Flights) saved |= f.BidID == bidID && f.AircraftID == aircraftID;
  EXPECT_TRUE(saved) << "the reloaded bids show the aircraft";

  const size_t before = r.state.Flights.size();
  // The blanks around the ID check that it is trimmed before use: the bid must still be found and
  // removed.
  r = app_->RemoveBid(" " + bidID + " ");
  ASSERT_FALSE(r.error) << describe(r);
  EXPECT_EQ(r.state.StatusLevel, desktop::StatusLevel::kSuccess);
  EXPECT_EQ(r.state.Flights.size(), before - 1);
  for (const auto& f : r.state.Flights) EXPECT_NE(f.BidID, bidID);

  // What the airline refuses comes back with the operation's prefix.
  r = app_->RemoveBid(bidID);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(api::HTTPStatusCode(*r.error), 404);
  EXPECT_TRUE(r.state.Status.starts_with("Unable to remove bid: ")) << r.state.Status;
}

// The stand-in updater's record: process id, own session, descriptors and
// arguments.
struct LaunchRecord {
  int pid = 0;
  std::string session;
  std::string descriptors;
  // Starts with the program's own path, argv[0], as the updater saw it.
  std::vector<std::string> argv;
};

// Polls for about 10 s (2000 rounds of 5 ms) and gives nullopt if no record turns up. Empty text
// counts as not there yet. The updater renames the finished record into place, so text that is
// found is whole and can be split without further checks.
std::optional<LaunchRecord> waitForRecord(const fs::path& file) {
  std::string text;
  for (int i = 0; i < 2000 && text.empty(); ++i) {
    text = base::ReadFileCapped(file, 1 << 20);
    if (text.empty()) std::this_thread::sleep_for(5ms);
  }
  if (text.empty()) return std::nullopt;
  LaunchRecord r;
  size_t at = 0;
  // Returns the text up to the next newline and moves past it. With "4711\nown\n0,1,2\n" the first
  // call finds the newline at 4, returns "4711" and sets at to 5; the next returns "own" and sets
  // at to 9.
  auto line = [&] {
    size_t end = text.find('\n', at);
    std::string out = text.substr(at, end - at);
    at = end + 1;
    return out;
  };
  r.pid = std::stoi(line());
  r.session = line();
  r.descriptors = line();
  // Arguments end in NUL rather than newline, so blanks and line breaks inside them survive. The
  // last NUL puts at on the text's size, which ends the loop.
  while (at < text.size()) {
    size_t end = text.find('\0', at);
    r.argv.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return r;
}

TEST_F(DesktopAirlineTest, TheVerifiedReleaseIsHandedToTheUpdaterWithExactlyItsArguments) {
  StateResult checked = app_->CheckForUpdates();
  ASSERT_FALSE(checked.error) << describe(checked);
  ASSERT_TRUE(checked.state.Update.Available);
  const fakeairline::ReleaseInfo release = airline_.Release();
  EXPECT_EQ(checked.state.Update.Manifest.LatestVersion, release.version);

  // A descriptor the updater must not inherit.
  const int leak = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the standard streams the updater is expected to have, so the leak must lie
  // above them to be told apart. It is opened without O_CLOEXEC and stays open during
  // InstallUpdate, so a plain fork and exec would pass it on.
  ASSERT_GE(leak, 3);
  StateResult r = app_->InstallUpdate();
  ::close(leak);
  ASSERT_FALSE(r.error) << describe(r);
  EXPECT_EQ(r.state.Status, "Update verified. TAVIKTracker will restart to install it.");

  const auto folders = stagingFolders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path folder = folders[0];
  // The updater writes beside its own executable, so finding the record here also shows that it
  // ran from the staging folder and not from the install folder.
  auto record = waitForRecord(folder / "launch-record");
  ASSERT_TRUE(record.has_value()) << "the updater did not run";
  (void)base::WaitForExit(record->pid, base::Context::WithTimeout(base::Context::Background(), 10s));

  const fs::path package = folder / "TAVIKTracker-update.zip";
  // The whole vector is compared, so order counts and an extra argument fails too. Both folders
  // contain a blank; a command line split at blanks would give more entries. The parent is this
  // test process, as the app runs inside it.
  const std::vector<std::string> want{
      (folder / "TAVIKTrackerUpdater-v2").string(),
      "--package",          package.string(),
      "--expected-version", release.version,
      "--target-dir",       install_.string(),
      "--restart",          "TAVIKTracker",
      "--parent-pid",       std::to_string(::getpid()),
      "--cleanup-dir",      folder.string(),
  };
  EXPECT_EQ(record->argv, want);
  EXPECT_EQ(record->descriptors, "0,1,2");
  EXPECT_EQ(record->session, "own");

  // Hashed again from the file on disk, independently of the app's own check.
  auto sha = base::SHA256FileHex(package);
  ASSERT_TRUE(sha.has_value());
  EXPECT_EQ(*sha, release.sha256);
  EXPECT_FALSE(fs::exists(package.string() + ".part"));

  // The stop request may come after InstallUpdate has returned, hence the polling for up to about
  // 10 s.
  for (int i = 0; i < 2000 && stopRequests_ == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stopRequests_, 1);
  EXPECT_EQ(waited_.load(), std::chrono::nanoseconds(350ms));
}

TEST_F(DesktopAirlineTest, APackageThatDoesNotMatchItsManifestIsNotHandedOver) {
  struct Case {
    const char* name;
    // An empty optional leaves the release's real value in the manifest, so a case falsifies one
    // field at a time.
    std::optional<std::string> sha256;
    std::optional<int64_t> size;
  };
  const fakeairline::ReleaseInfo real = airline_.Release();
  // The false digest has the right length and valid hex digits, so it can fail only by comparison.
  // The false size is off by a single byte.
  const Case cases[] = {
      {"SHA-256", std::string(64, 'b'), std::nullopt},
      {"size", std::nullopt, real.sizeBytes + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeairline::ReleaseOptions release;
    release.sha256Override = c.sha256;
    release.sizeOverride = c.size;
    ASSERT_TRUE(airline_.SetRelease(release));
    // The check succeeds even for a false manifest, because the mismatch shows only once the
    // package is there. It is repeated per case so that the app works from the changed manifest.
    ASSERT_FALSE(app_->CheckForUpdates().error);

    StateResult r = app_->InstallUpdate();
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->Text().find("mismatch"), std::string::npos) << r.error->Text();
    EXPECT_EQ(r.state.Status, "Update failed: " + r.error->Text());
    EXPECT_FALSE(r.state.Update.Downloading);
    EXPECT_TRUE(stagingFolders().empty()) << "no temporary folder stays";
    EXPECT_EQ(stopRequests_, 0);
  }
  // The guard is open again: the repaired release goes through.
  ASSERT_TRUE(airline_.SetRelease({}));
  ASSERT_FALSE(app_->CheckForUpdates().error);
  StateResult r = app_->InstallUpdate();
  EXPECT_FALSE(r.error) << describe(r);
  // Waits for the updater to end, so that it is not still running in the folder when the fixture
  // is torn down.
  if (auto record = waitForRecord(stagingFolders().at(0) / "launch-record")) {
    (void)base::WaitForExit(record->pid, base::Context::WithTimeout(base::Context::Background(), 10s));
  }
}

TEST_F(DesktopAirlineTest, AFlightStartedWhileThePackageDownloadsStopsTheHandOver) {
  ASSERT_FALSE(app_->CheckForUpdates().error);
  // The delay holds the download open for 1.5 s, which leaves time to change the phase in the
  // middle of it.
  airline_.AddFault({.method = "GET",
                     .route = "/update/packages/*",
                     .steps = {fakeairline::FaultStep::Delay(1500ms)}});
  // InstallUpdate blocks until it is done, so it runs on a thread of its own while this one starts
  // the flight.
  auto install = std::async(std::launch::async, [this] { return app_->InstallUpdate(); });
  // The installation has passed its own flight check; the flight starts
  // while the package is still on its way.
  for (int i = 0; i < 2000 && !app_->GetState().Update.Downloading; ++i) std::this_thread::sleep_for(1ms);
  app_->WithStateForTesting([&](ViewState& s) { s.Phase = flight::Phase::kArmed; });
  StateResult r = install.get();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "cannot install an update during an active flight");
  EXPECT_EQ(r.state.Status, "Update failed: cannot install an update during an active flight");
  // One request proves that the refusal came after the download; a refusal by the earlier flight
  // check would have left none.
  EXPECT_EQ(airline_.RequestsTo("GET", "/update/packages/*").size(), 1u) << "the package was downloaded";
  EXPECT_TRUE(stagingFolders().empty()) << "nothing was started and nothing stays";
  EXPECT_EQ(stopRequests_, 0);
}

}  // namespace
