// For the recovery tests: a saved flight as the recovery file holds it.
#pragma once

#include <chrono>
#include <string>

#include "base/time.h"
#include "desktop/app_test_util.h"
#include "desktop/recovery.h"

namespace desktop::testing {

// Flight MVA100 from EDDF to EDDM of pilot MVA042 (the scripted airline's)
// against the test address, in session and phase, saved at savedAt with its
// last sample a second before.
inline FlightRecovery SavedFlight(std::string session, flight::Phase phase, base::Time savedAt) {
  FlightRecovery r;
  r.SessionUUID = std::move(session);
  r.APIURL = std::string(kBaseURL);
  r.PilotCallsign = "MVA042";
  r.Selected.ID = "flt-1";
  r.Selected.Callsign = "MVA100";
  r.Selected.Departure = "EDDF";
  r.Selected.Arrival = "EDDM";
  r.Phase = phase;
  r.SimulatorMode = "xplane";
  r.LastTelemetry.Timestamp = savedAt.Add(-std::chrono::seconds(1));
  r.SavedAt = savedAt;
  return r;
}

}  // namespace desktop::testing
