// The planning and information views: flight dispatch with the network
// pre-file and its IVAO dialog, the SimBrief plan, the weather workspace, the
// VATSIM controllers, the logbook with the replay of a filed flight, and the
// pilot center. The radio lives in radio-player.mjs. Each view renders the
// page's copy of the view state; the decisions it shows are in tool-rules.mjs.

import { buildSettings } from "./build-settings.mjs";
import { flightUnderWay, logbookDate } from "./chrome.mjs";
import { evaluateDispatch } from "./dispatch-beta11.mjs";
import { fareSourcePending, formatMoney } from "./flight-rules.mjs";
import { disabledIf, head, row, viewShell } from "./flight-views.mjs";
import { mercatorPosition } from "./live-map.mjs";
import { esc, httpURL, icon } from "./markup.mjs";
import { buildNetworkPrefile } from "./network-prefile.mjs";
import { isRecord, listOf } from "./page-state.mjs";
import {
  controllerDistanceText,
  controllersQuery,
  countText,
  dispatchFlight,
  finiteNumber,
  landingRateText,
  logbookPage,
  logbookRangeText,
  logbookStateTone,
  planFigure,
  planRouteChip,
  planSummaryLine,
  prefileBlockedReason,
  readinessMark,
  replayIndex,
  replayMapFlight,
  replayPointTime,
  topOfDescentText,
  validReplayPoints,
  weatherForAirport,
} from "./tool-rules.mjs";
import {
  airportPair,
  cleanText,
  displayValue,
  formatFlightTimeMinutes,
  formatNumber,
  isFlightActive,
  upperText,
} from "./ui-helpers.mjs";
import { registerActions, registerField, registerForm, registerPart, registerView } from "./view-registry.mjs";
import { weatherCard } from "./weather-card.mjs";
import "./radio-player.mjs";

const DASH = "—";
const locale = undefined; // the pilot's own

function planOf(s) {
  return isRecord(s.simbrief) ? s.simbrief : {};
}

function simbriefNewPlanURL() {
  return `${buildSettings.simbriefDispatchURL}/options/new`;
}

function planRoute(plan) {
  return `${displayValue(plan.origin)} → ${displayValue(plan.destination)}`;
}

// Dispatch ---------------------------------------------------------------------

function assignmentPanel(p, flight, readiness) {
  const s = p.state;
  const f = flight || {};
  const minutes = finiteNumber(f.flight_time_minutes);
  const distance = finiteNumber(f.distance_nm);
  const start = readiness.ready && !flightUnderWay(s)
    ? `<button type="button" class="button primary" data-action="prepare-next-flight">Start next bid</button>`
    : "";
  return `<section class="panel dispatch-assignment">
  <div class="panel-head"><h3>Your assignment</h3><span class="chip tone-${readiness.ready ? "success" : "warning"}">${readiness.ready ? "Aircraft selected" : "Preparation required"}</span></div>
  <div class="dispatch-route">
    <strong>${esc(displayValue(f.departure))}</strong>
    <span class="dispatch-callsign">${esc(cleanText(f.callsign) || "No flight selected")}</span>
    <strong>${esc(displayValue(f.arrival))}</strong>
  </div>
  <div class="profile-rows">
    ${row("Aircraft", cleanText(f.aircraft) || cleanText(f.aircraft_type) || "Not selected")}
    ${row("Registration", cleanText(f.aircraft_id) !== "" ? "Selected in phpVMS" : "Choose an aircraft")}
    ${row("Aircraft type", cleanText(f.aircraft_type) || "Not reported")}
    ${row("Planned block time", minutes ? formatFlightTimeMinutes(minutes) : DASH)}
    ${row("Distance", distance ? `${formatNumber(distance)} NM` : DASH)}
    ${row("Alternate", cleanText(f.alternate) || cleanText(planOf(s).alternate) || DASH)}
  </div>
  <div class="card-actions">
    <button type="button" class="button" data-action="dispatch-select-bid">Select flight &amp; aircraft</button>
    <button type="button" class="button" data-view="find">Find another flight</button>
    ${start}
  </div>
</section>`;
}

function prefileBlock(plan, routeMatched) {
  const blocked = prefileBlockedReason(plan, routeMatched);
  return `<div class="prefile-block">
  <h4>Online network prefiling</h4>
  <div class="card-actions">
    <button type="button" class="button" data-action="prefile-vatsim"${disabledIf(blocked)}>Prefile on VATSIM</button>
    <button type="button" class="button" data-action="prefile-ivao"${disabledIf(blocked)}>Prefile on IVAO</button>
  </div>
  ${blocked ? `<p class="muted">${esc(blocked)}</p>` : ""}
</div>`;
}

