// The development airline web service: a loopback stand-in for the airline's
// JSON web service that the tracker talks to, with a plausible airline behind
// it (one pilot, schedules, bids, fleet, logbook, weather, runways, SimBrief,
// controllers, radio, live flights, map tiles and flight sessions), the
// public live map feed with flight tracks, and the release manifest with its
// package.
//
// It is strict the way a real service is: every endpoint but the sign-in,
// the public feed and the release files wants a valid bearer token (401
// otherwise); bodies must be JSON of exactly the expected records (400 for
// what is not JSON, 422 for a record with a missing, unknown or mistyped
// key); queries must hold only known keys with valid values (422).
//
// For tests it records what it received (sessions with every telemetry
// sample and event, the summary and the report; presence reports; a log of
// requests) and plays scripted faults per route: answers with a chosen
// status, delays, bodies cut short mid-answer and connections dropped without
// an answer. Both are reachable in-process through this class and over HTTP
// below "/__fake/" (GET /__fake/state, POST and DELETE /__fake/faults,
// POST /__fake/reset), so a test can drive the fake as a separate process too.
//
// Thread safety: all public members may be called from any thread once the
// service has started; requests are served concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/http_header.h"
#include "base/time.h"

namespace fakeairline {

inline constexpr std::string_view kDefaultBasePath = "/api/nvacars/v1";
// The public live map feed lives at this path on the service's host,
// whatever the base path of the API is.
inline constexpr std::string_view kPublicFeedRoot = "/api/nvacars/v1";

// The one pilot who can sign in, by e-mail address or by login name.
struct PilotAccount {
  std::string email = "pilot@marvessa.example";
  std::string login = "MVA1042";
  std::string password = "tavik-dev-password";
  std::string displayName = "Alex Marlow";
  std::string callsign = "MVA1042";
  std::string rank = "First Officer";
  std::string hub = "EDDF";
};

// What the release manifest offers.
struct ReleaseOptions {
  bool available = true;
  std::string productID = "tavik";
  std::string version = "0.1.0-beta.5";
  std::string minimumVersion;  // empty: no minimum
  std::string releaseNotes = "Smoother approach analysis and faster map tiles.";
  std::string message;
  // The package's entries; empty gives a complete release of version (the
  // executables, VERSION.txt and the two front-end files) built in memory.
  std::vector<std::pair<std::string, std::string>> packageEntries;
  // Serve this file's bytes as the package instead (read when the release
  // is set).
  std::string packageFile;
  // Manifest fields that deliberately disagree with the package, for tests
  // of the download checks; unset means the real values.
  std::optional<std::string> sha256Override;
  std::optional<int64_t> sizeOverride;
  std::optional<std::string> packageURLOverride;
};

struct Options {
  std::string bindAddress = "127.0.0.1";
  int port = 0;  // zero: the system chooses
  std::string basePath = std::string(kDefaultBasePath);
  PilotAccount pilot;
  // Bearer tokens that are always valid besides those handed out by sign-in.
  std::vector<std::string> staticTokens;
  // The SimBrief pilot id stored in the pilot's account, and the one the
  // flight plan belongs to.
  std::string simbriefPilotID = "1042987";
  ReleaseOptions release;
  // Other pilots' flights on the public live map.
  int liveMapTraffic = 14;
  // Lifetimes of the tokens that sign-in hands out.
  std::chrono::seconds tokenLifetime = std::chrono::hours(12);
  std::chrono::seconds rememberedTokenLifetime = std::chrono::hours(24 * 30);
  // How many requests the log keeps (the oldest go first).
  size_t requestLogLimit = 10000;
  // Threads serving connections; a kept-alive connection holds one while it
  // waits, so leave room for several clients and long fault delays.
  size_t workers = 32;
  // A file that keeps the sign-ins and the flight sessions from one start
  // to the next: read at the start when it exists, written after every
  // request that may change them. Empty: nothing is kept.
  std::string stateFile;
  // Wall clock for every time the service writes or checks; the system
  // clock when null. Must outlive the service.
  const base::Clock* clock = nullptr;
};

// One step of a fault script: what the next matching request gets.
struct FaultStep {
  enum class Action {
    kServe,     // the real answer (after the delay)
    kRespond,   // an answer with status, body and headers below
    kTruncate,  // the real answer's head with its full length, then only
                // truncateAt bytes of its body and the connection closed
    kDrop,      // the connection closed without any answer
  };
  Action action = Action::kRespond;
  int status = 503;
  // kRespond: the body sent; unset sends {"message": <reason phrase>}.
  std::optional<std::string> body;
  std::string contentType = "application/json";
  base::HttpHeaders headers;
  // Waited before the action; a client that gives up meanwhile ends it.
  std::chrono::milliseconds delay{0};
  // kTruncate: bytes of the body that are sent; unset sends half of it.
  std::optional<size_t> truncateAt;
  // How many requests in a row get this step.
  int times = 1;

