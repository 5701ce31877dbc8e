/*
 * Starts whole Apps on a data folder with a damaged recovery file and checks what becomes of the
 * data queued for that flight: delivered, discarded, or kept for a later sign-in. The folder must
 * be filled before an App is made, since the App finds the damage as it starts. Every App in a
 * test opens the same World's files, so making a second one after the first is gone plays a
 * restart. Delivery goes on after Login returns, so the tests poll the status until the awaited
 * text shows.
 */
#include "desktop/unresumable_flights.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "brand/brand.h"
#include "desktop/app.h"
#include "desktop/app_test_util.h"
#include "desktop/flight_test_util.h"
#include "desktop/owed_cancellations.h"
#include "desktop/scripted_api_test_util.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const base::Time kStrandedNow = base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0);
// The cut recovery file in leaveDamagedFlight spells out the same id; change both together.
const std::string kStranded = "5747-a4d3d";

// Events differ in their id alone, which is how the tests count them at the fake service, as in
// "event:ev-1".
flight::Event strandedEvent(std::string id) {
  flight::Event e;
  e.ID = std::move(id);
  e.Kind = "gear";
  e.Message = "Gear up";
  e.Severity = base::EnumOrText<flight::Severity>::FromText("info");
  e.Timestamp = kStrandedNow.Add(-seconds(30));
  e.Phase = flight::Phase::kClimb;
  return e;
}

// The data folder a crash left: a recovery file cut in half, and three
// samples and two events of its flight still queued; "other" is a session
// whose cancellation is still owed.
void leaveDamagedFlight(const testing::World& world) {
  // The text breaks off inside a key, so it does not parse, although the session id in it can
  // still be read by eye.
  ASSERT_TRUE(base::WriteFile(world.Offline("flight-recovery.json"), "{\"session_uuid\":\"5747-a4d3d\",\"api_u"));
  EventOutbox events(world.Offline("pending-events.json"));
  events.AddForSession(kStranded, strandedEvent("ev-1"));
  events.AddForSession(kStranded, strandedEvent("ev-2"));
  events.AddForSession("other", strandedEvent("ev-3"));
  // An App opens this file next; without the wait it could start before the events are on disk.
  events.WaitWritten();
  TelemetryOutbox telemetry(world.Offline("pending-telemetry.json"));
  for (int i = 0; i < 3; ++i) {
    flight::Telemetry t;
    // The samples lie 60, 55 and 50 seconds before kStrandedNow.
    t.Timestamp = kStrandedNow.Add(-seconds(60 - 5 * i));
    telemetry.Add(kStranded, flight::Phase::kClimb, t);
  }
  telemetry.WaitWritten();
  // This entry is what keeps "other" off the list of unresumable flights, though it has an event
  // queued just like the stranded session.
  ASSERT_TRUE(SaveOwedCancellations(world.Offline("pending-cancellations.json"),
                                    {{.SessionID = "other",
                                      .APIURL = std::string(testing::kBaseURL),
                                      .PilotCallsign = "MVA042",
                                      .OwedSince = kStrandedNow}}));
}

// One start of the program on the given World, which must outlive it. The fake service is held
// here as well as by the App, so a test can script its answers and read what was sent.
struct StrandedApp {
  testing::World& world;
  std::shared_ptr<testing::FlightAPI> api = std::make_shared<testing::FlightAPI>();
  std::unique_ptr<App> app;

