#include "flight/events.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>

namespace flight {
namespace {

constexpr double kHardLandingFPM = -600;
constexpr double kOverspeedKnots = 350;
constexpr double kRefuelPounds = 250;
constexpr double kLandingLightCeilingFeet = 10000;
constexpr double kHighSpeedFlapKnots = 250;
constexpr double kHighSpeedFlapPercent = 20;
// A flap surface moves through several detents on its way; a new detent is
// believed once it has shown on two samples in a row and held this long.
constexpr double kFlapHoldSeconds = 1.0;

// The flap detent of a sample: the nearest multiple of 5 %, halves away from
// zero (22 -> 20, 22.5 -> 25).
int64_t roundedFlaps(double flaps) {
  return static_cast<int64_t>(std::round(std::clamp(flaps, 0.0, 100.0) / 5)) * 5;
}

}  // namespace

std::vector<Event> EventDetector::Update(Phase phase, const Telemetry& t) {
  base::Time when = t.Timestamp;
  if (when.IsZero() && previous_) when = previous_->Timestamp;
  std::vector<Event> out;
  std::optional<size_t> liftOffAt;  // the lift-off's place in out
  auto add = [&](std::string_view kind, std::string_view message, Severity severity) {
    out.push_back(NewEvent(kind, message, severity, when, phase, t));
  };

  // Touchdown needs the run as it stood before this sample; the run then
  // takes it.
  const bool touchedDown = previous_ && detail::touchesDown(airborneRun_, *previous_, t);
  const bool up = detail::offGround(t);
  const bool wasUp = previous_ && detail::offGround(*previous_);
  if (up && !airborneRun_.confirmed() && !wasUp) runFromGround_ = previous_.has_value();
  const base::Moment moment(when, t.SteadyStamp);
  const base::Moment runSinceBefore = airborneRun_.since();
  const bool liftOff = airborneRun_.update(up, moment) && runFromGround_;
  const bool airborne = airborneRun_.confirmed();
  // The lift-off is confirmed seconds after it happened, while the pilot may
  // already have raised the gear: it is stamped with the run's first sample
  // and shows that sample, so the timeline puts it where it happened.
  const bool runStartsHere = up && (!wasUp || airborneRun_.since() != runSinceBefore);
  if (runStartsHere) {
    runStart_ = t;
    runStart_->Timestamp = when;
    runStartPhase_ = phase;
  }

  if (!previous_) {
    if (std::isfinite(t.FlapsPercent)) stableFlaps_ = roundedFlaps(t.FlapsPercent);
  } else {
    const Telemetry& p = *previous_;
    if (t.ParkingBrake != p.ParkingBrake) {
      add(kind::kParkingBrake, t.ParkingBrake ? "Parking brake set" : "Parking brake released",
          Severity::kInfo);
    }
    if (t.EngineRunning != p.EngineRunning) {
      add(kind::kEngine, t.EngineRunning ? "Engine started" : "Engine stopped", Severity::kInfo);
    }
    if (t.GearDown != p.GearDown) {
      add(kind::kGear, t.GearDown ? "Gear down" : "Gear up", Severity::kInfo);
    }
    if (liftOff && runStart_) {
      liftOffAt = out.size();
      out.push_back(NewEvent(kind::kAirborne, "Airborne", Severity::kInfo, runStart_->Timestamp,
                             runStartPhase_ == Phase::kUnset ? phase : runStartPhase_, *runStart_));
    }
    if (touchedDown) {
      Telemetry touchdown = t;
      touchdown.Timestamp = when;
      const double rate = detail::landingFigures(recent_, touchdown, p).VerticalSpeedFPM;
      add(kind::kTouchdown, fmt::format("Touchdown: {:.0f} fpm", rate), Severity::kInfo);
      if (rate < kHardLandingFPM) {
        add(kind::kHardLanding, fmt::format("Hard landing: {:.0f} fpm", rate), Severity::kWarning);
      }
    }
    flapTransition(t, moment, phase, out);
  }

  if (!t.OnGround && t.IndicatedAirspeedKnots > kOverspeedKnots && !overspeedSeen_) {
    overspeedSeen_ = true;
    add(kind::kOverspeed, fmt::format("Overspeed detected: {:.0f} KIAS", t.IndicatedAirspeedKnots),
        Severity::kWarning);
  }
  if (t.Paused && !pauseSeen_) {
    pauseSeen_ = true;
    add(kind::kPause, "Simulator pause detected", Severity::kWarning);
  }
  if (t.Slew && !slewSeen_) {
    slewSeen_ = true;
    add(kind::kSlew, "Simulator slew mode detected", Severity::kWarning);
  }
  if (previous_ && !t.OnGround && t.FuelPounds - previous_->FuelPounds > kRefuelPounds) {
    add(kind::kAirborneRefuel,
        fmt::format("Fuel increased by {:.0f} lb while airborne",
                    t.FuelPounds - previous_->FuelPounds),
        Severity::kWarning);
  }
  if (t.EngineRunning && !t.BeaconLight && !beaconSeen_) {
    beaconSeen_ = true;
    add(kind::kLightingAdvisory, "Beacon light is off while an engine is running",
        Severity::kAdvisory);
  }
  if (airborne && !t.StrobeLight && !strobeSeen_) {
    strobeSeen_ = true;
    add(kind::kLightingAdvisory, "Strobe light is off while airborne", Severity::kAdvisory);
  }
  if (airborne && t.AGLFeet > 0 && t.AGLFeet < kLandingLightCeilingFeet && !t.LandingLight &&
      !landingLightSeen_) {
    landingLightSeen_ = true;
    add(kind::kLightingAdvisory, "Landing light is off below 10,000 ft AGL", Severity::kAdvisory);
  }
  if (!t.OnGround && t.IndicatedAirspeedKnots > kHighSpeedFlapKnots &&
      t.FlapsPercent > kHighSpeedFlapPercent && !flapSeen_) {
    flapSeen_ = true;
    add(kind::kFlapAdvisory,
        fmt::format("High-speed flap use: {:.0f}% at {:.0f} KIAS", t.FlapsPercent,
                    t.IndicatedAirspeedKnots),
        Severity::kAdvisory);
  }

  if (previous_) {
    *previous_ = t;
  } else {
    previous_ = t;
  }
  previous_->Timestamp = when;
  recent_.push(*previous_);

  // What happens while a run off the ground waits for its confirmation (the
  // gear raised right after rotation) waits with it, so that the lift-off,
  // stamped at the run's first sample, comes out before it and every event
  // leaves in the order it happened. A run that ends on the ground lets the
  // held events go as they are.
  if (!t.OnGround && runFromGround_ && !airborne) {
    held_.insert(held_.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
    if (runStartsHere) heldBeforeLiftOff_ = held_.size();
    return {};
  }
  if (held_.empty()) return out;
  return releaseHeld(std::move(out), liftOffAt);
}

std::vector<Event> EventDetector::releaseHeld(std::vector<Event> out, std::optional<size_t> liftOff) {
  std::vector<Event> all;
  all.reserve(held_.size() + out.size());
  const size_t before = std::min(heldBeforeLiftOff_, held_.size());
  const auto split = held_.begin() + static_cast<std::ptrdiff_t>(before);
  all.insert(all.end(), std::make_move_iterator(held_.begin()), std::make_move_iterator(split));
  if (liftOff) all.push_back(std::move(out[*liftOff]));
  all.insert(all.end(), std::make_move_iterator(split), std::make_move_iterator(held_.end()));
  for (size_t i = 0; i < out.size(); ++i) {
    if (i != liftOff) all.push_back(std::move(out[i]));
  }
  held_.clear();
  heldBeforeLiftOff_ = 0;
  return all;
}

void EventDetector::RestoreForRecovery(const Telemetry& last, const std::vector<Event>& events, bool airborne) {
  for (const Event& e : events) {
    if (e.Kind == kind::kOverspeed) overspeedSeen_ = true;
    if (e.Kind == kind::kPause) pauseSeen_ = true;
    if (e.Kind == kind::kSlew) slewSeen_ = true;
    if (e.Kind == kind::kFlapAdvisory) flapSeen_ = true;
    // The three light advisories share one kind; their messages tell them
    // apart.
    if (e.Kind == kind::kLightingAdvisory) {
      if (e.Message.starts_with("Beacon")) beaconSeen_ = true;
      if (e.Message.starts_with("Strobe")) strobeSeen_ = true;
      if (e.Message.starts_with("Landing light")) landingLightSeen_ = true;
    }
  }
  if (last.Timestamp.IsZero()) return;
  previous_ = last;
  recent_.clear();
  recent_.push(last);
  if (std::isfinite(last.FlapsPercent)) stableFlaps_ = roundedFlaps(last.FlapsPercent);
  pendingFlaps_ = stableFlaps_;
  pendingFlapCount_ = 0;
  airborneRun_.reset();
  runFromGround_ = false;
  if (!last.OnGround) {
    if (airborne) {
      // In the air before the gap: the next ground contact is a touchdown.
      airborneRun_.startConfirmed(SampleMoment(last));
    } else {
      // Just off the ground, lift-off not yet confirmed: it still is once
      // the run has lasted.
      runFromGround_ = true;
      (void)airborneRun_.update(true, SampleMoment(last));
      // The saved sample is the earliest of the run still known; its phase
      // is the one the next sample brings.
      runStart_ = last;
      runStartPhase_ = Phase::kUnset;
    }
  }
}

std::optional<PendingLiftOff> EventDetector::Pending() const {
  if (!runFromGround_ || airborneRun_.confirmed() || airborneRun_.since().IsZero() || !runStart_) {
    return std::nullopt;
  }
  return PendingLiftOff{.since = *runStart_, .phase = runStartPhase_, .held = held_};
}

void EventDetector::RestorePending(PendingLiftOff pending) {
  if (pending.since.Timestamp.IsZero()) return;
  runFromGround_ = true;
  airborneRun_.reset();
  (void)airborneRun_.update(true, pending.since.Timestamp);
  runStart_ = std::move(pending.since);
  runStartPhase_ = pending.phase;
  held_ = std::move(pending.held);
  // A record keeps the held events in the order they were detected; those
  // of the run's first sample carry its time.
  heldBeforeLiftOff_ = 0;
  while (heldBeforeLiftOff_ < held_.size() && held_[heldBeforeLiftOff_].Timestamp <= runStart_->Timestamp) {
    ++heldBeforeLiftOff_;
  }
}

std::vector<Event> EventDetector::TakeUpAfterGap(const Telemetry& t) {
  std::vector<Event> owed;
  if (const std::optional<PendingLiftOff> pending = Pending()) {
    std::vector<Event> liftOff{NewEvent(kind::kAirborne, "Airborne", Severity::kInfo, pending->since.Timestamp,
                                        pending->phase, pending->since)};
    owed = releaseHeld(std::move(liftOff), 0);
  }
  held_.clear();
  heldBeforeLiftOff_ = 0;
  runStart_.reset();
  runStartPhase_ = Phase::kUnset;
  runFromGround_ = false;
  airborneRun_.reset();
  base::Time when = t.Timestamp;
  if (when.IsZero() && previous_) when = previous_->Timestamp;
  // Off the ground after the stretch: in the air all along, so the next
  // ground contact is a touchdown.
  if (detail::offGround(t)) airborneRun_.startConfirmed(when);
  previous_ = t;
  previous_->Timestamp = when;
  recent_.clear();
  recent_.push(*previous_);
  if (std::isfinite(t.FlapsPercent)) stableFlaps_ = roundedFlaps(t.FlapsPercent);
  pendingFlaps_ = stableFlaps_;
  pendingFlapCount_ = 0;
  return owed;
}

void EventDetector::flapTransition(const Telemetry& t, const base::Moment& when, Phase phase,
                                   std::vector<Event>& out) {
  // A sample without a usable flap value says nothing about the detent.
  if (!std::isfinite(t.FlapsPercent)) return;
  const int64_t d = roundedFlaps(t.FlapsPercent);
  if (d == stableFlaps_) {
    pendingFlapCount_ = 0;
    pendingFlaps_ = d;
    return;
  }
  if (d != pendingFlaps_ || pendingFlapCount_ == 0) {
    pendingFlaps_ = d;
    pendingFlapCount_ = 1;
    pendingFlapsSince_ = when;
    return;
  }
  if (pendingFlapCount_ < 2) ++pendingFlapCount_;
  if (pendingFlapCount_ >= 2 && base::SecondsBetween(pendingFlapsSince_, when) >= kFlapHoldSeconds) {
    out.push_back(NewEvent(kind::kFlaps, fmt::format("Flaps {}% to {}%", stableFlaps_, d),
                           Severity::kInfo, when.Wall, phase, t));
    stableFlaps_ = d;
    pendingFlapCount_ = 0;
  }
}

}  // namespace flight
