// The page against the real program: tracker_headless (TAVIKTracker's start-up
// without a window, its front end built in) talking to fake-airline. One
// tracker for the whole file; the last test reloads the page, which ends it.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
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
  // The core's final sentence, not its busy one meanwhile, which the page may never show.
  const answered = page.waitForResponse((r) => r.url().endsWith("/__nvacars/Login"));
  await page.click(".login-submit");
  await answered;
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

// Every render (a batch of changes below the container, the maps' and the
// clock's own drawing left out) and every call of the binding, with when it
// was made and answered; a poll's answer keeps its text.
function installPollProbe() {
  return page.evaluate(() => {
    const probe = { renders: [], calls: [] };
    window.pollProbe = probe;
    const own = "[data-live-map-target], [data-replay-map-target], #clockLocal, #clockZulu";
    new MutationObserver((records) => {
      const element = (node) => (node.nodeType === 1 ? node : node.parentElement);
      if (records.some((r) => !element(r.target)?.closest(own))) probe.renders.push(performance.now());
    }).observe(document.getElementById("app"), { childList: true, subtree: true, characterData: true, attributes: true });
    const App = window.host.desktop.App;
    for (const name of Object.keys(App)) {
      const operation = App[name];
      App[name] = (...args) => {
        const call = { name, at: performance.now(), done: 0, text: null };
        probe.calls.push(call);
        return Promise.resolve(operation(...args)).then((answer) => {
          call.done = performance.now();
          if (name === "GetState") call.text = JSON.stringify(answer);
          return answer;
        });
      };
    }
  });
}

// The polls since `since` (a page time) that no other operation of the page
// overlapped, except those whose unchanged answer renders nothing (the
// simulator refresh, the map's feeds); null until there are `count` of them.
// The first poll after such an operation may still deliver what it left, so
// the stretch begins with the poll after it; `disturbed` tells that an
// operation came after `since`.
function quietPolls([since, count]) {
  const { calls, renders } = window.pollProbe;
  const quiet = new Set(["GetState", "RefreshSimulatorStatus", "GetLiveMapFlights", "GetVATSIMControllers",
    "GetMapCapabilities", "GetLiveMapFlightTrack"]);
  const noise = calls.filter((c) => !quiet.has(c.name)).map((c) => c.done || Infinity);
  const after = Math.max(since, ...noise);
  if (after === Infinity) return null;
  const polls = calls.filter((c) => c.name === "GetState" && c.done > 0 && c.at > after);
  if (polls.length < count + 1) return null;
  const start = polls[1].at;
  const refreshes = calls.filter((c) => c.name === "RefreshSimulatorStatus" && c.done > start);
  return {
    start,
    disturbed: after > since,
    polls: polls.slice(1).map((c) => ({ at: c.at, text: c.text })),
    refreshes: refreshes.map((c) => c.done),
    renders: renders.filter((t) => t > start).length,
  };
}

