#include "flight/state_machine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace flight {
namespace {

constexpr double kTakeoffGroundSpeedKnots = 40;
constexpr double kTaxiGroundSpeedKnots = 5;
constexpr double kClimbAGLFeet = 500;
constexpr double kTransitionAltitudeFeet = 10000;  // cruise floor, approach ceiling (AGL)
constexpr double kCruiseOpenVSFPM = 300;
constexpr double kCruiseBreakVSFPM = 1000;
constexpr double kCruiseBandFeet = 500;
constexpr double kCruiseWindowSeconds = 60;
constexpr double kDescentVSFPM = -500;
constexpr double kDescentDropFeet = 1000;
constexpr double kLandingSlowGroundSpeedKnots = 60;
constexpr double kShortHopGroundAGLFeet = 30;
constexpr double kShortHopSteepVSFPM = -500;
constexpr double kShortHopSteepDropFeet = 750;
constexpr double kShortHopShallowVSFPM = -250;
constexpr double kShortHopShallowDropFeet = 500;
constexpr double kBounceWindowSeconds = 20;
constexpr double kBounceRiseFeet = 2;
constexpr double kMaxPositionLegNM = 50;
constexpr double kMaxSpeedLegSeconds = 15;
constexpr double kBlockInRadiusNM = 5.0;
constexpr double kBlockInSeconds = 15;

constexpr std::string_view kAutomaticReason =
    "At destination with parking brake set, engines stopped and aircraft stationary for 15 seconds";
constexpr std::string_view kManualReason = "Pilot used Force Finish";

// A duration of the summary: whole seconds, truncated, never negative (a
// wall clock stepped back between two marks measured on their times).
int64_t wholeSeconds(const base::Moment& from, const base::Moment& to) {
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(base::Between(from, to)).count());
}

std::optional<int64_t> ageMS(const base::Time& mark, const base::Moment& markMoment, const base::Moment& last) {
  if (mark.IsZero()) return std::nullopt;
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  base::Between(markMoment, last)).count());
}

// The mark that lies age before the reading at.
std::optional<base::SteadyTime> markBefore(const std::optional<int64_t>& ageMS, base::SteadyTime at) {
  if (!ageMS) return std::nullopt;
  return at - std::chrono::milliseconds(*ageMS);
}

bool isResumablePhase(Phase p) {
  switch (p) {
    case Phase::kArmed:
    case Phase::kPushback:
    case Phase::kTaxiOut:
    case Phase::kTakeoff:
    case Phase::kClimb:
    case Phase::kCruise:
    case Phase::kDescent:
    case Phase::kApproach:
    case Phase::kLanding:
    case Phase::kTaxiIn:
    case Phase::kBlockIn:
      return true;
    case Phase::kUnset:
    case Phase::kIdle:
    case Phase::kReview:
    case Phase::kCanceled:
      return false;
  }
  return false;
}

}  // namespace

StateMachine::StateMachine() : StateMachine(base::SystemClock()) {}

StateMachine::StateMachine(const base::Clock& clock) : clock_(&clock), phase_(Phase::kIdle) {}

void StateMachine::SetDestination(double latitude, double longitude) {
  destinationLat_ = latitude;
  destinationLon_ = longitude;
  hasDestination_ = detail::validCoordinate(latitude, longitude);
}

void StateMachine::SetRunways(std::vector<Runway> runways) { runways_ = std::move(runways); }

void StateMachine::SetPlannedRunway(std::string_view runway) {
  plannedRunway_ = detail::normalizeRunwayIdent(runway);
}

void StateMachine::resetSampleHistory() {
  previous_.reset();
  cruiseStableSince_ = base::Moment{};
  cruiseStableAltitude_ = 0;
  blockCandidate_ = base::Moment{};
  firstTouchdown_ = base::Moment{};
  bounceAirborne_ = false;
  touchdownAGL_ = 0;
  airborneRun_.reset();
  airborneAtSettled_ = false;
  recent_.clear();
  resumePending_ = false;
  resumedAges_.reset();
}

