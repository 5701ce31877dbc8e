// The background writer of an offline queue's file. A queue notes each change
// under its own lock and carries on; one thread per queue then takes the
// newest snapshot, encodes and writes it outside that lock, so that counting
// or adding items never waits for the disk (a base::LatestWriter: an older
// state never lands over a newer one, and the writer's destruction writes
// the last state before it returns).
//
// The file stays one JSON list, but items added at the end are written in
// place before its closing bracket, so that adding costs what the item costs
// however long the queue is. An append cut short by a crash costs at most
// the items it carried: the queues read their files with
// salvageQueueElements.
//
// Delivered items stay in the list (see queue_slots.h); a small companion
// file beside it, "<file>.delivered", names them by position, with the ids
// at both ends of each run, so that draining a long queue writes the
// companion and not the list. The list is rewritten whole only when items
// move or leave otherwise, or when the queue is compacted; the companion is
// written after the list it describes, and a companion whose ids do not
// match the list (one from before a rewrite that a crash kept) is ignored,
// so a crash at any point loses no item and at worst sends again what was
// delivered since the companion's last write. A reader that knows only the
// list sends the delivered items again, nothing is lost.
//
// Thread safety: changed() from any thread; the capture function runs on the
// writer's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/latest_writer.h"

namespace desktop {

// A queue file that could not be read whole at start: what was kept of it,
// and where the damaged file was put aside (empty: it could not be).
struct QueueFileDamage {
  std::string FileName;
  std::filesystem::path KeptAs;
  size_t ItemsKept = 0;
};

}  // namespace desktop

namespace desktop::detail {

// A run of delivered items in a queue file: positions [From, To) of its list
// and the ids of the first and the last.
struct DeliveredRange {
  uint64_t From = 0;
  uint64_t To = 0;
  std::string FirstID;
  std::string LastID;

  friend bool operator==(const DeliveredRange&, const DeliveredRange&) = default;
};

TAVIK_JSON_DECLARE(DeliveredRange);

// The companion of a queue file.
std::filesystem::path deliveredPath(const std::filesystem::path& queueFile);
// The companion's text, and the runs it names (none when the text is not
// one: the companion is then ignored).
std::string deliveredText(const std::vector<DeliveredRange>& ranges);
std::optional<std::vector<DeliveredRange>> parseDelivered(std::string_view text);
// The runs of the companion beside queueFile that fit the list read from it
// (ids: its items' ids in file order); empty when there is no companion or
// it does not fit. present tells whether a companion was there.
std::vector<DeliveredRange> readDeliveredFor(const std::filesystem::path& queueFile,
                                             const std::vector<std::string>& ids, bool* present);

// The whole queue file (a queue has no size limit, so neither has its file);
// "" when it is missing or unreadable.
std::string readQueueFile(const std::filesystem::path& path);

// True when the file at path could not be read whole: pieces were lost in
// its text, or it is there but gave no text (unreadable, or empty).
bool damagedQueueFile(const std::filesystem::path& path, std::string_view text, size_t piecesLost);

// Keeps a damaged queue file beside it under a new name
// ("<name>.damaged", then "<name>.damaged-2", ...), never over an older
// one, and leaves the file itself in place until the queue rewrites it.
// Gives the new name, or empty when it could not be kept.
std::filesystem::path keepDamagedFile(const std::filesystem::path& path);

class QueueFileWriter {
 public:
  // What the file holds after the writer's last write: the queue's
  // generation then and its number of items.
  struct FileState {
    uint64_t generation = 0;
    size_t count = 0;
  };
  // The queue's content as the writer takes it: cheap to make under the
  // queue's lock, encoded later off it.
  struct Content {
    // Changes whenever items leave the queue or change places; within one
    // generation items are only ever added at the end.
    uint64_t generation = 0;
    size_t count = 0;
    // The items [from, count) are in encode; a capture copies only those
    // past the file's items when the file holds an earlier state of the
    // same generation, else all of them (from 0).
    size_t from = 0;
    // The file text of the copied items, each as the whole file has it
    // (indented by two blanks), joined by ",\n".
    std::function<std::string()> encode;
    // The delivered runs among the count items.
    std::vector<DeliveredRange> delivered;

