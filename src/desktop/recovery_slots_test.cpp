#include "desktop/recovery_slots.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "desktop/recovery.h"
#include "support/temp_dir.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const base::Time kSlotNow = base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0);

FlightRecovery slotRecord(int events, double altitude) {
  FlightRecovery r;
  r.SessionUUID = "5e55-1";
  r.APIURL = "http://127.0.0.1:1/api";
  r.PilotCallsign = "MVA042";
  r.Selected.Callsign = "MVA100";
  r.Phase = flight::Phase::kClimb;
  r.SimulatorMode = "xplane";
  r.LastTelemetry.Timestamp = kSlotNow.Add(-seconds(1));
  r.LastTelemetry.Latitude = 50.9;
  r.LastTelemetry.Longitude = 4.1;
  r.LastTelemetry.AltitudeFeet = altitude;
  for (int i = 0; i < events; ++i) {
    flight::Event e;
    e.ID = "ev-" + std::to_string(i);
    e.Kind = "gear";
    e.Message = "Gear up";
    e.Timestamp = kSlotNow;
    r.Events.push_back(e);
  }
  r.Summary.EventCount = events;
  r.SavedAt = kSlotNow;
  return r;
}

// The record the current reader of the recovery file makes of a text.
std::optional<FlightRecovery> readAsTheReaderDoes(const std::string& text) {
  base::Result<FlightRecovery> r = base::json::Decode<FlightRecovery>(text);
  if (!r) return std::nullopt;
  return *r;
}

// Real files through the functions the App hands in, with a switch that
// makes every write needing new space fail, as a full disk does.
struct SlotDisk {
  std::shared_ptr<std::atomic<bool>> full = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> broken = std::make_shared<std::atomic<bool>>(false);  // records fail in place too
  RecoverySlots::Files Files() const {
    return {.writeAtomic = [full = full, broken = broken](const fs::path& path, std::string_view text) -> base::Status {
              if (*full || *broken) return base::Fail("write " + path.string() + ".tmp: No space left on device");
              return base::WriteFileAtomic(path, text);
            },
            .writeInPlace = [full = full, broken = broken](const fs::path& path, uint64_t size, uint64_t offset,
                                                           std::string_view text) -> base::Status {
              if ((*full && offset + text.size() > size) || (*broken && text.size() > 5)) {
                return base::Fail("write " + path.string() + ": No space left on device");
              }
              return base::WriteFileTail(path, size, offset, text);
            },
            .remove = [](const fs::path& path) { return base::RemoveFile(path); }};
  }
};

TEST(RecoveryFrame, TheCurrentReaderReadsAFramedRecordAndTheCheckTellsATornOne) {
  const FlightRecovery record = slotRecord(3, 12000);
  const std::string json = base::json::Encode(record);
  const RecoveryFrame frame = FrameRecoveryText(json, 42, 16384);
  ASSERT_EQ(frame.text.size(), 16384u);
  EXPECT_EQ(readAsTheReaderDoes(frame.text), record) << "blanks and the two extra keys are nothing to the reader";
  EXPECT_TRUE(ValidRecovery(&record, kSlotNow));
  const RecoveryFrameCheck whole = CheckRecoveryFrame(frame.text);
  EXPECT_TRUE(whole.whole);
  EXPECT_EQ(whole.sequence, 42u);
  EXPECT_FALSE(whole.behind);

  std::string marked = frame.text;
  marked.replace(frame.behindOffset, 5, "true ");
  EXPECT_TRUE(CheckRecoveryFrame(marked).whole) << "the mark lies outside the checked bytes";
  EXPECT_TRUE(CheckRecoveryFrame(marked).behind);
  EXPECT_EQ(readAsTheReaderDoes(marked), record);

  // The same record one value later, laid out byte for byte alike: an
  // in-place rewrite cut off anywhere in between mixes the two into JSON
  // that still parses; only the check tells.
  const FlightRecovery later = slotRecord(3, 13000);
  const RecoveryFrame next = FrameRecoveryText(base::json::Encode(later), 43, 16384);
  ASSERT_EQ(next.used, frame.used);
  const size_t differs = json.find("12000");
  ASSERT_NE(differs, std::string::npos);
  // Cut after the new value: the new record's first part, the old one's rest.
  std::string mixed = next.text.substr(0, differs + 5) + frame.text.substr(differs + 5);
  EXPECT_TRUE(readAsTheReaderDoes(mixed)) << "the mix reads as a record";
  EXPECT_FALSE(CheckRecoveryFrame(mixed).whole);
  // Cut inside the new check.
  const size_t inDigest = next.text.find("\"sha256\":\"") + 20;
  mixed = next.text.substr(0, inDigest) + frame.text.substr(inDigest);
  EXPECT_FALSE(CheckRecoveryFrame(mixed).whole);
  // Cut before anything differs: that is the old record, whole.
  mixed = next.text.substr(0, differs) + frame.text.substr(differs);
  EXPECT_TRUE(CheckRecoveryFrame(mixed).whole);
  EXPECT_EQ(CheckRecoveryFrame(mixed).sequence, 42u);

  EXPECT_FALSE(CheckRecoveryFrame(json).framed) << "a record written without the check";
  EXPECT_TRUE(CheckRecoveryFrame(json).json);
  EXPECT_FALSE(CheckRecoveryFrame(frame.text.substr(0, frame.used / 2)).json);
}

