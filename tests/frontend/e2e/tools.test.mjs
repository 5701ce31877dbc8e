// The tool views against the real program: tracker_headless with its built-in
// front end, talking to fake-airline. Every view renders what the core hands
// it; outside pages only reach the tracker's opener, which records them; and
// hostile texts from the web service run nothing. One tracker, one browser.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { openBrowser } from "../support/browser.mjs";
import { finishTrackerFile, startTrackerWithAirline } from "../support/tracker.mjs";

const PHOTO = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");
const shots = process.env.TAVIK_SCREENSHOT_DIR || "";

let harness;
let programs;
let page;
const photoRequests = [];

before(async () => {
  programs = await startTrackerWithAirline();
  harness = await openBrowser();
  page = await harness.newPage({ width: 1500, height: 900 });
  // The one outside host a weather card may name; answered here, never sent.
  await page.route(/^https:\/\/upload\.wikimedia\.org\//, (route) => {
    photoRequests.push(route.request().url());
    return route.fulfill({ status: 200, contentType: "image/png", body: PHOTO });
  });
  if (shots) mkdirSync(shots, { recursive: true });
  await page.goto(programs.tracker.startAddress);
  await page.waitForSelector("#loginForm");
  await page.fill("#loginId", "pilot@marvessa.example");
  await page.fill("#loginPassword", "tavik-dev-password");
  await page.click(".login-submit");
  await page.waitForSelector(".shell .sidebar", { timeout: 30000 });
});
after(() => finishTrackerFile(harness, programs, { consoleErrors: true }));

// A press on the first element the selector finds once it is there. The
// page's click listener is all a button has; a synthetic click spares the
// pointer's stability checks, which cost a second each on a loaded machine.
const press = (selector) => page.locator(selector).first().dispatchEvent("click");

async function open(view) {
  await press(`.sidebar [data-view="${view}"], .radio-mini [data-view="${view}"]`);
  await page.waitForSelector(`.view-${view}`);
}

// The tools group of the sidebar opens once a tool view is shown.
async function openTool(view) {
  if (!(await page.$(`.sidebar [data-view="${view}"]`))) await press('.sidebar [data-action="toggle-tools"]');
  await open(view);
}

async function screenshots(name) {
  if (!shots) return;
  await page.screenshot({ path: join(shots, `tools-${name}-1500x900.png`) });
  await page.setViewportSize({ width: 780, height: 560 });
  // The small window shows the view's own content rather than the shared hero above it.
  await page.evaluate(() => document.querySelector(".view > .section-head")?.scrollIntoView());
  await page.screenshot({ path: join(shots, `tools-${name}-780x560.png`) });
  await page.setViewportSize({ width: 1500, height: 900 });
}

// The addresses the tracker's opener recorded so far ("opened <address>" lines).
const openedPages = () => programs.tracker.output().split("\n")
  .filter((line) => line.startsWith("opened ")).map((line) => line.slice("opened ".length));

async function opens(click, address) {
  const before = openedPages().length;
  await click();
  for (let tries = 0; tries < 100 && openedPages().length === before; tries++) await page.waitForTimeout(50);
  assert.deepEqual(openedPages().slice(before), [address]);
}

async function assertInert(where) {
  const ran = await page.evaluate(() => ({
    pwned: window.__pwned ?? null,
    images: document.querySelectorAll("#app img[src='x'], #app script").length,
  }));
  assert.deepEqual(ran, { pwned: null, images: 0 }, where);
}

const HOSTILE = `<img src=x onerror="window.__pwned=1">`;
const BREAKOUT = `"><script>window.__pwned=2</script>`;

test("dispatch: weather, the plan and both network pre-files, outside pages only recorded", async () => {
  await open("dispatch");
  const callsign = await page.textContent(".dispatch-callsign");
  assert.match(callsign, /^MVA\d+$/, "the next bid is dispatched");
  await press('[data-action="dispatch-refresh-weather"]');
  await page.waitForSelector(".dispatch-weather .weather-card .weather-metar");

  // The plan of the next bid: the import binds it and shows My Flights; dispatch then finds its route matched.
  await press('[data-action="dispatch-load-simbrief"]');
  await page.waitForFunction(() => document.querySelector(".topbar h1")?.textContent === "My Flights", null, { timeout: 20000 });
  await open("dispatch");
  await page.waitForSelector('.dispatch-plan .chip.tone-success');
  assert.equal(await page.textContent(".dispatch-plan .chip"), "Route matched");
  const plan = await page.evaluate(() => window.host.desktop.App.GetState().then((s) => s.simbrief));
  assert.ok(plan.icao_fpl.startsWith("(FPL-"), plan.icao_fpl);
  await screenshots("dispatch");

  await opens(() => press('[data-action="prefile-vatsim"]'),
    `https://my.vatsim.net/pilots/flightplan?raw=${encodeURIComponent(plan.icao_fpl.replace(/\s+/g, " ").trim())}`);
  await press('[data-action="prefile-ivao"]');
  await page.waitForSelector("#prefileIcaoText");
  assert.equal(await page.inputValue("#prefileIcaoText"), plan.icao_fpl.replace(/\s+/g, " ").trim());
  await opens(() => press('.prefile-dialog [data-action="open-ivao-prefile"]'), "https://fpl.ivao.aero/home");
  await opens(() => press('.prefile-dialog [data-action="open-simbrief"]'), "https://dispatch.simbrief.com/options/new");
  await press('[data-action="close-prefile-dialog"]');
  assert.equal(await page.$("#prefileIcaoText"), null);
});

