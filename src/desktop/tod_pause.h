// The pause at top of descent: the point the loaded plan gives, when the
// flight loop pauses the simulator there, and the pause itself. The App owns
// one TODPause and asks it at every recorded sample; ExecuteTODPause pauses
// through the source and reaches the flight (its state, queue and
// notifications) through a TODPauseFlight, the App's.
//
// Thread safety: TODPause has none of its own; its Locked members run with
// the App's lock held for writing. ExecuteTODPause runs without that lock and
// leaves the locking to the TODPauseFlight.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "desktop/state.h"
#include "flight/events.h"
#include "flight/state_machine.h"
#include "sim/sim.h"

namespace desktop {

// The view state's pause block from the plan held in "simbrief": the point,
// its name ("T/D" when the plan names none) and source; a plan for another
// arrival than the selected flight's gives no point, and without a point
// the pause is neither armed nor at a distance.
void RefreshTODFromPlan(ViewState& state);

class TODPause {
 public:
  // Whether the simulator should be paused at top of descent now, for a
  // sample of the flight in phase; updates the point, its distance and the
  // armed flag of the state on the way.
  bool ShouldPauseLocked(ViewState& state, flight::Phase phase, const flight::Telemetry& sample,
                         std::chrono::steady_clock::time_point now);
  // The session's source cannot pause: it is not asked again.
  void NoteUnsupportedLocked(std::string_view session);
  // A pause of the session failed: it is tried again from retryAt on. True
  // for the session's first failure, which alone is notified.
  bool NoteFailedLocked(std::string_view session, std::chrono::steady_clock::time_point retryAt);

 private:
  // The throttle belongs to one session: a new flight starts afresh.
  struct Throttle {
    std::string session;
    std::chrono::steady_clock::time_point retryAt{};
    bool notified = false;
    bool unsupported = false;
  };
  Throttle& throttleFor(std::string_view session);

  Throttle throttle_;
};

// The flight a pause at top of descent belongs to.
class TODPauseFlight {
 public:
  virtual ~TODPauseFlight() = default;
  // Runs change on the state and the pause, under the flight's lock, when the
  // flight of session is still the current one, and publishes the state;
  // false, and nothing run, when it is not (cancelled, or another flight's).
  virtual bool ChangeIfCurrent(std::string_view session,
                               const std::function<void(ViewState&, TODPause&)>& change) = 0;
  // Queues event for session under the same lock, when the flight is still
  // current: a cancellation either comes first or clears the queue after it.
  virtual bool QueueEventIfCurrent(std::string_view session, const flight::Event& event) = 0;
  // A "warnings" notification sent beside the flight loop and then, when
  // uploadFor names a session, the upload of that session's queued events:
  // the notification may wait for the tray, the upload for the web service.
  virtual void WarnLater(std::string title, std::string text, std::string uploadFor) = 0;
};

// Pauses the simulator at top of descent through source, for the sample
// ShouldPauseLocked said yes to: a source that cannot pause is noted and not
// asked again, a failed pause is tried again retry later (notified the first
// time), and a pause done is shown, notified and queued as an event of the
// session. Nothing of it reaches a flight that is no longer current.
void ExecuteTODPause(const base::Context& ctx, sim::Connector& source, TODPauseFlight& flight,
                     const base::Clock& clock, std::chrono::nanoseconds retry, flight::Phase phase,
                     std::string_view sessionID, const flight::Telemetry& sample);

}  // namespace desktop
