import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

import * as app from "../../../frontend/dist/app.js";
import { registerPart } from "../../../frontend/dist/view-registry.mjs";
import { clickOn, fakePage, testEnvironment } from "./fake-page.mjs";

function focusable(id) {
  const element = { id, focused: 0 };
  element.focus = () => {
    element.focused += 1;
  };
  return element;
}

let page;
let calls;
let logged;

// A binding that records each call by name and answers with the given state
// changes (or throws what a handler throws).
function install(handlers = {}) {
  const binding = new Proxy({}, {
    get(_, name) {
      if (typeof name !== "string") return undefined;
      if (!(name in handlers)) return undefined;
      return async (...args) => {
        calls.push([name, ...args]);
        const answer = handlers[name];
        return typeof answer === "function" ? answer(...args) : answer;
      };
    },
  });
  app.configureEnvironment(testEnvironment(page, binding, logged));
  app.resetPage();
  app.installInputListeners(page.root);
}

beforeEach(() => {
  page = fakePage();
  page.doc.body.appendChild = () => {};
  page.doc.createElement = () => ({});
  calls = [];
  logged = [];
  install();
});

const settle = async () => {
  for (let i = 0; i < 5; i += 1) await new Promise((resolve) => setImmediate(resolve));
};
const click = (attributes) => page.root.listeners.click(clickOn(attributes));

const flight = { id: "12", callsign: "MRV12", departure: "EGLL", arrival: "LFPG", aircraft: "G-TVKA" };
const flying = {
  authenticated: true, phase: "cruise", session_uuid: "sess-1", selected: flight,
  diagnostics: { pending_telemetry: 14, pending_events: 3 },
};

test("cancelling a flight asks first, from the dashboard, the active flight and the review", async () => {
  install({ CancelFlight: { ...flying, phase: "idle", selected: {}, session_uuid: "" } });
  const keep = focusable("cancelFlightKeep");
  page.elements.set("cancelFlightKeep", keep);
  const places = [["dashboard", "cruise", "End / Cancel"], ["active", "cruise", "Cancel Flight"], ["review", "review", "Discard / Cancel Flight"]];
  for (const [view, phase, label] of places) {
    app.ui.view = view;
    app.updateState({ ...flying, phase });
    assert.match(page.root.html, new RegExp(`data-action="cancel-flight"[^>]*>${label.replace("/", "\\/")}<`), view);

    click({ "data-action": "cancel-flight" });
    await settle();
    assert.deepEqual(calls, [], `${view}: nothing is cancelled before the pilot confirms`);
    assert.match(page.root.html, /role="alertdialog"/);
    assert.match(page.root.html, /MRV12 • EGLL → LFPG/, "the dialog names the flight");
    assert.match(page.root.html, /14 queued telemetry sample\(s\) and 3 queued event\(s\)[^<]*deleted/);
    assert.match(page.root.html, /saved recovery copy is removed/);
    if (phase === "review") assert.match(page.root.html, /PIREP is not filed/);
    assert.ok(keep.focused > 0, `${view}: the button that keeps the flight has focus`);

    // A state poll while the dialog is open keeps it open.
    app.updateState({ ...flying, phase, diagnostics: { pending_telemetry: 15, pending_events: 3 } });
    assert.match(page.root.html, /role="alertdialog"/);

    click({ "data-action": "keep-flight" });
    await settle();
    assert.deepEqual(calls, []);
    assert.doesNotMatch(page.root.html, /role="alertdialog"/);
    keep.focused = 0;
  }

  // Confirmed at the review: the cancelled flight's review is left for the dashboard.
  click({ "data-action": "cancel-flight" });
  click({ "data-action": "confirm-cancel-flight" });
  await settle();
  assert.deepEqual(calls.map((c) => c[0]), ["CancelFlight"]);
  assert.doesNotMatch(page.root.html, /role="alertdialog"/);
  assert.equal(app.ui.view, "dashboard");
  assert.doesNotMatch(page.root.html, /id="pirepForm"/);
});

test("a confirmation for a flight that has since changed cancels nothing", async () => {
  install({ CancelFlight: {} });
  app.ui.view = "active";
  app.updateState(flying);
  click({ "data-action": "cancel-flight" });
  await settle();
  app.updateState({ ...flying, session_uuid: "sess-2", selected: { ...flight, id: "13", callsign: "MRV13" } });
  assert.doesNotMatch(page.root.html, /role="alertdialog"/);
  click({ "data-action": "confirm-cancel-flight" });
  await settle();
  assert.deepEqual(calls, []);
});

