import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

import * as app from "../../../frontend/dist/app.js";
import { clickOn, fakePage, memoryStorage, testEnvironment } from "./fake-page.mjs";

let page;
let calls;
let logged;
let store;

// A binding that records each call and answers with the handler's value (a
// function is called with the arguments; what it throws is the failure).
function install(handlers = {}, storageEntries = {}) {
  const binding = {};
  for (const [name, answer] of Object.entries(handlers)) {
    binding[name] = async (...args) => {
      calls.push([name, ...args]);
      return typeof answer === "function" ? answer(...args) : answer;
    };
  }
  store = memoryStorage(storageEntries);
  app.configureEnvironment({ ...testEnvironment(page, binding, logged), storage: () => store });
  app.resetPage();
  app.installInputListeners(page.root);
}

beforeEach(() => {
  page = fakePage();
  calls = [];
  logged = [];
  install();
});

const settle = async () => {
  for (let i = 0; i < 5; i += 1) await new Promise((resolve) => setImmediate(resolve));
};

// An element of the page as the delegated listeners receive it.
// Input handlers run inside the page's error trap, a microtask later.
async function fire(kind, id, props) {
  const element = { id, value: "", checked: false, ...props };
  page.root.listeners[kind]({ target: element });
  await settle();
}

const click = (action) => page.root.listeners.click(clickOn({ "data-action": action }));
const text = () => page.root.html.replace(/<[^>]+>/g, " ").replace(/\s+/g, " ");
const element = (id) => new RegExp(`<[a-z]+[^>]*id="${id}"[^>]*>`).exec(page.root.html)?.[0] ?? "";
const signedIn = { authenticated: true, api_url: "https://api.marvessa.example/api/nvacars/v1", pilot: { callsign: "MVA1042" } };

function show(view, state = {}) {
  app.ui.view = view;
  app.updateState({ ...signedIn, ...state });
}

test("the pause lead is clamped while typing (stored, not pushed) and pushed on change, from both views", async () => {
  const echo = (block) => ({ ...signedIn, pause_at_tod: { ...block } });
  for (const view of ["settings", "diagnostics"]) {
    install({ SetPauseAtTODSettings: echo });
    show(view);
    assert.match(element("pauseAtTODLead"), /disabled/, `${view}: the lead waits for the switch`);
    await fire("change", "pauseAtTODEnabled", { checked: true });
    assert.deepEqual(calls.at(-1), ["SetPauseAtTODSettings", { enabled: true, lead_distance_nm: 0 }]);
    assert.doesNotMatch(element("pauseAtTODLead"), /disabled/);

    const cases = [["75", 50], ["-3", 0], ["12.5", 12.5], ["abc", 0], ["", 0], ["50.5", 50]];
    for (const [typed, lead] of cases) {
      calls.length = 0;
      await fire("input", "pauseAtTODLead", { value: typed });
      assert.deepEqual(calls, [], `${view}: typing ${typed} pushes nothing`);
      assert.equal(store.map.get("nvacars.pause_at_tod"), JSON.stringify({ enabled: true, lead_distance_nm: lead }));
      await fire("change", "pauseAtTODLead", { value: typed });
      assert.deepEqual(calls, [["SetPauseAtTODSettings", { enabled: true, lead_distance_nm: lead }]], `${view}: ${typed}`);
      assert.match(element("pauseAtTODLead"), new RegExp(`value="${lead}"`));
    }
  }
});

test("the pause card reads the core's point and the last error", () => {
  show("settings", { pause_at_tod: { available: true, ident: "TOD", distance_nm: 42.06, armed: true, last_error: "" } });
  assert.match(text(), /SimBrief T\/D TOD available Distance to T\/D 42\.1 NM Auto-pause Armed/);
  assert.match(text(), /capture radius/);
  show("diagnostics", { pause_at_tod: { last_error: "pause refused <by> sim" } });
  assert.match(page.root.html, /T\/D pause error<\/strong><span>pause refused &lt;by&gt; sim</);
  assert.doesNotMatch(text(), /capture radius/);
});

