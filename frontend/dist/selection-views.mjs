// The views where the pilot chooses what to fly: the schedule search (find),
// the pilot's bids (myflights), the live flight search (liveflights) and the
// charter form beside both lists; and the aircraft flows they share: the
// automatic matching, saving a bid's aircraft, and the aircraft picker for a
// manual choice. The rules they apply live in selection-rules.mjs.

import { fareCompactText } from "./flight-rules.mjs";
import { isSameSimBriefFlight, chooseMatchingAircraft } from "./interaction-state.mjs";
import { esc, icon } from "./markup.mjs";
import { isRecord, listOf } from "./page-state.mjs";
import {
  EMPTY_CHARTER_DRAFT,
  activeFlightFilterCount,
  aircraftLabel,
  aircraftTypeText,
  charterFlight,
  charterPickerFlight,
  editCharterDraft,
  effectiveFlight,
  flightSearchRequest,
  formatLiveDateTime,
  isCharterFlight,
  isSavedBid,
  liveBookingID,
  liveCallsign,
  liveDuration,
  liveEquipment,
  liveFilterCount,
  liveFlightKey,
  liveSearchRequest,
  liveStand,
  pickerFiltersActive,
  pickerFocusIndex,
  pickerOptions,
  pickerSelectedID,
  planMatchesRoute,
  plural,
  websiteAircraftCandidates,
} from "./selection-rules.mjs";
import { autoSelectBidAircraft } from "./simbrief-flows.mjs";
import {
  aircraftFilterOptions,
  airportPair,
  cleanText,
  displayValue,
  filterAircraft,
  flightSelectionKey,
  formatFlightTimeMinutes,
  formatNumber,
  swapFlightAirports,
  upperText,
} from "./ui-helpers.mjs";
import { registerActions, registerField, registerForm, registerPart, registerView } from "./view-registry.mjs";

const DASH = "—";

function messageOf(err) {
  return err && err.message ? err.message : String(err);
}

function disabled(condition) {
  return condition ? " disabled" : "";
}

function spinner() {
  return `<span class="spinner" aria-hidden="true"></span>`;
}

// Buttons that change what the core holds wait while it works or flies.
function locked(p) {
  return Boolean(p.state.busy) || Boolean(p.currentFlight());
}

function indexOf(element) {
  return Number.parseInt(element.getAttribute("data-index") ?? "", 10);
}

function focusById(p, id) {
  const doc = p.env.document();
  const element = doc && doc.getElementById(id);
  if (element && typeof element.focus === "function") element.focus();
}

function selectionView(key, p, main, side) {
  return `<section class="view view-${key}" data-view-key="${key}">
${p.renderHero()}
${p.renderStatusBanner()}
<div class="selection-layout${side ? "" : " single"}">
  <div class="selection-main">${main}</div>
  ${side ? `<aside class="selection-side">${side}</aside>` : ""}
</div>
</section>`;
}

// Flight rows ---------------------------------------------------------------------

function rowAircraftCell(p, row, index, flight, query) {
  const website = row.website_aircraft_valid === false;
  const main = cleanText(flight.aircraft) || (website ? cleanText(row.website_aircraft_registration) : "") ||
    cleanText(flight.aircraft_type);
  const type = cleanText(flight.aircraft_type);
  const typeLine = type !== "" && type.toLowerCase() !== main.toLowerCase()
    ? `<span class="muted">${p.highlightMatch(type, query)}</span>`
    : "";
  const warning = website
    ? `<span class="row-warning">${esc(cleanText(row.website_aircraft_warning) || "Website registration unavailable; select another aircraft.")}</span>`
    : "";
  const load = fareCompactText(flight.fare_snapshot);
  const choose = cleanText(row.id) !== "" && !p.currentFlight()
    ? `<button type="button" class="button small" data-action="choose-aircraft" data-index="${index}">${cleanText(flight.aircraft_id) !== "" ? "Change" : "Select aircraft"}</button>`
    : "";
  return `<div class="sel-aircraft"><strong>${main === "" ? DASH : p.highlightMatch(main, query)}</strong>${typeLine}${warning}${load ? `<span class="muted">${esc(load)}</span>` : ""}${choose}</div>`;
}

function flightRow(p, row, index, bids, query) {
  const flight = effectiveFlight(row, p.ui.aircraftSelections);
  const hit = (value) => p.highlightMatch(value, query);
  const callsign = cleanText(row.callsign) || cleanText(row.flight_number);
  const names = [cleanText(row.departure_name), cleanText(row.arrival_name)];
  const namesLine = names.some((n) => n !== "")
    ? names.map((n) => n || DASH).join(" → ")
    : cleanText(row.alternate_name) || cleanText(row.alternate) || DASH;
  const distance = Number(row.distance_nm);
  const distanceText = Number.isFinite(distance) && distance > 0 ? `${formatNumber(distance)} nm` : DASH;
  const alternate = cleanText(row.alternate) !== "" ? `Alt ${cleanText(row.alternate)}` : "No alternate";
  const plan = `${alternate} • ${formatFlightTimeMinutes(row.flight_time_minutes)} • ${distanceText}`;
  const source = cleanText(row.source);
  const lock = disabled(locked(p));
  const buttons = [`<button type="button" class="button primary small" data-action="start-flight" data-index="${index}"${lock}>Start Flight</button>`];
  if (!bids && source.toLowerCase() === "scheduled") {
    buttons.push(`<button type="button" class="button small" data-action="create-bid" data-index="${index}"${lock}>Add to My Bids</button>`);
  }
  if (bids && isSavedBid(row)) {
    buttons.push(`<button type="button" class="button danger small" data-action="request-remove-bid" data-index="${index}"${lock}>Remove Bid</button>`);
  }
  return `<div class="selection-row" data-flight-key="${esc(flightSelectionKey(row))}">
  <div class="sel-flight"><strong>${callsign === "" ? DASH : hit(callsign)}</strong></div>
  <div class="sel-route"><strong>${hit(`${displayValue(row.departure)} → ${displayValue(row.arrival)}`)}</strong><span class="muted">${hit(namesLine)}</span></div>
  <div class="sel-routing"><span>${cleanText(row.route) === "" ? DASH : hit(cleanText(row.route))}</span><span class="muted">${hit(plan)}</span></div>
  ${rowAircraftCell(p, row, index, flight, query)}
  <div class="sel-source"><span class="chip source-chip${source.toLowerCase() === "bid" ? " source-bid" : ""}">${esc(source || DASH)}</span></div>
  <div class="sel-actions">${buttons.join("")}</div>
</div>`;
}

