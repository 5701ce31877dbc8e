/*
 * Checks JSON reading, writing and record conversion in two ways: against tables of exact expected
 * texts and values, and against nlohmann's own results through the helpers in support, which
 * return an empty string when both sides agree. The sample records sit in a namespace outside
 * base::json, so their to_json and FromJSON functions are found by argument-dependent lookup, as
 * they would be for any program type. Text passes through Parse or ParseFirst into a Value, then
 * through FromJSON and ObjectReader into a record; to_json and Dump take the opposite way. The
 * generated texts come from fixed seeds, so a failure can be run again.
 */
#include "base/json.h"

#include <array>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "support/json_reference.h"

namespace jsontest {

// A small record shaped like the program's own: nested record, list,
// optional, time and a raw value.
struct Point {
  double altitude = 0;
  bool onGround = false;
};

// The three integer fields have different widths on purpose, since each width has its own range
// check when read. The zero defaults matter too: a key that is missing or null leaves its scalar
// field untouched, so what a test sees in that case is the default written here.
struct Sample {
  base::Time timestamp;
  double latitude = 0;
  bool onGround = false;
  std::string title;
  int32_t count = 0;
  int64_t id = 0;
  uint64_t serial = 0;
  std::vector<std::string> tags;
  std::vector<Point> points;
  std::optional<Point> snapshot;
  // Holds whatever JSON stands under its key, unread. A default Value is null, which is also what
  // remains when the key is missing.
  base::json::Value extra;
};

// nlohmann calls this function when a Point is assigned to or built into a Value. Since each inner
// brace pair starts with a string, the list becomes an object and not an array of arrays.
void to_json(base::json::Value& j, const Point& p) {
  j = base::json::Value{{"altitude_ft", p.altitude}, {"on_ground", p.onGround}};
}

// The key names must match those in to_json above, or a written point would read back as zeros
// without an error, because unknown and missing keys are both accepted. A failed Read is kept by
// the reader and comes out of Finish.
base::Status FromJSON(const base::json::Value& j, Point& p) {
  return base::json::ObjectReader(j)
      .Read("altitude_ft", p.altitude)
      .Read("on_ground", p.onGround)
      .Finish();
}

void to_json(base::json::Value& j, const Sample& s) {
  // Starting from an empty object drops anything j held before. The keys are then written in the
  // order of the assignments below, because Value keeps insertion order.
  j = base::json::Value::object();
  j["timestamp"] = s.timestamp;
  j["latitude"] = s.latitude;
  j["on_ground"] = s.onGround;
  j["aircraft_title"] = s.title;
  j["count"] = s.count;
  j["id"] = s.id;
  j["serial"] = s.serial;
  j["tags"] = s.tags;
  j["points"] = s.points;
  // An empty optional is left out instead of being written as null. Both forms read back as an
  // empty optional, so the round trip holds either way.
  if (s.snapshot) j["snapshot"] = *s.snapshot;
  j["extra"] = s.extra;
}

// The order of the Read calls decides which error is reported when several fields are wrong. With
// both latitude and count bad, latitude is named because it is read first, and
// ErrorsNameTheFieldPath expects exactly that.
base::Status FromJSON(const base::json::Value& j, Sample& s) {
  return base::json::ObjectReader(j)
      .Read("timestamp", s.timestamp)
      .Read("latitude", s.latitude)
      .Read("on_ground", s.onGround)
      .Read("aircraft_title", s.title)
      .Read("count", s.count)
      .Read("id", s.id)
      .Read("serial", s.serial)
      .Read("tags", s.tags)
      .Read("points", s.points)
      .Read("snapshot", s.snapshot)
      .Read("extra", s.extra)
      .Finish();
}

// A record far larger than the "{}" it can be read from.
struct Heavy {
  // 512 doubles take 4096 bytes, while one "{}" and its comma take 3 bytes of text. That gap is
  // what the list budget tests need.
  std::array<double, 512> values{};
};

// Reads no key, so the array stays at its zeros and a short "{}" is enough to make a full-size
// record.
base::Status FromJSON(const base::json::Value& j, Heavy&) { return base::json::ObjectReader(j).Finish(); }

// Puts a list inside a list element, so that a test can spread many small lists over one text.
struct Crate {
  std::vector<Heavy> items;
};

base::Status FromJSON(const base::json::Value& j, Crate& c) {
  return base::json::ObjectReader(j).Read("items", c.items).Finish();
}

}  // namespace jsontest

namespace base::json {
namespace {

using jsontest::Point;
using jsontest::Sample;

// Uses EXPECT and not ASSERT because gtest's ASSERT macros return without a value and so need a
// void function. On a parse error the failure is recorded and a null Value is returned, which lets
// the calling test go on.
Value mustParse(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().Text());
  return v.value_or(Value());
}

TEST(JSONDump, EscapesHTMLAndLineSeparators) {
  struct Case {
    Value value;
    std::string_view want;
  };
  const Case cases[] = {
      {Value("<a href=\"x\">&amp;</a>"),
       R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {Value{{"<key>", "a&b"}}, R"({"\u003ckey\u003e":"a\u0026b"})"},
      {Value("line\u2028para\u2029end"), R"("line\u2028para\u2029end")"},
      // Other characters with the same lead byte stay as they are.
      {Value("\u20ac \u2027 \u202a"), "\"\u20ac \u2027 \u202a\""},
      {Value("\xE2"), "\"\xEF\xBF\xBD\""},
      {Value("\xE2\x80"), "\"\xEF\xBF\xBD\""},
      {Value("tab\tquote\" ctrl\x01"), R"("tab\tquote\" ctrl\u0001")"},
      {Value("caf\u00e9 \U0001F600"), "\"caf\u00e9 \U0001F600\""},
      {Value("&"), R"("\u0026")"},
      {Value("plain"), R"("plain")"},
  };
  for (const auto& c : cases) {
    const std::string text = Dump(c.value);
    EXPECT_EQ(text, c.want);
    // Whatever was escaped reads back as the same value.
    if (!c.value.is_string() || ValidUTF8(c.value.get_ref<const std::string&>())) {
      // The two cases with a cut-off sequence are kept out of this check, since they are written
      // as U+FFFD and cannot read back equal. The is_string test has to come first: get_ref throws
      // when the value is not a string.
      EXPECT_EQ(mustParse(text), c.value) << text;
    }
  }
}

TEST(JSONDump, ReplacesInvalidUTF8) {
  struct Case {
    std::string in;
    std::string want;  // the dumped string without quotes
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // A cut-off but so far valid sequence becomes one replacement: F0 9F 98 gives a single U+FFFD.
  // Bytes that cannot start or continue a sequence are replaced one by one. In ED A0 80 the A0 may
  // not follow ED, so the three bytes give three replacements.
  const Case cases[] = {
      {"Caf\xE9", "Caf" + fffd},
      {"\xE9\xE8", fffd + fffd},
      {"a\xC3", "a" + fffd},
      {"\xF0\x9F\x98", fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},  // an encoded surrogate
      {"\xC0\xAF<", fffd + fffd + "\\u003c"},   // overlong "/"
      {"\xFFok", fffd + "ok"},
  };
  for (const auto& c : cases) {
    const std::string text = Dump(Value(c.in));
    // The failure message prints the input through nlohmann with ASCII output and the replace
    // handler. Its default handler throws on broken UTF-8, which would hide the real mismatch.
    EXPECT_EQ(text, "\"" + c.want + "\"") << Value(c.in).dump(-1, ' ', true,
                                                              Value::error_handler_t::replace);
    EXPECT_TRUE(ValidUTF8(text));
  }
}

// JSON has no spelling for NaN or the infinities, so they turn into null both at the top of an
// object and inside a list. Negative zero is finite and keeps its sign as "-0".
TEST(JSONDump, WritesNonFiniteNumbersAsNull) {
  const double inf = std::numeric_limits<double>::infinity();
  Value v = Value::object();
  v["nan"] = std::nan("");
  v["inf"] = inf;
  v["neg"] = -inf;
  v["list"] = Value::array({1.5, std::nan(""), -0.0});
  EXPECT_EQ(Dump(v), R"({"nan":null,"inf":null,"neg":null,"list":[1.5,null,-0]})");
  EXPECT_EQ(DumpIndented(Value::array({inf})), "[\n  null\n]");
}

// The key "zulu" comes before "alpha" in the output, which shows insertion order and not sorted
// order. Empty containers stay closed on one line even when indenting, and the default indent is
// two spaces.
TEST(JSONDump, KeepsKeyOrderAndIndents) {
  Value v = Value::object();
  v["zulu"] = 1;
  v["alpha"] = Value::array({1, "<"});
  v["empty"] = Value::object();
  v["none"] = Value::array();
  EXPECT_EQ(Dump(v), R"({"zulu":1,"alpha":[1,"\u003c"],"empty":{},"none":[]})");
  EXPECT_EQ(DumpIndented(v),
            "{\n  \"zulu\": 1,\n  \"alpha\": [\n    1,\n    \"\\u003c\"\n  ],\n"
            "  \"empty\": {},\n  \"none\": []\n}");
  EXPECT_EQ(DumpIndented(Value{{"a", 1}}, 4), "{\n    \"a\": 1\n}");
}

TEST(JSONParse, StrictReadsExactlyOneValue) {
  // The extra parentheses around the wanted Value keep the preprocessor from splitting the macro's
  // arguments at the commas inside the braces. Other comparisons with a braced Value in this file
  // need them for the same reason.
  EXPECT_EQ(mustParse(" {\"a\": [1, 2.5, \"x\", null, true]} \n"),
            (Value{{"a", Value::array({1, 2.5, "x", nullptr, true})}}));
  EXPECT_EQ(mustParse("\"\\u003c\\u2028\""), Value("<\u2028"));
  for (std::string_view bad : {"", "  ", "{} x", "{}{}", "[1,]", "{\"a\":1,}", "'a'", "nul",
                               "01", "1.", "{\"a\" 1}", "[1] [2]", "NaN", "\"\x01\""}) {
    // Every refused text must carry the module's own prefix, and nlohmann's "[json.exception"
    // wording must not leak into what a caller sees.
    auto v = Parse(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_TRUE(v.error().Text().starts_with("invalid JSON: ")) << v.error().Text();
    EXPECT_EQ(v.error().Text().find("[json.exception"), std::string::npos) << v.error().Text();
  }
}

// The first value ends where the grammar lets it end, and what follows is not examined. "0123"
// reads as 0, because a JSON number cannot go on after a leading zero, and "123abc" reads as 123.
TEST(JSONParse, FirstReadsOnlyTheFirstValue) {
  struct Case {
    std::string_view text;
    Value want;
  };
  const Case cases[] = {
      {"{}garbage", Value::object()},
      {"{} {}", Value::object()},
      {"  {\"a\":1}\n{\"a\":2}", Value{{"a", 1}}},
      {"[1,[2]]]", Value::array({1, Value::array({2})})},
      {R"({"s":"}]\"{"}tail)", Value{{"s", "}]\"{"}}},
      {R"("a\"b"rest)", Value("a\"b")},
      {"123abc", Value(123)},
      {"0123", Value(0)},
      {"-1.5e3x", Value(-1500.0)},
      {"true false", Value(true)},
      {"null,", Value(nullptr)},
      {"\"caf\xE9\" \xFF", Value("caf\xEF\xBF\xBD")},
  };
  for (const auto& c : cases) {
    auto v = ParseFirst(c.text);
    // Calling error() in the message is fine although v normally holds a value: gtest evaluates
    // the streamed part only when the assertion fails. The opposite checks print v->dump() on the
    // same ground.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Text();
    EXPECT_EQ(*v, c.want) << c.text;
  }
  // A number that has begun a fraction or exponent must finish it. "1." and "1e" are refused
  // instead of being read as 1 with something left over, and a lone "-" has no digits at all.
  for (std::string_view bad : {"", " ", "{", "[1,", "{\"a\":", "tru", "1.", "-", "1e", "x{}",
                               "{]", "\"open"}) {
    auto v = ParseFirst(bad);
    ASSERT_FALSE(v.has_value()) << bad << " read as " << v->dump();
    EXPECT_TRUE(v.error().Text().starts_with("invalid JSON: ")) << v.error().Text();
  }
}

