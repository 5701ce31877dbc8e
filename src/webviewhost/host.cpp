/*
 * These are the window host's decisions that need no window: filling in options, judging a close
 * or an exit, the tray's status text and the address check. DecideClose uses ConfirmExit for its
 * last step. Nothing is stored here; what must last from one close to the next lives in the
 * caller's CloseState.
 */
#include "webviewhost/host.h"

#include "base/text.h"

namespace webviewhost {

Options WithDefaults(Options options) {
  if (options.Title.empty()) options.Title = std::string(kDefaultTitle);
  if (options.Width <= 0) options.Width = kDefaultWidth;
  if (options.Height <= 0) options.Height = kDefaultHeight;
  if (options.MinWidth <= 0) options.MinWidth = kDefaultMinWidth;
  if (options.MinHeight <= 0) options.MinHeight = kDefaultMinHeight;
  return options;
}

bool ConfirmExit(const Options& options, const std::function<bool()>& askPilot) {
  // The empty test comes first because calling an empty std::function throws. Returning here also
  // means askPilot is never touched without a flight.
  if (!options.ActiveFlight || !options.ActiveFlight()) return true;
  // An empty askPilot counts as a no, so the exit is refused.
  return askPilot && askPilot();
}

CloseDecision DecideClose(CloseState& state, const Options& options, const std::function<bool()>& askPilot) {
  // Tested before the tray rule, so a window closing for good neither hides nor asks again.
  if (state.exitRequested) return {CloseOutcome::kClose, false};
  if (state.trayReady && options.CloseToTray && options.CloseToTray()) {
    bool hint = !state.shownTrayHint;
    state.shownTrayHint = true;
    return {CloseOutcome::kHide, hint};
  }
  // A refusal leaves the state unchanged, so the next close asks again.
  if (ConfirmExit(options, askPilot)) {
    state.exitRequested = true;
    return {CloseOutcome::kClose, false};
  }
  return {CloseOutcome::kKeep, false};
}

std::string FlightStatusText(const Options& options) {
  if (!options.FlightStatus) return std::string(kNoFlightStatus);
  return options.FlightStatus();
}

namespace detail {

base::Status checkURL(const Options& options) {
  if (base::TrimSpace(options.URL).empty()) return base::Fail("embedded WebKitGTK URL is required");
  return base::Ok();
}

}  // namespace detail

}  // namespace webviewhost
