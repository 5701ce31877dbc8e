// The request and response records of the airline's web service.
//
// They are the service's wire format and are also kept by the application
// core (view state, recovery file) and handed to the page, so their JSON form
// is exact:
// - every field is written under its key, also when empty; the only fields
//   left out are the PIREP id and message of SubmitResponse when empty;
// - optional fields are written as null when absent; lists as arrays ([] when
//   empty);
// - reading ignores unknown keys, leaves missing keys and nulls at the zero
//   value, and fails on a value of the wrong JSON type (a string for a
//   number, 1.5 or "1" for an integer field).
// Texts whose meaning is "as text" (times of the service, dates) are passed
// through without parsing; only the fields typed base::Time are RFC 3339.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "flight/state_machine.h"

namespace api {

// ---- Sign-in ----

struct LoginRequest {
  std::string Email;  // sign-in name or e-mail address
  std::string Password;
  bool RememberMe = false;  // ask for a long-lived token

  friend bool operator==(const LoginRequest&, const LoginRequest&) = default;
};

struct Pilot {
  std::string DisplayName{};
  std::string Callsign{};
  std::string Rank{};
  std::string Hub{};
  std::string HubName{};
  std::string CurrentAirport{};
  std::string CurrentAirportName{};
  int64_t TotalFlights = 0;
  int64_t FlightTimeMinutes = 0;
  std::string AvatarURL{};

  friend bool operator==(const Pilot&, const Pilot&) = default;
};

struct LoginResponse {
  std::string Token{};  // bearer token for all further requests
  base::Time ExpiresAt{};
  api::Pilot Pilot{};
  bool Remembered = false;

  friend bool operator==(const LoginResponse&, const LoginResponse&) = default;
};

// ---- Flights, bids and aircraft ----

struct FareItem {
  int64_t FareID = 0;
  std::string Code;
  std::string Name;
  std::string Type;
  int64_t TypeID = 0;
  int64_t Count = 0;
  int64_t Capacity = 0;
  std::optional<double> Price;
  std::optional<double> Cost;
  std::optional<double> Revenue;
  std::optional<double> OperatingCost;
  std::optional<double> Net;
  double LoadFactor = 0;
  std::string PricingStatus;

  friend bool operator==(const FareItem&, const FareItem&) = default;
};

struct FareSnapshot {
  bool Available = false;
  std::string Source;
  std::string Currency;
  double TargetLoadFactor = 0;
  double BaseLoadFactor = 0;
  double LoadFactorVariance = 0;
  int64_t PassengerCount = 0;
  int64_t PassengerCapacity = 0;
  double PassengerLoadFactor = 0;
  int64_t CargoCount = 0;
  int64_t CargoCapacity = 0;
  double CargoLoadFactor = 0;
  std::optional<double> ProjectedRevenue;
  std::optional<double> ProjectedFareCost;
  std::optional<double> ProjectedNet;
  std::vector<FareItem> Fares;
  std::string Message;

  friend bool operator==(const FareSnapshot&, const FareSnapshot&) = default;
};

struct FlightOption {
  std::string ID{};     // scheduled flight id
  std::string BidID{};  // the pilot's bid for this flight
  std::string Source{};  // the core sets "charter" for a charter flight
  std::string Callsign{};
  std::string FlightNumber{};
  std::string AirlineICAO{};
  std::string Departure{};
  std::string DepartureName{};
  double DepartureLatitude = 0;
  double DepartureLongitude = 0;
  std::string Arrival{};
  std::string ArrivalName{};
  double ArrivalLatitude = 0;
  double ArrivalLongitude = 0;
  std::string Alternate{};
  std::string AlternateName{};
  std::string Aircraft{};
  std::string AircraftID{};
  std::string WebsiteAircraftID{};
  std::string WebsiteAircraftRegistration{};
  std::string WebsiteAircraftType{};
  std::optional<bool> WebsiteAircraftValid{};
  std::string WebsiteAircraftWarning{};
  std::string AircraftType{};
  std::string AircraftName{};
  std::string Route{};
  int64_t FlightTimeMinutes = 0;
  double DistanceNM = 0;
  api::FareSnapshot FareSnapshot{};

