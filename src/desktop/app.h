// The application core: one App, made once at start-up, owns the view state
// and the areas around it. The local UI bridge calls its operations, the
// window shell asks it through callbacks, and its own background tasks call
// into it.
//
// The App is a thin owner: each area keeps its own state in a small type the
// App holds — the sign-in session (SignInSession), the window and bridge
// settings (Settings), the flight being flown (FlightRun), the pause at top
// of descent (TODPause), the recovery file (RecoveryFile), the offline
// queues (OfflineQueues), the connection health (ConnectionHealth), the
// failure journal (FailureJournal), the map data (MapData) and the
// installation under way (UpdateHandover). The App's operations, spread over one file per area,
// tie them to the view state and publish.
//
// Operation pattern: take the write lock, change the state, run the publish
// step (status sentence rewritten into the build's words, recovery offer
// recomputed, recovery file rewritten when due), take a copy, release the
// lock, return the copy. No network call, simulator call, sleep or wait
// happens while the lock is held: an operation copies what it needs,
// releases the lock, calls with its own deadline and locks again to store
// the result.
//
// Lock order: final sync lock, telemetry flush lock, event flush lock, mu_,
// a queue's own lock. The area types take no lock of their own (the queues
// and the recovery file's writer keep theirs, after mu_).
//
// Thread safety: every public operation may be called from any thread at
// once. Members whose names end in Locked, the App's and its areas', need
// mu_ held (for writing when they change something).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/threads.h"
#include "base/time.h"
#include "brand/user_folder.h"
#include "desktop/auto_start.h"
#include "desktop/dependencies.h"
#include "desktop/error_journal.h"
#include "desktop/event_outbox.h"
#include "desktop/final_sync_gate.h"
#include "desktop/flight_run.h"
#include "desktop/health.h"
#include "desktop/live_map.h"
#include "desktop/map_data.h"
#include "desktop/offline_queues.h"
#include "desktop/queue_flush.h"
#include "desktop/recovery.h"
#include "desktop/recovery_file.h"
#include "desktop/services.h"
#include "desktop/settings.h"
#include "desktop/sign_in_session.h"
#include "desktop/state.h"
#include "desktop/telemetry_outbox.h"
#include "desktop/tod_pause.h"
#include "desktop/unresumable_flights.h"
#include "desktop/update_handover.h"
#include "discordrpc/client.h"
#include "flight/event_builder.h"
#include "flight/events.h"
#include "flight/state_machine.h"
#include "installhealth/check.h"
#include "remotesim/client.h"
#include "remotesim/protocol.h"
#include "sim/sim.h"

namespace desktop {

// The build's own version.
inline constexpr std::string_view kBuildVersion = "0.1.0-beta.4.4";

// The start sentence of the status line.
inline constexpr std::string_view kReadySentence = "Ready. Sign in with your Marvessa VA account.";

// Offline file names.
inline constexpr std::string_view kFlightRecoveryFile = "flight-recovery.json";
// The status when the web service refuses the sign-in (401) during a flight.
inline constexpr std::string_view kSignInExpiredInFlight =
    "Your Norvane ACARS sign-in has expired. Sign in again to continue; the flight keeps recording and its data "
    "stays queued until you do.";

// What an operation gives back: the view state, and an error when it failed
// (the bridge answers with the error's text; the state carries the sentence).
struct StateResult {
  ViewState state;
  std::optional<base::Error> error;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Wiring (start-up) ----

  // Stores the program's stop request.
  void SetShutdownRequest(std::function<void()> request);
  // Shows the installation check's outcome in diagnostics (no publish).
  void SetInstallationHealth(const std::filesystem::path& reportPath, const installhealth::Report& report);

  // ---- Reading ----

  // A copy of the view state.
  ViewState GetState() const;
  // The airline's public live map page.
  std::string GetPublicMapURL() const;

  // ---- Settings ----

  // Closing the window hides it to the tray; saved for the next run. A save
  // failure shows a warning and is not returned.
  ViewState SetCloseToTrayEnabled(bool on);

  // ---- Network bridge (remote_preferences.cpp) ----

