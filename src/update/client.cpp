#include "update/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/text.h"
#include "brand/brand.h"

namespace update {
namespace {

// An error or redirect answer is only ever reported by its status; its body
// is read no further than this, whatever size the manifest declares.
constexpr size_t kMaxErrorBodyBytes = 4096;

constexpr int kMaxRedirects = 10;

base::RedirectPolicy sameReleaseServer(const std::string& manifestURL) {
  return base::RedirectPolicy::Check(
      [manifestURL](const base::RedirectHop& hop,
                    base::HttpHeaders&) -> base::Result<base::RedirectDecision> {
        if (auto st = detail::validateUpdateOrigin(manifestURL, hop.to); !st) {
          return base::Fail(base::Error::WithCause(st.error().Text(), base::kRedirectRefused));
        }
        return base::RedirectDecision::kFollow;
      },
      // As many hops as the web service client follows: an address that
      // redirects to itself would otherwise be asked again until the
      // exchange limit, thousands of times a second.
      kMaxRedirects);
}

// The working file of a download: created on the first piece of the body,
// hashed on the way.
class PackageWriter {
 public:
  explicit PackageWriter(std::filesystem::path path) : path_(std::move(path)) {}
  PackageWriter(const PackageWriter&) = delete;
  PackageWriter& operator=(const PackageWriter&) = delete;
  ~PackageWriter() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Removes an old working file and creates it anew (mode 0600).
  base::Status open() {
    if (opened_) return base::Ok();
    (void)base::RemoveFile(path_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      createError_ = base::OSError("open", path_.string(), errno);
      return base::Fail(*createError_);
    }
    opened_ = true;
    return base::Ok();
  }

  // The body writer: copies into the file and the digest.
  base::Status write(std::string_view chunk) {
    TAVIK_RETURN_IF_ERROR(open());
    TAVIK_RETURN_IF_ERROR(writeAll(chunk));
    hasher_.Update(chunk);
    count_ += chunk.size();
    return base::Ok();
  }

  // Flushes and closes the file.
  base::Status close() {
    int fd = fd_;
    fd_ = -1;
    if (fd < 0) return base::Ok();
    if (::fsync(fd) != 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::OSError("sync", path_.string(), err));
    }
    if (::close(fd) != 0) return base::Fail(base::OSError("close", path_.string(), errno));
    return base::Ok();
  }

  // Closes and removes the working file, when there is one.
  void discard() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (opened_) (void)base::RemoveFile(path_);
  }

