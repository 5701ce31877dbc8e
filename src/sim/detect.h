// Finding out which simulator runs on this computer.
//
// Detection never fails: a process list that cannot be read counts as no
// running process. Nothing is cached; every call looks again.
//
// Thread safety: stateless; every function may run on any thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace sim {

// The executable file names (without folder) of all running processes, in
// the platform's listing order, empty names left out; empty when the process
// table cannot be read.
std::vector<std::string> RunningProcesses();

// The simulator to use: an override of exactly "msfs" or "xplane" wins at
// once; otherwise a running Microsoft Flight Simulator gives "msfs" (whatever
// the order of names), else a running X-Plane gives "xplane", else "auto".
// Names are compared trimmed and in any letter case.
Kind SelectSimulator(std::string_view override, std::span<const std::string> names);

// SelectSimulator(override, RunningProcesses()).
Kind DetectSimulator(std::string_view override);

// Where detection gets the running executables' names from.
using ProcessLister = std::function<std::vector<std::string>()>;

// SelectSimulator(override, list()); the list is not taken when the override
// decides. Lets tests detect over a process list of their own.
Kind DetectSimulator(std::string_view override, const ProcessLister& list);

}  // namespace sim
