// The per-user base folder below which the programs keep their persistent
// files (DataPath and BridgeKeyPath build on it). The environment is handed in
// so that tests can point the programs at a folder of their own.
//
// Thread safety: free functions; the lookup must be safe to call from the
// calling thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brand {

// Looks one environment variable up; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
EnvironmentLookup ProcessEnvironment();

// The trimmed value of the variable when it names an absolute folder, else
// nullopt (unset, blank or relative).
std::optional<std::filesystem::path> AbsoluteFolderFromEnvironment(const EnvironmentLookup& env,
                                                                    std::string_view name);

// The per-user data folder: on Linux $XDG_DATA_HOME, else $HOME/.local/share
// (both persistent, never a cache), and when neither names an absolute folder,
// the temporary folder ($TMPDIR, else /tmp). Values are trimmed; relative
// values are ignored, as the XDG rules ask. Never empty; creates nothing.
std::filesystem::path UserDataBase(const EnvironmentLookup& env);

// The system's temporary folder: $TMPDIR when it names an absolute folder
// (trimmed), else /tmp. Creates nothing.
std::filesystem::path TempFolder(const EnvironmentLookup& env);

// UserDataBase without the temporary-folder fallback, for files that must
// persist (the bridge's pairing key): nullopt when neither $XDG_DATA_HOME nor
// $HOME names an absolute folder.
std::optional<std::filesystem::path> PersistentUserDataBase(const EnvironmentLookup& env);

}  // namespace brand
