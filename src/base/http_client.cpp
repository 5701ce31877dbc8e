#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace base {

const Error kHttpRequestInvalid = Error::Sentinel("invalid HTTP request");
const Error kRedirectRefused = Error::Sentinel("redirect refused");

std::string BodyTooLargeError::Text() const {
  return fmt::format("response body exceeds the limit of {} bytes", limit_);
}

RedirectPolicy RedirectPolicy::None() { return RedirectPolicy{Mode::kNone, 0, nullptr}; }

RedirectPolicy RedirectPolicy::SameOrigin(int maxRedirects) {
  return RedirectPolicy{Mode::kSameOrigin, maxRedirects, nullptr};
}

RedirectPolicy RedirectPolicy::Check(RedirectCheck check, int maxRedirects) {
  return RedirectPolicy{Mode::kCheck, maxRedirects, std::move(check)};
}

namespace {

using SteadyClock = std::chrono::steady_clock;

void initCurlOnce() {
  // curl_global_init is not thread-safe itself; the first client of the
  // process does it, once. It is never undone: other static objects may still
  // hold handles while the process exits.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlURL {
  CURLU* handle = curl_url();
  CurlURL() = default;
  CurlURL(const CurlURL&) = delete;
  CurlURL& operator=(const CurlURL&) = delete;
  ~CurlURL() { curl_url_cleanup(handle); }

  std::string get(CURLUPart part, unsigned int flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(handle, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
    std::string text(out);
    curl_free(out);
    return text;
  }
};

// An absolute http or https address.
struct Address {
  std::string url;   // as the caller wrote it, or as libcurl writes out a redirect target
  std::string host;  // lower case; IPv6 literals in brackets
};

bool hasControlOrSpace(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
}

// Parses text as an absolute address, or, when base is given, as a reference
// relative to base (a redirect's Location).
std::optional<Address> parseAddress(std::string_view text, const std::string* base) {
  if (text.empty() || hasControlOrSpace(text)) return std::nullopt;
  CurlURL u;
  if (u.handle == nullptr) return std::nullopt;
  if (base != nullptr && curl_url_set(u.handle, CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string owned(text);
  if (curl_url_set(u.handle, CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Address a;
  std::string scheme = ToLowerASCII(u.get(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  a.host = ToLowerASCII(u.get(CURLUPART_HOST));
  if (a.host.empty()) return std::nullopt;
  // The original text is what the caller asked for; a resolved redirect
  // target only exists in libcurl's writing.
  a.url = base == nullptr ? owned : u.get(CURLUPART_URL);
  if (a.url.empty()) return std::nullopt;
  return a;
}

// Names that never leave the machine (".localhost" ones included, which
// libcurl answers itself), so no proxy is asked for them.
bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || EndsWith(host, ".localhost") || host == "[::1]" || StartsWith(host, "127.");
}

// The address for error texts: a password in it is masked. An address that
// does not parse loses everything between "://" and "@" instead.
std::string addressForText(std::string_view text) {
  std::string owned(text);
  CurlURL u;
  if (u.handle != nullptr && !hasControlOrSpace(text) &&
      curl_url_set(u.handle, CURLUPART_URL, owned.c_str(), 0) == CURLUE_OK) {
    if (!u.get(CURLUPART_PASSWORD).empty()) {
      curl_url_set(u.handle, CURLUPART_PASSWORD, "xxxxx", 0);
      return u.get(CURLUPART_URL);
    }
    return owned;
  }
  if (auto scheme = owned.find("://"); scheme != std::string::npos) {
    auto at = owned.find('@', scheme + 3);
    auto slash = owned.find('/', scheme + 3);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
      owned.erase(scheme + 3, at + 1 - (scheme + 3));
    }
  }
  return Quote(owned);
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer (one hop) collects through libcurl's callbacks.
struct Hop {
  size_t cap = 0;
  bool truncateAtCap = false;
  std::optional<size_t> errorCap;
  const std::function<Status(std::string_view)>* bodyWriter = nullptr;

  int status = 0;  // from the newest status line
  bool headersDone = false;  // the final answer's headers have all arrived
  std::vector<HttpHeaderField> headers;
  std::string body;
  size_t received = 0;
  bool destinationChosen = false;
  bool toWriter = false;

  enum class Stop { kNone, kTooLarge, kTruncated, kWriter };
  Stop stop = Stop::kNone;
  std::optional<Error> writerError;
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t total = size * count;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (StartsWith(line, "HTTP/")) {
    // A new status line starts a new answer (after 100 Continue, say).
    hop->headers.clear();
    hop->status = 0;
    hop->headersDone = false;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      int code = 0;
      for (size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
      hop->status = code;
    }
    return total;
  }
  if (line.empty()) {
    // The blank line after an interim answer (100 Continue) is followed by
    // another status line.
    if (hop->status >= 200) hop->headersDone = true;
    return total;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous value.
    if (!hop->headers.empty()) {
      hop->headers.back().value += ' ';
      hop->headers.back().value += TrimHeaderBlanks(line);
    }
    return total;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return total;
  hop->headers.push_back({std::string(line.substr(0, colon)), std::string(TrimHeaderBlanks(line.substr(colon + 1)))});
  return total;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t length = size * count;
  if (!hop->destinationChosen) {
    hop->destinationChosen = true;
    const bool success = hop->status >= 200 && hop->status <= 299;
    hop->toWriter = hop->bodyWriter != nullptr && *hop->bodyWriter && success;
    if (!success && hop->errorCap) {
      hop->cap = std::min(hop->cap, *hop->errorCap);
      hop->truncateAtCap = true;
    }
  }
  if (length > hop->cap - hop->received) {
    if (hop->truncateAtCap) {
      // Keep what fits, then end the transfer as if the body ended there.
      size_t fits = hop->cap - hop->received;
      hop->stop = Hop::Stop::kTruncated;
      if (fits > 0) {
        Status kept = hop->toWriter ? (*hop->bodyWriter)(std::string_view(data, fits)) : Ok();
        if (!hop->toWriter) hop->body.append(data, fits);
        if (!kept) {
          hop->stop = Hop::Stop::kWriter;
          hop->writerError = kept.error();
        }
        hop->received += fits;
      }
      return 0;
    }
    hop->stop = Hop::Stop::kTooLarge;
    return 0;  // anything but length aborts the transfer
  }
  hop->received += length;
  if (hop->toWriter) {
    Status written = (*hop->bodyWriter)(std::string_view(data, length));
    if (!written) {
      hop->stop = Hop::Stop::kWriter;
      hop->writerError = written.error();
      return 0;
    }
  } else {
    hop->body.append(data, length);
  }
  return length;
}

}  // namespace

// Not file-local: HttpClient::Impl holds a list, and a class with external
// linkage should not hold a member of a file-local type.
namespace detail {
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
}  // namespace detail
using Slist = std::unique_ptr<curl_slist, detail::CurlSlistDeleter>;

namespace {

bool appendToList(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

// Wakes a transfer's wait when its Context ends. The Context may call it from
// any thread, also while the transfer is finishing; multi is cleared (under
// mu) before the handle is used again.
struct Waker {
  std::mutex mu;           // guards multi
  CURLM* multi = nullptr;  // guarded by mu
};

std::string durationText(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

int millisecondsUntil(SteadyClock::time_point deadline, SteadyClock::time_point now) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 1000));
}

}  // namespace

struct HttpClient::Impl {
  struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };

  HttpClientOptions options;
  CURLSH* share = nullptr;
  // One lock per kind of shared data, as libcurl asks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  std::mutex poolMu;          // guards idle
  std::vector<Handle> idle;   // guarded by poolMu
  Slist resolve;              // options.resolveForTesting; read-only after construction

  explicit Impl(HttpClientOptions opts) : options(std::move(opts)) {
    initCurlOnce();
    for (const std::string& entry : options.resolveForTesting) appendToList(resolve, entry);
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lockShare);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlockShare);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      // Connections themselves are not shared: libcurl does not support
      // sharing them between threads. Each handle keeps its own.
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~Impl() {
    for (Handle& h : idle) destroy(h);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareLocks[static_cast<size_t>(data)].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->shareLocks[static_cast<size_t>(data)].unlock();
  }

  static void destroy(Handle& h) {
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
    h = Handle{};
  }

  std::optional<Handle> acquire() {
    {
      std::lock_guard<std::mutex> lock(poolMu);
      if (!idle.empty()) {
        Handle h = idle.back();  // the most recent one holds the warmest connections
        idle.pop_back();
        return h;
      }
    }
    Handle h{curl_multi_init(), curl_easy_init()};
    if (h.multi == nullptr || h.easy == nullptr) {
      destroy(h);
      return std::nullopt;
    }
    return h;
  }

  void release(Handle h) {
    {
      std::lock_guard<std::mutex> lock(poolMu);
      if (idle.size() < options.maxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    destroy(h);
  }

  struct Deadlines {
    std::optional<SteadyClock::time_point> call;  // the client's own limit
    std::chrono::nanoseconds callLimit{0};
    std::optional<SteadyClock::time_point> wake;  // the earlier of call and the Context's
  };

  // One request on the wire; the answer in hop, or the error of the call.
  Status perform(Handle& h, const Context& ctx, const Deadlines& deadlines, const std::string& prefix,
                 const std::string& method, const Address& address, const HttpHeaders& headers,
                 const std::string& body, Hop& hop) const;
};

Status HttpClient::Impl::perform(Handle& h, const Context& ctx, const Deadlines& deadlines,
                                 const std::string& prefix, const std::string& method, const Address& address,
                                 const HttpHeaders& headers, const std::string& body, Hop& hop) const {
  CURL* easy = h.easy;
  curl_easy_reset(easy);
  std::array<char, CURL_ERROR_SIZE> errorText{};

  Slist list;
  bool hasAccept = false, hasContentType = false, hasExpect = false, hasUserAgent = false;
  bool hasAcceptEncoding = false;
  for (const auto& f : headers) {
    hasAccept |= EqualFoldASCII(f.name, "Accept");
    hasContentType |= EqualFoldASCII(f.name, "Content-Type");
    hasExpect |= EqualFoldASCII(f.name, "Expect");
    hasUserAgent |= EqualFoldASCII(f.name, "User-Agent");
    hasAcceptEncoding |= EqualFoldASCII(f.name, "Accept-Encoding");
    // libcurl drops a header written "Name:" and sends an empty one for "Name;".
    std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
    if (!appendToList(list, line)) return Fail(prefix + ": out of memory");
  }
  // libcurl adds headers of its own that the caller did not ask for; an empty
  // "Name:" entry suppresses each.
  bool ok = true;
  if (!hasAccept) ok &= appendToList(list, "Accept:");
  if (!hasContentType) ok &= appendToList(list, "Content-Type:");
  if (!hasExpect) ok &= appendToList(list, "Expect:");
  if (!ok) return Fail(prefix + ": out of memory");

  curl_easy_setopt(easy, CURLOPT_URL, address.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText.data());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
  if (share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  if (options.connectTimeout.count() > 0) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(options.connectTimeout).count();
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
  }
  if (!hasUserAgent && !options.userAgent.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.userAgent.c_str());
  }
  // Compressed answers are decoded (the cap counts decoded bytes) unless the
  // caller negotiates encodings itself.
  if (!hasAcceptEncoding) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (isLoopbackHost(address.host)) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  if (resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());

  bool sendsBody = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !sendsBody) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (sendsBody) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    }
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBodyData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);

  if (curl_multi_add_handle(h.multi, easy) != CURLM_OK) return Fail(prefix + ": cannot start the transfer");

  auto waker = std::make_shared<Waker>();
  waker->multi = h.multi;
  Context::Registration wake = ctx.OnDone([waker] {
    std::lock_guard<std::mutex> lock(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });

  // Why the loop below gave up, when it did.
  std::optional<Error> stopped;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) {
      stopped = Error::New(fmt::format("{}: {}", prefix, curl_multi_strerror(mc)));
      break;
    }
    if (running == 0) {
      int queued = 0;
      result = CURLE_GOT_NOTHING;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
      }
      break;
    }
    if (auto err = ctx.Err()) {
      stopped = Error::Wrap(prefix, *err);
      break;
    }
    auto now = SteadyClock::now();
    if (deadlines.call && now >= *deadlines.call) {
      stopped = Error::WithCause(fmt::format("{}: time-out after {}", prefix, durationText(deadlines.callLimit)),
                                 kDeadlineExceeded);
      break;
    }
    // Cancellation ends the wait through the waker, the deadlines through the
    // poll time-out; a second at most between checks guards against a missed
    // wake-up.
    int waitMs = deadlines.wake ? millisecondsUntil(*deadlines.wake, now) : 1000;
    curl_multi_poll(h.multi, nullptr, 0, waitMs, nullptr);
  }

