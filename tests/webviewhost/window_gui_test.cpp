// The real window on an X server of the test's own (tests/webviewhost/
// run-under-display starts one): the window host around a small page server
// (window_test_host), its title, the page reaching its server, local storage
// kept across restarts, the exit question during a flight, the stop signal,
// and hiding to a tray that a fake watcher on a private session bus provides.
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "gui_support.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kHost = TAVIK_WINDOW_TEST_HOST;
using webviewtest::Eventually;
using webviewtest::FindWindows;
using webviewtest::kConfirmExitTitle;
using webviewtest::kWindowTitle;
using webviewtest::RequestClose;
using webviewtest::VisibleWindowsNamed;

struct Event {
  std::string name;
  long long ms = 0;
  std::string detail;
};

// One run of the host program with its data folder in dir.
class HostProcess {
 public:
  HostProcess(const support::TempDir& dir, const std::string& busAddress, std::vector<std::string> flags)
      : child_(kHost, flags,
               webviewtest::EnvironmentWith({{"XDG_DATA_HOME", (dir / "data").string()},
                                             {"HOME", dir.Path().string()},
                                             {"DBUS_SESSION_BUS_ADDRESS", busAddress}}),
               dir / ("host-" + std::to_string(run_) + ".out"), dir / ("host-" + std::to_string(run_) + ".err")) {
    EXPECT_TRUE(child_.Started());
  }

  std::vector<Event> events() const {
    std::istringstream in(child_.Stdout());
    std::vector<Event> events;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string tag;
      Event e;
      if (!(words >> tag >> e.name >> e.ms) || tag != "event") continue;
      std::getline(words >> std::ws, e.detail);
      events.push_back(e);
    }
    return events;
  }

  std::optional<Event> find(const std::string& name) const {
    for (const Event& e : events()) {
      if (e.name == name) return e;
    }
    return std::nullopt;
  }

  bool waitFor(const std::string& name) const {
    return Eventually([&] { return find(name).has_value(); });
  }

  std::string port() const { return find("listening").value_or(Event{}).detail; }

  // Closes the stop signal through the page server.
  void closeDone() const {
    base::HttpClient client;
    auto resp = client.Do(base::Context::WithTimeout(base::Context::Background(), 10s),
                          base::HttpClientRequest{.method = "POST", .url = "http://127.0.0.1:" + port() + "/done"});
    EXPECT_TRUE(resp.has_value());
  }

  std::optional<int> exit() { return child_.Wait(webviewtest::kPatience); }
  bool running() { return !child_.Exited(); }
  int pid() const { return child_.Pid(); }
  std::string output() const { return child_.Stdout() + child_.Stderr(); }

 private:
  static inline int runs_ = 0;
  int run_ = ++runs_;  // names this run's output files; set before child_ starts
  support::ChildProcess child_;
};

// Owns the tray watcher's bus name on the private bus, as a tray host does.
class FakeTrayWatcher {
 public:
  explicit FakeTrayWatcher(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error != nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
  }
  ~FakeTrayWatcher() {
    if (connection_ != nullptr) g_object_unref(connection_);
  }

  void own() { EXPECT_EQ(call("RequestName", g_variant_new("(su)", kName, 4u)), 1u); }  // 1: primary owner
  void release() { EXPECT_EQ(call("ReleaseName", g_variant_new("(s)", kName)), 1u); }   // 1: released

 private:
  static constexpr const char* kName = "org.kde.StatusNotifierWatcher";

  unsigned call(const char* method, GVariant* args) {
    if (connection_ == nullptr) return 0;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << method << ": " << (error != nullptr ? error->message : "no reply");
      if (error != nullptr) g_error_free(error);
      return 0;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result;
  }

  GDBusConnection* connection_ = nullptr;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run through tests/webviewhost/run-under-display";
    auto bus = support::PrivateBus::Start();
    ASSERT_TRUE(bus.has_value()) << bus.error().Text();
    bus_ = std::move(*bus);
  }

  // The window of the running host, once it is shown.
  unsigned long mainWindow() {
    std::vector<unsigned long> ids;
    EXPECT_TRUE(Eventually([&] { return !(ids = VisibleWindowsNamed(kWindowTitle)).empty(); })) << "no window titled " << kWindowTitle;
    return ids.empty() ? 0 : ids.front();
  }

  // Closes Done and checks that the window went and Run returned within a
  // second of it, as the host's own clock saw it.
  void expectDoneClosesPromptly(HostProcess& host) {
    host.closeDone();
    ASSERT_TRUE(host.waitFor("run-returned")) << host.output();
    auto done = host.find("done-closed");
    auto returned = host.find("run-returned");
    ASSERT_TRUE(done && returned);
    EXPECT_EQ(returned->detail, "ok");
    EXPECT_LT(returned->ms - done->ms, 1000) << host.output();
    EXPECT_EQ(host.exit(), 0);
    EXPECT_TRUE(VisibleWindowsNamed(kWindowTitle).empty());
  }

  support::TempDir dir_{"tavik-window"};
  std::unique_ptr<support::PrivateBus> bus_;
};

