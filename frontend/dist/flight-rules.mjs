// Rules of the flight views that decide what the pilot reads: labels, ages,
// the sync health verdict, the possible-diversion warning, which events the
// timeline and log list, and the fare texts. Plain values in, plain values
// out; the clock is always handed in.

import { listOf } from "./page-state.mjs";
import { cleanText, formatNumber, isFlightActive } from "./ui-helpers.mjs";

const DASH = "—";
const two = (n) => String(n).padStart(2, "0");

// Milliseconds of a time text, or NaN.
function timeOf(value) {
  const text = cleanText(value);
  if (text === "") return NaN;
  return Date.parse(text);
}

function finite(value) {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value === "string" && value.trim() !== "") {
    const n = Number(value);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

// One formatter per format, made at first use: building one costs far more
// than formatting with it, and the flight log formats hundreds of times.
function cachedFormat(options) {
  let format = null;
  return (at) => {
    if (format === null) format = new Intl.DateTimeFormat(undefined, options);
    return format.format(at);
  };
}

const eventClock = cachedFormat({ hour: "2-digit", minute: "2-digit" });
const logDateTime = cachedFormat({
  weekday: "short", month: "short", day: "numeric", year: "numeric",
  hour: "numeric", minute: "2-digit", second: "2-digit",
});

export function formatEventTime(time) {
  const at = timeOf(time);
  if (!Number.isFinite(at)) return DASH;
  return eventClock(at);
}

const YEAR_2000 = Date.UTC(2000, 0, 1);

// Whole seconds since the time, or null when there is no usable time; the
// core writes its zero time (year 1) for "never", which must not read as a
// very old sync.
export function healthyAge(time, nowMs) {
  const at = timeOf(time);
  if (!Number.isFinite(at) || at <= 0 || at < YEAR_2000) return null;
  return Math.max(0, Math.floor((nowMs - at) / 1000));
}

export function boolState(value, yes = "Set", no = "Not set") {
  if (value === undefined || value === null) return DASH;
  return value ? yes : no;
}

// The core leaves every touchdown figure at zero when it saw no touchdown (a
// landing that fell into a stretch nothing recorded); no aircraft touches
// down at exactly 0 fpm.
export function landingRecorded(rate) {
  const n = finite(rate);
  return n !== null && n !== 0;
}

export function landingLabel(rate) {
  if (!landingRecorded(rate)) return "Not recorded";
  const magnitude = Math.abs(finite(rate));
  if (magnitude <= 120) return "Butter";
  if (magnitude <= 250) return "Smooth";
  if (magnitude <= 450) return "Normal";
  if (magnitude <= 600) return "Firm";
  return "Hard";
}

export function approachStatus(status) {
  const s = cleanText(status).toLowerCase();
  if (s === "stable") return { label: "Stable", tone: "success" };
  if (s === "attention") return { label: "Attention", tone: "warning" };
  return { label: "Not recorded", tone: "muted" };
}

const ICONS = new Map([
  ...["airborne", "touchdown", "hard_landing", "aircraft"].map((k) => [k, "plane"]),
  ...["phase", "flight_started", "block_in", "pirep_submitted"].map((k) => [k, "route"]),
  ...["pause", "manual_override"].map((k) => [k, "pause"]),
  ...["overspeed", "slew", "airborne_refuel", "lighting_advisory", "flap_advisory"].map((k) => [k, "alert"]),
  ...["engine", "gear", "flaps", "parking_brake"].map((k) => [k, "gauge"]),
]);

export function flightLogIconName(event) {
  const kind = cleanText(event && event.kind).toLowerCase();
  return ICONS.get(kind) || "list";
}

export function flightLogTimestamp(time) {
  const at = timeOf(time);
  if (!Number.isFinite(at)) return { local: DASH, utc: DASH };
  const d = new Date(at);
  return { local: logDateTime(at), utc: `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())}Z` };
}

// "Ns ago" under a minute, else whole minutes; the caller handles "none".
export function ageText(seconds, unitSuffix = " ago") {
  if (seconds < 60) return `${seconds}s${unitSuffix}`;
  return `${Math.floor(seconds / 60)}m${unitSuffix}`;
}

// The touchdown distance (NM) to warn about in review, or null: only when
// nothing was declared and the touchdown lies more than 15 NM away.
export function possibleDiversionDistance(phase, summary, diversions) {
  if (cleanText(phase) !== "review" || listOf(diversions).length > 0) return null;
  const distance = finite(summary && summary.touchdown_distance_nm);
  return distance !== null && distance > 15 ? distance : null;
}

function count(value) {
  const n = finite(value);
  return n === null ? 0 : Math.max(0, n);
}

// The sync health panel's verdict for a state at a moment.
export function syncHealth(s, nowMs) {
  const d = (s && s.diagnostics) || {};
  const phase = cleanText(s && s.phase);
  const pendingSamples = count(d.pending_telemetry);
  const pendingEvents = count(d.pending_events);
  const pending = pendingSamples + pendingEvents;
  const underWay = isFlightActive(phase) || phase === "review";
  const lastSync = healthyAge(d.last_sync, nowMs);
  const offline = Boolean(d.offline);
  const warning = offline || (underWay && pending > 0 && (lastSync === null || lastSync > 90));
  let tone = "success";
  let label = underWay ? "Sync healthy" : "Ready to sync";
  if (offline) {
    tone = "error";
    label = "Recording locally";
  } else if (warning) {
    tone = "warning";
    label = "Sync delayed";
  }
  return { pendingSamples, pendingEvents, pending, underWay, lastSync, offline, warning, tone, label };
}

// The review's sync panel: everything has reached the web service.
export function isSynchronized(s) {
  const d = (s && s.diagnostics) || {};
  return !d.offline && !d.completed_pending_sync && count(d.pending_telemetry) + count(d.pending_events) === 0;
}

// Events oldest first by their time; events of equal or unreadable time keep
// the order the core gave them.
export function eventsByTime(events) {
  return listOf(events)
    .filter((e) => e && typeof e === "object")
    .map((event, index) => ({ event, index, at: timeOf(event.timestamp) }))
    .sort((a, b) => {
      const x = Number.isFinite(a.at) ? a.at : -Infinity;
      const y = Number.isFinite(b.at) ? b.at : -Infinity;
      return x === y ? a.index - b.index : x - y;
    })
    .map((entry) => entry.event);
}

export const TIMELINE_LIMIT = 45;

export function timelineEvents(events) {
  const sorted = eventsByTime(events);
  return {
    shown: sorted.slice(Math.max(0, sorted.length - TIMELINE_LIMIT)),
    total: sorted.length,
    truncated: sorted.length > TIMELINE_LIMIT,
  };
}

// The newest events first, as the core keeps its list oldest first.
export function newestEvents(events, limit) {
  return listOf(events).filter((e) => e && typeof e === "object").slice(-limit).reverse();
}

export function monthTitle(month, locale) {
  const text = cleanText(month);
  const match = /^(\d{4})-(\d{2})$/.exec(text);
  if (match) {
    const at = Date.UTC(Number(match[1]), Number(match[2]) - 1, 1);
    if (Number(match[2]) >= 1 && Number(match[2]) <= 12) {
      return `${new Date(at).toLocaleDateString(locale, { month: "long", year: "numeric", timeZone: "UTC" })} Flying`;
    }
  }
  return "This month Flying";
}

// Fares -------------------------------------------------------------------

export function fareSourcePending(snapshot) {
  return cleanText(snapshot && snapshot.source).toLowerCase().endsWith("_pending");
}

export function fareSourceLabel(snapshot) {
  const source = cleanText(snapshot && snapshot.source).toLowerCase();
  const pending = fareSourcePending(snapshot);
  if (source.startsWith("dynamicfares")) return pending ? "DynamicFares unavailable" : "DynamicFares estimate";
  return pending ? "phpVMS pricing unavailable" : "phpVMS fare estimate";
}

// Money in the pilot's locale and the snapshot's currency, whole units. A
// formatter costs far more to make than to use, and the fare panel asks for
// several at every render: one is kept per locale and currency.
const moneyFormats = new Map();

export function formatMoney(value, currency, pending, locale) {
  const n = finite(value);
  if (pending || value === null || n === null) return "Pricing pending";
  const code = cleanText(currency).toUpperCase() || "USD";
  const key = `${locale ?? ""}|${code}`;
  try {
    let format = moneyFormats.get(key);
    if (!format) {
      format = new Intl.NumberFormat(locale, {
        style: "currency", currency: code, minimumFractionDigits: 0, maximumFractionDigits: 0,
      });
      moneyFormats.set(key, format);
    }
    return format.format(n);
  } catch {
    return `${code} ${formatNumber(n, 0)}`;
  }
}

export function fareCompactText(snapshot, locale) {
  const f = snapshot || {};
  if (f.available !== true) return "";
  const parts = [];
  if (count(f.passenger_capacity) > 0) parts.push(`${count(f.passenger_count)}/${count(f.passenger_capacity)} pax`);
  if (count(f.cargo_capacity) > 0) parts.push(`${count(f.cargo_count)}/${count(f.cargo_capacity)} cargo`);
  const revenue = finite(f.projected_revenue);
  if ((revenue !== null && revenue !== 0) || parts.length > 0) {
    parts.push(formatMoney(f.projected_revenue, f.currency, fareSourcePending(f), locale));
  }
  return parts.join(" • ");
}

// Diversions ----------------------------------------------------------------

export function validDiversionAirport(airport) {
  return /^[A-Z]{4}$/.test(String(airport ?? ""));
}

// The simulator position jumps of a flight (the core's slew warnings), and
// which review figures each spoils: a figure whose stretch of the flight
// holds a jump, and the touchdown values when the touchdown came after one.
// Gives, per figure key, the time of the first jump that spoils it.
export function jumpSpoiledFigures(summary, events) {
  const m = summary && typeof summary === "object" ? summary : {};
  const at = (t) => {
    const ms = Date.parse(cleanText(t));
    return Number.isFinite(ms) && ms > Date.parse("0001-01-02T00:00:00Z") ? ms : null;
  };
  const jumps = listOf(events)
    .filter((e) => cleanText(e && e.kind) === "slew" && cleanText(e.severity).toLowerCase() === "warning")
    .map((e) => ({ ms: at(e.timestamp), timestamp: e.timestamp }))
    .filter((j) => j.ms !== null)
    .sort((a, b) => a.ms - b.ms);
  const started = at(m.started_at), airborne = at(m.airborne_at), landed = at(m.landed_at), blockIn = at(m.block_in_at);
  const within = (from, to) => {
    const j = jumps.find((x) => (from === null || x.ms > from) && (to === null || x.ms <= to));
    return j ? j.timestamp : null;
  };
  const out = {};
  const whole = within(started, blockIn);
  for (const key of ["flight_seconds", "fuel_used_lb", "distance_flown_nm"]) if (whole) out[key] = whole;
  if (airborne !== null) {
    const a = within(airborne, landed);
    if (a) out.airborne_seconds = a;
    const t = within(started, airborne);
    if (t) out.taxi_out_seconds = t;
  }
  if (landed !== null) {
    const t = within(landed, blockIn);
    if (t) out.taxi_in_seconds = t;
    const before = within(started, landed);
    if (before) out.landing = before;
  }
  return out;
}
