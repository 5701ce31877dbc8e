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
  assert.ok(tiles.length > 0 && tiles.every((t) => t.startsWith("/__nvacars/map/tiles/streets/")));
});
