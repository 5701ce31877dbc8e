// The recovery file as a flight writes it: two files of a size taken when
// the flight's first record is written (the record's own file and a spare
// copy), each rewritten in place from then on, so that a disk that fills up
// during the flight stops the queues' growth but never the record.
//
// Each file holds the record as the reader of the recovery file has always
// read it, one compact JSON object, with two keys more at its end that an
// older reader ignores, and blanks after it up to the file's size:
//
//   {...record...,"write_check":{"sequence":7,"length":1234,"sha256":"..."},"record_behind":false}   ...
//
// "length" is the number of bytes before `,"write_check"` and "sha256" their
// digest: an in-place rewrite cut off halfway (a kill while it writes)
// leaves a file whose check fails, and the reader then takes the spare,
// which was written whole before the rewrite of the record's file began.
// "record_behind" turns true, in place and without a new record, when a
// later record could not be written: the next start then knows that the
// flight went on after this record.
//
// Thread safety: the framing functions are pure; one RecoverySlots is used
// by one thread (the recovery file's writer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace desktop {

// The smallest room a flight's record file takes, and how much room a
// record is given beyond its size (taken again when it grows past three
// quarters of its room).
inline constexpr size_t kRecoveryReserveMin = 64 * 1024;
inline constexpr size_t kRecoveryReserveFactor = 2;

// The spare copy beside the record's file.
std::filesystem::path RecoverySparePath(const std::filesystem::path& path);

// A record's compact JSON text framed as above, its blanks filling it up to
// size (the text as it stands when size is too small for it).
struct RecoveryFrame {
  std::string text;
  size_t used = 0;          // bytes before the padding
  size_t behindOffset = 0;  // where "false" of "record_behind" stands
};
RecoveryFrame FrameRecoveryText(std::string_view recordJSON, uint64_t sequence, size_t size);

// What a framed file says of itself.
struct RecoveryFrameCheck {
  bool json = false;    // one JSON object
  bool framed = false;  // carries a write check (written by a flight, not an older build)
  bool whole = false;   // framed, and the check holds
  uint64_t sequence = 0;
  bool behind = false;  // a later record could not be written
};
RecoveryFrameCheck CheckRecoveryFrame(std::string_view text);

// The text of the newest whole record among the record's file and its
// spare, as the recovery file's reader reads it: the record's file when it
// is whole or was written without a check (by an older build; its spare is
// then stale), else a whole spare, else the record's file as it stands (a
// damaged file stays damaged), or nothing when that is a record of ours cut
// off halfway (it may read as JSON that mixes two records). behind: the record chosen says that a later
// one could not be written.
struct RecoveryText {
  std::string text;
  bool behind = false;
  bool fromSpare = false;
};
RecoveryText ReadRecoveryText(const std::filesystem::path& path, size_t limit);

class RecoverySlots {
 public:
  struct Files {
    // Writes text over a file through a temporary sibling.
    std::function<base::Status(const std::filesystem::path&, std::string_view)> writeAtomic;
    // Writes text into a file of exactly size bytes from offset on, in place.
    std::function<base::Status(const std::filesystem::path&, uint64_t size, uint64_t offset, std::string_view)>
        writeInPlace;
    // Removes a file (a missing one is no error).
    std::function<base::Status(const std::filesystem::path&)> remove;
  };

  RecoverySlots(std::filesystem::path path, size_t limit, Files files);

  // Writes the record (its compact JSON) into both files: the spare first,
  // then the record's file. The first write of a flight, and a record that
  // has outgrown its room, make both files anew at their new size (taking
  // the space); when that fails for want of space, a record that still fits
  // is written in place.
  base::Status Write(std::string_view recordJSON);
  // A record could not be written: the files' last whole records say so.
  // Fails when neither could be marked.
  base::Status MarkBehind();
  // Removes both files; the next write makes them anew.
  base::Status Remove();

  // The room each file has now; 0 before the first write.
  size_t SizeForTesting() const { return size_; }

 private:
  struct Slot {
    std::filesystem::path path;
    size_t behindOffset = 0;  // 0: holds no whole record of ours
    bool marked = false;
  };
  base::Status writeBoth(std::string_view recordJSON, size_t size, bool fresh);
  // The size of both files as an earlier run left them, when they are of
  // one size with room for used bytes; 0 otherwise.
  size_t adoptableRoom(size_t used) const;

  const size_t limit_;
  const Files files_;
  Slot spare_;
  Slot main_;
  size_t size_ = 0;  // 0: the files are to be made
  bool remake_ = false;  // a file went wrong: made anew at the next write, when there is room
  uint64_t sequence_ = 0;
};

}  // namespace desktop
