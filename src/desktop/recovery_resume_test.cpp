/*
 * Runs the whole program against a scripted simulator, a recording airline API and a disk whose
 * recovery writes can be held or made to fail. Most cases save a record, start the program on it,
 * recover the flight, push samples and then look at the state, the file and what was sent. The
 * program works on threads of its own, so the tests poll until a sample or an upload shows up
 * instead of expecting it at once. The remaining tests call the record comparison, the warning
 * text and the check for an outdated record directly.
 */
#include "desktop/recovery_resume.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/app_test_util.h"
#include "desktop/flight_test_util.h"
#include "desktop/recovery.h"
#include "desktop/recovery_slots.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const base::Time kResumeNow = base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0);

// A sample over the Rhine valley, t seconds from kResumeNow.
flight::Telemetry resumeSample(double t, double agl, double vs = 0, double gs = 250) {
  flight::Telemetry s;
  // Goes through a floating-point duration so that t may be a fraction of a second or negative; -1
  // is the usual time of the saved sample.
  s.Timestamp = kResumeNow.Add(std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(t)));
  s.Latitude = 50.0;
  s.Longitude = 8.5;
  s.AGLFeet = agl;
  // Keeps the ground at 360 ft under every sample, so height above ground and altitude change
  // together.
  s.AltitudeFeet = 360 + agl;
  // Ground contact follows from the height alone: 0 ft is on the ground, 40 ft is in the air.
  s.OnGround = agl < 5;
  s.VerticalSpeedFPM = vs;
  s.GroundSpeedKnots = gs;
  s.IndicatedAirspeedKnots = gs;
  s.EngineRunning = true;
  s.BeaconLight = true;
  s.StrobeLight = true;
  s.LandingLight = true;
  s.GearDown = true;
  s.FlapsPercent = 15;
  s.FuelPounds = 9000;
  return s;
}

// Builds a record whose flight started 600 s before kResumeNow and, in an airborne phase, lifted
// off 300 s before it. The times filed in the tests below are worked out from these two offsets.
FlightRecovery resumeRecord(flight::Phase phase, const flight::Telemetry& last) {
  FlightRecovery r;
  r.SessionUUID = "5e55-resume";
  r.APIURL = std::string(testing::kBaseURL);
  r.PilotCallsign = "MVA042";
  r.Selected.Callsign = "MVA100";
  r.Selected.Departure = "EDDF";
  r.Selected.Arrival = "EDDM";
  r.Selected.ArrivalLatitude = 48.35;
  r.Selected.ArrivalLongitude = 11.78;
  r.Phase = phase;
  r.SimulatorMode = "msfs";
  r.Summary.StartedAt = kResumeNow.Add(-seconds(600));
  r.Summary.DistanceFlownNM = 20;
  if (flight::detail::isAirborneFlightPhase(phase)) r.Summary.AirborneAt = kResumeNow.Add(-seconds(300));
  r.LastTelemetry = last;
  r.SavedAt = kResumeNow;
  return r;
}

// The recovery file's writes (record and spare), held while the test says.
struct HeldRecoveryDisk {
  // Guards held and failing, which the test's thread sets while the program's writers read them.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool failing = false;

  OfflineFiles Files(const fs::path& recoveryFile) {
    // Captures the path by value, since the returned functions are used long after this call ends.
    const auto ours = [recoveryFile](const fs::path& path) {
      return path == recoveryFile || path == RecoverySparePath(recoveryFile);
    };
    // Blocks while held, and looks at failing only after release, so a held write fails if Fail
    // was called meanwhile. It captures this, so the disk has to outlive the program using it. The
    // lock is given up before the real write starts.
    const auto gate = [this]() -> base::Status {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !held; });
      if (failing) return base::Fail("write: Input/output error");
      return base::Ok();
    };
    OfflineFiles f;
    f.writeAtomic = [ours, gate](const fs::path& path, std::string_view data,
                                 base::AtomicWriteOptions o) -> base::Status {
      if (ours(path)) {
        if (base::Status open = gate(); !open) return open;
      }
      return base::WriteFileAtomic(path, data, o);
    };
    f.writeTail = [ours, gate](const fs::path& path, uint64_t size, uint64_t offset,
                               std::string_view data) -> base::Status {
      // Tail writes of five bytes or fewer to the recovery files pass even while the disk is held
      // or failing.
      if (ours(path) && data.size() > 5) {
        if (base::Status open = gate(); !open) return open;
      }
      return base::WriteFileTail(path, size, offset, data);
    };
    return f;
  }
  // Needs no notify: the wait depends on held alone, and a blocked writer reads failing once it
  // wakes.
  void Fail(bool on) {
    std::lock_guard lock(mu);
    failing = on;
  }
  void Hold(bool on) {
    std::lock_guard lock(mu);
    held = on;
    cv.notify_all();
  }
};

