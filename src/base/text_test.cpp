#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>

namespace base {
namespace {

struct Case {
  std::string_view in;
  std::string_view want;
};

TEST(TextTest, QuoteMatchesGo) {
  const Case cases[] = {
      {"", R"("")"},
      {std::string_view("\x00", 1), R"("\x00")"},
      {"\u263a", "\"\u263a\""},
      {"\xff", R"("\xff")"},
      {"\a", R"("\a")"},
      {"\b\f\n\r\t\v", R"("\b\f\n\r\t\v")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"RREF\x01", R"("RREF\x01")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},  // kept as UTF-8
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                                  // a real U+FFFD is printable
      {"\xc2\x85", R"("\u0085")"},                                           // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                                           // no-break space
      {"\xc2\xad", R"("\u00ad")"},                                           // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},                                       // zero width space
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},                                       // private use
      {"\xef\xbf\xbe", R"("\ufffe")"},                                       // noncharacter
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Invalid UTF-8: every byte on its own.
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong "/"
      {"\xe2\x82", R"("\xe2\x82")"},          // cut short
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"a\x80z", R"("a\x80z")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << HexLower(c.in);
}

TEST(TextTest, TrimSpaceIsUnicodeAware) {
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  x  ", "x"},
      {"\r\n line one\nline two \r\n", "line one\nline two"},
      {"\xe3\x80\x80\xc2\xa0x y\xe2\x80\x80\xc2\x85", "x y"},      // U+3000 U+00A0 ... U+2000 U+0085
      {"\xe1\x9a\x80\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9fz", "z"},  // U+1680 U+200A U+202F U+205F
      {"\xe2\x80\xa8z\xe2\x80\xa9", "z"},                          // line and paragraph separators
      {"\xe2\x80\x8b x", "\xe2\x80\x8b x"},                        // U+200B is not white space
      {"\xc2", "\xc2"},                                            // an invalid byte stops the trim
      {" \xa0 ", "\xa0"},
      {"\xe2\x80\x80\xe2", "\xe2"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << HexLower(c.in);
}

TEST(TextTest, CaseHelpersTouchASCIIOnly) {
  EXPECT_EQ(ToUpperASCII("Abc-xyz \xc3\xa9"), "ABC-XYZ \xc3\xa9");
  EXPECT_EQ(ToLowerASCII("HTTPS://Ex.COM \xc3\x89"), "https://ex.com \xc3\x89");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("abc", "abd"));
  EXPECT_FALSE(EqualFoldASCII("abc", "ab"));
  EXPECT_FALSE(EqualFoldASCII("\xc3\xa9", "\xc3\x89"));
  EXPECT_TRUE(StartsWith("RREFO", "RREF"));
  EXPECT_FALSE(StartsWith("RRE", "RREF"));
  EXPECT_TRUE(EndsWith("file.json.tmp", ".tmp"));
  EXPECT_FALSE(EndsWith("tmp", ".tmp"));
  EXPECT_TRUE(StartsWith("x", ""));
}

TEST(TextTest, SplitMatchesGo) {
  struct SplitCase {
    std::string_view text, separator;
    std::vector<std::string> want;
  };
  const SplitCase cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"", ",", {""}},
      {"a,,b,", ",", {"a", "", "b", ""}},
      {"abc", "x", {"abc"}},
      {"aaa", "aa", {"", "a"}},
      {"1::2::3", "::", {"1", "2", "3"}},
      {"", "", {}},
      {"a\xe2\x86\x92z", "", {"a", "\xe2\x86\x92", "z"}},
      {"\xff" "a", "", {"\xff", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.text, c.separator), c.want) << c.text << " / " << c.separator;
}

TEST(TextTest, EscapingMatchesGo) {
  const Case query[] = {
      {"", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b"},
      {"a+b/c?d=e&f", "a%2Bb%2Fc%3Fd%3De%26f"},
      {"$,:;@#%", "%24%2C%3A%3B%40%23%25"},
      {"!*'()", "%21%2A%27%28%29"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {std::string_view("\x00\n", 2), "%00%0A"},
  };
  for (const auto& c : query) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;

  const Case path[] = {
      {"", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a%20b"},
      {"$&+:=@", "$&+:=@"},
      {"a/b?c", "a%2Fb%3Fc"},
      {";,", "%3B%2C"},
      {"!*'()#%", "%21%2A%27%28%29%23%25"},
      {"EGLL 27R", "EGLL%2027R"},
      {"caf\xc3\xa9", "caf%C3%A9"},
  };
  for (const auto& c : path) EXPECT_EQ(PathEscape(c.in), c.want) << c.in;
}

TEST(TextTest, UnescapingMatchesGo) {
  struct UnescapeCase {
    std::string_view in;
    std::optional<std::string_view> query;  // nullopt: an error
    std::optional<std::string_view> path;
  };
  const UnescapeCase cases[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"a+b", "a b", "a+b"},
      {"a%20b", "a b", "a b"},
      {"%2B%2b%2F%3f", "++/?", "++/?"},
      {"caf%C3%A9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"%00", std::string_view("\0", 1), std::string_view("\0", 1)},
      {"100%", std::nullopt, std::nullopt},
      {"%4", std::nullopt, std::nullopt},
      {"%zz", std::nullopt, std::nullopt},
      {"%4g", std::nullopt, std::nullopt},
      {"ok%%41", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Result<std::string> q = QueryUnescape(c.in);
    Result<std::string> p = PathUnescape(c.in);
    if (c.query) {
      ASSERT_TRUE(q) << c.in << ": " << q.error().Text();
      EXPECT_EQ(*q, *c.query) << c.in;
    } else {
      EXPECT_FALSE(q) << c.in;
    }
    if (c.path) {
      ASSERT_TRUE(p) << c.in << ": " << p.error().Text();
      EXPECT_EQ(*p, *c.path) << c.in;
    } else {
      EXPECT_FALSE(p) << c.in;
    }
  }
  // Go names the escape as written, cut at three bytes or the text's end.
  EXPECT_EQ(QueryUnescape("a%zzz").error().Text(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(PathUnescape("a%4").error().Text(), R"(invalid URL escape "%4")");

  // Escaping and unescaping are inverse for every byte.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(QueryUnescape(QueryEscape(all)).value_or(""), all);
  EXPECT_EQ(PathUnescape(PathEscape(all)).value_or(""), all);
}

TEST(TextTest, HexLower) {
  EXPECT_EQ(HexLower(""), "");
  EXPECT_EQ(HexLower(std::string_view("\x00\x01\xab\xff", 4)), "0001abff");
}

TEST(URLTest, ParsesTheParts) {
  auto u = ParseURL("HTTPS://Pilot:p%40ss@Example.com:8443/a%20b/c?x=1&y=%20#sec%20two");
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_EQ(u->Scheme, "https");
  ASSERT_TRUE(u->User.has_value());
  EXPECT_EQ(u->User->Username, "Pilot");
  EXPECT_EQ(u->User->Password, "p@ss");
  EXPECT_EQ(u->Host, "Example.com:8443");
  EXPECT_EQ(u->Hostname(), "Example.com");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->Path, "/a b/c");
  EXPECT_EQ(u->RawQuery, "x=1&y=%20");
  EXPECT_EQ(u->Fragment, "sec two");
  EXPECT_EQ(u->String(), "https://Pilot:p%40ss@Example.com:8443/a%20b/c?x=1&y=%20#sec%20two");
}

TEST(URLTest, ShapesOfAddresses) {
  struct URLCase {
    std::string_view text;
    std::string_view scheme, host, hostname, port, path, opaque, query;
    std::string_view written;  // String()
  };
  const URLCase cases[] = {
      {"http://192.168.1.50", "http", "192.168.1.50", "192.168.1.50", "", "", "", "", "http://192.168.1.50"},
      {"http://[::1]:49777/", "http", "[::1]:49777", "::1", "49777", "/", "", "", "http://[::1]:49777/"},
      {"https://[fe80::1]", "https", "[fe80::1]", "fe80::1", "", "", "", "", "https://[fe80::1]"},
      {"http://host:/x", "http", "host:", "host", "", "/x", "", "", "http://host:/x"},
      // Without "//" a scheme-like prefix makes the rest opaque, which is why
      // callers put "http://" in front of a bare "host:port".
      {"localhost:8080", "localhost", "", "", "", "", "8080", "", "localhost:8080"},
      {"mailto:ops@example.com", "mailto", "", "", "", "", "ops@example.com", "", "mailto:ops@example.com"},
      {"/api/v1/bids?page=2", "", "", "", "", "/api/v1/bids", "", "page=2", "/api/v1/bids?page=2"},
      {"relative/path", "", "", "", "", "relative/path", "", "", "relative/path"},
      {"//cdn.example.com/x", "", "cdn.example.com", "cdn.example.com", "", "/x", "", "", "//cdn.example.com/x"},
      {"file:///tmp/a", "file", "", "", "", "/tmp/a", "", "", "file:///tmp/a"},
      {"file:/tmp/a", "file", "", "", "", "/tmp/a", "", "", "file:/tmp/a"},
      {"http://h/a%2Fb", "http", "h", "h", "", "/a/b", "", "", "http://h/a%2Fb"},
      {"http://h/a b", "http", "h", "h", "", "/a b", "", "", "http://h/a%20b"},
      {"http://h/?", "http", "h", "h", "", "/", "", "", "http://h/?"},
      {"http://b\xc3\xbc" "cher.de/", "http", "b\xc3\xbc" "cher.de", "b\xc3\xbc" "cher.de", "", "/", "", "",
       "http://b%C3%BCcher.de/"},
      {"", "", "", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u.has_value()) << c.text << ": " << u.error().Text();
    EXPECT_EQ(u->Scheme, c.scheme) << c.text;
    EXPECT_EQ(u->Host, c.host) << c.text;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.text;
    EXPECT_EQ(u->Port(), c.port) << c.text;
    EXPECT_EQ(u->Path, c.path) << c.text;
    EXPECT_EQ(u->Opaque, c.opaque) << c.text;
    EXPECT_EQ(u->RawQuery, c.query) << c.text;
    EXPECT_EQ(u->String(), c.written) << c.text;
    EXPECT_FALSE(u->User.has_value()) << c.text;
  }
}

TEST(URLTest, UserWithoutPassword) {
  auto u = ParseURL("https://token@radio.example.com/live");
  ASSERT_TRUE(u.has_value());
  ASSERT_TRUE(u->User.has_value());
  EXPECT_EQ(u->User->Username, "token");
  EXPECT_FALSE(u->User->Password.has_value());
  EXPECT_EQ(u->String(), "https://token@radio.example.com/live");
  // The last "@" ends the user information.
  auto two = ParseURL("http://a@b@host/");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->Hostname(), "host");
  EXPECT_EQ(two->User->Username, "a@b");
  EXPECT_EQ(two->String(), "http://a%40b@host/");
}

TEST(URLTest, RejectsBadAddresses) {
  const Case cases[] = {
      {"http://exa mple.com/", R"(parse "http://exa mple.com/": invalid character " " in host name)"},
      {"http://host:80a/", R"(parse "http://host:80a/": invalid port ":80a" after host)"},
      {"http://host:65536/", R"(parse "http://host:65536/": invalid port ":65536" after host)"},
      {"http://host:99999999999999999999/", ""},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[example.com]/", ""},
      {"http://[fe80::1%25eth0]/", ""},
      {"http://a:b:80/", ""},
      {"http://h%41st/", R"(parse "http://h%41st/": invalid character "%" in host name)"},
      {"http://x/\n", R"(parse "http://x/\n": net/url: invalid control character in URL)"},
      {"http://x/#\x7f", ""},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
      {"http://x/#%g1", R"(parse "http://x/#%g1": invalid URL escape "%g1")"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://us er@host/", R"(parse "http://us er@host/": net/url: invalid userinfo)"},
      {"http://x{y}/", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.has_value()) << c.in << " parsed as " << u->String();
    if (!c.want.empty()) {
      EXPECT_EQ(u.error().Text(), c.want);
    }
  }
}

TEST(URLTest, PortZeroPaddedWithinRangeIsAccepted) {
  auto u = ParseURL("http://h:00080/");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Port(), "00080");
  EXPECT_TRUE(ParseURL("http://h:65535").has_value());
  EXPECT_TRUE(ParseURL("http://h:0").has_value());
}

TEST(URLTest, SameOriginComparesSchemeAndHostWithItsPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://api.example/v1", "HTTPS://API.Example/other?q=1", true},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b", true},
      {"http://[::1]:8080/a", "http://[::1]:8080/b", true},
      {"https://api.example/v1", "http://api.example/v1", false},
      {"https://api.example/v1", "https://www.api.example/v1", false},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", false},
      {"https://api.example/v1", "https://api.example:443/v1", false},
      {"https://api.example/v1", "/v1", false},
      {"https://api.example/v1", "https://api example/v1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameOrigin(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(SameOrigin(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(URLTest, HostWithinAcceptsTheDomainAndNamesBelowIt) {
  struct Case {
    const char* host;
    const char* domain;
    bool within;
  };
  const Case cases[] = {
      {"api.example", "api.example", true},
      {"WWW.Api.Example", "api.example", true},
      {"a.b.api.example", "api.example", true},
      {"evilapi.example", "api.example", false},
      {"api.example.evil", "api.example", false},
      {"example", "api.example", false},
      {".api.example", "api.example", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"5.127.0.0.1", "127.0.0.1", false},
      {"::1", "::1", true},
      {"", "api.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HostWithin(c.host, c.domain), c.within) << c.host << " in " << c.domain;
}

}  // namespace
}  // namespace base
