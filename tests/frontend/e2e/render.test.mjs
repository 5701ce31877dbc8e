// The render loop against a core scripted by the test, in Chromium: a poll
// that brings a new sample changes only what differs, so the nodes under the
// pilot (the button under the pointer, the field with the caret, the map)
// are the very same afterwards; and a long flight of polls leaves the page
// with no more nodes or listeners than it had.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openBrowser } from "../support/browser.mjs";
import { shellPage } from "../support/pages.mjs";
import { scriptedCore } from "../support/scripted-core.mjs";

let harness;
before(async () => {
  harness = await openBrowser({ pages: { "/shell.html": shellPage } });
});
after(async () => {
  harness.assertLoopbackOnly();
  await harness.close();
});

function flyingState(sample, status = "Cruise at FL340", events = []) {
  return {
    authenticated: true, remembered: false, busy: false, status, status_level: "success",
    api_url: "http://127.0.0.1:9/api/nvacars/v1", simulator_mode: "auto", phase: "cruise", sim_connected: true,
    simulator: "xplane", session_uuid: "s-204",
    pilot: { display_name: "Ari Tavik", callsign: "MRV0001" },
    selected: { id: "204", callsign: "MRV204", departure: "EDDF", arrival: "EDDM", aircraft: "D-AMRV" },
    telemetry: {
      latitude: 49.5 + sample / 1000, longitude: 9.1 + sample / 1000, altitude_ft: 34000 + sample,
      ias_kt: 268, groundspeed_kt: 450 + (sample % 7), heading_deg: 120, vertical_speed_fpm: 0,
    },
    events,
  };
}

// A page signed in to a core whose state the test changes; `core.state`
// is what the next poll answers.
async function flyingPage(state, size = { width: 1500, height: 900 }) {
  const page = await harness.newPage(size);
  const core = { state };
  await scriptedCore(page, (name) => {
    // The periodic refreshes answer without a state: only the test's own changes render.
    if (name === "RefreshRadio" || name === "RefreshDashboard") return { body: true };
    if (name === "GetPublicMapURL") return { body: "" };
    if (name === "GetMapCapabilities") return { body: { enabled: true, styles: ["streets"] } };
    if (name === "GetLiveMapFlights") return { body: { flights: [] } };
    if (name === "GetLiveMapFlightTrack") return { body: { points: [] } };
    return { body: core.state };
  });
  await page.goto(harness.url("shell.html"));
  await page.waitForSelector(".shell .sidebar");
  return { page, core };
}

const statusShown = (page, text) =>
  page.waitForFunction((t) => document.querySelector(".status-text")?.textContent === t, text);

