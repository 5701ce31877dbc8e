// A restored flight meets its first new sample: when the sample contradicts
// the saved record (the record was older than the flight, or the program
// stayed closed for long), the stretch between them was never recorded, and
// nothing that happened in it may be reported as if it happened now.
//
// Thread safety: pure functions; any thread.
#pragma once

#include <string>

#include "flight/event_builder.h"

namespace desktop {

// Farther than this from the saved position, the flight is taken up anew.
inline constexpr double kResumeFarNM = 20;
// A ground state other than the saved one counts only after a gap longer
// than this (sample time): within it, the rules take the change as it came,
// as they take any two samples this close; beyond it, the saved sample says
// nothing of a lift-off or of a landing rate (the window the landing rate is
// taken from).
inline constexpr double kResumeGapSeconds = 5;

// Whether sample t contradicts a record in phase recorded whose last sample
// is saved: far from it, or, after more than kResumeGapSeconds, airborne
// where the record says ground or the other way round. A saved sample
// without a time contradicts nothing.
bool RecordContradicted(flight::Phase recorded, const flight::Telemetry& saved, const flight::Telemetry& t);

// The warning's words for the stretch from saved to t; landingUnrecorded:
// the landing fell into it.
std::string UnrecordedStretchText(const flight::Telemetry& saved, const flight::Telemetry& t,
                                  bool landingUnrecorded = false);

}  // namespace desktop
