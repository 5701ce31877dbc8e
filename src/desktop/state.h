// The view state: the one record that holds everything the pilot sees, and
// the small records nested in it. The App owns one instance under its lock
// and hands out copies (CloneState); the page renders them by their keys.
//
// JSON form: one object, keys in the order of the fields below, snake case;
// texts never null; unset numbers 0; times RFC 3339 with the zero time
// written as "0001-01-01T00:00:00Z"; "next_flight", "monthly_stats" and
// "rank_progress" null when absent; every list of these records null when it
// holds nothing; "recovery" left out entirely when there is no offer. The
// records of other modules keep their own JSON form. Reading follows the
// house rules (unknown keys ignored, missing or null keys leave zero, a value
// of the wrong type fails).
//
// Thread safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "flight/event_builder.h"
#include "flight/state_machine.h"
#include "update/manifest.h"

namespace desktop {

// The presence switches; also what the page sends to change them.
struct DiscordPresenceSettings {
  bool Enabled = false;
  bool ShowFlightNumber = false;
  bool ShowRoute = false;
  bool ShowAltitude = false;
  bool ShowPhase = false;

  friend bool operator==(const DiscordPresenceSettings&, const DiscordPresenceSettings&) = default;
};

// The master notification switch and the six categories; also what the page
// sends to change them.
struct NotificationSettings {
  bool Enabled = false;
  bool Simulator = false;
  bool FlightStart = false;
  bool Connectivity = false;
  bool FlightComplete = false;
  bool Updates = false;
  bool Warnings = false;

  friend bool operator==(const NotificationSettings&, const NotificationSettings&) = default;
};

// Pause at top of descent: the pilot's two settings and the state of the
// current flight's point.
struct PauseAtTODState {
  bool Enabled = false;
  double LeadDistanceNM = 0;  // 0 to 50 NM
  bool Available = false;     // the loaded plan gives a usable point
  bool Armed = false;
  bool Triggered = false;
  std::string Ident{};  // "T/D" when the plan names none
  std::string Source{};
  double Latitude = 0;
  double Longitude = 0;
  double DistanceNM = 0;  // at the last sample
  base::Time TriggeredAt{};
  std::string LastError{};

  friend bool operator==(const PauseAtTODState&, const PauseAtTODState&) = default;
};

// The network bridge's settings and last status. The pairing key itself is
// never part of it.
struct RemoteSimulatorState {
  bool Enabled = false;  // switched on, with an address and a key
  std::string Address{};  // as saved
  bool PairingKeySet = false;
  bool Reachable = false;
  bool Connected = false;  // the bridge reports a connected simulator
  std::string Simulator{};
  std::string SimulatorKind{};
  std::string BridgeVersion{};
  int64_t LatencyMS = 0;
  base::Time LastTelemetry{};
  base::Time LastChecked{};
  std::string LastError{};

  friend bool operator==(const RemoteSimulatorState&, const RemoteSimulatorState&) = default;
};

// One entry of the failure journal; it never carries a message text.
struct SafeFailure {
  base::Time At;
  std::string Component;  // "api", "updates", "recovery", "simulator"
  std::string Code;       // 1 to 32 of a-z, 0-9, "-"

  friend bool operator==(const SafeFailure&, const SafeFailure&) = default;
};

// Counters, last errors and statuses shown in diagnostics.
struct DiagnosticsState {
  std::string APIStatus;
  std::vector<SafeFailure> RecentFailures;  // oldest first
  base::Time LastAPISuccess;
  std::string LastAPIError;
  base::Time LastTelemetry;
  base::Time LastSync;
  base::Time LastConnectionRestored;
  int64_t NetworkFailures = 0;
  int64_t PendingTelemetry = 0;
  int64_t PendingEvents = 0;
  bool Offline = false;
  bool CompletedPendingSync = false;
  std::string SupportPackagePath;
  // The seven presence values are filled only in copies, from the presence
  // service at the moment the copy is made.
  bool DiscordSDKLoaded = false;
  std::string DiscordSDKStatus;
  std::string DiscordClientStatus;
  bool DiscordPresencePublished = false;
  base::Time DiscordLastUpdate;
  std::string DiscordLastError;
  std::string DiscordApplicationID;
  std::string NotificationStatus;
  std::string NotificationLastError;
  base::Time NotificationLastSent;
  std::string InstallationStatus;
  std::vector<std::string> InstallationWarnings;
  std::string InstallationReportPath;
  // The files of the data folder that could not be read at start, one
  // sentence each: what was kept and where the damaged file was put.
  std::vector<std::string> DamagedFiles;
  std::string SimulatorTelemetryStatus;
  std::string SimulatorLastError;
  int64_t SimulatorReadFailures = 0;
  int64_t SimulatorReconnects = 0;
  // Set while a queue or recovery file cannot be written: what the pilot
  // is told, with the system's reason. Empty: everything is saved.
  std::string LocalSaveError;
  // Why the saved flight is not offered to the signed-in pilot; empty when
  // it is, or when there is none.
  std::string SavedFlightNote;

