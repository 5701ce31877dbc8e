// The recorded-flight loader and the facts kept beside the files.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/geo.h"
#include "support/recorded_flight.h"

namespace {

using flight::Telemetry;
namespace geo = support::geo;

constexpr std::string_view kHeader =
    "time_s,latitude_deg,longitude_deg,altitude_ft,agl_ft,ias_kt,groundspeed_kt,vertical_speed_fpm,heading_deg,"
    "on_ground,parking_brake,engine_running,fuel_lb,flaps_pct,gear_down,beacon,strobe,landing_light,paused";
constexpr std::string_view kRow = "1036.8,63.9850320,-22.6005799,156.4,4.3,58.8,59.6,-40,270.8,1,0,1,54.65,100,1,1,1,0,0";

const Telemetry* rowAt(const std::vector<Telemetry>& rows, const base::Time& t) {
  for (const Telemetry& r : rows) {
    if (r.Timestamp == t) return &r;
  }
  return nullptr;
}

TEST(RecordedFlight, LoadsBothRatesAsOneFlight) {
  support::RecordedFlightOptions options;
  auto five = support::LoadRecordedFlight(support::RecordedFlightPath(5), options);
  auto one = support::LoadRecordedFlight(support::RecordedFlightPath(1), options);
  ASSERT_TRUE(five) << five.error().Text();
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_EQ(five->size(), 5430u);
  ASSERT_EQ(one->size(), 1086u);
  for (size_t i = 0; i < one->size(); ++i) {
    ASSERT_EQ((*one)[i], (*five)[5 * i]) << "row " << i;
    ASSERT_EQ((*one)[i].Timestamp.Sub(options.start), std::chrono::seconds(i)) << "row " << i;
  }
  const Telemetry& first = five->front();
  EXPECT_EQ(first.Timestamp, options.start);
  EXPECT_EQ(first.Simulator, "xplane");
  EXPECT_EQ(first.AircraftTitle, "Cessna 172P");
  EXPECT_TRUE(first.OnGround && first.ParkingBrake && !first.EngineRunning && first.GearDown);
  EXPECT_EQ(first.FuelPounds, 64.72);
  EXPECT_EQ(first.AGLFeet, 4.0);
  EXPECT_EQ((*five)[1].Timestamp.Sub(first.Timestamp), std::chrono::milliseconds(200));
}

TEST(RecordedFlight, FactsAgreeWithTheRows) {
  const auto& f = support::RecordedFlightKnown();
  support::RecordedFlightOptions options;
  auto rows = support::LoadRecordedFlight(support::RecordedFlightPath(5), options);
  ASSERT_TRUE(rows) << rows.error().Text();
  const auto at = [&](double s) { return options.start.Add(std::chrono::nanoseconds(std::llround(s * 1e9))); };

  // The two thresholds lie one runway length apart, facing each other.
  EXPECT_NEAR(geo::DistanceNM({f.runway28.Latitude, f.runway28.Longitude}, {f.runway10.Latitude, f.runway10.Longitude}) *
                  geo::kFeetPerNM,
              f.runway28.LengthFeet, 3 * geo::kFeetPerMetre);
  EXPECT_NEAR(std::abs(geo::SignedTurn(f.runway28.HeadingDegrees, f.runway10.HeadingDegrees)), 180, 0.1);

  // Lift-off, the first flicker and the touchdown are where the flag says.
  const Telemetry* liftOff = rowAt(*rows, at(f.liftOffSeconds));
  const Telemetry* beforeLiftOff = rowAt(*rows, at(f.liftOffSeconds - 0.2));
  ASSERT_TRUE(liftOff && beforeLiftOff);
  EXPECT_TRUE(beforeLiftOff->OnGround && !liftOff->OnGround);
  const Telemetry* flicker = rowAt(*rows, at(f.firstTakeoffFlickerSeconds));
  ASSERT_NE(flicker, nullptr);
  EXPECT_FALSE(flicker->OnGround);
  const Telemetry* contact = rowAt(*rows, at(f.touchdownSeconds));
  const Telemetry* beforeContact = rowAt(*rows, at(f.touchdownSeconds - 0.2));
  ASSERT_TRUE(contact && beforeContact);
  EXPECT_TRUE(!beforeContact->OnGround && contact->OnGround);
  EXPECT_NEAR(beforeContact->IndicatedAirspeedKnots, f.touchdownIASKnots, 1.0);

  // The contact point: 400 m past the threshold and 1.5 m left, as rounded.
  const auto offset = geo::OffsetFromRunway(f.runway28, {contact->Latitude, contact->Longitude});
  EXPECT_NEAR(offset.alongFeet, f.touchdownAlongFeet, 5 * geo::kFeetPerMetre);
  EXPECT_NEAR(offset.crossFeet, f.touchdownCenterlineOffsetFeet, 0.5 * geo::kFeetPerMetre);
  EXPECT_NEAR(contact->AltitudeFeet - contact->AGLFeet, f.fieldElevationFeet, 1.0);

  // Paused exactly over the stated window (both ends included).
  for (const Telemetry& r : *rows) {
    const double s = r.Timestamp.SecondsSince(options.start);
    const bool inPause = s >= f.pauseStartSeconds - 1e-6 && s <= f.pauseEndSeconds + 1e-6;
    ASSERT_EQ(r.Paused, inPause) << s << " s";
  }

  // Flaps start moving on the first stated row and are in place on the last.
  for (const auto& sel : f.flapSelections) {
    const Telemetry* before = rowAt(*rows, at(sel.fromSeconds - 0.2));
    const Telemetry* start = rowAt(*rows, at(sel.fromSeconds));
    const Telemetry* end = rowAt(*rows, at(sel.toSeconds));
    ASSERT_TRUE(before && start && end);
    EXPECT_EQ(before->FlapsPercent, sel.fromPercent);
    EXPECT_NE(start->FlapsPercent, sel.fromPercent);
    EXPECT_EQ(end->FlapsPercent, sel.toPercent);
  }
  EXPECT_EQ(f.flapSelections[0].toDetent, 35);

  const Telemetry* braked = rowAt(*rows, at(f.parkingBrakeSetSeconds));
  const Telemetry* stopped = rowAt(*rows, at(f.stoppedSeconds));
  const Telemetry* off = rowAt(*rows, at(f.engineOffSeconds));
  ASSERT_TRUE(braked && stopped && off);
  EXPECT_TRUE(braked->ParkingBrake && braked->GroundSpeedKnots < 1);
  EXPECT_FALSE(stopped->ParkingBrake);
  EXPECT_LT(stopped->GroundSpeedKnots, 1);
  EXPECT_FALSE(off->EngineRunning);
  EXPECT_TRUE(rowAt(*rows, at(f.engineOffSeconds - 0.2))->EngineRunning);
}

TEST(RecordedFlight, BadRowsAreRefusedWithTheLineAndColumn) {
  const std::string header(kHeader);
  const std::string row(kRow);
  const auto withField = [&](size_t column, std::string value) {
    std::vector<std::string> fields;
    size_t begin = 0;
    for (;;) {
      const size_t comma = row.find(',', begin);
      fields.push_back(row.substr(begin, comma - begin));
      if (comma == std::string::npos) break;
      begin = comma + 1;
    }
    fields[column] = std::move(value);
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) out += (i ? "," : "") + fields[i];
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"empty", "", "no header"},
      {"header only", header + "\n", "no samples"},
      {"missing column", "time_s,latitude_deg\n0,1\n", "lacks the column \"longitude_deg\""},
      {"short row", header + "\n" + row + "\n1,2,3\n", "line 3: 3 fields where the header has 19"},
      {"not a number", header + "\n" + withField(4, "abc") + "\n", "line 2: column \"agl_ft\": \"abc\" is not a finite number"},
      {"NaN", header + "\n" + withField(5, "nan") + "\n", "column \"ias_kt\": \"nan\" is not a finite number"},
      {"infinite", header + "\n" + withField(1, "inf") + "\n", "column \"latitude_deg\""},
      {"empty field", header + "\n" + withField(12, "") + "\n", "column \"fuel_lb\": \"\""},
      {"trailing text", header + "\n" + withField(13, "100x") + "\n", "column \"flaps_pct\": \"100x\""},
      {"flag not 0/1", header + "\n" + withField(9, "2") + "\n", "column \"on_ground\": \"2\" is neither 0 nor 1"},
      {"time goes back", header + "\n" + row + "\n" + withField(0, "1036.6") + "\n", "line 3: time_s 1036.6 does not follow"},
      {"time repeats", header + "\n" + row + "\n" + row + "\n", "line 3: time_s 1036.8"},
      {"negative time", header + "\n" + withField(0, "-1") + "\n", "time_s -1"},
  };
  for (const Case& c : cases) {
    auto rows = support::ParseRecordedFlight(c.text);
    ASSERT_FALSE(rows) << c.name;
    EXPECT_NE(rows.error().Text().find(c.error), std::string::npos) << c.name << ": " << rows.error().Text();
  }
}