// Whether a file below folder holds text, as UTF-8 or as UTF-16 (WebKit's
// local storage database keeps values in either form).
bool storedBelow(const fs::path& folder, std::string_view text) {
  std::string wide;
  for (char c : text) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
  }
  return false;
}

// The WebKit web processes among the descendants of pid.
std::vector<int> webProcessesBelow(int pid) {
  std::map<int, std::vector<int>> children;
  std::map<int, std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the name may hold blanks, so read after
    // its closing parenthesis.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    int parent = 0;
    if (!(rest >> state >> parent)) continue;
    const int id = std::stoi(name);
    children[parent].push_back(id);
    names[id] = line.substr(line.find('(') + 1, close - line.find('(') - 1);
  }
  std::vector<int> found, todo{pid};
  while (!todo.empty()) {
    const int at = todo.back();
    todo.pop_back();
    for (int child : children[at]) {
      if (names[child].starts_with("WebKitWebProces")) found.push_back(child);
      todo.push_back(child);
    }
  }
  return found;
}

TEST_F(WindowTest, ShowsThePageOfItsServerAndKeepsLocalStorageAcrossRestarts) {
  // Local storage belongs to the page's origin: both runs serve on one port.
  const std::string port = std::to_string(support::FreeLoopbackPort());
  {
    HostProcess host(dir_, bus_->Address(), {"--port", port});
    unsigned long window = mainWindow();
    ASSERT_NE(window, 0u);
    // The identity the desktop matches launchers and icons by. A search that
    // meets a window going away while it walks the tree ends with nothing
    // (xdotool stops at the X error), so it is asked again.
    const auto found = [&](const std::vector<std::string>& words) {
      return Eventually([&] {
        const auto ids = FindWindows(words);
        return std::find(ids.begin(), ids.end(), window) != ids.end();
      });
    };
    EXPECT_TRUE(found({"--class", "^MarvessaVATAVIKTrackerWebView2$"}));
    EXPECT_TRUE(found({"--classname", "^MarvessaVA\\.TAVIKTracker$"}));

    ASSERT_TRUE(host.waitFor("page-reached")) << host.output();
    EXPECT_EQ(host.find("page-reached")->detail, "none");
    // Let the page draw its answer, then keep a picture of the window.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(webviewtest::Screenshot("window-host.png"));
    // WebKit writes local storage to disk a moment after the page sets it; a
    // value set just before the window closes is not what this test is about.
    const fs::path folder = dir_ / "data" / "MarvessaVA" / "TAVIKTracker" / "WebView2";
    EXPECT_TRUE(Eventually([&] { return storedBelow(folder, "kept-across-restarts"); }))
        << "the page's value never reached the website data folder";
    expectDoneClosesPromptly(host);
  }

  const fs::path data = dir_ / "data" / "MarvessaVA" / "TAVIKTracker" / "WebView2";
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  HostProcess again(dir_, bus_->Address(), {"--port", port});
  ASSERT_TRUE(again.waitFor("page-reached")) << again.output();
  EXPECT_EQ(again.find("page-reached")->detail, "kept-across-restarts");
  expectDoneClosesPromptly(again);
}