TEST(JSONParse, RepairsInvalidUTF8InsideStrings) {
  // A title written by a Latin-1 simulator add-on must not lose the sample.
  const std::string latin1 = "{\"aircraft_title\":\"Cessna 172 Sk\xFDhawk \xC9" "dition\",\"n\":1}";
  // Parse and ParseFirst have the same signature, so one loop can run both through function
  // pointers. On a parse error the fallback null Value becomes an object at the first v[...]
  // below, and the comparisons then fail instead of crashing.
  for (auto parse : {&Parse, &ParseFirst}) {
    Value v = parse(latin1).value_or(Value());
    // The literal is split before "dition" because a hex escape takes in all hex digits that
    // follow it, and "d" is one of them. Joined, the escape would no longer fit in a char.
    EXPECT_EQ(v["aircraft_title"], "Cessna 172 Sk\xEF\xBF\xBDhawk \xEF\xBF\xBD" "dition");
    EXPECT_EQ(v["n"], 1);
  }
  // Valid UTF-8 is kept as it is.
  EXPECT_EQ(mustParse("[\"Z\u00fcrich \u2708\"]")[0], "Z\u00fcrich \u2708");
  // Bad bytes outside strings are still a syntax error.
  EXPECT_FALSE(Parse("[1,\xFF]").has_value());
}

TEST(JSONParse, ReplacesUnpairedSurrogateEscapes) {
  // A browser writes "\ud83d" for a string cut inside an emoji.
  struct Case {
    std::string_view text;
    std::string want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {R"(["\ud83d"])", fffd},
      {R"(["\uD83D"])", fffd},
      {R"(["a\ud83d\ude00b"])", "a\U0001F600b"},
      {R"(["\ude00\ud83d"])", fffd + fffd},
      {R"(["\ud83d\u0041"])", fffd + "A"},
      {R"(["\ud83d\ud83d\ude00"])", fffd + "\U0001F600"},
      {R"(["\\ud83d"])", "\\ud83d"},  // an escaped backslash, then plain text
      {R"(["\u00e9\ud7ff\ue000"])", "\u00e9\ud7ff\ue000"},
  };
  for (const auto& c : cases) {
    for (auto parse : {&Parse, &ParseFirst}) {
      auto v = parse(c.text);
      ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Text();
      EXPECT_EQ((*v)[0], c.want) << c.text;
    }
  }
  // Keys get the same repair as values. The escape repair works inside strings, so the bare escape
  // in the array below is still a syntax error.
  auto key = Parse(R"({"\udc00":"x"})");
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->contains(fffd));
  EXPECT_FALSE(Parse(R"([\ud83d])").has_value());
}

TEST(JSONParse, SkipsAByteOrderMark) {
  EXPECT_EQ(mustParse("\xEF\xBB\xBF[1]"), Value::array({1}));
  auto first = ParseFirst("\xEF\xBB\xBF{\"a\":1} tail");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, (Value{{"a", 1}}));
}

TEST(JSONParse, RefusesDeepNesting) {
  // nested(3) gives "[[[]]]", so the argument is exactly the depth of the text.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = Parse(nested(kMaxDepth));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(Dump(*ok), nested(kMaxDepth));
  Value copy = *ok;  // copying and dumping recurse: the limit keeps that safe
  EXPECT_EQ(copy, *ok);

  for (auto parse : {&Parse, &ParseFirst}) {
    auto deep = parse(nested(kMaxDepth + 1));
    ASSERT_FALSE(deep.has_value());
    // The depth tested comes from kMaxDepth while the expected text spells out 1000, so this line
    // ties the constant and the message together.
    EXPECT_EQ(deep.error().Text(), "invalid JSON: nested deeper than 1000 levels");
    // A million opening brackets with no closing ones must be refused by the depth limit, long
    // before a recursive reader could use up its stack.
    auto huge = parse(std::string(1'000'000, '['));
    ASSERT_FALSE(huge.has_value());
  }
  // Brackets inside strings are text, not nesting.
  const std::string text = "[\"" + std::string(5000, '[') + "\"]";
  // 5000 brackets are far beyond the depth limit, so a reader that counted them inside the string
  // would refuse this text.
  EXPECT_EQ(mustParse(text)[0].get<std::string>().size(), 5000u);
}

using namespace std::string_view_literals;

