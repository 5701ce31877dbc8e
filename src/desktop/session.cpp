// Sign-in, the remembered session and the dashboard: Login, RestoreSession,
// Logout, RefreshDashboard and the SimBrief pilot id, plus the three small
// tasks that follow a sign-in or a dashboard refresh. Each call to the web
// service gets a deadline of its own and runs without mu_; what it stores is
// checked again under the write lock.

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "api/client.h"
#include "base/text.h"
#include "brand/brand.h"
#include "desktop/app.h"

namespace desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A deadline starts when its call is made, so they add up: Login may wait 20 s for the sign-in and
// then another 20 s for the dashboard.
constexpr seconds kLoginTimeout{20};
constexpr seconds kSignInDashboardTimeout{20};
// RefreshDashboard adds the route weather (10 s) or the home weather (8 s) to this, so it can keep
// its caller waiting for up to 35 s.
constexpr seconds kRefreshDashboardTimeout{25};
constexpr seconds kRouteWeatherTimeout{10};
constexpr seconds kHomeWeatherTimeout{8};
constexpr seconds kLogoutTimeout{5};
constexpr seconds kPresenceTimeout{5};
constexpr seconds kPilotPreferencesTimeout{12};

// A fresh sign-in shows an empty flight list on its first page.
void resetFlightListLocked(ViewState& s) {
  s.Flights.clear();
  s.FlightListMode.clear();
  s.FlightSearchLoaded = false;
  s.FlightSearchTotal = 0;
  s.FlightSearchPage = 0;
  // A default ViewState has a page size of 0, and that is what Logout leaves behind, so the size
  // has to be set here along with the rest.
  s.FlightSearchPerPage = kFlightListPageSize;
  s.FlightSearchHasMore = false;
}

// The caller holds mu_ for writing. The parts are replaced whole, without merging: a blank pilot
// in the answer wipes the one in the state, which is why Login checks for that afterwards.
void storeDashboardLocked(ViewState& s, const api::DashboardResponse& dashboard) {
  s.Pilot = dashboard.Pilot;
  s.Stats = dashboard.Stats;
  s.NextFlight = dashboard.NextFlight;
  s.MonthlyStats = dashboard.MonthlyStats;
  s.RankProgress = dashboard.RankProgress;
}

// The pilot's home for the weather: the current airport, else the hub.
std::string homeAirport(const api::Pilot& pilot) {
  // The view points into the pilot's own strings, hence the copy on return. A current airport of "
  // loww " gives "loww"; one of spaces with the hub "KJFK" gives "KJFK".
  std::string_view home = base::TrimSpace(pilot.CurrentAirport);
  if (home.empty()) home = base::TrimSpace(pilot.Hub);
  return std::string(home);
}

// Looks at the length alone: "AB" and a code of nine characters are refused. The empty string
// fails too, so callers need no separate test for a pilot without a home.
bool askableAirport(std::string_view code) { return code.size() >= 3 && code.size() <= 8; }

// What stays after sign-out: the settings the page pushes at start, the
// close-to-tray choice, the network bridge block, the update offer, the
// diagnostics, the base address and the simulator choice and detection.
ViewState signedOutState(const ViewState& s) {
  // Built from a default state, so a field added to ViewState is lost at sign-out unless it is
  // copied here.
  ViewState out;
  out.Status = "Signed out of Norvane ACARS.";
  out.StatusLevel = StatusLevel::kSuccess;
  out.Phase = flight::Phase::kIdle;
  out.APIURL = s.APIURL;
  out.SimulatorMode = s.SimulatorMode;
  out.DetectedSimulator = s.DetectedSimulator;
  out.Update = s.Update;
  out.DiscordPresence = s.DiscordPresence;
  out.AutoStartEnabled = s.AutoStartEnabled;
  out.CloseToTrayEnabled = s.CloseToTrayEnabled;
  out.AutoTrackStartEnabled = s.AutoTrackStartEnabled;
  out.Notifications = s.Notifications;
  out.RemoteSimulator = s.RemoteSimulator;
  out.Diagnostics = s.Diagnostics;
  // Just the two settings are taken over. The rest of PauseAtTOD, such as Armed, Triggered and the
  // position, describes a flight and goes back to its defaults.
  out.PauseAtTOD.Enabled = s.PauseAtTOD.Enabled;
  out.PauseAtTOD.LeadDistanceNM = s.PauseAtTOD.LeadDistanceNM;
  return out;
}

}  // namespace

