#include "gui_support.h"

#include <X11/Xlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace webviewtest {
namespace {

namespace fs = std::filesystem;

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

bool Eventually(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ready();
}

std::pair<int, std::string> Run(std::vector<std::string> args) {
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

std::vector<unsigned long> FindWindows(std::vector<std::string> words) {
  words.insert(words.begin(), {"xdotool", "search"});
  auto [rc, out] = Run(words);
  std::vector<unsigned long> ids;
  std::istringstream in(out);
  for (unsigned long id; in >> id;) ids.push_back(id);
  return ids;
}

std::vector<unsigned long> VisibleWindowsNamed(const std::string& name) {
  return FindWindows({"--onlyvisible", "--name", "^" + name + "$"});
}

namespace {

// Xlib's own error handler ends the process, and an exit while the test's
// peers still run their threads can hang until the test's time-out. A window
// that has gone away by the time the request arrives is an answer, not a
// crash: the request simply reports that it failed.
std::atomic<bool> xRequestFailed{false};
int rememberXError(Display*, XErrorEvent*) {
  xRequestFailed = true;
  return 0;
}

}  // namespace

bool RequestClose(unsigned long window) {
  static std::mutex mu;  // one request at a time: the error flag is shared
  std::lock_guard lock(mu);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XErrorHandler previous = XSetErrorHandler(rememberXError);
  xRequestFailed = false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &ev);
  XSync(display, False);  // the server's answer, an error included, arrives before the check
  const bool sent = !xRequestFailed;
  XCloseDisplay(display);
  XSetErrorHandler(previous);
  return sent;
}

bool Screenshot(const std::string& name) {
  const fs::path dir = fs::path(TAVIK_BINARY_DIR) / "gui-artifacts";
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto [rc, out] = Run({"import", "-window", "root", (dir / name).string()});
  return rc == 0 && fs::file_size(dir / name, ec) > 1000;
}

std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (changes.contains(entry.substr(0, entry.find('=')))) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes) {
    if (!value.empty()) env.push_back(name + "=" + value);
  }
  return env;
}

}  // namespace webviewtest
