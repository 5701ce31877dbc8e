import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

import * as app from "../../../frontend/dist/app.js";
import { resetRadioPlayerForTesting } from "../../../frontend/dist/radio-player.mjs";
import { resetToolViewsForTesting } from "../../../frontend/dist/tool-views.mjs";
import { clickOn, fakePage, testEnvironment } from "./fake-page.mjs";

let page;
let calls;
let logged;
let opened;
let timers;
let clock;
let store;
let audio;
let maps;

// Timers run only when a test says so.
function fakeTimers() {
  let next = 1;
  const pending = new Map();
  const add = (fn, ms, repeat) => {
    const id = next++;
    pending.set(id, { fn, ms, repeat });
    return id;
  };
  return {
    pending,
    setTimeout: (fn, ms) => add(fn, ms, false),
    setInterval: (fn, ms) => add(fn, ms, true),
    clear: (id) => pending.delete(id),
    // Runs every pending timer of that period once, as its period passes.
    async tick(ms) {
      clock += ms;
      for (const [id, timer] of [...pending]) {
        if (timer.ms !== ms || !pending.has(id)) continue;
        if (!timer.repeat) pending.delete(id);
        await timer.fn();
      }
      await settle();
    },
    count: (ms) => [...pending.values()].filter((t) => t.ms === ms).length,
  };
}

function fakeAudio() {
  return {
    listeners: {}, src: "", paused: true, ended: false, loads: 0, plays: 0, volume: 1, preload: "", refuse: null,
    addEventListener(name, fn) {
      this.listeners[name] = fn;
    },
    load() {
      this.loads += 1;
    },
    play() {
      this.plays += 1;
      if (this.refuse) return Promise.reject(new Error(this.refuse));
      this.paused = false;
      return Promise.resolve();
    },
    pause() {
      this.paused = true;
    },
    removeAttribute(name) {
      if (name === "src") this.src = "";
    },
    fire(name) {
      this.listeners[name]();
    },
  };
}

// A binding that records each call by name and answers with the given value,
// or what a function given for it returns or throws.
function install(handlers = {}) {
  calls = [];
  const binding = new Proxy({}, {
    get(_, name) {
      if (typeof name !== "string" || !(name in handlers)) return undefined;
      return async (...args) => {
        calls.push([name, ...args]);
        const answer = handlers[name];
        return typeof answer === "function" ? answer(...args) : structuredClone(answer);
      };
    },
  });
  const w = {
    host: { desktop: { App: binding } },
    runtime: { BrowserOpenURL: (url) => opened.push(url) },
    navigator: {},
  };
  app.configureEnvironment({
    ...testEnvironment(page, binding, logged),
    window: () => w,
    storage: () => store,
    setTimeout: (fn, ms) => timers.setTimeout(fn, ms),
    clearTimeout: (id) => timers.clear(id),
    setInterval: (fn, ms) => timers.setInterval(fn, ms),
    clearInterval: (id) => timers.clear(id),
    now: () => clock,
    makeLiveMap: () => {
      const map = {
        element: {}, zoom: 3, center: null, flights: [], redraws: 0, mounted: null,
        mount(target) {
          this.mounted = target;
        },
        setFlights(answer) {
          this.flights.push(answer);
        },
        setTileSource() {},
        setUnavailable() {},
        refreshATC() {},
        redraw() {
          this.redraws += 1;
        },
        updateSelection() {},
      };
      maps.push(map);
      return map;
    },
  });
  app.resetPage();
  resetToolViewsForTesting();
  resetRadioPlayerForTesting();
  app.installInputListeners(page.root);
  return w;
}

beforeEach(() => {
  page = fakePage();
  page.doc.body.appendChild = () => {};
  page.doc.createElement = (tag) => {
    assert.equal(tag, "audio");
    audio = fakeAudio();
    return audio;
  };
  calls = [];
  logged = [];
  opened = [];
  maps = [];
  clock = Date.parse("2026-06-01T12:00:00Z");
  timers = fakeTimers();
  audio = null;
  store = {
    map: new Map(),
    getItem(key) {
      return this.map.has(key) ? this.map.get(key) : null;
    },
    setItem(key, value) {
      this.map.set(key, String(value));
    },
  };
  install();
});

