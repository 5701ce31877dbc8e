// The real shell page in Chromium: the design preview (mountPreview) with
// awkward states, hostile texts, the status tones as the stylesheets draw them,
// the layout at two window sizes; and the whole page (bridge script, start-up,
// state poll, render loop) against a core scripted by the test.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { openBrowser } from "../support/browser.mjs";
import { previewPage, previewTab as openPreviewTab, shellPage } from "../support/pages.mjs";
import { scriptedCore } from "../support/scripted-core.mjs";

let harness;
before(async () => {
  harness = await openBrowser({ pages: { "/preview.html": previewPage, "/shell.html": shellPage } });
});
after(async () => {
  harness.assertLoopbackOnly();
  await harness.close();
});

// The preview asks no core for its tile source, so its map draws the public
// tile service; those requests are answered inside the browser and never sent.
const previewTab = (size) => openPreviewTab(harness, size);

const preview = (page, sample, options = {}) =>
  page.evaluate(([s, o]) => window.app.mountPreview(s, o), [sample, options]);

const VIEWS = {
  dashboard: "Operations Dashboard", active: "Active Flight", review: "Post-flight Review",
  recovery: "Recovery Center", timeline: "Flight Timeline", flightlog: "Flight Log", charts: "Flight Data",
  livemap: "Live Map", find: "Find a Flight", myflights: "My Flights", liveflights: "SimVector Live Flights",
  dispatch: "Flight Dispatch", simbrief: "SimBrief", weather: "Weather", atc: "VATSIM ATC",
  logbook: "TAVIKTracker", replay: "TAVIKTracker", radio: "Norvane Virtual Radio", pilot: "Pilot Center",
  diagnostics: "Diagnostics", settings: "Settings",
};

const NULL_LISTS = {
  flights: null, events: null, diversions: null, live_flights: null, runways: null, aircraft_options: null,
  logbook: { entries: null, total: 0 }, stats: { live_flights: null },
};

test("every view renders null lists and a missing pilot record without failing or leaking raw values", async () => {
  const page = await previewTab();
  const samples = [
    { name: "null lists, no pilot", sample: { ...NULL_LISTS } },
    { name: "null lists, pilot null", sample: { ...NULL_LISTS, pilot: null } },
  ];
  for (const { name, sample } of samples) {
    for (const [view, title] of Object.entries(VIEWS)) {
      await preview(page, sample, { view });
      const shown = await page.evaluate(() => ({
        title: document.querySelector(".topbar h1")?.textContent,
        key: document.querySelector("[data-view-key]")?.dataset.viewKey,
        text: document.getElementById("app").innerText,
        stats: [...document.querySelectorAll(".pilot-stat strong")].map((n) => n.textContent),
        greeting: document.querySelector(".hero h1, .hero h2")?.textContent,
      }));
      const where = `${name}, ${view}`;
      assert.equal(shown.title, title, where);
      assert.equal(shown.key, view, where);
      assert.doesNotMatch(shown.text, /undefined|\[object Object\]|NaN|\bnull\b/, where);
      assert.deepEqual(shown.stats, ["—", "—", "—", "—"], where);
      assert.equal(shown.greeting, "Welcome back, —.", where);
    }
  }
  assert.deepEqual(harness.consoleErrors, []);
});

test("in post-flight review only six views stay open; the sidebar cannot leave the review", async () => {
  const page = await previewTab();
  const cases = [
    ["dashboard", "review"], ["settings", "review"], ["myflights", "review"], ["livemap", "livemap"],
    ["diagnostics", "diagnostics"], ["timeline", "timeline"], ["flightlog", "flightlog"], ["recovery", "recovery"],
  ];
  for (const [asked, shown] of cases) {
    await preview(page, { phase: "review" }, { view: asked });
    assert.equal(await page.getAttribute("[data-view-key]", "data-view-key"), shown, asked);
  }
  await preview(page, { phase: "review" }, { view: "review" });
  await page.click('.sidebar [data-view="dashboard"]');
  assert.equal(await page.getAttribute("[data-view-key]", "data-view-key"), "review");
  assert.equal(await page.textContent(".topbar h1"), "Post-flight Review");
  assert.equal(await page.isVisible('.sidebar [data-view="review"].active'), true);
});