// Owns one simulated computer, its disk, the airline, the simulator script and the program.
// Resetting app_ and calling Start again on the same world_ plays a restart that finds the files
// the first run left.
class ResumeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Released before the program goes, because its shutdown writes what it still owes the disk
    // and would otherwise wait at the gate forever.
    disk_.Hold(false);
    app_.reset();
  }
  // A new program on a new computer, for the next case of a table.
  void Fresh() {
    // Same order as in TearDown, and the old program must be gone before its world is replaced.
    // disk_ itself is kept, so a failing flag set earlier lasts until Fail changes it.
    disk_.Hold(false);
    app_.reset();
    world_ = std::make_unique<testing::World>();
    api_ = std::make_shared<testing::FlightAPI>();
    sim_ = std::make_shared<testing::SimScript>();
  }
  // The default wait of an hour means no event can leave in a test because the write-ahead ran
  // out; a test of that timeout passes a short one. Passing no record leaves whatever file is
  // already there.
  void Start(const std::optional<FlightRecovery>& saved, std::chrono::nanoseconds writeAhead = std::chrono::hours(1)) {
    if (saved) {
      // Written directly rather than through disk_, so the starting record lands even when disk_
      // is set to fail.
      ASSERT_TRUE(SaveFlightRecovery(world_->Offline("flight-recovery.json"), *saved, kResumeNow));
    }
    *world_->detected = "msfs";
    Dependencies d = world_->Deps();
    d.api = api_;
    d.connector = testing::ScriptedFactory(sim_);
    d.files = disk_.Files(world_->Offline("flight-recovery.json"));
    d.timings.flightLoop.simulatorRetry = std::chrono::milliseconds(5);
    d.timings.flightLoop.readFailureRetry = std::chrono::milliseconds(5);
    d.timings.recoveryWriteAhead = writeAhead;
    app_ = NewApp(std::move(d));
    // Signs the pilot in by setting the state, without a Login call. The callsign matches the
    // record's PilotCallsign.
    app_->WithStateForTesting(
        [&](ViewState& s) {
          s.Authenticated = true;
          s.Pilot.Callsign = "MVA042";
        },
        true);
  }
  // A fatal assertion in a helper ends only the helper, so the calling test still goes on after a
  // failed recovery.
  void Recover() {
    StateResult r = app_->RecoverFlight();
    ASSERT_FALSE(r.error) << r.state.Status;
  }
  // Waits (real time) for the condition on the state.
  void WaitFor(const std::function<bool(const ViewState&)>& pred) {
    // Measured on the real steady clock, not the world's, which moves only when a test advances
    // it.
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    while (!pred(app_->GetState())) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << app_->GetState().Status;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Compares for equality, so it can miss a sample that a later one replaces between two polls.
  // Wait for the last sample pushed, and give each its own time.
  void WaitForSample(const flight::Telemetry& t) {
    WaitFor([&](const ViewState& s) { return s.Telemetry.Timestamp == t.Timestamp; });
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const flight::Event& e : app_->GetState().Events) out.push_back(e.Message);
    return out;
  }

  std::unique_ptr<testing::World> world_ = std::make_unique<testing::World>();
  HeldRecoveryDisk disk_;
  std::shared_ptr<testing::FlightAPI> api_ = std::make_shared<testing::FlightAPI>();
  std::shared_ptr<testing::SimScript> sim_ = std::make_shared<testing::SimScript>();
  // Declared last and so destroyed first, before disk_, whose functions it holds.
  std::unique_ptr<App> app_;
};

