// The live map in a real page with the real stylesheets: fitting, zoom limits,
// dragging, the tile warning with "Retry tiles", and stale track answers.
// Tiles come from the core's relay path, answered here by the test.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { fixturePage, openBrowser } from "../support/browser.mjs";

// A 1 x 1 PNG; a tile image stretches it.
const TILE = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");
const RELAY = { enabled: true, styles: ["streets"] };

let harness;
before(async () => {
  harness = await openBrowser({ pages: { "/live-map-test.html": fixturePage("live-map.html") } });
});
after(async () => {
  harness.assertLoopbackOnly();
  await harness.close();
});

// Serves relayed tiles; `fail(url, count)` decides which answer 503.
async function mapPage({ fail = () => false, capabilities = RELAY, options = {} } = {}) {
  const page = await harness.newPage({ width: 1000, height: 640 });
  const tiles = [];
  await page.route("**/__nvacars/map/tiles/**", (route) => {
    const url = new URL(route.request().url()).pathname;
    tiles.push(url);
    if (fail(url, tiles.length)) return route.fulfill({ status: 503, body: "busy" });
    return route.fulfill({ status: 200, contentType: "image/png", body: TILE });
  });
  await page.goto(harness.url("live-map-test.html"));
  await page.waitForFunction(() => window.mapReady === true);
  await page.evaluate(([c, o]) => window.makeMap(c, o), [capabilities, options]);
  return { page, tiles };
}

function flight(session, latitude, longitude, extra = {}) {
  return { session, callsign: `MRV${session}`, latitude, longitude, heading_deg: 90, altitude_ft: 35000,
    groundspeed_kt: 450, source: "norvane_acars", departure: "BIKF", arrival: "EGLL",
    departure_latitude: 63.985, departure_longitude: -22.605, arrival_latitude: 51.47, arrival_longitude: -0.4543,
    ...extra };
}

// Marker centres relative to the viewport, and the viewport's size.
async function markerBoxes(page) {
  return page.evaluate(() => {
    const viewport = document.querySelector(".acars-map-viewport").getBoundingClientRect();
    const markers = [...document.querySelectorAll(".acars-map-aircraft")].map((m) => {
      const box = m.getBoundingClientRect();
      return { x: box.left + box.width / 2 - viewport.left, y: box.top + box.height / 2 - viewport.top,
        label: m.getAttribute("aria-label") };
    });
    return { width: viewport.width, height: viewport.height, markers };
  });
}

const mapState = (page) => page.evaluate(() => ({ zoom: map.zoom, center: { ...map.center },
  tiles: document.querySelectorAll(".acars-map-tile").length, dragging: map.ui.viewport.classList.contains("is-dragging") }));

test("the first feed fits every aircraft inside the map; later feeds keep the pilot's view", async () => {
  const { page } = await mapPage();
  const cases = [
    { name: "north atlantic", flights: [flight("1", 64, -22), flight("2", 51.5, -0.5), flight("3", 40.6, -73.8)] },
    { name: "across the antimeridian", flights: [flight("1", 52, 178), flight("2", 48, -176), flight("3", 45, 179.5)] },
    { name: "a single flight", flights: [flight("1", 47.4, 8.5)] },
  ];
  for (const { name, flights } of cases) {
    await page.evaluate(() => window.makeMap({ enabled: true, styles: ["streets"] }));
    await page.evaluate((f) => map.setFlights({ generated_at: "", flights: f }), flights);
    const { width, height, markers } = await markerBoxes(page);
    assert.ok(width > 800 && height > 400, `${name}: the stylesheet sizes the viewport (${width}x${height})`);
    assert.equal(markers.length, flights.length, name);
    for (const m of markers) {
      assert.ok(m.x > 0 && m.x < width && m.y > 0 && m.y < height, `${name}: ${m.label} at ${m.x},${m.y}`);
    }
    const { zoom } = await mapState(page);
    if (name === "a single flight") assert.equal(zoom, 7);
    if (name === "across the antimeridian") assert.ok(zoom >= 4, `fitted across, not around the world (zoom ${zoom})`);
  }

  // The pilot zooms out; the next feed neither refits nor moves the view.
  await page.click(".acars-map-zoom-out");
  const before = await mapState(page);
  await page.evaluate(() => map.setFlights({ flights: [{ session: "1", callsign: "MRV1", latitude: 47.5, longitude: 8.6 },
    { session: "9", callsign: "MRV9", latitude: -33.9, longitude: 151.2 }] }));
  assert.deepEqual(await mapState(page), before);
});

