/*
 * Checks a flight's recovery record from its validity rules up to an App that takes the flight up
 * again. Data goes from view state, through a record the App hands to a background file writer, to
 * the recovery file, which the next App reads at start and offers to the matching pilot;
 * RecoverFlight puts the record back into the state and an accepted report ends it. The App tests
 * share a World with a data folder and a clock moved by hand. As records are written in the
 * background, a test waits for the writer before it looks at the file, unless a forced write is
 * itself the subject.
 */
#include "desktop/recovery.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <atomic>
#include <functional>
#include <future>
#include <semaphore>
#include <utility>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "base/json.h"
#include "brand/brand.h"
#include "desktop/app.h"
#include "desktop/app_test_util.h"
#include "desktop/flight_test_util.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using base::Time;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The fixed moment the records are saved at. Age limits are tested by moving SavedAt around it,
// and the file test compares its exact UTC text, so a change here must be made there too.
const Time kNow = Time::FromCivilUTC(2026, 6, 1, 12, 0, 0);

// Builds a record that passes ValidRecovery at kNow, so that a test changes just the fields it is
// about. The address is the test base URL, which makes the record match an App set up by the test
// World. Events, diversions and elapsed ages stay unset, which the test of the written keys relies
// on.
FlightRecovery cruiseRecord(Time savedAt = kNow) {
  FlightRecovery r;
  r.SessionUUID = "9b2f6c1e-77aa-4d0e-b1de-0c8a58e1f2a3";
  r.APIURL = std::string(testing::kBaseURL);
  r.PilotCallsign = "MVA042";
  r.Selected.ID = "flt-1";
  r.Selected.Callsign = "MVA100";
  r.Selected.Departure = "EDDF";
  r.Selected.Arrival = "EGLL";
  r.Selected.ArrivalLatitude = 51.47;
  r.Selected.ArrivalLongitude = -0.4543;
  r.Phase = flight::Phase::kCruise;
  r.SimulatorMode = "xplane";
  r.Summary.MaxAltitudeFeet = 36000;
  // Tied to savedAt and not to kNow, so that a record made 29 or 31 days old keeps a sample one
  // second older than its saving.
  r.LastTelemetry.Timestamp = savedAt.Add(-seconds(1));
  r.LastTelemetry.Latitude = 50.9;
  r.LastTelemetry.Longitude = 4.1;
  r.LastTelemetry.AltitudeFeet = 36000;
  r.SavedAt = savedAt;
  return r;
}

// Severity is taken as text, so callers can pass spellings such as " Warning " or an empty string
// and test how they are counted. Events made here differ in ID and severity alone; kind, message,
// time and phase are fixed.
flight::Event event(std::string id, std::string severity) {
  flight::Event e;
  e.ID = std::move(id);
  e.Kind = "gear";
  e.Message = "Gear up";
  e.Severity = base::EnumOrText<flight::Severity>::FromText(severity);
  e.Timestamp = kNow;
  e.Phase = flight::Phase::kClimb;
  return e;
}

TEST(ValidRecovery, Rules) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything. They can still
    // use kNow, because it lives at namespace scope.
    void (*change)(FlightRecovery&);
    bool valid;
  };
  const Case cases[] = {
      {"a cruise record", [](FlightRecovery&) {}, true},
      {"saved 29 days ago", [](FlightRecovery& r) { r.SavedAt = kNow.Add(-hours(24 * 29)); }, true},
      {"saved exactly 30 days ago", [](FlightRecovery& r) { r.SavedAt = kNow.Add(-hours(24 * 30)); }, true},
      {"saved 31 days ago", [](FlightRecovery& r) { r.SavedAt = kNow.Add(-hours(24 * 31)); }, false},
      {"saved 2 minutes ahead", [](FlightRecovery& r) { r.SavedAt = kNow.Add(minutes(2)); }, true},
      {"saved 3 minutes ahead", [](FlightRecovery& r) { r.SavedAt = kNow.Add(minutes(3)); }, false},
      {"never saved", [](FlightRecovery& r) { r.SavedAt = Time(); }, false},
      {"session id with a blank", [](FlightRecovery& r) { r.SessionUUID = "9b2f 6c1e"; }, false},
      {"session id with a slash", [](FlightRecovery& r) { r.SessionUUID = "../etc"; }, false},
      {"96-byte session id",
       [](FlightRecovery& r) { r.SessionUUID = "Az09:-_" + std::string(89, 'x'); },
       true},
      {"97-byte session id", [](FlightRecovery& r) { r.SessionUUID = std::string(97, 'a'); }, false},
      {"no session, armed, no sample",
       [](FlightRecovery& r) {
         // A record without a session is valid just for a prepared flight: armed, with a callsign
         // and without a sample. The cruise record breaks two of these, so phase and sample have
         // to change together with the session.
         r.SessionUUID.clear();
         r.Phase = flight::Phase::kArmed;
         r.LastTelemetry = {};
       },
       true},
      {"no session, armed, with a sample",
       [](FlightRecovery& r) {
         r.SessionUUID.clear();
         r.Phase = flight::Phase::kArmed;
       },
       false},
      {"no session, armed, no callsign",
       [](FlightRecovery& r) {
         r.SessionUUID.clear();
         r.Phase = flight::Phase::kArmed;
         r.LastTelemetry = {};
         // All else equals the accepted session-less case, so the empty callsign is the one
         // possible reason for the refusal.
         r.Selected.Callsign.clear();
       },
       false},
      {"no session, cruising",
       [](FlightRecovery& r) {
         r.SessionUUID.clear();
         // The sample is cleared here as well, so that the cruise phase alone makes the
         // session-less record invalid.
         r.LastTelemetry = {};
       },
       false},
      {"no pilot", [](FlightRecovery& r) { r.PilotCallsign.clear(); }, false},
      {"32-byte pilot", [](FlightRecovery& r) { r.PilotCallsign = std::string(32, 'P'); }, true},
      {"33-byte pilot", [](FlightRecovery& r) { r.PilotCallsign = std::string(33, 'P'); }, false},
      {"no address", [](FlightRecovery& r) { r.APIURL.clear(); }, false},
      {"301-byte address", [](FlightRecovery& r) { r.APIURL = "https://" + std::string(293, 'a'); }, false},
      {"review", [](FlightRecovery& r) { r.Phase = flight::Phase::kReview; }, true},
      {"block in", [](FlightRecovery& r) { r.Phase = flight::Phase::kBlockIn; }, true},
      {"idle", [](FlightRecovery& r) { r.Phase = flight::Phase::kIdle; }, false},
      {"canceled", [](FlightRecovery& r) { r.Phase = flight::Phase::kCanceled; }, false},
      {"unknown phase",
       [](FlightRecovery& r) { r.Phase = base::EnumOrText<flight::Phase>::FromText("Cruise"); },
       false},
  };
  for (const Case& c : cases) {
    // Made anew for each case; a change left over from an earlier row would otherwise decide a
    // later one.
    FlightRecovery r = cruiseRecord();
    c.change(r);
    EXPECT_EQ(ValidRecovery(&r, kNow), c.valid) << c.name;
  }
  // A null record is an allowed argument and counts as invalid, so callers need no check of their
  // own.
  EXPECT_FALSE(ValidRecovery(nullptr, kNow));
}

TEST(RecoveryFile, WrittenCompactWithNullEventsAndNoEmptyDiversions) {
  support::TempDir dir("recovery");
  // The test doesn't create the Offline folder. Saving has to make it, and the permission check
  // further down covers the folder as well as the file.
  const fs::path path = dir.Path() / "Offline" / "flight-recovery.json";
  FlightRecovery r = cruiseRecord();
  ASSERT_TRUE(SaveFlightRecovery(path, r, kNow));
  const std::string text = base::ReadFileCapped(path, kRecoveryFileLimit);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto j = base::json::Parse(text);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  // Iteration follows the order in the file, so the comparison pins the order of the keys along
  // with their names. Diversions are empty here and leave no key at all, and the write check that
  // RecoverySlots adds is absent because SaveFlightRecovery writes the bare record.
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session_uuid", "api_url", "pilot_callsign", "selected", "phase",
                                            "simulator_mode", "summary", "last_telemetry", "events",
                                            "final_sync_pending", "saved_at"}));
  // An empty event list keeps its key and is written as null, unlike empty diversions, whose key
  // is left out.
  EXPECT_TRUE((*j)["events"].is_null());
  EXPECT_EQ((*j)["saved_at"], "2026-06-01T12:00:00Z");
  // Masking with perms::all leaves the nine read, write and execute bits, so set-id or sticky bits
  // don't disturb the comparison. File and folder are to be open to their owner alone.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // With the optional parts filled in, the record must come back equal in every compared field; a
  // field that is written but not read, or the reverse, shows up here.
  r.Events = {event("e1", "info")};
  r.Diversions = {{.Airport = "EGKK", .Reason = "weather", .At = kNow}};
  r.FinalSyncPending = true;
  ASSERT_TRUE(SaveFlightRecovery(path, r, kNow));
  EXPECT_EQ(LoadFlightRecovery(path, kNow), r);
}

