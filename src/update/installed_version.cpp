#include "update/installed_version.h"

#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "brand/brand.h"
#include "brand/names.h"
#include "update/version.h"

namespace update {
namespace {

// A version file is one short line; anything bigger is not one.
constexpr size_t kMaxVersionFileBytes = 64 * 1024;

}  // namespace

std::string InstalledVersion(std::string_view executablePath) {
  std::filesystem::path exe(std::string(base::TrimSpace(executablePath)));
  std::filesystem::path dir = exe.parent_path().lexically_normal();
  if (dir.empty() || dir == ".") return std::string(brand::kBuildVersion);
  std::string content = base::ReadFileCapped(dir / brand::kVersionFileName, kMaxVersionFileBytes);
  std::string_view version = StripVersionPrefix(content);
  if (!MatchesVersionPattern(version)) return std::string(brand::kBuildVersion);
  return std::string(version);
}

}  // namespace update
