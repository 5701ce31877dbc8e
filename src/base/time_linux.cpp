// The system time zone through the C library (localtime_r reads TZ and the
// zone database).
#include "base/time.h"

#include <ctime>

namespace base {

Time Time::Local() const {
  std::time_t seconds = static_cast<std::time_t>(Unix());
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return UTC();
  return WithOffset(static_cast<int32_t>(local.tm_gmtoff));
}

}  // namespace base
