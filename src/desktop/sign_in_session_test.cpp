/*
 * Checks that a sign-out clears the last search and outdates a restore already under way.
 */
#include "desktop/sign_in_session.h"

#include <memory>

#include <gtest/gtest.h>

#include "desktop/app_test_util.h"

namespace desktop {
namespace {

TEST(SignInSessionTest, SigningOutForgetsTheLastSearchAndOvertakesARestore) {
  SignInSession session(std::make_shared<testing::MemoryStore>());
  session.SetLastSearchLocked({.Departure = "EDDF", .Page = 3});
  const uint64_t restoreBegan = session.GenerationLocked();
  const ViewState signedOut;
  // Nobody is signed in and the generation still matches, so the overtaking seen below can only
  // come from the sign-out.
  ASSERT_FALSE(session.OvertakenLocked(restoreBegan, signedOut));

  session.SignedOutLocked();
  EXPECT_EQ(session.LastSearchLocked().Departure, "");
  EXPECT_EQ(session.LastSearchLocked(), api::FlightSearchRequest{});
  EXPECT_TRUE(session.OvertakenLocked(restoreBegan, signedOut)) << "a restore begun before the sign-out drops its result";
}

}  // namespace
}  // namespace desktop
