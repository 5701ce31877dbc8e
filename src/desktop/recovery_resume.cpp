// A restored flight taken up at its first new sample, and the write-ahead
// of the recovery record before events are sent.

#include "desktop/recovery_resume.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "desktop/app.h"
#include "flight/sample_filters.h"
#include "flight/state_machine.h"

namespace desktop {
namespace {

// Takes HH:MM:SS out of the RFC 3339 text, where the date and the T fill the first 11 characters.
// A text too short for that comes back whole.
std::string clockTime(const base::Time& t) {
  const std::string text = t.UTC().FormatRFC3339();
  return text.size() >= 19 ? text.substr(11, 8) : text;
}

// Distance means something only between two valid positions; callers skip it or show 0 NM
// otherwise.
bool bothPlaced(const flight::Telemetry& a, const flight::Telemetry& b) {
  return flight::detail::validCoordinate(a.Latitude, a.Longitude) &&
         flight::detail::validCoordinate(b.Latitude, b.Longitude);
}

}  // namespace

bool RecordContradicted(flight::Phase recorded, const flight::Telemetry& saved, const flight::Telemetry& t) {
  if (saved.Timestamp.IsZero()) return false;
  // Tested before the time gap, so a far sample contradicts the record however soon it comes, and
  // even without a time of its own.
  if (bothPlaced(saved, t) &&
      flight::detail::distanceNM(saved.Latitude, saved.Longitude, t.Latitude, t.Longitude) > kResumeFarNM) {
    return true;
  }
  // A gap of exactly kResumeGapSeconds, or a sample older than the saved one, still counts as
  // continuing the record.
  if (t.Timestamp.IsZero() || t.Timestamp.SecondsSince(saved.Timestamp) <= kResumeGapSeconds) return false;
  const bool up = flight::detail::telemetryAirborne(t);
  // The saved sample and the recorded phase are each compared, since they can disagree: a ground
  // sample saved in a climb phase, then another ground sample 20 s on, is caught by the phase
  // alone.
  return flight::detail::telemetryAirborne(saved) != up || flight::detail::isAirborneFlightPhase(recorded) != up;
}

std::string UnrecordedStretchText(const flight::Telemetry& saved, const flight::Telemetry& t,
                                  bool landingUnrecorded) {
  // A sample timed before the saved one reads as 0 s rather than a negative stretch.
  const double seconds = std::max(0.0, t.Timestamp.SecondsSince(saved.Timestamp));
  const double nm = bothPlaced(saved, t)
                        ? flight::detail::distanceNM(saved.Latitude, saved.Longitude, t.Latitude, t.Longitude)
                        : 0;
  return fmt::format(
      "Flight not recorded for {:.0f} s and {:.0f} NM, from {} to {} UTC; the flight's figures leave this stretch "
      "out{}",
      seconds, nm, clockTime(saved.Timestamp), clockTime(t.Timestamp),
      landingUnrecorded ? "; the landing was not recorded, so the landing rate and the touchdown figures are missing"
                        : "");
}

std::optional<std::vector<flight::Event>> App::takeUpAfterGapLocked(const flight::Telemetry& saved,
                                                                    const flight::Telemetry& sample) {
  flight::StateMachine* machine = flightRun_.MachineLocked();
  flight::EventDetector* detector = flightRun_.DetectorLocked();
  // Has to read the phase before TakeUpAfterGap moves the machine on. An empty optional means the
  // sample simply continues the record.
  if (!RecordContradicted(machine->Phase(), saved, sample)) return std::nullopt;
  // Noted before the machine is taken up, because only the change from unset to set shows that the
  // landing fell into the stretch.
  const bool landedBefore = !machine->Summary().LandedAt.IsZero();
  const flight::Phase phase = machine->TakeUpAfterGap(sample);
  // Landed now, with no touchdown seen: the landing lies in the stretch.
  const bool landingUnrecorded = !landedBefore && !machine->Summary().LandedAt.IsZero();
  std::vector<flight::Event> events = detector->TakeUpAfterGap(sample);
  // A warning of the kind the review asks the pilot to check before filing.
  events.push_back(flight::NewEvent(flight::kind::kSlew, UnrecordedStretchText(saved, sample, landingUnrecorded),
                                    flight::Severity::kWarning, sample.Timestamp, phase, sample, clock_));
  appendFailureLocked("recovery", "flight-unrecorded");
  return events;
}

// The result is dropped on purpose: a failed or timed-out write delays the events by at most
// recoveryWriteAhead but does not hold them back for good.
void App::awaitRecoveryRecord(const base::Context& ctx) {
  (void)recoveryWriter().WaitWritten(base::Context::WithTimeout(ctx, timings_.recoveryWriteAhead));
}

}  // namespace desktop
