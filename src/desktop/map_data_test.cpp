/*
 * Checks that cancelling the context of a tile fetch that waits for a slot ends the wait with the
 * cancel error, and that slots can be taken again afterwards.
 */
#include "desktop/map_data.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/threads.h"

namespace desktop {
namespace {

using std::chrono::seconds;

// Four fetches hold the gate's slots; a fifth waits for one until its wait
// context ends, and never runs its fetch.
TEST(MapDataTest, ATileWaitingForASlotEndsWithItsWaitContextAndTheSlotsComeBack) {
  MapData data;
  base::StopSignal release;
  base::StopSignal allFetching;
  std::atomic<int> fetching = 0;
  const auto held = [&]() -> base::Result<api::MapTile> {
    // Each thread gets its own count, so exactly one sees 4 and closes the signal.
    if (++fetching == 4) allFetching.Close();
    release.Wait();
    return api::MapTile{};
  };
  const base::Context waitCtx = base::Context::WithCancel(base::Context::Background());
  std::vector<std::thread> fetches;
  std::atomic<bool> fifthFetched = false;
  // Declared before ending, so it is destroyed after it: the future's destructor blocks until the
  // task is done, which needs the cancel first.
  std::future<base::Result<api::MapTile>> fifth;
  // A failed assertion below still lets every fetch end.
  struct Ending {
    base::StopSignal& release;
    const base::Context& waitCtx;
    std::vector<std::thread>& fetches;
    ~Ending() {
      release.Close();
      waitCtx.Cancel();
      for (auto& t : fetches) {
        // After a normal run the threads are already joined, and joining again would throw.
        if (t.joinable()) t.join();
      }
    }
  } ending{release, waitCtx, fetches};
  for (int i = 0; i < 4; ++i) {
    fetches.emplace_back([&] { EXPECT_TRUE(data.FetchTile(base::Context::Background(), std::chrono::hours(1), held)); });
  }
  ASSERT_TRUE(allFetching.WaitFor(seconds(10)));
  fifth = std::async(std::launch::async, [&] {
    return data.FetchTile(waitCtx, std::chrono::hours(1), [&]() -> base::Result<api::MapTile> {
      fifthFetched = true;
      return api::MapTile{};
    });
  });
  // Cancelling only once the fifth is counted as waiting makes the cancel hit a wait under way.
  ASSERT_TRUE(data.AwaitTileWaitersForTesting(1, seconds(10)));

  waitCtx.Cancel();
  // Kept in a variable, so the held fetches are released and joined before a failure ends the
  // test.
  const bool endedWithIt = fifth.wait_for(seconds(10)) == std::future_status::ready;
  release.Close();
  for (auto& t : fetches) t.join();
  ASSERT_TRUE(endedWithIt) << "the wait outlived its context";
  const base::Result<api::MapTile> ended = fifth.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::kCanceled)) << ended.error().Text();
  EXPECT_FALSE(fifthFetched);
  // Every slot came back: four more fetch without waiting.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(data.FetchTile(base::Context::Background(), std::chrono::milliseconds(0),
                               [] { return base::Result<api::MapTile>(api::MapTile{}); }));
  }
}

}  // namespace
}  // namespace desktop
