#include "support/synthetic_flight.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "support/geo.h"

namespace support {
namespace {

using geo::LatLon;
using geo::kFeetPerNM;
using geo::kFeetPerSecondPerKnot;

constexpr double kFeetPerMetre = geo::kFeetPerMetre;

// ---------------------------------------------------------------------------
// Fixture airports. Thresholds, headings (true) and sizes are close to the
// real ones; the far ends are derived so each runway is one consistent great
// circle.

flight::Runway makeRunway(std::string ident, double lat, double lon, double heading,
                          double lengthMetres, double widthMetres) {
  flight::Runway r;
  r.Ident = std::move(ident);
  r.Latitude = lat;
  r.Longitude = lon;
  r.HeadingDegrees = heading;
  r.LengthFeet = lengthMetres * kFeetPerMetre;
  r.WidthFeet = widthMetres * kFeetPerMetre;
  return r;
}

Airport makeDeparture() {
  Airport a;
  a.ICAO = "EDDF";
  a.Name = "Frankfurt am Main";
  a.Latitude = 50.033333;
  a.Longitude = 8.570556;
  a.ElevationFeet = 364;
  const flight::Runway r07C = makeRunway("07C", 50.032617, 8.534631, 69.86, 4000, 60);
  const flight::Runway r07R = makeRunway("07R", 50.027194, 8.534753, 69.86, 4000, 45);
  a.Runways = {r07C, geo::ReciprocalRunway(r07C, "25C"), r07R, geo::ReciprocalRunway(r07R, "25L")};
  return a;
}

Airport makeArrival() {
  Airport a;
  a.ICAO = "EDDM";
  a.Name = "Munich";
  a.Latitude = 48.353783;
  a.Longitude = 11.786086;
  a.ElevationFeet = 1487;
  const flight::Runway r08L = makeRunway("08L", 48.363778, 11.764917, 82.60, 4000, 60);
  const flight::Runway r08R = makeRunway("08R", 48.340778, 11.751050, 82.60, 4000, 60);
  a.Runways = {r08L, geo::ReciprocalRunway(r08L, "26R"), r08R, geo::ReciprocalRunway(r08R, "26L")};
  return a;
}

const flight::Runway& runwayOf(const Airport& airport, std::string_view ident) {
  for (const auto& r : airport.Runways) {
    if (r.Ident == ident) return r;
  }
  return airport.Runways.front();  // the fixture always has it
}

// ---------------------------------------------------------------------------
// Profile constants.

constexpr double kMaxInternalStep = 0.05;  // s
constexpr double kCruiseAltitude = 15000;  // ft
constexpr double kGlidePathDegrees = 3.0;
constexpr double kAimPointFeet = 800;      // glide path origin past the threshold
constexpr double kApproachIAS = 140;       // kt, from 7 NM to touchdown
constexpr double kLiftOffIAS = 147;        // kt
constexpr double kFlareRampSeconds = 2.0;
constexpr double kFlareHoldSeconds = 6.0;  // constant sink rate before touchdown
constexpr double kTerrainBlendNM = 10;     // field elevation within this radius
constexpr double kFpmPerKnot = 101.26859;  // 1 kt expressed in ft/min
constexpr double kStartFuel = 14000;       // lb
constexpr double kMaxFlightSeconds = 7 * 3600;

// Approach configuration by distance to the aim point, NM.
constexpr double kFlaps15AtNM = 17;
constexpr double kGearDownAtNM = 12;
constexpr double kFlaps40AtNM = 10;
constexpr double kFlapsFullAtNM = 7;

double tasFactor(double altitudeFeet) { return 1.0 + 0.02 * std::max(0.0, altitudeFeet) / 1000.0; }

// ---------------------------------------------------------------------------
// A polyline of great-circle legs followed by pure pursuit: the aircraft
// steers toward the point a look-ahead distance beyond its closest point on
// the path. On a straight leg this converges without residual offset.

class Path {
 public:
  explicit Path(std::vector<LatLon> points) : points_(std::move(points)) {
    cumulative_.push_back(0);
    for (size_t i = 0; i + 1 < points_.size(); ++i) {
      course_.push_back(geo::InitialBearing(points_[i], points_[i + 1]));
      length_.push_back(geo::DistanceNM(points_[i], points_[i + 1]));
      cumulative_.push_back(cumulative_.back() + length_.back());
    }
  }

  double TotalNM() const { return cumulative_.back(); }
  double StartOfPointNM(size_t index) const { return cumulative_[index]; }

