#include "base/time.h"

#include <ctime>
#include <random>

#include <gtest/gtest.h>

#include "support/scoped_time_zone.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

Time mustParse(std::string_view text) {
  auto t = Time::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text << ": " << (t ? "" : t.error().Text());
  return t.value_or(Time{});
}

TEST(TimeRFC3339, RoundTrips) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"2024-02-29T12:34:56.000000001Z", "2024-02-29T12:34:56.000000001Z"},
      {"2024-06-01T10:00:00.5Z", "2024-06-01T10:00:00.5Z"},
      {"2024-06-01T10:00:00.500000000Z", "2024-06-01T10:00:00.5Z"},
      {"2024-06-01T10:00:00.120Z", "2024-06-01T10:00:00.12Z"},
      {"2024-06-01T10:00:00,25Z", "2024-06-01T10:00:00.25Z"},
      {"2024-06-01T10:00:00.000Z", "2024-06-01T10:00:00Z"},
      {"2024-06-01T12:00:00+02:00", "2024-06-01T12:00:00+02:00"},
      {"2024-06-01T12:00:00.75-05:30", "2024-06-01T12:00:00.75-05:30"},
      {"2024-06-01T12:00:00+23:59", "2024-06-01T12:00:00+23:59"},
      {"2024-06-01T12:00:00+00:00", "2024-06-01T12:00:00Z"},
      {"2024-06-01T12:00:00-00:00", "2024-06-01T12:00:00Z"},
      {"2000-02-29T23:59:59.999999999Z", "2000-02-29T23:59:59.999999999Z"},
      {"0000-02-29T00:00:00Z", "0000-02-29T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      // An offset may carry the civil date across a year boundary.
      {"0001-01-01T00:30:00+01:00", "0001-01-01T00:30:00+01:00"},
  };
  for (const auto& c : cases) {
    const Time t = mustParse(c.in);
    EXPECT_EQ(t.FormatRFC3339(), c.out) << c.in;
    EXPECT_EQ(mustParse(t.FormatRFC3339()), t) << c.in;
  }
}

TEST(TimeRFC3339, ReadsTheInstantAndKeepsTheOffset) {
  const Time zero = mustParse("0001-01-01T00:00:00Z");
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero, Time{});

  const Time one = mustParse("2024-02-29T12:34:56.000000001Z");
  EXPECT_EQ(one.Nanosecond(), 1);
  EXPECT_EQ(one.Unix(), 1709164800 + 12 * 3600 + 34 * 60 + 56);

  const Time east = mustParse("2024-06-01T12:00:00+02:00");
  const Time utc = mustParse("2024-06-01T10:00:00Z");
  const Time west = mustParse("2024-06-01T04:30:00-05:30");
  EXPECT_EQ(east, utc);
  EXPECT_EQ(west, utc);
  EXPECT_EQ(east.Unix(), 1717236000);
  EXPECT_EQ(east.OffsetSeconds(), 7200);
  EXPECT_EQ(west.OffsetSeconds(), -(5 * 3600 + 30 * 60));
  EXPECT_EQ(east.UTC().FormatRFC3339(), "2024-06-01T10:00:00Z");
  EXPECT_EQ(utc.WithOffset(-9 * 3600).FormatRFC3339(), "2024-06-01T01:00:00-09:00");
  EXPECT_FALSE(east < utc);
  EXPECT_LT(utc, mustParse("2024-06-01T10:00:00.000000001Z"));
}

