// What the window tests need around their programs: a child process with an
// environment of the test's, the X server's windows as xdotool finds them,
// and the close request a window manager would send.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace webviewtest {

// Starting WebKit's processes on a loaded machine takes a while.
inline constexpr std::chrono::seconds kPatience{60};

inline constexpr const char* kWindowTitle = "TAVIKTracker — Marvessa VA";
inline constexpr const char* kConfirmExitTitle = "TAVIKTracker - Confirm Exit";

// Waits until ready() holds, up to kPatience; gives its last answer.
bool Eventually(const std::function<bool()>& ready);

// Runs a program (searched on PATH) to its end: its exit code (-1 when it
// could not start or did not exit) and its stdout.
std::pair<int, std::string> Run(std::vector<std::string> args);

// The ids of the windows `xdotool search <words>` finds.
std::vector<unsigned long> FindWindows(std::vector<std::string> words);
// The shown windows whose title is exactly name.
std::vector<unsigned long> VisibleWindowsNamed(const std::string& name);

// Asks the window to close, as a window manager's close button does
// (WM_DELETE_WINDOW on $DISPLAY). False without a display, or when the
// window is gone by the time the request arrives.
bool RequestClose(unsigned long window);

// Keeps a picture of the whole screen in build/.../gui-artifacts/name.
bool Screenshot(const std::string& name);

// This process's environment with the variables given replaced (an empty
// value removes one), as "NAME=value" entries for support::ChildProcess.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& changes);

}  // namespace webviewtest