  // Arc position of the closest point of the path to p, NM from the start;
  // beyond the last point it keeps counting along the last leg.
  double Track(LatLon p) {
    while (leg_ + 1 < course_.size() && distanceToLeg(leg_ + 1, p) < distanceToLeg(leg_, p)) ++leg_;
    const double along = geo::OffsetFromTrack(points_[leg_], course_[leg_], p).alongNM;
    const bool last = leg_ + 1 == course_.size();
    const double clamped = last ? std::max(0.0, along) : std::clamp(along, 0.0, length_[leg_]);
    return cumulative_[leg_] + clamped;
  }

  LatLon PointAt(double arcNM) const {
    size_t j = 0;
    while (j + 1 < course_.size() && arcNM >= cumulative_[j + 1]) ++j;
    return geo::Destination(points_[j], course_[j], std::max(0.0, arcNM - cumulative_[j]));
  }

 private:
  double distanceToLeg(size_t j, LatLon p) const {
    const geo::TrackOffset o = geo::OffsetFromTrack(points_[j], course_[j], p);
    if (o.alongNM < 0) return geo::DistanceNM(points_[j], p);
    if (o.alongNM > length_[j]) return geo::DistanceNM(points_[j + 1], p);
    return std::abs(o.crossNM);
  }

  std::vector<LatLon> points_;
  std::vector<double> course_;
  std::vector<double> length_;
  std::vector<double> cumulative_;
  size_t leg_ = 0;
};

// ---------------------------------------------------------------------------

enum class Stage {
  Parked,
  Pushback,
  PushbackDone,
  TaxiOut,
  LineUp,
  TakeoffRoll,
  Airborne,
  Flare,
  Rollout,
  TaxiIn,
  Parking,
  Done,
};

// One thing the script did, at internal time t.
struct Action {
  double t = 0;
  std::string_view kind;
  std::string message;
  int64_t flapsFrom = -1;
  int64_t flapsTo = -1;
};

class Simulator {
 public:
  Simulator(const SyntheticFlightOptions& options, double step)
      : options_(options),
        step_(step),
        departure_(SyntheticDepartureAirport()),
        arrival_(SyntheticArrivalAirport()),
        departureRunway_(runwayOf(departure_, kSyntheticDepartureRunway)),
        arrivalRunway_(runwayOf(arrival_, kSyntheticArrivalRunway)) {
    // Parked at a stand north of the departure runway, nose to the terminal.
    position_ = geo::RunwayPoint(departureRunway_, 1500 * kFeetPerMetre, -400 * kFeetPerMetre);
    heading_ = geo::NormalizeDegrees(departureRunway_.HeadingDegrees - 90);
    altitude_ = departure_.ElevationFeet;
    fuel_ = kStartFuel;
  }

  Stage stage() const { return stage_; }
  const std::vector<Action>& actions() const { return actions_; }
  double distanceFlownNM() const { return distanceFlownNM_; }

  // The sample of the current state.
  flight::Telemetry Sample(base::Time timestamp) const {
    flight::Telemetry s;
    const double wheels = options_.artefacts.heightOnWheels ? options_.wheelHeightFeet : 0.0;
    s.Timestamp = timestamp;
    s.Latitude = position_.lat;
    s.Longitude = position_.lon;
    s.AltitudeFeet = altitude_ + wheels;
    s.AGLFeet = std::max(0.0, altitude_ - terrainAt(position_)) + wheels;
    s.IndicatedAirspeedKnots = ias_;
    s.GroundSpeedKnots = groundSpeed();
    s.VerticalSpeedFPM = verticalSpeed_;
    s.HeadingDegrees = geo::NormalizeDegrees(heading_);
    s.OnGround = onGround_;
    s.ParkingBrake = parkingBrake_;
    s.EngineRunning = engineRunning_;
    s.FuelPounds = fuel_;
    s.FlapsPercent = flaps_;
    s.GearDown = gearDown_;
    s.BeaconLight = beacon_;
    s.StrobeLight = strobe_;
    s.LandingLight = landingLight_;
    s.AircraftTitle = options_.aircraftTitle;
    s.Simulator = options_.simulator;
    return s;
  }

