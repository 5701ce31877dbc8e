#include "remotesim/protocol.h"

#include <string>
#include <utility>

#include "base/json_fields.h"
#include "base/text.h"

namespace remotesim {

namespace {

TAVIK_JSON_FIELDS(Status) {
  v("protocol", r.Protocol);
  v("bridge_version", r.BridgeVersion);
  v("hostname", r.Hostname);
  v("connected", r.Connected);
  v("simulator", r.Simulator);
  v("simulator_kind", r.SimulatorKind);
  v("sequence", r.Sequence);
  v("last_telemetry", r.LastTelemetry);
  v("message", r.Message);
}

TAVIK_JSON_FIELDS(TelemetryEnvelope) {
  v("protocol", r.Protocol);
  v("sequence", r.Sequence);
  v("telemetry", r.Telemetry);
  v("status", r.Status);
}

// A bridge acts on a pause request, so only a bool counts as one.
TAVIK_JSON_FIELDS(PauseRequest) { v.Required("paused", r.Paused); }

TAVIK_JSON_FIELDS(PauseAnswer) {
  v("ok", r.OK);
  v("paused", r.Paused);
}

}  // namespace

TAVIK_JSON_RECORD(Status)
TAVIK_JSON_RECORD(TelemetryEnvelope)
TAVIK_JSON_RECORD(PauseRequest)
TAVIK_JSON_RECORD(PauseAnswer)

base::Result<std::string> NormalizeAddress(std::string_view text) {
  std::string address(base::TrimSpace(text));
  if (address.empty()) return base::Fail("enter the simulator PC address");
  if (address.find("://") == std::string::npos) address.insert(0, "http://");

  base::Result<base::URL> parsed = base::ParseURL(address);
  if (!parsed || parsed->Hostname().empty()) return base::Fail("invalid simulator bridge address");
  base::URL url = std::move(*parsed);
  if (url.Scheme != "http" && url.Scheme != "https") {
    return base::Fail("simulator bridge address must use http or https");
  }
  if (url.Port().empty()) {
    // Rebuilt from the host name, so "host:" (a colon without a port) gains
    // the port too.
    const std::string host = url.Hostname();
    const std::string port = std::to_string(kDefaultPort);
    url.Host = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  }
  url.Opaque.clear();
  url.OmitHost = false;
  url.Path.clear();
  url.RawPath.clear();
  url.ForceQuery = false;
  url.RawQuery.clear();
  url.Fragment.clear();
  url.RawFragment.clear();

  std::string out = url.String();
  while (!out.empty() && out.back() == '/') out.pop_back();
  // A host the parser let through but writes back escaped (bytes beyond
  // ASCII, say) gives an address that neither parses again nor can be
  // requested.
  if (!base::ParseURL(out)) return base::Fail("invalid simulator bridge address");
  return out;
}

}  // namespace remotesim
