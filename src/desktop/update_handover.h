// The hand-over to the updater: what the core keeps of an installation
// under way (UpdateHandover, which the App owns and its update operations
// and Shutdown use), and what the hand-over needs of the platform: where its
// private temporary folder goes, and how the updater learns which process to
// wait for.
//
// Thread safety: the free functions from any thread. UpdateHandover has no
// lock of its own: its Locked members run with the App's lock held (for
// writing when they change something).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/mutex.h"
#include "brand/user_folder.h"

namespace desktop {

// One installation at a time, and its temporary folder until the updater
// has it.
class UpdateHandover {
 public:
  // Set when an installation starts, cleared when it fails, kept after the
  // hand-over, so a second installation is refused until the program ends.
  bool InstallingLocked() const { return installing_; }
  // An installation starts; its folder (none yet) is pending.
  void BeginLocked();
  // The installation's temporary folder exists.
  void FolderMadeLocked(std::filesystem::path folder) { folder_ = std::move(folder); }
  // The installation failed, its folder removed (or never made).
  void FailedLocked();
  // The folder is the updater's now; the installation stays under way.
  void HandedOverLocked();
  // Waits, releasing lock (the App's, held for writing) meanwhile, up to
  // limit for a pending folder to be removed or handed over; the folder
  // still pending after that, if any.
  std::optional<std::filesystem::path> AwaitSettledLocked(base::UniqueLock<base::SharedMutex>& lock,
                                                          std::chrono::nanoseconds limit);

 private:
  void settledLocked();

  bool installing_ = false;
  // From the start of an installation until its temporary folder is removed
  // or handed over, and that folder once it exists.
  bool pending_ = false;
  std::optional<std::filesystem::path> folder_;
  std::condition_variable_any settled_;  // pending_ dropped; waited on with the App's lock
};

namespace detail {

// The folder in which the hand-over's temporary folder is made.
std::filesystem::path updateStagingParent(const brand::EnvironmentLookup& environment);

// This process's id as the updater's "--parent-pid" value: decimal.
std::string currentProcessID();

}  // namespace detail

}  // namespace desktop
