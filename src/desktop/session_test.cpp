/*
 * Runs the App's sign-in, restore, sign-out, dashboard refresh and SimBrief id calls against a
 * scripted web service, and compares the resulting state, the logged requests with their
 * deadlines, and the stored token. A Fixture builds the App on a World and one of two services; a
 * test first sets the answers, then calls the App. Races are staged through hooks that run inside
 * a service call, where the App holds no lock, and change its state as another thread would. Work
 * done by background tasks is checked by waiting for its request and, where the state matters,
 * joining the tasks before reading it.
 */
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/app.h"
#include "desktop/app_test_util.h"
#include "desktop/scripted_api_test_util.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using testing::HTTPStatusError;
using testing::ShowStatus;
using testing::World;

// The web service of the sign-in tests. Each operation of the sign-in
// answers from its field (or its hook) and is logged with its arguments and
// the time left of its deadline; the bearer token is kept as the real client
// keeps it. The other operations answer as the scripted service does.
class SessionAPI : public testing::ScriptedAPI {
 public:
  // One logged request. remaining is the time left when the request came in, or the largest value
  // when the context had no deadline.
  struct Call {
    std::string op;
    std::vector<std::string> args;
    std::chrono::nanoseconds remaining{0};
  };

  // The answers are read without a lock while App tasks may be running, so a test sets them before
  // the call that leads to the request. By default each of them is a success.
  base::Result<api::LoginResponse> login_ = api::LoginResponse{.Token = "fresh-token"};
  base::Result<api::DashboardResponse> dashboard_ = api::DashboardResponse{};
  base::Result<api::WeatherResponse> weather_ = api::WeatherResponse{};
  // When set, answers GetDashboard in place of the field, with the token in
  // use at the call.
  std::function<base::Result<api::DashboardResponse>(const std::string& token)> onDashboard_;
  // Runs at every call before it answers.
  std::function<void(const std::string& op)> onCall_;

  std::vector<Call> Calls() const {
    // Hands out a copy, so a test can walk the list while a task is still adding to it. Ops and
    // Find build on it for the same reason.
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Ops() const {
    std::vector<std::string> out;
    for (const Call& c : Calls()) out.push_back(c.op);
    return out;
  }
  // Gives the first request of that name; a later one with other arguments or another deadline is
  // not seen.
  std::optional<Call> Find(std::string_view op) const {
    for (const Call& c : Calls()) {
      if (c.op == op) return c;
    }
    return std::nullopt;
  }
  std::string Token() const {
    std::lock_guard lock(mu_);
    return token_;
  }
  // Waits (a loaded machine may take seconds) until op was called n times.
  bool WaitFor(std::string_view op, size_t n = 1) const {
    // Returns false after the 20 s instead of hanging the test. True means that the request was
    // logged, not that the App has handled its answer; a test that needs the result has to join
    // the tasks as well.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return countLocked(op) >= n; });
  }

  base::Result<api::LoginResponse> Login(const base::Context& ctx, std::string_view l, std::string_view p,
                                         bool remember) override {
    // Logged before the token changes, so a hook running here still sees the earlier token.
    log(ctx, "Login", {std::string(l), std::string(p), remember ? "true" : "false"});
    // A refused sign-in leaves the token as it was.
    if (login_) {
      std::lock_guard lock(mu_);
      token_ = login_->Token;
    }
    return login_;
  }
  base::Result<api::DashboardResponse> GetDashboard(const base::Context& ctx) override {
    log(ctx, "GetDashboard", {});
    // Token() takes and releases mu_ before the hook starts, so a hook may block, as the restore
    // race below does, without stopping other requests from being logged.
    if (onDashboard_) return onDashboard_(Token());
    return dashboard_;
  }
  base::Result<api::WeatherResponse> GetWeather(const base::Context& ctx, std::string_view departure,
                                                std::string_view arrival, std::string_view alternate) override {
    log(ctx, "GetWeather", {std::string(departure), std::string(arrival), std::string(alternate)});
    return weather_;
  }
  base::Status Logout(const base::Context& ctx) override {
    log(ctx, "Logout", {});
    return base::Fail("logout refused");  // ignored by the App
  }
  void SetToken(std::string_view token) override {
    // The call carries no context of its own. The background one is there to fill the log and says
    // nothing about a deadline.
    log(base::Context::Background(), "SetToken", {std::string(token)});
    std::lock_guard lock(mu_);
    token_ = std::string(token);
  }
  void ClearToken() override {
    log(base::Context::Background(), "ClearToken", {});
    std::lock_guard lock(mu_);
    token_.clear();
  }

 protected:
  void log(const base::Context& ctx, std::string op, std::vector<std::string> args) {
    // Read on entry, before a hook can use up time, so that it shows the deadline as the App set
    // it.
    const auto remaining = ctx.Remaining().value_or(std::chrono::nanoseconds::max());
    {
      std::lock_guard lock(mu_);
      calls_.push_back({op, std::move(args), remaining});
    }
    cv_.notify_all();
    // Runs on the calling thread without mu_: the hook may use Calls or Token, and the App does
    // not get its answer until the hook returns. Waiters were already notified, so WaitFor can
    // return while the hook is still running.
    if (onCall_) onCall_(op);
  }

 private:
  // The caller holds mu_. WaitFor uses this as its wait condition, so it is evaluated again at
  // each wake-up.
  size_t countLocked(std::string_view op) const {
    size_t n = 0;
    for (const Call& c : calls_) n += c.op == op ? 1 : 0;
    return n;
  }

  mutable std::mutex mu_;  // guards calls_ and token_
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::string token_;
};

// The same service with the three optional operations of the sign-in.
class ProfileAPI final : public SessionAPI,
                         public PresenceReporter,
                         public SimBriefPilotIDSaver,
                         public PilotPreferencesLoader {
 public:
  // The App finds these operations by asking the service for the matching interface. With a plain
  // SessionAPI the SimBrief save finds none, which the failure test below makes use of.
  base::Result<api::PilotPreferences> saved_ = api::PilotPreferences{};
  base::Result<api::PilotPreferences> preferences_ = api::PilotPreferences{};

  std::vector<api::PresenceReport> Reports() const {
    std::lock_guard lock(reportsMu_);
    return reports_;
  }

  base::Status ReportPresence(const base::Context& ctx, const api::PresenceReport& report) override {
    {
      // Stored before log notifies, so a test woken by WaitFor("ReportPresence") finds the report
      // in Reports().
      std::lock_guard lock(reportsMu_);
      reports_.push_back(report);
    }
    log(ctx, "ReportPresence", {});
    return base::Ok();
  }
  base::Result<api::PilotPreferences> SaveSimBriefPilotID(const base::Context& ctx,
                                                          std::string_view pilotID) override {
    log(ctx, "SaveSimBriefPilotID", {std::string(pilotID)});
    return saved_;
  }
  base::Result<api::PilotPreferences> GetPilotPreferences(const base::Context& ctx) override {
    log(ctx, "GetPilotPreferences", {});
    return preferences_;
  }

 private:
  mutable std::mutex reportsMu_;  // guards reports_
  std::vector<api::PresenceReport> reports_;
};

// The callsign is what the App compares to tell pilots apart in the SimBrief calls, so a test that
// means another pilot has to pass another callsign, not just another name.
api::Pilot pilot(std::string name, std::string callsign = "MVA001") {
  return api::Pilot{.DisplayName = std::move(name), .Callsign = std::move(callsign)};
}

// ActiveSessions serves as a marker: a state with 42 took its stats from this answer, one with 0
// did not.
api::DashboardResponse dashboardOf(api::Pilot p, int64_t flights = 42) {
  api::DashboardResponse d;
  d.Pilot = std::move(p);
  d.Stats.ActiveSessions = flights;
  return d;
}

// The time left of a call's deadline lies within a second of limit.
void expectDeadline(const std::optional<SessionAPI::Call>& call, std::chrono::seconds limit) {
  // A fatal failure ends only this helper and the test goes on, but the lines below are not
  // reached with an empty call.
  ASSERT_TRUE(call.has_value());
  EXPECT_LE(call->remaining, limit) << call->op;
  // For a limit of 20 s the time left must be above 19 s and at most 20 s. That tells the limits
  // used here apart (5, 8, 10, 12, 20 and 25 s) and leaves a second for a slow machine.
  EXPECT_GT(call->remaining, limit - 1s) << call->op;
}

template <typename API = SessionAPI>
struct Fixture {
  // Members are destroyed in reverse order, so the App goes first, while the service and the world
  // it was built on still exist.
  World world;
  std::shared_ptr<API> api = std::make_shared<API>();
  std::unique_ptr<App> app;

