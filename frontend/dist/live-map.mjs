// The airline's live traffic on a pannable, zoomable Web Mercator map: street
// tiles over an offline world image, one marker per aircraft, a detail panel,
// the selected flight's track, a source filter, follow mode and an optional
// layer of VATSIM controllers. The module touches the page only when a
// LiveFlightMap is made; the functions before the class are pure.

import { buildSettings } from "./build-settings.mjs";
import { httpURL } from "./markup.mjs";
import { formatNumber } from "./ui-helpers.mjs";

export const MERCATOR_LATITUDE_LIMIT = 85.05112878;
export const TILE_SIZE = 256;
export const DEFAULT_CENTER = Object.freeze({ lat: 39, lon: -95 });
export const MAP_STYLE_STORAGE_KEY = "nvacars.map.style.v1";

export const MAX_MAP_FLIGHTS = 150;
export const MAX_TRACK_POINTS = 320;
export const MAX_TRAIL_POSITIONS = 180;
export const MAX_CACHED_TRACKS = 35;
export const MAX_CONTROLLERS = 80;
export const MAX_TILES_PER_DRAWING = 45;
const TRACK_CACHE_FRESH_MS = 60000;
const ATC_REFRESH_MS = 90000;
// The relayed tiles share the loopback connections with the state poll, so
// the page keeps at most three under way. The core has four tile slots
// (kMapTileSlots in src/desktop/map_tiles.h), which bound what it asks of the
// web service for every page together: below them, one page's own tiles never
// wait for a slot; only a reload, while the old page's fetches still run, can.
const MAX_RELAY_TILE_LOADS = 3;
const RELAY_MAX_TILE_ZOOM = 11;
const MIN_ZOOM = 2;
const MAX_ZOOM = 16;

const AIRCRAFT_SYMBOL =
  '<svg viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false">' +
  '<path d="M12 1.5c.9 0 1.5 1 1.5 2.2v5.6l8 4.6v2.2l-8-2.4v4.6l2.4 1.9v1.7L12 21l-3.9.9v-1.7l2.4-1.9v-4.6' +
  'l-8 2.4v-2.2l8-4.6V3.7c0-1.2.6-2.2 1.5-2.2z" fill="currentColor"/></svg>';

const PROGRESS_TOOLTIP =
  "Approximate closure of airport-to-airport direct distance, not percent of filed route flown. " +
  "ETA assumes current groundspeed remains constant.";
const TILE_WARNING =
  "OpenStreetMap tiles are temporarily unavailable. Offline coastline shown; use Retry tiles.";
const ATC_DEFAULT_NOTE = "VATSIM positions are approximate · not sector boundaries";
const ATC_UNAVAILABLE = "VATSIM controllers temporarily unavailable";

const finite = (value) => typeof value === "number" && Number.isFinite(value);
const worldSize = (zoom) => TILE_SIZE * 2 ** zoom;

function cut(value, length) {
  if (value === undefined || value === null) return "";
  const text = typeof value === "string" ? value : typeof value === "number" ? String(value) : "";
  const characters = Array.from(text);
  return characters.length > length ? characters.slice(0, length).join("") : text;
}

export function validMapPosition(latitude, longitude) {
  return finite(latitude) && finite(longitude) && Math.abs(latitude) <= 90 && Math.abs(longitude) <= 180 &&
    !(latitude === 0 && longitude === 0);
}

export function validAirportCoordinate(latitude, longitude) {
  if (latitude === undefined || latitude === null || longitude === undefined || longitude === null) return false;
  return validMapPosition(latitude, longitude);
}

export function mercatorPosition(latitude, longitude, zoom) {
  const size = worldSize(zoom);
  const lat = finite(latitude) ? Math.max(-MERCATOR_LATITUDE_LIMIT, Math.min(MERCATOR_LATITUDE_LIMIT, latitude)) : 0;
  const lon = finite(longitude) ? longitude : 0;
  const sin = Math.sin((lat * Math.PI) / 180);
  return {
    x: ((lon + 180) / 360) * size,
    y: (0.5 - Math.log((1 + sin) / (1 - sin)) / (4 * Math.PI)) * size,
  };
}

// The latitude and longitude (wrapped into -180..180) of a world pixel.
export function inverseMercator(x, y, zoom) {
  const size = worldSize(zoom);
  let lon = (x / size) * 360 - 180;
  lon = ((((lon + 180) % 360) + 360) % 360) - 180;
  const n = Math.PI - (2 * Math.PI * y) / size;
  const lat = (180 / Math.PI) * Math.atan(Math.sinh(n));
  return { lat, lon };
}

// "relay" when the web service offers street tiles through the core, else the
// public tile service.
export function tileSourceFromCapabilities(capabilities) {
  const c = capabilities || {};
  return c.enabled === true && Array.isArray(c.styles) && c.styles.includes("streets") ? "relay" : "osm";
}

// The tile layers of a drawing. Relayed street tiles stop at zoom 11; above
// it the zoom-11 tile is drawn enlarged.
export function mapTilePlan(style, zoom, source = "osm") {
  if (source === "relay") {
    const tileZoom = Math.min(zoom, RELAY_MAX_TILE_ZOOM);
    return [{ layer: "streets", zoom: tileZoom, tileSize: TILE_SIZE * 2 ** (zoom - tileZoom) }];
  }
  return [{ layer: "osm", zoom, tileSize: TILE_SIZE }];
}

export function mapTileURL(layer, zoom, x, y) {
  if (layer === "osm") return `${buildSettings.osmTileURL}/${zoom}/${x}/${y}.png`;
  if (layer === "streets") return `/__nvacars/map/tiles/streets/${zoom}/${x}/${y}`;
  throw new Error("Unsupported map layer");
}

export function safeAirlineLogoURL(value) {
  if (typeof value !== "string") return "";
  const text = value.trim();
  if (text.length > 1024 || !/^https?:\/\/\S+$/i.test(text)) return "";
  return httpURL(text);
}

function airportPair(latitude, longitude) {
  return validAirportCoordinate(latitude, longitude) ? [latitude, longitude] : [null, null];
}

