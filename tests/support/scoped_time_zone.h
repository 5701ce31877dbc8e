// Sets the process's time zone (TZ) for the life of the object and puts the
// previous one back afterwards. Tests only: changing the environment is not
// safe while other threads read it.
#pragma once

#include <optional>
#include <string>

namespace support {

class ScopedTimeZone {
 public:
  // tz is a TZ value; POSIX rules such as "EST5" or
  // "CET-1CEST,M3.5.0,M10.5.0/3" need no zone database.
  explicit ScopedTimeZone(const std::string& tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace support
