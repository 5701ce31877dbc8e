// The tracker killed where its recovery record could fall behind the
// flight, then started again: a data folder that fills up in the climb
// (a small file system of its own, or, where mounting is refused, the App's
// file functions failing as a full disk makes them), and a kill in the
// climb's first second. The record on disk is what the next start has; the
// restarted flight must take up the phase the aircraft is in, store no event
// twice, and file figures that match a clean flight of the same replay, or,
// where a stretch went unrecorded, say so.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <iostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "desktop/recovery.h"
#include "desktop/recovery_slots.h"
#include "fake-airline/fake_airline.h"
#include "flight/state_machine.h"
#include "flight_checks.h"
#include "rig.h"
#include "support/synthetic_flight.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using desktop::StateResult;
using desktop::ViewState;

using EventWords = std::pair<std::string, std::string>;  // kind, message

std::vector<flight::Telemetry> unrecordedFlightSamples() {
  support::SyntheticFlightOptions o;
  o.samplesPerSecond = 1;
  o.simulator = "xplane";
  auto generated = support::GenerateSyntheticFlight(o);
  EXPECT_TRUE(generated) << generated.error().Text();
  return generated ? generated->samples : std::vector<flight::Telemetry>{};
}

std::string resultText(const StateResult& r) { return r.error ? r.error->Text() + " / " + r.state.Status : ""; }

api::FlightOption bidOf(Rig& rig) {
  const fakeairline::PilotAccount pilot;
  StateResult r = rig.App().Login(pilot.login, pilot.password, false);
  EXPECT_FALSE(r.error) << resultText(r);
  r = rig.App().LoadBids();
  for (const api::FlightOption& f : r.state.Flights) {
    if (f.Departure == "EDDF" && f.Arrival == "EDDM" && !f.AircraftID.empty()) return f;
  }
  ADD_FAILURE() << "no bid from EDDF to EDDM";
  return {};
}

// The same flight flown without a stop: its events, the phase after each
// sample, and the summary the airline received.
struct CleanFlight {
  std::multiset<EventWords> events;
  std::vector<flight::Phase> phases;
  std::vector<double> distances;  // the distance flown after each sample
  nlohmann::json summary;
};

const CleanFlight& cleanFlight() {
  static const CleanFlight clean = [] {
    CleanFlight out;
    fakeairline::FakeAirline airline;
    EXPECT_TRUE(airline.Start());
    support::TempDir data("clean");
    RigOptions o;
    o.baseURL = airline.BaseURL();
    o.dataHome = data.Path();
    o.samples = unrecordedFlightSamples();
    auto rig = Rig::Start(o);
    EXPECT_TRUE(rig);
    if (!rig) return out;
    Rig& r = **rig;
    EXPECT_FALSE(r.App().StartFlight(bidOf(r), "xplane").error);
    EXPECT_TRUE(r.WaitForSubscription());
    while (!r.Done()) {
      if (!r.Feed()) break;
      out.phases.resize(r.Next(), flight::Phase::kUnset);
      out.distances.resize(r.Next(), 0);
      const ViewState shown = r.App().GetState();
      out.phases[r.Next() - 1] = shown.Phase;
      out.distances[r.Next() - 1] = shown.Summary.DistanceFlownNM;
      if (r.App().GetState().Phase == flight::Phase::kReview) break;
    }
    EXPECT_TRUE(r.WaitForState([](const ViewState& s) { return base::StartsWith(s.Status, "Flight complete"); }));
    for (const flight::Event& e : r.App().GetState().Events) out.events.emplace(e.Kind, e.Message);
    const auto sessions = airline.Sessions();
    EXPECT_EQ(sessions.size(), 1u);
    if (sessions.size() == 1 && sessions[0].summaryJSON) {
      out.summary = nlohmann::json::parse(*sessions[0].summaryJSON, nullptr, false);
    }
    return out;
  }();
  return clean;
}

// A small file system of its own at dir, seen by this thread, the threads
// and processes it starts, and no one else; false where mounting is refused.
bool privateSmallFileSystem(const fs::path& dir) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8m,mode=0700") == 0;
}

// The record on disk, as the next start reads it (its age aside: the flight
// runs on its own clock).
std::optional<desktop::FlightRecovery> recordOnDisk(const fs::path& dataHome) {
  const fs::path file = dataHome / "MarvessaVA" / "TAVIKTracker" / "Offline" / desktop::kFlightRecoveryFile;
  const desktop::RecoveryText read = desktop::ReadRecoveryText(file, desktop::kRecoveryFileLimit);
  base::Result<desktop::FlightRecovery> record = base::json::Decode<desktop::FlightRecovery>(read.text);
  if (!record) return std::nullopt;
  return *record;
}

struct Stop {
  std::string name;
  std::string point;      // where the driver is killed
  std::string disk;       // "fill" (the disk fills in the climb) or "" (it never does)
  flight::Phase written;  // what the record on disk says before the kill
  // Where the restarted flight takes up the replay: at the next sample, or
  // (the tracker stayed closed) at the first sample of this phase.
  std::optional<flight::Phase> reopenedIn;
};

