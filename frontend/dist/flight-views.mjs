// The views of one flight from the pilot's side: the operations dashboard,
// the active flight, the post-flight review with the PIREP form, the
// diversion form both of them hold, the recovery center, the timeline, the
// flight log, the flight data cards and the full-size live map. Each renders
// the page's copy of the view state and calls the core through the page's
// call path; the rules they show live in flight-rules.mjs.

import { outdatedRecordNote, renderReliabilityBanner } from "./chrome.mjs";
import { diversionFlightKey, isSameSimBriefFlight } from "./interaction-state.mjs";
import { cachedElement, cachedMarkup, esc, httpURL, icon } from "./markup.mjs";
import { listOf } from "./page-state.mjs";
import {
  ageText,
  approachStatus,
  boolState,
  eventsByTime,
  fareSourceLabel,
  fareSourcePending,
  flightLogIconName,
  flightLogTimestamp,
  formatEventTime,
  formatMoney,
  healthyAge,
  isSynchronized,
  jumpSpoiledFigures,
  landingLabel,
  landingRecorded,
  monthTitle,
  newestEvents,
  possibleDiversionDistance,
  syncHealth,
  timelineEvents,
  validDiversionAirport,
} from "./flight-rules.mjs";
import { autoSelectBidAircraft } from "./simbrief-flows.mjs";
import {
  airportPair,
  cleanText,
  displayValue,
  eventSnapshotText,
  eventTone,
  flightSelectionKey,
  formatDuration,
  formatFlightTimeMinutes,
  formatNumber,
  hasCurrentFlight,
  humanPhase,
  isFlightActive,
  phaseProgress,
  upperText,
  weatherWind,
} from "./ui-helpers.mjs";
import { part, registerActions, registerField, registerForm, registerPart, registerView } from "./view-registry.mjs";
import { categoryClass, weatherCard } from "./weather-card.mjs";

const DASH = "—";

