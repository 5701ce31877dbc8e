#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/context_test_util.h"
#include "base/threads.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Generous bound for "returned promptly" checks: far below the long waits
// the tests interrupt, far above any scheduling hiccup.
constexpr auto kPrompt = 3s;

bool IsErr(const Context& ctx, const Error& want) {
  auto err = ctx.Err();
  return err.has_value() && Is(*err, want);
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.Remaining().has_value());
  EXPECT_FALSE(bg.WaitFor(5ms));
  EXPECT_TRUE(bg.SleepFor(1ms).has_value());
}

TEST(ContextTest, CancelReachesDescendantsButNotAncestors) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  Context grandchild = Context::WithTimeout(child, 1h);
  Context sibling = Context::WithCancel(parent);

  child.Cancel();
  EXPECT_TRUE(IsErr(child, kCanceled));
  EXPECT_TRUE(IsErr(grandchild, kCanceled));
  EXPECT_FALSE(parent.Err().has_value());
  EXPECT_FALSE(sibling.Err().has_value());

  // A copy is the same context.
  Context copy = sibling;
  copy.Cancel();
  EXPECT_TRUE(IsErr(sibling, kCanceled));
  EXPECT_FALSE(parent.Done());

  parent.Cancel();
  EXPECT_TRUE(IsErr(parent, kCanceled));
  // A child made from an ended parent starts ended.
  EXPECT_TRUE(IsErr(Context::WithCancel(parent), kCanceled));
  EXPECT_TRUE(IsErr(Context::WithTimeout(parent, 1h), kCanceled));
}

TEST(ContextTest, ErrorKeepsItsIdentityThroughWrapping) {
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  Error wrapped = Error::Wrap("fetch bids", Error::Wrap("send request", *ctx.Err()));
  EXPECT_TRUE(Is(wrapped, kCanceled));
  EXPECT_FALSE(Is(wrapped, kDeadlineExceeded));
  EXPECT_EQ(wrapped.Text(), "fetch bids: send request: context canceled");

  Context late = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(Is(Error::Wrap("read", *late.Err()), kDeadlineExceeded));
  EXPECT_EQ(late.Err()->Text(), "context deadline exceeded");
}

TEST(ContextTest, ChildDeadlineIsTheEarlierOfOwnAndParents) {
  auto now = SteadyClock::now();
  Context parent = Context::WithDeadline(Context::Background(), now + 1h);
  Context later = Context::WithDeadline(parent, now + 2h);
  Context earlier = Context::WithDeadline(parent, now + 30min);
  Context plain = Context::WithCancel(parent);
  EXPECT_EQ(later.Deadline(), now + 1h);
  EXPECT_EQ(earlier.Deadline(), now + 30min);
  EXPECT_EQ(plain.Deadline(), now + 1h);
  ASSERT_TRUE(earlier.Remaining().has_value());
  EXPECT_LE(*earlier.Remaining(), 30min);
  EXPECT_GT(*earlier.Remaining(), 29min);

  // The parent's deadline ends the child without anybody cancelling.
  Context shortParent = Context::WithTimeout(Context::Background(), 20ms);
  Context longChild = Context::WithTimeout(shortParent, 1h);
  EXPECT_FALSE(longChild.Done());
  EXPECT_TRUE(longChild.WaitFor(10s));
  EXPECT_TRUE(IsErr(longChild, kDeadlineExceeded));
  EXPECT_EQ(longChild.Remaining(), std::chrono::nanoseconds::zero());
}

TEST(ContextTest, FirstErrorWins) {
  Context expired = Context::WithTimeout(Context::Background(), -1ms);
  expired.Cancel();
  EXPECT_TRUE(IsErr(expired, kDeadlineExceeded));

  Context cancelled = Context::WithTimeout(Context::Background(), 10ms);
  cancelled.Cancel();
  // Past its deadline once a context with the same deadline has ended.
  Context::WithDeadline(Context::Background(), *cancelled.Deadline()).Wait();
  EXPECT_TRUE(IsErr(cancelled, kCanceled));
}