const settle = async () => {
  for (let i = 0; i < 8; i += 1) await new Promise((resolve) => setImmediate(resolve));
};
const click = async (attributes) => {
  page.root.listeners.click(clickOn(attributes));
  await settle();
};
const html = () => page.root.html;
const show = (view, state) => {
  app.ui.view = view;
  app.updateState(state);
};
const errorsLogged = () => logged.map((entry) => String(entry[1] && entry[1].message));

const nextBid = {
  id: "101", bid_id: "7", callsign: "MVA100", flight_number: "100", airline_icao: "MVA", departure: "EDDF",
  arrival: "EDDM", aircraft: "D-AMVA", aircraft_id: "11", aircraft_type: "A20N", departure_latitude: 50.0333,
  departure_longitude: 8.5706,
};
const fpl = "(FPL-MVA100-IS -A20N/M-SDE2E3FGHIJ1RWY/LB1 -EDDF1200 -N0450F250 SULUS UZ650 TALAL -EDDM0055 EDDN)";
const plan = { available: true, origin: "EDDF", destination: "EDDM", callsign: "MVA100", icao_fpl: fpl };
const signedIn = { authenticated: true, pilot: { callsign: "MVA1042", display_name: "Ann Pilot" } };

test("dispatch: the next bid's weather cards show only their own airports, and the pre-file buttons say why they are off", () => {
  const weather = {
    departure: { icao: "EDDF", available: true, raw_metar: "EDDF 011200Z 25010KT CAVOK", flight_category: "VFR" },
    // An earlier flight's arrival: its weather must not show for this one.
    arrival: { icao: "LFPG", available: true, raw_metar: "LFPG 011200Z 18005KT CAVOK", flight_category: "VFR" },
  };
  const cases = [
    [{ available: false }, "Import a SimBrief OFP matching the selected flight."],
    [{ ...plan, destination: "EDDN" }, "Import a SimBrief OFP matching the selected flight."],
    [{ ...plan, icao_fpl: "" }, "SimBrief did not provide a complete ICAO FPL. Open SimBrief and use its Prefile on Network option."],
    [plan, ""],
  ];
  for (const [simbrief, reason] of cases) {
    show("dispatch", { ...signedIn, next_flight: nextBid, simbrief, weather });
    const buttons = html().match(/<button[^>]*data-action="prefile-(vatsim|ivao)"[^>]*>/g);
    assert.equal(buttons.length, 2);
    for (const button of buttons) assert.equal(/disabled/.test(button), reason !== "", `${JSON.stringify(simbrief)}: ${button}`);
    if (reason) assert.ok(html().includes(reason), reason);
  }
  assert.match(html(), /EDDF 011200Z 25010KT CAVOK/);
  assert.doesNotMatch(html(), /LFPG 011200Z/);
  assert.match(html(), /No current METAR was returned for EDDM\./);
  assert.match(html(), /<span class="dispatch-callsign">MVA100<\/span>/);
  assert.match(html(), />Start next bid</, "ready with an aircraft and nothing under way");
  assert.match(html(), /5\/5 checks complete|4\/5 checks complete/);

  show("dispatch", { ...signedIn, phase: "cruise", selected: nextBid, simbrief: plan });
  assert.doesNotMatch(html(), />Start next bid</, "a flight is under way");
  show("dispatch", { ...signedIn, next_flight: null });
  assert.match(html(), /No flight selected/);
  assert.match(html(), /Load a flight to establish this airport\./);
});