function dispatchPlanPanel(p, readiness) {
  const s = p.state;
  const plan = planOf(s);
  const loaded = plan.available === true;
  const id = cleanText(s.simbrief_pilot_id);
  const chip = planRouteChip(plan, readiness.routeMatched);
  const filed = loaded && (cleanText(plan.origin) !== "" || cleanText(plan.destination) !== "")
    ? planRoute(plan)
    : "Not imported";
  const route = loaded && cleanText(plan.route) !== "" ? `<pre class="code-box dispatch-plan-route">${esc(plan.route)}</pre>` : "";
  const error = cleanText(plan.error) !== "" ? `<div class="notice tone-error"><p>${esc(plan.error)}</p></div>` : "";
  return `<section class="panel dispatch-plan">
  <div class="panel-head"><h3>SimBrief OFP</h3><span class="chip tone-${chip.tone}">${esc(chip.label)}</span></div>
  <div class="dispatch-pilot-id">
    ${row("Saved SimBrief Pilot ID", id || "Not configured")}
    <div class="card-actions">
      <button type="button" class="button" data-view="settings">Settings</button>
      <button type="button" class="button primary" data-action="dispatch-load-simbrief"${disabledIf(id === "")}>Load OFP</button>
    </div>
    <p class="muted">Saved once under Settings → Integrations. Used throughout ACARS.</p>
  </div>
  <div class="profile-rows">
    ${row("Filed route", filed)}
    ${row("AIRAC", displayValue(plan.airac))}
    ${row("Cruise altitude", planFigure(plan.cruise_altitude_ft, "ft"))}
    ${row("Block fuel", planFigure(plan.block_fuel_lb, "lb"))}
    ${row("Payload", planFigure(plan.payload_lb, "lb"))}
    ${row("Passengers", planFigure(plan.pax_count))}
  </div>
  ${route}
  ${error}
  <div class="card-actions">
    <button type="button" class="button" data-view="simbrief">Detailed OFP</button>
    <button type="button" class="button" data-action="open-simbrief">${icon("external")}Open SimBrief website</button>
  </div>
  ${p.simbriefAccountProfile ? prefileBlock(plan, readiness.routeMatched) : ""}
</section>`;
}

function readinessPanel(readiness) {
  const passed = readiness.items.filter((item) => item.ok).length;
  const items = readiness.items.map((item) => {
    const state = item.ok ? "passed" : item.required ? "failed" : "optional";
    return `<li class="readiness-item ${state}"><span class="readiness-mark" aria-hidden="true">${readinessMark(item)}</span><span>${esc(item.label)}</span>${item.required ? `<span class="chip">Required</span>` : ""}</li>`;
  }).join("");
  return `<section class="panel dispatch-readiness">
  <div class="panel-head"><h3>Flight readiness</h3><span class="chip tone-${readiness.ready ? "success" : "warning"}">${passed}/${readiness.items.length} checks complete</span></div>
  <p><strong>${readiness.ready ? "Flight selection ready" : "Select a flight and aircraft to proceed"}</strong></p>
  <ul class="readiness-list">${items}</ul>
  <p class="muted">${esc(readiness.message)}</p>
  <div class="card-actions">
    <button type="button" class="button" data-view="atc">Check VATSIM ATC</button>
    <button type="button" class="button" data-view="diagnostics">Sync health</button>
  </div>
</section>`;
}

export function renderDispatch(p) {
  const s = p.state;
  const flight = dispatchFlight(s);
  const f = flight || {};
  const weather = isRecord(s.weather) ? s.weather : {};
  const readiness = evaluateDispatch(flight, planOf(s), weather, s.sim_connected);
  return viewShell("dispatch", p, `${head("Integrated flight dispatch", "", `<button type="button" class="button" data-view="myflights">My Bids</button><button type="button" class="button" data-action="dispatch-refresh-weather">${icon("refresh")}Refresh flight weather</button><button type="button" class="button" data-view="weather">Weather</button>`)}
<div class="grid-3 dispatch-grid">
${assignmentPanel(p, flight, readiness)}
${dispatchPlanPanel(p, readiness)}
${readinessPanel(readiness)}
</div>
<section class="dispatch-weather">
  <h3>Flight weather</h3>
  <div class="weather-grid dispatch-weather-grid">
  ${weatherCard("Departure", f.departure, "cloud", weatherForAirport(weather.departure, f.departure))}
  ${weatherCard("Arrival", f.arrival, "cloud", weatherForAirport(weather.arrival, f.arrival))}
  </div>
</section>`);
}

// Pre-filing ---------------------------------------------------------------------