test("the network bridge switch pushes only a block the core can take, and the key never reaches storage", async () => {
  let saved = false;
  install({
    SetRemoteSimulatorSettings: (block) => {
      if (block.pairing_key !== "") saved = true;
      return { ...signedIn, remote_simulator: { enabled: block.enabled, address: block.address, pairing_key_set: saved } };
    },
  });
  show("settings");
  assert.match(element("remoteSimulatorAddress"), /disabled/);
  assert.match(element("remoteSimulatorKey"), /placeholder="Paste key from bridge window"/);

  await fire("change", "remoteSimulatorEnabled", { checked: true });
  assert.deepEqual(calls, [], "switched on without an address: nothing is pushed");
  assert.equal(store.map.get("nvacars.remote_simulator"), '{"enabled":true,"address":""}');
  assert.doesNotMatch(element("remoteSimulatorAddress"), /disabled/);

  await fire("input", "remoteSimulatorAddress", { value: "192.168.1.50:49777" });
  await fire("change", "remoteSimulatorAddress", { value: "192.168.1.50:49777" });
  assert.deepEqual(calls, [], "an address without a key, none saved: nothing is pushed");

  await fire("input", "remoteSimulatorKey", { value: "PAIR-SECRET-7" });
  assert.equal(app.ui.remoteSimulator.pairingKey, "PAIR-SECRET-7");
  await fire("change", "remoteSimulatorKey", { value: "PAIR-SECRET-7" });
  assert.deepEqual(calls, [["SetRemoteSimulatorSettings",
    { enabled: true, address: "192.168.1.50:49777", pairing_key: "PAIR-SECRET-7" }]]);
  assert.equal(app.ui.remoteSimulator.pairingKey, "", "the page forgets the key the core has saved");
  assert.match(element("remoteSimulatorKey"), /placeholder="Saved securely - enter to replace"/);
  assert.doesNotMatch(element("remoteSimulatorKey"), /PAIR-SECRET/);

  // Off, then on again with the saved key: the switch and address go with an empty key.
  calls.length = 0;
  await fire("change", "remoteSimulatorEnabled", { checked: false });
  await fire("change", "remoteSimulatorEnabled", { checked: true });
  assert.deepEqual(calls, [
    ["SetRemoteSimulatorSettings", { enabled: false, address: "192.168.1.50:49777", pairing_key: "" }],
    ["SetRemoteSimulatorSettings", { enabled: true, address: "192.168.1.50:49777", pairing_key: "" }],
  ]);
  assert.equal([...store.map.values()].some((value) => value.includes("PAIR-SECRET")), false);
  assert.equal(logged.some((args) => JSON.stringify(args).includes("PAIR-SECRET")), false);
});

test("Test Bridge stores the block, sends address and typed key, and forgets the key once saved", async () => {
  install({
    TestRemoteSimulatorBridge: (address) => ({
      ...signedIn, status: `Network simulator bridge reached in 3 ms.`,
      remote_simulator: { enabled: true, address, pairing_key_set: true, reachable: true, latency_ms: 3 },
    }),
  });
  show("settings");
  await fire("change", "remoteSimulatorEnabled", { checked: true });
  await fire("input", "remoteSimulatorAddress", { value: "10.0.0.5" });
  await fire("input", "remoteSimulatorKey", { value: "TYPED-KEY" });
  click("test-remote-simulator");
  await settle();
  assert.deepEqual(calls, [["TestRemoteSimulatorBridge", "10.0.0.5", "TYPED-KEY"]]);
  assert.equal(store.map.get("nvacars.remote_simulator"), '{"enabled":true,"address":"10.0.0.5"}');
  assert.equal(app.ui.remoteSimulator.pairingKey, "");
  assert.match(text(), /Bridge Reachable .* LAN latency 3 ms/);
});