const review = {
  ...flying,
  phase: "review",
  summary: { landing_rate_fpm: -121, touchdown_distance_nm: 0.4 },
  diagnostics: { pending_telemetry: 0, pending_events: 0, completed_pending_sync: false, api_status: "Connected" },
};

test("review: comments survive polled states and are submitted, then the dashboard shows", async () => {
  install({ SubmitPIREP: { ...review, phase: "idle", selected: {}, status: "PIREP submitted." } });
  app.updateState(review);
  assert.equal(app.ui.view, "review");
  assert.match(page.root.html, /<span class="chip">Smooth<\/span>/);
  assert.match(page.root.html, /class="chip tone-success">Synchronized</);

  page.root.listeners.input({ target: { id: "pirepComments", value: "Smooth ride & <fun>" } });
  await settle();
  app.updateState({ ...review, diagnostics: { ...review.diagnostics, pending_events: 1 } });
  assert.match(page.root.html, /<textarea id="pirepComments"[^>]*>Smooth ride &amp; &lt;fun&gt;<\/textarea>/);
  assert.match(page.root.html, /class="chip tone-warning">Pending</);

  const form = { id: "pirepForm", elements: { comments: { value: "Smooth ride & <fun>" } } };
  page.root.listeners.submit({ target: form, preventDefault() {} });
  await settle();
  assert.deepEqual(calls, [["SubmitPIREP", "Smooth ride & <fun>"]]);
  assert.equal(app.ui.view, "dashboard");
  assert.match(page.root.html, /data-view-key="dashboard"/);
});

test("review: a simulator position jump is shown above the summary, other warnings are not", () => {
  const events = [
    { id: "a", kind: "hard_landing", message: "Hard landing: -720 fpm", severity: "warning", timestamp: "2026-06-01T10:40:00Z", phase: "landing" },
    { id: "b", kind: "slew", message: "Simulator position jumped from 5600 ft above ground onto the ground without a landing <x>", severity: "warning", timestamp: "2026-06-01T10:12:00Z", phase: "landing" },
  ];
  app.updateState({ ...review, events });
  assert.equal(app.ui.view, "review");
  assert.match(page.root.html, /Check this flight before filing/);
  assert.match(page.root.html, /<li>10:12:00Z • Simulator position jumped from 5600 ft above ground onto the ground without a landing &lt;x&gt;<\/li>/);
  assert.ok(page.root.html.indexOf("simulator-jump") < page.root.html.indexOf("review-grid summary"));
  assert.doesNotMatch(page.root.html, /<li>[^<]*Hard landing/);

  app.updateState({ ...review, events: [events[0]] });
  assert.doesNotMatch(page.root.html, /Check this flight before filing/);
});

test("review: the figures a position jump spoiled name it, and a second flight in the report is said plainly", () => {
  const summary = {
    started_at: "2026-06-01T10:00:00Z", airborne_at: "2026-06-01T10:05:00Z", landed_at: "2026-06-01T10:40:00Z",
    block_in_at: "2026-06-01T10:45:00Z", flight_seconds: 2700, airborne_seconds: 2100, taxi_out_seconds: 300,
    taxi_in_seconds: 300, fuel_used_lb: 4000, distance_flown_nm: 180, landing_rate_fpm: -150,
  };
  const events = [
    { id: "t1", kind: "airborne", message: "Airborne", severity: "info", timestamp: "2026-06-01T10:05:00Z" },
    { id: "j", kind: "slew", message: "Simulator position jumped from 5601 ft above ground onto the ground without a landing", severity: "warning", timestamp: "2026-06-01T10:12:00Z" },
    { id: "t2", kind: "airborne", message: "Airborne", severity: "info", timestamp: "2026-06-01T10:20:00Z" },
  ];
  app.updateState({ ...review, summary, events });
  const html = page.root.html;
  assert.match(html, /a second flight included, is filed in this one report/);
  assert.match(html, /It holds 2 lift-offs\./);
  for (const label of ["Block Time", "Airborne", "Fuel Used", "Distance"]) {
    assert.match(html, new RegExp(`<span>${label}</span><strong>[^<]*</strong><em class="jump-mark">Spans the position jump at 10:12:00Z</em>`), label);
  }
  // Taxi out and taxi in lie before and after the jump.
  assert.match(html, /<span>Taxi Out<\/span><strong>[^<]*<\/strong><\/div>/);
  assert.match(html, /<span>Taxi In<\/span><strong>[^<]*<\/strong><\/div>/);
  assert.match(html, /The touchdown came after the position jump at 10:12:00Z/);
  assert.match(html, /<h3>Flight Performance<\/h3><span class="chip tone-warning jump-mark">Spans the position jump at 10:12:00Z<\/span>/);
});

