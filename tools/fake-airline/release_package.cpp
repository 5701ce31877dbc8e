#include "fake-airline/release_package.h"

#include <zip.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include <fmt/format.h>

namespace fakeairline {

namespace {

base::Error zipError(std::string_view what, zip_error_t* error) {
  return base::Error::New(fmt::format("{}: {}", what, zip_error_strerror(error)));
}

}  // namespace

PackageEntries DefaultReleaseEntries(std::string_view version) {
  auto program = [&](std::string_view name) {
    return fmt::format("#!/bin/sh\necho \"{} {}\"\n", name, version);
  };
  return {
      {"TAVIKTracker", program("TAVIKTracker")},
      {"TAVIKTrackerUpdater-v2", program("TAVIKTrackerUpdater-v2")},
      {"TAVIKTrackerBridge", program("TAVIKTrackerBridge")},
      {"VERSION.txt", fmt::format("{}\n", version)},
      {"ui/index.html",
       "<!doctype html>\n<html lang=\"en\">\n<head><meta "
       "charset=\"utf-8\"><title>TAVIKTracker</title></head>\n"
       "<body><main id=\"app\"></main><script type=\"module\" src=\"app.js\"></script></body>\n</html>\n"},
      {"ui/app.js",
       fmt::format(
           "// TAVIKTracker front end {}\ndocument.getElementById('app').textContent = 'TAVIKTracker';\n",
           version)},
  };
}

base::Result<std::string> BuildZip(const PackageEntries& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) {
    auto err = zipError("create package buffer", &error);
    zip_error_fini(&error);
    return base::Fail(err);
  }
  // The archive frees its source on close; keep it for reading back.
  zip_source_keep(buffer);
  std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> bufferOwner(buffer, zip_source_free);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    auto err = zipError("open package archive", &error);
    zip_error_fini(&error);
    return base::Fail(err);
  }
  zip_error_fini(&error);
  // 2026-01-01T00:00:00Z
  constexpr time_t kModified = 1767225600;
  for (const auto& [name, content] : entries) {
    zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (data == nullptr) {
      zip_discard(archive);
      return base::Failf("add {} to package: {}", name, zip_strerror(archive));
    }
    const zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(data);
      auto err = base::Error::New(fmt::format("add {} to package: {}", name, zip_strerror(archive)));
      zip_discard(archive);
      return base::Fail(err);
    }
    const zip_uint64_t i = static_cast<zip_uint64_t>(index);
    zip_file_set_mtime(archive, i, kModified, 0);
    const bool executable = content.starts_with("#!");
    const zip_uint32_t mode = (executable ? 0100755u : 0100644u) << 16;
    zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, mode);
  }
  if (zip_close(archive) != 0) {
    auto err = base::Error::New(fmt::format("write package: {}", zip_strerror(archive)));
    zip_discard(archive);
    return base::Fail(err);
  }

  if (zip_source_open(buffer) != 0) return base::Fail("read package back: cannot open");
  std::string out;
  char chunk[16384];
  for (;;) {
    const zip_int64_t n = zip_source_read(buffer, chunk, sizeof chunk);
    if (n < 0) {
      zip_source_close(buffer);
      return base::Fail("read package back: read failed");
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  zip_source_close(buffer);
  return out;
}

}  // namespace fakeairline
