// TAVIKTracker's real start-up as its own process (without a window),
// installed in a folder of the test's, with its per-user files in another,
// talking to the development airline web service.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "fake-airline/fake_airline.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) { return base::ReadFileCapped(p, 1 << 20); }

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The program installed in install/ with its per-user folder in data/.
class Tracker : public support::ChildProcess {
 public:
  Tracker(const fs::path& install, const fs::path& data, const std::string& apiURL,
          const std::vector<std::string>& moreEnvironment = {})
      : ChildProcess(install / "tracker_headless", {}, environment(data, apiURL, moreEnvironment),
                     prepared(data) / "stdout", data / "stderr") {
    EXPECT_TRUE(Started());
  }

  // The start address the window would open (up to 30 s).
  std::string startAddress() {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      std::string out = Stdout();
      if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
      if (Exited()) break;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no start address; stderr: " << Stderr();
    return "";
  }

 private:
  static const fs::path& prepared(const fs::path& data) {
    fs::create_directories(data);
    return data;
  }
  static std::vector<std::string> environment(const fs::path& data, const std::string& apiURL,
                                              const std::vector<std::string>& more) {
    std::vector<std::string> env{"XDG_DATA_HOME=" + data.string(), "HOME=" + (data / "home").string(),
                                 "PATH=/usr/bin:/bin", "TAVIKTRACKER_API_URL=" + apiURL, "TAVIKTRACKER_ALLOW_HTTP=1"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
};

// The page's side: the token exchange, then operation calls with the cookie.
class Page {
 public:
  explicit Page(std::string startAddress) : start_(std::move(startAddress)) {
    auto url = base::ParseURL(start_);
    EXPECT_TRUE(url);
    if (url) origin_ = "http://" + url->Host;
  }

  // The exchange's answer status; the cookie is kept.
  int exchange() {
    auto got = client_.Do(ctx(), {.method = "GET", .url = start_});
    if (!got) {
      ADD_FAILURE() << got.error().Text();
      return 0;
    }
    std::string cookie(got->headers.Value("Set-Cookie"));
    cookie_ = cookie.substr(0, cookie.find(';'));
    location_ = std::string(got->headers.Value("Location"));
    return got->status;
  }
  const std::string& location() const { return location_; }
  const std::string& origin() const { return origin_; }

  // One operation call, whatever becomes of it.
  base::Result<base::HttpClientResponse> send(std::string_view op, std::string_view body = "") {
    base::HttpHeaders headers{{"Cookie", cookie_}, {"Origin", origin_}, {"Content-Type", "application/json"}};
    return client_.Do(ctx(), {.method = "POST", .url = origin_ + "/__nvacars/" + std::string(op),
                              .headers = headers, .body = std::string(body)});
  }

  std::pair<int, base::json::Value> call(std::string_view op, std::string_view body = "") {
    auto got = send(op, body);
    if (!got) {
      ADD_FAILURE() << op << ": " << got.error().Text();
      return {0, {}};
    }
    auto v = base::json::ParseFirst(got->body);
    EXPECT_TRUE(v) << op << ": " << got->body;
    return {got->status, v ? *v : base::json::Value()};
  }

 private:
  static base::Context ctx() { return base::Context::WithTimeout(base::Context::Background(), 30s); }

  base::HttpClient client_{{.redirects = base::RedirectPolicy::None()}};
  std::string start_, origin_, cookie_, location_;
};

class TrackerStartup : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(airline_.Start()); }

  // An installation: the program, and the two files a start requires.
  void install(bool withVersion) {
    fs::create_directories(install_);
    ASSERT_TRUE(base::CopyFileWithMode(TAVIK_TRACKER_HEADLESS, install_ / "tracker_headless", 0755));
    ASSERT_TRUE(base::WriteFile(install_ / "TAVIKTracker", "the program this installation starts"));
    if (withVersion) {
      ASSERT_TRUE(base::WriteFile(install_ / "VERSION.txt", "0.1.0-beta.4.4\r\n"));
    }
  }

  fakeairline::FakeAirline airline_;
  support::TempDir dir_{"tracker"};
  fs::path install_ = dir_ / "install";
  fs::path data_ = dir_ / "data";
};