TEST_F(ResumeTest, AnEventLeavesOnlyOnceARecordHoldingItIsOnDisk) {
  Start(resumeRecord(flight::Phase::kClimb, resumeSample(-1, 3000, 1500)));
  // What the disk held when each event reached the airline (kept beyond
  // the test's end: the program's shutdown may still send).
  struct Seen {
    std::mutex mu;
    std::vector<std::string> unsaved;
  };
  auto seen = std::make_shared<Seen>();
  // Runs as each event arrives and reads the file at that moment, so it tells the order of save
  // and send rather than just the end result. Both captures are owned by the callback, which may
  // outlive the test body.
  api_->ScriptEvents([seen, file = world_->Offline("flight-recovery.json")](const testing::ScriptedAPI::Sent& sent) {
    const std::optional<FlightRecovery> disk = LoadFlightRecovery(file, kResumeNow);
    const bool held = disk && std::ranges::any_of(disk->Events, [&](const flight::Event& e) { return e.ID == sent.what; });
    std::lock_guard lock(seen->mu);
    if (!held) seen->unsaved.push_back(sent.what);
    return base::Status(base::Ok());
  });
  // Held only now, after Start, so that every recovery write from RecoverFlight on waits at the
  // gate.
  disk_.Hold(true);
  Recover();
  // One second after the saved sample and at the same place, so the record is continued and the
  // raised gear is an ordinary new event.
  flight::Telemetry gearUp = resumeSample(0, 3100, 1500);
  gearUp.GearDown = false;
  sim_->Push(gearUp);
  // The event shows in the state while its record is still stuck, which proves that only the
  // sending waits for the disk.
  WaitFor([](const ViewState& s) { return !s.Events.empty(); });
  // The upload may try for as long as the disk is held: nothing may leave.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until && api_->SentEvents().empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(api_->SentEvents().empty()) << "sent before its record was written";
  disk_.Hold(false);
  WaitFor([&](const ViewState&) { return !api_->SentEvents().empty(); });
  std::lock_guard lock(seen->mu);
  // The message calls front() only when the check fails, and then the list has an entry.
  EXPECT_TRUE(seen->unsaved.empty()) << "sent without a record holding it: " << seen->unsaved.front();
}

TEST_F(ResumeTest, ADiskThatFailsOrHangsStopsNoUpload) {
  for (const bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "hangs" : "fails");
    Fresh();
    // Set in both rounds, since the flag outlives Fresh: the second round has to clear the failure
    // left by the first.
    disk_.Fail(!hangs);
    // With a write-ahead of 20 ms, the upload goes out soon after the wait ends, though no record
    // was written.
    Start(resumeRecord(flight::Phase::kClimb, resumeSample(-1, 3000, 1500)), std::chrono::milliseconds(20));
    // Comes after Start, so the hanging round blocks the writes made from the recovery on.
    disk_.Hold(hangs);
    Recover();
    flight::Telemetry gearUp = resumeSample(0, 3100, 1500);
    gearUp.GearDown = false;
    sim_->Push(gearUp);
    WaitFor([&](const ViewState&) { return !api_->SentEvents().empty(); });
  }
}

