// The view state's JSON form and its copies.

#include "desktop/state.h"

#include "base/json_fields.h"
#include "base/text.h"
#include "desktop/state_json.h"

namespace desktop {
namespace {

// A field list is run by different visitors: to_json passes it first to a counter and then to a
// writer, AppendJSON to a text writer. It must therefore make the same calls for the same value on
// each run and change nothing. The order of the calls is the order of the keys, and a renamed key
// no longer matches what the page or an earlier text holds.
TAVIK_JSON_FIELDS(DiscordPresenceSettings) {
  v("enabled", r.Enabled);
  v("show_flight_number", r.ShowFlightNumber);
  v("show_route", r.ShowRoute);
  v("show_altitude", r.ShowAltitude);
  v("show_phase", r.ShowPhase);
}

// The categories are written as they stand, whatever the master switch says, so switching it off
// does not lose the pilot's choices.
TAVIK_JSON_FIELDS(NotificationSettings) {
  v("enabled", r.Enabled);
  v("simulator", r.Simulator);
  v("flight_start", r.FlightStart);
  v("connectivity", r.Connectivity);
  v("flight_complete", r.FlightComplete);
  v("updates", r.Updates);
  v("warnings", r.Warnings);
}

// The point's values are written even when available is false; a reader has to look at that switch
// before it uses the position, since 0 is also a valid latitude and longitude.
TAVIK_JSON_FIELDS(PauseAtTODState) {
  v("enabled", r.Enabled);
  v("lead_distance_nm", r.LeadDistanceNM);
  v("available", r.Available);
  v("armed", r.Armed);
  v("triggered", r.Triggered);
  v("ident", r.Ident);
  v("source", r.Source);
  v("latitude", r.Latitude);
  v("longitude", r.Longitude);
  v("distance_nm", r.DistanceNM);
  v("triggered_at", r.TriggeredAt);
  v("last_error", r.LastError);
}

TAVIK_JSON_FIELDS(RemoteSimulatorState) {
  v("enabled", r.Enabled);
  // The key itself has no line here, only whether one is set. Whatever is listed reaches the page.
  v("address", r.Address);
  v("pairing_key_set", r.PairingKeySet);
  v("reachable", r.Reachable);
  v("connected", r.Connected);
  v("simulator", r.Simulator);
  v("simulator_kind", r.SimulatorKind);
  v("bridge_version", r.BridgeVersion);
  v("latency_ms", r.LatencyMS);
  v("last_telemetry", r.LastTelemetry);
  v("last_checked", r.LastChecked);
  v("last_error", r.LastError);
}

TAVIK_JSON_FIELDS(SafeFailure) {
  v("at", r.At);
  v("component", r.Component);
  v("code", r.Code);
}

TAVIK_JSON_FIELDS(DiagnosticsState) {
  v("api_status", r.APIStatus);
  // A vector takes the writer's list overload, so an empty journal becomes null and one failure an
  // array of one.
  v("recent_failures", r.RecentFailures);
  v("last_api_success", r.LastAPISuccess);
  v("last_api_error", r.LastAPIError);
  v("last_telemetry", r.LastTelemetry);
  v("last_sync", r.LastSync);
  v("last_connection_restored", r.LastConnectionRestored);
  v("network_failures", r.NetworkFailures);
  v("pending_telemetry", r.PendingTelemetry);
  v("pending_events", r.PendingEvents);
  v("offline", r.Offline);
  v("completed_pending_sync", r.CompletedPendingSync);
  v("support_package_path", r.SupportPackagePath);
  v("discord_sdk_loaded", r.DiscordSDKLoaded);
  v("discord_sdk_status", r.DiscordSDKStatus);
  v("discord_client_status", r.DiscordClientStatus);
  v("discord_presence_published", r.DiscordPresencePublished);
  v("discord_last_update", r.DiscordLastUpdate);
  v("discord_last_error", r.DiscordLastError);
  v("discord_application_id", r.DiscordApplicationID);
  v("notification_status", r.NotificationStatus);
  v("notification_last_error", r.NotificationLastError);
  v("notification_last_sent", r.NotificationLastSent);
  v("installation_status", r.InstallationStatus);
  v("installation_warnings", r.InstallationWarnings);
  v("installation_report_path", r.InstallationReportPath);
  v("damaged_files", r.DamagedFiles);
  v("simulator_telemetry_status", r.SimulatorTelemetryStatus);
  v("simulator_last_error", r.SimulatorLastError);
  v("simulator_read_failures", r.SimulatorReadFailures);
  v("simulator_reconnects", r.SimulatorReconnects);
  v("local_save_error", r.LocalSaveError);
  // With an empty note the key is left out, unlike local_save_error above, which is written as an
  // empty text.
  v.OmitEmpty("saved_flight_note", r.SavedFlightNote);
}

TAVIK_JSON_FIELDS(RecoveryInfo) {
  v("available", r.Available);
  v("session_uuid", r.SessionUUID);
  v("callsign", r.Callsign);
  v("route", r.Route);
  v("phase", r.Phase);
  v("saved_at", r.SavedAt);
  v("is_pirep_review", r.IsPirepReview);
  // An offer without a note has seven keys, one with a note has eight.
  v.OmitEmpty("note", r.Note);
}

TAVIK_JSON_FIELDS(DiversionInfo) {
  v("airport", r.Airport);
  v("reason", r.Reason);
  v("at", r.At);
}

TAVIK_JSON_FIELDS(ViewState) {
  v("authenticated", r.Authenticated);
  v("remembered", r.Remembered);
  v("busy", r.Busy);
  v("status", r.Status);
  v("status_level", r.StatusLevel);
  v("api_url", r.APIURL);
  v("pilot", r.Pilot);
  v("stats", r.Stats);
  // Plain v keeps the key and writes null when there is no flight, so the page finds the key in
  // both cases. OmitEmpty would drop it.
  v("next_flight", r.NextFlight);
  v("monthly_stats", r.MonthlyStats);
  v("rank_progress", r.RankProgress);
  v("logbook", r.Logbook);
  v("weather", r.Weather);
  v("radio", r.Radio);
  v("simbrief", r.SimBrief);
  v("simbrief_pilot_id", r.SimBriefPilotID);
  v("live_flights", r.LiveFlights);
  v("live_flights_loaded", r.LiveFlightsLoaded);
  v("live_flights_source", r.LiveFlightsSource);
  v("live_flights_total", r.LiveFlightsTotal);
  v("runways", r.Runways);
  v("runway_source", r.RunwaySource);
  v("flights", r.Flights);
  v("flight_list_mode", r.FlightListMode);
  v("flight_search_loaded", r.FlightSearchLoaded);
  v("flight_search_total", r.FlightSearchTotal);
  v("flight_search_page", r.FlightSearchPage);
  v("flight_search_per_page", r.FlightSearchPerPage);
  v("flight_search_has_more", r.FlightSearchHasMore);
  v("aircraft_options", r.AircraftOptions);
  v("aircraft_options_flight_id", r.AircraftOptionsFlightID);
  v("selected", r.Selected);
  v("session_uuid", r.SessionUUID);
  v("simulator_mode", r.SimulatorMode);
  v("simulator", r.Simulator);
  v("detected_simulator", r.DetectedSimulator);
  v("sim_connected", r.SimConnected);
  v("phase", r.Phase);
  v("telemetry", r.Telemetry);
  v("summary", r.Summary);
  v("events", r.Events);
  v("diversions", r.Diversions);
  v("pirep_status", r.PIREPStatus);
  v("pirep_id", r.PIREPID);
  v("update", r.Update);
  v("discord_presence", r.DiscordPresence);
  v("auto_start_enabled", r.AutoStartEnabled);
  v("close_to_tray_enabled", r.CloseToTrayEnabled);
  v("auto_track_start_enabled", r.AutoTrackStartEnabled);
  v("pause_at_tod", r.PauseAtTOD);
  v("notifications", r.Notifications);
  v("remote_simulator", r.RemoteSimulator);
  v("diagnostics", r.Diagnostics);
  // Without an offer the key is missing altogether, and reading such a text leaves Recovery empty.
  // It stays the last key, which the tests check.
  v.OmitEmpty("recovery", r.Recovery);
}

}  // namespace

// These stand outside the unnamed namespace because the header declares the functions for other
// files, while the field lists they call stay private to this one. A new record needs its field
// list above, a line here and its declaration in the header. The lines take no semicolon, as each
// expands to whole function definitions.
DESKTOP_STATE_RECORD(DiscordPresenceSettings)
DESKTOP_STATE_RECORD(NotificationSettings)
DESKTOP_STATE_RECORD(PauseAtTODState)
DESKTOP_STATE_RECORD(RemoteSimulatorState)
DESKTOP_STATE_RECORD(SafeFailure)
DESKTOP_STATE_RECORD(DiagnosticsState)
DESKTOP_STATE_RECORD(RecoveryInfo)
DESKTOP_STATE_RECORD(DiversionInfo)
DESKTOP_STATE_RECORD(ViewState)


std::string ShownPeerText(std::string_view text) { return base::CapText(text, kMaxShownPeerTextBytes); }

// This holds as long as ViewState has only members that copy their contents. A pointer or shared
// member would tie the copy to the App's own state, which changes under its lock while the copy is
// read without it.
ViewState CloneState(const ViewState& state) {
  // Value semantics make every list of the copy its own.
  return state;
}

}  // namespace desktop