// Called after mu_ is released, because the tasks lock it themselves. They capture this and ignore
// the stop token, so the App has to join them before it goes away, and the join lasts until each
// has returned.
void App::startSignInTasks() {
  ensureBackgroundLoops();
  tasks_.Start([this](std::stop_token) { refreshSimBriefPilotID(); });
  tasks_.Start([this](std::stop_token) { refreshHomeWeather(); });
  tasks_.Start([this](std::stop_token) { sendOwedCancellations(); });
  tasks_.Start([this](std::stop_token) { deliverUnresumableFlights(); });
}

// An empty field or a refused Login call ends in an error. A failed dashboard or a failed save of
// the token does not: the pilot is signed in and the welcome becomes a warning.
StateResult App::Login(std::string_view login, std::string_view password, bool remember) {
  // The password is left untrimmed, since spaces may belong to it; one made of spaces alone passes
  // the check below.
  const std::string trimmed(base::TrimSpace(login));
  if (trimmed.empty() || password.empty()) {
    return fail("Enter your Norvane Virtual email / pilot ID and password.",
                base::Error::New("login and password are required"));
  }
  {
    // A remembered sign-in still being restored must not undo this one.
    base::UniqueLock lock(mu_);
    // Done before the request and not after it, so a restore whose answer arrives while Login is
    // still waiting already counts as overtaken.
    session_.BeginChangeLocked();
  }
  setBusy("Signing into Norvane Virtual…");

  auto answer = api_->Login(callDeadline(kLoginTimeout), trimmed, password, remember);
  if (!answer) return fail("Login failed: " + answer.error().Text(), answer.error());

  // A failure here costs only the fresh figures: the pilot from the sign-in answer is shown and
  // Stats and the other dashboard parts stay untouched.
  auto dashboard = api_->GetDashboard(callDeadline(kSignInDashboardTimeout));
  if (dashboard) {
    recordAPISuccess();
  } else {
    recordAPIFailure(dashboard.error());
  }

  // Taken before mu_, in the same order as in RestoreSession; the reverse order in one place could
  // deadlock. It is held until the state is published, so that the stored token and Remembered
  // change as a pair with respect to other sign-ins and sign-outs.
  std::unique_lock credentialsLock(credentialsWriteMu_);
  bool remembered = false;
  bool saveFailed = false;
  if (remember) {
    remembered = tokenStore().SaveToken(answer->Token);
    saveFailed = !remembered;
  } else {
    // Without this, a token remembered by an earlier sign-in would be restored at the next start
    // although the pilot has just declined it.
    tokenStore().ForgetToken();
  }

  ViewState copy;
  {
    base::UniqueLock lock(mu_);
    state_.Authenticated = true;
    // The id belongs to whoever was signed in before. refreshSimBriefPilotID, started below, notes
    // this empty value and fills in the new one.
    state_.SimBriefPilotID.clear();
    state_.Remembered = remembered;
    state_.Pilot = answer->Pilot;
    if (dashboard) {
      const api::Pilot& pilot = dashboard->Pilot;
      // A copy, not a reference, because storeDashboardLocked overwrites state_.Pilot on the next
      // line.
      const api::Pilot kept = state_.Pilot;
      storeDashboardLocked(state_, *dashboard);
      // One of the two names is enough to accept the dashboard's pilot: a blank name with callsign
      // "MVA777" is taken, two blank ones bring back the pilot of the sign-in. The dashboard's
      // stats are kept either way.
      if (base::TrimSpace(pilot.Callsign).empty() && base::TrimSpace(pilot.DisplayName).empty()) {
        state_.Pilot = kept;
      }
    }
    resetFlightListLocked(state_);
    state_.Busy = false;
    state_.StatusLevel = StatusLevel::kSuccess;
    state_.Status = fmt::format("Welcome back, {}. Search the full Norvane schedule when you're ready to fly.",
                                DisplayName(state_.Pilot));
    if (!dashboard) {
      // The notes are appended, so when the dashboard and the save both fail the pilot reads both,
      // this one first.
      state_.Status += " Dashboard profile/stats will retry automatically.";
      state_.StatusLevel = StatusLevel::kWarning;
    }
    if (saveFailed) {
      state_.Status += " Remember Me could not be saved securely on this computer.";
      state_.StatusLevel = StatusLevel::kWarning;
    }
    // Comes before the publishing and the copy, so that whatever it changes in state_ reaches the
    // page and the caller alike.
    session_.TellStartNoticesLocked(state_);
    publishLocked();
    copy = copyStateLocked();
  }
  // Released before the tasks start, so that their start does not hold up another change of the
  // stored token.
  credentialsLock.unlock();

  startSignInTasks();
  return {std::move(copy), std::nullopt};
}

