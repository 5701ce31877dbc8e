/*
 * Builds an ordered list of places where the client library may lie, then tries to load each until
 * one works, with the bare name as the last attempt. The search reads the computer only through
 * the SearchEnvironment it is given, so the same code runs on made-up surroundings. Paths pass
 * through one cleaning step before they are compared, which lets different spellings of one place
 * count once.
 */
#include "sim/msfs/resolver.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace msfs::detail {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  // Normalising "a//b/./c/.." leaves "a/b/", so the loop below takes off the final slash; its size
  // check keeps the root "/" whole.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string folderOf(std::string_view path) {
  std::filesystem::path p(path);
  if (!p.has_parent_path()) return ".";
  return cleanPath(p.parent_path().string());
}

std::vector<std::string> candidateSimConnectPaths(const SearchEnvironment& env) {
  std::vector<std::string> out;
  // The earliest spelling keeps its place, so the order of the add calls below is the search
  // priority.
  auto add = [&](std::string_view raw) {
    std::string_view trimmed = base::TrimSpace(raw);
    if (trimmed.empty()) return;
    std::string cleaned = cleanPath(trimmed);
    for (const std::string& earlier : out) {
      if (base::EqualFoldASCII(earlier, cleaned)) return;
    }
    out.push_back(std::move(cleaned));
  };
  auto join = [&](std::string_view folder, std::initializer_list<std::string_view> parts) {
    std::filesystem::path p{std::string(folder)};
    for (std::string_view part : parts) p /= std::string(part);
    return p.string();
  };

  // An empty function means that source is not available; calling it would throw
  // std::bad_function_call.
  if (env.programPath) {
    if (std::optional<std::string> program = env.programPath(); program && !program->empty()) {
      add(join(folderOf(*program), {env.libraryName}));
    }
  }
  if (env.simulatorExecutables) {
    for (const std::string& exe : env.simulatorExecutables()) {
      if (!base::TrimSpace(exe).empty()) add(join(folderOf(exe), {env.libraryName}));
    }
  }
  for (std::string_view variable : {"MSFS2024_SDK", "MSFS_SDK"}) {
    if (!env.lookupEnv) break;
    std::optional<std::string> value = env.lookupEnv(variable);
    if (!value) continue;
    std::string_view folder = base::TrimSpace(*value);
    if (folder.empty()) continue;
    add(join(folder, {"SimConnect SDK", "lib", env.libraryName}));
  }
  for (const std::string& folder : env.defaultSDKFolders) {
    add(join(folder, {"SimConnect SDK", "lib", env.libraryName}));
  }
  return out;
}

base::Result<SimConnectAPI> resolveSimConnectAPI(const SearchEnvironment& env) {
  std::vector<std::string> searched;
  for (const std::string& candidate : candidateSimConnectPaths(env)) {
    if (base::Result<SimConnectAPI> api = loadSimConnectAPI(candidate)) return api;
    searched.push_back(candidate);
  }
  // Reached only when every candidate has failed. The bare name is not added to the list, so the
  // message names full candidates alone.
  if (base::Result<SimConnectAPI> api = loadSimConnectAPI(env.libraryName)) return api;
  std::string list;
  for (const std::string& path : searched) {
    if (!list.empty()) list += "; ";
    list += path;
  }
  return base::Failf(
      "SimConnect client DLL could not be loaded. Searched: {}. Keep MSFS running so Norvane ACARS can locate its "
      "installation, or place the official x64 SimConnect.dll beside NorvaneACARS.exe",
      list);
}

}  // namespace msfs::detail