// Texts where a reader can go wrong: numbers at the edges of their kinds,
// literals, escapes, broken UTF-8, nesting, repeated keys, white space, NUL
// bytes and what follows the first value.
const std::string_view kTrickyTexts[] = {
    "", " ", "\xEF\xBB\xBF", "\xEF\xBB\xBF ", "\xEF\xBB\xBF[1]", " \xEF\xBB\xBF[1]", "\xEF\xBB[1]",
    "\xEF\xBB\xBF\xEF\xBB\xBF[1]", "\xEF\xBB\xBF\"x\"",
    // numbers
    "0", "-0", "-0.0", "0.0", "1", "-1", "01", "-01", "00", "1.", ".5", "1.5", "1e5", "1E5", "1e+5",
    "1e-5", "1e", "1e+", "-", "--1", "+1", "0x10", "1.5e3.2", "1.5.2", "2e0", "-0e-0",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551615", "18446744073709551616", "184467440737095516150", "-18446744073709551616",
    "100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000",
    "1e308", "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308", "1e309",
    "-1e309", "[1e999]", "1e-400", "-1e-400", "4.9e-324", "2.4e-324", "2.5e-324", "2.2250738585072011e-308",
    "0e999999", "1e-99999999999999999999999", "1e99999999999999999999999", "0.000000000000000000001e21",
    "123456789012345678901234567890e-10", "0.1", "0.30000000000000004", "5e-324", "-5e-324",
    "1.00000000000000011102230246251565404236316680908203125",
    "1.00000000000000011102230246251565404236316680908203124", "[-0, 0, -0.0, 1E2, 1e-2]",
    "0.0000001e-320", "0.001e311", "0.01e311", "1000e305", "10000e305", "-10000e305", "-0.0e99999999999",
    "0.00e-99999", "123e-99999999999999999999999999999", "2.4703282292062327e-324",
    "2.4703282292062328e-324", "-2e-324", "1E+308", "17976931348623158e292", "17976931348623159e292",
    "1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000e-420",
    "1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000e215",
    // literals
    "true", "false", "null", "tru", "fals", "nul", "True", "NULL", "nan", "NaN", "Infinity", "-Infinity",
    "truefalse", "true false", "null,", "[true,false,null]", "[truee]", "[nulll]", "t", "f", "n",
    // strings and escapes
    "\"\"", "\"a\"", R"("\"")", R"("\\")", R"("\/")", R"("\b\f\n\r\t")", R"("\u0000")", R"("\u001f")",
    R"("\u007f")", "\"\x7f\"", "\"\x01\"", "\"\t\"", "\"\n\"", "\"\x1f\"", R"("\x41")", R"("\a")", R"("\')",
    R"("\u12")", R"("\u12G4")", R"("\U0041")", R"("\u00E9\u00e9")", R"("\ud83d\ude00")", R"("\ud83d")",
    R"("\ude00")", R"("\ud83d\u0041")", R"("\ud83dx")", R"("\ud83d\")", R"("\ud83d\ude0")",
    R"("\ud83d\ude0g")", R"("\uDBFF\uDFFF")", R"("\uD800\uDC00")", R"("\ud800\ud800\udc00")",
    R"("\ud800\\udc00")", R"("\udbff\udc00\udc00")", R"(["\ud83d", "\ude00"])", R"("\uFFFD\uFEFF")",
    "\"unterminated", "\"a\\", R"("a\")", "\"caf\xE9\"", "\"\xC3\xA9\"", "\"\xE2\x80\xA8\xE2\x80\xA9\"",
    "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xC0\xAF\"", "\"\xFF\xFE\"", "\"\xF0\x9F\x98\"",
    "\"\xF0\x9F\x98\x80\"", "\"\xC3\"", "\"\xE2\x82\"", "\"ab\xC3\\n\"", "\"\xE9\\u00e9\xE9\"",
    "\xE9", "[\xE9]", "[\"a\"\xE9]", "\"a\xE9", "\"\\\xC3\xA9\"", "\"<script>&amp;</script>\"",
    "\"a long string that goes past one word of eight bytes, twice over\"",
    "\"12345678\"", "\"1234567\\\"\"", "\"123456789abcdef\\u0041\"", "\"1234567\xC3\xA9\"",
    // containers
    "[]", "[ ]", "[1]", "[1,]", "[,1]", "[1 2]", "[1,,2]", "[", "]", "[[]]", "[[]", "[]]", "[[],[[]]]",
    "{}", "{ }", R"({"a":1})", R"({ "a" : 1 })", R"({"a":1,})", R"({,"a":1})", R"({"a"})", R"({"a":})",
    R"({"a" 1})", "{a:1}", "{'a':1}", "{1:1}", R"({"a":1 "b":2})", R"({"a":1}})", R"({"a":{"b":{}}})",
    R"({"":0})", R"({"a":1,"a":2})", R"({"a":1,"b":2,"a":3})", R"({"a":{"x":1},"a":[2]})",
    R"({"\u0061":1,"a":2})", "{\"caf\xE9\":1,\"caf\\ufffd\":2}", R"({"\ud800":1,"\udc00":2})",
    R"({"b":1,"a":2,"b":3,"a":4,"c":5})", R"({"a":{"a":1,"a":2},"a":{"b":3}})",
    R"({"k\"ey":1,"k\\ey":2})", R"([{"a":[{"b":[{}]}]}])", R"({"x":[1,2,{"y":null}],"z":"<&>"})",
    R"({"timestamp":"2024-06-01T10:00:00Z","latitude":64.13,"on_ground":true})",
    // white space: JSON's four only
    " \t\r\n[1] \t\r\n", "\f[1]", "[1]\f", "\v1", "\xC2\xA0" "1", "1\xC2\xA0", "[1,\f2]", "{\"a\"\r:\n1}",
    // NUL bytes and comments
    "[1]\0"sv, "\0"sv, "[\0]"sv, "\"a\0\""sv, "[1]\0junk"sv, "1\0"sv, " \0"sv, "{\"a\":1}\0{"sv, "/*c*/1",
    "1//c", "#1", "1 /*c*/",
    // after the first value
    "{}{}", "[] []", "1 2", "\"a\"\"b\"", "[1]x", "{}garbage", "123abc", "0123", "-1.5e3x", "1.5.", "1e5e5",
    "\"a\"b", "nullnull", "[1]]", "{}}",
};

// The seeds are read from the source tree when the test runs, so the build has to define
// TAVIK_SOURCE_DIR as a string and the tree must still be there.
std::filesystem::path seedDirectory() { return std::filesystem::path(TAVIK_SOURCE_DIR) / "fuzz" / "seeds"; }

TEST(JSONParse, AgreesWithNlohmannOnTrickyTexts) {
  // Entries that hold a NUL byte carry the sv suffix, which takes the length from the literal.
  // Built from a plain literal, a string_view would end at the first NUL and the bytes after it
  // would not be tested.
  for (std::string_view text : kTrickyTexts) {
    for (bool firstOnly : {false, true}) {
      // An empty result means both readers agree. The text in the message goes through
      // ReferenceDump so that control bytes and broken UTF-8 show up in a readable form.
      EXPECT_EQ(support::CompareParse(text, firstOnly), "")
          << (firstOnly ? "first value of " : "") << support::ReferenceDump(Value(std::string(text)));
    }
  }
}

TEST(JSONParse, AgreesWithNlohmannOnTheFuzzSeeds) {
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(seedDirectory())) {
    if (!entry.is_regular_file()) continue;
    // Binary mode keeps the bytes as they are on disk. In text mode some platforms translate line
    // ends, and the seeds would then differ from one system to another.
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++files;
    for (bool firstOnly : {false, true}) {
      EXPECT_EQ(support::CompareParse(text, firstOnly), "") << entry.path();
    }
    if (auto v = Parse(text)) {
      EXPECT_EQ(support::CompareDump(*v), "") << entry.path();
    }
  }
  // Guards against passing without having tested anything, for example when the seed directory is
  // there but nearly empty.
  EXPECT_GT(files, 10);
}

// Random values, written out and then damaged here and there: a broad sweep
// of near-JSON texts, the same every run.
class TextMaker {
 public:
  explicit TextMaker(uint32_t seed) : rng_(seed) {}

  // Half of the texts come from ReferenceDump and half from nlohmann's own dump with an indent of
  // 0 to 3, so both compact and spread-out forms occur. Damage is then done 0 to 3 times, which
  // leaves about a quarter of the texts whole.
  std::string next() {
    std::string text = pick(2) ? support::ReferenceDump(value(0)) : value(0).dump(pick(4));
    const int damage = static_cast<int>(pick(4));
    for (int i = 0; i < damage; ++i) damageOnce(text);
    return text;
  }