TEST_F(ResumeTest, AFirstSampleThatContradictsTheRecordBecomesTheBaseline) {
  struct Case {
    const char* name;
    flight::Phase recorded;
    flight::Telemetry saved;
    flight::Telemetry first;
    flight::Phase phase;
  };
  // Airborne like the saved sample and the recorded phase, so only the distance contradicts the
  // record: one degree of latitude is 60 NM, over the limit of 20. Gear, flaps and light differ as
  // well, and none of that may turn into events.
  flight::Telemetry descending = resumeSample(900, 13000, -1800, 320);
  descending.Latitude = 49.0;  // 60 NM on
  descending.FlapsPercent = 0;
  descending.GearDown = false;
  descending.LandingLight = false;
  // At the saved position, 41 s after the saved sample, so here the ground state alone contradicts
  // the record.
  flight::Telemetry rolledOut = resumeSample(40, 0, 0, 30);
  rolledOut.FlapsPercent = 100;
  const Case cases[] = {
      {"the record from the climb, the aircraft in the descent", flight::Phase::kClimb, resumeSample(-1, 3000, 1500),
       descending, flight::Phase::kDescent},
      {"the record from the approach, the aircraft on the ground", flight::Phase::kApproach,
       resumeSample(-1, 1500, -1046, 150), rolledOut, flight::Phase::kTaxiIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Start(resumeRecord(c.recorded, c.saved));
    Recover();
    sim_->Push(c.first);
    WaitForSample(c.first);
    const ViewState s = app_->GetState();
    EXPECT_EQ(s.Phase, c.phase);
    ASSERT_EQ(s.Events.size(), 1u) << "nothing of the stretch is reported as new: " << messages().front();
    const flight::Event& warning = s.Events[0];
    EXPECT_EQ(warning.Kind, "slew") << "the kind the review asks the pilot to check";
    EXPECT_EQ(warning.Severity, flight::Severity::kWarning);
    // Only the second case lands within the stretch, so only there does the warning carry the
    // sentence about the landing.
    const bool landed = c.phase == flight::Phase::kTaxiIn;
    EXPECT_EQ(warning.Message, UnrecordedStretchText(c.saved, c.first, landed));
    EXPECT_EQ(s.Summary.DistanceFlownNM, 20) << "the stretch adds no distance";
    // The true landing time is unknown, so the first sample on the ground stands for it; in the
    // descent case the time stays unset.
    EXPECT_EQ(s.Summary.LandedAt, landed ? c.first.Timestamp : base::Time{});
    EXPECT_EQ(s.Summary.LandingRateFPM, 0) << "no touchdown was measured";
  }
  // From -1 s to 900 s is 901 s, and 900 s after noon is 12:15:00.
  EXPECT_EQ(UnrecordedStretchText(resumeSample(-1, 3000), descending),
            "Flight not recorded for 901 s and 60 NM, from 11:59:59 to 12:15:00 UTC; the flight's figures leave "
            "this stretch out");
  EXPECT_EQ(UnrecordedStretchText(resumeSample(-1, 1500), rolledOut, true),
            "Flight not recorded for 41 s and 0 NM, from 11:59:59 to 12:00:40 UTC; the flight's figures leave "
            "this stretch out; the landing was not recorded, so the landing rate and the touchdown figures are "
            "missing");
}

// Restarted on the approach, the program finds the aircraft taxiing in: the
// report's airborne time ends and its taxi-in begins at that first sample,
// its touchdown stays unmeasured, and the review's warning says so.
TEST_F(ResumeTest, ALandingNothingRecordedIsFiledAsUnmeasured) {
  // The saved descent of 1046 ft per minute must not end up as the landing rate, which is checked
  // to be 0 further down.
  const flight::Telemetry saved = resumeSample(-1, 1500, -1046, 150);
  Start(resumeRecord(flight::Phase::kApproach, saved));
  Recover();
  const flight::Telemetry taxiing = resumeSample(40, 0, 0, 20);
  sim_->Push(taxiing);
  WaitForSample(taxiing);
  flight::Telemetry parked = resumeSample(100, 0, 0, 0);
  parked.ParkingBrake = true;
  parked.EngineRunning = false;
  // The taxi-in is measured on the program's monotonic clock.
  world_->clock.Advance(seconds(60));
  // Pushed after the clock has moved on 60 s and the taxiing sample was taken in, so that minute
  // falls between the two samples.
  sim_->Push(parked);
  WaitForSample(parked);
  StateResult r = app_->ForceFinish();
  ASSERT_FALSE(r.error) << r.state.Status;
  ASSERT_FALSE(r.state.Events.empty());
  // The warning is the first event of the list, since the contradiction is found at the first
  // sample.
  EXPECT_NE(r.state.Events.front().Message.find("the landing was not recorded"), std::string::npos)
      << r.state.Events.front().Message;
  r = app_->SubmitPIREP("");
  ASSERT_FALSE(r.error) << r.state.Status;
  ASSERT_EQ(api_->Finished().size(), 1u);
  const flight::Summary filed = api_->Finished()[0];
  EXPECT_EQ(filed.LandedAt, taxiing.Timestamp);
  // Lift-off was 300 s before kResumeNow and the first ground sample came 40 s after it: 340 s.
  EXPECT_EQ(filed.AirborneSeconds, 340) << "from the recorded lift-off to the first sample on the ground";
  EXPECT_EQ(filed.TaxiInSeconds, 60);
  // From the start 600 s before kResumeNow to the parked sample 100 s after it.
  EXPECT_EQ(filed.FlightSeconds, 700);
  EXPECT_EQ(filed.LandingRateFPM, 0);
  EXPECT_EQ(filed.TouchdownGroundSpeedKnots, 0);
  EXPECT_EQ(filed.BounceCount, 0);
}

TEST(RecordContradicted, FarAwayOrAnotherGroundStateAfterAGap) {
  const flight::Telemetry climbing = resumeSample(0, 3000, 1500);
  flight::Telemetry farOn = resumeSample(5, 3100, 1500);
  // 0.4 degrees of latitude at 60 NM each. The 5 s gap is not over the limit, so the distance has
  // to decide.
  farOn.Latitude = 50.4;  // 24 NM
  struct Case {
    const char* name;
    flight::Phase recorded;
    flight::Telemetry saved;
    flight::Telemetry t;
    bool contradicted;
  };
  const Case cases[] = {
      {"the next second, nearby", flight::Phase::kClimb, climbing, resumeSample(1, 3030, 1500), false},
      {"far away, however soon", flight::Phase::kClimb, climbing, farOn, true},
      {"on the ground 4 s later", flight::Phase::kApproach, resumeSample(0, 40, -700), resumeSample(4, 0), false},
      {"on the ground 10 s later", flight::Phase::kApproach, resumeSample(0, 40, -700), resumeSample(10, 0), true},
      {"airborne 20 s after a record of the ground", flight::Phase::kTaxiOut, resumeSample(0, 0),
       resumeSample(20, 300, 1500), true},
      {"still on the ground after an hour", flight::Phase::kTaxiOut, resumeSample(0, 0), resumeSample(3600, 0), false},
      {"a ground sample in a phase of the air", flight::Phase::kClimb, resumeSample(0, 0), resumeSample(20, 0), true},
      {"a saved sample without a time", flight::Phase::kArmed, flight::Telemetry{}, resumeSample(20, 300), false},
  };
  // In the case of a ground sample in a phase of the air, both samples agree and only the recorded
  // phase differs. The sample without a time is refused before any position is compared.
  for (const Case& c : cases) {
    EXPECT_EQ(RecordContradicted(c.recorded, c.saved, c.t), c.contradicted) << c.name;
  }
}

TEST_F(ResumeTest, ALiftOffHeldWhenTheProgramEndedReachesTheAirlineOnce) {
  // On the roll with the session open; the wheels leave at 1 s, the gear
  // comes up at 2 s, 600 ft (the climb), and the program ends before the
  // lift-off's two seconds are confirmed.
  flight::Telemetry roll = resumeSample(0, 0, 0, 120);
  // Saved on the ground in taxi-out one second before the roll, so the first sample continues the
  // record and the lift-off is seen live.
  Start(resumeRecord(flight::Phase::kTaxiOut, resumeSample(-1, 0, 0, 100)));
  Recover();
  flight::Telemetry off = resumeSample(1, 40, 1800, 140);
  // Just one second after the wheels left, so the lift-off is still unconfirmed when the first run
  // ends.
  flight::Telemetry gearUp = resumeSample(2, 600, 2000, 150);
  gearUp.GearDown = false;
  for (const flight::Telemetry& t : {roll, off, gearUp}) sim_->Push(t);
  WaitForSample(gearUp);
  EXPECT_EQ(app_->GetState().Phase, flight::Phase::kClimb);
  EXPECT_TRUE(app_->GetState().Events.empty()) << "held until the lift-off is confirmed";
  // The write runs apart from the sample's handling; reading the file without this wait could find
  // an older record.
  app_->WaitForRecoveryFileForTesting();
  const std::optional<FlightRecovery> disk =
      LoadFlightRecovery(world_->Offline("flight-recovery.json"), world_->clock.Now());
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->Phase, flight::Phase::kClimb);
  ASSERT_TRUE(disk->LiftOff) << "the record keeps what is held";
  // Since holds the first airborne sample, which lets the later event carry the true lift-off time
  // instead of that of its confirmation.
  EXPECT_EQ(disk->LiftOff->Since.Timestamp, off.Timestamp);
  // Only the gear event is held; the lift-off itself is kept as LiftOff and becomes the Airborne
  // event once confirmed.
  ASSERT_EQ(disk->LiftOff->Held.size(), 1u);
  EXPECT_EQ(disk->LiftOff->Held[0].Message, "Gear up");
  // The program ends here (whatever it still owed the disk is written).
  app_.reset();
  // Checked after the shutdown, so it also covers what the ending program might have sent.
  EXPECT_TRUE(api_->SentEvents().empty());

  // A fresh script keeps the first run's samples out of the second. world_ and api_ stay, so the
  // file carries over and the list of sent events spans both runs.
  sim_ = std::make_shared<testing::SimScript>();
  Start(std::nullopt);
  Recover();
  flight::Telemetry climbing = resumeSample(3, 1300, 2200, 160);
  climbing.GearDown = false;
  // Three seconds after the wheels left, past the two the confirmation needs.
  flight::Telemetry higher = resumeSample(4, 1350, 2200, 165);
  higher.GearDown = false;
  sim_->Push(climbing);
  sim_->Push(higher);
  WaitForSample(higher);
  // The held event follows the lift-off, in the order they happened, though both are released only
  // in the second run.
  EXPECT_EQ(messages(), (std::vector<std::string>{"Airborne", "Gear up"}));
  EXPECT_EQ(app_->GetState().Events.at(0).Timestamp, off.Timestamp);
  WaitFor([&](const ViewState&) { return api_->SentEvents().size() >= 2; });
  std::vector<std::string> sent;
  for (const auto& e : api_->SentEvents()) sent.push_back(e.what);
  // Sorted because unique drops only neighbouring duplicates, and the order of the uploads is not
  // what is tested.
  std::ranges::sort(sent);
  // unique returns the range of leftovers; when it starts at the end, no id was sent twice.
  EXPECT_EQ(std::ranges::unique(sent).begin(), sent.end()) << "each once";
}