export function normalizeMapFlights(answer) {
  const list = answer && Array.isArray(answer.flights) ? answer.flights : null;
  if (!list) return [];
  const flights = [];
  for (const raw of list.slice(0, MAX_MAP_FLIGHTS)) {
    if (!raw || typeof raw !== "object" || !validMapPosition(raw.latitude, raw.longitude)) continue;
    const source = raw.source === "norvane_acars" ? "norvane_acars" : "phpvms";
    const trackingClient = cut(raw.tracking_client, 60) ||
      (source === "norvane_acars" ? "TAVIKTracker" : "Other ACARS");
    const [departureLatitude, departureLongitude] = airportPair(raw.departure_latitude, raw.departure_longitude);
    const [arrivalLatitude, arrivalLongitude] = airportPair(raw.arrival_latitude, raw.arrival_longitude);
    flights.push({
      session: cut(raw.session, Infinity),
      callsign: cut(raw.callsign, 32) || "Flight",
      departure: cut(raw.departure, 10),
      arrival: cut(raw.arrival, 10),
      aircraft: cut(raw.aircraft, 45),
      phase: cut(raw.phase, 32),
      latitude: raw.latitude,
      longitude: raw.longitude,
      heading_deg: finite(raw.heading_deg) ? raw.heading_deg : 0,
      altitude_ft: finite(raw.altitude_ft) ? raw.altitude_ft : 0,
      groundspeed_kt: finite(raw.groundspeed_kt) ? raw.groundspeed_kt : 0,
      source,
      last_seen_at: cut(raw.last_seen_at, 40),
      tracking_client: trackingClient,
      airline_icao: cut(raw.airline_icao, 8),
      airline_name: cut(raw.airline_name, 100),
      airline_logo_url: safeAirlineLogoURL(raw.airline_logo_url),
      pilot: cut(raw.pilot, 80),
      departure_latitude: departureLatitude,
      departure_longitude: departureLongitude,
      arrival_latitude: arrivalLatitude,
      arrival_longitude: arrivalLongitude,
    });
  }
  return flights;
}

export function flightKey(flight) {
  if (!flight) return "";
  if (flight.session) return flight.session;
  return `${flight.callsign}|${flight.departure}|${flight.arrival}`;
}

export function haversineNM(lat1, lon1, lat2, lon2) {
  const rad = Math.PI / 180;
  const dLat = (lat2 - lat1) * rad;
  const dLon = (lon2 - lon1) * rad;
  const a = Math.sin(dLat / 2) ** 2 + Math.cos(lat1 * rad) * Math.cos(lat2 * rad) * Math.sin(dLon / 2) ** 2;
  return 2 * 3440.065 * Math.asin(Math.min(1, Math.sqrt(a)));
}

export function flightProgress(flight, nowMs = Date.now()) {
  const f = flight || {};
  if (!validAirportCoordinate(f.departure_latitude, f.departure_longitude) ||
      !validAirportCoordinate(f.arrival_latitude, f.arrival_longitude)) return null;
  const totalNM = haversineNM(f.departure_latitude, f.departure_longitude, f.arrival_latitude, f.arrival_longitude);
  if (!Number.isFinite(totalNM) || totalNM < 2) return null;
  const remainingNM = haversineNM(f.latitude, f.longitude, f.arrival_latitude, f.arrival_longitude);
  const fraction = Math.max(0, Math.min(1, (totalNM - remainingNM) / totalNM));
  let fresh = true;
  if (f.last_seen_at) {
    const seen = Date.parse(f.last_seen_at);
    fresh = Number.isFinite(seen) && seen - nowMs <= 120000 && nowMs - seen < 15 * 60000;
  }
  const speed = f.groundspeed_kt;
  const etaMinutes = fresh && finite(speed) && speed >= 80 && speed <= 1200
    ? Math.round((remainingNM / speed) * 60) : null;
  return { totalNM, remainingNM, fraction, etaMinutes };
}

export function normalizeTrackPoints(list) {
  if (!Array.isArray(list)) return [];
  const points = [];
  for (const point of list.slice(0, MAX_TRACK_POINTS)) {
    if (!Array.isArray(point) || point.length !== 2 || !validMapPosition(point[0], point[1])) continue;
    const last = points[points.length - 1];
    if (last && Math.abs(point[0] - last[0]) <= 0.00005 && Math.abs(point[1] - last[1]) <= 0.00005) continue;
    points.push([point[0], point[1]]);
  }
  return points;
}

// x moved by whole worlds to lie nearest to the reference x.
function nearestCopy(x, referenceX, world) {
  return x + Math.round((referenceX - x) / world) * world;
}

const pixel = (value) => value.toFixed(1);

export function projectFlightTrack(points, zoom, center, width, height) {
  const world = worldSize(zoom);
  const parts = [];
  let part = [];
  let previous = null;
  for (const [lat, lon] of normalizeTrackPoints(points)) {
    const p = mercatorPosition(lat, lon, zoom);
    const x = nearestCopy(p.x, previous ? previous.x : center.x, world);
    const current = { x, y: p.y };
    if (previous && Math.hypot(current.x - previous.x, current.y - previous.y) > 0.24 * world) {
      parts.push(part);
      part = [];
    }
    part.push(current);
    previous = current;
  }
  parts.push(part);
  return parts
    .filter((p) => p.length >= 2)
    .map((p) => p
      .map((pt, i) => `${i === 0 ? "M" : " L"}${pixel(pt.x - center.x + width / 2)} ${pixel(pt.y - center.y + height / 2)}`)
      .join(""));
}

export function projectDirectReference(origin, destination, zoom, center, width, height) {
  if (!origin || !destination || !validAirportCoordinate(origin.lat, origin.lon) ||
      !validAirportCoordinate(destination.lat, destination.lon)) return "";
  const world = worldSize(zoom);
  const a = mercatorPosition(origin.lat, origin.lon, zoom);
  const b = mercatorPosition(destination.lat, destination.lon, zoom);
  const x1 = nearestCopy(a.x, center.x, world);
  const x2 = nearestCopy(b.x, x1, world);
  const sx = (x) => pixel(x - center.x + width / 2);
  const sy = (y) => pixel(y - center.y + height / 2);
  return `M${sx(x1)} ${sy(a.y)} L${sx(x2)} ${sy(b.y)}`;
}

// Screen position of a marker on the copy of the world nearest to the centre.
export function screenPoint(latitude, longitude, zoom, center, width, height) {
  const world = worldSize(zoom);
  const p = mercatorPosition(latitude, longitude, zoom);
  const dx = ((((p.x - center.x + 1.5 * world) % world) + world) % world) - world / 2;
  return { x: dx + width / 2, y: p.y - center.y + height / 2 };
}

export function filterMapFlights(flights, filter) {
  const list = Array.isArray(flights) ? flights : [];
  if (filter === "norvane") return list.filter((f) => f.source === "norvane_acars");
  if (filter === "other") return list.filter((f) => f.source !== "norvane_acars");
  return list.slice();
}

