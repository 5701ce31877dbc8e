/*
 * Checks which reason a saved flight is held back for, and how that reason reaches the pilot, the
 * diagnostics and the journal. A table calls the pure function with a fixed time. The other tests
 * put a record on disk, start an App over it and sign in, so the reason passes through the startup
 * read and the published state. The record has to be written before NewApp, because the App reads
 * it once at start. Time moves only when a test advances its world's fake clock, and a new reason
 * shows only after an operation that checks again.
 */
#include "desktop/recovery_offer.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "brand/brand.h"
#include "desktop/app.h"
#include "desktop/app_test_util.h"
#include "desktop/flight_test_util.h"
#include "desktop/recovery_test_util.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;

// The App tests count on their world's clock starting at this time: a record saved five minutes
// after it is three minutes ahead once the clock has advanced by two.
const base::Time kOfferNow = base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0);

// A cruise record of pilot MVA042 (the scripted airline's) against the
// test address.
FlightRecovery heldRecord(base::Time savedAt) {
  FlightRecovery r = testing::SavedFlight("held-5e55", flight::Phase::kCruise, savedAt);
  r.LastTelemetry.AltitudeFeet = 36000;
  return r;
}

// The journal's recovery entries (the scripted airline has no dashboard).
std::vector<std::string> journalCodes(const ViewState& s) {
  // Keeps the journal's order and drops other components, so that the tests can compare the whole
  // list and would notice a second entry for the same reason.
  std::vector<std::string> out;
  for (const SafeFailure& f : s.Diagnostics.RecentFailures) {
    if (f.Component == "recovery") out.push_back(f.Code);
  }
  return out;
}

TEST(RecoveryHeldBack, Reasons) {
  ViewState signedIn;
  signedIn.Authenticated = true;
  // Lower case here and the trailing slash on the address below differ from the record's spelling
  // on purpose: the "offered" row passes only if the owner comparison ignores both.
  signedIn.Pilot.Callsign = "mva042";
  signedIn.APIURL = std::string(testing::kBaseURL) + "/";
  struct Case {
    const char* name;
    // Added to kOfferNow to give the saving time; a negative value makes an old record.
    base::Duration savedAhead;
    void (*change)(FlightRecovery&, ViewState&);
    RecoveryHeldBack want;
  };
  // Rows that expect kNone while signed out, with a session open or for an old record also name
  // another pilot. Without the earlier check they would give kOtherPilot, so they prove that the
  // check comes before the owner comparison. The row with both another pilot and a lead fixes the
  // order of those two reasons. The idle record is ahead as well, but fails the check even at its
  // own saving time.
  const Case cases[] = {
      {"offered", {}, [](FlightRecovery&, ViewState&) {}, RecoveryHeldBack::kNone},
      {"2 minutes ahead is still offered", minutes(2), [](FlightRecovery&, ViewState&) {}, RecoveryHeldBack::kNone},
      {"5 minutes ahead", minutes(5), [](FlightRecovery&, ViewState&) {}, RecoveryHeldBack::kSavedAhead},
      {"another pilot", {}, [](FlightRecovery& r, ViewState&) { r.PilotCallsign = "MVA043"; },
       RecoveryHeldBack::kOtherPilot},
      {"another pilot, ahead too", minutes(5), [](FlightRecovery& r, ViewState&) { r.PilotCallsign = "MVA043"; },
       RecoveryHeldBack::kOtherPilot},
      {"another address", {}, [](FlightRecovery& r, ViewState&) { r.APIURL = "http://127.0.0.1:40999/api"; },
       RecoveryHeldBack::kOtherAddress},
      {"signed out", {}, [](FlightRecovery& r, ViewState& s) {
         r.PilotCallsign = "MVA043";
         s.Authenticated = false;
       },
       RecoveryHeldBack::kNone},
      {"a flight session is open", {}, [](FlightRecovery& r, ViewState& s) {
         r.PilotCallsign = "MVA043";
         s.SessionUUID = "flying";
       },
       RecoveryHeldBack::kNone},
      {"too old to resume", -std::chrono::hours(24 * 31), [](FlightRecovery& r, ViewState&) { r.PilotCallsign = "X"; },
       RecoveryHeldBack::kNone},
      {"ahead but not a record that can be resumed", minutes(5),
       [](FlightRecovery& r, ViewState&) { r.Phase = flight::Phase::kIdle; }, RecoveryHeldBack::kNone},
  };
  for (const Case& c : cases) {
    FlightRecovery r = heldRecord(kOfferNow.Add(c.savedAhead));
    // Each row changes its own record and its own copy of the state, so no change reaches the next
    // row.
    ViewState s = CloneState(signedIn);
    c.change(r, s);
    EXPECT_EQ(WhyRecoveryHeldBack(&r, s, kOfferNow), c.want) << c.name;
  }
  EXPECT_EQ(WhyRecoveryHeldBack(nullptr, signedIn, kOfferNow), RecoveryHeldBack::kNone);
}