test("pre-file: VATSIM opens the plan's form, IVAO opens the dialog with the plan as text, refusals go to the console", async () => {
  const w = install({});
  const hostilePlan = `${fpl.slice(0, -1)} </textarea><img src=x onerror=alert(1)>)`;
  show("dispatch", { ...signedIn, next_flight: nextBid, simbrief: { ...plan, icao_fpl: hostilePlan } });

  await click({ "data-action": "prefile-vatsim" });
  assert.equal(opened.length, 1);
  const vatsim = new URL(opened[0]);
  assert.equal(`${vatsim.origin}${vatsim.pathname}`, "https://my.vatsim.net/pilots/flightplan");
  assert.equal(vatsim.searchParams.get("raw"), hostilePlan);
  assert.equal(app.state.status, "VATSIM flight-plan form opened. Review the plan and press File Flight Plan on VATSIM.");

  await click({ "data-action": "prefile-ivao" });
  assert.equal(opened.length, 1, "the dialog opens nothing by itself");
  assert.match(html(), /FLIGHT DISPATCH · IVAO/);
  const area = /<textarea id="prefileIcaoText"[^>]*>([^<]*)<\/textarea>/.exec(html());
  assert.ok(area, "the plan is inert text inside its text area");
  assert.ok(area[1].includes("&lt;/textarea&gt;&lt;img src=x"), area[1]);
  await click({ "data-action": "open-ivao-prefile" });
  await click({ "data-action": "open-simbrief" });
  assert.deepEqual(opened.slice(1), ["https://fpl.ivao.aero/home", "https://dispatch.simbrief.com/options/new"]);

  // Copying: the clipboard, else the text selected for the pilot.
  const written = [];
  w.navigator.clipboard = { writeText: async (text) => written.push(text) };
  await click({ "data-action": "copy-prefile-fpl" });
  assert.deepEqual(written, [hostilePlan]);
  assert.equal(app.state.status, "ICAO FPL copied. Paste it into the IVAO import form.");
  w.navigator.clipboard = { writeText: async () => Promise.reject(new Error("denied")) };
  const text = { focused: 0, selected: 0, focus() { this.focused += 1; }, select() { this.selected += 1; } };
  page.elements.set("prefileIcaoText", text);
  const renders = page.root.renders;
  await click({ "data-action": "copy-prefile-fpl" });
  assert.deepEqual([text.focused, text.selected], [1, 1]);
  assert.equal(app.state.status, "Select and copy the ICAO FPL text manually, then paste it into IVAO.");
  assert.equal(page.root.renders, renders, "the selection is not rendered away");
  await click({ "data-action": "close-prefile-dialog" });
  assert.doesNotMatch(html(), /FLIGHT DISPATCH · IVAO/);

  // A plan for another flight: nothing opens, the rule's sentence reaches the console.
  show("dispatch", { ...signedIn, next_flight: nextBid, simbrief: { ...plan, origin: "EDDK" } });
  await click({ "data-action": "prefile-vatsim" });
  await click({ "data-action": "prefile-ivao" });
  assert.equal(opened.length, 3);
  assert.equal(app.ui.prefileDialog, null);
  assert.equal(errorsLogged().filter((m) => m.startsWith("The SimBrief OFP route does not match")).length, 2);
});