void StateMachine::Arm() {
  phase_ = Phase::kArmed;
  summary_ = ::flight::Summary{};
  startedSteady_.reset();
  airborneSteady_.reset();
  landedSteady_.reset();
  highestAltitude_ = 0;
  positionDistanceNM_ = 0;
  speedDistanceNM_ = 0;
  resetSampleHistory();
}

void StateMachine::ForceStart(Telemetry sample) {
  if (sample.Timestamp.IsZero()) {
    sample.Timestamp = clock_->Now().UTC();
    if (!sample.SteadyStamp) sample.SteadyStamp = clock_->SteadyNow();
  }
  if (resumePending_) resumeOn(sample);
  phase_ = Phase::kPushback;
  beginIfNeeded(sample);
  remember(sample);
}

void StateMachine::Cancel() { phase_ = Phase::kCanceled; }

::flight::Phase StateMachine::Update(Telemetry t) {
  if (t.Timestamp.IsZero()) {
    t.Timestamp = clock_->Now().UTC();
    if (!t.SteadyStamp) t.SteadyStamp = clock_->SteadyNow();
  }
  if (resumePending_) resumeOn(t);
  recordExtremesAndDistance(t);
  // Checkpoints belong to the approach to the destination: a shallow
  // lift-off passes below 1000 ft with a low climb rate too, and would
  // otherwise fill them before the flight has begun.
  if (phase_ == Phase::kDescent || phase_ == Phase::kApproach) {
    detail::captureApproachCheckpoint(summary_, t);
  }
  trackBounce(t);
  recoverShortHopPhase(t);
  applyPhaseRule(t);
  remember(t);
  return phase_;
}

void StateMachine::ForceFinish(const Telemetry& sample) {
  if (resumePending_) resumeOn(sample);
  beginIfNeeded(sample);
  finishSummary(sample);
  summary_.CompletionMode = "manual";
  summary_.CompletionReason = std::string(kManualReason);
  phase_ = Phase::kReview;
  remember(sample);
}

bool StateMachine::RestoreForRecovery(::flight::Phase phase, const ::flight::Summary& summary,
                                      const Telemetry& last) {
  if (!isResumablePhase(phase)) return false;
  phase_ = phase;
  summary_ = summary;
  startedSteady_.reset();
  airborneSteady_.reset();
  landedSteady_.reset();
  highestAltitude_ = std::max(summary.MaxAltitudeFeet, last.AltitudeFeet);
  positionDistanceNM_ = summary.DistanceFlownNM;
  speedDistanceNM_ = summary.DistanceFlownNM;
  resetSampleHistory();
  if (!last.Timestamp.IsZero()) {
    previous_ = last;
    recent_.push(last);
    // A flight interrupted in the air had long been airborne; without this
    // its touchdown right after the restart would never be counted and the
    // flight could not complete on its own.
    if (detail::isAirborneFlightPhase(phase) && detail::telemetryAirborne(last)) {
      airborneRun_.startConfirmed(SampleMoment(last));
    }
    resumePending_ = true;
  }
  return true;
}

namespace {

// The phase a single sample shows, for a flight last known in phase
// recorded: phases only move forward, and a flight that has landed stays
// landed.
Phase phaseShownBy(Phase recorded, const Telemetry& t) {
  const bool inAir = detail::isAirborneFlightPhase(recorded);
  const bool landed = recorded == Phase::kLanding || recorded == Phase::kTaxiIn || recorded == Phase::kBlockIn;
  if (!detail::telemetryAirborne(t)) {
    if (!inAir) return recorded;
    return t.GroundSpeedKnots >= kLandingSlowGroundSpeedKnots ? Phase::kLanding : Phase::kTaxiIn;
  }
  if (landed) return recorded;
  Phase shown = Phase::kClimb;
  if (t.AGLFeet < kTransitionAltitudeFeet && t.VerticalSpeedFPM <= kShortHopShallowVSFPM) {
    shown = Phase::kApproach;
  } else if (t.VerticalSpeedFPM < kDescentVSFPM) {
    shown = Phase::kDescent;
  } else if (t.AGLFeet < kClimbAGLFeet) {
    shown = Phase::kTakeoff;
  } else if (std::abs(t.VerticalSpeedFPM) < kCruiseOpenVSFPM && t.AltitudeFeet > kTransitionAltitudeFeet) {
    shown = Phase::kCruise;
  }
  return inAir && recorded > shown ? recorded : shown;
}

}  // namespace

