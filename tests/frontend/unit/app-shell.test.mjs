import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

import * as app from "../../../frontend/dist/app.js";
import { clickOn, fakePage, memoryStorage, replaceMarkup } from "./fake-page.mjs";


function field(id, tagName, formKind, value = "") {
  const form = formKind ? { getAttribute: () => formKind } : null;
  return {
    id, tagName, value, checked: false, selectionStart: 0, selectionEnd: 0,
    closest: (selector) => (selector === "[data-stable-form]" ? form : null),
    focus() {},
    setSelectionRange() {},
  };
}

// Timers run only when the test says so.
function manualTimers() {
  const pending = [];
  return {
    pending,
    setTimeout: (fn, ms) => {
      pending.push({ fn, ms, repeat: false });
      return pending.length;
    },
    setInterval: (fn, ms) => {
      pending.push({ fn, ms, repeat: true });
      return pending.length;
    },
    clearTimeout() {},
    clearInterval() {},
  };
}

let page;
let timers;
let win;
const logged = [];

function install(binding, storageEntries) {
  win = { host: binding ? { desktop: { App: binding } } : undefined, runtime: {} };
  const store = memoryStorage(storageEntries);
  app.configureEnvironment({
    document: () => page.doc,
    window: () => win,
    storage: () => store,
    ...timers,
    now: () => 1_800_000_000_000,
    console: { error: (...args) => logged.push(args) },
    applyMarkup: replaceMarkup,
  });
  app.resetPage();
  return store;
}

beforeEach(() => {
  page = fakePage();
  timers = manualTimers();
  logged.length = 0;
  install(null);
});

const settle = () => new Promise((resolve) => setImmediate(resolve));

test("signed out: what the pilot typed into the sign-in form survives the next render", async () => {
  app.updateState({ status: "Ready. Sign in with your Marvessa VA account." });

  // The pilot types; the delegated input listener keeps what is typed.
  app.installInputListeners(page.root);
  const login = field("loginId", "INPUT", null, "mrv0042");
  const password = field("loginPassword", "INPUT", null, "hunter2");
  const simulator = field("loginSimulator", "SELECT", null, "xplane");
  page.elements.set("loginPassword", password);
  page.root.listeners.input({ target: login });
  page.root.listeners.input({ target: password });
  page.root.listeners.change({ target: simulator });
  const before = page.root.renders;
  page.doc.activeElement = login;
  app.updateState({ status: "Still connecting" });
  assert.equal(page.root.renders, before + 1, "the sign-in page is drawn while the pilot types");
  assert.equal(app.isRenderDeferred(), false);

  password.value = "";
  page.doc.activeElement = null;
  app.updateState({ status: "Ready again" });
  assert.match(page.root.html, /id="loginId"[^>]*value="mrv0042"/);
  assert.match(page.root.html, /<option value="xplane" selected>X-Plane<\/option>/);
  assert.doesNotMatch(page.root.html, /hunter2/, "the password never enters the markup");
  assert.equal(password.value, "hunter2", "the password field gets its value back after the render");
});

test("a failed sign-in shows the core's sentence, keeps the typed login and empties the password", async () => {
  const calls = [];
  install({
    Login: async (...args) => {
      calls.push(["Login", ...args]);
      throw new Error("invalid credentials");
    },
    GetState: async () => ({ status: "Sign-in failed: check your e-mail and password.", status_level: "error" }),
  });
  app.updateState({});
  const login = field("loginId", "INPUT", "signin", "pilot@example.com");
  const password = field("loginPassword", "INPUT", "signin", "pw");
  const remember = field("loginRemember", "INPUT", "signin");
  remember.checked = true;
  const simulator = field("loginSimulator", "SELECT", "signin", "msfs");
  page.elements.set("loginPassword", password);
  page.doc.activeElement = password; // submitted with Enter in the password field

  await app.submitSignIn({ id: "loginForm", elements: { login, password, remember, simulator } });
  assert.deepEqual(calls, [["Login", "pilot@example.com", "pw", true]]);
  assert.match(page.root.html, /Sign-in failed: check your e-mail and password\./);
  assert.match(page.root.html, /class="status-banner tone-error"/);
  assert.match(page.root.html, /id="loginId"[^>]*value="pilot@example.com"/);
  assert.match(page.root.html, /id="loginRemember"[^>]*checked/);
  assert.equal(password.value, "");
  assert.equal(logged.length, 1);
});