  // Made in the body, when world and api are ready, because make() uses both.
  Fixture() { app = make(); }
  std::unique_ptr<App> make() {
    Dependencies deps = world.Deps();
    // Shared with the App, so the test can change answers and read the log after the App has been
    // built.
    deps.api = api;
    return NewApp(std::move(deps));
  }
  // Signs in through Login, waits for the sign-in task's call op and ends
  // every task (the shutdown ends the bid auto-start loop); false when the
  // sign-in failed or op never came.
  bool signInAndEndTasks(std::string_view op) {
    const bool signedIn = !app->Login("pilot", "pw", false).error.has_value();
    // A failed sign-in skips the wait, which would otherwise last the full 20 s for a request that
    // cannot come.
    const bool called = signedIn && api->WaitFor(op);
    app->Shutdown();
    // WaitFor returns as soon as the request is logged; the join makes sure that the task has also
    // stored or dropped its answer before the test reads the state.
    app->TasksForTesting().StopAndJoin();
    return called;
  }
  // Signed in without a request, as a finished sign-in leaves the state.
  void signedIn(api::Pilot p = pilot("Ada")) {
    // Sets no Remembered flag and saves no token; a test that needs them adds them itself.
    app->WithStateForTesting([&](ViewState& s) {
      s.Authenticated = true;
      s.Pilot = std::move(p);
    });
  }
};

TEST(LoginTest, RefusedWithoutARequest) {
  struct Case {
    const char* name;
    std::string login;
    std::string password;
  };
  const Case cases[] = {
      {"login of spaces", "   ", "secret"},
      {"empty login", "", "secret"},
      {"empty password", "pilot@marvessa.example", ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Even with remember on, nothing may happen beyond the message: the check comes before the
    // first request.
    StateResult r = f.app->Login(c.login, c.password, true);
    ASSERT_TRUE(r.error.has_value()) << c.name;
    EXPECT_EQ(r.error->Text(), "login and password are required") << c.name;
    EXPECT_EQ(r.state.Status, "Enter your Marvessa VA email / pilot ID and password.") << c.name;
    EXPECT_EQ(r.state.StatusLevel, StatusLevel::kError) << c.name;
    EXPECT_FALSE(r.state.Authenticated) << c.name;
    // An empty log also shows that the client's token was not touched, since setting and clearing
    // it are logged too.
    EXPECT_TRUE(f.api->Calls().empty()) << c.name;
  }
}

// The App wraps the error text for the pilot but hands the error itself to the caller, so its HTTP
// code can still be read from the result.
TEST(LoginTest, ARefusedSignInPassesTheServiceErrorOn) {
  Fixture f;
  // A 401 at a sign-in is an ordinary refusal. Only RestoreSession reads it as an expired token.
  f.api->login_ = base::Fail(HTTPStatusError(401));
  StateResult r = f.app->Login("  pilot@marvessa.example ", " pw ", false);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(api::HTTPStatusCode(*r.error), 401);
  EXPECT_EQ(r.state.Status, R"(Login failed: TAVIKTracker API returned HTTP 401: {"message":"scripted"})");
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kError);
  EXPECT_FALSE(r.state.Busy);
  EXPECT_FALSE(r.state.Authenticated);
  // The login is trimmed, the password sent as typed; no dashboard follows.
  EXPECT_EQ(f.api->Ops(), std::vector<std::string>{"Login"});
  EXPECT_EQ(f.api->Calls()[0].args, (std::vector<std::string>{"pilot@marvessa.example", " pw ", "false"}));
}

// Crosses the dashboard's answer with the outcome of the token store. Each row signs in
// successfully; what differs is the pilot shown, the notes, the level and the token left behind.
TEST(LoginTest, OutcomesOfTheDashboardAndTheTokenStore) {
  // The braces take the name the welcome shows; the notes are appended to the filled-in text in
  // the order in which the App adds them.
  const std::string welcome = "Welcome back, {}. Search the full Marvessa schedule when you're ready to fly.";
  const std::string dashboardNote = " Dashboard profile/stats will retry automatically.";
  const std::string rememberNote = " Remember Me could not be saved securely on this computer.";
  struct Case {
    const char* name;
    base::Result<api::DashboardResponse> dashboard;
    bool remember;
    bool storeFails;
    std::string wantName;  // the name the welcome shows
    // Empty when all went well. With a failed dashboard and a failed save it is both notes, the
    // dashboard's first.
    std::string wantNotes;
    StatusLevel wantLevel;
    bool wantRemembered;
    // nullopt means that the store holds nothing, which is the wanted outcome when remember is
    // off.
    std::optional<std::string> wantSaved;  // the stored token afterwards
    int64_t wantFlights;                   // dashboard stats kept
  };
  const Case cases[] = {
      {"dashboard and remember", dashboardOf(pilot("Dash Ada")), true, false, "Dash Ada", "", StatusLevel::kSuccess,
       true, "fresh-token", 42},
      {"dashboard failed", base::Fail(HTTPStatusError(503)), true, false, "Login Ada", dashboardNote,
       StatusLevel::kWarning, true, "fresh-token", 0},
      {"dashboard pilot blank", dashboardOf(pilot("  ", " ")), false, false, "Login Ada", "", StatusLevel::kSuccess,
       false, std::nullopt, 42},
      {"remember off forgets the saved token", dashboardOf(pilot("", "MVA777")), false, false, "MVA777", "",
       StatusLevel::kSuccess, false, std::nullopt, 42},
      {"store fails", dashboardOf(pilot("Dash Ada")), true, true, "Dash Ada", rememberNote, StatusLevel::kWarning,
       false, "old-token", 42},
      {"both notes, in order", base::Fail(base::Error::New("timeout")), true, true, "Login Ada",
       dashboardNote + rememberNote, StatusLevel::kWarning, false, "old-token", 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    // An earlier token makes the outcomes distinguishable: "fresh-token" was saved over it,
    // nullopt was forgotten, and "old-token" is left after a failed save.
    ASSERT_TRUE(f.world.token->Save("old-token"));
    if (c.storeFails) f.world.token->FailSaves(base::Error::New("no keyring"));
    // The sign-in answer has a pilot name of its own, so the welcome reveals whether the name came
    // from here or from the dashboard.
    f.api->login_ = api::LoginResponse{.Token = "fresh-token", .Pilot = pilot("Login Ada")};
    f.api->dashboard_ = c.dashboard;
    // Leftovers of an earlier pilot. A successful sign-in has to clear them whether or not the
    // dashboard answered.
    f.app->WithStateForTesting([&](ViewState& s) {
      s.Flights = {api::FlightOption{.ID = "stale"}};
      s.FlightListMode = "search";
      s.FlightSearchPage = 3;
      s.FlightSearchHasMore = true;
      s.SimBriefPilotID = "from another pilot";
    });

    StateResult r = f.app->Login("pilot", "pw", c.remember);
    ASSERT_FALSE(r.error.has_value()) << c.name;
    const ViewState& s = r.state;
    EXPECT_TRUE(s.Authenticated) << c.name;
    EXPECT_FALSE(s.Busy) << c.name;
    // fmt::runtime is needed because the pattern is a variable and cannot be checked at compile
    // time. With "MVA777" it also shows that the callsign stands in for an empty name.
    EXPECT_EQ(s.Status, fmt::format(fmt::runtime(welcome), c.wantName) + c.wantNotes) << c.name;
    EXPECT_EQ(s.StatusLevel, c.wantLevel) << c.name;
    EXPECT_EQ(s.Remembered, c.wantRemembered) << c.name;
    // Reads the store itself, not the state: after a failed save Remembered is false although the
    // old token is still there.
    EXPECT_EQ(f.world.token->Secret(), c.wantSaved) << c.name;
    // The row with a blank dashboard pilot expects 42: the pilot falls back to the sign-in answer,
    // the stats do not.
    EXPECT_EQ(s.Stats.ActiveSessions, c.wantFlights) << c.name;
    EXPECT_TRUE(s.Flights.empty()) << c.name;
    EXPECT_EQ(s.FlightListMode, "") << c.name;
    EXPECT_EQ(s.FlightSearchPage, 0) << c.name;
    EXPECT_EQ(s.FlightSearchPerPage, 50) << c.name;
    EXPECT_FALSE(s.FlightSearchHasMore) << c.name;
    EXPECT_EQ(s.SimBriefPilotID, "") << c.name;
    // The dashboard's outcome counts for the connection health.
    EXPECT_EQ(s.Diagnostics.APIStatus, c.dashboard ? "Online" : "Degraded / retrying") << c.name;
    expectDeadline(f.api->Find("Login"), 20s);
    expectDeadline(f.api->Find("GetDashboard"), 20s);
    // What was returned to the caller must also be what the App now holds.
    EXPECT_EQ(f.app->GetState().Status, s.Status) << c.name;
  }
}

TEST(LoginTest, ThenReadsTheSavedSimBriefIDAndTheHomeWeather) {
  Fixture<ProfileAPI> f;
  api::Pilot p = pilot("Ada");
  // Blanks and lower case on purpose: the request below carries "eddf", so the code is trimmed,
  // its letters are left alone, and it goes before the hub.
  p.CurrentAirport = " eddf ";
  p.Hub = "KJFK";
  f.api->dashboard_ = dashboardOf(p);
  f.api->preferences_ = api::PilotPreferences{.SimBriefPilotID = "778899"};
  f.api->weather_ = api::WeatherResponse{.Source = "home weather"};

  ASSERT_FALSE(f.app->Login("pilot", "pw", false).error.has_value());
  // The two requests come from separate tasks in no fixed order, so each is waited for by name.
  ASSERT_TRUE(f.api->WaitFor("GetPilotPreferences"));
  ASSERT_TRUE(f.api->WaitFor("GetWeather"));
  f.app->Shutdown();  // ends the bid auto-start loop
  // Joined before GetState, because a logged request does not mean that its answer is already in
  // the state.
  f.app->TasksForTesting().StopAndJoin();

  const ViewState s = f.app->GetState();
  EXPECT_EQ(s.SimBriefPilotID, "778899");
  EXPECT_EQ(s.Weather.Source, "home weather");
  EXPECT_EQ(f.api->Find("GetWeather")->args, (std::vector<std::string>{"eddf", "", ""}));
  expectDeadline(f.api->Find("GetWeather"), 8s);
  expectDeadline(f.api->Find("GetPilotPreferences"), 12s);
}

// Each row prepares the token store and the dashboard answer and then checks the state, the
// requests in order, the client's token and the store.
TEST(RestoreSessionTest, OutcomesOfTheSavedTokenAndTheDashboard) {
  struct Case {
    const char* name;
    std::function<void(World&)> store;  // prepares the token store
    base::Result<api::DashboardResponse> dashboard;
    // Compared in full and in order, so an empty list means that the service was not contacted at
    // all.
    std::vector<std::string> wantOps;
    bool wantAuthenticated;
    bool wantRemembered;
    std::string wantStatus;
    StatusLevel wantLevel;
    std::string wantClientToken;
    std::optional<std::string> wantSaved;
    std::string wantAPIStatus;
  };
  // The inner lambda takes the token by value, because it runs long after the outer call and its
  // parameter are gone.
  const auto saved = [](std::string token) {
    return [token](World& w) { ASSERT_TRUE(w.token->Save(token)); };
  };
  const std::string ready(kReadySentence);
  const Case cases[] = {
      {"nothing saved", [](World&) {}, dashboardOf(pilot("Ada")), {}, false, false, ready, StatusLevel::kInfo, "",
       std::nullopt, "Unknown"},
      {"no secure storage", [](World& w) { w.token->FailLoads(credentials::kUnsupported); },
       dashboardOf(pilot("Ada")), {}, false, false, ready, StatusLevel::kInfo, "", std::nullopt, "Unknown"},
      {"store unreadable", [](World& w) { w.token->FailLoads(base::Error::New("locked")); },
       dashboardOf(pilot("Ada")), {}, false, false,
       "Saved sign-in could not be read. Sign in normally to continue.", StatusLevel::kWarning, "", std::nullopt,
       "Unknown"},
      {"blank token", saved("  \t"), dashboardOf(pilot("Ada")), {}, false, false, ready, StatusLevel::kInfo, "",
       "  \t", "Unknown"},
      {"expired", saved("old-token"), base::Fail(HTTPStatusError(401)),
       {"SetToken", "GetDashboard", "ClearToken"}, false, false,
       "Your saved TAVIKTracker sign-in expired. Sign in again to continue.", StatusLevel::kInfo, "", std::nullopt,
       "Unknown"},
      {"unreachable", saved("old-token"), base::Fail(HTTPStatusError(503)), {"SetToken", "GetDashboard"}, false,
       true, "Marvessa VA is temporarily unreachable. Your saved sign-in was kept and will be retried.",
       StatusLevel::kWarning, "old-token", "old-token", "Degraded / retrying"},
      {"restored", saved("old-token"), dashboardOf(pilot("Ada")), {"SetToken", "GetDashboard"}, true, true,
       "Welcome back, Ada. Saved sign-in restored securely.", StatusLevel::kSuccess, "old-token", "old-token",
       "Online"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.store(f.world);
    f.api->dashboard_ = c.dashboard;
    // Sets the busy flag, which RestoreSession has to leave alone. The next lines put back the
    // ready text, so that an unchanged status can be recognised.
    ShowStatus(*f.app, true, "Checking…");
    f.app->WithStateForTesting([&](ViewState& s) {
      s.StatusLevel = StatusLevel::kInfo;
      s.Status = ready;
      // Page 4 marks an untouched flight list; only a completed restore takes it back to 0.
      s.FlightSearchPage = 4;
    });

    const ViewState s = f.app->RestoreSession();
    // The pilot has no airport, so the home weather task that follows a restore asks for nothing
    // and cannot add to this list.
    EXPECT_EQ(f.api->Ops(), c.wantOps) << c.name;
    EXPECT_EQ(s.Authenticated, c.wantAuthenticated) << c.name;
    EXPECT_EQ(s.Remembered, c.wantRemembered) << c.name;
    EXPECT_EQ(s.Status, c.wantStatus) << c.name;
    EXPECT_EQ(s.StatusLevel, c.wantLevel) << c.name;
    EXPECT_TRUE(s.Busy) << c.name << ": the busy flag is left as it was";
    // Tells the two failures apart: after a 401 the client has no token, after a 503 it still
    // holds "old-token" for another attempt.
    EXPECT_EQ(f.api->Token(), c.wantClientToken) << c.name;
    EXPECT_EQ(f.world.token->Secret(), c.wantSaved) << c.name;
    // The expired row expects "Unknown": a 401 is counted neither as a success nor as a failure of
    // the connection.
    EXPECT_EQ(s.Diagnostics.APIStatus, c.wantAPIStatus) << c.name;
    EXPECT_EQ(s.FlightSearchPage, c.wantAuthenticated ? 0 : 4) << c.name;
    if (c.wantAuthenticated) {
      EXPECT_EQ(s.Pilot, pilot("Ada")) << c.name;
      EXPECT_EQ(s.FlightSearchPerPage, 50) << c.name;
      expectDeadline(f.api->Find("GetDashboard"), 20s);
    }
  }
}

TEST(RestoreSessionTest, WhileSignedInNothingIsAskedOrChanged) {
  Fixture f;
  // With a token in the store, only the check for a signed-in pilot can be what stops the restore.
  ASSERT_TRUE(f.world.token->Save("old-token"));
  f.signedIn();
  ShowStatus(*f.app, false, "Flying.");
  // Taken before the call, so that the pilot can be compared with what the App held at that
  // moment.
  const ViewState before = f.app->GetState();
  EXPECT_EQ(f.app->RestoreSession().Status, "Flying.");
  EXPECT_TRUE(f.api->Calls().empty());
  EXPECT_EQ(f.app->GetState().Pilot, before.Pilot);
}

// A sign-in that finishes while a restore waits for its dashboard wins,
// whatever the restore's answer.
TEST(RestoreSessionTest, ASignInThatFinishedMeanwhileIsKept) {
  // Each row is an answer that would do its own damage if it were applied late: signing the pilot
  // out, marking the sign-in as unreachable, or swapping the pilot.
  struct Case {
    const char* name;
    base::Result<api::DashboardResponse> restoreAnswer;
  };
  const Case cases[] = {
      {"expired", base::Fail(HTTPStatusError(401))},
      {"unreachable", base::Fail(HTTPStatusError(503))},
      {"restored as another pilot", dashboardOf(pilot("Old Bob", "MVA002"))},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.world.token->Save("old-token"));
    f.api->login_ = api::LoginResponse{.Token = "fresh-token", .Pilot = pilot("Ada")};

    // Two flags under one mutex order the threads: restoreWaiting tells the test that the restore
    // is inside its request, release lets that request answer.
    std::mutex mu;
    std::condition_variable cv;
    bool restoreWaiting = false;
    bool release = false;
    f.api->onDashboard_ = [&](const std::string& token) -> base::Result<api::DashboardResponse> {
      // The token tells the two requests apart: the restore asks with "old-token" and is held
      // back, the sign-in asks with "fresh-token" and is answered at once.
      if (token != "old-token") return dashboardOf(pilot("Ada"));
      std::unique_lock lock(mu);
      restoreWaiting = true;
      cv.notify_all();
      // The wait gives mu up while it sleeps, so the test can take it to set release.
      cv.wait(lock, [&] { return release; });
      return c.restoreAnswer;
    };

    std::thread restore([&] { (void)f.app->RestoreSession(); });
    {
      std::unique_lock lock(mu);
      // Once the restore is in its request it has already noted its generation and set its token,
      // so the sign-in below certainly comes later.
      cv.wait(lock, [&] { return restoreWaiting; });
    }
    // Runs to its end while the restore is still blocked. If RestoreSession held the App's lock
    // during its request, this call would hang.
    const StateResult login = f.app->Login("pilot", "pw", true);
    ASSERT_FALSE(login.error.has_value()) << c.name;
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    // Joined before the state is read, so the late answer has had its chance to do harm, and
    // before the captured locals go out of scope.
    restore.join();

    const ViewState s = f.app->GetState();
    EXPECT_TRUE(s.Authenticated) << c.name;
    EXPECT_TRUE(s.Remembered) << c.name;
    EXPECT_EQ(s.Pilot, pilot("Ada")) << c.name;
    // The restore must not even leave a message of its own over the welcome.
    EXPECT_EQ(s.Status, login.state.Status) << c.name;
    EXPECT_EQ(f.api->Token(), "fresh-token") << c.name;
    // Matters most in the 401 row, where a restore that was not overtaken would delete the saved
    // token and clear the client's.
    EXPECT_EQ(f.world.token->Secret(), "fresh-token") << c.name;
  }
}

TEST(LogoutTest, RefusedWhileAFlightIsActive) {
  struct Case {
    const char* name;
    std::function<void(App&)> flight;
  };
  // Each row shows a different sign of an active flight: a loop that can be cancelled, an open
  // session, a phase machine left after its loop, and a flight in review. Each has to block the
  // sign-out by itself.
  const Case cases[] = {
      {"armed before its session exists",
       [](App& a) { a.WithFlightRunForTesting([](FlightRun& r) { r.SetLoopCancelForTesting([] {}); }); }},
      {"session open", [](App& a) { a.WithStateForTesting([](ViewState& s) { s.SessionUUID = "session-1"; }); }},
      {"armed, its loop ended",
       [](App& a) {
         // The machine is installed with nullptr as the second argument and no loop is started, so
         // the run is recognised by what it still holds.
         a.WithFlightRunForTesting(
             [](FlightRun& r) { r.InstallLocked(std::make_unique<flight::StateMachine>(), nullptr); });
         a.WithStateForTesting([](ViewState& s) { s.Phase = flight::Phase::kArmed; });
       }},
      {"in review", [](App& a) { a.WithStateForTesting([](ViewState& s) { s.Phase = flight::Phase::kReview; }); }},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.signedIn();
    // A token in the store shows below that the refusal came before anything was forgotten.
    ASSERT_TRUE(f.world.token->Save("token"));
    c.flight(*f.app);
    StateResult r = f.app->Logout();
    ASSERT_TRUE(r.error.has_value()) << c.name;
    EXPECT_EQ(r.error->Text(), "active flight") << c.name;
    EXPECT_EQ(r.state.Status, "Finish or cancel the active flight before signing out.") << c.name;
    EXPECT_TRUE(r.state.Authenticated) << c.name;
    // The service must not hear of a sign-out that was refused.
    EXPECT_TRUE(f.api->Calls().empty()) << c.name;
    EXPECT_EQ(f.world.token->Secret(), "token") << c.name;
  }
}

TEST(LogoutTest, KeepsThePilotsSettingsAndForgetsTheRest) {
  Fixture f;
  ASSERT_TRUE(f.world.token->Save("token"));
  // Goes through the logging service, which is why "SetToken" leads the list of requests at the
  // end.
  f.api->SetToken("token");
  ViewState kept;
  // Fills settings that have to survive next to pilot data that has to go, so that a field on the
  // wrong side of signedOutState shows up.
  f.app->WithStateForTesting([&](ViewState& s) {
    s.Authenticated = true;
    s.Remembered = true;
    s.Pilot = pilot("Ada");
    s.Stats.ActiveSessions = 7;
    s.SimBriefPilotID = "1234";
    s.Simulator = "X-Plane";
    s.FlightSearchPerPage = 50;
    s.Flights = {api::FlightOption{.ID = "1"}};
    s.Weather.Source = "metar";
    s.SimulatorMode = "xplane";
    s.DetectedSimulator = "xplane";
    s.Update.Available = true;
    s.DiscordPresence = {.Enabled = true, .ShowFlightNumber = false, .ShowRoute = true, .ShowAltitude = false,
                         .ShowPhase = true};
    s.AutoStartEnabled = false;
    s.CloseToTrayEnabled = false;
    s.AutoTrackStartEnabled = true;
    s.Notifications.Updates = false;
    s.RemoteSimulator.Address = "192.168.1.20:49777";
    s.Diagnostics.NetworkFailures = 3;
    // Filled in completely, so that the comparison below notices any flight value that slips
    // through with the two settings.
    s.PauseAtTOD = PauseAtTODState{.Enabled = true,
                                   .LeadDistanceNM = 12.5,
                                   .Available = true,
                                   .Armed = true,
                                   .Triggered = true,
                                   .Ident = "TOD",
                                   .Source = "simbrief",
                                   .Latitude = 50,
                                   .Longitude = 8,
                                   .DistanceNM = 3,
                                   .TriggeredAt = f.world.clock.Now(),
                                   .LastError = "x"};
    // The state just before the sign-out, against which the surviving structures are compared as a
    // whole.
    kept = s;
  });

  StateResult r = f.app->Logout();
  ASSERT_FALSE(r.error.has_value());
  const ViewState& s = r.state;
  EXPECT_EQ(s.Status, "Signed out of TAVIKTracker.");
  EXPECT_EQ(s.StatusLevel, StatusLevel::kSuccess);
  EXPECT_FALSE(s.Authenticated);
  EXPECT_FALSE(s.Remembered);
  EXPECT_EQ(s.Pilot, api::Pilot{});
  EXPECT_EQ(s.Stats.ActiveSessions, 0);
  EXPECT_EQ(s.SimBriefPilotID, "");
  EXPECT_EQ(s.Simulator, "");
  // The page size goes back to the default of 0 as well; the next sign-in sets it again.
  EXPECT_EQ(s.FlightSearchPerPage, 0);
  EXPECT_TRUE(s.Flights.empty());
  EXPECT_EQ(s.Weather, api::WeatherResponse{});
  EXPECT_EQ(s.Phase, flight::Phase::kIdle);
  EXPECT_EQ(s.APIURL, kept.APIURL);
  EXPECT_EQ(s.SimulatorMode, "xplane");
  EXPECT_EQ(s.DetectedSimulator, "xplane");
  EXPECT_EQ(s.Update, kept.Update);
  EXPECT_EQ(s.DiscordPresence, kept.DiscordPresence);
  EXPECT_FALSE(s.AutoStartEnabled);
  EXPECT_FALSE(s.CloseToTrayEnabled);
  EXPECT_TRUE(s.AutoTrackStartEnabled);
  EXPECT_EQ(s.Notifications, kept.Notifications);
  EXPECT_EQ(s.RemoteSimulator, kept.RemoteSimulator);
  // The counters describe this computer's connection rather than the pilot, so they stay.
  EXPECT_EQ(s.Diagnostics.NetworkFailures, 3);
  // Every field not named here takes its default, so the comparison also proves that Armed,
  // Triggered, the position and the error are gone.
  EXPECT_EQ(s.PauseAtTOD, (PauseAtTODState{.Enabled = true, .LeadDistanceNM = 12.5}));

  // The service is told (its refusal ignored) and the token is gone from
  // the client and the store.
  EXPECT_EQ(f.api->Ops(), (std::vector<std::string>{"SetToken", "Logout", "ClearToken"}));
  expectDeadline(f.api->Find("Logout"), 5s);
  EXPECT_EQ(f.api->Token(), "");
  EXPECT_EQ(f.world.token->Secret(), std::nullopt);
}

TEST(RefreshDashboardTest, RefusedWhenSignedOut) {
  Fixture f;
  StateResult r = f.app->RefreshDashboard();
  ASSERT_TRUE(r.error.has_value());
  // The text of kNotAuthenticated, which SaveSimBriefPilotID uses too.
  EXPECT_EQ(r.error->Text(), "not authenticated");
  EXPECT_EQ(r.state.Status, "Sign in before refreshing dashboard data.");
  EXPECT_TRUE(f.api->Calls().empty());
}

TEST(RefreshDashboardTest, AFailedReloadKeepsTheDataAndSendsNoReport) {
  Fixture<ProfileAPI> f;
  f.signedIn();
  // Stands for the last synchronized data, which has to be there unchanged after the failed
  // reload.
  f.app->WithStateForTesting([&](ViewState& s) { s.Stats.ActiveSessions = 9; });
  f.api->dashboard_ = base::Fail(base::Error::New("connection refused"));
  StateResult r = f.app->RefreshDashboard();
  // The delay is reported through status and diagnostics, not as an error, because the pilot can
  // go on with the data at hand.
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kWarning);
  EXPECT_EQ(r.state.Status,
            "Dashboard update delayed; using the last synchronized data. Flight tracking and local recording "
            "continue normally.");
  EXPECT_EQ(r.state.Diagnostics.LastAPIError, "Dashboard refresh delayed: connection refused");
  EXPECT_EQ(r.state.Diagnostics.APIStatus, "Online / dashboard delayed");
  EXPECT_EQ(r.state.Stats.ActiveSessions, 9);
  // A delayed refresh goes only into LastAPIError and APIStatus; the list of recent failures stays
  // empty.
  EXPECT_TRUE(r.state.Diagnostics.RecentFailures.empty());
  expectDeadline(f.api->Find("GetDashboard"), 25s);
  f.app.reset();  // joins every task the refresh could have started
  // Read after the App is gone, so a report still on its way would have been caught.
  EXPECT_TRUE(f.api->Reports().empty());
}

// Walks through the choice of airport: a selected route first, then the current airport, then the
// hub, and no request when the code cannot be asked for.
TEST(RefreshDashboardTest, WeatherOfTheRouteOrOfTheHomeAirport) {
  struct Case {
    const char* name;
    api::FlightOption selected;
    std::string current;
    std::string hub;
    bool weatherFails;
    std::optional<std::vector<std::string>> wantAsked;  // nullopt: no weather call
    // Shows which request was made: 10 s for a route, 8 s for the home airport. It is not looked
    // at in the rows without a request.
    std::chrono::seconds wantLimit;
    // "fresh" means stored and "old" means kept after a failure. An empty value means cleared,
    // because there was no airport to ask about.
    std::string wantSource;  // of the weather afterwards
    std::string wantStatus;
  };
  const std::string kept = "Flying along.";
  const std::string unavailable = "Dashboard refreshed; aviation weather is temporarily unavailable.";
  const Case cases[] = {
      {"route", api::FlightOption{.Departure = "EDDF", .Arrival = "EGLL"}, "LOWW", "", false,
       std::vector<std::string>{"EDDF", "EGLL", ""}, 10s, "fresh", kept},
      {"only an alternate", api::FlightOption{.Alternate = " EDDK "}, "LOWW", "", false,
       std::vector<std::string>{"", "", " EDDK "}, 10s, "fresh", kept},
      {"current airport", {}, " loww ", "KJFK", false, std::vector<std::string>{"loww", "", ""}, 8s, "fresh", kept},
      {"hub when no current airport", {}, "  ", "KJFK", false, std::vector<std::string>{"KJFK", "", ""}, 8s,
       "fresh", kept},
      {"hub of nine characters", {}, "", "ABCDEFGHI", false, std::nullopt, 0s, "", kept},
      {"hub of two characters", {}, "", "AB", false, std::nullopt, 0s, "", kept},
      {"weather failed", {}, "LOWW", "", true, std::vector<std::string>{"LOWW", "", ""}, 8s, "old", unavailable},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.signedIn();
    f.app->WithStateForTesting([&](ViewState& s) {
      s.Selected = c.selected;
      s.Weather.Source = "old";
      // A refresh that goes well leaves the status alone, so this sentence must still be there
      // afterwards.
      s.Status = kept;
      s.StatusLevel = StatusLevel::kInfo;
    });
    api::Pilot p = pilot("Ada");
    // For the route rows this is "LOWW", an airport that must not be asked about while a flight is
    // selected.
    p.CurrentAirport = c.current;
    p.Hub = c.hub;
    f.api->dashboard_ = dashboardOf(p, 11);
    // Both arms of the conditional need a common type, and a bare failure does not name one, so
    // the first arm spells out the result type.
    f.api->weather_ = c.weatherFails ? base::Result<api::WeatherResponse>(base::Fail("metar down"))
                                    : api::WeatherResponse{.Source = "fresh"};

    StateResult r = f.app->RefreshDashboard();
    EXPECT_FALSE(r.error.has_value()) << c.name;
    EXPECT_EQ(r.state.Stats.ActiveSessions, 11) << c.name;
    // Compared with the pilot as sent: the trimming of " loww " is for the request and must not
    // change the stored profile.
    EXPECT_EQ(r.state.Pilot, p) << c.name;
    EXPECT_EQ(r.state.Weather.Source, c.wantSource) << c.name;
    EXPECT_EQ(r.state.Status, c.wantStatus) << c.name;
    // The level is derived from the status: only the row with failed weather expects another
    // sentence, and with it a warning.
    EXPECT_EQ(r.state.StatusLevel, c.wantStatus == kept ? StatusLevel::kInfo : StatusLevel::kWarning) << c.name;
    const auto asked = f.api->Find("GetWeather");
    EXPECT_EQ(asked.has_value(), c.wantAsked.has_value()) << c.name;
    // The check above does not stop the test, so a mismatch must not lead to reading an empty
    // optional here.
    if (asked && c.wantAsked) {
      EXPECT_EQ(asked->args, *c.wantAsked) << c.name;
      expectDeadline(asked, c.wantLimit);
    }
  }
}

TEST(RefreshDashboardTest, AnotherSelectedFlightKeepsItsWeather) {
  Fixture f;
  f.signedIn();
  f.app->WithStateForTesting(
      [&](ViewState& s) { s.Selected = api::FlightOption{.ID = "1", .Departure = "EDDF", .Arrival = "EGLL"}; });
  f.api->weather_ = api::WeatherResponse{.Source = "for flight 1"};
  // Selects another flight while the weather of flight 1 is on its way. The hook runs on the App's
  // own calling thread, so it would lock up if the App held its mutex during the request.
  f.api->onCall_ = [&](const std::string& op) {
    if (op != "GetWeather") return;
    f.app->WithStateForTesting([&](ViewState& s) { s.Selected = api::FlightOption{.ID = "2", .Departure = "LOWW"}; });
  };
  StateResult r = f.app->RefreshDashboard();
  EXPECT_FALSE(r.error.has_value());
  // Flight 2 is selected when the answer arrives, and its ID differs from the one noted at the
  // start, so the weather of flight 1 is dropped.
  EXPECT_EQ(r.state.Weather.Source, "");
}

TEST(RefreshDashboardTest, ReportsThePresenceWithTheMeasuredLatency) {
  Fixture<ProfileAPI> f;
  f.signedIn();
  f.app->WithStateForTesting([&](ViewState& s) { s.Simulator = "X-Plane"; });
  f.api->onCall_ = [&](const std::string& op) {
    // Moves the test clock by 1,234,900 microseconds inside the dashboard request, the one that is
    // timed. That is 1234.9 ms, and the report carries 1234.
    if (op == "GetDashboard") f.world.clock.Advance(base::Duration(std::chrono::microseconds(1234900)));
  };
  ASSERT_FALSE(f.app->RefreshDashboard().error.has_value());
  // The report is sent by a task after the refresh has returned, so it may not be there yet.
  ASSERT_TRUE(f.api->WaitFor("ReportPresence"));
  const std::vector<api::PresenceReport> reports = f.api->Reports();
  // Fatal, because the next line reads the first entry; it also rules out a second report from one
  // refresh.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (api::PresenceReport{.ClientVersion = "0.1.0-beta.4.4",
                                             .Simulator = "X-Plane",
                                             .DiscordStatus = "",
                                             .PendingTelemetry = 0,
                                             .PendingEvents = 0,
                                             .APILatencyMS = 1234}));
  expectDeadline(f.api->Find("ReportPresence"), 5s);
}

