// The JSON writer and reader and the time text forms run for every telemetry
// sample; these measure them on a sample-shaped record.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/time.h"
#include "flight/event_builder.h"

namespace {

// Times writing, reading and converting one fixed telemetry sample, plus formatting and parsing
// one timestamp. Two builders supply the input: this one makes a loose JSON object,
// sampleTelemetry the typed struct with the same readings, so Dump and Parse can be timed apart
// from the struct conversions. Inputs are prepared before the loop, so only the loop body is
// timed, and results go to DoNotOptimize so the compiler can't drop the work.
base::json::Value sampleRecord(std::string title) {
  base::json::Value v = base::json::Value::object();
  // Milliseconds since the Unix epoch: 2024-06-01T10:00:00.123Z.
  v["timestamp"] = base::Time::FromUnixMilli(1717236000123);
  v["latitude"] = 64.13012;
  v["longitude"] = -21.94064;
  v["altitude_ft"] = 2500.25;
  v["agl_ft"] = 1480.5;
  v["ias_kt"] = 95.2;
  v["groundspeed_kt"] = 101.7;
  v["vertical_speed_fpm"] = -650.0;
  v["heading_deg"] = 281.4;
  v["on_ground"] = false;
  v["parking_brake"] = false;
  v["engine_running"] = true;
  v["fuel_lb"] = 210.5;
  v["flaps_pct"] = 20.0;
  v["gear_down"] = true;
  v["beacon_light"] = true;
  v["strobe_light"] = true;
  v["landing_light"] = true;
  v["paused"] = false;
  v["slew"] = false;
  v["aircraft_title"] = std::move(title);
  v["simulator"] = "xplane";
  return v;
}

void BM_DumpSample(benchmark::State& state) {
  const auto v = sampleRecord("Cessna 172 Skyhawk");
  for (auto _ : state) benchmark::DoNotOptimize(base::json::Dump(v));
}
BENCHMARK(BM_DumpSample);

// The title holds <, >, & and U+2028, which JSON allows unescaped but writers often escape so the
// text can sit inside HTML or JavaScript. The other members equal those of BM_DumpSample, so a gap
// between the two times comes from the title alone.
void BM_DumpSampleNeedingEscapes(benchmark::State& state) {
  const auto v = sampleRecord("Cessna <172> & Skyhawk \u2028");
  for (auto _ : state) benchmark::DoNotOptimize(base::json::Dump(v));
}
BENCHMARK(BM_DumpSampleNeedingEscapes);

void BM_ParseSample(benchmark::State& state) {
  const std::string text = base::json::Dump(sampleRecord("Cessna 172 Skyhawk \u00e9"));
  for (auto _ : state) benchmark::DoNotOptimize(base::json::Parse(text));
}
BENCHMARK(BM_ParseSample);

void BM_ParseSampleLatin1(benchmark::State& state) {
  // A title in Latin-1 takes the repair path.
  std::string text = base::json::Dump(sampleRecord("Skyhawk"));
  // The byte is swapped in after Dump, so the writer never sees it. 0xFD can't occur in valid
  // UTF-8, and the hex escape ends there because h is not a hex digit. Both strings are 7 bytes,
  // so the text keeps its length.
  text.replace(text.find("Skyhawk"), 7, "Sk\xFDhawk");
  for (auto _ : state) benchmark::DoNotOptimize(base::json::Parse(text));
}
BENCHMARK(BM_ParseSampleLatin1);

// Keep these readings equal to sampleRecord's, or the struct and loose-object timings stop being
// comparable. The flags sampleRecord sets to false are not assigned here and keep the struct's
// defaults.
flight::Telemetry sampleTelemetry() {
  flight::Telemetry t;
  t.Timestamp = base::Time::FromUnixMilli(1717236000123);
  t.Latitude = 64.13012;
  t.Longitude = -21.94064;
  t.AltitudeFeet = 2500.25;
  t.AGLFeet = 1480.5;
  t.IndicatedAirspeedKnots = 95.2;
  t.GroundSpeedKnots = 101.7;
  t.VerticalSpeedFPM = -650.0;
  t.HeadingDegrees = 281.4;
  t.EngineRunning = true;
  t.FuelPounds = 210.5;
  t.FlapsPercent = 20.0;
  t.GearDown = true;
  t.BeaconLight = true;
  t.StrobeLight = true;
  t.LandingLight = true;
  t.AircraftTitle = "Cessna 172 Skyhawk";
  t.Simulator = "xplane";
  return t;
}

// What the offline queue, the bridge long poll and recovery do per sample:
// to_json and Dump, then Parse and FromJSON.
void BM_TelemetryRoundTrip(benchmark::State& state) {
  const flight::Telemetry t = sampleTelemetry();
  for (auto _ : state) {
    const std::string text = base::json::Encode(t);
    auto back = base::json::Decode<flight::Telemetry>(text);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_TelemetryRoundTrip);

// The same through a temporary Value, whose destructor is nlohmann's own.
void BM_TelemetryRoundTripThroughValue(benchmark::State& state) {
  const flight::Telemetry t = sampleTelemetry();
  for (auto _ : state) {
    const std::string text = base::json::Dump(base::json::Value(t));
    auto back = base::json::Decode<flight::Telemetry>(text);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_TelemetryRoundTripThroughValue);

void BM_TelemetryToJSON(benchmark::State& state) {
  const flight::Telemetry t = sampleTelemetry();
  // The temporary Value dies at the end of the statement, so its destruction is timed along with
  // the conversion.
  for (auto _ : state) benchmark::DoNotOptimize(base::json::Value(t));
}
BENCHMARK(BM_TelemetryToJSON);

void BM_TelemetryFromJSON(benchmark::State& state) {
  const base::json::Value v(sampleTelemetry());
  for (auto _ : state) {
    // A fresh struct each pass keeps values from the previous pass out of the result; its
    // construction is part of the time.
    flight::Telemetry t;
    benchmark::DoNotOptimize(FromJSON(v, t));
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_TelemetryFromJSON);

// The writing half of BM_TelemetryRoundTrip; BM_TelemetryParseAndRead times the reading half.
void BM_TelemetryToJSONAndDump(benchmark::State& state) {
  const flight::Telemetry t = sampleTelemetry();
  for (auto _ : state) benchmark::DoNotOptimize(base::json::Encode(t));
}
BENCHMARK(BM_TelemetryToJSONAndDump);

void BM_TelemetryParseAndRead(benchmark::State& state) {
  const std::string text = base::json::Dump(base::json::Value(sampleTelemetry()));
  for (auto _ : state) benchmark::DoNotOptimize(base::json::Decode<flight::Telemetry>(text));
}
BENCHMARK(BM_TelemetryParseAndRead);

// The same through a Value of the whole text, as Decode read before.
void BM_TelemetryParseAndReadThroughValue(benchmark::State& state) {
  // Built exactly as in BM_TelemetryParseAndRead, so the two differ only in how they decode.
  const std::string text = base::json::Dump(base::json::Value(sampleTelemetry()));
  for (auto _ : state) benchmark::DoNotOptimize(base::json::DecodeThroughValueForTesting<flight::Telemetry>(text));
}
BENCHMARK(BM_TelemetryParseAndReadThroughValue);

void BM_FormatRFC3339(benchmark::State& state) {
  // The same instant that BM_ParseRFC3339 reads, with all nine fraction digits in use.
  const auto t = base::Time::FromUnix(1717236000, 123456789);
  for (auto _ : state) benchmark::DoNotOptimize(t.FormatRFC3339());
}
BENCHMARK(BM_FormatRFC3339);

void BM_ParseRFC3339(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::Time::ParseRFC3339("2024-06-01T10:00:00.123456789Z"));
  }
}
BENCHMARK(BM_ParseRFC3339);

}  // namespace