function flightRows(p, rows, bids, empty) {
  if (rows.length === 0) return `<p class="empty-state">${empty}</p>`;
  const query = p.ui.flightQuery;
  return `<div class="selection-list">
  <div class="selection-row selection-head" aria-hidden="true"><span>Flight</span><span>Route</span><span>Routing / Plan</span><span>Aircraft</span><span>Source</span><span></span></div>
  ${rows.map((row, index) => flightRow(p, row, index, bids, query)).join("")}
</div>`;
}

// Schedule search and bids ---------------------------------------------------------

function option(value, text, current) {
  return `<option value="${esc(value)}"${value === current ? " selected" : ""}>${esc(text)}</option>`;
}

function selectField(id, name, current, choices) {
  return `<select id="${id}" name="${name}" aria-label="${esc(choices[0][1])}">${choices.map(([v, t]) => option(v, t, current)).join("")}</select>`;
}

function searchForm(p) {
  const u = p.ui;
  const active = activeFlightFilterCount(u);
  const value = (v) => esc(v ?? "");
  return `<form id="flightSearchForm" class="flight-search-form" autocomplete="off">
  <input id="flightSearch" name="query" type="search" class="span-wide" aria-label="Search the schedule" placeholder="Flight number, airport, aircraft, route…" value="${value(u.flightQuery)}">
  <div class="airport-pair">
    <input id="flightDeparture" name="departure" class="icao-field" maxlength="4" aria-label="From ICAO" placeholder="From ICAO" value="${value(u.flightDeparture)}">
    <button type="button" class="button small" data-action="swap-flight-airports" title="Swap departure and arrival">Swap</button>
    <input id="flightArrival" name="arrival" class="icao-field" maxlength="4" aria-label="To ICAO" placeholder="To ICAO" value="${value(u.flightArrival)}">
  </div>
  <input id="flightAircraft" name="aircraft" aria-label="Aircraft / subfleet" placeholder="Aircraft / subfleet" value="${value(u.flightAircraft)}">
  ${selectField("flightSource", "source", "scheduled", [["scheduled", "Scheduled routes"]])}
  ${selectField("flightRouteType", "route_type", u.flightRouteType, [["", "Any routing"], ["direct", "Direct / DCT"], ["routed", "Routed"]])}
  ${selectField("flightDuration", "duration", u.flightDuration, [["", "Any duration"], ["short", "≤ 3 hours"], ["medium", "3–6 hours"], ["long", "6+ hours"]])}
  ${selectField("flightDistance", "distance", u.flightDistance, [["", "Any distance"], ["short", "≤ 1,000 nm"], ["medium", "1,000–3,000 nm"], ["long", "3,000+ nm"]])}
  ${selectField("flightSort", "sort", u.flightSort || "flight", [["flight", "Sort: Flight"], ["departure", "Sort: Departure"], ["arrival", "Sort: Arrival"], ["distance", "Sort: Distance"], ["duration", "Sort: Duration"]])}
  <div class="form-actions span-wide">
    <button type="submit" class="button primary">${icon("search")}${active > 0 ? "Search Routes" : "Browse All Routes"}</button>
    <button type="button" class="button" data-action="flight-from-current-airport">From current airport</button>
    ${active > 0 ? `<button type="button" class="button ghost" data-action="clear-flight-filters">Clear filters</button>` : ""}
  </div>
  <p class="muted form-hint span-wide">Search runs against the full phpVMS schedule; results are returned 50 at a time.</p>
</form>`;
}

function searchMeta(p, shown, loaded) {
  const s = p.state;
  if (!loaded) return `<div class="flight-search-meta"><strong>0 routes loaded</strong><span class="muted">Search or Browse All Routes to begin</span></div>`;
  const active = activeFlightFilterCount(p.ui);
  const filters = active > 0 ? ` • ${plural(active, "active filter")}` : "";
  return `<div class="flight-search-meta"><strong>${esc(`${shown} shown of ${formatNumber(s.flight_search_total ?? 0)} matching routes${filters}`)}</strong></div>`;
}

function loadMore(p, shown) {
  const s = p.state;
  if (s.busy) return `<div class="load-more"><button type="button" class="button" disabled>${spinner()}Loading…</button></div>`;
  return `<div class="load-more"><button type="button" class="button" data-action="load-more-flights">${esc(`Load More • ${shown} of ${formatNumber(s.flight_search_total ?? 0)}`)}</button></div>`;
}

