/*
 * Ties each flight loop to a generation number and a cancellable context, so stale work is
 * recognised by comparing numbers. A ticket passes CurrentLocked once BeginLocked and
 * InstallLocked have both run. EndLocked makes it fail again but leaves the cancel function for
 * TakeLoopCancelLocked.
 */
#include "desktop/flight_run.h"

#include <utility>

namespace desktop {

FlightRun::Ticket FlightRun::BeginLocked(const base::Context& parent) {
  const base::Context ctx = base::Context::WithCancel(parent);
  // Overwriting an earlier cancel function does not call it, so a loop still running must be
  // cancelled before this.
  cancel_ = [ctx] { ctx.Cancel(); };
  recoveredLeftOut_ = {};
  resumeFrom_.reset();
  return Ticket{ctx, ++generation_};
}

void FlightRun::EndLocked() {
  machine_.reset();
  detector_.reset();
  startedAt_ = {};
  // With ticket 1 ended this gives 2, so a later install cannot revive ticket 1; the next ticket
  // is 3.
  ++generation_;
}

std::function<void()> FlightRun::TakeLoopCancelLocked() { return std::exchange(cancel_, nullptr); }

bool FlightRun::CurrentLocked(uint64_t generation) const {
  return machine_ && detector_ && generation_ == generation;
}

bool FlightRun::ActiveLocked(const ViewState& state) const {
  return LoopRunningLocked() || !state.SessionUUID.empty() ||
         (state.Phase != flight::Phase::kIdle && state.Phase != flight::Phase::kCanceled);
}

void FlightRun::InstallLocked(std::unique_ptr<flight::StateMachine> machine,
                              std::unique_ptr<flight::EventDetector> detector) {
  machine_ = std::move(machine);
  detector_ = std::move(detector);
}

bool FlightRun::AutoStartTrackingLocked(bool enabled, const flight::Telemetry& sample, const base::Time& now) {
  if (!machine_ || !enabled || machine_->Phase() != flight::Phase::kArmed) return false;
  flight::Telemetry start = sample;
  if (start.Timestamp.IsZero()) start.Timestamp = now;
  machine_->ForceStart(std::move(start));
  return true;
}

EventCounts FlightRun::EventCountsLocked(const std::vector<flight::Event>& events) const {
  EventCounts counts = CountEvents(events);
  // Added to a fresh count on each call, so nothing accumulates: 3 listed and 10 left out give 13
  // every time.
  counts.events += recoveredLeftOut_.events;
  counts.warnings += recoveredLeftOut_.warnings;
  counts.advisories += recoveredLeftOut_.advisories;
  return counts;
}

flight::Summary FlightRun::CountedSummaryLocked(const std::vector<flight::Event>& events,
                                                flight::Summary summary) const {
  return AddEventCounts(EventCountsLocked(events), std::move(summary));
}

}  // namespace desktop
