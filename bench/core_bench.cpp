// The application core's hot paths: the page polls GetState every 750 ms
// and the bridge writes each copy as JSON, on a state as large as a long
// flight makes it (500 events, a list of 100 flights); queuing a telemetry
// sample after ten hours offline (7,000 queued samples), and, apart from it,
// the background write of that queue's file, a whole ten-hour outage's
// writes and the drain of its backlog once the service answers; merging a page of a long search
// into the flight list; the flight loop's time per sample of a whole flight;
// and a whole flight with a two-hour cruise through the real flight loop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/files.h"
#include "base/heap.h"
#include "base/json.h"
#include "long_flight.h"
#include "desktop/app.h"
#include "desktop/app_test_util.h"
#include "desktop/scripted_api_test_util.h"
#include "desktop/telemetry_outbox.h"
#include "support/synthetic_flight.h"
#include "support/temp_dir.h"

namespace {

// Measured with the heap as the tracker sets it up.
[[maybe_unused]] const bool kHeapAsInTheTracker = (base::KeepFreedMemory(), true);

using bench::FillLongFlight;
using bench::FlightOption;

void BM_GetState(benchmark::State& state) {
  desktop::testing::World world;
  auto app = world.NewApp();
  app->WithStateForTesting([](desktop::ViewState& s) { FillLongFlight(s); });
  for (auto _ : state) {
    desktop::ViewState copy = app->GetState();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_GetState)->Unit(benchmark::kMicrosecond);

void BM_ViewStateEncode(benchmark::State& state) {
  desktop::testing::World world;
  auto app = world.NewApp();
  app->WithStateForTesting([](desktop::ViewState& s) { FillLongFlight(s); });
  const desktop::ViewState copy = app->GetState();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = base::json::Encode(copy);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ViewStateEncode)->Unit(benchmark::kMicrosecond);

constexpr int kQueuedSamples = 7000;  // 10 h at one sample every 5 s

flight::Telemetry sample(int i) {
  flight::Telemetry t;
  t.Timestamp = base::Time::FromCivilUTC(2026, 6, 1, 8, 0, 0).Add(std::chrono::seconds(5) * i);
  t.Latitude = 63.985 + i * 1e-4;
  t.Longitude = -22.6056 + i * 1e-4;
  t.AltitudeFeet = 35000.25;
  t.AGLFeet = 34120.5;
  t.IndicatedAirspeedKnots = 281.4;
  t.GroundSpeedKnots = 463.2;
  t.VerticalSpeedFPM = -12.5;
  t.HeadingDegrees = 121.7;
  t.EngineRunning = true;
  t.FuelPounds = 18234.6;
  t.BeaconLight = true;
  t.StrobeLight = true;
  t.AircraftTitle = "Boeing 737-800 Marvessa VA (TF-MVA)";
  t.Simulator = "X-Plane";
  return t;
}

void fill(desktop::TelemetryOutbox& q) {
  for (int i = 0; i < kQueuedSamples; ++i) {
    q.Add("8f14e45f-ceea-467f-a0e6-7e8b0d1a2c3d", flight::Phase::kCruise, sample(i));
  }
  q.WaitWritten();
}

// What the flight loop pays per queued sample: the queue's own work only.
void BM_TelemetryQueueAdd(benchmark::State& state) {
  support::TempDir dir;
  desktop::TelemetryOutbox q(dir / "pending-telemetry.json");
  fill(q);
  int i = kQueuedSamples;
  for (auto _ : state) {
    std::string id = q.Add("8f14e45f-ceea-467f-a0e6-7e8b0d1a2c3d", flight::Phase::kCruise, sample(i++));
    state.PauseTiming();
    q.Ack(id);  // stay at 7,000
    state.ResumeTiming();
  }
  q.WaitWritten();
}
BENCHMARK(BM_TelemetryQueueAdd)->Unit(benchmark::kMicrosecond);

// The background writer's share: one change until the whole file is on disk.
void BM_TelemetryQueueBackgroundWrite(benchmark::State& state) {
  support::TempDir dir;
  desktop::TelemetryOutbox q(dir / "pending-telemetry.json");
  fill(q);
  int i = kQueuedSamples;
  for (auto _ : state) {
    q.Ack(q.Add("8f14e45f-ceea-467f-a0e6-7e8b0d1a2c3d", flight::Phase::kCruise, sample(i++)));
    q.WaitWritten();
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(dir / "pending-telemetry.json"));
}
BENCHMARK(BM_TelemetryQueueBackgroundWrite)->Unit(benchmark::kMillisecond);

// The folder for a queue file: the temporary folder on disk, or with
// inMemory one in /dev/shm, removed with the helper; none (the benchmark
// skipped) when there is no /dev/shm.
class QueueFolder {
 public:
  QueueFolder(benchmark::State& state, bool inMemory) : path_(disk_.Path()) {
    if (!inMemory) return;
    auto folder = base::MakePrivateTempFolder("/dev/shm", "tavik-bench-");
    if (!folder) {
      state.SkipWithError("no /dev/shm");
      path_.clear();
      return;
    }
    path_ = *folder;
  }
  ~QueueFolder() {
    if (!path_.empty() && path_ != disk_.Path()) std::filesystem::remove_all(path_);
  }
  QueueFolder(const QueueFolder&) = delete;
  QueueFolder& operator=(const QueueFolder&) = delete;
  // Empty when skipped.
  const std::filesystem::path& Path() const { return path_; }

 private:
  support::TempDir disk_;
  std::filesystem::path path_;
};

// A queue's writes passed on to the real file functions, each timed and
// counted (on the writer's thread); seen, when set, is told each one.
struct TimedWrites {
  double bytes = 0;
  double longestMs = 0;
  double longestBytes = 0;
  int writes = 0;
  int rewrites = 0;
  std::function<void(double ms)> seen;

  base::Status timed(const std::function<base::Status()>& write, size_t size) {
    const auto started = std::chrono::steady_clock::now();
    base::Status done = write();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    bytes += static_cast<double>(size);
    longestMs = std::max(longestMs, ms);
    longestBytes = std::max(longestBytes, static_cast<double>(size));
    ++writes;
    if (seen) seen(ms);
    return done;
  }
  desktop::detail::QueueFileWriter::WriteFunction Write() {
    return [this](const std::filesystem::path& p, const std::string& text) {
      ++rewrites;
      return timed([&] { return desktop::detail::QueueFileWriter::writeAtomically(p, text); }, text.size());
    };
  }
  desktop::detail::QueueFileWriter::AppendFunction Append() {
    return [this](const std::filesystem::path& p, uint64_t size, uint64_t offset, const std::string& text) {
      return timed([&] { return desktop::detail::QueueFileWriter::appendInPlace(p, size, offset, text); },
                   text.size());
    };
  }
};

// A ten-hour outage at one sample every 5 s, each sample written before the
// next comes (as 5 s apart they are): what the disk is given in all, against
// what the file finally holds, and the longest single write, also the one
// that takes the queue to 7,000. With the argument 1 the file lies in
// memory (/dev/shm), where a flush to disk costs nothing: what is left is
// the queue's own share of each write.
void BM_TelemetryQueueOutage(benchmark::State& state) {
  constexpr int kOutageSamples = 10 * 3600 / 5;
  for (auto _ : state) {
    QueueFolder folder(state, state.range(0) == 1);
    if (folder.Path().empty()) return;
    const std::filesystem::path path = folder.Path() / "pending-telemetry.json";
    double at7000 = 0;
    double near7000 = 0;  // the longest of the 200 writes around 7,000 queued
    std::vector<double> all;
    size_t queued = 0;  // written by the write functions' thread only
    TimedWrites file;
    file.seen = [&](double ms) {
      all.push_back(ms);
      if (++queued == kQueuedSamples) at7000 = ms;
      if (queued > kQueuedSamples - 100 && queued <= kQueuedSamples + 100) near7000 = std::max(near7000, ms);
    };
    {
      desktop::TelemetryOutbox q(path, base::SystemClock(), file.Write(), file.Append());
      for (int i = 0; i < kOutageSamples; ++i) {
        q.Add("8f14e45f-ceea-467f-a0e6-7e8b0d1a2c3d", flight::Phase::kCruise, sample(i));
        q.WaitWritten();
      }
    }
    const double finalBytes = static_cast<double>(std::filesystem::file_size(path));
    state.counters["samples"] = kOutageSamples;
    state.counters["writes"] = file.writes;
    state.counters["rewrites"] = file.rewrites;
    state.counters["bytes_written"] = file.bytes;
    state.counters["final_file_bytes"] = finalBytes;
    state.counters["written_per_final_byte"] = file.bytes / finalBytes;
    state.counters["longest_write_ms"] = file.longestMs;
    state.counters["write_at_7000_ms"] = at7000;
    state.counters["longest_write_near_7000_ms"] = near7000;
    std::sort(all.begin(), all.end());
    state.counters["median_write_ms"] = all[all.size() / 2];
    state.counters["p99_write_ms"] = all[all.size() * 99 / 100];
  }
}
BENCHMARK(BM_TelemetryQueueOutage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// The end of an outage: a backlog of N queued samples (1,000 to 7,000, the
// last ten hours at one sample every 5 s) acknowledged one at a time, as
// the upload does, each acknowledgement's write finished before the next
// (the worst case: a slow upload that never lets the writer fold two into
// one). What the disk is given in all (the list and its companion) against
// the file at the start, the longest single write in time and in bytes, the
// time of the whole drain and of the acknowledgements (the queue's own work,
// under its lock). The second argument 1 puts the file in memory
// (/dev/shm), where a flush to disk costs nothing.
void BM_TelemetryQueueDrain(benchmark::State& state) {
  const int backlog = static_cast<int>(state.range(0));
  for (auto _ : state) {
    QueueFolder folder(state, state.range(1) == 1);
    if (folder.Path().empty()) return;
    const std::filesystem::path path = folder.Path() / "pending-telemetry.json";
    {
      desktop::TelemetryOutbox filled(path);
      for (int i = 0; i < backlog; ++i) {
        filled.Add("8f14e45f-ceea-467f-a0e6-7e8b0d1a2c3d", flight::Phase::kCruise, sample(i));
      }
    }
    const double fileBytes = static_cast<double>(std::filesystem::file_size(path));
    TimedWrites file;
    double slowestAckUs = 0;
    double ackUs = 0;
    double drainMs = 0;
    {
      desktop::TelemetryOutbox q(path, base::SystemClock(), file.Write(), file.Append());
      std::vector<std::string> ids;
      for (const desktop::TelemetryEnvelope& e : q.Snapshot()) ids.push_back(e.ID);
      const auto began = std::chrono::steady_clock::now();
      for (const std::string& id : ids) {
        const auto acked = std::chrono::steady_clock::now();
        q.Ack(id);
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - acked).count();
        slowestAckUs = std::max(slowestAckUs, us);
        ackUs += us;
        q.WaitWritten();
      }
      drainMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
      if (q.Len() != 0) state.SkipWithError("the queue did not drain");
    }
    state.counters["file_bytes"] = fileBytes;
    state.counters["bytes_written"] = file.bytes;
    state.counters["written_per_file_byte"] = file.bytes / fileBytes;
    state.counters["writes"] = file.writes;
    state.counters["longest_write_ms"] = file.longestMs;
    state.counters["longest_write_bytes"] = file.longestBytes;
    state.counters["drain_ms"] = drainMs;
    state.counters["slowest_ack_us"] = slowestAckUs;
    state.counters["mean_ack_us"] = ackUs / backlog;
  }
}
BENCHMARK(BM_TelemetryQueueDrain)
    ->ArgsProduct({{1000, 2000, 4000, 7000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One page of a long search: 50 new flights merged into 1,000 listed. The
// appended ones are dropped after each round; dropping them is timed too.
void BM_LoadMoreMerge(benchmark::State& state) {
  std::vector<api::FlightOption> listed;
  for (int i = 0; i < 1000; ++i) listed.push_back(FlightOption(i));
  std::vector<api::FlightOption> page;
  for (int i = 1000; i < 1050; ++i) page.push_back(FlightOption(i));
  for (auto _ : state) {
    desktop::MergeFlightPage(listed, page);
    benchmark::DoNotOptimize(listed.data());
    listed.resize(1000);
  }
}
BENCHMARK(BM_LoadMoreMerge)->Unit(benchmark::kMicrosecond);

// The process's resident memory and its peak so far, in KiB (/proc).
struct MemoryUse {
  int64_t residentKiB = 0;
  int64_t peakKiB = 0;
};
MemoryUse readMemoryUse() {
  MemoryUse m;
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> m.residentKiB;
    if (key == "VmHWM:") status >> m.peakKiB;
  }
  return m;
}

// How a flight through the loop ended, told once: by the service's final
// call, or by the source running out of samples first.
class FlightEnd {
 public:
  void Tell(bool finished) {
    int running = 0;
    if (state_.compare_exchange_strong(running, finished ? 1 : 2)) state_.notify_all();
  }
  // Waits for the end; false when the samples ran out before the final sync.
  bool Finished() {
    state_.wait(0);
    return state_.load() == 1;
  }

 private:
  std::atomic<int> state_{0};
};

// A web service that takes everything at once and keeps nothing but counts.
class CountingService final : public desktop::testing::ScriptedAPI {
 public:
  explicit CountingService(FlightEnd& end) : end_(end) {}
  base::Status SendEvent(const base::Context&, std::string_view, const flight::Event&) override {
    ++events;
    return base::Ok();
  }
  base::Status SendTelemetry(const base::Context&, std::string_view, std::string_view,
                             const flight::Telemetry&) override {
    ++samples;
    return base::Ok();
  }
  base::Result<api::SessionResponse> StartSession(const base::Context&, const api::FlightOption&,
                                                  std::string_view) override {
    api::SessionResponse r;
    r.UUID = "bench-session";
    r.Status = "active";
    return r;
  }
  base::Status FinishSession(const base::Context&, std::string_view, const flight::Summary&) override {
    end_.Tell(true);
    return base::Ok();
  }
  std::atomic<int64_t> events{0};
  std::atomic<int64_t> samples{0};

 private:
  FlightEnd& end_;
};

// A simulator that hands out the flight's samples as fast as the loop reads
// them, moving the clock to each sample's time, and notes the memory in use
// where the cruise begins and ends.
class FlightSource final : public sim::Connector {
 public:
  FlightSource(const std::vector<flight::Telemetry>& samples, support::FakeClock& clock, FlightEnd& end,
               size_t cruiseFrom, size_t cruiseTo)
      : samples_(samples), clock_(clock), end_(end), cruiseFrom_(cruiseFrom), cruiseTo_(cruiseTo) {}
  base::Status Close() override { return base::Ok(); }
  base::Status Connect(const base::Context&) override { return base::Ok(); }
  std::string Name() const override { return "Bench Simulator"; }
  base::Result<flight::Telemetry> Read(const base::Context& ctx) override {
    if (next_ >= samples_.size()) {
      end_.Tell(false);
      (void)ctx.SleepFor(std::chrono::seconds(1));
      return base::Fail("the flight is over");
    }
    if (next_ == cruiseFrom_) atCruiseStart_ = readMemoryUse();
    if (next_ == cruiseTo_) atCruiseEnd_ = readMemoryUse();
    const flight::Telemetry& t = samples_[next_++];
    clock_.Set(t.Timestamp);
    return t;
  }
  // Read once the flight has ended (told after the loop's last read).
  size_t samplesRead() const { return next_; }
  const MemoryUse& atCruiseStart() const { return atCruiseStart_; }
  const MemoryUse& atCruiseEnd() const { return atCruiseEnd_; }

 private:
  const std::vector<flight::Telemetry>& samples_;
  support::FakeClock& clock_;
  FlightEnd& end_;
  const size_t cruiseFrom_;
  const size_t cruiseTo_;
  size_t next_ = 0;
  MemoryUse atCruiseStart_;
  MemoryUse atCruiseEnd_;
};

// What one flight through the real flight loop gave.
struct FlownFlight {
  double seconds = 0;  // from StartFlight to the final sync's last call
  size_t samples = 0;  // read by the loop
  int64_t uploaded = 0;
  int64_t peakKiB = 0;
  MemoryUse atCruiseStart;
  MemoryUse atCruiseEnd;
};

// Flies the synthetic flight for a signed-in pilot through StartFlight and
// the real flight loop, from arming to the final sync, against a service
// that answers at once; only the flight is timed, not the making and
// destroying of the App. With knownRunways the arrival's runways are known
// before the start, as a planned flight has them. Without onDisk the
// per-user folder is unknown: the queues live in memory and no recovery file
// is kept. None, the benchmark skipped, when the flight does not start or
// its samples run out before the review.
std::optional<FlownFlight> flyThroughTheLoop(benchmark::State& state, const support::SyntheticFlight& flight,
                                             bool onDisk, bool knownRunways, size_t cruiseFrom = SIZE_MAX,
                                             size_t cruiseTo = SIZE_MAX) {
  state.PauseTiming();
  FlightEnd end;
  desktop::testing::World world;
  world.dataFolder = onDisk;
  world.clock.Set(flight.samples.front().Timestamp);
  auto service = std::make_shared<CountingService>(end);
  auto source = std::make_shared<FlightSource>(flight.samples, world.clock, end, cruiseFrom, cruiseTo);
  desktop::Dependencies d = world.Deps();
  d.api = service;
  d.detect = [](std::string_view) { return std::string("msfs"); };
  d.connector = [source](const sim::Kind&) -> std::unique_ptr<sim::Connector> {
    // The App owns what the factory gives; the source itself stays here.
    struct borrowed final : sim::Connector {
      std::shared_ptr<FlightSource> to;
      base::Status Close() override { return to->Close(); }
      base::Status Connect(const base::Context& ctx) override { return to->Connect(ctx); }
      std::string Name() const override { return to->Name(); }
      base::Result<flight::Telemetry> Read(const base::Context& ctx) override { return to->Read(ctx); }
    };
    auto b = std::make_unique<borrowed>();
    b->to = source;
    return b;
  };
  auto app = desktop::NewApp(std::move(d));
  api::FlightOption bid = FlightOption(0);
  bid.Arrival = "EDDM";
  bid.ArrivalLatitude = flight.known.destinationLatitude;
  bid.ArrivalLongitude = flight.known.destinationLongitude;
  app->WithStateForTesting([&](desktop::ViewState& s) {
    s.Authenticated = true;
    s.Pilot.Callsign = "MVA1042";
    if (knownRunways) {
      s.Runways = flight.known.arrivalRunways;
      s.RunwaySource = bid.Arrival;
    }
  });
  state.ResumeTiming();

  const auto began = std::chrono::steady_clock::now();
  if (desktop::StateResult r = app->StartFlight(bid, "msfs"); r.error) {
    state.SkipWithError(r.error->Text().c_str());
    return std::nullopt;
  }
  const bool finished = end.Finished();
  FlownFlight flown;
  flown.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  state.PauseTiming();
  flown.samples = source->samplesRead();
  flown.uploaded = service->samples;
  flown.peakKiB = readMemoryUse().peakKiB;
  flown.atCruiseStart = source->atCruiseStart();
  flown.atCruiseEnd = source->atCruiseEnd();
  app.reset();
  state.ResumeTiming();
  if (!finished) {
    state.SkipWithError("the samples ran out before the review");
    return std::nullopt;
  }
  return flown;
}

// The flight loop's time per sample of a source at 5 Hz: the read, then
// under the App lock clamping, phase machine, event detector, view state,
// queueing (one sample in 25) and the publish step, then starting the
// uploads, which run beside the loop. Each iteration flies the synthetic
// flight as a new flight, from arming to review; its session start and
// final sync, once a flight, are a small share of it. Without a data folder
// the queues live in memory and no recovery file is kept; on disk, the
// signed-in pilot's recovery file is rewritten in the round every 10 s of
// flight time and at each change of phase (the queues write theirs on their
// own threads).
void flightLoopRounds(benchmark::State& state, bool onDisk) {
  support::SyntheticFlightOptions options;
  options.samplesPerSecond = 5;
  auto generated = support::GenerateSyntheticFlight(options);
  if (!generated) {
    state.SkipWithError(generated.error().Text().c_str());
    return;
  }
  int flights = 0;
  double seconds = 0;
  size_t samples = 0;
  for (auto _ : state) {
    std::optional<FlownFlight> flown = flyThroughTheLoop(state, *generated, onDisk, /*knownRunways=*/true);
    if (!flown) return;
    ++flights;
    seconds += flown->seconds;
    samples += flown->samples;
  }
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  state.counters["flights"] = flights;
  state.counters["samples_per_flight"] = static_cast<double>(samples) / flights;
  state.counters["us_per_sample"] = seconds * 1e6 / static_cast<double>(samples);
}

void BM_FlightLoopRound(benchmark::State& state) { flightLoopRounds(state, false); }
BENCHMARK(BM_FlightLoopRound)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlightLoopRoundOnDisk(benchmark::State& state) { flightLoopRounds(state, true); }
BENCHMARK(BM_FlightLoopRoundOnDisk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The synthetic flight with a two-hour cruise at 5 Hz, start to review,
// through StartFlight and the real flight loop (queues on disk, background
// uploads, recovery file) against a service that answers at once. Reports
// the time per sample, the peak resident memory, and how much the resident
// memory grew over the cruise.
void BM_WholeFlight(benchmark::State& state) {
  support::SyntheticFlightOptions options;
  options.samplesPerSecond = 5;
  options.extraCruise = std::chrono::hours(2);
  auto generated = support::GenerateSyntheticFlight(options);
  if (!generated) {
    state.SkipWithError(generated.error().Text().c_str());
    return;
  }
  const std::vector<flight::Telemetry>& samples = generated->samples;
  // The cruise: the longest stretch level at the cruise altitude.
  size_t cruiseFrom = 0;
  size_t cruiseTo = 0;
  for (size_t i = 0, start = 0; i < samples.size(); ++i) {
    const bool level = std::abs(samples[i].AltitudeFeet - generated->known.cruiseAltitudeFeet) < 1;
    if (!level) {
      start = i + 1;
    } else if (i - start > cruiseTo - cruiseFrom) {
      cruiseFrom = start;
      cruiseTo = i;
    }
  }

  int64_t growthKiB = 0;
  int64_t peakKiB = 0;
  int64_t uploaded = 0;
  double flownSeconds = 0;
  for (auto _ : state) {
    std::optional<FlownFlight> flown =
        flyThroughTheLoop(state, *generated, /*onDisk=*/true, /*knownRunways=*/false, cruiseFrom, cruiseTo);
    if (!flown) return;
    flownSeconds += flown->seconds;
    growthKiB = flown->atCruiseEnd.residentKiB - flown->atCruiseStart.residentKiB;
    peakKiB = flown->peakKiB;
    uploaded = flown->uploaded;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples.size()));
  state.counters["samples"] = static_cast<double>(samples.size());
  state.counters["us_per_sample"] =
      flownSeconds * 1e6 / static_cast<double>(state.iterations() * static_cast<int64_t>(samples.size()));
  state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB) / 1024.0;
  state.counters["cruise_rss_growth_KiB"] = static_cast<double>(growthKiB);
  state.counters["samples_uploaded"] = static_cast<double>(uploaded);
}
BENCHMARK(BM_WholeFlight)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
