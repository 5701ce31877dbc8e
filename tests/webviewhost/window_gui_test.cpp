// The real window on an X server of the test's own (tests/webviewhost/
// run-under-display starts one): the window host around a small page server
// (window_test_host), its title, the page reaching its server, local storage
// kept across restarts, the exit question during a flight, the stop signal,
// and hiding to a tray that a fake watcher on a private session bus provides.
#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"
#include "x_window.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kHost = TAVIK_WINDOW_TEST_HOST;
const fs::path kArtifacts = fs::path(TAVIK_BINARY_DIR) / "gui-artifacts";
constexpr const char* kTitle = "TAVIKTracker — Marvessa VA";
// Starting WebKit's processes on a loaded machine takes a while.
constexpr auto kPatience = 60s;

// Waits until ready() holds, up to kPatience.
bool eventually(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs a program (searched on PATH) and gives its exit code and stdout.
std::pair<int, std::string> run(std::vector<std::string> args) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, ""};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  auto argv = cStrings(args);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (rc != 0) return {-1, ""};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The ids of the windows xdotool finds for these search words.
std::vector<unsigned long> findWindows(std::vector<std::string> search) {
  search.insert(search.begin(), {"xdotool", "search"});
  auto [rc, out] = run(search);
  std::vector<unsigned long> ids;
  std::istringstream in(out);
  for (unsigned long id; in >> id;) ids.push_back(id);
  return ids;
}

std::vector<unsigned long> visibleWindowsNamed(const std::string& name) {
  return findWindows({"--onlyvisible", "--name", "^" + name + "$"});
}

// A loopback port that was free a moment ago.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t length = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Event {
  std::string name;
  long long ms = 0;
  std::string detail;
};