export function prefileVATSIM(p) {
  const prefile = buildNetworkPrefile("vatsim", dispatchFlight(p.state), planOf(p.state));
  p.openExternal(prefile.url);
  p.setStatus("VATSIM flight-plan form opened. Review the plan and press File Flight Plan on VATSIM.", "info");
  p.render({ preserveContext: true });
}

export function prefileIVAO(p) {
  p.ui.prefileDialog = buildNetworkPrefile("ivao", dispatchFlight(p.state), planOf(p.state));
  p.render({ force: true, preserveContext: true });
}

export function renderPrefileDialog(p) {
  const dialog = p.ui.prefileDialog;
  if (!isRecord(dialog)) return "";
  return `<div class="modal-backdrop prefile-dialog" data-prefile-dialog>
<div class="modal" role="dialog" aria-modal="true" aria-labelledby="prefileTitle">
  <div><p class="eyebrow">FLIGHT DISPATCH · IVAO</p><h2 id="prefileTitle">Import your ICAO flight plan</h2></div>
  <div class="modal-body">
    <p>Open IVAO's flight plan system, paste this ICAO flight plan into its import form and submit the plan there.</p>
    <textarea id="prefileIcaoText" class="prefile-text" readonly rows="7" spellcheck="false" aria-label="ICAO flight plan">${esc(dialog.icaoFpl)}</textarea>
    <p class="muted">Opening the IVAO website does not file your flight plan automatically.</p>
  </div>
  <div class="modal-actions">
    <button type="button" class="button primary" data-action="copy-prefile-fpl">Copy flight plan</button>
    <button type="button" class="button" data-action="open-ivao-prefile">${icon("external")}Open IVAO</button>
    <button type="button" class="button" data-action="open-simbrief">${icon("external")}Open SimBrief</button>
    <button type="button" class="button ghost" data-action="close-prefile-dialog">Close</button>
  </div>
</div>
</div>`;
}

export async function copyPrefilePlan(p) {
  const dialog = p.ui.prefileDialog;
  if (!isRecord(dialog)) return false;
  const w = p.env.window();
  const clipboard = w && w.navigator ? w.navigator.clipboard : null;
  try {
    if (!clipboard || typeof clipboard.writeText !== "function") throw new Error("no clipboard");
    await clipboard.writeText(String(dialog.icaoFpl ?? ""));
  } catch {
    // The pilot copies by hand; a render now would drop the selection.
    const doc = p.env.document();
    const area = doc && doc.getElementById("prefileIcaoText");
    if (area && typeof area.focus === "function") {
      area.focus();
      if (typeof area.select === "function") area.select();
    }
    p.setStatus("Select and copy the ICAO FPL text manually, then paste it into IVAO.", "warning");
    return false;
  }
  p.setStatus("ICAO FPL copied. Paste it into the IVAO import form.", "success");
  p.render({ preserveContext: true });
  return true;
}

// SimBrief -----------------------------------------------------------------------

function comparisonPanel(flight, plan) {
  const f = flight;
  const matched = upperText(plan.origin) === upperText(f.departure) && upperText(plan.destination) === upperText(f.arrival);
  const fares = isRecord(f.fare_snapshot) && f.fare_snapshot.available === true ? f.fare_snapshot : null;
  const passengers = fares && (finiteNumber(fares.passenger_capacity) ?? 0) > 0
    ? row("Passengers", `phpVMS ${formatNumber(fares.passenger_count ?? 0)} / SimBrief ${formatNumber(plan.pax_count ?? 0)}`)
    : "";
  const revenue = fares
    ? row("Projected revenue", formatMoney(fares.projected_revenue, fares.currency, fareSourcePending(fares), locale))
    : "";
  return `<section class="panel simbrief-comparison">
  <div class="panel-head"><h3>phpVMS Comparison</h3><span class="chip tone-${matched ? "success" : "warning"}">${matched ? "Route match" : "Review"}</span></div>
  <div class="profile-rows">
    ${row("phpVMS", airportPair(f))}
    ${row("SimBrief", planRoute(plan))}
    ${row("Aircraft", `${cleanText(f.aircraft_type) || cleanText(f.aircraft) || DASH} / ${cleanText(plan.aircraft_icao) || DASH}`)}
    ${row("Planned runway", displayValue(plan.arrival_runway))}
    ${passengers}
    ${revenue}
  </div>
</section>`;
}