export function renderFlightList(p, bids) {
  const s = p.state;
  const mode = cleanText(s.flight_list_mode);
  const rows = mode === (bids ? "bids" : "search") ? listOf(s.flights).filter(isRecord) : [];
  p.setFilteredFlights(rows);
  const charter = `<button type="button" class="button" data-action="show-charter">Charter</button>`;
  let main;
  if (bids) {
    const list = mode === "bids"
      ? flightRows(p, rows, true, "You do not currently have any bids.")
      : `<p class="empty-state">${spinner()}Loading your bids…</p>`;
    main = `<section class="panel flight-list-panel">
  <div class="panel-head"><div><h2>Your bids</h2><p class="muted">${esc(`${plural(rows.length, "bid")} loaded`)}</p></div>
  <div class="head-actions"><button type="button" class="button" data-action="refresh-bids">${icon("refresh")}Refresh Bids</button>${charter}</div></div>
  ${list}
</section>`;
  } else {
    const loaded = Boolean(s.flight_search_loaded) && mode === "search";
    const list = loaded
      ? flightRows(p, rows, false, "No routes match the current server-side search.")
      : `<div class="empty-state"><strong>No scheduled routes are loaded yet.</strong><span>Use Search Routes with a filter, or Browse All Routes to page through the whole schedule.</span></div>`;
    main = `<section class="panel flight-search-panel">
  <div class="panel-head"><h2>Find a Flight</h2><div class="head-actions">${charter}</div></div>
  ${searchForm(p)}
  ${searchMeta(p, rows.length, loaded)}
</section>
<section class="panel flight-list-panel">
  ${list}
  ${loaded && s.flight_search_has_more ? loadMore(p, rows.length) : ""}
</section>`;
  }
  return selectionView(bids ? "myflights" : "find", p, main, renderCharterPanel(p));
}

// Starting, booking and removing ------------------------------------------------------

// A scheduled flight's aircraft, matched by type and kept in this page only.
export async function autoSelectScheduledAircraft(p, flight) {
  const id = cleanText(flight && flight.id);
  if (id === "") return null;
  await p.callBackend("LoadAircraftOptions", id);
  const s = p.state;
  const options = cleanText(s.aircraft_options_flight_id) === id ? listOf(s.aircraft_options) : [];
  const plan = isSameSimBriefFlight(flight, s.simbrief) ? s.simbrief : null;
  const choice = chooseMatchingAircraft(flight, options, plan);
  if (!choice) return null;
  p.ui.aircraftSelections.set(flightSelectionKey(flight), choice.option);
  return effectiveFlight(flight, p.ui.aircraftSelections);
}

export async function startFlightRow(p, index) {
  const row = p.getFilteredFlights()[index];
  if (!row) throw new Error("Flight is no longer available. Refresh My Bids.");
  let flight = effectiveFlight(row, p.ui.aircraftSelections);
  let reason = "";
  if (isSavedBid(row)) {
    const plan = isSameSimBriefFlight(row, p.state.simbrief) ? p.state.simbrief : null;
    const match = await autoSelectBidAircraft(p, row, plan);
    flight = match.selected ? effectiveFlight(match.flight, p.ui.aircraftSelections) : null;
    reason = match.selected ? "" : match.reason;
  } else if (cleanText(flight.aircraft_id) === "") {
    flight = await autoSelectScheduledAircraft(p, row);
    if (!flight) reason = "No eligible aircraft of the matching type was found.";
  }
  if (!flight || cleanText(flight.aircraft_id) === "") {
    // After the picker's own load, whose answer carries the core's sentence.
    await openAircraftPicker(p, row);
    p.setStatus(reason || "No eligible aircraft is selected.", "warning");
    p.render({ preserveContext: true });
    return false;
  }
  await p.callBackend("StartFlight", flight, cleanText(p.state.simulator_mode) || "auto");
  await p.callBackend("RefreshDashboard");
  p.ui.view = "active";
  p.render();
  return true;
}

export async function createBidFromRow(p, index) {
  const row = p.getFilteredFlights()[index];
  const id = cleanText(row && row.id);
  if (!row || cleanText(row.source).toLowerCase() !== "scheduled" || id === "") {
    throw new Error("Choose a scheduled flight from Find Flight before creating a bid.");
  }
  const key = flightSelectionKey(row);
  const chosen = p.ui.aircraftSelections.get(key) || null;
  await p.callBackend("CreateBid", id);
  const booked = listOf(p.state.flights).find((f) => isRecord(f) && cleanText(f.id) === id && cleanText(f.bid_id) !== "");
  p.ui.view = "myflights";
  const callsign = cleanText(row.callsign) || cleanText(row.flight_number);
  if (!booked) {
    p.setStatus("Booking request completed, but phpVMS did not return the new bid. Refresh My Bids to confirm it before retrying.",
      "warning");
  } else if (chosen) {
    try {
      await p.callBackend("SaveBidAircraft", cleanText(booked.bid_id), String(chosen.id));
      p.setStatus(`${callsign} and ${cleanText(chosen.registration) || String(chosen.id)} saved on the website. You can start it later.`,
        "success");
    } catch (err) {
      p.setStatus(`Flight was booked, but its aircraft was not saved: ${messageOf(err)}. Open My Bids to choose another.`, "warning");
    }
  } else {
    p.setStatus(`${callsign} saved to phpVMS My Bids. Select an aircraft now or later; the flight has not started.`, "success");
  }
  p.ui.aircraftSelections.delete(key);
  p.render({ force: true });
}

function requestRemoveBid(p, index) {
  if (p.ui.view !== "myflights" || p.currentFlight()) {
    throw new Error("Finish or cancel your current flight before removing a bid.");
  }
  const row = p.getFilteredFlights()[index];
  if (!isSavedBid(row)) throw new Error("Bid no longer available. Refresh My Bids and try again.");
  p.ui.pendingBidRemoval = { ...row };
  p.render({ force: true, preserveContext: true });
  focusById(p, "keepBidButton");
}

