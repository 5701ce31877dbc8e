// The console's interrupt and terminate signals (Ctrl+C, SIGTERM, a closed
// terminal) as a stop request of the program.
//
// Thread safety: BlockStopSignals before any thread starts; the watch runs
// on a thread of its own.
#pragma once

#include <functional>
#include <thread>

namespace base {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread
// it starts later, so that only the watch takes them, and ignores SIGPIPE.
// A thread that has them unblocked anyway runs a handler that hands the
// signal to the watch, so no stop signal ends the process at once.
void BlockStopSignals();

// Takes the blocked stop signals on a thread of its own and calls onStop at
// the first (then the watch ends); stopping the thread ends the watch too.
std::jthread WatchStopSignals(std::function<void()> onStop);
// The same, told which signal came.
std::jthread WatchStopSignals(std::function<void(int signal)> onStop);

}  // namespace base
