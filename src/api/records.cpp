// JSON of the web service records, each from its one field list (see
// base/json_fields.h).

#include "api/records.h"

#include "base/json_fields.h"

namespace api {
namespace {

// Maps each record of the web service to its JSON keys and builds the conversion functions from
// these maps. A field list hands every key and its member to a visitor v, so writing and reading
// share one spelling of the key. Lists nest: a member that is itself a record is converted by that
// record's own list. The macros after the unnamed namespace turn the lists into the functions
// declared in the header, while ReplayPoint, being a bare array, has its functions written by
// hand. A member without a line in its list is neither written nor read.
TAVIK_JSON_FIELDS(LoginRequest) {
  v("email", r.Email);
  v("password", r.Password);
  v("remember_me", r.RememberMe);
}

// Shared by the sign-in answer and the dashboard, so a changed key affects both.
TAVIK_JSON_FIELDS(Pilot) {
  v("display_name", r.DisplayName);
  v("callsign", r.Callsign);
  v("rank", r.Rank);
  v("hub", r.Hub);
  v("hub_name", r.HubName);
  v("current_airport", r.CurrentAirport);
  v("current_airport_name", r.CurrentAirportName);
  v("total_flights", r.TotalFlights);
  v("flight_time_minutes", r.FlightTimeMinutes);
  v("avatar_url", r.AvatarURL);
}

TAVIK_JSON_FIELDS(LoginResponse) {
  v("token", r.Token);
  // A base::Time, so the text must be RFC 3339, unlike the service times held as strings, which
  // pass unparsed.
  v("expires_at", r.ExpiresAt);
  v("pilot", r.Pilot);
  v("remembered", r.Remembered);
}

TAVIK_JSON_FIELDS(FareItem) {
  // Fare and type ids are integers, while bid and flight ids are text: 7 is read here and "7"
  // fails.
  v("fare_id", r.FareID);
  v("code", r.Code);
  v("name", r.Name);
  v("type", r.Type);
  v("type_id", r.TypeID);
  v("count", r.Count);
  v("capacity", r.Capacity);
  // The five amounts from here to "net" are optional, so an unknown amount is null and stays
  // distinct from a real 0.
  v("price", r.Price);
  v("cost", r.Cost);
  v("revenue", r.Revenue);
  v("operating_cost", r.OperatingCost);
  v("net", r.Net);
  v("load_factor", r.LoadFactor);
  v("pricing_status", r.PricingStatus);
}

// Embedded in flights, aircraft and session answers under the same key, "fare_snapshot". When that
// key is missing, the snapshot keeps its defaults and Available stays false.
TAVIK_JSON_FIELDS(FareSnapshot) {
  v("available", r.Available);
  v("source", r.Source);
  v("currency", r.Currency);
  v("target_load_factor", r.TargetLoadFactor);
  v("base_load_factor", r.BaseLoadFactor);
  v("load_factor_variance", r.LoadFactorVariance);
  v("passenger_count", r.PassengerCount);
  v("passenger_capacity", r.PassengerCapacity);
  v("passenger_load_factor", r.PassengerLoadFactor);
  v("cargo_count", r.CargoCount);
  v("cargo_capacity", r.CargoCapacity);
  v("cargo_load_factor", r.CargoLoadFactor);
  // The projections can be null; the load factors and counts above cannot, so a missing one of
  // those reads as 0.
  v("projected_revenue", r.ProjectedRevenue);
  v("projected_fare_cost", r.ProjectedFareCost);
  v("projected_net", r.ProjectedNet);
  v("fares", r.Fares);
  v("message", r.Message);
}

// Travels both ways: it arrives in flight lists, searches and the dashboard, and goes out again
// inside StartSessionRequest. A key change therefore affects what is sent as well as what is read.
TAVIK_JSON_FIELDS(FlightOption) {
  v("id", r.ID);
  v("bid_id", r.BidID);
  v("source", r.Source);
  v("callsign", r.Callsign);
  v("flight_number", r.FlightNumber);
  v("airline_icao", r.AirlineICAO);
  v("departure", r.Departure);
  v("departure_name", r.DepartureName);
  // Coordinates are plain numbers here, so a missing one reads as 0 and not as absent.
  v("departure_latitude", r.DepartureLatitude);
  v("departure_longitude", r.DepartureLongitude);
  v("arrival", r.Arrival);
  v("arrival_name", r.ArrivalName);
  v("arrival_latitude", r.ArrivalLatitude);
  v("arrival_longitude", r.ArrivalLongitude);
  v("alternate", r.Alternate);
  v("alternate_name", r.AlternateName);
  v("aircraft", r.Aircraft);
  v("aircraft_id", r.AircraftID);
  v("website_aircraft_id", r.WebsiteAircraftID);
  v("website_aircraft_registration", r.WebsiteAircraftRegistration);
  v("website_aircraft_type", r.WebsiteAircraftType);
  // Three states: null means the service gave no verdict, which is not the same as false.
  v("website_aircraft_valid", r.WebsiteAircraftValid);
  v("website_aircraft_warning", r.WebsiteAircraftWarning);
  v("aircraft_type", r.AircraftType);
  v("aircraft_name", r.AircraftName);
  v("route", r.Route);
  v("flight_time_minutes", r.FlightTimeMinutes);
  v("distance_nm", r.DistanceNM);
  v("fare_snapshot", r.FareSnapshot);
}

// The list is wrapped in an object, {"flights": [...]}; a bare array is not this record.
TAVIK_JSON_FIELDS(FlightListResponse) { v("flights", r.Flights); }

TAVIK_JSON_FIELDS(FlightSearchRequest) {
  v("query", r.Query);
  v("departure", r.Departure);
  v("arrival", r.Arrival);
  v("aircraft", r.Aircraft);
  v("source", r.Source);
  v("route_type", r.RouteType);
  // Duration and distance are text filters, so a JSON number fails on reading, whereas page and
  // per_page must be integers.
  v("duration", r.Duration);
  v("distance", r.Distance);
  v("sort", r.Sort);
  v("page", r.Page);
  v("per_page", r.PerPage);
}

// The paging values are carried as sent; nothing here compares total or has_more with the length
// of the list.
TAVIK_JSON_FIELDS(FlightSearchResponse) {
  v("flights", r.Flights);
  v("total", r.Total);
  v("page", r.Page);
  v("per_page", r.PerPage);
  v("has_more", r.HasMore);
}

TAVIK_JSON_FIELDS(AircraftOption) {
  v("id", r.ID);
  v("registration", r.Registration);
  v("icao", r.ICAO);
  v("name", r.Name);
  v("subfleet", r.Subfleet);
  v("subfleet_name", r.SubfleetName);
  v("airport", r.Airport);
  v("display", r.Display);
  v("fare_snapshot", r.FareSnapshot);
}

TAVIK_JSON_FIELDS(AircraftListResponse) { v("aircraft", r.Aircraft); }

TAVIK_JSON_FIELDS(CreateBidResponse) {
  v("created", r.Created);
  // Text, like the bid_id of FlightOption, so the two can be compared directly.
  v("bid_id", r.BidID);
  v("flight_id", r.FlightID);
  v("message", r.Message);
}

// Unset filters are still written as empty strings, not left out.
TAVIK_JSON_FIELDS(LiveFlightSearchRequest) {
  v("departure", r.Departure);
  v("arrival", r.Arrival);
  v("airline", r.Airline);
  v("flight_number", r.FlightNumber);
  v("aircraft", r.Aircraft);
}

TAVIK_JSON_FIELDS(LiveFlightOption) {
  v("id", r.ID);
  v("natural_key", r.NaturalKey);
  v("airline_icao", r.AirlineICAO);
  v("airline_name", r.AirlineName);
  v("flight_number", r.FlightNumber);
  v("callsign", r.Callsign);
  v("departure", r.Departure);
  v("arrival", r.Arrival);
  // Both times are opaque text, so the length of the flight comes from duration_minutes and is not
  // computed from them.
  v("departure_time", r.DepartureTime);
  v("arrival_time", r.ArrivalTime);
  v("duration_minutes", r.DurationMinutes);
  v("distance_nm", r.DistanceNM);
  v("aircraft_type", r.AircraftType);
  v("known_aircraft", r.KnownAircraft);
  v("departure_terminal", r.DepartureTerminal);
  v("departure_gate", r.DepartureGate);
  v("arrival_terminal", r.ArrivalTerminal);
  v("arrival_gate", r.ArrivalGate);
  v("notes", r.Notes);
}

TAVIK_JSON_FIELDS(LiveFlightSearchResponse) {
  v("available", r.Available);
  v("source", r.Source);
  v("cached_seconds", r.CachedSeconds);
  v("flights", r.Flights);
  v("total", r.Total);
}

TAVIK_JSON_FIELDS(LiveFlightBookResponse) {
  v("message", r.Message);
  v("flight_id", r.FlightID);
}

TAVIK_JSON_FIELDS(LogbookRequest) {
  // This key belongs to the JSON form only; the address uses "q" for the same member, so the two
  // names change independently.
  v("query", r.Query);
  v("state", r.State);
  v("page", r.Page);
  v("per_page", r.PerPage);
}

TAVIK_JSON_FIELDS(LogbookEntry) {
  v("id", r.ID);
  v("ident", r.Ident);
  v("flight_number", r.FlightNumber);
  v("departure", r.Departure);
  v("departure_name", r.DepartureName);
  v("arrival", r.Arrival);
  v("arrival_name", r.ArrivalName);
  v("aircraft_registration", r.AircraftRegistration);
  v("aircraft_type", r.AircraftType);
  v("flight_time_minutes", r.FlightTimeMinutes);
  v("distance_nm", r.DistanceNM);
  // Landing rate and score are null when absent, because 0 could be a real value. The score is
  // also an integer: 95 is read, 95.5 fails.
  v("landing_rate_fpm", r.LandingRateFPM);
  v("score", r.Score);
  v("state", r.State);
  v("state_label", r.StateLabel);
  v("submitted_at", r.SubmittedAt);
}

TAVIK_JSON_FIELDS(LogbookStats) {
  v("career_flights", r.CareerFlights);
  v("career_flight_time_minutes", r.CareerFlightTimeMinutes);
  v("accepted", r.Accepted);
  v("pending", r.Pending);
  v("rejected", r.Rejected);
  v("cancelled", r.Cancelled);
}

// The stats are a plain member, so they are written even when all are 0, and a missing "stats"
// leaves them all at 0.
TAVIK_JSON_FIELDS(LogbookResponse) {
  v("entries", r.Entries);
  v("total", r.Total);
  v("page", r.Page);
  v("per_page", r.PerPage);
  v("has_more", r.HasMore);
  v("stats", r.Stats);
}

TAVIK_JSON_FIELDS(FlightReplay) {
  v("pirep_id", r.PirepID);
  v("callsign", r.Callsign);
  v("departure", r.Departure);
  v("arrival", r.Arrival);
  // Each point goes through the ReplayPoint functions at the end, giving an array of arrays such
  // as [[50.1, 8.5, 1700000000, 35000, 450]].
  v("points", r.Points);
}

TAVIK_JSON_FIELDS(DashboardStats) {
  v("acars_online", r.ACARSOnline);
  v("currently_flying", r.CurrentlyFlying);
  v("active_sessions", r.ActiveSessions);
  // The only count of the four that can be null, which keeps "not known" apart from no live
  // flights.
  v("live_flights", r.LiveFlights);
}

TAVIK_JSON_FIELDS(MonthlyStats) {
  v("month", r.Month);
  v("flights", r.Flights);
  v("minutes", r.Minutes);
  v("distance_nm", r.DistanceNM);
  // Null means no average is given; 0 would look like a measured rate.
  v("average_landing_fpm", r.AverageLandingFPM);
  v("limited", r.Limited);
}

TAVIK_JSON_FIELDS(RankProgress) {
  v("current_rank", r.CurrentRank);
  v("next_rank", r.NextRank);
  // Hours are fractional, so 12.5 is valid here, unlike the minute counts of the other records.
  v("required_hours", r.RequiredHours);
  v("hours_remaining", r.HoursRemaining);
}

TAVIK_JSON_FIELDS(DashboardResponse) {
  v("pilot", r.Pilot);
  v("stats", r.Stats);
  // The next flight, the month and the rank progress may each be null. Pilot and stats are always
  // written as objects.
  v("next_flight", r.NextFlight);
  v("monthly_stats", r.MonthlyStats);
  v("rank_progress", r.RankProgress);
  v("server_time", r.ServerTime);
}

TAVIK_JSON_FIELDS(WeatherObservation) {
  v("icao", r.ICAO);
  v("available", r.Available);
  v("name", r.Name);
  v("raw_metar", r.RawMETAR);
  v("flight_category", r.FlightCategory);
  // Readings are optional because 0 degrees is a real temperature. Celsius and Fahrenheit are
  // carried as sent; neither is computed from the other.
  v("temperature_c", r.TemperatureC);
  v("temperature_f", r.TemperatureF);
  v("dewpoint_c", r.DewpointC);
  // The wind values are integers when present, so 12.5 knots would fail the read.
  v("wind_direction_deg", r.WindDirectionDeg);
  v("wind_speed_kt", r.WindSpeedKT);
  v("wind_gust_kt", r.WindGustKT);
  // Kept as text, so a value such as "10+" passes, while the bare number 10 fails.
  v("visibility_sm", r.VisibilitySM);
  v("altimeter_hpa", r.AltimeterHPA);
  v("altimeter_inhg", r.AltimeterInHg);
  v("ceiling_ft", r.CeilingFT);
  v("conditions", r.Conditions);
  v("observed_at", r.ObservedAt);
  v("image_url", r.ImageURL);
  v("image_page_url", r.ImagePageURL);
  v("image_credit", r.ImageCredit);
  v("image_license", r.ImageLicense);
}

TAVIK_JSON_FIELDS(WeatherResponse) {
  v("source", r.Source);
  v("source_url", r.SourceURL);
  v("fetched_at", r.FetchedAt);
  v("error", r.Error);
  // All three observations are written even when one was not supplied; that one then has available
  // false and empty fields.
  v("departure", r.Departure);
  v("arrival", r.Arrival);
  v("alternate", r.Alternate);
}

TAVIK_JSON_FIELDS(RadioStatus) {
  v("online", r.Online);
  v("station", r.Station);
  v("artist", r.Artist);
  v("title", r.Title);
  v("album", r.Album);
  v("art_url", r.ArtURL);
  v("stream_url", r.StreamURL);
  v("public_url", r.PublicURL);
  v("listeners", r.Listeners);
  v("is_live", r.IsLive);
  v("dj", r.DJ);
  v("error", r.Error);
  v("updated_at", r.UpdatedAt);
}

// Text rather than a number, since an alias is allowed as well as an id.
TAVIK_JSON_FIELDS(PilotPreferences) { v("simbrief_pilot_id", r.SimBriefPilotID); }

TAVIK_JSON_FIELDS(SimBriefOFP) {
  v("available", r.Available);
  v("error", r.Error);
  v("pilot_id", r.PilotID);
  v("ofp_id", r.OFPID);
  v("generated_at", r.GeneratedAt);
  v("airac", r.AIRAC);
  v("flight_number", r.FlightNumber);
  v("callsign", r.Callsign);
  v("origin", r.Origin);
  v("destination", r.Destination);
  v("alternate", r.Alternate);
  v("departure_runway", r.DepartureRunway);
  v("arrival_runway", r.ArrivalRunway);
  v("route", r.Route);
  v("aircraft_icao", r.AircraftICAO);
  v("aircraft_registration", r.AircraftRegistration);
  v("cost_index", r.CostIndex);
  // Key and member spell the unit differently, _ft and Feet or _lb and Pounds, but no conversion
  // takes place.
  v("cruise_altitude_ft", r.CruiseAltitudeFeet);
  v("distance_nm", r.DistanceNM);
  v("block_fuel_lb", r.BlockFuelPounds);
  v("takeoff_fuel_lb", r.TakeoffFuelPounds);
  v("landing_fuel_lb", r.LandingFuelPounds);
  v("payload_lb", r.PayloadPounds);
  // A floating-point value here, unlike the integer passenger_count of FareSnapshot.
  v("pax_count", r.PaxCount);
  v("cargo_lb", r.CargoPounds);
  v("scheduled_out", r.ScheduledOut);
  v("scheduled_off", r.ScheduledOff);
  v("scheduled_on", r.ScheduledOn);
  v("scheduled_in", r.ScheduledIn);
  v("est_time_enroute_seconds", r.EstTimeEnrouteSeconds);
  // Tells whether the position below means anything, as missing coordinates read as 0.
  v("tod_available", r.TODAvailable);
  v("tod_latitude", r.TODLatitude);
  v("tod_longitude", r.TODLongitude);
  v("tod_ident", r.TODIdent);
  v("tod_source", r.TODSource);
  v("ofp_download_url", r.OFPDownloadURL);
  v("icao_fpl", r.ICAOFlightPlan);
  v("source", r.Source);
}

TAVIK_JSON_FIELDS(RunwayListResponse) {
  v("icao", r.ICAO);
  // The elements are flight::Runway, so no list in this file sets their keys.
  v("runways", r.Runways);
  v("source", r.Source);
  v("error", r.Error);
}

TAVIK_JSON_FIELDS(VATSIMController) {
  v("callsign", r.Callsign);
  v("frequency", r.Frequency);
  v("facility", r.Facility);
  // Position and distance can be null, so a controller without a position is not placed at 0, 0.
  // The visual range has no such state and reads as 0 when missing.
  v("latitude", r.Latitude);
  v("longitude", r.Longitude);
  v("visual_range_nm", r.VisualRangeNM);
  v("distance_nm", r.DistanceNM);
}

TAVIK_JSON_FIELDS(VATSIMResponse) {
  v("available", r.Available);
  v("source", r.Source);
  v("updated_at", r.UpdatedAt);
  v("controllers", r.Controllers);
  v("note", r.Note);
}

TAVIK_JSON_FIELDS(PresenceReport) {
  v("client_version", r.ClientVersion);
  v("simulator", r.Simulator);
  v("discord_status", r.DiscordStatus);
  v("pending_telemetry", r.PendingTelemetry);
  v("pending_events", r.PendingEvents);
  v("api_latency_ms", r.APILatencyMS);
}

TAVIK_JSON_FIELDS(StartSessionRequest) {
  // The whole flight is nested, including its fare snapshot, not just an id.
  v("flight", r.Flight);
  v("simulator", r.Simulator);
}

TAVIK_JSON_FIELDS(SessionResponse) {
  v("uuid", r.UUID);
  v("status", r.Status);
  // The member is spelled PIREPId here but PirepID in FlightReplay and SubmitResponse; the key is
  // the same in all three.
  v("pirep_id", r.PIREPId);
  v("fare_snapshot", r.FareSnapshot);
  v("created_at", r.CreatedAt);
}

TAVIK_JSON_FIELDS(SubmitRequest) { v("comments", r.Comments); }

TAVIK_JSON_FIELDS(SubmitResponse) {
  v("status", r.Status);
  // With both texts empty and the status "submitted", the output is {"status":"submitted"}.
  // Reading that back gives an equal record, since a missing key leaves its member empty.
  v.OmitEmpty("pirep_id", r.PirepID);
  v.OmitEmpty("message", r.Message);
}

}  // namespace

// These stand outside the unnamed namespace so that the functions match the header's declarations.
// A new record needs its struct, a TAVIK_JSON_DECLARE, a field list and a line here. ReplayPoint
// is declared in the same way but has no line, because its functions follow below.
TAVIK_JSON_RECORD(LoginRequest)
TAVIK_JSON_RECORD(Pilot)
TAVIK_JSON_RECORD(LoginResponse)
TAVIK_JSON_RECORD(FareItem)
TAVIK_JSON_RECORD(FareSnapshot)
TAVIK_JSON_RECORD(FlightOption)
TAVIK_JSON_RECORD(FlightListResponse)
TAVIK_JSON_RECORD(FlightSearchRequest)
TAVIK_JSON_RECORD(FlightSearchResponse)
TAVIK_JSON_RECORD(AircraftOption)
TAVIK_JSON_RECORD(AircraftListResponse)
TAVIK_JSON_RECORD(CreateBidResponse)
TAVIK_JSON_RECORD(LiveFlightSearchRequest)
TAVIK_JSON_RECORD(LiveFlightOption)
TAVIK_JSON_RECORD(LiveFlightSearchResponse)
TAVIK_JSON_RECORD(LiveFlightBookResponse)
TAVIK_JSON_RECORD(LogbookRequest)
TAVIK_JSON_RECORD(LogbookEntry)
TAVIK_JSON_RECORD(LogbookStats)
TAVIK_JSON_RECORD(LogbookResponse)
TAVIK_JSON_RECORD(FlightReplay)
TAVIK_JSON_RECORD(DashboardStats)
TAVIK_JSON_RECORD(MonthlyStats)
TAVIK_JSON_RECORD(RankProgress)
TAVIK_JSON_RECORD(DashboardResponse)
TAVIK_JSON_RECORD(WeatherObservation)
TAVIK_JSON_RECORD(WeatherResponse)
TAVIK_JSON_RECORD(RadioStatus)
TAVIK_JSON_RECORD(PilotPreferences)
TAVIK_JSON_RECORD(SimBriefOFP)
TAVIK_JSON_RECORD(RunwayListResponse)
TAVIK_JSON_RECORD(VATSIMController)
TAVIK_JSON_RECORD(VATSIMResponse)
TAVIK_JSON_RECORD(PresenceReport)
TAVIK_JSON_RECORD(StartSessionRequest)
TAVIK_JSON_RECORD(SessionResponse)
TAVIK_JSON_RECORD(SubmitRequest)
TAVIK_JSON_RECORD(SubmitResponse)

// A replay point is a bare array of numbers, not an object.
void to_json(base::json::Value& j, const ReplayPoint& value) { base::json::Put(j, value.Values); }
// Writes text directly instead of building a Value; it must give the same array as to_json, since
// either may be used for a point.
void AppendJSON(base::json::TextOut& out, const ReplayPoint& value) { base::json::Append(out, value.Values); }

// The length is not checked: [50.1, 8.5] is read as two values, Complete() is then false and the
// remaining accessors return 0. An element that is not a number fails, and that status is passed
// on unchanged.
base::Status FromJSON(const base::json::Value& j, ReplayPoint& value) {
  return base::json::FromJSON(j, value.Values);
}

// The text reader's counterpart of FromJSON; both must accept the same arrays, or a replay would
// depend on the way it was read.
base::Status ReadJSON(base::json::TextReader& in, ReplayPoint& value) { return base::json::ReadValue(in, value.Values); }

}  // namespace api
