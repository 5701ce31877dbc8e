// A small program around the window host for the window tests: it serves a
// page on loopback that reports what it found in its local storage, runs the
// real window on it and writes what happens as event lines on stdout:
//
//   event <name> <milliseconds since start> [detail]
//
// Flags: --start PATH (the page the window opens, "/" by default),
// --active-flight (exit asks first), --close-to-tray, --port N (the
// page's origin, and so its local storage, is the same only on the same
// port), --stopped (the stop signal is closed before the window starts). POST /done closes the stop signal. GET /links serves a page that
// tries to leave for another origin and offers a link into a new window.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "base/http_server.h"
#include "base/threads.h"
#include "webviewhost/host.h"

namespace {

const auto kStart = std::chrono::steady_clock::now();
std::mutex outMu;  // keeps event lines whole

void event(std::string_view name, std::string_view detail = {}) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kStart).count();
  std::lock_guard lock(outMu);
  std::printf("event %.*s %lld%s%.*s\n", static_cast<int>(name.size()), name.data(), static_cast<long long>(ms),
              detail.empty() ? "" : " ", static_cast<int>(detail.size()), detail.data());
  std::fflush(stdout);
}

// Reports the stored value it found, then stores its own one.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>window test page</title>
<style>body { background: rgb(7, 16, 29); color: #e8eef6; font: 24px sans-serif; margin: 40px; }</style></head>
<body><h1 id="status">Waiting for the bridge</h1>
<script>
const found = localStorage.getItem('window-test') || 'none';
localStorage.setItem('window-test', 'kept-across-restarts');
fetch('/report?found=' + encodeURIComponent(found), {method: 'POST'})
  .then(() => { document.getElementById('status').textContent = 'Reached the bridge; stored value: ' + found; });
</script></body></html>
)";

base::HttpResponse noContent() {
  base::HttpResponse r;
  r.status = 204;
  return r;
}

// Tries to navigate to another origin (the same server under another name),
// reports whether it is still here, and covers the window with a link that
// asks for a new window.
constexpr std::string_view kLinksPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>links</title>
<style>html, body { margin: 0; height: 100%; background: rgb(7, 16, 29); }
a { display: block; width: 100%; height: 100%; color: #e8eef6; font: 24px sans-serif; }</style></head>
<body><a id="out" target="_blank">outside page</a>
<script>
const port = location.port;
document.getElementById('out').href = 'http://localhost:' + port + '/outside';
location.href = 'http://localhost:' + port + '/navigated';
setTimeout(() => fetch('/report?found=still-here', {method: 'POST'}), 1000);
</script></body></html>
)";

}  // namespace

int main(int argc, char** argv) {
  bool activeFlight = false, closeToTray = false, stopped = false;
  std::string startPath = "/";
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--active-flight") activeFlight = true;
    if (arg == "--close-to-tray") closeToTray = true;
    if (arg == "--stopped") stopped = true;
    if (arg == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    if (arg == "--start" && i + 1 < argc) startPath = argv[++i];
  }

  base::StopSignal done;
  base::HttpServerOptions serverOptions;
  serverOptions.port = port;
  base::HttpServer server(serverOptions);
  server.Handle("GET", "/", [](const base::HttpRequest&) {
    base::HttpResponse r;
    r.contentType = "text/html; charset=utf-8";
    r.body = std::string(kPage);
    return r;
  });
  server.Handle("GET", "/links", [](const base::HttpRequest&) {
    base::HttpResponse r;
    r.contentType = "text/html; charset=utf-8";
    r.body = std::string(kLinksPage);
    return r;
  });
  server.HandlePrefix("/", [](const base::HttpRequest& req) {
    event("served", req.path);
    return base::HttpResponse::PlainError(404, "not here");
  });
  server.Handle("POST", "/report", [](const base::HttpRequest& req) {
    event("page-reached", req.QueryValue("found").value_or(""));
    return noContent();
  });
  server.Handle("POST", "/done", [&done](const base::HttpRequest&) {
    event("done-closed");
    done.Close();
    return noContent();
  });
  if (auto st = server.Start(); !st) {
    event("server-failed", st.error().Text());
    return 1;
  }
  event("listening", std::to_string(server.Port()));
  if (stopped) done.Close();

  webviewhost::Options opts{
      .Title = "",
      .URL = "http://" + server.Address() + startPath,
      .MinWidth = 780,
      .MinHeight = 560,
      .Done = &done,
      .CloseToTray = [closeToTray] { return closeToTray; },
      .ActiveFlight = [activeFlight] { return activeFlight; },
      .OpenExternal =
          [](const std::string& address) {
            event("open-external", address);
            return base::Ok();
          },
  };
  base::Status result = webviewhost::Run(std::move(opts));
  event("run-returned", result ? "ok" : result.error().Text());
  server.Stop(std::chrono::milliseconds(200));
  return 0;
}
