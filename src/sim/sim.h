// What every simulator telemetry source offers.
//
// A source (X-Plane over UDP, SimConnect, the network bridge client) is made
// unconnected and cheaply; callers make a new one for every wait for a
// simulator. The contract every source keeps:
// - Connect either succeeds or fails; after a failure the caller calls Close
//   and drops the source. The context bounds network work.
// - Read blocks until it has a sample, fails, or the context ends (then it
//   returns the context's error: base::kCanceled or base::kDeadlineExceeded).
//   Each sample carries its own UTC Timestamp and names the simulator kind in
//   its Simulator field.
// - Name never fails and may be called at any time.
// - Close may be called more than once and on a source that never connected;
//   a second call does nothing and succeeds.
// Pause control is a separate interface (Pauser) that a source may also
// implement; AsPauser asks for it.
//
// Thread safety: every source guards its own state; Read and SetPaused may
// run on different threads at once. Connect and Close run on the thread that
// reads.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "flight/event_builder.h"

namespace sim {

// A simulator kind, as its text ("simulator_kind" in the bridge protocol).
using Kind = std::string;
// Microsoft Flight Simulator 2020 or 2024.
inline constexpr std::string_view kMSFS = "msfs";
// X-Plane 11 or 12.
inline constexpr std::string_view kXPlane = "xplane";
// No simulator recognised; as an override: detect on this computer.
inline constexpr std::string_view kAuto = "auto";

class Connector {
 public:
  virtual ~Connector() = default;

  // Ends the connection and releases what Connect acquired. Safe to repeat
  // and on a source that never connected.
  virtual base::Status Close() = 0;
  // Opens the connection to the simulator.
  virtual base::Status Connect(const base::Context& ctx) = 0;
  // The display name of the source.
  virtual std::string Name() const = 0;
  // The next sample; the context's error when it ends first.
  virtual base::Result<flight::Telemetry> Read(const base::Context& ctx) = 0;
};

class Pauser {
 public:
  virtual ~Pauser() = default;
  // Asks the simulator to enter (true) or leave (false) its pause.
  virtual base::Status SetPaused(const base::Context& ctx, bool paused) = 0;
};

// The source's pause control, or nullptr when it offers none.
inline Pauser* AsPauser(Connector& source) { return dynamic_cast<Pauser*>(&source); }

}  // namespace sim