test("status levels draw their tones; the page's own \"danger\" shows as an error", async () => {
  const page = await previewTab();
  const colours = await page.evaluate(() => {
    const probe = document.createElement("span");
    document.body.appendChild(probe);
    const colour = (name) => {
      probe.style.color = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
      return getComputedStyle(probe).color;
    };
    return { danger: colour("--danger"), amber: colour("--amber"), green: colour("--green"), blue: colour("--blue") };
  });
  // The profile's own colours, not the base sheet's.
  assert.deepEqual(colours, { danger: "rgb(255, 115, 115)", amber: "rgb(255, 214, 107)",
    green: "rgb(88, 217, 165)", blue: "rgb(103, 202, 239)" });
  const cases = [
    ["danger", "tone-error", colours.danger], ["error", "tone-error", colours.danger],
    ["warning", "tone-warning", colours.amber], ["success", "tone-success", colours.green],
    ["info", "tone-info", colours.blue], ["", "tone-info", colours.blue], ["fatal", "tone-info", colours.blue],
  ];
  for (const [level, tone, colour] of cases) {
    await preview(page, { status: "Something happened", status_level: level }, { view: "active" });
    const drawn = await page.evaluate(() => {
      const banner = document.querySelector(".status-banner");
      return { classes: banner.className, border: getComputedStyle(banner).borderLeftColor,
        dot: getComputedStyle(banner.querySelector(".dot")).backgroundColor };
    });
    assert.ok(drawn.classes.split(" ").includes(tone), `${level}: ${drawn.classes}`);
    assert.equal(drawn.border, colour, `${level} border`);
    assert.equal(drawn.dot, colour, `${level} dot`);
  }
});

// Texts that would run script or open a page if they reached markup unescaped.
const HOSTILE = [
  '<img src=x onerror="window.__ran=(window.__ran||0)+1">',
  '"><svg onload="window.__ran=(window.__ran||0)+1">',
  "</textarea><script>window.__ran=(window.__ran||0)+1</script>",
  "javascript:window.__ran=(window.__ran||0)+1",
];

// Nothing ran, no element carries an event attribute, and no link or image
// points at a script address.
async function assertInert(page, where) {
  await page.waitForTimeout(50);
  const found = await page.evaluate(() => ({
    ran: window.__ran,
    handlers: [...document.querySelectorAll("*")].flatMap((n) =>
      [...n.attributes].filter((a) => /^on/i.test(a.name)).map((a) => `${n.tagName}.${a.name}`)),
    scripts: document.querySelectorAll("#app script, .acars-map script").length,
    addresses: [...document.querySelectorAll("[href], [src]")]
      .map((n) => n.getAttribute("href") ?? n.getAttribute("src")).filter((v) => /^\s*javascript:/i.test(v)),
  }));
  assert.deepEqual(found, { ran: undefined, handlers: [], scripts: 0, addresses: [] }, where);
}

test("hostile texts in the state and the map feed are shown as text and run nothing", async () => {
  const page = await previewTab();
  const [img, svg, textarea, js] = HOSTILE;
  const sample = {
    status: img, status_level: "warning", api_url: js,
    pilot: { display_name: svg, callsign: textarea, rank: img, hub: js, current_airport: svg },
    selected: { callsign: textarea, departure: img, arrival: svg, flight_number: js },
    phase: "cruise",
    recovery: { available: true, callsign: svg, route: img, phase: textarea, saved_at: js },
    update: { available: true, manifest: { latest_version: svg, release_notes: img, package_url: js } },
    radio: { public_url: js, art_url: js, stream_url: js, title: img },
  };
  for (const view of ["dashboard", "active", "pilot", "settings"]) {
    await preview(page, sample, { view });
    await assertInert(page, view);
  }
  await preview(page, sample, { view: "dashboard" });
  const text = await page.evaluate(() => document.getElementById("app").textContent);
  for (const piece of [img, svg, textarea]) assert.ok(text.includes(piece), `shown as text: ${piece}`);

  // The map's own texts and the airline logo rule.
  await page.evaluate((h) => {
    const map = window.app.liveMapComponent();
    map.setFlights({ flights: [{ session: "s1", callsign: h[0], departure: h[1], arrival: h[2], aircraft: h[0],
      airline_name: h[1], airline_icao: h[2], airline_logo_url: h[3], pilot: h[2], phase: h[1],
      tracking_client: h[0], latitude: 50, longitude: 10 }] });
  }, HOSTILE);
  await page.click(".acars-map-aircraft");
  await page.waitForSelector(".acars-map-detail:not([hidden])");
  assert.equal(await page.getAttribute(".acars-map-airline-logo", "src"), null);
  assert.equal(await page.textContent(".acars-map-detail-callsign"), img.slice(0, 32));
  await assertInert(page, "live map");
  assert.deepEqual(harness.consoleErrors, []);
});

