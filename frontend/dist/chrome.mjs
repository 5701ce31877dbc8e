// Everything of the page that is not one view: the sign-in page, the sidebar,
// the top bar, the status strip, the hero and banners, the footer, and the
// small pieces the views share. Each function takes the page's copy of the
// view state (and the page state where it needs it) and returns markup text.

import { buildSettings } from "./build-settings.mjs";
import { telemetryStallAge } from "./dispatch-beta11.mjs";
import { cachedElement, esc, icon } from "./markup.mjs";
import { listOf } from "./page-state.mjs";
import { airportPair, cleanText, displayValue, hasCurrentFlight, isFlightActive, statusTone } from "./ui-helpers.mjs";

const DASH = "—";

// Derived values ----------------------------------------------------------

export function currentFlight(s) {
  return s && hasCurrentFlight(s.selected) ? s.selected : null;
}

export function pilotName(s) {
  const pilot = (s && s.pilot) || {};
  return cleanText(pilot.display_name) || cleanText(pilot.callsign);
}

const ARRIVAL_PHASES = new Set(["landing", "taxi_in", "block_in", "review"]);
const DEPARTURE_PHASES = new Set(["armed", "pushback", "taxi_out", "takeoff"]);

function lastDiversion(s) {
  const list = listOf(s && s.diversions);
  return list.length > 0 ? list[list.length - 1] || {} : null;
}

function diversionAirport(diversion) {
  return diversion ? cleanText(diversion.airport) : "";
}

export function currentAirportGuess(s) {
  const pilot = (s && s.pilot) || {};
  const flight = currentFlight(s);
  if (!flight) return pilot.current_airport ?? "";
  const phase = cleanText(s.phase).toLowerCase();
  if (ARRIVAL_PHASES.has(phase)) return diversionAirport(lastDiversion(s)) || (flight.arrival ?? "");
  if (DEPARTURE_PHASES.has(phase)) return flight.departure ?? "";
  return pilot.current_airport ?? "";
}

export function currentAirportName(s) {
  const pilot = (s && s.pilot) || {};
  const flight = currentFlight(s);
  const phase = cleanText(s && s.phase).toLowerCase();
  let name = "";
  if (flight && ARRIVAL_PHASES.has(phase)) name = cleanText(flight.arrival_name);
  else if (flight && DEPARTURE_PHASES.has(phase)) name = cleanText(flight.departure_name);
  return name || (pilot.current_airport_name ?? "");
}

// The arrival the flight is heading for: the last declared diversion, else
// the planned arrival.
function effectiveArrival(s, flight) {
  return diversionAirport(lastDiversion(s)) || (flight ? flight.arrival : "");
}

// Shared pieces -----------------------------------------------------------

export function metricCard(iconName, value, label, detail) {
  return `<article class="metric-card">
  <span class="metric-icon">${icon(iconName, iconName === "plane" ? "fill" : "")}</span>
  <div class="metric-body"><strong class="metric-value">${esc(value)}</strong>
  <span class="metric-label">${esc(label)} • ${esc(detail)}</span></div>
</article>`;
}

export function profileRow(label, value) {
  return `<div class="profile-row"><span>${esc(label)}</span><strong>${esc(displayValue(value))}</strong></div>`;
}

export function profileAirport(code, name) {
  const c = cleanText(code);
  const n = cleanText(name);
  return c !== "" && n !== "" ? `${c} • ${n}` : c;
}

export function pilotStat(label, value) {
  return `<div class="pilot-stat"><span>${esc(label)}</span><strong>${esc(displayValue(value))}</strong></div>`;
}

const SIMULATORS = [["auto", "Auto detect"], ["msfs", "Microsoft Flight Simulator"], ["xplane", "X-Plane"]];

function simulatorOptions(selected) {
  const chosen = SIMULATORS.some(([value]) => value === selected) ? selected : "auto";
  return SIMULATORS.map(
    ([value, text]) => `<option value="${value}"${value === chosen ? " selected" : ""}>${text}</option>`,
  ).join("");
}

export function simulatorSelect(s, id) {
  return `<select id="${esc(id)}" name="simulator">${simulatorOptions(cleanText(s && s.simulator_mode) || "auto")}</select>`;
}

export function logbookDate(time) {
  const text = cleanText(time);
  if (text === "" || text.startsWith("0001-")) return DASH;
  const at = Date.parse(text);
  if (!Number.isFinite(at)) return DASH;
  return new Date(at).toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
}

function spinner() {
  return `<span class="spinner" aria-hidden="true"></span>`;
}

// Sign-in page ------------------------------------------------------------

