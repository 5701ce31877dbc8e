// Reading records straight from text must give exactly what parsing the text
// and reading the Value gives: the same record or the same error, whatever
// the text (see tests/support/json_decode_reference.h).
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "support/json_decode_reference.h"

namespace base::json {
namespace {

// Joins n empty objects by hand: 3 gives [{},{},{}] and 0 gives [].
std::string heavyList(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += i == 0 ? "{}" : ",{}";
  return out + "]";
}

TEST(JSONDecode, AgreesWithTheValueReaderOnChosenTexts) {
  const std::string probe = support::ProbeText();
  const std::string heavy = heavyList(5000);  // 5000 records of 512 bytes from 10 KB of text
  // Several texts swap the order of the same two keys, so a reader that kept the first value of a
  // repeated key instead of the last would fail on one of the pair. Numbers sit at the edges:
  // 2147483648 is one past the largest int32, and 1e999 is beyond any finite double. The bracket
  // runs of 999 and 1000 lie inside an object, so they nest 1000 and 1001 levels deep.
  const std::vector<std::string> texts = {
      probe,
      "{}",
      "null",
      "[]",
      "[null,{}]",
      // keys in another order than the field list, unknown keys between them
      R"({"legs":[{"stops":2,"from":"A"}],"zz":{"legs":1},"name":"n","done":true})",
      R"({"note":"x","heavy":[{}],"extra":[1,{"a":null}],"name":"late"})",
      // a repeated key means its last value, whatever came before
      R"({"name":"first","name":null})",
      R"({"name":null,"name":"second"})",
      R"({"name":1,"name":"fine"})",
      R"({"name":"fine","name":1})",
      R"({"home":{"from":"A"},"home":{"miles":2}})",
      R"({"legs":[{},{}],"legs":null})",
      R"({"gate":{"open":true},"gate":{"name":"x"}})",
      R"({"heavy":)" + heavy + R"(,"heavy":[]})",
      R"({"heavy":[],"heavy":)" + heavy + "}",
      R"({"\u006eame":"escaped key","name":"plain"})",
      // several failures: the first in the order of the field list is reported
      R"({"done":"no","name":1})",
      R"({"count":1.5,"id":"2","serial":-1})",
      R"({"legs":[{"miles":"far"}],"first":{"stops":0.5}})",
      R"({"gate":{"name":"x"},"name":7})",
      R"({"gate":{"open":null}})",
      R"({"gate":null,"corners":[{"x":"1"}]})",
      R"({"gate":7})",
      R"({"corner":{"y":1.5},"home":[]})",
      R"({"at":"tomorrow","fuel":"lots"})",
      R"({"grid":[[1],[2,"3"]],"tags":[1]})",
      // the list budget: which list it runs out on depends on the order
      R"({"heavy":)" + heavy + R"(,"legs":[{},{}]})",
      R"({"legs":[{},{}],"heavy":)" + heavy + "}",
      "[" + probe + "," + R"({"heavy":)" + heavy + "}]",
      std::string("[") + R"({"heavy":)" + heavy + "}," + probe + "]",
      heavy,
      // a fault in the text wins over every failure to read
      R"({"name":1,"done":tru})",
      R"({"name":1} x)",
      R"({"heavy":)" + heavy + R"(,"x":[1,2)",
      R"({"name":"x"})" + std::string(" {}"),
      "\xEF\xBB\xBF{\"name\":\"bom\"}",
      R"({"name":"caf)" "\xE9" R"("})",
      R"({"extra":)" + std::string(999, '[') + std::string(999, ']') + "}",
      R"({"extra":)" + std::string(1000, '[') + std::string(1000, ']') + "}",
      R"({"legs":[)" + std::string(1200, '[') + "]}",
      R"({"fuel":1e999})",
      R"({"fuel":-0,"id":-0,"serial":0,"count":2147483648})",
      R"({"open":true,"name":"pass","count":1})",
      R"({"name":"pass","count":null})",
      R"({"name":"pass"})",
      R"([{"name":"a","count":1},{"count":2}])",
      R"({"timestamp":"2024-06-01T10:00:00Z","latitude":"x","kind":"k"})",
      R"([{"id":"1","kind":"takeoff","snapshot":{"lat":1},"snapshot":null}])",
      R"({"airborne_at":"2024-06-01T10:00:00Z","landing_runway":{"ident":"07C"},"landing_runway":7})",
      "",
      "   ",
      "{",
      R"({"name":)",
      R"({"name" "x"})",
      R"({"name":"x",})",
      R"([1,])",
  };
  // An empty result means agreement. EXPECT lets the remaining texts run after a mismatch, and the
  // message is cut because the heavy texts run to thousands of characters.
  for (const std::string& text : texts) {
    EXPECT_EQ(support::CompareDecode(text), "") << text.substr(0, 200);
  }
}

// Random edits of valid texts: bytes changed, cut out or repeated, keys of
// the probe record put in.
TEST(JSONDecode, AgreesWithTheValueReaderOnMutatedTexts) {
  // The standard fixes the sequence of mt19937 for a given seed, and pick uses a plain remainder
  // instead of a library distribution, so a failing round fails again on the next run.
  std::mt19937 random(20240601);
  const std::vector<std::string> seeds = {
      support::ProbeText(),
      "[" + support::ProbeText() + "," + support::ProbeText() + "]",
      R"({"name":"pass","count":3,"open":false,"from":"x","miles":1,"stops":2,"x":1,"y":2,"w":3})",
      R"({"heavy":[{},{},{},{}],"grid":[[1,2],[3]],"gate":{"open":true,"name":"G"}})",
  };
  const std::string pieces[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", " ", "null", "true", "1.5", "-0",
                                "1e400", "\"x\"", "[]", "{}", "\\u00e9", "\xE9", "\"open\":true",
                                "\"heavy\":[{},{},{}]"};
  // Gives an index from 0 to n - 1. n must not be 0, which is why the edit loop stops once an
  // erase has emptied the text.
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  int cases = 0;
  for (int round = 0; round < 2500; ++round) {
    std::string text = seeds[pick(std::size(seeds))];
    const int edits = 1 + static_cast<int>(pick(3));
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = pick(text.size());
      switch (pick(5)) {
        case 0:
          text[at] = pieces[pick(std::size(pieces))][0];
          break;
        case 1:
          text.erase(at, 1 + pick(12));
          break;
        case 2:
          // substr copies before insert moves the text. With abcd, position 1 and length 2 the
          // result is abcbcd, which can repeat a key or a bracket.
          text.insert(at, text.substr(at, 1 + pick(40)));
          break;
        case 3:
          text.insert(at, pieces[pick(std::size(pieces))]);
          break;
        default: {
          const std::string_view key = support::kProbeKeys[pick(std::size(support::kProbeKeys))];
          // The trailing comma completes the member: right after the brace of {"a":1}, a key k
          // gives {"k":null,"a":1}, still valid. In the middle of a word it breaks the text.
          text.insert(at, "\"" + std::string(key) + "\":" + pieces[pick(std::size(pieces))] + ",");
        }
      }
    }
    const std::string diff = support::CompareDecode(text);
    ASSERT_EQ(diff, "") << text;
    ++cases;
  }
  // Reached only if no round asserted, so it confirms the loop ran in full.
  EXPECT_EQ(cases, 2500);
}

TEST(JSONDecode, ParseEachElementHandsOverTheItemsInOrder) {
  std::vector<std::string> seen;
  auto collect = [&](const Value& item) { seen.push_back(Dump(item)); };
  // A byte order mark and outer spaces are accepted; the inner spaces are missing from seen
  // because Dump writes each item compactly.
  ASSERT_TRUE(ParseEachElement("\xEF\xBB\xBF [1, {\"a\":[2]}, \"x\", null ] ", collect).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"1", R"({"a":[2]})", R"("x")", "null"}));

  seen.clear();
  ASSERT_TRUE(ParseEachElement("[]", collect).has_value());
  EXPECT_TRUE(seen.empty());

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The first two texts are valid JSON of the wrong type, and their errors carry no position.
  // {"a":} is no array either, but its broken syntax is what gets reported. Columns count from 1:
  // the stray brace is the sixth character, and [1,2 has four, so its end is column 5.
  const Case failures[] = {
      {"{\"a\":1}", "json: want array, got object"},
      {"7", "json: want array, got number"},
      {"{\"a\":}", "invalid JSON: unexpected character '}'; expected a value at line 1, column 6"},
      {"[1,2", "invalid JSON: unexpected end of input; expected ',' or ']' at line 1, column 5"},
      {"[1,]", "invalid JSON: unexpected character ']'; expected a value at line 1, column 4"},
      {"[1] [2]", "invalid JSON: unexpected character '[' after the JSON value at line 1, column 5"},
      {"", "invalid JSON: unexpected end of input; expected a value at line 1, column 1"},
  };
  for (const Case& c : failures) {
    auto st = ParseEachElement(c.text, collect);
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(st.error().Text(), c.error) << c.text;
    // The same fault as Parse finds in the text.
    if (auto parsed = Parse(c.text); !parsed) {
      // Runs only for faults in the text itself: {"a":1} and 7 parse, so they have no second error
      // to compare.
      EXPECT_EQ(st.error().Text(), parsed.error().Text()) << c.text;
    }
  }
}

}  // namespace
}  // namespace base::json