// One run of the host program with its data folder in dir.
class HostProcess {
 public:
  HostProcess(const support::TempDir& dir, const std::string& busAddress, std::vector<std::string> flags)
      : out_(dir / ("host-" + std::to_string(++runs_) + ".out")) {
    std::vector<std::string> args = {kHost.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry = *e;
      if (entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
          entry.starts_with("HOME=")) {
        continue;
      }
      env.emplace_back(entry);
    }
    env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    env.push_back("HOME=" + dir.path().string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto argv = cStrings(args);
    auto envp = cStrings(env);
    EXPECT_EQ(::posix_spawn(&pid_, kHost.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  ~HostProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::vector<Event> Events() const {
    std::ifstream in(out_);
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

  std::optional<Event> Find(const std::string& name) const {
    for (const Event& e : Events()) {
      if (e.name == name) return e;
    }
    return std::nullopt;
  }

  bool WaitFor(const std::string& name) const {
    return eventually([&] { return Find(name).has_value(); });
  }

  std::string Port() const { return Find("listening").value_or(Event{}).detail; }

  // Closes the stop signal through the page server.
  void CloseDone() const {
    base::HttpClient client;
    auto resp = client.Do(base::Context::WithTimeout(base::Context::Background(), 10s),
                          base::HttpClientRequest{.method = "POST", .url = "http://127.0.0.1:" + Port() + "/done"});
    EXPECT_TRUE(resp.has_value());
  }

  // The exit status once the process ended (waits up to kPatience).
  std::optional<int> Exit() {
    if (reaped_) return exit_;
    eventually([&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
      reaped_ = true;
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    });
    return reaped_ ? std::optional<int>(exit_) : std::nullopt;
  }

  bool Running() {
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    return true;
  }

  std::string Output() const {
    std::ifstream in(out_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static inline int runs_ = 0;
  fs::path out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_ = -1;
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

  void Own() { EXPECT_EQ(call("RequestName", g_variant_new("(su)", kName, 4u)), 1u); }  // 1: primary owner
  void Release() { EXPECT_EQ(call("ReleaseName", g_variant_new("(s)", kName)), 1u); }   // 1: released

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
    EXPECT_TRUE(eventually([&] { return !(ids = visibleWindowsNamed(kTitle)).empty(); })) << "no window titled " << kTitle;
    return ids.empty() ? 0 : ids.front();
  }

  // Closes Done and checks that the window went and Run returned within a
  // second of it, as the host's own clock saw it.
  void expectDoneClosesPromptly(HostProcess& host) {
    host.CloseDone();
    ASSERT_TRUE(host.WaitFor("run-returned")) << host.Output();
    auto done = host.Find("done-closed");
    auto returned = host.Find("run-returned");
    ASSERT_TRUE(done && returned);
    EXPECT_EQ(returned->detail, "ok");
    EXPECT_LT(returned->ms - done->ms, 1000) << host.Output();
    EXPECT_EQ(host.Exit(), 0);
    EXPECT_TRUE(visibleWindowsNamed(kTitle).empty());
  }

  support::TempDir dir_{"tavik-window"};
  std::unique_ptr<support::PrivateBus> bus_;
};

TEST_F(WindowTest, ShowsThePageOfItsServerAndKeepsLocalStorageAcrossRestarts) {
  // Local storage belongs to the page's origin: both runs serve on one port.
  const std::string port = std::to_string(freePort());
  {
    HostProcess host(dir_, bus_->Address(), {"--port", port});
    unsigned long window = mainWindow();
    ASSERT_NE(window, 0u);
    // The identity the desktop matches launchers and icons by.
    auto byClass = findWindows({"--class", "^MarvessaVATAVIKTrackerWebView2$"});
    EXPECT_NE(std::find(byClass.begin(), byClass.end(), window), byClass.end());
    auto byName = findWindows({"--classname", "^MarvessaVA\\.TAVIKTracker$"});
    EXPECT_NE(std::find(byName.begin(), byName.end(), window), byName.end());

    ASSERT_TRUE(host.WaitFor("page-reached")) << host.Output();
    EXPECT_EQ(host.Find("page-reached")->detail, "none");
    // Let the page draw its answer, then keep a picture of the window.
    std::this_thread::sleep_for(1s);
    fs::create_directories(kArtifacts);
    auto [rc, out] = run({"import", "-window", "root", (kArtifacts / "window.png").string()});
    EXPECT_EQ(rc, 0);
    EXPECT_GT(fs::file_size(kArtifacts / "window.png"), 1000u);
    expectDoneClosesPromptly(host);
  }

  const fs::path data = dir_ / "data" / "MarvessaVA" / "TAVIKTracker" / "WebView2";
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  HostProcess again(dir_, bus_->Address(), {"--port", port});
  ASSERT_TRUE(again.WaitFor("page-reached")) << again.Output();
  EXPECT_EQ(again.Find("page-reached")->detail, "kept-across-restarts");
  expectDoneClosesPromptly(again);
}

TEST_F(WindowTest, ClosingDuringAFlightAsksAndTheStopSignalNeedsNoAnswer) {
  HostProcess host(dir_, bus_->Address(), {"--active-flight"});
  unsigned long window = mainWindow();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(host.WaitFor("page-reached")) << host.Output();

  webviewtest::RequestClose(window);
  std::vector<unsigned long> question;
  ASSERT_TRUE(eventually([&] { return !(question = visibleWindowsNamed("TAVIKTracker - Confirm Exit")).empty(); }));
  // Closing the question is no Yes: the window and the program stay.
  webviewtest::RequestClose(question.front());
  ASSERT_TRUE(eventually([&] { return visibleWindowsNamed("TAVIKTracker - Confirm Exit").empty(); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(host.Running());
  EXPECT_FALSE(visibleWindowsNamed(kTitle).empty());
  EXPECT_FALSE(host.Find("run-returned"));

  // Asked again; the stop signal ends it all while the question is open.
  webviewtest::RequestClose(window);
  ASSERT_TRUE(eventually([&] { return !visibleWindowsNamed("TAVIKTracker - Confirm Exit").empty(); }));
  expectDoneClosesPromptly(host);
  EXPECT_TRUE(visibleWindowsNamed("TAVIKTracker - Confirm Exit").empty());
}

TEST_F(WindowTest, ClosingHidesToATrayAndTheWindowComesBackWhenTheTrayGoes) {
  FakeTrayWatcher watcher(bus_->Address());
  watcher.Own();
  HostProcess host(dir_, bus_->Address(), {"--close-to-tray", "--active-flight"});
  unsigned long window = mainWindow();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(host.WaitFor("page-reached")) << host.Output();

  // Hidden, not asked: the program keeps running in the tray.
  webviewtest::RequestClose(window);
  ASSERT_TRUE(eventually([&] { return visibleWindowsNamed(kTitle).empty(); }));
  EXPECT_TRUE(visibleWindowsNamed("TAVIKTracker - Confirm Exit").empty());
  EXPECT_TRUE(host.Running());

  // A tray that leaves would strand the hidden window: it is shown again.
  watcher.Release();
  ASSERT_TRUE(eventually([&] { return !visibleWindowsNamed(kTitle).empty(); }));

  // Without a tray, closing asks as it would without an icon.
  webviewtest::RequestClose(window);
  ASSERT_TRUE(eventually([&] { return !visibleWindowsNamed("TAVIKTracker - Confirm Exit").empty(); }));
  webviewtest::RequestClose(visibleWindowsNamed("TAVIKTracker - Confirm Exit").front());
  ASSERT_TRUE(eventually([&] { return visibleWindowsNamed("TAVIKTracker - Confirm Exit").empty(); }));

  // With the tray back, the window hides again, and the stop signal ends a
  // hidden window too.
  watcher.Own();
  ASSERT_TRUE(eventually([&] {
    if (!visibleWindowsNamed("TAVIKTracker - Confirm Exit").empty()) {
      webviewtest::RequestClose(visibleWindowsNamed("TAVIKTracker - Confirm Exit").front());
      return false;
    }
    if (visibleWindowsNamed(kTitle).empty()) return true;
    webviewtest::RequestClose(window);
    return false;
  }));
  EXPECT_TRUE(host.Running());
  expectDoneClosesPromptly(host);
}

}  // namespace
