// The diagnostics and settings views against the real program: tracker_headless
// and fake-airline, one of each for the file. The stored settings reach the
// core at start-up, every switch reaches it again, the pairing key stays out of
// page storage, the start-up check tells its own files apart from a module
// served as text, and the support package lands where the core says.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { inflateRawSync } from "node:zlib";
import { logStatusSentences, openBrowser } from "../support/browser.mjs";
import { finishTrackerFile, startTrackerWithAirline } from "../support/tracker.mjs";

let harness;
let programs;
let page;
const consoleTexts = [];
const pushes = [];

// A key the test types; nothing but the core may keep it. The bridge address
// is on loopback where nothing listens, so the core's probes never leave the
// machine.
const PAIRING_KEY = "PAIR-e2e-4f9c2a71";
const BRIDGE_ADDRESS = "127.0.0.1:1";

// Stored settings as a pilot's earlier session left them, each away from the
// core's defaults. Bid auto-start is off: a check would connect to any
// simulator replay running on this machine.
const STORED = {
  "nvacars.discord.presence": JSON.stringify({ enabled: true, show_route: false }),
  "nvacars.auto_start": "false",
  "nvacars.auto_track_start": "true",
  "nvacars.pause_at_tod": JSON.stringify({ enabled: true, lead_distance_nm: 12.5 }),
  "nvacars.notifications": JSON.stringify({ updates: false }),
  "nvacars.remote_simulator": JSON.stringify({ enabled: false, address: BRIDGE_ADDRESS }),
};

before(async () => {
  programs = await startTrackerWithAirline();
  harness = await openBrowser();
  page = await harness.newPage({ width: 1500, height: 900 });
  await page.context().addInitScript((stored) => {
    if (localStorage.getItem("nvacars.auto_start") !== null) return;
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
  }, STORED);
  page.on("console", (message) => consoleTexts.push(message.text()));
  page.on("request", (request) => {
    if (request.url().endsWith("/__nvacars/SetRemoteSimulatorSettings")) pushes.push(request.postDataJSON());
  });
});
after(() => finishTrackerFile(harness, programs));

const coreState = () => page.evaluate(() => window.host.desktop.App.GetState());

// Polls the core until `check` holds for its state; the state it settled on.
async function coreReaches(check, what, limitMs = 10000) {
  const until = Date.now() + limitMs;
  let state;
  while (Date.now() < until) {
    state = await coreState();
    if (check(state)) return state;
    await page.waitForTimeout(100);
  }
  const settings = ["auto_start_enabled", "auto_track_start_enabled", "close_to_tray_enabled", "pause_at_tod",
    "discord_presence", "notifications", "remote_simulator", "simbrief_pilot_id", "update", "status"];
  assert.fail(`the core never reached: ${what}; it holds ${JSON.stringify(settings.map((key) => [key, state[key]]))}`);
}

const textOf = (selector) => page.locator(selector).innerText();
const shots = process.env.TAVIK_SCREENSHOT_DIR;

async function screenshots(name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  for (const [width, height] of [[1500, 900], [780, 560]]) {
    await page.setViewportSize({ width, height });
    // The view's own cards, not the hero above them.
    await page.evaluate(() => document.querySelector(".settings-card")?.scrollIntoView({ block: "start" }));
    await page.screenshot({ path: join(shots, `${name}-${width}x${height}.png`) });
  }
  await page.setViewportSize({ width: 1500, height: 900 });
}

// Types a value and leaves the field in one go: the field is looked up and
// edited in one task of the page, so that no render can replace it between.
function typeAndLeave(selector, value) {
  return page.evaluate(([where, text]) => {
    const field = document.querySelector(where);
    field.focus();
    field.value = text;
    field.dispatchEvent(new Event("input", { bubbles: true }));
    field.dispatchEvent(new Event("change", { bubbles: true }));
    field.blur();
  }, [selector, value]);
}

