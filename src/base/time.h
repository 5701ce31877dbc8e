// Wall-clock time values for timestamps that are shown, stored or sent.
//
// Time can hold the zero time (0001-01-01T00:00:00Z), which records use for
// "never set", and reads and writes RFC 3339 with up to nine fractional
// digits. A Time remembers the UTC offset it was read with so that a value
// passed through unchanged is written back as it came; comparisons look at the
// instant only. Intervals and time-outs use std::chrono::steady_clock instead.
//
// Thread safety: plain value type.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// The calendar fields of a Time in its own offset.
struct CivilTime {
  int64_t Year = 1;
  int Month = 1;
  int Day = 1;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int32_t Nanosecond = 0;
};

class Time {
 public:
  // The zero time, midnight UTC on 1 January of the year 1.
  constexpr Time() = default;

  static Time FromUnix(int64_t seconds, int64_t nanoseconds = 0);
  static Time FromUnixMilli(int64_t milliseconds);
  static Time FromSysTime(std::chrono::system_clock::time_point tp);
  // From a civil UTC date and time; out-of-range fields are normalised.
  static Time FromCivilUTC(int year, int month, int day, int hour = 0, int minute = 0,
                           int second = 0, int64_t nanosecond = 0);

  // True for the zero time (whatever its offset).
  bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }

  int64_t Unix() const;       // whole seconds since 1970-01-01T00:00:00Z (floor)
  int64_t UnixMilli() const;  // whole milliseconds since the Unix epoch (floor)
  int64_t UnixNano() const;   // may overflow far from 1970; callers use it for near times
  int32_t Nanosecond() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_; }

  // The same instant written in UTC, or with the given offset east of UTC.
  Time UTC() const;
  Time WithOffset(int32_t offsetSeconds) const;
  // The same instant written with the system time zone's offset at that
  // instant (TZ, else the system's zone), daylight saving time included;
  // UTC when the zone cannot say.
  Time Local() const;

  // Keeps the offset; saturates at the limits of Time.
  Time Add(Duration d) const;
  // this - other; saturates at the limits of Duration.
  Duration Sub(const Time& other) const;
  // Seconds from other to this as a double (fractions kept).
  double SecondsSince(const Time& other) const;

  // Year, month, day and time of day as written with this time's offset (call
  // UTC() or Local() first for another one).
  CivilTime Civil() const;

  // RFC 3339 with up to nine fractional digits, trailing zeros dropped,
  // "Z" for offset 0 (Go's time.RFC3339Nano form).
  std::string FormatRFC3339() const;

  // Reads RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)", "." or ","
  // and 1 to 9 fractional digits, years 0000 to 9999, fields in range (leap
  // days checked, no leap seconds, offsets below 24:00). Lower-case "t" and
  // "z" are refused as Go refuses them. Errors read as Go's do, e.g.
  // parsing time "2024-13-01T00:00:00Z": month out of range.
  static Result<Time> ParseRFC3339(std::string_view text);

  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  int64_t seconds_ = 0;  // seconds since 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;    // 0 to 999,999,999
  int32_t offset_ = 0;   // seconds east of UTC, for writing only
};

// Seconds between 0001-01-01 and 1970-01-01.
inline constexpr int64_t kUnixToInternal = 62135596800;

}  // namespace base
