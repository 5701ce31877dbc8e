// Starting programs without a shell and waiting for processes to end.
//
// Thread safety: free functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Starts the program at path (no search path, no shell) with the argument
// vector argv (argv[0] included; an empty vector means {path}) and, when
// given, exactly the environment env ("NAME=value" entries; else this
// process's own). The program runs in a session of its own, with the default
// signal handling and none of this process's files other than standard
// input, output and error; nobody waits for it here. Gives its process id,
// or "start <path>: <reason>" when it could not be started (missing file, not
// executable).
//
// The program stays a child of this process: WaitForExit reaps it; one that
// is never waited for remains a zombie until this process ends.
Result<int> SpawnDetached(const std::string& path, const std::vector<std::string>& argv,
                          const std::optional<std::vector<std::string>>& env = std::nullopt);

// Waits until the process ends or ctx ends. A process that is already gone
// counts as ended. Fails with ctx's error (kCanceled, kDeadlineExceeded) when
// ctx ended first. A child of this process is reaped.
Status WaitForExit(int pid, const Context& ctx);

// True while the process exists and has not ended (a zombie has ended).
bool ProcessAlive(int pid);

}  // namespace base
