/*
 * Runs the windowless Run for real, once to a normal end and once for each of its two early
 * failures, comparing what reaches stdout.
 */
#include <gtest/gtest.h>

#include <thread>

#include "webviewhost/host.h"

namespace webviewhost {
namespace {

TEST(HeadlessRun, PrintsTheStartAddressAndReturnsWhenDoneCloses) {
  // Declared before closer, so the jthread is joined before the signal it closes is destroyed.
  base::StopSignal done;
  // Closed while Run waits or before: either way it returns.
  std::jthread closer([&] { done.Close(); });
  ::testing::internal::CaptureStdout();
  // Blocks this thread until closer has closed the signal, hence the second thread.
  auto status = webviewhost::Run(Options{.URL = "http://127.0.0.1:49152/?k=00ff", .Done = &done});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(status.has_value());
  EXPECT_EQ(out, "http://127.0.0.1:49152/?k=00ff\n");
}

// The first call stops at the address check, the second at the missing signal; both come before
// the print, so stdout stays empty.
TEST(HeadlessRun, FailsWithoutAddressOrStopSignal) {
  base::StopSignal done;
  ::testing::internal::CaptureStdout();
  auto blank = webviewhost::Run(Options{.URL = " ", .Done = &done});
  auto noSignal = webviewhost::Run(Options{.URL = "http://127.0.0.1:1/"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Text(), "embedded WebKitGTK URL is required");
  ASSERT_FALSE(noSignal.has_value());
  EXPECT_EQ(noSignal.error().Text(), "the headless window host needs a stop signal");
}

}  // namespace
}  // namespace webviewhost
