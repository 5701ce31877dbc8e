// A top-of-descent point and cruising samples south of it, shared by the
// tests of the pause at top of descent.
#pragma once

#include <numbers>

#include "base/time.h"
#include "desktop/state.h"
#include "flight/event_builder.h"

namespace desktop::testing {

inline constexpr double kTODLatitude = 52;
inline constexpr double kTODLongitude = 5;
inline constexpr double kDegreesPerNMOfLatitude = 180 / (3440.065 * std::numbers::pi);

// A plan for EGLL, the selected flight's arrival, whose point is at (52, 5),
// with a session open and the pause switched on at lead NM.
inline void PlanTODForEGLL(ViewState& s, double lead) {
  s.Selected.Arrival = "EGLL";
  s.SimBrief.Destination = "egll";
  s.SimBrief.TODAvailable = true;
  s.SimBrief.TODLatitude = kTODLatitude;
  s.SimBrief.TODLongitude = kTODLongitude;
  s.SessionUUID = "session-1";
  s.PauseAtTOD.Enabled = true;
  s.PauseAtTOD.LeadDistanceNM = lead;
}

// A cruising sample distance NM south of the point.
inline flight::Telemetry CruisingSouthOfTOD(double distance) {
  flight::Telemetry t;
  t.Timestamp = base::Time::FromCivilUTC(2026, 6, 1, 13, 0, 0);
  t.Latitude = kTODLatitude - distance * kDegreesPerNMOfLatitude;
  t.Longitude = kTODLongitude;
  t.AltitudeFeet = 36000;
  t.AGLFeet = 35000;
  t.GroundSpeedKnots = 450;
  return t;
}

}  // namespace desktop::testing