test("SimBrief view: the account's id as the web service keeps it, trimmed, drives both imports", async () => {
  const ids = [
    ["1234567", "1234567", true],
    ["12345678", "12345678", true], // the view never judges an id: the web service answers for it
    [" 1042987 ", "1042987", true],
    ["pilot 42", "pilot 42", true],
    ["   ", "", false],
    ["", "", false],
  ];
  for (const [saved, shown, usable] of ids) {
    install({ LoadSimBrief: { ...signedIn, simbrief_pilot_id: saved, simbrief: { available: false, error: "No OFP" } }, LoadBids: {} });
    show("simbrief", { ...signedIn, simbrief_pilot_id: saved });
    const account = /<section class="panel simbrief-account">[\s\S]*?<\/section>/.exec(html())[0];
    assert.match(account, new RegExp(`<strong>${usable ? shown : "Not configured"}</strong>`), saved);
    for (const action of ["load-simbrief", "load-simbrief-charter"]) {
      const button = new RegExp(`data-action="${action}"[^>]*>`).exec(account)[0];
      assert.equal(button.includes("disabled"), !usable, `${saved}: ${action}`);
    }
    await click({ "data-action": "load-simbrief" });
    assert.deepEqual(calls.filter((c) => c[0] === "LoadSimBrief"), usable ? [["LoadSimBrief", shown]] : [], saved);
    if (usable) assert.match(html(), /SimBrief import failed<\/strong><p>No OFP</);
  }

  // A loaded plan beside the current flight: the comparison and the charter refused.
  const flight = { ...nextBid, fare_snapshot: { available: true, source: "phpvms", currency: "EUR", passenger_count: 140, passenger_capacity: 180, projected_revenue: 21000 } };
  const loaded = { ...plan, destination: "EDDN", airac: "2406", aircraft_icao: "A20N", cost_index: 30, cruise_altitude_ft: 24960, pax_count: 150, arrival_runway: "08R", route: "SULUS <b>UZ650</b>" };
  show("simbrief", { ...signedIn, simbrief_pilot_id: "1042987", selected: flight, phase: "armed", simbrief: loaded });
  assert.match(html(), /MVA100: EDDF → EDDN/);
  assert.match(html(), /AIRAC 2406 • A20N • CI 30 • FL250/);
  assert.match(html(), /phpVMS Comparison<\/h3><span class="chip tone-warning">Review</);
  assert.match(html(), /phpVMS 140 \/ SimBrief 150/);
  assert.match(html(), /SULUS &lt;b&gt;UZ650&lt;\/b&gt;/);
  assert.match(html(), /data-action="load-simbrief-charter" disabled/);
});

test("controllers: loaded on opening the view at the dispatched flight, rows escaped, failures become notes", async () => {
  const hostile = "<img src=x onerror=alert(1)>";
  let answer = {
    available: true, note: `VATSIM ${hostile}`,
    controllers: [
      { callsign: "EDDF_TWR", facility: "TWR", frequency: "119.900", distance_nm: null },
      { callsign: hostile, facility: hostile, frequency: hostile, distance_nm: 41.6 },
    ],
  };
  install({ GetVATSIMControllers: () => (typeof answer === "function" ? answer() : answer) });
  show("dashboard", { ...signedIn, next_flight: nextBid });
  page.root.listeners.click(clickOn({ "data-view": "atc" }));
  assert.match(html(), /data-action="refresh-atc" disabled>Loading…</, "busy while the load runs");
  await settle();
  assert.deepEqual(calls, [["GetVATSIMControllers", 50.0333, 8.5706, "EDDF", "EDDM"]]);
  assert.match(html(), /<td>Airport match<\/td>/);
  assert.match(html(), /<td>42 NM approx\.<\/td>/);
  assert.match(html(), />2 results</);
  assert.doesNotMatch(html(), /<img src=x/);

  // In flight the aircraft's position counts; a failed load is a note, never an error.
  answer = () => {
    throw new Error("feed down");
  };
  app.updateState({ ...signedIn, phase: "cruise", selected: nextBid, telemetry: { latitude: 49.1, longitude: 9.9 } });
  await click({ "data-action": "refresh-atc" });
  assert.deepEqual(calls.at(-1), ["GetVATSIMControllers", 49.1, 9.9, "EDDF", "EDDM"]);
  assert.match(html(), /VATSIM data unavailable\. Flight tracking is unaffected\./);
  assert.match(html(), /No matching VATSIM controllers currently reported\./);
  assert.deepEqual(logged, []);

  install({});
  show("atc", signedIn);
  await click({ "data-action": "refresh-atc" });
  assert.match(html(), /Update to Beta 11 to load VATSIM stations\./);
});