function planPanel(plan) {
  if (plan.available !== true) {
    return `<section class="panel simbrief-plan"><p class="empty-state">Save your SimBrief Pilot ID under Settings → Integrations, then import your latest OFP. Your SimBrief password is never needed.</p></section>`;
  }
  return `<section class="panel simbrief-plan">
  <div class="panel-head"><div><h3>${esc(cleanText(plan.callsign) || cleanText(plan.flight_number))}: ${esc(planRoute(plan))}</h3><p class="muted">${esc(planSummaryLine(plan))}</p></div></div>
  <div class="profile-rows">
    ${row("Departure runway", displayValue(plan.departure_runway))}
    ${row("Arrival runway", displayValue(plan.arrival_runway))}
    ${row("Alternate", displayValue(plan.alternate))}
    ${row("Distance", planFigure(plan.distance_nm, "NM"))}
    ${row("Top of descent", topOfDescentText(plan))}
    ${row("Block fuel", planFigure(plan.block_fuel_lb, "lb"))}
    ${row("Landing fuel", planFigure(plan.landing_fuel_lb, "lb"))}
    ${row("Payload", planFigure(plan.payload_lb, "lb"))}
    ${row("Passengers", planFigure(plan.pax_count))}
  </div>
  <pre class="code-box simbrief-route">${esc(plan.route)}</pre>
</section>`;
}

export function renderSimBrief(p) {
  const s = p.state;
  const plan = planOf(s);
  const id = cleanText(s.simbrief_pilot_id);
  const flight = p.currentFlight();
  const charterBlocked = id === "" || Boolean(flight) || flightUnderWay(s);
  const error = cleanText(plan.error) !== ""
    ? `<div class="notice tone-error"><strong>SimBrief import failed</strong><p>${esc(plan.error)}</p></div>`
    : "";
  const comparison = plan.available === true && flight ? comparisonPanel(flight, plan) : "";
  return viewShell("simbrief", p, `${head("SimBrief OFP", "Plans are imported through the Marvessa VA web service's SimBrief proxy.", `<button type="button" class="button" data-action="open-simbrief">${icon("external")}Dispatch</button>`)}
<div class="grid-2 simbrief-grid">
<div class="stack">
<section class="panel simbrief-account">
  <div class="panel-head"><h3>SimBrief account</h3></div>
  <div class="profile-rows">${row("Pilot ID", id || "Not configured")}</div>
  <div class="card-actions">
    <button type="button" class="button" data-view="settings">Edit in Settings</button>
    <button type="button" class="button primary" data-action="load-simbrief"${disabledIf(id === "")}>Import Only</button>
    <button type="button" class="button" data-action="load-simbrief-charter"${disabledIf(charterBlocked)}>Import &amp; Start Charter</button>
  </div>
</section>
${comparison}
</div>
<div class="stack">
${error}
${planPanel(plan)}
</div>
</div>`);
}

// Weather ------------------------------------------------------------------------

export function renderWeather(p) {
  const s = p.state;
  const f = p.currentFlight() || {};
  const w = isRecord(s.weather) ? s.weather : {};
  const source = cleanText(w.source_url) !== ""
    ? `<button type="button" class="button" data-action="open-weather-source">${icon("external")}Open weather source</button>`
    : "";
  return viewShell("weather", p, `${head("Weather workspace", "", `<button type="button" class="button" data-action="refresh-dashboard">${icon("refresh")}Refresh weather</button>`)}
<div class="weather-grid">
${weatherCard("Departure", f.departure, "cloud", w.departure)}
${weatherCard("Arrival", f.arrival, "cloud", w.arrival)}
${weatherCard("Alternate", f.alternate, "cloud", w.alternate, true)}
</div>
<section class="panel weather-source">
  <p><strong>Source: </strong>${esc(cleanText(w.source) || "Aviation Weather Center")}</p>
  <p class="muted">${esc(cleanText(w.error) || "Observations are fetched and cached by the Marvessa VA server, not by this computer.")}</p>
  ${source}
</section>`);
}

// Controllers --------------------------------------------------------------------

const VATSIM_UNAVAILABLE = "VATSIM data unavailable. Flight tracking is unaffected.";

export async function refreshControllers(p) {
  if (p.ui.vatsimBusy) return;
  const b = p.backend();
  if (!b || typeof b.GetVATSIMControllers !== "function") {
    p.ui.vatsim = { available: false, controllers: [], note: "Update to Beta 11 to load VATSIM stations." };
    p.render({ preserveContext: true });
    return;
  }
  const flight = dispatchFlight(p.state);
  const query = controllersQuery(p.state, flight, isFlightActive(p.state.phase));
  p.ui.vatsimBusy = true;
  p.render({ preserveContext: true });
  try {
    const answer = await b.GetVATSIMControllers(query.latitude, query.longitude, query.departure, query.arrival);
    p.ui.vatsim = isRecord(answer) ? answer : { available: false, controllers: [], note: VATSIM_UNAVAILABLE };
  } catch {
    p.ui.vatsim = { available: false, controllers: [], note: VATSIM_UNAVAILABLE };
  } finally {
    p.ui.vatsimBusy = false;
  }
  if (p.ui.view === "atc") p.render({ preserveContext: true });
}