async function confirmRemoveBid(p) {
  const bid = p.ui.pendingBidRemoval;
  if (!bid) throw new Error("No bid selected.");
  p.ui.pendingBidRemoval = null;
  try {
    await p.callBackend("RemoveBid", cleanText(bid.bid_id));
    p.ui.aircraftSelections.delete(flightSelectionKey(bid));
  } catch (err) {
    p.setStatus(`Could not remove bid: ${messageOf(err)}`, "danger");
  }
  p.render({ force: true });
}

export function renderBidRemovalDialog(p) {
  const bid = p.ui.pendingBidRemoval;
  if (!bid) return "";
  const name = cleanText(bid.callsign) || cleanText(bid.flight_number) || DASH;
  return `<div class="modal-backdrop" data-bid-removal-dialog>
  <div class="modal bid-removal-modal" role="dialog" aria-modal="true" aria-labelledby="bidRemovalTitle">
    <div><p class="eyebrow">MY BIDS</p><h2 id="bidRemovalTitle">Remove this bid?</h2></div>
    <div class="modal-body">
      <p><strong>${esc(name)}</strong> <span class="muted">${esc(airportPair(bid))}</span></p>
      <p class="muted">Only your reservation for this flight is removed. The scheduled flight and your PIREP history are never changed.</p>
    </div>
    <div class="modal-actions">
      <button type="button" id="keepBidButton" class="button" data-action="cancel-remove-bid">Keep Bid</button>
      <button type="button" id="confirmRemoveBidButton" class="button danger" data-action="confirm-remove-bid"${disabled(p.state.busy)}>Remove Bid</button>
    </div>
  </div>
</div>`;
}

// Matching the bids that the web site gave an aircraft ----------------------------------

export async function hydrateWebsiteAircraftBids(p) {
  const s = p.state;
  if (!s.authenticated || p.currentFlight() || cleanText(s.flight_list_mode) !== "bids") return 0;
  const candidates = websiteAircraftCandidates(s.flights, p.pilotDraftOwner());
  let matched = 0;
  for (const { bid, key } of candidates) {
    if (p.ui.aircraftAutoAttempted.has(key)) continue;
    p.ui.aircraftAutoAttempted.add(key);
    try {
      const result = await autoSelectBidAircraft(p, bid, null);
      if (result.selected && !result.reused) matched += 1;
    } catch (err) {
      p.setStatus(`Unable to automatically match ${cleanText(bid.callsign)}: ${messageOf(err)}`, "warning");
    }
  }
  if (matched > 0) {
    p.setStatus(`Automatically matched and saved ${matched} website aircraft selection${matched === 1 ? "" : "s"} by type. No second selection required.`,
      "success");
  }
  if (matched > 0 || candidates.length > 0) p.render({ force: true });
  return matched;
}

async function loadBidsAndMatch(p) {
  await p.callBackend("LoadBids");
  await hydrateWebsiteAircraftBids(p);
}

// Aircraft picker -------------------------------------------------------------------

// The picker's own load, so that the list shows its spinner from the first
// render on rather than the empty text of a list not yet asked for.
let pickerLoading = false;

function resetPickerFilters(u) {
  u.aircraftPickerQuery = "";
  u.aircraftPickerSubfleet = "";
  u.aircraftPickerAirport = "";
  u.aircraftPickerSort = "registration";
}

function rebuildPicker(p, options = { preserveContext: true }) {
  p.render(options);
}

function closePicker(p, keepPending) {
  p.ui.aircraftPickerFlight = null;
  if (!keepPending) p.ui.pendingAircraftChoice = null;
}

async function openPicker(p, flight, load) {
  const u = p.ui;
  u.aircraftPickerFlight = flight;
  u.pendingAircraftChoice = null;
  resetPickerFilters(u);
  pickerLoading = true;
  rebuildPicker(p, {});
  try {
    await load();
  } finally {
    pickerLoading = false;
    if (u.aircraftPickerFlight === flight) {
      rebuildPicker(p);
      p.env.setTimeout(() => focusById(p, "aircraftPickerSearch"), 0);
    }
  }
}

export function openAircraftPicker(p, flight) {
  const f = flight || {};
  return openPicker(p, f, () => p.callBackend("LoadAircraftOptions", String(f.id ?? "")));
}

export function openCharterAircraftPicker(p) {
  const flight = charterPickerFlight(p.ui.charterDraft, p.ui.charterAircraft);
  return openPicker(p, flight, () => p.callBackend("LoadCharterAircraft", flight.departure));
}

function pickerFilters(u) {
  return { query: u.aircraftPickerQuery, subfleet: u.aircraftPickerSubfleet, airport: u.aircraftPickerAirport,
    sort: u.aircraftPickerSort };
}

function aircraftOption(a, selectedID) {
  const id = String(a.id ?? "");
  const selected = id !== "" && id === selectedID;
  const typeText = aircraftTypeText(a);
  return `<button type="button" id="aircraftOption-${esc(id)}" class="aircraft-option${selected ? " is-active" : ""}" data-action="select-aircraft" data-aircraft-id="${esc(id)}" aria-pressed="${selected ? "true" : "false"}">
  <span class="aircraft-option-main"><strong>${esc(aircraftLabel(a) || DASH)}</strong><span class="muted">${esc(cleanText(a.name) || typeText || "Aircraft")}</span></span>
  <span class="aircraft-option-type"><span>${esc(typeText || DASH)}</span><span class="muted">${esc(cleanText(a.subfleet) || DASH)}</span></span>
  <span class="aircraft-option-airport"><strong>${esc(upperText(a.airport) || DASH)}</strong><span class="muted">Current airport</span></span>
</button>`;
}

