#include "update/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace update {
namespace {

// The valid and invalid examples that semver.org publishes with its regular
// expression.
const char* const kSemverValid[] = {
    "0.0.4",
    "1.2.3",
    "10.20.30",
    "1.1.2-prerelease+meta",
    "1.1.2+meta",
    "1.1.2+meta-valid",
    "1.0.0-alpha",
    "1.0.0-beta",
    "1.0.0-alpha.beta",
    "1.0.0-alpha.beta.1",
    "1.0.0-alpha.1",
    "1.0.0-alpha0.valid",
    "1.0.0-alpha.0valid",
    "1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay",
    "1.0.0-rc.1+build.1",
    "2.0.0-rc.1+build.123",
    "1.2.3-beta",
    "10.2.3-DEV-SNAPSHOT",
    "1.2.3-SNAPSHOT-123",
    "1.0.0",
    "2.0.0",
    "1.1.7",
    "2.0.0+build.1848",
    "2.0.1-alpha.1227",
    "1.0.0-alpha+beta",
    "1.2.3----RC-SNAPSHOT.12.9.1--.12+788",
    "1.2.3----R-S.12.9.1--.12+meta",
    "1.2.3----RC-SNAPSHOT.12.9.1--.12",
    "1.0.0+0.build.1-rc.10000aaa-kk-0.1",
    "99999999999999999999999.999999999999999999.99999999999999999",
    "1.0.0-0A.is.legal",
};

// semver.org's invalid examples that our pattern refuses too.
const char* const kSemverInvalid[] = {
    "1",
    "1.2",
    "+invalid",
    "-invalid",
    "-invalid+invalid",
    "-invalid.01",
    "alpha",
    "alpha.beta",
    "alpha.beta.1",
    "alpha.1",
    "alpha+beta",
    "alpha_beta",
    "alpha.",
    "alpha..",
    "beta",
    "1.0.0-alpha_beta",
    "-alpha.",
    "1.2.3.DEV",
    "1.2-SNAPSHOT",
    "1.2.31.2.3----RC-SNAPSHOT.12.09.1--..12+788",
    "1.2-RC-SNAPSHOT",
    "-1.0.3-gamma+b7718",
    "+justmeta",
    "9.8.7+meta+meta",
    "9.8.7-whatever+meta+meta",
};

// semver.org's invalid examples that the release rules deliberately accept:
// leading zeros and empty identifiers pass the looser pattern (only the
// character set and the three numbers are checked).
const char* const kSemverInvalidButAccepted[] = {
    "1.2.3-0123",
    "1.2.3-0123.0123",
    "1.1.2+.123",
    "1.0.0-alpha..",
    "1.0.0-alpha..1",
    "1.0.0-alpha...1",
    "1.0.0-alpha.......1",
    "01.1.1",
    "1.01.1",
    "1.1.01",
    ("99999999999999999999999.999999999999999999.99999999999999999----RC-SNAPSHOT.12.09.1--------"
     "------------------------..12"),
};

TEST(VersionPatternTest, SemverExamples) {
  for (const char* v : kSemverValid) {
    EXPECT_TRUE(MatchesVersionPattern(v)) << v;
    EXPECT_TRUE(ValidVersion(v)) << v;
  }
  for (const char* v : kSemverInvalid) {
    EXPECT_FALSE(MatchesVersionPattern(v)) << v;
    EXPECT_FALSE(ValidVersion(v)) << v;
  }
  for (const char* v : kSemverInvalidButAccepted) EXPECT_TRUE(ValidVersion(v)) << v;
}

TEST(VersionPatternTest, PrefixWhiteSpaceAndCharacterRules) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"v1.2.3", true},
      {"  v0.2.0\r\n", true},
      {"\xC2\xA0" "1.2.3\xE3\x80\x80", true},  // Unicode white space is trimmed too
      {"V1.2.3", false},                       // only a lower-case "v"
      {"vv1.2.3", false},                      // only one "v"
      {"v 1.2.3", false},                      // no blank after the "v"
      {"1.2.3 ", true},
      {"1.2.3\n", true},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-+b", false},
      {"1.2.3-a+", false},
      {"1.2.3-.", true},
      {"1.2.3-a.b+c.d-e", true},
      {"1.2.3-\xC3\xA9", false},  // letters are ASCII only
      {"\xD9\xA1.2.3", false},    // so are digits (Arabic-Indic one)
      {"1.2.3-a b", false},
      {std::string("1.2.3\0", 6), false},
      {"1..3", false},
      {".1.2.3", false},
      {"", false},
      {"v", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidVersion(c.text), c.valid) << c.text;
  // The raw pattern neither trims nor drops the "v".
  EXPECT_FALSE(MatchesVersionPattern("v1.2.3"));
  EXPECT_FALSE(MatchesVersionPattern(" 1.2.3"));
  // Long input is judged without recursion.
  EXPECT_TRUE(MatchesVersionPattern("1.2.3-" + std::string(1 << 20, 'a')));
  EXPECT_FALSE(MatchesVersionPattern("1.2.3-" + std::string(1 << 20, 'a') + "_"));
}