test("zoom stays within 2 to 16 from the buttons and the wheel, and each drawing takes at most 45 tiles", async () => {
  const { page, tiles } = await mapPage();
  for (let i = 0; i < 15; i++) await page.click(".acars-map-zoom-in");
  assert.equal((await mapState(page)).zoom, 16);
  // Above zoom 11 the relay's zoom-11 tile is drawn enlarged.
  assert.ok(tiles.length > 0 && tiles.every((t) => Number(t.split("/")[5]) <= 11), tiles.slice(-3).join(" "));

  const viewport = page.locator(".acars-map-viewport");
  await viewport.hover();
  for (let i = 0; i < 16; i++) await page.mouse.wheel(0, 120);
  assert.equal((await mapState(page)).zoom, 2);
  for (let i = 0; i < 3; i++) await page.click(".acars-map-zoom-out");
  assert.equal((await mapState(page)).zoom, 2);
  await viewport.hover();
  await page.mouse.wheel(0, -120);
  assert.equal((await mapState(page)).zoom, 3);

  await page.setViewportSize({ width: 2400, height: 1400 });
  await page.evaluate(() => { document.getElementById("target").style.cssText = "width:2300px;height:1300px"; });
  await page.evaluate(() => { map.setZoom(6); });
  await page.waitForFunction(() => map.lastSize.width > 2000);
  const { tiles: shown } = await mapState(page);
  assert.ok(shown > 0 && shown <= 45, `${shown} tile images`);
});

test("dragging moves the map with the pointer and ends following", async () => {
  const { page } = await mapPage();
  await page.evaluate((f) => map.setFlights({ flights: f }), [flight("1", 50, 10), flight("2", 52, 14)]);
  await page.evaluate(() => { map.followSelected = true; map.updateFollowButton(); });
  const start = await mapState(page);
  const [markerBefore] = (await markerBoxes(page)).markers;
  const box = await page.locator(".acars-map-viewport").boundingBox();
  // Start on empty map: the middle of the left edge, clear of the markers and the overlays.
  const x0 = box.x + 40;
  const y0 = box.y + box.height / 2;
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  await page.mouse.move(x0 + 60, y0 - 20, { steps: 3 });
  await page.mouse.move(x0 + 120, y0 - 40, { steps: 3 });
  const during = await mapState(page);
  assert.equal(during.dragging, true);
  await page.mouse.up();
  const end = await mapState(page);
  assert.equal(end.dragging, false);
  assert.ok(Math.abs(end.center.x - (start.center.x - 120)) < 1e-6, `x ${start.center.x} -> ${end.center.x}`);
  assert.ok(Math.abs(end.center.y - (start.center.y + 40)) < 1e-6, `y ${start.center.y} -> ${end.center.y}`);
  const [markerAfter] = (await markerBoxes(page)).markers;
  assert.ok(Math.abs(markerAfter.x - markerBefore.x - 120) < 1 && Math.abs(markerAfter.y - markerBefore.y + 40) < 1);
  assert.equal(await page.evaluate(() => map.followSelected), false);
  assert.equal(await page.getAttribute(".acars-map-follow", "aria-pressed"), "false");
});

test("three failed tiles show the warning; Retry tiles asks for the visible tiles again", async () => {
  // The first three tile answers fail, every later one loads.
  const { page, tiles } = await mapPage({ fail: (url, count) => count <= 3 });
  const warning = page.locator(".acars-map-provider-message");
  await page.waitForFunction(() => map.failedTiles.size >= 3);
  await warning.waitFor({ state: "visible" });
  assert.equal(await page.textContent(".acars-map-provider-text"),
    "OpenStreetMap tiles are temporarily unavailable. Offline coastline shown; use Retry tiles.");
  // Failed tiles are gone, so the world map shows through.
  const failed = await page.evaluate(() => [...map.failedTiles]);
  assert.equal(failed.length, 3);
  assert.ok(await page.evaluate(() => document.querySelectorAll(".acars-map-world-image").length) === 5);
  await page.waitForFunction(() => map.loadingTiles.size === 0);
  const visibleTiles = await page.evaluate(() => map.tileNodes.size + map.failedTiles.size);

  const asked = tiles.length;
  await page.click(".acars-map-retry-tiles");
  await warning.waitFor({ state: "hidden" });
  await page.waitForFunction(() => map.loadingTiles.size === 0 && map.tileQueue.length === 0);
  assert.equal(await page.evaluate(() => map.failedTiles.size), 0);
  // The failed tiles are asked for again; the loaded ones may come from the HTTP cache.
  const again = tiles.slice(asked);
  for (const key of failed) assert.ok(again.includes(`/__nvacars/map/tiles/${key}`), `${key} again`);
  assert.equal(await page.evaluate(() => document.querySelectorAll(".acars-map-tile").length), visibleTiles);
});

test("fewer than three failed tiles show no warning", async () => {
  const { page } = await mapPage({ fail: (url, count) => count <= 2 });
  await page.waitForFunction(() => map.failedTiles.size === 2 && map.loadingTiles.size === 0 && map.tileQueue.length === 0);
  assert.equal(await page.isVisible(".acars-map-provider-message"), false);
});

test("a track answer that arrives after a newer request or a deselection is dropped", async () => {
  const { page } = await mapPage();
  await page.evaluate((f) => map.setFlights({ flights: f }), [flight("A", 50, 10), flight("B", 52, 14)]);
  const click = (label) => page.locator(`.acars-map-aircraft[aria-label^="${label}"]`).click();
  const answer = (index, session, points) => page.evaluate(([i, s, p]) => {
    window.trackCalls[i].resolve({ session: s, points: p });
    return new Promise((r) => setTimeout(r, 0));
  }, [index, session, points]);
  const trackA = [[49, 8], [49.5, 9], [50, 10]];
  const trackB = [[51, 12], [51.5, 13], [51.8, 13.5], [52, 14]];

  await click("MRVA");
  await click("MRVB");
  assert.deepEqual(await page.evaluate(() => window.trackCalls.map((c) => c.argument)), ["A", "B"]);
  assert.equal(await page.textContent(".acars-map-track-status"), "Loading recorded flight path…");
  await answer(1, "B", trackB);
  await answer(0, "A", trackA);
  const shown = await page.evaluate(() => ({ track: map.activeTrack, status: map.ui.trackStatus.textContent,
    callsign: map.ui.callsign.textContent, line: map.ui.trackLine.getAttribute("d") }));
  assert.deepEqual(shown.track, trackB);
  assert.equal(shown.callsign, "MRVB");
  assert.equal(shown.status, "Flown track · 4 positions");
  assert.match(shown.line, /^M[\d.-]+ [\d.-]+( L[\d.-]+ [\d.-]+){3}$/);

  // Closed while A's second load is on its way: its answer draws nothing.
  await page.evaluate(() => { map.trackCache.clear(); });
  await click("MRVA");
  await page.click(".acars-map-detail-close");
  await answer(2, "A", trackA);
  const closed = await page.evaluate(() => ({ track: map.activeTrack, hidden: map.ui.detail.hidden,
    line: map.ui.trackLine.getAttribute("d"), selected: map.selectedFlightSession }));
  assert.deepEqual(closed, { track: [], hidden: true, line: "", selected: "" });
  assert.deepEqual(harness.consoleErrors, []);
});

