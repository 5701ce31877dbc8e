#include "support/geo.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace support::geo {
namespace {

constexpr double kRadPerDeg = std::numbers::pi / 180.0;

double rad(double degrees) { return degrees * kRadPerDeg; }
double deg(double radians) { return radians / kRadPerDeg; }

// Central angle between two points, radians (haversine, well conditioned for
// the few-foot distances of a touchdown).
double centralAngle(LatLon a, LatLon b) {
  const double dLat = rad(b.lat - a.lat);
  const double dLon = rad(b.lon - a.lon);
  const double s1 = std::sin(dLat / 2);
  const double s2 = std::sin(dLon / 2);
  const double h = s1 * s1 + std::cos(rad(a.lat)) * std::cos(rad(b.lat)) * s2 * s2;
  return 2 * std::atan2(std::sqrt(h), std::sqrt(std::max(0.0, 1 - h)));
}

}  // namespace

double NormalizeDegrees(double degrees) {
  double d = std::fmod(degrees, 360.0);
  if (d < 0) d += 360.0;
  if (d >= 360.0) d -= 360.0;
  return d;
}

double SignedTurn(double fromDegrees, double toDegrees) {
  double d = NormalizeDegrees(toDegrees - fromDegrees);
  if (d > 180.0) d -= 360.0;
  return d;
}

double DistanceNM(LatLon a, LatLon b) { return centralAngle(a, b) * kEarthRadiusNM; }

double InitialBearing(LatLon a, LatLon b) {
  const double lat1 = rad(a.lat);
  const double lat2 = rad(b.lat);
  const double dLon = rad(b.lon - a.lon);
  const double y = std::sin(dLon) * std::cos(lat2);
  const double x = std::cos(lat1) * std::sin(lat2) - std::sin(lat1) * std::cos(lat2) * std::cos(dLon);
  if (x == 0 && y == 0) return 0;
  return NormalizeDegrees(deg(std::atan2(y, x)));
}

LatLon Destination(LatLon a, double courseDegrees, double distanceNM) {
  const double delta = distanceNM / kEarthRadiusNM;
  const double theta = rad(courseDegrees);
  const double lat1 = rad(a.lat);
  const double lon1 = rad(a.lon);
  const double sinLat2 =
      std::sin(lat1) * std::cos(delta) + std::cos(lat1) * std::sin(delta) * std::cos(theta);
  const double lat2 = std::asin(std::clamp(sinLat2, -1.0, 1.0));
  const double lon2 = lon1 + std::atan2(std::sin(theta) * std::sin(delta) * std::cos(lat1),
                                        std::cos(delta) - std::sin(lat1) * sinLat2);
  double lonDeg = deg(lon2);
  lonDeg = std::fmod(lonDeg + 540.0, 360.0) - 180.0;
  return {deg(lat2), lonDeg};
}

TrackOffset OffsetFromTrack(LatLon origin, double courseDegrees, LatLon p) {
  // Right spherical triangle origin - foot of the perpendicular - p:
  // sin(cross) = sin(d) sin(dTheta), tan(along) = tan(d) cos(dTheta).
  const double d = centralAngle(origin, p);
  if (d == 0) return {};
  const double dTheta = rad(InitialBearing(origin, p) - courseDegrees);
  const double cross = std::asin(std::clamp(std::sin(d) * std::sin(dTheta), -1.0, 1.0));
  const double along = std::atan2(std::sin(d) * std::cos(dTheta), std::cos(d));
  return {along * kEarthRadiusNM, cross * kEarthRadiusNM};
}

LatLon RunwayPoint(const flight::Runway& runway, double alongFeet, double crossFeet) {
  const LatLon threshold{runway.Latitude, runway.Longitude};
  const LatLon onCentreLine =
      Destination(threshold, runway.HeadingDegrees, alongFeet / kFeetPerNM);
  if (crossFeet == 0) return onCentreLine;
  // The centre line's course where the perpendicular leaves it.
  double course = runway.HeadingDegrees;
  if (alongFeet != 0) {
    course = NormalizeDegrees(InitialBearing(onCentreLine, threshold) + (alongFeet > 0 ? 180.0 : 0.0));
  }
  return Destination(onCentreLine, course + 90.0, crossFeet / kFeetPerNM);
}

RunwayOffset OffsetFromRunway(const flight::Runway& runway, LatLon p) {
  const TrackOffset t =
      OffsetFromTrack({runway.Latitude, runway.Longitude}, runway.HeadingDegrees, p);
  return {t.alongNM * kFeetPerNM, t.crossNM * kFeetPerNM};
}

flight::Runway ReciprocalRunway(const flight::Runway& runway, std::string ident) {
  const LatLon threshold{runway.Latitude, runway.Longitude};
  const LatLon far = Destination(threshold, runway.HeadingDegrees, runway.LengthFeet / kFeetPerNM);
  flight::Runway out;
  out.Ident = std::move(ident);
  out.Latitude = far.lat;
  out.Longitude = far.lon;
  out.HeadingDegrees = InitialBearing(far, threshold);
  out.LengthFeet = runway.LengthFeet;
  out.WidthFeet = runway.WidthFeet;
  return out;
}

}  // namespace support::geo