TEST_F(WindowTest, ClosingDuringAFlightAsksAndTheStopSignalNeedsNoAnswer) {
  HostProcess host(dir_, bus_->Address(), {"--active-flight"});
  unsigned long window = mainWindow();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(host.waitFor("page-reached")) << host.output();

  RequestClose(window);
  std::vector<unsigned long> question;
  ASSERT_TRUE(Eventually([&] { return !(question = VisibleWindowsNamed(kConfirmExitTitle)).empty(); }));
  // Closing the question is no Yes: the window and the program stay.
  RequestClose(question.front());
  ASSERT_TRUE(Eventually([&] { return VisibleWindowsNamed(kConfirmExitTitle).empty(); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(host.running());
  EXPECT_FALSE(VisibleWindowsNamed(kWindowTitle).empty());
  EXPECT_FALSE(host.find("run-returned"));

  // Asked again; the stop signal ends it all while the question is open.
  RequestClose(window);
  ASSERT_TRUE(Eventually([&] { return !VisibleWindowsNamed(kConfirmExitTitle).empty(); }));
  expectDoneClosesPromptly(host);
  EXPECT_TRUE(VisibleWindowsNamed(kConfirmExitTitle).empty());
}

TEST_F(WindowTest, ClosingHidesToATrayAndTheWindowComesBackWhenTheTrayGoes) {
  FakeTrayWatcher watcher(bus_->Address());
  watcher.own();
  HostProcess host(dir_, bus_->Address(), {"--close-to-tray", "--active-flight"});
  unsigned long window = mainWindow();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(host.waitFor("page-reached")) << host.output();

  // Hidden, not asked: the program keeps running in the tray.
  RequestClose(window);
  ASSERT_TRUE(Eventually([&] { return VisibleWindowsNamed(kWindowTitle).empty(); }));
  EXPECT_TRUE(VisibleWindowsNamed(kConfirmExitTitle).empty());
  EXPECT_TRUE(host.running());

  // A tray that leaves would strand the hidden window: it is shown again.
  watcher.release();
  ASSERT_TRUE(Eventually([&] { return !VisibleWindowsNamed(kWindowTitle).empty(); }));

  // Without a tray, closing asks as it would without an icon.
  RequestClose(window);
  ASSERT_TRUE(Eventually([&] { return !VisibleWindowsNamed(kConfirmExitTitle).empty(); }));
  RequestClose(VisibleWindowsNamed(kConfirmExitTitle).front());
  ASSERT_TRUE(Eventually([&] { return VisibleWindowsNamed(kConfirmExitTitle).empty(); }));

  // With the tray back, the window hides again, and the stop signal ends a
  // hidden window too.
  watcher.own();
  ASSERT_TRUE(Eventually([&] {
    if (!VisibleWindowsNamed(kConfirmExitTitle).empty()) {
      RequestClose(VisibleWindowsNamed(kConfirmExitTitle).front());
      return false;
    }
    if (VisibleWindowsNamed(kWindowTitle).empty()) return true;
    RequestClose(window);
    return false;
  }));
  EXPECT_TRUE(host.running());
  expectDoneClosesPromptly(host);
}

TEST_F(WindowTest, ThePageStaysOnItsOriginAndNewWindowsGoToTheBrowser) {
  HostProcess host(dir_, bus_->Address(), {"--start", "/links"});
  unsigned long window = mainWindow();
  ASSERT_NE(window, 0u);
  // The page's own move to another origin was refused: it is still there.
  ASSERT_TRUE(host.waitFor("page-reached")) << host.output();
  EXPECT_EQ(host.find("page-reached")->detail, "still-here");

  // A link into a new window goes to the opener, and no window opens.
  ASSERT_TRUE(Eventually([&] {
    if (host.find("open-external")) return true;
    webviewtest::Run({"xdotool", "mousemove", "--window", std::to_string(window), "300", "300", "click", "1"});
    std::this_thread::sleep_for(500ms);
    return false;
  })) << host.output();
  const int port = std::stoi(host.port());
  EXPECT_EQ(host.find("open-external")->detail, "http://localhost:" + std::to_string(port) + "/outside");
  for (const Event& e : host.events()) EXPECT_NE(e.name, "served") << e.detail;
  EXPECT_EQ(FindWindows({"--onlyvisible", "--name", "."}).size(), 1u);
  expectDoneClosesPromptly(host);
}

TEST_F(WindowTest, ACrashedPageIsLoadedAgain) {
  HostProcess host(dir_, bus_->Address(), {});
  ASSERT_NE(mainWindow(), 0u);
  ASSERT_TRUE(host.waitFor("page-reached")) << host.output();
  // Twice: each crash is followed by a load of the start address, so the
  // window never gives up on a page that runs.
  for (int crash = 1; crash <= 2; ++crash) {
    std::vector<int> pages;
    ASSERT_TRUE(Eventually([&] { return !(pages = webProcessesBelow(host.pid())).empty(); })) << host.output();
    for (int pid : pages) ::kill(pid, SIGKILL);
    // The window opens its start address again, and the page reaches its
    // server once more, in the same run.
    ASSERT_TRUE(Eventually([&] {
      auto events = host.events();
      return std::count_if(events.begin(), events.end(), [](const Event& e) { return e.name == "page-reached"; }) ==
             crash + 1;
    })) << host.output();
    EXPECT_EQ(host.events().back().detail, "kept-across-restarts");
  }
  EXPECT_TRUE(host.running());
  EXPECT_FALSE(VisibleWindowsNamed(kWindowTitle).empty());
  expectDoneClosesPromptly(host);
}

TEST_F(WindowTest, AStopBeforeTheWindowStartsEndsItAtOnce) {
  // The stop request can come before the window exists (a bridge that could
  // not serve): the window goes as soon as the loop runs, without asking.
  HostProcess host(dir_, bus_->Address(), {"--stopped", "--active-flight"});
  ASSERT_TRUE(host.waitFor("run-returned")) << host.output();
  EXPECT_EQ(host.find("run-returned")->detail, "ok");
  EXPECT_EQ(host.exit(), 0);
  EXPECT_TRUE(VisibleWindowsNamed(kWindowTitle).empty());
  EXPECT_TRUE(VisibleWindowsNamed(kConfirmExitTitle).empty());
}

}  // namespace
