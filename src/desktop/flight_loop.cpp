// The flight loop: one task per flight that waits for a simulator, opens the
// flight's session, records every sample until post-flight review and then
// sends the final sync.
//
// Every change the loop makes to the App is checked under mu_ against the
// loop's flight generation: a loop that ends after its flight was cancelled
// or submitted (and maybe a new one started) touches nothing of the next
// flight. Items are queued in the same lock hold as that check, so a
// cancellation, which empties the session's queues after its own lock hold,
// never leaves one of them behind.

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/client.h"
#include "base/text.h"
#include "desktop/app.h"
#include "desktop/bridge_fault.h"
#include "desktop/simulator_wait.h"
#include "flight/position_jump.h"
#include "remotesim/client.h"
#include "desktop/tod_pause.h"

namespace desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kConnectTimeout{5};
constexpr milliseconds kReadTimeout{2500};
constexpr seconds kFirstSampleWindow{10};
constexpr seconds kReconnectTimeout{6};
constexpr seconds kSessionStartTimeout{20};
constexpr seconds kLoopEventFlushTimeout{10};
constexpr seconds kFinalSyncTimeout{20};
// Telemetry is queued for the first sample, then at most this often.
constexpr seconds kTelemetryQueueInterval{5};
// A run of read failures is journaled at its first and every 15th failure.
constexpr int kReadFailureJournalEvery = 15;
constexpr int kReadFailureWarnFrom = 3;
constexpr int kXPlaneReconnectFrom = 4;
// A position jump's warning stays on the status line until the flight has
// gone on normally this long, or the pilot has acted on the flight.
constexpr seconds kJumpWarningHold{60};

constexpr std::string_view kBridgeSilentSentence =
    "Flight started. The simulator bridge answers, but its simulator sends nothing yet. Waiting for the first "
    "sample…";
constexpr std::string_view kInterruptedSentence =
    "Simulator telemetry interrupted. Flight remains open and Norvane ACARS is retrying…";

// A bridge answer with a sample the flight already has: the bridge still
// answers, but its simulator sends nothing new. Made at use: the sentinel it
// names lives in another file.
base::Error noNewSample() {
  return base::Error::WithCause("the simulator on the bridge computer sent no new sample",
                                remotesim::kSimulatorNotSending);
}

// The interruption sentence of a bridge read failure: the sentence every
// source shows, then what broke and what to check.
std::string bridgeInterruption(std::string_view cause) {
  return std::string(kInterruptedSentence) + " " + std::string(cause);
}

// A sample from outside with its texts cut to what the view state shows.
flight::Telemetry shownPeerSample(flight::Telemetry t) {
  t.AircraftTitle = ShownPeerText(t.AircraftTitle);
  t.Simulator = ShownPeerText(t.Simulator);
  return t;
}

bool validPosition(const flight::Telemetry& t) {
  return t.Latitude >= -90 && t.Latitude <= 90 && t.Longitude >= -180 && t.Longitude <= 180 &&
         !(t.Latitude == 0 && t.Longitude == 0);
}

// Closes the loop's source on every way out.
struct CloseOnExit {
  const std::unique_ptr<sim::Connector>& source;
  ~CloseOnExit() {
    if (source) (void)source->Close();
  }
};

}  // namespace

void App::notifyCategoryLater(std::string category, std::string title, std::string text) {
  tasks_.Start([this, category = std::move(category), title = std::move(title),
                text = std::move(text)](std::stop_token) { notifyCategory(category, title, text); });
}

void App::startEventFlush(const base::Context& ctx, std::string sessionID) {
  if (base::TrimSpace(sessionID).empty() || sessionClosedForUploads(sessionID)) return;
  UploadRequests& uploads = offlineQueues().EventUploads();
  if (!uploads.Request()) return;
  tasks_.Start([this, ctx, &uploads, session = std::move(sessionID)](std::stop_token) {
    uploads.Run(ctx, [&] {
      if (sessionClosedForUploads(session)) return;
      flushEventOutbox(base::Context::WithTimeout(ctx, kLoopEventFlushTimeout), session);
    });
  });
}

