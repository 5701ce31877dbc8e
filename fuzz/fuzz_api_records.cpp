// fuzz-libs: tavik_api
// Arbitrary bytes as a web service answer: into every record reader, and
// through the request routine's handling of an answer body under a status
// taken from the first byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/map_tiles.h"
#include "api/records.h"
#include "api/request_parts.h"
#include "base/text.h"
#include "record_round_trip.h"

#include <nlohmann/json.hpp>

namespace {

// The text is parsed once (strictly, and as its first value only); every
// reader then gets the same value.
template <typename T>
void checkValue(const base::json::Value& v) {
  T record{};
  if (!FromJSON(v, record)) return;
  fuzz::CheckRoundTrip(base::Result<T>(std::move(record)));
}

template <typename... Records>
void checkRecords(std::string_view text) {
  if (auto strict = base::json::Parse(text)) (checkValue<Records>(*strict), ...);
  if (auto first = base::json::ParseFirst(text)) (checkValue<Records>(*first), ...);
}

void checkAnswer(int status, std::string_view body) {
  api::FlightSearchResponse out;
  base::Status st = api::detail::readAnswer(status, std::string(body), &base::json::detail::readInto<api::FlightSearchResponse>, &out);
  if (status >= 200 && status <= 299) {
    if (base::TrimSpace(body).empty() && !st) std::abort();  // a blank body always succeeds
    if (!st && !base::StartsWith(st.error().Text(), "decode API response: ")) std::abort();
    return;
  }
  if (st) std::abort();
  const auto* http = base::As<api::HTTPError>(st.error());
  if (http == nullptr || http->StatusCode != status || http->Body != body) std::abort();
  // The text carries at most the first 512 bytes of the body and the ellipsis.
  const std::string text = st.error().Text();
  const std::string prefix = "Norvane ACARS API returned HTTP " + std::to_string(status);
  if (!base::StartsWith(text, prefix)) std::abort();
  if (text.size() > prefix.size() + 2 + api::kMaxErrorBodyBytes + 3) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkRecords<api::LoginResponse, api::DashboardResponse, api::FlightListResponse, api::FlightSearchResponse,
               api::AircraftListResponse, api::CreateBidResponse, api::LiveFlightSearchResponse,
               api::LiveFlightBookResponse, api::LogbookResponse, api::FlightReplay, api::WeatherResponse,
               api::RadioStatus, api::PilotPreferences, api::SimBriefOFP, api::RunwayListResponse,
               api::VATSIMResponse, api::SessionResponse, api::SubmitResponse, api::MapCapabilities,
               api::LoginRequest, api::FlightSearchRequest, api::LiveFlightSearchRequest, api::LogbookRequest,
               api::PresenceReport, api::StartSessionRequest, api::SubmitRequest>(text);
  if (!text.empty()) {
    static constexpr int kStatuses[] = {200, 201, 204, 299, 400, 401, 404, 422, 429, 500, 502, 503};
    checkAnswer(kStatuses[static_cast<uint8_t>(text[0]) % std::size(kStatuses)], text.substr(1));
  }
  return 0;
}
