#include "sim/msfs/resolver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fakes/simconnect/control.h"
#include "support/temp_dir.h"

namespace msfs::detail {
namespace {

SearchEnvironment makeEnvironment(std::optional<std::string> program, std::vector<std::string> simulators,
                      std::map<std::string, std::string> variables = {}, std::vector<std::string> defaults = {}) {
  SearchEnvironment env;
  env.programPath = [program] { return program; };
  env.simulatorExecutables = [simulators] { return simulators; };
  env.lookupEnv = [variables](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(std::string(name));
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
  env.defaultSDKFolders = std::move(defaults);
  env.libraryName = "SimConnect.dll";
  return env;
}

TEST(SimConnectSearch, CandidatesInOrderEachOnce) {
  const SearchEnvironment env =
      makeEnvironment("/opt/tavik//bin/./TAVIKTracker",
          {"/games/MSFS/FlightSimulator.exe", "/OPT/TAVIK/BIN/FlightSimulator2024.exe", "  ",
           "/games/msfs/../msfs/FlightSimulator.exe"},
          {{"MSFS2024_SDK", " /sdk/2024/ "}, {"MSFS_SDK", " \t"}},
          {"/home/pilot/.wine/drive_c/MSFS 2024 SDK", "/home/pilot/.wine/drive_c/MSFS SDK"});
  EXPECT_EQ(candidateSimConnectPaths(env), (std::vector<std::string>{
                                               "/opt/tavik/bin/SimConnect.dll",
                                               "/games/MSFS/SimConnect.dll",
                                               "/sdk/2024/SimConnect SDK/lib/SimConnect.dll",
                                               "/home/pilot/.wine/drive_c/MSFS 2024 SDK/SimConnect SDK/lib/SimConnect.dll",
                                               "/home/pilot/.wine/drive_c/MSFS SDK/SimConnect SDK/lib/SimConnect.dll",
                                           }));

  // An unknown program path is left out; both SDK variables count.
  const SearchEnvironment bare = makeEnvironment(std::nullopt, {}, {{"MSFS2024_SDK", "/a"}, {"MSFS_SDK", "/b"}});
  EXPECT_EQ(candidateSimConnectPaths(bare),
            (std::vector<std::string>{"/a/SimConnect SDK/lib/SimConnect.dll", "/b/SimConnect SDK/lib/SimConnect.dll"}));
}

TEST(SimConnectSearch, CleansPaths) {
  EXPECT_EQ(cleanPath("/a//b/./c/.."), "/a/b");
  EXPECT_EQ(cleanPath("/a/b/"), "/a/b");
  EXPECT_EQ(cleanPath("/"), "/");
  EXPECT_EQ(cleanPath("/.."), "/");
  EXPECT_EQ(cleanPath("a/../.."), "..");
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(folderOf("/opt/x/TAVIKTracker"), "/opt/x");
  EXPECT_EQ(folderOf("TAVIKTracker"), ".");
}

TEST(SimConnectSearch, TakesTheFirstCompleteLibrary) {
  const std::string incomplete = fakes::FakeSimConnect::IncompleteLibraryPath();
  const std::string complete = fakes::FakeSimConnect::LibraryPath();
  // The incomplete one is found first, beside the program, and passed over.
  auto api = resolveSimConnectAPI(makeEnvironment(incomplete, {complete}));
  ASSERT_TRUE(api.has_value()) << api.error().Text();
  EXPECT_NE(api->TransmitClientEvent, nullptr);

  auto missing = loadSimConnectAPI(incomplete);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "load " + incomplete + ": no procedure SimConnect_TransmitClientEvent");
}

TEST(SimConnectSearch, NamesEverythingItTriedWhenNothingLoads) {
  support::TempDir tmp("simconnect");
  const std::string empty = tmp.Path().string();
  const std::string incomplete = fakes::FakeSimConnect::IncompleteLibraryPath();

  auto api =
      resolveSimConnectAPI(makeEnvironment(empty + "/TAVIKTracker", {incomplete}, {{"MSFS_SDK", empty + "/sdk"}}));
  ASSERT_FALSE(api.has_value());
  EXPECT_EQ(api.error().Text(),
            "SimConnect client DLL could not be loaded. Searched: " + empty + "/SimConnect.dll; " + incomplete + "; " +
                empty + "/sdk/SimConnect SDK/lib/SimConnect.dll. Keep MSFS running so Norvane ACARS can locate its "
                "installation, or place the official x64 SimConnect.dll beside NorvaneACARS.exe");
}

}  // namespace
}  // namespace msfs::detail
