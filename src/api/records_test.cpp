// The JSON form of the web service records: keys and their order, what is
// always written, null for absent optionals, and strict reading.
#include "api/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/map_tiles.h"

namespace api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Joins the record's top-level keys with commas, in the order the JSON value iterates them. The
// expected lists are not alphabetical ("token,expires_at,pilot,remembered"), so the comparison
// holds only while the JSON value type keeps insertion order. Keys of nested records are not
// visited.
template <typename T>
std::string keys(const T& record) {
  base::json::Value v(record);
  std::string out;
  // An empty out marks the first key, so the separator goes between keys only: "" becomes "id",
  // then "id,bid_id". The parentheses are needed because + binds tighter than ?:.
  for (auto it = v.begin(); it != v.end(); ++it) out += (out.empty() ? "" : ",") + it.key();
  return out;
}

// Goes through the same Value conversion as keys(), but keeps the values, so tests can pin the
// exact text.
template <typename T>
std::string dump(const T& record) {
  return base::json::Dump(base::json::Value(record));
}

// Writes the record, reads that text back and returns the result for the caller to compare. A
// failed decode is reported here and yields a default T, so the caller's comparison runs without
// touching an empty result.
template <typename T>
T roundTrip(const T& record) {
  auto back = base::json::Decode<T>(dump(record));
  // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value and do not compile in
  // a function that returns T. The error text is evaluated only when the check fails.
  EXPECT_TRUE(back) << back.error().Text();
  return back ? *back : T{};
}