  // Checks and stores the bridge settings: switch and address in
  // "remote-simulator.json", the key in its credential store.
  StateResult SetRemoteSimulatorSettings(const RemoteSimulatorSettings& settings);
  // Stores the settings with the switch on, then probes the bridge.
  StateResult TestRemoteSimulatorBridge(std::string_view address, std::string_view pairingKey);
  // Refreshes the simulator line of the status panel. Never fails.
  ViewState RefreshSimulatorStatus();

  // ---- Sign-in, remembered session and dashboard (session.cpp) ----

  // Signs in; with remember, the login's token is kept in the credential
  // store for the next start. Fails on a blank login or empty password and
  // with the web service's error when the sign-in is refused.
  StateResult Login(std::string_view login, std::string_view password, bool remember);
  // Signs in with the remembered token when signed out. Never fails: an
  // expired token is forgotten, an unreachable service keeps it for a retry.
  ViewState RestoreSession();
  // Signs out and forgets the remembered token; the pilot's settings stay.
  // Refused with "active flight" while a flight is active.
  StateResult Logout();
  // Reloads the dashboard and the weather. Fails only with "not
  // authenticated"; a failed reload keeps the last data with a warning.
  StateResult RefreshDashboard();
  // Saves the SimBrief pilot id in the web service profile.
  StateResult SaveSimBriefPilotID(std::string_view pilotID);

  // ---- Automatic starts and pause at top of descent (auto_start.cpp) ----

  // Switches the bid auto-start on or off.
  ViewState SetAutoStartEnabled(bool on);
  // Switches the start of tracking at the first movement on or off.
  ViewState SetAutoTrackStartEnabled(bool on);
  // Stores the pause at top of descent settings.
  ViewState SetPauseAtTODSettings(const PauseAtTODSettings& settings);

  // ---- Planning and map data (planning.cpp) ----
  //
  // Each call to the web service below is limited by its own field of
  // timings (simBriefTimeout, runwaysTimeout...).

  // Loads the SimBrief plan of a pilot id or user name.
  StateResult LoadSimBrief(std::string_view pilotID);
  // Refreshes the radio's now playing; a failure marks it offline.
  StateResult RefreshRadio();
  // Loads one page of the pilot's logbook.
  StateResult LoadLogbook(const api::LogbookRequest& request);
  // Loads the weather of the selected (else the next) flight's airports.
  StateResult LoadDispatchWeather();
  // The public live map and one flight's track, without any token.
  base::Result<LiveMapResponse> GetLiveMapFlights();
  base::Result<LiveMapTrackResponse> GetLiveMapFlightTrack(std::string_view session);
  // The map styles the web service offers.
  base::Result<api::MapCapabilities> GetMapCapabilities();
  // Waits up to timings.mapTileSlotWait for one of the tile gate's slots,
  // then fetches. The wait fails with the tile fetch error "busy" when no
  // slot freed up, and ends with "context canceled" at Shutdown.
  base::Result<api::MapTile> GetMapTile(std::string_view style, int64_t zoom, int64_t x, int64_t y);
  // The recorded track of a filed report.
  base::Result<api::FlightReplay> GetFlightReplay(std::string_view reportID);
  // The VATSIM controllers around a position and the flight's airports.
  base::Result<api::VATSIMResponse> GetVATSIMControllers(double latitude, double longitude,
                                                         std::string_view departure, std::string_view arrival);

  // ---- Flight lists, bids and charters (flight_lists.cpp) ----

  // The schedule search, from its first page.
  StateResult SearchFlights(const api::FlightSearchRequest& request);
  // The next page of the last search, merged into the list; without a
  // search that has more pages, the state unchanged and no request.
  StateResult LoadMoreFlights();
  // The plain flight list into "flights".
  StateResult RefreshFlights();
  // The pilot's bids into "flights".
  StateResult LoadBids();
  // Real-world flights to book (needs the LiveFlightSearcher capability).
  StateResult SearchLiveFlights(const api::LiveFlightSearchRequest& request);
  // Books a real-world flight into the bids (needs LiveFlightBooker).
  StateResult BookLiveFlight(std::string_view liveFlightID);
  // A bid for a scheduled flight (needs BidCreator); refused while a flight
  // is active.
  StateResult CreateBid(std::string_view flightID);
  // The aircraft of a bid; refused while a flight is active.
  StateResult SaveBidAircraft(std::string_view bidID, std::string_view aircraftID);
  // Removes a bid; refused while a flight is active. When the bids cannot be
  // reloaded afterwards, the bid leaves the list shown all the same.
  StateResult RemoveBid(std::string_view bidID);
  // The aircraft offered for a flight, and for a charter from a departure.
  StateResult LoadAircraftOptions(std::string_view flightID);
  StateResult LoadCharterAircraft(std::string_view departure);

