// Rules of the flight selection and booking views: which aircraft a flight
// carries in this page, the schedule and live search requests and their
// counts, which picker option is marked, the picker's arrow keys, the live
// flight card texts and the charter form. Plain values in, plain values out.

import { listOf } from "./page-state.mjs";
import {
  applyAircraftSelection,
  cleanText,
  flightSelectionKey,
  formatFlightTimeMinutes,
  upperText,
} from "./ui-helpers.mjs";

const DASH = "—";

function firstText(...values) {
  for (const value of values) {
    const text = cleanText(value);
    if (text !== "") return text;
  }
  return "";
}

function lower(value) {
  return cleanText(value).toLowerCase();
}

// Flights -----------------------------------------------------------------------

// A bid the web site keeps for the pilot, which the picker saves to and the
// matching may change.
export function isSavedBid(flight) {
  return Boolean(flight) && lower(flight.source) === "bid" && cleanText(flight.bid_id) !== "";
}

export function isCharterFlight(flight) {
  return Boolean(flight) && lower(flight.source) === "charter";
}

// The flight as this page will start it: with the aircraft the pilot chose
// here for it, when there is one.
export function effectiveFlight(flight, selections) {
  if (!flight) return flight;
  const choice = selections && typeof selections.get === "function" ? selections.get(flightSelectionKey(flight)) : null;
  return choice ? applyAircraftSelection(flight, choice) : flight;
}

// The aircraft's registration, else what else names it.
export function aircraftLabel(aircraft) {
  const a = aircraft || {};
  return firstText(a.registration, a.icao, a.subfleet, a.name);
}

// ICAO and subfleet name (else subfleet), each once.
export function aircraftTypeText(aircraft) {
  const a = aircraft || {};
  const parts = [cleanText(a.icao), firstText(a.subfleet_name, a.subfleet)].filter((part) => part !== "");
  return [...new Set(parts)].join(" • ");
}

// Schedule search ---------------------------------------------------------------

const FILTER_FIELDS = ["flightQuery", "flightDeparture", "flightArrival", "flightAircraft", "flightRouteType",
  "flightDuration", "flightDistance"];

// The source select is not a filter the pilot sets, so it is not counted.
export function activeFlightFilterCount(filters) {
  const f = filters || {};
  const set = FILTER_FIELDS.filter((key) => cleanText(f[key]) !== "").length;
  return set + (cleanText(f.flightSort || "flight") !== "flight" ? 1 : 0);
}

export function flightSearchRequest(filters) {
  const f = filters || {};
  return {
    query: cleanText(f.flightQuery),
    departure: upperText(f.flightDeparture),
    arrival: upperText(f.flightArrival),
    aircraft: cleanText(f.flightAircraft),
    source: "scheduled",
    route_type: cleanText(f.flightRouteType),
    duration: cleanText(f.flightDuration),
    distance: cleanText(f.flightDistance),
    sort: cleanText(f.flightSort) || "flight",
    page: 1,
    per_page: 50,
  };
}

export function plural(count, word) {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}

// Aircraft picker ---------------------------------------------------------------

// The aircraft offered for the picker's flight: the state's list only when it
// belongs to that flight.
export function pickerOptions(viewState, flight) {
  if (!viewState || !flight) return [];
  const id = String(flight.id ?? "");
  return String(viewState.aircraft_options_flight_id ?? "") === id ? listOf(viewState.aircraft_options) : [];
}

// Which option the picker marks: the choice waiting to be saved for this bid,
// else the charter's aircraft or the page's choice, else the flight's own
// aircraft id, else the option its aircraft text names.
export function pickerSelectedID({ flight, options, pending, charterAircraft, selections }) {
  const f = flight || {};
  const key = flightSelectionKey(f);
  if (pending && pending.aircraft && pending.key === key) return String(pending.aircraft.id ?? "");
  const local = isCharterFlight(f)
    ? charterAircraft
    : selections && typeof selections.get === "function" ? selections.get(key) : null;
  if (local) return String(local.id ?? "");
  if (cleanText(f.aircraft_id) !== "") return cleanText(f.aircraft_id);
  const text = lower(f.aircraft);
  if (text === "") return "";
  const named = listOf(options).find((o) => o &&
    [o.registration, o.icao, o.subfleet, o.name].some((value) => lower(value) === text));
  return named ? String(named.id ?? "") : "";
}

export function pickerFiltersActive(filters) {
  const f = filters || {};
  return cleanText(f.query) !== "" || cleanText(f.subfleet) !== "" || cleanText(f.airport) !== "" ||
    (cleanText(f.sort) || "registration") !== "registration";
}

// The option an arrow key moves the focus to, wrapping at both ends; from
// outside the options (index -1) Down goes to the first, Up to the last.
export function pickerFocusIndex(current, count, key) {
  if (count <= 0) return -1;
  const down = key === "ArrowDown";
  if (current < 0 || current >= count) return down ? 0 : count - 1;
  return down ? (current + 1) % count : (current - 1 + count) % count;
}

// Live flights ------------------------------------------------------------------

const LIVE_FIELDS = ["liveDeparture", "liveArrival", "liveAirline", "liveFlightNumber", "liveAircraft"];

export function liveFilterCount(fields) {
  const f = fields || {};
  return LIVE_FIELDS.filter((key) => cleanText(f[key]) !== "").length;
}

