// The pause at top of descent: the point the loaded plan gives, and when
// the flight loop pauses the simulator there. The App owns one TODPause and
// asks it at every recorded sample; the pause itself (a simulator call) is
// the App's.
//
// Thread safety: none of its own; the Locked members run with the App's
// lock held for writing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "desktop/state.h"
#include "flight/events.h"
#include "flight/state_machine.h"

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
  struct throttle {
    std::string session;
    std::chrono::steady_clock::time_point retryAt{};
    bool notified = false;
    bool unsupported = false;
  };
  throttle& throttleFor(std::string_view session);

  throttle throttle_;
};

}  // namespace desktop
