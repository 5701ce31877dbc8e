// The decisions of the tool views (dispatch, SimBrief, controllers, logbook,
// replay, radio), apart from their markup: plain values in, plain values out.

import { currentFlight } from "./chrome.mjs";
import { httpURL } from "./markup.mjs";
import { isRecord } from "./page-state.mjs";
import { cleanText, formatNumber, hasCurrentFlight, upperText } from "./ui-helpers.mjs";

const DASH = "—";

export function finiteNumber(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

// Dispatch ------------------------------------------------------------------

// The flight being dispatched: the current one, else the dashboard's next
// flight when it names one.
export function dispatchFlight(s) {
  const current = currentFlight(s);
  if (current) return current;
  return s && hasCurrentFlight(s.next_flight) ? s.next_flight : null;
}

// A weather record belongs to the card only when it reports on that very
// airport, so the weather of an earlier flight never shows for this one.
export function weatherForAirport(record, airport) {
  const code = upperText(airport);
  if (!isRecord(record) || record.available !== true || code === "" || upperText(record.icao) !== code) return null;
  return record;
}

export function readinessMark(item) {
  if (item.ok) return "✓";
  return item.required ? "!" : "○";
}

export function planRouteChip(plan, routeMatched) {
  if (routeMatched) return { label: "Route matched", tone: "success" };
  if (isRecord(plan) && plan.available === true) return { label: "Route differs", tone: "warning" };
  return { label: "Not loaded", tone: "muted" };
}

// Why the pre-file buttons are off, or "" when they are on.
export function prefileBlockedReason(plan, routeMatched) {
  if (!routeMatched) return "Import a SimBrief OFP matching the selected flight.";
  if (cleanText(isRecord(plan) ? plan.icao_fpl : "") === "") {
    return "SimBrief did not provide a complete ICAO FPL. Open SimBrief and use its Prefile on Network option.";
  }
  return "";
}

// A plan figure with its unit; 0 or absent is an em dash.
export function planFigure(value, unit = "") {
  const n = finiteNumber(value);
  if (n === null || n === 0) return DASH;
  return unit === "" ? formatNumber(n) : `${formatNumber(n)} ${unit}`;
}

export function topOfDescentText(plan) {
  const p = isRecord(plan) ? plan : {};
  if (p.tod_available !== true) return "Not available in OFP";
  const position = `${formatNumber(finiteNumber(p.tod_latitude) ?? 0, 3)}, ${formatNumber(finiteNumber(p.tod_longitude) ?? 0, 3)}`;
  return `${cleanText(p.tod_ident) || "T/D"} • ${position}`;
}

// "AIRAC 2406 • A20N • CI 35 • FL350"
export function planSummaryLine(plan) {
  const p = isRecord(plan) ? plan : {};
  const cruise = finiteNumber(p.cruise_altitude_ft) ?? 0;
  return `AIRAC ${cleanText(p.airac)} • ${cleanText(p.aircraft_icao)} • CI ${formatNumber(finiteNumber(p.cost_index) ?? 0)} • FL${Math.round(cruise / 100)}`;
}

// Controllers -------------------------------------------------------------------

// Where the controllers are looked for: the dispatched flight's departure,
// or the aircraft itself while a flight is active.
export function controllersQuery(s, flight, flightActive) {
  const f = flight || {};
  let latitude = finiteNumber(f.departure_latitude) ?? 0;
  let longitude = finiteNumber(f.departure_longitude) ?? 0;
  const t = isRecord(s && s.telemetry) ? s.telemetry : {};
  if (flightActive && finiteNumber(t.latitude) !== null && finiteNumber(t.longitude) !== null) {
    latitude = t.latitude;
    longitude = t.longitude;
  }
  return { latitude, longitude, departure: cleanText(f.departure), arrival: cleanText(f.arrival) };
}

export function controllerDistanceText(controller) {
  const distance = controller ? controller.distance_nm : null;
  if (distance === null || distance === undefined) return "Airport match";
  return `${formatNumber(distance)} NM approx.`;
}

// Logbook -----------------------------------------------------------------------

function positiveWhole(value, fallback) {
  const n = Math.trunc(Number(value));
  return Number.isFinite(n) && n >= 1 ? n : fallback;
}

// The footer's range of the rows shown: "Showing 26–50 of 60".
export function logbookRangeText(logbook, rowsShown) {
  const l = isRecord(logbook) ? logbook : {};
  const total = Math.max(0, Math.trunc(Number(l.total)) || 0);
  const rows = Math.max(0, Math.trunc(Number(rowsShown)) || 0);
  if (rows === 0 || total === 0) return "No records";
  const page = positiveWhole(l.page, 1);
  const perPage = positiveWhole(l.per_page, 25);
  const before = (page - 1) * perPage;
  return `Showing ${before + 1}–${Math.min(total, before + rows)} of ${total}`;
}

export function countText(count, word) {
  const n = Math.max(0, Math.trunc(Number(count)) || 0);
  return `${formatNumber(n)} ${word}${n === 1 ? "" : "s"}`;
}

export function landingRateText(rate) {
  const n = finiteNumber(rate);
  if (n === null) return DASH;
  return `${n > 0 ? "+" : ""}${formatNumber(n)} fpm`;
}

export function logbookStateTone(state) {
  const s = cleanText(state).toLowerCase();
  if (s === "accepted") return "success";
  if (s === "pending" || s === "rejected") return "warning";
  return "muted";
}

// The logbook's page that a button asks for.
export function logbookPage(logbook, step) {
  const page = positiveWhole(isRecord(logbook) ? logbook.page : 1, 1);
  return Math.max(1, page + step);
}

// Replay ------------------------------------------------------------------------

export const REPLAY_POINT_LIMIT = 320;

// The recorded positions worth drawing: of the first 320 points, those of
// exactly five values at a real position.
export function validReplayPoints(points) {
  if (!Array.isArray(points)) return [];
  return points.slice(0, REPLAY_POINT_LIMIT).filter((point) => {
    if (!Array.isArray(point) || point.length !== 5) return false;
    const [latitude, longitude] = point;
    if (finiteNumber(latitude) === null || finiteNumber(longitude) === null) return false;
    if (Math.abs(latitude) > 90 || Math.abs(longitude) > 180) return false;
    return !(latitude === 0 && longitude === 0);
  });
}

// The position index within the points, from any slider value.
export function replayIndex(value, count) {
  const n = Math.trunc(Number(value));
  if (!Number.isFinite(n) || count < 1) return 0;
  return Math.min(count - 1, Math.max(0, n));
}

// The one flight the replay map shows at a point.
export function replayMapFlight(replay, point) {
  const r = isRecord(replay) ? replay : {};
  const [latitude, longitude, , altitude, groundspeed] = point;
  return {
    session: `replay:${cleanText(r.pirep_id)}`,
    callsign: cleanText(r.callsign),
    departure: cleanText(r.departure),
    arrival: cleanText(r.arrival),
    latitude,
    longitude,
    altitude_ft: finiteNumber(altitude) ?? 0,
    groundspeed_kt: finiteNumber(groundspeed) ?? 0,
    tracking_client: "PIREP replay",
    source: "norvane_acars",
  };
}

export function replayPointTime(point, index, locale) {
  const time = finiteNumber(point && point[2]);
  if (time === null || time <= 0) return `Point ${index + 1}`;
  return new Date(time * 1000).toLocaleString(locale);
}

// Radio -------------------------------------------------------------------------

const PRIVATE_SUFFIXES = [".local", ".localhost", ".internal", ".test", ".invalid"];

// An address of the radio record fit for the page: HTTPS without user name or
// password, and for a stream also a public host name, so that the station's
// record cannot point the player at this computer or its network. "" when
// refused.
export function safeRadioURL(address, stream) {
  const href = httpURL(address);
  if (href === "") return "";
  const url = new URL(href);
  if (url.protocol !== "https:") return "";
  if (!stream) return href;
  const host = url.hostname.toLowerCase().replace(/\.$/, "");
  if (!/^[a-z0-9-]+(\.[a-z0-9-]+)+$/.test(host)) return "";
  if (/^\d+\.\d+\.\d+\.\d+$/.test(host)) return "";
  if (PRIVATE_SUFFIXES.some((suffix) => host.endsWith(suffix))) return "";
  return href;
}

// Every connection asks for the live edge, not for audio a cache still holds.
export function radioLiveURL(streamURL, nowMs) {
  const url = new URL(streamURL);
  url.searchParams.set("_nv_live", String(nowMs));
  return url.href;
}

export function radioTrackTitle(radio) {
  const r = isRecord(radio) ? radio : {};
  const artist = cleanText(r.artist);
  const title = cleanText(r.title);
  if (artist !== "" && title !== "") return `${artist} — ${title}`;
  if (title !== "" || artist !== "") return title || artist;
  return r.online ? "Live programming" : "Radio offline";
}

export function volumeLabel(volume) {
  return Number(volume) <= 0.01 ? "Mute" : "Volume";
}
