// TAVIKTracker itself in its window, against the fake airline: an
// installation folder of the test's with the program, VERSION.txt and a "ui"
// folder whose page signs in through the bridge with the password it kept in
// its local storage at the previous start (so only a second start, with the
// storage kept, signs in), then loads the bids and starts the flight that has
// an aircraft.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "brand/brand.h"
#include "fake-airline/fake_airline.h"
#include "gui_support.h"
#include "support/child_process.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using webviewtest::Eventually;
using webviewtest::kConfirmExitTitle;
using webviewtest::kWindowTitle;
using webviewtest::RequestClose;
using webviewtest::VisibleWindowsNamed;

const fs::path kTracker = TAVIK_TRACKER_PROGRAM;

constexpr const char* kIndex = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>TAVIKTracker</title>
<link rel="stylesheet" href="./styles.css"></head>
<body><main id="app">Starting</main>
<script src="./http-bridge.js"></script>
<script type="module" src="./app.js"></script>
</body></html>
)";

constexpr const char* kBridgeScript = R"(window.call = async (name, args) => {
  const response = await fetch("/__nvacars/" + name, {
    method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify({args}),
  });
  const body = await response.json();
  if (!response.ok) throw new Error(body.error || "bridge request failed");
  return body;
};
)";

constexpr const char* kApp = R"(const show = (text) => { document.getElementById("app").textContent = text; };
const kept = localStorage.getItem("window-test-password");
localStorage.setItem("window-test-password", "tavik-dev-password");
try {
  await call("Login", ["pilot@marvessa.example", kept || "not-kept-yet", false]);
  const state = await call("LoadBids", []);
  const flight = (state.flights || []).find((f) => f.aircraft_id);
  const started = await call("StartFlight", [flight, "auto"]);
  show("Signed in; flight " + flight.callsign + " is " + started.phase);
  // Nothing else asks for the radio: its request tells the test the flight is on.
  await call("RefreshRadio", []);
} catch (err) {
  show("Not signed in: " + err.message);
}
)";

std::string output(const support::ChildProcess& p) { return p.Stdout() + p.Stderr(); }

void write(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class TrackerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run through tests/webviewhost/run-under-display";
    auto bus = support::PrivateBus::Start();
    ASSERT_TRUE(bus.has_value()) << bus.error().Text();
    bus_ = std::move(*bus);
    ASSERT_TRUE(airline_.Start().has_value());

    // The program reads its installation from its own folder.
    fs::create_directories(install_ / "ui");
    fs::copy_file(kTracker, install_ / kTracker.filename());
    write(install_ / "VERSION.txt", std::string(brand::kBuildVersion) + "\n");
    write(install_ / "ui/index.html", kIndex);
    write(install_ / "ui/http-bridge.js", kBridgeScript);
    write(install_ / "ui/app.js", kApp);
    for (const char* module : {"ui-helpers.mjs", "dispatch-beta11.mjs", "live-map.mjs", "interaction-state.mjs",
                               "network-prefile.mjs"}) {
      write(install_ / "ui" / module, "export const unused = true;\n");
    }
    write(install_ / "ui/styles.css", "body { color: #e8eef6; font: 24px sans-serif; }\n");
    write(install_ / "ui/tavik-theme.css", ":root { color-scheme: dark; }\n");
  }

  std::unique_ptr<support::ChildProcess> start() {
    ++runs_;
    auto child = std::make_unique<support::ChildProcess>(
        install_ / kTracker.filename(), std::vector<std::string>{},
        webviewtest::EnvironmentWith({{"XDG_DATA_HOME", (dir_ / "data").string()},
                                      {"HOME", dir_.Path().string()},
                                      {"DBUS_SESSION_BUS_ADDRESS", bus_->Address()},
                                      {"TAVIKTRACKER_API_URL", airline_.BaseURL()},
                                      {"TAVIKTRACKER_ALLOW_HTTP", "1"}}),
        dir_ / ("tracker-" + std::to_string(runs_) + ".out"), dir_ / ("tracker-" + std::to_string(runs_) + ".err"));
    EXPECT_TRUE(child->Started());
    return child;
  }

  // The statuses of the sign-ins the airline has answered. A request is
  // logged as it arrives, with status 0 until its answer is written.
  std::vector<int> loginStatuses() const {
    std::vector<int> out;
    for (const auto& r : airline_.RequestsTo("POST", "/auth/login")) {
      if (r.status != 0) out.push_back(r.status);
    }
    return out;
  }

  // Asks every visible window of the program to close. The window is looked
  // up again each time: on a loaded machine the one found a moment ago may
  // already be gone.
  void closeMainWindows() {
    for (unsigned long window : VisibleWindowsNamed(kWindowTitle)) RequestClose(window);
  }

  unsigned long mainWindow() {
    std::vector<unsigned long> ids;
    EXPECT_TRUE(Eventually([&] { return !(ids = VisibleWindowsNamed(kWindowTitle)).empty(); }));
    return ids.empty() ? 0 : ids.front();
  }

  support::TempDir dir_{"tavik-tracker-window"};
  fs::path install_ = dir_ / "install";
  std::unique_ptr<support::PrivateBus> bus_;
  fakeairline::FakeAirline airline_;
  int runs_ = 0;
};