base::Result<App::SimulatorConnection> App::waitForSimulator(const base::Context& ctx, std::string_view mode) {
  // A sentence is shown only when it differs from the one this wait showed
  // last, so a failure that repeats every round publishes once.
  std::string shown;
  BridgeFaultHold bridgeFaults;
  const auto show = [&](StatusLevel level, std::string sentence) {
    if (sentence == shown) return;
    shown = sentence;
    base::UniqueLock lock(mu_);
    if (ctx.Done()) return;
    state_.Busy = false;
    state_.Status = std::move(sentence);
    state_.StatusLevel = level;
    publishLocked();
  };

  while (!ctx.Done()) {
    const BridgeConfig remote = bridgeConfig();
    if (remote.enabled) {
      std::unique_ptr<remotesim::Connector> client = makeBridgeClient(remote);
      base::Status connected = client->Connect(base::Context::WithTimeout(ctx, kConnectTimeout));
      // Connected means a sample came: the flight is not announced, nor its
      // session opened, on the bridge's word alone.
      if (connected) connected = verifyInitialBridgeTelemetry(ctx, *client);
      if (connected) {
        sim::Kind kind = client->Kind();
        const remotesim::Status status = client->Status();
        {
          base::UniqueLock lock(mu_);
          settings_.ApplyBridgeStatusLocked(state_.RemoteSimulator, std::chrono::nanoseconds::zero(), status,
                                            clock_.Now().UTC());
          publishLocked();
        }
        if (kind == sim::kAuto) kind = std::string(mode);
        return SimulatorConnection{std::move(kind), std::move(client), remote};
      }
      (void)client->Close();
      if (ctx.Done()) break;
      const std::string text = ShownPeerText(connected.error().Text());
      {
        base::UniqueLock lock(mu_);
        RemoteSimulatorState& r = state_.RemoteSimulator;
        r.Reachable = !base::Is(connected.error(), remotesim::kBridgeUnreachable);
        r.Connected = false;
        r.LastError = text;
        r.LastChecked = clock_.Now().UTC();
      }
      // The bridge answers but its simulator sends nothing yet: a sentence
      // of its own; every other cause has the sentence it has during the
      // flight.
      const BridgeFault seen = BridgeFaultOf(connected.error());
      const std::string cause = bridgeFaults.Sentence(seen, text);
      if (bridgeFaults.Shown() != BridgeFault::kSimulatorSilent) {
        show(StatusLevel::kWarning, "Network simulator bridge is not ready. " + cause + " Retrying automatically…");
      } else if (seen == BridgeFault::kSimulatorSilent) {
        show(StatusLevel::kInfo, std::string(kBridgeSilentSentence));
      }
    } else {
      const sim::Kind kind = detect_ ? detect_(mode) : sim::Kind(sim::kAuto);
      if (kind == sim::kAuto) {
        show(StatusLevel::kInfo, std::string(kNoSimulatorSentence));
      } else {
        std::unique_ptr<sim::Connector> source = connector_ ? connector_(kind) : nullptr;
        if (!source) return base::Fail(fmt::format("no connector available for {}", kind));
        base::Status ready = source->Connect(base::Context::WithTimeout(ctx, kConnectTimeout));
        if (ready) ready = verifyInitialSimulatorTelemetry(ctx, kind, *source);
        if (ready) return SimulatorConnection{kind, std::move(source), {}};
        (void)source->Close();
        if (ctx.Done()) break;
        show(StatusLevel::kWarning, fmt::format("Detected {} but could not connect yet: {}. Retrying automatically…",
                                                kind, ready.error().Text()));
      }
    }
    (void)ctx.SleepFor(timings_.flightLoop.simulatorRetry);
  }
  return base::Fail(ctx.Err().value_or(base::kCanceled));
}