TEST(ContextTest, OnDoneRunsOnceOnCancel) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  int parentCalls = 0;
  int childCalls = 0;
  int removedCalls = 0;
  auto a = parent.OnDone([&] { ++parentCalls; });
  auto b = child.OnDone([&] { ++childCalls; });
  {
    auto removed = child.OnDone([&] { ++removedCalls; });
  }
  child.Cancel();
  child.Cancel();
  EXPECT_EQ(childCalls, 1);
  EXPECT_EQ(parentCalls, 0);
  parent.Cancel();
  parent.Cancel();
  EXPECT_EQ(parentCalls, 1);
  EXPECT_EQ(childCalls, 1);
  EXPECT_EQ(removedCalls, 0);

  // Registering on an ended context runs the callback at once, on this thread.
  std::thread::id ranOn;
  auto late = child.OnDone([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(ContextTest, OnDoneRunsWhenAParentIsCancelled) {
  Context parent = Context::WithCancel(Context::Background());
  Context grandchild = Context::WithCancel(Context::WithCancel(parent));
  std::atomic<int> calls{0};
  auto reg = grandchild.OnDone([&] { ++calls; });
  parent.Cancel();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(IsErr(grandchild, kCanceled));
}

TEST(ContextTest, OnDoneRunsWhenTheDeadlinePasses) {
  // Nobody calls Err() or waits on the context: the shared timer must fire.
  Context ctx = Context::WithTimeout(Context::Background(), 20ms);
  Context child = Context::WithCancel(ctx);
  StopSignal fired;
  StopSignal childFired;
  auto reg = ctx.OnDone([&] { fired.Close(); });
  auto childReg = child.OnDone([&] { childFired.Close(); });
  ASSERT_TRUE(fired.WaitFor(10s));
  ASSERT_TRUE(childFired.WaitFor(10s));
  EXPECT_TRUE(IsErr(ctx, kDeadlineExceeded));
  EXPECT_TRUE(IsErr(child, kDeadlineExceeded));

  // Several deadlines in one timer, fired in order, the removed one never.
  StopSignal allFired;
  std::atomic<int> calls{0};
  std::atomic<bool> removedRan{false};
  std::vector<Context> contexts;
  std::vector<Context::Registration> regs;
  for (int i = 0; i < 5; ++i) {
    contexts.push_back(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(10 + 5 * i)));
    regs.push_back(contexts.back().OnDone([&] {
      if (++calls == 5) allFired.Close();
    }));
  }
  Context removed = Context::WithTimeout(Context::Background(), 10ms);
  { auto gone = removed.OnDone([&] { removedRan = true; }); }
  contexts.back().Wait();
  ASSERT_TRUE(allFired.WaitFor(10s));
  EXPECT_EQ(calls.load(), 5);
  EXPECT_FALSE(removedRan.load());
}

TEST(ContextTest, WaitAndSleepEndWithTheContext) {
  Context ctx = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));
  EXPECT_TRUE(ctx.SleepFor(5ms).has_value());

  std::jthread canceller([&] {
    // Once the sleep below has begun.
    EXPECT_TRUE(testing::AwaitWatchers(ctx));
    ctx.Cancel();
  });
  auto start = SteadyClock::now();
  Status slept = ctx.SleepFor(60s);
  EXPECT_LT(SteadyClock::now() - start, kPrompt);
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(Is(slept.error(), kCanceled));
  EXPECT_TRUE(ctx.WaitFor(0ms));
  ctx.Wait();  // returns at once once ended

  Context timed = Context::WithTimeout(Context::Background(), 20ms);
  start = SteadyClock::now();
  Status cut = timed.SleepFor(60s);
  EXPECT_LT(SteadyClock::now() - start, kPrompt);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(Is(cut.error(), kDeadlineExceeded));

  Context waited = Context::WithTimeout(Context::Background(), 20ms);
  waited.Wait();
  EXPECT_TRUE(IsErr(waited, kDeadlineExceeded));
}

TEST(ContextTest, DroppedChildrenAreForgotten) {
  Context parent = Context::WithCancel(Context::Background());
  for (int i = 0; i < 100; ++i) {
    Context child = Context::WithTimeout(parent, 1h);
    auto reg = child.OnDone([] {});
    Context grandchild = Context::WithCancel(child);
  }
  EXPECT_EQ(parent.ChildrenForTesting(), 0u);
  Context kept = Context::WithCancel(parent);
  EXPECT_EQ(parent.ChildrenForTesting(), 1u);
  parent.Cancel();
  EXPECT_TRUE(kept.Done());
}

