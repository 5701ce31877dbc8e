// TAVIKTracker's start-up and shutdown: the installation check, the web
// service client, the core, the loopback bridge with its session token and
// kept port, the window, and one fatal path for every failure before or
// during the window's start. main.cpp only calls Main with the platform's
// pieces; tests/support/tracker_headless calls it with a headless window.
//
// Thread safety: Main runs on the start-up thread; SignalShutdown may be
// called from any thread; the other functions are plain.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_server.h"
#include "base/threads.h"
#include "brand/user_folder.h"
#include "desktop/app.h"
#include "localui/file_set.h"
#include "webviewhost/host.h"

namespace tracker {

// The fatal sentences, one per start-up step that can fail.
inline constexpr std::string_view kFatalInstallFolder = "TAVIKTracker could not determine its installation folder";
inline constexpr std::string_view kFatalIncomplete = "TAVIKTracker installation is incomplete";
inline constexpr std::string_view kFatalClient = "TAVIKTracker could not start";
inline constexpr std::string_view kFatalFrontEnd = "TAVIKTracker frontend is missing";
inline constexpr std::string_view kFatalListener = "TAVIKTracker could not open its local UI bridge";
inline constexpr std::string_view kFatalToken = "TAVIKTracker could not create a secure local UI session";
inline constexpr std::string_view kFatalWindow = "TAVIKTracker embedded interface could not start";

inline constexpr std::string_view kStartupErrorFile = "TAVIKTracker-startup-error.txt";
// The second start's sentence, shown instead of starting.
inline constexpr std::string_view kAlreadyRunning = "TAVIKTracker is already running.";
// The file in the per-user folder that the running core holds locked.
inline constexpr std::string_view kInstanceLockFile = "tracker.lock";
// The kept port of the bridge, in the per-user folder.
inline constexpr std::string_view kUIBridgeFile = "ui-bridge.json";

// The web service's built-in address of this build.
inline constexpr std::string_view kBuiltInAPIURL = "https://marvessa.example/api/nvacars/v1";

// ---- Pieces ----

// 64 lower-case hexadecimal digits of 32 random bytes, high nibble first;
// fails with the random source's error.
base::Result<std::string> RandomToken();

// The web service's address as the environment gives it:
// TAVIKTRACKER_API_URL trimmed, or the built-in address when that is empty;
// plain HTTP only when TAVIKTRACKER_ALLOW_HTTP is exactly "1".
struct ServiceAddress {
  std::string url;
  bool allowHTTP = false;
};
namespace detail {
ServiceAddress serviceAddress(const brand::EnvironmentLookup& env);
}  // namespace detail

// The program's stop request: closes the signal once, however often and
// from however many threads it is called.
class Shutdown {
 public:
  void SignalShutdown() { done_.Close(); }
  // The signal the window host waits for.
  base::StopSignal& Done() { return done_; }

 private:
  base::StopSignal done_;
};

// The installation failure's error text: the missing names joined by ", ",
// two line feeds and the security-software advice naming the report.
std::string IncompleteInstallationText(const std::vector<std::string>& missing,
                                       const std::filesystem::path& reportPath);

// The fatal message: the sentence, ":", CR LF, CR LF and the error's text in
// the build's words; the sentence alone without an error.
std::string FatalMessage(std::string_view sentence, const std::optional<base::Error>& err);

// Writes the message and CR LF to the start-up error file in the folder
// (mode 0600, replacing an older file); failures are ignored.
void WriteStartupError(const std::filesystem::path& folder, std::string_view message);

// Starts a program with an argument vector (argv[0] included), without a
// shell and without waiting; gives its process id.
using Spawner = std::function<base::Result<int>(const std::string& program, const std::vector<std::string>& argv)>;

// Opens an http or https address in the pilot's browser through xdg-open
// (found on the search path), reaped by reap once it ends. Addresses of
// another scheme, that do not parse, or that hold a control character give
// "refusing to open unsupported URL" and start nothing.
base::Status OpenExternalURL(std::string_view address, const Spawner& spawn, const std::function<void(int pid)>& reap);

// The window's questions, answered from the view state.
bool ActiveFlight(const desktop::ViewState& state);
std::string FlightStatus(const desktop::ViewState& state);

// ---- The bridge's port ----

// The port kept in file: a whole number from 1 to 65535, else none (missing,
// unreadable or broken file).
std::optional<int> KeptPort(const std::filesystem::path& file);
// Keeps the port in file (mode 0600, written atomically).
base::Status KeepPort(const std::filesystem::path& file, int port);

// Binds a server for the bridge on 127.0.0.1: on the kept port when it is
// free, else on one the system chooses, which is then kept. The server's
// other options are taken as given. file may be empty (nothing kept).
base::Result<std::unique_ptr<base::HttpServer>> BindBridgeServer(base::HttpServerOptions options,
                                                                 const std::filesystem::path& file);

// The bridge server's options: header 5 s, idle 30 s, no limit on whole
// requests or answers, workers for the page's parallel calls.
base::HttpServerOptions BridgeServerOptions();

// ---- One core per user and data folder ----

// The lock of the running core: held while the object lives, and released
// by the system however the process ends.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_;
};

// Takes the lock on file without waiting. Creates the file (and its folder)
// only when it is missing; an existing one is neither written nor truncated.
// Fails with ErrUnavailable when another process holds it, and with the
// system's error when the file cannot be opened or locked at all.
base::Result<std::unique_ptr<InstanceLock>> LockInstance(const std::filesystem::path& file);

// ---- The program ----

// What Main needs from the platform; tests and the headless program hand in
// their own.
struct Platform {
  std::function<base::Result<std::filesystem::path>()> executablePath;
  brand::EnvironmentLookup environment;
  // Shows the fatal message (caption, text) and waits until it is closed.
  std::function<void(std::string_view caption, std::string_view text)> messageBox;
  // The window: returns when it is gone.
  std::function<base::Status(const webviewhost::Options& options)> runWindow;
  // Opens an outside address; the bridge's OpenExternal.
  std::function<base::Status(std::string_view address)> openURL;
  // The built-in front-end tree ("frontend/dist" inside).
  std::shared_ptr<const localui::FileSet> builtInFiles;
  // Makes the core for the web service client and its address.
  std::function<std::shared_ptr<desktop::App>(std::shared_ptr<desktop::APIService> service, std::string baseURL)>
      newApp;
  std::chrono::nanoseconds updateCheckDelay = std::chrono::milliseconds(1200);
  std::chrono::nanoseconds serverStopGrace = std::chrono::seconds(3);
};

// The platform of the real program: message boxes, xdg-open, the core with
// the system's credential store, the built-in files; runWindow is the
// caller's (the backend it links).
Platform SystemPlatform();

// The full path of the first executable file named name in the folders of
// searchPath (":"-separated, as $PATH); empty folders are skipped.
std::optional<std::filesystem::path> FindOnSearchPath(std::string_view name, std::string_view searchPath);

// Runs the program: checks, core, bridge, window, cleanup; every failure
// ends in the fatal path. Stop signals (SIGINT, SIGTERM, SIGHUP) request the
// stop. Call before any thread starts. Every path ends the process with
// ExitProcess, since bridge workers may still use the core.
[[noreturn]] void Main(const Platform& platform);

// Flushes the standard streams and ends the process with code 0, without
// running destructors.
[[noreturn]] void ExitProcess();

}  // namespace tracker