// Loading answers nothing for a missing, damaged or outdated record alike. ReadFlightRecovery
// tells them apart through Damaged, which decides whether a file is worth keeping aside, so each
// case checks both answers.
TEST(RecoveryFile, WhatCountsAsAbsent) {
  support::TempDir dir("recovery");
  const fs::path path = dir.Path() / "flight-recovery.json";
  EXPECT_FALSE(LoadFlightRecovery("", kNow));
  EXPECT_FALSE(LoadFlightRecovery(path, kNow)) << "missing";

  const std::string good = base::json::Encode(cruiseRecord());
  std::string brokenInside = good;
  // The replacement is as long as the 16 bytes it covers, with blanks after the 7. The text stays
  // valid JSON, and just the type of one value is wrong.
  brokenInside.replace(brokenInside.find("\"phase\":\"cruise\""), 16, "\"phase\":7       ");
  std::string foreignPhase = good;
  // An unknown phase name is still text and can be read, so the record fails the validity check
  // and not the decoding. That is why its row expects no damage.
  foreignPhase.replace(foreignPhase.find("\"phase\":\"cruise\""), 16, "\"phase\":\"holding\"");
  struct Case {
    const char* name;
    std::string content;
    bool damaged;  // kept aside and told (an outdated record is not damaged)
  };
  const Case cases[] = {
      {"not JSON", "{\"session_uuid\":", true},
      {"cut in half", good.substr(0, good.size() / 2), true},
      {"garbage", "\x89PNG\r\n\x1a\n", true},
      {"empty", "", true},
      {"wrong type", R"({"final_sync_pending":"yes"})", true},
      {"a damaged value inside", brokenInside, true},
      {"fails the check", base::json::Encode(cruiseRecord(kNow.Add(-hours(24 * 31)))), false},
      // Readable, but not a phase a flight can be resumed from.
      {"a phase this build does not know", foreignPhase, false},
      // Padding with blanks keeps the JSON valid: only the size refuses it.
      {"300 000 bytes", good + std::string(300000 - good.size(), ' '), true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::WriteFile(path, c.content));
    EXPECT_FALSE(LoadFlightRecovery(path, kNow)) << c.name;
    // Loading leaves the file where it is, so this second read judges the same bytes. Moving a
    // damaged file aside is a separate step, done by KeepDamagedRecoveryFile.
    EXPECT_EQ(ReadFlightRecovery(path, kNow).Damaged, c.damaged) << c.name;
  }
  // A file that isn't there is not damaged, while the empty file in the table is: an existing file
  // without a record has lost something, a missing one has not.
  EXPECT_FALSE(ReadFlightRecovery(dir.Path() / "missing.json", kNow).Damaged);

  // Kept aside under a name of its own, never over an earlier one; the
  // recovery file itself goes.
  ASSERT_TRUE(base::WriteFile(path, "first"));
  EXPECT_EQ(KeepDamagedRecoveryFile(path), fs::path(path.string() + ".damaged"));
  ASSERT_TRUE(base::WriteFile(path, "second"));
  EXPECT_EQ(KeepDamagedRecoveryFile(path), fs::path(path.string() + ".damaged-2"));
  // Both contents are read after the second move, which shows that "second" took the next free
  // name and left "first" as it was.
  EXPECT_EQ(base::ReadFileCapped(path.string() + ".damaged", 64), "first");
  EXPECT_EQ(base::ReadFileCapped(path.string() + ".damaged-2", 64), "second");
  EXPECT_FALSE(fs::exists(path));
  // The counterpart of the oversized case: the same record with 1000 blanks after it still loads,
  // so padding as such is no reason to refuse a file. Padded slot files depend on this.
  ASSERT_TRUE(base::WriteFile(path, good + std::string(1000, ' ')));
  EXPECT_TRUE(LoadFlightRecovery(path, kNow));
}

// Two ways to fail: the record is refused before any file is touched, or the file system refuses
// the last step. Neither may leave something behind that a later start could take for a record.
TEST(RecoveryFile, AnInvalidRecordOrFailedRenameWritesNothing) {
  support::TempDir dir("recovery");
  const fs::path path = dir.Path() / "flight-recovery.json";
  FlightRecovery bad = cruiseRecord();
  bad.PilotCallsign.clear();
  auto saved = SaveFlightRecovery(path, bad, kNow);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "invalid recovery file");
  EXPECT_FALSE(fs::exists(path));
  // The record is valid here, so the empty path alone makes the save fail.
  EXPECT_FALSE(SaveFlightRecovery("", cruiseRecord(), kNow));

  // A folder in the file's place makes the rename fail.
  fs::create_directories(path);
  EXPECT_FALSE(SaveFlightRecovery(path, cruiseRecord(), kNow));
  // The text goes to a temporary sibling first and is then renamed over the path. When the rename
  // fails, that sibling has to be removed as well.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

// What must be on disk before the file goes (an owed cancellation) is
// written first, also when a record handed over right after the removal
// replaces it before the writer gets to it.
TEST(RecoveryFileWriter, StepsHandedOverWithARemovalRunBeforeTheNextWrite) {
  // The first file call is held until a removal and a newer record have both been handed over, so
  // the writer meets them together. Without the hold it might finish the removal before the second
  // save, and the folding would not be tested.
  support::TempDir dir("recovery");
  const fs::path path = dir.Path() / "Offline" / "flight-recovery.json";
  std::mutex mu;
  std::vector<std::string> log;  // guarded by mu
  bool held = true;              // guarded by mu: the first file call waits for go
  std::binary_semaphore began{0};
  std::binary_semaphore go{0};
  // Logs a file call on the thread that makes it and blocks the first one. The exchange under the
  // lock lets exactly one caller see held as true. The wait itself comes after the lock is given
  // up, or logged() and the steps would be stuck behind the held call.
  const auto note = [&](std::string what, const fs::path& file) {
    bool wait = false;
    {
      std::lock_guard lock(mu);
      log.push_back(what + " " + file.filename().string());
      wait = std::exchange(held, false);
    }
    if (!wait) return;
    began.release();
    go.acquire();
  };
  // Takes the log and leaves it empty, so the second half of the test sees just the calls made
  // after the first half.
  const auto logged = [&] {
    std::lock_guard lock(mu);
    return std::exchange(log, {});
  };
  // Makes a step that does nothing but log its name, standing in for work that must reach the disk
  // before the recovery file goes. The name is copied because the step runs later, on the writer's
  // side.
  const auto step = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      log.push_back(name);
    };
  };
  // Declared after the mutex, the log and the semaphores its functions use. Locals are destroyed
  // in reverse order, so the writer goes first and can't call into something already gone.
  detail::RecoveryFileWriter writer(
      path,
      {.writeAtomic =
           [&](const fs::path& p, std::string_view text) {
             note("write", p);
             return base::WriteFileAtomic(p, text);
           },
       .writeInPlace =
           [&](const fs::path& p, uint64_t size, uint64_t offset, std::string_view text) {
             note("write", p);
             return base::WriteFileTail(p, size, offset, text);
           },
       .remove =
           [&](const fs::path& p) {
             note("remove", p);
             return base::RemoveFile(p);
           }},
      {});
  FlightRecovery first = cruiseRecord();
  writer.save(first);
  began.acquire();  // its write is held
  // Handed over while the first write is still blocked. The save below replaces the removal before
  // it has begun, yet the step that came with the removal must still run.
  writer.remove(step("owed"));
  FlightRecovery next = cruiseRecord();
  next.Phase = flight::Phase::kDescent;
  writer.save(next);
  go.release();
  writer.waitWritten();
  std::vector<std::string> calls = logged();
  // The order looked for is the calls of the write under way, then "owed", then nothing but
  // writes. One record can take several calls, since it goes to a spare and to the record's file,
  // so positions are taken relative to the step and not as fixed numbers.
  const auto owed = std::ranges::find(calls, "owed");
  ASSERT_NE(owed, calls.end()) << "the step went with the removal it came with";
  EXPECT_NE(owed, calls.begin()) << "after the write under way";
  // Needed before the check below, because all_of is true for an empty range and would pass if the
  // next record had not been written at all.
  ASSERT_NE(owed + 1, calls.end()) << "the next record is written";
  EXPECT_TRUE(std::all_of(owed + 1, calls.end(), [](const std::string& c) { return c.starts_with("write "); }))
      << "the removal folded into the next record's write";
  EXPECT_EQ(LoadFlightRecovery(path, kNow), next);

  // Not replaced: the step, then the removal.
  writer.remove(step("owed again"));
  writer.waitWritten();
  calls = logged();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "owed again");
  // Searched for and not expected at a fixed place, since the spare's removal is logged too.
  // Together with the check on the first entry it shows that the step ran before the record's file
  // was removed.
  EXPECT_TRUE(std::ranges::find(calls, "remove flight-recovery.json") != calls.end()) << ::testing::PrintToString(calls);
  EXPECT_FALSE(fs::exists(path));
}

TEST(CountEvents, SeveritiesIgnoringCaseAndSpace) {
  // " Warning " and "ERROR" both count as warnings, and "advisory" and "AdVisory\t" as advisories.
  // "info" and the empty severity appear just in the total, which gives 6, 2 and 2.
  const std::vector<flight::Event> events = {event("1", " Warning "), event("2", "ERROR"), event("3", "advisory"),
                                             event("4", "info"), event("5", "AdVisory\t"), event("6", "")};
  EXPECT_EQ(CountEvents(events), (EventCounts{.events = 6, .warnings = 2, .advisories = 2}));
}