base::Status App::verifyInitialSimulatorTelemetry(const base::Context& ctx, std::string_view kind,
                                                  sim::Connector& source) {
  if (kind != sim::kXPlane) return base::Ok();
  {
    base::UniqueLock lock(mu_);
    state_.Diagnostics.SimulatorTelemetryStatus = "Waiting for X-Plane telemetry";
    state_.Diagnostics.SimulatorLastError.clear();
    publishLocked();
  }
  const auto deadline = clock_.SteadyNow() + kFirstSampleWindow;
  std::optional<base::Error> last;
  while (true) {
    if (clock_.SteadyNow() >= deadline) {
      return base::FailWrap("X-Plane detected but live telemetry is not available",
                            last.value_or(base::Error::New("no X-Plane telemetry received")));
    }
    if (auto err = ctx.Err()) return base::Fail(*err);
    base::Result<flight::Telemetry> sample = source.Read(base::Context::WithTimeout(ctx, kReadTimeout));
    if (sample && validPosition(*sample)) return showFirstSample(ctx, *sample);
    last = sample ? base::Error::New("X-Plane returned telemetry without a valid aircraft position") : sample.error();
    (void)ctx.SleepFor(timings_.flightLoop.firstSampleRetry);
  }
}

base::Status App::showFirstSample(const base::Context& ctx, const flight::Telemetry& sample) {
  base::UniqueLock lock(mu_);
  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::kCanceled));
  state_.Diagnostics.SimulatorTelemetryStatus = "Live";
  state_.Diagnostics.SimulatorLastError.clear();
  state_.Diagnostics.LastTelemetry = sample.Timestamp;
  // Shown only: the flight records from its first sample after the wait.
  state_.Telemetry = sample;
  publishLocked();
  return base::Ok();
}

base::Status App::verifyInitialBridgeTelemetry(const base::Context& ctx, remotesim::Connector& bridge) {
  {
    base::UniqueLock lock(mu_);
    state_.Diagnostics.SimulatorTelemetryStatus = "Waiting for bridge telemetry";
    state_.Diagnostics.SimulatorLastError.clear();
    publishLocked();
  }
  // A sample numbered after the connection is one the simulator sent since;
  // the bridge answers its newest one again after a wait without news.
  const uint64_t connectedAt = bridge.Sequence();
  const auto deadline = clock_.SteadyNow() + kFirstSampleWindow;
  base::Error last = noNewSample();
  while (true) {
    if (clock_.SteadyNow() >= deadline) {
      return base::FailWrap("no telemetry from the simulator bridge within 10 s", last);
    }
    if (auto err = ctx.Err()) return base::Fail(*err);
    // The bridge client gives each read the link's measured round trip.
    base::Result<flight::Telemetry> sample = bridge.Read(ctx);
    const bool fresh = sample && bridge.Sequence() > connectedAt;
    if (fresh && validPosition(*sample)) return showFirstSample(ctx, shownPeerSample(*sample));
    if (!sample) {
      last = sample.error();
      // A failed read may come at once; a poll without news has waited.
      (void)ctx.SleepFor(timings_.flightLoop.firstSampleRetry);
    } else if (fresh) {
      last = base::Error::WithCause("the simulator bridge sent telemetry without a valid aircraft position",
                                    remotesim::kSimulatorNotSending);
    } else {
      last = noNewSample();
    }
  }
}

void App::runFlight(const FlightRun::Ticket& run, std::string mode, api::FlightOption selected) {
  runFlightWithSession(run, std::move(mode), "", std::move(selected));
}