function saveStrip(p, flight) {
  const pending = p.ui.pendingAircraftChoice;
  const mine = pending && pending.aircraft && pending.key === flightSelectionKey(flight) ? pending.aircraft : null;
  const name = mine ? cleanText(mine.registration) || cleanText(mine.icao) || cleanText(mine.name) : "";
  return `<div class="aircraft-save-strip">
  <div><strong>${esc(mine ? name || DASH : "Choose an aircraft above")}</strong>
  <span class="muted">${mine ? "Save this registration to your Marvessa or Norvane phpVMS bid. Flight tracking will not start." : "Your current selection is not changed until you save."}</span></div>
  <button type="button" class="button primary" data-action="save-bid-selection"${disabled(!mine)}>Save Aircraft to Bid</button>
</div>`;
}

export function renderAircraftPicker(p) {
  const u = p.ui;
  const flight = u.aircraftPickerFlight;
  if (!flight) return "";
  const charter = isCharterFlight(flight);
  const options = pickerOptions(p.state, flight);
  const filters = pickerFilters(u);
  const shown = filterAircraft(options, filters);
  const selectedID = pickerSelectedID({ flight, options, pending: u.pendingAircraftChoice,
    charterAircraft: u.charterAircraft, selections: u.aircraftSelections });
  const select = (id, current, first, values) => `<select id="${id}" aria-label="${esc(first)}">${option("", first, current)}${values.map((v) => option(v, v, current)).join("")}</select>`;
  let list;
  if (p.state.busy || pickerLoading) list = `<p class="aircraft-list-note">${spinner()}Loading aircraft…</p>`;
  else if (shown.length > 0) list = shown.map((a) => aircraftOption(a, selectedID)).join("");
  else if (options.length > 0) list = `<p class="aircraft-list-note">No aircraft match your current search or filters.</p>`;
  else if (charter) list = `<p class="aircraft-list-note">No parked Marvessa aircraft are currently available for this charter departure.</p>`;
  else list = `<p class="aircraft-list-note">No parked aircraft in subfleets assigned to this airline. Marvessa staff may need to assign matching subfleets in phpVMS.</p>`;
  const explanation = charter
    ? "Aircraft of the Marvessa fleet parked at the charter departure."
    : "Aircraft of the subfleets assigned to this flight, parked at its departure.";
  const meta = `${shown.length} of ${options.length} ${charter ? "parked fleet" : "compatible"} aircraft`;
  return `<div class="modal-backdrop aircraft-picker-backdrop" data-aircraft-picker data-action="close-aircraft-picker">
  <div class="modal aircraft-picker" role="dialog" aria-modal="true" aria-labelledby="aircraftPickerTitle" data-action="aircraft-picker-surface">
    <div class="aircraft-picker-head">
      <div><p class="eyebrow">${esc(`${displayValue(flight.callsign)} • ${airportPair(flight)}`)}</p>
      <h2 id="aircraftPickerTitle">${charter ? "Select charter aircraft" : "Select compatible aircraft"}</h2>
      <p class="muted">${explanation}</p></div>
      <button type="button" class="button" data-action="close-aircraft-picker">Close</button>
    </div>
    <div class="aircraft-picker-toolbar">
      <input id="aircraftPickerSearch" type="search" aria-label="Search aircraft" placeholder="Search registration, ICAO, aircraft, subfleet, airport…" value="${esc(u.aircraftPickerQuery)}">
      ${select("aircraftPickerSubfleet", u.aircraftPickerSubfleet, "All assigned subfleets", aircraftFilterOptions(options, "subfleet"))}
      ${select("aircraftPickerAirport", u.aircraftPickerAirport, "All airports", aircraftFilterOptions(options, "airport"))}
      <select id="aircraftPickerSort" aria-label="Sort aircraft">${option("registration", "Sort: Registration", u.aircraftPickerSort)}${option("type", "Sort: Aircraft Type", u.aircraftPickerSort)}${option("airport", "Sort: Airport", u.aircraftPickerSort)}</select>
    </div>
    <div class="aircraft-picker-meta"><span>${esc(meta)}</span>${pickerFiltersActive(filters) ? `<button type="button" class="button ghost small" data-action="clear-aircraft-filters">Clear filters</button>` : ""}</div>
    <div class="aircraft-list">${list}</div>
    ${isSavedBid(flight) ? saveStrip(p, flight) : ""}
  </div>
</div>`;
}

function chooseAircraft(p, element) {
  const u = p.ui;
  const flight = u.aircraftPickerFlight;
  if (!flight) return;
  const id = String(element.getAttribute("data-aircraft-id") ?? "");
  const choice = pickerOptions(p.state, flight).find((a) => isRecord(a) && String(a.id ?? "") === id);
  if (!choice) return;
  if (isCharterFlight(flight)) {
    u.charterAircraft = choice;
  } else if (isSavedBid(flight)) {
    // A bid's aircraft lives on the web site: it changes only when saved.
    u.pendingAircraftChoice = { key: flightSelectionKey(flight), aircraft: choice };
    rebuildPicker(p, { force: true, preserveContext: true });
    return;
  } else {
    u.aircraftSelections.set(flightSelectionKey(flight), choice);
  }
  closePicker(p, false);
  p.render({ force: true, preserveContext: true });
}

async function saveBidSelection(p) {
  const u = p.ui;
  const flight = u.aircraftPickerFlight;
  const pending = u.pendingAircraftChoice;
  if (!flight || !pending || !pending.aircraft || pending.key !== flightSelectionKey(flight)) {
    throw new Error("Choose an aircraft before saving this bid.");
  }
  await p.callBackend("SaveBidAircraft", cleanText(flight.bid_id), String(pending.aircraft.id));
  u.aircraftSelections.delete(flightSelectionKey(flight));
  closePicker(p, false);
  p.setStatus("Aircraft saved to My Bids on your VA website. Flight recording has not started.", "success");
  p.render({ force: true });
}

