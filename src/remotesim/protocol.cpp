#include "remotesim/protocol.h"

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace remotesim {

void to_json(base::json::Value& j, const Status& s) {
  j = base::json::Value::object();
  j["protocol"] = s.Protocol;
  j["bridge_version"] = s.BridgeVersion;
  j["hostname"] = s.Hostname;
  j["connected"] = s.Connected;
  j["simulator"] = s.Simulator;
  j["simulator_kind"] = s.SimulatorKind;
  j["sequence"] = s.Sequence;
  j["last_telemetry"] = s.LastTelemetry;
  j["message"] = s.Message;
}

void to_json(base::json::Value& j, const TelemetryEnvelope& e) {
  j = base::json::Value::object();
  j["protocol"] = e.Protocol;
  j["sequence"] = e.Sequence;
  j["telemetry"] = e.Telemetry;
  j["status"] = e.Status;
}

void to_json(base::json::Value& j, const PauseRequest& p) { j = base::json::Value{{"paused", p.Paused}}; }

void to_json(base::json::Value& j, const PauseAnswer& a) {
  j = base::json::Value{{"ok", a.OK}, {"paused", a.Paused}};
}

base::Status FromJSON(const base::json::Value& j, Status& s) {
  base::json::ObjectReader r(j);
  r.Read("protocol", s.Protocol)
      .Read("bridge_version", s.BridgeVersion)
      .Read("hostname", s.Hostname)
      .Read("connected", s.Connected)
      .Read("simulator", s.Simulator)
      .Read("simulator_kind", s.SimulatorKind)
      .Read("sequence", s.Sequence)
      .Read("last_telemetry", s.LastTelemetry)
      .Read("message", s.Message);
  return r.Finish();
}

base::Status FromJSON(const base::json::Value& j, TelemetryEnvelope& e) {
  base::json::ObjectReader r(j);
  r.Read("protocol", e.Protocol).Read("sequence", e.Sequence).Read("telemetry", e.Telemetry).Read("status", e.Status);
  return r.Finish();
}

base::Status FromJSON(const base::json::Value& j, PauseRequest& p) {
  auto refuse = [](std::string path, base::Error cause) {
    return base::Fail(base::Error::FromDetail(std::make_shared<base::json::ReadError>(std::move(path), cause)));
  };
  if (!j.is_object()) return refuse("", base::json::detail::TypeError(j, "object"));
  auto it = j.find("paused");
  if (it == j.end()) return refuse("paused", base::Error::New("missing"));
  if (!it->is_boolean()) return refuse("paused", base::json::detail::TypeError(*it, "boolean"));
  p.Paused = it->get<bool>();
  return base::Ok();
}

base::Status FromJSON(const base::json::Value& j, PauseAnswer& a) {
  base::json::ObjectReader r(j);
  r.Read("ok", a.OK).Read("paused", a.Paused);
  return r.Finish();
}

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