    // The content of a queue of count items in this generation, from the
    // first item the file does not hold yet (0: all of them); encode is
    // left to the caller.
    static Content of(const std::optional<FileState>& file, uint64_t generation, size_t count);
  };
  // Called on the writer's thread with the file's state (none: unknown, the
  // next write rewrites it); takes the queue's lock for the copy only.
  using Capture = std::function<Content(std::optional<FileState> file)>;

  // Replaces the file's text. A failure leaves the queue working in memory;
  // the next change (or retryIfFailed) rewrites the file.
  using WriteFunction = std::function<base::Status(const std::filesystem::path&, const std::string&)>;
  // Told the outcome of every write (a rewrite or an append), on the
  // writer's thread, with no lock of the queue held (the App shows a disk
  // that fails).
  using Outcome = std::function<void(const base::Status&)>;
  // base::WriteFileAtomic, leaving the temporary file of a failed rename
  // beside the queue file (the next write replaces it).
  static base::Status writeAtomically(const std::filesystem::path& path, const std::string& text);
  // Writes text over the file from offset on; the file must be size bytes
  // long (else nothing is written and the writer rewrites the file). After a
  // failed append the file's content is unknown: the writer rewrites it.
  using AppendFunction =
      std::function<base::Status(const std::filesystem::path&, uint64_t size, uint64_t offset, const std::string&)>;
  // base::WriteFileTail.
  static base::Status appendInPlace(const std::filesystem::path& path, uint64_t size, uint64_t offset,
                                    const std::string& text);

  // What the queue found on disk at start: the list as it was read (none:
  // the first write rewrites it) and the companion's runs (none: unknown,
  // the first write replaces or removes it; empty: there is none).
  struct OnDisk {
    std::optional<FileState> file;
    uint64_t fileSize = 0;
    std::optional<std::vector<DeliveredRange>> delivered;
  };

  // Nothing is written until the first changed(). An empty write function
  // means writeAtomically; an empty append function means appendInPlace with
  // the default write function, and rewriting every time with another; an
  // empty outcome is not told. The write function writes the companion too.
  // Without onDisk nothing is known of the files.
  QueueFileWriter(std::filesystem::path path, Capture capture, WriteFunction write = {},
                  AppendFunction append = {}, Outcome outcome = {}, std::optional<OnDisk> onDisk = std::nullopt);
  ~QueueFileWriter();
  QueueFileWriter(const QueueFileWriter&) = delete;
  QueueFileWriter& operator=(const QueueFileWriter&) = delete;

  // Notes that the queue changed; cheap, never blocks on the disk.
  void changed();

  // Writes again when the last write failed and no change is waiting, so
  // that a file is caught up once the disk takes writes again. Cheap.
  void retryIfFailed();

  // Waits until every change noted before the call is on disk (or its write
  // failed).
  void waitWritten();

  // The file text of a whole queue from the encoded items ("[]" for none).
  static std::string fileText(size_t count, const std::string& items);

 private:
  // Writes the captured content, telling the outcome of each write; true
  // when the files then hold it. On the writer's thread only.
  bool write(Content content);
  // The list's part of it; may capture again (into content) when it has to
  // rewrite the whole list.
  bool writeItems(Content& content);
  // The companion's part, once the list holds the items it names.
  bool writeDelivered(const std::vector<DeliveredRange>& ranges);

  const std::filesystem::path path_;
  const Capture capture_;
  const WriteFunction write_;
  const AppendFunction append_;  // empty: always rewrite
  const Outcome outcome_;
  // What the file holds, for appending (none: unknown, after a failed write
  // or before the first); touched by the writer's thread only.
  std::optional<FileState> file_;
  uint64_t fileSize_ = 0;
  // What the companion holds (none: unknown); the writer's thread only.
  std::optional<std::vector<DeliveredRange>> delivered_;
  base::LatestWriter writer_;  // last: started after, and ended before, the fields above go
};

}  // namespace desktop::detail