  friend bool operator==(const FlightOption&, const FlightOption&) = default;
};

struct FlightListResponse {
  std::vector<FlightOption> Flights;

  friend bool operator==(const FlightListResponse&, const FlightListResponse&) = default;
};

struct FlightSearchRequest {
  std::string Query{};
  std::string Departure{};
  std::string Arrival{};
  std::string Aircraft{};
  std::string Source{};
  std::string RouteType{};
  std::string Duration{};
  std::string Distance{};
  std::string Sort{};
  int64_t Page = 0;  // from 1
  int64_t PerPage = 0;

  friend bool operator==(const FlightSearchRequest&, const FlightSearchRequest&) = default;
};

struct FlightSearchResponse {
  std::vector<FlightOption> Flights;
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t PerPage = 0;
  bool HasMore = false;

  friend bool operator==(const FlightSearchResponse&, const FlightSearchResponse&) = default;
};

struct AircraftOption {
  std::string ID;
  std::string Registration;
  std::string ICAO;
  std::string Name;
  std::string Subfleet;
  std::string SubfleetName;
  std::string Airport;
  std::string Display;
  api::FareSnapshot FareSnapshot;

  friend bool operator==(const AircraftOption&, const AircraftOption&) = default;
};

struct AircraftListResponse {
  std::vector<AircraftOption> Aircraft;

  friend bool operator==(const AircraftListResponse&, const AircraftListResponse&) = default;
};

struct CreateBidResponse {
  bool Created = false;
  std::string BidID{};
  std::string FlightID{};
  std::string Message{};

  friend bool operator==(const CreateBidResponse&, const CreateBidResponse&) = default;
};

// ---- Live flights ----

struct LiveFlightSearchRequest {
  std::string Departure{};
  std::string Arrival{};
  std::string Airline{};
  std::string FlightNumber{};
  std::string Aircraft{};

  friend bool operator==(const LiveFlightSearchRequest&, const LiveFlightSearchRequest&) = default;
};

struct LiveFlightOption {
  std::string ID;  // the id to book
  std::string NaturalKey;
  std::string AirlineICAO;
  std::string AirlineName;
  std::string FlightNumber;
  std::string Callsign;
  std::string Departure;
  std::string Arrival;
  std::string DepartureTime;  // as the service writes it
  std::string ArrivalTime;    // as the service writes it
  int64_t DurationMinutes = 0;
  double DistanceNM = 0;
  std::string AircraftType;
  std::vector<std::string> KnownAircraft;
  std::string DepartureTerminal;
  std::string DepartureGate;
  std::string ArrivalTerminal;
  std::string ArrivalGate;
  std::string Notes;

  friend bool operator==(const LiveFlightOption&, const LiveFlightOption&) = default;
};

struct LiveFlightSearchResponse {
  bool Available = false;
  std::string Source;
  int64_t CachedSeconds = 0;
  std::vector<LiveFlightOption> Flights;
  int64_t Total = 0;

  friend bool operator==(const LiveFlightSearchResponse&, const LiveFlightSearchResponse&) = default;
};

struct LiveFlightBookResponse {
  std::string Message{};
  std::string FlightID{};  // the flight created for the booking

  friend bool operator==(const LiveFlightBookResponse&, const LiveFlightBookResponse&) = default;
};

// ---- Logbook and replay ----

struct LogbookRequest {
  std::string Query{};  // sent as "q" in the address
  std::string State{};
  int64_t Page = 0;  // from 1
  int64_t PerPage = 0;

