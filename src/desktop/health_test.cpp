/*
 * Checks how failures are classified, when the connection counts as offline and online again, what
 * the failure journal leaves on disk and which notifications the App sends. HealthBench calls
 * ConnectionHealth directly and collects the notices it returns, while HealthWorld builds a whole
 * App whose notifier collects what is sent. Both take their time from the test world's clock,
 * which the tests move with after(), so spans of minutes are tested without waiting.
 */
#include "desktop/health.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "base/files.h"
#include "desktop/app.h"
#include "desktop/app_test_util.h"
#include "desktop/scripted_api_test_util.h"
#include "desktop/error_journal.h"
#include "desktop/sync_retry.h"

namespace desktop {
namespace {

// Wraps the status error in a request's text, so the table also shows that the classifiers find
// the status beneath a wrapping error.
base::Error httpError(int status) {
  return base::Error::Wrap("POST /acars/events", testing::HTTPStatusError(status));
}
using testing::HTTPStatusError;

TEST(FailureKinds, EveryRuleByTable) {
  struct Case {
    const char* name;
    base::Error err;
    bool connectivity;
    const char* status;
    const char* code;
  };
  // The cancelled and 302 rows pin the fall-through: neither is a connectivity failure, yet both
  // read as degraded because no Online text fits them. The 418, 499 and 501 rows have no journal
  // code of their own and share "http-error".
  const Case cases[] = {
      {"transport", base::Error::New("connection refused"), true, "Degraded / retrying", "connection-or-transport"},
      {"deadline", base::Error::Wrap("GET /x", base::kDeadlineExceeded), true, "Degraded / retrying", "timeout"},
      {"canceled", base::Error::Wrap("GET /x", base::kCanceled), false, "Degraded / retrying", "canceled"},
      {"400", httpError(400), false, "Online / API request failed", "http-400"},
      {"401", httpError(401), false, "Online / authentication required", "http-401"},
      {"403", httpError(403), false, "Online / authentication required", "http-403"},
      {"404", httpError(404), false, "Online / API request failed", "http-404"},
      {"418", httpError(418), false, "Online / API request failed", "http-error"},
      {"422", httpError(422), false, "Online / request rejected", "http-422"},
      {"429", httpError(429), false, "Online / rate limited", "http-429"},
      {"499", httpError(499), false, "Online / API request failed", "http-error"},
      {"500", httpError(500), true, "Degraded / retrying", "http-500"},
      {"501", httpError(501), true, "Degraded / retrying", "http-error"},
      {"503", httpError(503), true, "Degraded / retrying", "http-503"},
      {"302", httpError(302), false, "Degraded / retrying", "http-error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsConnectivityFailure(c.err), c.connectivity) << c.name;
    EXPECT_EQ(APIFailureStatus(c.err), c.status) << c.name;
    EXPECT_EQ(ClassifySafeFailure(c.err), c.code) << c.name;
  }
  EXPECT_TRUE(IsPermanentValidationError(httpError(422)));
  EXPECT_FALSE(IsPermanentValidationError(httpError(429)));
  EXPECT_TRUE(IsPayloadRateLimited(httpError(429)));
  // A message that merely reads "429" is not enough; the error has to carry the HTTP status.
  EXPECT_FALSE(IsPayloadRateLimited(base::Error::New("429")));
}

using std::chrono::seconds;

// ---- Connection health and its journal on their own ----

// The connection health as the App holds it: the diagnostics start as a
// new App's, the journal writes where the App's does.
struct HealthBench {
  // Declared first because the initialisers of journal and d below use it, and members are
  // initialised in the order of their declaration.
  testing::World world;
  ConnectionHealth health;
  std::unique_ptr<FailureJournal> journal =
      std::make_unique<FailureJournal>(world.Offline("recent-errors.json"));
  // A copy of the state, so what record() changes here stays apart from the App it was read from.
  DiagnosticsState d = world.NewApp()->GetState().Diagnostics;
  std::vector<std::string> shown;  // "title|text"

  void record(const base::Status& outcome) {
    // The moment carries both a wall and a steady reading of the test clock: the runs' spans are
    // measured on the steady one, the diagnostics' times come from the wall one.
    const std::optional<ConnectionHealth::Notice> notice =
        health.RecordLocked(d, *journal, outcome, base::Moment(world.clock.Now().UTC(), world.clock.SteadyNow()));
    if (notice) shown.push_back(std::string(notice->title) + "|" + std::string(notice->text));
  }
  const std::vector<std::string>& Shown() const { return shown; }
  std::string status() const { return d.APIStatus; }
  bool offline() const { return d.Offline; }
  void after(int s) { world.clock.Advance(seconds(s)); }
};

// ---- Notifications through the App ----

struct HealthWorld {
  testing::World world;
  std::mutex mu;
  std::vector<std::string> shown;  // guarded by mu: "title|text"
  std::optional<base::Error> notifyError;
  // Declared last, so it is destroyed first: the notifier it was given uses mu, shown and
  // notifyError through this, and they have to outlive it.
  std::unique_ptr<App> app;

  explicit HealthWorld(bool withNotify = true) {
    Dependencies d = world.Deps();
    if (withNotify) {
      d.notify = [this](std::string_view title, std::string_view text) -> base::Status {
        std::lock_guard lock(mu);
        // Recorded before the error is returned, so a failed attempt shows up in the list as well.
        shown.push_back(std::string(title) + "|" + std::string(text));
        if (notifyError) return base::Fail(*notifyError);
        return base::Ok();
      };
    }
    app = NewApp(std::move(d));
  }
  std::vector<std::string> Shown() {
    std::lock_guard lock(mu);
    return shown;
  }
  void after(int s) { world.clock.Advance(seconds(s)); }
};

const base::Error kRefused = base::Error::New("connection refused");
// Title and text joined as record() joins them; the wording has to match RecordLocked's notices
// exactly.
constexpr const char* kOfflineNote =
    "Norvane ACARS offline|Norvane Virtual has been unreachable for several checks. Flight data is being queued "
    "locally and will retry automatically.";
constexpr const char* kRestoredNote =
    "Norvane Virtual connection restored|Connection is stable again. Queued ACARS data will synchronize "
    "automatically.";

TEST(ConnectionHealth, OfflineOnlyAfterFourFailuresSpanningAMinute) {
  {
    HealthBench h;
    EXPECT_EQ(h.status(), "Unknown");
    // Failures at 0, 200 and 400 s span far more than a minute but are only three. The fourth, at
    // 600 s, goes offline.
    for (int i = 0; i < 3; ++i) {
      h.record(base::Fail(kRefused));
      h.after(200);
    }
    EXPECT_EQ(h.status(), "Degraded / retrying");
    EXPECT_FALSE(h.offline());
    h.record(base::Fail(kRefused));
    EXPECT_TRUE(h.offline());
    EXPECT_EQ(h.status(), "Offline / retrying");
    // Already offline, so this one raises NetworkFailures to 5 but owes no second notice.
    h.record(base::Fail(kRefused));
    EXPECT_EQ(h.Shown(), (std::vector<std::string>{kOfflineNote}));
    EXPECT_EQ(h.d.NetworkFailures, 5);
  }
  {
    HealthBench h;
    // The opposite case: four failures at 0, 10, 20 and 30 s are enough in number but span only 30
    // s. The loop leaves the clock at 40 s.
    for (int i = 0; i < 4; ++i) {
      h.record(base::Fail(kRefused));
      h.after(10);
    }
    EXPECT_EQ(h.status(), "Degraded / retrying");
    h.after(21);  // 61 s after the first
    h.record(base::Fail(kRefused));
    EXPECT_TRUE(h.offline());
  }
  {
    // An answer below 500 ends the run.
    HealthBench h;
    for (int i = 0; i < 3; ++i) {
      h.record(base::Fail(kRefused));
      h.after(30);
    }
    // Three failures at 0, 30 and 60 s come before this 401 at 90 s. Had it not ended the run, the
    // failure at 120 s would be the fourth and go offline; instead it is the first of a new run.
    h.record(base::Fail(HTTPStatusError(401)));
    EXPECT_EQ(h.status(), "Online / authentication required");
    h.after(30);
    h.record(base::Fail(kRefused));
    EXPECT_FALSE(h.offline());
    EXPECT_EQ(h.status(), "Degraded / retrying");
  }
  {
    // A cancelled call is no connection failure.
    HealthBench h;
    // Not counted, yet still journaled, since RecordLocked writes the journal before the failure
    // is judged.
    h.record(base::Fail(base::Error::Wrap("POST /acars/events", base::kCanceled)));
    EXPECT_EQ(h.status(), "Degraded / retrying");
    EXPECT_EQ(h.d.NetworkFailures, 0);
    EXPECT_EQ(h.d.RecentFailures.back().Code, "canceled");
    h.after(60);
    h.record(base::Fail(base::Error::Wrap("POST /acars/events", base::kDeadlineExceeded)));
    EXPECT_EQ(h.d.NetworkFailures, 1);
    EXPECT_EQ(h.d.RecentFailures.back().Code, "timeout");
  }
}

TEST(ConnectionHealth, OnlineAgainOnlyAfterTwoSuccessesSpanningEightSeconds) {
  HealthBench h;
  // Failures at 0, 20, 40 and 60 s: the fourth lands exactly on the minute, which suffices because
  // only a shorter span is held back. The clock then stands at 80 s.
  for (int i = 0; i < 4; ++i) {
    h.record(base::Fail(kRefused));
    h.after(20);
  }
  ASSERT_TRUE(h.offline());
  const base::Time firstOK = h.world.clock.Now();
  h.record(base::Ok());
  EXPECT_EQ(h.status(), "Recovering / verifying connection");
  EXPECT_EQ(h.d.LastAPISuccess, firstOK);
  // The second success comes at 85 s, 5 s after the first: enough in number, too short in span.
  h.after(5);
  h.record(base::Ok());
  EXPECT_EQ(h.status(), "Recovering / verifying connection");
  EXPECT_TRUE(h.offline());
  // A 422 while offline resets the successes and keeps the status.
  h.record(base::Fail(HTTPStatusError(422)));
  EXPECT_EQ(h.status(), "Recovering / verifying connection");
  h.after(9);
  // This success at 94 s starts a new run. Without the 422's reset it would be the third, 14 s
  // after the first, and would restore the connection. The next, at 103 s, is the second with a
  // span of 9 s and does so.
  h.record(base::Ok());
  EXPECT_TRUE(h.offline()) << "the 422 started the successes over";
  h.after(9);
  h.record(base::Ok());
  const DiagnosticsState st = h.d;
  EXPECT_FALSE(st.Offline);
  EXPECT_EQ(st.APIStatus, "Online");
  EXPECT_EQ(st.LastConnectionRestored, h.world.clock.Now());
  EXPECT_EQ(st.LastAPIError, "");
  // Once online, a further success is no change, so the list below still holds one notice of each
  // kind.
  h.record(base::Ok());
  EXPECT_EQ(h.Shown(), (std::vector<std::string>{kOfflineNote, kRestoredNote}));
}

TEST(ConnectionHealth, FailuresAreJournaledOnDisk) {
  HealthBench h;
  // Three equal failures at 0, 29 and 30 s must leave two entries, the later one stamped with the
  // last call's time: a repeat that comes too soon gets no entry of its own.
  h.record(base::Fail(HTTPStatusError(503)));
  h.after(29);
  h.record(base::Fail(HTTPStatusError(503)));
  h.after(1);
  h.record(base::Fail(HTTPStatusError(503)));
  // Copied from memory before the journal ends, to be compared with what is read back from the
  // disk.
  const std::vector<SafeFailure> shown = h.d.RecentFailures;
  // Written on the journal's own thread; the journal's end waits for it.
  h.journal.reset();
  const auto journal = LoadSafeJournal(h.world.Offline("recent-errors.json"));
  EXPECT_EQ(journal, shown);
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1].At, h.world.clock.Now());
  // The journal names no message text.
  EXPECT_EQ(base::ReadFileCapped(h.world.Offline("recent-errors.json"), 4096).find("scripted"), std::string::npos);
  // And it outlives the run.
  EXPECT_EQ(h.world.NewApp()->GetState().Diagnostics.RecentFailures, journal);
}

// A journal write that the disk holds up holds up neither the failure's
// caller nor a reader of the view state: the record under the App's lock
// only hands the entries to the journal's writer. The journal's temporary file is a pipe here, whose opening
// for writing waits until the test opens it for reading.
TEST(ConnectionHealth, AJournalWriteHeldByTheDiskBlocksNoReaderOfTheState) {
  HealthBench h;
  const std::filesystem::path pipe = h.world.Offline("recent-errors.json.tmp");
  // Nothing has been journaled yet, so the folder may not exist, and mkfifo does not create it.
  std::filesystem::create_directories(pipe.parent_path());
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // If the file were written on this thread, the call would hang in the pipe's open and the test
  // would never get past this line.
  h.record(base::Fail(HTTPStatusError(503)));
  // Nothing has opened the pipe for reading: the write waits in its open.
  const std::vector<SafeFailure> shown = h.d.RecentFailures;
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Code, "http-503");

