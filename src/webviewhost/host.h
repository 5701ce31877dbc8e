// The window host: one top-level window showing the page of the local UI
// bridge, the tray menu and the exit confirmation. Start-up calls Run on its
// own thread; Run returns when the window is gone. The host keeps no state of
// the application and learns everything about the flight through the
// callbacks of its Options.
//
// Run has two backends, chosen by the library a program links:
// tavik_webviewhost (a GTK window with a WebKitGTK view, the program's own)
// and tavik_webviewhost_headless (no window: prints the start address on
// stdout and waits for Done, for tests of the real start-up). A program links
// exactly one of them.
//
// Thread safety: Run is called once per process, on the thread that owns the
// GTK main loop (the main thread). The pure helpers below are safe anywhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/threads.h"

namespace webviewhost {

struct Options {
  std::string Title{};  // default kDefaultTitle
  std::string URL{};    // required: blank is an error
  int Width = 0;      // default 1500
  int Height = 0;     // default 900
  int MinWidth = 0;   // default 1120
  int MinHeight = 0;  // default 720
  // Closing it destroys the window, hidden or not, without asking. Absent:
  // only the pilot ends the window. Must outlive Run.
  base::StopSignal* Done = nullptr;
  // Whether closing the window hides it to the tray. Absent: never.
  std::function<bool()> CloseToTray{};
  // Whether a flight is prepared or recording (exit asks first). Absent:
  // exit without asking.
  std::function<bool()> ActiveFlight{};
  // The one-line flight status of the tray menu. Absent: kNoFlightStatus.
  std::function<std::string()> FlightStatus{};
  // Starts an update check; the tray menu runs it on a task of its own.
  // Absent: the menu entry does nothing.
  std::function<void()> CheckUpdates{};
  // Opens an address in the pilot's browser: the page's requests for a new
  // window go here. Absent: such requests are dropped.
  std::function<base::Status(const std::string& address)> OpenExternal{};
};

inline constexpr std::string_view kDefaultTitle = "TAVIKTracker — Marvessa VA";
inline constexpr int kDefaultWidth = 1500;
inline constexpr int kDefaultHeight = 900;
inline constexpr int kDefaultMinWidth = 1120;
inline constexpr int kDefaultMinHeight = 720;
inline constexpr int kWindowX = 100;
inline constexpr int kWindowY = 60;

// The process's application identity (the GLib program name) and the
// window's class (the X11 class the desktop matches launchers by).
inline constexpr std::string_view kApplicationIdentity = "MarvessaVA.TAVIKTracker";
inline constexpr std::string_view kWindowClass = "MarvessaVATAVIKTrackerWebView2";

inline constexpr std::string_view kNoFlightStatus = "Waiting for a flight";

inline constexpr std::string_view kTrayHintTitle = "TAVIKTracker is still running";
inline constexpr std::string_view kTrayHintText = "Use the tray icon to reopen ACARS or right-click it to exit.";

inline constexpr std::string_view kConfirmExitCaption = "TAVIKTracker - Confirm Exit";
inline constexpr std::string_view kConfirmExitText =
    "A flight is prepared or recording. Exit ACARS? Your flight checkpoint will be kept for recovery.";
inline constexpr std::string_view kFlightStatusCaption = "TAVIKTracker Flight Status";

// Tray menu commands, in menu order; a separator sits before kMenuExit.
enum MenuCommand : int {
  kMenuOpen = 4201,
  kMenuFlightStatus = 4202,
  kMenuCheckUpdates = 4203,
  kMenuExit = 4204,
};

struct MenuEntry {
  MenuCommand command;
  std::string_view text;
};

inline constexpr MenuEntry kTrayMenu[] = {
    {kMenuOpen, "Open TAVIKTracker"},
    {kMenuFlightStatus, "Flight Status"},
    {kMenuCheckUpdates, "Check for Updates"},
    {kMenuExit, "Exit TAVIKTracker"},
};

// The options with every empty title and every size that is not positive
// replaced by its default.
Options WithDefaults(Options options);

// Shows the window, runs its loop until the window is gone and cleans up.
// Fails at once with "embedded WebKitGTK URL is required" for a blank
// address; otherwise with the backend's start failure (no display, the
// website data folder, a web process that never started): the first one
// wins and closes the window. None after a normal end.
base::Status Run(Options options);

// What the host knows about its window while it runs; the close rule reads
// and updates it.
struct CloseState {
  bool exitRequested = false;  // the window is being closed for good
  bool shownTrayHint = false;  // the close-to-tray hint was shown in this run
  bool trayReady = false;      // the tray icon is attached and shown
};

enum class CloseOutcome {
  kClose,  // destroy the window
  kHide,   // hide it to the tray
  kKeep,   // the pilot chose to keep it
};

struct CloseDecision {
  CloseOutcome outcome = CloseOutcome::kClose;
  bool showTrayHint = false;  // show the kTrayHint notification now
};

// Whether an exit goes ahead: at once without ActiveFlight or when it answers
// false; else only when askPilot (the Yes/No confirmation) answers yes.
bool ConfirmExit(const Options& options, const std::function<bool()>& askPilot);

// The pilot's close of the window. A window already closing for good closes.
// With the tray icon ready and CloseToTray answering true it hides, and the
// first hide of the run shows the tray hint. Otherwise it closes when
// ConfirmExit agrees (then exitRequested is set) and is kept when not.
CloseDecision DecideClose(CloseState& state, const Options& options, const std::function<bool()>& askPilot);

// The tray menu's flight status line: FlightStatus's text, or
// kNoFlightStatus without the callback.
std::string FlightStatusText(const Options& options);

// Whether the window loads its start address again after the page's web
// process ended: yes, unless it ended kMaxCrashesWithoutLoad times in a row
// with no finished load in between (a page that can never run would only
// loop; that is a failure of the window). Used on the window's thread.
inline constexpr int kMaxCrashesWithoutLoad = 3;
class PageProcessWatch {
 public:
  void LoadFinished() { crashesWithoutLoad_ = 0; }
  // The process ended: true to load the start address again.
  bool ProcessEnded() { return ++crashesWithoutLoad_ < kMaxCrashesWithoutLoad; }

 private:
  int crashesWithoutLoad_ = 0;
};

namespace detail {

// Run's first step, shared by the backends: the blank-address error.
base::Status CheckURL(const Options& options);

}  // namespace detail

}  // namespace webviewhost