test("notifications: with the master switch off the categories are disabled but keep their values", async () => {
  install({ SetNotificationSettings: (block) => ({ ...signedIn, notifications: block }) },
    { "nvacars.notifications": '{"updates":false}' });
  show("settings");
  await fire("change", "notificationsEnabled", { checked: false });
  const block = { enabled: false, simulator: true, flight_start: true, connectivity: true, flight_complete: true,
    updates: false, warnings: true };
  assert.deepEqual(calls, [["SetNotificationSettings", block]]);
  assert.equal(store.map.get("nvacars.notifications"), JSON.stringify(block));
  const ids = ["notifySimulator", "notifyFlightStart", "notifyConnectivity", "notifyFlightComplete", "notifyUpdates", "notifyWarnings"];
  for (const id of ids) {
    assert.match(element(id), /disabled/, id);
    assert.equal(/ checked/.test(element(id)), id !== "notifyUpdates", `${id} keeps its value`);
  }

  await fire("change", "notifyWarnings", { checked: false });
  assert.deepEqual(calls.at(-1), ["SetNotificationSettings", { ...block, warnings: false }]);
});

test("notification status box: error, last sent, or the hint", () => {
  show("settings", { diagnostics: { notification_status: "Failed", notification_last_error: "no notification daemon" } });
  assert.match(page.root.html, /settings-notice tone-error"><strong>Failed<\/strong><span>no notification daemon</);
  show("settings", { diagnostics: { notification_status: "Sent to the desktop", notification_last_sent: "2026-06-01T13:59:00+02:00" } });
  assert.match(text(), new RegExp(`Sent to the desktop Last sent ${new Date(Date.parse("2026-06-01T11:59:00Z")).toLocaleString()}`));
  show("settings", { diagnostics: { notification_last_sent: "0001-01-01T00:00:00Z" } });
  assert.match(text(), /Not tested Use Test Notification to verify desktop delivery\./);
});

test("the tray switch is on until the core reports it off, and goes to the core only", async () => {
  install({ SetCloseToTrayEnabled: (on) => ({ ...signedIn, close_to_tray_enabled: on }) });
  show("settings");
  assert.match(element("closeToTrayEnabled"), / checked/, "on before the core has said anything");
  await fire("change", "closeToTrayEnabled", { checked: false });
  assert.deepEqual(calls, [["SetCloseToTrayEnabled", false]]);
  assert.doesNotMatch(element("closeToTrayEnabled"), / checked/);
  assert.equal(store.map.size, 0, "nothing stored in the page");
});

test("presence and auto-start switches store their block and push it", async () => {
  const diagnostics = { discord_client_status: "Connected", discord_presence_published: true };
  install({
    SetDiscordPresenceSettings: (block) => ({ ...signedIn, discord_presence: block, diagnostics }),
    SetAutoStartEnabled: (on) => ({ ...signedIn, auto_start_enabled: on, diagnostics }),
    SetAutoTrackStartEnabled: (on) => ({ ...signedIn, auto_track_start_enabled: on, diagnostics }),
  });
  show("settings", { diagnostics });
  assert.match(element("discordShowRoute"), /disabled/);
  assert.match(text(), /Discord Rich Presence disabled Presence clears automatically/);
  await fire("change", "discordPresenceEnabled", { checked: true });
  await fire("change", "discordShowRoute", { checked: false });
  await fire("change", "autoStartEnabled", { checked: false });
  await fire("change", "autoTrackStartEnabled", { checked: true });
  const presence = { enabled: true, show_flight_number: true, show_route: false, show_altitude: true, show_phase: true };
  assert.deepEqual(calls, [
    ["SetDiscordPresenceSettings", { ...presence, show_route: true }],
    ["SetDiscordPresenceSettings", presence],
    ["SetAutoStartEnabled", false],
    ["SetAutoTrackStartEnabled", true],
  ]);
  assert.equal(store.map.get("nvacars.discord.presence"), JSON.stringify(presence));
  assert.equal(store.map.get("nvacars.auto_start"), "false");
  assert.equal(store.map.get("nvacars.auto_track_start"), "true");
  assert.doesNotMatch(element("discordShowRoute"), /disabled/);
  assert.match(text(), /Discord: Connected • Presence published/);
});

test("the simulator select changes the page's copy only, until the next state", async () => {
  show("settings", { simulator_mode: "auto" });
  await fire("change", "settingsSimulator", { value: "xplane" });
  assert.equal(app.state.simulator_mode, "xplane");
  assert.match(page.root.html, /<option value="xplane" selected>/);
  assert.deepEqual(calls, []);
  app.updateState({ ...signedIn, simulator_mode: "auto" });
  assert.equal(app.state.simulator_mode, "auto");
});

test("saving the SimBrief id: refusals, success and failure", async () => {
  let fail = null;
  install({
    SaveSimBriefPilotID: (id) => {
      if (fail) throw new Error(fail);
      return { ...signedIn, simbrief_pilot_id: id };
    },
  });
  show("settings", { simbrief_pilot_id: "1042987" });
  assert.match(element("integrationSimbriefPilotId"), /value="1042987"/);

  const refusals = [["12345678", "Numeric SimBrief Pilot IDs are at most seven digits."],
    ["john doe", "Enter your SimBrief Pilot ID or Navigraph Alias (letters, numbers, dot, dash or underscore)."]];
  for (const [typed, why] of refusals) {
    await fire("input", "integrationSimbriefPilotId", { value: typed });
    click("save-simbrief-profile");
    await settle();
    assert.deepEqual(calls, [], typed);
    assert.equal(logged.at(-1)[1].message, why);
  }

  const renders = page.root.renders;
  await fire("input", "integrationSimbriefPilotId", { value: " 7654321 " });
  assert.equal(page.root.renders, renders, "typing does not render");
  assert.deepEqual(app.ui.simbriefDraft, { owner: `${signedIn.api_url}|MVA1042`, value: " 7654321 ", dirty: true });
  app.ui.view = "dashboard";
  click("save-simbrief-profile");
  await settle();
  assert.deepEqual(calls, [["SaveSimBriefPilotID", "7654321"]]);
  assert.equal(app.ui.view, "settings");
  assert.match(text(), /Saved to your Marvessa pilot account\./);
  assert.deepEqual(app.ui.simbriefDraft, { owner: `${signedIn.api_url}|MVA1042`, value: "7654321", dirty: false });

  await fire("input", "integrationSimbriefPilotId", { value: "navigraph_me" });
  assert.equal(app.ui.simbriefPreferenceMessage, "", "typing clears the result line");
  fail = "SimBrief profile settings unavailable";
  click("save-simbrief-profile");
  await settle();
  assert.match(text(), /Save failed: SimBrief profile settings unavailable\. Your previous saved Pilot ID was not changed\./);
});

test("test notification and support package set their own sentences", async () => {
  let notifyError = null;
  let path = "/home/pilot/Downloads/TAVIKTracker-Support-20260601-120000.zip";
  install({
    TestNotification: () => {
      if (notifyError) throw new Error(notifyError);
      return { ...signedIn, status: "core" };
    },
    GenerateSupportPackage: () => path,
    GetState: { ...signedIn, status: "core sentence" },
  });
  show("settings");
  click("test-notification");
  await settle();
  assert.deepEqual([app.state.status, app.state.status_level], ["Test notification sent to the desktop.", "success"]);
  notifyError = "Desktop notifications are unavailable in this client";
  click("test-notification");
  await settle();
  assert.deepEqual([app.state.status, app.state.status_level],
    ["Desktop notification failed: Desktop notifications are unavailable in this client", "danger"]);

  show("diagnostics", { status: "before" });
  click("generate-support");
  await settle();
  assert.deepEqual([app.state.status, app.state.status_level], [`Support package created: ${path}`, "success"]);
  assert.equal(app.state.authenticated, true, "the view state stays as it was");
  path = "";
  show("diagnostics", { status: "before" });
  click("generate-support");
  await settle();
  assert.equal(app.state.status, "before", "an empty path changes nothing");
});

test("diagnostics: the journal's last eight entries newest first, offline and installation boxes", () => {
  const failures = Array.from({ length: 10 }, (_, i) => ({
    at: `2026-06-01T10:0${i}:00Z`, component: i % 2 ? "api" : "simulator", code: `code-${i}`,
  }));
  show("diagnostics", {
    diagnostics: {
      recent_failures: failures, offline: true, api_status: "Offline / retrying", last_api_error: "connect <refused>",
      installation_status: "Healthy with optional components missing", installation_warnings: ["SimConnect.dll missing", ""],
      support_package_path: "/tmp/p.zip",
      damaged_files: ["The offline queue pending-events.json could not be read; 2 items kept. The damaged file is kept as /d/pending-events.json.damaged.", ""],
      local_save_error: "Flight data is not being saved to disk: write <x>.tmp: No space left on device.",
    },
  });
  const codes = [...page.root.html.matchAll(/<code>(code-\d)<\/code>/g)].map((m) => m[1]);
  assert.deepEqual(codes, ["code-9", "code-8", "code-7", "code-6", "code-5", "code-4", "code-3", "code-2"]);
  assert.match(text(), /Offline \/ retrying Marvessa VA API • Recording locally \/ retrying/);
  assert.match(text(), /TAVIKTracker is preserving flight data locally until the server is reachable again\./);
  assert.match(page.root.html, /Last API error<\/strong><span>connect &lt;refused&gt;</);
  assert.match(page.root.html, /Installation warnings<\/strong><span>SimConnect\.dll missing<\/span><\/div>/);
  assert.match(page.root.html, /Damaged offline files<\/strong><span>The offline queue pending-events\.json could not be read; 2 items kept\. The damaged file is kept as \/d\/pending-events\.json\.damaged\.<\/span><\/div>/);
  assert.match(page.root.html, /tone-warning"><strong>Not saved to disk<\/strong><span>Flight data is not being saved to disk: write &lt;x&gt;\.tmp: No space left on device\.</);
  assert.match(page.root.html, /Diagnostics &amp; support/);

  show("diagnostics", { diagnostics: { recent_failures: null } });
  assert.doesNotMatch(text(), /Not saved to disk/);
  assert.match(text(), /No recent operational errors\./);
  assert.match(text(), /Flight recorder queues are protected against temporary server outages\./);
  assert.match(text(), /Core TAVIKTracker installation files passed startup validation\./);
  assert.doesNotMatch(page.root.html, /Damaged offline files/);
});

test("the start-up health check runs after start-up and renders only on the diagnostics view", async () => {
  const typed = (type) => ({ ok: true, status: 200, headers: { get: () => type } });
  app.configureEnvironment({
    fetch: async (path) => (path === "./live-map.mjs" ? typed("text/plain") : typed("text/javascript")),
  });
  install({ RestoreSession: { ...signedIn }, GetState: { ...signedIn } });
  app.ui.view = "settings";
  assert.equal(await app.initProduction(), true);
  await settle();
  assert.equal(app.ui.startupHealth.status, "Warning");
  assert.deepEqual(app.ui.startupHealth.checks.filter((c) => !c.ok),
    [{ name: "live-map.mjs", ok: false, note: "Wrong MIME type: text/plain" }]);
  const renders = page.root.renders;

  app.configureEnvironment({ fetch: async () => typed("text/javascript") });
  click("run-startup-check");
  await settle();
  assert.equal(page.root.renders, renders, "another view is not rendered again");
  app.ui.view = "diagnostics";
  click("run-startup-check");
  await settle();
  assert.match(page.root.html, /chip tone-success">Healthy</);
  assert.match(text(), /live-map\.mjs Verified/);
});