 private:
  // Returns a number from 0 to n - 1. n must be at least 1, as 0 would wrap round to the largest
  // size_t. The standard fixes what mt19937 produces but not how the distribution maps it, so the
  // texts can differ between standard libraries.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string text() {
    // Each piece is complete, valid UTF-8. This matters because next() may call nlohmann's dump,
    // whose default handler throws on a broken sequence; broken bytes are added later by
    // damageOnce. The eight-digit piece fills a whole eight-byte word with plain characters.
    static const char* const kPieces[] = {"a", "Z", " ", "<", ">", "&", "\"", "\\", "/", "\x01", "\x7f",
                                          "\xC3\xA9", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x82\xAC",
                                          "\xF0\x9F\x98\x80", "12345678", "\t"};
    std::string s;
    const size_t n = pick(12);
    for (size_t i = 0; i < n; ++i) s += kPieces[pick(std::size(kPieces))];
    return s;
  }

  // Draws from different number kinds with equal chance, so that integers near the 64-bit limits
  // and odd doubles are as common as small values.
  Value number() {
    switch (pick(6)) {
      // Widening to 64 bits before subtracting 2^31 gives the whole signed 32-bit range, from
      // -2147483648 to 2147483647.
      case 0: return Value(static_cast<int64_t>(rng_()) - (int64_t{1} << 31));
      case 1: return Value(static_cast<uint64_t>(rng_()) << 32 | rng_());
      // Shifting by 31 and not 32 keeps the number below 2^63, so the cast to int64_t and the
      // negation cannot overflow.
      case 2: return Value(-static_cast<int64_t>(static_cast<uint64_t>(rng_()) << 31 | rng_()));
      // Gives hundredths from -1000.00 to 999.99. The remainder is cast to int before the
      // subtraction, because in unsigned arithmetic a negative result would wrap round.
      case 3: return Value(static_cast<double>(static_cast<int>(rng_() % 200000) - 100000) / 100);
      case 4: {
        double d;
        // Random bits cover very small, very large and denormal doubles alike. NaN and infinity
        // are drawn again, since they would be written as null and not as a number.
        do {
          d = std::bit_cast<double>(static_cast<uint64_t>(rng_()) << 32 | rng_());
        } while (!std::isfinite(d));
        return Value(d);
      }
      default: return Value(static_cast<int>(pick(3)) - 1);
    }
  }

  // The depth limit makes the recursion end: from depth 5 on, only kinds 0 to 3 can be drawn, and
  // those are scalars. Arrays and objects can start at depths 0 to 4 and have at most 4 elements
  // or 5 members.
  Value value(int depth) {
    const size_t kind = pick(depth > 4 ? 4 : 6);
    switch (kind) {
      case 0:
      case 3: return number();  // twice as often as the others
      case 1: return Value(text());
      case 2: return pick(2) ? Value(static_cast<bool>(pick(2))) : Value(nullptr);
      case 4: {
        Value a = Value::array();
        for (size_t n = pick(5); n > 0; --n) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Value o = Value::object();
        std::vector<std::string> keys;
        for (size_t n = pick(6); n > 0; --n) {
          // Now and then a key again, as a careless writer repeats one.
          std::string key = !keys.empty() && pick(5) == 0 ? keys[pick(keys.size())] : text();
          // Appending straight to the underlying member list skips the lookup by key, so the
          // object can really hold the same key twice and dump writes it twice. Going through
          // o[key] would overwrite the earlier member and no repeated key would ever reach the
          // text.
          auto& members = o.get_ref<Value::object_t&>();
          members.emplace_back(key, value(depth + 1));
          // The key is moved only after emplace_back has taken its copy. It is remembered so that
          // a later round can pick it again.
          keys.push_back(std::move(key));
        }
        return o;
      }
    }
  }

  void damageOnce(std::string& s) {
    static const std::string_view kInserts[] = {
        "\"", "\\", "\\u", "\\ud83d", "\\ude00", "\\ud83d\\ude00", ",", ":", "[", "]", "{", "}", "0",
        "-", ".", "e", "1e400", "\xE9", "\xF0\x9F", "\xC0", "\0"sv, " ", "\n", "\f", "true", "nul",
        "\xEF\xBB\xBF", "\\n", "\x01", "9223372036854775808"};
    // The position may be one past the last byte. Inserting and erasing there are both allowed,
    // the latter doing nothing, so an emptied text can still be damaged further.
    const size_t at = pick(s.size() + 1);
    switch (pick(3)) {
      case 0:
        s.insert(at, kInserts[pick(std::size(kInserts))]);
        break;
      case 1:
        s.erase(at, pick(4));
        break;
      default:
        // Unlike the other two kinds of damage, overwriting needs an existing byte. At s.size()
        // there is just the terminator, which must not be changed.
        if (at < s.size()) s[at] = static_cast<char>(pick(256));
        break;
    }
  }

  // Every choice draws from this one engine, so adding or removing a single draw changes all the
  // texts that follow. The share of accepted texts checked in AgreesWithNlohmannOnGeneratedTexts
  // can shift with it.
  std::mt19937 rng_;
};

TEST(JSONParse, AgreesWithNlohmannOnGeneratedTexts) {
  TextMaker maker(20240601);
  int accepted = 0;
  constexpr int kTexts = 20000;
  for (int i = 0; i < kTexts; ++i) {
    const std::string text = maker.next();
    for (bool firstOnly : {false, true}) {
      const std::string diff = support::CompareParse(text, firstOnly);
      // ASSERT stops at the first disagreement; with 20000 texts, one fault could otherwise fill
      // the log.
      ASSERT_EQ(diff, "") << (firstOnly ? "first value of " : "")
                          << support::ReferenceDump(Value(std::string(text)));
    }
    if (auto v = Parse(text)) {
      ++accepted;
      ASSERT_EQ(support::CompareDump(*v), "") << text;
    }
  }
  // Both kinds of text are well represented.
  EXPECT_GT(accepted, kTexts / 5);
  // Together with the line above, this wants between 4000 and 16000 of the 20000 texts accepted.
  // Outside those bounds the sweep would be testing almost only good or almost only bad input.
  EXPECT_LT(accepted, kTexts * 4 / 5);
}

TEST(JSONParse, NumbersKeepNlohmannsKinds) {
  using T = Value::value_t;
  struct Case {
    std::string_view text;
    T type;
    Value want;
  };
  // Integers without a sign are unsigned, those with a minus are signed, even "-0", and whatever
  // does not fit 64 bits turns into a double. 18446744073709551615 is the last unsigned value, so
  // the next one up is a float. The wanted -9223372036854775809.0 rounds to -2^63, the double
  // nearest to that text.
  const Case cases[] = {
      {"0", T::number_unsigned, Value(uint64_t{0})},
      {"-0", T::number_integer, Value(int64_t{0})},
      {"-0.0", T::number_float, Value(-0.0)},
      {"18446744073709551615", T::number_unsigned, Value(std::numeric_limits<uint64_t>::max())},
      {"18446744073709551616", T::number_float, Value(18446744073709551616.0)},
      {"-9223372036854775808", T::number_integer, Value(std::numeric_limits<int64_t>::min())},
      {"-9223372036854775809", T::number_float, Value(-9223372036854775809.0)},
      {"1.0", T::number_float, Value(1.0)},
      {"1e2", T::number_float, Value(100.0)},
      {"1E-2", T::number_float, Value(0.01)},
      {"4.9e-324", T::number_float, Value(std::numeric_limits<double>::denorm_min())},
      {"1e-400", T::number_float, Value(0.0)},  // too small: zero, as nlohmann reads it
      {"-1e-400", T::number_float, Value(-0.0)},
  };
  for (const auto& c : cases) {
    const Value v = mustParse(c.text);
    EXPECT_EQ(v.type(), c.type) << c.text;
    // Value's == compares numbers across kinds and takes 0.0 and -0.0 as equal, so it could not
    // tell many of these cases apart. The type and SameValue are checked for that reason.
    EXPECT_TRUE(support::SameValue(v, c.want)) << c.text << " read as " << v.dump();
  }
  // Too large is an error while too small is zero. 1.8e308 lies just above the largest double,
  // about 1.7977e308.
  for (std::string_view text : {"1e400", "-1e400", "1.8e308"}) {
    auto v = Parse(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().Text(), fmt::format("invalid JSON: number overflow parsing '{}'", text));
  }
  EXPECT_FALSE(Parse("[1, 2, 1e999]").has_value());
  // A huge number is quoted by its first digits only, wherever it stands.
  const std::string huge = "1" + std::string(1 << 20, '0');
  for (const std::string& text : {huge, "[" + huge + "]", "-" + huge + ".5e3"}) {
    auto v = Parse(text);
    ASSERT_FALSE(v.has_value());
    // The search skips the "[" of the second text and keeps the minus sign of the third, so the
    // quote is the first 32 characters of the number itself, sign included.
    const std::string quoted = text.substr(text.find_first_of("-1"), 32);
    // The message may end with a position, which differs between the texts. Cutting at " at line"
    // leaves the common part; if that is not found, substr gets npos and keeps the whole message.
    EXPECT_EQ(v.error().Text().substr(0, v.error().Text().find(" at line")),
              "invalid JSON: number overflow parsing '" + quoted + "...'");
  }
}

