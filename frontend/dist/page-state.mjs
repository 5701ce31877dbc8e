// The page's own state: the defaults of the core's view state, the merge of a
// new view state over them, and the local preference store. No page access
// here, so the rules run the same in a test as in the window.

import { buildSettings } from "./build-settings.mjs";

export const DEFAULT_STATUS = "Connecting to TAVIKTracker…";

export function emptyState() {
  return {
    authenticated: false,
    remembered: false,
    busy: false,
    status: DEFAULT_STATUS,
    status_level: "info",
    api_url: "",
    pilot: {
      display_name: "", callsign: "", rank: "", hub: "", hub_name: "", current_airport: "",
      current_airport_name: "", avatar_url: "", total_flights: 0, flight_time_minutes: 0,
    },
    stats: { acars_online: 0, currently_flying: 0, active_sessions: 0, live_flights: null },
    next_flight: null,
    monthly_stats: null,
    rank_progress: null,
    logbook: {
      entries: [], total: 0, page: 1, per_page: 25, has_more: false,
      stats: { career_flights: 0, career_flight_time_minutes: 0, accepted: 0, pending: 0, rejected: 0, cancelled: 0 },
    },
    weather: { source: "", source_url: "", fetched_at: "", error: "", departure: {}, arrival: {}, alternate: {} },
    simbrief: {
      available: false, error: "", pilot_id: "", origin: "", destination: "", alternate: "",
      departure_runway: "", arrival_runway: "", route: "", aircraft_icao: "", airac: "", tod_ident: "",
      tod_source: "", ofp_download_url: "", cruise_altitude_ft: 0, block_fuel_lb: 0, landing_fuel_lb: 0,
      payload_lb: 0, pax_count: 0, cost_index: 0, tod_latitude: 0, tod_longitude: 0, tod_available: false,
    },
    simbrief_pilot_id: "",
    live_flights: [],
    live_flights_loaded: false,
    live_flights_source: "",
    live_flights_total: 0,
    runways: [],
    runway_source: "",
    radio: {
      online: false, station: "Norvane Virtual Radio", artist: "", title: "", album: "", art_url: "",
      stream_url: "", dj: "", error: "", updated_at: "", listeners: 0, is_live: false,
      public_url: `${buildSettings.radioStationURL}/public/nvr`,
    },
    flights: [],
    flight_list_mode: "",
    flight_search_loaded: false,
    flight_search_total: 0,
    flight_search_page: 0,
    flight_search_per_page: 50,
    flight_search_has_more: false,
    aircraft_options: [],
    aircraft_options_flight_id: "",
    selected: {},
    telemetry: {},
    summary: {},
    session_uuid: "",
    simulator_mode: "auto",
    simulator: "",
    detected_simulator: "",
    sim_connected: false,
    phase: "idle",
    events: [],
    diversions: [],
    pirep_status: "",
    pirep_id: "",
    discord_presence: {
      enabled: true, show_flight_number: true, show_route: true, show_altitude: true, show_phase: true,
    },
    auto_start_enabled: true,
    auto_track_start_enabled: false,
    pause_at_tod: {
      enabled: false, available: false, armed: false, triggered: false, lead_distance_nm: 0, latitude: 0,
      longitude: 0, distance_nm: 0, ident: "", source: "", triggered_at: "", last_error: "",
    },
    notifications: {
      enabled: true, simulator: true, flight_start: true, connectivity: true, flight_complete: true,
      updates: true, warnings: true,
    },
    remote_simulator: {
      enabled: false, pairing_key_set: false, reachable: false, connected: false, address: "", simulator: "",
      simulator_kind: "", bridge_version: "", last_telemetry: "", last_checked: "", last_error: "",
      latency_ms: 0,
    },
    diagnostics: {
      api_status: "Unknown", last_api_success: "", last_api_error: "", last_telemetry: "", last_sync: "",
      last_connection_restored: "", support_package_path: "", discord_last_update: "", discord_last_error: "",
      network_failures: 0, pending_telemetry: 0, pending_events: 0, offline: false,
      completed_pending_sync: false, discord_sdk_loaded: false, discord_presence_published: false,
      discord_client_status: "Not initialized", discord_application_id: buildSettings.discordApplicationID,
    },
    update: {
      checked: false, available: false, required: false, dismissed: false, downloading: false,
      current_version: "0.1.0-beta.4.4", error: "",
      manifest: {
        available: false, size_bytes: 0, latest_version: "", minimum_version: "", package_url: "", sha256: "",
        release_notes: "", published_at: "", message: "",
      },
    },
  };
}