  // The script's decisions at time t, taken before the step from t.
  void Decide(double t) {
    now_ = t;
    const double inStage = t - stageStart_;
    switch (stage_) {
      case Stage::Parked:
        if (t >= 10) beacon_ = true;
        if (t >= 20 && !engineRunning_) {
          engineRunning_ = true;
          record("engine", "Engine started");
        }
        if (t >= 60 && parkingBrake_) {
          parkingBrake_ = false;
          record("parking_brake", "Parking brake released");
        }
        if (t >= 62) enter(Stage::Pushback);
        break;
      case Stage::Pushback: {
        // Pushed straight back while the tug swings the nose 90 degrees left,
        // so the aircraft ends up facing along the taxiway.
        const double remaining = kPushbackFeet - pushedFeet_;
        if (remaining <= 0.5) {
          ias_ = 0;
          enter(Stage::PushbackDone);
          break;
        }
        targetGroundSpeed_ = std::min(3.0, stoppingSpeed(remaining, 0.6));
        break;
      }
      case Stage::PushbackDone:
        if (inStage >= 10) {
          taxiOut_.emplace(std::vector<LatLon>{
              position_,
              depPoint(1350, -200),
              depPoint(60, -200),
              depPoint(60, -40),
              depPoint(120, 0),
              depPoint(250, 0),
          });
          enter(Stage::TaxiOut);
        }
        break;
      case Stage::TaxiOut: {
        if (inStage >= 15 && flapLever_ == 0) selectFlaps(15);
        const double arc = taxiOut_->Track(position_);
        const double remaining = (taxiOut_->TotalNM() - arc) * kFeetPerNM;
        if (remaining <= 1.0) {
          ias_ = 0;
          strobe_ = true;
          landingLight_ = true;
          enter(Stage::LineUp);
          break;
        }
        steerOnGround(*taxiOut_, arc);
        targetGroundSpeed_ = std::min(taxiSpeed(), stoppingSpeed(remaining, 1.2));
        break;
      }
      case Stage::LineUp:
        if (inStage >= 8) {
          const double arrivalOffset = options_.touchdownCenterlineOffsetFeet;
          route_.emplace(std::vector<LatLon>{
              position_,
              depPoint(4000, 0),
              geo::RunwayPoint(departureRunway_, 4000 * kFeetPerMetre + 3 * kFeetPerNM, 0),
              geo::RunwayPoint(arrivalRunway_, -20 * kFeetPerNM, arrivalOffset),
              geo::RunwayPoint(arrivalRunway_, -8 * kFeetPerNM, arrivalOffset),
              geo::RunwayPoint(arrivalRunway_, kAimPointFeet, arrivalOffset),
              geo::RunwayPoint(arrivalRunway_, 2600 * kFeetPerMetre, arrivalOffset),
          });
          aimArcNM_ = route_->StartOfPointNM(5);
          enter(Stage::TakeoffRoll);
        }
        break;
      case Stage::TakeoffRoll: {
        const double arc = route_->Track(position_);
        steerOnGround(*route_, arc);
        targetIAS_ = 200;  // full thrust; lift-off ends the roll
        break;
      }
      case Stage::Airborne:
        decideAirborne(t);
        break;
      case Stage::Flare: {
        const double arc = route_->Track(position_);
        steerInAir(*route_, arc);
        targetIAS_ = kApproachIAS;
        const double elapsed = t - flareStart_;
        flareVerticalSpeed_ =
            elapsed >= kFlareRampSeconds
                ? options_.touchdownRateFPM
                : flareEntryVS_ + (options_.touchdownRateFPM - flareEntryVS_) * elapsed / kFlareRampSeconds;
        break;
      }
      case Stage::Rollout: {
        const double arc = route_->Track(position_);
        if (arc >= route_->TotalNM()) {
          taxiIn_.emplace(std::vector<LatLon>{
              position_,
              arrPoint(2780, -180),
              arrPoint(2780, -800),
              arrPoint(2000, -800),
              arrPoint(2000, -1000),
          });
          strobe_ = false;
          landingLight_ = false;
          enter(Stage::TaxiIn);
          break;
        }
        steerOnGround(*route_, arc);
        targetGroundSpeed_ = 15;
        break;
      }
      case Stage::TaxiIn: {
        if (inStage >= 10 && flapLever_ != 0) selectFlaps(0);
        const double arc = taxiIn_->Track(position_);
        const double remaining = (taxiIn_->TotalNM() - arc) * kFeetPerNM;
        if (remaining <= 1.0) {
          ias_ = 0;
          stoppedAt_ = t;
          enter(Stage::Parking);
          break;
        }
        steerOnGround(*taxiIn_, arc);
        targetGroundSpeed_ = std::min(taxiSpeed(), stoppingSpeed(remaining, 1.2));
        break;
      }
      case Stage::Parking:
        if (inStage >= 3 && !parkingBrake_) {
          parkingBrake_ = true;
          record("parking_brake", "Parking brake set");
        }
        if (inStage >= 15 && engineRunning_) {
          engineRunning_ = false;
          engineStoppedAt_ = t;
          record("engine", "Engine stopped");
        }
        if (inStage >= 20) beacon_ = false;
        if (inStage >= 45) enter(Stage::Done);
        break;
      case Stage::Done:
        break;
    }
  }

