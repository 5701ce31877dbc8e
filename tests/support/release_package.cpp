#include "support/release_package.h"

#include <stdexcept>

#include "base/files.h"
#include "base/zip.h"
#include "brand/names.h"

namespace support {

std::vector<PackageFile> ReleaseFiles(const std::string& version) {
  const brand::PlatformNames& names = brand::Names();
  auto script = [&](std::string_view program) {
    return "#!/bin/sh\necho " + std::string(program) + " " + version + "\n";
  };
  return {
      {std::string(names.trackerExecutable), script(names.trackerExecutable), 0755},
      {std::string(names.updaterExecutable), script(names.updaterExecutable), 0755},
      {std::string(names.bridgeExecutable), script(names.bridgeExecutable), 0755},
      {std::string(brand::kVersionFileName), version + "\n", 0644},
      {"ui/index.html", "<!doctype html><title>" + version + "</title>", 0644},
      {"ui/app.js", "console.log('" + version + "');\n", 0644},
  };
}

std::string ZipFiles(const std::vector<PackageFile>& files) {
  base::ZipWriter writer;
  for (const PackageFile& f : files) {
    if (auto added = writer.Add(f.name, f.data, {.unixMode = f.mode}); !added) {
      throw std::runtime_error(added.error().Text());
    }
  }
  auto bytes = writer.Finish();
  if (!bytes) throw std::runtime_error(bytes.error().Text());
  return *bytes;
}

void WritePackage(const std::filesystem::path& path, const std::vector<PackageFile>& files) {
  if (auto written = base::WriteFile(path, ZipFiles(files)); !written) {
    throw std::runtime_error(written.error().Text());
  }
}

}  // namespace support
