// The UI bridge as the tracker serves it, for the benchmarks: the real
// server options, the bridge's handler and admission over a core, on a
// loopback port of the system's choice.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/http_server.h"
#include "desktop/app.h"
#include "localui/bridge.h"
#include "localui/core_app.h"
#include "startup.h"

namespace bench {

// Started; fails when the bridge or its server cannot be made.
inline base::Result<std::unique_ptr<base::HttpServer>> StartUIBridge(std::shared_ptr<desktop::App> core,
                                                                     const std::string& token) {
  auto server = std::make_unique<base::HttpServer>(tracker::BridgeServerOptions());
  base::HttpServer* raw = server.get();
  auto files = localui::MakeMemoryFileSet({{"index.html", "<script src=app.js></script>"}});
  auto handler = localui::NewHandler(localui::MakeCoreApp(std::move(core)), files, token,
                                     {.openURL = nullptr, .shutdown = nullptr, .port = [raw] { return raw->Port(); }});
  if (!handler) return base::Fail(handler.error());
  server->SetFallback(handler->serve);
  server->SetAdmission(handler->admit);
  TAVIK_RETURN_IF_ERROR(server->Start());
  return server;
}

}  // namespace bench