test("a map waiting for the core's tile offer draws only the world map until the offer comes", async () => {
  const { page, tiles } = await mapPage({ capabilities: null, options: { tileSource: "pending" } });
  await page.evaluate((f) => map.setFlights({ flights: f }), [flight("1", 50, 10), flight("2", 40, -74)]);
  assert.equal(tiles.length, 0);
  assert.equal(await page.evaluate(() => document.querySelectorAll(".acars-map-tile").length), 0);
  assert.equal(await page.evaluate(() => document.querySelectorAll(".acars-map-world-image").length), 5);
  await page.evaluate((c) => map.setTileSource(c), RELAY);
  await page.waitForFunction(() => document.querySelectorAll(".acars-map-tile").length > 0);
  // An image asks for its tile a moment after it is placed: wait for the requests themselves.
  for (let waited = 0; tiles.length === 0 && waited < 10000; waited += 50) await page.waitForTimeout(50);
  assert.ok(tiles.length > 0 && tiles.every((t) => t.startsWith("/__nvacars/map/tiles/streets/")), tiles.join(" "));
});

// What the detail panel, the toolbar and the marker show of one feed.
const panel = (page) => page.evaluate(() => {
  const text = (sel) => document.querySelector(sel)?.textContent ?? null;
  const values = Object.fromEntries([...document.querySelectorAll(".acars-map-detail-value")]
    .map((row) => [row.querySelector("dt").textContent, row.querySelector("dd").textContent]));
  return {
    hidden: document.querySelector(".acars-map-detail").hidden,
    airline: text(".acars-map-detail-airline"), callsign: text(".acars-map-detail-callsign"),
    route: text(".acars-map-detail-route"), values, freshness: text(".acars-map-detail-freshness"),
    progress: text(".acars-map-detail-progress"), fallback: text(".acars-map-airline-fallback"),
    fallbackShown: !document.querySelector(".acars-map-airline-fallback").hidden,
    logoShown: !document.querySelector(".acars-map-airline-logo").hidden,
    departureGround: document.querySelector(".acars-map-departure-ground").disabled,
    arrivalGround: document.querySelector(".acars-map-arrival-ground").disabled,
    status: text(".acars-map-status"), count: text(".acars-map-count"), track: text(".acars-map-track-status"),
  };
});

test("the detail panel shows the feed's texts with their fallbacks, collapses, and zooms to an airport", async () => {
  const { page } = await mapPage();
  // Every instance writes its one style, whatever the store held.
  await page.evaluate(() => localStorage.setItem("nvacars.map.style.v1", "satellite"));
  await page.evaluate(() => window.makeMap({ enabled: true, styles: ["streets"] }));
  assert.equal(await page.evaluate(() => localStorage.getItem("nvacars.map.style.v1")), "street");

  const now = Date.now();
  await page.evaluate((f) => map.setFlights({ flights: f }), [
    flight("1", 58, -12, { airline_name: "Marvessa VA", airline_icao: "MRV", aircraft: "A320 D-AMRV",
      phase: "cruise", tracking_client: "TAVIKTracker", pilot: "Ari Tavik", heading_deg: 450, altitude_ft: 35012.4,
      groundspeed_kt: 451.6, last_seen_at: new Date(now - 60000).toISOString(),
      // A loopback address that answers 404: the logo fails and the code shows instead.
      airline_logo_url: harness.url("no-such-logo.png") }),
    flight("2", 52.5, -1.5, { source: "phpvms", departure: "", departure_latitude: null, departure_longitude: null,
      aircraft: "", phase: "", pilot: "", tracking_client: "", airline_name: "", airline_icao: "" }),
  ]);
  assert.equal(await page.locator(".acars-map-aircraft-other").count(), 1);

  await page.locator('.acars-map-aircraft[aria-label^="MRV1 "]').click();
  await page.waitForFunction(() => !document.querySelector(".acars-map-airline-fallback").hidden);
  let shown = await panel(page);
  assert.equal(shown.hidden, false);
  assert.deepEqual([shown.airline, shown.callsign, shown.route], ["Marvessa VA", "MRV1", "BIKF → EGLL"]);
  assert.deepEqual(shown.values, { Aircraft: "A320 D-AMRV", Altitude: "35,012 ft", Groundspeed: "452 kt",
    Heading: "450°", Phase: "cruise", Tracking: "TAVIKTracker", Pilot: "Ari Tavik" });
  assert.match(shown.freshness, /^Last position: \d{1,2}:\d{2}/);
  assert.match(shown.progress, /^Direct-distance closure · ≈\d+% · [\d,]+ NM to destination · ≈\d+ min at current GS$/);
  assert.deepEqual([shown.fallback, shown.fallbackShown, shown.logoShown], ["MRV", true, false]);
  assert.deepEqual([shown.departureGround, shown.arrivalGround], [false, false]);
  assert.equal(shown.status, "MRV1 · BIKF → EGLL · 35,012 ft · 452 kt · TAVIKTracker");
  // The marker's symbol turns with the heading, wrapped into one turn.
  assert.equal(await page.evaluate(() => document.querySelector(".acars-map-aircraft.is-selected span").style.transform),
    "rotate(90deg)");

  await page.locator('.acars-map-aircraft[aria-label^="MRV2 "]').click();
  shown = await panel(page);
  assert.deepEqual([shown.airline, shown.route, shown.fallback], ["Airline", "— → EGLL", "✈"]);
  assert.deepEqual(shown.values, { Aircraft: "Not reported", Altitude: "35,000 ft", Groundspeed: "450 kt",
    Heading: "90°", Phase: "Not reported", Tracking: "Other ACARS", Pilot: "Not publicly reported" });
  assert.equal(shown.freshness, "Last position time unavailable");
  assert.equal(shown.progress, "Direct-route progress unavailable (airport coordinates not reported)");
  assert.equal(await page.getAttribute(".acars-map-detail-progress", "title"),
    "Approximate closure of airport-to-airport direct distance, not percent of filed route flown. " +
    "ETA assumes current groundspeed remains constant.");
  assert.deepEqual([shown.departureGround, shown.arrivalGround], [true, false]);
  // Only the arrival has a position: one airport marker, and no direct route.
  assert.deepEqual(await page.$$eval(".acars-map-airport", (nodes) => nodes.map((n) => [n.className, n.textContent,
    n.getAttribute("aria-label")])), [["acars-map-airport acars-map-airport-arrival", "EGLL",
    "Arrival airport · zoom to ground map"]]);
  assert.equal(await page.getAttribute(".acars-map-direct-route", "d"), "");
  assert.match(await page.getAttribute(".acars-map-remaining-route", "d"), /^M[\d.-]+ [\d.-]+ L[\d.-]+ [\d.-]+$/);

  await page.click(".acars-map-detail-collapse");
  assert.equal(await page.evaluate(() => document.querySelector(".acars-map-detail").classList.contains("is-collapsed")), true);
  assert.deepEqual(await page.$eval(".acars-map-detail-collapse", (b) => [b.textContent, b.title, b.getAttribute("aria-label")]),
    ["+", "Expand flight details", "Expand flight details"]);
  await page.click(".acars-map-detail-collapse");
  assert.deepEqual(await page.$eval(".acars-map-detail-collapse", (b) => [b.textContent, b.title]),
    ["−", "Collapse flight details"]);

  // A disabled ground button does nothing; the arrival's zooms to 14 on the airport.
  await page.evaluate(() => map.focusAirport("departure"));
  const before = await mapState(page);
  assert.notEqual(before.zoom, 14);
  await page.click(".acars-map-arrival-ground");
  const after = await mapState(page);
  const expected = await page.evaluate(() => liveMap.mercatorPosition(51.47, -0.4543, 14));
  assert.equal(after.zoom, 14);
  assert.ok(Math.abs(after.center.x - expected.x) < 1e-6 && Math.abs(after.center.y - expected.y) < 1e-6);
  assert.deepEqual(harness.consoleErrors, []);
});

