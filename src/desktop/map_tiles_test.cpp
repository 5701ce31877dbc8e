#include "desktop/map_tiles.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "api/map_tiles.h"

namespace desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(MapTileGate, FourAtATimeAndAFifthWaitsForAFreedSlot) {
  const base::Context forever = base::Context::Background();
  mapTileGate gate;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(gate.Acquire(forever, milliseconds(0)));
  // All four held: a fifth gives up once its wait is over.
  const base::Status busy = gate.Acquire(forever, milliseconds(20));
  ASSERT_FALSE(busy);
  const auto* fetch = busy.error().As<api::MapTileFetchError>();
  ASSERT_NE(fetch, nullptr);
  EXPECT_EQ(fetch->Reason, api::tile_reason::kBusy);

  // A slot freed while the fifth waits lets it in.
  std::thread releaser([&] { gate.Release(); });
  EXPECT_TRUE(gate.Acquire(forever, seconds(30)));
  releaser.join();

  { mapTileGate::Slot held(gate); }  // gives the fifth's slot back
  EXPECT_TRUE(gate.Acquire(forever, milliseconds(0)));
}

TEST(MapTileGate, AWaitEndsWithItsContext) {
  mapTileGate gate(1);
  ASSERT_TRUE(gate.Acquire(base::Context::Background(), milliseconds(0)));
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  auto waiting = std::async(std::launch::async, [&] { return gate.Acquire(ctx, std::chrono::hours(1)); });
  ASSERT_TRUE(gate.AwaitWaitersForTesting(1, seconds(10)));
  ctx.Cancel();
  const bool endedWithIt = waiting.wait_for(seconds(10)) == std::future_status::ready;
  if (!endedWithIt) gate.Release();  // lets the wait end, so that the test can
  ASSERT_TRUE(endedWithIt) << "the wait outlived its context";
  const base::Status ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::kCanceled)) << ended.error().Text();

  // An ended context still takes a free slot at once, and fails the wait.
  gate.Release();
  EXPECT_TRUE(gate.Acquire(ctx, milliseconds(0)));
  EXPECT_TRUE(base::Is(gate.Acquire(ctx, std::chrono::hours(1)).error(), base::kCanceled));
}

}  // namespace
}  // namespace desktop