::flight::Phase StateMachine::TakeUpAfterGap(Telemetry t) {
  if (!isResumablePhase(phase_)) return phase_;
  if (t.Timestamp.IsZero()) t.Timestamp = clock_->Now().UTC();
  // The carried ages of the marks are placed on this run's clock first.
  if (resumePending_) resumeOn(t);
  const ::flight::Phase shown = phaseShownBy(phase_, t);
  resetSampleHistory();
  // Without a previous sample: the extremes of t, no leg across the stretch.
  recordExtremesAndDistance(t);
  if (detail::telemetryAirborne(t) && detail::isAirborneFlightPhase(shown)) {
    // The recorded airborne time begins here when the lift-off fell into
    // the stretch.
    markAirborne(t);
    airborneRun_.startConfirmed(SampleMoment(t));
    airborneAtSettled_ = true;
  }
  if (detail::isAirborneFlightPhase(phase_) && !detail::telemetryAirborne(t) && summary_.LandedAt.IsZero()) {
    // The landing fell into the stretch: the airborne time ends and the
    // taxi-in begins at the first sample seen on the ground, and the
    // touchdown figures stay unmeasured (no touchdown was seen).
    summary_.LandedAt = t.Timestamp;
    landedSteady_ = t.SteadyStamp;
  }
  phase_ = shown;
  recent_.push(t);
  previous_ = t;
  return phase_;
}

MarkAges StateMachine::MarkAgesAtLastSample() const {
  // Restored and not yet placed on this run's clock: the carried ages still
  // hold.
  if (resumePending_ && resumedAges_) return *resumedAges_;
  if (!previous_) return {};
  const base::Moment last = SampleMoment(*previous_);
  return {.StartedMS = ageMS(summary_.StartedAt, startedMark(), last),
          .AirborneMS = ageMS(summary_.AirborneAt, airborneMark(), last),
          .LandedMS = ageMS(summary_.LandedAt, landedMark(), last)};
}

void StateMachine::ResumeMarkAges(const MarkAges& ages) {
  if (resumePending_) resumedAges_ = ages;
}

void StateMachine::resumeOn(const Telemetry& t) {
  // The monotonic clock of the run before the restart is gone: the restored
  // sample is placed as far before this one as their times say (a clock set
  // back meanwhile counts as no time at all), and the marks as far before
  // the restored sample as the record says.
  if (!t.SteadyStamp || !previous_) return;
  resumePending_ = false;
  const base::Duration gap = std::max(base::Duration::zero(), t.Timestamp.Sub(previous_->Timestamp));
  const base::SteadyTime last = *t.SteadyStamp - std::chrono::duration_cast<base::SteadyTime::duration>(gap);
  previous_->SteadyStamp = last;
  recent_.clear();
  recent_.push(*previous_);
  if (airborneRun_.confirmed()) airborneRun_.startConfirmed(SampleMoment(*previous_));
  if (resumedAges_) {
    startedSteady_ = markBefore(resumedAges_->StartedMS, last);
    airborneSteady_ = markBefore(resumedAges_->AirborneMS, last);
    landedSteady_ = markBefore(resumedAges_->LandedMS, last);
    resumedAges_.reset();
  }
}

void StateMachine::remember(const Telemetry& t) {
  if (airborneRun_.update(detail::telemetryAirborne(t), SampleMoment(t))) settleAirborneAt();
  recent_.push(t);
  previous_ = t;
}

