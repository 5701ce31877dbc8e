/*
 * Checks ParseCommandLine through its result alone: the defaults, options in both written forms,
 * the switches, and the sentences for refused input. The last two tests are tables whose rows go
 * through one loop, with the first argument of a row printed to tell which one failed. No service
 * is started, so the addresses, ports and files named here are just values.
 */
#include "fake-airline/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fakeairline {
namespace {

TEST(CommandLine, DefaultsServeTheStandardAirline) {
  auto cl = ParseCommandLine({});
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->options.bindAddress, "127.0.0.1");
  EXPECT_EQ(cl->options.port, 0);
  EXPECT_EQ(cl->options.basePath, "/api/nvacars/v1");
  // Only that there is one is checked, so the default password can change without touching this
  // test.
  EXPECT_FALSE(cl->options.pilot.password.empty());
  EXPECT_TRUE(cl->options.release.available);
  EXPECT_FALSE(cl->help);
  EXPECT_FALSE(cl->exitOnStdinEOF);
}

TEST(CommandLine, ReadsEveryOptionInBothForms) {
  // The two forms are mixed in one list, so a value taken from the wrong argument would upset what
  // follows. "--no-release" stands before another option, which shows that a switch does not
  // swallow the next argument.
  auto cl = ParseCommandLine({"--port",
                              "8085",
                              "--base-path=/api/test/v2",
                              "--email",
                              "a@b.example",
                              "--login=ABC1",
                              "--password",
                              "pw",
                              "--pilot-name",
                              "Kim Ode",
                              "--callsign",
                              "ABC1",
                              "--token",
                              "t1",
                              "--token=t2",
                              "--simbrief-id",
                              "99",
                              "--release-version",
                              "1.2.3",
                              "--release-minimum",
                              "1.0.0",
                              "--release-package",
                              "/tmp/p.zip",
                              "--live-map-traffic",
                              "0",
                              "--no-release",
                              "--exit-on-stdin-eof",
                              "--listen",
                              "::1"});
  ASSERT_TRUE(cl) << cl.error().Text();
  const Options& o = cl->options;
  EXPECT_EQ(o.port, 8085);
  EXPECT_EQ(o.basePath, "/api/test/v2");
  EXPECT_EQ(o.pilot.email, "a@b.example");
  EXPECT_EQ(o.pilot.login, "ABC1");
  EXPECT_EQ(o.pilot.password, "pw");
  EXPECT_EQ(o.pilot.displayName, "Kim Ode");
  EXPECT_EQ(o.pilot.callsign, "ABC1");
  // A repeated "--token" adds to the list in the order given and replaces nothing.
  EXPECT_EQ(o.staticTokens, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(o.simbriefPilotID, "99");
  EXPECT_EQ(o.release.version, "1.2.3");
  EXPECT_EQ(o.release.minimumVersion, "1.0.0");
  EXPECT_EQ(o.release.packageFile, "/tmp/p.zip");
  EXPECT_FALSE(o.release.available);
  EXPECT_EQ(o.liveMapTraffic, 0);
  // The IPv6 address is kept without brackets; FakeAirline::Origin adds them.
  EXPECT_EQ(o.bindAddress, "::1");
  EXPECT_TRUE(cl->exitOnStdinEOF);
  EXPECT_TRUE(ParseCommandLine({"--help"})->help);
}

TEST(CommandLine, SwitchesTakeAnExplicitTruthAndOneDashWillDo) {
  struct Case {
    std::vector<std::string> args;
    bool releaseAvailable;
    bool exitOnStdinEOF;
    int port;
  };
  // The first row gives "--no-release=false", which must leave the release available; the last
  // leaves out the exit switch, which must then stay false.
  const Case cases[] = {
      {{"--no-release=false", "--exit-on-stdin-eof=true"}, true, true, 0},
      {{"--no-release=true", "--exit-on-stdin-eof=false"}, false, false, 0},
      {{"-no-release", "-port", "8085"}, false, false, 8085},
  };
  for (const auto& c : cases) {
    auto cl = ParseCommandLine(c.args);
    ASSERT_TRUE(cl) << c.args.front() << ": " << cl.error().Text();
    EXPECT_EQ(cl->options.release.available, c.releaseAvailable) << c.args.front();
    EXPECT_EQ(cl->exitOnStdinEOF, c.exitOnStdinEOF) << c.args.front();
    EXPECT_EQ(cl->options.port, c.port) << c.args.front();
  }
}

TEST(CommandLine, RefusesWhatItCannotUse) {
  // Each text is only a part of the expected message; where it is just the option's name, the
  // wording is free to change. In the last row "--" ends the options, so the second "--port" is a
  // leftover argument and does not overwrite the 1.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--port", "70000"}, "--port: want a whole number from 0 to 65535"},
      {{"--port", "80a"}, "--port"},
      {{"--port"}, "--port: missing value"},
      {{"--live-map-traffic=-1"}, "--live-map-traffic"},
      {{"--verbose"}, "unknown option \"--verbose\""},
      {{"extra"}, "unknown option \"extra\""},
      {{"--no-release=yes"}, "takes no value"},
      {{"--token="}, "--token"},
      {{"--password="}, "--password"},
      {{"--port", "1", "--", "--port", "2"}, "unknown option \"--port\""},
  };
  for (const auto& [args, problem] : cases) {
    auto cl = ParseCommandLine(args);
    ASSERT_FALSE(cl) << args.front();
    EXPECT_THAT(cl.error().Text(), ::testing::HasSubstr(problem)) << args.front();
  }
}

}  // namespace
}  // namespace fakeairline
