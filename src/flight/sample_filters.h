// Filters over recent samples that real simulator data needs, shared by the
// phase machine and the event detector.
//
// Simulators report "on the ground" as weight on the wheels, and that flag
// flickers for single samples on the takeoff roll and during the touchdown, so
// lift-off and touchdown are believed only after the aircraft has been off the
// ground without a break for a while (AirborneRun). They also report the
// height of the aircraft's reference point, a few feet above the ground even
// on the wheels, and the sample just before the wheels touch often already
// shows the levelled-off flare; the real descent rate is that of the last
// sample still clearly above the touchdown height (RecentSamples).
//
// Both run on every sample and never allocate. Times are sample times, never
// sample counts, so the rules hold at any sample rate; they are measured on
// the samples' monotonic stamps where the samples carry them (see
// Telemetry::SteadyStamp), so that a step of the wall clock neither confirms
// nor holds up a lift-off.
//
// Thread safety: none; each is owned by one machine or detector.
#pragma once

#include <array>
#include <cstddef>

#include "base/clock.h"
#include "base/time.h"
#include "flight/event_builder.h"

namespace flight::detail {

// How long the aircraft must be off the ground before a lift-off counts (and
// so before the next ground contact counts as a touchdown).
inline constexpr double kAirborneConfirmSeconds = 2.0;

// How far back the landing rate looks, and how much higher than the
// touchdown sample a sample must be to count as still descending.
inline constexpr double kLandingRateWindowSeconds = 5.0;
inline constexpr double kLandingRateMinHeightFeet = 1.0;

// One unbroken run of airborne samples, confirmed once it has lasted
// kAirborneConfirmSeconds of sample time.
class AirborneRun {
 public:
  // Feeds one sample; true only on the sample that completes the
  // confirmation. A sample that is not airborne ends the run.
  bool update(bool airborne, const base::Moment& at);
  // The same for a sample known by its time alone (one read back from a
  // file): measured on the wall clock.
  bool update(bool airborne, const base::Time& at) { return update(airborne, base::Moment(at)); }
  // The current run has lasted long enough.
  bool confirmed() const { return confirmed_; }
  // The moment of the current run's first sample; zero without a run.
  const base::Moment& since() const { return since_; }
  // Starts a run that is already confirmed, for an aircraft known to have
  // been in the air before this sample (a restored flight).
  void startConfirmed(const base::Moment& at);
  void startConfirmed(const base::Time& at) { startConfirmed(base::Moment(at)); }
  void reset() { *this = AirborneRun(); }

 private:
  bool active_ = false;
  bool confirmed_ = false;
  base::Moment since_;  // first sample of the run
};

// Two answers to "is the aircraft in the air?", for two questions:
//
// - offGround: the wheels are off the ground, as the simulator's ground flag
//   says. Lift-off, touchdown and bounces are about the wheels, so the event
//   detector (its lift-off and touchdown, and every warning or advisory "while
//   airborne"), the approach checkpoints and the phase machine's touchdown and
//   bounces ask this.
// - telemetryAirborne ("airborne-ish"): off the ground, or more than 30 ft above
//   it. The phase machine asks this for the takeoff, its airborne run and the
//   short-hop rules, and the position-jump check for the aircraft's height: a
//   ground flag that lags behind an aircraft clearly up must not hold the
//   phases on the ground.
inline constexpr double kAirborneIshAGLFeet = 30;
inline bool offGround(const Telemetry& t) { return !t.OnGround; }
inline bool telemetryAirborne(const Telemetry& t) { return offGround(t) || t.AGLFeet > kAirborneIshAGLFeet; }

// The touchdown, the same for the event detector and the phase machine: a
// sample on the ground right after one off it, ending an airborne run that was
// confirmed (a flicker of the ground flag on the roll is no landing). run is
// the caller's own airborne run as it stood before t.
inline bool touchesDown(const AirborneRun& run, const Telemetry& previous, const Telemetry& t) {
  return run.confirmed() && offGround(previous) && !offGround(t);
}

// The few values of the most recent samples, in a fixed ring.
class RecentSamples {
 public:
  // Room for the landing-rate window at up to 25 samples a second; at higher
  // rates the newest samples are kept, which are the ones searched first.
  static constexpr std::size_t kCapacity = 128;

  struct Entry {
    base::Moment At;
    double AGLFeet = 0;
    double VerticalSpeedFPM = 0;
    double IndicatedAirspeedKnots = 0;
  };

  void clear() {
    size_ = 0;
    next_ = 0;
  }
  void push(const Telemetry& t);
  std::size_t size() const { return size_; }

  // The most recently pushed entry stamped within windowSeconds before `at`
  // (inclusive, never after it) whose height above ground is at least
  // minAGLFeet; nullptr when none.
  const Entry* lastAtOrAbove(const base::Moment& at, double windowSeconds, double minAGLFeet) const;

 private:
  std::array<Entry, kCapacity> entries_{};
  std::size_t next_ = 0;  // slot the next push writes
  std::size_t size_ = 0;
};

// The vertical speed and indicated airspeed that describe a touchdown.
struct LandingFigures {
  double VerticalSpeedFPM = 0;
  double IndicatedAirspeedKnots = 0;
};

// Both figures from the last recent sample within the landing-rate window
// before the touchdown sample that was at least kLandingRateMinHeightFeet
// above it; from the previous sample when there is none. `recent` must not
// yet hold the touchdown sample itself.
LandingFigures landingFigures(const RecentSamples& recent, const Telemetry& touchdown,
                              const Telemetry& previous);

}  // namespace flight::detail
