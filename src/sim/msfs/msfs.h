// The Microsoft Flight Simulator 2020/2024 telemetry source: reads the
// simulator through its SimConnect client library, loaded at run time
// (resolver.h). Connect opens a session, defines the 33 variables of
// normalize.h, asks for one sample of the user aircraft a second and follows
// the simulator's "Pause" event; Read pumps the library's dispatch every
// 20 ms until a sample it has not returned yet arrives. Pausing sends the
// simulator event PAUSE_SET.
//
// All sessions of the process share one dispatch procedure that finds its
// source through the dispatch context, so opening and closing sources often
// (the core connects every 10 s while it waits for a flight) leaves nothing
// behind. A source is not connected again after Close; make a new one.
//
// Thread safety: all members may be called from any thread. SetPaused may
// run while Read dispatches: the library calls of one session are
// serialised, and the source's own fields are guarded. Connect must finish
// before other calls start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "flight/event_builder.h"
#include "sim/msfs/resolver.h"
#include "sim/msfs/simconnect_api.h"
#include "sim/sim.h"

namespace msfs {

// "MSFS connector not connected": before Connect, after Close.
extern const base::Error kNotConnected;

struct Timings {
  // How often Read pumps the library while it waits.
  std::chrono::nanoseconds poll = std::chrono::milliseconds(20);
};

struct Options {
  Timings timings;
  // Stamps the samples; the system clock when null.
  const base::Clock* clock = nullptr;
  // Where to look for the library; this computer's places when unset.
  std::optional<detail::SearchEnvironment> search;
};

class Connector final : public sim::Connector, public sim::Pauser {
 public:
  explicit Connector(Options options = {});
  ~Connector() override;
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // "Microsoft Flight Simulator 2020/2024".
  std::string Name() const override;
  // Finds the library, opens the session and sets it up. Fails with the
  // library search's message or "<procedure> failed: HRESULT 0x%08X" of the
  // first call that failed (the session is closed again then). The context
  // is not consulted: every call returns at once.
  base::Status Connect(const base::Context& ctx) override;
  // The newest sample not returned before; a sample already waiting is
  // returned even when the context has ended. Fails with kNotConnected,
  // "SimConnect_CallDispatch failed: HRESULT 0x%08X", "MSFS closed the
  // SimConnect session" once the simulator ended it and its last sample was
  // returned, or the context's error.
  base::Result<flight::Telemetry> Read(const base::Context& ctx) override;
  // Sends PAUSE_SET; samples read afterwards carry the wish until the
  // simulator reports otherwise. Fails with kNotConnected, the context's
  // error, or "SimConnect_TransmitClientEvent(PAUSE_SET) failed: HRESULT
  // 0x%08X".
  base::Status SetPaused(const base::Context& ctx, bool paused) override;
  // Ends the session; nothing to do without one. Fails with
  // "SimConnect_Close failed: HRESULT 0x%08X" (the session counts as closed
  // anyway).
  base::Status Close() override;

 private:
  // The one dispatch procedure of the process; context is the source.
  static void dispatch(void* message, uint32_t size, void* context);
  void receive(const unsigned char* message, uint32_t size);
  base::Status closeLocked() TAVIK_REQUIRES(callMu_, mu_);

  const Options options_;
  const base::Clock& clock_;

  // Serialises the library calls of the session (dispatch, transmit, close)
  // and guards the two fields below. Taken before mu_, never inside it.
  base::Mutex callMu_;
  std::optional<detail::SimConnectAPI> api_ TAVIK_GUARDED_BY(callMu_);
  detail::SessionHandle handle_ TAVIK_GUARDED_BY(callMu_) = nullptr;  // null when not connected

  base::Mutex mu_;  // guards the fields below; the dispatch procedure takes it
  flight::Telemetry latest_ TAVIK_GUARDED_BY(mu_);
  uint64_t version_ TAVIK_GUARDED_BY(mu_) = 0;  // advanced by every sample
  uint64_t deliveredVersion_ TAVIK_GUARDED_BY(mu_) = 0;
  bool paused_ TAVIK_GUARDED_BY(mu_) = false;
  bool closed_ TAVIK_GUARDED_BY(mu_) = false;  // the simulator ended the session
};

// A new unconnected source.
std::unique_ptr<Connector> New(Options options = {});

}  // namespace msfs
