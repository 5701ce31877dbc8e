// The recovery file's two in-place slots and their write check.

#include "desktop/recovery_slots.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"

namespace desktop {
namespace {

constexpr std::string_view kCheckKey = ",\"write_check\":";
constexpr std::string_view kBehindKey = ",\"record_behind\":";
constexpr size_t kBlock = 4096;

size_t roomFor(size_t used, size_t limit) {
  const size_t wanted = std::max(kRecoveryReserveMin, used * kRecoveryReserveFactor);
  return std::min(limit, (wanted + kBlock - 1) / kBlock * kBlock);
}

}  // namespace

std::filesystem::path RecoverySparePath(const std::filesystem::path& path) {
  std::filesystem::path spare = path;
  spare.replace_extension(".spare.json");
  return spare;
}

RecoveryFrame FrameRecoveryText(std::string_view recordJSON, uint64_t sequence, size_t size) {
  std::string_view body = recordJSON;
  if (!body.empty() && body.back() == '}') body.remove_suffix(1);
  RecoveryFrame out;
  out.text.reserve(std::max(size, body.size() + 160));
  out.text.append(body);
  out.text += fmt::format("{}{{\"sequence\":{},\"length\":{},\"sha256\":\"{}\"}}", kCheckKey, sequence, body.size(),
                          base::SHA256Hex(body));
  out.text += kBehindKey;
  out.behindOffset = out.text.size();
  out.text += "false}";
  out.used = out.text.size();
  if (out.text.size() < size) out.text.append(size - out.text.size(), ' ');
  return out;
}

RecoveryFrameCheck CheckRecoveryFrame(std::string_view text) {
  RecoveryFrameCheck out;
  base::Result<base::json::Value> parsed = base::json::Parse(text);
  if (!parsed || !parsed->is_object()) return out;
  out.json = true;
  const auto check = parsed->find("write_check");
  if (check == parsed->end() || !check->is_object()) return out;
  out.framed = true;
  const auto sequence = check->find("sequence");
  const auto length = check->find("length");
  const auto digest = check->find("sha256");
  if (sequence == check->end() || !sequence->is_number_unsigned() || length == check->end() ||
      !length->is_number_unsigned() || digest == check->end() || !digest->is_string()) {
    return out;
  }
  out.sequence = sequence->get<uint64_t>();
  const auto behind = parsed->find("record_behind");
  out.behind = behind != parsed->end() && behind->is_boolean() && behind->get<bool>();
  const uint64_t used = length->get<uint64_t>();
  if (used > text.size() || text.substr(used).substr(0, kCheckKey.size()) != kCheckKey) return out;
  out.whole = base::SHA256Hex(text.substr(0, used)) == digest->get<std::string>();
  return out;
}

RecoveryText ReadRecoveryText(const std::filesystem::path& path, size_t limit) {
  RecoveryText out;
  out.text = base::ReadFileCapped(path, limit);
  // A record's file that is gone takes its spare with it: an ended flight
  // whose spare could not be removed is never offered from it.
  if (out.text.empty()) return out;
  const RecoveryFrameCheck main = CheckRecoveryFrame(out.text);
  out.behind = main.whole && main.behind;
  // Written by a build without the check: its spare, if any, is older.
  if (main.json && !main.framed) return out;
  std::string spareText = base::ReadFileCapped(RecoverySparePath(path), limit);
  const RecoveryFrameCheck spare = CheckRecoveryFrame(spareText);
  if (!spare.whole || (main.whole && main.sequence >= spare.sequence)) {
    if (main.framed && !main.whole) out.text.clear();
    return out;
  }
  out.text = std::move(spareText);
  out.behind = spare.behind;
  out.fromSpare = true;
  return out;
}

RecoverySlots::RecoverySlots(std::filesystem::path path, size_t limit, Files files)
    : limit_(limit), files_(std::move(files)) {
  spare_.path = RecoverySparePath(path);
  main_.path = std::move(path);
}

base::Status RecoverySlots::Write(std::string_view recordJSON) {
  if (size_ == 0 && sequence_ == 0) {
    // Numbered on from what the files hold, so that the reader never takes
    // an earlier flight's record for the newer one.
    for (const Slot* slot : {&spare_, &main_}) {
      const RecoveryFrameCheck held = CheckRecoveryFrame(base::ReadFileCapped(slot->path, limit_));
      sequence_ = std::max(sequence_, held.sequence);
    }
  }
  const size_t used = FrameRecoveryText(recordJSON, sequence_ + 1, 0).used;
  if (used > limit_) return base::Failf("recovery record of {} bytes is too large", used);
  if (size_ == 0 || remake_ || used > size_ / 4 * 3) {
    const size_t room = roomFor(used, limit_);
    base::Status made = writeBoth(recordJSON, room, true);
    if (made) {
      size_ = room;
      remake_ = false;
      return made;
    }
    // No room for new files (a full disk): the files the flight has keep
    // taking its records while they fit; a program started on a full disk
    // takes over the room of the files an earlier run left.
    if (size_ == 0) size_ = adoptableRoom(used);
    if (size_ == 0 || used > size_) return made;
    return writeBoth(recordJSON, size_, false);
  }
  base::Status written = writeBoth(recordJSON, size_, false);
  if (written) return written;
  // A file changed or removed under the flight: made anew when there is
  // room for it.
  const size_t room = roomFor(used, limit_);
  if (writeBoth(recordJSON, room, true)) {
    size_ = room;
    remake_ = false;
    return base::Ok();
  }
  return written;
}

size_t RecoverySlots::adoptableRoom(size_t used) const {
  std::error_code ec;
  const auto sizeOf = [&](const std::filesystem::path& path) -> uintmax_t {
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return 0;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
  };
  const uintmax_t spare = sizeOf(spare_.path);
  if (spare < used || spare > limit_ || spare != sizeOf(main_.path)) return 0;
  return static_cast<size_t>(spare);
}

base::Status RecoverySlots::writeBoth(std::string_view recordJSON, size_t size, bool fresh) {
  const RecoveryFrame frame = FrameRecoveryText(recordJSON, ++sequence_, size);
  // The spare first: while the record's own file is rewritten, the spare
  // holds this record whole.
  base::Status result = base::Ok();
  for (Slot* slot : {&spare_, &main_}) {
    result = fresh ? files_.writeAtomic(slot->path, frame.text)
                   : files_.writeInPlace(slot->path, size, 0, frame.text);
    if (result) {
      slot->behindOffset = frame.behindOffset;
      slot->marked = false;
    } else if (!fresh) {
      // A file changed or gone under us is made anew at the next write.
      remake_ = true;
    }
  }
  return result;
}

base::Status RecoverySlots::MarkBehind() {
  base::Status result = base::Fail("no record to mark");
  for (Slot* slot : {&spare_, &main_}) {
    if (slot->behindOffset == 0 || size_ == 0) continue;
    if (slot->marked) {
      result = base::Ok();
      continue;
    }
    // "false" becomes "true " in place: the same bytes, no new space.
    base::Status marked = files_.writeInPlace(slot->path, size_, slot->behindOffset, "true ");
    if (marked) {
      slot->marked = true;
      result = base::Ok();
    } else if (!result) {
      result = std::move(marked);
    }
  }
  return result;
}

base::Status RecoverySlots::Remove() {
  size_ = 0;
  remake_ = false;
  spare_.behindOffset = main_.behindOffset = 0;
  // The spare first: a record's file that is still there with its spare
  // gone is read alone.
  const base::Status spare = files_.remove(spare_.path);
  const base::Status main = files_.remove(main_.path);
  return main ? spare : main;
}

}  // namespace desktop