// The wire form of every record: every key written, even for an empty record,
// in this order.
TEST(RecordsTest, EveryRecordWritesAllItsKeysInOrder) {
  // One row per record type. The got string is computed while the table is built, so rows for
  // unrelated types can share one struct.
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Each record is default-constructed, so a key that is dropped when its value is empty shows up
  // here as missing. SubmitResponse is the exception: its row lists only "status", because its
  // other two keys are left out when empty. Nothing enumerates the record types, so a new record
  // is covered only once it gets a row. Renaming or reordering a key must be matched here.
  const std::vector<Case> cases = {
      {"LoginRequest", keys(LoginRequest{}), "email,password,remember_me"},
      {"LoginResponse", keys(LoginResponse{}), "token,expires_at,pilot,remembered"},
      {"Pilot", keys(Pilot{}),
       "display_name,callsign,rank,hub,hub_name,current_airport,current_airport_name,total_flights,"
       "flight_time_minutes,avatar_url"},
      {"DashboardResponse", keys(DashboardResponse{}),
       "pilot,stats,next_flight,monthly_stats,rank_progress,server_time"},
      {"DashboardStats", keys(DashboardStats{}), "acars_online,currently_flying,active_sessions,live_flights"},
      {"MonthlyStats", keys(MonthlyStats{}), "month,flights,minutes,distance_nm,average_landing_fpm,limited"},
      {"RankProgress", keys(RankProgress{}), "current_rank,next_rank,required_hours,hours_remaining"},
      {"FlightOption", keys(FlightOption{}),
       "id,bid_id,source,callsign,flight_number,airline_icao,departure,departure_name,departure_latitude,"
       "departure_longitude,arrival,arrival_name,arrival_latitude,arrival_longitude,alternate,alternate_name,"
       "aircraft,aircraft_id,website_aircraft_id,website_aircraft_registration,website_aircraft_type,"
       "website_aircraft_valid,website_aircraft_warning,aircraft_type,aircraft_name,route,flight_time_minutes,"
       "distance_nm,fare_snapshot"},
      {"FareSnapshot", keys(FareSnapshot{}),
       "available,source,currency,target_load_factor,base_load_factor,load_factor_variance,passenger_count,"
       "passenger_capacity,passenger_load_factor,cargo_count,cargo_capacity,cargo_load_factor,projected_revenue,"
       "projected_fare_cost,projected_net,fares,message"},
      {"FareItem", keys(FareItem{}),
       "fare_id,code,name,type,type_id,count,capacity,price,cost,revenue,operating_cost,net,load_factor,"
       "pricing_status"},
      {"FlightListResponse", keys(FlightListResponse{}), "flights"},
      {"FlightSearchRequest", keys(FlightSearchRequest{}),
       "query,departure,arrival,aircraft,source,route_type,duration,distance,sort,page,per_page"},
      {"FlightSearchResponse", keys(FlightSearchResponse{}), "flights,total,page,per_page,has_more"},
      {"AircraftOption", keys(AircraftOption{}),
       "id,registration,icao,name,subfleet,subfleet_name,airport,display,fare_snapshot"},
      {"AircraftListResponse", keys(AircraftListResponse{}), "aircraft"},
      {"CreateBidResponse", keys(CreateBidResponse{}), "created,bid_id,flight_id,message"},
      {"LiveFlightSearchRequest", keys(LiveFlightSearchRequest{}), "departure,arrival,airline,flight_number,aircraft"},
      {"LiveFlightSearchResponse", keys(LiveFlightSearchResponse{}), "available,source,cached_seconds,flights,total"},
      {"LiveFlightOption", keys(LiveFlightOption{}),
       "id,natural_key,airline_icao,airline_name,flight_number,callsign,departure,arrival,departure_time,"
       "arrival_time,duration_minutes,distance_nm,aircraft_type,known_aircraft,departure_terminal,departure_gate,"
       "arrival_terminal,arrival_gate,notes"},
      {"LiveFlightBookResponse", keys(LiveFlightBookResponse{}), "message,flight_id"},
      {"LogbookRequest", keys(LogbookRequest{}), "query,state,page,per_page"},
      {"LogbookResponse", keys(LogbookResponse{}), "entries,total,page,per_page,has_more,stats"},
      {"LogbookEntry", keys(LogbookEntry{}),
       "id,ident,flight_number,departure,departure_name,arrival,arrival_name,aircraft_registration,aircraft_type,"
       "flight_time_minutes,distance_nm,landing_rate_fpm,score,state,state_label,submitted_at"},
      {"LogbookStats", keys(LogbookStats{}), "career_flights,career_flight_time_minutes,accepted,pending,rejected,cancelled"},
      {"FlightReplay", keys(FlightReplay{}), "pirep_id,callsign,departure,arrival,points"},
      {"WeatherResponse", keys(WeatherResponse{}), "source,source_url,fetched_at,error,departure,arrival,alternate"},
      {"WeatherObservation", keys(WeatherObservation{}),
       "icao,available,name,raw_metar,flight_category,temperature_c,temperature_f,dewpoint_c,wind_direction_deg,"
       "wind_speed_kt,wind_gust_kt,visibility_sm,altimeter_hpa,altimeter_inhg,ceiling_ft,conditions,observed_at,"
       "image_url,image_page_url,image_credit,image_license"},
      {"RadioStatus", keys(RadioStatus{}),
       "online,station,artist,title,album,art_url,stream_url,public_url,listeners,is_live,dj,error,updated_at"},
      {"PilotPreferences", keys(PilotPreferences{}), "simbrief_pilot_id"},
      {"SimBriefOFP", keys(SimBriefOFP{}),
       "available,error,pilot_id,ofp_id,generated_at,airac,flight_number,callsign,origin,destination,alternate,"
       "departure_runway,arrival_runway,route,aircraft_icao,aircraft_registration,cost_index,cruise_altitude_ft,"
       "distance_nm,block_fuel_lb,takeoff_fuel_lb,landing_fuel_lb,payload_lb,pax_count,cargo_lb,scheduled_out,"
       "scheduled_off,scheduled_on,scheduled_in,est_time_enroute_seconds,tod_available,tod_latitude,tod_longitude,"
       "tod_ident,tod_source,ofp_download_url,icao_fpl,source"},
      {"RunwayListResponse", keys(RunwayListResponse{}), "icao,runways,source,error"},
      {"VATSIMResponse", keys(VATSIMResponse{}), "available,source,updated_at,controllers,note"},
      {"VATSIMController", keys(VATSIMController{}),
       "callsign,frequency,facility,latitude,longitude,visual_range_nm,distance_nm"},
      {"PresenceReport", keys(PresenceReport{}),
       "client_version,simulator,discord_status,pending_telemetry,pending_events,api_latency_ms"},
      {"StartSessionRequest", keys(StartSessionRequest{}), "flight,simulator"},
      {"SessionResponse", keys(SessionResponse{}), "uuid,status,pirep_id,fare_snapshot,created_at"},
      {"SubmitRequest", keys(SubmitRequest{}), "comments"},
      {"SubmitResponse", keys(SubmitResponse{}), "status"},
      {"MapCapabilities", keys(MapCapabilities{}), "enabled,provider,language,styles"},
  };
  // EXPECT keeps the loop going, so one run lists each record that differs, by name.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RecordsTest, EmptyValuesAreWrittenNotLeftOut) {
  // live_flights is null while the other counts are 0: an unknown count is kept apart from a count
  // of zero.
  EXPECT_EQ(dump(DashboardStats{}),
            R"({"acars_online":0,"currently_flying":0,"active_sessions":0,"live_flights":null})");
  // An empty list is written as [], not null, so a reader can iterate it without a null check.
  EXPECT_EQ(dump(FlightListResponse{}), R"({"flights":[]})");
  // An unset time is still written, as the first instant of year 1, and the nested pilot is
  // written out in full rather than as null.
  EXPECT_EQ(dump(LoginResponse{}),
            R"({"token":"","expires_at":"0001-01-01T00:00:00Z","pilot":{"display_name":"","callsign":"","rank":"",)"
            R"("hub":"","hub_name":"","current_airport":"","current_airport_name":"","total_flights":0,)"
            R"("flight_time_minutes":0,"avatar_url":""},"remembered":false})");
  // A replay point is a bare array without keys, which is why it has no row in the key table.
  // Position alone gives each number its meaning, so the order must not change. Whole values
  // appear as 1500, not 1500.0.
  EXPECT_EQ(dump(ReplayPoint{{64.5, -21.25, 1717236000, 1500, 95}}), "[64.5,-21.25,1717236000,1500,95]");
}

