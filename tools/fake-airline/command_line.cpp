#include "fake-airline/command_line.h"

#include <charconv>
#include <functional>
#include <map>

#include <fmt/format.h>

namespace fakeairline {

namespace {

base::Result<int> readInt(const std::string& name, const std::string& value, int min, int max) {
  int v = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (ec != std::errc() || end != value.data() + value.size() || v < min || v > max) {
    return base::Failf("{}: want a whole number from {} to {}, got \"{}\"", name, min, max, value);
  }
  return v;
}

}  // namespace

std::string Usage() {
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
  using Setter = std::function<base::Status(const std::string&)>;
  auto text = [](std::string& field) -> Setter {
    return [&field](const std::string& v) {
      field = v;
      return base::Ok();
    };
  };
  const std::map<std::string, Setter> valued = {
      {"--listen", text(o.bindAddress)},
      {"--port",
       [&](const std::string& v) -> base::Status {
         TAVIK_ASSIGN_OR_RETURN(o.port, readInt("--port", v, 0, 65535));
         return base::Ok();
       }},
      {"--base-path", text(o.basePath)},
      {"--email", text(o.pilot.email)},
      {"--login", text(o.pilot.login)},
      {"--password", text(o.pilot.password)},
      {"--pilot-name", text(o.pilot.displayName)},
      {"--callsign", text(o.pilot.callsign)},
      {"--token",
       [&](const std::string& v) -> base::Status {
         if (v.empty()) return base::Fail("--token: the token is empty");
         o.staticTokens.push_back(v);
         return base::Ok();
       }},
      {"--simbrief-id", text(o.simbriefPilotID)},
      {"--release-version", text(o.release.version)},
      {"--release-minimum", text(o.release.minimumVersion)},
      {"--release-package", text(o.release.packageFile)},
      {"--state-file", text(o.stateFile)},
      {"--live-map-traffic",
       [&](const std::string& v) -> base::Status {
         TAVIK_ASSIGN_OR_RETURN(o.liveMapTraffic, readInt("--live-map-traffic", v, 0, 5000));
         return base::Ok();
       }},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "--help" || name == "-h") {
      cl.help = true;
      continue;
    }
    if (name == "--no-release" || name == "--exit-on-stdin-eof") {
      if (value) return base::Failf("{}: takes no value", name);
      if (name == "--no-release") o.release.available = false;
      if (name == "--exit-on-stdin-eof") cl.exitOnStdinEOF = true;
      continue;
    }
    auto it = valued.find(name);
    if (it == valued.end()) return base::Failf("unknown option \"{}\"", args[i]);
    if (!value) {
      if (i + 1 >= args.size()) return base::Failf("{}: missing value", name);
      value = args[++i];
    }
    TAVIK_RETURN_IF_ERROR(it->second(*value));
  }
  if (o.pilot.password.empty()) return base::Fail("--password: the password is empty");
  return cl;
}

}  // namespace fakeairline