  friend bool operator==(const LogbookRequest&, const LogbookRequest&) = default;
};

struct LogbookEntry {
  std::string ID;  // PIREP id
  std::string Ident;
  std::string FlightNumber;
  std::string Departure;
  std::string DepartureName;
  std::string Arrival;
  std::string ArrivalName;
  std::string AircraftRegistration;
  std::string AircraftType;
  int64_t FlightTimeMinutes = 0;
  double DistanceNM = 0;
  std::optional<double> LandingRateFPM;
  std::optional<int64_t> Score;
  std::string State;
  std::string StateLabel;
  std::string SubmittedAt;  // as the service writes it

  friend bool operator==(const LogbookEntry&, const LogbookEntry&) = default;
};

struct LogbookStats {
  int64_t CareerFlights = 0;
  int64_t CareerFlightTimeMinutes = 0;
  int64_t Accepted = 0;
  int64_t Pending = 0;
  int64_t Rejected = 0;
  int64_t Cancelled = 0;

  friend bool operator==(const LogbookStats&, const LogbookStats&) = default;
};

struct LogbookResponse {
  std::vector<LogbookEntry> Entries;
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t PerPage = 0;
  bool HasMore = false;
  LogbookStats Stats;

  friend bool operator==(const LogbookResponse&, const LogbookResponse&) = default;
};

// One recorded position, a JSON array of numbers: latitude, longitude, time
// (Unix seconds), altitude (feet), ground speed (knots). The array is carried
// as the service sent it, whatever its length; the page skips points that do
// not have exactly five numbers, so one bad point never loses the replay.
struct ReplayPoint {
  std::vector<double> Values;

  bool Complete() const { return Values.size() == 5; }
  double Latitude() const { return at(0); }
  double Longitude() const { return at(1); }
  double UnixSeconds() const { return at(2); }
  double AltitudeFeet() const { return at(3); }
  double GroundSpeedKnots() const { return at(4); }

  friend bool operator==(const ReplayPoint&, const ReplayPoint&) = default;

 private:
  double at(size_t i) const { return i < Values.size() ? Values[i] : 0; }
};

struct FlightReplay {
  std::string PirepID;  // must equal the requested id
  std::string Callsign;
  std::string Departure;
  std::string Arrival;
  std::vector<ReplayPoint> Points;  // at most kMaxReplayPoints from the client

  friend bool operator==(const FlightReplay&, const FlightReplay&) = default;
};

// ---- Dashboard ----

struct DashboardStats {
  int64_t ACARSOnline = 0;
  int64_t CurrentlyFlying = 0;
  int64_t ActiveSessions = 0;
  std::optional<int64_t> LiveFlights;

  friend bool operator==(const DashboardStats&, const DashboardStats&) = default;
};

struct MonthlyStats {
  std::string Month;  // as the service writes it
  int64_t Flights = 0;
  int64_t Minutes = 0;
  double DistanceNM = 0;
  std::optional<double> AverageLandingFPM;
  bool Limited = false;

  friend bool operator==(const MonthlyStats&, const MonthlyStats&) = default;
};

struct RankProgress {
  std::string CurrentRank;
  std::string NextRank;
  double RequiredHours = 0;
  double HoursRemaining = 0;

  friend bool operator==(const RankProgress&, const RankProgress&) = default;
};

struct DashboardResponse {
  api::Pilot Pilot;
  DashboardStats Stats;
  std::optional<FlightOption> NextFlight;
  std::optional<api::MonthlyStats> MonthlyStats;
  std::optional<api::RankProgress> RankProgress;
  std::string ServerTime;  // as the service writes it

