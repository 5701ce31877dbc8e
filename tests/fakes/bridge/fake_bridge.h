// A fake simulator bridge for tests: the bridge program's HTTP side on
// loopback, written from the protocol's description (not from the client's
// code), with the simulator behind it played by the test.
//
// It answers as the bridge does: the pairing key check (401 with the
// realm), the status, the telemetry long poll ("after", "wait_ms" clamped to
// 2200 ms, woken by a publish or a status change), the pause route, 405 for
// other methods on those paths and the information page elsewhere. On top,
// a test can refuse every client as the private-network gate would, make
// the pause route answer as an old or failing bridge, replace the answer of
// any path outright, read back every request it got, and wait until a poll
// waits.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_server.h"
#include "base/time.h"
#include "flight/event_builder.h"

namespace fakes {

struct FakeBridgeOptions {
  std::string key = "K7XQ2M4PZR9TJ3WB6VNC8YDH5LFG2S4A";
  std::string version = "0.1.0-beta.4.4";
  std::string hostname = "simpc";
  int port = 0;  // 0: a free one
};

// What the bridge knows about its simulator.
struct FakeBridgeState {
  bool connected = false;
  std::string simulator;      // "Microsoft Flight Simulator", "X-Plane", ""
  std::string simulatorKind;  // "msfs", "xplane", "auto", ""
  std::string message = "Waiting for MSFS or X-Plane";
  uint64_t sequence = 0;
  base::Time lastTelemetry;
};

// How the pause route answers.
enum class PauseOutcome {
  kApply,        // 200 {"ok": true, "paused": wish}
  kUnsupported,  // 503 "connected simulator does not support pause control"
  kFail,         // 502 with pauseFailure's text
  kNoRoute,      // 404, as a bridge from before pause control
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string rawQuery;
  base::HttpHeaders headers;
  std::string body;
};

class FakeBridge {
 public:
  // Starts listening on 127.0.0.1 at a free port.
  static base::Result<std::unique_ptr<FakeBridge>> Start(FakeBridgeOptions options = {});
  ~FakeBridge();

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  int Port() const;
  std::string Key() const;
  // A new pairing key, as a bridge started again with another key file.
  void SetKey(std::string key);

  // Publishes a sample as the bridge's simulator loop does: it becomes the
  // newest, the sequence goes up by one, the state reads connected.
  void Publish(const flight::Telemetry& sample, std::string_view kind = "msfs",
               std::string_view simulator = "Microsoft Flight Simulator");
  // Changes connection, kind, simulator and message; keeps the sequence,
  // the last time and the sample.
  void SetStatus(bool connected, std::string_view kind, std::string_view simulator, std::string_view message);
  FakeBridgeState State() const;

  void SetPauseOutcome(PauseOutcome outcome, std::string failure = "");
  // The pause wishes the bridge accepted, in order.
  std::vector<bool> PauseWishes() const;

  // Answers 403 to everyone, as to a client outside the private ranges.
  void SetRefuseClients(bool refuse);
  // Answers every request for path with response, before any other check.
  void SetOverride(const std::string& path, base::HttpResponse response);
  // Answers the requests for path with responses in turn, over and over,
  // in place of its override (one set later with SetOverride comes first).
  void SetOverrideTurns(const std::string& path, std::vector<base::HttpResponse> responses);
  void ClearOverrides();

  std::vector<RecordedRequest> Requests() const;
  size_t TelemetryRequests() const;
  // How many telemetry polls began to wait for news so far, and a wait (in
  // real time, up to bound) until n did; false when they did not.
  size_t PollsWaited() const;
  bool AwaitPollsWaited(size_t n, std::chrono::nanoseconds bound = std::chrono::seconds(10)) const;

 private:
  explicit FakeBridge(FakeBridgeOptions options);
  base::HttpResponse serve(const base::HttpRequest& request);
  base::HttpResponse telemetry(const base::HttpRequest& request);
  base::HttpResponse pause(const base::HttpRequest& request);
  base::HttpResponse root() const;
  bool authorized(const base::HttpRequest& request) const;

  const FakeBridgeOptions options_;
  std::unique_ptr<base::HttpServer> server_;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  uint64_t changes_ = 0;  // guarded by mu_; counts publishes and status changes
  size_t pollsWaited_ = 0;  // guarded by mu_
  mutable std::condition_variable pollWaits_;  // a poll began to wait
  FakeBridgeState state_;                               // guarded by mu_
  flight::Telemetry latest_;                            // guarded by mu_
  PauseOutcome pauseOutcome_ = PauseOutcome::kApply;    // guarded by mu_
  std::string pauseFailure_;                            // guarded by mu_
  std::vector<bool> pauseWishes_;                       // guarded by mu_
  bool refuse_ = false;                                 // guarded by mu_
  std::map<std::string, base::HttpResponse> overrides_;  // guarded by mu_
  struct Turns {
    std::vector<base::HttpResponse> responses;
    size_t next = 0;
  };
  std::map<std::string, Turns> turns_;  // guarded by mu_
  std::vector<RecordedRequest> requests_;               // guarded by mu_
  std::string key_;                                     // guarded by mu_
};

}  // namespace fakes