TEST(SaveSimBriefPilotIDTest, StoresTheIDTheServiceAnswers) {
  Fixture<ProfileAPI> f;
  f.signedIn();
  // Unlike the id that is typed in, so the test can tell which of the two the App keeps.
  f.api->saved_ = api::PilotPreferences{.SimBriefPilotID = "alias-99"};
  StateResult r = f.app->SaveSimBriefPilotID("  123456 ");
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(r.state.SimBriefPilotID, "alias-99");
  EXPECT_EQ(r.state.Status, "SimBrief Pilot ID saved to your Marvessa VA profile.");
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kSuccess);
  // The blanks around the number are removed before it is sent.
  EXPECT_EQ(f.api->Find("SaveSimBriefPilotID")->args, std::vector<std::string>{"123456"});
  expectDeadline(f.api->Find("SaveSimBriefPilotID"), 12s);
}

// One row for each way out of SaveSimBriefPilotID with an error, in the order in which the code
// meets them. In all of them no id may be stored.
TEST(SaveSimBriefPilotIDTest, Failures) {
  struct Case {
    const char* name;
    bool signedIn;
    // Whether the service offers the operation at all; false stands for a server that does not
    // have it yet.
    bool capability;
    base::Result<api::PilotPreferences> answer;
    bool pilotChanges;
    std::string wantStatus;
    std::string wantError;
  };
  const Case cases[] = {
      {"signed out", false, true, api::PilotPreferences{}, false, "Sign in to save SimBrief settings.",
       "not authenticated"},
      {"capability missing", true, false, api::PilotPreferences{}, false,
       "This server does not support saved SimBrief settings yet.", "preferences unavailable"},
      {"call failed", true, true, base::Fail("profile locked"), false,
       "SimBrief Pilot ID could not be saved: profile locked", "profile locked"},
      {"pilot changed meanwhile", true, true, api::PilotPreferences{.SimBriefPilotID = "1"}, true,
       "Pilot account changed while saving SimBrief settings. Sign in and retry.", "pilot session changed"},
  };
  for (const Case& c : cases) {
    // Set up by hand instead of with a Fixture, because the kind of service depends on the row and
    // a Fixture settles it at compile time.
    World world;
    Dependencies deps = world.Deps();
    auto profile = std::make_shared<ProfileAPI>();
    profile->saved_ = c.answer;
    if (c.capability) {
      deps.api = profile;
    } else {
      // The plain service has no interface for saving the id, so the App has to refuse without a
      // request.
      deps.api = std::make_shared<SessionAPI>();
    }
    auto app = NewApp(std::move(deps));
    if (c.signedIn) {
      app->WithStateForTesting([&](ViewState& s) {
        s.Authenticated = true;
        s.Pilot = pilot("Ada", "MVA001");
      });
    }
    if (c.pilotChanges) {
      // Set once the App exists, since it changes the App's state. It acts during the save
      // request, after the callsign was noted and before it is compared.
      profile->onCall_ = [&](const std::string&) {
        app->WithStateForTesting([&](ViewState& s) { s.Pilot = pilot("Bob", "MVA002"); });
      };
    }
    StateResult r = app->SaveSimBriefPilotID("1");
    ASSERT_TRUE(r.error.has_value()) << c.name;
    EXPECT_EQ(r.error->Text(), c.wantError) << c.name;
    EXPECT_EQ(r.state.Status, c.wantStatus) << c.name;
    EXPECT_EQ(r.state.StatusLevel, StatusLevel::kError) << c.name;
    // In the last row the service did answer with "1", but for a pilot who is no longer the one
    // signed in.
    EXPECT_EQ(r.state.SimBriefPilotID, "") << c.name;
  }
}

