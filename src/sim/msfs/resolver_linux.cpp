// The Linux side of the library search: the program's path from
// /proc/self/exe, the simulator executables from /proc, the environment of
// this process, and the default SDK folders where Wine keeps drive C (the
// simulator runs under Wine or Proton here). The library is loaded with
// dlopen under whatever file name it has, so "SimConnect.dll" stays its name.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "brand/names.h"
#include "sim/msfs/process_linux.h"
#include "sim/msfs/resolver.h"

namespace msfs::detail {
namespace {

std::optional<std::string> programPath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.string();
}

std::optional<std::string> lookupEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Wine's drive C: $WINEPREFIX/drive_c, else ~/.wine/drive_c.
std::vector<std::string> defaultSDKFolders() {
  std::string prefix;
  if (auto wine = lookupEnv("WINEPREFIX"); wine && base::StartsWith(base::TrimSpace(*wine), "/")) {
    prefix = base::TrimSpace(*wine);
  } else if (auto home = lookupEnv("HOME"); home && base::StartsWith(base::TrimSpace(*home), "/")) {
    prefix = std::string(base::TrimSpace(*home)) + "/.wine";
  } else {
    return {};
  }
  return {prefix + "/drive_c/MSFS 2024 SDK", prefix + "/drive_c/MSFS SDK"};
}

}  // namespace

SearchEnvironment platformSearch() {
  SearchEnvironment env;
  env.programPath = programPath;
  env.simulatorExecutables = [] { return runningMSFSExecutablePaths(); };
  env.lookupEnv = lookupEnv;
  env.defaultSDKFolders = defaultSDKFolders();
  env.libraryName = std::string(brand::Names().simConnectLibrary);
  return env;
}

base::Result<SimConnectAPI> loadSimConnectAPI(const std::string& path) {
  // Never closed: the library stays for the life of the process.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    return base::Failf("load {}: {}", path, reason != nullptr ? reason : "unknown error");
  }
  void* found[std::size(kProcedureNames)] = {};
  for (size_t i = 0; i < std::size(kProcedureNames); ++i) {
    found[i] = ::dlsym(library, kProcedureNames[i]);
    if (found[i] == nullptr) return base::Failf("load {}: no procedure {}", path, kProcedureNames[i]);
  }
  SimConnectAPI api;
  api.Open = reinterpret_cast<decltype(api.Open)>(found[0]);
  api.Close = reinterpret_cast<decltype(api.Close)>(found[1]);
  api.AddToDataDefinition = reinterpret_cast<decltype(api.AddToDataDefinition)>(found[2]);
  api.RequestDataOnSimObject = reinterpret_cast<decltype(api.RequestDataOnSimObject)>(found[3]);
  api.SubscribeToSystemEvent = reinterpret_cast<decltype(api.SubscribeToSystemEvent)>(found[4]);
  api.CallDispatch = reinterpret_cast<decltype(api.CallDispatch)>(found[5]);
  api.MapClientEventToSimEvent = reinterpret_cast<decltype(api.MapClientEventToSimEvent)>(found[6]);
  api.TransmitClientEvent = reinterpret_cast<decltype(api.TransmitClientEvent)>(found[7]);
  return api;
}

}  // namespace msfs::detail
