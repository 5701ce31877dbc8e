// HTTP client: the program's one wrapper over libcurl.
//
// Every call takes a Context. The call ends at the earlier of the Context's
// deadline and the client's own limit per call (connection, request,
// redirects and the whole body); a call that runs out of time fails with an
// error that Is(kDeadlineExceeded), one whose Context is cancelled fails
// promptly with an error that Is(kCanceled).
//
// libcurl never follows redirects here: the client follows them itself, hop
// by hop, under the caller's RedirectPolicy, and never carries credentials
// (Authorization, Cookie, Proxy-Authorization) to another origin (SameOrigin
// of base/text.h). A redirect refused for any reason (an address that is not
// http or https, too many hops, the policy, the check) fails the call with an
// error that Is(kRedirectRefused), which no retry will mend.
//
// Response bodies are capped: a body longer than the cap fails with an error
// whose BodyTooLargeError detail is found with As<>(); at most the cap is held
// in memory. Only http and https addresses are accepted. Error texts name the
// method and the address (without any password in it), never a header value.
//
// Thread safety: an HttpClient may be used from any number of threads at once;
// it keeps idle connections for reuse by later calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"

namespace base {

// Wrapped by every error of a request that was refused before anything was
// sent (bad method, address or header), so callers can tell it from a
// transport failure with Is().
extern const Error kHttpRequestInvalid;  // "invalid HTTP request"

// Wrapped by every error of a redirect the client refused to follow; a
// RedirectCheck's own refusals should wrap it too.
extern const Error kRedirectRefused;  // "redirect refused"

struct HttpClientRequest {
  std::string method = "GET";  // empty means GET
  std::string url{};           // absolute http or https address
  HttpHeaders headers{};       // sent in this order
  std::string body{};          // sent when not empty, and always for POST, PUT and PATCH
};

struct HttpClientResponse {
  int status = 0;
  HttpHeaders headers{};  // as received, repeated fields kept
  std::string body{};     // empty when the call streamed it to a body writer
  std::string url{};      // the address that gave this answer, after redirects
  bool truncated = false;  // the body was cut at the cap (HttpCallOptions::truncateAtCap)
};

// The detail of a body that exceeded the cap of the call.
class BodyTooLargeError : public ErrorDetail {
 public:
  explicit BodyTooLargeError(size_t limit) : limit_(limit) {}
  size_t Limit() const { return limit_; }
  std::string Text() const override;

 private:
  size_t limit_;
};

// The detail of a call that failed after the answer's status line and
// headers had arrived, while its body was being read (the connection broke
// off, the time ran out or the Context ended mid-body). Its text is the
// call's whole error text; the cause (a time-out, say) stays chained.
class ResponseBodyError : public ErrorDetail {
 public:
  ResponseBodyError(int status, std::string text) : status_(status), text_(std::move(text)) {}
  int Status() const { return status_; }
  std::string Text() const override { return text_; }

 private:
  int status_;
  std::string text_;
};

enum class RedirectDecision {
  kFollow,          // send the next request
  kReturnResponse,  // end the call with the redirect answer itself
};

// One redirect the client is about to follow.
struct RedirectHop {
  std::string_view from{};  // the address that answered with the redirect
  std::string_view to{};    // the absolute address the answer points to
  int status = 0;         // 301, 302, 303, 307 or 308
  int number = 0;         // 1 for the first redirect of the call
};

// Asked before every hop. headers are the request headers the next request
// will carry, already without credentials when the origin changes; the check
// may remove, change or restore them. An error ends the call with that error.
using RedirectCheck = std::function<Result<RedirectDecision>(const RedirectHop& hop, HttpHeaders& headers)>;

struct RedirectPolicy {
  enum class Mode {
    kNone,        // never follow: the 3xx answer is the result
    kSameOrigin,  // follow only to the same scheme, host and port; else fail
    kCheck,       // ask check for every hop
  };
  Mode mode = Mode::kSameOrigin;
  int maxRedirects = 10;  // one more fails the call
  RedirectCheck check{};  // used by kCheck

  static RedirectPolicy None();
  static RedirectPolicy SameOrigin(int maxRedirects = 10);
  static RedirectPolicy Check(RedirectCheck check, int maxRedirects = 10);
};

struct HttpClientOptions {
  // Limit of one call, everything included; zero means no limit of its own.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // Limit for setting up one connection (name look-up, TCP, TLS); zero means
  // libcurl's own default.
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(10);
  // Sent as User-Agent unless the request sets one; empty sends none.
  std::string userAgent{};
  size_t maxResponseBodyBytes = size_t{16} << 20;
  RedirectPolicy redirects{};
  // How many idle transfer handles (each with its open connections) to keep.
  size_t maxIdleHandles = 8;
  // Name look-ups answered without the resolver, as libcurl's
  // "host:port:address" entries, so that tests can give loopback peers
  // several host names.
  std::vector<std::string> resolveForTesting{};
};

// Per-call changes to the client's options.
struct HttpCallOptions {
  std::optional<std::chrono::nanoseconds> timeout{};
  std::optional<size_t> maxResponseBodyBytes{};
  std::optional<RedirectPolicy> redirects{};
  // A body longer than the cap is cut at the cap, the answer returned with
  // truncated set and the rest never read, instead of failing the call (for
  // callers that only look at the first bytes of an error answer).
  bool truncateAtCap = false;
  // When set, the body of an answer outside 2xx is cut at this many bytes
  // (truncated set, the rest never read), whatever the cap above: callers
  // that only quote the start of an error answer need not hold all of it.
  std::optional<size_t> maxErrorBodyBytes{};
  // When set, the body of a 2xx answer is handed here piece by piece instead
  // of being kept in the response (other answers are kept as usual); the cap
  // still applies. An error from it ends the call with that error.
  std::function<Status(std::string_view chunk)> bodyWriter{};
};

class HttpClient {
 public:
  using Request = HttpClientRequest;
  using Response = HttpClientResponse;
  using Options = HttpClientOptions;
  using CallOptions = HttpCallOptions;

  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns the final answer, whatever its status.
  // Fails without sending anything for an address that is not http or https,
  // a header name that is not a token or a header value holding CR, LF or
  // NUL, or a Context that has already ended. Transport failures read
  // "<METHOD> <address>: <cause>".
  Result<HttpClientResponse> Do(const Context& ctx, const HttpClientRequest& request,
                                const HttpCallOptions& options = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