// Reads two texts that complement each other: the first leaves the three optional sections out,
// the second supplies those and leaves out pilot, stats and server_time.
TEST(RecordsTest, DashboardOptionalsReadAbsentAndWriteBackAsNull) {
  auto d = base::json::Decode<DashboardResponse>(
      R"({"pilot":{"display_name":"Ada"},"stats":{"acars_online":4,"live_flights":7},"server_time":"12:00"})");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_FALSE(d->NextFlight);
  EXPECT_FALSE(d->MonthlyStats);
  EXPECT_FALSE(d->RankProgress);
  // Comparing an optional with 7 is false when it is empty, so this checks presence and value
  // together.
  EXPECT_EQ(d->Stats.LiveFlights, 7);
  // The key table pins that these keys are written; here the point is their value once an absent
  // section has been read and written again.
  base::json::Value back(*d);
  EXPECT_TRUE(back["next_flight"].is_null());
  EXPECT_TRUE(back["monthly_stats"].is_null());
  EXPECT_TRUE(back["rank_progress"].is_null());

  // average_landing_fpm is sent as an explicit null, which must read the same as a missing key,
  // while its siblings month and flights are still taken.
  auto full = base::json::Decode<DashboardResponse>(
      R"({"next_flight":{"id":"9"},"monthly_stats":{"month":"2026-06","flights":3,"average_landing_fpm":null},)"
      R"("rank_progress":{"current_rank":"FO","required_hours":50}})");
  ASSERT_TRUE(full) << full.error().Text();
  // ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(full->NextFlight);
  EXPECT_EQ(full->NextFlight->ID, "9");
  ASSERT_TRUE(full->MonthlyStats);
  EXPECT_EQ(full->MonthlyStats->Flights, 3);
  EXPECT_FALSE(full->MonthlyStats->AverageLandingFPM);
  ASSERT_TRUE(full->RankProgress);
  EXPECT_EQ(full->RankProgress->RequiredHours, 50.0);
  // Compares whole records, so the sections missing from the text must also survive being written
  // with their defaults and read again.
  EXPECT_EQ(roundTrip(*full), *full);
}