export function renderControllers(p) {
  const v = isRecord(p.ui.vatsim) ? p.ui.vatsim : {};
  const busy = Boolean(p.ui.vatsimBusy);
  const list = listOf(v.controllers).filter(isRecord);
  const rows = list.map((c) => `<tr><td><strong>${esc(c.callsign)}</strong></td><td>${esc(c.facility)}</td><td>${esc(c.frequency)} MHz</td><td>${esc(controllerDistanceText(c))}</td></tr>`).join("");
  const table = list.length > 0
    ? `<table class="atc-table"><thead><tr><th>Callsign</th><th>Facility</th><th>Frequency</th><th>Distance</th></tr></thead><tbody>${rows}</tbody></table>`
    : `<p class="empty-state">No matching VATSIM controllers currently reported. Try Refresh controllers after selecting a flight.</p>`;
  return viewShell("atc", p, `${head("VATSIM ATC & frequencies", "Positions and distances are approximate; confirm every frequency with the controller and your charts.", `<button type="button" class="button" data-action="refresh-atc"${disabledIf(busy)}>${busy ? "Loading…" : `${icon("refresh")}Refresh controllers`}</button>`)}
<section class="panel atc-panel">
  <div class="panel-head"><h3>Nearby stations</h3><span class="chip">${esc(formatNumber(list.length))} results</span></div>
  <p class="muted atc-note">${esc(cleanText(v.note) || "No stations loaded yet.")}</p>
  ${table}
  <p class="muted atc-source">Source: VATSIM live network data, cached by Marvessa VA.</p>
</section>`);
}

// Logbook ------------------------------------------------------------------------

const LOGBOOK_STATES = [
  ["all", "All filed"], ["accepted", "Accepted"], ["pending", "Pending"], ["rejected", "Rejected"],
  ["cancelled", "Cancelled"],
];

function knownLogbookState(value) {
  const text = cleanText(value);
  return LOGBOOK_STATES.some(([key]) => key === text) ? text : "all";
}

// What the pilot has typed into the filters and not yet searched for, so a
// render (a radio refresh, a polled state) does not undo the typing.
let logbookDraft = null;

function logbookFilters(p) {
  return logbookDraft || { query: p.ui.logbookQuery, state: p.ui.logbookState };
}

export function loadLogbook(p, page) {
  return p.callBackend("LoadLogbook", { query: p.ui.logbookQuery, state: p.ui.logbookState, page, per_page: 25 });
}

export function submitLogbookSearch(p, form) {
  const field = (name, id) => {
    const element = form && form.elements ? form.elements[name] : null;
    if (element) return element;
    const doc = p.env.document();
    return doc ? doc.getElementById(id) : null;
  };
  const query = field("query", "logbookQuery");
  const state = field("state", "logbookState");
  p.ui.logbookQuery = cleanText(query ? query.value : logbookFilters(p).query);
  p.ui.logbookState = knownLogbookState(state ? state.value : logbookFilters(p).state);
  logbookDraft = null;
  return loadLogbook(p, 1);
}

function logbookRow(e) {
  const ident = cleanText(e.ident) || cleanText(e.flight_number);
  const departureName = cleanText(e.departure_name);
  const arrivalName = cleanText(e.arrival_name);
  const names = departureName !== "" || arrivalName !== "" ? `${departureName} → ${arrivalName}` : "";
  const score = finiteNumber(e.score);
  const label = cleanText(e.state_label) || cleanText(e.state);
  return `<tr>
  <td><strong>${esc(displayValue(ident))}</strong><small class="muted">${esc(logbookDate(e.submitted_at))}</small></td>
  <td><strong>${esc(displayValue(e.departure))} → ${esc(displayValue(e.arrival))}</strong><small class="muted">${esc(names)}</small></td>
  <td><strong>${esc(cleanText(e.aircraft_registration) || displayValue(e.aircraft_type))}</strong><small class="muted">${esc(e.aircraft_type)}</small></td>
  <td><strong>${esc(formatFlightTimeMinutes(e.flight_time_minutes ?? 0))}</strong><small class="muted">${esc(formatNumber(e.distance_nm ?? 0, 1))} NM</small></td>
  <td><strong>${esc(landingRateText(e.landing_rate_fpm))}</strong><small class="muted">${score === null ? "No score" : `Score ${esc(formatNumber(score))}`}</small></td>
  <td><div class="logbook-state"><span class="chip tone-${logbookStateTone(e.state)}">${esc(displayValue(label))}</span><button type="button" class="button small" data-action="replay-flight" data-pirep-id="${esc(e.id)}" title="Replay positions recorded for this flight">${icon("play")}Replay</button></div></td>
</tr>`;
}