TEST(JSONParse, DecimalsReadAsTheNearestDouble) {
  // Short decimals take a quick exact way, long ones std::from_chars; both
  // must give what nlohmann (strtod) gives, bit for bit.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 100000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 20);
    std::string text = rng() % 2 ? "-" : "";
    std::string mantissa;
    for (int k = 0; k < digits; ++k) mantissa.push_back(static_cast<char>('0' + rng() % 10));
    // JSON allows no leading zero before further digits, so it is replaced by 1. A mantissa that
    // is the single digit 0 stays.
    if (mantissa.size() > 1 && mantissa[0] == '0') mantissa[0] = '1';
    const size_t point = rng() % (mantissa.size() + 1);
    // For the digits 407, point 1 gives "4.07", point 0 gives "0.407" and point 3 leaves the whole
    // number "407". A dot at the very end would not be valid JSON, so that position means no dot.
    if (point > 0 && point < mantissa.size()) {
      mantissa.insert(point, ".");
    } else if (point == 0) {
      mantissa = "0." + mantissa;
    }
    text += mantissa;
    // Two texts in three get an exponent from -30 to 30. With at most 20 digits the values stay
    // well inside the range of a double, so the reference has no reason to refuse one.
    if (rng() % 3) text += fmt::format("e{}", static_cast<int>(rng() % 61) - 30);
    const Value want = support::ReferenceParse(text, false);
    ASSERT_FALSE(want.is_discarded()) << text;
    const Value got = mustParse(text);
    ASSERT_TRUE(support::SameValue(got, want)) << text << " read as " << got.dump() << ", not " << want.dump();
  }
}

TEST(JSONParse, RepeatedKeysKeepTheirFirstPlaceAndLastValue) {
  // The repeated "a" keeps its place before "b" but takes the last value, [3]. Integer kinds are
  // not compared because the int literals here make signed numbers, while the reader makes
  // unsigned ones.
  EXPECT_TRUE(support::SameValue(mustParse(R"({"a":1,"b":2,"a":[3]})"),
                                 Value{{"a", Value::array({3})}, {"b", 2}}, /*sameIntegerKinds=*/false));
  // A large object takes another way to find repeats.
  std::string text = "{";
  Value want = Value::object();
  for (int i = 0; i < 200; ++i) {
    text += fmt::format("\"k{}\":{},", i, i);
    want[fmt::format("k{}", i)] = i;
  }
  // The loop leaves a comma after the last member, so the repeats can follow directly. One repeats
  // an early key and the other the very last, and both change the type of the value as well.
  text += "\"k7\":\"again\",\"k199\":null}";
  want["k7"] = "again";
  want["k199"] = nullptr;
  const Value got = mustParse(text);
  EXPECT_TRUE(support::SameValue(got, want, /*sameIntegerKinds=*/false)) << got.dump();
  EXPECT_EQ(support::CompareParse(text, false), "");
}

TEST(JSONParse, ANulByteNeverEndsTheText) {
  // nlohmann stops at a NUL byte, so it would take "[1]\0junk" as [1].
  for (std::string_view text : {"[1]\0"sv, "[1]\0junk"sv, "\"a\0b\""sv, "{\"a\":\0}"sv}) {
    auto v = Parse(text);
    EXPECT_FALSE(v.has_value()) << v->dump();
  }
  auto first = ParseFirst("[1]\0junk"sv);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, Value::array({1}));
  // A NUL is fine inside a string when it is escaped. The comparison uses a sized view, since a
  // plain literal would stop after the "a".
  EXPECT_EQ(mustParse(R"("a\u0000b")").get<std::string>(), "a\0b"sv);
}

TEST(JSONParse, OnlyJSONWhiteSpaceSurroundsValues) {
  EXPECT_EQ(mustParse(" \t\r\n[ \t\r\n1 \t\r\n, 2 ]\t\r\n "), Value::array({1, 2}));
  // Form feed, vertical tab, the no-break space and U+2028 count as white space elsewhere but not
  // in JSON. The literal "\xC2\xA0" is kept apart from "1", which the hex escape would otherwise
  // take in as a digit.
  for (std::string_view bad : {"\f1", "1\f", "\v1", "[1,\v2]", "\xC2\xA0" "1", "1\xC2\xA0", "\xE2\x80\xA8[]"}) {
    EXPECT_FALSE(Parse(bad).has_value()) << bad;
  }
}

TEST(JSONParse, ErrorsSayWhatAndWhere) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "invalid JSON: unexpected end of input; expected a value at line 1, column 1"},
      {"[1,\n  2,]", "invalid JSON: unexpected character ']'; expected a value at line 2, column 5"},
      {"{\"a\" 1}", "invalid JSON: unexpected character '1'; expected ':' after the key at line 1, column 6"},
      {"{\"a\":1", "invalid JSON: unexpected end of input; expected ',' or '}' at line 1, column 7"},
      {"[1 2]", "invalid JSON: unexpected character '2'; expected ',' or ']' at line 1, column 4"},
      {"{1:2}", "invalid JSON: unexpected character '1'; expected a string key at line 1, column 2"},
      {"[1]\n x", "invalid JSON: unexpected character 'x' after the JSON value at line 2, column 2"},
      {"[\xFF]", "invalid JSON: unexpected byte 0xFF; expected a value at line 1, column 2"},
      {"nul", "invalid JSON: invalid literal at line 1, column 1"},
      {"-x", "invalid JSON: invalid number: expected a digit at line 1, column 2"},
      {"[1.]", "invalid JSON: invalid number: expected a digit after '.' at line 1, column 4"},
      {"1e+", "invalid JSON: invalid number: expected a digit in the exponent at line 1, column 4"},
      {"\"abc", "invalid JSON: unterminated string at line 1, column 1"},
      {"\"a\tb\"", "invalid JSON: control character U+0009 in a string must be escaped at line 1, column 3"},
      {R"("\x")", R"(invalid JSON: invalid escape '\x' in a string at line 1, column 2)"},
      {R"("\u12")", R"(invalid JSON: invalid \u escape in a string: want four hex digits at line 1, column 2)"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().Text(), c.error);
  }
}

TEST(JSONParse, LargeContainers) {
  // Doubled braces are fmt's way to write a literal brace, so item 0 reads {"i":0,"s":"x\n0"}. The
  // \n reaches the parser as an escape, which means the string cannot simply be copied from the
  // text.
  auto arrayOf = [](int n) {
    std::string text = "[";
    for (int i = 0; i < n; ++i) text += fmt::format("{}{{\"i\":{},\"s\":\"x\\n{}\"}}", i ? "," : "", i, i);
    return text + "]";
  };
  auto objectOf = [](int n) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += fmt::format("{}\"key \\u00e9 {}\":[{}]", i ? "," : "", i, i);
    return text + "}";
  };
  // nlohmann takes time that grows with the square of an object's keys, so
  // the comparison uses a smaller object.
  for (const std::string& text : {arrayOf(100000), objectOf(3000)}) {
    EXPECT_EQ(support::CompareParse(text, false), "");
    const Value v = mustParse(text);
    EXPECT_EQ(Dump(v), support::ReferenceDump(v));
  }
  // This size is not compared with nlohmann, so the result is checked directly: the member count,
  // the last member and one in the middle found by its position.
  const Value big = mustParse(objectOf(200000));
  ASSERT_EQ(big.size(), 200000u);
  EXPECT_EQ(big.back(), Value::array({199999}));
  EXPECT_EQ((big.get_ref<const Value::object_t&>().begin() + 12345)->first, "key \u00e9 12345");
  // Small texts read after the large ones on the same thread read the same.
  EXPECT_EQ(mustParse(R"({"a":[1,{"b":2}]})"), (Value{{"a", Value::array({1, Value{{"b", 2}}})}}));
}