export function normalizeATCControllers(list) {
  if (!Array.isArray(list)) return [];
  const controllers = [];
  for (const raw of list.slice(0, MAX_CONTROLLERS)) {
    if (!raw || typeof raw !== "object" || !validMapPosition(raw.latitude, raw.longitude)) continue;
    if (typeof raw.callsign !== "string" || !/^[A-Z0-9_]{3,20}$/.test(raw.callsign)) continue;
    const frequency = typeof raw.frequency === "string" && /^1[1-3]\d\.\d{3}$/.test(raw.frequency)
      ? raw.frequency : "—";
    controllers.push({
      callsign: raw.callsign,
      frequency,
      facility: cut(raw.facility, 8),
      latitude: raw.latitude,
      longitude: raw.longitude,
      distance_nm: finite(raw.distance_nm) ? Math.max(0, Math.round(raw.distance_nm)) : null,
    });
  }
  return controllers;
}

// The view that shows every given flight: zoom 2 to 7 and the centre in world
// pixels at that zoom. Null without flights.
export function fitMapView(flights, width, height) {
  const list = Array.isArray(flights) ? flights : [];
  if (list.length === 0) return null;
  const w = width || 570;
  const h = height || 270;
  const points = list.map((f) => mercatorPosition(f.latitude, f.longitude, 2));
  let xs = points.map((p) => p.x);
  const ys = points.map((p) => p.y);
  // Flights on both sides of the antimeridian: move the western ones a world east.
  if (Math.max(...xs) - Math.min(...xs) > 512) xs = xs.map((x) => (x < 512 ? x + 1024 : x));
  const minX = Math.min(...xs);
  const maxX = Math.max(...xs);
  const minY = Math.min(...ys);
  const maxY = Math.max(...ys);
  let zoom = 2;
  for (let z = 2; z <= 9; z++) {
    const scale = 2 ** (z - 2);
    if ((maxX - minX) * scale > 0.72 * w || (maxY - minY) * scale > 0.7 * h) break;
    zoom = z;
  }
  zoom = Math.min(zoom, 7);
  const scale = 2 ** (zoom - 2);
  return { zoom, center: { x: ((minX + maxX) / 2) * scale, y: ((minY + maxY) / 2) * scale } };
}

export function markerDescription(flight) {
  const route = [flight.departure, flight.arrival].filter((code) => code).join(" → ") || "Route unavailable";
  return `${flight.callsign} · ${route} · ${formatNumber(flight.altitude_ft)} ft · ` +
    `${formatNumber(flight.groundspeed_kt)} kt · ${flight.tracking_client}`;
}

// Appends each flight's position to its trail when it moved, keeps at most 180
// positions per trail and drops the trails of flights no longer in the feed.
export function updateTrails(trails, flights) {
  const seen = new Set();
  for (const flight of flights) {
    const key = flightKey(flight);
    if (!key) continue;
    seen.add(key);
    const trail = trails.get(key) || [];
    const last = trail[trail.length - 1];
    if (!last || Math.abs(flight.latitude - last[0]) > 0.0001 || Math.abs(flight.longitude - last[1]) > 0.0001) {
      trail.push([flight.latitude, flight.longitude]);
    }
    while (trail.length > MAX_TRAIL_POSITIONS) trail.shift();
    trails.set(key, trail);
  }
  for (const key of [...trails.keys()]) if (!seen.has(key)) trails.delete(key);
  return trails;
}

// Stores a loaded track and drops the oldest entries beyond the cap.
export function cacheTrack(cache, session, time, points) {
  cache.set(session, { time, points });
  while (cache.size > MAX_CACHED_TRACKS) cache.delete(cache.keys().next().value);
  return cache;
}

// The path plus the flight's current position when that continues it: within
// 7 degrees of the last point (longitude wrapped) and more than 0.0001 away.
export function pathWithCurrentPosition(path, flight) {
  const result = path.slice();
  if (!flight || result.length === 0) return result;
  const [lastLat, lastLon] = result[result.length - 1];
  const dLat = Math.abs(flight.latitude - lastLat);
  let dLon = Math.abs(flight.longitude - lastLon) % 360;
  dLon = Math.min(dLon, 360 - dLon);
  if (dLat <= 7 && dLon <= 7 && (dLat > 0.0001 || dLon > 0.0001)) result.push([flight.latitude, flight.longitude]);
  return result;
}

export function trackStatusText(trackState, pathLength) {
  if (trackState === "loading") return "Loading recorded flight path…";
  if (pathLength >= 2) return `Flown track · ${pathLength} positions`;
  if (trackState === "local") return "Showing positions received since map opened";
  return "Flight track will appear as positions are recorded";
}

export function progressText(progress) {
  if (!progress) return "Direct-route progress unavailable (airport coordinates not reported)";
  let text = `Direct-distance closure · ≈${Math.round(progress.fraction * 100)}% · ` +
    `${formatNumber(progress.remainingNM)} NM to destination`;
  if (progress.etaMinutes !== null) text += ` · ≈${formatNumber(progress.etaMinutes)} min at current GS`;
  return text;
}

// Hour and two-digit minute in the pilot's locale, or "" for a time that does
// not parse to a moment after 1970.
function clockText(value) {
  if (!value) return "";
  const at = Date.parse(value);
  if (!Number.isFinite(at) || at <= 0) return "";
  return new Date(at).toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
}

