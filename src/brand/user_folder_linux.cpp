// Stands in for the local application data folder of the desktop platform.
#include <filesystem>

#include "base/text.h"
#include "brand/user_folder.h"

namespace brand {
namespace {

// The trimmed value when it names an absolute path, else nullopt.
std::optional<std::filesystem::path> absoluteFolder(const EnvironmentLookup& env,
                                                    std::string_view name) {
  if (!env) return std::nullopt;
  std::optional<std::string> value = env(name);
  if (!value) return std::nullopt;
  std::filesystem::path p(std::string(base::TrimSpace(*value)));
  if (p.empty() || !p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> PersistentUserDataBase(const EnvironmentLookup& env) {
  if (auto data = absoluteFolder(env, "XDG_DATA_HOME")) return *data;
  if (auto home = absoluteFolder(env, "HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path UserDataBase(const EnvironmentLookup& env) {
  if (auto persistent = PersistentUserDataBase(env)) return *persistent;
  if (auto tmp = absoluteFolder(env, "TMPDIR")) return *tmp;
  return "/tmp";
}

}  // namespace brand