// Notes the generation first and compares it again after each wait, under the same lock as the
// change it guards. When overtaken, it returns the current state and changes nothing.
ViewState App::RestoreSession() {
  uint64_t generation = 0;
  {
    base::SharedLock lock(mu_);
    if (state_.Authenticated) return copyStateLocked();
    generation = session_.GenerationLocked();
  }
  auto saved = tokenStore().LoadToken();
  if (!saved) {
    // Nothing saved and no secure storage are ordinary at a start, so the status is left alone;
    // another read error is worth a warning.
    if (base::Is(saved.error(), credentials::kNotFound) || base::Is(saved.error(), credentials::kUnsupported)) {
      return GetState();
    }
    base::UniqueLock lock(mu_);
    state_.Status = "Saved sign-in could not be read. Sign in normally to continue.";
    state_.StatusLevel = StatusLevel::kWarning;
    publishLocked();
    return copyStateLocked();
  }
  const std::string token(base::TrimSpace(*saved));
  // A token of blanks counts as nothing saved: no request is made and the store is not touched.
  if (token.empty()) return GetState();

  // Whether a sign-in or sign-out happened since this restore began; then
  // its result is dropped and the token and the store stay as they are.
  const auto overtakenLocked = [&]() TAVIK_REQUIRES_SHARED(mu_) {
    return session_.OvertakenLocked(generation, state_);
  };
  {
    base::UniqueLock lock(mu_);
    // Check and SetToken share one lock. A sign-in has to take mu_ before its request, so it is
    // either seen here or sets its own token after this one.
    if (overtakenLocked()) return copyStateLocked();
    api_->SetToken(*saved);
  }
  auto dashboard = api_->GetDashboard(callDeadline(kSignInDashboardTimeout));

  // Only a 401 means that the token itself was refused. After a timeout or a 503 it may still be
  // valid, so those go to the branch below, which keeps it.
  if (!dashboard && api::HTTPStatusCode(dashboard.error()) == 401) {
    // Held until the saved token is gone, so a sign-in that starts meanwhile
    // saves its own token after this deletion.
    std::unique_lock credentialsLock(credentialsWriteMu_);
    ViewState copy;
    {
      base::UniqueLock lock(mu_);
      if (overtakenLocked()) return copyStateLocked();
      // Reached only when no newer sign-in has begun, whose token would otherwise be cleared from
      // the client here.
      api_->ClearToken();
      state_.Authenticated = false;
      state_.Remembered = false;
      state_.Status = "Your saved Norvane ACARS sign-in expired. Sign in again to continue.";
      state_.StatusLevel = StatusLevel::kInfo;
      publishLocked();
      copy = copyStateLocked();
    }
    // mu_ is already free here, so readers of the state do not wait for the token store;
    // credentialsWriteMu_ is still held.
    tokenStore().ForgetToken();
    return copy;
  }

  if (!dashboard) {
    recordAPIFailure(dashboard.error());
    base::UniqueLock lock(mu_);
    if (overtakenLocked()) return copyStateLocked();
    state_.Authenticated = false;
    // Signed out but remembered: the token stays in the store and in the client, so a later
    // attempt needs nothing from the pilot.
    state_.Remembered = true;
    state_.Status = "Norvane Virtual is temporarily unreachable. Your saved sign-in was kept and will be retried.";
    state_.StatusLevel = StatusLevel::kWarning;
    publishLocked();
    return copyStateLocked();
  }

  recordAPISuccess();
  ViewState copy;
  {
    base::UniqueLock lock(mu_);
    if (overtakenLocked()) return copyStateLocked();
    state_.Authenticated = true;
    state_.SimBriefPilotID.clear();
    state_.Remembered = true;
    storeDashboardLocked(state_, *dashboard);
    resetFlightListLocked(state_);
    state_.Status = fmt::format("Welcome back, {}. Saved sign-in restored securely.", DisplayName(state_.Pilot));
    state_.StatusLevel = StatusLevel::kSuccess;
    session_.TellStartNoticesLocked(state_);
    publishLocked();
    copy = copyStateLocked();
  }
  startSignInTasks();
  return copy;
}

