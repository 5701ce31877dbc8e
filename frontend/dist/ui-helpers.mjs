// Formatting, phase and weather texts, and the aircraft list filters the views
// share. Every function takes plain values and returns plain values.

const DASH = "—";

// One collator for every natural order of the page: numbers inside texts by
// value, letters without regard to case, whatever the machine's locale.
const naturalCollator = new Intl.Collator("en", { numeric: true, sensitivity: "base" });

export function naturalCompare(a, b) {
  return naturalCollator.compare(String(a ?? ""), String(b ?? ""));
}

// The value as trimmed text; absent and null give "".
export function cleanText(value) {
  if (value === undefined || value === null) return "";
  return String(value).trim();
}

export function upperText(value) {
  return cleanText(value).toUpperCase();
}

// A number from a number or a numeric text; NaN for anything else. Null counts
// as 0 only where a caller says so.
function numeric(value) {
  if (typeof value === "number") return value;
  if (typeof value === "string" && value.trim() !== "") return Number(value);
  return NaN;
}

// One formatter per number of decimals: making one costs far more than using
// it, and the live map formats two numbers per marker at every drawing.
const numberFormats = new Map();

export function formatNumber(value, decimals = 0) {
  const n = value === null ? 0 : numeric(value);
  if (!Number.isFinite(n)) return DASH;
  const digits = Math.max(0, Math.min(20, Math.trunc(Number(decimals) || 0)));
  let format = numberFormats.get(digits);
  if (!format) {
    format = new Intl.NumberFormat("en-US", { minimumFractionDigits: digits, maximumFractionDigits: digits });
    numberFormats.set(digits, format);
  }
  return format.format(n);
}

function wholeNonNegative(value) {
  if (value === undefined || value === null || value === "") return null;
  const n = numeric(value);
  if (!Number.isFinite(n)) return null;
  return Math.max(0, Math.floor(n));
}

const twoDigits = (n) => String(n).padStart(2, "0");

export function formatDuration(seconds) {
  const total = wholeNonNegative(seconds);
  if (total === null) return DASH;
  return `${twoDigits(Math.floor(total / 3600))}:${twoDigits(Math.floor((total % 3600) / 60))}`;
}

export function formatFlightTimeMinutes(minutes) {
  const total = wholeNonNegative(minutes);
  if (total === null) return DASH;
  return `${Math.floor(total / 60)}h ${twoDigits(total % 60)}m`;
}

export function humanPhase(phase) {
  const text = cleanText(phase);
  if (text === "") return "Idle";
  if (text.toLowerCase() === "armed") return "Started";
  return text
    .split("_")
    .filter((word) => word !== "")
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .join(" ");
}

const PHASE_ORDER = [
  "armed", "pushback", "taxi_out", "takeoff", "climb", "cruise",
  "descent", "approach", "landing", "taxi_in", "block_in", "review",
];

export function phaseProgress(phase) {
  const index = PHASE_ORDER.indexOf(cleanText(phase).toLowerCase());
  if (index < 0) return 0;
  return Math.round((index / (PHASE_ORDER.length - 1)) * 100);
}

export function statusTone(level) {
  const tone = cleanText(level).toLowerCase();
  if (tone === "success" || tone === "warning" || tone === "error") return tone;
  if (tone === "danger") return "error";
  return "info";
}

export function eventTone(severity) {
  const tone = cleanText(severity).toLowerCase();
  if (tone === "critical" || tone === "error" || tone === "danger") return "error";
  if (tone === "warning" || tone === "warn") return "warning";
  return "info";
}

export function displayValue(value) {
  const text = cleanText(value);
  return text === "" ? DASH : text;
}

export function isFlightActive(phase) {
  const p = cleanText(phase).toLowerCase();
  return !(p === "" || p === "idle" || p === "review" || p === "canceled");
}

export function hasCurrentFlight(record) {
  if (!record || typeof record !== "object") return false;
  return ["id", "callsign", "flight_number", "departure", "arrival", "aircraft"].some(
    (key) => cleanText(record[key]) !== "",
  );
}

// The key that names one flight across lists: its bid, else its schedule id,
// else what identifies a charter.
export function flightSelectionKey(flight) {
  const f = flight || {};
  const bid = cleanText(f.bid_id);
  if (bid !== "") return `bid:${bid}`;
  const id = cleanText(f.id);
  if (id !== "") return id;
  return [f.callsign, f.departure, f.arrival].map(cleanText).filter((part) => part !== "").join("|");
}

export function airportPair(flight) {
  if (!flight || typeof flight !== "object") return DASH;
  return `${displayValue(flight.departure)} → ${displayValue(flight.arrival)}`;
}

