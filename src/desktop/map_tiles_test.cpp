#include "desktop/map_tiles.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace desktop {
namespace {

using std::chrono::milliseconds;

TEST(MapTileGate, FourAtATimeAndAFifthWaitsForAFreedSlot) {
  mapTileGate gate;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(gate.Acquire(milliseconds(0)));
  // All four held: a fifth gives up once its wait is over.
  EXPECT_FALSE(gate.Acquire(milliseconds(20)));

  // A slot freed while the fifth waits lets it in.
  std::thread releaser([&] { gate.Release(); });
  EXPECT_TRUE(gate.Acquire(std::chrono::seconds(30)));
  releaser.join();

  { mapTileGate::Slot held(gate); }  // gives the fifth's slot back
  EXPECT_TRUE(gate.Acquire(milliseconds(0)));
}

}  // namespace
}  // namespace desktop