// The four dumps cover both trailing keys empty, each one set alone, and both set. Dropping a key
// depends only on its own value, and an empty status is still written.
TEST(RecordsTest, SubmitResponseLeavesOutEmptyIdAndMessage) {
  EXPECT_EQ(dump(SubmitResponse{"submitted", "", ""}), R"({"status":"submitted"})");
  EXPECT_EQ(dump(SubmitResponse{"accepted", "P-1", ""}), R"({"status":"accepted","pirep_id":"P-1"})");
  EXPECT_EQ(dump(SubmitResponse{"accepted", "", "ok"}), R"({"status":"accepted","message":"ok"})");
  EXPECT_EQ(dump(SubmitResponse{"", "P", "m"}), R"({"status":"","pirep_id":"P","message":"m"})");
  auto read = base::json::Decode<SubmitResponse>(R"({"status":"accepted","pirep_id":"P-2","message":"m"})");
  ASSERT_TRUE(read);
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // several macro arguments.
  EXPECT_EQ(*read, (SubmitResponse{"accepted", "P-2", "m"}));
}

// Builds a flight with distinct, mostly non-default values, so a field that is lost or swapped in
// conversion breaks equality. The texts include a non-ASCII letter, angle brackets and an
// ampersand to exercise escaping. WebsiteAircraftValid stays unset here; the round-trip test
// assigns it.
FlightOption fullFlight() {
  FlightOption f;
  f.ID = "1001";
  f.BidID = "77";
  f.Source = "charter";
  f.Callsign = "MVA101";
  f.FlightNumber = "101";
  f.AirlineICAO = "MVA";
  f.Departure = "BIKF";
  f.DepartureName = "Keflavík";
  f.DepartureLatitude = 63.985;
  f.DepartureLongitude = -22.6056;
  f.Arrival = "EGLL";
  f.ArrivalName = "London <Heathrow>";
  f.ArrivalLatitude = 51.4706;
  f.ArrivalLongitude = -0.461941;
  f.Alternate = "EGKK";
  f.AlternateName = "Gatwick";
  f.Aircraft = "B738";
  f.AircraftID = "12";
  f.WebsiteAircraftID = "34";
  f.WebsiteAircraftRegistration = "TF-MVA";
  f.WebsiteAircraftType = "B38M";
  f.WebsiteAircraftWarning = "check type";
  f.AircraftType = "B738";
  f.AircraftName = "Boeing 737-800";
  f.Route = "DCT & more";
  f.FlightTimeMinutes = 175;
  f.DistanceNM = 1036.4;
  // Must be a reference: the assignments below fill the snapshot inside f, and a copy would be
  // lost on return.
  FareSnapshot& s = f.FareSnapshot;
  s.Available = true;
  s.Source = "phpvms";
  s.Currency = "EUR";
  s.TargetLoadFactor = 0.82;
  s.BaseLoadFactor = 0.75;
  s.LoadFactorVariance = 0.05;
  s.PassengerCount = 151;
  s.PassengerCapacity = 186;
  s.PassengerLoadFactor = 0.81;
  s.CargoCount = 2300;
  s.CargoCapacity = 4000;
  s.CargoLoadFactor = 0.575;
  s.ProjectedRevenue = 21500.5;
  // A negative amount, so the sign has to survive too. ProjectedFareCost is not assigned and keeps
  // its default.
  s.ProjectedNet = -120;
  // The values are positional and must follow the field order of FareItem. The two fares leave
  // different amounts empty: the first has no operating cost, the second no price, cost or
  // revenue. In the first, 151 seats at 99.5 give the revenue 15024.5; the numbers are typed in,
  // not computed.
  s.Fares = {FareItem{1, "Y", "Economy", "passenger", 0, 151, 186, 99.5, 40, 15024.5, std::nullopt, 9000, 0.81,
                      "priced"},
             FareItem{2, "C", "Cargo", "cargo", 1, 2300, 4000, std::nullopt, std::nullopt, std::nullopt, 10, -5,
                      0.575, ""}};
  s.Message = "estimated";
  return f;
}

