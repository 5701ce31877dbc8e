#include "startup.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/stop_signals.h"
#include "base/text.h"
#include "brand/brand.h"
#include "installhealth/check.h"
#include "localui/bridge.h"
#include "localui/core_app.h"

namespace tracker {
namespace {

// A kept-port file is a few bytes; anything larger is not ours.
constexpr size_t kMaxPortFileBytes = 4096;

struct PortFile {
  int64_t Port = 0;
};

TAVIK_JSON_FIELDS(PortFile) { v("port", r.Port); }
TAVIK_JSON_RECORD(PortFile)

// The fatal path: the message into the error file beside the executable
// (when its folder is known) and into a message box.
void fatalStartup(const Platform& platform, const std::optional<std::filesystem::path>& folder,
                  std::string_view sentence, const std::optional<base::Error>& err) {
  const std::string message = FatalMessage(sentence, err);
  if (folder) WriteStartupError(*folder, message);
  if (platform.messageBox) platform.messageBox(sentence, message);
}

// The orderly stop after the window: the core first, then the server with
// its grace on a helper thread. A request still running in the core after
// the grace is abandoned: the process ends without waiting for it.
void cleanup(desktop::App& app, base::HttpServer& server, std::chrono::nanoseconds grace) {
  app.Shutdown();
  struct Stopped {
    std::mutex mu;  // guards done
    std::condition_variable cv;
    bool done = false;
  };
  auto stopped = std::make_shared<Stopped>();
  std::thread([&server, stopped, grace] {
    server.Stop(grace);
    std::lock_guard lock(stopped->mu);
    stopped->done = true;
    stopped->cv.notify_all();
  }).detach();  // the process ends right after; a stuck stop must not hold it
  std::unique_lock lock(stopped->mu);
  stopped->cv.wait_for(lock, grace + std::chrono::milliseconds(250), [&] { return stopped->done; });
}

}  // namespace

base::Result<std::string> RandomToken() {
  TAVIK_ASSIGN_OR_RETURN(std::string bytes, base::RandomBytes(32));
  return base::HexLower(bytes);
}

ServiceAddress detail::serviceAddress(const brand::EnvironmentLookup& env) {
  ServiceAddress out;
  out.url = std::string(base::TrimSpace(env("TAVIKTRACKER_API_URL").value_or("")));
  if (out.url.empty()) out.url = std::string(kBuiltInAPIURL);
  out.allowHTTP = env("TAVIKTRACKER_ALLOW_HTTP") == std::optional<std::string>("1");
  return out;
}

std::string IncompleteInstallationText(const std::vector<std::string>& missing,
                                       const std::filesystem::path& reportPath) {
  return fmt::format(
      "{}\n\nSecurity software may have blocked or quarantined part of Norvane ACARS. Check antivirus quarantine and "
      "reinstall from the official Norvane Virtual installer. Diagnostic report: {}",
      fmt::join(missing, ", "), reportPath.string());
}

std::string FatalMessage(std::string_view sentence, const std::optional<base::Error>& err) {
  if (!err) return std::string(sentence);
  return fmt::format("{}:\r\n\r\n{}", sentence, brand::DisplayText(err->Text()));
}

void WriteStartupError(const std::filesystem::path& folder, std::string_view message) {
  [[maybe_unused]] auto written = base::WritePrivateFile(folder / kStartupErrorFile, std::string(message) + "\r\n");
}

base::Status OpenExternalURL(std::string_view address, const Spawner& spawn, const std::function<void(int pid)>& reap) {
  auto refuse = [] { return base::Fail("refusing to open unsupported URL"); };
  // A control character could end the argument for a handler that splits
  // its command line at line ends.
  for (unsigned char c : address) {
    if (c < 0x20 || c == 0x7f) return refuse();
  }
  auto url = base::ParseURL(address);
  if (!url || (url->Scheme != "https" && url->Scheme != "http")) return refuse();
  TAVIK_ASSIGN_OR_RETURN(int pid, spawn("xdg-open", {"xdg-open", std::string(address)}));
  if (reap) reap(pid);
  return base::Ok();
}

bool ActiveFlight(const desktop::ViewState& state) {
  return state.Phase != flight::Phase::kIdle && state.Phase != flight::Phase::kCanceled;
}

std::string FlightStatus(const desktop::ViewState& state) {
  if (state.Phase == flight::Phase::kIdle) return "No active flight";
  return state.Selected.Callsign + " - " + std::string(base::EnumText(state.Phase));
}

std::optional<int> KeptPort(const std::filesystem::path& file) {
  if (file.empty()) return std::nullopt;
  auto kept = base::json::Decode<PortFile>(base::ReadFileCapped(file, kMaxPortFileBytes));
  if (!kept || kept->Port < 1 || kept->Port > 65535) return std::nullopt;
  return static_cast<int>(kept->Port);
}

base::Status KeepPort(const std::filesystem::path& file, int port) {
  return base::WriteFileAtomic(file, base::json::Encode(PortFile{port}));
}

base::HttpServerOptions BridgeServerOptions() {
  base::HttpServerOptions o;
  o.bindAddress = "127.0.0.1";
  o.headerReadTimeout = std::chrono::seconds(5);
  o.idleTimeout = std::chrono::seconds(30);
  o.readTimeout = std::chrono::milliseconds(0);
  // The page's bodies are small and local; one trickled in is dropped.
  o.bodyReadTimeout = std::chrono::seconds(10);
  o.writeTimeout = std::chrono::milliseconds(0);
  // The page polls, loads its modules and calls operations at once; a slow
  // call in the core holds its worker (idle connections hold none).
  o.workers = 32;
  // The page's heads are a few KiB (its cookie, origin and type); the
  // bridge checks Host itself, as its own rule.
  o.maxHeaderBytes = size_t{64} << 10;
  o.maxPendingHeadBytes = size_t{8} << 20;
  // The bridge answers an oversized call in its own words.
  o.maxRequestBodyBytes = localui::kMaxCallBodyBytes;
  o.oversizedBody = base::HttpServerOptions::OversizedBody::kTruncate;
  return o;
}

base::Result<std::unique_ptr<base::HttpServer>> BindBridgeServer(base::HttpServerOptions options,
                                                                 const std::filesystem::path& file) {
  const std::optional<int> kept = KeptPort(file);
  if (kept) {
    options.port = *kept;
    auto server = std::make_unique<base::HttpServer>(options);
    if (server->Bind()) return server;
  }
  // Busy, or never kept: a port of the system's choice, kept from now on so
  // the page keeps its origin (and with it its local storage).
  options.port = 0;
  auto server = std::make_unique<base::HttpServer>(options);
  TAVIK_RETURN_IF_ERROR(server->Bind());
  if (!file.empty() && server->Port() != kept) [[maybe_unused]] auto saved = KeepPort(file, server->Port());
  return server;
}

void Main(const Platform& platform) {
  base::BlockStopSignals();
  std::optional<std::filesystem::path> folder;
  auto fatal = [&](std::string_view sentence, std::optional<base::Error> err) {
    fatalStartup(platform, folder, sentence, err);
    ExitProcess();
  };

  // 0. One core per user and data folder, before any file of it is touched:
  // a second start would record into the first one's session and overwrite
  // its queues. A folder that cannot hold the lock (read-only) does not stop
  // the start; only a lock held by another process does.
  auto instance = LockInstance(brand::DataPath(brand::UserDataBase(platform.environment), kInstanceLockFile));
  if (!instance && base::Is(instance.error(), base::kUnavailable)) {
    if (platform.messageBox) platform.messageBox("TAVIKTracker", kAlreadyRunning);
    ExitProcess();
  }

  // 1. Where the program is installed.
  auto executable = platform.executablePath();
  if (!executable) fatal(kFatalInstallFolder, executable.error());
  folder = executable->parent_path();

  // 2-3. The installation, reported at every start.
  const installhealth::Report report = installhealth::Check(*folder, brand::kBuildVersion);
  auto written = installhealth::WriteReport(report, platform.environment);
  const std::filesystem::path reportPath = written ? *written : std::filesystem::path();
  if (!report.Healthy) {
    fatal(kFatalIncomplete, base::Error::New(IncompleteInstallationText(installhealth::Missing(report), reportPath)));
  }

  // 4-5. The web service client and the core.
  const ServiceAddress address = detail::serviceAddress(platform.environment);
  auto client = api::NewClient(address.url, address.allowHTTP);
  if (!client) fatal(kFatalClient, client.error());
  std::shared_ptr<desktop::App> app =
      platform.newApp(desktop::MakeAPIService(std::shared_ptr<api::Client>(std::move(*client))), address.url);
  app->SetInstallationHealth(reportPath, report);

  // 6. The front-end files.
  auto assets = localui::ResolveAssets(platform.builtInFiles, "frontend/dist",
                                       [&]() -> base::Result<std::filesystem::path> { return *folder; });
  if (!assets) fatal(kFatalFrontEnd, assets.error());

  // 7. The listener, on the port the page knows.
  Shutdown shutdown;
  base::HttpServerOptions serverOptions = BridgeServerOptions();
  serverOptions.onServingFailed = [&shutdown] { shutdown.SignalShutdown(); };
  auto server =
      BindBridgeServer(serverOptions, brand::DataPath(brand::UserDataBase(platform.environment), kUIBridgeFile));
  if (!server) fatal(kFatalListener, server.error());

  // 8. The session token.
  auto token = RandomToken();
  if (!token) {
    (*server)->Stop();
    fatal(kFatalToken, token.error());
  }

  // 9. The stop request, from the core, the page, the signals and the window.
  app->SetShutdownRequest([&shutdown] { shutdown.SignalShutdown(); });
  std::jthread signals = base::WatchStopSignals([&shutdown] { shutdown.SignalShutdown(); });

  // 10. One update check shortly after the start.
  std::jthread updateCheck([&] {
    if (!shutdown.Done().WaitFor(platform.updateCheckDelay)) (void)app->CheckForUpdates();
  });

  // 11. The bridge.
  base::HttpServer& bridgeServer = **server;
  localui::HandlerOptions handlerOptions;
  handlerOptions.openURL = [&platform](const std::string& url) { return platform.openURL(url); };
  handlerOptions.shutdown = [&shutdown] { shutdown.SignalShutdown(); };
  handlerOptions.port = [&bridgeServer] { return bridgeServer.Port(); };
  auto handler = localui::NewHandler(localui::MakeCoreApp(app), assets->files, *token, std::move(handlerOptions));
  if (!handler) fatal(kFatalFrontEnd, handler.error());
  bridgeServer.SetFallback(handler->serve);
  bridgeServer.SetAdmission(handler->admit);
  if (!bridgeServer.Start()) shutdown.SignalShutdown();

  // 12. The window, until it is gone.
  webviewhost::Options options;
  options.Title = std::string(webviewhost::kDefaultTitle);
  options.URL = fmt::format("http://{}/?k={}", bridgeServer.Address(), base::QueryEscape(*token));
  options.Width = 1500;
  options.Height = 900;
  options.MinWidth = 780;
  options.MinHeight = 560;
  options.Done = &shutdown.Done();
  options.CloseToTray = [&app] { return app->GetState().CloseToTrayEnabled; };
  options.ActiveFlight = [&app] { return ActiveFlight(app->GetState()); };
  options.FlightStatus = [&app] { return FlightStatus(app->GetState()); };
  options.CheckUpdates = [&app] { (void)app->CheckForUpdates(); };
  options.OpenExternal = [&platform](const std::string& url) { return platform.openURL(url); };
  const base::Status window = platform.runWindow(options);

  // 13-14. Stop everything; a window that could not start is reported last.
  shutdown.SignalShutdown();
  cleanup(*app, bridgeServer, platform.serverStopGrace);
  if (!window) fatal(kFatalWindow, window.error());
  ExitProcess();
}

}  // namespace tracker