// The typed login, simulator choice and remember box come from the page
// state, so a render while signed out gives the pilot back what was typed.
// The password is never written into markup; the page puts it back into the
// field after the render.
export function renderSignIn(s, u) {
  const draft = (u && u.signInDraft) || { login: "", simulator: "auto", remember: false };
  const busy = Boolean(s.busy);
  const button = busy
    ? `${spinner()}<span>Signing in…</span>`
    : `${icon("plane", "fill")}<span>Sign in to TAVIKTracker</span>`;
  return `<div class="login-page">
<div class="login-card">
<section class="login-visual">
  <img class="login-logo" src="./assets/tavik-logo.png" alt="Marvessa VA logo">
  <div class="login-brand"><strong>MARVESSA</strong><span>VIRTUAL AIRLINES</span></div>
  <p class="kicker">TAVIKTracker • Flight Operations</p>
  <h1>Every flight, tracked from gate to gate.</h1>
  <p>TAVIKTracker records your Marvessa VA flights from Microsoft Flight Simulator and X-Plane and files them with the airline.</p>
  <div class="login-badges"><span class="badge">phpVMS v7</span><span class="badge">MSFS 2020 / 2024</span><span class="badge">X-Plane 11 / 12</span><span class="badge">Secure Remember Me</span></div>
</section>
<section class="login-panel">
  <p class="eyebrow">Secure pilot access</p>
  <h2>Welcome aboard.</h2>
  <p class="login-lead">Sign in with your Marvessa VA website credentials. Your password is used only for authentication and is never stored by this client.</p>
  <form id="loginForm" class="login-form" autocomplete="on">
    <label class="field"><span>Email / Pilot ID</span>
      <input id="loginId" name="login" type="text" required autocomplete="username" spellcheck="false" autocapitalize="off" placeholder="pilot@example.com or MRV0001" value="${esc(draft.login)}"></label>
    <label class="field"><span>Password</span>
      <input id="loginPassword" name="password" type="password" required autocomplete="current-password"></label>
    <label class="field"><span>Simulator preference</span>
      <select id="loginSimulator" name="simulator">${simulatorOptions(draft.simulator)}</select></label>
    <label class="check"><input id="loginRemember" name="remember" type="checkbox"${draft.remember ? " checked" : ""}>
      <span>Remember me on this computer</span></label>
    <p class="field-note">Stores a revocable login token in the system keyring (Secret Service)—not your password.</p>
    <button type="submit" class="button primary login-submit"${busy ? " disabled" : ""}>${button}</button>
  </form>
  ${renderStatusBanner(s, u)}
  <p class="login-footnote">API: ${esc(s.api_url)}<br>Marvessa VA • ${esc(buildSettings.brandTagline)}</p>
</section>
</div>
</div>`;
}

// Sidebar -----------------------------------------------------------------

const PRIMARY_ENTRIES = [
  ["dashboard", "home", "Dashboard"],
  ["dispatch", "plane", "Flight Dispatch"],
  ["myflights", "list", "My Flights"],
  ["active", "gauge", "Active Flight", (s) => isFlightActive(s.phase)],
  ["review", "file", "Post-flight Review", (s) => cleanText(s.phase) === "review"],
  ["recovery", "refresh", "Recovery Center"],
  ["livemap", "map", "Live Map"],
  ["timeline", "clock", "Flight Timeline"],
  ["logbook", "file", "Logbook"],
];

const TOOL_ENTRIES = [
  ["find", "search", "Find Flight"],
  ["liveflights", "route", "SimVector Flights"],
  ["simbrief", "file", "SimBrief"],
  ["atc", "radio", "VATSIM ATC"],
  ["flightlog", "list", "Flight Log"],
  ["charts", "chart", "Flight Data"],
  ["weather", "cloud", "Weather"],
  ["radio", "play", "Radio"],
  ["pilot", "user", "Pilot Center"],
  ["diagnostics", "alert", "Diagnostics"],
  ["settings", "settings", "Settings"],
];

export const TOOL_VIEWS = new Set(TOOL_ENTRIES.map(([view]) => view));

function navEntry(u, [view, iconName, label]) {
  const active = u.view === view ? " active" : "";
  return `<button type="button" class="nav-item${active}" data-view="${view}" title="${esc(label)}">${icon(iconName)}<span class="nav-label">${esc(label)}</span></button>`;
}

