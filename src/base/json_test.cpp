#include "base/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace jsontest {

// A small record shaped like the program's own: nested record, list,
// optional, time and a raw value.
struct Point {
  double altitude = 0;
  bool onGround = false;
};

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
  base::json::Value extra;
};

void to_json(base::json::Value& j, const Point& p) {
  j = base::json::Value{{"altitude_ft", p.altitude}, {"on_ground", p.onGround}};
}

base::Status FromJSON(const base::json::Value& j, Point& p) {
  return base::json::ObjectReader(j)
      .Read("altitude_ft", p.altitude)
      .Read("on_ground", p.onGround)
      .Finish();
}

void to_json(base::json::Value& j, const Sample& s) {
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
  if (s.snapshot) j["snapshot"] = *s.snapshot;
  j["extra"] = s.extra;
}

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

}  // namespace jsontest

namespace base::json {
namespace {

using jsontest::Point;
using jsontest::Sample;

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
    EXPECT_EQ(text, "\"" + c.want + "\"") << Value(c.in).dump(-1, ' ', true,
                                                              Value::error_handler_t::replace);
    EXPECT_TRUE(ValidUTF8(text));
  }
}

TEST(JSONDump, WritesNonFiniteNumbersAsNull) {
  const double inf = std::numeric_limits<double>::infinity();
  Value v = Value::object();
  v["nan"] = std::nan("");
  v["inf"] = inf;
  v["neg"] = -inf;
  v["list"] = Value::array({1.5, std::nan(""), -0.0});
  EXPECT_EQ(Dump(v), R"({"nan":null,"inf":null,"neg":null,"list":[1.5,null,-0.0]})");
  EXPECT_EQ(DumpIndented(Value::array({inf})), "[\n  null\n]");
}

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
  EXPECT_EQ(mustParse(" {\"a\": [1, 2.5, \"x\", null, true]} \n"),
            (Value{{"a", Value::array({1, 2.5, "x", nullptr, true})}}));
  EXPECT_EQ(mustParse("\"\\u003c\\u2028\""), Value("<\u2028"));
  for (std::string_view bad : {"", "  ", "{} x", "{}{}", "[1,]", "{\"a\":1,}", "'a'", "nul",
                               "01", "1.", "{\"a\" 1}", "[1] [2]", "NaN", "\"\x01\""}) {
    auto v = Parse(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_TRUE(v.error().Text().starts_with("invalid JSON: ")) << v.error().Text();
    EXPECT_EQ(v.error().Text().find("[json.exception"), std::string::npos) << v.error().Text();
  }
}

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
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Text();
    EXPECT_EQ(*v, c.want) << c.text;
  }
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
  for (auto parse : {&Parse, &ParseFirst}) {
    Value v = parse(latin1).value_or(Value());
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
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = Parse(nested(kMaxDepth));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(Dump(*ok), nested(kMaxDepth));
  Value copy = *ok;  // copying and dumping recurse: the limit keeps that safe
  EXPECT_EQ(copy, *ok);

  for (auto parse : {&Parse, &ParseFirst}) {
    auto deep = parse(nested(kMaxDepth + 1));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().Text(), "invalid JSON: nested deeper than 1000 levels");
    auto huge = parse(std::string(1'000'000, '['));
    ASSERT_FALSE(huge.has_value());
  }
  // Brackets inside strings are text, not nesting.
  const std::string text = "[\"" + std::string(5000, '[') + "\"]";
  EXPECT_EQ(mustParse(text)[0].get<std::string>().size(), 5000u);
}

// Reads text with FromJSON into a T that starts as `start`.
template <typename T>
Result<T> readAs(std::string_view text, T start) {
  ASSIGN_OR_RETURN(Value v, Parse(text));
  T out = start;
  RETURN_IF_ERROR(FromJSON(v, out));
  return out;
}

template <typename T>
struct ReaderCase {
  std::string_view text;
  std::optional<T> want;   // nullopt: the read fails
  std::string_view error;  // exact text when it fails
};

template <typename T>
void checkReader(T start, std::initializer_list<ReaderCase<T>> cases) {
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
  checkReader<Value>(Value("kept"), {
      {"{\"a\":[1]}", Value{{"a", Value::array({1})}}, ""},
      {"null", Value("kept"), ""},
  });
}

TEST(JSONRead, ListsAndOptionals) {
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
    const auto* detail = As<ReadError>(s.error());
    ASSERT_NE(detail, nullptr) << c.text;
  }
  auto s = Decode<Sample>(R"({"points":[{},{"on_ground":"yes"}]})");
  ASSERT_FALSE(s);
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
  EXPECT_FALSE(r.Read("a", a).Read("b", b).Read("c", c).Finish().has_value());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(c, 0);  // nothing is read after the first failure

  const Value null;
  ObjectReader nothing(null);
  EXPECT_FALSE(nothing.HasKey("a"));
  EXPECT_TRUE(nothing.Read("a", a).Finish().has_value());
}

TEST(JSONRecord, RoundTripThroughText) {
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

  const std::string text = Dump(Value(s));
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_NE(text.find(R"("timestamp":"2024-06-01T12:00:00.000000001+02:00")"), std::string::npos)
      << text;
  auto back = Decode<Sample>(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->timestamp, s.timestamp);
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

  auto strict = Decode<Sample>(text + " {}");
  EXPECT_FALSE(strict.has_value());
  auto first = DecodeFirst<Sample>(text + " {}");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->title, s.title);
}

TEST(JSONTime, WritesRFC3339) {
  Value v = Value::object();
  v["never"] = Time{};
  v["t"] = Time::FromUnixMilli(1717236000120);
  EXPECT_EQ(Dump(v), R"({"never":"0001-01-01T00:00:00Z","t":"2024-06-01T10:00:00.12Z"})");
}

}  // namespace
}  // namespace base::json