  // ---- Flight lifecycle (lifecycle.cpp, recovery.cpp, sync_retry.cpp) ----

  // Start a flight: checks it, refuses while a flight is active or an update
  // is being installed, arms a new phase machine and starts the flight loop
  // and the arrival's runway fetch. The two names behave the same.
  StateResult StartFlight(const api::FlightOption& flight, std::string_view mode);
  StateResult ArmFlight(const api::FlightOption& flight, std::string_view mode);
  // The same for a charter ("source" becomes "charter").
  StateResult StartCharter(api::FlightOption flight, std::string_view mode);
  StateResult ArmCharter(api::FlightOption flight, std::string_view mode);
  // Ends the flight locally at once, then cancels its session on the web
  // service; a failed server call is returned, the flight stays cancelled.
  StateResult CancelFlight();
  // Moves the flight into "pushback" (any phase; refused without a flight).
  StateResult ForceStart();
  // Moves a flight with a session into review and keeps its summary as a
  // final sync still to send.
  StateResult ForceFinish();
  // Sends what is queued (refusing while anything stays), a pending final
  // summary, then the report; on success the flight is cleared. Waits for a
  // final sync that is still sending.
  StateResult SubmitPIREP(std::string_view comments);
  // Records a diversion to another four-letter airport for one of the fixed
  // reasons. Refusals leave the status sentence alone.
  StateResult DeclareDiversion(std::string_view airport, std::string_view reason);
  // Resumes the flight the recovery offer names: post-flight review, or the
  // flight loop with the saved session (a flight saved before its session
  // waits for the simulator and opens one). Refused ("recovery
  // unavailable") without an offer or while a flight is active.
  StateResult RecoverFlight();
  // Sends both queues again during post-flight review.
  StateResult RetryPendingSync();

  // ---- Notifications and presence (notifications.cpp, presence.cpp) ----

  // Stores the notification switches.
  ViewState SetNotificationSettings(const NotificationSettings& settings);
  // Shows a test notification, whatever the switches say.
  StateResult TestNotification();
  // Stores the presence settings and shows or clears the presence.
  ViewState SetDiscordPresenceSettings(const DiscordPresenceSettings& settings);

  // ---- Support package (support_package.cpp) ----

  // Writes the package into the home folder's "Downloads" (else the home
  // folder) and gives its path.
  base::Result<std::filesystem::path> GenerateSupportPackage();

  // ---- Update check, hand-over to the updater, shutdown
  // (update_handover.cpp, shutdown.cpp) ----

  // Asks the release server about a newer release and records the answer in
  // "update"; an offer is also shown as an "updates" notification.
  StateResult CheckForUpdates();
  // Hides an offer that is not required. Never fails.
  ViewState DismissUpdate();
  // Downloads and verifies the offered package into a private temporary
  // folder with a copy of the updater, starts that copy and asks the
  // program to stop shortly after. Refused during a flight, without an
  // offer, and while an installation is under way.
  StateResult InstallUpdate();
  // Ends the core's background work: closes the stop signal once, cancels
  // the flight loop (its recovery file stays) and closes the presence
  // service. An update download under way is ended too, and Shutdown
  // returns once its temporary folder is gone (or handed to the updater), at
  // most timings.handoverCleanupWait later. Safe to call more than once.
  void Shutdown();

  // ---- Test hooks: what a test needs of the core that no operation gives
  // (app.cpp) ----

  // Runs use on the view state with mu_ held for writing, then publishes
  // when asked: a test arranges a state that only a long flow would reach,
  // or reads the state as stored (not a copy).
  void WithStateForTesting(const std::function<void(ViewState&)>& use, bool publish = false);
  // Runs use on the flight run with mu_ held for writing: a test arranges a
  // flight without flying it, or reads what one left behind.
  void WithFlightRunForTesting(const std::function<void(FlightRun&)>& use);
  // Waits until the recovery file holds every record handed over so far.
  void WaitForRecoveryFileForTesting() { recoveryWriter().WaitWritten(); }
  // The offline queues, which keep their own locks: a test queues items or
  // reads what is queued.
  OfflineQueues& OfflineQueuesForTesting() { return offlineQueues(); }
  // The App's background tasks: a test stops and joins them before it reads
  // what they left behind, or counts the ones still running.
  base::TaskGroup& TasksForTesting() { return tasks_; }