test("layout at 1500x900 and 780x560: the page never scrolls, the sidebar narrows to icons", async () => {
  const shots = process.env.TAVIK_SCREENSHOT_DIR || "";
  if (shots) mkdirSync(shots, { recursive: true });
  const longSample = {
    status: "Welcome back, Ari.", status_level: "success",
    pilot: { display_name: "Ari Tavik", callsign: "MRV0001", rank: "Captain", hub: "BIKF", current_airport: "BIKF" },
    update: { available: true, manifest: { latest_version: "0.2.0" } },
    recovery: { available: true, callsign: "MRV123", route: "BIKF-EGLL", phase: "cruise", session_uuid: "x" },
  };
  const cases = [
    { width: 1500, height: 900, sidebar: 224, labels: true, pill: true },
    { width: 1200, height: 800, sidebar: 190, labels: true, pill: true },
    { width: 780, height: 560, sidebar: 74, labels: false, pill: true },
    { width: 700, height: 560, sidebar: 74, labels: false, pill: false },
  ];
  for (const { width, height, sidebar, labels, pill } of cases) {
    const page = await previewTab({ width, height });
    await preview(page, longSample, { view: "dashboard" });
    const layout = await page.evaluate(() => {
      const box = (sel) => document.querySelector(sel).getBoundingClientRect();
      const content = document.querySelector(".content");
      return {
        pageScroll: document.scrollingElement.scrollHeight - window.innerHeight,
        bodyOverflow: getComputedStyle(document.body).overflow,
        sidebar: Math.round(box(".sidebar").width),
        labelShown: getComputedStyle(document.querySelector(".sidebar .nav-item .nav-label")).display !== "none",
        pillShown: getComputedStyle(document.querySelector(".connection-pill")).display !== "none",
        topbar: Math.round(box(".topbar").height),
        footerBottom: Math.round(box(".footer").bottom),
        footerHeight: Math.round(box(".footer").height),
        contentScrolls: content.scrollHeight > content.clientHeight && getComputedStyle(content).overflowY === "auto",
        mapHeight: Math.round(box(".live-map-host").height),
      };
    });
    const where = `${width}x${height}`;
    assert.ok(layout.pageScroll <= 0, `${where}: the page scrolls by ${layout.pageScroll}`);
    assert.equal(layout.bodyOverflow, "hidden", where);
    assert.equal(layout.sidebar, sidebar, where);
    assert.equal(layout.labelShown, labels, where);
    assert.equal(layout.pillShown, pill, where);
    assert.equal(layout.topbar, 64, where);
    assert.equal(layout.footerBottom, height, `${where}: the footer closes the window`);
    assert.ok(layout.footerHeight >= 34, where);
    assert.equal(layout.contentScrolls, true, `${where}: the content is the scrolling area`);
    if (shots) await page.screenshot({ path: join(shots, `shell-${width}x${height}.png`) });

    // The sign-in page of the same window (no core: the start-up sentence shows).
    const signIn = await harness.newPage({ width, height });
    await signIn.goto(harness.url("index.html"));
    await signIn.waitForSelector("#loginForm");
    const card = await signIn.evaluate(() => {
      const b = document.querySelector(".login-card").getBoundingClientRect();
      return { width: Math.round(b.width), height: Math.round(b.height),
        scroll: document.scrollingElement.scrollHeight - window.innerHeight };
    });
    assert.ok(card.width <= 1180, `${where}: sign-in card ${card.width}`);
    assert.ok(card.scroll <= 0, `${where}: the page scrolls by ${card.scroll}`);
    if (width > 980) assert.ok(card.height >= 650, `${where}: sign-in card ${card.height}`);
    if (shots) await signIn.screenshot({ path: join(shots, `signin-${width}x${height}.png`) });
  }
});