TEST(ContextTest, CallbackMayHoldTheLastHandleOfAChild) {
  // The callback owns the only handle of a child; dropping it after the
  // callback ran must not deadlock on the parent's lock.
  Context parent = Context::WithCancel(Context::Background());
  Context::Registration reg;
  {
    Context child = Context::WithCancel(parent);
    reg = parent.OnDone([child] { (void)child.Done(); });
  }
  parent.Cancel();
  EXPECT_TRUE(parent.Done());

  // Removing a registration destroys its callback too.
  Context other = Context::WithCancel(Context::Background());
  Context::Registration removed;
  {
    Context child = Context::WithCancel(other);
    removed = other.OnDone([child] {});
  }
  removed = Context::Registration();
  EXPECT_EQ(other.ChildrenForTesting(), 0u);
}

TEST(ContextTest, RemovingARunningCallbackWaitsForIt) {
  Context ctx = Context::WithCancel(Context::Background());
  StopSignal started;
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx.OnDone([&] {
    started.Close();
    // Returns only once the removal below waits for it.
    EXPECT_TRUE(testing::AwaitWatchers(ctx));
    finished = true;
  }));
  std::jthread canceller([&] { ctx.Cancel(); });
  ASSERT_TRUE(started.WaitFor(10s));
  reg.reset();
  EXPECT_TRUE(finished.load());
}

TEST(ContextTest, DroppingARegistrationAfterTheEndStillRunsItOnce) {
  // The deadline passed (seen by Wait) but the timer may not have fired yet.
  for (int round = 0; round < 20; ++round) {
    const SteadyClock::time_point due = SteadyClock::now() + 2ms;
    // Due just after ctx: the timer, which fires in order, has come past ctx
    // once it has fired this one.
    StopSignal timerPassed;
    Context later = Context::WithDeadline(Context::Background(), due + 1ns);
    auto laterReg = later.OnDone([&] { timerPassed.Close(); });
    Context ctx = Context::WithDeadline(Context::Background(), due);
    std::atomic<int> calls{0};
    auto reg = std::make_unique<Context::Registration>(ctx.OnDone([&] { ++calls; }));
    ctx.Wait();
    reg.reset();
    EXPECT_EQ(calls.load(), 1);
    ASSERT_TRUE(timerPassed.WaitFor(10s));
    EXPECT_EQ(calls.load(), 1);
  }
  // A callback that drops another registration of the same context while it
  // is being cancelled: the other callback still runs once, no deadlock.
  Context ctx = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(ctx);
  int otherCalls = 0;
  auto other = std::make_unique<Context::Registration>(ctx.OnDone([&] { ++otherCalls; }));
  auto dropper = child.OnDone([&] { other.reset(); });  // children end before their parent's callbacks run
  ctx.Cancel();
  EXPECT_EQ(otherCalls, 1);
}

TEST(ContextTest, ACallbackMayRemoveItsOwnRegistration) {
  Context ctx = Context::WithCancel(Context::Background());
  Context::Registration reg;
  int calls = 0;
  reg = ctx.OnDone([&] {
    ++calls;
    reg = Context::Registration();  // must not wait for itself
  });
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, ConcurrentUse) {
  // Many threads deriving, registering and cancelling under one parent while
  // it is cancelled: every callback runs exactly once.
  Context parent = Context::WithCancel(Context::Background());
  std::atomic<int> registered{0};
  std::atomic<int> ran{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        std::vector<std::pair<Context, Context::Registration>> held;
        for (int i = 0; i < 200; ++i) {
          Context c = (i % 2 == 0) ? Context::WithCancel(parent) : Context::WithTimeout(parent, 1h);
          ++registered;
          held.emplace_back(c, c.OnDone([&] { ++ran; }));
          if ((i + t) % 3 == 0) c.Cancel();
          (void)c.Err();
        }
        parent.Cancel();
        for (auto& [c, r] : held) c.Wait();
      });
    }
  }
  EXPECT_EQ(ran.load(), registered.load());
}

}  // namespace
}  // namespace base