TEST(JSONParse, ThreadsReadAtTheSameTime) {
  // Each thread keeps its own room for the containers it reads.
  std::vector<std::string> failures(4);
  {
    // The inner block ends before the results are looked at, because a jthread joins when it is
    // destroyed. Until then each thread writes just its own element of failures, and the vector is
    // not resized, so no lock is needed.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < failures.size(); ++t) {
      threads.emplace_back([t, &failures] {
        TextMaker maker(static_cast<uint32_t>(t + 1));
        // Differences are stored and not asserted here, so gtest is used from the main thread
        // alone. The loop ends at the first difference, which a later round would otherwise
        // overwrite.
        for (int i = 0; i < 300 && failures[t].empty(); ++i) failures[t] = support::CompareParse(maker.next(), false);
      });
    }
  }
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST(JSONDump, AgreesWithNlohmannOnEveryEscapePosition) {
  // Every byte the writer treats specially, at every place in strings of
  // up to two words and a bit, and in keys.
  const std::string_view specials[] = {"\"", "\\", "<", ">", "&", "\x01", "\x1f", "\n", "\x7f",
                                       "\xC3\xA9", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x82\xAC",
                                       "\xF0\x9F\x98\x80", "\xE9", "\xC3", "\xF0\x9F\x98"};
  // The 17 sequences go into runs of 0 to 18 letters at every position, 190 places each, so 3230
  // strings in all. 18 is two eight-byte words and two bytes, which puts a special byte at the
  // start, middle and end of a word and in the short tail after it.
  for (std::string_view special : specials) {
    for (size_t length = 0; length <= 18; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        std::string s(length, 'a');
        s.insert(at, special);
        // The same string is written as a list element, as a key and as a member's value, so all
        // three places must escape alike.
        const Value v = Value::array({s, Value{{s, s}}});
        EXPECT_EQ(Dump(v), support::ReferenceDump(v)) << support::ReferenceDump(Value(s));
      }
    }
  }
}

TEST(JSONDump, WritesEveryByteAsNlohmannDoes) {
  for (int c = 0; c < 256; ++c) {
    // The byte is added as a char, so 0 becomes a real NUL in the string and does not end it.
    // Bytes from 0x80 up stand between ASCII letters, so they are broken UTF-8 here and must come
    // out replaced.
    const Value v(std::string("ab") + static_cast<char>(c) + "cdefghij");
    EXPECT_EQ(Dump(v), support::ReferenceDump(v)) << c;
    EXPECT_EQ(DumpIndented(Value::array({v})), support::ReferenceDump(Value::array({v}), 2)) << c;
  }
}

TEST(JSONDump, DoublesAsGoWritesThem) {
  struct Case {
    double value;
    std::string_view want;
  };
  // Plain digits are used from 1e-6 up to but not including 1e21, and an exponent outside that
  // range. For 2^64 the shortest digits that read back are 18446744073709552, and three zeros then
  // fill it up to its 20 places.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {2.0, "2"},
      {35000.0, "35000"},
      {-650.0, "-650"},
      {100000.0, "100000"},
      {1e16, "10000000000000000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      // Beyond 2^53: the shortest digits that read back the same, then zeros.
      {18446744073709551616.0, "18446744073709552000"},  // 2^64
      {9.999999999999999e20, "999999999999999900000"},
      {-123456789012345678901.0, "-123456789012345680000"},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60
      {9007199254740994.0, "9007199254740994"},  // 2^53 + 2
      {9007199254740992.0, "9007199254740992"},  // 2^53
      {9007199254740991.0, "9007199254740991"},  // 2^53 - 1
      {2251799813685248.5, "2251799813685248.5"},  // 2^51 + 0.5
      {0.000001, "0.000001"},
      {0.00001, "0.00001"},
      {1e-7, "1e-7"},
      {-9e-9, "-9e-9"},
      {1e-10, "1e-10"},
      {1.234e-7, "1.234e-7"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.30000000000000004, "0.30000000000000004"},
      {2500.25, "2500.25"},
      {64.13012, "64.13012"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::lowest(), "-1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dump(Value(c.value)), c.want);
    // Starting at 7, which is not in the table, shows that the read really stored a number. The
    // comparison below takes 0.0 and -0.0 as equal, so the lost sign of "-0" does not fail it.
    double back = 7;
    ASSERT_TRUE(FromJSON(mustParse(c.want), back)) << c.want;
    EXPECT_EQ(back, c.value) << c.want;
  }
  // The form written before (".0" on whole values) still reads, as do both
  // forms into a record's number.
  for (std::string_view text : {"35000.0", "35000", "3.5e4", "-0.0"}) {
    double back = 7;
    ASSERT_TRUE(FromJSON(mustParse(text), back)) << text;
    EXPECT_EQ(back, text == "-0.0" ? 0.0 : 35000.0) << text;
  }
  // Any finite double reads back as itself; only the sign of a zero written
  // as "-0" is not kept.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    // Taking all 64 bits at random reaches the whole exponent range. About one draw in 2048 has
    // the exponent of NaN or infinity and is skipped, since it would be written as null.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = Dump(Value(d));
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    double back = 0;
    ASSERT_TRUE(FromJSON(*parsed, back)) << text;
    // Comparing the bits is stricter than ==: a result that is off in the last place fails, and so
    // does a zero of the wrong sign.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(d)) << text;
  }
}

TEST(JSONDump, IntegersAndOtherValuesAsNlohmann) {
  const Value values[] = {
      Value(std::numeric_limits<int64_t>::min()), Value(std::numeric_limits<int64_t>::max()),
      Value(std::numeric_limits<uint64_t>::max()), Value(int64_t{-1}), Value(uint64_t{0}),
      Value(true), Value(false), Value(nullptr), Value::array(), Value::object(),
      Value::array({Value::array(), Value::object(), Value::array({Value::array({1})})}),
  };
  for (const Value& v : values) EXPECT_EQ(support::CompareDump(v), "") << v.dump();
  // Binary values (which text cannot give back) are written as nlohmann writes them.
  for (const Value& v : {Value::binary({1, 2, 255}), Value::binary({}, 7), Value{{"b", Value::binary({0})}}}) {
    EXPECT_EQ(Dump(v), support::ReferenceDump(v));
    EXPECT_EQ(DumpIndented(v), support::ReferenceDump(v, 2));
  }
}

// Reads text with FromJSON into a T that starts as `start`.
template <typename T>
Result<T> readAs(std::string_view text, T start) {
  // A parse error returns from here at once, so in the tables below an expected error can come
  // from the parser or from FromJSON.
  TAVIK_ASSIGN_OR_RETURN(Value v, Parse(text));
  T out = start;
  TAVIK_RETURN_IF_ERROR(FromJSON(v, out));
  return out;
}

template <typename T>
struct ReaderCase {
  std::string_view text;
  // When T is itself an optional, the two levels differ: std::optional<std::string>() wants a
  // successful read that gives an empty optional, while nullopt wants a failure.
  std::optional<T> want;   // nullopt: the read fails
  std::string_view error;  // exact text when it fails
};

template <typename T>
void checkReader(T start, std::initializer_list<ReaderCase<T>> cases) {
  // Each case starts from the same start value, so a "null" row can show whether the old value was
  // kept. A failed ASSERT leaves this function only, and the calling test goes on with its next
  // table.
  for (const auto& c : cases) {
    auto got = readAs<T>(c.text, start);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Text(), c.error) << c.text;
    }
  }
}