TEST_F(TrackerWindowTest, PageKeepsItsStorageAcrossRestartsAndExitDuringAFlightAsks) {
  {
    auto tracker = start();
    unsigned long window = mainWindow();
    ASSERT_NE(window, 0u) << output(*tracker);
    // The page reached the bridge and the core: its sign-in reached the
    // airline, with the guess of a first start.
    ASSERT_TRUE(Eventually([&] { return !loginStatuses().empty(); })) << output(*tracker);
    EXPECT_NE(loginStatuses().front(), 200);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(webviewtest::Screenshot("tracker-first-start.png"));
    // No flight: closing ends the program at once.
    closeMainWindows();
    EXPECT_EQ(tracker->Wait(webviewtest::kPatience), 0) << output(*tracker);
    EXPECT_TRUE(VisibleWindowsNamed(kWindowTitle).empty());
  }

  auto tracker = start();
  unsigned long window = mainWindow();
  ASSERT_NE(window, 0u) << output(*tracker);
  // The second start signs in with what the first one kept: the bridge kept
  // its port, so the page kept its origin and its storage.
  ASSERT_TRUE(Eventually([&] { return loginStatuses().size() == 2; })) << output(*tracker);
  EXPECT_EQ(loginStatuses().back(), 200);

  // Once the flight is started, closing asks; closing the question keeps
  // the program and the flight. Closing before that would end the program.
  ASSERT_TRUE(Eventually([&] { return !airline_.RequestsTo("GET", "/radio").empty(); })) << output(*tracker);
  ASSERT_TRUE(Eventually([&] {
    if (!VisibleWindowsNamed(kConfirmExitTitle).empty()) return true;
    closeMainWindows();
    std::this_thread::sleep_for(500ms);
    return false;
  })) << output(*tracker);
  EXPECT_TRUE(webviewtest::Screenshot("tracker-confirm-exit.png"));
  for (unsigned long question : VisibleWindowsNamed(kConfirmExitTitle)) RequestClose(question);
  ASSERT_TRUE(Eventually([&] { return VisibleWindowsNamed(kConfirmExitTitle).empty(); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(!tracker->Exited());
  EXPECT_FALSE(VisibleWindowsNamed(kWindowTitle).empty());

  // A stop request (here SIGTERM) ends it without asking, even in flight.
  tracker->Signal(SIGTERM);
  EXPECT_EQ(tracker->Wait(webviewtest::kPatience), 0) << output(*tracker);
  EXPECT_TRUE(VisibleWindowsNamed(kWindowTitle).empty());
  EXPECT_TRUE(VisibleWindowsNamed(kConfirmExitTitle).empty());
}

TEST_F(TrackerWindowTest, WithoutADisplayTheWindowFailureIsReportedAndTheProgramEndsCleanly) {
  auto tracker = std::make_unique<support::ChildProcess>(
      install_ / kTracker.filename(), std::vector<std::string>{},
      webviewtest::EnvironmentWith({{"XDG_DATA_HOME", (dir_ / "data").string()},
                                    {"HOME", dir_.Path().string()},
                                    {"DBUS_SESSION_BUS_ADDRESS", bus_->Address()},
                                    {"DISPLAY", ""},
                                    {"TAVIKTRACKER_API_URL", airline_.BaseURL()},
                                    {"TAVIKTRACKER_ALLOW_HTTP", "1"}}),
      dir_ / "no-display.out", dir_ / "no-display.err");
  ASSERT_TRUE(tracker->Started());
  EXPECT_EQ(tracker->Wait(webviewtest::kPatience), 0) << output(*tracker);
  const std::string message =
      "TAVIKTracker embedded interface could not start:\r\n\r\ngtk_init_check failed: no display for the window";
  std::ifstream in(install_ / "TAVIKTracker-startup-error.txt", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file, message + "\r\n");
  // Without a display the message box is the standard error stream.
  EXPECT_NE(tracker->Stderr().find("TAVIKTracker embedded interface could not start: " + message), std::string::npos)
      << tracker->Stderr();
}

}  // namespace