test("a second Enter while the sign-in is answered sends nothing more", async () => {
  const logins = [];
  let answer;
  install({
    Login: (...args) => {
      logins.push(args);
      return new Promise((resolve, reject) => {
        answer = { resolve, reject };
      });
    },
    GetState: async () => ({ status: "Sign-in failed.", status_level: "error" }),
  });
  app.updateState({});
  const form = () => ({ id: "loginForm", elements: {
    login: field("loginId", "INPUT", "signin", "MRV042"),
    password: field("loginPassword", "INPUT", "signin", "pw"),
  } });
  const first = app.submitSignIn(form());
  await app.submitSignIn(form());
  assert.equal(logins.length, 1);
  answer.reject(new Error("invalid credentials"));
  await first;
  // Once answered, the pilot may try again.
  const again = app.submitSignIn(form());
  assert.equal(logins.length, 2);
  answer.reject(new Error("invalid credentials"));
  await again;
});

// The sign-in form as the pilot submits it: MRV042 with a password.
function signInForm() {
  return { id: "loginForm", elements: {
    login: field("loginId", "INPUT", "signin", "MRV042"),
    password: field("loginPassword", "INPUT", "signin", "pw"),
    simulator: field("loginSimulator", "SELECT", "signin", "auto"),
    remember: field("loginRemember", "INPUT", "signin"),
  } };
}

test("a sign-in sends the remember flag and opens the dashboard", async () => {
  const calls = [];
  install({
    Login: async (...args) => {
      calls.push(["Login", ...args]);
      return { authenticated: true, pilot: { callsign: "MRV042" }, status: "Welcome back, MRV042.", status_level: "success" };
    },
    RefreshRadio: async () => {
      calls.push(["RefreshRadio"]);
      throw new Error("radio offline");
    },
  });
  app.ui.view = "settings";
  const form = signInForm();
  await app.submitSignIn(form);
  assert.deepEqual(calls, [["Login", "MRV042", "pw", false], ["RefreshRadio"]]);
  assert.equal(app.ui.view, "dashboard");
  assert.match(page.root.html, /<h1>Operations Dashboard<\/h1>/);
  assert.match(page.root.html, /data-action="dismiss-welcome"/);
});

test("a view the pilot opens while the sign-in still loads the radio stays open", async () => {
  let radioAnswered;
  install({
    Login: async () => ({ authenticated: true, pilot: { callsign: "MRV042" }, status: "Welcome back.", status_level: "success" }),
    RefreshRadio: () => new Promise((resolve) => { radioAnswered = resolve; }),
  });
  app.ui.view = "settings";
  const form = signInForm();
  const signingIn = app.submitSignIn(form);
  // The shell shows with the dashboard as soon as the sign-in answers.
  while (!radioAnswered) await new Promise((resolve) => setImmediate(resolve));
  assert.match(page.root.html, /<h1>Operations Dashboard<\/h1>/);
  app.navigate("dispatch");
  radioAnswered({ authenticated: true, radio: { online: true } });
  await signingIn;
  assert.equal(app.ui.view, "dispatch");
  assert.match(page.root.html, /<h1>Flight Dispatch<\/h1>/);
});

test("callBackend: a missing operation, a refused one, and a non-state answer", async () => {
  await assert.rejects(app.callBackend("LoadBids"), { message: "ACARS bridge method LoadBids is unavailable." });
  const applied = [];
  install({
    LoadBids: async () => {
      throw new Error("not authenticated");
    },
    GetState: async () => {
      applied.push("GetState");
      return { status: "Sign in before loading bids.", status_level: "error" };
    },
    GenerateSupportPackage: async () => "/home/pilot/support.zip",
  });
  app.updateState({ authenticated: true, status: "before" });
  await assert.rejects(app.callBackend("LoadBids"), { message: "not authenticated" });
  assert.deepEqual(applied, ["GetState"]);
  assert.equal(app.state.status, "Sign in before loading bids.");

  app.updateState({ authenticated: true, status: "kept" });
  assert.equal(await app.callBackend("GenerateSupportPackage"), "/home/pilot/support.zip");
  assert.equal(app.state.status, "kept", "a text answer leaves the state as it was");
});

test("a held render in a shell form is flushed 120 ms after focus leaves", () => {
  app.updateState({ authenticated: true, phase: "cruise", selected: { id: "9", callsign: "MRV9" } });
  const airport = field("diversionAirport", "INPUT", "diversion", "EG");
  page.doc.activeElement = airport;
  const before = page.root.renders;
  app.updateState({ authenticated: true, phase: "cruise", selected: { id: "9", callsign: "MRV9" }, status: "new" });
  assert.equal(page.root.renders, before);

  page.doc.activeElement = null;
  app.installInputListeners(page.root);
  page.root.listeners.focusout({ target: airport });
  const flush = timers.pending.at(-1);
  assert.equal(flush.ms, 120);
  flush.fn();
  assert.equal(page.root.renders, before + 1);
  assert.match(page.root.html, /new/);
});

