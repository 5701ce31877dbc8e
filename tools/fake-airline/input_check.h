// Strict checks of what clients send: the request bodies of the web service
// (records with exactly their keys, each of the right JSON type, every key
// that is always written present, keys that are omitted when empty never
// written empty) and the values of query parameters.
//
// This is the service's own description of the records, written apart from
// any client code on purpose: a client that writes a record wrong must fail
// here.
//
// Thread safety: pure functions over constant tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace fakeairline::input {

// One thing wrong with a body: where (keys and [indexes] from the body's top,
// as "flight.fare_snapshot.currency") and what.
struct Problem {
  std::string path;
  std::string text;
};

struct Record;

// The records clients send.
extern const Record kLoginRequest;
extern const Record kEmptyBody;       // {}
extern const Record kFlightIDBody;    // {"flight_id"} (bids, live flight booking)
extern const Record kAircraftIDBody;  // {"aircraft_id"}
extern const Record kSimBriefIDBody;  // {"simbrief_pilot_id"}
extern const Record kPresenceReport;
extern const Record kStartSessionRequest;
extern const Record kTelemetryUpload;  // {"phase", "telemetry"}
extern const Record kEventUpload;      // {"event"}
extern const Record kFinishRequest;    // {"summary"}
extern const Record kSubmitRequest;    // {"comments"}

// Every problem of value as the record; empty when it is sound. At most 50
// problems are reported.
std::vector<Problem> Check(const base::json::Value& value, const Record& record);

// The flight phases a telemetry upload may name.
bool KnownPhase(std::string_view phase);

// "A1B2" style codes: exactly 4 characters, each A to Z or 0 to 9.
bool AirportCode(std::string_view text);

}  // namespace fakeairline::input
