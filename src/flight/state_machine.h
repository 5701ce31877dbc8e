// The per-flight phase machine and the flight summary it builds, with the
// approach checkpoints and the runway touchdown analysis of the landing.
//
// Thread safety: none inside; the owner calls every operation with its own
// lock held, one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/time.h"
#include "flight/event_builder.h"
#include "flight/sample_filters.h"

namespace flight {

// One runway of the arrival airport, as the web service lists it.
struct Runway {
  std::string Ident;
  double Latitude = 0;   // threshold
  double Longitude = 0;  // threshold
  double HeadingDegrees = 0;
  double LengthFeet = 0;
  double WidthFeet = 0;

  friend bool operator==(const Runway&, const Runway&) = default;
};

// The aircraft's state when it first passed a checkpoint height.
struct ApproachCheckpoint {
  int64_t TargetAGLFeet = 0;
  base::Time CapturedAt;
  double AGLFeet = 0;
  double IASKnots = 0;
  double GroundSpeedKnots = 0;
  double VerticalSpeedFPM = 0;
  double HeadingDegrees = 0;
  double FlapsPercent = 0;
  bool GearDown = false;
  bool LandingLight = false;
  std::string Status;               // "stable" or "attention"
  std::vector<std::string> Issues;  // written as [] when empty

  friend bool operator==(const ApproachCheckpoint&, const ApproachCheckpoint&) = default;
};

// The touchdown measured against the best-matching runway.
struct RunwayAnalysis {
  std::string RunwayIdent;
  std::string PlannedRunway;  // omitted from JSON when empty
  double RunwayHeadingDegrees = 0;
  double HeadingErrorDegrees = 0;
  double ThresholdDistanceFeet = 0;
  double CenterlineOffsetFeet = 0;
  double DistanceAlongFeet = 0;
  double RunwayRemainingFeet = 0;
  bool TouchdownZone = false;
  bool BeforeThreshold = false;
  bool PastRunwayEnd = false;
  bool RunwayMismatch = false;
  std::string Status;  // "before_threshold", "past_runway_end", "off_centerline", "on_runway"

  friend bool operator==(const RunwayAnalysis&, const RunwayAnalysis&) = default;
};

// The flight summary. The four optional records are omitted from JSON when
// absent; everything else is always written.
struct Summary {
  base::Time StartedAt;
  base::Time BlockInAt;
  base::Time AirborneAt;
  base::Time LandedAt;
  int64_t FlightSeconds = 0;
  int64_t AirborneSeconds = 0;
  int64_t TaxiOutSeconds = 0;
  int64_t TaxiInSeconds = 0;
  double StartFuelPounds = 0;
  double LandingFuelPounds = 0;
  double EndFuelPounds = 0;
  double FuelUsedPounds = 0;
  double LandingRateFPM = 0;
  double TouchdownIASKnots = 0;
  double TouchdownGroundSpeedKnots = 0;
  double TouchdownHeadingDegrees = 0;
  double TouchdownFlapsPercent = 0;
  bool TouchdownGearDown = false;
  bool TouchdownLandingLight = false;
  double TouchdownDistanceNM = 0;
  double MaxAltitudeFeet = 0;
  double MaxAGLFeet = 0;
  double MaxIASKnots = 0;
  double MaxGroundSpeedKnots = 0;
  double MaxClimbFPM = 0;
  double MaxDescentFPM = 0;
  double DistanceFlownNM = 0;
  int64_t BounceCount = 0;
  double HighestBounceAGLFeet = 0;
  std::string CompletionMode;
  std::string CompletionReason;
  std::string ApproachOverall;
  std::optional<ApproachCheckpoint> Approach1000;
  std::optional<ApproachCheckpoint> Approach500;
  std::optional<ApproachCheckpoint> Approach100;
  std::optional<::flight::RunwayAnalysis> RunwayAnalysis;
  int64_t EventCount = 0;
  int64_t WarningCount = 0;
  int64_t AdvisoryCount = 0;