std::optional<SampleRound> App::recordSampleLocked(FlightLoop& loop, const flight::Telemetry& raw) {
  if (!flightRun_.CurrentLocked(loop.generation)) return std::nullopt;
  DiagnosticsState& d = state_.Diagnostics;
  d.SimulatorTelemetryStatus = "Live";
  d.SimulatorLastError.clear();
  // The samples' times show the step; the flight's durations do not.
  if (const std::optional<base::Duration> step = flightRun_.ClockStepLocked(clock_)) {
    appendFailureLocked("simulator", ClockStepCode(*step));
  }

  SampleRound round;
  if (loop.jumpWarning) {
    // A forced start or finish since: the pilot has seen the flight.
    const bool acted = pilotActs_ != loop.jumpWarning->pilotActs;
    if (acted || clock_.SteadyNow() - loop.jumpWarning->at >= kJumpWarningHold) loop.jumpWarning.reset();
  }
  const flight::Telemetry peer = shownPeerSample(raw);
  const flight::Telemetry previous = flightRun_.LatestLocked();
  const flight::Telemetry sample = flight::SanitizeTelemetryForAPI(peer, previous, clock_);
  flightRun_.SetLatestLocked(sample);
  const bool autoStarted = flightRun_.AutoStartTrackingLocked(state_.AutoTrackStartEnabled, sample, clock_.Now().UTC());
  // A restored flight weighs its first sample against the record: one that
  // contradicts it becomes the new baseline instead of going through the
  // rules (the stretch between them was never recorded).
  const std::optional<flight::Telemetry> resumedFrom = flightRun_.TakeResumeFromLocked();
  std::optional<std::vector<flight::Event>> takenUp;
  if (resumedFrom) takenUp = takeUpAfterGapLocked(*resumedFrom, sample);
  if (takenUp) {
    round.phase = flightRun_.MachineLocked()->Phase();
    round.events = std::move(*takenUp);
  } else {
    round.phase = flightRun_.MachineLocked()->Update(sample);
    round.pauseAtTOD = todPause_.ShouldPauseLocked(state_, round.phase, sample, clock_.SteadyNow());
    round.events = flightRun_.DetectorLocked()->Update(round.phase, sample);
  }
  if (autoStarted) {
    round.events.insert(round.events.begin(),
                        flight::NewEvent(flight::kind::kManualOverride, "Tracking started automatically",
                                         flight::Severity::kAdvisory, sample.Timestamp, round.phase, sample, clock_));
  }
  // A simulator restarted or moved mid-flight: the phases follow it as they
  // are, but the flight carries a warning (for the pilot now, for the review
  // and the report) so it is not filed unknowingly.
  std::optional<std::string> jumped;
  if (!previous.Timestamp.IsZero() && !resumedFrom) jumped = flight::PositionJump(previous, sample);
  if (jumped) {
    round.events.push_back(flight::NewEvent(flight::kind::kSlew, *jumped, flight::Severity::kWarning, sample.Timestamp,
                                            round.phase, sample, clock_));
    appendFailureLocked("simulator", "position-jump");
  }
  state_.Events.insert(state_.Events.end(), round.events.begin(), round.events.end());
  state_.Telemetry = sample;
  state_.Phase = round.phase;
  state_.Simulator = sample.Simulator.empty() ? loop.sourceName : sample.Simulator;
  state_.SimConnected = true;
  if (loop.bridge != nullptr) {
    settings_.SetBridgeReadFaultLocked("");
    settings_.ApplyBridgeStatusLocked(state_.RemoteSimulator, std::chrono::nanoseconds::zero(), loop.bridge->Status(),
                                      clock_.Now().UTC());
    state_.RemoteSimulator.LastTelemetry = sample.Timestamp;
  }
  d.LastTelemetry = sample.Timestamp;
  if (jumped) {
    loop.jumpWarning = FlightLoop::JumpWarning{
        .sentence = *jumped + ". Check the flight in the review before you file the report.",
        .at = clock_.SteadyNow(),
        .pilotActs = pilotActs_};
    state_.StatusLevel = StatusLevel::kWarning;
    state_.Status = loop.jumpWarning->sentence;
  } else if (queues_->WriteFailingLocked()) {
    // Nothing is more urgent for the pilot than a flight that a crash would
    // lose: the warning stays on the status line while it lasts.
    state_.StatusLevel = StatusLevel::kWarning;
    state_.Status = d.LocalSaveError;
  } else if (loop.jumpWarning) {
    state_.StatusLevel = StatusLevel::kWarning;
    state_.Status = loop.jumpWarning->sentence;
  } else if (!d.Offline && state_.Authenticated) {
    // While offline, the connection health's sentence stays, and so does
    // the request to sign in again.
    state_.StatusLevel = StatusLevel::kSuccess;
    state_.Status = fmt::format("{} • {} • {:.0f} ft • {:.0f} kt GS", state_.Selected.Callsign, HumanPhase(round.phase),
                                sample.AltitudeFeet, sample.GroundSpeedKnots);
  }
  round.summary = flightRun_.MachineLocked()->Summary();
  state_.Summary = round.summary;
  round.sessionID = state_.SessionUUID;

  // Queued in this lock hold, after the generation check above.
  for (const flight::Event& e : round.events) queues_->Events().AddForSession(round.sessionID, e);
  const auto now = clock_.SteadyNow();
  if (!loop.telemetryQueuedAt || now - *loop.telemetryQueuedAt >= kTelemetryQueueInterval) {
    queues_->Telemetry().Add(round.sessionID, round.phase, sample);
    round.telemetryQueued = true;
    loop.telemetryQueuedAt = now;
  }
  if (round.phase == flight::Phase::kReview) {
    // The final sync's last sample; one already queued above stays single.
    queues_->Telemetry().Add(round.sessionID, flight::Phase::kReview, sample);
    // The summary is owed until the final sync has sent it: a submission
    // that comes before the sync sends it itself, and the recovery file
    // written at this publication keeps it owed should the program end
    // during the sync.
    d.CompletedPendingSync = true;
  }
  refreshQueueDiagnosticsLocked();
  publishLocked();
  round.sample = sample;
  return round;
}

