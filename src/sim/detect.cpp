/*
 * Turns a list of process names into a simulator kind by comparing them with fixed lists of
 * executable names. An exact override wins before a single name is looked at. Otherwise the names
 * are trimmed and lowered one by one, and only a whole match counts.
 */
#include "sim/detect.h"

#include <algorithm>

#include "base/text.h"
#include "sim/process_snapshot.h"

namespace sim {
namespace {

// Entries must be in lower case, because names are lowered before the comparison; an entry with a
// capital would never match.
constexpr std::string_view kMSFSExecutables[] = {"flightsimulator.exe", "flightsimulator2024.exe"};
constexpr std::string_view kXPlaneExecutables[] = {"x-plane.exe", "x-plane 11.exe", "x-plane 12.exe"};

template <typename List>
bool contains(const List& list, std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

}  // namespace

std::vector<std::string> RunningProcesses() {
  std::vector<std::string> names = detail::snapshotProcessNames();
  std::erase_if(names, [](const std::string& n) { return n.empty(); });
  return names;
}

Kind SelectSimulator(std::string_view override, std::span<const std::string> names) {
  // Only the exact kinds override; anything else ("auto", "", "MSFS") means
  // detect.
  if (override == kMSFS || override == kXPlane) return Kind(override);

  bool xplaneSeen = false;
  for (const std::string& raw : names) {
    const std::string name = base::ToLowerASCII(base::TrimSpace(raw));
    if (contains(kMSFSExecutables, name)) return Kind(kMSFS);
    if (contains(kXPlaneExecutables, name) || contains(detail::nativeXPlaneExecutables(), name)) {
      // Only noted, as a later name may still be MSFS: "X-Plane.exe" followed by
      // "FlightSimulator2024.exe" gives msfs.
      xplaneSeen = true;
    }
  }
  return Kind(xplaneSeen ? kXPlane : kAuto);
}

Kind DetectSimulator(std::string_view override) { return DetectSimulator(override, RunningProcesses); }

Kind DetectSimulator(std::string_view override, const ProcessLister& list) {
  // No need to read the process table when the override decides.
  if (override == kMSFS || override == kXPlane) return Kind(override);
  const std::vector<std::string> names = list();
  return SelectSimulator(override, names);
}

}  // namespace sim