// Refuses while a flight is active; otherwise the local sign-out goes through whatever the service
// answers, so it also works offline.
StateResult App::Logout() {
  bool active = false;
  {
    base::SharedLock lock(mu_);
    // An armed flight whose loop has ended still holds its phase machine.
    active = flightRun_.ActiveLocked(state_);
  }
  if (active) {
    return fail("Finish or cancel the active flight before signing out.", base::Error::New("active flight"));
  }

  (void)api_->Logout(callDeadline(kLogoutTimeout));
  // Cleared after the Logout call, so that the request can still go out under the token it is
  // meant to end.
  api_->ClearToken();
  {
    std::unique_lock credentialsLock(credentialsWriteMu_);
    tokenStore().ForgetToken();
  }

  base::UniqueLock lock(mu_);
  // A restore that is still waiting for its dashboard notices this through overtakenLocked and
  // drops its answer.
  session_.SignedOutLocked();
  // The new state is complete before the assignment, so reading from state_ while replacing it is
  // no problem.
  state_ = signedOutState(state_);
  publishLocked();
  return {copyStateLocked(), std::nullopt};
}

// Gives an error only when signed out. A failed dashboard or weather call is told through the
// status, with the earlier data still in place.
StateResult App::RefreshDashboard() {
  api::FlightOption selected;
  {
    base::SharedLock lock(mu_);
    if (!state_.Authenticated) {
      // fail is called without mu_ here, as it is everywhere else in this file.
      lock.unlock();
      return fail("Sign in before refreshing dashboard data.", kNotAuthenticated);
    }
    selected = state_.Selected;
  }

  // Measures the dashboard call alone, before any weather is asked for. The cast drops the
  // fraction: 1234.9 ms is reported as 1234.
  const auto started = clock_.SteadyNow();
  auto dashboard = api_->GetDashboard(callDeadline(kRefreshDashboardTimeout));
  const int64_t latencyMS = std::chrono::duration_cast<milliseconds>(clock_.SteadyNow() - started).count();

  if (!dashboard) {
    base::UniqueLock lock(mu_);
    state_.Diagnostics.LastAPIError = "Dashboard refresh delayed: " + dashboard.error().Text();
    // While Offline is set, its own status text stays; "Online / dashboard delayed" would
    // contradict it.
    if (!state_.Diagnostics.Offline) state_.Diagnostics.APIStatus = "Online / dashboard delayed";
    state_.StatusLevel = StatusLevel::kWarning;
    state_.Status =
        "Dashboard update delayed; using the last synchronized data. Flight tracking and local recording continue "
        "normally.";
    publishLocked();
    return {copyStateLocked(), std::nullopt};
  }
  recordAPISuccess();

  api::WeatherResponse weather;
  bool weatherFailed = false;
  // One airport is enough, even just the alternate. Trimming serves this test only; the codes are
  // sent as they stand in the selection.
  const bool routeSelected = !base::TrimSpace(selected.Departure).empty() ||
                             !base::TrimSpace(selected.Arrival).empty() ||
                             !base::TrimSpace(selected.Alternate).empty();
  if (routeSelected) {
    auto answer =
        api_->GetWeather(callDeadline(kRouteWeatherTimeout), selected.Departure, selected.Arrival, selected.Alternate);
    if (answer) {
      weather = std::move(*answer);
    } else {
      weatherFailed = true;
    }
  } else if (const std::string home = homeAirport(dashboard->Pilot); askableAirport(home)) {
    auto answer = api_->GetWeather(callDeadline(kHomeWeatherTimeout), home, "", "");
    if (answer) {
      weather = std::move(*answer);
    } else {
      weatherFailed = true;
    }
  }

  ViewState copy;
  {
    base::UniqueLock lock(mu_);
    storeDashboardLocked(state_, *dashboard);
    if (weatherFailed) {
      state_.Status = "Dashboard refreshed; aviation weather is temporarily unavailable.";
      state_.StatusLevel = StatusLevel::kWarning;
    } else if (state_.Selected.ID == selected.ID) {
      // Stored only if the flight asked about is still selected. When no airport could be asked
      // for, weather is still empty and clears the old one; after a failed call the branch above
      // keeps the old one.
      state_.Weather = std::move(weather);
    }
    publishLocked();
    copy = copyStateLocked();
  }
  // Outside the block, because reportClientPresence locks mu_ itself.
  reportClientPresence(latencyMS);
  return {std::move(copy), std::nullopt};
}