TEST(SavedRecordBehind, TheMarkOrAFailedSaveJournaledAfterTheRecord) {
  FlightRecovery r = resumeRecord(flight::Phase::kCruise, resumeSample(-1, 30000));
  const SafeFailure before{.At = kResumeNow.Add(-seconds(5)), .Component = "recovery", .Code = "disk-write-failed"};
  const SafeFailure after{.At = kResumeNow.Add(seconds(5)), .Component = "recovery", .Code = "disk-write-failed"};
  // As late as after but from another component, so it must not make the record look outdated.
  const SafeFailure other{.At = kResumeNow.Add(seconds(5)), .Component = "simulator", .Code = "position-jump"};
  // Late enough for both failures to lie before the reading. The last check moves the reading to 2
  // s, ahead of the failure at 5 s, which then no longer counts.
  const base::Time read = kResumeNow.Add(seconds(60));
  EXPECT_FALSE(SavedRecordBehind(r, false, {}, read));
  EXPECT_TRUE(SavedRecordBehind(r, true, {}, read));
  EXPECT_FALSE(SavedRecordBehind(r, false, {before, other}, read));
  EXPECT_TRUE(SavedRecordBehind(r, false, {before, after}, read));
  // A failure of the run that reads the record says nothing of it.
  EXPECT_FALSE(SavedRecordBehind(r, false, {after}, kResumeNow.Add(seconds(2))));
  EXPECT_EQ(RecordBehindNote(kResumeNow),
            "This flight was last saved at 12:00:00 UTC. Saving it failed after that, so the flight may have gone on "
            "beyond what was saved. Check this flight before filing.");
}