test("a poll that brings only a new sample keeps the button under the pointer, the focused field and the map", async () => {
  const { page, core } = await flyingPage(flyingState(1));

  // The dashboard: the pointer rests on a button, the map is drawn.
  await page.waitForSelector("[data-live-map-target] .acars-map");
  const refresh = page.locator('[data-action="refresh-dashboard"]');
  await refresh.hover();
  await page.evaluate(() => {
    window.kept = {
      button: document.querySelector('[data-action="refresh-dashboard"]'),
      map: document.querySelector("[data-live-map-target] .acars-map"),
      host: document.querySelector("[data-live-map-target]"),
      emblem: document.querySelector(".sidebar-emblem"),
    };
  });
  core.state = flyingState(2, "Cruise at FL340, new sample");
  await statusShown(page, "Cruise at FL340, new sample");
  assert.deepEqual(await page.evaluate(() => ({
    button: window.kept.button === document.querySelector('[data-action="refresh-dashboard"]'),
    hovered: window.kept.button.matches(":hover"),
    map: window.kept.map === document.querySelector("[data-live-map-target] .acars-map"),
    host: window.kept.host === document.querySelector("[data-live-map-target]"),
    emblem: window.kept.emblem === document.querySelector(".sidebar-emblem") && window.kept.emblem.isConnected,
  })), { button: true, hovered: true, map: true, host: true, emblem: true });

  // A field with the caret inside its text (the schedule search, outside any
  // held form): the poll's render leaves the node, the text and the caret.
  await page.locator('.view-dashboard [data-view="find"]').first().click();
  await page.click("#flightSearch");
  await page.keyboard.type("MVA10");
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowLeft");
  await page.evaluate(() => {
    window.kept = { field: document.getElementById("flightSearch"), scroller: document.getElementById("contentScroller") };
  });
  core.state = flyingState(3, "Cruise at FL340, third sample");
  await statusShown(page, "Cruise at FL340, third sample");
  assert.deepEqual(await page.evaluate(() => {
    const field = document.getElementById("flightSearch");
    return { same: field === window.kept.field, focused: document.activeElement === field, value: field.value,
      caret: [field.selectionStart, field.selectionEnd],
      scroller: window.kept.scroller === document.getElementById("contentScroller") };
  }), { same: true, focused: true, value: "MVA10", caret: [3, 3], scroller: true });
  // Typing goes on where the caret stands.
  await page.keyboard.type("0");
  assert.equal(await page.inputValue("#flightSearch"), "MVA010");

  // The active view: the sample's cells are the same nodes with the new values.
  await page.click('.sidebar [data-view="active"]');
  const groundspeed = () => page.evaluate(() => {
    const cell = [...document.querySelectorAll(".view-active .telemetry-cell")]
      .find((c) => c.querySelector("span")?.textContent === "Groundspeed");
    window.kept = window.kept?.cell ? window.kept : { cell };
    return { same: window.kept.cell === cell, text: cell.querySelector("strong").textContent };
  });
  const first = await groundspeed();
  core.state = flyingState(4, "Cruise at FL340, fourth sample");
  await statusShown(page, "Cruise at FL340, fourth sample");
  const second = await groundspeed();
  assert.notEqual(second.text, first.text);
  assert.equal(second.same, true, "the telemetry cell is the node drawn before");
  assert.deepEqual(harness.consoleErrors, []);
  await page.close();
});

// Unchanged parts of the page are passed over whole: neither parsed again
// nor touched.
test("a poll that brings only a new sample parses and changes nothing on the active view but the sample's cells", async () => {
  const events = Array.from({ length: 60 }, (_, i) => ({
    id: `e${i}`, kind: "flaps_change", severity: i % 9 ? "info" : "warning", message: `Event ${i}`,
    timestamp: new Date(Date.UTC(2026, 5, 1, 12, 0, i)).toISOString(), phase: "cruise",
  }));
  const { page, core } = await flyingPage(flyingState(1, "Cruise at FL340", events));
  await page.click('.sidebar [data-view="active"]');
  await page.waitForSelector(".view-active .telemetry-cell");
  await page.evaluate(() => {
    window.mutated = [];
    new MutationObserver((records) => window.mutated.push(...records.map((r) => r.target)))
      .observe(document.getElementById("app"), { subtree: true, childList: true, attributes: true, characterData: true });
    // Every markup text the page has parsed from here on (morph and fill alike).
    window.parsed = [];
    const inner = Object.getOwnPropertyDescriptor(Element.prototype, "innerHTML");
    Object.defineProperty(Element.prototype, "innerHTML", {
      get: inner.get,
      set(text) {
        window.parsed.push(String(text).length);
        inner.set.call(this, text);
      },
    });
  });
  core.state = flyingState(2, "Cruise at FL340", events);
  await page.waitForFunction(() => [...document.querySelectorAll(".view-active .telemetry-cell strong")]
    .some((cell) => cell.textContent === "34,002 ft"));
  const outside = await page.evaluate(() => window.mutated
    // The clock keeps its own time (a minute may turn meanwhile).
    .filter((target) => !(target.parentElement || target).closest(".telemetry-grid, .clock"))
    .map((target) => (target.parentElement || target).className || target.nodeName));
  assert.deepEqual(outside, []);
  // The two grids of the sample are about a kilobyte of markup; the whole
  // shell of this view is more than twenty.
  const parsed = await page.evaluate(() => window.parsed.reduce((a, b) => a + b, 0));
  assert.ok(parsed > 0 && parsed < 3000, `${parsed} characters of markup parsed`);
  assert.deepEqual(harness.consoleErrors, []);
  await page.close();
});

