// The loopback bridge: the one way from the web page into the application
// core.
//
// The handler exchanges the start token for a session cookie, refuses every
// caller without that cookie, dispatches operation calls (POST
// "/__nvacars/<name>") to the App, answers OpenExternal and Shutdown itself,
// relays map tiles (GET "/__nvacars/map/tiles/<layer>/<z>/<x>/<y>") and
// otherwise serves the selected front-end files.
//
// Beyond the cookie, every request must name the listener as its Host
// ("127.0.0.1:<port>", so a rebound DNS name cannot reach it), and every POST
// must come from the listener's origin with a JSON body (plain text only for
// the page's unload beacon, Shutdown).
//
// Thread safety: the handler keeps no state between requests and may run on
// many threads at once; the App serialises what it needs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http_server.h"
#include "localui/app.h"
#include "localui/file_set.h"

namespace localui {

// Largest operation call body (2 MiB).
inline constexpr size_t kMaxCallBodyBytes = 2097152;

inline constexpr std::string_view kSessionCookie = "nvacars_session";

struct HandlerOptions {
  // Opens an outside address in the pilot's browser; may be empty.
  std::function<base::Status(const std::string& address)> openURL{};
  // The program's stop request; may be empty. Runs once, on a thread of its
  // own, so that the answer is written before the program stops.
  std::function<void()> shutdown{};
  // The listener's port, asked at each request (the server binds after the
  // handler is made).
  std::function<int()> port{};
};

// The bridge as its HTTP server takes it: serve answers every request; admit
// makes the checks that need no body (listener name, session cookie, a POST's
// origin and type) for the server to make before it reads a body. Both may
// run on many threads at once.
struct Handler {
  base::HttpHandler serve;
  base::HttpAdmission admit;

  base::HttpResponse operator()(const base::HttpRequest& request) const { return serve(request); }
};

// The bridge over app and files. token is the session token (64 lower-case
// hexadecimal characters); it is never logged. Fails when the index page of
// files cannot be read (its inline scripts' hashes go into the page's
// content security policy).
base::Result<Handler> NewHandler(std::shared_ptr<App> app, std::shared_ptr<const FileSet> files, std::string token,
                                 HandlerOptions options);

// The content security policy for an index page: its inline scripts by hash.
std::string ContentSecurityPolicy(std::string_view indexPage);

// Every operation name the handler answers, its own two included; the page's
// bridge script keeps the same list.
std::vector<std::string> OperationNamesForTesting();

}  // namespace localui
