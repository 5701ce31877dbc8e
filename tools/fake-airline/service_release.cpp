// The release: the package built (or read) for the offer, the manifest that
// describes it and the package download.
#include "fake-airline/service.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "fake-airline/release_package.h"
#include "fake-airline/service_http.h"

namespace fakeairline {

// Must be called with mu_ held. The new release is assembled in a local and the members are
// replaced only at the end, so a failure to read or build the package leaves the previous release
// in service.
base::Status Service::buildReleaseLocked(const ReleaseOptions& release) {
  ReleaseInfo info;
  info.version = release.version;
  // The version becomes part of a file name, a URL and a header, so other characters are dropped:
  // "1.0/b 2" gives "1.0b2". If nothing remains, a fixed name is used.
  std::string safe;
  for (char c : release.version) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') safe += c;
  }
  info.packageName = safe.empty() ? "TAVIKTracker-update.zip" : "TAVIKTracker-" + safe + ".zip";
  // A package file takes precedence over listed entries, and its bytes are served as they are,
  // without a check that they form a ZIP.
  if (!release.packageFile.empty()) {
    std::ifstream in(release.packageFile, std::ios::binary);
    if (!in) return base::Failf("read release package {}: cannot open it", release.packageFile);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return base::Failf("read release package {}: read failed", release.packageFile);
    info.packageBytes = bytes.str();
  } else {
    const PackageEntries entries =
        release.packageEntries.empty() ? DefaultReleaseEntries(release.version) : release.packageEntries;
    auto zip = BuildZip(entries);
    if (!zip) return base::FailWrap("build release package", zip.error());
    info.packageBytes = std::move(*zip);
  }
  // Hash and size are taken from the finished bytes, and before info is moved away below.
  info.sha256 = base::SHA256Hex(info.packageBytes);
  info.sizeBytes = static_cast<int64_t>(info.packageBytes.size());
  releaseOptions_ = release;
  release_ = std::move(info);
  // Gives the start of the previous UTC day. For time 200000 the day began at 172800, so the
  // result is 86400.
  releasePublishedAt_ = base::Time::FromUnix(clock_.Now().Unix() - clock_.Now().Unix() % 86400 - 86400);
  return base::Ok();
}

base::Status Service::SetRelease(ReleaseOptions release) {
  std::lock_guard lock(mu_);
  return buildReleaseLocked(release);
}

// The copy includes the full package bytes, not just the description.
ReleaseInfo Service::Release() const {
  std::lock_guard lock(mu_);
  return release_;
}

HttpResponse Service::manifest(const Call& call) {
  auto query = readQuery(call.request, {});
  if (!query) return query.error();
  std::lock_guard lock(mu_);
  // The overrides change only what the manifest claims. package() goes on serving the real bytes,
  // which is how a wrong hash, size or address can be staged for a client.
  const ReleaseOptions& o = releaseOptions_;
  Value v = Value::object();
  v["available"] = o.available;
  v["product_id"] = o.productID;
  v["latest_version"] = o.version;
  v["minimum_version"] = o.minimumVersion;
  // The last part of the path has to be the exact packageName, because package() compares against
  // it.
  v["package_url"] = o.packageURLOverride.value_or(call.origin + options_.basePath + "/update/packages/" +
                                                   release_.packageName);
  v["sha256"] = o.sha256Override.value_or(release_.sha256);
  v["size_bytes"] = o.sizeOverride.value_or(release_.sizeBytes);
  v["release_notes"] = o.releaseNotes;
  v["published_at"] = releasePublishedAt_.UTC().FormatRFC3339();
  v["message"] = o.message;
  return jsonAnswer(200, v);
}

HttpResponse Service::package(const Call& call) {
  std::lock_guard lock(mu_);
  // Only the current release is served. Once SetRelease() has changed the name, the old address
  // gives 404. The "available" option plays no part here.
  if (call.segments[2] != release_.packageName) return messageAnswer(404, "No such release package.");
  HttpResponse r;
  r.status = 200;
  r.body = release_.packageBytes;
  r.contentType = "application/zip";
  r.headers.Set("Content-Disposition", "attachment; filename=\"" + release_.packageName + "\"");
  return r;
}

}  // namespace fakeairline
