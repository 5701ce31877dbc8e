// The page against the real program: tracker_headless (TAVIKTracker's start-up
// without a window, its front end built in) talking to fake-airline. One
// tracker for the whole file; the last test reloads the page, which ends it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openBrowser } from "../support/browser.mjs";
import { finishTrackerFile, startTrackerWithAirline, waitForExit } from "../support/tracker.mjs";

let harness;
let programs;
let page;
let context;

before(async () => {
  programs = await startTrackerWithAirline();
  harness = await openBrowser();
  page = await harness.newPage({ width: 1500, height: 900 });
  context = page.context();
  // A stored lead beyond the allowed 50 NM, as an older build could have left it.
  await context.addInitScript(() => {
    if (!localStorage.getItem("nvacars.pause_at_tod")) {
      localStorage.setItem("nvacars.pause_at_tod", JSON.stringify({ enabled: true, lead_distance_nm: 80 }));
    }
  });
});
after(() => finishTrackerFile(harness, programs));

// The core's own view state, asked through the page's bridge binding.
const coreState = () => page.evaluate(() => window.host.desktop.App.GetState());

test("the start address trades its token for a session cookie, leaves no token in the address, and start-up pushes the stored settings", async () => {
  const { tracker } = programs;
  await page.goto(tracker.startAddress);
  await page.waitForSelector("#loginForm");
  const url = new URL(page.url());
  assert.equal(url.origin, tracker.origin);
  assert.equal(url.pathname, "/");
  assert.equal(url.search, "");
  assert.equal(url.searchParams.has("k"), false);
  const cookies = await context.cookies(tracker.origin);
  assert.equal(cookies.length, 1, JSON.stringify(cookies));
  assert.equal(cookies[0].httpOnly, true);
  assert.equal(cookies[0].sameSite, "Strict");
  // The page talks to the core: the footnote names the core's web service.
  await page.waitForFunction((api) => document.querySelector(".login-footnote")?.textContent.includes(api),
    programs.airline.baseURL);
  // Start-up pushed the stored settings, the lead read back within its bounds.
  let pause;
  for (let tries = 0; tries < 100; tries++) {
    pause = (await coreState()).pause_at_tod;
    if (pause && pause.lead_distance_nm === 50) break;
    await page.waitForTimeout(100);
  }
  assert.equal(pause.lead_distance_nm, 50, JSON.stringify(pause));
  assert.equal(pause.enabled, true);
});

test("a failed sign-in shows the core's own sentence, and what the pilot types survives a state change", async () => {
  await page.fill("#loginId", "pilot@marvessa.example");
  await page.fill("#loginPassword", "not-the-password");
  await page.click(".login-submit");
  await page.waitForFunction(() => !document.querySelector(".login-submit")?.disabled);
  const state = await coreState();
  assert.equal(state.authenticated, false);
  assert.notEqual(state.status, "");
  await page.waitForFunction((sentence) => document.querySelector(".login-page .status-text")?.textContent === sentence,
    state.status);

  // Typing, then a state change made elsewhere (another failed sign-in of the core):
  // the poll brings the new sentence and the typed login stays.
  await page.fill("#loginId", "MVA1042");
  await page.selectOption("#loginSimulator", "xplane");
  await page.evaluate(() => window.host.desktop.App.Login("nobody@marvessa.example", "wrong", false).catch(() => {}));
  const changed = await coreState();
  await page.locator("#loginPassword").focus();
  await page.evaluate(() => document.activeElement.blur());
  await page.waitForFunction((sentence) => document.querySelector(".status-text")?.textContent === sentence,
    changed.status, { timeout: 10000 });
  assert.equal(await page.inputValue("#loginId"), "MVA1042");
  assert.equal(await page.inputValue("#loginSimulator"), "xplane");
});

test("signing in with remember opens the shell with the pilot from the airline", async () => {
  await page.fill("#loginId", "pilot@marvessa.example");
  await page.fill("#loginPassword", "tavik-dev-password");
  await page.check("#loginRemember");
  await page.click(".login-submit");
  await page.waitForSelector(".shell .sidebar", { timeout: 30000 });
  const state = await coreState();
  assert.equal(state.authenticated, true);
  assert.equal(state.remembered, process.env.TAVIK_SECRET_SERVICE === "1",
    "remembered only where a Secret Service keeps the token");
  const stats = await page.$$eval(".pilot-stat strong", (nodes) => nodes.map((n) => n.textContent));
  assert.equal(stats[0], state.pilot.callsign);
  assert.equal(await page.textContent(".topbar h1"), "Operations Dashboard");
});

test("the live map draws the airline's traffic on relayed tiles, nothing from off loopback", async () => {
  await page.click('.sidebar [data-view="livemap"]');
  await page.waitForSelector(".view-livemap .acars-map-aircraft", { timeout: 30000 });
  await page.waitForFunction(() => document.querySelectorAll(".acars-map-tile").length > 0 &&
    [...document.querySelectorAll(".acars-map-tile")].every((t) => t.complete && t.naturalWidth > 0), null,
  { timeout: 30000 });
  const sources = await page.$$eval(".acars-map-tile", (tiles) => tiles.map((t) => new URL(t.src).pathname));
  assert.ok(sources.every((s) => s.startsWith("/__nvacars/map/tiles/streets/")), sources.join(" "));
  assert.match(await page.textContent(".acars-map-count"), /^\d+ live aircraft$/);
  harness.assertLoopbackOnly();
});

test("reloading the page ends the program", async () => {
  const { tracker } = programs;
  await page.reload().catch(() => {});
  assert.equal(await waitForExit(tracker.child, 20000), 0, tracker.errors());
});
