// Stands in for the local application data folder of the desktop platform.
#include <filesystem>

#include "base/text.h"
#include "brand/user_folder.h"

namespace brand {

std::optional<std::filesystem::path> AbsoluteFolderFromEnvironment(const EnvironmentLookup& env,
                                                                    std::string_view name) {
  if (!env) return std::nullopt;
  std::optional<std::string> value = env(name);
  if (!value) return std::nullopt;
  std::filesystem::path p(std::string(base::TrimSpace(*value)));
  if (p.empty() || !p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> PersistentUserDataBase(const EnvironmentLookup& env) {
  if (auto data = AbsoluteFolderFromEnvironment(env, "XDG_DATA_HOME")) return *data;
  if (auto home = AbsoluteFolderFromEnvironment(env, "HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path TempFolder(const EnvironmentLookup& env) {
  if (auto tmp = AbsoluteFolderFromEnvironment(env, "TMPDIR")) return *tmp;
  return "/tmp";
}

std::filesystem::path UserDataBase(const EnvironmentLookup& env) {
  if (auto persistent = PersistentUserDataBase(env)) return *persistent;
  return TempFolder(env);
}

}  // namespace brand