test("logbook: the filters are searched for page 1, the buttons page through, and typing survives a render", async () => {
  const entries = Array.from({ length: 25 }, (_, i) => ({ id: `P${i}`, ident: `MVA${i}`, departure: "EDDF", arrival: "EDDM", state: "accepted", landing_rate_fpm: 110, score: null }));
  const logbook = { entries, total: 60, page: 2, per_page: 25, has_more: true, stats: { career_flights: 0, accepted: 40, pending: 3 } };
  install({ LoadLogbook: (request) => ({ ...signedIn, pilot: { ...signedIn.pilot, total_flights: 61 }, logbook: { ...logbook, page: request.page, has_more: request.page < 3 } }) });
  show("logbook", { ...signedIn, logbook });
  assert.match(html(), /Showing 26–50 of 60/);
  assert.match(html(), />60 records</);
  assert.match(html(), /\+110 fpm<\/strong><small class="muted">No score/);

  assert.doesNotMatch(html(), /data-action="logbook-next" disabled/);
  await click({ "data-action": "logbook-next" });
  assert.match(html(), /Showing 51–60 of 60/);
  assert.match(html(), /data-action="logbook-next" disabled/, "no more pages");
  await click({ "data-action": "refresh-logbook" });
  await click({ "data-action": "logbook-prev" });
  assert.deepEqual(calls.map((c) => c[1].page), [3, 3, 2]);
  assert.match(html(), /61<\/strong>\s*<span class="metric-label">Career Flights/, "the pilot's total without a career count");

  // Typing, then a render from elsewhere: the field keeps what was typed until it is searched for.
  const query = { id: "logbookQuery", value: "eddm ", getAttribute: () => null };
  page.root.listeners.input({ target: query });
  await settle();
  app.updateState({ ...app.state, status: "Radio refreshed" });
  assert.match(html(), /id="logbookQuery" name="query" type="search" value="eddm "/);
  const form = { id: "logbookForm", elements: { query, state: { value: "rejected" } } };
  page.root.listeners.submit({ target: form, preventDefault() {} });
  await settle();
  assert.deepEqual(calls.at(-1), ["LoadLogbook", { query: "eddm", state: "rejected", page: 1, per_page: 25 }]);
  assert.deepEqual([app.ui.logbookQuery, app.ui.logbookState], ["eddm", "rejected"]);

  page.root.listeners.click(clickOn({ "data-view": "logbook" }));
  await settle();
  assert.deepEqual(calls.at(-1), ["LoadLogbook", { query: "eddm", state: "rejected", page: 1, per_page: 25 }]);
  show("logbook", { ...signedIn, logbook: { entries: null, total: 0 } });
  assert.match(html(), /No PIREPs match the current logbook filters\./);
  assert.match(html(), /No records/);
  assert.match(html(), /data-action="logbook-prev" disabled/);
});

const replayPoint = (i) => [50 + i / 100, 8 + i / 100, 1700000000 + 60 * i, 1000 + 10 * i, 200 + i];