  // Integrates the state from now_ to now_ + h.
  void Step(double h) {
    const double oldGS = groundSpeed();
    const double oldVS = verticalSpeed_;
    const double oldHeading = heading_;

    // Speed.
    if (stage_ == Stage::Parked || stage_ == Stage::PushbackDone || stage_ == Stage::LineUp ||
        stage_ == Stage::Parking || stage_ == Stage::Done) {
      ias_ = 0;
    } else {
      double target = targetIAS_;
      double accel = 1.2;
      double decel = 1.2;
      if (onGround_) {
        target = targetGroundSpeed_ / tasFactor(altitude_);
        accel = 1.5;
        decel = 1.5;
        if (stage_ == Stage::TakeoffRoll) {
          target = targetIAS_;
          accel = 4.5;
        }
        if (stage_ == Stage::Rollout) decel = groundSpeed() > 60 ? 3.5 : 2.0;
        if (stage_ == Stage::Pushback) accel = decel = 0.5;
      }
      ias_ += std::clamp(target - ias_, -decel * h, accel * h);
      ias_ = std::max(0.0, ias_);
    }

    // Heading.
    if (stage_ == Stage::Pushback) {
      // set below from the distance pushed
    } else if (hasHeadingTarget_) {
      const double error = geo::SignedTurn(heading_, targetHeading_);
      double maxRate = 3.0;  // standard rate in the air
      if (onGround_) {
        const double speedFt = groundSpeed() * kFeetPerSecondPerKnot;
        maxRate = std::min(20.0, speedFt / 60.0 * 180.0 / std::numbers::pi);
      }
      const double rate = std::clamp(error / 1.5, -maxRate, maxRate);
      heading_ = geo::NormalizeDegrees(heading_ + rate * h);
    }

    // Vertical speed.
    if (stage_ == Stage::Flare) {
      verticalSpeed_ = flareVerticalSpeed_;
    } else if (stage_ == Stage::Airborne) {
      verticalSpeed_ += std::clamp(targetVS_ - verticalSpeed_, -400 * h, 400 * h);
    } else {
      verticalSpeed_ = 0;
    }

    // Position along the great circle of the mean heading over the step.
    const double newGS = groundSpeed();
    const double meanGS = (oldGS + newGS) / 2;
    const double distanceNM = meanGS * h / 3600.0;
    double course = oldHeading + geo::SignedTurn(oldHeading, heading_) / 2;
    if (stage_ == Stage::Pushback) {
      pushedFeet_ += distanceNM * kFeetPerNM;
      const double swing = 90.0 * std::min(1.0, pushedFeet_ / kPushbackFeet);
      heading_ = geo::NormalizeDegrees(pushbackStartHeading_ - swing);
      course = oldHeading + geo::SignedTurn(oldHeading, heading_) / 2 + 180.0;
    }
    if (distanceNM > 0) position_ = geo::Destination(position_, course, distanceNM);
    distanceFlownNM_ += distanceNM;

    // Altitude.
    const double terrain = terrainAt(position_);
    if (onGround_) {
      altitude_ = terrain;
    } else {
      altitude_ += (oldVS + verticalSpeed_) / 2 * h / 60.0;
    }

    // Fuel.
    fuel_ = std::max(0.0, fuel_ - fuelFlowPerMinute() * h / 60.0);

    const double next = now_ + h;
    // Lift-off and touchdown happen within the step; the next sample shows them.
    if (stage_ == Stage::TakeoffRoll && ias_ >= kLiftOffIAS) {
      onGround_ = false;
      liftOffAt_ = next;
      enterAt(Stage::Airborne, next);
      record("airborne", "Airborne", next);
    } else if (stage_ == Stage::Flare && altitude_ <= terrain) {
      onGround_ = true;
      altitude_ = terrain;
      verticalSpeed_ = 0;
      enterAt(Stage::Rollout, next);
      record("touchdown", fmt::format("Touchdown: {:.0f} fpm", options_.touchdownRateFPM), next);
    }
    if (stage_ == Stage::Airborne && altitude_ < terrain) altitude_ = terrain;  // never below ground
  }

  // Flaps follow the lever, at a finite rate with the artefact.
  void MoveFlaps(double h) {
    if (!options_.artefacts.movingFlaps) {
      flaps_ = flapLever_;
      return;
    }
    const double travel = options_.flapRatePercentPerSecond * h;
    flaps_ += std::clamp(flapLever_ - flaps_, -travel, travel);
  }

  double stoppedAt() const { return stoppedAt_; }
  double engineStoppedAt() const { return engineStoppedAt_; }

 private:
  static constexpr double kPushbackFeet = 120;

  LatLon depPoint(double alongMetres, double crossMetres) const {
    return geo::RunwayPoint(departureRunway_, alongMetres * kFeetPerMetre, crossMetres * kFeetPerMetre);
  }
  LatLon arrPoint(double alongMetres, double crossMetres) const {
    return geo::RunwayPoint(arrivalRunway_, alongMetres * kFeetPerMetre, crossMetres * kFeetPerMetre);
  }