 private:
  friend std::unique_ptr<App> NewApp(Dependencies deps);
  explicit App(Dependencies deps);

  // ---- The publish step and the status routines (app.cpp) ----

  // The publish step; mu_ held for writing.
  void publishLocked() TAVIK_REQUIRES(mu_);
  // The copy an operation returns (CloneState with the presence
  // diagnostics); mu_ held.
  ViewState copyStateLocked() const TAVIK_REQUIRES_SHARED(mu_);
  // The status routines: each takes the write lock, sets busy, sentence and
  // level, publishes and releases.
  StateResult fail(std::string sentence, base::Error err);
  void setBusy(std::string sentence);
  void setInfo(std::string sentence);
  void setWarning(std::string sentence);
  void setStatus(bool busy, std::string sentence, StatusLevel level);
  // The offline file's path, or "" when the per-user folder is unknown.
  std::filesystem::path offlineDataPath(std::string_view fileName) const;
  // A fresh time limit for one web service call of an operation: below
  // rootCtx_, so that the App's end cancels it, and tied to no request or
  // flight.
  base::Context callDeadline(std::chrono::nanoseconds limit) const {
    return base::Context::WithTimeout(rootCtx_, limit);
  }
  // Offline files that cannot be written: each write's outcome is noted
  // here. The first failure shows a warning status and the diagnostics line
  // "local_save_error", and is journaled once; the first success after the
  // last failing file wrote again clears them. Takes mu_.
  void noteOfflineWrite(std::string_view file, const base::Status& result);
  // Notes a file found damaged at start: diagnostics, journal and the
  // notices; mu_ held for writing.
  void noteDamagedFileLocked(std::string_view code, std::string sentence, const std::filesystem::path& keptAs)
      TAVIK_REQUIRES(mu_);
  // Why the saved flight is held but not offered, into the diagnostics
  // (journaled once per reason; a clock behind the record is also told in
  // the status); run by the publish step (recovery_offer.cpp).
  void noteRecoveryHeldBackLocked() TAVIK_REQUIRES(mu_);

  // ---- Network bridge (remote_preferences.cpp) ----

  // The network bridge settings in force (takes mu_ for reading).
  BridgeConfig bridgeConfig() const;
  // A bridge client for the settings, with the loop's long-poll wait.
  std::unique_ptr<remotesim::Connector> makeBridgeClient(const BridgeConfig& config) const;
  // One status request to the bridge of config, within limit (no lock held).
  remotesim::ProbeResult probeRemote(const BridgeConfig& config, std::chrono::nanoseconds limit) const;

  // ---- Sign-in (session.cpp) ----

  // Tasks after a sign-in: the home airport's weather and the saved
  // SimBrief pilot id; silent on failure.
  void refreshHomeWeather();
  void refreshSimBriefPilotID();
  // Starts a task that sends the client's presence report (when the web
  // service takes one).
  void reportClientPresence(int64_t latencyMS);
  // The background loops and the two tasks that follow every sign-in.
  void startSignInTasks();

  // ---- Automatic starts and pause at top of descent (auto_start.cpp) ----

  // Starts the bid auto-start loop, the first time only: a check every
  // autoStartInterval until Shutdown or the task's stop request.
  void ensureBackgroundLoops();
  // One bid auto-start check (autoStart_ keeps it to one at a time).
  void checkAutoStart();
  // The rest of a check once its source is connected: one sample, the bids,
  // and the start of the one bid parked at.
  void autoStartFromSource(sim::Connector& source, const sim::Kind& kind);
  // Pauses the simulator at top of descent; takes mu_ for its updates.
  void executeTODPause(const base::Context& ctx, sim::Connector& source, flight::Phase phase,
                       std::string_view sessionID, const flight::Telemetry& sample);

  // ---- Planning and flight lists (planning.cpp, flight_lists.cpp) ----

