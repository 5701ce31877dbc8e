#include "support/recorded_flight.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "support/geo.h"

#ifndef TAVIK_FIXTURES_DIR
#error "TAVIK_FIXTURES_DIR must name the repository's tests/fixtures folder"
#endif

namespace support {
namespace {

constexpr size_t kMaxFileBytes = 16 << 20;

enum Column : size_t {
  kTime,
  kLatitude,
  kLongitude,
  kAltitude,
  kAGL,
  kIAS,
  kGroundSpeed,
  kVerticalSpeed,
  kHeading,
  kOnGround,
  kParkingBrake,
  kEngineRunning,
  kFuel,
  kFlaps,
  kGearDown,
  kBeacon,
  kStrobe,
  kLandingLight,
  kPaused,
  kColumnCount,
};

constexpr std::array<std::string_view, kColumnCount> kColumnNames = {
    "time_s",         "latitude_deg",  "longitude_deg", "altitude_ft",        "agl_ft",
    "ias_kt",         "groundspeed_kt", "vertical_speed_fpm", "heading_deg",  "on_ground",
    "parking_brake",  "engine_running", "fuel_lb",       "flaps_pct",          "gear_down",
    "beacon",         "strobe",         "landing_light", "paused",
};

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t begin = 0;
  for (;;) {
    const size_t comma = line.find(',', begin);
    fields.push_back(line.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return fields;
}

std::optional<double> parseNumber(std::string_view text) {
  double value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars does not take a leading '+'; the files never write one.
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || text.empty() || !std::isfinite(value)) return std::nullopt;
  return value;
}

int64_t detentOf(double percent) { return static_cast<int64_t>(std::lround(percent / 5.0)) * 5; }

RecordedFlightFacts makeFacts() {
  RecordedFlightFacts f;
  f.airportICAO = "BIKF";
  f.runway28.Ident = "28";
  f.runway28.Latitude = 63.98504419;
  f.runway28.Longitude = -22.59238152;
  f.runway28.HeadingDegrees = 270.02;
  f.runway28.LengthFeet = 3054 * geo::kFeetPerMetre;
  f.runway28.WidthFeet = 60 * geo::kFeetPerMetre;
  // The other end is given by its own threshold; its heading is the course
  // back to the runway 28 threshold.
  f.runway10.Ident = "10";
  f.runway10.Latitude = 63.98504094;
  f.runway10.Longitude = -22.65499831;
  f.runway10.HeadingDegrees =
      geo::InitialBearing({f.runway10.Latitude, f.runway10.Longitude}, {f.runway28.Latitude, f.runway28.Longitude});
  f.runway10.LengthFeet = f.runway28.LengthFeet;
  f.runway10.WidthFeet = f.runway28.WidthFeet;
  f.fieldElevationFeet = 153;

  f.liftOffSeconds = 143.2;
  f.firstTakeoffFlickerSeconds = 141.0;
  f.pauseStartSeconds = 391.4;
  f.pauseEndSeconds = 401.2;
  f.touchdownSeconds = 1036.8;
  f.touchdownRateFPM = -200;
  f.touchdownIASKnots = 59;
  f.touchdownAlongFeet = 400 * geo::kFeetPerMetre;
  f.touchdownCenterlineOffsetFeet = -1.5 * geo::kFeetPerMetre;
  f.stoppedSeconds = 1056.6;
  f.parkingBrakeSetSeconds = 1056.8;
  f.engineOffSeconds = 1065.0;
  for (const auto& [from, to, fromPct, toPct] : std::array<std::array<double, 4>, 3>{{
           {695.0, 697.0, 0, 33},
           {921.4, 923.6, 33, 100},
           {1050.2, 1054.4, 100, 0},
       }}) {
    f.flapSelections.push_back({from, to, fromPct, toPct, detentOf(fromPct), detentOf(toPct)});
  }
  return f;
}

}  // namespace

std::filesystem::path RecordedFlightPath(int samplesPerSecond) {
  const std::filesystem::path dir = std::filesystem::path(TAVIK_FIXTURES_DIR) / "flights";
  return dir / fmt::format("c172p_bikf28_circuit_b_{}hz.csv", samplesPerSecond);
}

base::Result<std::vector<flight::Telemetry>> ParseRecordedFlight(std::string_view csv,
                                                                 const RecordedFlightOptions& options) {
  std::array<size_t, kColumnCount> index{};
  size_t fieldCount = 0;
  bool haveHeader = false;
  std::vector<flight::Telemetry> samples;
  double previousTime = -1;

  size_t lineNumber = 0;
  size_t begin = 0;
  while (begin < csv.size()) {
    size_t end = csv.find('\n', begin);
    if (end == std::string_view::npos) end = csv.size();
    std::string_view line = csv.substr(begin, end - begin);
    begin = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;

    const std::vector<std::string_view> fields = splitFields(line);
    if (!haveHeader) {
      for (size_t c = 0; c < kColumnCount; ++c) {
        size_t found = fields.size();
        for (size_t i = 0; i < fields.size(); ++i) {
          if (fields[i] == kColumnNames[c]) found = i;
        }
        if (found == fields.size()) {
          return base::Failf("recorded flight: line {}: the header lacks the column \"{}\"", lineNumber,
                             kColumnNames[c]);
        }
        index[c] = found;
      }
      fieldCount = fields.size();
      haveHeader = true;
      continue;
    }
    if (fields.size() != fieldCount) {
      return base::Failf("recorded flight: line {}: {} fields where the header has {}", lineNumber, fields.size(),
                         fieldCount);
    }

    std::array<double, kColumnCount> value{};
    for (size_t c = 0; c < kColumnCount; ++c) {
      const std::string_view text = fields[index[c]];
      const std::optional<double> v = parseNumber(text);
      if (!v) {
        return base::Failf("recorded flight: line {}: column \"{}\": \"{}\" is not a finite number", lineNumber,
                           kColumnNames[c], text);
      }
      value[c] = *v;
    }
    for (size_t c : {kOnGround, kParkingBrake, kEngineRunning, kGearDown, kBeacon, kStrobe, kLandingLight, kPaused}) {
      if (value[c] != 0 && value[c] != 1) {
        return base::Failf("recorded flight: line {}: column \"{}\": \"{}\" is neither 0 nor 1", lineNumber,
                           kColumnNames[c], fields[index[c]]);
      }
    }
    const double t = value[kTime];
    if (t < 0 || t > 1e7 || t <= previousTime) {
      return base::Failf("recorded flight: line {}: time_s {} does not follow {} (times start at 0 and increase)",
                         lineNumber, fields[index[kTime]], previousTime < 0 ? 0.0 : previousTime);
    }
    previousTime = t;

    flight::Telemetry s;
    s.Timestamp = options.start.Add(std::chrono::nanoseconds(std::llround(t * 1e9)));
    s.Latitude = value[kLatitude];
    s.Longitude = value[kLongitude];
    s.AltitudeFeet = value[kAltitude];
    s.AGLFeet = value[kAGL];
    s.IndicatedAirspeedKnots = value[kIAS];
    s.GroundSpeedKnots = value[kGroundSpeed];
    s.VerticalSpeedFPM = value[kVerticalSpeed];
    s.HeadingDegrees = value[kHeading];
    s.OnGround = value[kOnGround] == 1;
    s.ParkingBrake = value[kParkingBrake] == 1;
    s.EngineRunning = value[kEngineRunning] == 1;
    s.FuelPounds = value[kFuel];
    s.FlapsPercent = value[kFlaps];
    s.GearDown = value[kGearDown] == 1;
    s.BeaconLight = value[kBeacon] == 1;
    s.StrobeLight = value[kStrobe] == 1;
    s.LandingLight = value[kLandingLight] == 1;
    s.Paused = value[kPaused] == 1;
    s.AircraftTitle = options.aircraftTitle;
    s.Simulator = options.simulator;
    samples.push_back(std::move(s));
  }
  if (!haveHeader) return base::Fail("recorded flight: no header line");
  if (samples.empty()) return base::Fail("recorded flight: no samples after the header");
  return samples;
}

base::Result<std::vector<flight::Telemetry>> LoadRecordedFlight(const std::filesystem::path& path,
                                                                const RecordedFlightOptions& options) {
  const std::string text = base::ReadFileCapped(path, kMaxFileBytes);
  if (text.empty()) {
    return base::Failf("load recorded flight \"{}\": missing, empty, unreadable or larger than {} bytes",
                       path.string(), kMaxFileBytes);
  }
  auto samples = ParseRecordedFlight(text, options);
  if (!samples) return base::FailWrap(fmt::format("load \"{}\"", path.string()), samples.error());
  return samples;
}

const RecordedFlightFacts& RecordedFlightKnown() {
  static const RecordedFlightFacts facts = makeFacts();
  return facts;
}

}  // namespace support
