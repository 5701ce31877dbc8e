// Approach checkpoints, the runway touchdown analysis and the small geometry
// helpers the state machine shares with them.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "flight/state_machine.h"

namespace flight::detail {
namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;
constexpr double kEarthRadiusNM = 3440.065;
// touchdownAt in the tests repeats this value, so the two have to change together.
constexpr double kEarthRadiusFeet = 20925524.9;

constexpr std::string_view kStable = "stable";
constexpr std::string_view kAttention = "attention";

// Wraps a longitude difference into -180..180 so that two points on either
// side of the antimeridian come out close together, not a world apart.
double wrapLongitudeDelta(double delta) {
  if (delta >= -180.0 && delta <= 180.0) return delta;  // exact in the usual case
  // fmod keeps the sign of its first argument, hence the correction below. For 359.98, 539.98
  // leaves 179.98 and the result is -0.02; for -359.98, -179.98 becomes 180.02 and the result is
  // 0.02.
  double d = std::fmod(delta + 180.0, 360.0);
  if (d < 0) d += 360.0;
  return d - 180.0;
}

std::string_view stripPrefix(std::string_view text, std::string_view prefix) {
  if (!base::StartsWith(text, prefix)) return text;
  // "RWY 27" is how pilots write it; the blank belongs to the prefix.
  return base::TrimSpace(text.substr(prefix.size()));
}

}  // namespace

bool validCoordinate(double latitude, double longitude) {
  // Written so that NaN fails every comparison and counts as invalid.
  if (!(latitude >= -90 && latitude <= 90)) return false;
  if (!(longitude >= -180 && longitude <= 180)) return false;
  // Exactly (0, 0) counts as a missing position; a zero in just one of the two is accepted.
  return !(latitude == 0 && longitude == 0);
}

bool isAirborneFlightPhase(Phase p) {
  return p == Phase::kTakeoff || p == Phase::kClimb || p == Phase::kCruise || p == Phase::kDescent ||
         p == Phase::kApproach;
}