export function weatherWind(record) {
  const r = record || {};
  if (r.wind_speed_kt === undefined || r.wind_speed_kt === null) return DASH;
  const speed = numeric(r.wind_speed_kt);
  if (!Number.isFinite(speed)) return DASH;
  if (speed === 0) return "Calm";
  const direction = r.wind_direction_deg === null ? NaN : numeric(r.wind_direction_deg);
  let text = Number.isFinite(direction) ? `${Math.round(direction)}°` : "Variable";
  text += ` at ${Math.round(speed)} kt`;
  const gust = r.wind_gust_kt === null ? NaN : numeric(r.wind_gust_kt);
  if (Number.isFinite(gust) && gust > 0) text += ` G${Math.round(gust)}`;
  return text;
}

export function weatherCeiling(record) {
  const r = record || {};
  if (r.ceiling_ft === undefined || r.ceiling_ft === null) return "Unlimited / not reported";
  const ceiling = numeric(r.ceiling_ft);
  if (!Number.isFinite(ceiling)) return "Unlimited / not reported";
  return `${formatNumber(ceiling)} ft`;
}

export function eventSnapshotText(event) {
  const e = event || {};
  const parts = [];
  const phase = humanPhase(e.phase);
  if (phase !== "Idle") parts.push(phase);
  const s = e.snapshot && typeof e.snapshot === "object" ? e.snapshot : {};
  const value = (key) => {
    const v = s[key] === null ? 0 : s[key];
    return typeof v === "number" && Number.isFinite(v) ? v : null;
  };
  const altitude = value("altitude_ft");
  if (altitude !== null) parts.push(`${formatNumber(altitude)} ft`);
  const ias = value("ias_kt");
  if (ias !== null) parts.push(`${formatNumber(ias)} KIAS`);
  const groundspeed = value("groundspeed_kt");
  if (groundspeed !== null) parts.push(`${formatNumber(groundspeed)} kt GS`);
  const vs = value("vertical_speed_fpm");
  if (vs !== null) parts.push(`${vs > 0 ? "+" : ""}${formatNumber(vs)} fpm`);
  const fuel = value("fuel_lb");
  if (fuel !== null) parts.push(`Fuel ${formatNumber(fuel)} lb`);
  const flaps = value("flaps_pct");
  if (flaps !== null) parts.push(`Flaps ${formatNumber(flaps)}%`);
  if (s.gear_down !== undefined && s.gear_down !== null) parts.push(`Gear ${s.gear_down ? "DOWN" : "UP"}`);
  return parts.join(" · ");
}

export function swapFlightAirports(filters) {
  const f = filters || {};
  return { ...f, departure: f.arrival ?? "", arrival: f.departure ?? "" };
}

function firstText(...values) {
  for (const v of values) {
    const text = cleanText(v);
    if (text !== "") return text;
  }
  return "";
}

export function aircraftTypeKey(aircraft) {
  const a = aircraft || {};
  return firstText(a.subfleet, a.icao, a.subfleet_name);
}

export function aircraftFilterOptions(options, field) {
  const values = new Set();
  for (const option of Array.isArray(options) ? options : []) {
    if (!option) continue;
    let value;
    if (field === "subfleet") value = aircraftTypeKey(option);
    else if (field === "airport") value = upperText(option.airport);
    else value = cleanText(option[field]);
    if (value !== "") values.add(value);
  }
  return [...values].sort(naturalCompare);
}

export function filterAircraft(options, filters) {
  const f = filters || {};
  const subfleet = cleanText(f.subfleet).toLowerCase();
  const airport = cleanText(f.airport).toLowerCase();
  const query = cleanText(f.query).toLowerCase();
  const kept = (Array.isArray(options) ? options : []).filter((option) => {
    if (!option) return false;
    if (subfleet !== "" && aircraftTypeKey(option).toLowerCase() !== subfleet) return false;
    if (airport !== "" && cleanText(option.airport).toLowerCase() !== airport) return false;
    if (query === "") return true;
    return [option.registration, option.icao, option.name, option.subfleet, option.subfleet_name,
      option.airport, option.display].some((v) => cleanText(v).toLowerCase().includes(query));
  });
  const registrationKey = (o) => firstText(o.registration, o.icao, o.subfleet);
  let keys;
  if (f.sort === "type") keys = [aircraftTypeKey, registrationKey];
  else if (f.sort === "airport") keys = [(o) => cleanText(o.airport), registrationKey];
  else keys = [registrationKey];
  return kept.sort((a, b) => {
    for (const key of keys) {
      const order = naturalCompare(key(a), key(b));
      if (order !== 0) return order;
    }
    return 0;
  });
}

export function applyAircraftSelection(flight, aircraft) {
  const f = flight || {};
  const a = aircraft || {};
  return {
    ...f,
    aircraft: firstText(a.registration, a.icao, a.subfleet, a.name),
    aircraft_id: a.id,
    aircraft_type: firstText(a.subfleet, a.icao, f.aircraft_type),
    aircraft_name: firstText(a.name, f.aircraft_name),
    fare_snapshot: a.fare_snapshot || f.fare_snapshot || null,
  };
}