function isRecord(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function numberOrNull(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

// A measured value with its unit; an absent value is an em dash.
function measure(value, unit, decimals = 0) {
  const n = numberOrNull(value);
  if (n === null) return DASH;
  const gap = /^[A-Za-z]/.test(unit) ? " " : "";
  return `${formatNumber(n, decimals)}${gap}${unit}`;
}

function cell(label, value) {
  return `<div class="telemetry-cell"><span>${esc(label)}</span><strong>${esc(value)}</strong></div>`;
}

export function row(label, value, side) {
  const extra = side === undefined ? "" : `<span class="muted">${esc(side)}</span>`;
  return `<div class="profile-row"><span>${esc(label)}</span><strong>${esc(value)}</strong>${extra}</div>`;
}

export function disabledIf(condition) {
  return condition ? " disabled" : "";
}

export function viewShell(key, p, body) {
  return `<section class="view view-${key}" data-view-key="${key}">
${p.renderHero()}
${p.renderStatusBanner()}
${body}
</section>`;
}

export function head(title, line, actions = "") {
  return `<div class="panel-head section-head"><div><h2>${esc(title)}</h2>${line ? `<p class="muted">${esc(line)}</p>` : ""}</div>${actions ? `<div class="head-actions">${actions}</div>` : ""}</div>`;
}

function summaryOf(s) {
  return isRecord(s.summary) ? s.summary : {};
}

function telemetryOf(s) {
  return isRecord(s.telemetry) ? s.telemetry : {};
}

const locale = undefined; // the pilot's own

// Dashboard -----------------------------------------------------------------

function flightAircraftText(f) {
  return cleanText(f.aircraft) || cleanText(f.website_aircraft_registration) || cleanText(f.aircraft_type) ||
    cleanText(f.website_aircraft_type) || "Aircraft selection required";
}

function nextFlightCard(p) {
  const s = p.state;
  const current = p.currentFlight();
  const flight = current || (hasCurrentFlight(s.next_flight) ? s.next_flight : null);
  if (!flight) {
    return `<section class="panel next-flight-card empty">
  <p class="eyebrow">YOUR NEXT FLIGHT</p>
  <h3>Ready for your next assignment?</h3>
  <div class="card-actions"><button type="button" class="button primary" data-view="myflights">My Bids</button><button type="button" class="button" data-view="find">Find Flight</button></div>
</section>`;
  }
  const minutes = numberOrNull(flight.flight_time_minutes);
  const planned = minutes !== null && minutes > 0 ? `${formatFlightTimeMinutes(minutes)} planned` : "FLIGHT";
  const distance = numberOrNull(flight.distance_nm);
  const busy = disabledIf(s.busy);
  let main;
  if (current) main = `<button type="button" class="button primary" data-view="active"${busy}>View Active Flight</button>`;
  else {
    const label = cleanText(flight.aircraft_id) !== "" ? "Start Flight" : "Choose Aircraft";
    main = `<button type="button" class="button primary" data-action="prepare-next-flight"${busy}>${label}</button>`;
  }
  return `<section class="panel next-flight-card">
  <div class="panel-head"><p class="eyebrow">${current ? "CURRENT ASSIGNMENT" : "YOUR NEXT BID"}</p><span class="chip">${esc(cleanText(flight.source) || "phpVMS")}</span></div>
  <h3 class="next-flight-callsign">${esc(displayValue(flight.callsign))}</h3>
  <div class="next-flight-route">
    <div><strong>${esc(displayValue(flight.departure))}</strong><span class="muted">${esc(flight.departure_name)}</span></div>
    <div class="next-flight-planned">${esc(planned)}</div>
    <div><strong>${esc(displayValue(flight.arrival))}</strong><span class="muted">${esc(flight.arrival_name)}</span></div>
  </div>
  <p class="next-flight-aircraft">${icon("plane")}${esc(flightAircraftText(flight))}${distance !== null && distance > 0 ? ` • ${esc(formatNumber(distance))} NM` : ""}</p>
  <div class="card-actions">${main}<button type="button" class="button" data-view="simbrief">SimBrief OFP</button><button type="button" class="button" data-view="myflights">My Bids</button></div>
</section>`;
}

function currentAirportWeather(p) {
  const s = p.state;
  const weather = isRecord(s.weather) ? s.weather : {};
  const record = isRecord(weather.departure) ? weather.departure : {};
  const pilot = isRecord(s.pilot) ? s.pilot : {};
  const airport = upperText(record.icao) || upperText(p.currentAirportGuess()) || upperText(pilot.hub);
  const category = upperText(record.flight_category);
  let detail;
  if (record.available === true) {
    const visibility = cleanText(record.visibility_sm);
    const altimeter = numberOrNull(record.altimeter_inhg);
    detail = `<span>${esc(weatherWind(record))}</span><span>${esc(visibility === "" ? DASH : `${visibility} SM`)}</span><span>${esc(altimeter === null ? DASH : `${formatNumber(altimeter, 2)} inHg`)}</span>`;
  } else {
    detail = `<span class="muted">${esc(cleanText(weather.error) || "Current METAR will appear when available.")}</span>`;
  }
  return `<section class="panel weather-strip">
  <span class="eyebrow">CURRENT AIRPORT WEATHER</span>
  <strong>${esc(displayValue(airport))}</strong>
  <span class="chip ${categoryClass(category)}">${esc(category || "METAR")}</span>
  <div class="weather-strip-values">${detail}</div>
  <button type="button" class="button" data-view="weather">Full Weather</button>
</section>`;
}

function dashboardWeather(p) {
  const flight = p.currentFlight();
  if (!flight) return currentAirportWeather(p);
  const weather = isRecord(p.state.weather) ? p.state.weather : {};
  return `<div class="weather-grid">
${weatherCard("Departure", flight.departure, "cloud", weather.departure)}
${weatherCard("Arrival", flight.arrival, "cloud", weather.arrival)}
${weatherCard("Alternate", flight.alternate, "cloud", weather.alternate, true)}
</div>`;
}

function dashboardMetrics(p) {
  const s = p.state;
  const stats = isRecord(s.stats) ? s.stats : {};
  const pilot = isRecord(s.pilot) ? s.pilot : {};
  const live = stats.live_flights === null || stats.live_flights === undefined ? DASH : formatNumber(stats.live_flights);
  return `<div class="metric-grid">
${p.metricCard("user", formatNumber(stats.acars_online ?? 0), "Members Online", "Active TAVIKTracker clients")}
${p.metricCard("plane", live, "Live Flights", "All active ACARS clients • deduplicated")}
${p.metricCard("home", displayValue(pilot.hub), "Your Hub", cleanText(pilot.hub_name) || "phpVMS profile")}
${p.metricCard("map", displayValue(p.currentAirportGuess()), "Current Airport", cleanText(p.currentAirportName()) || "Based on phpVMS state")}
</div>`;
}

function mapBlock(p) {
  const expanded = Boolean(p.ui.tavikMapExpanded);
  const toolbar = p.tavikProfile
    ? `<div class="map-expand-toolbar"><strong>Live Operations Map</strong><button type="button" class="button" data-action="toggle-tavik-map" aria-expanded="${expanded ? "true" : "false"}">${expanded ? "Collapse Map" : "Expand Map"}</button></div>`
    : "";
  const expandedClass = p.tavikProfile && expanded ? " expanded" : "";
  return `<section class="dashboard-map${expandedClass}">
${toolbar}
<div class="panel map-panel">
  <div class="panel-head"><h3>Live Map</h3><button type="button" class="button" data-view="livemap">View Full Map</button></div>
  <div class="live-map-host${expandedClass}" data-live-map-target="dashboard"></div>
</div>
</section>`;
}

function connectionPanel(p) {
  const s = p.state;
  const d = isRecord(s.diagnostics) ? s.diagnostics : {};
  const connected = Boolean(s.authenticated) && !d.offline;
  const flight = p.currentFlight();
  const active = isFlightActive(s.phase);
  let simulator;
  if (s.sim_connected) simulator = row("Simulator", displayValue(cleanText(s.simulator) || s.detected_simulator), "Running");
  else if (cleanText(s.detected_simulator) !== "") {
    simulator = row("Simulator", `${cleanText(s.detected_simulator)} detected`,
      flight ? "Connecting to simulator…" : "Connection starts when flight is started");
  } else simulator = row("Simulator", "Waiting / not connected", displayValue(s.simulator_mode));
  const status = flight
    ? row("Flight Status", `${displayValue(flight.callsign)} • ${humanPhase(s.phase)}`, airportPair(flight))
    : row("Flight Status", "No active flight", DASH);
  const ready = active
    ? `<strong>Flight recording is active.</strong><p>Telemetry and events are recorded and uploaded while you fly.</p>`
    : `<strong>You are ready to fly.</strong><p>Choose a bid or a scheduled flight and start it when the simulator is ready.</p>`;
  return `<section class="panel connection-panel">
  <div class="panel-head"><h3>Connection &amp; Flight</h3><span class="pill ${connected ? "success" : "error"}">${connected ? "Connected" : "Offline"}</span></div>
  <div class="profile-rows">
    ${connected ? row("ACARS Server", "Marvessa VA connected", "Online") : row("ACARS Server", "Not connected", DASH)}
    ${simulator}
    ${status}
  </div>
  <div class="ready-box">${ready}</div>
  <div class="card-actions">
    <button type="button" class="button" data-view="myflights">My Flights</button>
    ${active ? `<button type="button" class="button" data-view="active">View Flight</button>` : `<button type="button" class="button" data-view="find">Choose Flight</button>`}
    <button type="button" class="button" data-action="force-finish"${disabledIf(!(active && cleanText(s.session_uuid) !== ""))}>End + Review</button>
    <button type="button" class="button danger" data-action="cancel-flight"${disabledIf(!flight)}>End / Cancel</button>
    <button type="button" class="button" disabled title="Diversion workflow is planned for a later ACARS release">Divert</button>
    <button type="button" class="button" data-action="show-charter">Charter</button>
  </div>
</section>`;
}

function monthlyPanel(p) {
  const s = p.state;
  const m = isRecord(s.monthly_stats) ? s.monthly_stats : null;
  const pilot = isRecord(s.pilot) ? s.pilot : {};
  let body;
  if (m) {
    const landing = numberOrNull(m.average_landing_fpm);
    body = `<div class="grid-4 monthly-stats">
  ${cell("FLIGHTS", formatNumber(m.flights ?? 0))}
  ${cell("FLIGHT HOURS", formatFlightTimeMinutes(m.minutes ?? 0))}
  ${cell("DISTANCE", `${formatNumber(m.distance_nm ?? 0)} NM`)}
  ${cell("AVG LANDING", landing === null ? DASH : `${formatNumber(landing)} fpm`)}
</div>${m.limited ? `<p class="muted">Showing up to the latest 500 monthly flight records for hour, distance and landing totals.</p>` : ""}`;
  } else {
    body = `<p class="muted">Monthly flying statistics are not available from this phpVMS server yet.</p>`;
  }
  const progress = isRecord(s.rank_progress) ? s.rank_progress : {};
  const remaining = numberOrNull(progress.hours_remaining);
  const next = cleanText(progress.next_rank);
  const rankDetail = next !== "" && remaining !== null
    ? `${formatNumber(remaining, 1)}h to ${next}`
    : `${formatFlightTimeMinutes(pilot.flight_time_minutes ?? 0)} career`;
  return `<section class="panel monthly-panel">
  <div class="panel-head"><h3>${esc(monthTitle(m && m.month, locale))}</h3><button type="button" class="button" data-view="logbook">Logbook</button></div>
  ${body}
  <p class="rank-line"><strong>${esc(displayValue(pilot.rank))}</strong> <span class="muted">${esc(rankDetail)}</span></p>
</section>`;
}

function syncHealthPanel(p) {
  const s = p.state;
  const d = isRecord(s.diagnostics) ? s.diagnostics : {};
  const now = p.env.now();
  const health = syncHealth(s, now);
  const api = cleanText(d.api_status) || (s.authenticated ? "Authenticated" : "Not connected");
  const apiAge = healthyAge(d.last_api_success, now);
  const note = health.warning
    ? `<p class="sync-note tone-warning">Flight data stays queued on this computer and recording continues; it uploads as soon as Marvessa VA answers again.</p>`
    : "";
  return `<section class="panel sync-health-panel">
  <div class="panel-head"><h3>ACARS &amp; Sync Health</h3><span class="chip tone-${health.tone}">${esc(health.label)}</span></div>
  <div class="profile-rows">
    ${row("API connection", api)}
    ${row("Pending samples", formatNumber(health.pendingSamples))}
    ${row("Pending events", formatNumber(health.pendingEvents))}
    ${row("Last flight sync", health.lastSync === null ? "Not yet" : ageText(health.lastSync))}
  </div>
  ${note}
  <div class="panel-foot"><span class="muted">${apiAge === null ? "No recent API timestamp" : `Last API response ${esc(ageText(apiAge))}`}</span><button type="button" class="button" data-view="diagnostics">Diagnostics</button></div>
</section>`;
}

function recentEventsPanel(p) {
  const events = newestEvents(p.state.events, 4);
  const list = events.length === 0
    ? `<p class="empty-state">No flight events have been recorded in this session.</p>`
    : `<ul class="event-list">${events.map((e) => `<li class="event-item"><span class="dot ${eventTone(e.severity)}"></span>
  <div><strong>${esc(humanPhase(e.kind))}</strong><p>${esc(e.message)}</p><p class="muted">${esc(eventSnapshotText(e))}</p></div>
  <time>${esc(formatEventTime(e.timestamp))}</time></li>`).join("")}</ul>`;
  return `<section class="panel recent-events-panel">
  <div class="panel-head"><h3>Recent Events</h3><button type="button" class="button" data-view="flightlog">View Log</button></div>
  ${list}
</section>`;
}

export function renderDashboard(p) {
  return `<section class="view view-dashboard" data-view-key="dashboard">
${p.renderHero()}
${p.renderStatusBanner()}
${renderReliabilityBanner(p.state, p.env.now())}
${head("Operational picture", "", `<button type="button" class="button" data-action="refresh-dashboard">Refresh dashboard</button><button type="button" class="button primary" data-view="find">Find a Flight</button>`)}
${nextFlightCard(p)}
${dashboardWeather(p)}
${dashboardMetrics(p)}
${mapBlock(p)}
<div class="grid-2">${connectionPanel(p)}${monthlyPanel(p)}</div>
<div class="grid-2">${syncHealthPanel(p)}${recentEventsPanel(p)}</div>
</section>`;
}

// Starts the dashboard's next bid: the bid as the web service lists it now,
// its aircraft matched (or the picker for the pilot), then the flight.
export async function prepareNextFlight(p) {
  const next = p.state.next_flight;
  if (!hasCurrentFlight(next)) throw new Error("The next bid is no longer available. Refresh your dashboard.");
  await p.callBackend("LoadBids");
  const key = flightSelectionKey(next);
  const bids = cleanText(p.state.flight_list_mode) === "bids" ? listOf(p.state.flights) : [];
  const bid = bids.find((f) => isRecord(f) && flightSelectionKey(f) === key);
  if (!bid) throw new Error("Bid is no longer available. Open My Flights or select another route.");
  p.ui.view = "myflights";
  p.render();
  const plan = isRecord(p.state.simbrief) && isSameSimBriefFlight(bid, p.state.simbrief) ? p.state.simbrief : null;
  const match = await autoSelectBidAircraft(p, bid, plan);
  if (!match.selected) {
    // After the picker's own load, whose answer carries the core's sentence.
    const openPicker = part("openAircraftPicker");
    if (openPicker) await openPicker(p, match.flight || bid);
    p.setStatus(match.reason, "warning");
    p.render();
    return false;
  }
  await p.callBackend("StartFlight", match.flight, cleanText(p.state.simulator_mode) || "auto");
  await p.callBackend("RefreshDashboard");
  p.ui.view = "active";
  p.render();
  return true;
}

// Fares ------------------------------------------------------------------------

export function renderFareSnapshot(snapshot, compact = false) {
  const f = isRecord(snapshot) ? snapshot : {};
  if (f.available !== true) {
    if (compact) return "";
    return `<section class="panel fare-panel"><div class="panel-head"><h3>Load &amp; Revenue</h3></div>
  <p class="muted">${esc(cleanText(f.message) || "No phpVMS fare/load data is configured for this aircraft.")}</p></section>`;
  }
  const pendingSource = fareSourcePending(f);
  const money = (value, pending = pendingSource) => formatMoney(value, f.currency, pending, locale);
  const stats = [];
  const paxCapacity = numberOrNull(f.passenger_capacity) ?? 0;
  const cargoCapacity = numberOrNull(f.cargo_capacity) ?? 0;
  if (paxCapacity > 0) {
    stats.push(cell("Passengers", `${formatNumber(f.passenger_count ?? 0)} / ${formatNumber(paxCapacity)}`));
    stats.push(cell("Passenger Load", `${formatNumber(f.passenger_load_factor ?? 0, 1)}%`));
  }
  if (cargoCapacity > 0) {
    stats.push(cell("Cargo Units", `${formatNumber(f.cargo_count ?? 0)} / ${formatNumber(cargoCapacity)}`));
    stats.push(cell("Cargo Load", `${formatNumber(f.cargo_load_factor ?? 0, 1)}%`));
  }
  stats.push(cell("Projected Revenue", money(f.projected_revenue)));
  stats.push(cell("Fare Costs", money(f.projected_fare_cost)));
  stats.push(cell("Projected Fare Net", money(f.projected_net)));
  stats.push(cell("Target Load", `${formatNumber(f.target_load_factor ?? 0, 1)}%`));
  const fares = listOf(f.fares).filter(isRecord).map((fare) => {
    const applicable = cleanText(fare.pricing_status).toLowerCase() !== "not_applicable";
    const pending = pendingSource || cleanText(fare.pricing_status).toLowerCase() === "pending";
    return `<tr><td><strong>${esc(displayValue(cleanText(fare.code) || fare.name))}</strong></td>
  <td>${esc(fare.name)} <span class="muted">${esc(cleanText(fare.type) || "passenger")}</span></td>
  <td>${esc(`${formatNumber(fare.count ?? 0)} / ${formatNumber(fare.capacity ?? 0)}`)} <span class="muted">${esc(`${formatNumber(fare.load_factor ?? 0, 1)}% load`)}</span></td>
  <td>${applicable ? `${esc(money(fare.price, pending))} <span class="muted">per unit</span>` : DASH}</td>
  <td>${applicable ? `${esc(money(fare.revenue, pending))} <span class="muted">projected</span>` : DASH}</td></tr>`;
  }).join("");
  const note = `${cleanText(f.message) || "Load counts are frozen when the flight starts. phpVMS remains authoritative for final finances."} Estimates may differ from the completed PIREP.`;
  return `<section class="panel fare-panel">
  <div class="panel-head"><h3>Load &amp; Revenue</h3><span class="chip">${esc(fareSourceLabel(f))}</span></div>
  <div class="review-grid">${stats.join("")}</div>
  ${fares ? `<table class="fare-table"><tbody>${fares}</tbody></table>` : ""}
  <p class="muted">${esc(note)}</p>
</section>`;
}

// Approach monitor ---------------------------------------------------------------

function checkpointCard(label, checkpoint) {
  if (!isRecord(checkpoint)) {
    return `<article class="card approach-card"><div class="panel-head"><strong>${label}</strong><span class="chip muted">Not recorded</span></div>
  <p class="muted">No checkpoint sample was captured.</p></article>`;
  }
  const status = approachStatus(checkpoint.status);
  const issues = listOf(checkpoint.issues).map((issue) => cleanText(issue)).filter((issue) => issue !== "");
  const list = issues.length > 0
    ? `<ul class="approach-issues">${issues.map((issue) => `<li>${esc(issue)}</li>`).join("")}</ul>`
    : `<p class="muted">Configuration and descent profile were within the generic envelope.</p>`;
  return `<article class="card approach-card"><div class="panel-head"><strong>${label}</strong><span class="chip tone-${status.tone}">${esc(status.label)}</span></div>
  <div class="profile-rows">
    ${row("IAS", measure(checkpoint.ias_kt, "kt"))}${row("GS", measure(checkpoint.groundspeed_kt, "kt"))}
    ${row("VS", measure(checkpoint.vertical_speed_fpm, "fpm"))}${row("AGL", measure(checkpoint.agl_ft, "ft"))}
    ${row("Flaps", measure(checkpoint.flaps_pct, "%"))}${row("Gear", boolState(checkpoint.gear_down, "Down", "Up"))}
  </div>
  ${list}</article>`;
}

export function renderApproachMonitor(summary, full = false) {
  const s = isRecord(summary) ? summary : {};
  const overall = approachStatus(s.approach_overall);
  const note = full
    ? `<p class="muted">This analysis is a generic aid; your operator's stabilised-approach criteria always apply.</p>`
    : "";
  return `<section class="panel approach-monitor${full ? " full" : " compact"}">
  <div class="panel-head"><h3>Approach Monitor</h3><span class="chip tone-${overall.tone}">${esc(overall.label)}</span></div>
  <div class="grid-3">${checkpointCard("1,000 FT", s.approach_1000)}${checkpointCard("500 FT", s.approach_500)}${checkpointCard("100 FT", s.approach_100)}</div>
  ${note}
</section>`;
}

// Diversions -------------------------------------------------------------------

const DIVERSION_REASONS = [
  ["weather", "Weather"], ["fuel", "Fuel"], ["medical", "Medical"], ["technical", "Mechanical / technical"],
  ["atc", "ATC"], ["operational", "Operational"], ["other", "Other"],
];

export function renderDiversionPanel(p) {
  const s = p.state;
  const flight = p.currentFlight();
  if (!flight) return "";
  const diversions = listOf(s.diversions).filter(isRecord);
  const last = diversions.length > 0 ? diversions[diversions.length - 1] : null;
  const current = (last && cleanText(last.airport)) || cleanText(flight.arrival);
  let advice = "";
  if (cleanText(s.phase) === "review" && diversions.length === 0) {
    const distance = possibleDiversionDistance(s.phase, summaryOf(s), s.diversions);
    advice = distance !== null
      ? `<div class="notice tone-warning possible-diversion"><strong>Possible diversion detected</strong><p>The touchdown was ${esc(formatNumber(distance, 1))} NM from the planned destination. Confirm the actual landing airport below before filing; the flight is never changed automatically.</p></div>`
      : `<div class="notice tone-info"><p>If you landed somewhere other than the planned destination, declare the actual arrival airport below before filing the PIREP.</p></div>`;
  }
  const history = diversions.length === 0
    ? ""
    : `<ul class="diversion-history">${diversions.map((d) => `<li><strong>${esc(d.airport)}</strong> <span>${esc(d.reason)}</span> <time>${esc(formatEventTime(d.at))}</time></li>`).join("")}</ul>`;
  const draft = p.ui.diversionDraft || {};
  const reason = cleanText(draft.reason) || "weather";
  const options = DIVERSION_REASONS.map(([value, label]) =>
    `<option value="${value}"${value === reason ? " selected" : ""}>${esc(label)}</option>`).join("");
  const error = cleanText(draft.error) === "" ? "" : `<div class="notice tone-error" role="alert">${esc(draft.error)}</div>`;
  return `<section class="panel diversion-panel">
  <div class="panel-head"><h3>Diversion management</h3>${diversions.length > 0 ? `<span class="chip tone-warning">Diverted</span>` : `<span class="chip">Original route</span>`}</div>
  <div class="diversion-route">${row("Planned destination", displayValue(flight.arrival))}<span aria-hidden="true">→</span>${row("Current destination", displayValue(current))}</div>
  ${advice}
  ${history}
  <form id="diversionForm" class="diversion-form" data-stable-form="diversion" autocomplete="off">
    <label class="field"><span>Alternate airport ICAO</span>
      <input id="diversionAirport" name="airport" type="text" required maxlength="4" spellcheck="false" autocapitalize="characters" value="${esc(draft.airport)}"></label>
    <label class="field"><span>Reason</span><select id="diversionReason" name="reason">${options}</select></label>
    <button type="submit" class="button primary"${disabledIf(s.busy)}>Declare diversion</button>
  </form>
  ${error}
  <p class="muted">The planned route and session are kept. The actual arrival changes only after the diversion has synchronised with Marvessa VA, which must know the airport. The PIREP is still filed by you.</p>
</section>`;
}

function formValue(form, name) {
  const element = form && form.elements ? form.elements[name] : null;
  return element ? String(element.value ?? "") : "";
}

export async function declareDiversion(p, form) {
  const airport = formValue(form, "airport").trim().toUpperCase();
  const reason = formValue(form, "reason").trim().toLowerCase() || "other";
  const scope = diversionFlightKey(p.currentFlight(), p.state.session_uuid);
  p.ui.diversionDraft = { scope, airport, reason, error: "" };
  if (!validDiversionAirport(airport)) {
    p.ui.diversionDraft.error = "Enter a valid four-letter airport ICAO.";
    p.render({ force: true, preserveContext: true });
    return false;
  }
  try {
    await p.callBackend("DeclareDiversion", airport, reason);
  } catch (err) {
    const message = `Diversion not saved: ${err && err.message ? err.message : String(err)}`;
    p.ui.diversionDraft = { ...p.ui.diversionDraft, error: message };
    p.setStatus(message, "danger");
    p.render({ force: true, preserveContext: true });
    return false;
  }
  p.ui.diversionDraft = { scope: p.ui.diversionDraft.scope, airport: "", reason: "weather", error: "" };
  p.render({ force: true });
  return true;
}

// Timeline and log ---------------------------------------------------------------

function timelineEntry(event) {
  const detail = [humanPhase(event.phase), eventSnapshotText(event)].filter((t) => t !== "").join(" • ");
  return `<li class="timeline-entry"><time>${esc(formatEventTime(event.timestamp))}</time>
  <span class="timeline-icon">${icon(flightLogIconName(event))}</span>
  <div><strong>${esc(cleanText(event.message) || humanPhase(event.kind))}</strong><p class="muted">${esc(detail)}</p></div></li>`;
}

export function renderTimelinePanel(p) {
  const timeline = timelineEvents(p.state.events);
  const body = timeline.total === 0
    ? `<p class="empty-state">No events recorded for this session yet.</p>`
    : `<ol class="timeline">${timeline.shown.map(timelineEntry).join("")}</ol>`;
  const note = timeline.truncated
    ? `<p class="muted timeline-note">Showing the latest 45 events; open Flight Log for full history.</p>`
    : "";
  return cachedElement(`<section class="panel timeline-panel">
  <div class="panel-head"><h3>Flight timeline</h3><span class="chip">${esc(formatNumber(timeline.total))} events</span></div>
  ${body}
  ${note}
</section>`);
}

function logRowKey(event) {
  return cleanText(event.id) || `${cleanText(event.timestamp)}|${cleanText(event.kind)}|${cleanText(event.message)}`;
}

// The two cells of an event's row.
function flightLogCells(event) {
  const stamp = flightLogTimestamp(event.timestamp);
  const detail = [humanPhase(event.phase), eventSnapshotText(event)].filter((t) => t !== "").join(" • ");
  const severity = cleanText(event.severity).toLowerCase();
  const chip = severity !== "" && severity !== "info"
    ? `<span class="chip${severity === "warning" || severity === "error" ? " tone-warning" : ""}">${esc(severity)}</span>`
    : "";
  return `<td role="cell" class="log-time"><span>${esc(stamp.local)}</span><span class="muted">${esc(stamp.utc)}</span></td>
  <td role="cell" class="log-event">${icon(flightLogIconName(event))}<div><strong>${esc(cleanText(event.message) || humanPhase(event.kind))}</strong><p class="muted">${esc(detail)}</p></div>${chip}</td>`;
}

// The log is drawn again at every polled state while the view is open, and a
// flight keeps hundreds of events. A recorded event never changes, so its
// cells are built once per event text (only those of the last drawing are
// kept), and the rows go in groups of LOG_GROUP (row groups of the table),
// each a cached block: a new event changes the last group only. The rows
// outside the window are not laid out (content-visibility); each row is its
// own node from one drawing to the next (keyed by its event), so it keeps
// the height it last had on screen and the row the pilot reads stays where
// it was.
const LOG_GROUP = 50;
let logCells = new Map();

function flightLogRows(events) {
  const kept = new Map();
  const seen = new Map();
  const rows = events.map((event) => {
    const text = JSON.stringify(event);
    const cells = logCells.get(text) ?? kept.get(text) ?? flightLogCells(event);
    kept.set(text, cells);
    // A key names one row only, also where two events look alike.
    let key = logRowKey(event);
    const repeat = seen.get(key) || 0;
    seen.set(key, repeat + 1);
    if (repeat > 0) key = `${key}#${repeat}`;
    return `<tr role="row" data-event-key="${esc(key)}">${cells}</tr>`;
  });
  logCells = kept;
  const groups = [];
  for (let at = 0; at < rows.length; at += LOG_GROUP) {
    groups.push(cachedMarkup('<tbody role="rowgroup">', rows.slice(at, at + LOG_GROUP).join(""), "</tbody>"));
  }
  return groups.join("");
}

// The rows are a grid inside the table (the roles keep it a table to
// assistive technology), so the browser can skip laying out the rows
// outside the window.
export function renderFlightLog(p) {
  const events = eventsByTime(p.state.events);
  const body = events.length === 0
    ? `<p class="empty-state">No current-flight events have been recorded yet.</p>`
    : `<table class="flight-log" role="table"><thead role="rowgroup"><tr role="row"><th role="columnheader">Timestamp</th><th role="columnheader">Event</th></tr></thead>${flightLogRows(events)}</table>`;
  return viewShell("flightlog", p, `${head("Flight event log", "Every event recorded for the current flight, oldest first.")}
<section class="panel flight-log-panel">${body}</section>`);
}

// Active flight ------------------------------------------------------------------

const APPROACH_PHASES = new Set(["approach", "landing", "taxi_in"]);

function activeEventsPanel(p) {
  const events = listOf(p.state.events).filter(isRecord);
  const newest = newestEvents(events, 7);
  const body = newest.length === 0
    ? `<p class="empty-state">No warnings or advisories have been recorded.</p>`
    : `<ul class="event-list">${newest.map((e) => `<li class="event-item"><span class="dot ${eventTone(e.severity)}"></span>
  <div><strong>${esc(humanPhase(e.kind))}</strong><p>${esc(e.message)} • ${esc(formatEventTime(e.timestamp))}</p><p class="muted">${esc(eventSnapshotText(e))}</p></div></li>`).join("")}</ul>`;
  return `<section class="panel flight-events-panel">
  <div class="panel-head"><h3>Flight Events</h3><span class="chip">${esc(formatNumber(events.length))} logged</span></div>
  ${body}
</section>`;
}

export function renderActiveFlight(p) {
  const s = p.state;
  const flight = p.currentFlight();
  if (!flight) {
    return viewShell("active", p, `<p class="empty-state">No active flight. Choose a flight to begin.</p>`);
  }
  const t = telemetryOf(s);
  const summary = summaryOf(s);
  const phase = cleanText(s.phase);
  const aircraft = cleanText(flight.aircraft) || cleanText(flight.aircraft_type);
  const progress = phaseProgress(phase);
  const primary = [
    cell("Altitude", measure(t.altitude_ft, "ft")), cell("IAS", measure(t.ias_kt, "kt")),
    cell("Groundspeed", measure(t.groundspeed_kt, "kt")), cell("Vertical Speed", measure(t.vertical_speed_fpm, "fpm")),
  ].join("");
  const secondary = [
    cell("Heading", measure(t.heading_deg, "°")), cell("Fuel", measure(t.fuel_lb, "lb")), cell("AGL", measure(t.agl_ft, "ft")),
    cell("Latitude", measure(t.latitude, "", 4)), cell("Longitude", measure(t.longitude, "", 4)),
    cell("Flaps", measure(t.flaps_pct, "%")), cell("Simulator", displayValue(cleanText(t.simulator) || s.simulator)),
    cell("Phase", humanPhase(phase)),
  ].join("");
  const approach = APPROACH_PHASES.has(phase) || isRecord(summary.approach_1000) ? renderApproachMonitor(summary) : "";
  const tiles = [
    cell("Parking brake", boolState(t.parking_brake)), cell("Engines", boolState(t.engine_running, "Running", "Stopped")),
    cell("On ground", boolState(t.on_ground)), cell("Landing gear", boolState(t.gear_down, "Down", "Up")),
    cell("Beacon", boolState(t.beacon_light, "On", "Off")), cell("Landing lights", boolState(t.landing_light, "On", "Off")),
  ].join("");
  // Each part is a cached block: a new sample redraws only the grids it changed.
  const header = `<section class="panel active-header">
  <div class="panel-head"><div><p class="eyebrow">Active ACARS Session</p><h2>${esc(displayValue(flight.callsign))}</h2>
  <p class="muted">${esc(airportPair(flight))} • ${esc(displayValue(aircraft))}</p></div><span class="chip">${esc(humanPhase(phase))}</span></div>
  <div class="phase-track" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${progress}"><span style="width: ${progress}%"></span></div>
  <div class="phase-legend"><span>Started</span><span>Departure</span><span>Airborne</span><span>Arrival</span><span>Review</span></div>
</section>`;
  const aircraftState = `<section class="panel aircraft-state">
  <div class="panel-head"><h3>Aircraft State</h3></div>
  <div class="telemetry-grid">${tiles}</div>
  <div class="card-actions">
    <button type="button" class="button" data-action="force-start">Force Start</button>
    <button type="button" class="button" data-action="force-finish">Force Finish</button>
    <button type="button" class="button danger" data-action="cancel-flight">Cancel Flight</button>
    <button type="button" class="button" data-view="livemap">Live Map</button>
  </div>
</section>`;
  return `<section class="view view-active" data-view-key="active">
${cachedElement(header)}
${p.renderStatusBanner()}
${cachedMarkup('<div class="telemetry-grid primary">', primary, "</div>")}
${cachedMarkup('<div class="telemetry-grid secondary">', secondary, "</div>")}
${cachedElement(renderDiversionPanel(p))}
${renderTimelinePanel(p)}
${cachedElement(approach)}
${cachedElement(renderFareSnapshot(flight.fare_snapshot))}
${cachedElement(aircraftState)}
${cachedElement(activeEventsPanel(p))}
</section>`;
}

// Review ---------------------------------------------------------------------------

function runwayLines(runway) {
  if (!isRecord(runway)) return "";
  let line = `Runway ${esc(displayValue(runway.runway_ident))} • ${esc(displayValue(runway.status))}`;
  if (cleanText(runway.planned_runway) !== "") line += ` • Planned ${esc(runway.planned_runway)}`;
  const offset = numberOrNull(runway.centerline_offset_ft);
  const detail = [
    `Threshold ${measure(runway.threshold_distance_ft, "ft")}`,
    `Centerline offset ${offset === null ? DASH : `${formatNumber(Math.abs(offset))} ft`}`,
    `Heading error ${measure(runway.heading_error_deg, "°", 1)}`,
    `Runway remaining ${measure(runway.runway_remaining_ft, "ft")}`,
    `TDZ ${runway.touchdown_zone ? "Yes" : "No"}`,
  ].join(" • ");
  return `<p class="runway-line"><strong>${line}</strong></p><p class="muted">${esc(detail)}${runway.runway_mismatch ? " • RUNWAY MISMATCH" : ""}</p>`;
}

function syncStatusPanel(p) {
  const s = p.state;
  const d = isRecord(s.diagnostics) ? s.diagnostics : {};
  const synced = isSynchronized(s);
  const health = syncHealth(s, p.env.now());
  const box = synced
    ? `<div class="notice tone-success">All recorded flight data has reached Marvessa VA. Ready to submit the PIREP.</div>`
    : `<div class="notice tone-error">Flight data is safely retained locally. TAVIKTracker will retry synchronization before PIREP submission.</div>`;
  return `<section class="panel sync-status-panel">
  <div class="panel-head"><h3>Sync status</h3>${synced ? `<span class="chip tone-success">Synchronized</span>` : `<span class="chip tone-warning">Pending</span>`}</div>
  <div class="profile-rows">
    ${row("Marvessa VA API", cleanText(d.api_status) || "Unknown")}
    ${row("Telemetry queued", formatNumber(health.pendingSamples))}
    ${row("Events queued", formatNumber(health.pendingEvents))}
    ${row("Final report sync", d.completed_pending_sync ? "Pending" : "Complete")}
  </div>
  ${box}
  <button type="button" class="button" data-action="retry-pending-sync"${disabledIf(s.busy)}>Retry pending uploads</button>
</section>`;
}

// The comments the pilot is writing belong to one finished flight; a new
// flight starts with an empty form.
function pirepDraft(p) {
  const scope = diversionFlightKey(p.currentFlight(), p.state.session_uuid);
  const draft = p.ui.pirepDraft;
  if (!draft || draft.scope !== scope) p.ui.pirepDraft = { scope, comments: "" };
  return p.ui.pirepDraft;
}

function pirepFormMarkup(p) {
  const draft = pirepDraft(p);
  return `<section class="panel pirep-panel">
  <div class="notice tone-info"><strong>Manual PIREP review</strong><p>Nothing is filed automatically: check the flight above, add your comments and submit the report yourself.</p></div>
  <form id="pirepForm" class="pirep-form" data-stable-form="pirep">
    <label class="field"><span>Pilot comments</span>
      <textarea id="pirepComments" name="comments" rows="5" placeholder="Optional">${esc(draft.comments)}</textarea></label>
    <div class="card-actions">
      <button type="submit" class="button primary"${disabledIf(p.state.busy)}>Submit to Marvessa VA</button>
      <button type="button" class="button" data-action="cancel-flight">Discard / Cancel Flight</button>
    </div>
  </form>
</section>`;
}

// The flight's slew warnings (the core adds one when the simulator's position
// jumped): a report over such a flight must not be filed unknowingly.
function simulatorJumpNote(events) {
  const jumps = listOf(events).filter((e) => cleanText(e && e.kind) === "slew" &&
    cleanText(e.severity).toLowerCase() === "warning");
  if (jumps.length === 0) return "";
  const lines = jumps.map((e) => `<li>${esc(flightLogTimestamp(e.timestamp).utc)} • ${esc(cleanText(e.message))}</li>`).join("");
  const liftOffs = listOf(events).filter((e) => cleanText(e && e.kind) === "airborne").length;
  const more = liftOffs > 1 ? ` It holds ${liftOffs} lift-offs.` : "";
  return `<div class="notice tone-warning simulator-jump"><strong>Check this flight before filing</strong><p>The simulator was moved or restarted during the flight. The tracker does not split a flight: everything the simulator flew after the jump, a second flight included, is filed in this one report, and the phases went on from where the jump left them.${more} The figures marked below span the jump. If this is not one flight, cancel it instead of filing it.</p><ul>${lines}</ul></div>`;
}

// A review figure, marked when a position jump spoiled it.
function jumpCell(label, value, jumpedAt) {
  if (!jumpedAt) return cell(label, value);
  return `<div class="telemetry-cell spoiled-by-jump"><span>${esc(label)}</span><strong>${esc(value)}</strong><em class="jump-mark">Spans the position jump at ${esc(flightLogTimestamp(jumpedAt).utc)}</em></div>`;
}

export function renderReview(p) {
  const s = p.state;
  const m = summaryOf(s);
  const flight = p.currentFlight();
  const duration = (value) => (numberOrNull(value) === null ? DASH : formatDuration(value));
  const spoiled = jumpSpoiledFigures(m, s.events);
  const stats = [
    jumpCell("Block Time", duration(m.flight_seconds), spoiled.flight_seconds),
    jumpCell("Airborne", duration(m.airborne_seconds), spoiled.airborne_seconds),
    jumpCell("Taxi Out", duration(m.taxi_out_seconds), spoiled.taxi_out_seconds),
    jumpCell("Taxi In", duration(m.taxi_in_seconds), spoiled.taxi_in_seconds),
    jumpCell("Fuel Used", measure(m.fuel_used_lb, "lb"), spoiled.fuel_used_lb),
    jumpCell("Distance", measure(m.distance_flown_nm, "NM", 1), spoiled.distance_flown_nm),
  ].join("");
  // The extremes are taken over the whole flight, the jump included.
  const performanceJump = spoiled.flight_seconds
    ? `<span class="chip tone-warning jump-mark">Spans the position jump at ${esc(flightLogTimestamp(spoiled.flight_seconds).utc)}</span>`
    : "";
  const touchdownAfterJump = spoiled.landing
    ? `<p class="notice tone-warning jump-mark">The touchdown came after the position jump at ${esc(flightLogTimestamp(spoiled.landing).utc)}: it may be the landing of another flight.</p>`
    : "";
  // Zeros of a touchdown nothing recorded are missing figures, not measured ones.
  const landed = landingRecorded(m.landing_rate_fpm);
  const touchdown = (label, value) => cell(label, landed ? value : DASH);
  const landing = [
    touchdown("Landing Rate", measure(m.landing_rate_fpm, "fpm")), touchdown("Touchdown IAS", measure(m.touchdown_ias_kt, "kt")),
    touchdown("Touchdown GS", measure(m.touchdown_groundspeed_kt, "kt")), touchdown("Heading", measure(m.touchdown_heading_deg, "°")),
    touchdown("Flaps", measure(m.touchdown_flaps_pct, "%")), touchdown("Gear", boolState(m.touchdown_gear_down, "Down", "Up")),
    touchdown("Landing Lights", boolState(m.touchdown_landing_light, "On", "Off")), touchdown("Touchdown Fuel", measure(m.landing_fuel_lb, "lb")),
    touchdown("Destination Distance", measure(m.touchdown_distance_nm, "NM", 2)), cell("Bounce Count", measure(m.bounce_count, "")),
    cell("Highest Bounce", measure(m.highest_bounce_agl_ft, "ft", 1)), cell("Completion", displayValue(m.completion_mode)),
  ].join("");
  const performance = [
    cell("Start Fuel", measure(m.start_fuel_lb, "lb")), cell("End Fuel", measure(m.end_fuel_lb, "lb")),
    cell("Max Altitude", measure(m.max_altitude_ft, "ft")), cell("Max AGL", measure(m.max_agl_ft, "ft")),
    cell("Max IAS", measure(m.max_ias_kt, "kt")), cell("Max GS", measure(m.max_groundspeed_kt, "kt")),
    cell("Max Climb", measure(m.max_climb_fpm, "fpm")), cell("Max Descent", measure(m.max_descent_fpm, "fpm")),
    cell("Events", measure(m.event_count, "")), cell("Warnings", measure(m.warning_count, "")),
    cell("Advisories", measure(m.advisory_count, "")),
  ].join("");
  const reason = cleanText(m.completion_reason) === "" ? "" : `<p class="muted completion-reason">${esc(m.completion_reason)}</p>`;
  // Nothing of the review follows the samples; each panel is a cached block.
  const landingPanel = `<section class="panel landing-analysis">
  <div class="panel-head"><h3>Landing Analysis</h3><span class="chip">${esc(landingLabel(m.landing_rate_fpm))}</span></div>
  ${touchdownAfterJump}
  <div class="review-grid">${landing}</div>
  ${reason}
  ${runwayLines(m.runway_analysis)}
</section>`;
  return viewShell("review", p, `${head("Post-flight review", flight ? `${displayValue(flight.callsign)} • ${airportPair(flight)}` : "")}
${simulatorJumpNote(s.events)}
${cachedMarkup('<div class="review-grid summary">', stats, "</div>")}
${cachedElement(landingPanel)}
${cachedElement(renderApproachMonitor(m, true))}
${cachedElement(renderDiversionPanel(p))}
${renderTimelinePanel(p)}
${cachedElement(`<section class="panel flight-performance"><div class="panel-head"><h3>Flight Performance</h3>${performanceJump}</div><div class="review-grid">${performance}</div></section>`)}
${cachedElement(renderFareSnapshot(flight && flight.fare_snapshot))}
<div class="grid-2">${cachedElement(syncStatusPanel(p))}${cachedElement(pirepFormMarkup(p))}</div>`);
}

export async function submitPIREP(p, form) {
  const comments = form && form.elements && form.elements.comments
    ? String(form.elements.comments.value ?? "")
    : pirepDraft(p).comments;
  await p.callBackend("SubmitPIREP", comments);
  p.ui.pirepDraft = null;
  p.ui.view = "dashboard";
  p.render({ force: true });
}

// Recovery center ---------------------------------------------------------------

function savedAt(time) {
  const text = cleanText(time);
  if (text === "" || text.startsWith("0001-")) return DASH;
  const at = Date.parse(text);
  return Number.isFinite(at) ? new Date(at).toLocaleString(locale) : DASH;
}

export function renderRecoveryCenter(p) {
  const s = p.state;
  const d = isRecord(s.diagnostics) ? s.diagnostics : {};
  const r = isRecord(s.recovery) ? s.recovery : {};
  const available = r.available === true;
  const phase = cleanText(s.phase);
  const review = phase === "review";
  const active = isFlightActive(phase);
  const health = syncHealth(s, p.env.now());
  let pirep = "None";
  if (review) pirep = "Waiting for review";
  else if (available) pirep = "Saved";
  let recover;
  if (available) {
    let button = "Resume original flight";
    if (r.is_pirep_review) button = "Restore PIREP review";
    else if (cleanText(r.session_uuid) === "") button = "Resume prepared flight";
    recover = `<div class="recovery-offer"><strong>${esc(cleanText(r.callsign) || "Saved flight")} • ${esc(r.route)}</strong>
  <p class="muted">Last checkpoint ${esc(savedAt(r.saved_at))} · ${esc(cleanText(r.phase) || "Unknown phase")}</p>${outdatedRecordNote(r)}
  <button type="button" class="button primary" data-action="recover-flight">${esc(button)}</button></div>`;
  } else if (active) {
    recover = `<div class="notice tone-success"><strong>Flight recording protected</strong><p>The flight in progress is saved on this computer as it is recorded.</p></div>`;
  } else if (cleanText(d.saved_flight_note) !== "") {
    // A saved flight the core holds but does not offer says why.
    recover = `<div class="notice tone-warning"><strong>Saved flight not offered</strong><p>${esc(cleanText(d.saved_flight_note))}</p></div>`;
  } else {
    recover = `<div class="notice tone-info"><strong>No interrupted flight waiting</strong><p>When a flight is interrupted, it can be resumed here.</p></div>`;
  }
  const action = review
    ? `<button type="button" class="button" data-action="retry-pending-uploads">Retry pending uploads</button>`
    : `<button type="button" class="button" data-view="diagnostics">View diagnostics</button>`;
  return viewShell("recovery", p, `${head("Flight Recovery Center 4.0", "Recorded flights, queued uploads and unsubmitted reports survive a crash, a restart or a lost connection.")}
<div class="metric-grid">
${p.metricCard("refresh", formatNumber(health.pendingSamples), "Telemetry pending", "Stored locally")}
${p.metricCard("list", formatNumber(health.pendingEvents), "Events pending", "Stored locally")}
${p.metricCard("file", pirep, "PIREP recovery", "Manual submission only")}
${d.offline ? p.metricCard("alert", "Offline", "Server connection", "Data remains queued") : p.metricCard("link", "Online", "Server connection", "Uploads available")}
</div>
<div class="grid-2">
<section class="panel"><div class="panel-head"><h3>Recover a session</h3></div>${recover}
  <p class="muted">Recovery never creates another PIREP or discards local data.</p></section>
<section class="panel"><div class="panel-head"><h3>Pending uploads</h3></div>
  <div class="profile-rows">
    ${row("Telemetry samples", formatNumber(health.pendingSamples))}
    ${row("Flight events", formatNumber(health.pendingEvents))}
    ${row("Last synchronized", savedAt(d.last_sync))}
    ${row("Final report waiting", d.completed_pending_sync ? "Yes" : "No")}
  </div>
  ${action}
  ${active ? `<p class="muted">Background synchronisation continues while you fly.</p>` : ""}
</section>
</div>`);
}

// Flight data and live map ------------------------------------------------------------

export function renderFlightData(p) {
  const t = telemetryOf(p.state);
  return viewShell("charts", p, `${head("Flight data", "The latest sample from the simulator.")}
<div class="telemetry-grid">
${cell("Altitude", measure(t.altitude_ft, "ft"))}${cell("IAS", measure(t.ias_kt, "kt"))}
${cell("Groundspeed", measure(t.groundspeed_kt, "kt"))}${cell("Vertical Speed", measure(t.vertical_speed_fpm, "fpm"))}
${cell("Heading", measure(t.heading_deg, "°"))}${cell("Fuel", measure(t.fuel_lb, "lb"))}
</div>`);
}

export function renderLiveMapView(p) {
  return viewShell("livemap", p, `${head("Marvessa VA live map",
    "Flights from TAVIKTracker, smartCARS, vmsACARS, Stratos and other trackers connected to the web site appear here. Drag to pan; scroll or use the buttons to zoom.",
    `<button type="button" class="button" data-action="open-map">${icon("external")}Open Website Map</button>`)}
<div class="live-map-host" data-live-map-target="full"></div>`);
}

export function renderTimelineView(p) {
  return viewShell("timeline", p, renderTimelinePanel(p));
}

// Cancelling a flight ----------------------------------------------------------------

// What the pilot is about to lose, in the dialog's words.
export function cancelLossText(s) {
  const d = isRecord(s.diagnostics) ? s.diagnostics : {};
  const samples = Math.max(0, Number(d.pending_telemetry) || 0);
  const events = Math.max(0, Number(d.pending_events) || 0);
  const parts = [];
  if (cleanText(s.phase) === "review") parts.push("The finished flight's PIREP is not filed");
  else parts.push("The recording of this flight stops");
  if (cleanText(s.session_uuid) !== "") parts.push("its session is cancelled with Marvessa VA");
  parts.push(`${formatNumber(samples)} queued telemetry sample(s) and ${formatNumber(events)} queued event(s) not yet uploaded are deleted`);
  parts.push("and the saved recovery copy is removed");
  return `${parts.join(", ")}. This cannot be undone.`;
}

function pendingCancel(p) {
  const pending = p.ui.pendingCancelFlight;
  if (!pending) return null;
  // A flight that changed under the dialog is not the one the pilot was asked about.
  if (pending.key !== diversionFlightKey(p.currentFlight(), p.state.session_uuid)) {
    p.ui.pendingCancelFlight = null;
    return null;
  }
  return pending;
}

export function renderCancelFlightDialog(p) {
  const pending = pendingCancel(p);
  if (!pending) return "";
  const review = cleanText(p.state.phase) === "review";
  return `<div class="modal-backdrop cancel-flight-dialog" data-cancel-flight-dialog>
<div class="modal" role="alertdialog" aria-modal="true" aria-labelledby="cancelFlightTitle" aria-describedby="cancelFlightText">
  <div><p class="eyebrow">${review ? "POST-FLIGHT REVIEW" : "ACTIVE FLIGHT"}</p><h2 id="cancelFlightTitle">Cancel this flight?</h2></div>
  <div class="modal-body"><p><strong>${esc(pending.label)}</strong></p><p id="cancelFlightText">${esc(cancelLossText(p.state))}</p></div>
  <div class="modal-actions">
    <button type="button" id="cancelFlightKeep" class="button primary" data-action="keep-flight">Keep Flight</button>
    <button type="button" class="button danger" data-action="confirm-cancel-flight"${disabledIf(p.state.busy)}>Cancel Flight</button>
  </div>
</div>
</div>`;
}

function focusKeepButton(p) {
  const doc = p.env.document();
  const keep = doc && doc.getElementById("cancelFlightKeep");
  if (keep && typeof keep.focus === "function") keep.focus();
}

export function askCancelFlight(p) {
  const flight = p.currentFlight();
  if (!flight) return false;
  p.ui.pendingCancelFlight = {
    key: diversionFlightKey(flight, p.state.session_uuid),
    label: `${displayValue(cleanText(flight.callsign) || flight.flight_number)} • ${airportPair(flight)}`,
  };
  p.render({ force: true, preserveContext: true });
  focusKeepButton(p);
  return true;
}

export async function confirmCancelFlight(p) {
  const pending = pendingCancel(p);
  p.ui.pendingCancelFlight = null;
  if (!pending) {
    p.render({ force: true, preserveContext: true });
    return false;
  }
  try {
    await p.callBackend("CancelFlight");
    // The review of a cancelled flight is gone with it: what is left there
    // is an empty report with a live submit button.
    if (p.ui.view === "review") p.ui.view = "dashboard";
  } finally {
    p.render({ force: true });
  }
  return true;
}

// Registration ---------------------------------------------------------------------------

registerView("dashboard", { render: renderDashboard });
registerView("active", { render: renderActiveFlight });
registerView("review", { render: renderReview });
registerView("recovery", { render: renderRecoveryCenter });
registerView("timeline", { render: renderTimelineView });
registerView("flightlog", { render: renderFlightLog });
registerView("charts", { render: renderFlightData });
registerView("livemap", { render: renderLiveMapView });

registerActions({
  "refresh-dashboard": async (p) => {
    await p.callBackend("RefreshDashboard");
    await p.refreshLiveMapPositions(true);
  },
  "prepare-next-flight": (p) => prepareNextFlight(p),
  "toggle-tavik-map": (p) => {
    p.ui.tavikMapExpanded = !p.ui.tavikMapExpanded;
    p.render({ force: true, preserveContext: true });
  },
  "force-start": (p) => p.callBackend("ForceStart"),
  "force-finish": (p) => p.callBackend("ForceFinish"),
  "cancel-flight": (p) => askCancelFlight(p),
  "keep-flight": (p) => {
    p.ui.pendingCancelFlight = null;
    p.render({ force: true, preserveContext: true });
  },
  "confirm-cancel-flight": (p) => confirmCancelFlight(p),
  "show-charter": (p) => {
    p.ui.view = "find";
    p.render();
    const doc = p.env.document();
    const field = doc && doc.getElementById("charterCallsign");
    if (field && typeof field.focus === "function") field.focus();
  },
  "retry-pending-sync": (p) => p.callBackend("RetryPendingSync"),
  "retry-pending-uploads": (p) => {
    if (cleanText(p.state.phase) !== "review") throw new Error("Use this action during post-flight review.");
    return p.callBackend("RetryPendingSync");
  },
  "open-map": (p) => p.openExternal(p.ui.mapURL),
  "open-weather-photo": (p, element) => p.openExternal(httpURL(element.getAttribute("data-url"))),
});

registerForm("pirepForm", (p, form) => submitPIREP(p, form));
registerForm("diversionForm", (p, form) => declareDiversion(p, form));

// Typing changes only the drafts: no render follows, so the pilot's typing is
// never interrupted.
registerField({
  match: (element) => element.id === "diversionAirport",
  input: (p, element) => {
    p.ui.diversionDraft = { ...p.ui.diversionDraft, airport: String(element.value ?? "").toUpperCase(), error: "" };
  },
});
const readReason = (p, element) => {
  p.ui.diversionDraft = { ...p.ui.diversionDraft, reason: String(element.value ?? "") };
};
registerField({ match: (element) => element.id === "diversionReason", input: readReason, change: readReason });
registerField({
  match: (element) => element.id === "pirepComments",
  input: (p, element) => {
    pirepDraft(p).comments = String(element.value ?? "");
  },
});

registerPart("cancelFlightDialog", renderCancelFlightDialog);