TEST(RecordsTest, FlightOptionRoundTripsWithAllKeys) {
  // Three states have to stay distinct: true, false and not known. Reading null as false would
  // fail the last pass.
  for (std::optional<bool> valid : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    FlightOption f = fullFlight();
    f.WebsiteAircraftValid = valid;
    base::json::Value v(f);
    // The count is the same in all three passes, because an absent value is written as null and
    // its key stays. Adding a key to either record means updating these sizes as well as the key
    // table.
    EXPECT_EQ(v.size(), 29u);
    EXPECT_EQ(v["fare_snapshot"].size(), 17u);
    if (valid) {
      EXPECT_EQ(v["website_aircraft_valid"], *valid);
    } else {
      EXPECT_TRUE(v["website_aircraft_valid"].is_null());
    }
    FlightOption back = roundTrip(f);
    EXPECT_EQ(back, f);
    EXPECT_EQ(back.WebsiteAircraftValid, valid);
    // Text equality is checked besides record equality: writing, reading and writing again must
    // give identical output, including the decimals.
    EXPECT_EQ(dump(back), dump(f));
  }
  EXPECT_THAT(dump(fullFlight()), HasSubstr(R"("arrival_name":"London \u003cHeathrow\u003e")"));
}

// Covers records with nested records, lists, optionals and times, mixing filled and default parts
// so that both survive in one value.
TEST(RecordsTest, OtherRecordsRoundTrip) {
  WeatherResponse w;
  w.Source = "metar";
  // Positional again, in field order. Visibility is text, since "10+" is not a number. Arrival and
  // Alternate stay default, so empty observations make the trip beside a filled one.
  w.Departure = WeatherObservation{"BIKF", true, "Keflavik", "BIKF 011200Z 27015G25KT", "VFR", 8.5, 47.3, 2,
                                   270, 15, 25, "10+", 1013.2, 29.92, 2500, "few clouds", "12:00", "u", "p", "c", "l"};
  EXPECT_EQ(roundTrip(w), w);

  LogbookResponse l;
  // A filled entry followed by an empty one: the list must keep its length and order, and the
  // empty entry must not be dropped.
  l.Entries = {LogbookEntry{"P1", "MVA1", "1", "BIKF", "K", "EGLL", "L", "TF-A", "B738", 170, 1036, -140.5, 91,
                            "accepted", "Accepted", "2026-06-01"},
               LogbookEntry{}};
  l.Stats = LogbookStats{10, 2000, 8, 1, 1, 0};
  l.HasMore = true;
  EXPECT_EQ(roundTrip(l), l);

  LiveFlightSearchResponse live;
  live.Flights = {LiveFlightOption{}};
  live.Flights[0].KnownAircraft = {"A320", "A321"};
  EXPECT_EQ(roundTrip(live), live);

  // The time carries nanoseconds. All nine digits must be written, and read back without rounding,
  // or the equality check fails. Compare the unset time in LoginResponse, which is written with no
  // fraction.
  SessionResponse s{"u-1", "open", "P-1", fullFlight().FareSnapshot,
                    base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0, 123456789)};
  EXPECT_EQ(roundTrip(s), s);
  EXPECT_THAT(dump(s), HasSubstr(R"("created_at":"2026-06-01T12:00:00.123456789Z")"));

  // Latitude is set and longitude is not: the two are optional independently, and a null in one
  // must not clear the other.
  VATSIMResponse v{true, "vatsim", "now", {VATSIMController{"EGLL_TWR", "118.500", "TWR", 51.47, std::nullopt, 50, 3.2}},
                   ""};
  EXPECT_EQ(roundTrip(v), v);

  // The second point is given a single number, so a partly filled point has to compare equal after
  // the trip as well.
  FlightReplay r{"P-1", "MVA1", "BIKF", "EGLL", {ReplayPoint{{1, 2, 3, 4, 5}}, ReplayPoint{{7}}}};
  EXPECT_EQ(roundTrip(r), r);

  SimBriefOFP plan;
  plan.Available = true;
  plan.PaxCount = 151;
  plan.EstTimeEnrouteSeconds = 9000;
  plan.ICAOFlightPlan = "(FPL-MVA101-IS";
  EXPECT_EQ(roundTrip(plan), plan);
}

