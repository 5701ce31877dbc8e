// Shutdown: the end of the core's background work when the program exits.

#include <memory>
#include <utility>

#include "desktop/app.h"

namespace desktop {

void App::Shutdown() {
  // Ends the loops that wait on the stop signal (the bid auto-start loop).
  std::call_once(shutdownOnce, [this] { shutdownCh.Close(); });

  std::function<void()> stopFlightLoop;
  std::shared_ptr<discordrpc::Service> presence;
  {
    std::unique_lock lock(mu);
    stopFlightLoop = std::exchange(cancel, nullptr);
    presence = discord;
    // The flight as it stands now, so that the next start resumes it with
    // everything recorded up to here.
    persistFlightRecoveryLocked(true);
  }
  // Outside the lock: the loop may need mu to wind down. The recovery file
  // stays, so the flight can be resumed at the next start.
  if (stopFlightLoop) stopFlightLoop();
  waitForRecoveryFile();
  if (presence) (void)presence->Close();
}

}  // namespace desktop