void App::refreshHomeWeather() {
  std::string home;
  {
    base::SharedLock lock(mu_);
    // A selected departure means the weather shown belongs to a route, so the home weather must
    // not replace it.
    if (!state_.Authenticated || !base::TrimSpace(state_.Selected.Departure).empty()) return;
    home = homeAirport(state_.Pilot);
  }
  if (!askableAirport(home)) return;
  auto weather = api_->GetWeather(callDeadline(kHomeWeatherTimeout), home, "", "");
  // Runs unasked in the background, so a failure leaves status and weather as they are.
  if (!weather) return;
  base::UniqueLock lock(mu_);
  // Only while the same home is asked for: a route selected meanwhile, or
  // another pilot, has weather of its own.
  if (!state_.Authenticated || !base::TrimSpace(state_.Selected.Departure).empty()) return;
  // Letter case is ignored: "eddf" asked for and "EDDF" now are the same home, "LOWW" is another.
  if (!base::EqualFoldASCII(homeAirport(state_.Pilot), home)) return;
  state_.Weather = std::move(*weather);
  publishLocked();
}

void App::refreshSimBriefPilotID() {
  auto* loader = Capability<PilotPreferencesLoader>(api_.get());
  if (loader == nullptr) return;
  std::string callsign;
  std::string noted;
  {
    base::SharedLock lock(mu_);
    if (!state_.Authenticated) return;
    callsign = state_.Pilot.Callsign;
    // Noted to recognise a change during the request. If SaveSimBriefPilotID stores an id
    // meanwhile, it differs from this value and the older answer is dropped.
    noted = state_.SimBriefPilotID;
  }
  auto preferences = loader->GetPilotPreferences(callDeadline(kPilotPreferencesTimeout));
  if (!preferences) return;
  base::UniqueLock lock(mu_);
  if (!state_.Authenticated || state_.Pilot.Callsign != callsign || state_.SimBriefPilotID != noted) return;
  state_.SimBriefPilotID = preferences->SimBriefPilotID;
  publishLocked();
}

void App::reportClientPresence(int64_t latencyMS) {
  // Borrowed from api_ and used again later in the task, so api_ must outlive the tasks.
  auto* reporter = Capability<PresenceReporter>(api_.get());
  if (reporter == nullptr) return;
  ViewState copy;
  std::shared_ptr<discordrpc::Service> presence;
  {
    base::SharedLock lock(mu_);
    copy = CloneState(state_);
    // The shared pointer keeps the service alive after the lock is gone, even if discord_ is
    // replaced in the meantime.
    presence = discord_;
  }
  ApplyDiscordDiagnostics(copy, presence.get());
  api::PresenceReport report{
      .ClientVersion = std::string(brand::kBuildVersion),
      .Simulator = copy.Simulator,
      .DiscordStatus = copy.Diagnostics.DiscordClientStatus,
      .PendingTelemetry = copy.Diagnostics.PendingTelemetry,
      .PendingEvents = copy.Diagnostics.PendingEvents,
      .APILatencyMS = latencyMS,
  };
  // The report outlives the refresh that made it.
  tasks_.Start([this, reporter, report = std::move(report)](std::stop_token) {
    (void)reporter->ReportPresence(callDeadline(kPresenceTimeout), report);
  });
}

StateResult App::SaveSimBriefPilotID(std::string_view pilotID) {
  bool signedIn = false;
  std::string callsign;
  {
    base::SharedLock lock(mu_);
    signedIn = state_.Authenticated;
    callsign = state_.Pilot.Callsign;
  }
  if (!signedIn) return fail("Sign in to save SimBrief settings.", kNotAuthenticated);
  auto* saver = Capability<SimBriefPilotIDSaver>(api_.get());
  if (saver == nullptr) {
    return fail("This server does not support saved SimBrief settings yet.",
                base::Error::New("preferences unavailable"));
  }
  auto saved = saver->SaveSimBriefPilotID(callDeadline(kPilotPreferencesTimeout), base::TrimSpace(pilotID));
  if (!saved) return fail("SimBrief Pilot ID could not be saved: " + saved.error().Text(), saved.error());
  {
    base::UniqueLock lock(mu_);
    // The answer belongs to the pilot who asked. If someone else is signed in by now, it is not
    // shown, although the service has accepted it.
    if (state_.Authenticated && state_.Pilot.Callsign == callsign) {
      // Stores what the service answered, not what was typed: "123456" may come back as
      // "alias-99".
      state_.SimBriefPilotID = saved->SimBriefPilotID;
      state_.Status = "SimBrief Pilot ID saved to your Marvessa VA profile.";
      state_.StatusLevel = StatusLevel::kSuccess;
      publishLocked();
      return {copyStateLocked(), std::nullopt};
    }
  }
  return fail("Pilot account changed while saving SimBrief settings. Sign in and retry.",
              base::Error::New("pilot session changed"));
}

}  // namespace desktop