// A JSON object: not null, not a list.
export function isRecord(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// Default members first, then the members the new record brings; a missing,
// null or non-record value gives the defaults.
function mergeOneLevel(defaults, next) {
  return isRecord(next) ? { ...defaults, ...next } : { ...defaults };
}

const ONE_LEVEL = ["pilot", "stats", "radio", "discord_presence", "pause_at_tod", "diagnostics"];

export function mergeViewState(next) {
  const base = emptyState();
  const incoming = isRecord(next) ? next : {};
  const merged = { ...base, ...incoming };
  for (const key of ONE_LEVEL) merged[key] = mergeOneLevel(base[key], incoming[key]);

  const weather = mergeOneLevel(base.weather, incoming.weather);
  for (const key of ["departure", "arrival", "alternate"]) {
    weather[key] = mergeOneLevel(base.weather[key], isRecord(incoming.weather) ? incoming.weather[key] : null);
  }
  merged.weather = weather;

  const update = mergeOneLevel(base.update, incoming.update);
  update.manifest = mergeOneLevel(base.update.manifest, isRecord(incoming.update) ? incoming.update.manifest : null);
  merged.update = update;
  return merged;
}

// A list from the state; null and anything that is not a list read as empty.
export function listOf(value) {
  return Array.isArray(value) ? value : [];
}

// Local preference store -----------------------------------------------------

export const PREFERENCE_KEYS = Object.freeze({
  radioVolume: "nvacars.radio.volume",
  discordPresence: "nvacars.discord.presence",
  notifications: "nvacars.notifications",
  remoteSimulator: "nvacars.remote_simulator",
  autoStart: "nvacars.auto_start",
  autoTrackStart: "nvacars.auto_track_start",
  pauseAtTOD: "nvacars.pause_at_tod",
});

function readText(storage, key) {
  try {
    const value = storage ? storage.getItem(key) : null;
    return typeof value === "string" ? value : null;
  } catch {
    return null;
  }
}

export function writePreference(storage, key, text) {
  try {
    if (storage) storage.setItem(key, String(text));
  } catch {
    // A full or refused store keeps nothing; the page runs on its defaults.
  }
}

function readObject(storage, key) {
  const text = readText(storage, key);
  if (text === null) return {};
  try {
    const value = JSON.parse(text);
    return isRecord(value) ? value : {};
  } catch {
    return {};
  }
}

// Stored booleans override the defaults one by one; anything else is ignored.
function overrideBooleans(defaults, stored) {
  const result = { ...defaults };
  for (const key of Object.keys(defaults)) {
    if (typeof stored[key] === "boolean") result[key] = stored[key];
  }
  return result;
}

export function clampLeadDistance(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return 0;
  return Math.min(50, Math.max(0, n));
}

export function clampVolume(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return 0;
  return Math.min(1, Math.max(0, n));
}

export function readRadioVolume(storage) {
  const text = readText(storage, PREFERENCE_KEYS.radioVolume);
  if (text === null || text.trim() === "") return 0.6;
  const n = Number(text);
  return Number.isFinite(n) && n >= 0 && n <= 1 ? n : 0.6;
}

export function readPreferences(storage) {
  const presence = overrideBooleans(
    { enabled: false, show_flight_number: true, show_route: true, show_altitude: true, show_phase: true },
    readObject(storage, PREFERENCE_KEYS.discordPresence),
  );
  const notifications = overrideBooleans(
    { enabled: true, simulator: true, flight_start: true, connectivity: true, flight_complete: true,
      updates: true, warnings: true },
    readObject(storage, PREFERENCE_KEYS.notifications),
  );
  // Only the switch and the address are ever read back: the pairing key is
  // never kept in page storage.
  const remote = readObject(storage, PREFERENCE_KEYS.remoteSimulator);
  const remoteSimulator = {
    enabled: remote.enabled === true,
    address: typeof remote.address === "string" ? remote.address : "",
    pairingKey: "",
  };
  const autoStartText = readText(storage, PREFERENCE_KEYS.autoStart);
  const pause = readObject(storage, PREFERENCE_KEYS.pauseAtTOD);
  return {
    discordPresence: presence,
    notifications,
    remoteSimulator,
    autoStartEnabled: autoStartText === null ? true : autoStartText === "true",
    autoTrackStartEnabled: readText(storage, PREFERENCE_KEYS.autoTrackStart) === "true",
    pauseAtTOD: { enabled: Boolean(pause.enabled), lead_distance_nm: clampLeadDistance(pause.lead_distance_nm) },
    radioVolume: readRadioVolume(storage),
  };
}

export function storedRemoteSimulator(block) {
  return JSON.stringify({ enabled: Boolean(block.enabled), address: String(block.address ?? "") });
}

// The page-only state with its start values; the local settings come from
// the preference store.
export function initialUI(preferences) {
  return {
    view: "dashboard",
    sidebarCollapsed: false,
    toolsOpen: false,
    startupHealth: { status: "Checking", checks: [], checkedAt: "" },
    flightQuery: "",
    flightDeparture: "",
    flightArrival: "",
    flightAircraft: "",
    flightSource: "",
    flightRouteType: "",
    flightDuration: "",
    flightDistance: "",
    flightSort: "flight",
    mapURL: "",
    preview: false,
    aircraftPickerFlight: null,
    pendingAircraftChoice: null,
    pendingBidRemoval: null,
    aircraftPickerQuery: "",
    aircraftPickerSubfleet: "",
    aircraftPickerAirport: "",
    aircraftPickerSort: "registration",
    aircraftSelections: new Map(),
    aircraftAutoAttempted: new Set(),
    charterAircraft: null,
    charterDraft: { callsign: "", departure: "", arrival: "", alternate: "", route: "" },
    radioError: "",
    discordPresence: preferences.discordPresence,
    notifications: preferences.notifications,
    remoteSimulator: preferences.remoteSimulator,
    autoStartEnabled: preferences.autoStartEnabled,
    autoTrackStartEnabled: preferences.autoTrackStartEnabled,
    pauseAtTOD: preferences.pauseAtTOD,
    simbriefPilotID: "",
    simbriefDraft: { owner: "", value: "", dirty: false },
    diversionDraft: { scope: "", airport: "", reason: "weather", error: "" },
    // The flight whose cancellation waits for the pilot's confirmation, and
    // the PIREP comments being written for the finished flight.
    pendingCancelFlight: null,
    pirepDraft: null,
    tavikMapExpanded: false,
    prefileDialog: null,
    simbriefPreferenceMessage: "",
    liveDeparture: "",
    liveArrival: "",
    liveAirline: "",
    liveFlightNumber: "",
    liveAircraft: "",
    logbookQuery: "",
    logbookState: "all",
    dismissedWelcome: "",
    replay: null,
    replayPosition: 0,
    vatsim: { available: false, controllers: [], note: "Select Refresh controllers to load live frequencies." },
    vatsimBusy: false,
    // What the pilot has typed into the sign-in form, so that a render while
    // signed out does not clear it. The password is held apart, in memory only.
    signInDraft: { login: "", simulator: "auto", remember: false },
  };
}

export function pilotDraftOwner(viewState) {
  if (!viewState || !viewState.authenticated) return "";
  const pilot = isRecord(viewState.pilot) ? viewState.pilot : {};
  return `${viewState.api_url ?? ""}|${pilot.callsign ?? ""}`;
}
