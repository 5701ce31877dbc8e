// Rules of the diagnostics and settings views: the start-up health check of
// the page's own files, how diagnostic times read, which SimBrief ids may be
// saved, when the network bridge block is pushed, and the status texts the
// two views show. Plain values in, plain values out; fetch, the binding and
// the clock are handed in.

import { isRecord } from "./page-state.mjs";
import { cleanText, formatNumber } from "./ui-helpers.mjs";

const DASH = "—";

// Start-up health check -----------------------------------------------------------

// The page's own files, in the order they are checked. The modules must come
// with a script type: a module served as text never runs.
export const STARTUP_HEALTH_FILES = Object.freeze([
  "app.js", "ui-helpers.mjs", "dispatch-beta11.mjs", "live-map.mjs", "interaction-state.mjs", "styles.css",
]);

// One file's verdict from its answer ({ok, status, contentType}).
export function fileCheck(name, answer) {
  const a = answer || {};
  if (!a.ok) return { name, ok: false, note: `HTTP ${a.status}` };
  if (!name.endsWith(".mjs")) return { name, ok: true, note: "Verified" };
  const type = cleanText(a.contentType);
  if (/javascript|ecmascript/i.test(type)) return { name, ok: true, note: "Verified" };
  return { name, ok: false, note: `Wrong MIME type: ${type || "none"}` };
}

export function bridgeCheck(binding) {
  const ok = Boolean(binding) && typeof binding.GetState === "function";
  return { name: "ACARS bridge", ok, note: ok ? "Available" : "Unavailable" };
}

async function checkFile(fetchFile, name) {
  try {
    const answer = await fetchFile(`./${name}`, { cache: "no-store" });
    const headers = answer && answer.headers;
    const contentType = headers && typeof headers.get === "function" ? headers.get("content-type") : "";
    return fileCheck(name, { ok: Boolean(answer && answer.ok), status: answer && answer.status, contentType });
  } catch (err) {
    return { name, ok: false, note: `Unavailable: ${err && err.message ? err.message : String(err)}` };
  }
}

// The whole check: {status, checks, checkedAt}. `now` gives milliseconds.
export async function runStartupHealth({ fetch: fetchFile, binding, now }) {
  const checks = [];
  for (const name of STARTUP_HEALTH_FILES) checks.push(await checkFile(fetchFile, name));
  checks.push(bridgeCheck(binding));
  return {
    status: checks.every((check) => check.ok) ? "Healthy" : "Warning",
    checks,
    checkedAt: new Date(now()).toLocaleString(),
  };
}

// Times ---------------------------------------------------------------------------

// The core writes its zero time (year 1) for "never".
export function formatDiagnosticTime(time) {
  const text = cleanText(time);
  const at = text === "" || text.startsWith("0001-") ? NaN : Date.parse(text);
  return Number.isFinite(at) ? new Date(at).toLocaleString() : DASH;
}

// SimBrief pilot id ------------------------------------------------------------------

// Why an id cannot be saved, or "" when it can.
export function simbriefPilotIDProblem(id) {
  const text = cleanText(id);
  if (!/^[A-Za-z0-9._-]{1,80}$/.test(text)) {
    return "Enter your SimBrief Pilot ID or Navigraph Alias (letters, numbers, dot, dash or underscore).";
  }
  if (/^[0-9]{8,}$/.test(text)) return "Numeric SimBrief Pilot IDs are at most seven digits.";
  return "";
}

// Network bridge --------------------------------------------------------------------

// The bridge block is pushed only when the core could accept it: switched
// off, or switched on with an address and a key (typed, or saved in the core).
function remoteComplete(block, keySaved) {
  const b = block || {};
  return cleanText(b.address) !== "" && (cleanText(b.pairingKey) !== "" || Boolean(keySaved));
}

export function pushRemoteOnSwitch(block, keySaved) {
  return !(block && block.enabled) || remoteComplete(block, keySaved);
}

export function pushRemoteOnEdit(block, keySaved) {
  return Boolean(block && block.enabled) && remoteComplete(block, keySaved);
}

export function bridgeRows(remote, switchedOn) {
  const r = isRecord(remote) ? remote : {};
  let bridge = "Disabled";
  if (r.reachable) bridge = "Reachable";
  else if (switchedOn) bridge = "Not reached";
  const latency = Number(r.latency_ms);
  return {
    bridge,
    simulator: r.connected ? cleanText(r.simulator) || "Connected" : "Waiting",
    version: cleanText(r.bridge_version) || DASH,
    latency: Number.isFinite(latency) && latency > 0 ? `${formatNumber(latency)} ms` : DASH,
  };
}

// Pause at top of descent -------------------------------------------------------------

export function todRows(pause, switchedOn) {
  const t = isRecord(pause) ? pause : {};
  const available = t.available === true;
  const distance = Number(t.distance_nm);
  let autoPause = "Disabled";
  if (t.triggered) autoPause = "Triggered — will not repeat";
  else if (t.armed) autoPause = "Armed";
  else if (switchedOn) autoPause = "Waiting for matching SimBrief OFP / active flight";
  return {
    point: available ? `${cleanText(t.ident) || "T/D"} available` : "Not available",
    distance: available && Number.isFinite(distance) && distance > 0 ? `${formatNumber(distance, 1)} NM` : DASH,
    autoPause,
  };
}

// Simulator and updates ----------------------------------------------------------------

export function currentConnectorText(s) {
  const state = s || {};
  const name = cleanText(state.simulator);
  if (state.sim_connected && name !== "") return name;
  const detected = cleanText(state.detected_simulator);
  if (detected !== "") return `${detected} detected — connection starts when flight is started`;
  return "Not connected";
}

export function latestVersionText(update) {
  const u = isRecord(update) ? update : {};
  const manifest = isRecord(u.manifest) ? u.manifest : {};
  if (u.available) return cleanText(manifest.latest_version) || DASH;
  return u.checked ? "Up to date" : "Not checked";
}