// Each row decodes a small text into one record type and expects either success or an error that
// names the path to the bad value.
TEST(RecordsTest, ReadingIsStrict) {
  struct Case {
    std::string name;
    // Hides the record type behind one signature, so rows for different records fit in a single
    // table.
    std::function<base::Status(std::string_view)> decode;
    std::string json;
    std::string wantError;  // "" for success
  };
  // Turns a record type into a decode function. The argument serves only to deduce T; its value is
  // ignored. The returned lambda captures nothing, drops the decoded record and passes on just
  // success or the error.
  auto as = [](auto record) {
    using T = decltype(record);
    return [](std::string_view text) -> base::Status {
      auto r = base::json::Decode<T>(text);
      if (!r) return base::Fail(r.error());
      return base::Ok();
    };
  };
  // Numbers convert one way: 50 is accepted for a float, but 2.0 is refused for an integer
  // although it is whole. The integer limit is that of a signed 64-bit value: 9223372036854775807
  // passes and one more fails. List positions in a path count from zero, so flights[1] is the
  // second flight. Text and bools are not converted from other types. Unknown keys are skipped,
  // and null is accepted as if the key were missing. A top-level value that is not an object has
  // no path, so its message says what was wanted.
  const std::vector<Case> cases = {
      {"integer as float", as(Pilot{}), R"({"total_flights":1.5})", R"(cannot read "total_flights")"},
      {"integer as text", as(Pilot{}), R"({"total_flights":"1"})", R"(cannot read "total_flights")"},
      {"integer written with a fraction", as(Pilot{}), R"({"total_flights":2.0})", R"(cannot read "total_flights")"},
      {"integer out of range", as(Pilot{}), R"({"total_flights":9223372036854775808})",
       R"(cannot read "total_flights")"},
      {"largest integer", as(Pilot{}), R"({"total_flights":9223372036854775807})", ""},
      {"optional integer as float", as(LogbookEntry{}), R"({"score":2.5})", R"(cannot read "score")"},
      {"float from an integer", as(RankProgress{}), R"({"required_hours":50})", ""},
      {"float as text", as(RankProgress{}), R"({"required_hours":"50"})", R"(cannot read "required_hours")"},
      {"bool as text", as(LoginRequest{}), R"({"remember_me":"true"})", R"(cannot read "remember_me")"},
      {"bool as number", as(LoginRequest{}), R"({"remember_me":1})", R"(cannot read "remember_me")"},
      {"optional bool as text", as(FlightOption{}), R"({"website_aircraft_valid":"false"})",
       R"(cannot read "website_aircraft_valid")"},
      {"text as number", as(FlightOption{}), R"({"id":1001})", R"(cannot read "id")"},
      {"nested path", as(FlightSearchResponse{}), R"({"flights":[{},{"fare_snapshot":{"fares":[{},{"count":0.5}]}}]})",
       R"(cannot read "flights[1].fare_snapshot.fares[1].count")"},
      {"list as object", as(LiveFlightOption{}), R"({"known_aircraft":{"a":1}})", R"(cannot read "known_aircraft")"},
      {"list element of another type", as(LiveFlightOption{}), R"({"known_aircraft":["A320",7]})",
       R"(cannot read "known_aircraft[1]")"},
      {"record as list", as(DashboardResponse{}), R"({"stats":[]})", R"(cannot read "stats")"},
      {"time not RFC 3339", as(LoginResponse{}), R"({"expires_at":"2026-06-01 12:00"})", R"(cannot read "expires_at")"},
      {"time as number", as(SessionResponse{}), R"({"created_at":1717236000})", R"(cannot read "created_at")"},
      {"point as object", as(FlightReplay{}), R"({"points":[{"lat":1}]})", R"(cannot read "points[0]")"},
      {"not an object", as(RadioStatus{}), R"("online")", "want object"},
      {"unknown keys and nulls", as(RadioStatus{}), R"({"online":null,"listeners":null,"extra":{"x":[1]}})", ""},
      {"runway strict too", as(RunwayListResponse{}), R"({"runways":[{"length_ft":"10000"}]})",
       R"(cannot read "runways[0].length_ft")"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure below; otherwise the shared checks would not tell which
    // row failed.
    SCOPED_TRACE(c.name);
    base::Status st = c.decode(c.json);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      // st.error() is read next, so the status must be a failure first. ASSERT leaves the whole
      // test, so the remaining rows do not run after an unexpected success.
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Text(), HasSubstr(c.wantError));
      // The prefix is checked apart from the path, since wantError is matched anywhere in the
      // message.
      EXPECT_THAT(st.error().Text(), StartsWith("json: "));
    }
  }
}