TEST(RecoverySlots, AKillAnywhereInARewriteLeavesTheOldOrTheNewRecordWhole) {
  support::TempDir dir("slots");
  const fs::path path = dir.Path() / "flight-recovery.json";
  SlotDisk disk;
  RecoverySlots slots(path, kRecoveryFileLimit, disk.Files());
  const FlightRecovery before = slotRecord(5, 9000);
  const FlightRecovery after = slotRecord(6, 9500);
  ASSERT_TRUE(slots.Write(base::json::Encode(before)));
  const std::string beforeMain = base::ReadFileCapped(path, kRecoveryFileLimit);
  const size_t size = beforeMain.size();
  ASSERT_EQ(size, slots.SizeForTesting());
  ASSERT_TRUE(slots.Write(base::json::Encode(after)));
  const std::string afterMain = base::ReadFileCapped(path, kRecoveryFileLimit);
  const std::string afterSpare = base::ReadFileCapped(RecoverySparePath(path), kRecoveryFileLimit);
  ASSERT_EQ(afterMain.size(), size) << "rewritten in place, at the size taken";

  const RecoveryFrame used = FrameRecoveryText(base::json::Encode(after), 0, 0);
  for (size_t cut : {size_t{0}, size_t{1}, size_t{4096}, used.used / 2, used.used - 1, used.used, size - 1}) {
    // Cut while the record's own file was rewritten: the spare holds the new one.
    ASSERT_TRUE(base::WriteFile(path, afterMain.substr(0, cut) + beforeMain.substr(cut)));
    ASSERT_TRUE(base::WriteFile(RecoverySparePath(path), afterSpare));
    EXPECT_EQ(readAsTheReaderDoes(ReadRecoveryText(path, kRecoveryFileLimit).text), after) << "main cut at " << cut;
    // Cut while the spare was rewritten: the record's file still holds the old one.
    ASSERT_TRUE(base::WriteFile(path, beforeMain));
    ASSERT_TRUE(base::WriteFile(RecoverySparePath(path), afterSpare.substr(0, cut) + beforeMain.substr(cut)));
    EXPECT_EQ(readAsTheReaderDoes(ReadRecoveryText(path, kRecoveryFileLimit).text), cut >= used.used ? after : before)
        << "spare cut at " << cut;
  }
  // The spare whole and newer, the record's file never begun.
  ASSERT_TRUE(base::WriteFile(path, beforeMain));
  ASSERT_TRUE(base::WriteFile(RecoverySparePath(path), afterSpare));
  EXPECT_EQ(readAsTheReaderDoes(ReadRecoveryText(path, kRecoveryFileLimit).text), after);

  // A record's file written by a build without the check is newer than any spare.
  const std::string plain = base::json::Encode(before);
  ASSERT_TRUE(base::WriteFile(path, plain));
  EXPECT_EQ(ReadRecoveryText(path, kRecoveryFileLimit).text, plain);
  // An ended flight: no record's file, so no spare either.
  ASSERT_TRUE(base::RemoveFile(path));
  EXPECT_EQ(ReadRecoveryText(path, kRecoveryFileLimit).text, "");
  // Both cut: nothing to read, which the reader counts as damaged.
  size_t firstDifference = 0;
  while (afterMain[firstDifference] == beforeMain[firstDifference]) ++firstDifference;
  ASSERT_TRUE(base::WriteFile(path, afterMain.substr(0, firstDifference + 1) + beforeMain.substr(firstDifference + 1)));
  ASSERT_TRUE(base::WriteFile(RecoverySparePath(path), "{"));
  EXPECT_EQ(ReadRecoveryText(path, kRecoveryFileLimit).text, "");
}