function pickerKeydown(p, event) {
  if (!p.ui.aircraftPickerFlight) return;
  if (event.key === "Escape") {
    closePicker(p, true);
    p.render({ force: true, preserveContext: true });
    return;
  }
  if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
  const doc = p.env.document();
  const picker = doc && doc.querySelector("[data-aircraft-picker]");
  if (!picker || !picker.contains(doc.activeElement)) return;
  const options = [...picker.querySelectorAll('[data-action="select-aircraft"]')];
  const next = pickerFocusIndex(options.indexOf(doc.activeElement), options.length, event.key);
  if (next < 0) return;
  event.preventDefault();
  options[next].focus();
}

// Live flights ------------------------------------------------------------------

// The cards as last rendered: a card's button names its flight by index here.
let renderedLiveFlights = [];

const LIVE_FIELDS = [
  ["liveDeparture", "Departure", "", 4, "KLAX"],
  ["liveArrival", "Arrival", "", 4, "KDEN"],
  ["liveAirline", "Airline ICAO", "optional", 4, "Any airline"],
  ["liveFlightNumber", "Flight #", "optional", 12, "2828"],
  ["liveAircraft", "Aircraft", "optional", 8, "B738"],
];

function liveCard(p, flight, index) {
  const plan = p.state.simbrief;
  const equipment = liveEquipment(flight);
  const departureStand = liveStand(flight.departure_terminal, flight.departure_gate);
  const arrivalStand = liveStand(flight.arrival_terminal, flight.arrival_gate);
  const fact = (label, value) => `<div class="live-fact"><span class="muted">${label}</span><strong>${esc(value.main)}</strong><span class="muted">${esc(value.detail)}</span></div>`;
  return `<article class="live-flight-card">
  <div class="live-card-head">
    <div><strong class="live-callsign">${esc(liveCallsign(flight) || "Flight")}</strong>
    <div class="live-card-chips"><span class="chip tone-info">SIMVECTOR</span>${planMatchesRoute(plan, flight.departure, flight.arrival) ? `<span class="chip tone-success">SIMBRIEF MATCH</span>` : ""}</div></div>
    <button type="button" class="button primary small" data-action="book-live-flight" data-index="${index}">Select Flight</button>
  </div>
  <div class="live-card-route">
    <div><strong>${esc(displayValue(upperText(flight.departure)))}</strong><span class="muted">${esc(formatLiveDateTime(flight.departure_time))}</span></div>
    <div class="live-card-duration">${icon("plane", "fill")}<span>${esc(liveDuration(flight))}</span></div>
    <div><strong>${esc(displayValue(upperText(flight.arrival)))}</strong><span class="muted">${esc(formatLiveDateTime(flight.arrival_time))}</span></div>
  </div>
  <div class="live-card-facts">${fact("Aircraft", equipment)}${fact("Departure stand", departureStand)}${fact("Arrival stand", arrivalStand)}</div>
</article>`;
}

export function renderLiveFlights(p) {
  const u = p.ui;
  const s = p.state;
  const flights = listOf(s.live_flights).filter(isRecord);
  renderedLiveFlights = flights;
  const loaded = Boolean(s.live_flights_loaded);
  const active = liveFilterCount(u);
  const fields = LIVE_FIELDS.map(([id, label, note, limit, placeholder]) => `<label class="field"><span>${esc(label)}${note ? ` <small>(${note})</small>` : ""}</span>
    <input id="${id}" class="icao-field" maxlength="${limit}" placeholder="${esc(placeholder)}" value="${esc(u[id])}"></label>`).join("");
  const results = flights.length > 0
    ? `<div class="live-flight-grid">${flights.map((f, i) => liveCard(p, f, i)).join("")}</div>`
    : `<p class="empty-state">${loaded ? "No SimVector flights matched those filters." : "Search by route, airline, flight number, or aircraft to see live operations."}</p>`;
  const main = `<section class="panel live-search-panel">
  <div class="panel-head"><div><p class="eyebrow">REAL-WORLD OPERATIONS</p><h2>SimVector Live Flights</h2>
  <p class="muted">Search the real-world flights SimVector tracks right now and add one to your bids.</p></div>
  <span class="chip tone-info">SIMVECTOR LIVE</span></div>
  <form id="liveFlightSearchForm" class="live-search-form" autocomplete="off">
    ${fields}
    <div class="form-actions">
      <button type="submit" class="button primary">${icon("search")}Search Live Flights</button>
      ${active > 0 ? `<button type="button" class="button ghost" data-action="clear-live-filters">Clear</button>` : ""}
    </div>
  </form>
  <p class="muted form-hint">Airline is optional. Leave it blank to search all carriers.</p>
  <div class="live-search-summary"><strong>${esc(loaded ? plural(flights.length, "result") : "Ready to search")}</strong>
  <span class="muted">${esc(active > 0 ? plural(active, "active filter") : "No airline restriction")}</span></div>
</section>
${results}`;
  return selectionView("liveflights", p, main, "");
}

async function searchLiveFlights(p, form) {
  readFormFields(p, form, Object.fromEntries(LIVE_FIELDS.map(([id]) => [id, id])), (text) => text.toUpperCase());
  try {
    await p.callBackend("SearchLiveFlights", liveSearchRequest(p.ui));
  } finally {
    p.render({ preserveContext: true });
  }
}