void App::runFlightWithSession(const FlightRun::Ticket& run, std::string mode, std::string sessionID,
                               api::FlightOption selected) {
  const base::Context& ctx = run.ctx;
  const uint64_t generation = run.generation;

  // The loop ends before recording: the flight stays armed without a loop.
  // A cancelled flight gets no sentence, and a later flight keeps its cancel.
  const auto endBeforeRecording = [&](const std::string& sentence) {
    base::UniqueLock lock(mu_);
    if (flightRun_.GenerationLocked() != generation) return;
    if (!ctx.Done()) {
      state_.Busy = false;
      state_.StatusLevel = StatusLevel::kError;
      state_.Status = sentence;
      publishLocked();
    }
    (void)flightRun_.TakeLoopCancelLocked();
  };

  base::Result<SimulatorConnection> waited = waitForSimulator(ctx, mode);
  if (!waited) {
    endBeforeRecording("Simulator connection failed: " + waited.error().Text());
    return;
  }
  const sim::Kind kind = waited->kind;
  // The bridge client is replaced when the pilot changes the bridge settings
  // during the flight; every other source stays the one the wait gave.
  std::unique_ptr<sim::Connector> source = std::move(waited->connector);
  BridgeConfig bridgeSettings = std::move(waited->bridgeSettings);
  const CloseOnExit closer{source};

  const bool recovered = !sessionID.empty();
  std::optional<api::SessionResponse> opened;
  if (!recovered) {
    auto started = api_->StartSession(base::Context::WithTimeout(ctx, kSessionStartTimeout), selected, kind);
    if (!started) {
      recordAPIFailure(started.error());
      endBeforeRecording("Could not start Norvane ACARS session: " + started.error().Text());
      return;
    }
    recordAPISuccess();
    sessionID = started->UUID;
    opened = std::move(*started);
  }

  FlightLoop loop{.generation = generation,
                  .sourceName = ShownPeerText(source->Name()),
                  .bridge = dynamic_cast<const remotesim::Connector*>(source.get()),
                  .telemetryQueuedAt = std::nullopt,
                  .jumpWarning = std::nullopt};
  {
    base::UniqueLock lock(mu_);
    if (!flightRun_.CurrentLocked(generation)) return;
    state_.SessionUUID = sessionID;
    if (opened && (opened->FareSnapshot.Available || !opened->FareSnapshot.Message.empty())) {
      state_.Selected.FareSnapshot = opened->FareSnapshot;
    }
    state_.Simulator = loop.sourceName;
    state_.SimConnected = true;
    state_.Diagnostics.SimulatorTelemetryStatus = "Live";
    state_.Diagnostics.SimulatorLastError.clear();
    state_.Diagnostics.SimulatorReadFailures = 0;
    RefreshTODFromPlan(state_);
    PauseAtTODState& tod = state_.PauseAtTOD;
    tod.Armed = tod.Enabled && tod.Available && !tod.Triggered;
    if (!recovered) {
      // A machine the pilot force-started before the session opened keeps
      // its phase: arming it would undo the start.
      flight::StateMachine& machine = *flightRun_.MachineLocked();
      if (machine.Phase() == flight::Phase::kIdle) machine.Arm();
      state_.Phase = machine.Phase();
    }
    state_.StatusLevel = StatusLevel::kSuccess;
    if (recovered) {
      state_.Status =
          "Recovered flight reconnected to " + loop.sourceName + ". Recording continues using the original session.";
    } else if (state_.AutoTrackStartEnabled) {
      state_.Status =
          fmt::format("{} started. {} connected. Tracking will start automatically on the first telemetry sample.",
                      selected.Callsign, loop.sourceName);
    } else {
      state_.Status = fmt::format(
          "{} started. {} connected. Flight is armed; tracking begins on normal phase detection or Force Start.",
          selected.Callsign, loop.sourceName);
    }
    queues_->Events().SetSession(sessionID);
    refreshQueueDiagnosticsLocked();
    publishLocked();
  }
  notifyCategoryLater("simulator", "Simulator connected",
                      fmt::format("{} connected to {}.", selected.Callsign, loop.sourceName));

  int failures = 0;
  // The cause shown through one interruption of the bridge's samples.
  BridgeFaultHold faultHold;
  // The bridge's sequence of the last recorded sample from this client; 0
  // before one (a new client numbers from its own connection).
  uint64_t recordedSequence = 0;
  while (!ctx.Done()) {
    // The bridge client limits its reads itself, to what its long poll and
    // the measured link need; every other source gets the fixed limit.
    base::Result<flight::Telemetry> read =
        loop.bridge != nullptr ? source->Read(ctx) : source->Read(base::Context::WithTimeout(ctx, kReadTimeout));
    // The flight's durations and time rules measure on this reading, not on
    // the sample's wall-clock time, which a step of the clock would move.
    if (read) read->SteadyStamp = clock_.SteadyNow();
    if (read && loop.bridge != nullptr) {
      // After a wait without news the bridge answers its newest sample
      // again, and a bridge whose simulator went away may keep answering the
      // last one: neither is a reading of the simulator.
      const uint64_t sequence = loop.bridge->Sequence();
      base::SharedLock lock(mu_);
      const flight::Telemetry& latest = flightRun_.LatestLocked();
      // The same sample again carries the same time; an earlier time is a
      // new sample from a bridge computer whose clock was set back.
      const bool notNewer = !latest.Timestamp.IsZero() && read->Timestamp == latest.Timestamp;
      if (notNewer || (recordedSequence != 0 && sequence == recordedSequence)) {
        read = base::Fail(noNewSample());
      } else {
        recordedSequence = sequence;
      }
    }
    if (!read) {
      if (ctx.Done()) return;
      const int n = failures + 1;
      const std::string shownError = ShownPeerText(read.error().Text());
      {
        base::UniqueLock lock(mu_);
        if (!flightRun_.CurrentLocked(generation)) return;
        DiagnosticsState& d = state_.Diagnostics;
        ++d.SimulatorReadFailures;
        if (failures == 0 || n % kReadFailureJournalEvery == 0) {
          appendFailureLocked("simulator", "telemetry-read-failed");
        }
        d.SimulatorLastError = shownError;
        d.SimulatorTelemetryStatus = "Interrupted / retrying";
        const std::string cause = faultHold.Sentence(BridgeFaultOf(read.error()), shownError);
        if (loop.bridge != nullptr) {
          // The bridge's own status may still read connected: the reads say
          // what the flight gets.
          settings_.SetBridgeReadFaultLocked(shownError);
          RemoteSimulatorState& remote = state_.RemoteSimulator;
          remote.Reachable = faultHold.Shown() != BridgeFault::kUnreachable;
          remote.Connected = false;
          remote.LastError = shownError;
          remote.LastChecked = clock_.Now().UTC();
        }
        if (n >= kReadFailureWarnFrom) {
          state_.Busy = false;
          state_.SimConnected = false;
          state_.StatusLevel = StatusLevel::kWarning;
          state_.Status =
              loop.bridge != nullptr ? bridgeInterruption(cause) : std::string(kInterruptedSentence);
        }
        publishLocked();
      }
      failures = n;
      // The rule goes by the kind alone: a bridge reporting X-Plane is
      // reconnected the same way. A bridge is also connected again, at
      // once, when the pilot has changed its settings since: a new pairing
      // key takes effect at the next retry.
      // A bridge read that got no answer is not worth a reconnect: the
      // client already asks on a new connection, and a status request would
      // only wait on the same broken link.
      const bool lostAnswer = loop.bridge != nullptr && base::Is(read.error(), remotesim::kBridgeUnreachable);
      bool reconnect = kind == sim::kXPlane && n >= kXPlaneReconnectFrom && !lostAnswer;
      std::optional<BridgeConfig> newSettings;
      if (loop.bridge != nullptr) {
        BridgeConfig now = bridgeConfig();
        if (now.enabled && (now.address != bridgeSettings.address || now.pairingKey != bridgeSettings.pairingKey)) {
          reconnect = true;
        }
        if (now.enabled) newSettings = std::move(now);
      }
      if (reconnect) {
        (void)source->Close();
        if (newSettings) {
          // A fresh client with the settings in force; it numbers samples
          // from its own connection.
          std::unique_ptr<remotesim::Connector> client = makeBridgeClient(*newSettings);
          loop.bridge = client.get();
          source = std::move(client);
          bridgeSettings = std::move(*newSettings);
          recordedSequence = 0;
        }
        const base::Status again = source->Connect(base::Context::WithTimeout(ctx, kReconnectTimeout));
        if (ctx.Done()) return;
        base::UniqueLock lock(mu_);
        if (!flightRun_.CurrentLocked(generation)) return;
        DiagnosticsState& d = state_.Diagnostics;
        if (!again) {
          d.SimulatorLastError = ShownPeerText(again.error().Text());
          if (loop.bridge != nullptr) {
            settings_.SetBridgeReadFaultLocked(d.SimulatorLastError);
            state_.RemoteSimulator.LastError = d.SimulatorLastError;
            const std::string cause = faultHold.Sentence(BridgeFaultOf(again.error()), d.SimulatorLastError);
            state_.RemoteSimulator.Reachable = faultHold.Shown() != BridgeFault::kUnreachable;
            if (n >= kReadFailureWarnFrom) state_.Status = bridgeInterruption(cause);
          }
        } else {
          ++d.SimulatorReconnects;
          d.SimulatorTelemetryStatus = "Reconnected / waiting for telemetry";
          d.SimulatorLastError.clear();
          failures = 0;
        }
        publishLocked();
      }
      // A bridge read that used up its time has waited enough: the next one
      // goes at once, so a link that came back meanwhile is read at once.
      if (!(lostAnswer && base::Is(read.error(), base::kDeadlineExceeded))) {
        (void)ctx.SleepFor(timings_.flightLoop.readFailureRetry);
      }
      continue;
    }

    std::optional<SampleRound> round;
    {
      base::UniqueLock lock(mu_);
      round = recordSampleLocked(loop, *read);
    }
    if (!round) return;

    if (round->pauseAtTOD) executeTODPause(ctx, *source, round->phase, round->sessionID, round->sample);

    for (const flight::Event& e : round->events) {
      if (e.Severity == flight::Severity::kWarning) {
        notifyCategoryLater("warnings", "Norvane ACARS warning", e.Message);
      }
    }
    // Uploads run beside the loop, so a slow service never holds up the
    // reads that phases and the touchdown come from.
    if (round->telemetryQueued) startTelemetryFlush(round->sessionID);
    if (!round->events.empty() ||
        (round->telemetryQueued && offlineQueues().Events().LenFor(round->sessionID) > 0)) {
      startEventFlush(ctx, round->sessionID);
    }
    if (round->phase == flight::Phase::kReview) {
      sendFinalSync(ctx, generation, round->sessionID, round->summary);
      return;
    }
    failures = 0;
    faultHold.Reset();
  }
}