TEST(EventCountsTest, CountsBySeverityIgnoringCaseAndBlanks) {
  std::vector<flight::Event> events;
  // "warn" is here to show that a severity must match as a whole word: it adds to the total of 8
  // but not to the three warnings.
  for (const char* severity : {"warning", " WARNING ", "Error", "advisory", "Advisory\t", "info", "", "warn"}) {
    flight::Event e;
    e.Severity = base::EnumOrText<flight::Severity>::FromText(severity);
    events.push_back(e);
  }
  flight::Summary summary;
  summary.CompletionMode = "manual";
  // A stale count that must be replaced and not added to: the result is 8, not 107. Fields that
  // hold no counts, such as CompletionMode, have to pass through unchanged.
  summary.EventCount = 99;
  const flight::Summary counted = AddEventCounts(CountEvents(events), summary);
  EXPECT_EQ(counted.EventCount, 8);
  EXPECT_EQ(counted.WarningCount, 3);
  EXPECT_EQ(counted.AdvisoryCount, 2);
  EXPECT_EQ(counted.CompletionMode, "manual");
}

// An App signed in as the record's pilot, with the record (when given)
// saved before the App was made.
class RecoveryAppTest : public ::testing::Test {
 protected:
  // The record must be on disk before the App is made, because the App reads the file once at its
  // start. It is checked against kNow when saved, so a record that is invalid at that time stops
  // the test here. Null means a start without a record.
  void Start(const FlightRecovery* saved) {
    if (saved != nullptr) { ASSERT_TRUE(SaveFlightRecovery(world_.Offline("flight-recovery.json"), *saved, kNow)); }
    app_ = world_.NewApp();
  }
  // Sets the signed-in state directly, without a login. Calling it again with the same pilot
  // changes nothing but publishes the state once more, which makes the App look at its offer
  // again.
  void SignIn(std::string callsign = "MVA042") {
    app_->WithStateForTesting(
        [&](ViewState& s) {
          s.Authenticated = true;
          s.Pilot.Callsign = std::move(callsign);
        },
        true);
  }
  // Waits for the writer first, since a record handed over may not have reached the disk yet. The
  // file is judged by the World's clock and not by kNow, so a record too old or too far ahead for
  // that clock comes back as nothing.
  std::optional<FlightRecovery> OnDisk() const {
    app_->WaitForRecoveryFileForTesting();
    return LoadFlightRecovery(world_.Offline("flight-recovery.json"), world_.clock.Now());
  }
  // For tests that bring their own dependencies. The member hides the free function of the same
  // name, hence the qualified call.
  void NewApp(Dependencies d) { app_ = desktop::NewApp(std::move(d)); }

  // Declared before the App so that it is destroyed after it: the App's writers may still need the
  // data folder and the clock while the App ends.
  testing::World world_;
  std::unique_ptr<App> app_;
};

TEST_F(RecoveryAppTest, OfferedToTheSamePilotAndAddressOnly) {
  const FlightRecovery saved = cruiseRecord();
  Start(&saved);
  EXPECT_FALSE(app_->GetState().Recovery) << "signed out";

  struct Case {
    const char* name;
    std::string callsign;
    std::string apiURL;
    std::string session;
    bool offered;
  };
  const Case cases[] = {
      {"same pilot and address", "MVA042", std::string(testing::kBaseURL), "", true},
      {"callsign in other case, address with a trailing slash", "mva042",
       "HTTPS://airline.test/api/nvacars/v1//", "", true},
      {"another pilot", "MVA043", std::string(testing::kBaseURL), "", false},
      {"another address", "MVA042", "https://other.test/api/nvacars/v1", "", false},
      {"a session is open", "MVA042", std::string(testing::kBaseURL), "5e55", false},
  };
  for (const Case& c : cases) {
    // One App runs through all the cases, so the offer has to follow the state both ways: it goes
    // when pilot, address or session don't fit and returns when they do. A mismatch must not use
    // the record up.
    app_->WithStateForTesting(
        [&](ViewState& s) {
          s.Authenticated = true;
          s.Pilot.Callsign = c.callsign;
          s.APIURL = c.apiURL;
          s.SessionUUID = c.session;
        },
        true);
    EXPECT_EQ(app_->GetState().Recovery.has_value(), c.offered) << c.name;
  }

  // The last case left a session open, which hides the offer. This puts the matching state back
  // before the details are compared.
  app_->WithStateForTesting(
      [&](ViewState& s) {
        s.APIURL = std::string(testing::kBaseURL);
        s.Pilot.Callsign = "MVA042";
        s.SessionUUID.clear();
      },
      true);
  const std::optional<RecoveryInfo> offer = app_->GetState().Recovery;
  ASSERT_TRUE(offer);
  // The whole offer is compared at once, so a field added to it is checked too. Callsign is that
  // of the saved flight, MVA100, and not that of the pilot, MVA042.
  EXPECT_EQ(*offer, (RecoveryInfo{.Available = true,
                                  .SessionUUID = saved.SessionUUID,
                                  .Callsign = "MVA100",
                                  .Route = "EDDF → EGLL",
                                  .Phase = flight::Phase::kCruise,
                                  .SavedAt = kNow,
                                  .IsPirepReview = false,
                                  .Note = ""}));
}

TEST_F(RecoveryAppTest, TheRecordReadAtStartOutlivesItsFileAndAgesOut) {
  FlightRecovery saved = cruiseRecord(kNow.Add(-hours(24 * 29)));
  saved.Phase = flight::Phase::kReview;
  Start(&saved);
  // The file goes after the App has read it, so an offer seen from here on can come just from the
  // copy the App holds in memory.
  fs::remove(world_.Offline("flight-recovery.json"));
  SignIn();
  ASSERT_TRUE(app_->GetState().Recovery);
  EXPECT_TRUE(app_->GetState().Recovery->IsPirepReview);
  EXPECT_EQ(app_->GetState().Recovery->SessionUUID, saved.SessionUUID);

  // Still running two days later: the record is now 31 days old.
  world_.clock.Advance(hours(48));
  // Publishes the state again at the new time. The age limit has to be applied on each such
  // occasion: 29 days at the start and 2 more make 31, which is past the limit of 30.
  SignIn();
  EXPECT_FALSE(app_->GetState().Recovery);
}

TEST_F(RecoveryAppTest, ItsSessionsQueuedDataIsNotPrunedAtStart) {
  // Queued 40 days ago, but the saved flight still owns it.
  FlightRecovery saved = cruiseRecord();
  {
    // The queue lives in a block of its own, and its write is waited for, so that it is finished
    // with the file before the App opens the same one.
    EventOutbox old(world_.Offline("pending-events.json"));
    flight::Event e = event("old-1", "info");
    e.Timestamp = kNow.Add(-hours(24 * 40));
    old.AddForSession(saved.SessionUUID, e);
    // The control: the same event, equally old, under a session that no saved flight names. Its
    // absence after the start shows that pruning ran and that the saved session was really spared.
    old.AddForSession("someone-else", e);
    old.WaitWritten();
  }
  Start(&saved);
  std::vector<std::string> sessions;
  for (const auto& e : app_->OfflineQueuesForTesting().Events().Records()) sessions.push_back(e.SessionID);
  EXPECT_EQ(sessions, std::vector<std::string>{saved.SessionUUID});
}

// A tracked flight in the view state, as the flight loop leaves it.
void fly(App& app, flight::Phase phase, size_t events) {
  app.WithStateForTesting(
      [&](ViewState& s) {
        s.Selected = cruiseRecord().Selected;
        s.SessionUUID = "5e55-1";
        s.SimulatorMode = "xplane";
        s.Phase = phase;
        s.Telemetry = cruiseRecord().LastTelemetry;
        // The list is rebuilt with the same IDs on every call. Calling with the same count
        // therefore brings no new event, just a publication, while a higher count adds events at
        // the end. Every third one, from e0 on, is a warning.
        s.Events.clear();
        for (size_t i = 0; i < events; ++i) {
          s.Events.push_back(event("e" + std::to_string(i), i % 3 == 0 ? "warning" : "advisory"));
        }
      },
      true);
}

TEST_F(RecoveryAppTest, TheFileKeepsTheLast60EventsAndCountsThemAll) {
  Start(nullptr);
  SignIn();
  fly(*app_, flight::Phase::kCruise, 75);
  std::optional<FlightRecovery> disk = OnDisk();
  ASSERT_TRUE(disk);
  ASSERT_EQ(disk->Events.size(), 60u);
  // Of 75 events the last 60 are kept, and 75 - 60 = 15 makes e15 the first of them. The summary
  // still counts all 75: indexes divisible by three give 25 warnings, and the other 50 are
  // advisories. A restored flight needs those totals to account for the events no longer listed.
  EXPECT_EQ(disk->Events.front().ID, "e15");
  EXPECT_EQ(disk->Events.back().ID, "e74");
  EXPECT_EQ(disk->Summary.EventCount, 75);
  EXPECT_EQ(disk->Summary.WarningCount, 25);
  EXPECT_EQ(disk->Summary.AdvisoryCount, 50);
  EXPECT_EQ(disk->SessionUUID, "5e55-1");
  EXPECT_EQ(disk->PilotCallsign, "MVA042");
  EXPECT_EQ(disk->SavedAt, world_.clock.Now());
}