export function liveSearchRequest(fields) {
  const f = fields || {};
  return {
    departure: upperText(f.liveDeparture),
    arrival: upperText(f.liveArrival),
    airline: upperText(f.liveAirline),
    flight_number: upperText(f.liveFlightNumber),
    aircraft: upperText(f.liveAircraft),
  };
}

export function liveCallsign(flight) {
  const f = flight || {};
  return firstText(f.callsign, `${cleanText(f.airline_icao)}${cleanText(f.flight_number)}`);
}

// What the web service books a live flight by.
export function liveBookingID(flight) {
  const f = flight || {};
  return firstText(f.id, f.natural_key);
}

// Names one live flight across two search answers.
export function liveFlightKey(flight) {
  const f = flight || {};
  return liveBookingID(f) || [liveCallsign(f), upperText(f.departure), upperText(f.arrival)].join("|");
}

// The equipment the card names: the flight's type first, then the known
// aircraft, each once, in capitals.
export function liveEquipment(flight) {
  const f = flight || {};
  const types = [f.aircraft_type, ...listOf(f.known_aircraft)].map(upperText).filter((t) => t !== "");
  const distinct = [...new Set(types)];
  return { main: distinct[0] || DASH, detail: distinct.length > 1 ? distinct.slice(1).join(" • ") : "Observed equipment" };
}

export function liveStand(terminal, gate) {
  const parts = [];
  if (cleanText(terminal) !== "") parts.push(`T${cleanText(terminal)}`);
  if (cleanText(gate) !== "") parts.push(`Gate ${cleanText(gate)}`);
  return parts.length > 0 ? { main: parts.join(" • "), detail: "SimVector data" } : { main: DASH, detail: "Not published" };
}

export function liveDuration(flight) {
  return formatFlightTimeMinutes(flight && flight.duration_minutes);
}

export function planMatchesRoute(plan, departure, arrival) {
  return Boolean(plan) && plan.available === true && upperText(plan.origin) === upperText(departure) &&
    upperText(plan.destination) === upperText(arrival);
}

const liveFormats = new Map();

function liveFormat(locale, timeZone) {
  const key = `${locale ?? ""}|${timeZone ?? ""}`;
  let format = liveFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", timeZone });
    liveFormats.set(key, format);
  }
  return format;
}

// A live flight's time in the pilot's local time; a text without "T" is a
// UTC time written with a blank, and an unreadable one is shown as it came.
export function formatLiveDateTime(value, { locale, timeZone } = {}) {
  const text = cleanText(value);
  if (text === "") return DASH;
  const iso = text.includes("T") ? text : `${text.replace(" ", "T")}Z`;
  const at = Date.parse(iso);
  if (!Number.isFinite(at)) return text;
  return liveFormat(locale, timeZone).format(at);
}

// Charter -----------------------------------------------------------------------

export const EMPTY_CHARTER_DRAFT = Object.freeze({ callsign: "", departure: "", arrival: "", alternate: "", route: "" });

const CHARTER_AIRPORTS = new Set(["departure", "arrival", "alternate"]);

// The draft after the pilot typed into one field: airports in capitals, the
// callsign and route as typed. A new departure drops the chosen aircraft,
// which was parked at the old one.
export function editCharterDraft(draft, field, value) {
  const current = { ...EMPTY_CHARTER_DRAFT, ...(draft || {}) };
  const text = String(value ?? "");
  const next = { ...current, [field]: CHARTER_AIRPORTS.has(field) ? text.toUpperCase() : text };
  return { draft: next, dropAircraft: field === "departure" && next.departure !== current.departure };
}

// The flight record the charter picker opens for; fails unless the departure
// is a four-letter code.
export function charterPickerFlight(draft, aircraft) {
  const d = draft || {};
  const departure = upperText(d.departure);
  if (departure.length !== 4) {
    throw new Error("Enter a valid 4-letter departure ICAO before selecting a charter aircraft.");
  }
  const a = aircraft || null;
  return {
    id: `charter:${departure}`,
    source: "charter",
    callsign: upperText(d.callsign) || "CHARTER",
    departure,
    arrival: upperText(d.arrival),
    aircraft: a ? firstText(a.registration, a.icao, a.subfleet) : "",
    aircraft_id: a ? String(a.id ?? "") : "",
  };
}

export function charterFlight(draft, aircraft) {
  const d = draft || {};
  const a = aircraft || {};
  const callsign = upperText(d.callsign);
  return {
    id: "",
    source: "charter",
    callsign,
    flight_number: callsign,
    airline_icao: "NRV",
    departure: upperText(d.departure),
    arrival: upperText(d.arrival),
    alternate: upperText(d.alternate),
    aircraft: aircraftLabel(a),
    aircraft_id: a.id,
    fare_snapshot: a.fare_snapshot || null,
    route: cleanText(d.route),
  };
}

// Bid matching ------------------------------------------------------------------

// Bids the web site gave an aircraft that the pilot has not chosen for the
// flight yet; each with the key that tries it once per pilot.
export function websiteAircraftCandidates(flights, owner) {
  return listOf(flights)
    .filter((bid) => bid && typeof bid === "object" && cleanText(bid.bid_id) !== "" &&
      cleanText(bid.aircraft_id) === "" && cleanText(bid.website_aircraft_id) !== "" &&
      firstText(bid.website_aircraft_type, bid.aircraft_type) !== "")
    .map((bid) => ({
      bid,
      key: [owner ?? "", cleanText(bid.bid_id), cleanText(bid.website_aircraft_id),
        firstText(bid.website_aircraft_type, bid.aircraft_type)].join("|"),
    }));
}
