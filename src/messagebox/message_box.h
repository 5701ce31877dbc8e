// Message boxes: a modal dialog with one OK button and an error or
// information icon, for programs that have no window of their own (the
// updater, start-up failures). Without a display the title and text go to
// the standard error stream instead.
//
// Thread safety: call from the thread that owns the GTK main loop (the
// program's main thread); Show blocks until the box is closed.
#pragma once

#include <string>
#include <string_view>

namespace messagebox {

enum class Icon { kError, kInformation };

// Shows the box and waits until it is closed. A title or text that holds a
// NUL character is shown as no text, as the system would take it.
void Show(std::string_view title, std::string_view text, Icon icon);

namespace detail {

// The text as the dialog gets it: empty when it holds a NUL, invalid UTF-8
// repaired.
std::string DialogText(std::string_view text);

// What goes to the standard error stream without a display:
// "<title>: <text>\n".
std::string ConsoleText(std::string_view title, std::string_view text);

// The platform's dialog; false when there is no display to show it on.
bool ShowOnDisplay(const std::string& title, const std::string& text, Icon icon);

}  // namespace detail

}  // namespace messagebox