  void enter(Stage s) { enterAt(s, now_); }
  void enterAt(Stage s, double t) {
    if (s == Stage::Pushback) pushbackStartHeading_ = heading_;
    stage_ = s;
    stageStart_ = t;
  }

  void record(std::string_view kind, std::string message) { record(kind, std::move(message), now_); }
  void record(std::string_view kind, std::string message, double t) {
    actions_.push_back(Action{t, kind, std::move(message)});
  }

  void selectFlaps(int64_t to) {
    const auto from = static_cast<int64_t>(flapLever_);
    flapLever_ = static_cast<double>(to);
    // Flaps that jump show on this very sample; travelling ones start to
    // move during the step that follows.
    double shows = now_;
    if (options_.artefacts.movingFlaps) {
      shows = now_ + step_;
    } else {
      flaps_ = flapLever_;
    }
    Action a{shows, "flaps", fmt::format("Flaps {}% to {}%", from, to)};
    a.flapsFrom = from;
    a.flapsTo = to;
    actions_.push_back(std::move(a));
  }

  double groundSpeed() const { return ias_ * tasFactor(altitude_); }

  // Taxi speed, slowed for turns.
  double taxiSpeed() const {
    if (!hasHeadingTarget_) return 15;
    const double error = std::abs(geo::SignedTurn(heading_, targetHeading_));
    return 15 * std::clamp(1.0 - error / 90.0, 0.4, 1.0);
  }

  // The speed from which the aircraft still stops within remainingFeet at the
  // given deceleration (ft/s^2), knots; never below a crawl until the end.
  static double stoppingSpeed(double remainingFeet, double decel) {
    if (remainingFeet <= 0) return 0;
    return std::max(0.4, std::sqrt(2 * decel * remainingFeet) / kFeetPerSecondPerKnot);
  }

  void steerOnGround(Path& path, double arc) {
    const double speedFt = groundSpeed() * kFeetPerSecondPerKnot;
    const double lookAheadFt = std::max(80.0, 4.0 * speedFt);
    targetHeading_ = geo::InitialBearing(position_, path.PointAt(arc + lookAheadFt / kFeetPerNM));
    hasHeadingTarget_ = true;
  }
  void steerInAir(Path& path, double arc) {
    const double speedFt = groundSpeed() * kFeetPerSecondPerKnot;
    const double lookAheadFt = std::max(1500.0, 20.0 * speedFt);
    targetHeading_ = geo::InitialBearing(position_, path.PointAt(arc + lookAheadFt / kFeetPerNM));
    hasHeadingTarget_ = true;
  }

  void decideAirborne(double t) {
    if (holdingAtCruise(t)) return;
    const double arc = route_->Track(position_);
    steerInAir(*route_, arc);
    const double toGoNM = aimArcNM_ - arc;
    const double agl = altitude_ - terrainAt(position_);
    const double slope = std::tan(kGlidePathDegrees * std::numbers::pi / 180.0);
    const double pathAltitude = arrival_.ElevationFeet + toGoNM * kFeetPerNM * slope;
    const bool onPath = pathAltitude < kCruiseAltitude;
    descending_ = descending_ || onPath;

    // Vertical: climb and level off at the cruise altitude, then ride the
    // glide path down to the flare.
    if (descending_) {
      const double feedForward = -groundSpeed() * kFpmPerKnot * slope;
      targetVS_ = std::clamp((std::min(pathAltitude, kCruiseAltitude) - altitude_) * 60.0 / 8.0 + feedForward,
                             -3000.0, 500.0);
    } else {
      const double maxClimb = altitude_ < 10000 ? 2500 : 1800;
      targetVS_ = std::clamp((kCruiseAltitude - altitude_) * 60.0 / 20.0, -1000.0, maxClimb);
      // Snap the last fraction of a foot so the level window is truly level.
      if (std::abs(kCruiseAltitude - altitude_) < 0.5 && std::abs(verticalSpeed_) < 5) {
        altitude_ = kCruiseAltitude;
        verticalSpeed_ = 0;
        targetVS_ = 0;
      }
    }

    // Speed.
    if (!descending_) {
      targetIAS_ = agl < 1500 ? 160 : altitude_ < 10000 ? 250 : 280;
    } else if (toGoNM <= kFlapsFullAtNM) {
      targetIAS_ = kApproachIAS;
    } else if (toGoNM <= kFlaps40AtNM) {
      targetIAS_ = 165;
    } else if (toGoNM <= kGearDownAtNM) {
      targetIAS_ = 180;
    } else if (toGoNM <= kFlaps15AtNM) {
      targetIAS_ = 200;
    } else if (toGoNM <= 24) {
      targetIAS_ = 220;
    } else {
      targetIAS_ = altitude_ > 11000 ? 280 : 250;
    }

    // Configuration.
    if (gearDown_ && !descending_ && t - liftOffAt_ >= 5) {
      gearDown_ = false;
      record("gear", "Gear up");
    }
    if (!descending_ && flapLever_ > 0 && agl >= 1500 && ias_ >= 190) selectFlaps(0);
    if (descending_) {
      if (toGoNM <= kFlaps15AtNM && flapLever_ == 0) selectFlaps(15);
      if (toGoNM <= kGearDownAtNM && !gearDown_) {
        gearDown_ = true;
        record("gear", "Gear down");
      }
      if (toGoNM <= kFlaps40AtNM && flapLever_ == 15) selectFlaps(40);
      if (toGoNM <= kFlapsFullAtNM && flapLever_ == 40) selectFlaps(100);
    }
    // Landing lights are switched off above 11,000 ft and on again below it.
    landingLight_ = agl < 11000;

    // Flare: ramp the sink rate to the touchdown rate over 2 s, then hold it
    // for the last 6 s, so the samples before touchdown show it exactly.
    if (descending_ && toGoNM < 2) {
      const double rate = options_.touchdownRateFPM;
      const double rampFeet = (std::abs(verticalSpeed_) + std::abs(rate)) / 2 * kFlareRampSeconds / 60.0;
      const double holdFeet = std::abs(rate) * kFlareHoldSeconds / 60.0;
      if (agl <= rampFeet + holdFeet) {
        flareStart_ = t;
        flareEntryVS_ = verticalSpeed_;
        flareVerticalSpeed_ = verticalSpeed_;
        enter(Stage::Flare);
      }
    }
  }