TEST_F(RecoveryAppTest, RewrittenEveryTenSecondsWithinAPhaseAndAtOnceOnAChange) {
  Start(nullptr);
  SignIn();
  const auto savedAt = [&] { return OnDisk()->SavedAt; };
  fly(*app_, flight::Phase::kCruise, 1);
  const Time first = world_.clock.Now();
  EXPECT_EQ(savedAt(), first);

  // Publications that bring only a new sample.
  world_.clock.Advance(seconds(3));
  // Same phase and same events, so only the sample is handed over again. Two such publications, 3
  // s and 6 s after the first write, stay below the ten-second interval and must not touch the
  // file.
  fly(*app_, flight::Phase::kCruise, 1);
  EXPECT_EQ(savedAt(), first) << "3 s later in the same phase";
  world_.clock.Advance(seconds(3));
  fly(*app_, flight::Phase::kCruise, 1);
  EXPECT_EQ(savedAt(), first) << "6 s later in the same phase";

  world_.clock.Advance(seconds(1));
  // Comes 7 s after the last write, so the interval can't be what causes this one; the change of
  // phase is.
  fly(*app_, flight::Phase::kDescent, 1);
  EXPECT_EQ(savedAt(), world_.clock.Now()) << "a change of phase";
  EXPECT_EQ(OnDisk()->Phase, flight::Phase::kDescent);

  // Exactly ten seconds after the write caused by the phase change: the interval starts again at
  // every write, and its end counts as elapsed.
  world_.clock.Advance(seconds(10));
  fly(*app_, flight::Phase::kDescent, 1);
  EXPECT_EQ(savedAt(), world_.clock.Now()) << "10 s later";
  const Time tenLater = world_.clock.Now();

  // The interval runs on the flight's own clock, whatever the wall clock
  // does. (The file as written: a record an hour ahead of the clock is not
  // offered.)
  const auto written = [&] {
    app_->WaitForRecoveryFileForTesting();
    auto r = base::json::Decode<FlightRecovery>(
        base::ReadFileCapped(world_.Offline("flight-recovery.json"), kRecoveryFileLimit));
    return r ? r->SavedAt : Time{};
  };
  // StepWall shifts only the wall clock, as a corrected system time would, while Advance lets time
  // really pass. The interval must follow the second; SavedAt is still written in wall time, so it
  // goes back by the hour.
  world_.clock.StepWall(-hours(1));
  world_.clock.Advance(seconds(3));
  fly(*app_, flight::Phase::kDescent, 1);
  EXPECT_EQ(written(), tenLater) << "3 s later";
  // 3 s and 8 s make 11 s since the last write, so a record is due although its SavedAt is earlier
  // than that of the record it replaces.
  world_.clock.Advance(seconds(8));
  fly(*app_, flight::Phase::kDescent, 1);
  const Time afterTheStep = world_.clock.Now();
  EXPECT_EQ(written(), afterTheStep) << "11 s later, though the wall clock reads an hour earlier";
  world_.clock.StepWall(hours(2));
  world_.clock.Advance(seconds(1));
  fly(*app_, flight::Phase::kDescent, 1);
  EXPECT_EQ(written(), afterTheStep) << "1 s later, though the wall clock reads an hour later";

  // The program's end writes the flight as it stands, whatever the interval.
  app_->Shutdown();
  EXPECT_EQ(written(), world_.clock.Now()) << "forced";
}

// Each step follows the one before within two seconds, in any case inside the ten-second interval.
// A record found on disk must therefore come from the change itself: the session's opening, the
// new phase or the added events.
TEST_F(RecoveryAppTest, NewEventsAndANewlyOpenedSessionAreWrittenAtOnce) {
  Start(nullptr);
  SignIn();
  {
    // Armed, before the session: the session-less record.
    app_->WithStateForTesting(
        [&](ViewState& s) {
          s.Selected = cruiseRecord().Selected;
          s.Phase = flight::Phase::kArmed;
        },
        true);
  }
  ASSERT_TRUE(OnDisk());
  EXPECT_EQ(OnDisk()->SessionUUID, "");

  world_.clock.Advance(seconds(1));
  {
    // The session's answer, still armed and within the throttle.
    app_->WithStateForTesting([&](ViewState& s) { s.SessionUUID = "5e55-1"; }, true);
  }
  EXPECT_EQ(OnDisk()->SessionUUID, "5e55-1") << "the opened session";
  EXPECT_EQ(OnDisk()->SavedAt, world_.clock.Now());

  fly(*app_, flight::Phase::kCruise, 1);
  world_.clock.Advance(seconds(2));
  // The phase stays the same and e0 is repeated; e1 and e2 are what is new. The number of events
  // alone has to set off this write.
  fly(*app_, flight::Phase::kCruise, 3);
  ASSERT_EQ(OnDisk()->Events.size(), 3u) << "two new events, 2 s later in the same phase";
  EXPECT_EQ(OnDisk()->Summary.EventCount, 3);
  EXPECT_EQ(OnDisk()->SavedAt, world_.clock.Now());
}

TEST_F(RecoveryAppTest, AShutdownWritesTheFlightAsItStands) {
  Start(nullptr);
  SignIn();
  fly(*app_, flight::Phase::kApproach, 1);
  // Well short of ten seconds, so that the new altitude stays out of the file until the shutdown
  // forces a write.
  world_.clock.Advance(seconds(4));
  {
    // A sample only: the throttle keeps the file as it was.
    app_->WithStateForTesting([&](ViewState& s) { s.Telemetry.AltitudeFeet = 2500; }, true);
  }
  EXPECT_EQ(OnDisk()->LastTelemetry.AltitudeFeet, 36000);
  app_->Shutdown();
  // No waiting here: the shutdown has written it before it returned.
  auto disk = LoadFlightRecovery(world_.Offline("flight-recovery.json"), world_.clock.Now());
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->LastTelemetry.AltitudeFeet, 2500);
  EXPECT_EQ(disk->SavedAt, world_.clock.Now());
}

// A recovery file write that waits until the test lets it go.
struct HeldWrites {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, like the other members. It starts as true, so a test that wants its first
  // record written at once has to call Release beforehand.
  bool held = true;
  int started = 0;  // guarded by mu
  std::vector<std::string> written;

  // Waits while held, then notes what the recovery file is to hold.
  void pass(std::string_view data) {
    // The call is counted before it waits, so a test can learn that a write is hanging while it
    // still hangs. The wait gives the lock up, which lets WaitStarted and Release in.
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return !held; });
    written.emplace_back(data);
  }
  OfflineFiles Files(const fs::path& recoveryFile) {
    OfflineFiles f;
    f.writeAtomic = [this, recoveryFile](const fs::path& path, std::string_view data, base::AtomicWriteOptions o) {
      // Calls for the spare go straight through. A record written to both files is thus counted
      // and held once, which the expected numbers of writes depend on.
      if (path == recoveryFile) pass(data);
      return base::WriteFileAtomic(path, data, o);
    };
    // After the flight's first record, the file is rewritten in place.
    f.writeTail = [this, recoveryFile](const fs::path& path, uint64_t size, uint64_t offset, std::string_view data) {
      if (path == recoveryFile) pass(data);
      return base::WriteFileTail(path, size, offset, data);
    };
    return f;
  }
  // The number counts from the object's creation and not from the last wait: after one finished
  // write, the next one is number two.
  void WaitStarted(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started >= n; });
  }
  // Lets the waiting call through and all later ones too, until a test sets held again.
  void Release() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }
};

TEST_F(RecoveryAppTest, ASlowDiskHoldsUpNoPublicationAndTheNewestRecordWins) {
  HeldWrites disk;
  Dependencies d = world_.Deps();
  d.files = disk.Files(world_.Offline("flight-recovery.json"));
  NewApp(std::move(d));
  SignIn();
  fly(*app_, flight::Phase::kClimb, 1);
  // The first write must have begun before the flight goes on. Otherwise a newer record could
  // replace it while it still waits for its turn, and just one write would be seen in place of
  // two.
  disk.WaitStarted(1);

  // The write hangs; the flight goes on: samples, events, a new phase.
  auto flying = std::async(std::launch::async, [&] {
    for (int i = 2; i <= 4; ++i) {
      world_.clock.Advance(seconds(1));
      fly(*app_, flight::Phase::kCruise, static_cast<size_t>(i));
      (void)app_->GetState();
    }
  });
  // Waits with a limit and keeps the answer for later. The disk is released before the answer is
  // checked, so if publications did wait for the disk, the test fails and doesn't hang.
  const bool flew = flying.wait_for(seconds(10)) == std::future_status::ready;
  disk.Release();
  flying.wait();
  EXPECT_TRUE(flew) << "publications waited for the disk";

  app_->WaitForRecoveryFileForTesting();
  // The first record, then only the newest of those handed over meanwhile.
  ASSERT_EQ(disk.written.size(), 2u);
  auto last = LoadFlightRecovery(world_.Offline("flight-recovery.json"), world_.clock.Now());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Events.size(), 4u);
  EXPECT_EQ(last->Phase, flight::Phase::kCruise);
}