  // Let the write through: the pipe carries the journal's text (a pipe
  // cannot be synced, so the write then fails and removes it).
  const int fd = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string text;
  char buf[4096];
  // Reads until the writer closes its end, when read returns 0; an error, being negative, ends the
  // loop too.
  for (ssize_t n = 0; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(DecodeSafeJournal(text), shown) << text;
}

// A flight whose start the App announces as "Flight started|MVA123 • BIKF → EGLL".
api::FlightOption flightToStart() {
  // The airports are given in lower and mixed case on purpose: the expected notification shows
  // them in capitals.
  api::FlightOption flight;
  flight.ID = "42";
  flight.Callsign = "MVA123";
  flight.Departure = "bikf";
  flight.Arrival = "Egll";
  flight.Aircraft = "A320";
  return flight;
}

TEST(Notifications, TheSwitchesGateEveryNotificationButTheTest) {
  // Which categories pass is NotificationAllowed's (notifications_test.cpp);
  // here the App's notifications go through it.
  HealthWorld h;
  const api::FlightOption flight = flightToStart();
  NotificationSettings flightStartOnly{.Enabled = true, .FlightStart = true};
  h.app->SetNotificationSettings(flightStartOnly);
  ASSERT_FALSE(h.app->StartFlight(flight, "auto").error);
  ViewState st = h.app->GetState();
  EXPECT_EQ(st.Diagnostics.NotificationStatus, "Sent to the desktop");
  EXPECT_EQ(st.Diagnostics.NotificationLastSent, h.world.clock.Now());

  // Only the main switch is turned off and FlightStart stays on, so it is Enabled alone that holds
  // back the second start's notification.
  NotificationSettings off = st.Notifications;
  off.Enabled = false;
  EXPECT_FALSE(h.app->SetNotificationSettings(off).Notifications.Enabled);
  // Moves the clock so that a notification sent by the second start would leave a different
  // NotificationLastSent. The first flight is cancelled so that there is a start to announce
  // again.
  h.after(60);
  ASSERT_FALSE(h.app->CancelFlight().error);
  ASSERT_FALSE(h.app->StartFlight(flight, "auto").error);
  EXPECT_EQ(h.app->GetState().Diagnostics.NotificationLastSent, st.Diagnostics.NotificationLastSent);

  // Goes out although Enabled is still false. The list then holds two entries, with none for the
  // second start.
  StateResult test = h.app->TestNotification();
  EXPECT_FALSE(test.error);
  EXPECT_EQ(h.Shown(), (std::vector<std::string>{"Flight started|MVA123 • BIKF → EGLL",
                                                 "Norvane ACARS notification test|Desktop notifications are "
                                                 "working correctly."}));

  // From here the notifier fails. The clock moves on before the next attempt, so the unchanged
  // NotificationLastSent proves that a failed attempt does not stamp it.
  h.notifyError = base::Error::New("no notification service");
  const base::Time lastSent = h.app->GetState().Diagnostics.NotificationLastSent;
  h.after(5);
  test = h.app->TestNotification();
  ASSERT_TRUE(test.error);
  EXPECT_EQ(test.error->Text(), "no notification service");
  EXPECT_EQ(test.state.Diagnostics.NotificationStatus, "Failed");
  EXPECT_EQ(test.state.Diagnostics.NotificationLastError, "no notification service");
  EXPECT_EQ(test.state.Diagnostics.NotificationLastSent, lastSent);
}

TEST(Notifications, WithoutANotifierOnlyTheTestSaysSo) {
  HealthWorld h(false);
  // Both switches are on, so the empty status after the start comes from the absent notifier and
  // not from the settings.
  h.app->SetNotificationSettings({.Enabled = true, .FlightStart = true});
  const api::FlightOption flight = flightToStart();
  ASSERT_FALSE(h.app->StartFlight(flight, "auto").error);
  EXPECT_EQ(h.app->GetState().Diagnostics.NotificationStatus, "");
  // An explicit test has to answer the user, so here the absent notifier becomes an error, both in
  // the result and in the diagnostics.
  StateResult test = h.app->TestNotification();
  ASSERT_TRUE(test.error);
  EXPECT_EQ(test.error->Text(), "Desktop notifications are unavailable in this client");
  EXPECT_EQ(test.state.Diagnostics.NotificationStatus, "Failed");
  EXPECT_EQ(test.state.Diagnostics.NotificationLastError, "Desktop notifications are unavailable in this client");
}

}  // namespace
}  // namespace desktop