test("the state poll renders only when the core's state changed", async () => {
  // On the settings view the change made below (the close-to-tray switch)
  // shows, so its render changes the page.
  if (!(await page.$('.sidebar [data-view="settings"]'))) await page.click('.sidebar [data-action="toggle-tools"]');
  await page.click('.sidebar [data-view="settings"]');
  await page.waitForSelector(".view-settings #closeToTrayEnabled");
  await installPollProbe();
  // An unchanged core: no render from the polls, also after the simulator
  // refresh, whose answer the page applies only when the simulator changed.
  // Eight polls span a refresh (every 5 s). The core's own changes (another
  // program on this machine detected as a simulator) make a round count for
  // nothing.
  let stretch;
  for (let round = 1, since = 0; ; round++) {
    stretch = await (await page.waitForFunction(quietPolls, [since, 8], { timeout: 90000, polling: 200 })).jsonValue();
    if (new Set(stretch.polls.map((p) => p.text)).size === 1 || round === 3) break;
    since = stretch.polls.at(-1).at;
  }
  assert.equal(new Set(stretch.polls.map((p) => p.text)).size, 1, "the core's state text stays the same from poll to poll");
  assert.ok(stretch.refreshes.some((done) => stretch.polls.some((p) => p.at > done)),
    "a poll followed a simulator refresh");
  assert.equal(stretch.renders, 0, `${stretch.renders} renders from ${stretch.polls.length} polls of an unchanged state`);

  // A change the page did not ask for (made past the binding): one render,
  // from the first poll that sees it, and none after. An operation of the
  // page that answered while the change was made may carry the state before
  // it, which the poll then delivers again, and the core may change by
  // itself meanwhile (the polled text changes more than once): such a round
  // is made once more.
  for (let attempt = 1; ; attempt++) {
    const change = await page.evaluate(async () => {
      const last = window.pollProbe.calls.filter((c) => c.name === "GetState" && c.text).at(-1);
      const enabled = JSON.parse(last.text).close_to_tray_enabled === true;
      const start = performance.now();
      await fetch("/__nvacars/SetCloseToTrayEnabled", { method: "POST", credentials: "same-origin",
        headers: { "Content-Type": "application/json" }, body: JSON.stringify({ args: [!enabled] }) });
      return { start, done: performance.now() };
    });
    const after = await (await page.waitForFunction(quietPolls, [change.start, 4], { timeout: 90000, polling: 200 })).jsonValue();
    const seen = await page.evaluate(({ start, done }) => ({
      renders: window.pollProbe.renders.filter((r) => r > start).map((r) => Math.round(r - start)),
      overlapping: window.pollProbe.calls.some((c) => c.name !== "GetState" && c.at < done && (c.done === 0 || c.done > start)),
      calls: window.pollProbe.calls.filter((c) => c.done === 0 || c.done > start)
        .map((c) => `${c.name} ${Math.round(c.at - start)}..${c.done ? Math.round(c.done - start) : "open"}`),
      // How often the core's polled text changed from the last poll before the change on.
      coreChanges: (() => {
        const polls = window.pollProbe.calls.filter((c) => c.name === "GetState" && c.text).sort((a, b) => a.done - b.done);
        let last = polls.filter((c) => c.done <= start).at(-1)?.text;
        let count = 0;
        for (const poll of polls.filter((c) => c.done > start)) {
          if (poll.text !== last) count += 1;
          last = poll.text;
        }
        return count;
      })(),
    }), change);
    if ((after.disturbed || seen.overlapping || seen.coreChanges !== 1) && attempt < 3) continue;
    assert.equal(seen.renders.length, 1, `renders after one change of the core: ${JSON.stringify(seen)}`);
    break;
  }
});

// The router's view keys, in the sidebar's order.
const VIEW_KEYS = ["dashboard", "dispatch", "myflights", "active", "review", "recovery", "livemap", "timeline",
  "logbook", "find", "liveflights", "simbrief", "atc", "flightlog", "charts", "weather", "radio", "pilot",
  "diagnostics", "settings", "replay"];
const SHOT_SIZES = [{ width: 1500, height: 900 }, { width: 780, height: 560 }];

test("every view renders from the real core without an error, at two window sizes", async () => {
  const shots = process.env.TAVIK_SCREENSHOT_DIR || "";
  if (shots) mkdirSync(shots, { recursive: true });
  // Operations of the page in flight (the state poll aside): a view is
  // looked at once what its opening asked for has been answered.
  const inFlight = new Set();
  let settled = () => {};
  const isOperation = (request) => /\/__nvacars\/(?!GetState$|map\/)/.test(new URL(request.url()).pathname);
  const finished = (request) => {
    if (inFlight.delete(request) && inFlight.size === 0) settled();
  };
  page.on("request", (request) => { if (isOperation(request)) inFlight.add(request); });
  page.on("requestfinished", finished);
  page.on("requestfailed", finished);
  const quiet = async () => {
    if (inFlight.size > 0) await new Promise((resolve) => { settled = resolve; });
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  };

  assert.equal(VIEW_KEYS.length, 21);
  for (const key of VIEW_KEYS) {
    const errorsBefore = harness.consoleErrors.length;
    // The sidebar's entry where it shows one (active and review only during a flight, the tools in their group).
    const entry = page.locator(`.sidebar [data-view="${key}"]`);
    if (await entry.isVisible()) await entry.click();
    else {
      await page.evaluate((view) => {
        const link = document.createElement("button");
        link.type = "button";
        link.dataset.view = view;
        document.getElementById("app").appendChild(link);
        link.click();
      }, key);
    }
    await page.waitForSelector(`[data-view-key="${key}"]`);
    await quiet();
    assert.deepEqual(harness.consoleErrors.slice(errorsBefore), [], key);
    assert.equal(await page.locator(".view-placeholder").count(), 0, `${key} shows the placeholder`);
    if (!shots) continue;
    for (const size of SHOT_SIZES) {
      await page.setViewportSize(size);
      await page.screenshot({ path: join(shots, `view-${key}-${size.width}x${size.height}.png`) });
    }
    await page.setViewportSize(SHOT_SIZES[0]);
  }
});

test("reloading the page ends the program", async () => {
  const { tracker } = programs;
  await page.reload().catch(() => {});
  assert.equal(await waitForExit(tracker.child, 20000), 0, tracker.errors());
});
