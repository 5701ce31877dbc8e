#include "update/package_identity.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "base/zip.h"
#include "brand/names.h"
#include "update/version.h"

namespace update {
namespace {

constexpr size_t kMaxMarkerBytes = 256;

std::string slashed(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

std::vector<std::string> RequiredReleaseEntries() {
  const brand::PlatformNames& names = brand::Names();
  std::string ui(brand::kFrontEndFolder);
  return {
      std::string(names.trackerExecutable),
      std::string(names.updaterExecutable),
      std::string(names.bridgeExecutable),
      std::string(brand::kVersionFileName),
      ui + "/index.html",
      ui + "/app.js",
  };
}

bool IsOtherProfileExecutable(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  for (std::string_view program : brand::Names().otherProfileExecutables) {
    if (last == program) return true;
    if (last.size() == program.size() + 4 && last.starts_with(program) && last.ends_with(".exe")) return true;
  }
  return false;
}

bool HasUnsafeCharacters(std::string_view name) {
  if (base::TrimSpace(name).size() != name.size()) return true;
  return std::any_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

base::Status ValidatePackageIdentity(const std::filesystem::path& package, std::string_view expectedVersion) {
  auto archive = base::ZipReader::Open(package);
  if (!archive) return base::FailWrap("invalid update ZIP", archive.error());

  const std::vector<std::string> required = RequiredReleaseEntries();
  std::set<std::string, std::less<>> seen;
  std::string marker;
  for (const base::ZipEntry& entry : archive->Entries()) {
    std::string name = slashed(entry.name);
    if (name != base::CleanPath(name) || name.starts_with('/') || HasUnsafeCharacters(name)) {
      return base::Failf("unsafe release ZIP entry: {}", entry.name);
    }
    if (IsOtherProfileExecutable(name)) {
      return base::Fail(base::Error::FromDetail(std::make_shared<ForeignExecutableError>(name)));
    }
    // Any path twice would let the second copy replace what was checked.
    if (!seen.insert(name).second) return base::Failf("duplicate release entry: {}", name);
    if (name == brand::kVersionFileName) {
      if (entry.size > kMaxMarkerBytes) return base::Fail("release version marker is too large");
      // One byte more than allowed tells a marker longer than it declared.
      TAVIK_ASSIGN_OR_RETURN(std::string content, archive->ReadEntry(entry.index, kMaxMarkerBytes + 1));
      if (content.size() > kMaxMarkerBytes) return base::Fail("release version marker is too large");
      marker = std::string(base::TrimSpace(content));
    }
  }
  for (const std::string& name : required) {
    if (!seen.contains(name)) return base::Failf("update ZIP is missing {}", name);
  }
  if (!expectedVersion.empty() && marker != expectedVersion) {
    return base::Failf("update version marker {} does not match manifest {}", base::Quote(marker),
                       base::Quote(expectedVersion));
  }
  std::string_view bare = marker;
  if (bare.starts_with('v')) bare.remove_prefix(1);
  if (!MatchesVersionPattern(bare)) return base::Failf("invalid release version {}", base::Quote(marker));
  return base::Ok();
}

}  // namespace update