test("the dashboard map's height follows the window and the expand switch", async () => {
  const cases = [
    { width: 1500, height: 900, expanded: false, map: 325 },
    { width: 1500, height: 900, expanded: true, map: 558 },
    { width: 1500, height: 700, expanded: true, map: 480 },
    { width: 1500, height: 1300, expanded: true, map: 700 },
    { width: 700, height: 560, expanded: false, map: 285 },
    { width: 700, height: 560, expanded: true, map: 480 },
  ];
  const page = await previewTab();
  for (const { width, height, expanded, map } of cases) {
    await page.setViewportSize({ width, height });
    await page.evaluate((on) => { window.app.ui.tavikMapExpanded = on; }, expanded);
    await preview(page, {}, { view: "dashboard" });
    const drawn = await page.evaluate(() => ({
      host: Math.round(document.querySelector(".live-map-host").getBoundingClientRect().height),
      viewport: Math.round(document.querySelector(".live-map-host .acars-map-viewport").getBoundingClientRect().height),
    }));
    const where = `${width}x${height}${expanded ? " expanded" : ""}`;
    assert.equal(drawn.host, map, where);
    // The map inside fills it, less its border.
    assert.ok(drawn.viewport >= map - 2 && drawn.viewport <= map, `${where}: viewport ${drawn.viewport}`);
  }
});

test("a request to an address off loopback is refused and reported", async () => {
  const page = await harness.newPage();
  await page.goto(harness.url("preview.html"));
  const outcome = await page.evaluate(() =>
    fetch("https://example.org/probe").then(() => "answered", (error) => `refused: ${error.name}`));
  assert.equal(outcome, "refused: TypeError");
  assert.deepEqual(harness.offLoopback, ["https://example.org/probe"]);
  harness.offLoopback.length = 0;
});

// The view state of a scripted core: defaults for everything the test leaves out.
function coreState(changes = {}) {
  return {
    authenticated: false, remembered: false, busy: false, status: "Sign in to continue.", status_level: "info",
    api_url: "http://127.0.0.1:9/api/nvacars/v1", simulator_mode: "auto", phase: "idle", events: [],
    ...changes,
  };
}

const PUSHES = ["SetDiscordPresenceSettings", "SetAutoStartEnabled", "SetAutoTrackStartEnabled",
  "SetPauseAtTODSettings", "SetNotificationSettings"];