export function renderSidebar(s, u) {
  const signedIn = Boolean(s.authenticated);
  const toolsOpen = Boolean(u.toolsOpen) || TOOL_VIEWS.has(u.view);
  const primary = PRIMARY_ENTRIES.filter((entry) => !entry[3] || entry[3](s)).map((e) => navEntry(u, e)).join("");
  const tools = toolsOpen ? TOOL_ENTRIES.map((e) => navEntry(u, e)).join("") : "";
  const more = toolsOpen
    ? ""
    : `<button type="button" class="nav-item nav-more" data-action="toggle-tools" title="Browse additional tools"><span class="nav-plus" aria-hidden="true">＋</span><span class="nav-label">Show tools</span></button>`;
  return cachedElement(`<aside class="sidebar${u.sidebarCollapsed ? " collapsed" : ""}">
  <div class="sidebar-brand">
    <img class="sidebar-emblem" src="./assets/tavik-cat.png" alt="">
    <div class="sidebar-wordmark"><strong>TAVIKTRACKER</strong><span>MARVESSA VA</span></div>
    <button type="button" class="sidebar-toggle" data-action="toggle-sidebar" title="Toggle sidebar">${u.sidebarCollapsed ? "›" : "‹"}</button>
  </div>
  <nav class="sidebar-nav">
    <p class="nav-group-label">Flight operations</p>
    ${primary}
    <button type="button" class="nav-group-toggle" data-action="toggle-tools"><span aria-hidden="true">${toolsOpen ? "▾" : "▸"}</span> <span class="nav-label">Resources &amp; tools</span></button>
    ${tools}${more}
  </nav>
  <div class="sidebar-footer">
    <span class="connection"><span class="dot ${signedIn ? "success" : "error"}"></span>${signedIn ? "Connected to Marvessa VA" : "Not signed in"}</span>
    <span class="sidebar-tagline">${esc(buildSettings.brandTagline)}</span>
  </div>
</aside>`);
}

// Top bar and status strip ----------------------------------------------

export function renderTopBar(s, title) {
  const signedIn = Boolean(s.authenticated);
  return cachedElement(`<header class="topbar">
  <div class="topbar-title"><p class="eyebrow">Marvessa VA • Flight Operations</p><h1>${esc(title)}</h1></div>
  <div class="topbar-right">
    <span class="pill connection-pill ${signedIn ? "success" : "error"}">${signedIn ? "ACARS online" : "Offline"}</span>
    <div class="clock"><span id="clockLocal" data-own-content>—</span><span id="clockZulu" data-own-content>—</span></div>
  </div>
</header>`);
}

function queuedCount(s) {
  const d = s.diagnostics || {};
  return (Number(d.pending_telemetry) || 0) + (Number(d.pending_events) || 0);
}

export function renderStatusStrip(s) {
  const d = s.diagnostics || {};
  const phase = cleanText(s.phase);
  let recording = `<span class="strip-item">${icon("plane")}Not recording</span>`;
  if (isFlightActive(phase)) recording = `<span class="strip-item recording">${icon("plane")}Recording</span>`;
  else if (phase === "review") recording = `<span class="strip-item">${icon("plane")}PIREP review</span>`;
  const queued = queuedCount(s);
  let sync = `<span class="strip-item">${icon("refresh")}Synced</span>`;
  if (d.offline) sync = `<span class="strip-item warning">${icon("refresh")}Offline - data saved locally</span>`;
  else if (queued > 0) sync = `<span class="strip-item">${icon("refresh")}${esc(queued)} queued</span>`;
  const flight = currentFlight(s);
  let route = esc(displayValue(flight && flight.callsign));
  if (flight) {
    route += ` · ${esc(displayValue(flight.departure))} → ${esc(displayValue(effectiveArrival(s, flight)))}`;
  }
  return cachedElement(`<div class="status-strip">
  <span class="strip-item">${icon("gauge")}${s.sim_connected ? "Simulator connected" : "Simulator idle"}</span>
  ${recording}
  ${sync}
  <span class="strip-item strip-flight">${route}</span>
</div>`);
}

// Hero and banners --------------------------------------------------------

export function renderHero(s) {
  const flight = currentFlight(s);
  const assignment = flight
    ? `Current assignment ${esc(displayValue(flight.callsign))} • ${esc(airportPair(flight))}`
    : "Select a scheduled flight, load a bid, or build a charter when you are ready to fly.";
  const pilot = s.pilot || {};
  return cachedElement(`<section class="hero">
  <div class="hero-copy">
    <p class="kicker">TAVIKTracker Command Center</p>
    <h2>Welcome back, ${esc(displayValue(pilotName(s)))}.</h2>
    <p class="hero-assignment">${assignment}</p>
  </div>
  <div class="hero-stats">
    ${pilotStat("Pilot ID", pilot.callsign)}${pilotStat("Rank", pilot.rank)}${pilotStat("Hub", pilot.hub)}${pilotStat("Current Airport", currentAirportGuess(s))}
  </div>
</section>`);
}

// Said with the offer when the saved record may be older than the flight.
export function outdatedRecordNote(r) {
  const note = cleanText(r && r.note);
  return note ? `<p class="recovery-outdated"><strong>${esc(note)}</strong></p>` : "";
}