export function renderLogbook(p) {
  const s = p.state;
  const l = isRecord(s.logbook) ? s.logbook : {};
  const stats = isRecord(l.stats) ? l.stats : {};
  const pilot = isRecord(s.pilot) ? s.pilot : {};
  const entries = listOf(l.entries).filter(isRecord);
  const filters = logbookFilters(p);
  const chosen = knownLogbookState(filters.state);
  const options = LOGBOOK_STATES.map(([value, text]) => `<option value="${value}"${value === chosen ? " selected" : ""}>${esc(text)}</option>`).join("");
  const page = logbookPage(l, 0);
  const table = entries.length > 0
    ? `<div class="table-scroll"><table class="logbook-table"><thead><tr><th>Flight / Date</th><th>Route</th><th>Aircraft</th><th>Time / Distance</th><th>Landing / Score</th><th>Status</th></tr></thead><tbody>${entries.map(logbookRow).join("")}</tbody></table></div>`
    : `<p class="empty-state">No PIREPs match the current logbook filters.</p>`;
  return viewShell("logbook", p, `${head("Pilot logbook", "Your filed PIREPs as Marvessa VA records them.")}
<div class="metric-grid">
${p.metricCard("plane", formatNumber(stats.career_flights || pilot.total_flights || 0), "Career Flights", "phpVMS pilot total")}
${p.metricCard("clock", formatFlightTimeMinutes(stats.career_flight_time_minutes || pilot.flight_time_minutes || 0), "Flight Time", "Career total")}
${p.metricCard("file", formatNumber(stats.accepted ?? 0), "Accepted", `${formatNumber(stats.pending ?? 0)} pending`)}
${p.metricCard("alert", formatNumber(stats.rejected ?? 0), "Rejected", `${formatNumber(stats.cancelled ?? 0)} cancelled`)}
</div>
<section class="panel logbook-panel">
  <div class="panel-head"><h3>Flight History</h3><span class="chip">${esc(countText(l.total, "record"))}</span></div>
  <form id="logbookForm" class="logbook-filters" data-logbook-form>
    <label class="field"><span>Search</span><input id="logbookQuery" name="query" type="search" value="${esc(filters.query)}" placeholder="Flight, airport, aircraft or PIREP" autocomplete="off" spellcheck="false"></label>
    <label class="field"><span>State</span><select id="logbookState" name="state">${options}</select></label>
    <button type="submit" class="button primary">${icon("search")}Search</button>
    <button type="button" class="button" data-action="refresh-logbook">${icon("refresh")}Refresh</button>
  </form>
  ${table}
  <div class="logbook-footer">
    <span class="muted">${esc(logbookRangeText(l, entries.length))}</span>
    <div class="card-actions">
      <button type="button" class="button" data-action="logbook-prev"${disabledIf(page <= 1)}>Previous</button>
      <button type="button" class="button" data-action="logbook-next"${disabledIf(l.has_more !== true)}>Next</button>
    </div>
  </div>
</section>`);
}

// Replay -------------------------------------------------------------------------

let replayTimer = null;
let replayMap = null;

function replayPoints(p) {
  return validReplayPoints(isRecord(p.ui.replay) ? p.ui.replay.points : null);
}

export function stopReplayTimer(p) {
  if (replayTimer === null) return;
  p.env.clearInterval(replayTimer);
  replayTimer = null;
}

export function replayRunning() {
  return replayTimer !== null;
}

export async function openReplay(p, pirepID) {
  stopReplayTimer(p);
  const b = p.backend();
  if (!b || typeof b.GetFlightReplay !== "function") {
    throw new Error("Install the Beta 10 Windows bridge to enable flight replay.");
  }
  const answer = await b.GetFlightReplay(String(pirepID ?? ""));
  p.ui.replay = isRecord(answer) ? answer : {};
  p.ui.replayPosition = 0;
  p.ui.view = "replay";
  p.render();
}

export function toggleReplay(p) {
  if (replayTimer !== null) {
    stopReplayTimer(p);
    p.render({ preserveContext: true });
    return;
  }
  if (replayPoints(p).length < 2) return;
  replayTimer = p.env.setInterval(() => {
    if (p.ui.view !== "replay") {
      stopReplayTimer(p);
      return;
    }
    const count = replayPoints(p).length;
    const next = Math.min(count - 1, replayIndex(p.ui.replayPosition, count) + 1);
    p.ui.replayPosition = next;
    if (next >= count - 1) stopReplayTimer(p);
    p.render({ preserveContext: true });
  }, 700);
  p.render({ preserveContext: true });
}