test("start-up: restore and map address side by side, the stored settings in order, and from the top again 700 ms after a failure", async () => {
  const page = await harness.newPage();
  await page.addInitScript(() => {
    localStorage.setItem("nvacars.auto_start", "false");
    localStorage.setItem("nvacars.pause_at_tod", JSON.stringify({ enabled: true, lead_distance_nm: 12 }));
    localStorage.setItem("nvacars.notifications", JSON.stringify({ updates: false }));
    localStorage.setItem("nvacars.discord.presence", JSON.stringify({ enabled: true, show_route: false }));
    // Every status line the page shows, in order: a retry's sentence lasts only 700 ms.
    window.statusesShown = [];
    new MutationObserver(() => {
      const banner = document.querySelector(".status-banner");
      const text = banner?.querySelector(".status-text")?.textContent;
      if (banner && window.statusesShown.at(-1)?.text !== text) {
        window.statusesShown.push({ text, tone: [...banner.classList].find((c) => c.startsWith("tone-")) });
      }
    }).observe(document, { childList: true, subtree: true, characterData: true, attributes: true });
  });
  const state = coreState();
  let restores = 0;
  let mapAsks = 0;
  let mapAsked = () => {};
  const core = await scriptedCore(page, async (name) => {
    if (name === "GetPublicMapURL") {
      mapAsks += 1;
      mapAsked();
      return { body: "http://127.0.0.1:9/live-map" };
    }
    if (name === "RestoreSession") {
      restores += 1;
      if (restores === 1) return { status: 400, body: { error: "core is still loading" } };
      // Answered only once this attempt asked for the map address too: the two go side by side.
      const attempt = restores;
      await new Promise((resolve) => {
        mapAsked = () => mapAsks >= attempt && resolve();
        mapAsked();
        setTimeout(resolve, 5000);
      });
      return { body: state };
    }
    if (name === "SetAutoStartEnabled" && restores === 2) return { status: 400, body: { error: "settings store busy" } };
    return { body: state };
  });
  await page.goto(harness.url("shell.html"));

  // The subscription is the start-up's last step; two polls show what follows it.
  for (let polls = 0; polls < 2; polls++) await page.waitForResponse((r) => r.url().endsWith("/__nvacars/GetState"));
  assert.deepEqual(await page.evaluate(() => window.statusesShown), [
    { text: "Connecting to TAVIKTracker…", tone: "tone-info" },
    { text: "Startup: core is still loading", tone: "tone-warning" },
    { text: "Sign in to continue.", tone: "tone-info" },
    { text: "Startup: settings store busy", tone: "tone-warning" },
    { text: "Sign in to continue.", tone: "tone-info" },
  ]);
  assert.ok(await page.isVisible("#loginForm"));

  // One attempt per run of the start-up: a new one begins where a name repeats.
  const attempts = [];
  for (const call of core.calls) {
    if (call.name === "GetState") continue;
    const current = attempts.at(-1);
    if (!current || current.some((c) => c.name === call.name)) attempts.push([call]);
    else current.push(call);
  }
  const names = attempts.map((calls) => [...calls.slice(0, 2).map((c) => c.name).sort(), ...calls.slice(2).map((c) => c.name)]);
  assert.deepEqual(names, [
    ["GetPublicMapURL", "RestoreSession"],
    ["GetPublicMapURL", "RestoreSession", "SetDiscordPresenceSettings", "SetAutoStartEnabled"],
    ["GetPublicMapURL", "RestoreSession", ...PUSHES],
  ]);
  for (const calls of attempts.slice(1)) {
    const restore = calls.find((c) => c.name === "RestoreSession");
    const map = calls.find((c) => c.name === "GetPublicMapURL");
    assert.ok(map.at <= restore.answeredAt, "the map address is asked before the restore answers");
  }
  const firstPoll = core.calls.findIndex((c) => c.name === "GetState");
  assert.equal(firstPoll, attempts.flat().length, "polls begin after the last push, and only polls follow");

  // Each retry starts 700 ms after the failure reached the page, not sooner.
  for (const n of [1, 2]) {
    const failed = attempts[n - 1].find((c) => c.status === 400);
    const gap = attempts[n][0].at - failed.answeredAt;
    assert.ok(gap >= 690 && gap < 10000, `retry ${n} after ${gap} ms`);
  }
  // The stored settings reach the core as the store holds them.
  const pushed = Object.fromEntries(attempts[2].slice(2).map((c) => [c.name, c.args]));
  assert.deepEqual(pushed, {
    SetDiscordPresenceSettings: [{ enabled: true, show_flight_number: true, show_route: false, show_altitude: true, show_phase: true }],
    SetAutoStartEnabled: [false],
    SetAutoTrackStartEnabled: [false],
    SetPauseAtTODSettings: [{ enabled: true, lead_distance_nm: 12 }],
    SetNotificationSettings: [{ enabled: true, simulator: true, flight_start: true, connectivity: true,
      flight_complete: true, updates: false, warnings: true }],
  });
  assert.deepEqual(harness.consoleErrors, []);
  await page.close();
});

