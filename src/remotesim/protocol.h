// The bridge protocol: how the bridge program on the simulator computer and
// the tracker talk over the local network. Plain HTTP (https is allowed for
// the client's address), paths below "/v1/", the pairing key as a Bearer
// value, JSON records with the house rules of base/json.h.
//
// Both sides use these records: the bridge server writes them, the bridge
// client (client.h) reads them.
//
// Thread safety: constants, plain records and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "flight/event_builder.h"
#include "sim/sim.h"

namespace remotesim {

// The one protocol version both sides speak; anything else is refused.
inline constexpr int64_t kProtocolVersion = 1;
// The bridge listens here unless told otherwise.
inline constexpr uint16_t kDefaultPort = 49777;

inline constexpr std::string_view kStatusPath = "/v1/status";
inline constexpr std::string_view kTelemetryPath = "/v1/telemetry";
inline constexpr std::string_view kPausePath = "/v1/control/pause";

// Sent by the client with every request.
inline constexpr std::string_view kUserAgent = "NorvaneACARS-NetworkConnector";
// The pairing key goes in Authorization after this prefix.
inline constexpr std::string_view kBearerPrefix = "Bearer ";
// The realm of the bridge's 401 answers ("WWW-Authenticate: Bearer realm=...").
inline constexpr std::string_view kRealm = "Norvane ACARS Simulator Bridge";

// Telemetry long poll: the bridge waits at most this long for a newer sample
// (larger requests are clamped), and the client asks for kClientWaitMs.
inline constexpr int64_t kMaxWaitMs = 2200;
inline constexpr int64_t kClientWaitMs = 1800;

// The bridge's state. Every key is always written.
struct Status {
  int64_t Protocol = 0;
  std::string BridgeVersion;
  std::string Hostname;   // empty when unknown
  bool Connected = false;  // a simulator is connected to the bridge
  // "Microsoft Flight Simulator", "X-Plane" or empty.
  std::string Simulator;
  // "msfs", "xplane", "auto" while no simulator runs; empty before the first
  // detection.
  sim::Kind SimulatorKind;
  uint64_t Sequence = 0;      // samples published since the bridge started
  base::Time LastTelemetry;   // the newest sample's time; zero before the first
  std::string Message;        // the bridge's state in words

  friend bool operator==(const Status&, const Status&) = default;
};

// One answer of the telemetry request: the newest sample, numbered by the
// bridge's sequence, with the bridge's state at the time of the answer.
struct TelemetryEnvelope {
  int64_t Protocol = 0;
  uint64_t Sequence = 0;
  flight::Telemetry Telemetry;
  ::remotesim::Status Status;

  friend bool operator==(const TelemetryEnvelope&, const TelemetryEnvelope&) = default;
};

// The body of a pause request: {"paused": bool}.
struct PauseRequest {
  bool Paused = false;
  friend bool operator==(const PauseRequest&, const PauseRequest&) = default;
};

// The answer to a pause request that worked: {"ok": true, "paused": bool}
// with the value that was asked for.
struct PauseAnswer {
  bool OK = false;  // true in every answer the bridge writes
  bool Paused = false;
  friend bool operator==(const PauseAnswer&, const PauseAnswer&) = default;
};

// JSON forms. Readers ignore unknown keys; a missing key or null leaves the
// zero value; a value of the wrong type fails the read. The pause request is
// stricter, since a bridge acts on it: only an object whose "paused" is a
// bool is a pause request (null, {} or {"paused": null} are refused), so a
// malformed body can never count as "resume".
TAVIK_JSON_DECLARE(Status);
TAVIK_JSON_DECLARE(TelemetryEnvelope);
TAVIK_JSON_DECLARE(PauseRequest);
TAVIK_JSON_DECLARE(PauseAnswer);

// The bridge's base address from what the pilot typed: trimmed, "http://"
// put in front when no scheme is given, port 49777 added when none is named,
// path, query and fragment dropped (user information stays), no trailing "/".
// "192.168.1.50" gives "http://192.168.1.50:49777". Fails with "enter the
// simulator PC address" (blank), "invalid simulator bridge address" (not a
// URL, or no host) or "simulator bridge address must use http or https".
base::Result<std::string> NormalizeAddress(std::string_view text);

}  // namespace remotesim
