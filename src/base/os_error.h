// Errors from failed system calls, worded as "<operation> <subject>: <reason>",
// the reason being the system's own text for errno ("write /x/y.tmp: No space
// left on device"). The errno value stays available through
// As<OSErrorDetail>(err), for callers that must tell, say, ENOENT apart.
//
// Thread safety: pure functions; the detail is immutable.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class OSErrorDetail final : public ErrorDetail {
 public:
  OSErrorDetail(std::string text, int errnum) : text_(std::move(text)), errnum_(errnum) {}
  std::string Text() const override { return text_; }
  int Errno() const { return errnum_; }

 private:
  std::string text_;
  int errnum_;
};

// The system's text for an errno value (thread-safe strerror).
std::string ErrnoText(int errnum);

// "<operation> <subject>: <ErrnoText(errnum)>"; with an empty subject
// "<operation>: <text>".
Error OSError(std::string_view operation, std::string_view subject, int errnum);

}  // namespace base