TEST(JSONRead, StrictTypes) {
  checkReader<bool>(true, {
      {"false", false, ""},
      {"true", true, ""},
      {"null", true, ""},  // null leaves the value as it was
      {"1", std::nullopt, "want boolean, got number"},
      {"0", std::nullopt, "want boolean, got number"},
      {"\"true\"", std::nullopt, "want boolean, got string"},
      {"[]", std::nullopt, "want boolean, got array"},
  });
  // The largest uint64 has no exact double, and both the literal and the read value round to 2^64.
  // Integers are accepted for a double, but strings and booleans are not converted.
  checkReader<double>(7, {
      {"1.5", 1.5, ""},
      {"-2", -2.0, ""},
      {"18446744073709551615", 18446744073709551615.0, ""},
      {"1e300", 1e300, ""},
      {"null", 7.0, ""},
      {"\"1.5\"", std::nullopt, "want number, got string"},
      {"true", std::nullopt, "want number, got boolean"},
      {"{}", std::nullopt, "want number, got object"},
  });
  // Whole values written as decimals, such as "2.0" and "1e2", are refused, since the kind of the
  // parsed number counts and not its value.
  checkReader<int64_t>(7, {
      {"2", 2, ""},
      {"-0", 0, ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"null", 7, ""},
      {"9223372036854775808", std::nullopt, "number 9223372036854775808 out of range for int64"},
      {"1.5", std::nullopt, "want integer, got number 1.5"},
      {"2.0", std::nullopt, "want integer, got number 2.0"},
      {"1e2", std::nullopt, "want integer, got number 100.0"},
      {"\"1\"", std::nullopt, "want integer, got string"},
      {"true", std::nullopt, "want integer, got boolean"},
  });
  checkReader<int32_t>(7, {
      {"2147483647", 2147483647, ""},
      {"-2147483648", std::numeric_limits<int32_t>::min(), ""},
      {"null", 7, ""},
      {"2147483648", std::nullopt, "number 2147483648 out of range for int32"},
      {"-2147483649", std::nullopt, "number -2147483649 out of range for int32"},
      {"0.5", std::nullopt, "want integer, got number 0.5"},
      {"false", std::nullopt, "want integer, got boolean"},
  });
  // One past the largest uint64 is no longer an integer once parsed, so the error asks for an
  // integer and shows a double. In the int64 table, 9223372036854775808 still fits an unsigned
  // number and is reported as out of range instead.
  checkReader<uint64_t>(7, {
      {"0", 0, ""},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max(), ""},
      {"null", 7, ""},
      {"-1", std::nullopt, "number -1 out of range for uint64"},
      {"18446744073709551616", std::nullopt, "want integer, got number 1.8446744073709552e+19"},
      {"1.0", std::nullopt, "want integer, got number 1.0"},
      {"\"1\"", std::nullopt, "want integer, got string"},
  });
  checkReader<std::string>("kept", {
      {"\"x\"", "x", ""},
      {"\"\"", "", ""},
      {"null", "kept", ""},
      {"1", std::nullopt, "want string, got number"},
      {"false", std::nullopt, "want string, got boolean"},
      {"[\"x\"]", std::nullopt, "want string, got array"},
  });
  const Time kept = Time::FromUnix(5);
  checkReader<Time>(kept, {
      {"\"2024-06-01T12:00:00+02:00\"", Time::FromUnix(1717236000), ""},
      {"\"0001-01-01T00:00:00Z\"", Time{}, ""},
      {"null", kept, ""},
      {"1717236000", std::nullopt, "want string, got number"},
      {"\"yesterday\"", std::nullopt,
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
  });
  // A Value follows the same rule as the scalars: JSON null leaves the old content and does not
  // store a null over it.
  checkReader<Value>(Value("kept"), {
      {"{\"a\":[1]}", Value{{"a", Value::array({1})}}, ""},
      {"null", Value("kept"), ""},
  });
}

TEST(JSONRead, ListsAndOptionals) {
  // Lists treat null differently from scalars: the old elements go. A null inside the list leaves
  // the new element at its default, so [1,null,3] gives 1, 0, 3 and the earlier 9 does not show
  // through.
  checkReader<std::vector<int64_t>>({9}, {
      {"[1,2,3]", std::vector<int64_t>{1, 2, 3}, ""},
      {"[]", std::vector<int64_t>{}, ""},
      {"null", std::vector<int64_t>{}, ""},  // null empties a list
      {"[1,null,3]", std::vector<int64_t>{1, 0, 3}, ""},
      {"[1,\"2\"]", std::nullopt, R"(json: cannot read "[1]": want integer, got string)"},
      {"{}", std::nullopt, "want array, got object"},
  });
  checkReader<std::optional<std::string>>(std::string("kept"), {
      {"\"x\"", std::optional<std::string>("x"), ""},
      {"null", std::optional<std::string>(), ""},
      {"3", std::nullopt, "want string, got number"},
  });
  // A failed list read leaves the old list alone.
  std::vector<std::string> tags{"a"};
  EXPECT_FALSE(FromJSON(mustParse("[\"b\",1]"), tags).has_value());
  EXPECT_EQ(tags, std::vector<std::string>{"a"});
}

TEST(JSONRead, ListsCannotOutgrowTheirText) {
  using jsontest::Crate;
  using jsontest::Heavy;
  // list(3, "{}") gives "[{},{},{}]": the last comma is overwritten by the closing bracket. n must
  // be at least 1, otherwise the opening bracket would be the one overwritten.
  auto list = [](size_t n, std::string_view item) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out.append(item).push_back(',');
    out.back() = ']';
    return out;
  };
  const std::string tooLarge = "is too large for the text it was read from";

  // 6 KB of "{}" would make 8 MB of records.
  auto heavy = Decode<std::vector<Heavy>>(list(2000, "{}"));
  ASSERT_FALSE(heavy.has_value());
  EXPECT_EQ(heavy.error().Text(), "json: list of 2000 elements " + tooLarge);
  // Eight records take 32768 bytes from 25 bytes of text and are still accepted, so a short list
  // of large records is not refused for its ratio alone.
  heavy = Decode<std::vector<Heavy>>(list(8, "{}"));
  ASSERT_TRUE(heavy.has_value()) << heavy.error().Text();
  EXPECT_EQ(heavy->size(), 8u);

  // The lists of one text share its budget, however small each one is.
  auto crates = Decode<std::vector<Crate>>(list(50, R"({"items":)" + list(20, "{}") + "}"));
  ASSERT_FALSE(crates.has_value());
  // Which crate uses up the budget is left open. The match starts after the index, so a change to
  // the size of the budget does not have to change this text.
  EXPECT_NE(crates.error().Text().find("].items\": list of 20 elements " + tooLarge), std::string::npos)
      << crates.error().Text();

  // Read from a Value, the outermost list sets the budget.
  Value many = mustParse(list(40000, "{}"));
  std::vector<Heavy> out;
  auto st = FromJSON(many, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "json: list of 40000 elements " + tooLarge);
  // The refusal leaves the target empty. 40000 of these records would take about 164 MB.
  EXPECT_TRUE(out.empty());

  // Lists of numbers fit their text, up to the element limit.
  auto numbers = Decode<std::vector<int64_t>>(list(kMaxListElements, "0"));
  ASSERT_TRUE(numbers.has_value()) << numbers.error().Text();
  EXPECT_EQ(numbers->size(), kMaxListElements);
  // One element more fails with a different message, which shows that the element limit is
  // separate from the size budget.
  numbers = Decode<std::vector<int64_t>>(list(kMaxListElements + 1, "0"));
  ASSERT_FALSE(numbers.has_value());
  EXPECT_EQ(numbers.error().Text(),
            fmt::format("json: list of {} elements is longer than the limit of {}", kMaxListElements + 1,
                        kMaxListElements));
}

// Keys are matched by exact spelling. "Latitude" holds a string here, so if it were taken for
// "latitude" the read would fail with a type error. The second point has no altitude and keeps its
// default.
TEST(JSONRecord, ReadsKnownKeysAndIgnoresOthers) {
  auto s = Decode<Sample>(R"({
    "timestamp": "2024-06-01T10:00:00.25Z", "latitude": 64.13, "on_ground": true,
    "aircraft_title": "C172", "count": 3, "id": -4, "serial": 18446744073709551615,
    "tags": ["a", "b"], "points": [{"altitude_ft": 10}, {"on_ground": true, "x": 1}],
    "snapshot": {"altitude_ft": 2500.5}, "extra": {"any": ["thing"]},
    "unknown": {"deep": [1, 2, 3]}, "Latitude": "not me"})");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->timestamp.FormatRFC3339(), "2024-06-01T10:00:00.25Z");
  EXPECT_DOUBLE_EQ(s->latitude, 64.13);
  EXPECT_TRUE(s->onGround);
  EXPECT_EQ(s->title, "C172");
  EXPECT_EQ(s->count, 3);
  EXPECT_EQ(s->id, -4);
  EXPECT_EQ(s->serial, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(s->tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(s->points.size(), 2u);
  EXPECT_EQ(s->points[0].altitude, 10);
  EXPECT_TRUE(s->points[1].onGround);
  ASSERT_TRUE(s->snapshot.has_value());
  EXPECT_EQ(s->snapshot->altitude, 2500.5);
  EXPECT_EQ(s->extra, (Value{{"any", Value::array({"thing"})}}));
}

// A top-level null is read like an object without keys. The third text names every field as null,
// so scalars, lists, the optional and the raw value each pass through their own handling of null.
TEST(JSONRecord, MissingAndNullLeaveZero) {
  for (std::string_view text :
       {"{}", "null",
        R"({"timestamp":null,"latitude":null,"on_ground":null,"aircraft_title":null,"count":null,
            "id":null,"serial":null,"tags":null,"points":null,"snapshot":null,"extra":null})"}) {
    auto s = Decode<Sample>(text);
    ASSERT_TRUE(s.has_value()) << text << ": " << s.error().Text();
    EXPECT_TRUE(s->timestamp.IsZero());
    EXPECT_EQ(s->latitude, 0);
    EXPECT_FALSE(s->onGround);
    EXPECT_EQ(s->title, "");
    EXPECT_EQ(s->count, 0);
    EXPECT_TRUE(s->tags.empty());
    EXPECT_TRUE(s->points.empty());
    EXPECT_FALSE(s->snapshot.has_value());
    EXPECT_TRUE(s->extra.is_null());
  }
}