TEST_F(TrackerStartup, ThePageSignsInAndStopsTheProgram) {
  install(true);
  std::string firstOrigin;
  {
    Tracker tracker(install_, data_, airline_.BaseURL());
    Page page(tracker.startAddress());
    firstOrigin = page.origin();
    ASSERT_EQ(page.exchange(), 302);
    EXPECT_EQ(page.location(), "/");

    auto [status, state] = page.call("GetState");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(state["authenticated"], false);
    EXPECT_EQ(state["api_url"], airline_.BaseURL());

    auto [loginStatus, signedIn] = page.call("Login", R"({"args":["pilot@marvessa.example","tavik-dev-password"]})");
    EXPECT_EQ(loginStatus, 200) << signedIn.dump();
    EXPECT_EQ(signedIn["authenticated"], true);
    EXPECT_EQ(page.call("GetState").second["pilot"]["callsign"], "MVA1042");

    auto [openStatus, opened] = page.call("OpenExternal", R"({"args":["https://www.simbrief.com/"]})");
    EXPECT_EQ(openStatus, 200);
    EXPECT_EQ(opened, true);

    auto [stopStatus, stopped] = page.call("Shutdown");
    EXPECT_EQ(stopStatus, 200);
    EXPECT_EQ(stopped, true);
    EXPECT_EQ(tracker.Wait(20s), 0) << tracker.Stderr();
    EXPECT_NE(tracker.Stdout().find("\nopened https://www.simbrief.com/\n"), std::string::npos) << tracker.Stdout();
    EXPECT_FALSE(fs::exists(install_ / "TAVIKTracker-startup-error.txt"));
    EXPECT_TRUE(fs::exists(data_ / "MarvessaVA" / "TAVIKTracker" / "Logs" / "TAVIKTracker-install-health.json"));
  }
  {
    // The next start keeps the page's origin; a stop signal ends it as well.
    Tracker tracker(install_, data_, airline_.BaseURL());
    Page page(tracker.startAddress());
    EXPECT_EQ(page.origin(), firstOrigin);
    ASSERT_EQ(page.exchange(), 302);
    EXPECT_EQ(page.call("GetState").first, 200);
    tracker.Signal(SIGTERM);
    EXPECT_EQ(tracker.Wait(20s), 0) << tracker.Stderr();
  }
}

// The program is stopped while the release package is still on its way; the
// temporary folder it made for the hand-over must not outlive it.
TEST_F(TrackerStartup, StoppingDuringAnUpdateDownloadLeavesNoTemporaryFolder) {
  install(true);
  ASSERT_TRUE(base::CopyFileWithMode(install_ / "TAVIKTracker", install_ / "TAVIKTrackerUpdater-v2", 0755));
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  auto handoverFolders = [&tmp] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp)) out.push_back(e.path().filename().string());
    return out;
  };
  // The package answer waits far longer than the test.
  fakeairline::FaultRule slow{.method = "GET", .route = "/update/packages/*",
                              .steps = {fakeairline::FaultStep::Delay(120s)}};
  slow.repeat = true;
  airline_.AddFault(slow);

  for (const char* how : {"stop signal", "the page's Shutdown"}) {
    SCOPED_TRACE(how);
    Tracker tracker(install_, data_, airline_.BaseURL(), {"TMPDIR=" + tmp.string()});
    Page page(tracker.startAddress());
    ASSERT_EQ(page.exchange(), 302);
    auto [checkStatus, checked] = page.call("CheckForUpdates");
    ASSERT_EQ(checkStatus, 200) << checked.dump();
    ASSERT_EQ(checked["update"]["available"], true) << checked.dump();

    // Its answer never comes: the connection ends with the program.
    auto install = std::async(std::launch::async, [&page] { return page.send("InstallUpdate"); });
    for (int i = 0; i < 3000 && handoverFolders().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(handoverFolders().size(), 1u);
    for (int i = 0; i < 3000 && airline_.RequestsTo("GET", "/update/packages/*").empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }

    if (std::string_view(how) == "stop signal") {
      tracker.Signal(SIGTERM);
    } else {
      EXPECT_EQ(page.call("Shutdown").first, 200);
    }
    EXPECT_EQ(tracker.Wait(30s), 0) << tracker.Stderr();
    EXPECT_EQ(handoverFolders(), std::vector<std::string>{}) << "nothing was handed to the updater";
    (void)install.get();
  }
}

