// The flight replay of one logbook entry.

#include "api/client.h"
#include "api/request_parts.h"

namespace api {

base::Result<FlightReplay> Client::GetFlightReplay(const base::Context& ctx, std::string_view pirepID) {
  std::string id(base::TrimSpace(pirepID));
  auto allowed = [](char c) { return detail::isAlphanumeric(c) || c == '-'; };
  if (!detail::allOf(id, 64, allowed)) return base::Fail("invalid PIREP id");
  FlightReplay out;
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "GET", "/logbook/" + detail::segment(id) + "/replay", std::nullopt, &out));
  // Another flight's track must never be shown as this one.
  if (out.PirepID != id) return base::Fail("flight replay id mismatch");
  if (out.Points.size() > kMaxReplayPoints) out.Points.resize(kMaxReplayPoints);
  return out;
}

}  // namespace api
