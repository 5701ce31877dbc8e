// Spherical geometry for the test fixtures: great-circle distance, bearings,
// destination points and along/cross-track distances.
//
// These are written apart from the flight core on purpose: the synthetic
// flight and the recorded-flight facts are the yardstick the core's own
// distance and runway arithmetic is measured against, so they must not reuse
// it. Everything here is exact spherical trigonometry (no flat-earth
// shortcut) on a sphere of the mean earth radius.
//
// Thread safety: pure functions.
#pragma once

#include "flight/state_machine.h"

namespace support::geo {

inline constexpr double kEarthRadiusNM = 3440.065;
inline constexpr double kFeetPerNM = 6076.115485564304;  // 1852 m
inline constexpr double kFeetPerMetre = 1.0 / 0.3048;
inline constexpr double kFeetPerSecondPerKnot = kFeetPerNM / 3600.0;

struct LatLon {
  double lat = 0;  // degrees, north positive
  double lon = 0;  // degrees, east positive
};

// Degrees in [0, 360).
double NormalizeDegrees(double degrees);
// The signed turn from a to b, in (-180, 180]; positive is clockwise.
double SignedTurn(double fromDegrees, double toDegrees);

// Great-circle distance (haversine).
double DistanceNM(LatLon a, LatLon b);
// Initial true course from a to b, in [0, 360); 0 when the points coincide.
double InitialBearing(LatLon a, LatLon b);
// The point reached from a after distanceNM along the great circle that leaves
// a on the given true course.
LatLon Destination(LatLon a, double courseDegrees, double distanceNM);

// Position of p relative to the great circle that leaves origin on course:
// along is the signed distance along the course (negative behind origin),
// cross the signed distance from the circle, positive to the right.
struct TrackOffset {
  double alongNM = 0;
  double crossNM = 0;
};
TrackOffset OffsetFromTrack(LatLon origin, double courseDegrees, LatLon p);

// A point given relative to a runway threshold: along the runway heading, then
// across it (positive to the right looking along the heading). Feet.
LatLon RunwayPoint(const flight::Runway& runway, double alongFeet, double crossFeet);

// Where p lies relative to the runway: feet along the centre line from the
// threshold and feet right of it.
struct RunwayOffset {
  double alongFeet = 0;
  double crossFeet = 0;
};
RunwayOffset OffsetFromRunway(const flight::Runway& runway, LatLon p);

// The opposite end of a runway: threshold at the far end, reciprocal heading
// (the initial course back to the given threshold), same length and width.
flight::Runway ReciprocalRunway(const flight::Runway& runway, std::string ident);

}  // namespace support::geo
