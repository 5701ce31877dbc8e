#include "base/time.h"

#include <limits>

namespace base {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kDaysToUnixEpoch = kUnixToInternal / kSecondsPerDay;
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();

constexpr int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

constexpr int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

int64_t saturate(__int128 v) {
  if (v > kMaxInt64) return kMaxInt64;
  if (v < kMinInt64) return kMinInt64;
  return static_cast<int64_t>(v);
}

// Proleptic Gregorian calendar, after H. Hinnant's days_from_civil and
// civil_from_days; days are counted from 1970-01-01 and may be negative.
constexpr int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  int64_t year;
  int month;
  int day;
};

constexpr CivilDate civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{era * 400 + yoe + (m <= 2 ? 1 : 0), static_cast<int>(m), static_cast<int>(d)};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(1, 1, 1) == -kDaysToUnixEpoch);
static_assert(civilFromDays(-kDaysToUnixEpoch).year == 1);

bool isLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysIn(int month, int64_t year) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// Appends x in decimal, zero-padded to width digits; a minus sign comes first.
void appendInt(std::string& out, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out.push_back('-');
    u = ~u + 1;  // magnitude, also for the smallest int64
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// How time parse errors quote the text: ASCII kept (with \" and \\), every
// other byte as \xNN, so a hostile value cannot forge line breaks or
// terminal escapes in an error message.
std::string quoteTimeText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// The reader below walks the layout element by element, so its messages name
// the element that did not match, the way Go's time.Parse does.
class RFC3339Parser {
 public:
  explicit RFC3339Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<Time> run() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offsetSeconds = 0;
    int64_t nanos = 0;
    if (!digits(4, year)) return cannotParse("2006");
    if (!literal('-')) return cannotParse("-");
    if (!digits(2, month)) return cannotParse("01");
    if (month < 1 || month > 12) return outOfRange("month");
    if (!literal('-')) return cannotParse("-");
    if (!digits(2, day)) return cannotParse("02");
    if (!literal('T')) return cannotParse("T");
    if (!digits(2, hour)) return cannotParse("15");
    if (hour >= 24) return outOfRange("hour");
    if (!literal(':')) return cannotParse(":");
    if (!digits(2, minute)) return cannotParse("04");
    if (minute >= 60) return outOfRange("minute");
    if (!literal(':')) return cannotParse(":");
    if (!digits(2, second)) return cannotParse("05");
    if (second >= 60) return outOfRange("second");
    fraction(nanos);
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':') {
        return cannotParse("Z07:00");
      }
      const bool negative = rest_[0] == '-';
      int offsetHour = 0, offsetMinute = 0;
      std::string_view zone = rest_;
      rest_.remove_prefix(1);
      bool ok = digits(2, offsetHour);
      ok = ok && literal(':');
      ok = ok && digits(2, offsetMinute);
      if (!ok) {
        rest_ = zone;
        return cannotParse("Z07:00");
      }
      if (offsetHour >= 24) return outOfRange("time zone offset hour");
      if (offsetMinute >= 60) return outOfRange("time zone offset minute");
      offsetSeconds = (offsetHour * 60 + offsetMinute) * 60;
      if (negative) offsetSeconds = -offsetSeconds;
    }
    if (!rest_.empty()) {
      return Fail(Error::New("parsing time " + quoteTimeText(text_) +
                             ": extra text: " + quoteTimeText(rest_)));
    }
    if (day < 1 || day > daysIn(month, year)) return outOfRange("day");

    const int64_t local = (daysFromCivil(year, month, day) + kDaysToUnixEpoch) * kSecondsPerDay +
                          hour * 3600 + minute * 60 + second;
    return Time::FromUnix(local - offsetSeconds - kUnixToInternal, nanos).WithOffset(offsetSeconds);
  }

 private:
  bool digits(size_t n, int& out) {
    if (rest_.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    rest_.remove_prefix(n);
    return true;
  }

  bool literal(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // "." or "," and one to nine digits; more digits are left for the zone to
  // refuse, so ten digits fail rather than being silently cut.
  void fraction(int64_t& nanos) {
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || rest_[1] < '0' ||
        rest_[1] > '9') {
      return;
    }
    size_t i = 1;
    int64_t v = 0;
    while (i < rest_.size() && i <= 9 && rest_[i] >= '0' && rest_[i] <= '9') {
      v = v * 10 + (rest_[i] - '0');
      ++i;
    }
    for (size_t k = i; k <= 9; ++k) v *= 10;
    nanos = v;
    rest_.remove_prefix(i);
  }

  std::unexpected<Error> cannotParse(std::string_view element) const {
    return Fail(Error::New("parsing time " + quoteTimeText(text_) + " as " +
                           quoteTimeText(kLayout) + ": cannot parse " + quoteTimeText(rest_) +
                           " as " + quoteTimeText(element)));
  }

  std::unexpected<Error> outOfRange(std::string_view what) const {
    return Fail(Error::New("parsing time " + quoteTimeText(text_) + ": " + std::string(what) +
                           " out of range"));
  }

  std::string_view text_;
  std::string_view rest_;
};

}  // namespace

