// HTTP server: the program's one wrapper over cpp-httplib.
//
// Handlers see our own request and response types. Requests are routed by
// method and exact path, then by the longest path prefix, else to the
// fallback (404 by default). A path that has exact routes for other methods
// only is answered 405.
//
// The server reads request bodies itself, up to the configured limit (413
// beyond it), and hands them on as sent: no decompression, no form or
// multipart parsing, no range slicing of answers.
//
// Each request carries a Context that ends when the client closes its
// connection, or when Stop's grace has run out; long-running handlers (long
// polls) should wait on it.
//
// Thread safety: routes are added before Start(); Start, Stop and the
// accessors may then be called from any thread. Handlers run on the worker
// threads, several at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"

namespace base {

struct HttpQueryParameter {
  std::string key;
  std::string value;
  bool operator==(const HttpQueryParameter&) const = default;
};

struct HttpRequest {
  std::string method;
  std::string path;      // percent-decoded, without the query
  std::string target;    // the request target as sent: path and query, still encoded
  std::string rawQuery;  // as sent, without "?"
  // Decoded key-value pairs in the order sent ("+" is a blank); a pair with
  // a bad escape is left out, as are empty pieces between "&".
  std::vector<HttpQueryParameter> query;
  HttpHeaders headers;
  std::string body;
  // The body was longer than the limit and holds only its first
  // maxRequestBodyBytes (with OversizedBody::kTruncate).
  bool bodyTruncated = false;
  std::string remoteAddress;  // "127.0.0.1", "::1"
  int remotePort = 0;
  Context context = Context::Background();

  // The first value of the query key.
  std::optional<std::string_view> QueryValue(std::string_view key) const;
};

struct HttpResponse {
  int status = 200;
  // Fields of one name go out in their order; cpp-httplib may reorder fields
  // of different names. Content-Length, Transfer-Encoding, Connection and
  // Keep-Alive are the server's own ("Connection: close" is honoured).
  HttpHeaders headers;
  std::string body;
  std::string contentType;  // sent as Content-Type unless headers name one

  // The plain error form: the text and a line feed, as
  // "text/plain; charset=utf-8" with X-Content-Type-Options "nosniff".
  static HttpResponse PlainError(int status, std::string_view text);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpServerOptions {
  std::string bindAddress = "127.0.0.1";
  int port = 0;  // zero lets the system choose; Port() reports it
  // Time allowed to read one whole request, headers and body, from its
  // first byte; zero means no limit.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(30);
  // Time allowed to read a request's line and headers (for the first
  // request of a connection counted from its acceptance); zero means none.
  std::chrono::milliseconds headerReadTimeout = std::chrono::seconds(10);
  // Time allowed to write one answer (a long poll's wait does not count);
  // zero means no limit.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request; zero
  // means no limit.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  // Threads that serve connections. A connection holds its thread while it
  // waits for its next request and while a long poll runs.
  size_t workers = 16;
  size_t maxRequestBodyBytes = size_t{8} << 20;
  // What a longer body gets: a 413 answer without calling a handler, or the
  // handler with the first maxRequestBodyBytes and bodyTruncated set (for
  // protocols that answer an oversized body in their own words). Either way
  // the connection is closed after the answer.
  enum class OversizedBody { kAnswer413, kTruncate };
  OversizedBody oversizedBody = OversizedBody::kAnswer413;
  // Called once, on the listener's thread, when serving ends for another
  // reason than Stop (the listening socket failed); may be empty.
  std::function<void()> onServingFailed;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  // Stops without grace when still running.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes requests of exactly this method ("" for any method) and path.
  void Handle(std::string method, std::string path, HttpHandler handler);
  // Routes every request whose path begins with prefix (any method) that no
  // exact route takes; the longest matching prefix wins.
  void HandlePrefix(std::string prefix, HttpHandler handler);
  // Answers what no route takes; by default 404 "404 page not found".
  void SetFallback(HttpHandler handler);

  // Binds the listener without serving yet: connections wait in the
  // system's queue until Start. Only SO_REUSEADDR is set on the socket, so a
  // port that another socket holds is refused, never shared. Fails when the
  // address cannot be bound (for example when it is in use) or when the
  // server was bound before.
  Status Bind();
  // Binds (unless Bind did) and serves on a background thread. Fails as
  // Bind, or when the server was started before.
  Status Start();
  // The bound port (after Start), else 0.
  int Port() const;
  // "address:port" of the listener, IPv6 addresses in brackets.
  std::string Address() const;

  // Stops accepting, closes idle connections, lets running requests finish
  // for up to grace, then cuts the remaining connections (nothing more is
  // sent on them), ends the request Contexts and returns once every handler
  // has returned (a handler that
  // ignores its Context keeps Stop waiting). Safe to call more than once.
  // Called from one of this server's own handlers it only begins the stop
  // (a handler cannot wait for itself); a later Stop or the destructor
  // finishes it.
  void Stop(std::chrono::nanoseconds grace = std::chrono::seconds(3));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