TEST_F(ResumeTest, TheOfferSaysWhenTheRecordMayBeOlderThanTheFlight) {
  const fs::path file = world_->Offline("flight-recovery.json");
  // No program has run in this world yet, so the folder the slots write into has to be made first.
  ASSERT_TRUE(base::EnsureDirectory(file.parent_path()));
  RecoverySlots slots(file, kRecoveryFileLimit,
                      {.writeAtomic = [](const fs::path& p, std::string_view t) { return base::WriteFileAtomic(p, t); },
                       .writeInPlace = [](const fs::path& p, uint64_t size, uint64_t offset,
                                          std::string_view t) { return base::WriteFileTail(p, size, offset, t); },
                       .remove = [](const fs::path& p) { return base::RemoveFile(p); }});
  // Goes through the slots instead of SaveFlightRecovery, so the same object can later mark the
  // file it wrote.
  ASSERT_TRUE(slots.Write(base::json::Encode(resumeRecord(flight::Phase::kCruise, resumeSample(-1, 30000)))));
  Start(std::nullopt);
  ASSERT_TRUE(app_->GetState().Recovery);
  EXPECT_EQ(app_->GetState().Recovery->Note, "");
  // Ended before the mark is set, so that the program and the test do not both write to the file.
  app_.reset();

  ASSERT_TRUE(slots.MarkBehind());
  Start(std::nullopt);
  const std::optional<RecoveryInfo> offer = app_->GetState().Recovery;
  ASSERT_TRUE(offer);
  // The note gives the time of the last save, which resumeRecord sets to kResumeNow, not the time
  // of the restart.
  EXPECT_EQ(offer->Note, RecordBehindNote(kResumeNow));
}

}  // namespace
}  // namespace desktop
