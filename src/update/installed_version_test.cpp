#include "update/installed_version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace update {
namespace {

namespace fs = std::filesystem;

TEST(InstalledVersionTest, ReadsTheVersionFileBesideTheExecutable) {
  support::TempDir tmp("installed-version");
  fs::path dir = tmp.Path();
  fs::path exe = dir / "TAVIKTracker";
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    std::string want;
  };
  const Case cases[] = {
      {"v0.2.0\r\n", "0.2.0"},
      {"  1.4.0-rc.2+build.5 \n", "1.4.0-rc.2+build.5"},
      {"0.2", "0.1.0-beta.4.4"},
      {"", "0.1.0-beta.4.4"},
      {"V0.2.0", "0.1.0-beta.4.4"},
      {"0.2.0\n0.3.0\n", "0.1.0-beta.4.4"},
      {std::string(100000, '9') + ".0.0", "0.1.0-beta.4.4"},  // too large to be a version file
      {std::nullopt, "0.1.0-beta.4.4"},
  };
  for (const Case& c : cases) {
    fs::remove(dir / "VERSION.txt");
    if (c.content) std::ofstream(dir / "VERSION.txt", std::ios::binary) << *c.content;
    EXPECT_EQ(InstalledVersion(exe.string()), c.want) << (c.content ? *c.content : "<none>");
  }

  std::ofstream(dir / "VERSION.txt", std::ios::binary) << "0.3.1";
  EXPECT_EQ(InstalledVersion("  " + exe.string() + "\n"), "0.3.1");
  // A folder where the file should be.
  fs::remove(dir / "VERSION.txt");
  fs::create_directory(dir / "VERSION.txt");
  EXPECT_EQ(InstalledVersion(exe.string()), "0.1.0-beta.4.4");
}

TEST(InstalledVersionTest, PathWithoutFolderGivesTheBuildVersion) {
  for (const char* path : {"", "TAVIKTracker", "./TAVIKTracker", "  ", "a/../TAVIKTracker"}) {
    EXPECT_EQ(InstalledVersion(path), "0.1.0-beta.4.4") << path;
  }
}

}  // namespace
}  // namespace update