void StateMachine::recordExtremesAndDistance(const Telemetry& t) {
  highestAltitude_ = std::max(highestAltitude_, t.AltitudeFeet);
  // std::max keeps its first argument when the second is NaN, so a
  // non-finite value never replaces a recorded extreme.
  summary_.MaxAltitudeFeet = std::max(summary_.MaxAltitudeFeet, t.AltitudeFeet);
  summary_.MaxAGLFeet = std::max(summary_.MaxAGLFeet, t.AGLFeet);
  summary_.MaxIASKnots = std::max(summary_.MaxIASKnots, t.IndicatedAirspeedKnots);
  summary_.MaxGroundSpeedKnots = std::max(summary_.MaxGroundSpeedKnots, t.GroundSpeedKnots);
  summary_.MaxClimbFPM = std::max(summary_.MaxClimbFPM, t.VerticalSpeedFPM);
  summary_.MaxDescentFPM = std::min(summary_.MaxDescentFPM, t.VerticalSpeedFPM);

  if (!previous_) return;
  const Telemetry& p = *previous_;
  // Slew moves the aircraft without flying it, so neither leg counts; a
  // pause only stops the clock, so only the speed leg skips it.
  const bool slewing = p.Slew || t.Slew;
  const bool pausedOrSlewing = slewing || p.Paused || t.Paused;

  if (!slewing && detail::validCoordinate(p.Latitude, p.Longitude) &&
      detail::validCoordinate(t.Latitude, t.Longitude)) {
    const double leg = detail::distanceNM(p.Latitude, p.Longitude, t.Latitude, t.Longitude);
    if (leg >= 0 && leg < kMaxPositionLegNM) positionDistanceNM_ += leg;
  }

  const double dt = base::SecondsBetween(SampleMoment(p), SampleMoment(t));
  if (dt > 0 && dt <= kMaxSpeedLegSeconds && !pausedOrSlewing) {
    const double a = t.GroundSpeedKnots > 0 ? t.GroundSpeedKnots : 0;
    const double b = p.GroundSpeedKnots > 0 ? p.GroundSpeedKnots : 0;
    const double mean = (a + b) / 2;
    if (mean >= 1) speedDistanceNM_ += dt * mean / 3600;
  }

  summary_.DistanceFlownNM = std::max(positionDistanceNM_, speedDistanceNM_);
}

void StateMachine::trackBounce(const Telemetry& t) {
  if (firstTouchdown_.IsZero()) return;
  const double since = base::SecondsBetween(firstTouchdown_, SampleMoment(t));
  if (!(since <= kBounceWindowSeconds)) return;
  // On the wheels the reported height is the reference point's, several
  // feet up; only a rise clearly above the touchdown height is a bounce.
  if (!t.OnGround && t.AGLFeet - touchdownAGL_ > kBounceRiseFeet) {
    bounceAirborne_ = true;
    summary_.HighestBounceAGLFeet = std::max(summary_.HighestBounceAGLFeet, t.AGLFeet);
  } else if (bounceAirborne_ && t.OnGround) {
    ++summary_.BounceCount;
    bounceAirborne_ = false;
  }
}

void StateMachine::recoverShortHopPhase(const Telemetry& t) {
  const bool airbornePhase = detail::isAirborneFlightPhase(phase_);
  // The airborne run must have held for a while: a one-sample lift of the
  // weight-on-wheels flag on the takeoff roll is not a flight.
  if (previous_ && !summary_.AirborneAt.IsZero() && airbornePhase &&
      detail::telemetryAirborne(*previous_) && airborneRun_.confirmed() && t.OnGround &&
      t.AGLFeet <= kShortHopGroundAGLFeet) {
    markTouchdown(t, *previous_);
    phase_ = Phase::kLanding;
    return;
  }
  if (!detail::telemetryAirborne(t) || t.Paused || t.Slew) return;
  double drop = highestAltitude_ - t.AltitudeFeet;
  if (!(drop > 0)) drop = 0;
  if (phase_ == Phase::kClimb && t.VerticalSpeedFPM <= kShortHopSteepVSFPM &&
      drop >= kShortHopSteepDropFeet) {
    phase_ = t.AGLFeet < kTransitionAltitudeFeet ? Phase::kApproach : Phase::kDescent;
    return;
  }
  if ((phase_ == Phase::kClimb || phase_ == Phase::kCruise || phase_ == Phase::kDescent) &&
      t.AGLFeet < kTransitionAltitudeFeet && t.VerticalSpeedFPM <= kShortHopShallowVSFPM &&
      drop >= kShortHopShallowDropFeet) {
    phase_ = Phase::kApproach;
  }
}