async function openView(view) {
  if (!(await page.locator(`.sidebar [data-view="${view}"]`).count())) await page.click('[data-action="toggle-tools"]');
  await page.click(`.sidebar [data-view="${view}"]`);
  await page.waitForSelector(`[data-view-key="${view}"]`);
}

test("start-up pushes every stored block; signed in, the start-up check finds the page's own files healthy", async () => {
  await page.goto(programs.tracker.startAddress);
  await page.waitForSelector("#loginForm");
  await coreReaches((s) => s.discord_presence.enabled && !s.discord_presence.show_route && s.discord_presence.show_phase &&
    s.auto_start_enabled === false && s.auto_track_start_enabled === true &&
    s.pause_at_tod.enabled && s.pause_at_tod.lead_distance_nm === 12.5 &&
    s.notifications.updates === false && s.notifications.warnings === true, "the stored settings");
  assert.deepEqual(pushes, [], "no bridge push without a switch on and a key in memory");

  await page.fill("#loginId", "pilot@marvessa.example");
  await page.fill("#loginPassword", "tavik-dev-password");
  await page.click(".login-submit");
  await page.waitForSelector(".shell .sidebar", { timeout: 30000 });
  await openView("diagnostics");
  await page.waitForFunction(() => document.querySelector(".health-status .chip")?.textContent === "Healthy");
  const checks = await page.$$eval(".health-check", (nodes) => nodes.map((n) => n.innerText.replace(/\s+/g, " ").trim()));
  assert.deepEqual(checks, ["app.js Verified", "ui-helpers.mjs Verified", "dispatch-beta11.mjs Verified",
    "live-map.mjs Verified", "interaction-state.mjs Verified", "styles.css Verified", "ACARS bridge Available"]);
  const state = await coreState();
  assert.match(await textOf(".view-diagnostics"),
    new RegExp(`Status\\s+${state.diagnostics.installation_status || "Not checked"}\\s+Report`));
  await screenshots("diagnostics");
});

test("a module served as text fails its check and turns the status to Warning", async () => {
  const { origin } = programs.tracker;
  await page.route(`${origin}/ui-helpers.mjs`, (route) =>
    route.fulfill({ status: 200, contentType: "text/plain", body: "export const served = 'as text';" }));
  await page.route(`${origin}/styles.css`, (route) => route.fulfill({ status: 404, contentType: "text/plain", body: "gone" }));
  await page.click('[data-action="run-startup-check"]');
  await page.waitForFunction(() => document.querySelector(".health-status .chip")?.textContent === "Warning");
  const failed = await page.$$eval(".health-check.tone-error", (nodes) => nodes.map((n) => n.innerText.replace(/\s+/g, " ").trim()));
  assert.deepEqual(failed, ["ui-helpers.mjs Wrong MIME type: text/plain", "styles.css HTTP 404"]);
  await page.unroute(`${origin}/ui-helpers.mjs`);
  await page.unroute(`${origin}/styles.css`);
  await page.click('[data-action="run-startup-check"]');
  await page.waitForFunction(() => document.querySelector(".health-status .chip")?.textContent === "Healthy");
});

// The entries of a ZIP file from its central directory, with their texts.
function zipEntries(buffer) {
  const end = buffer.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  assert.ok(end >= 0, "a ZIP file");
  const entries = [];
  let at = buffer.readUInt32LE(end + 16);
  for (let i = buffer.readUInt16LE(end + 10); i > 0; i -= 1) {
    assert.equal(buffer.readUInt32LE(at), 0x02014b50);
    const method = buffer.readUInt16LE(at + 10);
    const size = buffer.readUInt32LE(at + 20);
    const nameLength = buffer.readUInt16LE(at + 28);
    const local = buffer.readUInt32LE(at + 42);
    const name = buffer.toString("utf8", at + 46, at + 46 + nameLength);
    const start = local + 30 + buffer.readUInt16LE(local + 26) + buffer.readUInt16LE(local + 28);
    const data = buffer.subarray(start, start + size);
    entries.push({ name, method, text: (method === 8 ? inflateRawSync(data) : data).toString("utf8") });
    at += 46 + nameLength + buffer.readUInt16LE(at + 30) + buffer.readUInt16LE(at + 32);
  }
  return entries;
}