test("review: a landing nothing recorded shows its touchdown figures as missing, a measured one shows them", () => {
  const cellOf = (html, label) => new RegExp(`<span>${label}</span><strong>([^<]*)</strong>`).exec(html)?.[1];
  const touchdownLabels = ["Landing Rate", "Touchdown IAS", "Touchdown GS", "Heading", "Flaps", "Gear", "Landing Lights",
    "Touchdown Fuel", "Destination Distance"];
  // The core's summary of a landing that fell into an unrecorded stretch: landed, every touchdown figure zero.
  const unmeasured = {
    landed_at: "2026-06-01T10:40:00Z", landing_rate_fpm: 0, touchdown_ias_kt: 0, touchdown_groundspeed_kt: 0,
    touchdown_heading_deg: 0, touchdown_flaps_pct: 0, touchdown_gear_down: false, touchdown_landing_light: false,
    landing_fuel_lb: 0, touchdown_distance_nm: 0, bounce_count: 0, completion_mode: "automatic",
  };
  const measured = {
    ...unmeasured, landing_rate_fpm: -180, touchdown_ias_kt: 134, touchdown_groundspeed_kt: 131, touchdown_heading_deg: 82,
    touchdown_flaps_pct: 100, touchdown_gear_down: true, touchdown_landing_light: true, landing_fuel_lb: 9200,
    touchdown_distance_nm: 0.4,
  };
  const warning = { id: "w", kind: "slew", severity: "warning", timestamp: "2026-06-01T10:40:00Z", phase: "taxi_in",
    message: "Flight not recorded for 41 s and 0 NM, from 10:39:19 to 10:40:00 UTC; the flight's figures leave this stretch out; the landing was not recorded, so the landing rate and the touchdown figures are missing" };
  app.updateState({ ...review, summary: unmeasured, events: [warning] });
  let html = page.root.html;
  assert.match(html, /<h3>Landing Analysis<\/h3><span class="chip">Not recorded<\/span>/);
  for (const label of touchdownLabels) assert.equal(cellOf(html, label), "—", label);
  assert.equal(cellOf(html, "Bounce Count"), "0", "what was counted stays");

  app.updateState({ ...review, summary: measured, events: [] });
  html = page.root.html;
  assert.match(html, /<h3>Landing Analysis<\/h3><span class="chip">Smooth<\/span>/);
  const shown = Object.fromEntries(touchdownLabels.map((label) => [label, cellOf(html, label)]));
  for (const [label, value] of Object.entries(shown)) assert.notEqual(value, "—", label);
  assert.match(shown["Landing Rate"], /^-180 fpm$/);
  assert.equal(shown.Gear, "Down");
});

test("review: a refused PIREP leaves the pilot on the review with the core's sentence", async () => {
  install({
    SubmitPIREP: () => {
      throw new Error("submit failed");
    },
    GetState: { ...review, status: "PIREP submission failed: server unavailable", status_level: "error" },
  });
  app.updateState(review);
  page.root.listeners.submit({ target: { id: "pirepForm", elements: { comments: { value: "" } } }, preventDefault() {} });
  await settle();
  assert.deepEqual(calls.map((c) => c[0]), ["SubmitPIREP", "GetState"]);
  assert.equal(app.ui.view, "review");
  assert.match(page.root.html, /PIREP submission failed: server unavailable/);
});

