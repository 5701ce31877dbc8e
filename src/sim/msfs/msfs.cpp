/*
 * Runs one SimConnect session and turns its messages into telemetry samples. Connect opens the
 * session and registers variables and events; Read then pumps the library, which hands messages to
 * dispatch and on to receive. receive leaves its results in fields guarded by mu_, and Read
 * compares two version counters there to see whether a sample is new. Library calls after the
 * setup run under callMu_, which is taken before mu_ because receive locks mu_ while Read still
 * holds callMu_.
 */
#include "sim/msfs/msfs.h"

#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "sim/msfs/normalize.h"

namespace msfs {

const base::Error kNotConnected = base::Error::Sentinel("MSFS connector not connected");

namespace {

std::unexpected<base::Error> callFailed(std::string_view call, detail::HResult hr) {
  // The cast to unsigned prints a negative result as its bit pattern: -1 becomes 0xFFFFFFFF.
  return base::Failf("{} failed: HRESULT 0x{:08X}", call, static_cast<uint32_t>(hr));
}

// Little-endian, byte by byte, so p needs no alignment: 64 00 00 00 (hex) gives 100.
uint32_t readU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

double readF64(const unsigned char* p) {
  uint64_t bits = 0;
  // Starts at the last byte so that p[7] ends in the top bits: six zero bytes, then F0 3F (hex),
  // give 1.0.
  for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
  return std::bit_cast<double>(bits);
}

}  // namespace

Connector::Connector(Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::SystemClock()) {}

Connector::~Connector() { (void)Close(); }

std::unique_ptr<Connector> New(Options options) { return std::make_unique<Connector>(std::move(options)); }

std::string Connector::Name() const { return "Microsoft Flight Simulator 2020/2024"; }

void Connector::dispatch(void* message, uint32_t size, void* context) {
  if (message == nullptr || context == nullptr) return;
  static_cast<Connector*>(context)->receive(static_cast<const unsigned char*>(message), size);
}

void Connector::receive(const unsigned char* message, uint32_t size) {
  if (size < detail::kHeaderBytes) return;
  // The message id is the 32-bit field at byte 8, which the size check above has to cover.
  switch (readU32(message + 8)) {
    case detail::kMessageQuit: {
      base::UniqueLock lock(mu_);
      closed_ = true;
      return;
    }
    case detail::kMessageEvent: {
      if (size < detail::kEventMinBytes || readU32(message + detail::kEventIDOffset) != detail::kPauseEventID) {
        return;
      }
      base::UniqueLock lock(mu_);
      // Kept until the next sample, which is stamped with it; a pause event alone does not wake
      // Read with new telemetry.
      paused_ = readU32(message + detail::kEventDataOffset) != 0;
      return;
    }
    case detail::kMessageSimObjectData: {
      if (size < detail::kDataMinBytes) return;
      std::array<double, kVariables.size()> values;
      // Value i belongs to kVariables[i], because Connect adds the variables in that same order.
      for (size_t i = 0; i < values.size(); ++i) values[i] = readF64(message + detail::kDataOffset + 8 * i);
      base::UniqueLock lock(mu_);
      latest_ = detail::normalizeValues(values, paused_, clock_.Now());
      ++version_;
      return;
    }
    default:
      return;
  }
}

base::Status Connector::Connect(const base::Context&) {
  // A session left from an earlier Connect would otherwise stay open.
  (void)Close();
  const detail::SearchEnvironment search = options_.search ? *options_.search : detail::platformSearch();
  TAVIK_ASSIGN_OR_RETURN(const detail::SimConnectAPI api, detail::resolveSimConnectAPI(search));

  detail::SessionHandle handle = nullptr;
  const detail::HResult opened = api.Open(&handle, "TAVIKTracker", nullptr, 0, nullptr, 0);
  // A success code without a handle fails too, and the message then shows HRESULT 0x00000000.
  if (!detail::hResultOK(opened) || handle == nullptr) return callFailed("SimConnect_Open", opened);

  // Taken only now because the Close above locks callMu_ itself. The handle is stored before the
  // setup so that fail can close it.
  base::UniqueLock calls(callMu_);
  api_ = api;
  handle_ = handle;
  auto fail = [&](std::unexpected<base::Error> err) TAVIK_REQUIRES(callMu_) -> base::Status {
    // closeLocked needs both locks. Its own result is dropped so that the caller sees the error
    // that stopped the setup.
    base::UniqueLock lock(mu_);
    (void)closeLocked();
    return err;
  };
  for (const Variable& v : kVariables) {
    const std::string name(v.name), unit(v.unit);
    const detail::HResult hr = api.AddToDataDefinition(handle, detail::kDefinitionID, name.c_str(), unit.c_str(),
                                                       detail::kDataTypeFloat64, 0.0f, detail::kUnusedDatumID);
    if (!detail::hResultOK(hr)) return fail(callFailed(fmt::format("SimConnect_AddToDataDefinition({})", name), hr));
  }
  if (const detail::HResult hr = api.RequestDataOnSimObject(handle, detail::kRequestID, detail::kDefinitionID,
                                                            detail::kUserAircraft, detail::kPeriodSecond, 0, 0, 0, 0);
      !detail::hResultOK(hr)) {
    return fail(callFailed("SimConnect_RequestDataOnSimObject", hr));
  }
  if (const detail::HResult hr = api.SubscribeToSystemEvent(handle, detail::kPauseEventID, "Pause");
      !detail::hResultOK(hr)) {
    return fail(callFailed("SimConnect_SubscribeToSystemEvent(Pause)", hr));
  }
  // SetPaused sends this event id, so the mapping has to exist before Connect reports success.
  if (const detail::HResult hr = api.MapClientEventToSimEvent(handle, detail::kPauseSetEventID, "PAUSE_SET");
      !detail::hResultOK(hr)) {
    return fail(callFailed("SimConnect_MapClientEventToSimEvent(PAUSE_SET)", hr));
  }
  return base::Ok();
}

base::Result<flight::Telemetry> Connector::Read(const base::Context& ctx) {
  for (;;) {
    detail::HResult hr = 0;
    {
      // Released before the sleep below, which lets SetPaused and Close in between two pumps. mu_
      // must not be held here, since receive takes it during the call.
      base::UniqueLock calls(callMu_);
      if (handle_ == nullptr) return base::Fail(kNotConnected);
      hr = api_->CallDispatch(handle_, &Connector::dispatch, this);
    }
    if (!detail::hResultOK(hr)) return callFailed("SimConnect_CallDispatch", hr);
    {
      base::UniqueLock lock(mu_);
      // Checked before closed_, so a sample that came in together with the quit message is still
      // returned first.
      if (deliveredVersion_ < version_) {
        // Only the newest counts; samples between two reads are not queued.
        deliveredVersion_ = version_;
        return latest_;
      }
      if (closed_) return base::Fail("MSFS closed the SimConnect session");
    }
    // The context is consulted only here, after a dispatch that brought nothing new.
    TAVIK_RETURN_IF_ERROR(ctx.SleepFor(options_.timings.poll));
  }
}

base::Status Connector::SetPaused(const base::Context& ctx, bool paused) {
  {
    base::UniqueLock calls(callMu_);
    if (handle_ == nullptr || !api_) return base::Fail(kNotConnected);
    if (auto err = ctx.Err()) return base::Fail(*err);
    const detail::HResult hr =
        api_->TransmitClientEvent(handle_, detail::kUserAircraft, detail::kPauseSetEventID, paused ? 1 : 0,
                                  detail::kGroupHighestPriority, detail::kGroupIDIsPriority);
    if (!detail::hResultOK(hr)) return callFailed("SimConnect_TransmitClientEvent(PAUSE_SET)", hr);
  }
  // Reached only after a successful transmit, so a failed request leaves the pause state alone.
  base::UniqueLock lock(mu_);
  paused_ = paused;
  return base::Ok();
}

base::Status Connector::Close() {
  base::UniqueLock calls(callMu_);
  base::UniqueLock lock(mu_);
  return closeLocked();
}

// Runs with callMu_ and mu_ held.
base::Status Connector::closeLocked() {
  if (handle_ == nullptr) return base::Ok();
  const detail::HResult hr = api_->Close(handle_);
  // Cleared before the result is checked: after a failed close the handle is not used again, and a
  // second Close returns Ok.
  handle_ = nullptr;
  if (!detail::hResultOK(hr)) return callFailed("SimConnect_Close", hr);
  return base::Ok();
}

}  // namespace msfs