TEST(CompareVersionsTest, SemverPrecedenceChain) {
  const std::vector<std::string> chain = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0", "2.1.0", "2.1.1",
  };
  for (size_t i = 0; i < chain.size(); ++i) {
    for (size_t j = 0; j < chain.size(); ++j) {
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(CompareVersions(chain[i], chain[j]), want) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(CompareVersionsTest, ReleaseRules) {
  struct Case {
    std::string a, b;
    int want;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.10", -1},
      {"v1.2.3", "1.2.3", 0},
      {" v 1.2.3 ", "1.2.3", 0},  // trimmed again after the "v"
      {"1.2.3+build.7", "1.2.3", 0},
      {"1.2.3+build.7", "1.2.3+build.8", 0},
      {"1.2.3-beta+exp.sha", "1.2.3-beta", 0},
      {"1.2.3-beta.4.4", "1.2.3", -1},
      {"1.2.3-beta.2", "1.2.3-beta.10", -1},
      {"1.2.3-beta", "1.2.3-beta.1", -1},
      {"1.2.3-alpha", "1.2.3-1", 1},
      {"1.2", "1.2.0", 0},
      {"1", "1.0.0", 0},
      {"1.2.3.9", "1.2.3", 0},  // parts after the third are ignored
      {"1.x.3", "1.0.3", 0},    // a part that is not a number counts as 0
      {"", "0.0.0", 0},
      {"garbage", "0.0.1", -1},
      {"0.1.0-beta.4.4", "0.1.0-beta.4.10", -1},
      {"0.1.0-beta.4.4", "0.1.0", -1},
      {"0.1.0-beta.4.4", "0.2.0", -1},
      // Identifiers that differ only in leading zeros are equal, whichever side
      // holds the zeros, and the comparison goes on behind them.
      {"1.2.3-01", "1.2.3-1", 0},
      {"1.2.3-1", "1.2.3-01", 0},
      {"1.2.3-01.a", "1.2.3-1.b", -1},
      {"1.2.3-0", "1.2.3-000", 0},
      {"01.02.03", "1.2.3", 0},
      // A numeric identifier is digits only: "-1" is alphanumeric.
      {"1.0.0--1", "1.0.0-1", 1},
      {"1.0.0--1", "1.0.0-a", -1},  // '-' sorts before 'a'
      {"1.0.0-+1", "1.0.0-1", 1},   // empty identifier (build cut off) is text
      // Numbers beyond 64 bits compare by value.
      {"18446744073709551616.0.0", "18446744073709551615.0.0", 1},
      {"99999999999999999999999.0.0", "1.0.0", 1},
      {"1.0.0-99999999999999999999999", "1.0.0-99999999999999999999998", 1},
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", -1},
      {"1.0.0-0099999999999999999999999", "1.0.0-99999999999999999999999", 0},
      // Empty identifiers take part as texts.
      {"1.0.0-a..b", "1.0.0-a.b", -1},
      {"1.0.0-", "1.0.0", -1},
      {"1.0.0-", "1.0.0-0", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(CompareVersionsTest, OrderIsConsistentOverMixedSamples) {
  // Antisymmetry and transitivity over every triple of a sample that mixes
  // the awkward cases: leading zeros, huge numbers, empty and odd identifiers.
  const std::vector<std::string> sample = {
      "1.0.0",      "1.0.0-0",    "1.0.0-00",    "1.0.0-1",  "1.0.0-01", "1.0.0--1",
      "1.0.0-a",    "1.0.0-a.1",  "1.0.0-a.01",  "1.0.0-a.", "1.0.0-",   "1.0.0-.",
      "01.0.0-a.b", "v1.0.0+x",   "1.0.0-A",     "0.9.9",    "1.0",      "x",
      "1.0.0-99999999999999999999", "1.0.0-099999999999999999999", "1.0.0-rc.1",
  };
  for (const auto& a : sample) {
    EXPECT_EQ(CompareVersions(a, a), 0) << a;
    for (const auto& b : sample) {
      ASSERT_EQ(CompareVersions(a, b), -CompareVersions(b, a)) << a << " / " << b;
      for (const auto& c : sample) {
        int ab = CompareVersions(a, b);
        int bc = CompareVersions(b, c);
        if (ab <= 0 && bc <= 0) {
          int ac = CompareVersions(a, c);
          ASSERT_LE(ac, 0) << a << " <= " << b << " <= " << c;
          if (ab < 0 || bc < 0) {
            ASSERT_LT(ac, 0) << a << " / " << b << " / " << c;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace update