test("replay: one point every 700 ms on the map with the track so far, stopping on the last point", async () => {
  install({ GetFlightReplay: { pirep_id: "P9", callsign: "MVA9", departure: "EDDF", arrival: "EDDM", points: [[0, 0, 1, 1, 1], replayPoint(0), [1, 2, 3, 4], replayPoint(1), replayPoint(2)] } });
  show("logbook", signedIn);
  await click({ "data-action": "replay-flight", "data-pirep-id": "P9" });
  assert.deepEqual(calls, [["GetFlightReplay", "P9"]]);
  assert.equal(app.ui.view, "replay");
  assert.match(html(), /Flight Replay · MVA9/);
  assert.match(html(), /data-replay-counter>1 \/ 3</);

  // The mount point of a real page: the map follows each render.
  const target = { name: "replay target" };
  page.root.querySelector = (selector) => (selector === "[data-replay-map-target]" && html().includes("data-replay-map-target") ? target : null);
  app.render();
  const map = maps.at(-1);
  assert.equal(map.mounted, target);
  const shown = map.flights.at(-1).flights[0];
  assert.deepEqual([shown.session, shown.tracking_client, shown.source, shown.altitude_ft], ["replay:P9", "PIREP replay", "norvane_acars", 1000]);
  assert.deepEqual([map.selectedFlightSession, map.trackState, map.autoCentered, map.zoom], ["replay:P9", "recorded", true, 5]);

  await click({ "data-action": "replay-play" });
  assert.match(html(), />Pause</);
  await timers.tick(700);
  assert.match(html(), /data-replay-counter>2 \/ 3</);
  assert.deepEqual(map.activeTrack, [replayPoint(0), replayPoint(1)].map(([a, b]) => [a, b]));
  await timers.tick(700);
  assert.match(html(), /data-replay-counter>3 \/ 3</);
  assert.equal(timers.count(700), 0, "stopped on the last point");
  assert.match(html(), />Play</);
  await timers.tick(700);
  assert.equal(app.ui.replayPosition, 2);

  // The slider stops a running replay and takes its value; leaving the view stops it too.
  app.ui.replayPosition = 0;
  await click({ "data-action": "replay-play" });
  const slider = { id: "replayScrub", value: "1", getAttribute: (name) => (name === "data-replay-scrub" ? "" : null) };
  page.root.listeners.input({ target: slider });
  await settle();
  assert.equal(timers.count(700), 0);
  assert.equal(app.ui.replayPosition, 1);
  slider.value = "not a number";
  page.root.listeners.input({ target: slider });
  await settle();
  assert.equal(app.ui.replayPosition, 0);
  // A keyboard step sends input and change at once: the change renders the new position itself.
  slider.value = "2";
  page.root.listeners.input({ target: slider });
  page.root.listeners.change({ target: slider });
  assert.match(html(), /id="replayScrub"[^>]*value="2"/);
  assert.match(html(), /data-replay-counter>3 \/ 3</);
  await click({ "data-action": "replay-play" });
  page.root.listeners.click(clickOn({ "data-view": "dashboard" }));
  assert.equal(timers.count(700), 0);

  await click({ "data-action": "replay-close" });
  assert.equal(app.ui.view, "logbook");
  assert.equal(app.ui.replay, null);
});

test("replay: too few positions show the message, and without the operation nothing is asked", async () => {
  install({ GetFlightReplay: { pirep_id: "P1", callsign: "MVA1", points: [replayPoint(0), [0, 0, 1, 1, 1]] } });
  show("logbook", signedIn);
  await click({ "data-action": "replay-flight", "data-pirep-id": "P1" });
  assert.match(html(), /Not enough stored ACARS positions to replay this flight\./);
  assert.doesNotMatch(html(), /data-replay-map-target/);
  await click({ "data-action": "replay-play" });
  assert.equal(timers.count(700), 0);

  install({});
  show("logbook", signedIn);
  await click({ "data-action": "replay-flight", "data-pirep-id": "P1" });
  assert.equal(app.ui.view, "logbook");
  assert.ok(errorsLogged().includes("Install the Beta 10 Windows bridge to enable flight replay."));
});

const stream = "https://radio.marvessa.example/listen/nvr/radio.mp3";
const onAir = { online: true, station: "Marvessa VA Radio", artist: "Mara Voss", title: "Night Over the Alps", stream_url: stream, listeners: 1, is_live: true, dj: "Kestrel" };