  explicit StrandedApp(testing::World& w, std::string baseURL = std::string(testing::kBaseURL)) : world(w) {
    Dependencies d = world.Deps(std::move(baseURL));
    d.api = api;
    app = NewApp(std::move(d));
  }
  // Signs in and waits (real time, bounded) until the status says pred.
  ViewState SignInUntil(const std::function<bool(const ViewState&)>& pred) {
    EXPECT_FALSE(app->Login("pilot", "pw", false).error);
    // When the time runs out the last state is returned, so a delivery that never ends fails the
    // caller's expectations instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    ViewState s = app->GetState();
    while (!pred(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      s = app->GetState();
    }
    return s;
  }
  // Samples and events together: 3 + 2 = 5 for the stranded session before any delivery.
  size_t queued(const std::string& session) const {
    return app->OfflineQueuesForTesting().Events().LenFor(session) + app->OfflineQueuesForTesting().Telemetry().SnapshotFor(session).size();
  }
};

bool says(const ViewState& s, std::string_view text) { return s.Status.find(text) != std::string::npos; }

TEST(UnresumableFlight, ItsQueuedDataIsDeliveredAndThePilotToldWhereToFileIt) {
  testing::World world;
  leaveDamagedFlight(world);
  {
    // This start never signs in, so it lists the flight and sends nothing. The block ends it
    // before the next App opens the same files.
    StrandedApp run(world);
    const ViewState s = run.app->GetState();
    const std::string told = brand::DisplayText(
        "A saved flight could not be read and cannot be resumed; its queued data is kept. Its session " + kStranded +
        " stays open at Norvane Virtual: the queued data is sent there after you sign in, and the flight's PIREP "
        "must be filed on the Norvane Virtual website.");
    // Compares just the end, as the status may hold other text before it.
    EXPECT_TRUE(s.Status.ends_with(told)) << s.Status;
    ASSERT_EQ(run.app->OfflineQueuesForTesting().Events().LenFor(kStranded), 2u);
    // A second object on the same path reads what the App has written, without reaching into the
    // App.
    const std::vector<UnresumableFlight> listed =
        UnresumableFlights(world.Offline(kUnresumableFlightsFile)).List();
    ASSERT_EQ(listed.size(), 1u) << "the owed cancellation's session is not the flight's";
    EXPECT_EQ(listed[0].SessionID, kStranded);
    EXPECT_EQ(listed[0].APIURL, std::string(testing::kBaseURL));
  }

  // Closed before the pilot signed in: the next start still knows the
  // flight, though its recovery file is gone.
  StrandedApp run(world);
  const ViewState s = run.SignInUntil([](const ViewState& v) { return says(v, "has reached"); });
  EXPECT_EQ(s.Status, brand::DisplayText("The queued data of the flight that could not be resumed has reached Norvane "
                                         "Virtual (session " +
                                         kStranded + "); file its PIREP on the Norvane Virtual website."));
  EXPECT_EQ(s.StatusLevel, StatusLevel::kWarning);
  size_t samples = 0;
  for (const auto& sent : run.api->SentTelemetry()) {
    EXPECT_EQ(sent.session, kStranded);
    ++samples;
  }
  EXPECT_EQ(samples, 3u);
  EXPECT_EQ(run.api->Count("event:ev-1"), 1u);
  EXPECT_EQ(run.api->Count("event:ev-2"), 1u);
  EXPECT_EQ(run.api->Count("event:ev-3"), 0u) << "not the flight's";
  EXPECT_EQ(run.queued(kStranded), 0u);
  EXPECT_EQ(s.Diagnostics.PendingTelemetry, 0);
  // Can be checked at once: the list is saved before the status seen above is published.
  EXPECT_FALSE(fs::exists(world.Offline(kUnresumableFlightsFile)));
}

// Each case has three starts: one finds the damage, one signs in under the case's conditions, and
// one shows what was left. Refusals for good must clear the queues and the list; an outage or a
// different service address must leave both for later.
TEST(UnresumableFlight, NothingWaitsForEver) {
  struct Case {
    const char* name;
    int status;  // the airline's answer to the flight's samples; 0: accepted
    std::string baseURL;
    bool settled;  // nothing of the flight queued, nothing left to try
    const char* told;
  };
  const Case cases[] = {
      {"the session is closed at the airline", 409, std::string(testing::kBaseURL), true,
       "no longer accepts data for session"},
      {"the session is not there", 404, std::string(testing::kBaseURL), true, "no longer accepts data for session"},
      {"the airline is unreachable", 503, std::string(testing::kBaseURL), false, nullptr},
      {"another web service", 0, "https://other.test/api/nvacars/v1", false, nullptr},
  };
  for (const Case& c : cases) {
    // A new World for each case, so no queue or list carries over from the one before.
    testing::World world;
    leaveDamagedFlight(world);
    // The start that finds the damage, against the flight's own address.
    { StrandedApp found(world); }
    {
      StrandedApp run(world, c.baseURL);
      // With status 0 the fake service accepts everything, so it is the differing address alone
      // that holds the data back.
      if (c.status != 0) {
        const auto refuse = [status = c.status](const testing::ScriptedAPI::Sent&) -> base::Status {
          return base::Fail(testing::HTTPStatusError(status));
        };
        // Samples and events are both refused, so the message must count all 3 and 2 as discarded.
        run.api->ScriptTelemetry(refuse);
        run.api->ScriptEvents(refuse);
      }
      const ViewState s = run.SignInUntil([&](const ViewState& v) {
        // Cases without a message need another sign: for 503, that an event was tried, which comes
        // after the samples in a round. With another address nothing is to be sent, so the wait
        // ends at the first look.
        return c.told != nullptr ? says(v, c.told) : !run.api->SentEvents().empty() || c.status == 0;
      });
      if (c.told != nullptr) {
        EXPECT_TRUE(says(s, "its 3 telemetry sample(s) and 2 event(s) still queued were discarded")) << c.name
                                                                                                      << s.Status;
      }
      // The sign-in task has ended once the next one can run alone.
      run.app.reset();
      EXPECT_EQ(fs::exists(world.Offline(kUnresumableFlightsFile)), !c.settled) << c.name;
    }
    // Back at the flight's own address with a fresh service that accepts data, so kept data can
    // now go out.
    StrandedApp next(world);
    // Looked at before signing in: either nothing is left or the full 5 items are.
    EXPECT_EQ(next.queued(kStranded), c.settled ? 0u : 5u) << c.name;
    if (c.settled) continue;
    // Kept for the next sign-in, which delivers it.
    const ViewState s = next.SignInUntil([](const ViewState& v) { return says(v, "has reached"); });
    // The wait also returns at its deadline, so the text is checked again here.
    EXPECT_TRUE(says(s, "has reached")) << c.name << ": " << s.Status;
    EXPECT_EQ(next.queued(kStranded), 0u) << c.name;
  }
}

}  // namespace
}  // namespace desktop