Time Time::FromUnix(int64_t seconds, int64_t nanoseconds) {
  __int128 s = static_cast<__int128>(seconds) + floorDiv(nanoseconds, kNanosPerSecond) +
               kUnixToInternal;
  Time t;
  t.seconds_ = saturate(s);
  t.nanos_ = static_cast<int32_t>(floorMod(nanoseconds, kNanosPerSecond));
  return t;
}

Time Time::FromUnixMilli(int64_t milliseconds) {
  return FromUnix(floorDiv(milliseconds, 1000), floorMod(milliseconds, 1000) * 1'000'000);
}

Time Time::FromSysTime(std::chrono::system_clock::time_point tp) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns);
}

Time Time::FromCivilUTC(int year, int month, int day, int hour, int minute, int second,
                        int64_t nanosecond) {
  // Normalise the month into the year first, as the day count needs 1..12;
  // every smaller field simply adds up linearly.
  int64_t y = year;
  int64_t m = static_cast<int64_t>(month) - 1;
  y += floorDiv(m, 12);
  m = floorMod(m, 12) + 1;
  const int64_t days = daysFromCivil(y, m, 1) + (static_cast<int64_t>(day) - 1);
  const int64_t seconds = days * kSecondsPerDay + static_cast<int64_t>(hour) * 3600 +
                          static_cast<int64_t>(minute) * 60 + second;
  return FromUnix(seconds, nanosecond);
}

int64_t Time::Unix() const { return saturate(static_cast<__int128>(seconds_) - kUnixToInternal); }

int64_t Time::UnixMilli() const {
  // seconds_ is already floored and nanos_ is never negative, so this floors.
  return saturate((static_cast<__int128>(seconds_) - kUnixToInternal) * 1000 + nanos_ / 1'000'000);
}

int64_t Time::UnixNano() const {
  // Wraps like Go's UnixNano outside about 1678..2262 instead of being
  // undefined behaviour.
  const uint64_t s = static_cast<uint64_t>(seconds_) - static_cast<uint64_t>(kUnixToInternal);
  return static_cast<int64_t>(s * static_cast<uint64_t>(kNanosPerSecond) +
                              static_cast<uint64_t>(nanos_));
}

Time Time::UTC() const { return WithOffset(0); }

Time Time::WithOffset(int32_t offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  int64_t nanos = nanos_ + ns % kNanosPerSecond;
  int64_t carry = 0;
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    carry = 1;
  } else if (nanos < 0) {
    nanos += kNanosPerSecond;
    carry = -1;
  }
  const __int128 s = static_cast<__int128>(seconds_) + ns / kNanosPerSecond + carry;
  Time t = *this;
  if (s > kMaxInt64) {
    t.seconds_ = kMaxInt64;
    t.nanos_ = static_cast<int32_t>(kNanosPerSecond - 1);
  } else if (s < kMinInt64) {
    t.seconds_ = kMinInt64;
    t.nanos_ = 0;
  } else {
    t.seconds_ = static_cast<int64_t>(s);
    t.nanos_ = static_cast<int32_t>(nanos);
  }
  return t;
}

Duration Time::Sub(const Time& other) const {
  const __int128 ns = (static_cast<__int128>(seconds_) - other.seconds_) * kNanosPerSecond +
                      (nanos_ - other.nanos_);
  return Duration(saturate(ns));
}

double Time::SecondsSince(const Time& other) const {
  const __int128 s = static_cast<__int128>(seconds_) - other.seconds_;
  return static_cast<double>(s) + static_cast<double>(nanos_ - other.nanos_) / 1e9;
}

CivilTime Time::Civil() const {
  const __int128 local = static_cast<__int128>(seconds_) + offset_;
  // local fits in int64 plus a day's worth, so the day count fits easily.
  __int128 days128 = local / kSecondsPerDay;
  __int128 secOfDay = local % kSecondsPerDay;
  if (secOfDay < 0) {
    secOfDay += kSecondsPerDay;
    --days128;
  }
  const CivilDate c = civilFromDays(static_cast<int64_t>(days128) - kDaysToUnixEpoch);
  const int sod = static_cast<int>(secOfDay);
  return CivilTime{c.year, c.month, c.day, sod / 3600, sod / 60 % 60, sod % 60, nanos_};
}

std::string Time::FormatRFC3339() const {
  const CivilTime c = Civil();
  std::string out;
  out.reserve(36);
  appendInt(out, c.Year, 4);
  out.push_back('-');
  appendInt(out, c.Month, 2);
  out.push_back('-');
  appendInt(out, c.Day, 2);
  out.push_back('T');
  appendInt(out, c.Hour, 2);
  out.push_back(':');
  appendInt(out, c.Minute, 2);
  out.push_back(':');
  appendInt(out, c.Second, 2);
  if (nanos_ != 0) {
    char frac[10];
    int32_t v = nanos_;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 9;
    while (frac[n - 1] == '0') --n;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(n));
  }
  if (offset_ == 0) {
    out.push_back('Z');
    return out;
  }
  // Whole minutes only, as the text form has no seconds field.
  int32_t zone = offset_ / 60;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  appendInt(out, zone / 60, 2);
  out.push_back(':');
  appendInt(out, zone % 60, 2);
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view text) { return RFC3339Parser(text).run(); }

}  // namespace base