TEST(RecoverySlots, AFullDiskStopsNoRecordThatFitsAndOneThatDoesNotIsMarkedBehind) {
  support::TempDir dir("slots");
  const fs::path path = dir.Path() / "flight-recovery.json";
  SlotDisk disk;
  RecoverySlots slots(path, kRecoveryFileLimit, disk.Files());
  ASSERT_TRUE(slots.Write(base::json::Encode(slotRecord(1, 1000))));
  const size_t room = slots.SizeForTesting();
  EXPECT_GE(room, kRecoveryReserveMin);

  *disk.full = true;
  // Grows record by record; past three quarters of its room it asks for
  // more, and without it goes on in place while it fits.
  FlightRecovery record = slotRecord(1, 1000);
  int written = 0;
  for (int events = 2;; events += 4) {
    record = slotRecord(events, 1000 + events);
    const std::string json = base::json::Encode(record);
    if (FrameRecoveryText(json, 0, 0).used > room) {
      EXPECT_FALSE(slots.Write(json)) << "no room left for it";
      break;
    }
    ASSERT_TRUE(slots.Write(json)) << events << " events";
    ++written;
  }
  EXPECT_GT(written, 5);
  EXPECT_EQ(slots.SizeForTesting(), room);
  RecoveryText read = ReadRecoveryText(path, kRecoveryFileLimit);
  EXPECT_FALSE(read.behind);
  ASSERT_TRUE(slots.MarkBehind());
  read = ReadRecoveryText(path, kRecoveryFileLimit);
  EXPECT_TRUE(read.behind) << "the next start learns that the flight went on";
  EXPECT_TRUE(readAsTheReaderDoes(read.text)) << "and still reads the last record that fitted";

  // Room again: the next record takes more room and clears the mark.
  *disk.full = false;
  ASSERT_TRUE(slots.Write(base::json::Encode(record)));
  EXPECT_GT(slots.SizeForTesting(), room);
  read = ReadRecoveryText(path, kRecoveryFileLimit);
  EXPECT_FALSE(read.behind);
  EXPECT_EQ(readAsTheReaderDoes(read.text), record);

  // A disk that refuses the record itself still takes the mark.
  *disk.broken = true;
  EXPECT_FALSE(slots.Write(base::json::Encode(slotRecord(2, 50))));
  ASSERT_TRUE(slots.MarkBehind());
  read = ReadRecoveryText(path, kRecoveryFileLimit);
  EXPECT_TRUE(read.behind);
  EXPECT_EQ(readAsTheReaderDoes(read.text), record);
  // Started again on the full disk, the program takes over the room its
  // files have, and numbers on from them.
  *disk.broken = false;
  *disk.full = true;
  RecoverySlots again(path, kRecoveryFileLimit, disk.Files());
  ASSERT_TRUE(again.Write(base::json::Encode(slotRecord(3, 77))));
  read = ReadRecoveryText(path, kRecoveryFileLimit);
  EXPECT_EQ(readAsTheReaderDoes(read.text), slotRecord(3, 77));
  EXPECT_FALSE(read.fromSpare);
  *disk.full = false;
  ASSERT_TRUE(slots.Remove());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(RecoverySparePath(path)));
}

}  // namespace
}  // namespace desktop