  // The extra cruise: from the level-off at the cruise altitude, circle at
  // standard rate, level and at cruise speed, until it has lasted its time.
  bool holdingAtCruise(double t) {
    const double extra = std::chrono::duration<double>(options_.extraCruise).count();
    if (extra <= 0 || descending_ || holdDone_) return false;
    if (holdStart_ < 0) {
      if (altitude_ != kCruiseAltitude || verticalSpeed_ != 0) return false;
      holdStart_ = t;
    }
    if (t - holdStart_ >= extra) {
      holdDone_ = true;
      return false;
    }
    targetHeading_ = geo::NormalizeDegrees(heading_ - 90);
    hasHeadingTarget_ = true;
    targetVS_ = 0;
    targetIAS_ = 280;
    return true;
  }

  double fuelFlowPerMinute() const {
    if (!engineRunning_) return 0;
    switch (stage_) {
      case Stage::TakeoffRoll:
        return 170;
      case Stage::Airborne:
        if (verticalSpeed_ > 500) return altitude_ - departure_.ElevationFeet < 1500 ? 170 : 120;
        if (verticalSpeed_ < -500) return descending_ && ias_ <= 200 ? 50 : 30;
        return 85;
      case Stage::Flare:
        return 45;
      case Stage::Rollout:
        return 40;
      default:
        return 24;  // ground idle
    }
  }

  // Terrain: the field elevation near each airport, blended in between.
  double terrainAt(LatLon p) const {
    const double toDeparture = geo::DistanceNM(p, {departure_.Latitude, departure_.Longitude});
    const double toArrival = geo::DistanceNM(p, {arrival_.Latitude, arrival_.Longitude});
    if (toDeparture <= kTerrainBlendNM) return departure_.ElevationFeet;
    if (toArrival <= kTerrainBlendNM) return arrival_.ElevationFeet;
    const double a = toDeparture - kTerrainBlendNM;
    const double b = toArrival - kTerrainBlendNM;
    return departure_.ElevationFeet + (arrival_.ElevationFeet - departure_.ElevationFeet) * a / (a + b);
  }

 private:
  const SyntheticFlightOptions& options_;
  const double step_;  // internal integration step, s
  const Airport& departure_;
  const Airport& arrival_;
  const flight::Runway& departureRunway_;
  const flight::Runway& arrivalRunway_;

  Stage stage_ = Stage::Parked;
  double now_ = 0;
  double stageStart_ = 0;

  LatLon position_;
  double heading_ = 0;
  double ias_ = 0;
  double verticalSpeed_ = 0;
  double altitude_ = 0;  // true altitude of the wheels' reference, ft
  bool onGround_ = true;
  bool parkingBrake_ = true;
  bool engineRunning_ = false;
  bool beacon_ = false;
  bool strobe_ = false;
  bool landingLight_ = false;
  bool gearDown_ = true;
  double flapLever_ = 0;
  double flaps_ = 0;
  double fuel_ = 0;