  // Fetches the runways of the arrival airport; silent on failure.
  void loadRunways(std::string_view airport);
  // Whether a pilot is signed in (takes mu_ for reading).
  bool signedIn() const;
  // What the flight lists' preconditions read, under one read lock.
  struct CallGate {
    bool authenticated = false;
    bool flightActive = false;
  };
  CallGate callGate() const;
  // fail with the sentence prefix followed by err's text.
  StateResult failCall(std::string_view prefix, const base::Error& err);
  // Ends an operation: not busy, the sentence at level, published; gives
  // the copy. mu_ held for writing.
  StateResult finishLocked(std::string sentence, StatusLevel level) TAVIK_REQUIRES(mu_);

  // ---- Flight lifecycle and the flight loop (lifecycle.cpp, flight_loop.cpp) ----

  // What the four starts and the bid auto-start run.
  StateResult startFlight(const api::FlightOption& flight, std::string_view mode);
  // Clears the flight after a cancellation; mu_ held for writing.
  void resetFlightStateLocked() TAVIK_REQUIRES(mu_);
  // The step that notes the session's cancellation as owed, on disk: made
  // with mu_ held, run without it.
  std::function<void()> oweCancellationLocked(const std::string& sessionID) TAVIK_REQUIRES_SHARED(mu_);
  // The web service confirmed it: no longer owed.
  void settleCancellation(const std::string& sessionID);
  // Sends the signed-in pilot's owed cancellations again (after a sign-in);
  // tells the pilot when one still could not be sent.
  void sendOwedCancellations();
  // Lists, at start, the sessions queued for a flight whose recovery file
  // was damaged (and forgets those with nothing queued); gives the sentence
  // that tells the pilot what becomes of them, empty when none. mu_ held
  // for writing.
  std::string noteUnresumableFlightsLocked(bool recordDamaged) TAVIK_REQUIRES(mu_);
  // Delivers what is queued for those flights, at sign-in; a session that
  // is closed at the web service has its items dropped. Tells the pilot.
  void deliverUnresumableFlights();
  // The flight loop of a new flight (empty session id).
  void runFlight(const FlightRun::Ticket& run, std::string mode, api::FlightOption flight);
  // The flight loop: waits for a simulator, opens a session unless sessionID
  // is given (a recovered flight), records until review, sends the final
  // sync. Reports only through the view state, notifications and the
  // journal.
  void runFlightWithSession(const FlightRun::Ticket& run, std::string mode, std::string sessionID,
                            api::FlightOption flight);
  // A connected source for the mode (the network bridge when switched on),
  // with its kind; the context's error after a cancellation, or "no
  // connector available for <kind>".
  struct SimulatorConnection {
    sim::Kind kind;
    std::unique_ptr<sim::Connector> connector;
    BridgeConfig bridgeSettings;  // the settings the bridge client was made with
  };
  base::Result<SimulatorConnection> waitForSimulator(const base::Context& ctx, std::string_view mode);
  // For "xplane" only: waits up to 10 s for a sample with a valid position
  // and shows it; the first sample is not recorded.
  base::Status verifyInitialSimulatorTelemetry(const base::Context& ctx, std::string_view kind,
                                               sim::Connector& source);
  // The bridge's: waits up to 10 s for a sample the bridge publishes after
  // the client connected, with a valid position, and shows it; the first
  // sample is not recorded. A bridge without one fails with the client's
  // "not sending" kind.
  base::Status verifyInitialBridgeTelemetry(const base::Context& ctx, remotesim::Connector& bridge);
  // A first sample accepted by either check: live and shown, unless ctx
  // ended.
  base::Status showFirstSample(const base::Context& ctx, const flight::Telemetry& sample);
  // The locked part of a sample round: clamps the sample, runs the phase
  // machine and the event detector, updates the view state, queues events
  // and (at most every 5 s on the clock, and at review) the sample, and
  // publishes. nullopt when the loop's flight is no longer current. mu_
  // held for writing.
  std::optional<SampleRound> recordSampleLocked(FlightLoop& loop, const flight::Telemetry& raw) TAVIK_REQUIRES(mu_);
  // The first sample of a restored flight, when it contradicts the saved
  // sample (recovery_resume.cpp): the machine and the detector take it as
  // their new baseline, and the round's events are what the detector still
  // owed and one warning naming the stretch nothing recorded. nullopt when
  // the sample agrees with the record (it then goes through the rules).
  std::optional<std::vector<flight::Event>> takeUpAfterGapLocked(const flight::Telemetry& saved,
                                                                 const flight::Telemetry& sample) TAVIK_REQUIRES(mu_);
  // Write-ahead: waits until the recovery file holds every record handed
  // over so far, so that no event reaches the web service before a record
  // that holds it is on disk; at most until ctx ends or for the timings'
  // recoveryWriteAhead (a disk that hangs must not stop the uploads).
  // Never with mu_ held.
  void awaitRecoveryRecord(const base::Context& ctx) TAVIK_EXCLUDES(mu_);
  // Post-flight review: sends both queues and the summary with its event
  // counters to the session's finish endpoint.
  void sendFinalSync(const base::Context& ctx, uint64_t generation, const std::string& sessionID,
                     flight::Summary summary);

