// Release packages for the updater's tests and benchmarks: the files of a
// complete release of this profile, and a ZIP archive made of any file list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support {

struct PackageFile {
  std::string name;  // the entry name, "/" between folders
  std::string data;
  std::optional<uint32_t> mode = std::nullopt;  // Unix permission bits for the entry
};

// A complete release: the three programs (small shell scripts, 0755), the
// version marker holding version, "ui/index.html" and "ui/app.js".
std::vector<PackageFile> ReleaseFiles(const std::string& version);

// The files as a ZIP archive, in the given order (libzip's writer).
std::string ZipFiles(const std::vector<PackageFile>& files);

// Writes ZipFiles(files) to path.
void WritePackage(const std::filesystem::path& path, const std::vector<PackageFile>& files);

}  // namespace support