  static FaultStep Status(int status, std::optional<std::string> body = std::nullopt);
  static FaultStep Delay(std::chrono::milliseconds delay);  // then the real answer
  static FaultStep Truncate(std::optional<size_t> bytes = std::nullopt);
  static FaultStep Drop();
};

// A fault script for one route. method "" or "*" matches any method; route
// is a path below the base path (the public feed's below kPublicFeedRoot),
// such as "/sessions/*/telemetry", where "*" stands for one path segment.
// Requests that match take the steps in order; once they are used up the
// route answers normally again, unless repeat starts the steps over.
struct FaultRule {
  std::string method;
  std::string route;
  std::vector<FaultStep> steps;
  bool repeat = false;
};

// One telemetry upload as received.
struct TelemetryUpload {
  std::string phase;
  std::string telemetryJSON;  // the "telemetry" object, compact
  base::Time receivedAt;
};

// One flight session and everything it received.
struct SessionRecord {
  std::string uuid;
  std::string pirepID;
  std::string status;  // "active", "finished", "submitted", "cancelled"
  std::string simulator;
  std::string flightJSON;  // the "flight" of the request, compact
  base::Time createdAt;
  std::vector<TelemetryUpload> samples;
  std::vector<std::string> eventsJSON;     // each "event" object, compact, in arrival order
  std::optional<std::string> summaryJSON;  // the last "summary" received
  int finishCount = 0;
  std::optional<std::string> comments;  // set by the report submission
  base::Time submittedAt;
  base::Time cancelledAt;
};

// One request the service answered (control requests below "/__fake/" are
// not logged).
struct RequestRecord {
  uint64_t seq = 0;  // 1 for the first request
  std::string method;
  std::string path;  // as decoded, without the query
  std::string rawQuery;
  base::HttpHeaders headers;  // as received
  size_t bodyBytes = 0;
  int status = 0;     // the status sent; 0 when the connection was dropped
  std::string fault;  // "" or what a fault script did: "status 503", "delay 200ms", "truncate", "drop"
  base::Time receivedAt;
};

struct ReleaseInfo {
  std::string version;
  std::string packageName;  // the file name in the package address
  std::string sha256;       // of the package served
  int64_t sizeBytes = 0;
  std::string packageBytes;
};

class FakeAirline {
 public:
  explicit FakeAirline(Options options = {});
  // Stops the service when it still runs.
  ~FakeAirline();
  FakeAirline(const FakeAirline&) = delete;
  FakeAirline& operator=(const FakeAirline&) = delete;

  // Builds the airline and the release and starts serving. Fails on bad
  // options (the base path, a release package file that cannot be read) or
  // when the address cannot be bound.
  base::Status Start();
  // Stops serving; requests in progress get up to grace to finish.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

  int Port() const;
  // "http://127.0.0.1:PORT"
  std::string Origin() const;
  // Origin followed by the base path.
  std::string BaseURL() const;

  // What the service received.
  std::vector<SessionRecord> Sessions() const;
  std::optional<SessionRecord> FindSession(std::string_view uuid) const;
  std::vector<std::string> PresenceReports() const;  // each report, compact JSON
  std::vector<RequestRecord> Requests() const;
  // Requests whose method matches (""/"*" for any) and whose path below the
  // base path matches route (as in FaultRule).
  std::vector<RequestRecord> RequestsTo(std::string_view method, std::string_view route) const;
  // Everything above as one JSON document (what GET /__fake/state answers).
  std::string StateJSON() const;

  // Fault scripts. Rules are tried in the order added; the first whose
  // route matches and that has steps left is used.
  void AddFault(FaultRule rule);
  // Reads one rule, or a list of rules, in the JSON form that
  // POST /__fake/faults takes (see the README of the tool).
  base::Status AddFaultsJSON(std::string_view json);
  void ClearFaults();

  // A fresh valid token, as a sign-in would give.
  std::string IssueToken();
  // Makes every token handed out so far invalid (as an expired sign-in).
  void RevokeTokens();

  // Replaces the release offer.
  base::Status SetRelease(ReleaseOptions release);
  ReleaseInfo Release() const;

  // Back to the airline as it started: sessions, bids, logbook, tokens,
  // presence reports, faults and the request log.
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakeairline
