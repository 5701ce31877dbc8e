import { test } from "node:test";
import assert from "node:assert/strict";

import * as map from "../../../frontend/dist/live-map.mjs";
import { buildSettings } from "../../../frontend/dist/build-settings.mjs";

const near = (actual, expected, tolerance, message) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${message}: ${actual} is not ${expected} ± ${tolerance}`);

test("the module loads without a page", () => {
  // Importing it here, in node, with no document or window, is the check; the class is there to be made later.
  assert.equal(typeof map.LiveFlightMap, "function");
  assert.equal(typeof globalThis.document, "undefined");
});

test("mercator reference values", () => {
  const cases = [
    // [lat, lon, zoom, x, y]
    [0, 0, 0, 128, 128],
    [0, 0, 1, 256, 256],
    [85.05112878, -180, 0, 0, 0],
    [89.9, 180, 0, 256, 0],
    [-90, 0, 2, 512, 1024],
    [51.5, -0.1275, 3, 1023.2746666666667, 681.07990116991],
    [-33.9, 151.2, 5, 7536.64, 4916.810944429542],
    ["x", undefined, 1, 256, 256],
  ];
  for (const [lat, lon, zoom, x, y] of cases) {
    const p = map.mercatorPosition(lat, lon, zoom);
    near(p.x, x, 1e-6, `x of ${lat},${lon}`);
    near(p.y, y, 1e-4, `y of ${lat},${lon}`);
  }
  const back = map.inverseMercator(1023.2746666666667 + 2048, 681.07990116991, 3);
  near(back.lat, 51.5, 1e-9, "inverse latitude");
  near(back.lon, -0.1275, 1e-9, "inverse longitude wrapped into one world");
});

test("tile plan and addresses", () => {
  assert.deepEqual(map.mapTilePlan("satellite", 5), [{ layer: "osm", zoom: 5, tileSize: 256 }]);
  assert.equal(map.mapTileURL("osm", 3, 4, 2), `${buildSettings.osmTileURL}/3/4/2.png`);
  assert.ok(buildSettings.osmTileURL.startsWith("https://"));
  assert.throws(() => map.mapTileURL("imagery", 3, 4, 2), { message: "Unsupported map layer" });

  // Relayed street tiles stop at zoom 11 and are drawn enlarged above it.
  assert.deepEqual(map.mapTilePlan("street", 9, "relay"), [{ layer: "streets", zoom: 9, tileSize: 256 }]);
  assert.deepEqual(map.mapTilePlan("street", 14, "relay"), [{ layer: "streets", zoom: 11, tileSize: 2048 }]);
  assert.equal(map.mapTileURL("streets", 11, 1080, 700), "/__nvacars/map/tiles/streets/11/1080/700");
  const sources = [
    [{ enabled: true, styles: ["labels", "streets"] }, "relay"],
    [{ enabled: true, styles: ["imagery"] }, "osm"],
    [{ enabled: false, styles: ["streets"] }, "osm"],
    [{ enabled: true, styles: null }, "osm"],
    [null, "osm"],
  ];
  for (const [capabilities, source] of sources) {
    assert.equal(map.tileSourceFromCapabilities(capabilities), source, JSON.stringify(capabilities));
  }
});

test("airline logo addresses", () => {
  const cases = [
    [" https://cdn.example.com/logo.png ", "https://cdn.example.com/logo.png"],
    ["HTTP://Example.com", "http://example.com/"],
    ["javascript:alert(1)", ""],
    ["data:image/png;base64,AAAA", ""],
    ["//cdn.example.com/logo.png", ""],
    ["https://cdn.example.com/a logo.png", ""],
    ["https://user:pw@cdn.example.com/logo.png", ""],
    ["https://user@cdn.example.com/logo.png", ""],
    ["https://", ""],
    [`https://cdn.example.com/${"a".repeat(1000)}`, `https://cdn.example.com/${"a".repeat(1000)}`],
    [`https://cdn.example.com/${"a".repeat(1001)}`, ""],
    [null, ""],
    [42, ""],
  ];
  for (const [input, output] of cases) assert.equal(map.safeAirlineLogoURL(input), output, String(input));
});

const feedFlight = (extra = {}) => ({
  session: "s", callsign: "MRV1", departure: "EDDF", arrival: "LFPG", latitude: 50, longitude: 8,
  source: "norvane_acars", ...extra,
});

test("feed normalisation", () => {
  assert.deepEqual(map.normalizeMapFlights({ flights: null }), []);
  assert.deepEqual(map.normalizeMapFlights(null), []);

  // 200 entries, one invalid in every ten: only the valid ones among the first 150 remain.
  const many = Array.from({ length: 200 }, (_, i) =>
    feedFlight({ session: `s${i}`, latitude: i % 10 === 0 ? 91 : 10 + i / 100 }));
  const kept = map.normalizeMapFlights({ flights: many });
  assert.equal(kept.length, 135);
  assert.equal(kept[kept.length - 1].session, "s149");

  const positions = [[0, 0, false], [0, 1, true], [90, 180, true], [-90.1, 0, false], [10, 181, false],
    [NaN, 5, false], ["10", 5, false], [null, 5, false]];
  for (const [latitude, longitude, valid] of positions) {
    assert.equal(map.normalizeMapFlights({ flights: [feedFlight({ latitude, longitude })] }).length, valid ? 1 : 0,
      `${latitude},${longitude}`);
  }

  const [flight] = map.normalizeMapFlights({ flights: [{
    callsign: "", latitude: 48.1, longitude: 11.6, source: "Norvane_ACARS", tracking_client: "",
    departure: "EDDM-TOO-LONG-CODE", aircraft: "A".repeat(60), heading_deg: "90", altitude_ft: null,
    airline_logo_url: "javascript:alert(1)", pilot: "✈".repeat(90),
    departure_latitude: 48.35, departure_longitude: 11.78, arrival_latitude: null, arrival_longitude: 2.5,
  }] });
  assert.deepEqual(flight, {
    session: "", callsign: "Flight", departure: "EDDM-TOO-L", arrival: "", aircraft: "A".repeat(45), phase: "",
    latitude: 48.1, longitude: 11.6, heading_deg: 0, altitude_ft: 0, groundspeed_kt: 0, source: "phpvms",
    last_seen_at: "", tracking_client: "Other ACARS", airline_icao: "", airline_name: "", airline_logo_url: "",
    pilot: "✈".repeat(80), departure_latitude: 48.35, departure_longitude: 11.78, arrival_latitude: null,
    arrival_longitude: null,
  });
  assert.equal(map.flightKey(flight), "Flight|EDDM-TOO-L|");
  assert.equal(map.normalizeMapFlights({ flights: [feedFlight()] })[0].tracking_client, "TAVIKTracker");
  assert.equal(map.flightKey(map.normalizeMapFlights({ flights: [feedFlight()] })[0]), "s");

  const mixed = map.normalizeMapFlights({ flights: [feedFlight({ session: "a" }),
    feedFlight({ session: "b", source: "phpvms" }), feedFlight({ session: "c", source: "other" })] });
  const sessions = (list) => list.map((f) => f.session);
  assert.deepEqual(sessions(map.filterMapFlights(mixed, "norvane")), ["a"]);
  assert.deepEqual(sessions(map.filterMapFlights(mixed, "other")), ["b", "c"]);
  assert.deepEqual(sessions(map.filterMapFlights(mixed, "bogus")), ["a", "b", "c"]);
});

test("great-circle distance reference values", () => {
  near(map.haversineNM(0, 0, 0, 1), 60.04046073261873, 1e-9, "one degree on the equator");
  near(map.haversineNM(50.0333, 8.5706, 49.0097, 2.5479), 242.57667500948133, 1e-9, "EDDF to LFPG");
  near(map.haversineNM(10, -179.5, 10, 179.5), map.haversineNM(10, 0, 10, 1), 1e-9, "across the antimeridian");
});

