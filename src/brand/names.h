// The names of the programs' own files on this platform: one table for start-up,
// the installation check, the hand-over to the updater and the updater's
// package check, so that none of them spells a file name of its own.
//
// Thread safety: constants; any thread.
#pragma once

#include <string>
#include <string_view>

namespace brand {

struct PlatformNames {
  std::string_view trackerExecutable;        // the desktop program
  std::string_view updaterExecutable;        // the current updater
  std::string_view legacyUpdaterExecutable;  // the updater older packages ship
  std::string_view bridgeExecutable;         // the simulator bridge program
  std::string_view simConnectLibrary;        // as the SimConnect layer loads it
  std::string_view presenceLibrary;          // the Discord Social SDK library
  char separator;                            // between folder and file names
  // The other build profile's three programs (desktop, updater, bridge),
  // which a release package of this profile must never carry.
  std::string_view otherProfileExecutables[3];
};

// The table of the platform this program was built for.
const PlatformNames& Names();

// Files beside the executables that are named alike on every platform.
inline constexpr std::string_view kVersionFileName = "VERSION.txt";
inline constexpr std::string_view kIconFileName = "TAVIKTracker.ico";
inline constexpr std::string_view kFrontEndFolder = "ui";

// "ui", the platform's separator and the file name: a front-end file's path
// relative to the installation folder.
std::string FrontEndEntry(std::string_view fileName);

}  // namespace brand
