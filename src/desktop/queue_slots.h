// The items of an offline queue as its file holds them. An item that leaves
// the queue because it was delivered keeps its place (its slot) until the
// queue is compacted, so that the file need not be rewritten for it: the
// delivered slots are named in a small companion file instead (see
// queue_file.h). Only compaction, or items leaving for another reason, moves
// items, and each such change starts a new generation of the file.
//
// Thread safety: none; the queue guards it with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/queue_file.h"

namespace desktop::detail {

// The queue keeps delivered slots in its file until one of these holds:
// - no more than kCompactLiveItems items are left and at least as many were
//   delivered: the rewrite is small, and halving each time it is cheap;
// - delivered slots lie behind items still waiting (an old flight's items
//   ahead of the ones sent) and outnumber them kCompactRatio times;
// - the delivered slots form more than kMaxDeliveredRanges runs.
// A queue drained from its oldest item on is thus never rewritten whole: the
// delivered part stays in the file, named by the companion, until the end.
inline constexpr size_t kCompactLiveItems = 256;
inline constexpr size_t kCompactRatio = 64;
inline constexpr size_t kMaxDeliveredRanges = 64;

template <typename T>
class QueueSlots {
 public:
  using Item = std::shared_ptr<const T>;
  using IdOf = const std::string& (*)(const T&);
  struct Slot {
    Item item;
    bool delivered = false;
  };

  explicit QueueSlots(IdOf idOf) : idOf_(idOf) {}

  size_t slots() const { return slots_.size(); }
  size_t live() const { return live_; }
  // One more whenever items change places or leave without being delivered.
  uint64_t generation() const { return generation_; }
  const std::vector<Slot>& all() const { return slots_; }

  template <typename F>
  void forEachLive(F&& f) const {
    for (const Slot& s : slots_) {
      if (!s.delivered) f(*s.item);
    }
  }

  bool holds(const std::string& id) const { return index_.contains(id); }

  void append(Item item, bool delivered = false) {
    const size_t at = slots_.size();
    if (delivered) {
      slots_.push_back({std::move(item), true});
      markDelivered(at);
      return;
    }
    index_[idOf_(*item)].push_back(at);
    slots_.push_back({std::move(item), false});
    ++live_;
  }

  // Marks the first waiting item with this id delivered; false when none
  // has it.
  bool deliver(const std::string& id) {
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    const size_t at = it->second.front();
    it->second.pop_front();
    if (it->second.empty()) index_.erase(it);
    slots_[at].delivered = true;
    --live_;
    markDelivered(at);
    return true;
  }

  // The delivered runs, with the ids at both ends.
  std::vector<DeliveredRange> deliveredRanges() const {
    std::vector<DeliveredRange> out;
    out.reserve(ranges_.size());
    for (const auto& [from, to] : ranges_) {
      out.push_back({from, to, idOf_(*slots_[from].item), idOf_(*slots_[to - 1].item)});
    }
    return out;
  }

  // Compacts when the rules above say so; true when it did.
  bool compactIfWorthIt() {
    const size_t delivered = slots_.size() - live_;
    if (delivered == 0) return false;
    const bool allLeading = ranges_.size() == 1 && ranges_.begin()->first == 0;
    const bool worth = (live_ <= kCompactLiveItems && delivered >= live_) ||
                       (!allLeading && delivered >= kCompactRatio * live_) || ranges_.size() > kMaxDeliveredRanges;
    if (worth) compact();
    return worth;
  }

  // Removes the waiting items for which drop holds, and with them every
  // delivered slot; the number of items removed (0: nothing changed).
  size_t eraseLiveIf(const std::function<bool(const T&)>& drop) {
    size_t n = 0;
    for (const Slot& s : slots_) {
      if (!s.delivered && drop(*s.item)) ++n;
    }
    if (n == 0) return 0;
    rebuild([&](const Slot& s) { return !s.delivered && !drop(*s.item); });
    return n;
  }

  void compact() {
    rebuild([](const Slot& s) { return !s.delivered; });
  }

  void clear() {
    rebuild([](const Slot&) { return false; });
  }

 private:
  void markDelivered(size_t at) {
    // Joins the runs that end at, or start right after, this slot.
    size_t from = at;
    size_t to = at + 1;
    auto next = ranges_.lower_bound(at);
    if (next != ranges_.begin()) {
      auto prev = std::prev(next);
      if (prev->second == at) {
        from = prev->first;
        ranges_.erase(prev);
      }
    }
    if (next != ranges_.end() && next->first == to) {
      to = next->second;
      ranges_.erase(next);
    }
    ranges_.emplace(from, to);
  }

  template <typename Keep>
  void rebuild(Keep keep) {
    std::vector<Slot> kept;
    kept.reserve(live_);
    for (Slot& s : slots_) {
      if (keep(s)) kept.push_back(std::move(s));
    }
    slots_.clear();
    index_.clear();
    ranges_.clear();
    live_ = 0;
    for (Slot& s : kept) append(std::move(s.item));
    ++generation_;
  }

  const IdOf idOf_;
  std::vector<Slot> slots_;
  size_t live_ = 0;
  // The waiting items' slots by id, oldest first (a loaded file may hold an
  // id twice).
  std::unordered_map<std::string, std::deque<size_t>> index_;
  std::map<size_t, size_t> ranges_;  // delivered runs [from, to), by from
  uint64_t generation_ = 0;
};

// Fills empty slots from a queue file as it was read: its entries in file
// order (whole: every piece of the text was read) and the companion beside
// it. Compacts when the rules above say so. Gives what the writer finds on
// disk, and whether the file is to be written again at once.
template <typename T>
std::pair<QueueFileWriter::OnDisk, bool> fillSlots(QueueSlots<T>& slots, std::vector<T> entries,
                                                   const std::filesystem::path& path, std::string_view text,
                                                   bool whole, typename QueueSlots<T>::IdOf idOf) {
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const T& e : entries) ids.push_back(idOf(e));
  bool present = false;
  std::vector<DeliveredRange> ranges = readDeliveredFor(path, ids, &present);
  size_t run = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    while (run < ranges.size() && ranges[run].To <= i) ++run;
    const bool delivered = run < ranges.size() && ranges[run].From <= i;
    slots.append(std::make_shared<const T>(std::move(entries[i])), delivered);
  }
  QueueFileWriter::OnDisk onDisk;
  // A companion that does not fit is replaced (or removed) by the first write.
  if (!present) onDisk.delivered.emplace();
  if (!ranges.empty()) onDisk.delivered = std::move(ranges);
  const bool compacted = slots.compactIfWorthIt();
  // The file's own end is where appends go; any other layout is rewritten
  // first.
  if (whole && !compacted && slots.slots() > 0 && text.ends_with("\n]")) {
    onDisk.file = QueueFileWriter::FileState{slots.generation(), slots.slots()};
    onDisk.fileSize = text.size();
  }
  return {std::move(onDisk), compacted};
}

}  // namespace desktop::detail