  {
    std::lock_guard<std::mutex> lock(waker->mu);
    waker->multi = nullptr;
  }
  // Removing a handle mid-transfer closes its connection, so an aborted
  // answer is never read by a later call.
  curl_multi_remove_handle(h.multi, easy);
  // The handle outlives this call's header list, error buffer and body.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);

  // A failure once the answer's headers are in happened while its body was
  // read; callers may tell that from no answer at all.
  const auto midBody = [&hop](Error err) {
    if (!hop.headersDone) return err;
    std::string text = err.Text();
    return Error::FromDetail(std::make_shared<ResponseBodyError>(hop.status, std::move(text)), std::move(err));
  };
  if (stopped) return Fail(midBody(*stopped));
  if (hop.stop == Hop::Stop::kTooLarge) {
    return Fail(Error::Wrap(prefix, Error::FromDetail(std::make_shared<BodyTooLargeError>(hop.cap))));
  }
  if (hop.stop == Hop::Stop::kWriter) return Fail(Error::Wrap(prefix, *hop.writerError));
  if (hop.stop == Hop::Stop::kTruncated && result == CURLE_WRITE_ERROR) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string cause = errorText[0] != '\0' ? std::string(errorText.data()) : curl_easy_strerror(result);
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
    std::string text = fmt::format("{}: {}", prefix, cause);
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return Fail(midBody(Error::WithCause(std::move(text), kDeadlineExceeded)));
    }
    return Fail(midBody(Error::New(std::move(text))));
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  hop.status = static_cast<int>(status);
  return Ok();
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

