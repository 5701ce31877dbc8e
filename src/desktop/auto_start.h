// Records and helpers of the automatic starts and the pause at top of
// descent: the pilot's pause settings as the page sends them, the distance
// rule and the lead rule.
//
// Thread safety: plain values and functions.
#pragma once

#include "base/error.h"
#include "base/json.h"

namespace desktop {

// The pause at top of descent as the page sends it.
struct PauseAtTODSettings {
  bool Enabled = false;
  double LeadDistanceNM = 0;

  friend bool operator==(const PauseAtTODSettings&, const PauseAtTODSettings&) = default;
};
base::Status FromJSON(const base::json::Value& j, PauseAtTODSettings& v);
base::Status ReadJSON(base::json::TextReader& in, PauseAtTODSettings& v);

// Great-circle distance in nautical miles between two positions in degrees.
double DistanceNM(double latitude1, double longitude1, double latitude2, double longitude2);

// The lead distance as stored: 0 for NaN, infinities and negative values, at
// most 50, rounded to one decimal place (halves away from zero).
double ClampTODLead(double lead);

}  // namespace desktop