  friend bool operator==(const DiagnosticsState&, const DiagnosticsState&) = default;
};

// The offer to resume a saved flight.
struct RecoveryInfo {
  bool Available = false;
  std::string SessionUUID;
  std::string Callsign;
  std::string Route;  // departure " → " arrival
  flight::Phase Phase = flight::Phase::kUnset;
  base::Time SavedAt;
  bool IsPirepReview = false;
  // Said with the offer when the saved record may be older than the flight
  // (saving failed after it); empty otherwise.
  std::string Note{};

  friend bool operator==(const RecoveryInfo&, const RecoveryInfo&) = default;
};

// One diversion declared during the flight.
struct DiversionInfo {
  std::string Airport;
  std::string Reason;
  base::Time At;

  friend bool operator==(const DiversionInfo&, const DiversionInfo&) = default;
};

// The level of the status sentence, which the page shows as its tone. kUnset
// is the empty text of a state that never had a sentence.
enum class StatusLevel : uint8_t { kUnset, kInfo, kSuccess, kWarning, kError };
inline constexpr base::EnumName<StatusLevel> kStatusLevelNames[] = {
    {StatusLevel::kUnset, ""},
    {StatusLevel::kInfo, "info"},
    {StatusLevel::kSuccess, "success"},
    {StatusLevel::kWarning, "warning"},
    {StatusLevel::kError, "error"},
};
TAVIK_JSON_ENUM(StatusLevel, kStatusLevelNames);

struct ViewState {
  bool Authenticated = false;
  bool Remembered = false;
  bool Busy = false;
  std::string Status;
  ::desktop::StatusLevel StatusLevel = ::desktop::StatusLevel::kUnset;
  std::string APIURL;
  api::Pilot Pilot;
  api::DashboardStats Stats;
  std::optional<api::FlightOption> NextFlight;
  std::optional<api::MonthlyStats> MonthlyStats;
  std::optional<api::RankProgress> RankProgress;
  api::LogbookResponse Logbook;
  api::WeatherResponse Weather;
  api::RadioStatus Radio;
  api::SimBriefOFP SimBrief;
  std::string SimBriefPilotID;
  std::vector<api::LiveFlightOption> LiveFlights;
  bool LiveFlightsLoaded = false;
  std::string LiveFlightsSource;
  int64_t LiveFlightsTotal = 0;
  std::vector<flight::Runway> Runways;
  std::string RunwaySource;
  std::vector<api::FlightOption> Flights;
  std::string FlightListMode;  // "search", "bids" or ""
  bool FlightSearchLoaded = false;
  int64_t FlightSearchTotal = 0;
  int64_t FlightSearchPage = 0;
  int64_t FlightSearchPerPage = 0;
  bool FlightSearchHasMore = false;
  std::vector<api::AircraftOption> AircraftOptions;
  std::string AircraftOptionsFlightID;
  api::FlightOption Selected;
  std::string SessionUUID;
  std::string SimulatorMode;  // "auto", "msfs" or "xplane"
  std::string Simulator;
  std::string DetectedSimulator;
  bool SimConnected = false;
  flight::Phase Phase = flight::Phase::kUnset;
  flight::Telemetry Telemetry;
  flight::Summary Summary;
  std::vector<flight::Event> Events;
  std::vector<DiversionInfo> Diversions;
  std::string PIREPStatus;
  std::string PIREPID;
  update::CheckResult Update;
  DiscordPresenceSettings DiscordPresence;
  bool AutoStartEnabled = false;
  bool CloseToTrayEnabled = false;
  bool AutoTrackStartEnabled = false;
  PauseAtTODState PauseAtTOD;
  NotificationSettings Notifications;
  RemoteSimulatorState RemoteSimulator;
  DiagnosticsState Diagnostics;
  std::optional<RecoveryInfo> Recovery;  // left out of the JSON when absent
};

// Texts from a peer (the bridge, its simulator) are cut to this many bytes
// before they reach the view state, as the web service's error texts are.
inline constexpr size_t kMaxShownPeerTextBytes = 512;

// A peer's text as the view state shows it.
std::string ShownPeerText(std::string_view text);

// An independent copy of the state. The lists "flights", "events" and
// "diversions" are fresh lists, so nothing the App changes later shows in it.
ViewState CloneState(const ViewState& state);

TAVIK_JSON_DECLARE(DiscordPresenceSettings);
TAVIK_JSON_DECLARE(NotificationSettings);
TAVIK_JSON_DECLARE(PauseAtTODState);
TAVIK_JSON_DECLARE(RemoteSimulatorState);
TAVIK_JSON_DECLARE(SafeFailure);
TAVIK_JSON_DECLARE(DiagnosticsState);
TAVIK_JSON_DECLARE(RecoveryInfo);
TAVIK_JSON_DECLARE(DiversionInfo);
TAVIK_JSON_DECLARE(ViewState);

}  // namespace desktop