test("radio: only the pilot's press opens the stream, pause drops it, and the next play starts at the live edge", async () => {
  show("radio", { ...signedIn, radio: onAir });
  app.updateState({ ...signedIn, radio: { ...onAir, listeners: 2 } });
  assert.equal(audio, null, "metadata refreshes never open the stream");
  assert.match(html(), /On air: Kestrel • 2 listeners/);

  await click({ "data-action": "radio-play" });
  const first = new URL(audio.src);
  assert.equal(first.searchParams.get("_nv_live"), String(clock));
  assert.equal(`${first.origin}${first.pathname}`, stream);
  assert.deepEqual([audio.loads, audio.plays, audio.preload], [1, 1, "none"]);
  app.updateState({ ...signedIn, radio: { ...onAir, listeners: 3 } });
  assert.equal(audio.loads, 1, "the same stream is not opened again");
  assert.doesNotMatch(html(), /data-action="radio-play"/, "a second play cannot be pressed");
  assert.match(html(), /data-action="radio-pause"[^>]*>[\s\S]*?Pause Radio/);

  await click({ "data-action": "radio-pause" });
  assert.deepEqual([audio.src, audio.paused, audio.loads], ["", true, 2]);
  app.render({ force: true });
  assert.match(html(), /data-action="radio-play"/);
  clock += 5000;
  await click({ "data-action": "radio-play" });
  assert.equal(new URL(audio.src).searchParams.get("_nv_live"), String(clock));

  // Signing out stops it.
  install({ Logout: { authenticated: false } });
  app.updateState({ ...signedIn, radio: onAir });
  await click({ "data-action": "radio-play" });
  await click({ "data-action": "logout" });
  assert.deepEqual([audio.paused, audio.src, app.state.authenticated], [true, "", false]);
});

test("radio: a stream the page refuses plays nothing and says why", async () => {
  const refused = ["http://radio.marvessa.example/radio.mp3", "https://dj:pw@radio.marvessa.example/radio.mp3",
    "https://10.0.0.8/radio.mp3", "https://studio.local/radio.mp3", ""];
  for (const address of refused) {
    for (const [error, shown] of [["", "No playable HTTPS stream URL was supplied. Check the airline radio configuration or open the station in your browser."], ["Station offline", "Station offline"]]) {
      const radio = { ...onAir, stream_url: address, error };
      install({ RefreshRadio: { ...signedIn, radio } });
      show("radio", { ...signedIn, radio });
      await click({ "data-action": "radio-play" });
      assert.deepEqual(calls.map((c) => c[0]), ["RefreshRadio"], address);
      assert.equal(audio, null, `${address}: never loaded`);
      assert.equal(app.ui.radioError, shown, address);
      app.render({ force: true });
      assert.ok(html().includes(`<div class="notice tone-error radio-error"><p>${shown}</p></div>`), address);
      assert.match(html(), /data-action="radio-play"/);
    }
  }
});

test("radio: an interrupted stream reconnects every 4 s while wanted, and the playing event clears the error", async () => {
  show("radio", { ...signedIn, radio: onAir });
  await click({ "data-action": "radio-play" });
  audio.fire("error");
  audio.fire("stalled");
  assert.equal(app.ui.radioError, "Radio connection interrupted — reconnecting…");
  assert.equal(timers.count(4000), 1, "one reconnect at a time");

  audio.refuse = "network";
  await timers.tick(4000);
  assert.equal(audio.loads, 2, "the source is set again");
  assert.equal(timers.count(4000), 1, "a failed attempt schedules the next");
  audio.refuse = null;
  await timers.tick(4000);
  assert.equal(audio.loads, 3);
  assert.equal(timers.count(4000), 0);
  assert.equal(app.ui.radioError, "");

  audio.fire("stalled");
  audio.fire("playing");
  assert.equal(app.ui.radioError, "");
  await click({ "data-action": "radio-pause" });
  assert.equal(timers.count(4000), 0, "pause cancels the reconnect");
  audio.fire("error");
  assert.equal(timers.count(4000), 0, "nothing reconnects unless wanted");

  audio.refuse = "NotAllowedError: no autoplay";
  await click({ "data-action": "radio-play" });
  assert.equal(app.ui.radioError, "Playback could not start: NotAllowedError: no autoplay");
});

