#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace base {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

// A deliberately different formulation: decode the bits, then check the code
// point's range and that the shortest form was used.
bool referenceValid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      len = 2, cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      len = 3, cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b >> 6) != 0x2) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

TEST(UTF8, ValidTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii text, longer than eight bytes", true},
      {"caf\u00e9", true},
      {"\u20ac \U0001F600 \U0010FFFF \uFFFD \u0800 \U00010000", true},
      {"abcdefgh\u00e9abcdefgh", true},
      {std::string("nul\0inside", 10), true},
      {"\x80", false},
      {"abcdefghij\xBF", false},
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate D800
      {"\xED\xBF\xBF", false},      // surrogate DFFF
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"abcdefgh\xC3", false},  // cut short after the fast ASCII path
      {"\xE2\x82", false},
      {"\xE2\x82(", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.text), c.valid) << nlohmann::json(c.text).dump(-1, ' ', true,
                                                             nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(referenceValid(c.text), c.valid);
  }
}

TEST(UTF8, AgreesWithReferenceOnAllShortSequences) {
  std::string s(2, '\0');
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      s[0] = static_cast<char>(a);
      s[1] = static_cast<char>(b);
      ASSERT_EQ(ValidUTF8(s), referenceValid(s)) << a << " " << b;
    }
  }
  s.assign(3, '\0');
  for (int a = 0xE0; a <= 0xEF; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        s[0] = static_cast<char>(a);
        s[1] = static_cast<char>(b);
        s[2] = static_cast<char>(c);
        ASSERT_EQ(ValidUTF8(s), referenceValid(s)) << a << " " << b << " " << c;
      }
    }
  }
  std::mt19937 rng(7);
  s.assign(4, '\0');
  for (int i = 0; i < 200000; ++i) {
    s[0] = static_cast<char>(0xF0 + rng() % 8);
    for (int k = 1; k < 4; ++k) s[k] = static_cast<char>(0x70 + rng() % 0x60);
    ASSERT_EQ(ValidUTF8(s), referenceValid(s));
  }
}

TEST(UTF8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Caf\xE9", "Caf" + kFFFD},
      {"\xE9\xE8", kFFFD + kFFFD},  // two Latin-1 letters stay two characters
      {"\xF0\x9F\x98", kFFFD},      // one cut-short emoji is one character
      {"\xF0\x9F\x98!", kFFFD + "!"},
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"\xC0\xAF", kFFFD + kFFFD},
      {"\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"a\x80" "b", "a" + kFFFD + "b"},
      {"\xE2\x82\xE2\x82\xAC", kFFFD + "\u20ac"},
      {"ok \u00e9", "ok \u00e9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUTF8(c.in), c.want);
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.in)));
  }
}

// The JSON writer repairs text with nlohmann's own decoder; both must make the
// same text so that a record reads back as it was written.
TEST(UTF8, RepairMatchesTheJSONWriter) {
  const unsigned char alphabet[] = {'A',  0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC2,
                                    0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF4, 0xFF};
  std::mt19937 rng(11);
  for (int i = 0; i < 50000; ++i) {
    std::string s(rng() % 9, '\0');
    for (auto& ch : s) ch = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    // nlohmann's writer is the yardstick: our own JSON writer repairs with
    // ToValidUTF8 and is checked against nlohmann's in the JSON tests.
    ASSERT_EQ(nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
              "\"" + ToValidUTF8(s) + "\"")
        << nlohmann::json(s).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
}

TEST(UTF8, TruncateNeverCutsASequence) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"caf\u00e9", 4, "caf"},
      {"caf\u00e9", 5, "caf\u00e9"},
      {"\u20ac\u20ac", 5, "\u20ac"},
      {"\u20ac\u20ac", 3, "\u20ac"},
      {"\U0001F600", 3, ""},
      {"\U0001F600x", 4, "\U0001F600"},
      // Stray continuation bytes are not part of any sequence.
      {"\x80\x80\x80\x80\x80", 2, "\x80\x80"},
      {"a\xE2\x82", 2, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateUTF8(c.text, c.max), c.want) << c.max;

  const std::string text = "a\u00e9\u20ac\U0001F600b\U0010FFFF\u0800";
  for (size_t max = 0; max <= text.size() + 1; ++max) {
    const std::string_view cut = TruncateUTF8(text, max);
    EXPECT_TRUE(ValidUTF8(cut)) << max;
    EXPECT_LE(cut.size(), max);
    EXPECT_GE(cut.size() + 3, std::min(max, text.size())) << max;
    EXPECT_EQ(cut.data(), text.data());
  }
}

TEST(CapTextTest, CutsOnlyWhatIsTooLongAndMarksTheCut) {
  const struct {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd\u2026"},
      {"ab\u20ac", 4, "ab\u2026"},  // the euro sign is not cut in half
  };
  for (const auto& c : cases) EXPECT_EQ(CapText(c.text, c.max), c.want) << c.text;
}

}  // namespace
}  // namespace base
