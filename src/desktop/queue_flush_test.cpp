/*
 * Runs FlushQueue against a scripted in-memory queue and checks the order in which outcomes are
 * told, which items stay queued and which failure is handed back. LoggedQueue supplies the
 * callbacks; they work on its own items and log, so a test sets up the items and answers, flushes,
 * then compares what is left. No network or lock is involved.
 */
#include "desktop/queue_flush.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/scripted_api_test_util.h"

namespace desktop {
namespace {
namespace queue_flush_tests {

using testing::HTTPStatusError;

// A queue of ids whose flush writes every outcome to a log, in the order
// the loop tells them.
struct LoggedQueue {
  std::vector<std::string> items;
  std::vector<std::string> log;
  // Holds each item handed to send, whatever the answer, which tells an item never attempted from
  // one that failed.
  std::vector<std::string> tried;
  bool backedOff = false;
  // The answer to each item; none: accepted.
  std::function<base::Status(const std::string&)> answer;
  // The item a permanent rejection keeps queued, with its failure.
  std::string keepID;

  // The callbacks capture this, so the queue must outlive the returned value and stay where it is.
  // They read its fields when called, so a later change to answer or backedOff still counts. The
  // snapshot is a copy, which lets ack erase from items while the loop walks on.
  QueueFlush<std::string> Flush() {
    return QueueFlush<std::string>{
        .backedOff = [this] { return backedOff; },
        .beforeSnapshot = [this] { log.push_back("before snapshot"); },
        .snapshot = [this] { return items; },
        .left = [this] { return items.size(); },
        .id = [](const std::string& item) -> const std::string& { return item; },
        .ack = [this](const std::string& id) { std::erase(items, id); },
        .send =
            [this](const base::Context&, const std::string& item) {
              // Recorded before the answer is known, so a failing item is listed too.
              tried.push_back(item);
              return answer ? answer(item) : base::Ok();
            },
        .sendTimeout = std::chrono::seconds(10),
        .keep = [this](const std::vector<std::string>& all, size_t at,
                       const base::Error& err) -> std::optional<base::Error> {
          if (all[at] != keepID) return std::nullopt;
          // Wraps the rejection as the cause, so its HTTP status can still be read from the kept
          // failure.
          return base::Error::WithCause("kept " + all[at], err);
        },
        .sent = [this] { log.push_back("sent"); },
        .failed = [this](const base::Error& err) { log.push_back("failed: " + err.Text()); },
        .dropped = [this](const std::string& id, const base::Error&) { log.push_back("dropped " + id); },
        .rateLimited = [this] { log.push_back("rate limited"); },
        .sessionClosed = [this] { log.push_back("session closed"); },
        .finished = [this] { log.push_back("finished"); },
    };
  }
  // Longer than the 10 second send timeout, so the flush's own deadline does not cut a send short.
  base::Context ctx() const { return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30)); }
};

const std::string k503 = "Norvane ACARS API returned HTTP 503: {\"message\":\"scripted\"}";

// Of four items, "a" is accepted and "bad" (422) is dropped, and both leave the queue. The 503 on
// "b" ends the loop, so "c" is never tried and two stay queued.
TEST(QueueFlush, SendsInOrderDropsRejectedItemsAndStopsAtOtherFailures) {
  LoggedQueue q;
  q.items = {"a", "bad", "b", "c"};
  q.answer = [](const std::string& item) -> base::Status {
    if (item == "bad") return base::Fail(HTTPStatusError(422));
    if (item == "b") return base::Fail(HTTPStatusError(503));
    return base::Ok();
  };
  std::optional<base::Error> stoppedBy;
  EXPECT_EQ(FlushQueue(q.ctx(), "s", q.Flush(), &stoppedBy), 2u);
  EXPECT_EQ(q.tried, (std::vector<std::string>{"a", "bad", "b"}));
  EXPECT_EQ(q.items, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(q.log, (std::vector<std::string>{"before snapshot", "sent", "dropped bad", "failed: " + k503, "finished"}));
  ASSERT_TRUE(stoppedBy);
  EXPECT_EQ(stoppedBy->Text(), k503);

  // stoppedBy still holds the 503 here, so the second flush must clear it as well as send the two
  // items left.
  q.answer = nullptr;
  q.log.clear();
  EXPECT_EQ(FlushQueue(q.ctx(), "s", q.Flush(), &stoppedBy), 0u);
  EXPECT_FALSE(stoppedBy) << "a flush that sent everything stopped at nothing";
  EXPECT_EQ(q.log, (std::vector<std::string>{"before snapshot", "sent", "sent", "finished"}));
}

// What a failure that is no permanent rejection tells besides the failure
// itself.
TEST(QueueFlush, ARateLimitOrAClosedSessionIsToldBeforeTheFailure) {
  struct Case {
    int status;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {429, {"rate limited"}},
      {409, {"session closed"}},
      {503, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LoggedQueue q;
    q.items = {"a", "b"};
    q.answer = [&](const std::string&) -> base::Status { return base::Fail(HTTPStatusError(c.status)); };
    std::optional<base::Error> stoppedBy;
    // The first item's failure ends the flush and acknowledges nothing, so both items remain.
    EXPECT_EQ(FlushQueue(q.ctx(), "s", q.Flush(), &stoppedBy), 2u);
    std::vector<std::string> want{"before snapshot"};
    want.insert(want.end(), c.told.begin(), c.told.end());
    want.push_back("failed: " + HTTPStatusError(c.status).Text());
    want.push_back("finished");
    EXPECT_EQ(q.log, want);
    ASSERT_TRUE(stoppedBy);
    EXPECT_EQ(api::HTTPStatusCode(*stoppedBy), c.status);
  }
}

// A kept rejection is neither acknowledged nor told as dropped, and it blocks the queue: "after"
// would be accepted but is not tried.
TEST(QueueFlush, ARejectionTheFlushKeepsStopsItWithTheKeptFailure) {
  LoggedQueue q;
  q.items = {"d1", "after"};
  q.keepID = "d1";
  q.answer = [](const std::string& item) -> base::Status {
    return item == "d1" ? base::Fail(HTTPStatusError(422)) : base::Ok();
  };
  std::optional<base::Error> stoppedBy;
  EXPECT_EQ(FlushQueue(q.ctx(), "s", q.Flush(), &stoppedBy), 2u);
  EXPECT_EQ(q.tried, (std::vector<std::string>{"d1"}));
  ASSERT_TRUE(stoppedBy);
  EXPECT_TRUE(stoppedBy->Text().starts_with("kept d1")) << stoppedBy->Text();
  EXPECT_EQ(api::HTTPStatusCode(*stoppedBy), 422) << "the rejection stays in the chain";
  // The log must carry the wrapped failure from keep, the same one stoppedBy receives, not the
  // bare 422.
  EXPECT_EQ(q.log, (std::vector<std::string>{"before snapshot", "failed: " + stoppedBy->Text(), "finished"}));
}

// A blank session, a back-off or a deadline already passed: nothing is
// sent, and what is queued is all still there.
TEST(QueueFlush, NothingIsSentWithoutASessionInABackOffOrPastTheDeadline) {
  {
    LoggedQueue q;
    q.items = {"a"};
    // The 0 is not the queue's length: a blank session returns before any callback runs, left
    // included, though one item is queued.
    EXPECT_EQ(FlushQueue(q.ctx(), " ", q.Flush()), 0u);
    EXPECT_TRUE(q.tried.empty());
    EXPECT_TRUE(q.log.empty());
  }
  {
    LoggedQueue q;
    q.items = {"a", "b"};
    q.backedOff = true;
    // Filled beforehand to show that a held flush clears an earlier failure too.
    std::optional<base::Error> stoppedBy = base::Error::New("earlier");
    EXPECT_EQ(FlushQueue(q.ctx(), "s", q.Flush(), &stoppedBy), 2u);
    EXPECT_FALSE(stoppedBy);
    EXPECT_TRUE(q.tried.empty());
    EXPECT_TRUE(q.log.empty()) << "held before it waits for anything";
  }
  for (const size_t queued : {3u, 1u}) {
    LoggedQueue q;
    for (size_t i = 0; i < queued; ++i) q.items.push_back(std::to_string(i));
    // Cancelled before the flush starts, so the loop breaks ahead of its first send. The snapshot
    // has been taken by then, which is why "before snapshot" and "finished" are still logged.
    const base::Context ended = base::Context::WithCancel(base::Context::Background());
    ended.Cancel();
    EXPECT_EQ(FlushQueue(ended, "s", q.Flush()), queued);
    EXPECT_TRUE(q.tried.empty());
    EXPECT_EQ(q.log, (std::vector<std::string>{"before snapshot", "finished"}));
  }
}

TEST(QueueFlush, EachSendEndsWithTheFlush) {
  LoggedQueue q;
  q.items = {"a"};
  std::vector<base::Context> calls;
  QueueFlush<std::string> flush = q.Flush();
  // Keeps the context of the send so it can be examined after the flush has returned.
  flush.send = [&](const base::Context& call, const std::string&) {
    calls.push_back(call);
    return base::Ok();
  };
  const base::Context ended = base::Context::WithCancel(base::Context::Background());
  EXPECT_EQ(FlushQueue(ended, "s", flush), 0u);
  ASSERT_EQ(calls.size(), 1u);
  // Checked before the cancel; had the context already ended, the last check would prove nothing.
  EXPECT_FALSE(calls[0].Done());
  ended.Cancel();
  EXPECT_TRUE(calls[0].Done()) << "the send's context ends with the flush's";
}

}  // namespace queue_flush_tests
}  // namespace
}  // namespace desktop