std::ostream& operator<<(std::ostream& out, const Stop& s) { return out << s.name; }

class UnrecordedFlight : public ::testing::TestWithParam<Stop> {
 protected:
  void SetUp() override { ASSERT_TRUE(airline_.Start()); }
  void TearDown() override {
    if (mounted_) (void)::umount2(data_.Path().c_str(), MNT_DETACH);
  }

  fakeairline::FakeAirline airline_;
  support::TempDir data_{"unrecorded"};
  support::TempDir control_{"unrecorded-control"};
  bool mounted_ = false;
};

TEST_P(UnrecordedFlight, IsTakenUpWhereTheAircraftIsAndFiledWithFiguresOfWhatWasRecorded) {
  const Stop& stop = GetParam();
  const CleanFlight& clean = cleanFlight();
  ASSERT_FALSE(clean.events.empty());
  ASSERT_TRUE(clean.summary.is_object());
  std::string disk = stop.disk;
  if (disk == "fill") {
    mounted_ = privateSmallFileSystem(data_.Path());
    if (!mounted_) disk = "fail-disk";
  }
  SCOPED_TRACE(disk == "fill" ? "the data folder on a small file system of its own"
                              : disk == "fail-disk" ? "the App's file functions failing as on a full disk" : "");
  std::cout << "[          ] disk: " << (disk.empty() ? "room to spare" : disk) << std::endl;

  // The first run, killed at the point once the record on disk says so.
  const fs::path ready = control_.Path() / "ready";
  std::vector<std::string> args = {FLIGHT_DRIVER, airline_.BaseURL(), data_.Path().string(), ready.string(),
                                   stop.point};
  if (!disk.empty()) args.push_back(disk);
  auto pid = base::SpawnDetached(FLIGHT_DRIVER, args);
  ASSERT_TRUE(pid) << pid.error().Text();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::optional<desktop::FlightRecovery> written;
  for (;;) {
    if (fs::exists(ready)) {
      written = recordOnDisk(data_.Path());
      if (written && written->Phase == stop.written) break;
    }
    if (!base::ProcessAlive(*pid) || std::chrono::steady_clock::now() > deadline) {
      ::kill(*pid, SIGKILL);
      (void)base::WaitForExit(*pid, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)));
      FAIL() << "the record on disk never said " << base::EnumText(stop.written) << " (it says "
             << (written ? std::string(written->Phase.Text()) : std::string("nothing")) << ")";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (stop.point == "liftoff") {
    EXPECT_TRUE(written->LiftOff) << "the record keeps the lift-off it still owes";
  }
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(base::WaitForExit(*pid, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20))));
  if (mounted_) {
    std::error_code ec;
    EXPECT_EQ(fs::space(data_.Path(), ec).available, 0u) << "the small file system is full";
  }
  const size_t killedAt = std::stoul(base::ReadFileCapped(ready, 64));
  ASSERT_GT(killedAt, 0u);
  ASSERT_EQ(airline_.Sessions().size(), 1u);
  const std::string session = airline_.Sessions()[0].uuid;

  // Started again (on the full disk, where it filled).
  const std::vector<flight::Telemetry> samples = unrecordedFlightSamples();
  size_t reopenAt = killedAt;
  if (stop.reopenedIn) {
    const auto it = std::ranges::find(clean.phases, *stop.reopenedIn);
    ASSERT_NE(it, clean.phases.end());
    reopenAt = static_cast<size_t>(it - clean.phases.begin());
    ASSERT_GT(reopenAt, killedAt);
  }
  RigOptions o;
  o.baseURL = airline_.BaseURL();
  o.dataHome = data_.Path();
  o.samples = samples;
  o.firstSample = reopenAt;
  auto rig = Rig::Start(o);
  ASSERT_TRUE(rig) << rig.error().Text();
  Rig& r = **rig;
  const fakeairline::PilotAccount pilot;
  StateResult signedIn = r.App().Login(pilot.login, pilot.password, false);
  ASSERT_FALSE(signedIn.error) << resultText(signedIn);
  ASSERT_TRUE(signedIn.state.Recovery) << "no flight offered";
  EXPECT_EQ(signedIn.state.Recovery->SessionUUID, session);
  EXPECT_EQ(signedIn.state.Recovery->Phase, stop.written);
  EXPECT_EQ(signedIn.state.Recovery->Note, "") << "the record kept up with the flight";
  StateResult recovered = r.App().RecoverFlight();
  ASSERT_FALSE(recovered.error) << resultText(recovered);
  ASSERT_TRUE(r.WaitForSubscription());
  // The first sample passes the source's check, the next one is recorded.
  ASSERT_TRUE(r.Feed());
  ASSERT_TRUE(r.Feed());
  EXPECT_EQ(r.App().GetState().Phase, clean.phases.at(reopenAt + 1)) << "the phase the aircraft is in";
  auto fed = r.FlyUntil([](const ViewState& s) { return s.Phase == flight::Phase::kReview; });
  ASSERT_TRUE(fed) << fed.error().Text() << " / " << r.App().GetState().Status;
  ASSERT_TRUE(r.WaitForState([](const ViewState& s) { return base::StartsWith(s.Status, "Flight complete"); }))
      << r.App().GetState().Status;
  const std::vector<flight::Event> reviewed = r.App().GetState().Events;
  StateResult filed = r.App().SubmitPIREP("");
  ASSERT_FALSE(filed.error) << resultText(filed);

  const auto sessions = airline_.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  std::map<std::string, EventWords> stored;
  for (const ReceivedEvent& e : Events(sessions[0])) stored.emplace(e.id, EventWords{e.kind, e.message});
  std::multiset<EventWords> storedWords;
  for (const auto& [id, words] : stored) storedWords.insert(words);
  const auto unrecorded = [](const EventWords& e) {
    return e.first == "slew" && base::StartsWith(e.second, "Flight not recorded for ");
  };
  std::vector<EventWords> extra;
  std::ranges::set_difference(storedWords, clean.events, std::back_inserter(extra));
  ASSERT_TRUE(sessions[0].summaryJSON);
  const nlohmann::json summary = nlohmann::json::parse(*sessions[0].summaryJSON, nullptr, false);
  ASSERT_TRUE(summary.is_object());
  EXPECT_EQ(summary["event_count"], static_cast<int64_t>(stored.size()));
  EXPECT_EQ(summary["flight_seconds"], clean.summary["flight_seconds"]);
  EXPECT_EQ(summary["taxi_out_seconds"], clean.summary["taxi_out_seconds"]);
  const double distance = summary["distance_flown_nm"].get<double>();
  const double cleanDistance = clean.summary["distance_flown_nm"].get<double>();

  if (!stop.reopenedIn) {
    // Nothing went unrecorded: every event of the flight once, and the
    // clean flight's figures.
    std::vector<EventWords> missing;
    std::ranges::set_difference(clean.events, storedWords, std::back_inserter(missing));
    for (const EventWords& e : missing) ADD_FAILURE() << "lost: " << e.first << " \"" << e.second << "\"";
    for (const EventWords& e : extra) ADD_FAILURE() << "twice or not in the flight: " << e.first << " \"" << e.second << "\"";
    EXPECT_EQ(summary["airborne_seconds"], clean.summary["airborne_seconds"]);
    EXPECT_NEAR(distance, cleanDistance, 1.0);
    EXPECT_EQ(summary["landing_rate_fpm"], clean.summary["landing_rate_fpm"]);
  } else {
    // The stretch from the record to the restart went unrecorded: nothing
    // of it is filed as if it happened later, one warning says how long and
    // how far, the review shows it, and the distance leaves it out.
    ASSERT_EQ(extra.size(), 1u) << "only the warning is new";
    EXPECT_TRUE(unrecorded(extra.front())) << extra.front().second;
    for (const EventWords& e : storedWords) {
      EXPECT_LE(storedWords.count(e), clean.events.count(e) + (unrecorded(e) ? 1 : 0)) << "twice: " << e.second;
    }
    EXPECT_TRUE(std::ranges::any_of(reviewed, [&](const flight::Event& e) {
      return unrecorded({e.Kind, e.Message}) && e.Severity == flight::Severity::kWarning;
    })) << "the review lists the unrecorded stretch";
    // What the clean flight flew up to the saved sample and from the first
    // recorded one on.
    const auto savedAt = std::ranges::find_if(
        samples, [&](const flight::Telemetry& t) { return t.Timestamp == written->LastTelemetry.Timestamp; });
    ASSERT_NE(savedAt, samples.end());
    const size_t saved = static_cast<size_t>(savedAt - samples.begin());
    const double recorded = clean.distances.at(saved) + (cleanDistance - clean.distances.at(reopenAt + 1));
    EXPECT_NEAR(distance, recorded, 1.0) << "the unrecorded " << clean.distances.at(reopenAt + 1) - clean.distances.at(saved)
                                         << " NM are left out";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, UnrecordedFlight,
    ::testing::Values(
        Stop{.name = "DiskFullFromTheClimbKilledInTheCruise", .point = "cruise:20", .disk = "fill",
             .written = flight::Phase::kCruise, .reopenedIn = std::nullopt},
        Stop{.name = "DiskFullFromTheClimbKilledInTheCruiseAndReopenedAtTheStand", .point = "cruise:20",
             .disk = "fill", .written = flight::Phase::kCruise, .reopenedIn = flight::Phase::kTaxiIn},
        Stop{.name = "KilledInTheClimbsFirstSecond", .point = "climb:0", .disk = "", .written = flight::Phase::kClimb,
             .reopenedIn = std::nullopt},
        Stop{.name = "KilledBeforeTheLiftOffIsConfirmed", .point = "liftoff", .disk = "",
             .written = flight::Phase::kTakeoff, .reopenedIn = std::nullopt}),
    [](const ::testing::TestParamInfo<Stop>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