void App::sendFinalSync(const base::Context& ctx, uint64_t generation, const std::string& sessionID,
                        flight::Summary summary) {
  const std::unique_lock syncing = finalSync_.Sync();
  {
    // A submission that held the sync lock may have cleared the flight.
    base::SharedLock lock(mu_);
    if (!flightRun_.CurrentLocked(generation)) return;
  }
  size_t samples = 0;
  {
    // Waits for a background upload, so no sample goes out twice.
    std::lock_guard flushing(telemetryFlushMu_);
    samples = flushTelemetryOutbox(base::Context::WithTimeout(ctx, kFinalSyncTimeout), sessionID);
  }
  const size_t events = flushEventOutbox(base::Context::WithTimeout(ctx, kFinalSyncTimeout), sessionID);
  {
    base::SharedLock lock(mu_);
    summary = flightRun_.CountedSummaryLocked(state_.Events, std::move(summary));
  }
  const base::Status finished =
      api_->FinishSession(base::Context::WithTimeout(ctx, kFinalSyncTimeout), sessionID, summary);
  if (finished) {
    recordAPISuccess();
  } else {
    recordAPIFailure(finished.error());
  }
  {
    base::UniqueLock lock(mu_);
    if (!flightRun_.CurrentLocked(generation)) return;
    state_.Summary = summary;
    state_.Busy = false;
    const bool remaining = samples > 0 || events > 0;
    state_.Diagnostics.CompletedPendingSync = !finished || remaining;
    if (!finished && api::HTTPStatusCode(finished.error()) == 401) {
      state_.StatusLevel = StatusLevel::kWarning;
      state_.Status =
          "Flight complete and safely stored locally. Your Norvane ACARS sign-in has expired; sign in again and "
          "the final sync will retry when you submit the PIREP.";
    } else if (!finished) {
      state_.StatusLevel = StatusLevel::kWarning;
      state_.Status =
          "Flight complete and safely stored locally. Norvane Virtual is unavailable; final sync will retry when "
          "you submit the PIREP.";
    } else if (remaining) {
      state_.StatusLevel = StatusLevel::kWarning;
      state_.Status = fmt::format(
          "Flight complete. {} telemetry sample(s) and {} event(s) remain queued locally; ACARS will retry before "
          "PIREP submission.",
          samples, events);
    } else {
      state_.StatusLevel = StatusLevel::kSuccess;
      state_.Status = "Flight complete. All ACARS data synchronized. Review the report and submit your PIREP.";
    }
    refreshQueueDiagnosticsLocked();
    publishLocked();
    // The throttle would keep the file written at the review round, whose
    // pending flag this outcome has just changed.
    recovery_.PersistLocked(state_, flightRun_, true);
  }
  notifyCategoryLater("flight_complete", "Flight complete",
                      finished ? "Post-flight review is ready in Norvane ACARS."
                               : "Post-flight review is ready. Final server sync is pending and will retry before "
                                 "PIREP submission.");
}

}  // namespace desktop