  double targetIAS_ = 0;
  double targetGroundSpeed_ = 0;
  double targetVS_ = 0;
  double targetHeading_ = 0;
  bool hasHeadingTarget_ = false;
  bool descending_ = false;

  double pushedFeet_ = 0;
  double pushbackStartHeading_ = 0;
  double flareStart_ = 0;
  double flareEntryVS_ = 0;
  double flareVerticalSpeed_ = 0;
  double aimArcNM_ = 0;
  double holdStart_ = -1;
  bool holdDone_ = false;

  std::optional<Path> taxiOut_;
  std::optional<Path> route_;
  std::optional<Path> taxiIn_;

  std::vector<Action> actions_;
  double distanceFlownNM_ = 0;
  double liftOffAt_ = -1;
  double stoppedAt_ = -1;
  double engineStoppedAt_ = -1;
};

base::Status validate(const SyntheticFlightOptions& o) {
  if (!std::isfinite(o.samplesPerSecond) || o.samplesPerSecond <= 0 || o.samplesPerSecond > 100) {
    return base::Failf("synthetic flight: sample rate {} is not above 0 and at most 100 a second",
                       o.samplesPerSecond);
  }
  if (o.start.IsZero()) return base::Fail("synthetic flight: start time is not set");
  if (o.simulator != "msfs" && o.simulator != "xplane") {
    return base::Failf("synthetic flight: simulator \"{}\" is neither \"msfs\" nor \"xplane\"", o.simulator);
  }
  if (!std::isfinite(o.wheelHeightFeet) || o.wheelHeightFeet < 0 || o.wheelHeightFeet > 20) {
    return base::Failf("synthetic flight: wheel height {} ft is outside 0 to 20 ft", o.wheelHeightFeet);
  }
  if (!std::isfinite(o.flapRatePercentPerSecond) || o.flapRatePercentPerSecond <= 0 ||
      o.flapRatePercentPerSecond > 200) {
    return base::Failf("synthetic flight: flap rate {} %/s is not above 0 and at most 200 %/s",
                       o.flapRatePercentPerSecond);
  }
  if (!std::isfinite(o.touchdownRateFPM) || o.touchdownRateFPM < -1200 || o.touchdownRateFPM > -30) {
    return base::Failf("synthetic flight: touchdown rate {} fpm is outside -1200 to -30 fpm",
                       o.touchdownRateFPM);
  }
  if (!std::isfinite(o.touchdownCenterlineOffsetFeet) || std::abs(o.touchdownCenterlineOffsetFeet) > 100) {
    return base::Failf("synthetic flight: centre-line offset {} ft is outside -100 to 100 ft",
                       o.touchdownCenterlineOffsetFeet);
  }
  if (o.extraCruise < base::Duration(0) || o.extraCruise > std::chrono::hours(3)) {
    return base::Fail("synthetic flight: extra cruise is outside 0 to 3 hours");
  }
  return base::Ok();
}

}  // namespace

const Airport& SyntheticDepartureAirport() {
  static const Airport airport = makeDeparture();
  return airport;
}

const Airport& SyntheticArrivalAirport() {
  static const Airport airport = makeArrival();
  return airport;
}

const Airport* FindFixtureAirport(std::string_view icao) {
  for (const Airport* a : {&SyntheticDepartureAirport(), &SyntheticArrivalAirport()}) {
    if (a->ICAO == icao) return a;
  }
  return nullptr;
}

base::Result<SyntheticFlight> GenerateSyntheticFlight(const SyntheticFlightOptions& options) {
  RETURN_IF_ERROR(validate(options));

  const double interval = 1.0 / options.samplesPerSecond;
  // Internal steps per sample: the same 0.05 s step for every rate that
  // divides 20 a second, so those rates sample one and the same flight.
  const auto stepsPerSample = static_cast<int64_t>(std::ceil(interval / kMaxInternalStep - 1e-9));
  const double h = interval / static_cast<double>(stepsPerSample);
  const auto stampOf = [&](int64_t index) {
    const auto ns = static_cast<int64_t>(std::llround(static_cast<double>(index) * 1e9 / options.samplesPerSecond));
    return options.start.Add(std::chrono::nanoseconds(ns));
  };

  Simulator sim(options, h);
  SyntheticFlight flight;
  std::vector<bool> trulyOnGround;
  for (int64_t step = 0;; ++step) {
    const double t = static_cast<double>(step) * h;
    if (t > kMaxFlightSeconds) return base::Fail("synthetic flight: the flight did not complete");
    sim.Decide(t);
    if (step % stepsPerSample == 0) {
      const int64_t index = step / stepsPerSample;
      flight.samples.push_back(sim.Sample(stampOf(index)));
      trulyOnGround.push_back(flight.samples.back().OnGround);
      if (sim.stage() == Stage::Done) break;
    }
    sim.MoveFlaps(h);
    sim.Step(h);
  }

  auto& samples = flight.samples;
  auto& known = flight.known;
  const auto firstSampleAtOrAfter = [&](double t) {
    return std::min<int64_t>(static_cast<int64_t>(std::ceil(t / interval - 1e-6)),
                             static_cast<int64_t>(samples.size()) - 1);
  };

  // Lift-off and touchdown as the samples show them.
  int64_t liftOff = -1;
  int64_t touchdown = -1;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (liftOff < 0 && !trulyOnGround[i]) liftOff = static_cast<int64_t>(i);
    if (liftOff >= 0 && touchdown < 0 && trulyOnGround[i]) touchdown = static_cast<int64_t>(i);
  }
  if (liftOff < 0 || touchdown < 0) return base::Fail("synthetic flight: no lift-off or touchdown sample");