export async function bookLiveFlight(p, index) {
  const card = renderedLiveFlights[index];
  const key = card ? liveFlightKey(card) : "";
  const flight = card ? listOf(p.state.live_flights).find((f) => isRecord(f) && liveFlightKey(f) === key) : null;
  if (!flight) throw new Error("That SimVector flight is no longer in the current search results. Search again and retry.");
  const id = liveBookingID(flight);
  if (id === "") throw new Error("This SimVector result does not contain a bookable flight ID.");
  const callsign = cleanText(flight.callsign);
  p.setStatus(`Adding ${callsign || id} to My Flights…`, "info");
  p.render({ preserveContext: true });
  try {
    await p.callBackend("BookLiveFlight", id);
  } catch (err) {
    p.setStatus(`Unable to select SimVector flight: ${(err && err.message) || "Unknown booking error"}`, "danger");
    p.render({ preserveContext: true });
    return false;
  }
  p.setStatus(`${callsign || "SimVector flight"} added to My Flights.`, "success");
  const pilotID = cleanText(p.state.simbrief_pilot_id);
  let view = "myflights";
  if (pilotID !== "") {
    try {
      await p.callBackend("LoadSimBrief", pilotID);
      const departure = upperText(flight.departure);
      const arrival = upperText(flight.arrival);
      if (planMatchesRoute(p.state.simbrief, departure, arrival)) {
        p.setStatus(`SimVector flight added. Matching SimBrief OFP found for ${departure} → ${arrival}.`, "success");
        view = "simbrief";
      } else {
        p.setStatus("SimVector flight added to My Flights. Your latest SimBrief OFP does not match this route yet.", "warning");
      }
    } catch {
      // the plan's own failure shows through the core's sentence
    }
  }
  p.ui.view = view;
  p.render();
  return true;
}

// Charter -----------------------------------------------------------------------

function renderCharterPanel(p) {
  const u = p.ui;
  const d = { ...EMPTY_CHARTER_DRAFT, ...(u.charterDraft || {}) };
  const a = u.charterAircraft;
  const lock = locked(p);
  const aircraft = a
    ? `<div class="charter-aircraft-choice"><strong>${esc(aircraftLabel(a) || DASH)}</strong><span class="muted">${esc([aircraftTypeText(a), upperText(a.airport)].filter((t) => t !== "").join(" • ") || DASH)}</span></div>`
    : `<div class="charter-aircraft-choice"><strong>No aircraft selected</strong><span class="muted">Enter the departure ICAO, then select an aircraft parked there.</span></div>`;
  const text = (id, name, label, value, extra) => `<label class="field"><span>${label}</span><input id="${id}" name="${name}" value="${esc(value)}"${extra}></label>`;
  return `<section class="panel charter-panel">
  <div class="panel-head"><h3>Charter / Manual Flight</h3></div>
  <form id="charterForm" class="charter-form" autocomplete="off">
    ${text("charterCallsign", "callsign", "Callsign", d.callsign, ` required placeholder="NRV9001"`)}
    <div class="charter-airports">
      ${text("charterDeparture", "departure", "Departure ICAO", d.departure, ` class="icao-field" required minlength="4" maxlength="4" placeholder="KATL"`)}
      ${text("charterArrival", "arrival", "Arrival ICAO", d.arrival, ` class="icao-field" required minlength="4" maxlength="4" placeholder="KJFK"`)}
    </div>
    ${text("charterAlternate", "alternate", "Alternate ICAO", d.alternate, ` class="icao-field" minlength="4" maxlength="4" placeholder="Optional"`)}
    <div class="field"><span>Aircraft</span>${aircraft}
      <button type="button" class="button small" data-action="choose-charter-aircraft"${disabled(lock)}>${a ? "Change Aircraft" : "Select Aircraft"}</button></div>
    ${text("charterRoute", "route", "Route", d.route, ` placeholder="Optional planned route"`)}
    <label class="field"><span>Simulator</span>${p.simulatorSelect("charterSim")}</label>
    <button type="submit" class="button primary charter-submit"${disabled(lock || !a)}>${icon("play", "fill")}Start Charter Flight</button>
  </form>
</section>`;
}

async function startCharter(p, form) {
  const u = p.ui;
  const choice = form && form.elements && form.elements.simulator ? cleanText(form.elements.simulator.value) : "";
  const mode = choice || cleanText(p.state.simulator_mode) || "auto";
  await p.callBackend("StartCharter", charterFlight(u.charterDraft, u.charterAircraft), mode);
  await p.callBackend("RefreshDashboard");
  u.charterAircraft = null;
  u.charterDraft = { ...EMPTY_CHARTER_DRAFT };
  u.view = "active";
  p.render();
}

// Fields --------------------------------------------------------------------------

// Reads the fields of a submitted form (element id → page state key) into
// the page state, so a value that reached a field without an input event
// still counts.
function readFormFields(p, form, fields, shape = (text) => text) {
  for (const [id, key] of Object.entries(fields)) {
    const element = form && typeof form.querySelector === "function" ? form.querySelector(`#${id}`) : null;
    if (element && typeof element.value === "string") p.ui[key] = shape(element.value);
  }
}

const SEARCH_TEXT = { flightSearch: "flightQuery", flightAircraft: "flightAircraft" };
const SEARCH_AIRPORTS = { flightDeparture: "flightDeparture", flightArrival: "flightArrival" };
const SEARCH_SELECTS = { flightRouteType: "flightRouteType", flightDuration: "flightDuration",
  flightDistance: "flightDistance", flightSort: "flightSort", flightSource: "flightSource" };
const PICKER_FIELDS = { aircraftPickerSearch: "aircraftPickerQuery", aircraftPickerSubfleet: "aircraftPickerSubfleet",
  aircraftPickerAirport: "aircraftPickerAirport", aircraftPickerSort: "aircraftPickerSort" };