  // ---- Offline queues and their upload (sync_retry.cpp) ----

  // Sends the session's queued events in order (and those without session,
  // under it) until the first failure that is not a permanent rejection;
  // waits for any other event flush first. Gives the events still queued for
  // the session; stoppedBy, when given, receives the failure the flush
  // stopped at (none when it sent everything, ran out of time or was held by
  // a back-off).
  size_t flushEventOutbox(const base::Context& ctx, std::string_view sessionID,
                          std::optional<base::Error>* stoppedBy = nullptr);
  // The same for the session's samples; the caller holds telemetryFlushMu_.
  size_t flushTelemetryOutbox(const base::Context& ctx, std::string_view sessionID,
                              std::optional<base::Error>* stoppedBy = nullptr);
  // Asks for the background upload of the session's samples: started unless
  // one runs already, which then goes on with the samples queued meanwhile.
  // A running final sync or retry that holds telemetryFlushMu_ sends them
  // itself.
  void startTelemetryFlush(std::string_view sessionID);
  // Starts a background upload of the session's events unless one is
  // running already.
  void startEventFlush(const base::Context& ctx, std::string sessionID);
  // Whether the web service answered that it takes nothing more for the
  // session: the background uploads then leave its items to the report.
  bool sessionClosedForUploads(std::string_view sessionID);
  // Notes an item the web service rejected for good (and journals it).
  void recordValidationDrop(std::string_view kind, std::string_view id, const base::Error& err);
  // Runs the flush with the App's back-off, health and diagnostics as its
  // outcomes; kind names the items as recordValidationDrop does.
  template <typename Item>
  size_t flushQueue(const base::Context& ctx, std::string_view sessionID, QueueFlush<Item> flush,
                    std::string_view kind, bool (OfflineQueues::*backedOffLocked)(base::SteadyTime) const,
                    void (OfflineQueues::*backOffLocked)(base::SteadyTime), std::optional<base::Error>* stoppedBy);

  // ---- Connection health and the failure journal (app.cpp) ----

  // Every web service call ends in one of these; they take mu_ themselves.
  void recordAPISuccess();
  void recordAPIFailure(const base::Error& err);
  // Either of the two, and the sign-in that ran out during a flight.
  void recordAPIOutcome(const base::Status& outcome);
  // Both queues' lengths into the diagnostics; mu_ held for writing.
  void refreshQueueDiagnosticsLocked() TAVIK_REQUIRES(mu_);
  // Journals a failure (no message text); mu_ held for writing.
  void appendFailureLocked(std::string_view component, std::string_view code) TAVIK_REQUIRES(mu_);

  // ---- Notifications (notifications.cpp) ----

  // The one gate of every notification but the test: the switches, then notify_.
  void notifyCategory(std::string_view category, std::string_view title, std::string_view text);
  // Shows a notification from a task of its own (showing may wait).
  void notifyCategoryLater(std::string category, std::string title, std::string text);
  void recordNotificationResult(const base::Status& result);
  void notifyFlightStart(const api::FlightOption& flight);

  // ---- Update hand-over (update_handover.cpp) ----

  // Ends an installation with "Update failed: <err>"; gives err back.
  StateResult updateInstallFailed(base::Error err);