TEST(RefreshSimBriefPilotIDTest, AnIDStoredMeanwhileOrAnotherPilotWins) {
  // meanwhile changes the state during the preferences request; want is the id that must be left
  // at the end.
  struct Case {
    const char* name;
    std::function<void(ViewState&)> meanwhile;
    std::string want;
  };
  // The task notes callsign "MVA001" and an empty id before it asks. "typed" differs from that
  // empty id, "MVA002" from the callsign, and a sign-out fails the first check, so in those rows
  // the answer is dropped.
  const Case cases[] = {
      {"nothing changed", [](ViewState&) {}, "from profile"},
      {"pilot saved an id", [](ViewState& s) { s.SimBriefPilotID = "typed"; }, "typed"},
      {"another pilot", [](ViewState& s) { s.Pilot = pilot("Bob", "MVA002"); }, ""},
      {"signed out", [](ViewState& s) { s.Authenticated = false; }, ""},
  };
  for (const Case& c : cases) {
    Fixture<ProfileAPI> f;
    f.api->dashboard_ = dashboardOf(pilot("Ada"));
    f.api->preferences_ = api::PilotPreferences{.SimBriefPilotID = "from profile"};
    // Set before the sign-in, because the task can make its request as soon as Login has started
    // it.
    f.api->onCall_ = [&](const std::string& op) {
      if (op == "GetPilotPreferences") f.app->WithStateForTesting([&](ViewState& s) { c.meanwhile(s); });
    };
    ASSERT_TRUE(f.signInAndEndTasks("GetPilotPreferences")) << c.name;
    // When the answer is dropped, the state keeps what the change left there: the typed id, or
    // nothing.
    EXPECT_EQ(f.app->GetState().SimBriefPilotID, c.want) << c.name;
  }
}