// The clock was set back 5 minutes while the program was closed.
TEST(RecoveryHeldBack, ARecordSavedAheadIsKeptToldAndOfferedOnceTheClockCatchesUp) {
  testing::World world;
  const FlightRecovery saved = heldRecord(kOfferNow.Add(minutes(5)));
  // Encoded and written directly, so the file holds the record whatever its lead over the clock.
  ASSERT_TRUE(base::WriteFile(world.Offline("flight-recovery.json"), base::json::Encode(saved)));
  Dependencies deps = world.Deps();
  auto api = std::make_shared<testing::FlightAPI>();
  deps.api = api;
  std::unique_ptr<App> app = NewApp(std::move(deps));

  StateResult r = app->Login("pilot", "pw", false);
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_FALSE(r.state.Recovery);
  const std::string note = brand::DisplayText(
      "The saved flight MVA100 (EDDF → EDDM) is not offered yet: it was saved at 2026-06-01T12:05:00Z, ahead of "
      "this computer's clock. It will be offered as soon as the clock has caught up.");
  EXPECT_TRUE(r.state.Status.starts_with("Welcome back")) << r.state.Status;
  // The note is appended after a space and the welcome stays in front of it; the level still rises
  // to a warning.
  EXPECT_TRUE(r.state.Status.ends_with(" " + note)) << r.state.Status;
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kWarning);
  EXPECT_EQ(r.state.Diagnostics.SavedFlightNote, note);
  EXPECT_EQ(journalCodes(r.state), std::vector<std::string>{"recovery-saved-ahead"});
  // Kept, on disk too: its queued data is not the prune's either.
  EXPECT_TRUE(fs::exists(world.Offline("flight-recovery.json")));
  // A held record cannot be resumed by asking for it directly either.
  EXPECT_TRUE(app->RecoverFlight().error);

  // Three minutes ahead: still held, and not told or journaled again.
  world.clock.Advance(minutes(2));
  // At 12:02 the record is still more than two minutes ahead, so the reason and its sentence are
  // unchanged. The App then returns before it touches the journal or the status.
  r = app->RefreshDashboard();
  EXPECT_FALSE(r.state.Recovery);
  EXPECT_EQ(r.state.Status.find("not offered yet"), std::string::npos) << r.state.Status;
  EXPECT_EQ(journalCodes(r.state).size(), 1u);

  // Within the two minutes a record may be ahead: the next poll offers it.
  world.clock.Advance(minutes(1));
  EXPECT_FALSE(app->GetState().Recovery) << "offered only by a poll that checks again";
  // At 12:03 the lead is exactly two minutes, which is still allowed, so this check finds the
  // record valid and offers it.
  r = app->RefreshDashboard();
  ASSERT_TRUE(r.state.Recovery);
  EXPECT_EQ(r.state.Recovery->SessionUUID, saved.SessionUUID);
  EXPECT_EQ(r.state.Recovery->SavedAt, saved.SavedAt);
  // With no reason left, the note is cleared rather than kept beside the offer.
  EXPECT_TRUE(r.state.Diagnostics.SavedFlightNote.empty());
  r = app->RecoverFlight();
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.state.SessionUUID, saved.SessionUUID);
  EXPECT_EQ(r.state.Phase, flight::Phase::kCruise);
  ASSERT_FALSE(app->CancelFlight().error);
}

TEST(RecoveryHeldBack, AFlightOfAnotherPilotOrAddressIsNamedInTheDiagnostics) {
  struct Case {
    const char* name;
    std::string callsign;
    std::string apiURL;
    std::string note;
    std::string code;
  };
  // Each row changes one half of the owner and leaves the other matching, so the reason can come
  // from that half alone.
  const Case cases[] = {
      {"another pilot", "MVA043", std::string(testing::kBaseURL),
       "The saved flight MVA100 (EDDF → EDDM) is not offered: it was recorded by pilot MVA043, not by MVA042.",
       "recovery-other-pilot"},
      {"another address", "MVA042", "http://127.0.0.1:40999/api/nvacars/v1",
       "The saved flight MVA100 (EDDF → EDDM) is not offered: it was recorded with the web service at "
       "http://127.0.0.1:40999/api/nvacars/v1, not at " +
           std::string(testing::kBaseURL) + ".",
       "recovery-other-address"},
  };
  for (const Case& c : cases) {
    // A fresh world for each row, so that neither the record file nor the journal carries over.
    testing::World world;
    FlightRecovery saved = heldRecord(kOfferNow);
    saved.PilotCallsign = c.callsign;
    saved.APIURL = c.apiURL;
    ASSERT_TRUE(SaveFlightRecovery(world.Offline("flight-recovery.json"), saved, kOfferNow)) << c.name;
    Dependencies deps = world.Deps();
    deps.api = std::make_shared<testing::FlightAPI>();
    std::unique_ptr<App> app = NewApp(std::move(deps));
    // The record is already loaded here, but without a signed-in pilot there is nobody to compare
    // it with.
    EXPECT_TRUE(app->GetState().Diagnostics.SavedFlightNote.empty()) << c.name << ": signed out";

    const StateResult r = app->Login("pilot", "pw", false);
    ASSERT_FALSE(r.error) << c.name;
    EXPECT_FALSE(r.state.Recovery) << c.name;
    EXPECT_EQ(r.state.Diagnostics.SavedFlightNote, brand::DisplayText(c.note)) << c.name;
    // The whole list is compared: one entry, though sign-in may publish the state more than once.
    EXPECT_EQ(journalCodes(r.state), std::vector<std::string>{c.code}) << c.name;
    // Only a record ahead of the clock is told in the status line; these two reasons leave it
    // alone.
    EXPECT_EQ(r.state.Status.find("not offered"), std::string::npos) << c.name << ": the diagnostics only";
    const std::string json = base::json::Encode(r.state);
    // The note has to be in the encoded state under this key, not just in the struct.
    EXPECT_NE(json.find("\"saved_flight_note\""), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace desktop
