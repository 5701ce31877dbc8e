// The updater program: it takes the hand-over from the desktop program,
// checks the package, waits for the desktop program to end, installs the
// package with rollback, cleans up and starts the desktop program again. It
// speaks only through message boxes and its log file.
//
// Everything it needs from the outside world comes in through Services, so
// that tests run the whole sequence with fakes.
//
// Thread safety: one run on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/flags.h"
#include "brand/user_folder.h"
#include "messagebox/message_box.h"

namespace updater {

struct Flags {
  std::string package;
  std::string expectedVersion;
  std::string targetDir;
  std::string restart;
  int64_t parentPid = 0;
  std::string cleanupDir;
  bool elevated = false;
};

// Defines the seven flags on the set, storing into *flags; restart defaults
// to the desktop program's executable name.
void DefineFlags(base::FlagSet& set, Flags* flags);

struct Services {
  // Shows a message box and waits until it is closed.
  std::function<void(std::string_view title, std::string_view text, messagebox::Icon icon)> showBox;
  // Starts an elevated copy when the folder needs one: true when it did (this
  // run then ends), or the reason it cannot get the permission. This
  // platform's form never starts one (relaunchElevatedIfNeeded below).
  std::function<base::Result<bool>(const std::filesystem::path& folder, bool elevated)> relaunchElevatedIfNeeded;
  // Waits for the process to end within the time-out.
  std::function<base::Status(int64_t pid, std::chrono::milliseconds timeout)> waitForPID;
  // Starts the program without arguments and without waiting.
  std::function<base::Status(const std::filesystem::path& program)> restartApplication;
  // Where the log goes.
  std::filesystem::path logPath;
  // Timestamps of the log lines.
  const base::Clock* clock = &base::SystemClock();
  std::chrono::milliseconds waitTimeout = std::chrono::seconds(120);
};

// The services of this platform: GTK message boxes, the permission check,
// waiting on a process descriptor, a detached start; the log in the
// per-user "Logs" folder of env.
Services SystemServices(const brand::EnvironmentLookup& env);

// The whole sequence for parsed flags; every failure ends in a message box.
void Run(const Flags& flags, const Services& services);

// Parses the arguments (without the program name) and runs. The exit code:
// 2 after a command line that cannot be parsed (the usage went to stderr),
// 0 for a help request and on every other path.
int Main(std::span<const std::string> arguments, const Services& services);

// "<user data base>/MarvessaVA/TAVIKTracker/Logs/TAVIKTracker-update.log".
std::filesystem::path updaterLogPath(const brand::EnvironmentLookup& env);

// Whether this user can create a file in the folder: creates and removes
// ".TAVIKTracker-write-test-<pid>.tmp" (0600, only when it does not exist).
bool canWriteDirectory(const std::filesystem::path& folder);

// Waits until the process has ended (a zombie or a process that no longer
// exists has ended) or the time-out passed: "timed out waiting for
// TAVIKTracker to close". A process that cannot be watched is an error,
// never taken as ended.
base::Status waitForPID(int64_t pid, std::chrono::milliseconds timeout);

// This platform has no administrator approval for updates, so there is no
// elevated copy and the elevated flag changes nothing: on every run, when the
// folder or its parent (where the installation makes its folders) cannot be
// written, "<folder> is not writable by this user; this system has no
// administrator approval for updates". Never relaunches.
base::Result<bool> relaunchElevatedIfNeeded(const std::filesystem::path& folder, bool elevated);

// Starts the program without a shell and without arguments; not waited for.
base::Status restartApplication(const std::filesystem::path& program);

}  // namespace updater