function makeElement(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function makeButton(className, text, label) {
  const button = makeElement("button", className, text);
  button.type = "button";
  if (label) {
    button.title = label;
    button.setAttribute("aria-label", label);
  }
  return button;
}

const SVG_NS = "http://www.w3.org/2000/svg";

// The aircraft symbol is parsed once and copied for each marker: every drawing
// rebuilds all markers, and parsing markup per marker is several times slower.
let aircraftSymbolTemplate = null;

function aircraftSymbol() {
  if (!aircraftSymbolTemplate) {
    aircraftSymbolTemplate = makeElement("span", "acars-map-aircraft-symbol");
    aircraftSymbolTemplate.innerHTML = AIRCRAFT_SYMBOL;
  }
  return aircraftSymbolTemplate.cloneNode(true);
}

function makeSVG(className, pathClasses) {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("class", className);
  svg.setAttribute("aria-hidden", "true");
  const paths = pathClasses.map((pathClass) => {
    const path = document.createElementNS(SVG_NS, "path");
    path.setAttribute("class", pathClass);
    path.setAttribute("d", "");
    svg.appendChild(path);
    return path;
  });
  return { svg, paths };
}

function setLabel(node, text) {
  node.title = text;
  node.setAttribute("aria-label", text);
}

export class LiveFlightMap {
  // options.now: the clock in milliseconds (tests hand in their own);
  // options.tileSource: "pending" to draw no tiles before setTileSource.
  constructor(trackLoader = null, atcLoader = null, options = {}) {
    this.now = typeof options.now === "function" ? options.now : () => Date.now();
    this.trackLoader = typeof trackLoader === "function" ? trackLoader : null;
    this.atcLoader = typeof atcLoader === "function" ? atcLoader : null;
    this.zoom = 3;
    this.center = mercatorPosition(DEFAULT_CENTER.lat, DEFAULT_CENTER.lon, 3);
    this.flights = [];
    this.filter = "all";
    this.style = "street";
    this.selectedFlightSession = "";
    this.followSelected = false;
    this.autoCentered = false;
    this.lastGoodFeed = false;
    this.trailHistory = new Map();
    this.trackCache = new Map();
    this.activeTrack = [];
    this.trackState = "none";
    this.trackVisible = true;
    this.trackRequestId = 0;
    this.atcVisible = false;
    this.atcControllers = [];
    this.atcLastFetch = 0;
    this.atcInFlight = false;
    this.atcMessage = "";
    this.tileNodes = new Map();
    this.failedTiles = new Set();
    this.worldImages = [];
    this.drag = null;
    // "pending": no tiles until setTileSource says where they come from, so a
    // page that asks the core first sends nothing to the public service meanwhile.
    this.tileSource = options.tileSource === "pending" ? "pending" : "osm";
    this.tileQueue = [];
    this.loadingTiles = new Set();
    this.lastSize = { width: 0, height: 0 };
    this.detailsCollapsed = false;
    this.logoURL = "";
    this.logoFailed = false;
    try {
      globalThis.localStorage.setItem(MAP_STYLE_STORAGE_KEY, this.style);
    } catch {
      // Storage may be unavailable or full; the style needs no memory.
    }
    this.element = this.buildElement();
    this.updateStyleUI();
    this.updateFollowButton();
    this.updateFilterButtons();
  }

  buildElement() {
    const root = makeElement("div", "acars-map");
    const ui = {};
    this.ui = ui;

    const viewport = makeElement("div", "acars-map-viewport");
    viewport.setAttribute("role", "application");
    viewport.setAttribute("aria-label", "Marvessa VA live aircraft map");
    ui.viewport = viewport;
    ui.world = makeElement("div", "acars-map-world");
    ui.tiles = makeElement("div", "acars-map-tiles");
    const route = makeSVG("acars-map-route-layer", ["acars-map-direct-route", "acars-map-remaining-route"]);
    ui.routeLayer = route.svg;
    [ui.directRoute, ui.remainingRoute] = route.paths;
    const track = makeSVG("acars-map-track-layer", ["acars-map-track-glow", "acars-map-track-line"]);
    ui.trackLayer = track.svg;
    [ui.trackGlow, ui.trackLine] = track.paths;
    ui.airports = makeElement("div", "acars-map-airports");
    ui.atcMarkers = makeElement("div", "acars-map-atc-markers");
    ui.markers = makeElement("div", "acars-map-markers");
    viewport.append(ui.world, ui.tiles, ui.routeLayer, ui.trackLayer, ui.airports, ui.atcMarkers, ui.markers);

    const toolbar = makeElement("div", "acars-map-toolbar");
    ui.zoomIn = makeButton("acars-map-zoom-in", "+", "Zoom in");
    ui.zoomOut = makeButton("acars-map-zoom-out", "−", "Zoom out");
    ui.fit = makeButton("acars-map-fit", "⌖");
    ui.fit.title = "Show active aircraft";
    ui.fit.setAttribute("aria-label", "Show all aircraft");
    ui.follow = makeButton("acars-map-follow", "Follow");
    ui.atc = makeButton("acars-map-atc", "ATC");
    toolbar.append(ui.zoomIn, ui.zoomOut, ui.fit, ui.follow, ui.atc);

    const style = makeElement("div", "acars-map-style");
    ui.styleButton = makeButton("acars-map-style-street", "Street");
    style.append(makeElement("span", "acars-map-style-provider", "OpenStreetMap"), ui.styleButton);

    ui.atcNote = makeElement("div", "acars-map-atc-note");
    ui.atcNote.hidden = true;

    ui.provider = makeElement("div", "acars-map-provider-message");
    ui.provider.hidden = true;
    ui.retryTiles = makeButton("acars-map-retry-tiles", "Retry tiles");
    ui.provider.append(makeElement("span", "acars-map-provider-text", TILE_WARNING), ui.retryTiles);

    const filters = makeElement("div", "acars-map-filters");
    filters.setAttribute("role", "group");
    ui.filterButtons = [["all", "All flights"], ["norvane", "TAVIKTracker"], ["other", "Other ACARS"]].map(
      ([value, text]) => {
        const button = makeButton("acars-map-filter", text);
        button.dataset.filter = value;
        button.addEventListener("click", () => this.setFilter(value));
        filters.appendChild(button);
        return button;
      },
    );

    const summary = makeElement("div", "acars-map-summary");
    ui.count = makeElement("strong", "acars-map-count", "Live aircraft");
    ui.status = makeElement("span", "acars-map-status", "Loading positions…");
    summary.append(ui.count, ui.status);

    root.append(viewport, toolbar, style, ui.atcNote, ui.provider, filters, summary, this.buildDetail(),
      this.buildAttribution());
    this.bindEvents();
    return root;
  }

  buildDetail() {
    const ui = this.ui;
    const detail = makeElement("aside", "acars-map-detail");
    detail.hidden = true;
    ui.detail = detail;

    const header = makeElement("div", "acars-map-detail-header");
    const brand = makeElement("div", "acars-map-airline-mark");
    ui.logo = makeElement("img", "acars-map-airline-logo");
    ui.logo.hidden = true;
    ui.logo.decoding = "async";
    ui.logo.referrerPolicy = "no-referrer";
    ui.logo.addEventListener("error", () => {
      this.logoFailed = true;
      ui.logo.hidden = true;
      ui.logoFallback.hidden = false;
    });
    ui.logoFallback = makeElement("span", "acars-map-airline-fallback", "✈");
    brand.append(ui.logo, ui.logoFallback);
    const names = makeElement("div", "acars-map-detail-names");
    ui.airline = makeElement("span", "acars-map-detail-airline");
    ui.callsign = makeElement("strong", "acars-map-detail-callsign");
    names.append(ui.airline, ui.callsign);
    ui.collapse = makeButton("acars-map-detail-collapse", "−", "Collapse flight details");
    ui.close = makeButton("acars-map-detail-close", "×", "Close flight details");
    header.append(brand, names, ui.collapse, ui.close);

    ui.route = makeElement("div", "acars-map-detail-route");
    const values = makeElement("dl", "acars-map-detail-values");
    ui.values = {};
    for (const [key, label] of [["aircraft", "Aircraft"], ["altitude", "Altitude"], ["speed", "Groundspeed"],
      ["heading", "Heading"], ["phase", "Phase"], ["tracking", "Tracking"], ["pilot", "Pilot"]]) {
      const row = makeElement("div", "acars-map-detail-value");
      ui.values[key] = makeElement("dd");
      row.append(makeElement("dt", "", label), ui.values[key]);
      values.appendChild(row);
    }
    ui.progress = makeElement("p", "acars-map-detail-progress");
    ui.progress.title = PROGRESS_TOOLTIP;
    const grounds = makeElement("div", "acars-map-detail-airports");
    ui.departureGround = makeButton("acars-map-departure-ground", "Departure ground");
    ui.arrivalGround = makeButton("acars-map-arrival-ground", "Arrival ground");
    grounds.append(ui.departureGround, ui.arrivalGround);
    ui.freshness = makeElement("p", "acars-map-detail-freshness");
    const trackRow = makeElement("div", "acars-map-detail-track");
    ui.trackStatus = makeElement("span", "acars-map-track-status");
    ui.trackToggle = makeButton("acars-map-track-toggle", "Hide path");
    trackRow.append(ui.trackStatus, ui.trackToggle);

    detail.append(header, ui.route, values, ui.progress, grounds, ui.freshness, trackRow);
    return detail;
  }

  buildAttribution() {
    const attribution = makeElement("div", "acars-map-attribution");
    const link = makeElement("a", "", "OpenStreetMap");
    link.href = buildSettings.osmCopyrightURL;
    link.target = "_blank";
    link.rel = "noopener noreferrer";
    link.referrerPolicy = "no-referrer";
    attribution.append("© ", link, " contributors · Natural Earth");
    return attribution;
  }

  bindEvents() {
    const ui = this.ui;
    ui.zoomIn.addEventListener("click", () => this.setZoom(this.zoom + 1));
    ui.zoomOut.addEventListener("click", () => this.setZoom(this.zoom - 1));
    ui.fit.addEventListener("click", () => {
      this.followSelected = false;
      this.updateFollowButton();
      this.fitAircraft(true);
    });
    ui.follow.addEventListener("click", () => {
      this.followSelected = !this.followSelected;
      this.updateFollowButton();
      if (this.followSelected) this.followAircraft();
    });
    ui.atc.addEventListener("click", () => {
      this.atcVisible = !this.atcVisible;
      this.atcMessage = this.atcVisible ? "Loading VATSIM controllers…" : "";
      this.updateATCButton();
      this.drawATC();
      if (this.atcVisible) this.refreshATC(true);
    });
    ui.retryTiles.addEventListener("click", () => this.retryMapTiles());
    ui.collapse.addEventListener("click", () => this.setDetailsCollapsed(!this.detailsCollapsed));
    ui.close.addEventListener("click", () => {
      this.clearSelection();
      this.updateSelection();
      this.updateMarkers();
    });
    ui.departureGround.addEventListener("click", () => this.focusAirport("departure"));
    ui.arrivalGround.addEventListener("click", () => this.focusAirport("arrival"));
    ui.trackToggle.addEventListener("click", () => {
      this.trackVisible = !this.trackVisible;
      ui.trackToggle.textContent = this.trackVisible ? "Hide path" : "Show path";
      this.drawFlightTrack();
    });

    const viewport = ui.viewport;
    viewport.addEventListener("wheel", (event) => {
      event.preventDefault();
      this.setZoom(this.zoom + (event.deltaY < 0 ? 1 : -1));
    }, { passive: false });
    viewport.addEventListener("pointerdown", (event) => {
      if (event.button !== 0) return;
      // Buttons on the map keep their clicks; a drag starting on them would
      // capture the pointer away from them.
      if (event.target && typeof event.target.closest === "function" &&
          event.target.closest(".acars-map-aircraft, .acars-map-atc-marker, .acars-map-airport")) return;
      this.followSelected = false;
      this.updateFollowButton();
      this.drag = { pointerId: event.pointerId, x: event.clientX, y: event.clientY, center: { ...this.center } };
      try {
        viewport.setPointerCapture(event.pointerId);
      } catch {
        // A pointer that is already gone cannot be captured; the drag still works while it moves.
      }
      viewport.classList.add("is-dragging");
    });
    viewport.addEventListener("pointermove", (event) => {
      if (!this.drag || event.pointerId !== this.drag.pointerId) return;
      this.center = {
        x: this.drag.center.x - (event.clientX - this.drag.x),
        y: this.drag.center.y - (event.clientY - this.drag.y),
      };
      this.redraw();
    });
    const endDrag = (event) => {
      if (!this.drag || event.pointerId !== this.drag.pointerId) return;
      this.drag = null;
      viewport.classList.remove("is-dragging");
    };
    viewport.addEventListener("pointerup", endDrag);
    viewport.addEventListener("pointercancel", endDrag);
    viewport.addEventListener("lostpointercapture", endDrag);

    if (typeof ResizeObserver === "function") {
      this.resizeObserver = new ResizeObserver(() => {
        const { width, height } = this.viewportSize();
        if (width > 0 && height > 0 && (width !== this.lastSize.width || height !== this.lastSize.height)) {
          this.redraw();
        }
      });
      this.resizeObserver.observe(viewport);
    }
  }

  viewportSize() {
    return { width: this.ui.viewport.clientWidth || 0, height: this.ui.viewport.clientHeight || 0 };
  }

  mount(target) {
    if (!target) return;
    if (this.element.parentNode !== target) target.appendChild(this.element);
    const { width, height } = this.viewportSize();
    if (width !== this.lastSize.width || height !== this.lastSize.height) this.redraw();
  }

  // Takes the web service's map offer (the answer of GetMapCapabilities).
  setTileSource(capabilities) {
    const source = tileSourceFromCapabilities(capabilities);
    if (source === this.tileSource) return;
    this.tileSource = source;
    this.clearMapTiles();
    this.failedTiles.clear();
    this.redraw();
  }

  redraw() {
    const { width, height } = this.viewportSize();
    if (!width || !height) return;
    this.lastSize = { width, height };
    const world = worldSize(this.zoom);
    this.center = {
      x: ((this.center.x % world) + world) % world,
      y: Math.max(1, Math.min(world - 1, this.center.y)),
    };
    const left = this.center.x - width / 2;
    const top = this.center.y - height / 2;

    if (this.worldImages.length === 0) {
      for (let copy = -2; copy <= 2; copy++) {
        const image = makeElement("img", "acars-map-world-image");
        image.alt = "";
        image.draggable = false;
        image.decoding = "async";
        image.src = "./assets/world-mercator.svg";
        this.worldImages.push({ copy, image });
        this.ui.world.appendChild(image);
      }
    }
    for (const { copy, image } of this.worldImages) {
      Object.assign(image.style, {
        left: `${copy * world - left}px`, top: `${-top}px`, width: `${world}px`, height: `${world}px`,
      });
    }

    this.drawTiles(left, top, width, height);
    this.updateProviderMessage();
    this.updateMarkers();
    this.drawAirportRoutes();
    this.drawFlightTrack();
    this.drawATC();
  }

  drawTiles(left, top, width, height) {
    if (this.tileSource === "pending") return;
    const [{ layer, zoom, tileSize }] = mapTilePlan(this.style, this.zoom, this.tileSource);
    const count = 2 ** zoom;
    const firstColumn = Math.floor(left / tileSize);
    const lastColumn = Math.floor((left + width) / tileSize);
    const firstRow = Math.max(0, Math.floor(top / tileSize));
    const lastRow = Math.min(count - 1, Math.floor((top + height) / tileSize));
    const taken = new Set();
    columns: for (let column = firstColumn; column <= lastColumn; column++) {
      for (let row = firstRow; row <= lastRow; row++) {
        if (taken.size >= MAX_TILES_PER_DRAWING) break columns;
        const key = `${layer}/${zoom}/${column}/${row}`;
        taken.add(key);
        // A failed tile stays out of the drawing while it is in view.
        if (this.failedTiles.has(key)) continue;
        let image = this.tileNodes.get(key);
        if (!image) {
          image = makeElement("img", "acars-map-tile");
          image.alt = "";
          image.decoding = "async";
          image.draggable = false;
          image.addEventListener("load", () => this.onTileLoad(key, image));
          image.addEventListener("error", () => this.onTileError(key, image));
          this.tileNodes.set(key, image);
          this.ui.tiles.appendChild(image);
          this.startTileLoad(image, mapTileURL(layer, zoom, ((column % count) + count) % count, row));
        }
        Object.assign(image.style, {
          left: `${column * tileSize - left}px`, top: `${row * tileSize - top}px`,
          width: `${tileSize}px`, height: `${tileSize}px`,
        });
      }
    }
    for (const [key, image] of [...this.tileNodes]) {
      if (!taken.has(key)) this.removeTile(key, image);
    }
    for (const key of [...this.failedTiles]) if (!taken.has(key)) this.failedTiles.delete(key);
  }

  startTileLoad(image, url) {
    if (this.tileSource === "relay" && this.loadingTiles.size >= MAX_RELAY_TILE_LOADS) {
      this.tileQueue.push({ image, url });
      return;
    }
    this.loadingTiles.add(image);
    image.src = url;
  }

  finishTileLoad(image) {
    if (!this.loadingTiles.delete(image)) return;
    while (this.tileQueue.length > 0 && this.loadingTiles.size < MAX_RELAY_TILE_LOADS) {
      const next = this.tileQueue.shift();
      this.loadingTiles.add(next.image);
      next.image.src = next.url;
    }
  }

  removeTile(key, image) {
    this.tileNodes.delete(key);
    this.tileQueue = this.tileQueue.filter((entry) => entry.image !== image);
    image.remove();
    if (this.loadingTiles.has(image)) {
      image.removeAttribute("src");
      this.finishTileLoad(image);
    }
  }

  onTileLoad(key, image) {
    this.finishTileLoad(image);
  }

  onTileError(key, image) {
    this.finishTileLoad(image);
    if (this.tileNodes.get(key) !== image) return;
    this.failedTiles.add(key);
    this.tileNodes.delete(key);
    image.remove();
    this.updateProviderMessage();
  }

  updateProviderMessage() {
    this.ui.provider.hidden = this.failedTiles.size < 3;
  }

  clearMapTiles() {
    for (const [key, image] of [...this.tileNodes]) this.removeTile(key, image);
    this.tileQueue = [];
    this.loadingTiles.clear();
  }

  retryMapTiles() {
    this.clearMapTiles();
    this.failedTiles.clear();
    this.updateProviderMessage();
    this.redraw();
  }

  updateStyleUI() {
    this.ui.styleButton.setAttribute("aria-pressed", String(this.style === "street"));
    this.ui.styleButton.classList.toggle("is-active", this.style === "street");
  }

  updateFollowButton() {
    this.ui.follow.setAttribute("aria-pressed", String(this.followSelected));
    this.ui.follow.classList.toggle("is-active", this.followSelected);
  }

  updateATCButton() {
    this.ui.atc.setAttribute("aria-pressed", String(this.atcVisible));
    this.ui.atc.classList.toggle("is-active", this.atcVisible);
  }

  updateFilterButtons() {
    for (const button of this.ui.filterButtons) {
      const on = button.dataset.filter === this.filter;
      button.setAttribute("aria-pressed", String(on));
      button.classList.toggle("is-active", on);
    }
  }

  visibleFlights() {
    return filterMapFlights(this.flights, this.filter);
  }

  selectedVisibleFlight() {
    if (!this.selectedFlightSession) return null;
    return this.visibleFlights().find((f) => flightKey(f) === this.selectedFlightSession) || null;
  }

  clearSelection() {
    this.selectedFlightSession = "";
    this.activeTrack = [];
    this.trackState = "none";
    this.trackRequestId += 1;
  }

  setDetailsCollapsed(collapsed) {
    this.detailsCollapsed = Boolean(collapsed);
    this.ui.detail.classList.toggle("is-collapsed", this.detailsCollapsed);
    this.ui.collapse.textContent = this.detailsCollapsed ? "+" : "−";
    setLabel(this.ui.collapse, this.detailsCollapsed ? "Expand flight details" : "Collapse flight details");
  }

  setZoom(wanted) {
    if (!Number.isFinite(wanted)) return;
    const zoom = Math.max(MIN_ZOOM, Math.min(MAX_ZOOM, Math.round(wanted)));
    if (zoom === this.zoom) return;
    const factor = 2 ** (zoom - this.zoom);
    this.center = { x: this.center.x * factor, y: this.center.y * factor };
    this.zoom = zoom;
    this.redraw();
  }

  focusAirport(which) {
    const flight = this.selectedVisibleFlight();
    if (!flight) return;
    const lat = flight[`${which}_latitude`];
    const lon = flight[`${which}_longitude`];
    if (!validAirportCoordinate(lat, lon)) return;
    this.zoom = 14;
    this.center = mercatorPosition(lat, lon, 14);
    this.autoCentered = true;
    this.redraw();
  }

  followAircraft() {
    const flight = this.selectedVisibleFlight();
    if (!flight) return;
    this.center = mercatorPosition(flight.latitude, flight.longitude, this.zoom);
    this.autoCentered = true;
    this.redraw();
  }

  fitAircraft(manual) {
    const { width, height } = this.viewportSize();
    const view = fitMapView(this.visibleFlights(), width, height);
    if (!view) {
      if (!manual) return;
      this.zoom = 3;
      this.center = mercatorPosition(DEFAULT_CENTER.lat, DEFAULT_CENTER.lon, 3);
      this.redraw();
      return;
    }
    this.zoom = view.zoom;
    this.center = view.center;
    this.autoCentered = true;
    this.redraw();
  }

  setFilter(filter) {
    if (filter !== "all" && filter !== "norvane" && filter !== "other") return;
    this.filter = filter;
    this.updateFilterButtons();
    if (this.selectedFlightSession && !this.selectedVisibleFlight()) this.clearSelection();
    this.updateCount();
    this.updateSelection();
    this.updateMarkers();
  }

  updateCount() {
    const visible = this.visibleFlights().length;
    this.ui.count.textContent = this.filter === "all"
      ? `${visible} live aircraft`
      : `${visible} shown · ${this.flights.length} total`;
  }

  setStatus(text, tooltip = "") {
    this.ui.status.textContent = text;
    this.ui.status.title = tooltip;
  }

  rememberLivePositions() {
    updateTrails(this.trailHistory, this.flights);
  }

  setFlights(answer) {
    this.flights = normalizeMapFlights(answer);
    this.rememberLivePositions();
    this.lastGoodFeed = true;
    this.updateCount();
    if (this.flights.length === 0) {
      this.setStatus("No flights currently reporting");
    } else {
      const time = clockText(answer && answer.generated_at);
      this.setStatus(time ? `Updated ${time}` : "Positions updated");
    }
    if (this.followSelected && this.selectedFlightSession &&
        this.flights.some((f) => flightKey(f) === this.selectedFlightSession)) {
      const flight = this.flights.find((f) => flightKey(f) === this.selectedFlightSession);
      this.center = mercatorPosition(flight.latitude, flight.longitude, this.zoom);
      this.redraw();
      return;
    }
    if (this.flights.length > 0 && !this.autoCentered) this.fitAircraft(false);
    this.updateSelection();
    this.updateMarkers();
  }

  setUnavailable(error) {
    this.ui.count.textContent = this.lastGoodFeed ? `${this.visibleFlights().length} last known` : "Live aircraft";
    let tooltip = "";
    if (error && typeof error.message === "string" && error.message) tooltip = error.message;
    else if (typeof error === "string") tooltip = error;
    this.setStatus("Map positions delayed · retrying", tooltip || "Position feed unavailable");
  }

  isOutside(point, margin) {
    const { width, height } = this.lastSize;
    return point.x < -margin || point.x > width + margin || point.y < -margin || point.y > height + margin;
  }

  screen(latitude, longitude) {
    return screenPoint(latitude, longitude, this.zoom, this.center, this.lastSize.width, this.lastSize.height);
  }

  updateMarkers() {
    const fragment = document.createDocumentFragment();
    for (const flight of this.visibleFlights()) {
      const point = this.screen(flight.latitude, flight.longitude);
      if (this.isOutside(point, 35)) continue;
      const key = flightKey(flight);
      const description = markerDescription(flight);
      const marker = makeButton("acars-map-aircraft");
      if (flight.source === "phpvms") marker.classList.add("acars-map-aircraft-other");
      if (key === this.selectedFlightSession) marker.classList.add("is-selected");
      setLabel(marker, description);
      marker.style.left = `${point.x}px`;
      marker.style.top = `${point.y}px`;
      const symbol = aircraftSymbol();
      const heading = Number.isFinite(flight.heading_deg) ? ((flight.heading_deg % 360) + 360) % 360 : 0;
      symbol.style.transform = `rotate(${heading}deg)`;
      marker.appendChild(symbol);
      marker.addEventListener("click", () => this.selectFlight(key, description));
      fragment.appendChild(marker);
    }
    this.ui.markers.replaceChildren(fragment);
  }

  selectFlight(key, description) {
    const changed = key !== this.selectedFlightSession;
    this.selectedFlightSession = key;
    if (this.followSelected) this.followAircraft();
    if (this.atcVisible && changed) this.refreshATC(true);
    if (changed) {
      this.activeTrack = [];
      this.trackState = "none";
    }
    this.setStatus(description, description);
    this.updateSelection();
    this.updateMarkers();
    if (changed) this.loadSelectedFlightTrack(key);
  }

  updateSelection() {
    const ui = this.ui;
    const flight = this.selectedVisibleFlight();
    if (!flight) {
      ui.detail.hidden = true;
      this.clearSelection();
      this.drawAirportRoutes();
      this.drawFlightTrack();
      return;
    }
    ui.callsign.textContent = flight.callsign;
    ui.airline.textContent = flight.airline_name || flight.airline_icao || "Airline";
    ui.route.textContent = `${flight.departure || "—"} → ${flight.arrival || "—"}`;
    ui.values.aircraft.textContent = flight.aircraft || "Not reported";
    ui.values.altitude.textContent = `${formatNumber(flight.altitude_ft)} ft`;
    ui.values.speed.textContent = `${formatNumber(flight.groundspeed_kt)} kt`;
    ui.values.heading.textContent = `${formatNumber(flight.heading_deg)}°`;
    ui.values.phase.textContent = flight.phase || "Not reported";
    ui.values.tracking.textContent = flight.tracking_client;
    ui.values.pilot.textContent = flight.pilot || "Not publicly reported";
    const seen = clockText(flight.last_seen_at);
    ui.freshness.textContent = seen ? `Last position: ${seen}` : "Last position time unavailable";
    ui.progress.textContent = progressText(flightProgress(flight, this.now()));
    ui.progress.title = PROGRESS_TOOLTIP;

    ui.detail.hidden = false;
    ui.departureGround.disabled = !validAirportCoordinate(flight.departure_latitude, flight.departure_longitude);
    ui.arrivalGround.disabled = !validAirportCoordinate(flight.arrival_latitude, flight.arrival_longitude);
    this.drawAirportRoutes();

    const logo = safeAirlineLogoURL(flight.airline_logo_url);
    if (logo) {
      if (logo !== this.logoURL) {
        this.logoURL = logo;
        this.logoFailed = false;
        ui.logo.src = logo;
      }
      ui.logo.alt = `${flight.airline_name || flight.airline_icao || "Airline"} logo`;
      ui.logo.hidden = this.logoFailed;
      ui.logoFallback.hidden = !this.logoFailed;
    } else {
      this.logoURL = "";
      this.logoFailed = false;
      ui.logo.removeAttribute("src");
      ui.logo.hidden = true;
      ui.logoFallback.hidden = false;
    }
    ui.logoFallback.textContent = flight.airline_icao || "✈";
    this.drawFlightTrack();
    this.updateTrackStatus();
  }

  drawAirportRoutes() {
    const ui = this.ui;
    const { width, height } = this.lastSize;
    const viewBox = `0 0 ${Math.max(1, width)} ${Math.max(1, height)}`;
    ui.routeLayer.setAttribute("viewBox", viewBox);
    ui.trackLayer.setAttribute("viewBox", viewBox);
    const fragment = document.createDocumentFragment();
    const flight = this.selectedVisibleFlight();
    let direct = "";
    let remaining = "";
    if (flight && width && height) {
      const departure = { lat: flight.departure_latitude, lon: flight.departure_longitude };
      const arrival = { lat: flight.arrival_latitude, lon: flight.arrival_longitude };
      for (const [which, word, className, position, code] of [
        ["departure", "Departure", "acars-map-airport acars-map-airport-departure", departure, flight.departure],
        ["arrival", "Arrival", "acars-map-airport acars-map-airport-arrival", arrival, flight.arrival],
      ]) {
        if (!validAirportCoordinate(position.lat, position.lon)) continue;
        const point = this.screen(position.lat, position.lon);
        if (this.isOutside(point, 60)) continue;
        const marker = makeButton(className, code || which);
        setLabel(marker, `${word} airport · zoom to ground map`);
        marker.style.left = `${point.x}px`;
        marker.style.top = `${point.y}px`;
        marker.addEventListener("click", () => this.focusAirport(which));
        fragment.appendChild(marker);
      }
      direct = projectDirectReference(departure, arrival, this.zoom, this.center, width, height);
      remaining = projectDirectReference({ lat: flight.latitude, lon: flight.longitude }, arrival, this.zoom,
        this.center, width, height);
    }
    ui.airports.replaceChildren(fragment);
    ui.directRoute.setAttribute("d", direct);
    ui.remainingRoute.setAttribute("d", remaining);
  }

  loadSelectedFlightTrack(session) {
    if (!session) return Promise.resolve();
    this.trackRequestId += 1;
    const requestId = this.trackRequestId;
    const cached = this.trackCache.get(session);
    if (cached && this.now() - cached.time < TRACK_CACHE_FRESH_MS) {
      this.activeTrack = cached.points;
      this.trackState = "loaded";
      this.updateTrackStatus();
      this.drawFlightTrack();
      return Promise.resolve();
    }
    this.activeTrack = [];
    this.trackState = this.trackLoader ? "loading" : "local";
    this.updateTrackStatus();
    this.drawFlightTrack();
    if (!this.trackLoader) return Promise.resolve();
    const stale = () => requestId !== this.trackRequestId || session !== this.selectedFlightSession;
    return Promise.resolve()
      .then(() => this.trackLoader(session))
      .then((answer) => {
        if (stale()) return;
        const points = answer && answer.session === session ? normalizeTrackPoints(answer.points) : [];
        this.activeTrack = points;
        cacheTrack(this.trackCache, session, this.now(), points);
        this.trackState = "loaded";
      }, () => {
        if (stale()) return;
        this.trackState = "local";
      })
      .then(() => {
        if (stale()) return;
        this.updateTrackStatus();
        this.drawFlightTrack();
      });
  }

  selectedPathPoints() {
    const recorded = this.activeTrack.length > 0 ? this.activeTrack : this.trailHistory.get(this.selectedFlightSession);
    return pathWithCurrentPosition(recorded || [], this.selectedVisibleFlight());
  }

  updateTrackStatus() {
    this.ui.trackStatus.textContent = trackStatusText(this.trackState, this.selectedPathPoints().length);
  }

  drawFlightTrack() {
    const { width, height } = this.lastSize;
    let d = "";
    if (this.trackVisible && this.selectedFlightSession && width && height) {
      d = projectFlightTrack(this.selectedPathPoints(), this.zoom, this.center, width, height).join(" ");
    }
    this.ui.trackGlow.setAttribute("d", d);
    this.ui.trackLine.setAttribute("d", d);
  }

  atcQueryContext() {
    const flight = this.selectedVisibleFlight();
    if (flight) {
      return { lat: flight.latitude, lon: flight.longitude, departure: flight.departure, arrival: flight.arrival };
    }
    const { lat, lon } = inverseMercator(this.center.x, this.center.y, this.zoom);
    return { lat, lon, departure: "", arrival: "" };
  }

  refreshATC(force) {
    if (!this.atcVisible || !this.atcLoader || this.atcInFlight) return Promise.resolve();
    const now = this.now();
    if (!force && now - this.atcLastFetch < ATC_REFRESH_MS) return Promise.resolve();
    this.atcInFlight = true;
    this.atcLastFetch = now;
    const context = this.atcQueryContext();
    return Promise.resolve()
      .then(() => this.atcLoader(context))
      .then((answer) => {
        this.atcControllers = normalizeATCControllers(answer && answer.controllers);
        this.atcMessage = answer && answer.available === true
          ? `VATSIM · ${this.atcControllers.length} mapped controllers · approximate positions`
          : ATC_UNAVAILABLE;
      }, () => {
        this.atcControllers = [];
        this.atcMessage = ATC_UNAVAILABLE;
      })
      .then(() => {
        this.atcInFlight = false;
        this.drawATC();
      });
  }

  drawATC() {
    const ui = this.ui;
    ui.atcNote.hidden = !this.atcVisible;
    ui.atcNote.textContent = this.atcMessage || ATC_DEFAULT_NOTE;
    const fragment = document.createDocumentFragment();
    if (this.atcVisible && this.lastSize.width && this.lastSize.height) {
      for (const controller of this.atcControllers) {
        const point = this.screen(controller.latitude, controller.longitude);
        if (this.isOutside(point, 50)) continue;
        const text = `${controller.callsign} · ${controller.frequency} MHz · approximate station location`;
        const marker = makeButton("acars-map-atc-marker", controller.facility);
        setLabel(marker, text);
        marker.style.left = `${point.x}px`;
        marker.style.top = `${point.y}px`;
        marker.addEventListener("click", () => {
          ui.atcNote.textContent = text;
        });
        fragment.appendChild(marker);
      }
    }
    ui.atcMarkers.replaceChildren(fragment);
  }
}