// Haversine formula. The longitude difference needs no wrapping, because the squared sine of its
// half repeats every 360 degrees.
double distanceNM(double lat1, double lon1, double lat2, double lon2) {
  const double phi1 = lat1 * kDegToRad;
  const double phi2 = lat2 * kDegToRad;
  const double dPhi = (lat2 - lat1) * kDegToRad;
  const double dLambda = (lon2 - lon1) * kDegToRad;
  const double sinPhi = std::sin(dPhi / 2);
  const double sinLambda = std::sin(dLambda / 2);
  const double a = sinPhi * sinPhi + std::cos(phi1) * std::cos(phi2) * sinLambda * sinLambda;
  return 2 * kEarthRadiusNM * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

ApproachCheckpoint approachCheckpoint(int64_t target, const Telemetry& t) {
  ApproachCheckpoint c;
  c.TargetAGLFeet = target;
  c.CapturedAt = t.Timestamp;
  c.AGLFeet = t.AGLFeet;
  c.IASKnots = t.IndicatedAirspeedKnots;
  c.GroundSpeedKnots = t.GroundSpeedKnots;
  c.VerticalSpeedFPM = t.VerticalSpeedFPM;
  c.HeadingDegrees = t.HeadingDegrees;
  c.FlapsPercent = t.FlapsPercent;
  c.GearDown = t.GearDown;
  c.LandingLight = t.LandingLight;

  // The limits follow the target, not the sampled height: a 90 ft sample stored for the 1000 ft
  // target is held to these. Each limit itself passes, so exactly -1500 fpm raises nothing.
  if (target >= 1000) {
    if (t.VerticalSpeedFPM < -1500) c.Issues.emplace_back("High descent rate");
    if (t.IndicatedAirspeedKnots > 190) c.Issues.emplace_back("High indicated airspeed");
    if (t.FlapsPercent < 10) c.Issues.emplace_back("Low flap configuration");
  }
  if (target <= 500) {
    if (t.VerticalSpeedFPM < -1200) c.Issues.emplace_back("High descent rate");
    if (t.IndicatedAirspeedKnots > 175) c.Issues.emplace_back("High indicated airspeed");
    if (t.FlapsPercent < 20) c.Issues.emplace_back("Low flap configuration");
    if (!t.GearDown) c.Issues.emplace_back("Landing gear not down");
    if (!t.LandingLight) c.Issues.emplace_back("Landing lights off");
  }
  c.Status = c.Issues.empty() ? kStable : kAttention;
  return c;
}

// The 100 ft checkpoint has no say: alone it still gives "not_recorded", and its issues don't
// lower the rating.
std::string approachOverall(const ::flight::Summary& s) {
  if (!s.Approach1000 && !s.Approach500) return "not_recorded";
  if (s.Approach1000 && s.Approach1000->Status == kAttention) return std::string(kAttention);
  if (s.Approach500 && s.Approach500->Status == kAttention) return std::string(kAttention);
  return std::string(kStable);
}

void captureApproachCheckpoint(::flight::Summary& s, const Telemetry& t) {
  // Written so that a NaN height is rejected too. Returning here leaves ApproachOverall untouched
  // as well.
  if (!offGround(t) || !(t.AGLFeet > 0) || t.VerticalSpeedFPM > 300) return;
  struct Slot {
    int64_t target;
    std::optional<ApproachCheckpoint>* checkpoint;
  };
  // The pointers lead into s, so the loop fills the summary directly. A slot is written once, by
  // the first accepted sample at or below its target; if that sample is at 90 ft, it fills all
  // three.
  const Slot slots[] = {{1000, &s.Approach1000}, {500, &s.Approach500}, {100, &s.Approach100}};
  for (const Slot& slot : slots) {
    if (!slot.checkpoint->has_value() && t.AGLFeet <= static_cast<double>(slot.target)) {
      *slot.checkpoint = approachCheckpoint(slot.target, t);
    }
  }
  s.ApproachOverall = approachOverall(s);
}

// Scores the usable runways and keeps the lowest; with none usable the result stays default, with
// an empty ident. The planned runway only feeds the mismatch flag and never sways the choice.
RunwayAnalysis analyzeRunwayTouchdown(const std::vector<Runway>& runways, std::string_view planned,
                                      const Telemetry& t) {
  RunwayAnalysis result;
  double best = std::numeric_limits<double>::infinity();
  const std::string plannedIdent = normalizeRunwayIdent(planned);

  for (const Runway& r : runways) {
    if (!validCoordinate(r.Latitude, r.Longitude) || !(r.LengthFeet > 0)) continue;
    // After a diversion the list may still hold the planned airport's runways;
    // measuring a landing against a runway miles away would be nonsense.
    if (!(distanceNM(r.Latitude, r.Longitude, t.Latitude, t.Longitude) <= kMaxRunwayAnalysisNM)) {
      continue;
    }

    const double h = normalizeHeading(r.HeadingDegrees);
    const LocalOffset off = localOffsetFeet(r.Latitude, r.Longitude, t.Latitude, t.Longitude);
    const double error = angularDifference(t.HeadingDegrees, h);
    const double hr = h * kDegToRad;
    // Turns the east/north offset onto the runway's axes. At heading 90, along is east and cross
    // is minus north, so positive cross lies to the right.
    const double along = std::sin(hr) * off.east + std::cos(hr) * off.north;
    const double cross = std::cos(hr) * off.east - std::sin(hr) * off.north;
    const double length = r.LengthFeet;

    // In feet, with a degree of heading error weighing as much as 45 ft sideways. Up to 800 ft
    // short or 1200 ft beyond costs nothing more; 1000 ft short adds 400.
    double score = 45 * error + std::fabs(cross);
    if (along < -800) score += 2 * std::fabs(800 + along);
    if (along > length + 1200) score += 2 * (along - length - 1200);
    if (error > 45) score += 5000;
    // A NaN score fails this comparison, so a broken runway is never chosen.
    if (!(score < best)) continue;
    best = score;

    const double remaining = length - along;
    // The first third of the runway, at most 3000 ft: a length of 4500 gives 1500, 9000 gives
    // 3000.
    const double zoneLength = std::min(3000.0, length / 3);
    // Half the width plus 75 ft, but at least 120: width 150 gives 150, width 60 gives 120.
    const double tolerance = std::max(120.0, r.WidthFeet / 2 + 75);
    const bool onCenterline = std::fabs(cross) <= tolerance;

    result = RunwayAnalysis{};
    result.RunwayIdent = normalizeRunwayIdent(r.Ident);
    result.PlannedRunway = plannedIdent;
    result.RunwayHeadingDegrees = h;
    result.HeadingErrorDegrees = error;
    result.ThresholdDistanceFeet = std::hypot(off.east, off.north);
    result.CenterlineOffsetFeet = cross;
    result.DistanceAlongFeet = along;
    result.RunwayRemainingFeet = remaining;
    result.TouchdownZone = along >= 0 && along <= zoneLength && onCenterline;
    result.BeforeThreshold = along < 0;
    result.PastRunwayEnd = remaining < 0;
    result.RunwayMismatch = !plannedIdent.empty() && plannedIdent != result.RunwayIdent;
    // The order decides when several apply: 50 ft short and 500 ft to the side reports
    // "before_threshold".
    if (along < 0) {
      result.Status = "before_threshold";
    } else if (remaining < 0) {
      result.Status = "past_runway_end";
    } else if (!onCenterline) {
      result.Status = "off_centerline";
    } else {
      result.Status = "on_runway";
    }
  }
  return result;
}

LocalOffset localOffsetFeet(double lat1, double lon1, double lat2, double lon2) {
  // East-west degrees shrink with the cosine of latitude; taking the mean means that swapping the
  // points only flips the sign.
  const double meanLat = (lat1 + lat2) / 2 * kDegToRad;
  LocalOffset off;
  off.north = (lat2 - lat1) * kDegToRad * kEarthRadiusFeet;
  off.east = std::cos(meanLat) * wrapLongitudeDelta(lon2 - lon1) * kDegToRad * kEarthRadiusFeet;
  return off;
}

double angularDifference(double a, double b) {
  const double d = std::fabs(normalizeHeading(a) - normalizeHeading(b));
  return d > 180 ? 360 - d : d;
}

double normalizeHeading(double degrees) {
  double h = std::fmod(degrees, 360.0);
  // fmod of -725 is -5, which becomes 355.
  if (h < 0) h += 360.0;
  return h;
}

std::string normalizeRunwayIdent(std::string_view text) {
  std::string upper = base::ToUpperASCII(base::TrimSpace(text));
  std::string_view s = upper;
  // RWY goes first, since removing RW from "RWY9" would leave "Y9". s is a view into upper, which
  // has to stay alive until the return.
  s = stripPrefix(s, "RWY");
  s = stripPrefix(s, "RW");
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '9') return std::string("0") + s[0];
  return std::string(s);
}

}  // namespace flight::detail