test("direct-route progress on an injected clock", () => {
  const now = Date.parse("2026-06-01T12:00:00Z");
  const at = (ms) => new Date(now + ms).toISOString();
  const base = { latitude: 50, longitude: 9, groundspeed_kt: 400, last_seen_at: at(-60000),
    departure_latitude: 50, departure_longitude: 8, arrival_latitude: 50, arrival_longitude: 10 };
  const progress = map.flightProgress(base, now);
  near(progress.totalNM, map.haversineNM(50, 8, 50, 10), 1e-9, "total");
  near(progress.fraction, 0.5, 0.01, "halfway");
  assert.equal(progress.etaMinutes, Math.round((progress.remainingNM / 400) * 60));

  const eta = (extra) => map.flightProgress({ ...base, ...extra }, now)?.etaMinutes;
  assert.equal(eta({ groundspeed_kt: 79 }), null);
  assert.equal(eta({ groundspeed_kt: 80 }) > 0, true);
  assert.equal(eta({ groundspeed_kt: 1201 }), null);
  assert.equal(eta({ last_seen_at: at(-16 * 60000) }), null, "16 minutes old");
  assert.equal(eta({ last_seen_at: at(3 * 60000) }), null, "3 minutes ahead");
  assert.equal(eta({ last_seen_at: at(120000) }) > 0, true, "2 minutes ahead is still fresh");
  assert.equal(eta({ last_seen_at: "" }) > 0, true, "no time counts as fresh");
  assert.equal(eta({ last_seen_at: "yesterday" }), null);

  assert.equal(map.flightProgress({ ...base, latitude: 60 }, now).fraction, 0, "moving away clamps at 0");
  assert.equal(map.flightProgress({ ...base, arrival_latitude: 50.025, arrival_longitude: 8 }, now), null,
    "airports 1.5 NM apart");
  assert.equal(map.flightProgress({ ...base, arrival_latitude: null }, now), null);
  assert.equal(map.flightProgress({ ...base, departure_latitude: 0, departure_longitude: 0 }, now), null);
});

test("track points: validity, duplicates and the cap", () => {
  assert.deepEqual(map.normalizeTrackPoints("no"), []);
  assert.deepEqual(map.normalizeTrackPoints([[10, 10], [10.00004, 10.00004], [10.00006, 10], [0, 0], [1, 2, 3],
    ["1", 2], [95, 0], [11, 11]]), [[10, 10], [10.00006, 10], [11, 11]]);
  const long = Array.from({ length: 400 }, (_, i) => [10 + i / 100, 20]);
  const kept = map.normalizeTrackPoints(long);
  assert.equal(kept.length, 320);
  assert.deepEqual(kept[319], [13.19, 20]);
});

test("track projection: antimeridian, jumps and single points", () => {
  const zoom = 2; // a 1024-pixel world
  const center = map.mercatorPosition(10, 179, zoom);
  const paths = map.projectFlightTrack([[10, 179], [10, -179.5]], zoom, center, 400, 200);
  assert.equal(paths.length, 1);
  const [, x1, x2] = paths[0].match(/^M(-?[\d.]+) [\d.-]+ L(-?[\d.]+) [\d.-]+$/);
  assert.equal(x1, "200.0", "the first point sits at the centre");
  near(Number(x2), 200 + (1.5 / 360) * 1024, 0.06, "the second point continues east, not around the world");

  // A jump of more than 0.24 world widths starts a new part; a part of one point is not drawn.
  const split = map.projectFlightTrack([[10, 0], [10, 1], [10, 100], [10, 101], [70, -100]], zoom,
    map.mercatorPosition(10, 50, zoom), 400, 200);
  assert.equal(split.length, 2);
  assert.ok(split.every((d) => /^M[^ML]+ L[^ML]+$/.test(d)), split.join(" | "));
  assert.deepEqual(map.projectFlightTrack([[10, 0], [10, 100]], zoom, center, 400, 200), []);
  assert.deepEqual(map.projectFlightTrack(null, zoom, center, 400, 200), []);
});

