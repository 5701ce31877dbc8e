// Peak memory of reading a long list answer of the web service (at its
// 16 MiB limit): every allocation of the program is counted while one answer
// is decoded, and the peak of the bytes held is reported beside the text's
// size. The counters, not the times, are what this measures; the
// ...ThroughValue cases read as Decode read before (a Value of the whole
// text first).
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "api/records.h"
#include "base/json.h"
#include "flight_search.h"

namespace {

std::atomic<size_t> heldBytes{0};
std::atomic<size_t> peakBytes{0};

void* allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const size_t held = heldBytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = peakBytes.load(std::memory_order_relaxed);
  while (held > peak && !peakBytes.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  heldBytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace {

constexpr size_t kAnswerLimit = size_t{16} << 20;  // the web service client's answer limit

// A search answer of as many real flights as fit in the limit.
std::string longFlightList() {
  const size_t one = base::json::Encode(bench::SearchFlight(0)).size() + 1;
  api::FlightSearchResponse page = bench::SearchPage(static_cast<int>(kAnswerLimit / one));
  std::string text = base::json::Encode(page);
  while (text.size() > kAnswerLimit) {
    page.Flights.resize(page.Flights.size() - (text.size() - kAnswerLimit) / one - 1);
    text = base::json::Encode(page);
  }
  return text;
}

// The same limit filled with empty records: {"flights":[{},{},...]}.
std::string emptyRecordList() {
  std::string text = "{\"flights\":[{}";
  while (text.size() + 5 <= kAnswerLimit) text += ",{}";
  text += "]}";
  return text;
}

using Decoder = base::Result<api::FlightSearchResponse> (*)(std::string_view);

base::Result<api::FlightSearchResponse> decode(std::string_view text) {
  return base::json::Decode<api::FlightSearchResponse>(text);
}

// The way Decode read before it read records straight from the text.
base::Result<api::FlightSearchResponse> decodeThroughValue(std::string_view text) {
  return base::json::DecodeThroughValueForTesting<api::FlightSearchResponse>(text);
}

void measure(benchmark::State& state, const std::string& text, bool wantRead, Decoder read) {
  size_t peak = 0;
  size_t records = 0;
  for (auto _ : state) {
    const size_t before = heldBytes.load();
    peakBytes.store(before);
    {
      auto page = read(text);
      if (page.has_value() != wantRead) {
        state.SkipWithError(page ? "the list was read" : page.error().Text().c_str());
        return;
      }
      records = page ? page->Flights.size() : 0;
      benchmark::DoNotOptimize(page);
    }
    peak = std::max(peak, peakBytes.load() - before);
  }
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_per_text_byte"] = static_cast<double>(peak) / static_cast<double>(text.size());
  state.counters["records"] = static_cast<double>(records);
}

void BM_DecodeLongFlightListPeak(benchmark::State& state) { measure(state, longFlightList(), true, &decode); }
BENCHMARK(BM_DecodeLongFlightListPeak)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodeEmptyRecordListPeak(benchmark::State& state) {
  measure(state, emptyRecordList(), false, &decode);
}
BENCHMARK(BM_DecodeEmptyRecordListPeak)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodeLongFlightListPeakThroughValue(benchmark::State& state) {
  measure(state, longFlightList(), true, &decodeThroughValue);
}
BENCHMARK(BM_DecodeLongFlightListPeakThroughValue)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodeEmptyRecordListPeakThroughValue(benchmark::State& state) {
  measure(state, emptyRecordList(), false, &decodeThroughValue);
}
BENCHMARK(BM_DecodeEmptyRecordListPeakThroughValue)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
