/*
 * Checks how box texts are cleaned and that, with no display to be found, both calls write the
 * title, a colon and the text to stderr and a question answers No.
 */
#include "messagebox/message_box.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace messagebox {
namespace {

TEST(MessageBoxTest, TextsAsTheSystemGetsThem) {
  using namespace std::string_literals;
  EXPECT_EQ(detail::dialogText("TAVIKTracker Updated"), "TAVIKTracker Updated");
  EXPECT_EQ(detail::dialogText("bad\0text"s), "") << "a NUL makes no text";
  // A lone 0xE9 opens a three-byte sequence that is never completed; it becomes U+FFFD, the bytes
  // EF BF BD.
  EXPECT_EQ(detail::dialogText("caf\xe9"), "caf\xef\xbf\xbd") << "invalid UTF-8 is repaired, not dropped";
  EXPECT_EQ(detail::consoleText("T\0"s, "text"), ": text\n");
}

TEST(MessageBoxTest, WithoutADisplayTitleAndTextGoToStderr) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::testing::internal::CaptureStderr();
  // showOnDisplay looks for a display once per process, on its first call, so the environment must
  // be changed before the first box; a display found earlier would make this call block.
  Show("TAVIKTracker update failed", "install: disk full", Icon::kError);
  Show("TAVIKTracker Updated", "The update installed successfully.", Icon::kInformation);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TAVIKTracker update failed: install: disk full\n"), std::string::npos) << err;
  EXPECT_NE(err.find("TAVIKTracker Updated: The update installed successfully.\n"), std::string::npos) << err;
}

TEST(MessageBoxTest, AQuestionWithoutADisplayAnswersNo) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::testing::internal::CaptureStderr();
  bool yes = AskYesNo("TAVIKTracker - Confirm Exit", "Exit?");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(yes);
  EXPECT_EQ(err, "TAVIKTracker - Confirm Exit: Exit?\n");
}

}  // namespace
}  // namespace messagebox