TEST_F(RecoveryAppTest, AForcedWriteIsOnDiskBeforeTheOperationAnswers) {
  HeldWrites disk;
  Dependencies d = world_.Deps();
  d.api = std::make_shared<testing::FlightAPI>();  // takes the diversion's upload
  d.files = disk.Files(world_.Offline("flight-recovery.json"));
  NewApp(std::move(d));
  SignIn();
  // Released before the flight starts, so that its first record passes; the hold is set again
  // afterwards to catch just the write the diversion causes.
  disk.Release();
  fly(*app_, flight::Phase::kReview, 1);
  app_->WaitForRecoveryFileForTesting();
  {
    std::lock_guard lock(disk.mu);
    disk.held = true;
  }
  auto declared = std::async(std::launch::async, [&] { return app_->DeclareDiversion("EDDN", "weather"); });
  // Two, because the flight's first record was the first counted write. From here on the
  // diversion's own write is known to be hanging, so an answer within the next 200 ms would have
  // come too early.
  disk.WaitStarted(2);
  EXPECT_EQ(declared.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "answered before its record was written";
  disk.Release();
  ASSERT_FALSE(declared.get().error);
  auto onDisk = LoadFlightRecovery(world_.Offline("flight-recovery.json"), world_.clock.Now());
  ASSERT_TRUE(onDisk);
  ASSERT_EQ(onDisk->Diversions.size(), 1u);
  EXPECT_EQ(onDisk->Diversions[0].Airport, "EDDN");
}

// A disk that fails every write while full is set.
struct FullDisk {
  // Shared pointers, because the functions are copied into the App's dependencies. The flag the
  // test flips must be the same one that the copies read.
  std::shared_ptr<std::atomic<bool>> full = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> failed = std::make_shared<std::atomic<int>>(0);
  OfflineFiles Files() const {
    OfflineFiles f;
    // Just the whole-file write is replaced. In-place writes keep their default, as on a real full
    // disk, where rewriting bytes a file already has needs no new space.
    f.writeAtomic = [full = full, failed = failed](const fs::path& path, std::string_view data,
                                                   base::AtomicWriteOptions o) -> base::Status {
      if (*full) {
        ++*failed;
        return base::Fail("write " + path.string() + ".tmp: No space left on device");
      }
      return base::WriteFileAtomic(path, data, o);
    };
    return f;
  }
};

TEST_F(RecoveryAppTest, AFullDiskIsShownJournaledOnceAndClearedWhenWritesSucceedAgain) {
  FullDisk disk;
  Dependencies d = world_.Deps();
  d.files = disk.Files();
  NewApp(std::move(d));
  SignIn();
  // The first record is written while the disk still has room, which gives the recovery file the
  // space it later rewrites in place. Were the disk full from the start, there would be no file to
  // rewrite.
  fly(*app_, flight::Phase::kClimb, 1);
  app_->WaitForRecoveryFileForTesting();
  EXPECT_EQ(app_->GetState().Diagnostics.LocalSaveError, "");

  *disk.full = true;
  const auto journaled = [&] {
    size_t n = 0;
    for (const SafeFailure& f : app_->GetState().Diagnostics.RecentFailures) {
      if (f.Component == "recovery" && f.Code == "disk-write-failed") ++n;
    }
    return n;
  };
  for (size_t i = 2; i <= 4; ++i) {
    world_.clock.Advance(seconds(40));  // past the journal's repeat window
    fly(*app_, flight::Phase::kClimb, i);
    // The queue is written as a whole new file, so it is what fails on the full disk. An event is
    // added each round to make sure that a write is tried each round.
    app_->OfflineQueuesForTesting().Events().AddForSession("5e55-1", event("q" + std::to_string(i), "info"));
    app_->OfflineQueuesForTesting().Events().WaitWritten();
    app_->WaitForRecoveryFileForTesting();
  }
  EXPECT_GE(*disk.failed, 3) << "every write was tried";
  ViewState s = app_->GetState();
  const std::string sentence = s.Diagnostics.LocalSaveError;
  EXPECT_TRUE(base::StartsWith(sentence, "Flight data is not being saved to disk: ")) << sentence;
  EXPECT_NE(sentence.find("pending-events.json.tmp: No space left on device"), std::string::npos) << sentence;
  // The recovery file took its room with the flight's first record: it is
  // rewritten in place and stays as current as the flight.
  EXPECT_EQ(sentence.find("flight-recovery"), std::string::npos) << sentence;
  ASSERT_TRUE(OnDisk());
  EXPECT_EQ(OnDisk()->Events.size(), 4u) << "the flight as it stands while the disk is full";
  EXPECT_EQ(s.Status, sentence);
  EXPECT_EQ(s.StatusLevel, StatusLevel::kWarning);
  // Three rounds fail, each 40 s apart and so outside the repeat window, yet there is one entry:
  // the outage is journaled when it begins and not at every failure.
  EXPECT_EQ(journaled(), 1u);

  // The disk has room again. The next publication, a sample only, writes
  // both files again, although neither changed.
  *disk.full = false;
  // One second later, in the same phase and with the same four events, neither the interval nor a
  // change asks for a write. The earlier failure has to cause it.
  world_.clock.Advance(seconds(1));
  fly(*app_, flight::Phase::kClimb, 4);
  app_->WaitForRecoveryFileForTesting();
  app_->OfflineQueuesForTesting().Events().WaitWritten();
  s = app_->GetState();
  EXPECT_EQ(s.Diagnostics.LocalSaveError, "");
  EXPECT_EQ(s.Status, "Flight data is being saved to disk again.");
  EXPECT_EQ(journaled(), 1u);
  ASSERT_TRUE(OnDisk());
  EXPECT_EQ(OnDisk()->Events.size(), 4u) << "the flight as it stands, not the last record before the disk filled";
  // q3 was added in the middle of the outage. Finding it shows that the queue held on to its
  // events in memory and wrote them once there was room.
  EXPECT_NE(base::ReadFileCapped(world_.Offline("pending-events.json"), 1 << 20).find("q3"), std::string::npos);
}

TEST_F(RecoveryAppTest, AnEndedFlightWhoseFileCannotBeRemovedIsNeverOfferedAgain) {
  Dependencies d = world_.Deps();
  // Fails every removal, so the end of the flight can't simply delete the file. The submission
  // must succeed all the same, and the record must no longer lead to an offer.
  d.files.remove = [](const fs::path& path) -> base::Status {
    return base::Fail("remove " + path.string() + ": Permission denied");
  };
  d.api = std::make_shared<testing::FlightAPI>();
  NewApp(std::move(d));
  SignIn();
  fly(*app_, flight::Phase::kReview, 1);
  ASSERT_TRUE(OnDisk());
  const StateResult submitted = app_->SubmitPIREP("");
  ASSERT_FALSE(submitted.error) << submitted.error->Text();
  app_->WaitForRecoveryFileForTesting();
  EXPECT_EQ(app_->GetState().Diagnostics.LocalSaveError, "") << "the file no longer offers the flight";
  // The first App has to end before a second one opens the same folder. The second gets ordinary
  // dependencies, so it would be able to read and offer whatever the first left there.
  app_.reset();

  NewApp(world_.Deps());
  SignIn();
  EXPECT_FALSE(app_->GetState().Recovery);
}

TEST_F(RecoveryAppTest, WrittenOnlyForAnArmedOrSessionFlightOfASignedInPilot) {
  Start(nullptr);
  struct Case {
    const char* name;
    bool signedIn;
    std::string session;
    flight::Phase phase;
    bool withSample;
    bool written;
  };
  const Case cases[] = {
      {"signed out", false, "5e55", flight::Phase::kCruise, true, false},
      {"no session, not armed", true, "", flight::Phase::kCruise, false, false},
      {"no session, armed, no sample yet", true, "", flight::Phase::kArmed, false, true},
      // The record would fail its check: never written.
      {"no session, armed, a sample shown", true, "", flight::Phase::kArmed, true, false},
      {"session, idle", true, "5e55", flight::Phase::kIdle, true, false},
      {"session, canceled", true, "5e55", flight::Phase::kCanceled, true, false},
      {"session, taxi out", true, "5e55", flight::Phase::kTaxiOut, true, true},
  };
  for (const Case& c : cases) {
    // Each case starts without the record's file, so finding one afterwards means that this very
    // case wrote it.
    fs::remove(world_.Offline("flight-recovery.json"));
    // Longer than the ten-second interval; a missing file then shows that the rule refused the
    // record and not that the interval held it back.
    world_.clock.Advance(seconds(60));
    app_->WithStateForTesting(
        [&](ViewState& s) {
          s.Authenticated = c.signedIn;
          s.Pilot.Callsign = "MVA042";
          s.Selected = cruiseRecord().Selected;
          s.SessionUUID = c.session;
          s.Phase = c.phase;
          s.Telemetry = c.withSample ? cruiseRecord().LastTelemetry : flight::Telemetry{};
        },
        true);
    app_->WaitForRecoveryFileForTesting();
    EXPECT_EQ(fs::exists(world_.Offline("flight-recovery.json")), c.written) << c.name;
  }
}

TEST_F(RecoveryAppTest, NothingIsKeptWithoutADataFolder) {
  // Has to be set before Start, since the App gets its folder when it is made. The empty directory
  // at the end covers the queues and the journal as well as the recovery file.
  world_.dataFolder = false;
  Start(nullptr);
  SignIn();
  fly(*app_, flight::Phase::kCruise, 1);
  EXPECT_TRUE(fs::is_empty(world_.dir.Path()));
}

// A record of a flight with 75 events, of which the file lists the last 60.
FlightRecovery recordWith75Events(flight::Phase phase) {
  FlightRecovery r = cruiseRecord();
  r.Phase = phase;
  r.SimulatorMode = "msfs";
  // The 60 listed events, e15 to e74, hold 20 warnings and 40 advisories. The totals below cover
  // 75, so 15 events are missing from the list: 5 warnings and 10 advisories. The tests of a
  // restored flight rely on these differences.
  for (int i = 15; i < 75; ++i) r.Events.push_back(event("e" + std::to_string(i), i % 3 == 0 ? "warning" : "advisory"));
  r.Summary.EventCount = 75;
  r.Summary.WarningCount = 25;
  r.Summary.AdvisoryCount = 50;
  r.Diversions = {{.Airport = "EDDN", .Reason = "weather", .At = kNow}};
  return r;
}

// Runs an App against a scripted web service and a scripted simulator. Start leaves it signed in
// as the record's pilot, so the offer stands when a test begins. Samples arrive when a test pushes
// them, and the flight loop handles them on its own time, so tests wait for a visible result
// before they check.
class RecoverFlightTest : public ::testing::Test {
 protected:
  void Start(const FlightRecovery& saved) {
    ASSERT_TRUE(SaveFlightRecovery(world_.Offline("flight-recovery.json"), saved, kNow));
    *world_.detected = "msfs";
    Dependencies d = world_.Deps();
    d.api = api_;
    d.connector = testing::ScriptedFactory(sim_);
    // Short retries keep the tests quick while the loop looks for its simulator or waits for the
    // next sample.
    d.timings.flightLoop.simulatorRetry = std::chrono::milliseconds(5);
    d.timings.flightLoop.readFailureRetry = std::chrono::milliseconds(5);
    app_ = NewApp(std::move(d));
    app_->WithStateForTesting(
        [&](ViewState& s) {
          s.Authenticated = true;
          s.Pilot.Callsign = "MVA042";
        },
        true);
  }
  std::optional<FlightRecovery> OnDisk() const {
    app_->WaitForRecoveryFileForTesting();
    return LoadFlightRecovery(world_.Offline("flight-recovery.json"), world_.clock.Now());
  }
  // Waits (real time) for the condition on the state.
  void WaitFor(const std::function<bool(const ViewState&)>& pred) {
    // Measured in real time, because the World's clock moves just when a test advances it and
    // would never reach a deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred(app_->GetState())) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << app_->GetState().Status;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // A steady cruise state: two samples made here differ in their time alone, so going from one to
  // the next gives nothing to report unless a test changes a field. Saved records carry a sample
  // from one second before kNow, so an offset of 0 or more is newer than that.
  flight::Telemetry cruiseSample(int second) const {
    flight::Telemetry t = cruiseRecord().LastTelemetry;
    t.Timestamp = kNow.Add(seconds(second));
    t.IndicatedAirspeedKnots = 280;
    t.GroundSpeedKnots = 360;
    t.EngineRunning = true;
    t.GearDown = false;
    t.StrobeLight = true;
    t.BeaconLight = true;
    return t;
  }

  testing::World world_;
  std::shared_ptr<testing::FlightAPI> api_ = std::make_shared<testing::FlightAPI>();
  std::shared_ptr<testing::SimScript> sim_ = std::make_shared<testing::SimScript>();
  std::unique_ptr<App> app_;
};

TEST_F(RecoverFlightTest, RefusedWithoutAnOfferOrWithAFlightActive) {
  const FlightRecovery saved = recordWith75Events(flight::Phase::kCruise);
  Start(saved);
  app_->WithStateForTesting([&](ViewState& s) { s.Pilot.Callsign = "MVA043"; }, true);
  StateResult r = app_->RecoverFlight();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "recovery unavailable");
  EXPECT_EQ(r.state.Status, "Recovery requires the matching pilot and no active flight.");
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kError);

  app_->WithStateForTesting(
      [&](ViewState& s) {
        s.Pilot.Callsign = "MVA042";
        // Now the pilot fits and the offer stands, but a flight is prepared. The refusal has to
        // come from the phase, and it must leave that flight as it was, without a session and
        // without a simulator connection.
        s.Phase = flight::Phase::kArmed;
      },
      true);
  ASSERT_TRUE(app_->GetState().Recovery) << "offered, but a flight is armed";
  r = app_->RecoverFlight();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "recovery unavailable");
  EXPECT_EQ(r.state.Phase, flight::Phase::kArmed);
  EXPECT_TRUE(r.state.SessionUUID.empty());
  EXPECT_EQ(sim_->Connects(), 0);
}

