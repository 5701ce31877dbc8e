// The installation as `cmake --install` lays it out (to a prefix, with and
// without DESTDIR) and as the build stages it, judged by the installation
// check that the tracker runs at every start.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "brand/brand.h"
#include "brand/names.h"
#include "installhealth/check.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a program (searched on PATH) to its end and gives its exit status, or
// -1 when it could not start or did not exit normally.
int run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<std::string> argStrings = args;
  std::vector<char*> argv, envp;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void install(const fs::path& prefix, const std::vector<std::string>& extraEnv = {}) {
  ASSERT_EQ(run({TAVIK_CMAKE_COMMAND, "--install", TAVIK_BINARY_DIR, "--prefix", prefix.string(), "--component",
                 "tracker"},
                extraEnv),
            0);
}

// The launcher's value of key, or nullopt.
std::optional<std::string> desktopValue(const std::string& entry, const std::string& key) {
  std::istringstream in(entry);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

// Checks the layout below root, installed for prefix (they differ only with
// DESTDIR).
void expectCompleteInstallation(const fs::path& root, const fs::path& prefix) {
  SCOPED_TRACE(root.string());
  const fs::path programs = root / TAVIK_INSTALL_PROGRAM_DIR;
  const std::string tracker(brand::Names().trackerExecutable);

  installhealth::Report report = installhealth::Check(programs, brand::kBuildVersion);
  EXPECT_TRUE(report.Healthy);
  // Only the simulator's and Discord's libraries come from elsewhere.
  EXPECT_EQ(installhealth::Missing(report),
            (std::vector<std::string>{std::string(brand::Names().simConnectLibrary),
                                      std::string(brand::Names().presenceLibrary)}));
  EXPECT_EQ(slurp(programs / "VERSION.txt"), std::string(brand::kBuildVersion) + "\n");
  for (std::string_view name : {brand::Names().trackerExecutable, brand::Names().bridgeExecutable,
                                brand::Names().updaterExecutable}) {
    EXPECT_EQ(::access((programs / name).c_str(), X_OK), 0) << name;
  }

  // The command in bin is the program itself (it finds its files through
  // its own resolved path).
  std::error_code ec;
  std::error_code ec2;
  EXPECT_EQ(fs::canonical(root / "bin" / tracker, ec), fs::canonical(programs / tracker, ec2));
  EXPECT_FALSE(ec) << ec.message();

  const fs::path launcher = root / "share/applications/MarvessaVA.TAVIKTracker.desktop";
  const std::string entry = slurp(launcher);
  ASSERT_FALSE(entry.empty()) << launcher;
  EXPECT_EQ(desktopValue(entry, "Exec"), "\"" + (prefix / TAVIK_INSTALL_PROGRAM_DIR / tracker).string() + "\"");
  EXPECT_EQ(desktopValue(entry, "StartupWMClass"), "MarvessaVATAVIKTrackerWebView2");
  EXPECT_EQ(desktopValue(entry, "Icon"), "MarvessaVA.TAVIKTracker");
  EXPECT_TRUE(fs::is_regular_file(root / "share/icons/hicolor/32x32/apps/MarvessaVA.TAVIKTracker.png"));

  if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
    EXPECT_EQ(run({"desktop-file-validate", launcher.string()}), 0) << entry;
  } else if (const char* ci = std::getenv("CI"); ci != nullptr && std::string_view(ci) == "true") {
    ADD_FAILURE() << "desktop-file-validate is missing (desktop-file-utils)";
  }
}

TEST(InstallLayout, InstallToAPrefixIsComplete) {
  support::TempDir dir("tavik-install");
  install(dir / "prefix");
  expectCompleteInstallation(dir / "prefix", dir / "prefix");
}

TEST(InstallLayout, DestdirInstallPointsTheLauncherAtTheFinalPlace) {
  support::TempDir dir("tavik-install");
  const fs::path destdir = dir / "package";
  install("/opt/taviktracker", {"DESTDIR=" + destdir.string()});
  expectCompleteInstallation(destdir / "opt/taviktracker", "/opt/taviktracker");
}

TEST(InstallLayout, StagedInstallationInTheBuildTreeIsComplete) {
  expectCompleteInstallation(TAVIK_STAGE_DIR, TAVIK_STAGE_DIR);
}

}  // namespace