function replayMetrics(point, index) {
  return `<span>${esc(replayPointTime(point, index, locale))}</span><span>Altitude: ${esc(formatNumber(point[3]))} ft</span><span>GS: ${esc(formatNumber(point[4]))} kt</span>`;
}

function playLabel() {
  return replayTimer !== null ? `${icon("pause")}Pause` : `${icon("play")}Play`;
}

export function renderReplay(p) {
  const r = isRecord(p.ui.replay) ? p.ui.replay : {};
  const points = replayPoints(p);
  const title = `Flight Replay · ${cleanText(r.callsign)}`;
  const line = `${airportPair(r)} · Positions recorded by TAVIKTracker while the flight was flown.`;
  const back = `<button type="button" class="button" data-action="replay-close">Back to logbook</button>`;
  if (points.length < 2) {
    return viewShell("replay", p, `${head(title, line, back)}
<p class="empty-state">Not enough stored ACARS positions to replay this flight. The filed PIREP is still available in your logbook.</p>`);
  }
  const index = replayIndex(p.ui.replayPosition, points.length);
  return viewShell("replay", p, `${head(title, line, back)}
<section class="panel replay-panel">
  <div class="live-map-host replay-map-host" data-replay-map-target></div>
  <div class="replay-toolbar">
    <button type="button" class="button primary" data-action="replay-play">${playLabel()}</button>
    <input id="replayScrub" type="range" min="0" max="${points.length - 1}" step="1" value="${index}" data-replay-scrub aria-label="Replay position">
    <span class="replay-counter" data-replay-counter>${index + 1} / ${points.length}</span>
  </div>
  <div class="replay-metrics" data-replay-metrics>${replayMetrics(points[index], index)}</div>
</section>`);
}

function showReplayPoint(p, map, points) {
  const index = replayIndex(p.ui.replayPosition, points.length);
  const point = points[index];
  const flight = replayMapFlight(p.ui.replay, point);
  map.setFlights({ generated_at: "", flights: [flight] });
  map.selectedFlightSession = flight.session;
  map.activeTrack = points.slice(0, index + 1).map(([latitude, longitude]) => [latitude, longitude]);
  map.trackState = "recorded";
  map.autoCentered = true;
  if (index === 0) map.zoom = 5;
  map.center = mercatorPosition(point[0], point[1], map.zoom);
  map.redraw();
  map.updateSelection();
}

// After every render: the replay map, built once without loaders, at the
// position shown.
export function mountReplayMap(p, root) {
  const target = root && typeof root.querySelector === "function" ? root.querySelector("[data-replay-map-target]") : null;
  if (!target) return;
  const points = replayPoints(p);
  if (points.length < 2) return;
  if (!replayMap) replayMap = p.newMapComponent(null, null);
  replayMap.mount(target);
  showReplayPoint(p, replayMap, points);
}

// The slider moves the replay without a render, which would end the drag;
// letting go of it renders.
function scrubReplay(p, element) {
  stopReplayTimer(p);
  const points = replayPoints(p);
  const index = replayIndex(element.value, points.length);
  p.ui.replayPosition = index;
  const doc = p.env.document();
  if (!doc || typeof doc.querySelector !== "function" || points.length === 0) return;
  const counter = doc.querySelector("[data-replay-counter]");
  if (counter) counter.textContent = `${index + 1} / ${points.length}`;
  const metrics = doc.querySelector("[data-replay-metrics]");
  if (metrics) metrics.innerHTML = replayMetrics(points[index], index);
  const play = doc.querySelector('[data-action="replay-play"]');
  if (play) play.innerHTML = playLabel();
  if (replayMap && points.length >= 2) showReplayPoint(p, replayMap, points);
}

export function resetToolViewsForTesting() {
  replayTimer = null;
  replayMap = null;
  logbookDraft = null;
}

// Pilot center -------------------------------------------------------------------