test("the source filter, a flight without a session, a track of another session, and follow mode", async () => {
  const { page } = await mapPage();
  const feed = (bLongitude) => page.evaluate((f) => map.setFlights({ flights: f }), [
    flight("A", 50, 10),
    flight("", 52, bLongitude, { callsign: "MRVB", source: "phpvms" }),
  ]);
  await feed(14);
  assert.equal(await page.textContent(".acars-map-count"), "2 live aircraft");

  // Keyed by callsign and route: that key goes to the loader, which the core refuses.
  await page.locator('.acars-map-aircraft[aria-label^="MRVB "]').click();
  assert.equal(await page.evaluate(() => window.trackCalls.at(-1).argument), "MRVB|BIKF|EGLL");
  await page.evaluate(() => {
    window.trackCalls.at(-1).reject(new Error("flight track unavailable"));
    return new Promise((r) => setTimeout(r, 0));
  });
  assert.equal(await page.evaluate(() => map.trackState), "local");
  assert.equal(await page.textContent(".acars-map-track-status"), "Showing positions received since map opened");
  assert.equal(await page.getAttribute(".acars-map-track-line", "d"), "");
  // The next feed moves it: the trail since the map opened is the path.
  await feed(14.5);
  assert.equal(await page.textContent(".acars-map-track-status"), "Flown track · 2 positions");
  assert.match(await page.getAttribute(".acars-map-track-line", "d"), /^M[\d.-]+ [\d.-]+ L[\d.-]+ [\d.-]+$/);

  // Only this program's flights: the other source's selection goes with its panel.
  await page.click('.acars-map-filter[data-filter="norvane"]');
  const filtered = await panel(page);
  assert.equal(filtered.hidden, true);
  assert.equal(filtered.count, "1 shown · 2 total");
  assert.equal(await page.evaluate(() => map.selectedFlightSession), "");
  assert.deepEqual(await page.$$eval(".acars-map-filter", (nodes) => nodes.map((n) => [n.textContent,
    n.getAttribute("aria-pressed")])), [["All flights", "false"], ["TAVIKTracker", "true"], ["Other ACARS", "false"]]);
  assert.equal(await page.locator(".acars-map-aircraft").count(), 1);
  await page.click('.acars-map-filter[data-filter="other"]');
  assert.equal(await page.textContent(".acars-map-count"), "1 shown · 2 total");
  await page.click('.acars-map-filter[data-filter="all"]');

  // An answer for another session is kept as an empty track.
  await page.locator('.acars-map-aircraft[aria-label^="MRVA "]').click();
  await page.evaluate(() => {
    window.trackCalls.at(-1).resolve({ session: "B", points: [[49, 8], [50, 10]] });
    return new Promise((r) => setTimeout(r, 0));
  });
  assert.deepEqual(await page.evaluate(() => ({ state: map.trackState, cached: map.trackCache.get("A").points,
    track: map.activeTrack })), { state: "loaded", cached: [], track: [] });
  assert.equal(await page.textContent(".acars-map-track-status"), "Flight track will appear as positions are recorded");

  // Follow: the view stays on the selected aircraft as the feed moves it.
  await page.click(".acars-map-follow");
  assert.equal(await page.getAttribute(".acars-map-follow", "aria-pressed"), "true");
  await page.evaluate((f) => map.setFlights({ flights: f }), [flight("A", 51, 12)]);
  const followed = await page.evaluate(() => ({ center: map.center, want: liveMap.mercatorPosition(51, 12, map.zoom) }));
  assert.ok(Math.abs(followed.center.x - followed.want.x) < 1e-6 && Math.abs(followed.center.y - followed.want.y) < 1e-6);
  // "⌖" ends following and fits.
  await page.click(".acars-map-fit");
  assert.equal(await page.getAttribute(".acars-map-follow", "aria-pressed"), "false");
  assert.deepEqual(harness.consoleErrors, []);
});

