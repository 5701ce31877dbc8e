// Online VATSIM controllers around a position or a route.

#include <cmath>

#include <fmt/format.h>

#include "api/client.h"
#include "api/request_parts.h"

namespace api {

base::Result<VATSIMResponse> Client::GetVATSIMControllers(const base::Context& ctx, double latitude,
                                                          double longitude, std::string_view departure,
                                                          std::string_view arrival) {
  detail::Query q;
  // Zero for both coordinates counts as no position, while a zero in just one of them, a point on
  // the equator or the prime meridian, still passes.
  bool usablePosition = std::isfinite(latitude) && std::isfinite(longitude) && std::fabs(latitude) <= 90 &&
                        std::fabs(longitude) <= 180 && !(latitude == 0 && longitude == 0);
  if (usablePosition) {
    q.setAlways("latitude", fmt::format("{:.5f}", latitude));
    q.setAlways("longitude", fmt::format("{:.5f}", longitude));
  }
  for (auto [key, value] : {std::pair{"departure", departure}, std::pair{"arrival", arrival}}) {
    std::string code = base::ToUpperASCII(base::TrimSpace(value));
    // allOf alone would also accept shorter codes, so the size is checked as well: " egkk " is
    // sent as EGKK, while "KJ" is left out without an error.
    if (code.size() == 4 && detail::allOf(code, 4, detail::isUpperOrDigit)) q.setAlways(key, code);
  }
  VATSIMResponse out;
  // This endpoint is asked with the "?" even when nothing follows it.
  TAVIK_RETURN_IF_ERROR(doJSON(ctx, "GET", "/atc?" + q.encode(), std::nullopt, &out));
  // A longer list is cut at the end and the call still succeeds.
  if (out.Controllers.size() > kMaxVATSIMControllers) out.Controllers.resize(kMaxVATSIMControllers);
  return out;
}

}  // namespace api
