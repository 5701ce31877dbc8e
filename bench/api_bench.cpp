// Web service client: decoding a full page of schedule search results, and
// one authenticated request round trip over a kept-alive loopback connection.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "fake-airline/fake_airline.h"
#include "support/recording_http_peer.h"

namespace {

api::FlightOption flight(int i) {
  api::FlightOption f;
  f.ID = std::to_string(100000 + i);
  f.BidID = i % 3 == 0 ? std::to_string(900 + i) : "";
  f.Callsign = fmt::format("MVA{}", 100 + i);
  f.FlightNumber = std::to_string(100 + i);
  f.AirlineICAO = "MVA";
  f.Departure = "BIKF";
  f.DepartureName = "Keflavík International";
  f.DepartureLatitude = 63.985 + i * 1e-4;
  f.DepartureLongitude = -22.6056;
  f.Arrival = "EGLL";
  f.ArrivalName = "London Heathrow";
  f.ArrivalLatitude = 51.4706;
  f.ArrivalLongitude = -0.461941;
  f.Alternate = "EGKK";
  f.AlternateName = "London Gatwick";
  f.Aircraft = "B738";
  f.AircraftType = "B738";
  f.AircraftName = "Boeing 737-800";
  f.WebsiteAircraftValid = i % 2 == 0;
  f.Route = "DCT RATSU DCT GOMUP L602 LAKEY";
  f.FlightTimeMinutes = 170 + i % 20;
  f.DistanceNM = 1036.4;
  api::FareSnapshot& s = f.FareSnapshot;
  s.Available = true;
  s.Source = "phpvms";
  s.Currency = "EUR";
  s.TargetLoadFactor = 0.82;
  s.PassengerCount = 151;
  s.PassengerCapacity = 186;
  s.ProjectedRevenue = 21500.5;
  for (int k = 0; k < 3; ++k) {
    s.Fares.push_back(api::FareItem{k + 1, "Y" + std::to_string(k), "Economy", "passenger", k, 50, 62, 99.5 + k,
                                    40.0, 4975.0, std::nullopt, 2975.0, 0.81, "priced"});
  }
  return f;
}

std::string searchPage() {
  api::FlightSearchResponse page;
  for (int i = 0; i < 100; ++i) page.Flights.push_back(flight(i));
  page.Total = 1234;
  page.Page = 1;
  page.PerPage = 100;
  page.HasMore = true;
  return base::json::Dump(base::json::Value(page));
}

void BM_DecodeFlightSearch(benchmark::State& state) {
  const std::string text = searchPage();
  for (auto _ : state) {
    auto page = base::json::Decode<api::FlightSearchResponse>(text);
    if (!page || page->Flights.size() != 100) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeFlightSearch)->Unit(benchmark::kMicrosecond);

// One authenticated GET of the pilot's bids from the development airline
// service, over the client's kept-alive connection.
void BM_LoopbackRequest(benchmark::State& state) {
  fakeairline::FakeAirline airline;
  if (!airline.Start()) {
    state.SkipWithError("the development airline did not start");
    return;
  }
  auto client = api::NewClient(airline.BaseURL(), true);
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  (*client)->SetToken(airline.IssueToken());
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = (*client)->ListBids(ctx);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoopbackRequest)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The same round trip against a minimal recording peer (a bid list of two
// flights), to tell the client's share from the service's.
void BM_LoopbackRequestMinimalPeer(benchmark::State& state) {
  support::RecordingHttpPeer peer;
  api::FlightListResponse bids;
  bids.Flights = {flight(1), flight(2)};
  peer.Script("GET", "/api/nvacars/v1/flights/bids",
              {support::RecordingHttpPeer::Reply{200, base::json::Dump(base::json::Value(bids)), "application/json", {}}});
  auto client = api::NewClient(peer.URL("/api/nvacars/v1"), true);
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  (*client)->SetToken("bench-token");
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = (*client)->ListBids(ctx);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoopbackRequestMinimalPeer)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
