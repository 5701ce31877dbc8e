#include "update/manifest.h"

#include <nlohmann/json.hpp>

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

void to_json(base::json::Value& v, const Manifest& m) {
  v = base::json::Value::object();
  v["available"] = m.Available;
  v["product_id"] = m.ProductID;
  v["latest_version"] = m.LatestVersion;
  v["minimum_version"] = m.MinimumVersion;
  v["package_url"] = m.PackageURL;
  v["sha256"] = m.SHA256;
  v["size_bytes"] = m.SizeBytes;
  v["release_notes"] = m.ReleaseNotes;
  v["published_at"] = m.PublishedAt;
  v["message"] = m.Message;
}

void to_json(base::json::Value& v, const CheckResult& r) {
  v = base::json::Value::object();
  v["checked"] = r.Checked;
  v["available"] = r.Available;
  v["required"] = r.Required;
  v["current_version"] = r.CurrentVersion;
  v["manifest"] = r.Manifest;
  v["dismissed"] = r.Dismissed;
  v["downloading"] = r.Downloading;
  v["error"] = r.Error;
}

base::Status FromJSON(const base::json::Value& v, Manifest& m) {
  Manifest out;
  RETURN_IF_ERROR(base::json::ObjectReader(v)
                      .Read("available", out.Available)
                      .Read("product_id", out.ProductID)
                      .Read("latest_version", out.LatestVersion)
                      .Read("minimum_version", out.MinimumVersion)
                      .Read("package_url", out.PackageURL)
                      .Read("sha256", out.SHA256)
                      .Read("size_bytes", out.SizeBytes)
                      .Read("release_notes", out.ReleaseNotes)
                      .Read("published_at", out.PublishedAt)
                      .Read("message", out.Message)
                      .Finish());
  m = std::move(out);
  return base::Ok();
}

base::Status FromJSON(const base::json::Value& v, CheckResult& r) {
  CheckResult out;
  RETURN_IF_ERROR(base::json::ObjectReader(v)
                      .Read("checked", out.Checked)
                      .Read("available", out.Available)
                      .Read("required", out.Required)
                      .Read("current_version", out.CurrentVersion)
                      .Read("manifest", out.Manifest)
                      .Read("dismissed", out.Dismissed)
                      .Read("downloading", out.Downloading)
                      .Read("error", out.Error)
                      .Finish());
  r = std::move(out);
  return base::Ok();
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
