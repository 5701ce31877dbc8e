#include "desktop/queue_file.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_fields.h"

namespace desktop::detail {

// The companion file: {"delivered": [runs]}.
struct DeliveredFile {
  std::vector<DeliveredRange> Delivered;
};
TAVIK_JSON_DECLARE(DeliveredFile);

namespace {
TAVIK_JSON_FIELDS(DeliveredRange) {
  v("from", r.From);
  v("to", r.To);
  v("first_id", r.FirstID);
  v("last_id", r.LastID);
}
TAVIK_JSON_FIELDS(DeliveredFile) { v("delivered", r.Delivered); }

// A companion holds at most a few dozen runs.
constexpr size_t kDeliveredFileLimit = 1 << 20;
}  // namespace
TAVIK_JSON_RECORD(DeliveredRange)
TAVIK_JSON_RECORD(DeliveredFile)

std::filesystem::path deliveredPath(const std::filesystem::path& queueFile) {
  std::filesystem::path p = queueFile;
  p += ".delivered";
  return p;
}

std::string deliveredText(const std::vector<DeliveredRange>& ranges) {
  return base::json::Encode(DeliveredFile{ranges});
}

std::optional<std::vector<DeliveredRange>> parseDelivered(std::string_view text) {
  auto file = base::json::Decode<DeliveredFile>(text);
  if (!file) return std::nullopt;
  return std::move(file->Delivered);
}

std::vector<DeliveredRange> readDeliveredFor(const std::filesystem::path& queueFile,
                                             const std::vector<std::string>& ids, bool* present) {
  const std::filesystem::path path = deliveredPath(queueFile);
  std::error_code ec;
  const bool there = std::filesystem::exists(path, ec);
  if (present != nullptr) *present = there;
  if (!there) return {};
  auto ranges = parseDelivered(base::ReadFileCapped(path, kDeliveredFileLimit));
  if (!ranges) return {};
  // Each run must lie, in order, where the list has the same ids at its
  // ends; else the companion describes another list (one rewritten since,
  // or damaged) and nothing is taken as delivered.
  uint64_t after = 0;
  for (const DeliveredRange& r : *ranges) {
    if (r.From < after || r.From >= r.To || r.To > ids.size()) return {};
    if (ids[r.From] != r.FirstID || ids[r.To - 1] != r.LastID) return {};
    after = r.To;
  }
  return std::move(*ranges);
}

std::string readQueueFile(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return "";
  return base::ReadFileCapped(path, static_cast<size_t>(size));
}

bool damagedQueueFile(const std::filesystem::path& path, std::string_view text, size_t piecesLost) {
  if (piecesLost > 0) return true;
  if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) return false;
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::filesystem::path keepDamagedFile(const std::filesystem::path& path) {
  // A hard link keeps the damaged bytes under the new name at once, and the
  // queue's later atomic rewrite replaces only the old name's link, so the
  // bytes are under one of the two names whenever the program stops. A link
  // never replaces an existing name, so an older damaged file stays.
  constexpr int kTries = 100;
  for (int n = 1; n <= kTries; ++n) {
    std::filesystem::path aside = path;
    aside += n == 1 ? std::string(".damaged") : fmt::format(".damaged-{}", n);
    std::error_code ec;
    std::filesystem::create_hard_link(path, aside, ec);
    if (!ec) return aside;
    if (ec == std::errc::file_exists) continue;
    // No links on this file system: a copy, unless the name is taken.
    if (std::filesystem::exists(aside, ec)) continue;
    if (base::CopyFileWithMode(path, aside, 0600)) return aside;
    (void)base::RemoveFile(aside);
    return {};
  }
  return {};
}

base::Status QueueFileWriter::writeAtomically(const std::filesystem::path& path, const std::string& text) {
  return base::WriteFileAtomic(path, text, {.removeTempOnFailure = false});
}

base::Status QueueFileWriter::appendInPlace(const std::filesystem::path& path, uint64_t size, uint64_t offset,
                                            const std::string& text) {
  return base::WriteFileTail(path, size, offset, text);
}

QueueFileWriter::Content QueueFileWriter::Content::of(const std::optional<FileState>& file, uint64_t generation,
                                                      size_t count) {
  Content c;
  c.generation = generation;
  c.count = count;
  if (file && file->generation == generation && file->count <= count) c.from = file->count;
  return c;
}

std::string QueueFileWriter::fileText(size_t count, const std::string& items) {
  if (count == 0) return "[]";
  std::string text;
  text.reserve(items.size() + 4);
  text += "[\n";
  text += items;
  text += "\n]";
  return text;
}

QueueFileWriter::QueueFileWriter(std::filesystem::path path, Capture capture, WriteFunction write,
                                 AppendFunction append, Outcome outcome, std::optional<OnDisk> onDisk)
    : path_(std::move(path)),
      capture_(std::move(capture)),
      write_(write ? std::move(write) : writeAtomically),
      append_(append ? std::move(append) : (write ? AppendFunction() : AppendFunction(appendInPlace))),
      outcome_(std::move(outcome)),
      file_(onDisk ? onDisk->file : std::nullopt),
      fileSize_(onDisk ? onDisk->fileSize : 0),
      delivered_(onDisk ? std::move(onDisk->delivered) : std::nullopt),
      // Every change noted before a write is in its capture: the queue notes
      // a change only after making it, under its own lock, which the capture
      // takes.
      writer_([this] { return this->write(capture_(file_)); }) {}

// The writer writes whatever is still unwritten before it ends.
QueueFileWriter::~QueueFileWriter() = default;

void QueueFileWriter::changed() { writer_.Changed(); }

void QueueFileWriter::retryIfFailed() { writer_.RetryIfFailed(); }

void QueueFileWriter::waitWritten() { writer_.WaitWritten(); }

bool QueueFileWriter::write(Content content) {
  // The list first: the companion may name items that only now reach it.
  if (!writeItems(content)) return false;
  return writeDelivered(content.delivered);
}

bool QueueFileWriter::writeItems(Content& content) {
  // The file ends in "\n]" after its last item; new items go over those two
  // bytes, followed by the bracket again.
  constexpr uint64_t kClosing = 2;
  for (;;) {
    const bool appendable = append_ && file_ && file_->count > 0 && content.from == file_->count &&
                            content.generation == file_->generation && content.count >= file_->count;
    if (appendable) {
      if (content.count == file_->count) return true;  // nothing new (only items delivered)
      std::string tail = ",\n";
      tail += content.encode();
      tail += "\n]";
      const base::Status appended = append_(path_, fileSize_, fileSize_ - kClosing, tail);
      if (outcome_) outcome_(appended);
      if (appended) {
        fileSize_ += tail.size() - kClosing;
        file_ = FileState{content.generation, content.count};
        return true;
      }
      // The file is not what was written last, or the append failed part
      // way and its content is unknown: the whole queue is written again,
      // from a fresh capture.
      file_.reset();
      content = capture_(std::nullopt);
      continue;
    }
    if (content.from != 0) {
      // Captured for an append that cannot be made: take everything.
      content = capture_(std::nullopt);
      continue;
    }
    const std::string text = fileText(content.count, content.encode());
    const base::Status written = write_(path_, text);
    if (outcome_) outcome_(written);
    if (!written) {
      // Unknown now (a failed rename leaves the old file, a failed direct
      // write a torn one): the next write rewrites it.
      file_.reset();
      return false;
    }
    file_ = FileState{content.generation, content.count};
    fileSize_ = text.size();
    // A companion that named the old list's items (its runs carry their
    // ids, so it differs from the new runs) is replaced next; a crash
    // before that leaves one that no longer fits, and is ignored.
    return true;
  }
}

bool QueueFileWriter::writeDelivered(const std::vector<DeliveredRange>& ranges) {
  if (delivered_ && *delivered_ == ranges) return true;
  const std::filesystem::path path = deliveredPath(path_);
  const base::Status written = ranges.empty() ? base::RemoveFile(path) : write_(path, deliveredText(ranges));
  if (outcome_) outcome_(written);
  if (!written) {
    delivered_.reset();
    return false;
  }
  delivered_ = ranges;
  return true;
}

}  // namespace desktop::detail