  friend bool operator==(const Summary&, const Summary&) = default;
};

// How long before the flight's last sample each mark of its summary was set
// (its start, lift-off and first touchdown), measured on the monotonic clock;
// absent for a mark not yet set. A restart carries these over, since the
// monotonic clock starts anew with the program. Milliseconds.
struct MarkAges {
  std::optional<int64_t> StartedMS;
  std::optional<int64_t> AirborneMS;
  std::optional<int64_t> LandedMS;

  friend bool operator==(const MarkAges&, const MarkAges&) = default;
};

// Follows one flight through its phases, one clamped sample at a time, and
// builds its summary. Its durations (the summary's, and the windows of the
// cruise, the block-in, the bounces and the lift-off confirmation) are
// measured on the samples' monotonic stamps (Telemetry::SteadyStamp) where
// they carry one, else on their times, and the summary's are never negative;
// its times (StartedAt...) are the samples' wall-clock times, as shown. Its takeoff and airborne run ask detail::telemetryAirborne
// (airborne-ish), its touchdown detail::touchesDown: a touchdown counts only
// after the aircraft has been airborne-ish without a break for
// detail::kAirborneConfirmSeconds of sample time, so a flicker of the
// weight-on-wheels flag is never a landing; the
// landing rate is read from the last sample clearly above the wheel height
// (see flight/sample_filters.h). The lift-off time is first stamped by the
// sample that enters "takeoff", which may be a flicker of the flag on the
// roll; the first airborne run that is confirmed then moves it to that run's
// first sample.
class StateMachine {
 public:
  // A machine in phase "idle". The clock stamps samples that carry no time.
  StateMachine();
  explicit StateMachine(const base::Clock& clock);

  void SetDestination(double latitude, double longitude);
  void SetRunways(std::vector<Runway> runways);
  void SetPlannedRunway(std::string_view runway);

  void Arm();
  void ForceStart(Telemetry sample);
  void Cancel();

  ::flight::Phase Phase() const { return phase_; }
  ::flight::Summary Summary() const { return summary_; }

  // Processes one sample and returns the phase after it.
  ::flight::Phase Update(Telemetry sample);

  void ForceFinish(const Telemetry& sample);

  // Restores an interrupted flight into a new machine; false, with nothing
  // changed, when the phase cannot be resumed.
  bool RestoreForRecovery(::flight::Phase phase, const ::flight::Summary& summary, const Telemetry& last);

  // Takes sample t, which follows a stretch of the flight that nothing
  // recorded, as the new baseline of a restored flight: the phase becomes
  // the one t shows (never an earlier one than the machine's, and without
  // the phases in between), the stretch adds no distance and no touchdown,
  // and an aircraft found in the air counts as airborne from t on when its
  // lift-off was not recorded. A flight last known in the air and found on
  // the ground counts as landed at t (LandedAt), its touchdown figures left
  // unmeasured (zero), since the landing itself was never seen. Gives the
  // phase.
  ::flight::Phase TakeUpAfterGap(Telemetry t);
  // The ages of the summary's marks at the last sample, for the recovery
  // record.
  MarkAges MarkAgesAtLastSample() const;
  // After RestoreForRecovery: the restored marks lie these ages before the
  // restored sample, whose distance to the first new sample is taken from
  // the two samples' times (never negative). Without it (a record from an
  // older build) the restored marks are measured on their times.
  void ResumeMarkAges(const MarkAges& ages);

