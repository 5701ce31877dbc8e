// Finding and loading the SimConnect client library at run time.
//
// The library is looked for, in order, beside the running program, beside
// each running Microsoft Flight Simulator executable, in the SDK folders
// named by MSFS2024_SDK and MSFS_SDK, and in the two default SDK folders;
// then by bare name through the system's library search. The first that
// loads and exports all eight procedures is used. A loaded library is never
// released (also not one that lacked a procedure), and loading the same file
// again gives the module already loaded, so searching at every Connect costs
// nothing that accumulates.
//
// Thread safety: free functions; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sim/msfs/simconnect_api.h"

namespace msfs::detail {

// What the search looks at. PlatformSearch() gives this computer's; tests
// hand in their own.
struct SearchEnvironment {
  // The running program's full path; nullopt when unknown.
  std::function<std::optional<std::string>()> programPath;
  // Full paths of the running simulator executables, in process order.
  std::function<std::vector<std::string>()> simulatorExecutables;
  // One environment variable; nullopt when not set.
  std::function<std::optional<std::string>(std::string_view)> lookupEnv;
  // The default SDK folders ("C:\MSFS 2024 SDK", "C:\MSFS SDK" in this
  // platform's form).
  std::vector<std::string> defaultSDKFolders;
  // The library's file name, also used for the bare-name attempt.
  std::string libraryName;
};

// This computer: see resolver_linux.cpp.
SearchEnvironment platformSearch();

// The candidate full paths, in search order: each trimmed, skipped when
// empty, cleaned to its shortest form, and skipped when it equals an earlier
// one ignoring case.
std::vector<std::string> candidateSimConnectPaths(const SearchEnvironment& env);

// Loads the library at path (a name without folder goes through the system's
// search) and finds the eight procedures. Fails with the loader's reason or
// the name of the first procedure missing.
base::Result<SimConnectAPI> loadSimConnectAPI(const std::string& path);

// The first candidate that works, else the library by bare name, else
// "SimConnect client DLL could not be loaded. Searched: <candidates joined
// by "; ">. Keep MSFS running ...".
base::Result<SimConnectAPI> resolveSimConnectAPI(const SearchEnvironment& env);

// Shortest equivalent form of a path ("a//b/./c/.." is "a/b"), without a
// trailing separator except for the root.
std::string cleanPath(std::string_view path);
// The folder part of a path ("." when there is none).
std::string folderOf(std::string_view path);

}  // namespace msfs::detail
