/*
 * Turns the program's arguments into the Options that the service starts with. ParseCommandLine
 * points a flag set at the fields of a default CommandLine, so an option that is not given keeps
 * its default, and rewrites parse errors as sentences for the user. Only after a successful parse
 * does it check the numbers with readInt, then the tokens and the password. The help text is a
 * separate literal that shares nothing with the flag set.
 */
#include "fake-airline/command_line.h"

#include <charconv>
#include <sstream>

#include <fmt/format.h>

#include "base/flags.h"

namespace fakeairline {

namespace {

// Accepts only text that is a number from end to end and lies within min and max, both included.
// Empty text, blanks, a leading "+" and a number too large for int fail too, with the same
// sentence.
base::Result<int> readInt(const std::string& name, const std::string& value, int min, int max) {
  int v = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // For "80a" from_chars succeeds with 80 but stops at the "a", so the end check is what refuses
  // it.
  if (ec != std::errc() || end != value.data() + value.size() || v < min || v > max) {
    return base::Failf("{}: want a whole number from {} to {}, got \"{}\"", name, min, max, value);
  }
  return v;
}

}  // namespace

std::string Usage() {
  // The defaults in parentheses are plain text; a changed default in Options or a new flag below
  // needs an edit here as well.
  return R"(usage: fake-airline [options]

The development airline web service on a loopback port. The first line of
output is "listening on ADDRESS:PORT".

  --listen ADDRESS         address to listen on (127.0.0.1)
  --port N                 port, 0 lets the system choose (0)
  --base-path PATH         path of the API (/api/nvacars/v1)
  --email TEXT             the pilot's e-mail address for sign-in
  --login TEXT             the pilot's login name for sign-in
  --password TEXT          the pilot's password
  --pilot-name TEXT        the pilot's display name
  --callsign TEXT          the pilot's callsign
  --token TEXT             a bearer token that is always valid (repeatable)
  --simbrief-id TEXT       the SimBrief pilot id stored in the account
  --release-version V      the version the release manifest offers
  --release-minimum V      the lowest version that may keep running
  --release-package FILE   serve this file as the release package
  --no-release             the manifest offers no release
  --live-map-traffic N     other pilots' flights on the live map (14)
  --state-file FILE        keep the sign-ins and flight sessions in FILE from one
                           start to the next
  --exit-on-stdin-eof      stop when standard input ends
  --help                   this text
)";
}

base::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  Options& o = cl.options;
  base::FlagSet flags("fake-airline");
  std::ostringstream unused;  // the caller prints a failure with Usage()
  flags.SetOutput(&unused);
  // The numbers are read as text so that readInt can check the range and word the error; the
  // defaults pass through it as well.
  std::string port = std::to_string(o.port);
  std::string liveMapTraffic = std::to_string(o.liveMapTraffic);
  bool noRelease = false;
  // Usage() describes the options; the set prints nothing of its own.
  flags.StringVar(&o.bindAddress, "listen", o.bindAddress, "");
  flags.StringVar(&port, "port", port, "");
  flags.StringVar(&o.basePath, "base-path", o.basePath, "");
  flags.StringVar(&o.pilot.email, "email", o.pilot.email, "");
  flags.StringVar(&o.pilot.login, "login", o.pilot.login, "");
  flags.StringVar(&o.pilot.password, "password", o.pilot.password, "");
  flags.StringVar(&o.pilot.displayName, "pilot-name", o.pilot.displayName, "");
  flags.StringVar(&o.pilot.callsign, "callsign", o.pilot.callsign, "");
  flags.StringListVar(&o.staticTokens, "token", "");
  flags.StringVar(&o.simbriefPilotID, "simbrief-id", o.simbriefPilotID, "");
  flags.StringVar(&o.release.version, "release-version", o.release.version, "");
  flags.StringVar(&o.release.minimumVersion, "release-minimum", o.release.minimumVersion, "");
  flags.StringVar(&o.release.packageFile, "release-package", o.release.packageFile, "");
  flags.BoolVar(&noRelease, "no-release", false, "");
  flags.StringVar(&liveMapTraffic, "live-map-traffic", liveMapTraffic, "");
  flags.StringVar(&o.stateFile, "state-file", o.stateFile, "");
  flags.BoolVar(&cl.exitOnStdinEOF, "exit-on-stdin-eof", false, "");

  if (auto st = flags.Parse(args); !st) {
    // Help leaves before the checks below, so a port out of range beside it is not reported.
    if (base::Is(st.error(), base::kFlagHelp)) {
      cl.help = true;
      return cl;
    }
    const base::FlagError* problem = base::As<base::FlagError>(st.error());
    if (problem == nullptr) return base::Fail(st.error());
    switch (problem->Kind) {
      case base::FlagError::Problem::kNoValue:
        return base::Failf("--{}: missing value", problem->Flag);
      // The string flags take any text, so "--port abc" fails later in readInt and not here.
      case base::FlagError::Problem::kBadValue:  // only the switches read their value
        return base::Failf("--{}: takes no value other than true or false", problem->Flag);
      case base::FlagError::Problem::kUndefined:
        return base::Failf("unknown option \"--{}\"", problem->Flag);
      case base::FlagError::Problem::kBadSyntax:
        return base::Failf("unknown option \"{}\"", problem->Flag);
    }
    return base::Fail(st.error());
  }
  // Arguments left over after the options are refused, and only the first of them is named.
  if (!flags.Args().empty()) return base::Failf("unknown option \"{}\"", flags.Args().front());
  TAVIK_ASSIGN_OR_RETURN(o.port, readInt("--port", port, 0, 65535));
  TAVIK_ASSIGN_OR_RETURN(o.liveMapTraffic, readInt("--live-map-traffic", liveMapTraffic, 0, 5000));
  for (const std::string& token : o.staticTokens) {
    if (token.empty()) return base::Fail("--token: the token is empty");
  }
  // Only turns the offer off: "--no-release=false" leaves the default of the options.
  if (noRelease) o.release.available = false;
  if (o.pilot.password.empty()) return base::Fail("--password: the password is empty");
  return cl;
}

}  // namespace fakeairline
