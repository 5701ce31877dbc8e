#include "base/paths.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// This test program is built into the module's own build folder, so the
// answer can be checked against where CMake put it.
TEST(Paths, ExecutableIsThisTestProgram) {
  Result<std::filesystem::path> exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Text();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "base_test");
  std::error_code ec;
  const std::filesystem::path built = std::filesystem::path(TAVIK_BINARY_DIR) / "src/base/base_test";
  EXPECT_TRUE(std::filesystem::equivalent(*exe, built, ec)) << *exe << " vs " << built;

  Result<std::filesystem::path> dir = ExecutableDirectory();
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(*dir, exe->parent_path());
  EXPECT_TRUE(std::filesystem::equivalent(*dir, built.parent_path(), ec));
}

}  // namespace
}  // namespace base