void StateMachine::applyPhaseRule(const Telemetry& t) {
  const double gs = t.GroundSpeedKnots;
  if (phase_ == Phase::kArmed) {
    if (t.EngineRunning && (!t.ParkingBrake || gs > 1)) {
      beginIfNeeded(t);
      phase_ = Phase::kPushback;
    }
  } else if (phase_ == Phase::kPushback || phase_ == Phase::kTaxiOut) {
    if (detail::telemetryAirborne(t) && gs > kTakeoffGroundSpeedKnots) {
      markAirborne(t);
      phase_ = Phase::kTakeoff;
    } else if (phase_ == Phase::kPushback && gs >= kTaxiGroundSpeedKnots) {
      phase_ = Phase::kTaxiOut;
    }
  } else if (phase_ == Phase::kTakeoff) {
    if (t.AGLFeet >= kClimbAGLFeet) phase_ = Phase::kClimb;
  } else if (phase_ == Phase::kClimb) {
    if (cruiseWindowSaysCruise(t)) phase_ = Phase::kCruise;
  } else if (phase_ == Phase::kCruise) {
    if (t.VerticalSpeedFPM < kDescentVSFPM &&
        highestAltitude_ - t.AltitudeFeet >= kDescentDropFeet) {
      phase_ = Phase::kDescent;
    }
  } else if (phase_ == Phase::kDescent) {
    if (t.AGLFeet < kTransitionAltitudeFeet) phase_ = Phase::kApproach;
  } else if (phase_ == Phase::kApproach) {
    if (previous_ && detail::touchesDown(airborneRun_, *previous_, t)) {
      markTouchdown(t, *previous_);
      phase_ = Phase::kLanding;
    }
  } else if (phase_ == Phase::kLanding) {
    if (t.OnGround && gs < kLandingSlowGroundSpeedKnots) phase_ = Phase::kTaxiIn;
  } else if (phase_ == Phase::kTaxiIn) {
    if (blockInCompletes(t)) {
      phase_ = Phase::kBlockIn;
      finishSummary(t);
      summary_.CompletionMode = "automatic";
      summary_.CompletionReason = std::string(kAutomaticReason);
      phase_ = Phase::kReview;
    }
  }
}

bool StateMachine::cruiseWindowSaysCruise(const Telemetry& t) {
  if (!(t.AltitudeFeet > kTransitionAltitudeFeet)) {
    cruiseStableSince_ = base::Moment{};
    cruiseStableAltitude_ = 0;
    return false;
  }
  const double vs = std::fabs(t.VerticalSpeedFPM);
  if (cruiseStableSince_.IsZero()) {
    if (vs < kCruiseOpenVSFPM) {
      cruiseStableSince_ = SampleMoment(t);
      cruiseStableAltitude_ = t.AltitudeFeet;
    }
    return false;
  }
  if (std::fabs(t.AltitudeFeet - cruiseStableAltitude_) > kCruiseBandFeet ||
      vs > kCruiseBreakVSFPM) {
    cruiseStableSince_ = base::Moment{};
    cruiseStableAltitude_ = 0;
    return false;
  }
  return base::SecondsBetween(cruiseStableSince_, SampleMoment(t)) >= kCruiseWindowSeconds;
}

bool StateMachine::blockInCompletes(const Telemetry& t) {
  const bool qualifies = t.OnGround && t.ParkingBrake && !t.EngineRunning &&
                         t.GroundSpeedKnots < 1 && withinDestination(kBlockInRadiusNM, t);
  if (!qualifies) {
    blockCandidate_ = base::Moment{};
    return false;
  }
  if (blockCandidate_.IsZero()) blockCandidate_ = SampleMoment(t);
  return base::SecondsBetween(blockCandidate_, SampleMoment(t)) >= kBlockInSeconds;
}

bool StateMachine::withinDestination(double radiusNM, const Telemetry& t) const {
  if (!hasDestination_) return true;
  if (!detail::validCoordinate(t.Latitude, t.Longitude)) return false;
  return detail::distanceNM(t.Latitude, t.Longitude, destinationLat_, destinationLon_) <= radiusNM;
}