Result<HttpClientResponse> HttpClient::Do(const Context& ctx, const HttpClientRequest& request,
                                          const HttpCallOptions& call) const {
  std::string method = request.method.empty() ? std::string("GET") : request.method;
  if (!ValidHeaderName(method)) {
    return Fail(Error::WithCause(fmt::format("invalid HTTP method {}", Quote(method)), kHttpRequestInvalid));
  }
  std::optional<Address> address = parseAddress(request.url, nullptr);
  if (!address) {
    return Fail(Error::WithCause(
        fmt::format("{} {}: not an absolute http or https address", method, addressForText(request.url)),
        kHttpRequestInvalid));
  }
  std::string prefix = fmt::format("{} {}", method, addressForText(address->url));
  for (const auto& f : request.headers) {
    if (!ValidHeaderName(f.name)) {
      return Fail(Error::WithCause(fmt::format("{}: invalid header name {}", prefix, Quote(f.name)),
                                   kHttpRequestInvalid));
    }
    if (!ValidHeaderValue(f.value)) {
      // The value itself may be a secret; only the name is named.
      return Fail(Error::WithCause(fmt::format("{}: header {} holds CR, LF or NUL", prefix, f.name),
                                   kHttpRequestInvalid));
    }
  }
  if (auto err = ctx.Err()) return FailWrap(prefix, *err);

  const HttpClientOptions& opts = impl_->options;
  Impl::Deadlines deadlines;
  deadlines.callLimit = call.timeout ? *call.timeout : opts.timeout;
  if (deadlines.callLimit.count() > 0) deadlines.call = SteadyClock::now() + deadlines.callLimit;
  deadlines.wake = deadlines.call;
  if (auto ctxDeadline = ctx.Deadline(); ctxDeadline && (!deadlines.wake || *ctxDeadline < *deadlines.wake)) {
    deadlines.wake = *ctxDeadline;
  }
  const RedirectPolicy& policy = call.redirects ? *call.redirects : opts.redirects;
  size_t cap = call.maxResponseBodyBytes ? *call.maxResponseBodyBytes : opts.maxResponseBodyBytes;

  std::optional<Impl::Handle> handle = impl_->acquire();
  if (!handle) return Fail(prefix + ": cannot create a transfer handle");
  struct Releaser {
    Impl* impl;
    Impl::Handle h;
    ~Releaser() { impl->release(h); }
  } releaser{impl_.get(), *handle};

  HttpHeaders headers = request.headers;
  std::string body = request.body;
  for (int redirects = 0;; ++redirects) {
    Hop hop;
    hop.cap = cap;
    hop.truncateAtCap = call.truncateAtCap;
    hop.errorCap = call.maxErrorBodyBytes;
    hop.bodyWriter = &call.bodyWriter;
    TAVIK_RETURN_IF_ERROR(impl_->perform(releaser.h, ctx, deadlines, prefix, method, *address, headers, body, hop));

    HttpClientResponse response{hop.status, HttpHeaders(std::move(hop.headers)), std::move(hop.body),
                                address->url, hop.stop == Hop::Stop::kTruncated};
    if (!isRedirectStatus(response.status) || policy.mode == RedirectPolicy::Mode::kNone) return response;
    std::optional<std::string_view> location = response.headers.Get("Location");
    if (!location || location->empty()) return response;

    std::optional<Address> next = parseAddress(*location, &address->url);
    if (!next) {
      return Fail(Error::WithCause(fmt::format("{}: redirect to an invalid or non-http address", prefix),
                                   kRedirectRefused));
    }
    if (redirects >= policy.maxRedirects) {
      return Fail(Error::WithCause(fmt::format("{}: stopped after {} redirects", prefix, policy.maxRedirects),
                                   kRedirectRefused));
    }
    bool crossOrigin = !SameOrigin(address->url, next->url);
    if (crossOrigin && policy.mode == RedirectPolicy::Mode::kSameOrigin) {
      return Fail(Error::WithCause(
          fmt::format("{}: redirect to {} leaves the origin", prefix, addressForText(next->url)), kRedirectRefused));
    }

    HttpHeaders nextHeaders = headers;
    if (crossOrigin) {
      // Credentials belong to the origin they were meant for.
      nextHeaders.Remove("Authorization");
      nextHeaders.Remove("Cookie");
      nextHeaders.Remove("Proxy-Authorization");
    }
    std::string nextMethod = method;
    std::string nextBody = body;
    if ((response.status == 301 || response.status == 302 || response.status == 303) && method != "GET" &&
        method != "HEAD") {
      // As browsers do: the form is not posted again, the target is fetched.
      nextMethod = "GET";
      nextBody.clear();
      for (const char* name : {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"}) {
        nextHeaders.Remove(name);
      }
    }
    if (policy.mode == RedirectPolicy::Mode::kCheck) {
      if (!policy.check) return Fail(prefix + ": redirect policy without a check");
      RedirectHop hopInfo{address->url, next->url, response.status, redirects + 1};
      Result<RedirectDecision> decision = policy.check(hopInfo, nextHeaders);
      if (!decision) return FailWrap(prefix, decision.error());
      if (*decision == RedirectDecision::kReturnResponse) return response;
      for (const auto& f : nextHeaders) {
        if (!ValidHeaderName(f.name) || !ValidHeaderValue(f.value)) {
          return Fail(Error::WithCause(fmt::format("{}: redirect check left an invalid header {}", prefix,
                                                   Quote(f.name)),
                                       kHttpRequestInvalid));
        }
      }
    }
    if (auto err = ctx.Err()) return FailWrap(prefix, *err);

    method = std::move(nextMethod);
    body = std::move(nextBody);
    headers = std::move(nextHeaders);
    address = std::move(next);
    prefix = fmt::format("{} {}", method, addressForText(address->url));
  }
}

}  // namespace base