test("the support package is written to Downloads, named in the status, and holds the state and the logs", async () => {
  const downloads = join(programs.tracker.dataDir, "home", "Downloads");
  mkdirSync(downloads, { recursive: true });
  await page.click('.view-diagnostics .section-head [data-action="generate-support"]');
  await page.waitForFunction(() => /^Support package created: /.test(document.querySelector(".status-text")?.textContent ?? ""));
  const path = (await textOf(".status-text")).replace("Support package created: ", "");
  assert.equal(dirname(path), downloads);
  assert.match(path, /\/TAVIKTracker-Support-\d{8}-\d{6}\.zip$/);
  await page.waitForFunction((p) => document.querySelector(".support-path")?.textContent === p, path);

  const entries = zipEntries(readFileSync(path));
  const names = entries.map((e) => e.name);
  for (const name of ["state.json", "diagnostics/recent-errors.json", "events.json", "pending-events.json",
    "pending-telemetry.json", "diagnostics/install-health.json"]) {
    assert.ok(names.includes(name), `${name} in ${names.join(", ")}`);
  }
  assert.equal(names.at(-1), "README.txt");
  assert.ok(entries.every((e) => e.method === 8), "every entry deflated");
  const state = JSON.parse(entries.find((e) => e.name === "state.json").text);
  assert.equal(state.authenticated, true);
  assert.equal(state.pilot.callsign, (await coreState()).pilot.callsign);
  assert.doesNotMatch(entries.map((e) => e.text).join("\n"), /tavik-dev-password/);
});

test("every settings switch reaches the core", async () => {
  await openView("settings");
  await screenshots("settings");

  // [what the pilot does, what the core then holds]
  const steps = [
    ["#autoStartEnabled", (s) => s.auto_start_enabled === true],
    ["#autoStartEnabled", (s) => s.auto_start_enabled === false],
    ["#autoTrackStartEnabled", (s) => s.auto_track_start_enabled === false],
    [["#pauseAtTODLead", "75"], (s) => s.pause_at_tod.lead_distance_nm === 50],
    [["#pauseAtTODLead", "-3"], (s) => s.pause_at_tod.lead_distance_nm === 0],
    [["#pauseAtTODLead", "7.5"], (s) => s.pause_at_tod.lead_distance_nm === 7.5],
    ["#pauseAtTODEnabled", (s) => s.pause_at_tod.enabled === false && s.pause_at_tod.lead_distance_nm === 7.5],
    ["#discordShowRoute", (s) => s.discord_presence.show_route === true],
    ["#discordPresenceEnabled", (s) => s.discord_presence.enabled === false && s.discord_presence.show_route === true],
    ["#closeToTrayEnabled", (s) => s.close_to_tray_enabled === false],
    ["#closeToTrayEnabled", (s) => s.close_to_tray_enabled === true],
    ["#notifyUpdates", (s) => s.notifications.updates === true],
    ["#notifyWarnings", (s) => s.notifications.warnings === false],
    ["#notificationsEnabled", (s) => s.notifications.enabled === false && s.notifications.warnings === false &&
      s.notifications.updates === true],
  ];
  for (const [action, check] of steps) {
    if (Array.isArray(action)) {
      await typeAndLeave(action[0], action[1]);
    } else {
      await page.click(action);
    }
    await coreReaches(check, `after ${action}`);
  }
  assert.equal(await page.locator("#notifyWarnings").isDisabled(), true);
  assert.equal(await page.inputValue("#pauseAtTODLead"), "7.5");
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("nvacars.pause_at_tod")));
  assert.deepEqual(stored, { enabled: false, lead_distance_nm: 7.5 });

  // The simulator choice is the page's own until the next state.
  await page.selectOption("#settingsSimulator", "xplane");
  assert.equal((await coreState()).simulator_mode, "auto");

  await page.fill("#integrationSimbriefPilotId", "1042987");
  await page.click('[data-action="save-simbrief-profile"]');
  await page.waitForFunction(() => document.querySelector(".settings-result")?.textContent === "Saved to your Marvessa pilot account.");
  await coreReaches((s) => s.simbrief_pilot_id === "1042987", "the saved SimBrief id");

  await page.click('[data-action="check-update"]');
  const checked = await coreReaches((s) => s.update.checked === true, "an update check");
  assert.doesNotMatch(await textOf(".view-settings"), /Latest version\s+Not checked/);
  assert.equal(checked.update.error, "");

  // The test notification reports what the desktop did with it, in a sentence
  // of the page's own that may last only until the next polled state.
  await logStatusSentences(page);
  await page.click('[data-action="test-notification"]');
  const outcome = /^(Test notification sent to the desktop\.|Desktop notification failed: .+)$/;
  const shown = await (await page.waitForFunction((pattern) =>
    window.statusLog.find((text) => new RegExp(pattern).test(text)), outcome.source)).jsonValue();
  const sent = shown === "Test notification sent to the desktop.";
  const notified = await coreReaches((s) => (s.diagnostics.notification_status ?? "") !== "", "a notification outcome");
  assert.equal(notified.diagnostics.notification_status, sent ? "Sent to the desktop" : "Failed");
});