TEST_F(RecoverFlightTest, ReviewComesBackWithoutALoopAndSubmitsTheWholeCount) {
  FlightRecovery saved = recordWith75Events(flight::Phase::kReview);
  // Saved with its last upload still owed. This comes back as CompletedPendingSync and makes the
  // status a warning.
  saved.FinalSyncPending = true;
  Start(saved);
  StateResult r = app_->RecoverFlight();
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.state.Status, "Recovered post-flight review. Queued data will sync when you submit the PIREP.");
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kWarning);
  EXPECT_EQ(r.state.Phase, flight::Phase::kReview);
  EXPECT_EQ(r.state.SessionUUID, saved.SessionUUID);
  EXPECT_EQ(r.state.Events, saved.Events);
  EXPECT_EQ(r.state.Diversions, saved.Diversions);
  EXPECT_EQ(r.state.Telemetry, saved.LastTelemetry);
  EXPECT_TRUE(r.state.Diagnostics.CompletedPendingSync);
  EXPECT_FALSE(r.state.Recovery);
  EXPECT_FALSE(testing::FlightSet(*app_));
  EXPECT_FALSE(testing::LoopRunning(*app_));
  // Taken: no second recovery.
  EXPECT_TRUE(app_->RecoverFlight().error);

  r = app_->SubmitPIREP("smooth");
  ASSERT_FALSE(r.error) << r.error->Text();
  // The order matters: the flight is finished at the airline before its report is sent, and both
  // calls carry the saved session and not a new one.
  EXPECT_EQ(api_->Calls(), (std::vector<std::string>{"finish:" + saved.SessionUUID, "pirep:" + saved.SessionUUID}));
  ASSERT_EQ(api_->Finished().size(), 1u);
  // The state lists just the 60 events of the file, so the 15 that were left out have to be added
  // again for the summary to reach 75, 25 and 50.
  EXPECT_EQ(api_->Finished()[0].EventCount, 75);
  EXPECT_EQ(api_->Finished()[0].WarningCount, 25);
  EXPECT_EQ(api_->Finished()[0].AdvisoryCount, 50);
  EXPECT_FALSE(fs::exists(world_.Offline("flight-recovery.json")));
  EXPECT_FALSE(app_->GetState().Recovery) << "the record read at start was taken, not offered again";
  EXPECT_EQ(sim_->Connects(), 0) << "no simulator was asked for";
}

TEST_F(RecoverFlightTest, ATrackedFlightGoesOnInItsSessionAndCountsTheEventsLeftOut) {
  const FlightRecovery saved = recordWith75Events(flight::Phase::kCruise);
  Start(saved);
  StateResult r = app_->RecoverFlight();
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.state.Status, "Reconnecting simulator to existing flight session. No duplicate flight will be created.");
  EXPECT_EQ(r.state.Phase, flight::Phase::kCruise);

  // One second after kNow and so newer than the saved sample. Waiting for its time to show in the
  // state proves that the loop is connected before anything is checked.
  sim_->Push(cruiseSample(1));
  WaitFor([](const ViewState& s) { return s.Telemetry.Timestamp == kNow.Add(seconds(1)); });
  ViewState s = app_->GetState();
  EXPECT_EQ(s.Phase, flight::Phase::kCruise) << "the machine kept its phase";
  EXPECT_EQ(s.SessionUUID, saved.SessionUUID);
  EXPECT_EQ(sim_->Connects(), 1);

  ASSERT_FALSE(app_->ForceFinish().error);
  sim_->Push(cruiseSample(2));
  WaitFor([&](const ViewState&) { return !api_->Finished().empty(); });
  s = app_->GetState();
  // The flight may have added events of its own since the restart, so the sent totals are compared
  // with what is shown plus the part left out: 75 - 60 = 15 events, 25 - 20 = 5 warnings and 50 -
  // 40 = 10 advisories.
  const EventCounts shown = CountEvents(s.Events);
  const flight::Summary sent = api_->Finished().back();
  // 15 events were left out of the file; they still count.
  EXPECT_EQ(sent.EventCount, shown.events + 15);
  EXPECT_EQ(sent.WarningCount, shown.warnings + 5);
  EXPECT_EQ(sent.AdvisoryCount, shown.advisories + 10);
  // No session is started for a restored flight; the saved one is continued and finished once.
  EXPECT_EQ(api_->Count("start:"), 0u);
  EXPECT_EQ(api_->Count("finish:" + saved.SessionUUID), 1u);

  // The record written during the flight keeps the whole count too.
  std::optional<FlightRecovery> disk = OnDisk();
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->SessionUUID, saved.SessionUUID);
  EXPECT_EQ(disk->Summary.EventCount, sent.EventCount);
}

