import { test } from "node:test";
import assert from "node:assert/strict";

import {
  STARTUP_HEALTH_FILES,
  bridgeRows,
  currentConnectorText,
  formatDiagnosticTime,
  latestVersionText,
  pushRemoteOnEdit,
  pushRemoteOnSwitch,
  runStartupHealth,
  simbriefPilotIDProblem,
  todRows,
} from "../../../frontend/dist/settings-rules.mjs";

// A fetch that answers each file as the table says: a status and a content
// type, or an error to throw. Files left out answer 200 with a script type.
function scriptedFetch(answers = {}) {
  const asked = [];
  const fetch = async (path, options) => {
    asked.push([path, options]);
    const name = path.replace(/^\.\//, "");
    const answer = answers[name] ?? { status: 200, type: name.endsWith(".css") ? "text/css" : "text/javascript; charset=utf-8" };
    if (answer instanceof Error) throw answer;
    return {
      ok: answer.status >= 200 && answer.status < 300,
      status: answer.status,
      headers: { get: (header) => (header.toLowerCase() === "content-type" ? answer.type ?? null : null) },
    };
  };
  return { fetch, asked };
}

const NOW = Date.parse("2026-06-01T12:00:00Z");
const binding = { GetState() {} };

test("start-up health: every file fetched fresh in order, then the bridge; all good is Healthy", async () => {
  const { fetch, asked } = scriptedFetch();
  const health = await runStartupHealth({ fetch, binding, now: () => NOW });
  assert.deepEqual(asked.map(([path]) => path), STARTUP_HEALTH_FILES.map((name) => `./${name}`));
  assert.ok(asked.every(([, options]) => options.cache === "no-store"));
  assert.deepEqual(STARTUP_HEALTH_FILES, ["app.js", "ui-helpers.mjs", "dispatch-beta11.mjs", "live-map.mjs",
    "interaction-state.mjs", "styles.css"]);
  assert.equal(health.status, "Healthy");
  assert.deepEqual(health.checks.at(-1), { name: "ACARS bridge", ok: true, note: "Available" });
  assert.ok(health.checks.every((check) => check.ok && (check.note === "Verified" || check.note === "Available")));
  assert.equal(health.checkedAt, new Date(NOW).toLocaleString());
});

test("start-up health: each way a check fails turns the status to Warning", async () => {
  const cases = [
    { name: "a module served as text", answers: { "live-map.mjs": { status: 200, type: "text/plain" } },
      file: "live-map.mjs", note: "Wrong MIME type: text/plain" },
    { name: "a module without a type", answers: { "ui-helpers.mjs": { status: 200 } },
      file: "ui-helpers.mjs", note: "Wrong MIME type: none" },
    { name: "a missing file", answers: { "dispatch-beta11.mjs": { status: 404, type: "text/plain" } },
      file: "dispatch-beta11.mjs", note: "HTTP 404" },
    { name: "a failed stylesheet", answers: { "styles.css": { status: 500 } }, file: "styles.css", note: "HTTP 500" },
    { name: "a fetch that throws", answers: { "app.js": new Error("Failed to fetch") },
      file: "app.js", note: "Unavailable: Failed to fetch" },
  ];
  for (const c of cases) {
    const { fetch } = scriptedFetch(c.answers);
    const health = await runStartupHealth({ fetch, binding, now: () => NOW });
    assert.equal(health.status, "Warning", c.name);
    assert.deepEqual(health.checks.filter((check) => !check.ok), [{ name: c.file, ok: false, note: c.note }], c.name);
  }

  // Only modules need a script type; a script type in any letter case counts.
  const { fetch } = scriptedFetch({
    "styles.css": { status: 200, type: "text/plain" },
    "app.js": { status: 200, type: "text/html" },
    "interaction-state.mjs": { status: 200, type: "Application/ECMAScript" },
  });
  assert.equal((await runStartupHealth({ fetch, binding, now: () => NOW })).status, "Healthy");

  for (const missing of [null, {}, { GetState: "not a function" }]) {
    const health = await runStartupHealth({ fetch: scriptedFetch().fetch, binding: missing, now: () => NOW });
    assert.equal(health.status, "Warning");
    assert.deepEqual(health.checks.at(-1), { name: "ACARS bridge", ok: false, note: "Unavailable" });
  }
});

test("diagnostic times: blank, the core's zero time and unreadable texts are an em dash", () => {
  for (const time of [undefined, null, "", "   ", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.5+02:00", "yesterday"]) {
    assert.equal(formatDiagnosticTime(time), "—", String(time));
  }
  const at = "2026-03-04T05:06:07.123456789Z";
  assert.equal(formatDiagnosticTime(at), new Date(Date.parse("2026-03-04T05:06:07.123Z")).toLocaleString());
});

test("SimBrief ids that may be saved", () => {
  const badCharacters = "Enter your SimBrief Pilot ID or Navigraph Alias (letters, numbers, dot, dash or underscore).";
  const tooLong = "Numeric SimBrief Pilot IDs are at most seven digits.";
  const cases = [
    ["1234567", ""], ["  1042987 ", ""], ["12345678", tooLong], ["00000000", tooLong],
    ["john.doe-1_x", ""], ["a".repeat(80), ""], ["1".repeat(7) + "a", ""],
    ["", badCharacters], ["   ", badCharacters], ["john doe", badCharacters], ["a".repeat(81), badCharacters],
    ["pilot@home", badCharacters], ["naïve", badCharacters],
  ];
  for (const [id, problem] of cases) assert.equal(simbriefPilotIDProblem(id), problem, JSON.stringify(id));
});

test("network bridge: when a switch or a field change pushes the block", () => {
  const cases = [
    // block, key saved in the core, push on the switch, push on a field change
    [{ enabled: false, address: "", pairingKey: "" }, false, true, false],
    [{ enabled: true, address: "", pairingKey: "KEY" }, true, false, false],
    [{ enabled: true, address: "10.0.0.5", pairingKey: "" }, false, false, false],
    [{ enabled: true, address: "10.0.0.5", pairingKey: "  " }, false, false, false],
    [{ enabled: true, address: "10.0.0.5", pairingKey: "" }, true, true, true],
    [{ enabled: true, address: "10.0.0.5", pairingKey: "KEY" }, false, true, true],
    [{ enabled: true, address: "   ", pairingKey: "KEY" }, false, false, false],
  ];
  for (const [block, saved, onSwitch, onEdit] of cases) {
    const where = `${JSON.stringify(block)} saved=${saved}`;
    assert.equal(pushRemoteOnSwitch(block, saved), onSwitch, where);
    assert.equal(pushRemoteOnEdit(block, saved), onEdit, where);
  }
});

test("what the status rows of the bridge, the pause, the connector and the updates say", () => {
  const bridge = [
    [{}, false, { bridge: "Disabled", simulator: "Waiting", version: "—", latency: "—" }],
    [{}, true, { bridge: "Not reached", simulator: "Waiting", version: "—", latency: "—" }],
    [{ reachable: true, connected: true, simulator: "X-Plane 12", bridge_version: "0.1.0", latency_ms: 1234 }, true,
      { bridge: "Reachable", simulator: "X-Plane 12", version: "0.1.0", latency: "1,234 ms" }],
    [{ reachable: true, connected: true, simulator: "" }, false,
      { bridge: "Reachable", simulator: "Connected", version: "—", latency: "—" }],
  ];
  for (const [remote, on, want] of bridge) assert.deepEqual(bridgeRows(remote, on), want, JSON.stringify(remote));

  const pause = [
    [{}, false, { point: "Not available", distance: "—", autoPause: "Disabled" }],
    [{}, true, { point: "Not available", distance: "—", autoPause: "Waiting for matching SimBrief OFP / active flight" }],
    [{ available: true, ident: "", distance_nm: 0, armed: true }, true, { point: "T/D available", distance: "—", autoPause: "Armed" }],
    [{ available: true, ident: "TOD", distance_nm: 12.345, armed: true }, true,
      { point: "TOD available", distance: "12.3 NM", autoPause: "Armed" }],
    [{ available: true, ident: "TOD", distance_nm: 0.4, triggered: true, armed: false }, true,
      { point: "TOD available", distance: "0.4 NM", autoPause: "Triggered — will not repeat" }],
    [{ available: false, distance_nm: 30 }, true,
      { point: "Not available", distance: "—", autoPause: "Waiting for matching SimBrief OFP / active flight" }],
  ];
  for (const [record, on, want] of pause) assert.deepEqual(todRows(record, on), want, JSON.stringify(record));

  assert.equal(currentConnectorText({ sim_connected: true, simulator: "X-Plane", detected_simulator: "X-Plane" }), "X-Plane");
  assert.equal(currentConnectorText({ sim_connected: false, simulator: "", detected_simulator: "Microsoft Flight Simulator" }),
    "Microsoft Flight Simulator detected — connection starts when flight is started");
  assert.equal(currentConnectorText({ sim_connected: false, detected_simulator: "" }), "Not connected");

  assert.equal(latestVersionText({ checked: false, available: false, manifest: {} }), "Not checked");
  assert.equal(latestVersionText({ checked: true, available: false, manifest: { latest_version: "0.1.0" } }), "Up to date");
  assert.equal(latestVersionText({ checked: true, available: true, manifest: { latest_version: "0.2.0" } }), "0.2.0");
});
