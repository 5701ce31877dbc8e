#include "base/os_error.h"

#include <string.h>

#include <memory>

namespace base {

std::string ErrnoText(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in buffer.
  return std::string(strerror_r(errnum, buffer, sizeof buffer));
}

Error OSError(std::string_view operation, std::string_view subject, int errnum) {
  std::string text(operation);
  if (!subject.empty()) {
    text += ' ';
    text += subject;
  }
  text += ": ";
  text += ErrnoText(errnum);
  return Error::FromDetail(std::make_shared<OSErrorDetail>(std::move(text), errnum));
}

}  // namespace base