// A flight restored in the cruise and finished at once: its times run from
// the ages of the marks in the record (10 min and 8 min by the flight's own
// clock before the restart), not from the marks' wall-clock times (2 h ago).
TEST_F(RecoverFlightTest, ARestoredFlightMeasuresFromTheAgesOfItsMarks) {
  struct Case {
    const char* name;
    std::optional<flight::MarkAges> elapsed;
    int64_t flightSeconds;  // the next sample is 5 s after the saved one
    int64_t airborneSeconds;
  };
  // With ages, 600 s and 480 s before the restart plus 5 s after it give 605 and 485. Without them
  // the wall-clock marks count: two hours and 5 s make 7205, and 120 s less make 7085.
  for (const Case& c : std::vector<Case>{
           {"ages in the record", flight::MarkAges{.StartedMS = 600'000, .AirborneMS = 480'000, .LandedMS = {}}, 605,
            485},
           // A record of an older build: the marks' wall-clock times.
           {"no ages", std::nullopt, 7205, 7085},
       }) {
    SCOPED_TRACE(c.name);
    // New doubles for each round, since the old ones keep the calls and samples of the round
    // before. They must be replaced before Start, which hands them to the App.
    api_ = std::make_shared<testing::FlightAPI>();
    sim_ = std::make_shared<testing::SimScript>();
    FlightRecovery saved = cruiseRecord();
    saved.LastTelemetry = cruiseSample(0);
    saved.Summary.StartedAt = kNow.Add(-hours(2));
    saved.Summary.AirborneAt = kNow.Add(-hours(2) + seconds(120));
    saved.Elapsed = c.elapsed;
    Start(saved);
    // Checked first, so that a wrong time further down can't be blamed on ages that were lost in
    // the file.
    ASSERT_EQ(LoadFlightRecovery(world_.Offline("flight-recovery.json"), kNow)->Elapsed, c.elapsed);

    ASSERT_FALSE(app_->RecoverFlight().error);
    sim_->Push(cruiseSample(5));
    WaitFor([](const ViewState& s) { return s.Telemetry.Timestamp == kNow.Add(seconds(5)); });
    ASSERT_FALSE(app_->ForceFinish().error);
    // This sample comes after the finish. The expected times still end with the one at 5 s, so the
    // flight's end is taken from when it was finished and not from the sample that follows.
    sim_->Push(cruiseSample(6));
    WaitFor([&](const ViewState&) { return !api_->Finished().empty(); });
    EXPECT_EQ(api_->Finished().back().FlightSeconds, c.flightSeconds);
    EXPECT_EQ(api_->Finished().back().AirborneSeconds, c.airborneSeconds);
    // Ended before the next round saves another record into the same folder.
    app_.reset();
  }
}

TEST_F(RecoverFlightTest, AChangeInTheRestartGapIsReportedOnceAndNoOnceOnlyEventTwice) {
  FlightRecovery saved = cruiseRecord();
  saved.LastTelemetry = cruiseSample(0);
  saved.LastTelemetry.GearDown = true;  // the gear came up while the program was not running
  flight::Event overspeed = event("os-1", "warning");
  overspeed.Kind = "overspeed";
  overspeed.Message = "Overspeed detected: 352 KIAS";
  saved.Events = {overspeed};
  saved.Summary.EventCount = 1;
  saved.Summary.WarningCount = 1;
  Start(saved);
  ASSERT_FALSE(app_->RecoverFlight().error);

  flight::Telemetry fast = cruiseSample(1);
  // Faster than the 352 knots already reported in the saved events. A loop that began without
  // those events would report the overspeed a second time.
  fast.IndicatedAirspeedKnots = 360;
  sim_->Push(fast);
  sim_->Push(cruiseSample(2));
  // Waits for the second sample, so both have been handled. The first brings the gear change
  // against the saved sample; the second would repeat it if each sample were still compared with
  // the saved one.
  WaitFor([](const ViewState& s) { return s.Telemetry.Timestamp == kNow.Add(seconds(2)); });
  std::vector<std::string> messages;
  for (const flight::Event& e : app_->GetState().Events) messages.push_back(e.Message);
  EXPECT_EQ(messages, (std::vector<std::string>{"Overspeed detected: 352 KIAS", "Gear up"}));
}

TEST_F(RecoverFlightTest, AReviewTheAirlineAlreadyFiledEndsItsRecordForGood) {
  FlightRecovery saved = recordWith75Events(flight::Phase::kReview);
  Start(saved);
  // What the web service client makes of the airline's "already submitted".
  api_->ScriptSubmit([](const base::Context&) -> base::Result<api::SubmitResponse> {
    return api::SubmitResponse{.Status = "submitted",
                               .Message = "phpVMS reports this PIREP was already submitted; Norvane ACARS "
                                          "reconciled the retry."};
  });
  ASSERT_FALSE(app_->RecoverFlight().error);
  StateResult r = app_->SubmitPIREP("");
  // A report filed earlier counts as success: the flight returns to idle and its record goes, or
  // each start would offer a review that can't be filed again.
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_TRUE(base::StartsWith(r.state.Status, "PIREP submitted successfully. phpVMS reports this PIREP was already "
                                               "submitted;"))
      << r.state.Status;
  EXPECT_EQ(r.state.Phase, flight::Phase::kIdle);
  app_->WaitForRecoveryFileForTesting();
  EXPECT_FALSE(fs::exists(world_.Offline("flight-recovery.json")));
}

// A review recovered from a record the program could not remove, with its
// session's samples and events still queued from a disk that could not be
// rewritten: the airline closed the session long ago (409 to every upload
// and to the summary). The report still reaches the airline, whose answer
// decides; only a refusal that could still clear keeps it back.
struct ClosedSessionCase {
  const char* name;
  base::Status telemetry;  // the answer to every sample
  base::Status events;     // the answer to every event
  // Also decides about the event queue: with more than zero samples one event is queued as well,
  // with zero none is.
  size_t samplesQueued;
  // What the service would answer to the report. It is scripted even where no report may be sent,
  // so a report sent by mistake would succeed and be noticed.
  base::Result<api::SubmitResponse> report;
  bool submitted;          // a report was sent
  const char* status;      // "" when the report's error text follows "PIREP submission failed: "
};

// Lets the test framework print a case by its name in its messages, in place of the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& out, const ClosedSessionCase& c) { return out << c.name; }

const api::SubmitResponse kReconciled{
    .Status = "submitted",
    .Message = "phpVMS reports this PIREP was already submitted; Norvane ACARS reconciled the retry."};

class ClosedSessionReview : public RecoverFlightTest, public ::testing::WithParamInterface<ClosedSessionCase> {};

TEST_P(ClosedSessionReview, TheReportReachesTheAirlineWhoseAnswerDecides) {
  const ClosedSessionCase& c = GetParam();
  FlightRecovery saved = cruiseRecord();
  saved.Phase = flight::Phase::kReview;
  saved.FinalSyncPending = true;
  const std::string session = saved.SessionUUID;
  Start(saved);
  for (size_t i = 0; i < c.samplesQueued; ++i) {
    flight::Telemetry sample = saved.LastTelemetry;
    // Samples 5 s apart, beginning half an hour before kNow, so that each has a time of its own
    // and all are older than the record.
    sample.Timestamp = kNow.Add(-minutes(30) + seconds(5 * static_cast<int>(i)));
    app_->OfflineQueuesForTesting().Telemetry().Add(session, flight::Phase::kClimb, sample);
  }
  if (c.samplesQueued > 0) app_->OfflineQueuesForTesting().Events().AddForSession(session, event("stale-1", "info"));
  // The answer is copied into the function and given to every call, so trying again within the
  // submission can't change the outcome.
  api_->ScriptTelemetry([answer = c.telemetry](const auto&) { return answer; });
  api_->ScriptEvents([answer = c.events](const auto&) { return answer; });
  api_->ScriptFinish([](const base::Context&, const flight::Summary&) { return base::Fail(testing::HTTPStatusError(409)); });
  api_->ScriptSubmit([report = c.report](const base::Context&) { return report; });
  ASSERT_FALSE(app_->RecoverFlight().error);

  const StateResult r = app_->SubmitPIREP("");
  EXPECT_EQ(api_->Count("pirep:"), c.submitted ? 1u : 0u);
  // Both parts are needed: one case has a favourable answer scripted for a report that is never
  // sent, and it must be judged as not accepted.
  const bool accepted = c.report.has_value() && c.submitted;
  std::string status = c.status;
  if (status.empty()) {
    ASSERT_TRUE(r.error);
    // The refusal's wording comes from the returned error, so this checks that the status shows
    // that same text to the pilot and doesn't pin the wording.
    status = "PIREP submission failed: " + r.error->Text();
  }
  EXPECT_EQ(r.state.Status, brand::DisplayText(status));
  app_->WaitForRecoveryFileForTesting();
  if (accepted) {
    ASSERT_FALSE(r.error) << r.error->Text();
    EXPECT_EQ(r.state.Phase, flight::Phase::kIdle);
    EXPECT_EQ(r.state.StatusLevel, StatusLevel::kSuccess);
    // The record ends, and what was queued for the session goes with it.
    EXPECT_FALSE(fs::exists(world_.Offline("flight-recovery.json")));
    // An accepted report ends the session, so samples and events the airline refused can no longer
    // be delivered and must not stay in the queues.
    EXPECT_EQ(app_->OfflineQueuesForTesting().Telemetry().LenFor(session), 0u);
    EXPECT_EQ(app_->OfflineQueuesForTesting().Events().LenFor(session), 0u);
  } else {
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.state.Phase, flight::Phase::kReview) << "can be submitted again";
    EXPECT_TRUE(r.state.Diagnostics.CompletedPendingSync);
    std::optional<FlightRecovery> disk = OnDisk();
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->SessionUUID, session);
    // Nothing the airline might still take is lost.
    EXPECT_EQ(app_->OfflineQueuesForTesting().Telemetry().LenFor(session), c.samplesQueued);
    EXPECT_EQ(app_->OfflineQueuesForTesting().Events().LenFor(session), c.samplesQueued > 0 ? 1u : 0u);
  }
}

