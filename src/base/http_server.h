// HTTP server: the program's one HTTP/1.1 server.
//
// One event thread owns every connection: it accepts, reads and parses
// requests, keeps the deadlines and writes the answers. Handlers run on a
// small pool of worker threads, only once a request has arrived whole, so an
// idle, slow or dripping connection costs a little memory and no thread; a
// long poll that answers with HttpResponse::Later holds none while it waits.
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
// Every request is read one way or refused with 400 and a close: framing a
// proxy could read otherwise (see http_wire.h) is never guessed at. Its work
// is linear in the bytes received, and what a peer can make it hold before
// any check is bounded: a head limit per server and one budget for all the
// heads still arriving.
//
// Each request carries a Context that ends when the client closes its
// connection, or when Stop's grace has run out; long-running handlers should
// wait on it.
//
// Thread safety: routes and the admission check are set before Start();
// Start, Stop and the accessors may then be called from any thread. Handlers
// run on the worker threads, several at once; the admission check runs on the
// event thread.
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
  // Fields go out in their order. Content-Length, Transfer-Encoding,
  // Connection and Keep-Alive are the server's own ("Connection: close" is
  // honoured).
  HttpHeaders headers;
  std::string body;
  std::string contentType;  // sent as Content-Type unless headers name one

  // What Later sets; the other fields are then unused.
  struct Deferred {
    Context wake;
    std::chrono::nanoseconds within{0};
    std::function<HttpResponse()> then;
  };
  std::shared_ptr<const Deferred> deferred;

  // The plain error form: the text and a line feed, as
  // "text/plain; charset=utf-8" with X-Content-Type-Options "nosniff".
  static HttpResponse PlainError(int status, std::string_view text);

  // A long poll's answer, made later without holding a worker while it
  // waits: once wake ends or within has passed, then() runs on a worker and
  // its answer is sent (it may itself be a Later). When the client goes away
  // first, nothing is sent and then() never runs; when the server stops, the
  // wait counts as a running request.
  static HttpResponse Later(Context wake, std::chrono::nanoseconds within, std::function<HttpResponse()> then);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// The check a server's owner makes from a request's head (method, target,
// headers, peer; the body is empty and not read yet): nullopt lets the
// request go on, an answer refuses it at once, without reading a declared
// body, and the connection closes after it. Runs on the event thread, so it
// must be quick and must not block.
using HttpAdmission = std::function<std::optional<HttpResponse>(const HttpRequest& head)>;

struct HttpServerOptions {
  std::string bindAddress = "127.0.0.1";
  int port = 0;  // zero lets the system choose; Port() reports it
  // Time allowed to read one whole request, headers and body, from its
  // first byte; zero means no limit.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(30);
  // Time allowed to read a request's line and headers (for the first
  // request of a connection counted from its acceptance); zero means none.
  std::chrono::milliseconds headerReadTimeout = std::chrono::seconds(10);
  // Time allowed to read a request's body, counted from the end of its
  // headers; zero means none.
  std::chrono::milliseconds bodyReadTimeout = std::chrono::seconds(30);
  // Time allowed to write one answer (a long poll's wait does not count);
  // zero means no limit.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request; zero
  // means no limit.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  // Threads that run handlers. A connection holds none while it waits for
  // or sends a request, nor while a Later answer waits.
  size_t workers = 16;
  // Open connections at most (and never more than half the process's
  // open-file limit, so the rest of the program keeps descriptors). A new
  // one beyond it closes the connection that has waited longest for its
  // next request (else the one that has been reading its request longest);
  // when every connection is busy with a handler or an answer, the new one
  // is closed. Running out of file descriptors is met the same way.
  size_t maxConnections = 4096;
  // Open connections from one peer address at most. Zero means no limit (on
  // loopback every client is the same peer). A new one beyond it closes that
  // peer's connection that has waited longest for its next request (else
  // its one that has been reading its request longest); when all of the
  // peer's connections are busy, the newcomer's first request is answered
  // with peerLimitAnswer and the connection closed, or without that answer
  // the newcomer is closed at once.
  size_t maxConnectionsPerPeer = 0;
  // Runs on the event thread with the request's head, like an admission.
  std::function<HttpResponse(const HttpRequest& head)> peerLimitAnswer;
  size_t maxRequestBodyBytes = size_t{8} << 20;
  // What a longer body gets: a 413 answer without calling a handler, or the
  // handler with the first maxRequestBodyBytes and bodyTruncated set (for
  // protocols that answer an oversized body in their own words). Either way
  // the connection is closed after the answer.
  enum class OversizedBody { kAnswer413, kTruncate };
  OversizedBody oversizedBody = OversizedBody::kAnswer413;
  // A request's line and headers together at most; a longer head is
  // answered 400. Fit it to the server's own requests: it is what a stranger
  // may make the server hold before any check.
  size_t maxHeaderBytes = size_t{1} << 20;
  // The bytes the heads still arriving on all connections may hold
  // together (their buffers grow in steps, so somewhat more); at least
  // maxHeaderBytes. Beyond it the connection holding the most (the
  // longest-reading among equals) is closed without an answer, as at the
  // connection cap: a request that arrives whole in one go never counts, so
  // only a slow or unfinished head can be the one.
  size_t maxPendingHeadBytes = size_t{64} << 20;
  // An HTTP/1.1 request without a Host field is answered 400, as HTTP
  // requires (a server that checks Host itself may leave this off).
  bool requireHost = false;
  // Called once, on the event thread, when accepting ends for another
  // reason than Stop (the listening socket failed); connections already
  // open are still served. May be empty.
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
  // Checks every request's head before its body is read (see HttpAdmission).
  void SetAdmission(HttpAdmission admission);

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

  // Stops accepting, closes idle connections, lets running requests (and
  // requests whose reading has begun) finish for up to grace, then cuts the
  // remaining connections (nothing more is sent on them), ends the request
  // Contexts and returns once every handler has returned (a handler that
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
