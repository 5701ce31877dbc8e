/*
 * Turns a title and text into a form the display can take, offers the box to showOnDisplay, and
 * falls back to one line on stderr when that reports no display.
 */
#include "messagebox/message_box.h"

#include <cstdio>

#include "base/text.h"

namespace messagebox {
namespace detail {

std::string dialogText(std::string_view text) {
  // A NUL would cut the text short once it is passed on as a C string, so the whole text is
  // dropped instead.
  if (text.find('\0') != std::string_view::npos) return {};
  return base::ToValidUTF8(text);
}

std::string consoleText(std::string_view title, std::string_view text) {
  std::string out = dialogText(title);
  out += ": ";
  out += dialogText(text);
  out += '\n';
  return out;
}

}  // namespace detail

namespace {

void toConsole(std::string_view title, std::string_view text) {
  std::string line = detail::consoleText(title, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void Show(std::string_view title, std::string_view text, Icon icon, Owner owner) {
  if (detail::showOnDisplay(detail::dialogText(title), detail::dialogText(text), icon, detail::Buttons::kOK, owner) !=
      detail::Answer::kNoDisplay) {
    return;
  }
  toConsole(title, text);
}

bool AskYesNo(std::string_view title, std::string_view text, Owner owner) {
  detail::Answer answer = detail::showOnDisplay(detail::dialogText(title), detail::dialogText(text), Icon::kNone,
                                                detail::Buttons::kYesNo, owner);
  if (answer == detail::Answer::kNoDisplay) toConsole(title, text);
  // kNoDisplay and kOther both come out as false, so only a Yes confirms.
  return answer == detail::Answer::kYes;
}

}  // namespace messagebox