test("the controller layer: loaded when switched on, near the selection, at most every 90 s unless asked", async () => {
  const { page } = await mapPage();
  await page.evaluate((f) => map.setFlights({ flights: f }), [flight("A", 39.5, -94.5, { departure: "KMCI", arrival: "KORD" })]);
  const note = () => page.evaluate(() => {
    const n = document.querySelector(".acars-map-atc-note");
    return n.hidden ? null : n.textContent;
  });
  assert.equal(await note(), null);
  const answer = (how, value) => page.evaluate(([h, v]) => {
    window.atcCalls.at(-1)[h](h === "reject" ? new Error(v) : v);
    return new Promise((r) => setTimeout(r, 0));
  }, [how, value]);

  await page.click(".acars-map-atc");
  assert.equal(await page.getAttribute(".acars-map-atc", "aria-pressed"), "true");
  assert.equal(await note(), "Loading VATSIM controllers…");
  // No selection: the centre of the map, without airports.
  const first = await page.evaluate(() => ({ asked: window.atcCalls.at(-1).argument,
    centre: liveMap.inverseMercator(map.center.x, map.center.y, map.zoom) }));
  assert.ok(Math.abs(first.asked.lat - first.centre.lat) < 1e-9 && Math.abs(first.asked.lon - first.centre.lon) < 1e-9);
  assert.deepEqual([first.asked.departure, first.asked.arrival], ["", ""]);
  await answer("resolve", { available: true, controllers: [
    { callsign: "KC_CTR", frequency: "127.900", facility: "CTR", latitude: 39.3, longitude: -94.7, distance_nm: 20 },
    { callsign: "kc_app", frequency: "119.100", facility: "APP", latitude: 39.3, longitude: -94.7 },
  ] });
  assert.equal(await note(), "VATSIM · 1 mapped controllers · approximate positions");
  const markers = await page.$$eval(".acars-map-atc-marker", (nodes) => nodes.map((n) => [n.textContent,
    n.getAttribute("aria-label")]));
  assert.deepEqual(markers, [["CTR", "KC_CTR · 127.900 MHz · approximate station location"]]);
  await page.click(".acars-map-atc-marker");
  assert.equal(await note(), "KC_CTR · 127.900 MHz · approximate station location");

  // A feed's refresh within 90 s asks nothing; a new selection asks at once, near that flight.
  await page.evaluate(() => map.refreshATC(false));
  assert.equal(await page.evaluate(() => window.atcCalls.length), 1);
  await page.locator(".acars-map-aircraft").click();
  assert.deepEqual(await page.evaluate(() => window.atcCalls.at(-1).argument),
    { lat: 39.5, lon: -94.5, departure: "KMCI", arrival: "KORD" });
  await answer("reject", "VATSIM feed unavailable");
  assert.equal(await note(), "VATSIM controllers temporarily unavailable");
  assert.equal(await page.locator(".acars-map-atc-marker").count(), 0);
  await page.evaluate(() => { void map.refreshATC(true); });
  await answer("resolve", { available: false, controllers: [] });
  assert.equal(await note(), "VATSIM controllers temporarily unavailable");

  await page.click(".acars-map-atc");
  assert.equal(await note(), null);
  assert.equal(await page.evaluate(() => window.atcCalls.length), 3);
  assert.deepEqual(harness.consoleErrors, []);
});
