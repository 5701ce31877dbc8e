// The per-flight event detector: turns consecutive samples into flight events.
//
// Thread safety: none inside; the owner calls it with its own lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flight/event_builder.h"
#include "flight/sample_filters.h"

namespace flight {

// Lift-off is reported once the aircraft has been off the ground
// (detail::offGround: the wheels, not airborne-ish) without a break for
// detail::kAirborneConfirmSeconds of sample time, stamped with the
// first sample of that run and showing it; what the run brings before its
// confirmation (the gear raised meanwhile) is held back and handed out after
// the lift-off, so events come out in the order they happened; touchdown
// (detail::touchesDown) at the first ground sample after such a period, and
// the airborne light advisories only within one; a flicker of the on-ground
// flag therefore makes no events.
// A new flap detent is reported once it has shown on two samples in a row and
// held for a second.
// A lift-off waiting for its confirmation: the run's first sample (with its
// event time) and phase, and the events the run has made meanwhile.
struct PendingLiftOff {
  Telemetry since;
  Phase phase = Phase::kUnset;
  std::vector<Event> held;

  friend bool operator==(const PendingLiftOff&, const PendingLiftOff&) = default;
};

class EventDetector {
 public:
  EventDetector() = default;

  // The new events for one sample, in rule order; phase is only copied into
  // the events.
  std::vector<Event> Update(Phase phase, const Telemetry& t);

  // Takes up a flight saved before a restart: `last` (the saved sample)
  // becomes the previous sample, so that a change that happened across the
  // gap is reported at the next Update, and the once-per-flight warnings and
  // advisories among the saved events are not made again. `airborne` says
  // the flight was known to be in the air (its lift-off was reported); a
  // sample without a time restores nothing but the flags.
  void RestoreForRecovery(const Telemetry& last, const std::vector<Event>& events, bool airborne);

  // The lift-off this detector still waits to confirm, with what it holds
  // back; none outside such a wait. A record of the flight keeps it, so
  // that a restart in the wait still reports them.
  std::optional<PendingLiftOff> Pending() const;
  // After RestoreForRecovery (not airborne): the wait goes on from the
  // saved lift-off, which the next sample airborne long enough confirms.
  void RestorePending(PendingLiftOff pending);

  // Takes sample t, which follows a stretch of the flight that nothing
  // recorded, as its new baseline: no change across the stretch is
  // reported, the lift-off it crossed counts as made, and the ground state
  // is t's. Gives what it still owed: a lift-off that waited for its
  // confirmation (the flight went on, so it happened) and what it held.
  std::vector<Event> TakeUpAfterGap(const Telemetry& t);

 private:
  // Implementation state; see events.cpp. May grow as needed.
  std::optional<Telemetry> previous_;
  bool pauseSeen_ = false;
  bool slewSeen_ = false;
  bool overspeedSeen_ = false;
  bool beaconSeen_ = false;
  bool strobeSeen_ = false;
  bool landingLightSeen_ = false;
  bool flapSeen_ = false;
  int64_t stableFlaps_ = 0;
  int64_t pendingFlaps_ = 0;
  int64_t pendingFlapCount_ = 0;
  // The first sample that showed the pending detent.
  base::Moment pendingFlapsSince_;
  // The current run of off-ground samples; lift-off, touchdown and the
  // airborne light rules believe only a confirmed one.
  detail::AirborneRun airborneRun_;
  // The current run began right after an on-ground sample, so its
  // confirmation is a lift-off (not a flight picked up in the air).
  bool runFromGround_ = false;
  // The first sample of the current airborne run (with its event time) and
  // the phase it came with: the moment and the state a lift-off shows.
  std::optional<Telemetry> runStart_;
  Phase runStartPhase_ = Phase::kUnset;
  // Events of the current run off the ground made before its confirmation,
  // in the order they were detected, handed out with the lift-off (or when
  // the run ends on the ground).
  std::vector<Event> held_;
  // How many of held_ came before or with the run's first sample: the
  // lift-off, which shows that sample, comes out after them and before the
  // rest. Counted, not read from the events' wall-clock times, which a step
  // of the clock inside the wait would reorder.
  size_t heldBeforeLiftOff_ = 0;
  // Samples before the current one, for the touchdown rate.
  detail::RecentSamples recent_;

  // held_ handed out with what this sample made (out), the lift-off among
  // them at liftOff when there is one; held_ is emptied.
  std::vector<Event> releaseHeld(std::vector<Event> out, std::optional<size_t> liftOff);
  void flapTransition(const Telemetry& t, const base::Moment& when, Phase phase,
                      std::vector<Event>& out);
};

inline EventDetector NewEventDetector() { return EventDetector(); }

}  // namespace flight
