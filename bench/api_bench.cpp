// Web service client: decoding a full page of schedule search results, and
// one authenticated request round trip over a kept-alive loopback connection.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "fake-airline/fake_airline.h"
#include "flight_search.h"
#include "support/recording_http_peer.h"

namespace {

using bench::SearchFlight;

std::string searchPage() { return base::json::Dump(base::json::Value(bench::SearchPage(100))); }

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

// The same through a Value of the whole text, as Decode read before.
void BM_DecodeFlightSearchThroughValue(benchmark::State& state) {
  const std::string text = searchPage();
  for (auto _ : state) {
    auto page = base::json::DecodeThroughValueForTesting<api::FlightSearchResponse>(text);
    if (!page || page->Flights.size() != 100) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(page);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeFlightSearchThroughValue)->Unit(benchmark::kMicrosecond);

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
  bids.Flights = {SearchFlight(1), SearchFlight(2)};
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