test("the network bridge: pushed only when complete, the key goes to the core and never to page storage", async () => {
  await page.click("#remoteSimulatorEnabled");
  assert.equal(await page.inputValue("#remoteSimulatorAddress"), BRIDGE_ADDRESS);
  assert.equal(await page.getAttribute("#remoteSimulatorKey", "placeholder"), "Paste key from bridge window");
  assert.equal(await page.evaluate(() => localStorage.getItem("nvacars.remote_simulator")),
    JSON.stringify({ enabled: true, address: BRIDGE_ADDRESS }));
  assert.deepEqual(pushes, [], "an address without a key, none saved: nothing is pushed");

  await typeAndLeave("#remoteSimulatorKey", PAIRING_KEY);
  const state = await coreReaches((s) => s.remote_simulator.enabled && s.remote_simulator.pairing_key_set, "a saved key");
  assert.equal(state.remote_simulator.address, `http://${BRIDGE_ADDRESS}`);
  assert.deepEqual(pushes, [{ args: [{ enabled: true, address: BRIDGE_ADDRESS, pairing_key: PAIRING_KEY }] }]);
  await page.waitForFunction(() => document.getElementById("remoteSimulatorKey")?.placeholder === "Saved securely - enter to replace");
  assert.equal(await page.inputValue("#remoteSimulatorKey"), "");

  // Nothing answers on the address: the test fails and says so.
  await page.click('[data-action="test-remote-simulator"]');
  await page.waitForFunction(() => /^Network simulator bridge test failed: /.test(document.querySelector(".status-text")?.textContent ?? ""));
  await page.waitForFunction(() => document.querySelector(".view-settings")?.innerText.includes("Bridge error"));
  assert.match(await textOf(".view-settings"), /Bridge\s+Not reached/);

  await page.click("#remoteSimulatorEnabled");
  await coreReaches((s) => s.remote_simulator.enabled === false && s.remote_simulator.pairing_key_set, "the bridge off, key kept");
  assert.deepEqual(pushes.at(-1), { args: [{ enabled: false, address: BRIDGE_ADDRESS, pairing_key: "" }] });

  const storage = await page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
  assert.ok(storage.includes("nvacars.remote_simulator"), storage);
  assert.equal(storage.includes(PAIRING_KEY), false, storage);
  assert.equal(consoleTexts.some((t) => t.includes(PAIRING_KEY)), false);
  harness.assertLoopbackOnly();
});