// Changes the state while the weather for "eddf" is being fetched. The answer may be stored only
// if the pilot is still signed in, has no route selected and has the same home.
TEST(RefreshHomeWeatherTest, StoresOnlyWhileTheSameHomeIsAskedFor) {
  struct Case {
    const char* name;
    std::function<void(ViewState&)> meanwhile;
    bool wantStored;
  };
  // The second row replaces "eddf" with "EDDF", which still counts as the same home; "LOWW" in the
  // fourth does not.
  const Case cases[] = {
      {"nothing changed", [](ViewState&) {}, true},
      {"the same airport in other letters", [](ViewState& s) { s.Pilot.CurrentAirport = "EDDF"; }, true},
      {"a route was selected", [](ViewState& s) { s.Selected.Departure = "LOWW"; }, false},
      {"the pilot moved", [](ViewState& s) { s.Pilot.CurrentAirport = "LOWW"; }, false},
      {"signed out", [](ViewState& s) { s.Authenticated = false; }, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    api::Pilot p = pilot("Ada");
    p.CurrentAirport = "eddf";
    f.api->dashboard_ = dashboardOf(p);
    f.api->weather_ = api::WeatherResponse{.Source = "home"};
    f.api->onCall_ = [&](const std::string& op) {
      // Limited to the weather request, so that the sign-in and its dashboard go through with the
      // state unchanged.
      if (op == "GetWeather") f.app->WithStateForTesting([&](ViewState& s) { c.meanwhile(s); });
    };
    ASSERT_TRUE(f.signInAndEndTasks("GetWeather")) << c.name;
    // The request is the same in each row, since the change comes after it was sent; only the
    // storing differs.
    EXPECT_EQ(f.api->Find("GetWeather")->args, (std::vector<std::string>{"eddf", "", ""})) << c.name;
    // No weather was set before, so an empty source means that the answer was dropped.
    EXPECT_EQ(f.app->GetState().Weather.Source, c.wantStored ? "home" : "") << c.name;
  }
}

}  // namespace
}  // namespace desktop