test("radio: the volume is clamped, stored and labelled; a stored value outside 0 to 1 reads 0.6", async () => {
  show("radio", { ...signedIn, radio: onAir });
  await click({ "data-action": "radio-play" });
  const slider = { id: "radioVolume", value: "", getAttribute: (name) => (name === "data-radio-volume" ? "" : null) };
  for (const [value, volume, label] of [["0", 0, "Mute"], ["0.01", 0.01, "Mute"], ["0.35", 0.35, "Volume"], ["1.7", 1, "Volume"], ["-1", 0, "Mute"], ["abc", 0, "Mute"]]) {
    slider.value = value;
    page.root.listeners.change({ target: slider });
    assert.equal(audio.volume, volume, value);
    assert.equal(store.map.get("nvacars.radio.volume"), String(volume), value);
    app.render({ force: true });
    assert.match(html(), new RegExp(`<span data-radio-volume-label>${label}</span><input id="radioVolumeMini"[^>]*value="${volume}"`), value);
  }
  for (const [stored, shown] of [["0.25", "0.25"], ["1.5", "0.6"], ["-0.1", "0.6"], ["loud", "0.6"]]) {
    store.map.set("nvacars.radio.volume", stored);
    resetRadioPlayerForTesting();
    app.render({ force: true });
    assert.match(html(), new RegExp(`id="radioVolume"[^>]*value="${shown}"`), stored);
  }
});

test("outside pages: each button opens its address, the state's when it has one", async () => {
  const cases = [
    ["open-simbrief", {}, "https://dispatch.simbrief.com/options/new"],
    ["open-weather-source", { weather: { source_url: "https://weather.example/metar" } }, "https://weather.example/metar"],
    ["open-weather-source", { weather: { source_url: "" } }, "https://aviationweather.gov"],
    ["open-radio-site", { radio: { public_url: "https://radio.example.org/public/nvr" } }, "https://radio.example.org/public/nvr"],
    ["open-radio-site", { radio: { public_url: "" } }, "https://radio.marvessa.example/public/nvr"],
    ["open-nv", { api_url: "http://127.0.0.1:4567/api/nvacars/v1" }, "http://127.0.0.1:4567"],
    ["open-nv", { api_url: "" }, "https://marvessa.example"],
  ];
  for (const [action, state, address] of cases) {
    opened.length = 0;
    app.updateState({ ...signedIn, ...state });
    await click({ "data-action": action });
    assert.deepEqual(opened, [address], action);
  }
  opened.length = 0;
  app.updateState({ ...signedIn, weather: { source_url: "javascript:alert(1)" } });
  await click({ "data-action": "open-weather-source" });
  assert.deepEqual(opened, [], "only an http(s) address leaves the page");
});

test("pilot center and weather view: the pilot's records, the session line, hostile weather texts inert", () => {
  const hostile = "<img src=x onerror=alert(1)>";
  show("pilot", {
    ...signedIn, remembered: true,
    pilot: { display_name: hostile, callsign: "MVA1042", rank: "Captain", hub: "EDDF", hub_name: "Frankfurt", total_flights: 1234, flight_time_minutes: 125 },
    stats: { acars_online: 5, currently_flying: 2, active_sessions: 3 },
  });
  assert.match(html(), /<span>Hub<\/span><strong>EDDF • Frankfurt<\/strong>/);
  assert.match(html(), /<span>Total Flights<\/span><strong>1,234<\/strong>/);
  assert.match(html(), /<span>Flight Time<\/span><strong>2h 05m<\/strong>/);
  assert.match(html(), /<span>Started \/ Active<\/span><strong>3<\/strong>/);
  assert.match(html(), /This computer is using a remembered secure session\./);
  assert.doesNotMatch(html(), /<img src=x/);

  show("weather", {
    ...signedIn, selected: nextBid,
    weather: {
      source: hostile, error: hostile,
      departure: { icao: "EDDF", available: true, name: hostile, raw_metar: `EDDF ${hostile}`, conditions: hostile, flight_category: hostile, image_url: `https://upload.wikimedia.org/a.jpg");background:url(x`, image_page_url: "javascript:alert(1)" },
    },
  });
  assert.doesNotMatch(html(), /<img src=x/);
  assert.match(html(), /background-image: url\(&quot;https:\/\/upload\.wikimedia\.org\/a\.jpg%22%29;background:url%28x&quot;\)/);
  assert.doesNotMatch(html(), /javascript:/);
  assert.match(html(), /Alternate Weather<\/span><span class="chip">OPTIONAL/);
});