 private:
  // Implementation state; see state_machine.cpp. May grow as needed.
  const base::Clock* clock_;
  ::flight::Phase phase_ = ::flight::Phase::kIdle;
  std::optional<Telemetry> previous_;
  ::flight::Summary summary_;
  double highestAltitude_ = 0;
  base::Moment cruiseStableSince_;
  double cruiseStableAltitude_ = 0;
  base::Moment blockCandidate_;
  double destinationLat_ = 0;
  double destinationLon_ = 0;
  bool hasDestination_ = false;
  base::Moment firstTouchdown_;
  bool bounceAirborne_ = false;
  std::vector<Runway> runways_;
  std::string plannedRunway_;
  double positionDistanceNM_ = 0;
  double speedDistanceNM_ = 0;
  // Height above ground of the first touchdown sample: the wheel height
  // that a bounce has to rise clearly above.
  double touchdownAGL_ = 0;
  // The current run of airborne-ish samples, ending with the previous one.
  detail::AirborneRun airborneRun_;
  // The first confirmed airborne run has settled AirborneAt.
  bool airborneAtSettled_ = false;
  // Samples before the current one, for the landing rate.
  detail::RecentSamples recent_;
  // The monotonic readings of the summary's StartedAt, AirborneAt and
  // LandedAt; none for a mark not set, or restored without its age.
  std::optional<base::SteadyTime> startedSteady_;
  std::optional<base::SteadyTime> airborneSteady_;
  std::optional<base::SteadyTime> landedSteady_;
  // A restored flight waits for its first sample with a monotonic stamp to
  // place the restored sample (and with resumedAges_, the marks) on it.
  bool resumePending_ = false;
  std::optional<MarkAges> resumedAges_;

  // Forgets what the rules learned from earlier samples (cruise, block-in,
  // bounce and airborne runs, recent and previous samples).
  void resetSampleHistory();
  void recordExtremesAndDistance(const Telemetry& t);
  void trackBounce(const Telemetry& t);
  void recoverShortHopPhase(const Telemetry& t);
  void applyPhaseRule(const Telemetry& t);
  bool cruiseWindowSaysCruise(const Telemetry& t);
  bool blockInCompletes(const Telemetry& t);
  bool withinDestination(double radiusNM, const Telemetry& t) const;
  void beginIfNeeded(const Telemetry& t);
  void markAirborne(const Telemetry& t);
  void settleAirborneAt();
  void markTouchdown(const Telemetry& t, const Telemetry& previous);
  void finishSummary(const Telemetry& t);
  void remember(const Telemetry& t);
  void resumeOn(const Telemetry& t);
  // The summary's marks on both clocks.
  base::Moment startedMark() const { return {summary_.StartedAt, startedSteady_}; }
  base::Moment airborneMark() const { return {summary_.AirborneAt, airborneSteady_}; }
  base::Moment landedMark() const { return {summary_.LandedAt, landedSteady_}; }
};

inline StateMachine NewStateMachine() { return StateMachine(); }

// Helpers of the touchdown analysis and the summary, shared with the state
// machine and exposed for tests.
namespace detail {

bool validCoordinate(double latitude, double longitude);
bool isAirborneFlightPhase(Phase phase);
double distanceNM(double lat1, double lon1, double lat2, double lon2);

ApproachCheckpoint approachCheckpoint(int64_t target, const Telemetry& t);
// "not_recorded", "attention" or "stable" from the 1000 ft and 500 ft checkpoints.
std::string approachOverall(const ::flight::Summary& s);
// Fills the summary's approach checkpoints and overall rating from one sample
// (the caller decides in which phases it runs).
void captureApproachCheckpoint(::flight::Summary& s, const Telemetry& t);

// The analysis against the best runway; RunwayIdent is empty when no runway
// qualified (none valid, or none whose threshold lies within
// kMaxRunwayAnalysisNM of the touchdown).
RunwayAnalysis analyzeRunwayTouchdown(const std::vector<Runway>& runways, std::string_view planned,
                                      const Telemetry& t);
inline constexpr double kMaxRunwayAnalysisNM = 5.0;

struct LocalOffset {
  double east = 0;
  double north = 0;
};
LocalOffset localOffsetFeet(double lat1, double lon1, double lat2, double lon2);
double angularDifference(double a, double b);
double normalizeHeading(double degrees);
std::string normalizeRunwayIdent(std::string_view text);

}  // namespace detail

TAVIK_JSON_DECLARE(Runway);
TAVIK_JSON_DECLARE(ApproachCheckpoint);
TAVIK_JSON_DECLARE(RunwayAnalysis);
TAVIK_JSON_DECLARE(Summary);
TAVIK_JSON_DECLARE(MarkAges);

}  // namespace flight
