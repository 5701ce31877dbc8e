// Shutdown: the end of the core's background work when the program exits.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "desktop/app.h"

namespace desktop {

void App::Shutdown() {
  // Ends the bid auto-start loop, and an update download under way, which
  // then removes its folder.
  stopCtx_.Cancel();

  std::function<void()> stopFlightLoop;
  std::shared_ptr<discordrpc::Service> presence;
  {
    base::UniqueLock lock(mu_);
    stopFlightLoop = flightRun_.TakeLoopCancelLocked();
    presence = discord_;
    // The flight as it stands now, so that the next start resumes it with
    // everything recorded up to here.
    recovery_.PersistLocked(state_, flightRun_, true);
  }
  // Outside the lock: the loop may need mu_ to wind down. The recovery file
  // stays, so the flight can be resumed at the next start.
  if (stopFlightLoop) stopFlightLoop();
  recoveryWriter().WaitWritten();
  if (presence) (void)presence->Close();

  // The program must not end before an installation under way has removed
  // its temporary folder with the partial package.
  std::optional<std::filesystem::path> leftover;
  {
    base::UniqueLock lock(mu_);
    leftover = handover_.AwaitSettledLocked(lock, timings_.handoverCleanupWait);
  }
  // Still under way (a copy or a peer that ignores the end): the folder goes
  // all the same; the installation finds it gone and fails.
  if (leftover) {
    std::error_code ignored;
    std::filesystem::remove_all(*leftover, ignored);
  }
}

}  // namespace desktop