test("a focused field of a stable form holds polled states back; the held render follows 120 ms after focus leaves the form", async () => {
  const page = await harness.newPage({ width: 1280, height: 800 });
  let state = coreState({
    authenticated: true, status: "Cruise at FL340", status_level: "success", phase: "cruise", sim_connected: true,
    simulator: "X-Plane", session_uuid: "s-204",
    pilot: { display_name: "Ari Tavik", callsign: "MRV0001" },
    selected: { id: "204", callsign: "MRV204", departure: "EDDF", arrival: "EDDM", aircraft: "D-AMRV" },
    telemetry: { altitude_ft: 34000, ias_kt: 268, groundspeed_kt: 451 },
  });
  await scriptedCore(page, (name) => {
    // The periodic refreshes answer without a state: only the test's own changes render.
    if (name === "RefreshRadio" || name === "RefreshDashboard") return { body: true };
    if (name === "GetPublicMapURL") return { body: "" };
    if (name === "GetMapCapabilities") return { body: { enabled: true, styles: ["streets"] } };
    if (name === "GetLiveMapFlights") return { body: { flights: [] } };
    return { body: state };
  });
  await page.goto(harness.url("shell.html"));
  // The first poll delivers the state once, whatever it holds; the second
  // starts only after that delivery was applied.
  for (let polls = 0; polls < 2; polls++) await page.waitForResponse((r) => r.url().endsWith("/__nvacars/GetState"));
  await page.click('.sidebar [data-view="active"]');
  await page.waitForSelector("#diversionAirport");

  // A render changes what differs below the container (one batch of changes
  // each); 120 ms timers are the flush.
  await page.evaluate(() => {
    window.probe = { renders: [], flushes: [], blurs: [] };
    const own = "[data-live-map-target], [data-replay-map-target], #clockLocal, #clockZulu";
    new MutationObserver((records) => {
      const element = (node) => (node.nodeType === 1 ? node : node.parentElement);
      if (records.some((r) => !element(r.target)?.closest(own))) window.probe.renders.push(performance.now());
    }).observe(document.getElementById("app"), { childList: true, subtree: true, characterData: true, attributes: true });
    const setTimer = window.setTimeout;
    window.setTimeout = (fn, ms, ...rest) => setTimer(ms === 120 ? () => {
      fn();
      window.probe.flushes.push(performance.now());
    } : fn, ms, ...rest);
    document.addEventListener("focusout", () => window.probe.blurs.push(performance.now()), true);
  });
  const probe = () => page.evaluate(() => ({ ...window.probe, deferred: window.app.isRenderDeferred(),
    focused: document.activeElement?.id || "", status: document.querySelector(".status-text")?.textContent }));

  await page.click("#diversionAirport");
  await page.keyboard.type("egk");
  const scrolled = await page.evaluate(() => {
    const scroller = document.getElementById("contentScroller");
    scroller.scrollTop += 40;
    return scroller.scrollTop;
  });
  assert.ok(scrolled > 0);
  state = { ...state, status: "Top of descent in 20 NM", telemetry: { ...state.telemetry, altitude_ft: 34010 } };
  // A poll brings it: the page's copy of the state has it, the page does not show it.
  await page.waitForFunction(() => window.app.state.status === "Top of descent in 20 NM");
  let seen = await probe();
  assert.equal(seen.deferred, true);
  assert.deepEqual([seen.renders.length, seen.focused, seen.status], [0, "diversionAirport", "Cruise at FL340"],
    "the polled state is held while the pilot types");
  assert.equal(await page.inputValue("#diversionAirport"), "egk");

  // Moving to the reason select stays inside the form: the flush finds the hold again.
  await page.keyboard.press("Tab");
  await page.selectOption("#diversionReason", "fuel");
  await page.waitForFunction(() => window.probe.flushes.length === 1);
  seen = await probe();
  assert.deepEqual([seen.renders.length, seen.deferred, seen.focused], [0, true, "diversionReason"]);

  // Leaving the form: one render, 120 ms after the focus went.
  await page.click(".topbar h1");
  await page.waitForFunction(() => window.probe.renders.length === 1);
  seen = await probe();
  const delay = seen.renders[0] - seen.blurs.at(-1);
  assert.ok(delay >= 119, `rendered ${delay.toFixed(1)} ms after the focus left`);
  assert.deepEqual([seen.flushes.length, seen.deferred, seen.status], [2, false, "Top of descent in 20 NM"]);
  assert.equal(await page.inputValue("#diversionAirport"), "EGK", "the draft survives the render");
  assert.equal(await page.inputValue("#diversionReason"), "fuel");
  assert.equal(await page.evaluate(() => document.getElementById("contentScroller").scrollTop), scrolled);
  assert.deepEqual(harness.consoleErrors, []);
  await page.close();
});