test("post-flight review keeps the pilot on its views", () => {
  app.updateState({ authenticated: true, phase: "review", selected: { id: "1", callsign: "MRV1" } });
  assert.equal(app.ui.view, "review");
  for (const [wanted, shown] of [["dashboard", "review"], ["settings", "review"], ["diagnostics", "diagnostics"],
    ["livemap", "livemap"]]) {
    app.navigate(wanted);
    assert.equal(app.ui.view, shown, wanted);
  }
});

test("start-up: retries without a binding, then restores and pushes the stored settings in order", async () => {
  const store = install(null, {
    "nvacars.pause_at_tod": '{"enabled":true,"lead_distance_nm":80}',
    "nvacars.auto_start": "false",
    "nvacars.discord.presence": '{"enabled":true}',
    "nvacars.remote_simulator": '{"enabled":true,"address":"10.0.0.5:47800"}',
  });
  await app.initProduction();
  assert.equal(app.state.status, "Startup: The TAVIKTracker desktop bridge is still starting. Please wait…");
  assert.equal(app.state.status_level, "warning");
  const retry = timers.pending.at(-1);
  assert.deepEqual([retry.ms, retry.repeat], [700, false]);

  const calls = [];
  const binding = {};
  const answer = (name) => async (...args) => {
    calls.push([name, ...args]);
    return { authenticated: false, status: name };
  };
  for (const name of ["RestoreSession", "SetDiscordPresenceSettings", "SetAutoStartEnabled",
    "SetAutoTrackStartEnabled", "SetPauseAtTODSettings", "SetNotificationSettings", "SetRemoteSimulatorSettings"]) {
    binding[name] = answer(name);
  }
  binding.GetPublicMapURL = async () => "https://map.example/live";
  win.host = { desktop: { App: binding } };
  let subscribed = null;
  win.runtime.EventsOn = (name, fn) => {
    subscribed = [name, fn];
  };
  timers.pending.length = 0;
  retry.fn();
  await settle();
  await settle();

  assert.deepEqual(calls.map((c) => c[0]), ["RestoreSession", "SetDiscordPresenceSettings", "SetAutoStartEnabled",
    "SetAutoTrackStartEnabled", "SetPauseAtTODSettings", "SetNotificationSettings"],
  "no bridge push without a pairing key in memory");
  assert.deepEqual(calls[1][1], { enabled: true, show_flight_number: true, show_route: true, show_altitude: true,
    show_phase: true });
  assert.equal(calls[2][1], false);
  assert.deepEqual(calls[4][1], { enabled: true, lead_distance_nm: 50 });
  assert.equal(app.ui.mapURL, "https://map.example/live");
  assert.equal(subscribed[0], "nvacars:state");
  assert.equal(subscribed[1], app.updateState);
  // Every render restarts the clock; the start-up timers come once, in order.
  const startupTimers = timers.pending.filter((t) => t.repeat && t.fn.name !== "tickClock");
  assert.deepEqual(startupTimers.map((t) => t.ms), [15000, 60000, 5000, 15000, 30000]);
  assert.equal([...store.map.keys()].some((key) => /pairing|password|token/i.test(store.map.get(key))), false);
});

test("a failing settings push fails the start-up and it runs again", async () => {
  let attempts = 0;
  install({
    RestoreSession: async () => ({ authenticated: false }),
    SetDiscordPresenceSettings: async () => {
      attempts += 1;
      if (attempts === 1) throw new Error("core busy");
      return { authenticated: false, status: "ok" };
    },
  });
  assert.equal(await app.initProduction(), false);
  assert.equal(app.state.status, "Startup: core busy");
  assert.equal(await app.initProduction(), true);
});

test("settings pushes write the store first and never the pairing key", async () => {
  const pushed = [];
  const store = install({
    SetPauseAtTODSettings: async (block) => {
      pushed.push(block);
      return { authenticated: true, pause_at_tod: { ...block } };
    },
    SetRemoteSimulatorSettings: async (block) => {
      pushed.push(block);
      return { authenticated: true, remote_simulator: { enabled: true, address: block.address, pairing_key_set: true } };
    },
  });
  await app.setPauseAtTOD({ enabled: true, lead_distance_nm: 75 });
  assert.equal(store.map.get("nvacars.pause_at_tod"), '{"enabled":true,"lead_distance_nm":50}');

  app.editRemoteSimulator({ enabled: true, address: "10.0.0.5:47800", pairingKey: "PAIR-SECRET" });
  assert.equal(store.map.get("nvacars.remote_simulator"), '{"enabled":true,"address":"10.0.0.5:47800"}');
  await app.pushRemoteSimulator();
  assert.deepEqual(pushed.at(-1), { enabled: true, address: "10.0.0.5:47800", pairing_key: "PAIR-SECRET" });
  assert.equal(app.ui.remoteSimulator.pairingKey, "", "the key leaves memory once the core has saved it");
  assert.equal([...store.map.values()].some((v) => v.includes("PAIR-SECRET")), false);
});

