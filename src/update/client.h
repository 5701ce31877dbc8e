// The update client: asks the release server whether a newer release exists
// and downloads a release package with size and SHA-256 verification.
//
// Every address it reaches, redirects included, must lie on the release
// manifest's own scheme and host (the origin rule); at most 10 redirects are
// followed in one exchange.
//
// Thread safety: Check and Download may run on several threads at once; they
// share only the HTTP client, which is safe for concurrent use.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "update/manifest.h"

namespace base {
class HttpClient;
}  // namespace base

namespace update {

// The release manifest may be this large; the rest of a body is not read.
inline constexpr size_t kMaxManifestBytes = size_t{1} << 20;

struct ClientOptions {
  // Limit of one exchange: request, redirects and the whole body.
  std::chrono::nanoseconds exchangeLimit = std::chrono::seconds(180);
};

class Client {
 public:
  // The manifest answer for currentVersion. Fails with
  // "update manifest request failed: <cause>" (transport),
  // "update manifest returned HTTP <status>", "invalid update manifest:
  // <cause>", the origin rule's error, or the manifest's first broken rule.
  base::Result<CheckResult> Check(const base::Context& ctx, std::string_view currentVersion) const;

  // Downloads the manifest's package to destination through destination +
  // ".part" and renames it there only once its size and SHA-256 match. No
  // ".part" file stays behind after a failure, and an existing destination
  // file is only replaced by a verified package.
  base::Status Download(const base::Context& ctx, const Manifest& manifest,
                        const std::filesystem::path& destination) const;

 private:
  friend Client NewClient(std::string_view manifestURL, bool allowHTTP, ClientOptions options);
  Client(std::string manifestURL, bool allowHTTP, ClientOptions options);

  std::string manifestURL_;  // trimmed
  bool allowHTTP_ = false;   // the package may be fetched over plain http
  std::shared_ptr<const base::HttpClient> http_;
};

// A client for the manifest at manifestURL (surrounding white space removed);
// allowHTTP lets a package address use plain http.
Client NewClient(std::string_view manifestURL, bool allowHTTP, ClientOptions options = {});

namespace detail {
// The origin rule: address (trimmed) must parse and lie on manifestURL's
// scheme and host (port included), letter case ignored. Fails with
// "TAVIKTracker update URL points outside its own release server".
base::Status validateUpdateOrigin(std::string_view manifestURL, std::string_view address);
}  // namespace detail

}  // namespace update