function recoveryBanner(s) {
  const r = s.recovery;
  if (!r || typeof r !== "object" || r.available !== true) return "";
  let title = "Interrupted flight found";
  let button = "Resume Recording";
  if (r.is_pirep_review) {
    title = "Unsubmitted PIREP found";
    button = "Restore PIREP Review";
  } else if (cleanText(r.session_uuid) === "") {
    title = "Prepared flight saved";
    button = "Resume Prepared Flight";
  }
  const line = `${esc(cleanText(r.callsign) || "Flight")} · ${esc(r.route)} · ${esc(r.phase)} · saved ${esc(logbookDate(r.saved_at))}`;
  return `<section class="recovery-banner" role="alert">
  ${icon("alert")}
  <div class="recovery-copy"><strong>${title}</strong><p>${line}</p>${outdatedRecordNote(r)}
  <p class="recovery-note">Resume the saved flight session and queued data. A new PIREP will not be submitted automatically.</p></div>
  <button type="button" class="button primary" data-action="recover-flight">${button}</button>
</section>`;
}

function isWelcome(s, u, tone) {
  return u.view === "dashboard" && !s.busy && tone === "success" &&
    String(s.status ?? "").toLowerCase().startsWith("welcome back,");
}

function statusLine(s, u) {
  const status = s.status ?? "";
  if (u.dismissedWelcome !== "" && status === u.dismissedWelcome) return "";
  const tone = statusTone(s.status_level);
  const marker = s.busy ? spinner() : `<span class="dot ${tone}"></span>`;
  const dismiss = isWelcome(s, u, tone)
    ? `<button type="button" class="button ghost status-dismiss" data-action="dismiss-welcome" aria-label="Dismiss welcome message">Dismiss</button>`
    : "";
  return `<div class="status-banner tone-${tone}">${marker}<span class="status-text">${esc(displayValue(status))}</span>${dismiss}</div>`;
}

export function flightUnderWay(s) {
  const phase = cleanText(s.phase);
  return isFlightActive(phase) || phase === "review";
}

export function renderUpdateBanner(s) {
  const update = s.update || {};
  if (!update.available || (update.dismissed && !update.required)) return "";
  const manifest = update.manifest || {};
  const latest = cleanText(manifest.latest_version);
  const title = `${update.required ? "Update required" : "TAVIKTracker update available"} • ${esc(latest)}`;
  const notes = cleanText(manifest.release_notes);
  const text = notes !== "" ? esc(notes) : `Version ${esc(latest || "new release")} is available.`;
  const underWay = flightUnderWay(s);
  let install = "Install Now";
  if (update.downloading) install = `${spinner()}Downloading…`;
  else if (underWay) install = "Finish flight to update";
  const disabled = update.downloading || underWay ? " disabled" : "";
  const later = update.required
    ? ""
    : `<button type="button" class="button ghost" data-action="dismiss-update">Later</button>`;
  return `<section class="update-banner${update.required ? " required" : ""}">
  <div class="update-copy"><strong>${title}</strong><p>${text}</p></div>
  <div class="update-actions"><button type="button" class="button primary" data-action="install-update"${disabled}>${install}</button>${later}</div>
</section>`;
}

// Each banner is a cached block of its own: a new status sentence redraws
// only its line.
export function renderStatusBanner(s, u) {
  return `${cachedElement(recoveryBanner(s))}${cachedElement(statusLine(s, u))}${cachedElement(renderUpdateBanner(s))}`;
}

// The dashboard's notice about delayed, offline or queued data; nowMs is the
// page clock.
export function renderReliabilityBanner(s, nowMs) {
  const d = s.diagnostics || {};
  let text = "";
  const age = isFlightActive(s.phase) ? telemetryStallAge(d.last_telemetry, nowMs) : null;
  const queued = queuedCount(s);
  if (age !== null && age > 45) {
    text = `Simulator data delayed (${Math.round(age / 60)} min since last sample). Flight remains locally recoverable.`;
  } else if (d.offline) {
    text = "Marvessa VA temporarily offline. Recorded samples are queued locally.";
  } else if (queued > 0) {
    text = `${esc(queued)} flight record(s) waiting to synchronize.`;
  } else {
    return "";
  }
  return `<section class="reliability-banner" role="status">${icon("alert")}<span>${text}</span>
  <button type="button" class="button ghost" data-view="diagnostics">Details</button></section>`;
}

// Footer ------------------------------------------------------------------

export function renderFooter(s) {
  const signedIn = Boolean(s.authenticated);
  const version = (s.update && s.update.current_version) || "";
  return cachedElement(`<footer class="footer">
  <span class="connection"><span class="dot ${signedIn ? "success" : "error"}"></span>${signedIn ? "Connected to Marvessa VA" : "Disconnected"}<span class="dim"> • UI External</span></span>
  <span class="footer-version">TAVIKTRACKER • ${esc(version)}</span>
</footer>`);
}