  // ---- What of the areas is used without mu_ ----
  //
  // Members that touch only what is set once (a file path, a credential
  // store) or what keeps its own lock (the recovery file's writer, the
  // queues): the token store's, the settings files', the recovery file's
  // waits, the queues'. The analysis cannot tell them from members that
  // touch guarded state, so it is switched off here, and only here. The
  // token store, the settings files and the recovery file's waits are never
  // used with mu_ held (no disk or key store under the App's lock).
  const SignInSession& tokenStore() const TAVIK_EXCLUDES(mu_) TAVIK_NO_THREAD_SAFETY_ANALYSIS { return session_; }
  const Settings& settingsFiles() const TAVIK_EXCLUDES(mu_) TAVIK_NO_THREAD_SAFETY_ANALYSIS { return settings_; }
  RecoveryFile& recoveryWriter() TAVIK_EXCLUDES(mu_) TAVIK_NO_THREAD_SAFETY_ANALYSIS { return recovery_; }
  // The queues themselves and the upload's flags, which keep their own
  // locks; never for OfflineQueues' Locked members.
  OfflineQueues& offlineQueues() TAVIK_NO_THREAD_SAFETY_ANALYSIS { return *queues_; }

  // ---- Fields. Those marked "set once" are set by the constructor and read
  // without the lock; those marked TAVIK_GUARDED_BY(mu_) need it. ----

