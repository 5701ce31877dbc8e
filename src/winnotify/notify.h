// The program's one tray icon and its notifications. The window host attaches
// the icon to the main window once that exists and detaches it when the
// window goes; notifications are shown from the icon. A notification that is
// due before any window has attached the icon makes a hidden carrier of its
// own, on a thread of its own, which then carries the icon until the process
// ends (a later Attach moves the icon to the main window).
//
// Thread safety: Show may be called from any thread. Attach and Detach are
// called by the window host on its GTK thread (the tray icon is a GTK
// object); one lock keeps the carrying window consistent for all of them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace winnotify {

// The window that carries the icon, as the window host knows it: a
// GtkWindow* here. Only compared and handed back to the platform layer.
using WindowHandle = void*;

// Makes window the carrier of the icon (a file path or an icon theme name).
// Fails with "invalid ACARS tray window or icon" for a null window or an
// empty icon, or with the platform's error; a failure leaves no carrier.
// The same window again changes nothing; another window takes the icon over.
base::Status Attach(WindowHandle window, const std::string& icon);

// Removes the icon from the window that carries it, if any.
void Detach();

// A menu of the window host's (a GtkMenu* here, a GtkMenuItem* for an item);
// the host keeps it and its lifetime.
using MenuHandle = void*;

// Gives the icon that window carries the menu it opens, and the item that
// the icon's secondary activation (a middle click) triggers (may be null).
// Called on the GTK thread. Fails with "no ACARS tray icon for this window"
// when window does not carry the icon, or with the platform's error.
base::Status SetMenu(WindowHandle window, MenuHandle menu, MenuHandle secondaryItem);

// Shows a notification. Title and text are rewritten into this build's words
// (brand::DisplayText), trimmed and cut to the notification's limits (63 and
// 255 UTF-16 code units, never inside a character); when either is blank,
// nothing is shown and the call succeeds. Fails with the platform's error,
// also when the icon has been detached; nothing is retried or queued. Waits
// for the notification service's answer (a few seconds at most), so the
// window host calls it off its GTK thread.
base::Status Show(std::string_view title, std::string_view text);

}  // namespace winnotify
