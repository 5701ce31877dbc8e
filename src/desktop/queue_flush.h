// The one upload loop of the offline queues: sends a session's queued items
// in order until the first failure that is not a permanent rejection. What
// tells the event and the telemetry queue apart, and where the outcomes go
// (connection health, back-off, diagnostics), is given through QueueFlush.
//
// Thread safety: FlushQueue takes no lock of its own but flush.serialize;
// the callbacks take whatever their owner needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "desktop/sync_retry.h"

namespace desktop {

template <typename Item>
struct QueueFlush {
  // Held for the whole flush; none when the caller holds the queue's flush
  // lock.
  std::mutex* serialize = nullptr;
  // Whether a rate-limit pause holds the queue now: nothing is sent.
  std::function<bool()> backedOff{};
  // Run before the snapshot is taken, when given.
  std::function<void()> beforeSnapshot{};
  std::function<std::vector<Item>()> snapshot{};
  std::function<size_t()> left{};  // still queued for the session
  std::function<const std::string&(const Item&)> id{};
  std::function<void(const std::string&)> ack{};
  // Sends the item within call.
  std::function<base::Status(const base::Context& call, const Item&)> send{};
  std::chrono::nanoseconds sendTimeout{};
  // For a permanent rejection of items[at]: the failure to keep it queued
  // and stop with, or none to drop it.
  std::function<std::optional<base::Error>(const std::vector<Item>& items, size_t at, const base::Error& err)> keep{};

  // The outcomes, each told as it happens.
  std::function<void()> sent{};
  std::function<void(const base::Error&)> failed{};
  std::function<void(const std::string& id, const base::Error& err)> dropped{};
  std::function<void()> rateLimited{};    // before failed
  std::function<void()> sessionClosed{};  // before failed
  std::function<void()> finished{};       // after a flush that looked at the queue
};

// Runs the flush for the session and gives the items still queued for it;
// stoppedBy, when given, receives the failure the flush stopped at (none
// when it sent everything, ran out of time or was held by a back-off). A
// blank session sends nothing.
template <typename Item>
size_t FlushQueue(const base::Context& ctx, std::string_view sessionID, const QueueFlush<Item>& flush,
                  std::optional<base::Error>* stoppedBy = nullptr) {
  if (stoppedBy != nullptr) stoppedBy->reset();
  if (base::TrimSpace(sessionID).empty()) return 0;
  std::unique_lock<std::mutex> flushing;
  if (flush.serialize != nullptr) flushing = std::unique_lock(*flush.serialize);
  if (flush.backedOff()) return flush.left();
  if (flush.beforeSnapshot) flush.beforeSnapshot();
  const std::vector<Item> items = flush.snapshot();
  for (size_t i = 0; i < items.size(); ++i) {
    if (ctx.Done()) break;
    const Item& item = items[i];
    const base::Status sent = flush.send(base::Context::WithTimeout(ctx, flush.sendTimeout), item);
    if (sent) {
      flush.ack(flush.id(item));
      flush.sent();
      continue;
    }
    const base::Error& err = sent.error();
    if (IsPermanentValidationError(err)) {
      if (std::optional<base::Error> kept = flush.keep(items, i, err)) {
        flush.failed(*kept);
        if (stoppedBy != nullptr) *stoppedBy = *kept;
        break;
      }
      flush.ack(flush.id(item));
      flush.dropped(flush.id(item), err);
      continue;
    }
    if (IsPayloadRateLimited(err)) flush.rateLimited();
    if (IsSessionClosed(err)) flush.sessionClosed();
    flush.failed(err);
    if (stoppedBy != nullptr) *stoppedBy = err;
    break;
  }
  flush.finished();
  return flush.left();
}

}  // namespace desktop