// Every file below the folder with its content and time of change.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    struct stat st {};
    ::stat(entry.path().c_str(), &st);
    out[fs::relative(entry.path(), folder).string()] =
        fmt::format("{}.{} {}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec, slurp(entry.path()));
  }
  return out;
}

// A double click while a flight is armed: the second program says that the
// first is running and ends without touching a file of the data folder (its
// kept port, the queues, the flight's recovery file); the first goes on.
TEST_F(TrackerStartup, ASecondStartWhileOneFliesTouchesNothing) {
  install(true);
  Tracker first(install_, data_, airline_.BaseURL());
  Page page(first.startAddress());
  ASSERT_EQ(page.exchange(), 302);
  ASSERT_EQ(page.call("Login", R"({"args":["pilot@marvessa.example","tavik-dev-password"]})").second["authenticated"],
            true);
  auto [bidsStatus, bids] = page.call("LoadBids");
  ASSERT_EQ(bidsStatus, 200) << bids.dump();
  base::json::Value bid;
  for (const auto& f : bids["flights"]) {
    if (f["departure"] == "EDDF" && f["arrival"] == "EDDM") bid = f;
  }
  ASSERT_FALSE(bid.is_null()) << bids.dump();
  base::json::Value args = base::json::Value::array();
  args.push_back(bid);
  // No simulator answers here (an X-Plane source would take the samples of
  // any replay on the machine): the flight stays armed.
  args.push_back("msfs");
  base::json::Value call = base::json::Value::object();
  call["args"] = args;
  auto [startStatus, started] = page.call("StartFlight", base::json::Dump(call));
  ASSERT_EQ(startStatus, 200) << started.dump();
  ASSERT_EQ(started["phase"], "armed") << started.dump();
  const fs::path folder = data_ / "MarvessaVA" / "TAVIKTracker";
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !fs::exists(folder / "Offline" / "flight-recovery.json") && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(folder / "Offline" / "flight-recovery.json"));
  ASSERT_TRUE(base::WriteFile(folder / "Offline" / "pending-telemetry.json", "[\n  {\"id\": \"queued\"}\n]"));
  const auto before = filesBelow(folder);
  ASSERT_TRUE(before.contains("ui-bridge.json"));

  support::ChildProcess second(install_ / "tracker_headless", {},
                               {"XDG_DATA_HOME=" + data_.string(), "HOME=" + (data_ / "home").string(),
                                "PATH=/usr/bin:/bin", "TAVIKTRACKER_API_URL=" + airline_.BaseURL(),
                                "TAVIKTRACKER_ALLOW_HTTP=1"},
                               dir_ / "second.stdout", dir_ / "second.stderr");
  ASSERT_TRUE(second.Started());
  EXPECT_EQ(second.Wait(30s), 0) << second.Stderr();
  EXPECT_NE(second.Stderr().find("TAVIKTracker is already running."), std::string::npos) << second.Stderr();
  EXPECT_EQ(second.Stdout(), "");  // no window
  EXPECT_EQ(filesBelow(folder), before);

  // The first one still flies, and ends as always.
  auto [status, state] = page.call("GetState");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(state["phase"], "armed");
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(20s), 0) << first.Stderr();
}

TEST_F(TrackerStartup, AnIncompleteInstallationIsReportedAndEndsCleanly) {
  install(false);
  Tracker tracker(install_, data_, airline_.BaseURL());
  EXPECT_EQ(tracker.Wait(30s), 0) << tracker.Stderr();
  EXPECT_EQ(tracker.Stdout(), "");  // no window was started

  const fs::path report = data_ / "MarvessaVA" / "TAVIKTracker" / "Logs" / "TAVIKTracker-install-health.json";
  EXPECT_TRUE(fs::exists(report));
  const fs::path file = install_ / "TAVIKTracker-startup-error.txt";
  const std::string text = slurp(file);
  EXPECT_TRUE(base::StartsWith(text, "TAVIKTracker installation is incomplete:\r\n\r\nVERSION.txt, ")) << text;
  EXPECT_NE(text.find("part of TAVIKTracker. Check antivirus quarantine"), std::string::npos) << text;
  EXPECT_TRUE(base::EndsWith(text, "Diagnostic report: " + report.string() + "\r\n")) << text;
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_NE(tracker.Stderr().find("TAVIKTracker installation is incomplete"), std::string::npos);
}

}  // namespace
