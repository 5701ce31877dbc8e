import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

import * as app from "../../../frontend/dist/app.js";

// A page just big enough for the shell: the container keeps the last markup,
// and the test names the elements that exist and the one that has focus.
function fakePage() {
  const elements = new Map();
  const root = {
    html: "",
    renders: 0,
    set innerHTML(value) {
      this.html = value;
      this.renders += 1;
    },
    get innerHTML() {
      return this.html;
    },
    listeners: {},
    querySelector: () => null,
    addEventListener(name, fn) {
      this.listeners[name] = fn;
    },
  };
  const doc = {
    activeElement: null,
    hidden: false,
    body: { dataset: {} },
    getElementById: (id) => (id === "app" ? root : elements.get(id) || null),
    addEventListener() {},
  };
  return { root, doc, elements };
}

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

function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, value) => map.set(key, String(value)),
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

test("signed out: typing in the sign-in form holds the render and survives the next one", async () => {
  app.updateState({ status: "Ready. Sign in with your Marvessa VA account." });
  assert.match(page.root.html, /id="loginForm"[^>]*data-stable-form="signin"/);

  // The pilot types; the delegated input listener keeps what is typed.
  app.installInputListeners(page.root);
  const login = field("loginId", "INPUT", "signin", "mrv0042");
  const password = field("loginPassword", "INPUT", "signin", "hunter2");
  const simulator = field("loginSimulator", "SELECT", "signin", "xplane");
  page.elements.set("loginPassword", password);
  page.root.listeners.input({ target: login });
  page.root.listeners.input({ target: password });
  page.root.listeners.change({ target: simulator });
  const before = page.root.renders;
  page.doc.activeElement = login;
  app.updateState({ status: "Still connecting" });
  assert.equal(page.root.renders, before, "a state change while typing does not replace the form");
  assert.equal(app.isRenderDeferred(), true);

  // Focus moves on: the next state renders, and the typed values come back.
  page.doc.activeElement = null;
  password.value = "";
  app.updateState({ status: "Ready again" });
  assert.equal(page.root.renders, before + 1);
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
  const form = { id: "loginForm", elements: {
    login: field("loginId", "INPUT", "signin", "MRV042"),
    password: field("loginPassword", "INPUT", "signin", "pw"),
    simulator: field("loginSimulator", "SELECT", "signin", "auto"),
    remember: field("loginRemember", "INPUT", "signin"),
  } };
  await app.submitSignIn(form);
  assert.deepEqual(calls, [["Login", "MRV042", "pw", false], ["RefreshRadio"]]);
  assert.equal(app.ui.view, "dashboard");
  assert.match(page.root.html, /<h1>Operations Dashboard<\/h1>/);
  assert.match(page.root.html, /data-action="dismiss-welcome"/);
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
