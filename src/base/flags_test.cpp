/*
 * Pins down, through the public interface alone, how a FlagSet parses arguments, words its
 * failures, lists its defaults and records where values stood. Most tests run a table of argument
 * lists, each row against a newly built set, and compare the stored values, the leftover arguments
 * and the captured output exactly. Output goes to a string stream, so a stray or missing line
 * fails a test just as a wrong value does.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace base {
namespace {

// A set like a small program's: one flag of each kind, with defaults.
struct Program {
  std::ostringstream out;
  // Must stay above the pointers below: members are initialised in declaration order, and each
  // pointer's initialiser calls a method of this set.
  FlagSet flags{"prog"};
  std::string* listen = flags.String("listen", ":49777", "LAN listen address");
  std::string* key = flags.String("key", "", "pairing key override");
  int64_t* pid = flags.Int("parent-pid", 0, "process id to wait for");
  bool* elevated = flags.Bool("elevated", false, "internal flag");

  // Without this the messages would go to std::cerr, and the tests that compare out would see an
  // empty string.
  Program() { flags.SetOutput(&out); }
  Status parse(std::vector<std::string> args) { return flags.Parse(args); }
};

TEST(FlagsTest, ReadsEveryFormOfFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string listen;
    int64_t pid;
    bool elevated;
    std::vector<std::string> rest;
  };
  // The integer rows follow the prefixes: 0x1F is 16 + 15 = 31, while 0o17 and 017 are both octal,
  // 8 + 7 = 15. The last two rows are the ends of the int64_t range; the lowest one has a
  // magnitude one above INT64_MAX, so the sign has to count before the range is judged.
  const Case cases[] = {
      {{}, ":49777", 0, false, {}},
      {{"-listen", "0.0.0.0:1"}, "0.0.0.0:1", 0, false, {}},
      {{"--listen=:5"}, ":5", 0, false, {}},
      {{"-listen="}, "", 0, false, {}},
      {{"--listen", "-elevated"}, "-elevated", 0, false, {}},  // a value may start with "-"
      {{"-listen=a=b"}, "a=b", 0, false, {}},
      {{"-parent-pid", "42", "--elevated"}, ":49777", 42, true, {}},
      {{"-elevated=false", "-elevated=true", "-elevated=0"}, ":49777", 0, false, {}},
      {{"-elevated", "false"}, ":49777", 0, true, {"false"}},  // a boolean takes no separate value
      {{"-listen", "x", "-listen", "y"}, "y", 0, false, {}},   // the last one wins
      {{"-elevated", "rest", "-listen", "z"}, ":49777", 0, true, {"rest", "-listen", "z"}},
      {{"--", "-listen", "z"}, ":49777", 0, false, {"-listen", "z"}},
      {{"-", "-elevated"}, ":49777", 0, false, {"-", "-elevated"}},
      {{"-parent-pid=-7"}, ":49777", -7, false, {}},
      {{"-parent-pid=0x1F"}, ":49777", 31, false, {}},
      {{"-parent-pid=0o17"}, ":49777", 15, false, {}},
      {{"-parent-pid=017"}, ":49777", 15, false, {}},
      {{"-parent-pid=0b101"}, ":49777", 5, false, {}},
      {{"-parent-pid=1_000"}, ":49777", 1000, false, {}},
      {{"-parent-pid=+9223372036854775807"}, ":49777", INT64_MAX, false, {}},
      {{"-parent-pid=-9223372036854775808"}, ":49777", INT64_MIN, false, {}},
  };
  for (const auto& c : cases) {
    // A new set for each row, since values, leftover arguments and the record of given flags live
    // in the set and its targets.
    Program p;
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // Ends the whole test at the first row that fails to parse, as the values checked below would
    // mean nothing; joined tells which row it was.
    ASSERT_TRUE(p.parse(c.args)) << joined << p.out.str();
    EXPECT_EQ(*p.listen, c.listen) << joined;
    EXPECT_EQ(*p.pid, c.pid) << joined;
    EXPECT_EQ(*p.elevated, c.elevated) << joined;
    EXPECT_EQ(p.flags.Args(), c.rest) << joined;
    EXPECT_EQ(p.out.str(), "") << joined;
  }
}

// Sorted by name, not in the order Program defines the flags. Only listen shows a default, because
// the others start at their zero value: empty text, 0 and false.
const char kUsage[] =
    "Usage of prog:\n"
    "  -elevated\n"
    "    \tinternal flag\n"
    "  -key string\n"
    "    \tpairing key override\n"
    "  -listen string\n"
    "    \tLAN listen address (default \":49777\")\n"
    "  -parent-pid int\n"
    "    \tprocess id to wait for\n";

TEST(FlagsTest, BadFlagsPrintTheMessageAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    FlagError::Problem problem;
    std::string flag;
  };
  using enum FlagError::Problem;
  // Two kinds of bad integer are told apart. "08" is a parse error because the leading 0 makes it
  // octal, which has no digit 8; 9223372036854775808 is well formed but one above INT64_MAX, so it
  // is out of range. For bad syntax the flag column holds the whole argument, dashes included,
  // since no name could be read from it.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x", kUndefined, "x"},
      {{"--nope=1"}, "flag provided but not defined: -nope", kUndefined, "nope"},
      {{"-listen"}, "flag needs an argument: -listen", kNoValue, "listen"},
      {{"-elevated", "--key"}, "flag needs an argument: -key", kNoValue, "key"},
      {{"---listen"}, "bad flag syntax: ---listen", kBadSyntax, "---listen"},
      {{"-=x"}, "bad flag syntax: -=x", kBadSyntax, "-=x"},
      {{"-elevated=yes"}, "invalid boolean value \"yes\" for -elevated: parse error", kBadValue, "elevated"},
      {{"-parent-pid", "12a"}, "invalid value \"12a\" for flag -parent-pid: parse error", kBadValue, "parent-pid"},
      {{"-parent-pid="}, "invalid value \"\" for flag -parent-pid: parse error", kBadValue, "parent-pid"},
      {{"-parent-pid=1__0"}, "invalid value \"1__0\" for flag -parent-pid: parse error", kBadValue, "parent-pid"},
      {{"-parent-pid=_1"}, "invalid value \"_1\" for flag -parent-pid: parse error", kBadValue, "parent-pid"},
      {{"-parent-pid=08"}, "invalid value \"08\" for flag -parent-pid: parse error", kBadValue, "parent-pid"},
      {{"-parent-pid=0x"}, "invalid value \"0x\" for flag -parent-pid: parse error", kBadValue, "parent-pid"},
      {{"-parent-pid=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -parent-pid: value out of range", kBadValue, "parent-pid"},
      {{"-parent-pid=-99999999999999999999999"},
       "invalid value \"-99999999999999999999999\" for flag -parent-pid: value out of range", kBadValue,
       "parent-pid"},
  };
  for (const auto& c : cases) {
    Program p;
    auto st = p.parse(c.args);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().Text(), c.message);
    const FlagError* detail = As<FlagError>(st.error());
    // Must be an ASSERT, as the next lines dereference detail.
    ASSERT_NE(detail, nullptr) << c.message;
    EXPECT_EQ(detail->Kind, c.problem) << c.message;
    EXPECT_EQ(detail->Flag, c.flag) << c.message;
    EXPECT_EQ(FlagExitCode(st.error()), 2);
    EXPECT_EQ(p.out.str(), c.message + "\n" + kUsage);
  }
}

TEST(FlagsTest, HelpPrintsOnlyTheUsageAndExitsZero) {
  for (std::string arg : {"-h", "--h", "-help", "--help"}) {
    Program p;
    // The undefined -x after the help flag must go unreported, which shows that parsing stops at
    // the help request. The usage must also still list \":49777\" as the default of listen,
    // although -listen=:1 has been read by then.
    auto st = p.parse({"-listen=:1", arg, "-x"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kFlagHelp));
    EXPECT_EQ(FlagExitCode(st.error()), 0);
    EXPECT_EQ(p.out.str(), kUsage) << arg;
  }
  // A program may define -h itself.
  Program p;
  // Once defined, h is an ordinary boolean flag, so Parse succeeds instead of failing with
  // kFlagHelp.
  bool* h = p.flags.Bool("h", false, "short help");
  ASSERT_TRUE(p.parse({"-h"}));
  EXPECT_TRUE(*h);
}

TEST(FlagsTest, DefaultsListingFollowsGo) {
  FlagSet flags("");
  flags.Bool("v", false, "verbose");
  flags.Bool("color", true, "colour output");
  flags.Int("n", 5, "count");
  flags.Int("zero", 0, "no default shown");
  // Covers two rules at once: the back-quoted word replaces the type and loses its quotes in the
  // text, and a line break in the usage is followed by the same indent as the first line.
  flags.String("out", "", "write to `file`\nor stdout");
  flags.String("name", "a \"b\"", "quoted default");
  EXPECT_EQ(flags.Usage(),
            "Usage:\n"
            "  -color\n"
            "    \tcolour output (default true)\n"
            "  -n int\n"
            "    \tcount (default 5)\n"
            "  -name string\n"
            "    \tquoted default (default \"a \\\"b\\\"\")\n"
            "  -out file\n"
            "    \twrite to file\n"
            "    \tor stdout\n"
            "  -v\tverbose\n"
            "  -zero int\n"
            "    \tno default shown\n");
}

TEST(FlagsTest, ListFlagKeepsItsDefaultsAndEveryValue) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {{}, {"built-in"}},
      {{"-token", "a", "--token=b", "-token="}, {"built-in", "a", "b", ""}},
      {{"-token", "-token"}, {"built-in", "-token"}},  // a value may start with "-"
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    FlagSet flags("prog");
    flags.SetOutput(&out);
    std::vector<std::string> tokens = {"built-in"};
    flags.StringListVar(&tokens, "token", "a `token` to accept (repeatable)");
    ASSERT_TRUE(flags.Parse(c.args)) << out.str();
    EXPECT_EQ(tokens, c.tokens);
    // Each row with arguments gives -token, so a non-empty list is the same as the flag being set;
    // the built-in default alone does not count.
    EXPECT_EQ(flags.IsSet("token"), !c.args.empty());
    // The listing shows no default for a list flag, even though tokens holds "built-in" here.
    EXPECT_EQ(flags.Defaults(), "  -token token\n    \ta token to accept (repeatable)\n");
  }
  FlagSet flags("prog");
  std::ostringstream out;
  flags.SetOutput(&out);
  std::vector<std::string> tokens;
  flags.StringListVar(&tokens, "token", "tokens");
  // The first -token takes "a", so the second is left as the last argument with no value to take.
  auto st = flags.Parse(std::vector<std::string>{"-token", "a", "-token"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "flag needs an argument: -token");
  EXPECT_EQ(flags.Defaults(), "  -token string\n    \ttokens\n");
}

TEST(FlagsTest, RemembersWhereValuesStood) {
  Program p;
  // Expected places for key: "secret" is argv[2] and starts at byte 0; in argv[3] the value
  // follows "--key=", which is six characters, hence offset 6. The program name counts as index 0.
  const char* argv[] = {"prog", "-key", "secret", "--key=other", "-elevated", "rest"};
  ASSERT_TRUE(p.flags.Parse(6, argv));
  EXPECT_EQ(*p.key, "other");
  EXPECT_TRUE(p.flags.IsSet("key"));
  EXPECT_TRUE(p.flags.IsSet("elevated"));
  EXPECT_FALSE(p.flags.IsSet("listen"));
  EXPECT_EQ(p.flags.ValuePlaces("key"),
            (std::vector<FlagSet::ValuePlace>{{2, 0}, {3, 6}}));
  // A boolean given without "=" is set but has no value in argv, so it records no place.
  EXPECT_TRUE(p.flags.ValuePlaces("elevated").empty());
  EXPECT_EQ(p.flags.Args(), std::vector<std::string>{"rest"});
}

}  // namespace
}  // namespace base
