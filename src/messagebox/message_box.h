// Message boxes: a modal dialog with one OK button and an error or
// information icon (or none), or a Yes/No question with a warning icon. A box
// may have an owner window, over which it stays; programs without a window of
// their own (the updater, start-up failures) pass none. Without a display the
// title and text go to the standard error stream instead.
//
// Thread safety: call from the thread that owns the GTK main loop (the
// program's main thread); both calls block until the box is closed.
#pragma once

#include <string>
#include <string_view>

namespace messagebox {

enum class Icon { kError, kInformation, kNone };

// The window a box belongs to: a GtkWindow* here, or null for none.
using Owner = void*;

// Shows the box and waits until it is closed. A title or text that holds a
// NUL character is shown as no text, as the system would take it.
void Show(std::string_view title, std::string_view text, Icon icon, Owner owner = nullptr);

// Asks a Yes/No question and waits for the answer: true only for Yes; a box
// closed any other way answers No. Without a display nobody can answer, so
// the question goes to stderr and the answer is No.
bool AskYesNo(std::string_view title, std::string_view text, Owner owner = nullptr);

namespace detail {

// The text as the dialog gets it: empty when it holds a NUL, invalid UTF-8
// repaired.
std::string dialogText(std::string_view text);

// What goes to the standard error stream without a display:
// "<title>: <text>\n".
std::string consoleText(std::string_view title, std::string_view text);

enum class Buttons { kOK, kYesNo };
enum class Answer { kNoDisplay, kYes, kOther };

// The platform's dialog; kNoDisplay when there is no display to show it on.
Answer showOnDisplay(const std::string& title, const std::string& text, Icon icon, Buttons buttons, Owner owner);

}  // namespace detail

}  // namespace messagebox