  const std::optional<base::Error>& createError() const { return createError_; }
  uint64_t count() const { return count_; }
  std::string digestHex() { return hasher_.FinishHex(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  base::Status writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::OSError("write", path_.string(), errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }

  std::filesystem::path path_;
  int fd_ = -1;
  bool opened_ = false;
  uint64_t count_ = 0;
  base::SHA256Hasher hasher_;
  std::optional<base::Error> createError_;
};

}  // namespace

namespace detail {

base::Status validateUpdateOrigin(std::string_view manifestURL, std::string_view address) {
  auto outside = [] {
    return base::Failf("{} update URL points outside its own release server", brand::kProductName);
  };
  if (!base::SameOrigin(manifestURL, base::TrimSpace(address))) return outside();
  return base::Ok();
}

}  // namespace detail

Client::Client(std::string manifestURL, bool allowHTTP, ClientOptions options)
    : manifestURL_(std::move(manifestURL)), allowHTTP_(allowHTTP) {
  base::HttpClientOptions http;
  http.timeout = options.exchangeLimit;
  http.redirects = sameReleaseServer(manifestURL_);
  http_ = std::make_shared<const base::HttpClient>(std::move(http));
}

Client NewClient(std::string_view manifestURL, bool allowHTTP, ClientOptions options) {
  return Client(std::string(base::TrimSpace(manifestURL)), allowHTTP, options);
}

base::Result<CheckResult> Client::Check(const base::Context& ctx, std::string_view currentVersion) const {
  TAVIK_RETURN_IF_ERROR(detail::validateUpdateOrigin(manifestURL_, manifestURL_));

  base::HttpClientRequest request;
  request.url = manifestURL_;
  request.headers.Add("Accept", "application/json");
  request.headers.Add("User-Agent", fmt::format("{}/{}", brand::kProductName, currentVersion));

  // Only the manifest's first 1 MiB is read; a longer body ends there and is
  // judged by what arrived.
  base::HttpCallOptions call;
  call.maxResponseBodyBytes = kMaxManifestBytes;
  call.truncateAtCap = true;
  call.maxErrorBodyBytes = kMaxErrorBodyBytes;
  auto response = http_->Do(ctx, request, call);
  if (!response) return base::FailWrap("update manifest request failed", response.error());
  TAVIK_RETURN_IF_ERROR(detail::validateUpdateOrigin(manifestURL_, response->url));
  if (response->status != 200) return base::Failf("update manifest returned HTTP {}", response->status);

  auto manifest = base::json::DecodeFirst<Manifest>(response->body);
  if (!manifest) return base::FailWrap("invalid update manifest", manifest.error());
  TAVIK_RETURN_IF_ERROR(manifest->Validate(allowHTTP_));
  return Evaluate(currentVersion, *manifest);
}

base::Status Client::Download(const base::Context& ctx, const Manifest& manifest,
                              const std::filesystem::path& destination) const {
  TAVIK_RETURN_IF_ERROR(manifest.Validate(allowHTTP_));
  if (!manifest.Available) return base::Fail("no update package is available");
  std::string packageURL(base::TrimSpace(manifest.PackageURL));
  TAVIK_RETURN_IF_ERROR(detail::validateUpdateOrigin(manifestURL_, packageURL));
  if (destination.has_parent_path()) TAVIK_RETURN_IF_ERROR(base::EnsureDirectory(destination.parent_path()));

  const uint64_t expected = static_cast<uint64_t>(manifest.SizeBytes);
  PackageWriter part(destination.string() + ".part");

  base::HttpClientRequest request;
  request.url = packageURL;
  request.headers.Add("User-Agent", fmt::format("{}/{}", brand::kProductName, brand::kBuildVersion));
  // One byte more than declared is enough to tell a longer body apart; the
  // rest is never read.
  base::HttpCallOptions call;
  call.maxResponseBodyBytes = static_cast<size_t>(expected + 1);
  call.truncateAtCap = true;
  call.maxErrorBodyBytes = kMaxErrorBodyBytes;
  call.bodyWriter = [&part](std::string_view chunk) { return part.write(chunk); };

  auto response = http_->Do(ctx, request, call);
  if (!response) {
    part.discard();
    if (part.createError()) return base::Fail(*part.createError());
    return base::FailWrap("update download failed", response.error());
  }
  if (auto st = detail::validateUpdateOrigin(manifestURL_, response->url); !st) {
    part.discard();
    return st;
  }
  if (response->status != 200) {
    part.discard();
    return base::Failf("update download returned HTTP {}", response->status);
  }
  // An empty body never reached the writer.
  TAVIK_RETURN_IF_ERROR(part.open());

  if (auto st = part.close(); !st) {
    part.discard();
    return st;
  }
  if (part.count() != expected) {
    part.discard();
    return base::Failf("update package size mismatch: got {} bytes, expected {}", part.count(), expected);
  }
  if (!base::EqualFoldASCII(part.digestHex(), base::TrimSpace(manifest.SHA256))) {
    part.discard();
    return base::Fail("update package SHA-256 mismatch");
  }
  std::error_code ec;
  std::filesystem::rename(part.path(), destination, ec);
  if (ec) {
    part.discard();
    return base::Fail(base::OSError("rename", part.path().string(), ec.value()));
  }
  return base::Ok();
}

}  // namespace update
