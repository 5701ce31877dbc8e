// A stand-in for X-Plane's UDP data interface, for tests and the demo.
//
// It listens on a UDP port and behaves as X-Plane does towards a client:
// - "RREF" requests (413 bytes: "RREF", NUL, updates per second, index, the
//   dataref path NUL-padded to 400 bytes) subscribe a dataref for the
//   sender's address at the requested rate; rate 0 unsubscribes it.
// - Subscribed values are sent back to each subscriber as reply datagrams
//   ("RREF," then pairs of index and 32-bit float, little-endian), taken from
//   the current sample of the flight it replays, in X-Plane's own units.
// - "CMND" with "sim/operation/pause_toggle" toggles its pause: the timeline
//   stops and "sim/time/paused" reads 1.
// It can be told to go silent (answer nothing) or to send malformed replies.
//
// Pacing: in real time, the flight's timeline runs at `speed` times real
// time and each subscription is answered at its own rate; with manual pacing
// (tests) nothing is sent until Step(), which answers every subscriber once
// with the current sample and moves to the next one.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "flight/event_builder.h"

namespace xplanereplay {

enum class Mode {
  kNormal,
  kSilent,           // answers nothing (requests and commands are still taken)
  kMalformedHeader,  // replies start with "RREFX"
  kMalformedLength,  // valid header, then a payload that is not whole pairs
  kMalformedShort,   // replies of 4 bytes
};

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 49000;  // 0: the system chooses one
  // The flight, in time order; its timestamps give the timeline. Without
  // samples every dataref reads 0.
  std::vector<flight::Telemetry> samples;
  double speed = 1.0;
  bool manualPacing = false;
  bool loop = false;  // start over after the last sample instead of holding it
  // Real-time pacing: the timeline stands at the first sample (answered as
  // usual) until Release(), so a flight can begin when its user is ready.
  bool hold = false;
  // The reply header: X-Plane 11 and 12 use "RREF,"; "RREFO" is also read by clients.
  std::string header = "RREF,";
  Mode mode = Mode::kNormal;
};

// Counters and state, for tests and the console.
struct Stats {
  size_t subscribers = 0;          // addresses with at least one subscription
  size_t subscriptions = 0;        // (address, index) pairs
  size_t requests = 0;             // well-formed RREF requests taken
  size_t badRequests = 0;          // datagrams that were neither a valid RREF nor CMND
  size_t pauseToggles = 0;
  size_t otherCommands = 0;
  size_t repliesSent = 0;
  size_t sampleIndex = 0;          // the current sample
  bool paused = false;             // paused by command
  bool held = false;               // still held at the first sample (Options::hold)
};

// The value X-Plane would report for a dataref path, in its own units
// (metres, metres per second, kilograms, ratios, 0/1 switches); 0 for a path
// it does not know. The sample's Paused also counts when paused is false.
float DatarefValue(const flight::Telemetry& sample, std::string_view path, bool paused);

class Server {
 public:
  // Binds the socket and starts the server's thread.
  static base::Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:49000"
  std::string Address() const;
  uint16_t Port() const;

  void SetMode(Mode mode);
  Stats GetStats() const;
  // Blocks until done(stats) holds (checked at every request or command it
  // takes and every real-time tick) or the timeout passes; true when it holds.
  bool WaitFor(const std::function<bool(const Stats&)>& done, std::chrono::milliseconds timeout) const;

  // Manual pacing: answers every subscriber once with the current sample,
  // then moves to the next sample (not while paused). Returns the number of
  // datagrams sent.
  size_t Step();

  // Starts the timeline of a server held at its first sample; nothing
  // happens when it is not held.
  void Release();

  // Stops the thread and closes the socket; safe to repeat.
  void Stop();

 private:
  struct State;
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace xplanereplay
