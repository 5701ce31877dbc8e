// The release manifest and the package it describes.
#include "fake-airline/fake_airline_testing.h"

#include <zip.h>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/text.h"

namespace fakeairline::testing {
namespace {

// Reports failure through marker strings instead of assertions, so a caller can compare the result
// in one expression. An entry that exists but is empty gives "", distinct from "<missing>".
std::string zipEntry(const std::string& archive, const char* name) {
  zip_error_t error;
  zip_error_init(&error);
  // The zero tells libzip not to free the buffer. It reads straight from archive, which must
  // therefore outlive the handle.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* z = src != nullptr ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (z == nullptr) {
    // A successful open hands the source over to the archive handle. It is still ours only when
    // the open failed, so it is freed only here.
    if (src != nullptr) zip_source_free(src);
    return "<not a ZIP>";
  }
  std::string out = "<missing>";
  if (zip_file_t* f = zip_fopen(z, name, 0)) {
    out.clear();
    char buffer[4096];
    zip_int64_t n;
    while ((n = zip_fread(f, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    zip_fclose(f);
  }
  // Closes the archive without writing anything back, and releases the source with it.
  zip_discard(z);
  return out;
}

TEST_F(FakeAirlineTest, ReleaseManifestDescribesThePackageItServes) {
  Answer manifest = send("GET", "/update/windows");
  ASSERT_EQ(manifest.status, 200);
  const Value& m = manifest.json;
  std::vector<std::string> keys;
  for (const auto& [k, unused] : m.items()) keys.push_back(k);
  // The expected list is not alphabetical, so this checks the order of the keys as well as their
  // presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "product_id", "latest_version", "minimum_version",
                                            "package_url", "sha256", "size_bytes", "release_notes",
                                            "published_at", "message"}));
  EXPECT_EQ(m["available"], true);
  EXPECT_EQ(m["product_id"], "tavik");
  EXPECT_EQ(m["latest_version"], "0.1.0-beta.5");
  const std::string packageURL = m["package_url"];
  EXPECT_TRUE(packageURL.starts_with(airline_->Origin() + "/")) << packageURL;

  auto package = raw("GET", packageURL, "", "", {{"Accept", "*/*"}});
  ASSERT_TRUE(package);
  ASSERT_EQ(package->status, 200);
  EXPECT_EQ(package->headers.Value("Content-Type"), "application/zip");
  // Size and hash are computed from the downloaded body, so this fails if the manifest and the
  // served package ever drift apart.
  EXPECT_EQ(static_cast<int64_t>(package->body.size()), m["size_bytes"].get<int64_t>());
  EXPECT_EQ(base::SHA256Hex(package->body), m["sha256"].get<std::string>());
  // Trimmed so that a line break at the end of the version file does not matter.
  EXPECT_EQ(base::TrimSpace(zipEntry(package->body, "VERSION.txt")), "0.1.0-beta.5");
  for (const char* entry :
       {"TAVIKTracker", "TAVIKTrackerUpdater-v2", "TAVIKTrackerBridge", "ui/index.html", "ui/app.js"}) {
    EXPECT_NE(zipEntry(package->body, entry), "<missing>") << entry;
  }

  // A release that lies about its package, for the download checks.
  ReleaseOptions lying;
  lying.version = "0.2.0";
  // It has the length and alphabet of a real SHA-256, so a client can only find it wrong by
  // hashing the download.
  lying.sha256Override = std::string(64, 'a');
  ASSERT_TRUE(airline_->SetRelease(lying));
  Answer changed = send("GET", "/update/windows");
  EXPECT_EQ(changed.json["latest_version"], "0.2.0");
  EXPECT_EQ(changed.json["sha256"], std::string(64, 'a'));
  auto served = raw("GET", changed.json["package_url"].get<std::string>(), "", "", {{"Accept", "*/*"}});
  // The download still matches the real hash, which shows that the override reached the manifest
  // and not the package. The next check makes sure that the two hashes differ.
  EXPECT_EQ(base::SHA256Hex(served->body), airline_->Release().sha256);
  EXPECT_NE(airline_->Release().sha256, std::string(64, 'a'));
  EXPECT_EQ(send("GET", "/update/packages/other.zip").status, 404);

  // Starts from fresh options, so the hash override of the previous release does not carry over.
  ReleaseOptions none;
  none.available = false;
  ASSERT_TRUE(airline_->SetRelease(none));
  EXPECT_EQ(send("GET", "/update/windows").json["available"], false);
}

}  // namespace
}  // namespace fakeairline::testing