void StateMachine::beginIfNeeded(const Telemetry& t) {
  if (!summary_.StartedAt.IsZero()) return;
  summary_.StartedAt = t.Timestamp;
  startedSteady_ = t.SteadyStamp;
  summary_.StartFuelPounds = t.FuelPounds;
}

void StateMachine::markAirborne(const Telemetry& t) {
  beginIfNeeded(t);
  if (summary_.AirborneAt.IsZero()) {
    summary_.AirborneAt = t.Timestamp;
    airborneSteady_ = t.SteadyStamp;
  }
}

void StateMachine::settleAirborneAt() {
  // Once per flight, and only for the run that took the aircraft up: a run
  // after the landing (a touch-and-go, a long bounce) is not the lift-off.
  if (airborneAtSettled_ || summary_.AirborneAt.IsZero() || !summary_.LandedAt.IsZero()) return;
  airborneAtSettled_ = true;
  // A flag flicker on the roll stamped the lift-off too early; the run that
  // held for the confirmation time is when the wheels really left.
  const base::Moment& since = airborneRun_.since();
  if (base::Between(airborneMark(), since) > base::Duration::zero()) {
    summary_.AirborneAt = since.Wall;
    airborneSteady_ = since.Steady;
  }
}

void StateMachine::markTouchdown(const Telemetry& t, const Telemetry& previous) {
  if (!summary_.LandedAt.IsZero()) return;
  summary_.LandedAt = t.Timestamp;
  landedSteady_ = t.SteadyStamp;
  firstTouchdown_ = SampleMoment(t);
  touchdownAGL_ = std::isfinite(t.AGLFeet) ? t.AGLFeet : 0;
  const detail::LandingFigures figures = detail::landingFigures(recent_, t, previous);
  summary_.LandingRateFPM = figures.VerticalSpeedFPM;
  summary_.TouchdownIASKnots = figures.IndicatedAirspeedKnots;
  summary_.TouchdownGroundSpeedKnots = t.GroundSpeedKnots;
  summary_.TouchdownHeadingDegrees = t.HeadingDegrees;
  summary_.TouchdownFlapsPercent = t.FlapsPercent;
  summary_.TouchdownGearDown = t.GearDown;
  summary_.TouchdownLandingLight = t.LandingLight;
  summary_.LandingFuelPounds = t.FuelPounds;
  const bool validPosition = detail::validCoordinate(t.Latitude, t.Longitude);
  if (hasDestination_ && validPosition) {
    summary_.TouchdownDistanceNM =
        detail::distanceNM(t.Latitude, t.Longitude, destinationLat_, destinationLon_);
  }
  if (validPosition && !runways_.empty()) {
    RunwayAnalysis analysis = detail::analyzeRunwayTouchdown(runways_, plannedRunway_, t);
    if (!analysis.RunwayIdent.empty()) summary_.RunwayAnalysis = std::move(analysis);
  }
}

void StateMachine::finishSummary(const Telemetry& t) {
  if (summary_.StartedAt.IsZero()) {
    summary_.StartedAt = t.Timestamp;
    startedSteady_ = t.SteadyStamp;
  }
  const base::Moment completion = SampleMoment(t);
  summary_.BlockInAt = t.Timestamp;
  summary_.EndFuelPounds = t.FuelPounds;
  summary_.FuelUsedPounds =
      t.FuelPounds < summary_.StartFuelPounds ? summary_.StartFuelPounds - t.FuelPounds : 0;
  summary_.FlightSeconds = wholeSeconds(startedMark(), completion);
  if (!summary_.AirborneAt.IsZero()) {
    const base::Moment end = summary_.LandedAt.IsZero() ? completion : landedMark();
    summary_.AirborneSeconds = wholeSeconds(airborneMark(), end);
    summary_.TaxiOutSeconds = wholeSeconds(startedMark(), airborneMark());
  }
  if (!summary_.LandedAt.IsZero()) {
    summary_.TaxiInSeconds = wholeSeconds(landedMark(), completion);
  }
}

}  // namespace flight