test("direct reference line", () => {
  const zoom = 3;
  const center = map.mercatorPosition(0, 180, zoom);
  const d = map.projectDirectReference({ lat: 0, lon: 179 }, { lat: 0.001, lon: -179 }, zoom, center, 100, 100);
  const [, x1, , x2] = d.match(/^M([\d.-]+) ([\d.-]+) L([\d.-]+) ([\d.-]+)$/);
  near(Number(x1), 50 - 2048 / 360, 0.06, "start west of the centre");
  near(Number(x2), 50 + 2048 / 360, 0.06, "end east of it, across the antimeridian");
  assert.equal(map.projectDirectReference({ lat: null, lon: 1 }, { lat: 1, lon: 1 }, zoom, center, 100, 100), "");
  assert.equal(map.projectDirectReference({ lat: 0, lon: 0 }, { lat: 1, lon: 1 }, zoom, center, 100, 100), "");
});

test("markers sit on the world copy nearest the centre", () => {
  const zoom = 2;
  // The centre panned far east, three worlds on.
  const center = { x: map.mercatorPosition(10, 170, zoom).x + 3 * 1024, y: map.mercatorPosition(10, 170, zoom).y };
  const p = map.screenPoint(10, -170, zoom, center, 800, 400);
  near(p.x, 400 + (20 / 360) * 1024, 1e-6, "east of the centre across the antimeridian");
  near(p.y, 200, 1e-6, "same latitude");
});

test("fitting the view", () => {
  assert.equal(map.fitMapView([], 800, 400), null);
  const single = map.fitMapView([{ latitude: 50, longitude: 8 }], 800, 400);
  assert.equal(single.zoom, 7);
  const at7 = map.mercatorPosition(50, 8, 7);
  near(single.center.x, at7.x, 1e-6, "centred on the flight");
  near(single.center.y, at7.y, 1e-6, "centred on the flight");

  // Two flights near the antimeridian fit across it, not around the world.
  const pacific = map.fitMapView([{ latitude: 20, longitude: 178 }, { latitude: 22, longitude: -178 }], 800, 400);
  assert.ok(pacific.zoom >= 6, `zoom ${pacific.zoom}`);
  const world = 256 * 2 ** pacific.zoom;
  const wrapped = ((pacific.center.x % world) + world) % world;
  near(Math.min(wrapped, world - wrapped), 0, 0.01 * world, "centre on the antimeridian");

  const spread = map.fitMapView([{ latitude: 50, longitude: 8 }, { latitude: 40, longitude: -74 }], 800, 400);
  assert.equal(spread.zoom, 3);
  // Without a size the fit assumes 570 by 270.
  assert.equal(map.fitMapView([{ latitude: 50, longitude: 8 }, { latitude: 40, longitude: -74 }], 0, 0).zoom, 2);
});

test("controllers", () => {
  const controller = (extra) => ({ callsign: "EDDF_TWR", frequency: "119.900", facility: "TWR", latitude: 50,
    longitude: 8.5, distance_nm: 12.6, ...extra });
  const cases = [
    [{}, { callsign: "EDDF_TWR", frequency: "119.900", facility: "TWR", latitude: 50, longitude: 8.5,
      distance_nm: 13 }],
    [{ frequency: "108.500" }, { frequency: "—" }],
    [{ frequency: "140.000" }, { frequency: "—" }],
    [{ frequency: "110.000" }, { frequency: "110.000" }],
    [{ frequency: "121.5" }, { frequency: "—" }],
    [{ distance_nm: -4 }, { distance_nm: 0 }],
    [{ distance_nm: null }, { distance_nm: null }],
    [{ facility: "APPROACH-CONTROL" }, { facility: "APPROACH" }],
  ];
  for (const [extra, expected] of cases) {
    const [got] = map.normalizeATCControllers([controller(extra)]);
    for (const [key, value] of Object.entries(expected)) assert.equal(got[key], value, `${JSON.stringify(extra)} ${key}`);
  }
  const dropped = [{ callsign: "eddf_twr" }, { callsign: "EDDF-TWR" }, { callsign: "AB" },
    { callsign: "A".repeat(21) }, { latitude: null }, { latitude: 0, longitude: 0 }, { longitude: 181 }];
  for (const extra of dropped) assert.deepEqual(map.normalizeATCControllers([controller(extra)]), [], JSON.stringify(extra));
  assert.equal(map.normalizeATCControllers(Array.from({ length: 100 }, () => controller({}))).length, 80);
  assert.deepEqual(map.normalizeATCControllers({}), []);
});