// An answer of empty objects must not turn into a flight list many times its
// size: each "{}," would become a whole FlightOption.
TEST(RecordsTest, AListOfEmptyRecordsIsRefused) {
  std::string body = R"({"flights":[)";
  for (int i = 0; i < 100000; ++i) body += "{},";
  // Overwrites the last comma with the closing bracket: "{},{}," becomes "{},{}]". A trailing
  // comma would make the text invalid JSON, and the test would then see a syntax error instead of
  // the size limit. The finished text is about 300 KB for 100000 elements, three bytes each.
  body.back() = ']';
  body += "}";
  auto got = base::json::Decode<FlightListResponse>(body);
  ASSERT_FALSE(got.has_value());
  // The full message is pinned: the path names the list itself, not an element, and the count is
  // the number of elements in the text.
  EXPECT_EQ(got.error().Text(),
            R"(json: cannot read "flights": list of 100000 elements is too large for the text it was read from)");
}

// A missing key and an explicit null must lead to the same result, for a nested record as well as
// for an optional.
TEST(RecordsTest, MissingKeysAndNullsLeaveZeroValues) {
  auto f = base::json::Decode<FlightOption>(R"({"id":"5","fare_snapshot":null,"website_aircraft_valid":null})");
  ASSERT_TRUE(f);
  FlightOption want;
  want.ID = "5";
  // Comparing with a record where only ID is set proves that no other field was touched by the
  // nulls.
  EXPECT_EQ(*f, want);
  auto w = base::json::Decode<WeatherObservation>(R"({"temperature_c":-0.0,"wind_speed_kt":0})");
  ASSERT_TRUE(w);
  // -0.0 and 0.0 compare equal, so this accepts either sign.
  EXPECT_EQ(w->TemperatureC, 0.0);
  EXPECT_EQ(w->WindSpeedKT, 0) << "a sent zero is a value, not absent";
  EXPECT_FALSE(w->WindGustKT);
}

}  // namespace
}  // namespace api
