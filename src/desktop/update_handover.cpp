// The update check and the hand-over to the updater: the package is
// downloaded and verified into a private temporary folder beside a copy of
// the updater, which is then started to install it while this program
// exits.

#include "desktop/update_handover.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/os_error.h"
#include "brand/brand.h"
#include "brand/names.h"
#include "desktop/app.h"
#include "update/handover.h"
#include "update/installed_version.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kCheckTimeout{15};
constexpr seconds kDownloadTimeout{300};
// Time for the answer to reach the page before the window closes.
constexpr milliseconds kStopRequestDelay{350};

constexpr std::string_view kProductName = "TAVIKTracker";

bool phaseAllowsInstall(flight::Phase phase) {
  return phase == flight::Phase::kIdle || phase == flight::Phase::kCanceled;
}

const base::Error kActiveFlight = base::Error::Sentinel("cannot install an update during an active flight");

// Whether the path names a regular file (links followed); the lookup error
// when it names nothing.
base::Result<bool> isRegularFile(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::OSError("stat", path.string(), errno));
  return S_ISREG(st.st_mode);
}

// The current updater beside the executable, else the one older packages
// ship.
base::Result<fs::path> findUpdater(const fs::path& installDir) {
  const brand::PlatformNames& names = brand::Names();
  const fs::path current = installDir / names.updaterExecutable;
  if (auto regular = isRegularFile(current); regular && *regular) return current;

  const fs::path legacy = installDir / names.legacyUpdaterExecutable;
  auto regular = isRegularFile(legacy);
  if (regular && *regular) return legacy;
  const std::string missing =
      fmt::format("{} updater is missing beside {}", kProductName, names.trackerExecutable);
  if (!regular) return base::FailWrap(missing, regular.error());
  return base::FailWrap(missing, base::Error::New("updater path is not a regular file"));
}

void removeFolder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace

void UpdateHandover::BeginLocked() {
  installing_ = true;
  pending_ = true;
}

void UpdateHandover::FailedLocked() {
  installing_ = false;
  settledLocked();
}

void UpdateHandover::HandedOverLocked() { settledLocked(); }

void UpdateHandover::settledLocked() {
  pending_ = false;
  folder_.reset();
  settled_.notify_all();
}

std::optional<fs::path> UpdateHandover::AwaitSettledLocked(base::UniqueLock<base::SharedMutex>& lock,
                                                           std::chrono::nanoseconds limit) {
  settled_.wait_for(lock, limit, [this] { return !pending_; });
  if (!pending_) return std::nullopt;
  return folder_;
}

StateResult App::CheckForUpdates() {
  std::string current(brand::kBuildVersion);
  if (executablePath_) {
    if (auto path = executablePath_()) current = update::InstalledVersion(path->string());
  }

  base::Result<update::CheckResult> checked =
      updates_ ? updates_->Check(base::Context::WithTimeout(rootCtx_, kCheckTimeout), current)
               : base::Result<update::CheckResult>(base::Fail("update client unavailable"));

  ViewState copy;
  {
    base::UniqueLock lock(mu_);
    if (!checked) {
      update::CheckResult block;
      block.Checked = true;
      block.CurrentVersion = current;
      block.Error = checked.error().Text();
      state_.Update = std::move(block);
    } else {
      state_.Update = *checked;
      state_.Update.Dismissed = false;
    }
    // An installation under way stays guarded, whatever this check found.
    state_.Update.Downloading = handover_.InstallingLocked();
    publishLocked();
    copy = copyStateLocked();
  }
  if (!checked) return {std::move(copy), checked.error()};

  if (checked->Available) {
    notifyCategory("updates", "TAVIKTracker update available",
                   fmt::format("Version {} is ready to install.", checked->Manifest.LatestVersion));
  }
  return {std::move(copy), std::nullopt};
}

ViewState App::DismissUpdate() {
  base::UniqueLock lock(mu_);
  if (!state_.Update.Required) state_.Update.Dismissed = true;
  publishLocked();
  return copyStateLocked();
}

StateResult App::updateInstallFailed(base::Error err) {
  base::UniqueLock lock(mu_);
  // Every failure has removed the temporary folder (or never made one).
  handover_.FailedLocked();
  state_.Update.Downloading = false;
  state_.Update.Error = err.Text();
  state_.Status = "Update failed: " + err.Text();
  state_.StatusLevel = StatusLevel::kError;
  publishLocked();
  return {copyStateLocked(), std::move(err)};
}

