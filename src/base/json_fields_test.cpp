/*
 * Runs small records through both writing routes, by way of a Value and straight to text, and
 * through the strict reader, comparing whole texts and error messages. A record with a field list
 * is set up in a fixed order: struct, declaration, field list, then the macro that defines its
 * functions, since those call describe and must see it. Dumping a Value serves as the yardstick
 * for Encode, and literal texts pin down what both produce.
 */
#include "base/json_fields.h"

#include <limits>

#include <gtest/gtest.h>

namespace fieldstest {

struct Leg {
  std::string From;
  double Miles = 0;
  friend bool operator==(const Leg&, const Leg&) = default;
};

// One field of every kind a record holds.
struct Trip {
  std::string Name;
  bool Done = false;
  int32_t Count = 0;
  int64_t ID = 0;
  uint64_t Serial = 0;
  double Fuel = 0;
  base::Time StartedAt;
  std::optional<double> Price;
  std::optional<Leg> First;
  std::vector<Leg> Legs;
  std::vector<std::string> Tags;
  // A default Value is null, so an empty Trip writes "extra":null, and reading that null back
  // leaves the field equal.
  base::json::Value Extra;
  std::string Note;              // omitted when empty
  int64_t Size = 0;              // omitted when zero
  std::optional<Leg> Diversion;  // omitted when absent
  std::vector<std::string> Warnings;  // omitted when empty
  base::Time EndedAt;                 // omitted when zero
  friend bool operator==(const Trip&, const Trip&) = default;
};

// Its one field is Required, so {} and null are refused here although a Trip accepts both.
struct Switch {
  bool On = false;
  friend bool operator==(const Switch&, const Switch&) = default;
};

// A value without a field list: written through its own to_json.
struct Corner {
  int X = 0;
  int Y = 0;
};
// Argument-dependent lookup finds this when a Value is built from a Corner, so it must stay in
// Corner's namespace. Without an AppendJSON, Append takes its last branch through here: {3, -4}
// becomes [3,-4].
void to_json(base::json::Value& j, const Corner& c) { j = base::json::Value::array({c.X, c.Y}); }

// Has no name table, so both writers give its number: kHigh becomes 7.
enum class Grade { kLow = 1, kHigh = 7 };

// What the text writer must write exactly as the Value writer does: texts to
// escape or mend, numbers in their edge forms, values it hands to to_json.
struct Awkward {
  std::vector<std::string> Texts;
  std::vector<double> Numbers;
  float Ratio = 0;
  Grade Level = Grade::kLow;
  Corner At;
  std::vector<Corner> Path;
  std::optional<Trip> Nested;
  // Elements of vector<bool> are proxies, not bool references; Append casts each to the value
  // type, or it would not pick its bool branch.
  std::vector<bool> Flags;
};
TAVIK_JSON_DECLARE_WRITER(Awkward);

// An enum of words, as records hold them.
enum class Light : uint8_t { kUnset, kRed, kAmber, kGreen };
// The empty text belongs to kUnset, so an unset light is written as "" and "" reads back as
// kUnset, not as an unknown word.
inline constexpr base::EnumName<Light> kLightNames[] = {
    {Light::kUnset, ""}, {Light::kRed, "red"}, {Light::kAmber, "amber"}, {Light::kGreen, "green"}};
// Must come before a field list writes a Light: Append chooses its branch by NamedEnum, and
// without a table the enum would go out as a number, as Grade does.
TAVIK_JSON_ENUM(Light, kLightNames);

struct Signal {
  Light Now = Light::kUnset;
  // OmitEmpty compares with Light{}, the value 0, so kUnset must stay the enumerator with that
  // value.
  Light Next = Light::kUnset;                // omitted when unset
  base::EnumOrText<Light> Reported;          // as a peer sent it
  std::vector<base::EnumOrText<Light>> Seen;
  friend bool operator==(const Signal&, const Signal&) = default;
};
TAVIK_JSON_DECLARE(Signal);

TAVIK_JSON_DECLARE(Leg);
TAVIK_JSON_DECLARE(Trip);
TAVIK_JSON_DECLARE(Switch);

namespace {
// Each list becomes an overload of describe constrained to its own record type, local to this file
// but visible to the defining macros further down.
TAVIK_JSON_FIELDS(Leg) {
  v("from", r.From);
  v("miles", r.Miles);
}

TAVIK_JSON_FIELDS(Trip) {
  v("name", r.Name);
  v("done", r.Done);
  v("count", r.Count);
  v("id", r.ID);
  v("serial", r.Serial);
  v("fuel", r.Fuel);
  v("started_at", r.StartedAt);
  v("price", r.Price);
  v("first", r.First);
  v("legs", r.Legs);
  v("tags", r.Tags);
  v("extra", r.Extra);
  v.OmitEmpty("note", r.Note);
  v.OmitEmpty("size", r.Size);
  v.OmitEmpty("diversion", r.Diversion);
  v.OmitEmpty("warnings", r.Warnings);
  v.OmitEmpty("ended_at", r.EndedAt);
}

TAVIK_JSON_FIELDS(Switch) { v.Required("on", r.On); }

TAVIK_JSON_FIELDS(Signal) {
  v("now", r.Now);
  v.OmitEmpty("next", r.Next);
  v("reported", r.Reported);
  v("seen", r.Seen);
}

TAVIK_JSON_FIELDS(Awkward) {
  v("texts", r.Texts);
  v("numbers", r.Numbers);
  v("ratio", r.Ratio);
  v("level", r.Level);
  v("at", r.At);
  v("path", r.Path);
  v("nested", r.Nested);
  v("flags", r.Flags);
}
}  // namespace

TAVIK_JSON_RECORD(Leg)
TAVIK_JSON_RECORD(Trip)
TAVIK_JSON_RECORD(Switch)
TAVIK_JSON_RECORD(Signal)
TAVIK_JSON_WRITER(Awkward)

namespace {

// Gives every field a value other than its zero, so no OmitEmpty field is left out and one lost on
// the way shows in a comparison.
Trip fullTrip() {
  Trip t;
  t.Name = "a<b";
  t.Done = true;
  t.Count = -3;
  // One more than 2 to the power 53: a double would round it to 9007199254740992, so a detour
  // through floating point would show.
  t.ID = 9007199254740993;
  t.Serial = 18446744073709551615u;
  t.Fuel = 1.5;
  t.StartedAt = *base::Time::ParseRFC3339("2026-05-01T10:00:00.25Z");
  t.Price = 12;
  t.First = Leg{"EDDF", 0};
  t.Legs = {{"EDDF", 220.5}, {"LOWW", 1}};
  t.Tags = {"x"};
  t.Extra = base::json::Value{{"k", 1}};
  t.Note = "n";
  t.Size = 7;
  t.Diversion = Leg{"LOWS", 2};
  t.Warnings = {"w"};
  t.EndedAt = *base::Time::ParseRFC3339("2026-05-01T11:00:00Z");
  return t;
}

TEST(JSONFields, WritesEveryFieldInListOrder) {
  EXPECT_EQ(base::json::Encode(Trip{}),
            R"({"name":"","done":false,"count":0,"id":0,"serial":0,"fuel":0,)"
            R"("started_at":"0001-01-01T00:00:00Z","price":null,"first":null,"legs":[],"tags":[],)"
            R"("extra":null})");
  EXPECT_EQ(base::json::Encode(fullTrip()),
            R"({"name":"a\u003cb","done":true,"count":-3,"id":9007199254740993,)"
            R"("serial":18446744073709551615,"fuel":1.5,"started_at":"2026-05-01T10:00:00.25Z",)"
            R"("price":12,"first":{"from":"EDDF","miles":0},)"
            R"("legs":[{"from":"EDDF","miles":220.5},{"from":"LOWW","miles":1}],"tags":["x"],)"
            R"("extra":{"k":1},"note":"n","size":7,"diversion":{"from":"LOWS","miles":2},)"
            R"("warnings":["w"],"ended_at":"2026-05-01T11:00:00Z"})");
  // A Value built from a record holds the same text as Encode writes.
  EXPECT_EQ(base::json::Dump(base::json::Value(fullTrip())), base::json::Encode(fullTrip()));
}

TEST(JSONFields, TextAndValueWritersAgree) {
  Awkward a;
  // The text with the NUL states its length, 12, since a plain C string would end after four
  // characters. The broken one holds a byte that never occurs in UTF-8, a lead byte followed by a
  // space, and a three-byte character cut short.
  a.Texts = {"",
             "plain",
             "<script>&amp;</script>",
             "quote \" back \\ slash",
             std::string("nul \0 and \x01\x1f", 12),
             "line\u2028para\u2029end",
             "broken \xff\xc3 utf-8 \xe2\x82",
             "caf\xc3\xa9 \xf0\x9f\x9b\xab",
             std::string(5000, 'x') + "<" + std::string(5000, '\xc3') };
  // JSON has no form for infinity or NaN, and very small or large values can be spelled several
  // ways; the test asks that both writers choose the same text.
  a.Numbers = {0, -0.0, 1e-7, 1e-6, 123456789.125, 1e21, -2.2250738585072014e-308, 35000,
               std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  a.Ratio = 0.1f;
  a.Level = Grade::kHigh;
  a.At = {3, -4};
  a.Path = {{1, 2}, {5, 6}};
  a.Nested = fullTrip();
  a.Flags = {true, false};
  const std::string viaValue = base::json::Dump(base::json::Value(a));
  EXPECT_EQ(base::json::Encode(a), viaValue);
  // Two writers could agree on a wrong text, so this part is spelled out.
  EXPECT_NE(viaValue.find(R"("level":7,"at":[3,-4],"path":[[1,2],[5,6]])"), std::string::npos) << viaValue;
  EXPECT_EQ(base::json::Encode(Awkward{}), base::json::Dump(base::json::Value(Awkward{})));
}

TEST(JSONFields, TextsOfAnyLengthOneAfterAnother) {
  // The writer makes room for about as much as the last text of the type
  // took: a long text after short ones grows past it, a short one after a
  // long one does not keep the long one's room.
  Trip longTrip = fullTrip();
  // Each leg takes 36 characters, as the less-than sign grows to six, plus a comma: about 740,000
  // in all, well over the 500,000 asserted below.
  longTrip.Legs.assign(20000, Leg{"EDDF <", 220.5});
  for (const Trip& t : {Trip{}, longTrip, fullTrip(), longTrip, longTrip, Trip{}, fullTrip()}) {
    const std::string text = base::json::Encode(t);
    EXPECT_EQ(text, base::json::Dump(base::json::Value(t)));
  }
  // Besides checking the size, this makes a long text the last one encoded, right before the empty
  // Trip whose capacity must stay small. Keep the two lines in this order.
  ASSERT_GT(base::json::Encode(longTrip).size(), 500'000u);
  EXPECT_LT(base::json::Encode(Trip{}).capacity(), 4096u);
}

TEST(JSONFields, ReadsBackWhatItWrites) {
  // The empty Trip reads back equal though its five OmitEmpty keys are not in the text, because
  // missing keys leave the zero values Decode starts from.
  for (const Trip& t : {Trip{}, fullTrip()}) {
    auto got = base::json::Decode<Trip>(base::json::Encode(t));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, t);
  }
}

TEST(JSONFields, ReadsStrictly) {
  struct Case {
    std::string json;
    std::string error;  // empty: the read succeeds
  };
  // 2147483648 is one past the largest int32. List indexes in a path count from 0, so a fault in
  // the second leg is reported at legs[1].
  const std::vector<Case> cases = {
      {"null", ""},
      {"{}", ""},
      {R"({"name":null,"legs":null,"first":null,"price":null,"unknown":[1,{"x":2}]})", ""},
      {R"({"name":1})", R"(json: cannot read "name": want string, got number)"},
      {R"({"done":"true"})", R"(json: cannot read "done": want boolean, got string)"},
      {R"({"count":1.5})", R"(json: cannot read "count": want integer, got number 1.5)"},
      {R"({"count":2147483648})", R"(json: cannot read "count": number 2147483648 out of range for int32)"},
      {R"({"serial":-1})", R"(json: cannot read "serial": number -1 out of range for uint64)"},
      {R"({"started_at":"yesterday"})", R"(json: cannot read "started_at": )"},
      {R"({"legs":[{"from":"A"},{"miles":"far"}]})",
       R"(json: cannot read "legs[1].miles": want number, got string)"},
      {R"({"first":[]})", R"(json: cannot read "first": want object, got array)"},
      {R"({"tags":"x"})", R"(json: cannot read "tags": want array, got string)"},
      {R"({"note":5})", R"(json: cannot read "note": want string, got number)"},
      {"[]", "json: want object, got array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = base::json::Decode<Trip>(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, Trip{});
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the start is compared, so for started_at the wording after the colon is left open.
      EXPECT_EQ(got.error().Text().substr(0, c.error.size()), c.error) << got.error().Text();
    }
  }
}

TEST(JSONFields, RequiredFieldsMustBeThere) {
  struct Case {
    std::string json;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"on":true})", ""},
      {R"({"on":false,"other":1})", ""},
      {"{}", R"(json: cannot read "on": missing)"},
      {R"({"on":null})", R"(json: cannot read "on": want boolean, got null)"},
      {R"({"on":1})", R"(json: cannot read "on": want boolean, got number)"},
      {"null", "json: want object, got null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = base::json::Decode<Switch>(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      // The expected value comes from the text itself, so a successful case must not contain the
      // word true anywhere but under "on".
      EXPECT_EQ(got->On, c.json.find("true") != std::string::npos);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  EXPECT_EQ(base::json::Encode(Switch{true}), R"({"on":true})");
}

TEST(JSONFields, EnumsAreWrittenAsTheirTableText) {
  const Signal unset;
  EXPECT_EQ(base::json::Encode(unset), R"({"now":"","reported":"","seen":[]})");
  Signal s;
  s.Now = Light::kAmber;
  s.Next = Light::kGreen;
  s.Reported = Light::kRed;
  s.Seen = {Light::kGreen, base::EnumOrText<Light>::FromText("blue")};
  const std::string text = R"({"now":"amber","next":"green","reported":"red","seen":["green","blue"]})";
  EXPECT_EQ(base::json::Encode(s), text);
  EXPECT_EQ(base::json::Dump(base::json::Value(s)), text);
  // A value assigned outside a field list is its text too, never its number.
  EXPECT_EQ(base::json::Dump(base::json::Value(Light::kGreen)), R"("green")");
  EXPECT_EQ(base::json::Dump(base::json::Value(base::EnumOrText<Light>::FromText("Blue"))), R"("Blue")");
  auto back = base::json::Decode<Signal>(text);
  ASSERT_TRUE(back) << back.error().Text();
  // Reported was set from an enum value on one side and read from the text red on the other, and
  // the two must compare equal.
  EXPECT_EQ(*back, s);
}

TEST(JSONFields, AnEnumRefusesAnUnknownTextAndEnumOrTextKeepsIt) {
  struct Case {
    std::string json;
    std::string error;  // empty: the read succeeds
  };
  const std::vector<Case> cases = {
      {R"({"now":"green","next":null,"reported":null})", ""},
      {R"({"now":"purple"})", R"(json: cannot read "now": unknown value "purple")"},
      // Texts are exact: a table's word in capitals is another word.
      {R"({"next":"Red"})", R"(json: cannot read "next": unknown value "Red")"},
      {R"({"now":2})", R"(json: cannot read "now": want string, got number)"},
      {R"({"reported":true})", R"(json: cannot read "reported": want string, got boolean)"},
      {R"({"seen":["red",1]})", R"(json: cannot read "seen[1]": want string, got number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Straight from the text and through a Value alike.
    for (const auto& got :
         {base::json::Decode<Signal>(c.json), base::json::DecodeThroughValueForTesting<Signal>(c.json)}) {
      // Both routes are held to one expected outcome, down to the wording and the index in
      // seen[1].
      if (c.error.empty()) {
        ASSERT_TRUE(got.has_value()) << got.error().Text();
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Text(), c.error);
      }
    }
  }

  // What a peer sent that names no value stays as it came, and is sent on
  // unchanged; a known text becomes its value.
  const std::string text = R"({"now":"red","reported":"RED ","seen":["","amber","x\u003cy"]})";
  auto got = base::json::Decode<Signal>(text);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Reported.Get(), std::nullopt);
  EXPECT_EQ(got->Reported.Text(), "RED ");
  EXPECT_FALSE(got->Reported == Light::kRed);
  EXPECT_EQ(got->Seen[0], Light::kUnset);
  EXPECT_EQ(got->Seen[1].Get(), Light::kAmber);
  EXPECT_EQ(got->Seen[2].Text(), "x<y");
  EXPECT_EQ(base::json::Encode(*got), text);
}

}  // namespace
}  // namespace fieldstest