// The live map as the shell drives it: a stand-in component records what the
// shell hands it, and the page has a mount point whenever the markup has one.
function mapPage() {
  const made = [];
  const target = { name: "target" };
  page.root.querySelector = (selector) =>
    selector === "[data-live-map-target]" && page.root.html.includes("data-live-map-target") ? target : null;
  page.doc.createElement = () => ({
    appendChild(element) {
      element.parentNode = this;
    },
  });
  page.doc.body.appendChild = () => {};
  app.configureEnvironment({
    makeLiveMap: (trackLoader, controllersLoader) => {
      const map = {
        trackLoader, controllersLoader, element: { parentNode: null }, mounts: 0, flights: [], errors: [],
        sources: [],
        mount(where) {
          this.element.parentNode = where;
          this.mounts += 1;
        },
        setFlights(answer) {
          this.flights.push(answer);
        },
        setUnavailable(err) {
          this.errors.push(err.message);
        },
        refreshATC: () => Promise.resolve(),
        setTileSource(capabilities) {
          this.sources.push(capabilities);
        },
      };
      made.push(map);
      return map;
    },
  });
  return { made, target };
}

test("live map: one component, mounted at every render, its feed polled at most every 30 s", async () => {
  let clock = 1_000_000;
  const calls = [];
  let feed = () => ({ flights: [{ session: "s1" }] });
  install({
    GetLiveMapFlights: async () => {
      calls.push("GetLiveMapFlights");
      return feed();
    },
    GetMapCapabilities: async () => {
      calls.push("GetMapCapabilities");
      return { enabled: true, styles: ["streets"] };
    },
  });
  app.configureEnvironment({ now: () => clock });
  const { made, target } = mapPage();
  const signedIn = { authenticated: true, pilot: { callsign: "MRV1" } };

  app.updateState(signedIn);
  await settle();
  assert.equal(made.length, 1);
  assert.equal(made[0].element.parentNode, target);
  assert.deepEqual(calls, ["GetLiveMapFlights", "GetMapCapabilities"]);
  assert.deepEqual(made[0].flights, [{ flights: [{ session: "s1" }] }]);
  assert.deepEqual(made[0].sources, [{ enabled: true, styles: ["streets"] }]);

  clock += 29_999;
  app.updateState(signedIn);
  await settle();
  assert.equal(made.length, 1, "the component is built once");
  assert.equal(made[0].mounts, 2);
  assert.deepEqual(calls, ["GetLiveMapFlights", "GetMapCapabilities"], "no poll within 30 s, capabilities once");

  clock += 1;
  await app.refreshLiveMapPositions(false);
  assert.equal(calls.filter((c) => c === "GetLiveMapFlights").length, 2);

  // The poll runs for the dashboard and the live map only, and never in a hidden page.
  app.navigate("settings");
  await app.refreshLiveMapPositions(true);
  app.navigate("livemap");
  await app.refreshLiveMapPositions(true);
  page.doc.hidden = true;
  await app.refreshLiveMapPositions(true);
  page.doc.hidden = false;
  assert.equal(calls.filter((c) => c === "GetLiveMapFlights").length, 3);

  // A failed poll shows itself on the map, and one poll runs at a time.
  feed = () => {
    throw new Error("feed down");
  };
  await app.refreshLiveMapPositions(true);
  assert.deepEqual(made[0].errors, ["feed down"]);
  let release;
  feed = () => new Promise((resolve) => {
    release = resolve;
  });
  const first = app.refreshLiveMapPositions(true);
  await app.refreshLiveMapPositions(true);
  release({ flights: [] });
  await first;
  assert.equal(calls.filter((c) => c === "GetLiveMapFlights").length, 5);

  // Signing out and in again asks for the tile offer again.
  app.updateState({ authenticated: false });
  app.updateState(signedIn);
  await settle();
  assert.equal(calls.filter((c) => c === "GetMapCapabilities").length, 2);
});