test("SimBrief and weather: the loaded plan, and hostile weather fields shown as text", async () => {
  await openTool("simbrief");
  await page.waitForSelector(".simbrief-plan .simbrief-route");
  assert.match(await page.textContent(".simbrief-plan h3"), /^MVA\d+: [A-Z]{4} → [A-Z]{4}$/);
  assert.equal(await page.textContent(".simbrief-account strong"), "1042987");
  await screenshots("simbrief");
  await opens(() => press('.view-simbrief .section-head [data-action="open-simbrief"]'),
    "https://dispatch.simbrief.com/options/new");

  const observation = {
    icao: "EDDF", available: true, name: HOSTILE, raw_metar: `EDDF ${HOSTILE}`, flight_category: BREAKOUT,
    temperature_c: 15, temperature_f: 59, dewpoint_c: 8, wind_direction_deg: 250, wind_speed_kt: 10, wind_gust_kt: null,
    visibility_sm: BREAKOUT, altimeter_hpa: 1015, altimeter_inhg: 29.97, ceiling_ft: null, conditions: HOSTILE,
    observed_at: "", image_url: `https://upload.wikimedia.org/a.jpg");background-image:url("https://attacker.example/x`,
    image_page_url: "javascript:window.__pwned=3", image_credit: HOSTILE, image_license: HOSTILE,
  };
  const empty = { ...observation, icao: "", available: false, name: "", raw_metar: "", flight_category: "", image_url: "" };
  const answer = { source: HOSTILE, source_url: "javascript:window.__pwned=4", fetched_at: "", error: BREAKOUT,
    departure: observation, arrival: empty, alternate: empty };
  await programs.airline.control("POST", "/__fake/faults",
    { method: "GET", route: "/weather", repeat: true, steps: [{ status: 200, body: JSON.stringify(answer) }] });
  await open("dispatch");
  await press('[data-action="dispatch-refresh-weather"]');
  await openTool("weather");
  await page.waitForFunction((name) => document.querySelector(".view-weather .weather-station span")?.textContent === name,
    HOSTILE);
  await assertInert("weather");
  assert.ok((await page.textContent(".view-weather .weather-source")).includes(HOSTILE));
  // The photo stays one CSS address on the photo host; the credit's address is not http(s), so no credit.
  await page.waitForFunction(() => document.querySelector(".weather-card.with-photo"));
  const background = await page.$eval(".weather-card.with-photo", (card) => card.style.backgroundImage);
  assert.equal(background, 'url("https://upload.wikimedia.org/a.jpg%22%29;background-image:url%28%22https://attacker.example/x")');
  assert.equal(await page.$(".weather-photo-credit"), null);
  await screenshots("weather");
  const before = openedPages().length;
  await press('[data-action="open-weather-source"]');
  await page.waitForTimeout(300);
  assert.equal(openedPages().length, before, "a javascript: source opens nothing");
  assert.ok(photoRequests.every((url) => url.startsWith("https://upload.wikimedia.org/a.jpg")), photoRequests.join(" "));
  await programs.airline.control("DELETE", "/__fake/faults");
});