test("diversion: capitals sent, malformed airports refused without a call, refusals shown", async () => {
  let refuse = false;
  install({
    DeclareDiversion: () => {
      if (refuse) throw new Error("unknown airport");
      return { ...review, diversions: [{ airport: "LFPO", reason: "fuel", at: "2026-06-01T11:00:00Z" }] };
    },
    GetState: review,
  });
  app.updateState({ ...review, summary: { touchdown_distance_nm: 15.1 } });
  assert.match(page.root.html, /Possible diversion detected/);
  assert.match(page.root.html, /15\.1 NM/);
  app.updateState({ ...review, summary: { touchdown_distance_nm: 15.0 } });
  assert.doesNotMatch(page.root.html, /Possible diversion detected/);

  page.root.listeners.input({ target: { id: "diversionAirport", value: "lfpo" } });
  await settle();
  assert.equal(app.ui.diversionDraft.airport, "LFPO");

  const submit = (airport, reason) => page.root.listeners.submit({
    target: { id: "diversionForm", elements: { airport: { value: airport }, reason: { value: reason } } },
    preventDefault() {},
  });
  for (const bad of ["EGL", "EG1L"]) {
    submit(bad, "fuel");
    await settle();
    assert.match(page.root.html, /role="alert">Enter a valid four-letter airport ICAO\.</, bad);
  }
  assert.deepEqual(calls, []);

  submit(" lfpo ", " FUEL ");
  await settle();
  assert.deepEqual(calls, [["DeclareDiversion", "LFPO", "fuel"]]);
  assert.deepEqual(app.ui.diversionDraft, { scope: "sess-1|12", airport: "", reason: "weather", error: "" });
  assert.match(page.root.html, /class="chip tone-warning">Diverted</);
  assert.doesNotMatch(page.root.html, /Possible diversion detected/, "never after a declared diversion");

  refuse = true;
  calls.length = 0;
  submit("LFOB", "");
  await settle();
  assert.deepEqual(calls.map((c) => c.slice(0, 3)), [["DeclareDiversion", "LFOB", "other"], ["GetState"]]);
  assert.match(page.root.html, /role="alert">Diversion not saved: unknown airport</);
  assert.match(page.root.html, /class="status-banner tone-error">.*Diversion not saved: unknown airport/);
});

function manyEvents(count) {
  return Array.from({ length: count }, (_, i) => ({
    id: `e${i}`, kind: "gear", message: `Event number ${i}`, severity: i === 3 ? "warning" : "info",
    timestamp: new Date(Date.parse("2026-06-01T10:00:00Z") + i * 60000).toISOString(), phase: "cruise",
  }));
}

test("46 events: the timeline shows 45 with its note, the flight log all 46", () => {
  app.ui.view = "timeline";
  app.updateState({ ...flying, events: manyEvents(46) });
  assert.equal((page.root.html.match(/class="timeline-entry"/g) || []).length, 45);
  assert.match(page.root.html, /46 events</);
  assert.match(page.root.html, /Showing the latest 45 events; open Flight Log for full history\./);
  assert.doesNotMatch(page.root.html, /Event number 0</, "the oldest is the one left out");

  app.ui.view = "flightlog";
  app.updateState({ ...flying, events: manyEvents(46) });
  assert.equal((page.root.html.match(/<tr role="row" data-event-key="e\d+"><td role="cell" class="log-time">/g) || []).length, 46);
  assert.match(page.root.html, /Event number 0</);
  assert.match(page.root.html, /class="chip tone-warning">warning</);
  assert.match(page.root.html, /10:00:00Z/);
  // Rows are kept per event: a new event adds its row, an event that
  // changed (a later state of the same flight) gets its own again.
  const more = manyEvents(47);
  more[3] = { ...more[3], message: "Event number 3, corrected" };
  app.updateState({ ...flying, events: more });
  assert.equal((page.root.html.match(/class="log-time"/g) || []).length, 47);
  assert.match(page.root.html, /Event number 3, corrected</);
  assert.doesNotMatch(page.root.html, /Event number 3</);
});

test("the next bid: Start Flight starts the bid with its aircraft, Choose Aircraft opens the picker when nothing matches", async () => {
  const bid = { id: "40", bid_id: "7", source: "bid", callsign: "MRV40", departure: "EGLL", arrival: "EDDF", aircraft_id: "" };
  let bids = [{ ...bid, aircraft_id: "3" }];
  const opened = [];
  registerPart("openAircraftPicker", (p, f) => opened.push(f.bid_id));
  install({
    LoadBids: () => ({ authenticated: true, phase: "idle", next_flight: bid, flight_list_mode: "bids", flights: bids }),
    StartFlight: { authenticated: true, phase: "armed", selected: bids[0] },
    RefreshDashboard: {},
    LoadAircraftOptions: { aircraft_options: [], aircraft_options_flight_id: "7" },
  });
  app.updateState({ authenticated: true, phase: "idle", next_flight: { ...bid, aircraft_id: "3" } });
  assert.match(page.root.html, /data-action="prepare-next-flight">Start Flight</);
  click({ "data-action": "prepare-next-flight" });
  await settle();
  assert.deepEqual(calls.map((c) => c[0]), ["LoadBids", "StartFlight", "RefreshDashboard"]);
  assert.deepEqual(calls[1].slice(1), [bids[0], "auto"]);
  assert.equal(app.ui.view, "active");

  bids = [bid];
  calls.length = 0;
  app.ui.view = "dashboard";
  app.updateState({ authenticated: true, phase: "idle", next_flight: bid });
  assert.match(page.root.html, /data-action="prepare-next-flight">Choose Aircraft</);
  click({ "data-action": "prepare-next-flight" });
  await settle();
  assert.deepEqual(calls.map((c) => c[0]), ["LoadBids", "LoadAircraftOptions"]);
  assert.deepEqual(opened, ["7"]);
  assert.equal(app.ui.view, "myflights");
  assert.equal(app.state.status_level, "warning");
  assert.match(app.state.status, /No eligible parked aircraft matches/);

  // A bid that vanished from the list is not started.
  bids = [];
  calls.length = 0;
  app.ui.view = "dashboard";
  app.updateState({ authenticated: true, phase: "idle", next_flight: bid });
  click({ "data-action": "prepare-next-flight" });
  await settle();
  assert.deepEqual(calls.map((c) => c[0]), ["LoadBids"]);
  assert.match(String(logged.at(-1)[1].message), /Bid is no longer available/);
});

