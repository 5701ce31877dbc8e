#include "update/manifest.h"

#include <utility>

#include "base/json_fields.h"
#include "base/text.h"
#include "brand/brand.h"
#include "update/version.h"

namespace update {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// True when the lower-cased text decodes from hexadecimal into exactly 32
// bytes.
bool isSHA256Hex(std::string_view lower) {
  if (lower.size() != 64) return false;
  for (char c : lower) {
    if (!isHex(c)) return false;
  }
  return true;
}

}  // namespace

base::Status Manifest::Validate(bool allowHTTP) const {
  if (!Available) return base::Ok();
  if (base::ToLowerASCII(base::TrimSpace(ProductID)) != brand::kReleaseProductID) {
    return base::Fail("update manifest belongs to a different airline");
  }
  std::string_view latest = base::TrimSpace(LatestVersion);
  if (latest.empty()) return base::Fail("update manifest is missing latest_version");
  if (!ValidVersion(latest)) return base::Fail("update manifest has an invalid latest_version");
  auto url = base::ParseURL(base::TrimSpace(PackageURL));
  if (!url || url->Host.empty()) return base::Fail("update manifest has an invalid package_url");
  std::string scheme = base::ToLowerASCII(url->Scheme);
  if (scheme != "https" && !(allowHTTP && scheme == "http")) {
    return base::Fail("update package URL must use HTTPS");
  }
  if (!isSHA256Hex(base::ToLowerASCII(base::TrimSpace(SHA256)))) {
    return base::Fail("update manifest sha256 must be 64 hexadecimal characters");
  }
  if (SizeBytes <= 0) return base::Fail("update manifest size_bytes must be greater than zero");
  return base::Ok();
}

namespace {

TAVIK_JSON_FIELDS(Manifest) {
  v("available", r.Available);
  v("product_id", r.ProductID);
  v("latest_version", r.LatestVersion);
  v("minimum_version", r.MinimumVersion);
  v("package_url", r.PackageURL);
  v("sha256", r.SHA256);
  v("size_bytes", r.SizeBytes);
  v("release_notes", r.ReleaseNotes);
  v("published_at", r.PublishedAt);
  v("message", r.Message);
}

TAVIK_JSON_FIELDS(CheckResult) {
  v("checked", r.Checked);
  v("available", r.Available);
  v("required", r.Required);
  v("current_version", r.CurrentVersion);
  v("manifest", r.Manifest);
  v("dismissed", r.Dismissed);
  v("downloading", r.Downloading);
  v("error", r.Error);
}

// Reads into a fresh record, so a failed read leaves out as it was.
template <typename T>
base::Status readWhole(const base::json::Value& v, T& out) {
  T read;
  base::json::Reader reader(v);
  describe(read, reader);
  TAVIK_RETURN_IF_ERROR(reader.Finish());
  out = std::move(read);
  return base::Ok();
}

template <typename T>
base::Status readWhole(base::json::TextReader& in, T& out, const base::json::detail::FieldTable& fields) {
  T read;
  TAVIK_RETURN_IF_ERROR(in.ReadRecord(&read, fields));
  out = std::move(read);
  return base::Ok();
}

}  // namespace

TAVIK_JSON_WRITER(Manifest)
TAVIK_JSON_WRITER(CheckResult)

base::Status FromJSON(const base::json::Value& v, Manifest& m) { return readWhole(v, m); }
base::Status FromJSON(const base::json::Value& v, CheckResult& r) { return readWhole(v, r); }
base::Status ReadJSON(base::json::TextReader& in, Manifest& m) {
  return readWhole(in, m, TAVIK_JSON_FIELD_TABLE(Manifest));
}
base::Status ReadJSON(base::json::TextReader& in, CheckResult& r) {
  return readWhole(in, r, TAVIK_JSON_FIELD_TABLE(CheckResult));
}

CheckResult Evaluate(std::string_view currentVersion, const Manifest& manifest) {
  CheckResult r;
  r.Checked = true;
  r.CurrentVersion = std::string(currentVersion);
  r.Manifest = manifest;
  r.Available = manifest.Available && CompareVersions(currentVersion, manifest.LatestVersion) < 0;
  r.Required = r.Available && !base::TrimSpace(manifest.MinimumVersion).empty() &&
               CompareVersions(currentVersion, manifest.MinimumVersion) < 0;
  return r;
}

}  // namespace update