  friend bool operator==(const DashboardResponse&, const DashboardResponse&) = default;
};

// ---- Weather and radio ----

struct WeatherObservation {
  std::string ICAO;
  bool Available = false;
  std::string Name;
  std::string RawMETAR;
  std::string FlightCategory;
  std::optional<double> TemperatureC;
  std::optional<double> TemperatureF;
  std::optional<double> DewpointC;
  std::optional<int64_t> WindDirectionDeg;
  std::optional<int64_t> WindSpeedKT;
  std::optional<int64_t> WindGustKT;
  std::string VisibilitySM;  // as the service writes it
  std::optional<double> AltimeterHPA;
  std::optional<double> AltimeterInHg;
  std::optional<int64_t> CeilingFT;
  std::string Conditions;
  std::string ObservedAt;  // as the service writes it
  std::string ImageURL;
  std::string ImagePageURL;
  std::string ImageCredit;
  std::string ImageLicense;

  friend bool operator==(const WeatherObservation&, const WeatherObservation&) = default;
};

struct WeatherResponse {
  std::string Source{};
  std::string SourceURL{};
  std::string FetchedAt{};  // as the service writes it
  std::string Error{};
  WeatherObservation Departure{};
  WeatherObservation Arrival{};
  WeatherObservation Alternate{};

  friend bool operator==(const WeatherResponse&, const WeatherResponse&) = default;
};

struct RadioStatus {
  bool Online = false;
  std::string Station;
  std::string Artist;
  std::string Title;
  std::string Album;
  std::string ArtURL;
  std::string StreamURL;
  std::string PublicURL;
  int64_t Listeners = 0;
  bool IsLive = false;
  std::string DJ;
  std::string Error;
  std::string UpdatedAt;  // as the service writes it

  friend bool operator==(const RadioStatus&, const RadioStatus&) = default;
};

// ---- SimBrief and runways ----

struct PilotPreferences {
  std::string SimBriefPilotID;  // SimBrief pilot id or alias

  friend bool operator==(const PilotPreferences&, const PilotPreferences&) = default;
};

struct SimBriefOFP {
  bool Available = false;
  std::string Error;  // why no plan is available
  std::string PilotID;
  std::string OFPID;
  std::string GeneratedAt;  // as the service writes it
  std::string AIRAC;
  std::string FlightNumber;
  std::string Callsign;
  std::string Origin;
  std::string Destination;
  std::string Alternate;
  std::string DepartureRunway;
  std::string ArrivalRunway;  // the planned runway of the touchdown analysis
  std::string Route;
  std::string AircraftICAO;
  std::string AircraftRegistration;
  double CostIndex = 0;
  double CruiseAltitudeFeet = 0;
  double DistanceNM = 0;
  double BlockFuelPounds = 0;
  double TakeoffFuelPounds = 0;
  double LandingFuelPounds = 0;
  double PayloadPounds = 0;
  double PaxCount = 0;
  double CargoPounds = 0;
  std::string ScheduledOut;  // times as the service writes them
  std::string ScheduledOff;
  std::string ScheduledOn;
  std::string ScheduledIn;
  int64_t EstTimeEnrouteSeconds = 0;
  bool TODAvailable = false;
  double TODLatitude = 0;
  double TODLongitude = 0;
  std::string TODIdent;
  std::string TODSource;
  std::string OFPDownloadURL;
  std::string ICAOFlightPlan;
  std::string Source;

  friend bool operator==(const SimBriefOFP&, const SimBriefOFP&) = default;
};

struct RunwayListResponse {
  std::string ICAO;
  std::vector<flight::Runway> Runways;
  std::string Source;
  std::string Error;

  friend bool operator==(const RunwayListResponse&, const RunwayListResponse&) = default;
};

// ---- VATSIM ----

struct VATSIMController {
  std::string Callsign;
  std::string Frequency;
  std::string Facility;
  std::optional<double> Latitude;
  std::optional<double> Longitude;
  int64_t VisualRangeNM = 0;
  std::optional<double> DistanceNM;  // from the position asked about

  friend bool operator==(const VATSIMController&, const VATSIMController&) = default;
};

struct VATSIMResponse {
  bool Available = false;
  std::string Source;
  std::string UpdatedAt;  // as the service writes it
  std::vector<VATSIMController> Controllers;  // at most kMaxVATSIMControllers from the client
  std::string Note;