test("a long flight of polls on the active view adds no nodes and no listeners", async () => {
  const events = Array.from({ length: 200 }, (_, i) => ({
    id: `e${i}`, kind: i % 2 ? "flaps_change" : "gear_change", severity: "info", message: `Event ${i}`,
    timestamp: new Date(Date.UTC(2026, 5, 1, 12, 0, i)).toISOString(), phase: "cruise",
  }));
  const { page, core } = await flyingPage(flyingState(1, "Cruise at FL340", events));
  await page.click('.sidebar [data-view="active"]');
  await page.waitForSelector(".view-active .telemetry-cell");
  const cdp = await page.context().newCDPSession(page);
  // Each poll's delivery, as the bridge script hands it on (the page's
  // state callback), without waiting 750 ms for each.
  const fly = (from, count) => page.evaluate(([start, n, base]) => {
    for (let i = start; i < start + n; i++) {
      const state = structuredClone(base);
      state.telemetry.altitude_ft = 34000 + i;
      state.telemetry.groundspeed_kt = 450 + (i % 9);
      state.telemetry.latitude = 49.5 + i / 1000;
      window.app.updateState(state);
    }
  }, [from, count, core.state]);
  // Detached nodes go only once the script's heap and the document's have
  // both been collected, which can take more than one collection: collect
  // until the count stops falling.
  const counters = async () => {
    let last = null;
    for (let i = 0; i < 10; i++) {
      await cdp.send("HeapProfiler.collectGarbage");
      await new Promise((resolve) => setTimeout(resolve, 50));
      const now = await cdp.send("Memory.getDOMCounters");
      if (last && now.nodes >= last.nodes) return now;
      last = now;
    }
    return last;
  };

  await fly(0, 50);
  const warm = await counters();
  await fly(50, 600);
  const late = await counters();
  assert.ok(late.nodes <= warm.nodes + 20, `nodes ${warm.nodes} → ${late.nodes}`);
  assert.ok(late.jsEventListeners <= warm.jsEventListeners, `listeners ${warm.jsEventListeners} → ${late.jsEventListeners}`);
  assert.equal(late.documents, warm.documents);
  assert.deepEqual(harness.consoleErrors, []);
  await page.close();
});

// The morph keeps the scroller's node: a poll must keep the pilot's place in
// the view, and a render that shows another view must start at its top.
test("a poll or a redraw keeps the view's scroll position; the view that follows the report starts at the top", async () => {
  const review = { ...flyingState(1, "Flight complete"), phase: "review", sim_connected: false };
  const { page, core } = await flyingPage(review, { width: 1500, height: 560 });
  await page.waitForSelector(".view-review #pirepForm");
  const scroller = () => page.evaluate(() => {
    const element = document.getElementById("contentScroller");
    return { top: element.scrollTop, room: element.scrollHeight - element.clientHeight };
  });
  const scrolled = await page.evaluate(() => {
    const element = document.getElementById("contentScroller");
    element.scrollTop = 300;
    return element.scrollTop;
  });
  assert.equal(scrolled, 300, "the review is taller than the window");

  core.state = { ...review, status: "Flight complete, report ready" };
  await statusShown(page, "Flight complete, report ready");
  assert.equal((await scroller()).top, 300, "a poll keeps the position");

  // Submitting files the report and shows the dashboard, tall enough to
  // have kept the review's offset.
  core.state = { ...review, phase: "idle", status: "PIREP submitted" };
  await page.click('#pirepForm button[type="submit"]');
  await page.waitForSelector(".view-dashboard");
  const dashboard = await scroller();
  assert.ok(dashboard.room >= 300, `the dashboard scrolls ${dashboard.room} px`);
  assert.equal(dashboard.top, 0);

  // A redraw of the same view keeps the rows under the pointer where they
  // are; a navigation from it starts the next view at the top.
  await page.evaluate(() => { document.getElementById("contentScroller").scrollTop = 200; });
  await page.click('[data-action="toggle-sidebar"]');
  await page.waitForSelector(".sidebar.collapsed");
  assert.equal((await scroller()).top, 200);
  await page.click('.sidebar [data-view="dispatch"]');
  await page.waitForSelector('[data-view-key="dispatch"]');
  assert.equal((await scroller()).top, 0);
  assert.deepEqual(harness.consoleErrors, []);
  await page.close();
});