TEST(RecordedFlight, AcceptsColumnsInAnyOrderAndCRLF) {
  // Same columns, reversed order, Windows line ends, a blank line at the end.
  std::vector<std::string> names;
  std::vector<std::string> values;
  for (std::string_view src : {kHeader, kRow}) {
    std::vector<std::string>& out = names.empty() ? names : values;
    size_t begin = 0;
    for (;;) {
      const size_t comma = src.find(',', begin);
      out.insert(out.begin(), std::string(src.substr(begin, comma - begin)));
      if (comma == std::string_view::npos) break;
      begin = comma + 1;
    }
  }
  std::string text;
  for (const auto* list : {&names, &values}) {
    for (size_t i = 0; i < list->size(); ++i) text += (i ? "," : "") + (*list)[i];
    text += "\r\n";
  }
  text += "\r\n";
  support::RecordedFlightOptions options;
  options.simulator = "msfs";
  auto rows = support::ParseRecordedFlight(text, options);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  const Telemetry& t = rows->front();
  EXPECT_EQ(t.Timestamp.Sub(options.start), std::chrono::milliseconds(1036800));
  EXPECT_EQ(t.Latitude, 63.9850320);
  EXPECT_EQ(t.Longitude, -22.6005799);
  EXPECT_EQ(t.VerticalSpeedFPM, -40);
  EXPECT_EQ(t.HeadingDegrees, 270.8);
  EXPECT_TRUE(t.OnGround && !t.ParkingBrake && t.EngineRunning && t.GearDown && t.BeaconLight && t.StrobeLight);
  EXPECT_FALSE(t.LandingLight || t.Paused || t.Slew);
  EXPECT_EQ(t.Simulator, "msfs");
}

TEST(RecordedFlight, MissingFileNamesThePath) {
  auto rows = support::LoadRecordedFlight(support::RecordedFlightPath(7));
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().Text().find("c172p_bikf28_circuit_b_7hz.csv"), std::string::npos) << rows.error().Text();
}

}  // namespace