  if (options.artefacts.onGroundFlicker) {
    const int64_t before = std::max<int64_t>(2, std::llround(2.0 * options.samplesPerSecond));
    const int64_t after = std::max<int64_t>(1, std::llround(0.4 * options.samplesPerSecond));
    const int64_t takeoffFlicker = std::max<int64_t>(0, liftOff - before);
    const int64_t touchdownFlicker = std::min<int64_t>(touchdown + after, static_cast<int64_t>(samples.size()) - 1);
    samples[static_cast<size_t>(takeoffFlicker)].OnGround = false;
    samples[static_cast<size_t>(touchdownFlicker)].OnGround = false;
    known.takeoffFlickerAt = samples[static_cast<size_t>(takeoffFlicker)].Timestamp;
    known.touchdownFlickerAt = samples[static_cast<size_t>(touchdownFlicker)].Timestamp;
  }

  const flight::Runway& arrivalRunway = runwayOf(SyntheticArrivalAirport(), kSyntheticArrivalRunway);
  const flight::Telemetry& td = samples[static_cast<size_t>(touchdown)];
  const Airport& arrival = SyntheticArrivalAirport();

  known.sampleIntervalSeconds = interval;
  known.liftOffAt = samples[static_cast<size_t>(liftOff)].Timestamp;
  known.touchdownAt = td.Timestamp;
  known.stoppedAt = samples[static_cast<size_t>(firstSampleAtOrAfter(sim.stoppedAt()))].Timestamp;
  known.engineStoppedAt = samples[static_cast<size_t>(firstSampleAtOrAfter(sim.engineStoppedAt()))].Timestamp;
  known.touchdownLatitude = td.Latitude;
  known.touchdownLongitude = td.Longitude;
  known.arrivalRunwayIdent = std::string(kSyntheticArrivalRunway);
  known.arrivalRunway = arrivalRunway;
  const geo::RunwayOffset offset = geo::OffsetFromRunway(arrivalRunway, {td.Latitude, td.Longitude});
  known.touchdownDistanceAlongFeet = offset.alongFeet;
  known.touchdownCenterlineOffsetFeet = offset.crossFeet;
  known.touchdownDistanceToDestinationNM =
      geo::DistanceNM({td.Latitude, td.Longitude}, {arrival.Latitude, arrival.Longitude});
  known.touchdownRateFPM = options.touchdownRateFPM;
  known.touchdownIASKnots = kApproachIAS;
  using flight::Phase;
  known.phases = {Phase::kArmed,   Phase::kPushback, Phase::kTaxiOut, Phase::kTakeoff,
                  Phase::kClimb,   Phase::kCruise,   Phase::kDescent, Phase::kApproach,
                  Phase::kLanding, Phase::kTaxiIn,   Phase::kReview};
  for (const Action& a : sim.actions()) {
    const base::Time at = samples[static_cast<size_t>(firstSampleAtOrAfter(a.t))].Timestamp;
    known.events.push_back(ExpectedEvent{flight::EventKind(a.kind), a.message, at});
    if (a.kind == "flaps") known.flapSelections.push_back(FlapSelection{at, a.flapsFrom, a.flapsTo});
    if (a.kind == "parking_brake" && a.message == "Parking brake set") known.parkingBrakeSetAt = at;
  }
  known.destinationLatitude = arrival.Latitude;
  known.destinationLongitude = arrival.Longitude;
  known.arrivalRunways = arrival.Runways;
  known.cruiseAltitudeFeet = kCruiseAltitude;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1].ParkingBrake && !samples[i].ParkingBrake) {
      known.fuelAtBrakeReleasePounds = samples[i].FuelPounds;
      break;
    }
  }
  known.fuelAtEngineStopPounds = samples.back().FuelPounds;
  known.distanceFlownNM = sim.distanceFlownNM();
  return flight;
}

}  // namespace support