StateResult App::InstallUpdate() {
  update::Manifest manifest;
  {
    base::UniqueLock lock(mu_);
    if (!phaseAllowsInstall(state_.Phase)) {
      lock.unlock();
      return fail("Finish or cancel the current flight before installing an update.", kActiveFlight);
    }
    if (!state_.Update.Available) {
      lock.unlock();
      return fail("No TAVIKTracker update is currently available.", base::Error::New("no update available"));
    }
    if (handover_.InstallingLocked() || state_.Update.Downloading) {
      lock.unlock();
      return fail("An update download is already in progress.", base::Error::New("update already in progress"));
    }
    manifest = state_.Update.Manifest;
    handover_.BeginLocked();
    state_.Update.Downloading = true;
    state_.Status = "Downloading and verifying TAVIKTracker update…";
    state_.StatusLevel = StatusLevel::kInfo;
    publishLocked();
  }

  if (!executablePath_) return updateInstallFailed(base::Error::New("executable path unavailable"));
  base::Result<fs::path> executable = executablePath_();
  if (!executable) return updateInstallFailed(executable.error());
  const fs::path installDir = executable->parent_path();

  base::Result<fs::path> updater = findUpdater(installDir);
  if (!updater) return updateInstallFailed(updater.error());

  base::Result<fs::path> folder =
      base::MakePrivateTempFolder(detail::updateStagingParent(environment_), update::kUpdateFolderPrefix);
  if (!folder) return updateInstallFailed(folder.error());
  {
    base::UniqueLock lock(mu_);
    handover_.FolderMadeLocked(*folder);
  }

  const fs::path staged = *folder / updater->filename();
  if (auto copied = base::CopyFileWithMode(*updater, staged, 0700); !copied) {
    removeFolder(*folder);
    return updateInstallFailed(base::Error::Wrap("could not stage TAVIKTracker updater", copied.error()));
  }

  const fs::path package = *folder / update::kUpdatePackageFileName;
  base::Status downloaded =
      updates_ ? updates_->Download(base::Context::WithTimeout(stopCtx_, kDownloadTimeout), manifest, package)
               : base::Status(base::Fail("update client unavailable"));
  if (!downloaded) {
    removeFolder(*folder);
    return updateInstallFailed(downloaded.error());
  }
  // The program began to close as the download ended: nothing is handed
  // over, so nothing may stay behind.
  if (stopCtx_.Done()) {
    removeFolder(*folder);
    return updateInstallFailed(base::Error::WithCause(fmt::format("{} is closing", kProductName), base::kCanceled));
  }

  // The download can take minutes: a flight started meanwhile must not be
  // cut off by the restart.
  bool flightStarted = false;
  {
    base::SharedLock lock(mu_);
    flightStarted = !phaseAllowsInstall(state_.Phase);
  }
  if (flightStarted) {
    removeFolder(*folder);
    return updateInstallFailed(kActiveFlight);
  }

  const std::vector<std::string> arguments{
      "--package",     package.string(),
      "--expected-version", manifest.LatestVersion,
      "--target-dir",  installDir.string(),
      "--restart",     executable->filename().string(),
      "--parent-pid",  detail::currentProcessID(),
      "--cleanup-dir", folder->string(),
  };
  base::Status launched =
      launchProcess_ ? launchProcess_(staged, arguments) : base::Status(base::Fail("process launcher unavailable"));
  if (!launched) {
    removeFolder(*folder);
    return updateInstallFailed(base::Error::Wrap("could not launch TAVIKTracker updater", launched.error()));
  }

  ViewState copy;
  std::function<void()> stop;
  {
    base::UniqueLock lock(mu_);
    // The guard stays set: a second installation is refused until the
    // program ends.
    state_.Status = "Update verified. TAVIKTracker will restart to install it.";
    state_.StatusLevel = StatusLevel::kSuccess;
    // The folder is the updater's now.
    handover_.HandedOverLocked();
    publishLocked();
    copy = copyStateLocked();
    stop = requestShutdown_;
  }
  if (stop) {
    auto wait = handoverWait_;
    tasks_.Start([ctx = rootCtx_, stop = std::move(stop), wait = std::move(wait)](std::stop_token) {
      const base::Status waited = wait ? wait(ctx, kStopRequestDelay) : ctx.SleepFor(kStopRequestDelay);
      // Interrupted: the App is going away, and the program with it.
      if (waited) stop();
    });
  }
  return {std::move(copy), std::nullopt};
}

}  // namespace desktop