const CHARTER_FIELDS = { charterCallsign: "callsign", charterDeparture: "departure", charterArrival: "arrival",
  charterAlternate: "alternate", charterRoute: "route" };
const LIVE_IDS = new Set(LIVE_FIELDS.map(([id]) => id));

const valueOf = (element) => String(element.value ?? "");

registerField({
  match: (element) => Object.hasOwn(SEARCH_TEXT, element.id),
  input: (p, element) => {
    p.ui[SEARCH_TEXT[element.id]] = valueOf(element);
  },
});
registerField({
  match: (element) => Object.hasOwn(SEARCH_AIRPORTS, element.id),
  input: (p, element) => {
    p.ui[SEARCH_AIRPORTS[element.id]] = valueOf(element).toUpperCase();
  },
});
registerField({
  match: (element) => Object.hasOwn(SEARCH_SELECTS, element.id),
  change: (p, element) => {
    p.ui[SEARCH_SELECTS[element.id]] = valueOf(element);
    p.render({ preserveContext: true });
  },
});
registerField({
  match: (element) => LIVE_IDS.has(element.id),
  input: (p, element) => {
    p.ui[element.id] = valueOf(element).toUpperCase();
  },
});
const pickerField = (p, element) => {
  p.ui[PICKER_FIELDS[element.id]] = valueOf(element);
  rebuildPicker(p);
};
registerField({
  match: (element) => Object.hasOwn(PICKER_FIELDS, element.id),
  input: (p, element) => {
    if (element.id === "aircraftPickerSearch") pickerField(p, element);
  },
  change: (p, element) => {
    if (element.id !== "aircraftPickerSearch") pickerField(p, element);
  },
});
registerField({
  match: (element) => Object.hasOwn(CHARTER_FIELDS, element.id),
  input: (p, element) => {
    const { draft, dropAircraft } = editCharterDraft(p.ui.charterDraft, CHARTER_FIELDS[element.id], valueOf(element));
    p.ui.charterDraft = draft;
    if (dropAircraft && p.ui.charterAircraft) {
      p.ui.charterAircraft = null;
      p.render({ preserveContext: true });
    }
  },
});

// Registration ------------------------------------------------------------------------

registerView("find", { render: (p) => renderFlightList(p, false) });
registerView("myflights", { render: (p) => renderFlightList(p, true), enter: loadBidsAndMatch });
registerView("liveflights", { render: renderLiveFlights });

registerForm("flightSearchForm", (p, form) => {
  readFormFields(p, form, SEARCH_TEXT);
  readFormFields(p, form, SEARCH_AIRPORTS, (text) => text.toUpperCase());
  return p.callBackend("SearchFlights", flightSearchRequest(p.ui));
});
registerForm("liveFlightSearchForm", searchLiveFlights);
registerForm("charterForm", startCharter);

registerActions({
  "load-more-flights": (p) => p.callBackend("LoadMoreFlights"),
  "swap-flight-airports": (p) => {
    const swapped = swapFlightAirports({ departure: p.ui.flightDeparture, arrival: p.ui.flightArrival });
    p.ui.flightDeparture = swapped.departure;
    p.ui.flightArrival = swapped.arrival;
    p.render({ preserveContext: true });
  },
  "flight-from-current-airport": (p) => {
    p.ui.flightDeparture = upperText(p.currentAirportGuess());
    p.render({ preserveContext: true });
  },
  "clear-flight-filters": (p) => {
    for (const key of ["flightQuery", "flightDeparture", "flightArrival", "flightAircraft", "flightSource",
      "flightRouteType", "flightDuration", "flightDistance"]) p.ui[key] = "";
    p.ui.flightSort = "flight";
    p.render({ preserveContext: true });
  },
  "refresh-bids": (p) => {
    p.ui.aircraftAutoAttempted = new Set();
    return loadBidsAndMatch(p);
  },
  "start-flight": (p, element) => startFlightRow(p, indexOf(element)),
  "create-bid": (p, element) => createBidFromRow(p, indexOf(element)),
  "request-remove-bid": (p, element) => requestRemoveBid(p, indexOf(element)),
  "cancel-remove-bid": (p) => {
    p.ui.pendingBidRemoval = null;
    p.render({ force: true, preserveContext: true });
  },
  "confirm-remove-bid": (p) => confirmRemoveBid(p),
  "choose-aircraft": (p, element) => {
    const row = p.getFilteredFlights()[indexOf(element)];
    if (!row) throw new Error("Flight is no longer available. Refresh My Bids.");
    return openAircraftPicker(p, row);
  },
  "select-aircraft": (p, element) => chooseAircraft(p, element),
  "save-bid-selection": (p) => saveBidSelection(p),
  "clear-aircraft-filters": (p) => {
    resetPickerFilters(p.ui);
    rebuildPicker(p);
  },
  "close-aircraft-picker": (p) => {
    closePicker(p, false);
    p.render({ force: true, preserveContext: true });
  },
  "aircraft-picker-surface": () => {},
  "clear-live-filters": (p) => {
    for (const [id] of LIVE_FIELDS) p.ui[id] = "";
    p.state.live_flights = [];
    p.state.live_flights_loaded = false;
    p.render({ preserveContext: true });
  },
  "book-live-flight": (p, element) => bookLiveFlight(p, indexOf(element)),
  "choose-charter-aircraft": (p) => openCharterAircraftPicker(p),
});

registerPart("aircraftPicker", renderAircraftPicker);
registerPart("bidRemovalDialog", renderBidRemovalDialog);
registerPart("openAircraftPicker", openAircraftPicker);
registerPart("openCharterAircraftPicker", openCharterAircraftPicker);
registerPart("hydrateWebsiteAircraftBids", hydrateWebsiteAircraftBids);
registerPart("keydown", pickerKeydown);