// A 409 to the uploads is final and doesn't hold the report back, while "connection refused" may
// clear and does. The discarded numbers count what was still queued: 2 samples and 1 event when
// both are refused, 3 and 0 when the event was delivered, and no such sentence when nothing was
// queued. Case names become parts of test names, so they must be unique and hold no blanks.
INSTANTIATE_TEST_SUITE_P(
    RecoverFlightTest, ClosedSessionReview,
    ::testing::Values(
        ClosedSessionCase{"FiledBeforeEveryUploadRefused", base::Fail(testing::HTTPStatusError(409)),
                          base::Fail(testing::HTTPStatusError(409)), 2, kReconciled, true,
                          "PIREP submitted successfully. phpVMS reports this PIREP was already submitted; Norvane "
                          "ACARS reconciled the retry. Norvane Virtual no longer accepted data for this flight, so 2 "
                          "telemetry sample(s) and 1 ACARS event(s) still queued locally were discarded."},
        ClosedSessionCase{"FiledBeforeOnlyTheSamplesRefused", base::Fail(testing::HTTPStatusError(409)), base::Ok(),
                          3, kReconciled, true,
                          "PIREP submitted successfully. phpVMS reports this PIREP was already submitted; Norvane "
                          "ACARS reconciled the retry. Norvane Virtual no longer accepted data for this flight, so 3 "
                          "telemetry sample(s) and 0 ACARS event(s) still queued locally were discarded."},
        ClosedSessionCase{"FiledBeforeNothingQueuedTheSummaryRefused", base::Ok(), base::Ok(), 0, kReconciled, true,
                          "PIREP submitted successfully. phpVMS reports this PIREP was already submitted; Norvane "
                          "ACARS reconciled the retry."},
        // A session cancelled at the airline: its refusal is the pilot's to see.
        ClosedSessionCase{"CancelledTheReportRefused", base::Fail(testing::HTTPStatusError(409)),
                          base::Fail(testing::HTTPStatusError(409)), 2,
                          base::Fail(testing::HTTPStatusError(409)), true, ""},
        // The events did not get an answer: they may still be taken.
        ClosedSessionCase{"SamplesRefusedEventsUnanswered", base::Fail(testing::HTTPStatusError(409)),
                          base::Fail("connection refused"), 2, kReconciled, false,
                          "PIREP not submitted yet: 2 telemetry sample(s) and 1 ACARS event(s) are still pending "
                          "delivery. Your flight remains stored locally; check your connection and try again."}),
    [](const ::testing::TestParamInfo<ClosedSessionCase>& info) { return std::string(info.param.name); });

TEST_F(RecoverFlightTest, AFlightSavedBeforeItsSessionOpensOneWhenTheSimulatorIsFound) {
  FlightRecovery saved = cruiseRecord();
  // Turns the cruise record into a prepared flight. Without a session it passes the check just
  // when it is armed and has no sample, so these changes belong together.
  saved.SessionUUID.clear();
  saved.Phase = flight::Phase::kArmed;
  saved.SimulatorMode = "msfs";
  saved.LastTelemetry = {};
  Start(saved);
  StateResult r = app_->RecoverFlight();
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.state.Status,
            "Prepared flight restored. Waiting for simulator connection; no PIREP session was created yet.");
  // RecoverFlight answers before the simulator is found; the session is opened later by the loop,
  // so the test has to wait for it to appear.
  WaitFor([](const ViewState& s) { return !s.SessionUUID.empty(); });
  EXPECT_EQ(app_->GetState().SessionUUID, "session-1");
  EXPECT_EQ(app_->GetState().Phase, flight::Phase::kArmed);
  EXPECT_EQ(api_->Count("start:msfs"), 1u);
}

}  // namespace
}  // namespace desktop

namespace desktop {
namespace {

// Files of the data folder damaged before the start: a recovery file cut in
// half, an event queue cut inside its third event, a telemetry queue of
// garbage. Each is kept aside, journaled, listed in the diagnostics and told
// at start and again after the sign-in; what could be read is kept.
TEST(DamagedFilesAtStart, AreKeptAsideJournaledShownAndToldAfterSignIn) {
  testing::World world;
  const std::string record = base::json::Encode(cruiseRecord());
  // The session ID is the record's first value, so it survives the cut. That is how the message
  // can still name the session although the record can't be resumed.
  const std::string cutRecord = record.substr(0, record.size() / 2);
  ASSERT_TRUE(base::WriteFile(world.Offline("flight-recovery.json"), cutRecord));
  const std::string session = cruiseRecord().SessionUUID;
  const std::string events =
      EncodeEventQueue({{session, event("e1", "info")}, {session, event("e2", "info")}, {session, event("e3", "info")}});
  // The search finds the opening quote of "e3", and two bytes more keep that quote and the e. The
  // third event is thus cut inside its ID, the first two are whole, and the message says 2 items
  // kept.
  const std::string cutEvents = events.substr(0, events.rfind("\"e3\"") + 2);
  ASSERT_TRUE(base::WriteFile(world.Offline("pending-events.json"), cutEvents));
  ASSERT_TRUE(base::WriteFile(world.Offline("pending-telemetry.json"), "\x89PNG garbage"));

  Dependencies deps = world.Deps();
  deps.api = std::make_shared<testing::FlightAPI>();
  std::unique_ptr<App> app = NewApp(std::move(deps));
  const std::string told =
      "The offline queue pending-events.json could not be read; 2 items kept. "
      "The offline queue pending-telemetry.json could not be read; 0 items kept. "
      "A saved flight could not be read and cannot be resumed; its queued data is kept. Its session " +
      session +
      " stays open at Norvane Virtual: the queued data is sent there after you sign in, and the flight's PIREP "
      "must be filed on the Norvane Virtual website.";
  ViewState s = app->GetState();
  EXPECT_EQ(s.Status, brand::DisplayText(told));
  EXPECT_EQ(s.StatusLevel, StatusLevel::kWarning);

  // Kept aside, byte for byte; the recovery file only there.
  EXPECT_EQ(base::ReadFileCapped(world.Offline("flight-recovery.json.damaged"), 1 << 20), cutRecord);
  EXPECT_FALSE(std::filesystem::exists(world.Offline("flight-recovery.json")));
  EXPECT_EQ(base::ReadFileCapped(world.Offline("pending-events.json.damaged"), 1 << 20), cutEvents);
  EXPECT_EQ(base::ReadFileCapped(world.Offline("pending-telemetry.json.damaged"), 1 << 20), "\x89PNG garbage");
  ASSERT_EQ(s.Diagnostics.DamagedFiles.size(), 3u);
  EXPECT_NE(s.Diagnostics.DamagedFiles[0].find("kept as " + world.Offline("pending-events.json.damaged").string()),
            std::string::npos)
      << s.Diagnostics.DamagedFiles[0];
  std::vector<std::string> journal;
  for (const SafeFailure& f : s.Diagnostics.RecentFailures) journal.push_back(f.Component + " " + f.Code);
  // The same order as in the message: events, telemetry, then the recovery file. A change in the
  // order the files are read at start shows up in both.
  EXPECT_EQ(journal, (std::vector<std::string>{"recovery event-queue-unreadable", "recovery telemetry-queue-unreadable",
                                               "recovery recovery-file-unreadable"}));

  // The session's readable events stay queued until the sign-in delivers them.
  EXPECT_EQ(app->OfflineQueuesForTesting().Events().LenFor(session), 2u);

  // Told again after the sign-in, once.
  const StateResult signedIn = app->Login("pilot", "pw", false);
  ASSERT_FALSE(signedIn.error);
  EXPECT_TRUE(signedIn.state.Status.starts_with("Welcome back")) << signedIn.state.Status;
  EXPECT_TRUE(signedIn.state.Status.ends_with(brand::DisplayText(told))) << signedIn.state.Status;
  EXPECT_EQ(signedIn.state.StatusLevel, StatusLevel::kWarning);
  EXPECT_FALSE(signedIn.state.Recovery);
  // A second sign-in must not repeat the message, which is owed once after the start.
  const StateResult again = app->Login("pilot", "pw", false);
  EXPECT_EQ(again.state.Status.find("could not be read"), std::string::npos) << again.state.Status;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Delivery goes on in the background after the login has answered, so the queue is watched in
  // real time until the session's events are gone.
  while (app->OfflineQueuesForTesting().Events().LenFor(session) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the sign-in delivers the session's events";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The next start finds whole files and nothing to tell.
  app->OfflineQueuesForTesting().Events().WaitWritten();
  app->OfflineQueuesForTesting().Telemetry().WaitWritten();
  // The App has to end before the journal is read, as its end is what makes sure that the last
  // entries are on disk.
  app.reset();
  // The journal's writer has written what it owed by the App's end.
  const std::string journalFile = base::ReadFileCapped(world.Offline("recent-errors.json"), 1 << 20);
  EXPECT_NE(journalFile.find("recovery-file-unreadable"), std::string::npos) << journalFile;
  // A second start over the same folder. The damaged recovery file was moved aside and the queues
  // were written anew, so nothing is reported twice, and events already delivered don't come back.
  Dependencies next = world.Deps();
  next.api = std::make_shared<testing::FlightAPI>();
  app = NewApp(std::move(next));
  EXPECT_TRUE(app->GetState().Diagnostics.DamagedFiles.empty());
  EXPECT_EQ(app->OfflineQueuesForTesting().Events().LenFor(session), 0u);
}

}  // namespace
}  // namespace desktop