export function renderPilotCenter(p) {
  const s = p.state;
  const pilot = isRecord(s.pilot) ? s.pilot : {};
  const stats = isRecord(s.stats) ? s.stats : {};
  return viewShell("pilot", p, `${head("Pilot center")}
<div class="grid-2 pilot-grid">
<section class="panel pilot-card">
  <div class="panel-head"><h3>${esc(displayValue(p.pilotName()))}</h3></div>
  <div class="profile-rows">
    ${p.profileRow("Pilot ID", pilot.callsign)}
    ${p.profileRow("Rank", pilot.rank)}
    ${p.profileRow("Hub", p.profileAirport(pilot.hub, pilot.hub_name))}
    ${p.profileRow("Current Airport", p.profileAirport(p.currentAirportGuess(), p.currentAirportName()))}
    ${p.profileRow("Total Flights", formatNumber(pilot.total_flights ?? 0))}
    ${p.profileRow("Flight Time", formatFlightTimeMinutes(pilot.flight_time_minutes ?? 0))}
  </div>
</section>
<div class="stack">
<section class="panel pilot-presence">
  <div class="panel-head"><h3>ACARS presence</h3></div>
  <div class="profile-rows">
    ${p.profileRow("Members Online", formatNumber(stats.acars_online ?? 0))}
    ${p.profileRow("Currently Flying", formatNumber(stats.currently_flying ?? 0))}
    ${p.profileRow("Started / Active", formatNumber(stats.active_sessions ?? 0))}
  </div>
  <p class="muted">Presence counts running TAVIKTracker clients, not web site visits.</p>
</section>
<section class="panel pilot-session">
  <div class="panel-head"><h3>Session</h3></div>
  <p>${s.remembered ? "This computer is using a remembered secure session." : "This session ends when you explicitly sign out or the server token expires."}</p>
  <div class="card-actions"><button type="button" class="button danger" data-action="logout">Sign Out</button></div>
</section>
<section class="panel pilot-airline">
  <div class="panel-head"><h3>Marvessa VA</h3></div>
  <div class="card-actions"><button type="button" class="button" data-action="open-nv">${icon("external")}Open Marvessa VA</button></div>
</section>
</div>
</div>`);
}

// Registration -------------------------------------------------------------------

registerView("dispatch", { render: renderDispatch });
registerView("simbrief", { render: renderSimBrief });
registerView("weather", { render: renderWeather });
registerView("atc", { render: renderControllers, enter: (p) => refreshControllers(p) });
registerView("logbook", {
  render: renderLogbook,
  enter: (p) => {
    logbookDraft = null;
    return loadLogbook(p, 1);
  },
});
registerView("replay", { render: renderReplay });
registerView("pilot", { render: renderPilotCenter });

registerActions({
  "dispatch-refresh-weather": (p) => p.callBackend("LoadDispatchWeather"),
  "dispatch-select-bid": (p) => p.navigate("myflights"),
  "prefile-vatsim": (p) => prefileVATSIM(p),
  "prefile-ivao": (p) => prefileIVAO(p),
  "copy-prefile-fpl": (p) => copyPrefilePlan(p),
  "open-ivao-prefile": (p) => {
    if (isRecord(p.ui.prefileDialog)) p.openExternal(httpURL(p.ui.prefileDialog.url));
  },
  "close-prefile-dialog": (p) => {
    p.ui.prefileDialog = null;
    p.render({ force: true, preserveContext: true });
  },
  "open-simbrief": (p) => p.openExternal(simbriefNewPlanURL()),
  "open-weather-source": (p) => {
    const source = cleanText(isRecord(p.state.weather) ? p.state.weather.source_url : "");
    p.openExternal(source === "" ? buildSettings.aviationWeatherURL : httpURL(source));
  },
  "refresh-atc": (p) => refreshControllers(p),
  "refresh-logbook": (p) => loadLogbook(p, logbookPage(p.state.logbook, 0)),
  "logbook-prev": (p) => loadLogbook(p, logbookPage(p.state.logbook, -1)),
  "logbook-next": (p) => loadLogbook(p, logbookPage(p.state.logbook, 1)),
  "replay-flight": (p, element) => openReplay(p, element.getAttribute("data-pirep-id")),
  "replay-close": (p) => {
    stopReplayTimer(p);
    p.ui.replay = null;
    p.ui.view = "logbook";
    p.render();
  },
  "replay-play": (p) => toggleReplay(p),
  "open-nv": (p) => p.openExternal(p.siteRoot()),
});

registerForm("logbookForm", (p, form) => submitLogbookSearch(p, form));

registerField({
  match: (element) => element.id === "logbookQuery",
  input: (p, element) => {
    logbookDraft = { ...logbookFilters(p), query: String(element.value ?? "") };
  },
});
const readLogbookState = (p, element) => {
  logbookDraft = { ...logbookFilters(p), state: String(element.value ?? "") };
};
registerField({ match: (element) => element.id === "logbookState", input: readLogbookState, change: readLogbookState });
registerField({
  match: (element) => typeof element.getAttribute === "function" && element.getAttribute("data-replay-scrub") !== null,
  input: (p, element) => scrubReplay(p, element),
  // A change can arrive before the input handler has run: it takes the value itself.
  change: (p, element) => {
    scrubReplay(p, element);
    p.render({ preserveContext: true });
  },
});

registerPart("prefileDialog", renderPrefileDialog);
registerPart("mountReplayMap", mountReplayMap);
registerPart("stopReplayTimer", stopReplayTimer);
