/*
 * Checks the clamping rules, the making of events and the JSON text of the flight records, mostly
 * by comparing whole records so that a change in an unrelated field fails too. finalSample() gives
 * a sample with every number in range, and numericFields() lists the clamped fields as member
 * pointers; the clamping tests walk that list and spoil one field at a time. Cases that depend on
 * the current time pass a fake clock. The event counter is shared by the whole process, so tests
 * compare ids with each other or by pattern and never expect a fixed counter value. The JSON tests
 * pin the exact text, then read it back.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "flight/event_builder.h"
#include "support/fake_clock.h"
#include "flight/flight_test_util.h"

namespace flight {
namespace {

using testing::kNaN;
constexpr double kInf = std::numeric_limits<double>::infinity();

// This instant is 1780315200000 in Unix milliseconds, the number that the id checks below build
// on.
base::Time noonUTC() { return base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0); }

// A sample on short final into Keflavik.
Telemetry finalSample() {
  // Every number lies inside its clamping range, so sanitizing this sample changes nothing until a
  // test spoils a field.
  Telemetry t;
  // The last argument is in nanoseconds: 800000000 gives the .8 seconds seen in the JSON text.
  t.Timestamp = base::Time::FromCivilUTC(2026, 6, 1, 12, 17, 16, 800000000);
  t.Latitude = 63.985032;
  t.Longitude = -22.5999490;
  t.AltitudeFeet = 159.4;
  t.AGLFeet = 7.25;
  t.IndicatedAirspeedKnots = 59.8;
  t.GroundSpeedKnots = 60.5;
  t.VerticalSpeedFPM = -193.5;
  t.HeadingDegrees = 270.8;
  t.OnGround = false;
  t.ParkingBrake = false;
  t.EngineRunning = true;
  t.FuelPounds = 54.65;
  t.FlapsPercent = 100;
  t.GearDown = true;
  t.BeaconLight = true;
  t.StrobeLight = true;
  t.LandingLight = true;
  t.Paused = false;
  t.Slew = false;
  t.AircraftTitle = "Cessna 172P";
  t.Simulator = "xplane";
  return t;
}

// The ten clamped fields, by name, in both records, with a value outside each
// range and an acceptable one.
struct NumericField {
  const char* name;
  // Member pointers let one loop reach the same quantity in both records, which are unrelated
  // types.
  double Telemetry::*telemetry;
  double EventSnapshot::*snapshot;
  // Must be unacceptable for this field's range, since the tests also use it as a spoiled
  // fallback.
  double bad;
  // Must be in range and differ from finalSample()'s value, or taking the fallback could not be
  // told from keeping the sample.
  double good;
};
// Built on the first call and then shared; callers get a reference to the one table.
const std::vector<NumericField>& numericFields() {
  // Several bad values sit just past a bound, such as 100001 feet against 100000, to catch a bound
  // that is off by a little. Fuel and flaps use infinity and NaN instead. A new clamped field
  // needs a row here, otherwise no loop below covers it.
  static const std::vector<NumericField> fields = {
      {"latitude", &Telemetry::Latitude, &EventSnapshot::Latitude, 95, 45.5},
      {"longitude", &Telemetry::Longitude, &EventSnapshot::Longitude, -180.5, 120.25},
      {"altitude", &Telemetry::AltitudeFeet, &EventSnapshot::AltitudeFeet, 100001, 35000},
      {"agl", &Telemetry::AGLFeet, &EventSnapshot::AGLFeet, -2501, 1200},
      {"ias", &Telemetry::IndicatedAirspeedKnots, &EventSnapshot::IndicatedAirspeedKnots, -1, 250},
      {"groundspeed", &Telemetry::GroundSpeedKnots, &EventSnapshot::GroundSpeedKnots, 1500.5, 420},
      {"vertical speed", &Telemetry::VerticalSpeedFPM, &EventSnapshot::VerticalSpeedFPM, -25000,
       -800},
      {"heading", &Telemetry::HeadingDegrees, &EventSnapshot::HeadingDegrees, 361, 90},
      {"fuel", &Telemetry::FuelPounds, &EventSnapshot::FuelPounds, kInf, 12000},
      {"flaps", &Telemetry::FlapsPercent, &EventSnapshot::FlapsPercent, kNaN, 30},
  };
  return fields;
}

TEST(SafeNumberTest, FirstAcceptableOfValueFallbackZeroMin) {
  struct Case {
    double value, fallback, min, max, want;
  };
  // The rows walk through the four choices in turn. In the row 25, 30, 10, 20 both numbers are too
  // large and 0 is outside, which leaves min, 10. In the last row 0 is itself outside -5 to -1, so
  // it is refused as value, as fallback and as default, and -5 remains.
  const std::vector<Case> cases = {
      {kNaN, 5, 0, 10, 5},
      {kNaN, kNaN, -90, 90, 0},
      {kInf, 2000, 0, 1500, 0},
      {25, 30, 10, 20, 10},
      // Bounds are inclusive.
      {360, 1, 0, 360, 360},
      {100, 1, 0, 100, 100},
      {-90, 1, -90, 90, -90},
      {0, 5, 0, 10, 0},
      {10.000001, 3, 0, 10, 3},
      {-kInf, -kInf, -20000, 20000, 0},
      {kNaN, 11, 5, 10, 5},
      {kNaN, 7, 5, 10, 7},
      {-3, -2, -5, -1, -3},
      {0, 0, -5, -1, -5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safeNumber(c.value, c.fallback, c.min, c.max), c.want)
        << c.value << " " << c.fallback << " [" << c.min << ", " << c.max << "]";
  }
}

TEST(SafeNumberTest, VerticalSpeed) {
  // -25000 is below -20000, so the fallback is taken; with NaN as fallback the next line ends at
  // 0. -20000 itself is on the bound and stays, while 20000.5 and 30000 both miss the upper one.
  EXPECT_EQ(SanitizeVerticalSpeedFPM(-25000, -800), -800);
  EXPECT_EQ(SanitizeVerticalSpeedFPM(-25000, kNaN), 0);
  EXPECT_EQ(SanitizeVerticalSpeedFPM(-20000, -800), -20000);
  EXPECT_EQ(SanitizeVerticalSpeedFPM(20000.5, 30000), 0);
  EXPECT_EQ(SanitizeVerticalSpeedFPM(-650, 0), -650);
}

TEST(SanitizeTelemetryTest, EachFieldFallsBackToTheSameFieldOnly) {
  Telemetry fallback = finalSample();
  // The ten good values all differ, so a field that fell back to the wrong neighbour would show up
  // in the comparison.
  for (const NumericField& f : numericFields()) fallback.*f.telemetry = f.good;

  for (const NumericField& f : numericFields()) {
    // A fresh sample each round keeps exactly one field bad.
    Telemetry t = finalSample();
    t.*f.telemetry = f.bad;
    const Telemetry out = SanitizeTelemetryForAPI(t, fallback);
    // Starts from the spoiled input and repairs the one field, so the comparison also proves that
    // nothing else moved. It also removes the NaN of the flaps row, which would never compare
    // equal.
    Telemetry want = t;
    want.*f.telemetry = f.good;
    EXPECT_EQ(out, want) << f.name;

    // With an unusable fallback too, the field becomes 0.
    Telemetry badFallback = fallback;
    badFallback.*f.telemetry = f.bad;
    // Every range holds 0, so with value and fallback both refused the result is 0 for all ten
    // fields.
    EXPECT_EQ(SanitizeTelemetryForAPI(t, badFallback).*f.telemetry, 0) << f.name;
  }

  // Values in range, booleans and texts pass through unchanged.
  Telemetry t = finalSample();
  // The upper bound of the heading, which must not be replaced by the fallback's 90.
  t.HeadingDegrees = 360;
  // The flags set here are false in the fallback, so copying them from there would be noticed.
  t.OnGround = true;
  t.ParkingBrake = true;
  t.Paused = true;
  t.Slew = true;
  t.AircraftTitle = "A320 <neo> & co";
  EXPECT_EQ(SanitizeTelemetryForAPI(t, fallback), t);
}

TEST(SanitizeTelemetryTest, TimeRules) {
  const Telemetry fallback = finalSample();

  // A set time is kept as it is, offset and all.
  Telemetry t = finalSample();
  t.Timestamp = *base::Time::ParseRFC3339("2026-06-01T14:17:16.5+02:00");
  const Telemetry kept = SanitizeTelemetryForAPI(t, fallback);
  // Compares the text rather than the Time, because two times are equal when they name the same
  // instant, and a silent conversion to UTC would go unseen.
  EXPECT_EQ(kept.Timestamp.FormatRFC3339(), "2026-06-01T14:17:16.5+02:00");

  // Without one the fallback's time is taken.
  t.Timestamp = base::Time();
  // t still has a zero time here, and the fallback's is set, so the clock is not consulted.
  EXPECT_EQ(SanitizeTelemetryForAPI(t, fallback).Timestamp, fallback.Timestamp);

  // Without either, the clock's time in UTC.
  const support::FakeClock clock(*base::Time::ParseRFC3339("2026-06-01T14:17:16.5+02:00"));
  // An empty Telemetry has a zero time too, which leaves only the clock. Its 14:17:16.5 at +02:00
  // must come out as 12:17:16.5Z.
  const Telemetry now = SanitizeTelemetryForAPI(t, Telemetry{}, clock);
  EXPECT_EQ(now.Timestamp, clock.Now());
  EXPECT_EQ(now.Timestamp.FormatRFC3339(), "2026-06-01T12:17:16.5Z");
}

TEST(SanitizeEventTest, ClampsACopyOfTheSnapshot) {
  Telemetry fallback = finalSample();
  // As in the telemetry test, distinct fallback values reveal a field that falls back to the wrong
  // one.
  for (const NumericField& f : numericFields()) fallback.*f.telemetry = f.good;

  const Event original = NewEvent(kind::kTouchdown, "Touchdown: -194 fpm", Severity::kInfo,
                                  noonUTC(), Phase::kApproach, finalSample());
  for (const NumericField& f : numericFields()) {
    Event e = original;
    // Set so that the comparison also covers a field outside the snapshot, which must survive the
    // copy.
    e.DiversionAirport = "BIRK";
    (*e.Snapshot).*f.snapshot = f.bad;
    const Event out = SanitizeEventForAPI(e, fallback);
    const double kept = (*e.Snapshot).*f.snapshot;
    // NaN is not equal to itself, so the flaps row needs the isnan test to count as unchanged.
    EXPECT_TRUE(kept == f.bad || (std::isnan(kept) && std::isnan(f.bad)))
        << f.name << ": the input must not change";
    Event want = e;
    (*want.Snapshot).*f.snapshot = f.good;
    EXPECT_EQ(out, want) << f.name;
  }

  // Without a snapshot there is nothing to clamp, and none may be created.
  Event bare = original;
  bare.Snapshot.reset();
  EXPECT_EQ(SanitizeEventForAPI(bare, fallback), bare);
}

TEST(NewEventTest, IdTimeAndSnapshot) {
  Telemetry t = finalSample();
  t.Latitude = 95;              // kept: clamping waits for the upload
  t.VerticalSpeedFPM = -25000;  // clamped now, with fallback 0
  // The extra 123 milliseconds must appear at the end of the id's first part, 1780315200123.
  const base::Time at = noonUTC().Add(std::chrono::milliseconds(123));
  const Event e = NewEvent(kind::kGear, "Gear down", Severity::kInfo, at, Phase::kApproach, t);

  std::smatch m;
  // The counter is matched only as a number from 1 up without leading zeros, since tests that ran
  // earlier in this process may have moved it.
  ASSERT_TRUE(std::regex_match(e.ID, m, std::regex(R"(^(\d+)-gear-([1-9]\d*)$)"))) << e.ID;
  EXPECT_EQ(m[1].str(), "1780315200123");
  EXPECT_EQ(e.Kind, "gear");
  EXPECT_EQ(e.Message, "Gear down");
  EXPECT_EQ(e.Severity, flight::Severity::kInfo);
  EXPECT_EQ(e.Timestamp, at);
  EXPECT_EQ(e.Phase, flight::Phase::kApproach);
  EXPECT_EQ(e.DiversionAirport, "");
  EXPECT_EQ(e.DiversionReason, "");

  // Built by hand from the sample rather than through NewEvent, so a field mixed up there cannot
  // hide.
  EventSnapshot want;
  want.Latitude = 95;
  want.Longitude = t.Longitude;
  want.HeadingDegrees = t.HeadingDegrees;
  want.AltitudeFeet = t.AltitudeFeet;
  want.AGLFeet = t.AGLFeet;
  want.IndicatedAirspeedKnots = t.IndicatedAirspeedKnots;
  want.GroundSpeedKnots = t.GroundSpeedKnots;
  // -25000 is out of range and NewEvent passes 0 as fallback, while the equally bad latitude of 95
  // stays.
  want.VerticalSpeedFPM = 0;
  want.FuelPounds = t.FuelPounds;
  want.FlapsPercent = t.FlapsPercent;
  want.GearDown = true;
  want.OnGround = false;
  want.ParkingBrake = false;
  want.EngineRunning = true;
  ASSERT_TRUE(e.Snapshot);
  EXPECT_EQ(*e.Snapshot, want);

  // The counter moves by one per event, whatever the kind.
  const Event next = NewEvent(kind::kFlaps, "Flaps", Severity::kInfo, at, Phase::kUnset, t);
  // A fatal check, because m[1] is read below and holds nothing useful when the match fails.
  ASSERT_TRUE(std::regex_match(next.ID, m, std::regex(R"(^1780315200123-flaps-(\d+)$)")))
      << next.ID;
  // The counter is what follows the last dash, whatever the kind contains.
  const uint64_t first = std::stoull(e.ID.substr(e.ID.rfind('-') + 1));
  // Exactly one more holds only because no other thread makes events between the two calls.
  EXPECT_EQ(std::stoull(m[1].str()), first + 1);
}

TEST(NewEventTest, TimeZoneAndCurrentTime) {
  // Given in another zone: the same instant, written in UTC.
  const base::Time local = *base::Time::ParseRFC3339("2026-06-01T14:00:00.25+02:00");
  const Event e =
      NewEvent(kind::kPause, "Paused", Severity::kWarning, local, flight::Phase::kCruise, Telemetry{});
  // Equal as instants although the offsets differ, which is why the offset gets its own check on
  // the next line.
  EXPECT_EQ(e.Timestamp, local);
  EXPECT_EQ(e.Timestamp.OffsetSeconds(), 0);
  EXPECT_EQ(e.Timestamp.FormatRFC3339(), "2026-06-01T12:00:00.25Z");
  // The quarter second becomes 250 milliseconds in the id, on top of noon UTC.
  EXPECT_TRUE(e.ID.starts_with("1780315200250-pause-")) << e.ID;

  // Not given: the clock's time, in UTC.
  const support::FakeClock clock(*base::Time::ParseRFC3339("2026-06-01T14:00:00.75+02:00"));
  // A zero time asks NewEvent to read the clock it was given.
  const Event now = NewEvent(kind::kPause, "Paused", Severity::kWarning, base::Time(), Phase::kUnset, {}, clock);
  EXPECT_EQ(now.Timestamp.FormatRFC3339(), "2026-06-01T12:00:00.75Z");
  // The id is built from the clock's time as well, not from the zero time that was passed.
  EXPECT_TRUE(now.ID.starts_with("1780315200750-pause-")) << now.ID;
}

TEST(NewEventTest, IdsStayUniqueAcrossThreadsInOneMillisecond) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  // One list per thread, all made before the threads start, so each thread appends to its own list
  // without a lock.
  std::vector<std::vector<std::string>> ids(kThreads);
  {
    // The inner block matters: leaving it destroys the jthreads, which joins them, so the lists
    // are complete before they are read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // i is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&ids, i] {
        for (int n = 0; n < kPerThread; ++n) {
          // Time and kind are the same in every call, so only the counter can keep the ids apart.
          ids[i].push_back(
              NewEvent(kind::kGear, "Gear up", Severity::kInfo, noonUTC(), Phase::kUnset, {}).ID);
        }
      });
    }
  }
  std::set<std::string> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  // The set drops repeats, so anything below 4 times 1000, or 4000, means that two events shared
  // an id.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

// --- JSON ---

TEST(TelemetryJSONTest, ExactTextWithAll22Keys) {
  Telemetry t = finalSample();
  t.AircraftTitle = "Cessna <172P> & \"Skyhawk\"";
  // Pins key order and number form as well as values: 100 is written without a decimal part, and
  // -22.5999490 loses its last zero.
  const std::string want =
      R"({"timestamp":"2026-06-01T12:17:16.8Z","latitude":63.985032,"longitude":-22.599949,)"
      R"("altitude_ft":159.4,"agl_ft":7.25,"ias_kt":59.8,"groundspeed_kt":60.5,)"
      R"("vertical_speed_fpm":-193.5,"heading_deg":270.8,"on_ground":false,)"
      R"("parking_brake":false,"engine_running":true,"fuel_lb":54.65,"flaps_pct":100,)"
      R"("gear_down":true,"beacon_light":true,"strobe_light":true,"landing_light":true,)"
      R"("paused":false,"slew":false,)"
      R"("aircraft_title":"Cessna \u003c172P\u003e \u0026 \"Skyhawk\"","simulator":"xplane"})";
  EXPECT_EQ(base::json::Dump(base::json::Value(t)), want);

  // A record never set still writes every key, with the zero time.
  const base::json::Value zero(Telemetry{});
  // The steady stamp is not among the 22 keys.
  EXPECT_EQ(zero.size(), 22u);
  EXPECT_EQ(zero["timestamp"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero["aircraft_title"], "");
}

TEST(TelemetryJSONTest, RoundTripAndDecodeFirst) {
  Telemetry t = finalSample();
  // These four flags are false in finalSample(); setting them shows that true is read back and not
  // just left at its default.
  t.OnGround = true;
  t.ParkingBrake = true;
  t.Paused = true;
  t.Slew = true;
  // A character outside ASCII must survive the trip as well.
  t.AircraftTitle = "Airbus A320neo ✈";
  const std::string text = base::json::Dump(base::json::Value(t));
  auto back = base::json::Decode<Telemetry>(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, t);
  // Time equality ignores the offset, so the text is compared too.
  EXPECT_EQ(back->Timestamp.FormatRFC3339(), t.Timestamp.FormatRFC3339());

  // DecodeFirst takes the first value and leaves the second one after it alone, where Decode
  // refuses trailing text, as the last check of StrictReading shows.
  auto first = base::json::DecodeFirst<Telemetry>(text + "\n{\"latitude\":1}");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, t);
}

TEST(TelemetryJSONTest, StrictReading) {
  struct Case {
    const char* text;
    const char* key;  // named in the error; nullptr when the read succeeds
  };
  // No value is converted between types: the text "true" and the number 1 are both refused for a
  // flag. The last two rows are not objects, so their errors have no key to name.
  const std::vector<Case> cases = {
      {R"({"on_ground":"true"})", "on_ground"},
      {R"({"on_ground":1})", "on_ground"},
      {R"({"latitude":"1"})", "latitude"},
      {R"({"latitude":true})", "latitude"},
      {R"({"aircraft_title":5})", "aircraft_title"},
      {R"({"timestamp":"yesterday"})", "timestamp"},
      {R"({"timestamp":12})", "timestamp"},
      {R"([1,2])", nullptr},
      {R"("text")", nullptr},
  };
  for (const Case& c : cases) {
    auto got = base::json::Decode<Telemetry>(c.text);
    // Every row must fail, including the two without a key.
    ASSERT_FALSE(got) << c.text;
    if (c.key) {
      // Looks for the key in quotes, so a longer key that merely contains it does not count.
      EXPECT_NE(got.error().Text().find(std::string("\"") + c.key + "\""), std::string::npos)
          << got.error().Text();
    }
  }

  // Unknown keys are ignored; missing keys and null leave zero values.
  auto partial = base::json::Decode<Telemetry>(
      R"({"latitude":12.5,"heading_deg":null,"on_ground":true,"extra":{"x":[1]}})");
  ASSERT_TRUE(partial) << partial.error().Text();
  Telemetry want;
  want.Latitude = 12.5;
  want.OnGround = true;
  // The heading given as null stays at 0, and the unknown nested object leaves no trace.
  EXPECT_EQ(*partial, want);
  // A failed read would yield finalSample() and break the comparison, so this proves that a bare
  // null reads as an empty record.
  EXPECT_EQ(base::json::Decode<Telemetry>("null").value_or(finalSample()), Telemetry{});
  EXPECT_FALSE(base::json::Decode<Telemetry>(R"({"latitude":1} x)"));
}

TEST(TelemetryJSONTest, NonFiniteNumbersWrittenAsNullReadAsZero) {
  Telemetry t = finalSample();
  // One field for each kind of number that JSON cannot express: NaN, plus infinity and minus
  // infinity.
  t.Latitude = kNaN;
  t.AGLFeet = kInf;
  t.VerticalSpeedFPM = -kInf;
  const std::string text = base::json::Dump(base::json::Value(t));
  // The key stays in the text with null as its value; it is not dropped.
  EXPECT_NE(text.find(R"("latitude":null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("agl_ft":null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("vertical_speed_fpm":null,)"), std::string::npos) << text;
  auto back = base::json::Decode<Telemetry>(text);
  ASSERT_TRUE(back) << back.error().Text();
  // t cannot be compared directly, since its NaN never equals anything; the three spoiled fields
  // are expected as 0.
  Telemetry want = t;
  want.Latitude = 0;
  want.AGLFeet = 0;
  want.VerticalSpeedFPM = 0;
  EXPECT_EQ(*back, want);
}

TEST(EventJSONTest, OptionalKeysOmittedWhenEmpty) {
  Event e;
  // A hand-written id, since one from NewEvent would carry an unpredictable counter into the exact
  // text.
  e.ID = "1780315200000-gear-7";
  e.Kind = "gear";
  e.Message = "Gear down";
  e.Severity = flight::Severity::kInfo;
  e.Timestamp = noonUTC();
  // Phase, snapshot and both diversion fields are still empty, so the text ends after the
  // timestamp.
  EXPECT_EQ(base::json::Dump(base::json::Value(e)),
            R"({"id":"1780315200000-gear-7","kind":"gear","message":"Gear down",)"
            R"("severity":"info","timestamp":"2026-06-01T12:00:00Z"})");

  e.Phase = flight::Phase::kCruise;
  // The airport stays empty, which shows that the two diversion keys are omitted independently of
  // each other.
  e.DiversionReason = "weather";
  EXPECT_EQ(base::json::Dump(base::json::Value(e)),
            R"({"id":"1780315200000-gear-7","kind":"gear","message":"Gear down",)"
            R"("severity":"info","timestamp":"2026-06-01T12:00:00Z","phase":"cruise",)"
            R"("diversion_reason":"weather"})");
}

TEST(EventJSONTest, FullEventKeyOrderAndRoundTrip) {
  Event e = NewEvent(kind::kDiversion, "Diverting to BIRK", Severity::kAdvisory,
                     noonUTC().Add(std::chrono::microseconds(1500)), Phase::kCruise,
                     finalSample());
  e.DiversionAirport = "BIRK";
  e.DiversionReason = "weather";
  const base::json::Value v(e);
  std::vector<std::string> keys;
  // Walks the keys in the order the value holds them, so a reordered field list fails here.
  for (const auto& item : v.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "message", "severity", "timestamp",
                                            "phase", "snapshot", "diversion_airport",
                                            "diversion_reason"}));
  // 1500 microseconds are 0.0015 seconds, so the fraction keeps more than milliseconds.
  EXPECT_EQ(v["timestamp"], "2026-06-01T12:00:00.0015Z");
  // The snapshot has its own key order: heading comes before altitude here, but after vertical
  // speed in a sample.
  EXPECT_EQ(base::json::Dump(v["snapshot"]),
            R"({"latitude":63.985032,"longitude":-22.599949,"heading_deg":270.8,)"
            R"("altitude_ft":159.4,"agl_ft":7.25,"ias_kt":59.8,"groundspeed_kt":60.5,)"
            R"("vertical_speed_fpm":-193.5,"fuel_lb":54.65,"flaps_pct":100,"gear_down":true,)"
            R"("on_ground":false,"parking_brake":false,"engine_running":true})");

  auto back = base::json::Decode<Event>(base::json::Dump(v));
  ASSERT_TRUE(back) << back.error().Text();
  // Holds because the sample is in range; NewEvent left its vertical speed of -193.5 alone.
  EXPECT_EQ(*back, e);

  // The opposite case: the four optional keys are missing from the text and must read back as
  // empty.
  Event bare = e;
  bare.Snapshot.reset();
  bare.Phase = Phase::kUnset;
  bare.DiversionAirport.clear();
  bare.DiversionReason.clear();
  auto bareBack = base::json::Decode<Event>(base::json::Dump(base::json::Value(bare)));
  ASSERT_TRUE(bareBack) << bareBack.error().Text();
  EXPECT_EQ(*bareBack, bare);
}

TEST(EventJSONTest, PhasesAndSeveritiesAreWrittenAndReadAsTheirTexts) {
  // kUnset is not listed, because its empty text makes the phase key disappear from an event.
  const std::pair<Phase, const char*> phases[] = {
      {Phase::kIdle, "idle"},         {Phase::kArmed, "armed"},       {Phase::kPushback, "pushback"},
      {Phase::kTaxiOut, "taxi_out"},  {Phase::kTakeoff, "takeoff"},   {Phase::kClimb, "climb"},
      {Phase::kCruise, "cruise"},     {Phase::kDescent, "descent"},   {Phase::kApproach, "approach"},
      {Phase::kLanding, "landing"},   {Phase::kTaxiIn, "taxi_in"},    {Phase::kBlockIn, "block_in"},
      {Phase::kReview, "review"},     {Phase::kCanceled, "canceled"},
  };
  // The value goes out as its text under key, and comes back as itself.
  auto roundTrips = [](auto Event::*field, auto value, const std::string& key, const char* text) {
    // Names the current text in a failure message, as all values share the lines below.
    SCOPED_TRACE(text);
    Event e;
    // The same lambda serves both fields, because the member pointer and the value are both
    // deduced.
    e.*field = value;
    const std::string json = base::json::Encode(e);
    // Searches for key and text together, for example "phase":"idle" with all its quotes, so a
    // longer text cannot match.
    EXPECT_NE(json.find('"' + key + R"(":")" + text + '"'), std::string::npos) << json;
    auto back = base::json::Decode<Event>(json);
    // A failure here leaves only the lambda, so the remaining values are still tried.
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ((*back).*field, value);
  };
  for (const auto& [phase, text] : phases) roundTrips(&Event::Phase, phase, "phase", text);
  const std::pair<Severity, const char*> severities[] = {
      {Severity::kInfo, "info"}, {Severity::kWarning, "warning"}, {Severity::kAdvisory, "advisory"}};
  for (const auto& [severity, text] : severities) roundTrips(&Event::Severity, severity, "severity", text);

  // An event read back from a queue file with a severity or phase this
  // build does not know keeps them, and is sent on as it was read.
  const std::string foreign = R"({"id":"e1","kind":"gear","message":"Gear down","severity":"WARNING",)"
                              R"("timestamp":"2026-06-01T12:00:00Z","phase":"Holding"})";
  auto read = base::json::Decode<Event>(foreign);
  ASSERT_TRUE(read) << read.error().Text();
  // "WARNING" is not taken for "warning": texts match by exact case, so there is no enum value,
  // and the text is kept instead.
  EXPECT_EQ(read->Severity.Get(), std::nullopt);
  EXPECT_EQ(read->Severity.Text(), "WARNING");
  EXPECT_EQ(read->Phase.Get(), std::nullopt);
  EXPECT_EQ(read->Phase.Text(), "Holding");
  // Byte for byte the same, which also requires the input to list its keys in the record's own
  // order.
  EXPECT_EQ(base::json::Encode(*read), foreign);
}

TEST(EventJSONTest, StrictReading) {
  struct Case {
    const char* text;
    const char* path;  // where the error says the bad value was
  };
  // A bad value inside the snapshot is reported with its dotted path, such as snapshot.fuel_lb.
  // The timestamp row is well formed except for its month, 13.
  const std::vector<Case> cases = {
      {R"({"id":7})", "id"},
      {R"({"snapshot":"none"})", "snapshot"},
      {R"({"snapshot":[]})", "snapshot"},
      {R"({"snapshot":{"gear_down":"yes"}})", "snapshot.gear_down"},
      {R"({"snapshot":{"fuel_lb":"1"}})", "snapshot.fuel_lb"},
      {R"({"timestamp":"2026-13-01T00:00:00Z"})", "timestamp"},
  };
  for (const Case& c : cases) {
    auto got = base::json::Decode<Event>(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.error().Text().find(std::string("\"") + c.path + "\""), std::string::npos)
        << got.error().Text();
  }
  // A null snapshot reads as absent, not as a snapshot full of zeros.
  auto nullSnapshot = base::json::Decode<Event>(R"({"id":"x","snapshot":null,"phase":null})");
  ASSERT_TRUE(nullSnapshot) << nullSnapshot.error().Text();
  EXPECT_FALSE(nullSnapshot->Snapshot);
  EXPECT_EQ(nullSnapshot->ID, "x");

  // Null is what a NaN latitude is written as, so the snapshot must still be read, with 0 in that
  // field and the flag beside it kept.
  auto nanSnapshot =
      base::json::Decode<Event>(R"({"snapshot":{"latitude":null,"gear_down":true}})");
  ASSERT_TRUE(nanSnapshot) << nanSnapshot.error().Text();
  ASSERT_TRUE(nanSnapshot->Snapshot);
  EXPECT_EQ(nanSnapshot->Snapshot->Latitude, 0);
  EXPECT_TRUE(nanSnapshot->Snapshot->GearDown);
}

}  // namespace
}  // namespace flight