test("controllers: the core's list as the view shows it, and a hostile list run as text", async () => {
  await openTool("atc");
  await page.waitForFunction(() => document.querySelectorAll(".atc-table tbody tr").length > 0, null, { timeout: 20000 });
  const rows = await page.$$eval(".atc-table tbody tr", (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.equal(await page.textContent(".atc-panel .chip"), `${rows.length} results`);
  assert.ok(rows.length <= 80, `${rows.length} rows`);
  assert.ok(rows.every(([, , frequency, distance]) => frequency.endsWith(" MHz") &&
    (distance === "Airport match" || / NM approx\.$/.test(distance))), JSON.stringify(rows.slice(0, 3)));
  await screenshots("atc");

  const controller = (callsign, distance) => ({ callsign, frequency: BREAKOUT, facility: HOSTILE, latitude: 50, longitude: 8,
    visual_range_nm: 50, distance_nm: distance });
  const answer = { available: true, source: HOSTILE, updated_at: "", note: HOSTILE,
    controllers: [controller(HOSTILE, null), controller(BREAKOUT, 12.4)] };
  await programs.airline.control("POST", "/__fake/faults",
    { method: "GET", route: "/atc", repeat: true, steps: [{ status: 200, body: JSON.stringify(answer) }] });
  await press('[data-action="refresh-atc"]');
  await page.waitForFunction(() => document.querySelectorAll(".atc-table tbody tr").length === 2);
  const hostileRows = await page.$$eval(".atc-table tbody tr", (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.deepEqual(hostileRows, [[HOSTILE, HOSTILE, `${BREAKOUT} MHz`, "Airport match"], [BREAKOUT, HOSTILE, `${BREAKOUT} MHz`, "12 NM approx."]]);
  assert.equal(await page.textContent(".atc-note"), HOSTILE);
  await assertInert("controllers");
  await programs.airline.control("DELETE", "/__fake/faults");
});

test("logbook and replay: pages of the pilot's reports, a filed flight replayed on the map", async () => {
  await open("logbook");
  await page.waitForSelector(".logbook-table tbody tr");
  const total = (await page.evaluate(() => window.host.desktop.App.GetState())).logbook.total;
  assert.ok(total > 25, `${total} reports`);
  assert.equal(await page.textContent(".logbook-footer > span"), `Showing 1–25 of ${total}`);
  await press('[data-action="logbook-next"]');
  await page.waitForFunction((t) => document.querySelector(".logbook-footer > span")?.textContent === `Showing 26–${Math.min(t, 50)} of ${t}`, total);
  assert.equal(await page.$eval('[data-action="logbook-next"]', (b) => b.disabled), total <= 50);
  await page.selectOption("#logbookState", "rejected");
  await page.fill("#logbookQuery", "  ");
  await press(".logbook-filters [type=submit]");
  await page.waitForFunction(() => {
    const chips = [...document.querySelectorAll(".logbook-state .chip")];
    return chips.length > 0 && chips.every((c) => c.classList.contains("tone-warning"));
  });
  await page.selectOption("#logbookState", "all");
  await press(".logbook-filters [type=submit]");
  await page.waitForFunction((t) => document.querySelector(".logbook-footer > span")?.textContent === `Showing 1–25 of ${t}`, total);
  await screenshots("logbook");

  await press('.logbook-table [data-action="replay-flight"]');
  await page.waitForSelector(".view-replay .acars-map-aircraft", { timeout: 20000 });
  // The web service records 400 positions; the replay keeps the first 320.
  assert.equal(await page.textContent("[data-replay-counter]"), "1 / 320");
  await press('[data-action="replay-play"]');
  await page.waitForFunction(() => document.querySelector("[data-replay-counter]")?.textContent === "3 / 320");
  await press('[data-action="replay-play"]');
  assert.match(await page.textContent('[data-action="replay-play"]'), /Play/);
  await page.fill("#replayScrub", "200");
  await page.waitForFunction(() => document.querySelector("[data-replay-counter]")?.textContent === "201 / 320");
  assert.equal(await page.inputValue("#replayScrub"), "200");
  assert.match(await page.textContent(".view-replay .acars-map-track-status"), /^Flown track · 201 positions$/);
  // The flown track is drawn as a line, not only counted.
  assert.match(await page.getAttribute(".view-replay .acars-map-track-line", "d"), /^M[\d.-]+ [\d.-]+( L[\d.-]+ [\d.-]+)+$/);
  await page.waitForFunction(() => [...document.querySelectorAll(".view-replay .acars-map-tile")].some((t) => t.complete));
  const tiles = await page.$$eval(".view-replay .acars-map-tile", (all) => all.map((t) => new URL(t.src).pathname));
  assert.ok(tiles.every((path) => path.startsWith("/__nvacars/map/tiles/")), tiles.join(" "));
  await screenshots("replay");
  await press('[data-action="replay-close"]');
  await page.waitForSelector(".view-logbook");
});

test("radio and pilot center: the station without a playable stream says so; the airline's pages open outside", async () => {
  await page.click('.radio-mini [data-view="radio"]');
  await page.waitForSelector(".view-radio .radio-panel");
  const radio = (await page.evaluate(() => window.host.desktop.App.GetState())).radio;
  assert.equal(await page.textContent(".radio-panel .eyebrow"), radio.station);
  await press('.radio-panel [data-action="radio-play"]');
  await page.waitForSelector(".radio-panel .radio-error");
  assert.equal(await page.textContent(".radio-panel .radio-error"),
    "No playable HTTPS stream URL was supplied. Check the airline radio configuration or open the station in your browser.");
  assert.match(await page.textContent(".radio-mini .radio-detail"), /No playable HTTPS stream URL/);
  assert.equal(await page.$('[data-action="radio-pause"]'), null);
  await page.fill("#radioVolume", "0");
  await page.waitForFunction(() => document.querySelector(".radio-panel [data-radio-volume-label]")?.textContent === "Mute");
  assert.equal(await page.evaluate(() => localStorage.getItem("nvacars.radio.volume")), "0");
  await screenshots("radio");
  await opens(() => press('[data-action="open-radio-site"]'), "https://radio.marvessa.example/public/nvr");

  await openTool("pilot");
  const state = await page.evaluate(() => window.host.desktop.App.GetState());
  assert.equal(await page.textContent(".pilot-card h3"), state.pilot.display_name || state.pilot.callsign);
  await screenshots("pilot");
  await opens(() => press('[data-action="open-nv"]'), new URL(state.api_url).origin);
});