test("live map: what the map shows when the binding lacks its operations", async () => {
  install({ GetVATSIMControllers: async (...args) => ({ args }) });
  const { made } = mapPage();
  app.updateState({ authenticated: true });
  await settle();
  const map = made[0];
  assert.deepEqual(map.errors, ["Live map requires TAVIKTracker 1.1 beta 2"]);
  await assert.rejects(map.trackLoader("s1"), { message: "Flight tracks require the updated ACARS bridge" });
  assert.deepEqual(await map.controllersLoader({ lat: 51.5, lon: -0.4, departure: "EGLL", arrival: "KJFK" }),
    { args: [51.5, -0.4, "EGLL", "KJFK"] });
  win.host = { desktop: { App: {} } };
  await assert.rejects(map.controllersLoader({}), { message: "VATSIM requires TAVIKTracker Beta 11" });
});

test("in preview the map is mounted but never polled", async () => {
  const calls = [];
  install({ GetLiveMapFlights: async () => calls.push("poll"), GetMapCapabilities: async () => calls.push("caps") });
  const { made } = mapPage();
  app.mountPreview({ pilot: { callsign: "MRV1" } });
  await app.refreshLiveMapPositions(true);
  assert.equal(made.length, 1);
  assert.deepEqual(calls, []);
  assert.equal(app.state.authenticated, true);
});

// An element as the click listener finds it: the nearest one with data-view
// or data-action.
test("clicks: navigation and the chrome's actions", async () => {
  const calls = [];
  install({
    RecoverFlight: async () => {
      calls.push("RecoverFlight");
      return { authenticated: true, phase: "cruise", selected: { id: "4", callsign: "MRV4" } };
    },
    LoadLogbook: async (request) => {
      calls.push(["LoadLogbook", request]);
      return { authenticated: true };
    },
  });
  app.installInputListeners(page.root);
  const click = (attributes) => page.root.listeners.click(clickOn(attributes));
  app.updateState({ authenticated: true, status: "Welcome back, Ann.", status_level: "success" });

  click({ "data-action": "dismiss-welcome" });
  await settle();
  assert.equal(app.ui.dismissedWelcome, "Welcome back, Ann.");
  assert.doesNotMatch(page.root.html, /class="status-banner/);

  click({ "data-action": "toggle-sidebar" });
  await settle();
  assert.match(page.root.html, /class="sidebar collapsed"/);
  assert.match(page.root.html, /data-action="toggle-sidebar" title="Toggle sidebar">›</);

  app.ui.logbookQuery = "EGLL";
  click({ "data-view": "logbook" });
  await settle();
  assert.deepEqual(calls, [["LoadLogbook", { query: "EGLL", state: "all", page: 1, per_page: 25 }]]);
  assert.match(page.root.html, /<h1>TAVIKTracker<\/h1>/);

  click({ "data-action": "recover-flight" });
  await settle();
  await settle();
  assert.equal(app.ui.view, "active");
  assert.match(page.root.html, /<h1>Active Flight<\/h1>/);
});

test("a view module plugs in its renderer, actions, fields and forms", async () => {
  const registry = await import("../../../frontend/dist/view-registry.mjs");
  const seen = [];
  registry.registerView("weather", {
    render: (p) => `<section class="weather-view">${p.esc(p.state.weather.source)} ${p.esc(p.ui.weatherNote ?? "")}</section>`,
    enter: async (p) => seen.push(["enter", p.ui.view]),
  });
  registry.registerActions({ "weather-refresh": async (p, element) => seen.push(["action", element.getAttribute("data-action")]) });
  registry.registerField({
    match: (element) => element.id === "weatherNote",
    input: (p, element) => {
      p.ui.weatherNote = element.value;
    },
  });
  registry.registerForm("weatherForm", async (p) => seen.push(["submit", p.ui.weatherNote]));

  install({});
  app.installInputListeners(page.root);
  app.updateState({ authenticated: true, weather: { source: "<metar>" } });
  page.root.listeners.click(clickOn({ "data-view": "weather" }));
  await settle();
  assert.match(page.root.html, /<section class="weather-view">&lt;metar&gt; <\/section>/);
  assert.match(page.root.html, /<h1>Weather<\/h1>/);

  page.root.listeners.input({ target: { id: "weatherNote", value: "gusty" } });
  page.root.listeners.click(clickOn({ "data-action": "weather-refresh" }));
  let prevented = false;
  page.root.listeners.submit({ target: { id: "weatherForm" }, preventDefault: () => {
    prevented = true;
  } });
  await settle();
  assert.equal(prevented, true);
  assert.deepEqual(seen, [["enter", "weather"], ["action", "weather-refresh"], ["submit", "gusty"]]);
});
