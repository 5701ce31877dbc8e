// What both offline queues do with their file: read it once at start
// (salvaging and keeping aside a damaged one), then mirror every change to
// it through a QueueFileWriter. A queue keeps its items in QueueSlots under
// its own lock and owns one QueueStore of the same item type, as its last
// member, so that the writer writes the final state while the items are
// still there.
//
// Thread safety: open runs once, in the queue's constructor; changed from
// any thread (the queue's lock may be held); the capture takes the queue's
// lock on the writer's thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "desktop/queue_file.h"
#include "desktop/queue_slots.h"

namespace desktop::detail {

template <typename T>
class QueueStore {
 public:
  // The records of a file's text in file order; lost is set to the pieces
  // lost.
  using Decode = std::vector<T> (*)(std::string_view text, size_t* lost);
  // Puts the items still waiting, as loaded, in the form the queue keeps;
  // true when that changed them (the list is then written again at once).
  using Normalize = bool (*)(std::vector<T>& waiting);
  // Appends one item as the file holds it (see appendQueueItem).
  using EncodeItem = void (*)(std::string& out, const T& item);

  // An empty path keeps the queue in memory only: nothing is read or
  // written.
  explicit QueueStore(std::filesystem::path path) : path_(std::move(path)) {}
  QueueStore(const QueueStore&) = delete;
  QueueStore& operator=(const QueueStore&) = delete;

  // Fills the empty slots (guarded by mu) from the file and starts its
  // writer. What was kept of a damaged file replaces it (unless it could not
  // be kept aside); a queue compacted or normalized as it was read is
  // written at once too. The writer's functions are as QueueFileWriter
  // takes them.
  void open(base::Mutex& mu, QueueSlots<T>& slots, typename QueueSlots<T>::IdOf idOf, Decode decode,
            Normalize normalize, EncodeItem encodeItem, QueueFileWriter::WriteFunction write,
            QueueFileWriter::AppendFunction append, QueueFileWriter::Outcome outcome) {
    if (path_.empty()) return;
    bool compacted = false;
    QueueFileWriter::OnDisk onDisk = load(mu, slots, idOf, decode, normalize, compacted);
    writer_ = std::make_unique<QueueFileWriter>(
        path_,
        [&mu, &slots, encodeItem](std::optional<QueueFileWriter::FileState> file) {
          return capture(mu, slots, encodeItem, file);
        },
        std::move(write), std::move(append), std::move(outcome), std::move(onDisk));
    const bool keepAsIs = damage_ && damage_->KeptAs.empty();
    if (!keepAsIs && (damage_ || compacted)) writer_->changed();
  }

  // After every change of the items: the writer takes the new state later.
  void changed() {
    if (writer_) writer_->changed();
  }
  // See QueueFileWriter::retryIfFailed.
  void retryIfFailed() {
    if (writer_) writer_->retryIfFailed();
  }
  // The damage of the file found at start; none when it was whole or missing.
  const std::optional<QueueFileDamage>& damage() const { return damage_; }
  void waitWritten() const {
    if (writer_) writer_->waitWritten();
  }

 private:
  QueueFileWriter::OnDisk load(base::Mutex& mu, QueueSlots<T>& slots, typename QueueSlots<T>::IdOf idOf,
                               Decode decode, Normalize normalize, bool& compacted) {
    const std::string text = readQueueFile(path_);
    size_t lost = 0;
    std::vector<T> entries = decode(text, &lost);
    const bool damaged = damagedQueueFile(path_, text, lost);
    base::UniqueLock lock(mu);
    auto [onDisk, compactedOnFill] = fillSlots(slots, std::move(entries), path_, text, !damaged, idOf);
    compacted = compactedOnFill;
    // The items still waiting, as a reader of the list alone takes them:
    // when that is not the list as it stands, it is written again.
    if (normalize != nullptr) {
      std::vector<T> waiting;
      slots.forEachLive([&](const T& e) { waiting.push_back(e); });
      if (normalize(waiting)) {
        slots.clear();
        for (T& e : waiting) slots.append(std::make_shared<const T>(std::move(e)));
        onDisk.file.reset();
        compacted = true;
      }
    }
    if (damaged) {
      if (!compacted) slots.compact();
      damage_ = QueueFileDamage{path_.filename().string(), keepDamagedFile(path_), slots.live()};
    }
    return std::move(onDisk);
  }

  // Copies, under mu, the items the file does not hold yet (shared, never
  // changed); they are encoded later, off the lock.
  static QueueFileWriter::Content capture(base::Mutex& mu, const QueueSlots<T>& slots, EncodeItem encodeItem,
                                          std::optional<QueueFileWriter::FileState> file) {
    QueueFileWriter::Content content;
    std::vector<typename QueueSlots<T>::Item> items;
    {
      base::UniqueLock lock(mu);
      content = QueueFileWriter::Content::of(file, slots.generation(), slots.slots());
      const auto& all = slots.all();
      items.reserve(all.size() - content.from);
      for (size_t i = content.from; i < all.size(); ++i) items.push_back(all[i].item);
      content.delivered = slots.deliveredRanges();
    }
    content.encode = [items = std::move(items), encodeItem] {
      std::string text;
      for (const auto& e : items) encodeItem(text, *e);
      return text;
    };
    return content;
  }

  const std::filesystem::path path_;
  std::optional<QueueFileDamage> damage_;  // set once, by open
  std::unique_ptr<QueueFileWriter> writer_;  // none in memory-only mode
};

}  // namespace desktop::detail
