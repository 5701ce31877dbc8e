// The flight run: what the core keeps of the flight being flown apart from
// the view state — its phase machine and event detector, the flight loop's
// cancel function, the latest sample, the generation that tells a loop or a
// submission it outlived its flight, the event counts a recovered flight
// brought along and the time shown as its start. The App owns one and calls
// it from its flight operations, the flight loop and the uploads.
//
// Thread safety: none of its own. Every member whose name ends in Locked
// runs with the App's lock held (for writing when it changes something).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "desktop/recovery.h"
#include "desktop/state.h"
#include "flight/event_builder.h"
#include "flight/events.h"
#include "flight/state_machine.h"

namespace remotesim {
class Connector;
}

namespace desktop {

// What one flight loop knows of its own run while it records.
struct FlightLoop {
  uint64_t generation = 0;
  std::string sourceName;
  const remotesim::Connector* bridge = nullptr;  // the source, when it is the bridge client
  // When a sample was last queued for upload; none before the first.
  std::optional<std::chrono::steady_clock::time_point> telemetryQueuedAt{};
  // The warning of the last position jump while it stays on the status
  // line: since when, and the pilot's acts counted then.
  struct JumpWarning {
    std::string sentence{};
    std::chrono::steady_clock::time_point at{};
    uint64_t pilotActs = 0;
  };
  std::optional<JumpWarning> jumpWarning{};
};

// What a recorded sample leaves for the loop to do outside the lock.
struct SampleRound {
  flight::Telemetry sample;  // clamped
  flight::Phase phase = flight::Phase::kUnset;
  std::vector<flight::Event> events;  // new ones, in order; queued already
  bool telemetryQueued = false;
  bool pauseAtTOD = false;  // the simulator is to be paused at top of descent
  flight::Summary summary;
  std::string sessionID;
};

class FlightRun {
 public:
  // One flight loop as its starter made it: the context that the run's
  // cancel function ends, and the generation it belongs to. A loop changes
  // nothing once its generation is no longer the current one.
  struct Ticket {
    base::Context ctx = base::Context::Background();
    uint64_t generation = 0;
  };

  FlightRun() = default;
  FlightRun(const FlightRun&) = delete;
  FlightRun& operator=(const FlightRun&) = delete;

  // Begins a new generation with a fresh cancellable context below parent,
  // whose cancel becomes the loop's; forgets the counts of a recovered
  // flight. Every starter of a loop takes its ticket here, in the lock hold
  // that sets the machine and the detector.
  Ticket BeginLocked(const base::Context& parent);
  // Ends the flight's generation: machine, detector and start time go, and
  // whatever of the flight still runs is stale from here on.
  void EndLocked();
  // The running loop's cancel function, forgotten here; empty when no loop
  // runs.
  std::function<void()> TakeLoopCancelLocked();

  // Whether generation is the flight that is set now (machine, detector and
  // generation).
  bool CurrentLocked(uint64_t generation) const;
  uint64_t GenerationLocked() const { return generation_; }
  // Whether a flight loop is running (its cancel function is set).
  bool LoopRunningLocked() const { return static_cast<bool>(cancel_); }
  // A flight counts as active while its loop runs, a session is open, or
  // the phase is anything but "idle" and "canceled" ("armed" and "review"
  // count).
  bool ActiveLocked(const ViewState& state) const;

  // The phase machine and the detector of the flight; null without one.
  flight::StateMachine* MachineLocked() const { return machine_.get(); }
  flight::EventDetector* DetectorLocked() const { return detector_.get(); }
  void InstallLocked(std::unique_ptr<flight::StateMachine> machine, std::unique_ptr<flight::EventDetector> detector);

  // The latest sample of the flight loop, clamped; the reference the
  // uploads clamp against.
  const flight::Telemetry& LatestLocked() const { return latest_; }
  void SetLatestLocked(const flight::Telemetry& sample) { latest_ = sample; }

  // Moves an armed flight into tracking with the sample (stamped now when it
  // carries no time); true when it did. Only when enabled.
  bool AutoStartTrackingLocked(bool enabled, const flight::Telemetry& sample, const base::Time& now);

  // The flight's event counters: the view state's events plus those of a
  // recovered flight that its record no longer listed.
  EventCounts EventCountsLocked(const std::vector<flight::Event>& events) const;
  // The summary with those counters.
  flight::Summary CountedSummaryLocked(const std::vector<flight::Event>& events, flight::Summary summary) const;
  // The events of a recovered flight left out of its record's list (after
  // BeginLocked, which clears them).
  void SetRecoveredLeftOutLocked(const EventCounts& leftOut) { recoveredLeftOut_ = leftOut; }
  // The saved sample of a restored flight (after BeginLocked, which clears
  // it), which its first new sample is weighed against; taken by that
  // sample.
  void SetResumeFromLocked(const flight::Telemetry& saved) { resumeFrom_ = saved; }
  std::optional<flight::Telemetry> TakeResumeFromLocked() { return std::exchange(resumeFrom_, std::nullopt); }

  // When the flight started, as the presence activity shows it; zero: none.
  const base::Time& StartedAtLocked() const { return startedAt_; }
  void SetStartedAtLocked(const base::Time& at) { startedAt_ = at; }

  // The step of the wall clock since the previous sample of any flight, when
  // there was one (base::ClockStepWatch).
  std::optional<base::Duration> ClockStepLocked(const base::Clock& clock) { return clockSteps_.Observe(clock); }

  // A loop's cancel function without a loop: a test's stand-in for a
  // running flight loop.
  void SetLoopCancelForTesting(std::function<void()> cancel) { cancel_ = std::move(cancel); }

 private:
  std::unique_ptr<flight::StateMachine> machine_;  // null: no flight
  std::unique_ptr<flight::EventDetector> detector_;
  std::function<void()> cancel_;  // ends the flight loop; empty: none runs
  flight::Telemetry latest_;
  // Moves on with every start, every cancellation and every accepted
  // report, so a loop or a submission that outlives its flight finds itself
  // stale.
  uint64_t generation_ = 0;
  // Zero for a flight started here (BeginLocked clears it).
  EventCounts recoveredLeftOut_;
  std::optional<flight::Telemetry> resumeFrom_;  // none: no restored flight awaits its first sample
  base::Time startedAt_;
  base::ClockStepWatch clockSteps_;
};

}  // namespace desktop
