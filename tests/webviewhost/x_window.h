// X11 requests of the window tests, apart from the test code (Xlib's macros
// clash with GoogleTest's names).
#pragma once

namespace webviewtest {

// Asks the window to close, as a window manager's close button does
// (WM_DELETE_WINDOW on the display of $DISPLAY). False without a display.
bool RequestClose(unsigned long window);

}  // namespace webviewtest