TEST(TimeRFC3339, RefusesInvalidText) {
  struct Case {
    std::string_view text;
    std::string_view error;  // a part of the message
  };
  const Case cases[] = {
      {"2024-13-01T00:00:00Z", "month out of range"},
      {"2024-00-01T00:00:00Z", "month out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"1900-02-29T00:00:00Z", "day out of range"},
      {"2024-04-31T00:00:00Z", "day out of range"},
      {"2024-01-00T00:00:00Z", "day out of range"},
      {"2024-01-32T00:00:00Z", "day out of range"},
      {"2024-01-01T24:00:00Z", "hour out of range"},
      {"2024-01-01T00:60:00Z", "minute out of range"},
      {"2024-01-01T00:00:60Z", "second out of range"},
      {"2024-01-01T00:00:00+24:00", "time zone offset hour out of range"},
      {"2024-01-01T00:00:00+01:60", "time zone offset minute out of range"},
      {"2024-01-01T00:00:00", R"(cannot parse "" as "Z07:00")"},
      {"2024-01-01T00:00:00.1234567890Z", R"(cannot parse "0Z" as "Z07:00")"},
      {"2024-01-01T00:00:00.Z", R"(cannot parse ".Z" as "Z07:00")"},
      {"2024-01-01T00:00:00+0100", R"(cannot parse "+0100" as "Z07:00")"},
      {"2024-01-01T00:00:00+01:0x", R"(cannot parse "+01:0x" as "Z07:00")"},
      {"2024-01-01T00:00:00 01:00", R"(cannot parse " 01:00" as "Z07:00")"},
      {"2024-01-01t00:00:00Z", R"(cannot parse "t00:00:00Z" as "T")"},
      {"2024-01-01 00:00:00Z", R"(cannot parse " 00:00:00Z" as "T")"},
      {"2024-01-01T00:00:00z", R"(cannot parse "z" as "Z07:00")"},
      {"2024-01-01T00:00:00Zjunk", R"(extra text: "junk")"},
      {"2024-01-01T00:00:00+01:00 ", R"(extra text: " ")"},
      {"2024-01-01T00:00:00Z\n", R"(extra text: "\x0a")"},
      {"2024-1-01T00:00:00Z", R"(cannot parse "1-01T00:00:00Z" as "01")"},
      {"2024-01-1T00:00:00Z", R"(cannot parse "1T00:00:00Z" as "02")"},
      {"2024-01-01T1:00:00Z", R"(cannot parse "1:00:00Z" as "15")"},
      {"2024-01-01T00:0:00Z", R"(cannot parse "0:00Z" as "04")"},
      {"2024-01-01T00:00:0Z", R"(cannot parse "0Z" as "05")"},
      {"2024/01/01T00:00:00Z", R"(cannot parse "/01/01T00:00:00Z" as "-")"},
      {"2024-01-01T00-00:00Z", R"(cannot parse "-00:00Z" as ":")"},
      {"24-01-01T00:00:00Z", R"(cannot parse "24-01-01T00:00:00Z" as "2006")"},
      {"+024-01-01T00:00:00Z", R"(as "2006")"},
      {"10000-01-01T00:00:00Z", R"(cannot parse "0-01-01T00:00:00Z" as "-")"},
      {"", R"(cannot parse "" as "2006")"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text << " read as " << t->FormatRFC3339();
    EXPECT_NE(t.error().Text().find(c.error), std::string::npos)
        << c.text << ": " << t.error().Text();
  }
}

TEST(TimeRFC3339, ErrorsQuoteTheWholeText) {
  auto bad = Time::ParseRFC3339("2024-13-01T00:00:00Z");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(parsing time "2024-13-01T00:00:00Z": month out of range)");

  auto noZone = Time::ParseRFC3339("2024-01-01T00:00:00");
  ASSERT_FALSE(noZone);
  EXPECT_EQ(noZone.error().Text(),
            R"(parsing time "2024-01-01T00:00:00" as "2006-01-02T15:04:05Z07:00": )"
            R"(cannot parse "" as "Z07:00")");

  // Control characters, quotes and non-ASCII bytes never reach a message raw.
  auto hostile = Time::ParseRFC3339("\x1b[31m\"\\\xc3\xa9");
  ASSERT_FALSE(hostile);
  EXPECT_TRUE(hostile.error().Text().starts_with(R"(parsing time "\x1b[31m\"\\\xc3\xa9" as )"))
      << hostile.error().Text();
}

TEST(TimeFormat, WritesEveryYearAsGoDoes) {
  EXPECT_EQ(Time{}.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromUnix(0).FormatRFC3339(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Time{}.Add(-seconds(1)).FormatRFC3339(), "0000-12-31T23:59:59Z");
  EXPECT_EQ(Time::FromCivilUTC(10000, 1, 1).FormatRFC3339(), "10000-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromCivilUTC(-1, 3, 1, 1, 2, 3).FormatRFC3339(), "-0001-03-01T01:02:03Z");
  EXPECT_EQ(Time::FromCivilUTC(-12345, 1, 1).FormatRFC3339(), "-12345-01-01T00:00:00Z");
  // Offsets are written in whole minutes; seconds of an odd offset are dropped.
  EXPECT_EQ(Time::FromUnix(0).WithOffset(5 * 3600 + 30 * 60 + 7).FormatRFC3339(),
            "1970-01-01T05:30:07+05:30");
  EXPECT_EQ(Time::FromUnix(0).WithOffset(-45).FormatRFC3339(), "1969-12-31T23:59:15+00:00");
}

TEST(TimeFormat, ExtremeValuesDoNotOverflow) {
  const Time max = Time::FromUnix(std::numeric_limits<int64_t>::max(), 999'999'999);
  Time min = Time::FromUnix(std::numeric_limits<int64_t>::min());
  for (int i = 0; i < 300; ++i) min = min.Add(Duration::min());  // ends saturated
  for (const Time& t : {max, min, max.WithOffset(86399), min.WithOffset(-86399)}) {
    const std::string text = t.FormatRFC3339();
    EXPECT_GT(text.size(), 20u);
    EXPECT_FALSE(Time::ParseRFC3339(text).has_value()) << text;
  }
  EXPECT_EQ(max.Add(seconds(1)), max);
  EXPECT_EQ(min.Add(-seconds(1)), min);
}

// The calendar is checked against the C library's own conversion, which
// shares no code with ours.
TEST(TimeCivil, AgreesWithTheCLibrary) {
  std::mt19937_64 rng(20240601);
  const int64_t lo = Time::FromCivilUTC(1, 1, 1).Unix();
  const int64_t hi = Time::FromCivilUTC(9999, 12, 31, 23, 59, 59).Unix();
  std::uniform_int_distribution<int64_t> pick(lo, hi);
  for (int i = 0; i < 20000; ++i) {
    const int64_t unix = pick(rng);
    const time_t tt = static_cast<time_t>(unix);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string want = buf;
    // strftime does not zero-pad years below 1000.
    while (want.find('-') < 4) want.insert(0, "0");
    const Time t = Time::FromUnix(unix);
    ASSERT_EQ(t.FormatRFC3339(), want) << unix;
    ASSERT_EQ(mustParse(want).Unix(), unix) << want;
    ASSERT_EQ(Time::FromCivilUTC(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                 tm.tm_min, tm.tm_sec),
              t)
        << want;
  }
}

TEST(TimeCivil, NormalisesOutOfRangeFields) {
  struct Case {
    Time got;
    std::string_view want;
  };
  const Case cases[] = {
      {Time::FromCivilUTC(2023, 13, 1), "2024-01-01T00:00:00Z"},
      {Time::FromCivilUTC(2024, 0, 15), "2023-12-15T00:00:00Z"},
      {Time::FromCivilUTC(2024, -11, 1), "2023-01-01T00:00:00Z"},
      {Time::FromCivilUTC(2024, 3, 0), "2024-02-29T00:00:00Z"},
      {Time::FromCivilUTC(2023, 2, 29), "2023-03-01T00:00:00Z"},
      {Time::FromCivilUTC(2024, 1, 1, 0, 0, -1), "2023-12-31T23:59:59Z"},
      {Time::FromCivilUTC(2024, 1, 1, 25, 61, 61), "2024-01-02T02:02:01Z"},
      {Time::FromCivilUTC(2024, 1, 1, 0, 0, 0, 1'500'000'000), "2024-01-01T00:00:01.5Z"},
      {Time::FromCivilUTC(2024, 1, 1, 0, 0, 0, -1), "2023-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.FormatRFC3339(), c.want);
}

TEST(TimeUnix, FloorsTowardNegativeInfinity) {
  struct Case {
    Time t;
    int64_t unix;
    int64_t milli;
    int32_t nanos;
  };
  const Case cases[] = {
      {Time::FromUnix(0), 0, 0, 0},
      {Time::FromUnix(1, 999'999'999), 1, 1999, 999'999'999},
      {Time::FromUnix(0, -1), -1, -1, 999'999'999},
      {Time::FromUnix(-1, 500'000'000), -1, -500, 500'000'000},
      {Time::FromUnix(-2, 1'500'000'000), -1, -500, 500'000'000},
      {Time::FromUnixMilli(-1), -1, -1, 999'000'000},
      {Time::FromUnixMilli(-1001), -2, -1001, 999'000'000},
      {Time::FromUnixMilli(1717236000123), 1717236000, 1717236000123, 123'000'000},
      {Time{}, -62135596800, -62135596800000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.Unix(), c.unix) << c.t.FormatRFC3339();
    EXPECT_EQ(c.t.UnixMilli(), c.milli) << c.t.FormatRFC3339();
    EXPECT_EQ(c.t.Nanosecond(), c.nanos) << c.t.FormatRFC3339();
  }
  EXPECT_EQ(Time::FromUnix(1717236000, 42).UnixNano(), 1717236000'000'000'042);
  EXPECT_EQ(Time::FromUnix(-1, 1).UnixNano(), -999'999'999);
}

TEST(TimeArithmetic, AddSubAndSaturation) {
  const Time t = Time::FromUnix(10, 100).WithOffset(3600);
  const Time back = t.Add(-nanoseconds(200));
  EXPECT_EQ(back.Unix(), 9);
  EXPECT_EQ(back.Nanosecond(), 999'999'900);
  EXPECT_EQ(back.OffsetSeconds(), 3600);  // Add keeps the offset it was read with

  const Time later = t.Add(milliseconds(1500));
  EXPECT_EQ(later.Sub(t), milliseconds(1500));
  EXPECT_EQ(t.Sub(later), -milliseconds(1500));
  EXPECT_DOUBLE_EQ(later.SecondsSince(t), 1.5);
  EXPECT_DOUBLE_EQ(t.SecondsSince(later), -1.5);
  EXPECT_EQ(t.Add(Duration::max()).Sub(t), Duration::max());

  // The zero time is about 2000 years before 1970: more than a Duration holds.
  EXPECT_EQ(Time{}.Sub(Time::FromUnix(0)), Duration::min());
  EXPECT_EQ(Time::FromUnix(0).Sub(Time{}), Duration::max());
  EXPECT_DOUBLE_EQ(Time::FromUnix(0).SecondsSince(Time{}), 62135596800.0);
}

TEST(TimeSys, FromSystemClock) {
  using namespace std::chrono;
  const sys_time<nanoseconds> tp = sys_days{year{2024} / June / 1} + nanoseconds(123'456'789);
  EXPECT_EQ(Time::FromSysTime(time_point_cast<system_clock::duration>(tp)).FormatRFC3339(),
            "2024-06-01T00:00:00.123456789Z");
  const auto before1970 = system_clock::time_point(duration_cast<system_clock::duration>(-milliseconds(1)));
  const Time t = Time::FromSysTime(before1970);
  EXPECT_EQ(t.FormatRFC3339(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(t.UnixMilli(), -1);
}

TEST(TimeLocal, WritesTheZonesOffsetAtThatInstant) {
  struct Case {
    const char* tz;
    Time instant;
    const char* want;
  };
  const char* kCET = "CET-1CEST,M3.5.0,M10.5.0/3";  // summer time from 29 March 2026 01:00Z
  const Case cases[] = {
      {"EST5", Time::FromUnixMilli(Time::FromCivilUTC(2026, 6, 1, 12).UnixMilli() + 250),
       "2026-06-01T07:00:00.25-05:00"},
      {"EST5", Time::FromUnixMilli(-500), "1969-12-31T18:59:59.5-05:00"},
      {"IST-5:30", Time::FromCivilUTC(2026, 1, 1, 20, 0), "2026-01-02T01:30:00+05:30"},
      {"UTC0", Time::FromCivilUTC(2026, 1, 1), "2026-01-01T00:00:00Z"},
      {kCET, Time::FromCivilUTC(2026, 1, 15, 12), "2026-01-15T13:00:00+01:00"},
      {kCET, Time::FromCivilUTC(2026, 7, 15, 12), "2026-07-15T14:00:00+02:00"},
      {kCET, Time::FromCivilUTC(2026, 3, 29, 0, 59, 59), "2026-03-29T01:59:59+01:00"},
      {kCET, Time::FromCivilUTC(2026, 3, 29, 1, 0, 0), "2026-03-29T03:00:00+02:00"},
  };
  for (const Case& c : cases) {
    support::ScopedTimeZone zone(c.tz);
    const Time local = c.instant.Local();
    EXPECT_EQ(local.FormatRFC3339(), c.want) << c.tz;
    EXPECT_EQ(local, c.instant) << c.tz;
  }
}

}  // namespace
}  // namespace base