test("dashboard sync health and hostile texts", () => {
  const sync = (seconds) => new Date(Date.parse("2026-06-01T12:00:00Z") - seconds * 1000).toISOString();
  app.updateState({ ...flying, diagnostics: { pending_telemetry: 2, last_sync: sync(91), last_api_success: sync(125) } });
  assert.match(page.root.html, /class="chip tone-warning">Sync delayed</);
  assert.match(page.root.html, /1m ago/);
  assert.match(page.root.html, /Last API response 2m ago/);
  app.updateState({ ...flying, diagnostics: { pending_telemetry: 0, pending_events: 0, last_sync: sync(4000) } });
  assert.match(page.root.html, /class="chip tone-success">Sync healthy</);

  const hostile = "<img src=x onerror=alert(1)>";
  app.updateState({
    ...flying,
    selected: { ...flight, callsign: hostile, fare_snapshot: { available: true, message: hostile, fares: [{ code: hostile }] } },
    events: [{ kind: hostile, message: hostile, severity: hostile, timestamp: "2026-06-01T11:00:00Z" }],
    diversions: [{ airport: hostile, reason: hostile, at: hostile }],
  });
  for (const view of ["dashboard", "active", "review", "timeline", "flightlog"]) {
    app.ui.view = view;
    app.updateState({ ...app.state, phase: view === "review" ? "review" : "cruise" });
    assert.doesNotMatch(page.root.html, /<img src=x/, view);
  }
});

test("the views' plain actions call the operation their button names", async () => {
  const cases = [
    ["force-start", "cruise", ["ForceStart"]],
    ["force-finish", "cruise", ["ForceFinish"]],
    ["retry-pending-sync", "review", ["RetryPendingSync"]],
    ["retry-pending-uploads", "review", ["RetryPendingSync"]],
    ["retry-pending-uploads", "cruise", []],
    ["refresh-dashboard", "idle", ["RefreshDashboard"]],
  ];
  for (const [action, phase, expected] of cases) {
    install({ ForceStart: {}, ForceFinish: {}, RetryPendingSync: {}, RefreshDashboard: {} });
    calls.length = 0;
    app.updateState({ ...flying, phase });
    click({ "data-action": action });
    await settle();
    assert.deepEqual(calls.map((c) => c[0]), expected, `${action} in ${phase}`);
  }
  assert.ok(logged.some((entry) => /Use this action during post-flight review\./.test(String(entry[1] && entry[1].message))));
});

test("the recovery center says why a saved flight is not offered", () => {
  app.ui.view = "recovery";
  const idle = { authenticated: true, phase: "idle", session_uuid: "", diagnostics: {} };
  app.updateState(idle);
  assert.match(page.root.html, /No interrupted flight waiting/);

  const note = "The saved flight MVA100 (EDDF → EDDM) is not offered yet: it was saved at 2026-06-01T12:05:00Z, "
    + "ahead of this computer's clock. It will be offered as soon as the clock has caught up.";
  app.updateState({ ...idle, diagnostics: { saved_flight_note: note } });
  assert.match(page.root.html, /Saved flight not offered/);
  assert.match(page.root.html, /MVA100 \(EDDF → EDDM\) is not offered yet: it was saved at 2026-06-01T12:05:00Z/);
  assert.doesNotMatch(page.root.html, /No interrupted flight waiting/);

  // An offer, once there, replaces the note.
  app.updateState({ ...idle, recovery: { available: true, callsign: "MVA100", route: "EDDF → EDDM", phase: "cruise", session_uuid: "s" } });
  assert.match(page.root.html, /Resume original flight/);
  assert.doesNotMatch(page.root.html, /Saved flight not offered/);
});