test("trails, track cache and the drawn path keep their caps", () => {
  const trails = new Map();
  const flight = (key, latitude) => ({ session: key, latitude, longitude: 5 });
  for (let i = 0; i < 200; i++) map.updateTrails(trails, [flight("a", 10 + i / 1000), flight("b", 20)]);
  assert.equal(trails.get("a").length, 180);
  assert.deepEqual(trails.get("a")[0], [10.02, 5], "the oldest are dropped");
  assert.equal(trails.get("b").length, 1, "a position that did not move is kept once");
  map.updateTrails(trails, [flight("a", 11)]);
  assert.deepEqual([...trails.keys()], ["a"], "a flight missing from the feed loses its trail");

  const cache = new Map();
  for (let i = 0; i < 40; i++) map.cacheTrack(cache, `s${i}`, i, []);
  map.cacheTrack(cache, "s10", 99, [[1, 1]]);
  assert.equal(cache.size, 35);
  assert.equal(cache.keys().next().value, "s5", "the first inserted go first");
  assert.deepEqual(cache.get("s10"), { time: 99, points: [[1, 1]] });

  // A recorded track of 320 points plus the current position: 321 positions counted, 320 drawn.
  const recorded = Array.from({ length: 320 }, (_, i) => [10 + i / 100, 20]);
  const path = map.pathWithCurrentPosition(recorded, { latitude: 13.2, longitude: 20 });
  assert.equal(path.length, 321);
  assert.equal(map.trackStatusText("loaded", path.length), "Flown track · 321 positions");
  const drawn = map.projectFlightTrack(path, 4, map.mercatorPosition(11, 20, 4), 500, 500);
  assert.equal(drawn.join(" ").split(/[ML]/).length - 1, 320);

  const cases = [
    [{ latitude: 13.19, longitude: 20.00005 }, 320, "too close to the last point"],
    [{ latitude: 21, longitude: 20 }, 320, "more than 7 degrees of latitude away"],
    [{ latitude: 13.2, longitude: -173 }, 320, "more than 7 degrees of longitude away"],
  ];
  for (const [current, length, name] of cases) {
    assert.equal(map.pathWithCurrentPosition(recorded, current).length, length, name);
  }
  assert.equal(map.pathWithCurrentPosition([[0.5, 179]], { latitude: 0.5, longitude: -178 }).length, 2,
    "longitude wraps");
  assert.deepEqual(map.pathWithCurrentPosition([], { latitude: 1, longitude: 1 }), []);
});

test("status and progress texts", () => {
  const cases = [
    ["loading", 5, "Loading recorded flight path…"],
    ["local", 1, "Showing positions received since map opened"],
    ["local", 2, "Flown track · 2 positions"],
    ["none", 0, "Flight track will appear as positions are recorded"],
    ["loaded", 1, "Flight track will appear as positions are recorded"],
  ];
  for (const [state, count, text] of cases) assert.equal(map.trackStatusText(state, count), text);

  assert.equal(map.progressText(null), "Direct-route progress unavailable (airport coordinates not reported)");
  assert.equal(map.progressText({ fraction: 0.426, remainingNM: 1234.4, etaMinutes: 95 }),
    "Direct-distance closure · ≈43% · 1,234 NM to destination · ≈95 min at current GS");
  assert.equal(map.progressText({ fraction: 1, remainingNM: 0.2, etaMinutes: null }),
    "Direct-distance closure · ≈100% · 0 NM to destination");

  const flight = { callsign: "MRV1", departure: "", arrival: "LFPG", altitude_ft: 35012.6, groundspeed_kt: 451.4,
    tracking_client: "TAVIKTracker" };
  assert.equal(map.markerDescription(flight), "MRV1 · LFPG · 35,013 ft · 451 kt · TAVIKTracker");
  assert.equal(map.markerDescription({ ...flight, arrival: "" }),
    "MRV1 · Route unavailable · 35,013 ft · 451 kt · TAVIKTracker");
});
