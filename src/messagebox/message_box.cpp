#include "messagebox/message_box.h"

#include <cstdio>

#include "base/text.h"

namespace messagebox {
namespace detail {

std::string DialogText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return {};
  return base::ToValidUTF8(text);
}

std::string ConsoleText(std::string_view title, std::string_view text) {
  std::string out = DialogText(title);
  out += ": ";
  out += DialogText(text);
  out += '\n';
  return out;
}

}  // namespace detail

void Show(std::string_view title, std::string_view text, Icon icon) {
  if (detail::ShowOnDisplay(detail::DialogText(title), detail::DialogText(text), icon)) return;
  std::string line = detail::ConsoleText(title, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace messagebox