TEST(JSONRecord, ErrorsNameTheFieldPath) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Keys are joined by dots and list positions are put in brackets, counting from 0, as in
  // "points[1].on_ground". When the outermost value has the wrong type there is no path, and the
  // message goes straight to "want object".
  const Case cases[] = {
      {R"({"latitude":"64.1"})", R"(json: cannot read "latitude": want number, got string)"},
      {R"({"on_ground":1})", R"(json: cannot read "on_ground": want boolean, got number)"},
      {R"({"count":1.5})", R"(json: cannot read "count": want integer, got number 1.5)"},
      {R"({"tags":["a",2]})", R"(json: cannot read "tags[1]": want string, got number)"},
      {R"({"tags":"a"})", R"(json: cannot read "tags": want array, got string)"},
      {R"({"snapshot":{"altitude_ft":true}})",
       R"(json: cannot read "snapshot.altitude_ft": want number, got boolean)"},
      {R"({"snapshot":[]})", R"(json: cannot read "snapshot": want object, got array)"},
      {R"({"points":[{},{"on_ground":"yes"}]})",
       R"(json: cannot read "points[1].on_ground": want boolean, got string)"},
      {R"({"points":[{},7]})", R"(json: cannot read "points[1]": want object, got number)"},
      {R"({"timestamp":"2024-06-01"})",
       R"(json: cannot read "timestamp": parsing time "2024-06-01" as )"
       R"("2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"[]", "json: want object, got array"},
      {"\"record\"", "json: want object, got string"},
      // The first failure is the one reported.
      {R"({"latitude":"x","count":"y"})", R"(json: cannot read "latitude": want number, got string)"},
  };
  for (const auto& c : cases) {
    auto s = Decode<Sample>(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().Text(), c.error) << c.text;
    // Besides the text, the error carries a ReadError that callers can ask for, including the
    // cases without a path.
    const auto* detail = As<ReadError>(s.error());
    ASSERT_NE(detail, nullptr) << c.text;
  }
  auto s = Decode<Sample>(R"({"points":[{},{"on_ground":"yes"}]})");
  ASSERT_FALSE(s);
  // Path and Cause give the two halves of the message separately, without the "json: cannot read"
  // wording around them.
  EXPECT_EQ(As<ReadError>(s.error())->Path(), "points[1].on_ground");
  EXPECT_EQ(As<ReadError>(s.error())->Cause().Text(), "want boolean, got string");
}

TEST(JSONRecord, ReaderLookupAndStop) {
  const Value v = mustParse(R"({"a":1,"b":"x","c":2})");
  ObjectReader r(v);
  EXPECT_TRUE(r.HasKey("a"));
  EXPECT_FALSE(r.HasKey("A"));
  EXPECT_EQ(r.Find("zz"), nullptr);
  int64_t a = 0, b = 0, c = 0;
  // "a" is stored before "b" fails, and "c" is then skipped although it is a valid number. A
  // failed chain therefore leaves the fields before the bad one already changed.
  EXPECT_FALSE(r.Read("a", a).Read("b", b).Read("c", c).Finish().has_value());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(c, 0);  // nothing is read after the first failure

  const Value null;
  // A reader over null finds no keys and reports no error, so reading "a" succeeds and leaves the
  // variable alone.
  ObjectReader nothing(null);
  EXPECT_FALSE(nothing.HasKey("a"));
  EXPECT_TRUE(nothing.Read("a", a).Finish().has_value());
}

TEST(JSONRecord, ReaderFindsKeysInAnyOrder) {
  const Value v = mustParse(R"({"a":1,"b":2,"c":3,"d":4})");
  // The orders go forwards, backwards and mixed, and the last one has a missing key and a repeated
  // one. A reader that only searched onward from its last match would miss members in all but the
  // first.
  for (const auto& order : {std::vector<std::string>{"a", "b", "c", "d"}, {"d", "c", "b", "a"},
                            {"b", "d", "a", "c"}, {"a", "x", "b", "b", "d", "c"}}) {
    ObjectReader r(v);
    std::vector<int64_t> got;
    for (const auto& key : order) {
      int64_t n = 0;
      r.Read(key, n);
      got.push_back(n);
    }
    ASSERT_TRUE(r.Finish().has_value());
    for (size_t i = 0; i < order.size(); ++i) {
      // The expected number follows from the letter: "c" is 2 places after "a", plus 1, which
      // gives 3. The missing "x" leaves n at 0.
      const int64_t want = order[i] == "x" ? 0 : order[i][0] - 'a' + 1;
      EXPECT_EQ(got[i], want) << order[i];
    }
  }
}

TEST(JSONRecord, RoundTripThroughText) {
  // The values are picked where a conversion could lose something: a single nanosecond, a time
  // offset, the ends of the 64-bit ranges, an empty string in a list, characters that must be
  // escaped and a null inside the raw value.
  Sample s;
  s.timestamp = Time::ParseRFC3339("2024-06-01T12:00:00.000000001+02:00").value();
  s.latitude = -33.946111;
  s.onGround = true;
  s.title = "Dash <8> & \u2028 caf\u00e9";
  s.count = -5;
  s.id = std::numeric_limits<int64_t>::min();
  s.serial = std::numeric_limits<uint64_t>::max();
  s.tags = {"x", ""};
  s.points = {Point{1.25, true}, Point{}};
  s.snapshot = Point{-2500, false};
  s.extra = Value{{"k", nullptr}};

  const std::string text = Encode(s);
  EXPECT_EQ(text, Dump(Value(s)));
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_NE(text.find(R"("timestamp":"2024-06-01T12:00:00.000000001+02:00")"), std::string::npos)
      << text;
  auto back = Decode<Sample>(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->timestamp, s.timestamp);
  // The offset is checked as well as the time: +02:00 is 7200 seconds and must not be turned into
  // UTC on the way.
  EXPECT_EQ(back->timestamp.OffsetSeconds(), 7200);
  EXPECT_EQ(back->latitude, s.latitude);
  EXPECT_EQ(back->title, s.title);
  EXPECT_EQ(back->id, s.id);
  EXPECT_EQ(back->serial, s.serial);
  EXPECT_EQ(back->tags, s.tags);
  ASSERT_EQ(back->points.size(), 2u);
  EXPECT_EQ(back->points[0].altitude, 1.25);
  EXPECT_EQ(back->snapshot->altitude, -2500);
  EXPECT_EQ(back->extra, s.extra);

  // The same text with a second value behind it separates the two calls: Decode wants the text
  // used up, while DecodeFirst stops after the record.
  auto strict = Decode<Sample>(text + " {}");
  EXPECT_FALSE(strict.has_value());
  auto first = DecodeFirst<Sample>(text + " {}");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->title, s.title);
}

TEST(JSONTime, WritesRFC3339) {
  Value v = Value::object();
  v["never"] = Time{};
  // 120 milliseconds are written as ".12", since trailing zeros of the fraction are dropped. A
  // default Time has no null form and is written as the first instant of year 1.
  v["t"] = Time::FromUnixMilli(1717236000120);
  EXPECT_EQ(Dump(v), R"({"never":"0001-01-01T00:00:00Z","t":"2024-06-01T10:00:00.12Z"})");
}

}  // namespace
}  // namespace base::json