  const base::Clock& clock_;                   // set once
  const Timings timings_;                      // set once
  const brand::EnvironmentLookup environment_;  // set once
  // Guards the view state and every field marked TAVIK_GUARDED_BY(mu_).
  mutable base::SharedMutex mu_;
  const std::shared_ptr<APIService> api_;  // set once
  ViewState state_ TAVIK_GUARDED_BY(mu_);
  FlightRun flightRun_ TAVIK_GUARDED_BY(mu_);  // the flight being flown
  // guarded by mu_: forced starts and finishes so far; the pilot acting ends
  // a position jump's warning on the status line.
  uint64_t pilotActs_ TAVIK_GUARDED_BY(mu_) = 0;
  const ConnectorFactory connector_;                         // set once
  const std::function<sim::Kind(std::string_view)> detect_;  // set once
  const std::shared_ptr<UpdateService> updates_;             // set once
  std::function<void()> requestShutdown_ TAVIK_GUARDED_BY(mu_);
  const std::function<base::Result<std::filesystem::path>()> executablePath_;  // set once
  const std::function<base::Status(const std::filesystem::path&, const std::vector<std::string>&)>
      launchProcess_;                                                            // set once
  const std::function<base::Status(std::string_view, std::string_view)> notify_;  // set once
  // The remembered token, the sign-in generation, the start notices and
  // the last search; guarded by mu_ (its token store is written without it,
  // under credentialsWriteMu_).
  SignInSession session_ TAVIK_GUARDED_BY(mu_);
  const std::shared_ptr<discordrpc::Service> discord_;  // set once; null in this build
  // The close-to-tray choice and the network bridge settings; guarded by
  // mu_ (their files and key store are written without it).
  Settings settings_ TAVIK_GUARDED_BY(mu_);
  std::once_flag backgroundOnce_;
  AutoStartSchedule autoStart_;
  // When the flight loop pauses at top of descent; guarded by mu_.
  TODPause todPause_ TAVIK_GUARDED_BY(mu_);
  // Cancellations not yet confirmed by the web service (owed_cancellations.h).
  const std::filesystem::path owedCancellationsPath_;  // set once
  std::mutex owedCancellationsMu_;  // guards the file's changes; taken after mu_, never before
  // Flights whose recovery file was damaged, until their queued data is
  // delivered (unresumable_flights.h); keeps its own lock.
  UnresumableFlights unresumable_;
  // The record offered at start and the recovery file's rewrites; guarded
  // by mu_ (its writer keeps its own lock, and is ended first in the
  // destructor).
  RecoveryFile recovery_ TAVIK_GUARDED_BY(mu_);
  // The queues, their back-offs and the offline folder's write health;
  // made in the constructor and set once (the queues keep their own locks,
  // the rest is guarded by mu_).
  std::unique_ptr<OfflineQueues> queues_ TAVIK_PT_GUARDED_BY(mu_);
  // One flush of each queue at a time (lock order: telemetry, event, mu_).
  std::mutex telemetryFlushMu_;
  std::mutex eventFlushMu_;
  ConnectionHealth health_ TAVIK_GUARDED_BY(mu_);
  FailureJournal journal_ TAVIK_GUARDED_BY(mu_);  // its path "" keeps it in memory only
  // The tile gate every tile fetch of the program passes (the program has
  // one App) and the live map's own client; they need no lock of the App.
  MapData mapData_;
  // Held by the flight loop's final sync while it sends; SubmitPIREP takes
  // it first, so the summary reaches the service before the report. Taken
  // before every other lock of the App.
  FinalSyncGate finalSync_;
  // The installation under way; guarded by mu_. An update check that
  // finishes meanwhile keeps "downloading" on in the block it stores.
  UpdateHandover handover_ TAVIK_GUARDED_BY(mu_);
  // The wait between the hand-over and the stop request (set once);
  // ctx.SleepFor when empty.
  const std::function<base::Status(const base::Context& ctx, std::chrono::nanoseconds wait)> handoverWait_;
  // Serialises the writes of the remembered token with the sign-in state
  // they belong to; taken before mu_.
  std::mutex credentialsWriteMu_;
  // Serialise the changes of the two settings files; taken before mu_,
  // never while it is held.
  std::mutex preferencesWriteMu_;
  std::mutex remotePreferenceWriteMu_;
  // Background tasks run under rootCtx_, which the destructor cancels before
  // it joins them.
  const base::Context rootCtx_ = base::Context::WithCancel(base::Context::Background());
  // Ended by Shutdown: the update download runs below it, so that closing
  // the program ends the download instead of abandoning it, and the bid
  // auto-start loop waits on it.
  const base::Context stopCtx_ = base::Context::WithCancel(rootCtx_);
  base::TaskGroup tasks_;
};

// An App wired with exactly the given dependencies (tests).
std::unique_ptr<App> NewApp(Dependencies deps);

// The App for start-up: the web service client, its base address and the
// sign-in token store (the Secret Service's when null). Never fails.
std::unique_ptr<App> NewAppWithCredentialStore(std::shared_ptr<APIService> service, std::string baseURL,
                                               std::shared_ptr<const CredentialStore> store);

// Dependencies for production: the real clock, environment, detection,
// connectors, notifications, launcher, executable path, credential stores
// and update client for baseURL.
Dependencies ProductionDependencies(std::shared_ptr<APIService> service, std::string baseURL,
                                    std::shared_ptr<const CredentialStore> store);

// The release manifest's address for a web service base address, and
// whether its packages may come over plain HTTP (only when the base address
// itself is plain HTTP).
std::string UpdateManifestURL(std::string_view baseURL);
bool AllowsPlainHTTP(std::string_view baseURL);

// Fills the copy's presence diagnostics from a service that offers them;
// otherwise leaves it unchanged.
void ApplyDiscordDiagnostics(ViewState& copy, const discordrpc::Service* service);

// The pilot's display name when not blank, else the callsign, else "Pilot".
std::string DisplayName(const api::Pilot& pilot);
// "taxi_out" gives "Taxi Out".
std::string HumanPhase(std::string_view phase);
// HumanPhase of the phase's text.
std::string HumanPhase(flight::Phase phase);
// "msfs", "xplane" or "auto" for a simulator name or mode as typed.
std::string ParseSimulatorOverride(std::string_view text);
// "Microsoft Flight Simulator", "X-Plane" or "" for a simulator kind.
std::string SimulatorDisplayName(std::string_view kind);

// The path of an offline file (below the per-user data folder's "Offline"),
// or "" when the per-user folder is unknown.
std::filesystem::path OfflineDataPath(const brand::EnvironmentLookup& environment, std::string_view fileName);

// "invalid argument": a state file without a path.
extern const base::Error kInvalidArgument;
// "not authenticated": an operation that needs a signed-in pilot, refused
// before any call (the web service client's own is api::kNotAuthenticated).
extern const base::Error kNotAuthenticated;

// The page size of a flight list loaded from its first page.
inline constexpr int64_t kFlightListPageSize = 50;

// The first rule the flight breaks, as its error ("callsign is required"...).
base::Status ValidateFlight(const api::FlightOption& flight);

// Appends the page's flights to the listed ones, in order, except those
// whose id is already listed (or came earlier in the page); flights
// without an id are always appended.
void MergeFlightPage(std::vector<api::FlightOption>& listed, const std::vector<api::FlightOption>& page);

}  // namespace desktop