  friend bool operator==(const VATSIMResponse&, const VATSIMResponse&) = default;
};

// ---- Presence and flight sessions ----

struct PresenceReport {
  std::string ClientVersion;
  std::string Simulator;  // empty when none is connected
  std::string DiscordStatus;
  int64_t PendingTelemetry = 0;
  int64_t PendingEvents = 0;
  int64_t APILatencyMS = 0;

  friend bool operator==(const PresenceReport&, const PresenceReport&) = default;
};

struct StartSessionRequest {
  FlightOption Flight;
  std::string Simulator;

  friend bool operator==(const StartSessionRequest&, const StartSessionRequest&) = default;
};

struct SessionResponse {
  std::string UUID;  // the session id of every later session path
  std::string Status;
  std::string PIREPId;
  api::FareSnapshot FareSnapshot;
  base::Time CreatedAt;

  friend bool operator==(const SessionResponse&, const SessionResponse&) = default;
};

struct SubmitRequest {
  std::string Comments;

  friend bool operator==(const SubmitRequest&, const SubmitRequest&) = default;
};

// "pirep_id" and "message" are left out of the JSON when empty.
struct SubmitResponse {
  std::string Status{};  // "submitted" when the service had already accepted it
  std::string PirepID{};
  std::string Message{};

  friend bool operator==(const SubmitResponse&, const SubmitResponse&) = default;
};

// ---- JSON forms ----

TAVIK_JSON_DECLARE(LoginRequest);
TAVIK_JSON_DECLARE(Pilot);
TAVIK_JSON_DECLARE(LoginResponse);
TAVIK_JSON_DECLARE(FareItem);
TAVIK_JSON_DECLARE(FareSnapshot);
TAVIK_JSON_DECLARE(FlightOption);
TAVIK_JSON_DECLARE(FlightListResponse);
TAVIK_JSON_DECLARE(FlightSearchRequest);
TAVIK_JSON_DECLARE(FlightSearchResponse);
TAVIK_JSON_DECLARE(AircraftOption);
TAVIK_JSON_DECLARE(AircraftListResponse);
TAVIK_JSON_DECLARE(CreateBidResponse);
TAVIK_JSON_DECLARE(LiveFlightSearchRequest);
TAVIK_JSON_DECLARE(LiveFlightOption);
TAVIK_JSON_DECLARE(LiveFlightSearchResponse);
TAVIK_JSON_DECLARE(LiveFlightBookResponse);
TAVIK_JSON_DECLARE(LogbookRequest);
TAVIK_JSON_DECLARE(LogbookEntry);
TAVIK_JSON_DECLARE(LogbookStats);
TAVIK_JSON_DECLARE(LogbookResponse);
TAVIK_JSON_DECLARE(ReplayPoint);
TAVIK_JSON_DECLARE(FlightReplay);
TAVIK_JSON_DECLARE(DashboardStats);
TAVIK_JSON_DECLARE(MonthlyStats);
TAVIK_JSON_DECLARE(RankProgress);
TAVIK_JSON_DECLARE(DashboardResponse);
TAVIK_JSON_DECLARE(WeatherObservation);
TAVIK_JSON_DECLARE(WeatherResponse);
TAVIK_JSON_DECLARE(RadioStatus);
TAVIK_JSON_DECLARE(PilotPreferences);
TAVIK_JSON_DECLARE(SimBriefOFP);
TAVIK_JSON_DECLARE(RunwayListResponse);
TAVIK_JSON_DECLARE(VATSIMController);
TAVIK_JSON_DECLARE(VATSIMResponse);
TAVIK_JSON_DECLARE(PresenceReport);
TAVIK_JSON_DECLARE(StartSessionRequest);
TAVIK_JSON_DECLARE(SessionResponse);
TAVIK_JSON_DECLARE(SubmitRequest);
TAVIK_JSON_DECLARE(SubmitResponse);

}  // namespace api
