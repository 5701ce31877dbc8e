// The diagnostics view (health of the page, the bridge, the core's journal,
// connection and recorder health, presence and installation, the support
// package) and the settings view (every switch of the client). Each switch
// changes the page's preference block, stores it and pushes it to the core,
// which is the one that acts on it. The rules the views show live in
// settings-rules.mjs.

import { buildSettings } from "./build-settings.mjs";
import { flightUnderWay } from "./chrome.mjs";
import { disabledIf, head, viewShell } from "./flight-views.mjs";
import { synchronizePilotDraft } from "./interaction-state.mjs";
import { esc } from "./markup.mjs";
import { PREFERENCE_KEYS, clampLeadDistance, isRecord, listOf, writePreference } from "./page-state.mjs";
import {
  bridgeRows,
  currentConnectorText,
  formatDiagnosticTime,
  latestVersionText,
  pushRemoteOnEdit,
  pushRemoteOnSwitch,
  runStartupHealth,
  simbriefPilotIDProblem,
  todRows,
} from "./settings-rules.mjs";
import { cleanText, displayValue, formatNumber } from "./ui-helpers.mjs";
import { registerActions, registerField, registerPart, registerView } from "./view-registry.mjs";

const DASH = "—";

function recordOf(value) {
  return isRecord(value) ? value : {};
}

function messageOf(err) {
  return err && err.message ? err.message : String(err);
}

function checkedIf(condition) {
  return condition ? " checked" : "";
}

// A check box with its label and an optional note under it.
function toggle(id, label, on, { disabled = false, note = "" } = {}) {
  const small = note ? `<small>${esc(note)}</small>` : "";
  return `<label class="check settings-toggle${disabled ? " is-disabled" : ""}"><input type="checkbox" id="${id}"${checkedIf(on)}${disabledIf(disabled)}><span>${esc(label)}${small}</span></label>`;
}

// A box of text in a tone; `title` names what it holds.
function notice(tone, title, text) {
  const head = title ? `<strong>${esc(title)}</strong>` : "";
  return `<div class="settings-notice tone-${tone}">${head}<span>${esc(text)}</span></div>`;
}

function card(title, body, { eyebrow = "", actions = "" } = {}) {
  const over = eyebrow ? `<p class="eyebrow">${esc(eyebrow)}</p>` : "";
  const side = actions ? `<div class="head-actions">${actions}</div>` : "";
  return `<section class="panel settings-card"><div class="panel-head"><div>${over}<h3>${esc(title)}</h3></div>${side}</div>${body}</section>`;
}

function rows(p, pairs) {
  return `<div class="profile-rows">${pairs.map(([label, value]) => p.profileRow(label, value)).join("")}</div>`;
}

function diagnosticsOf(p) {
  return recordOf(p.state.diagnostics);
}

// Pause at top of descent: the same controls in both views -----------------------------

function pauseAtTODCard(p) {
  const block = p.ui.pauseAtTOD || {};
  const pause = recordOf(p.state.pause_at_tod);
  const shown = todRows(pause, Boolean(block.enabled));
  const error = cleanText(pause.last_error);
  const lead = Number(block.lead_distance_nm);
  return card("Pause at Top of Descent", `<p class="muted">The simulator is paused once when the aircraft reaches the top of descent of the SimBrief plan.</p>
<div class="settings-controls">
${toggle("pauseAtTODEnabled", "Pause simulator at SimBrief T/D", block.enabled)}
<label class="field"><span>Pause before T/D (NM)</span><input type="number" id="pauseAtTODLead" min="0" max="50" step="0.5" value="${esc(Number.isFinite(lead) ? lead : 0)}"${disabledIf(!block.enabled)}></label>
</div>
${rows(p, [["SimBrief T/D", shown.point], ["Distance to T/D", shown.distance], ["Auto-pause", shown.autoPause]])}
${error !== "" ? notice("error", "T/D pause error", error) : `<p class="field-note settings-note">A lead of 0 NM pauses within a 1.5 NM capture radius of the planned point. A flight that was paused once is never paused again.</p>`}`);
}

// Diagnostics ------------------------------------------------------------------------

function healthChip(status) {
  if (status === "Healthy") return `<span class="chip tone-success">Healthy</span>`;
  if (status === "Warning") return `<span class="chip tone-warning">Warning</span>`;
  return `<span class="chip">${esc(cleanText(status) || "Not checked")}</span>`;
}

function startupHealthBlock(p) {
  const health = recordOf(p.ui.startupHealth);
  const checks = listOf(health.checks).map((check) => {
    const c = recordOf(check);
    return `<li class="health-check ${c.ok ? "tone-success" : "tone-error"}"><span class="dot ${c.ok ? "success" : "error"}"></span><strong>${esc(c.name)}</strong><span>${esc(c.note)}</span></li>`;
  }).join("");
  return card("Startup health check", `<p class="muted">Checks the page's own files and the ACARS bridge. The checks never include credentials.</p>
<div class="health-status">${healthChip(health.status)}<span class="muted">Checked ${esc(displayValue(health.checkedAt))}</span></div>
${checks ? `<ul class="health-checks">${checks}</ul>` : ""}`, {
    actions: `<button type="button" class="button" data-action="run-startup-check">Run checks</button>`,
  });
}

function journalBlock(p) {
  const entries = listOf(diagnosticsOf(p).recent_failures).slice(-8).reverse();
  const list = entries.length === 0
    ? `<p class="muted">No recent operational errors.</p>`
    : `<ul class="journal-list">${entries.map((entry) => {
      const e = recordOf(entry);
      return `<li><strong>${esc(displayValue(e.component))}</strong><code>${esc(displayValue(e.code))}</code><span class="muted">${esc(formatDiagnosticTime(e.at))}</span></li>`;
    }).join("")}</ul>`;
  return card("Automatic error journal", `<p class="muted">Errors are categorised and saved on this computer only, without credentials, addresses or response bodies.</p>
${list}`, { actions: `<span class="chip">Local only</span>` });
}

function diagnosticsMetrics(p) {
  const s = p.state;
  const d = diagnosticsOf(p);
  const simulator = s.sim_connected ? "Connected" : cleanText(s.detected_simulator) || "Idle";
  return `<div class="metric-grid">
${p.metricCard("link", cleanText(d.api_status) || "Unknown", "Marvessa VA API", d.offline ? "Recording locally / retrying" : "Connection state")}
${p.metricCard("gauge", simulator, "Simulator", cleanText(s.simulator) || "Auto detection")}
${p.metricCard("chart", formatNumber(d.pending_telemetry ?? 0), "Telemetry Queue", "Persisted locally")}
${p.metricCard("list", formatNumber(d.pending_events ?? 0), "Event Queue", "Persisted locally")}
</div>`;
}

function networkHealthBlock(p) {
  const d = diagnosticsOf(p);
  const error = cleanText(d.last_api_error);
  return card("Network health", `${rows(p, [
    ["API status", cleanText(d.api_status) || "Unknown"],
    ["Last API success", formatDiagnosticTime(d.last_api_success)],
    ["Last connection restored", formatDiagnosticTime(d.last_connection_restored)],
    ["Network failures", formatNumber(d.network_failures ?? 0)],
    ["Last sync", formatDiagnosticTime(d.last_sync)],
  ])}
${error !== "" ? notice("error", "Last API error", error) : ""}`);
}

function recorderHealthBlock(p) {
  const s = p.state;
  const d = diagnosticsOf(p);
  const error = cleanText(d.simulator_last_error);
  const unsaved = cleanText(d.local_save_error);
  const status = cleanText(d.simulator_telemetry_status) || (s.sim_connected ? "Live" : "Idle");
  const outage = d.offline
    ? notice("warning", "", "TAVIKTracker is preserving flight data locally until the server is reachable again.")
    : `<p class="field-note settings-note">Flight recorder queues are protected against temporary server outages.</p>`;
  return card("Flight recorder health", `${rows(p, [
    ["Telemetry status", status],
    ["Last telemetry", formatDiagnosticTime(d.last_telemetry)],
    ["Read failures", formatNumber(d.simulator_read_failures ?? 0)],
    ["Auto reconnects", formatNumber(d.simulator_reconnects ?? 0)],
    ["Telemetry pending", formatNumber(d.pending_telemetry ?? 0)],
    ["Events pending", formatNumber(d.pending_events ?? 0)],
    ["Final report pending", d.completed_pending_sync ? "Yes" : "No"],
  ])}
${error !== "" ? notice("error", "Simulator telemetry", error) : ""}
${unsaved !== "" ? notice("warning", "Not saved to disk", unsaved) : ""}
${outage}`);
}

function discordBlock(p) {
  const d = diagnosticsOf(p);
  const error = cleanText(d.discord_last_error);
  return card("Discord Rich Presence", `${rows(p, [
    ["Application ID", cleanText(d.discord_application_id) || buildSettings.discordApplicationID],
    ["Social SDK", d.discord_sdk_loaded ? "Loaded" : "Not loaded"],
    ["Discord desktop", cleanText(d.discord_client_status) || "Not initialized"],
    ["Presence", d.discord_presence_published ? "Published" : "Not published"],
    ["Last update", formatDiagnosticTime(d.discord_last_update)],
  ])}
${error !== "" ? notice("error", "Discord error", error) : ""}`);
}

function installationBlock(p) {
  const d = diagnosticsOf(p);
  const warnings = listOf(d.installation_warnings).map(cleanText).filter((w) => w !== "");
  const box = warnings.length > 0
    ? `<div class="settings-notice tone-warning"><strong>Installation warnings</strong>${warnings.map((w) => `<span>${esc(w)}</span>`).join("")}</div>`
    : `<p class="field-note settings-note">Core TAVIKTracker installation files passed startup validation.</p>`;
  // Offline files that could not be read at start: what was kept, and where
  // the damaged file was put aside.
  const damaged = listOf(d.damaged_files).map(cleanText).filter((w) => w !== "");
  const damagedBox = damaged.length > 0
    ? `<div class="settings-notice tone-warning"><strong>Damaged offline files</strong>${damaged.map((w) => `<span>${esc(w)}</span>`).join("")}</div>`
    : "";
  return card("Installation health", `${rows(p, [
    ["Status", cleanText(d.installation_status) || "Not checked"],
    ["Report", cleanText(d.installation_report_path) || DASH],
  ])}
${box}${damagedBox}`);
}

function supportButton() {
  return `<button type="button" class="button primary" data-action="generate-support">Generate Support Package</button>`;
}

function supportBlock(p) {
  const path = cleanText(diagnosticsOf(p).support_package_path);
  return card("Support package", `<p class="muted">The package holds the view state, the flight's events, the offline queues and the installation and update diagnostics. It never holds passwords or tokens.</p>
<div class="card-actions">${supportButton()}</div>
${path !== "" ? `<pre class="code-box support-path">${esc(path)}</pre>` : ""}`);
}

export function renderDiagnostics(p) {
  return viewShell("diagnostics", p, `<div class="settings-grid">
${startupHealthBlock(p)}
${journalBlock(p)}
</div>
${head("Diagnostics & support", "", supportButton())}
${diagnosticsMetrics(p)}
<div class="settings-grid">
${networkHealthBlock(p)}
${recorderHealthBlock(p)}
${pauseAtTODCard(p)}
${discordBlock(p)}
${installationBlock(p)}
${supportBlock(p)}
</div>`);
}

// Settings ---------------------------------------------------------------------------

function simbriefCard(p) {
  const owner = p.pilotDraftOwner();
  const draft = synchronizePilotDraft(p.ui.simbriefDraft, p.state.simbrief_pilot_id, owner);
  const label = p.simbriefAirlineLabel;
  const message = cleanText(p.ui.simbriefPreferenceMessage);
  return card("Integrations · SimBrief", `<p class="muted">Your SimBrief Pilot ID is saved once to your ${esc(label)} pilot profile and used by every SimBrief import.</p>
<div class="settings-controls" data-stable-form="simbrief">
<label class="field"><span>SimBrief Pilot ID / Navigraph Alias</span><input type="text" id="integrationSimbriefPilotId" maxlength="80" autocomplete="off" spellcheck="false" value="${esc(draft.value)}" placeholder="e.g. 123456 or username"></label>
<button type="button" class="button primary" data-action="save-simbrief-profile">Save to ${esc(label)}</button>
</div>
<p class="field-note settings-note">The numeric Pilot ID is shown in your SimBrief account settings; a Navigraph alias works as well.</p>
${message !== "" ? `<p class="settings-result" role="status">${esc(message)}</p>` : ""}`, { eyebrow: "Account profile" });
}

function simulatorCard(p) {
  return card("Simulator preference", `<label class="field"><span>Simulator</span>${p.simulatorSelect("settingsSimulator")}</label>
<p class="muted">Current connector: ${esc(currentConnectorText(p.state))}</p>`);
}

function networkSimulatorCard(p) {
  const block = p.ui.remoteSimulator || {};
  const remote = recordOf(p.state.remote_simulator);
  const on = Boolean(block.enabled);
  const shown = bridgeRows(remote, on);
  const error = cleanText(remote.last_error);
  const placeholder = remote.pairing_key_set ? "Saved securely - enter to replace" : "Paste key from bridge window";
  return card("Network Simulator", `<p class="muted">Run TAVIKTrackerBridge on the simulator PC, then enter its private network address and the pairing key it shows.</p>
<div class="settings-controls">
${toggle("remoteSimulatorEnabled", "Use simulator on another PC", on)}
<label class="field"><span>Simulator PC address</span><input type="text" id="remoteSimulatorAddress" autocomplete="off" spellcheck="false" value="${esc(block.address)}" placeholder="192.168.1.50:49777"${disabledIf(!on)}></label>
<label class="field"><span>Pairing key</span><input type="password" id="remoteSimulatorKey" autocomplete="off" value="${esc(block.pairingKey)}" placeholder="${esc(placeholder)}"${disabledIf(!on)}></label>
<button type="button" class="button" data-action="test-remote-simulator"${disabledIf(!on)}>Test Bridge</button>
</div>
${rows(p, [["Bridge", shown.bridge], ["Simulator", shown.simulator], ["Bridge version", shown.version], ["LAN latency", shown.latency]])}
${error !== "" ? notice("error", "Bridge error", error) : `<p class="field-note settings-note">The bridge accepts only clients on a private network and never receives your password or sign-in token.</p>`}`);
}

function autoStartCard(p) {
  return card("Bid & Tracking Auto-Start", `<div class="settings-controls">
${toggle("autoStartEnabled", "Enable Bid Auto-Start", p.ui.autoStartEnabled, { note: "Starts your bid when the parked aircraft stands at its departure airport, once exactly one bid matches." })}
${toggle("autoTrackStartEnabled", "Start tracking automatically after simulator connects", p.ui.autoTrackStartEnabled, { note: "A started flight begins recording with the first simulator sample instead of waiting for pushback." })}
</div>`);
}

function discordSettingsCard(p) {
  const block = p.ui.discordPresence || {};
  const d = diagnosticsOf(p);
  const on = Boolean(block.enabled);
  const error = cleanText(d.discord_last_error);
  const status = on
    ? `Discord: ${cleanText(d.discord_client_status) || "Not initialized"}${d.discord_presence_published ? " • Presence published" : ""}`
    : "Discord Rich Presence disabled";
  const under = error !== "" ? error : "Presence clears automatically when you sign out or close TAVIKTracker.";
  const shows = [["discordShowFlight", "Show flight number", "show_flight_number"], ["discordShowRoute", "Show route", "show_route"],
    ["discordShowAltitude", "Show altitude", "show_altitude"], ["discordShowPhase", "Show flight phase", "show_phase"]];
  return card("Discord Rich Presence", `<div class="settings-controls">
${toggle("discordPresenceEnabled", "Enable Discord Rich Presence", on)}
${shows.map(([id, label, key]) => toggle(id, label, block[key], { disabled: !on })).join("\n")}
</div>
${notice(on && error !== "" ? "error" : "info", status, under)}`);
}

function trayCard(p) {
  return card("Window and system tray", `<div class="settings-controls">
${toggle("closeToTrayEnabled", "Minimize to system tray when clicking X", p.state.close_to_tray_enabled !== false)}
</div>
<p class="field-note settings-note">The tray menu offers Open TAVIKTracker, Flight Status, Check for Updates and Exit TAVIKTracker.</p>`);
}

const NOTIFICATION_SWITCHES = [
  ["notifySimulator", "Simulator connection", "simulator"],
  ["notifyFlightStart", "Flight start / bid auto-start", "flight_start"],
  ["notifyConnectivity", "Connectivity / offline recovery", "connectivity"],
  ["notifyFlightComplete", "Flight ready for review", "flight_complete"],
  ["notifyUpdates", "Update available", "updates"],
  ["notifyWarnings", "Important ACARS warnings", "warnings"],
];

function notificationsCard(p) {
  const block = p.ui.notifications || {};
  const d = diagnosticsOf(p);
  const on = Boolean(block.enabled);
  const error = cleanText(d.notification_last_error);
  const sent = formatDiagnosticTime(d.notification_last_sent);
  let under = "Use Test Notification to verify desktop delivery.";
  if (error !== "") under = error;
  else if (sent !== DASH) under = `Last sent ${sent}`;
  return card("Desktop notifications", `<div class="settings-controls">
${toggle("notificationsEnabled", "Enable desktop notifications", on)}
${NOTIFICATION_SWITCHES.map(([id, label, key]) => toggle(id, label, block[key], { disabled: !on })).join("\n")}
<button type="button" class="button" data-action="test-notification">Test Notification</button>
</div>
${notice(error !== "" ? "error" : "info", cleanText(d.notification_status) || "Not tested", under)}`);
}

function updatesCard(p) {
  const update = recordOf(p.state.update);
  const manifest = recordOf(update.manifest);
  const error = cleanText(update.error);
  let install = "";
  if (update.available) {
    const busy = Boolean(update.downloading) || flightUnderWay(p.state);
    install = `<button type="button" class="button primary" data-action="install-update"${disabledIf(busy)}>${update.downloading ? "Downloading…" : "Install Update"}</button>`;
  }
  return card("Automatic updates", `${rows(p, [
    ["Current version", cleanText(update.current_version) || "0.1.0-beta.4.4"],
    ["Latest version", latestVersionText(update)],
    ["Minimum version", manifest.minimum_version],
  ])}
${error !== "" ? notice("error", "", error) : ""}
<div class="card-actions"><button type="button" class="button" data-action="check-update">Check Again</button>${install}</div>`);
}

function apiCard(p) {
  return card("Marvessa VA API", `<pre class="code-box">${esc(displayValue(p.state.api_url))}</pre>
<p class="muted">Public map: ${esc(displayValue(p.ui.mapURL))}</p>`);
}

function simConnectCard() {
  return card("MSFS SimConnect", `<p class="muted">TAVIKTracker looks for the SimConnect library beside the program first, where the installation package puts it, then in the simulator's and the SDK's folders.</p>`);
}

function privacyCard(p) {
  return card("Privacy & sign-in", `<p class="muted">Your password is never stored. Remember me keeps only a revocable sign-in token, and the network bridge's pairing key, in the system keyring (Secret Service); settings stay on this computer.</p>
${rows(p, [["Remembered session", p.state.remembered ? "Enabled" : "Not enabled"]])}
<div class="card-actions"><button type="button" class="button danger" data-action="logout">Sign Out</button></div>`);
}

export function renderSettings(p) {
  return viewShell("settings", p, `${head("ACARS settings", "")}
<div class="settings-grid">
${simbriefCard(p)}
${simulatorCard(p)}
${networkSimulatorCard(p)}
${autoStartCard(p)}
${pauseAtTODCard(p)}
${discordSettingsCard(p)}
${trayCard(p)}
${notificationsCard(p)}
${updatesCard(p)}
${apiCard(p)}
${simConnectCard()}
${privacyCard(p)}
</div>`);
}

// Actions ----------------------------------------------------------------------------

export async function startupHealthCheck(p) {
  const binding = p.backend();
  p.ui.startupHealth = await runStartupHealth({ fetch: p.env.fetch, binding, now: p.env.now });
  if (p.ui.view === "diagnostics") p.render({ preserveContext: true });
  return p.ui.startupHealth;
}

export async function generateSupportPackage(p) {
  const path = await p.callBackend("GenerateSupportPackage");
  if (typeof path === "string" && path.trim() !== "") {
    p.setStatus(`Support package created: ${path}`, "success");
    p.render({ preserveContext: true });
  }
  return path;
}

export async function saveSimBriefProfile(p) {
  const id = cleanText(p.ui.simbriefDraft && p.ui.simbriefDraft.value);
  const problem = simbriefPilotIDProblem(id);
  if (problem !== "") throw new Error(problem);
  const label = p.simbriefAirlineLabel;
  try {
    await p.callBackend("SaveSimBriefPilotID", id);
    p.ui.simbriefDraft = { owner: p.pilotDraftOwner(), value: id, dirty: false };
    p.ui.simbriefPreferenceMessage = `Saved to your ${label} pilot account.`;
  } catch (err) {
    p.ui.simbriefPreferenceMessage = `Save failed: ${messageOf(err)}. Your previous saved Pilot ID was not changed.`;
  }
  p.ui.view = "settings";
  p.render({ force: true, preserveContext: true });
}

function keySaved(p) {
  return Boolean(recordOf(p.state.remote_simulator).pairing_key_set);
}

export async function testRemoteSimulator(p) {
  p.editRemoteSimulator({});
  const block = p.ui.remoteSimulator;
  try {
    const answer = await p.callBackend("TestRemoteSimulatorBridge", String(block.address ?? ""), String(block.pairingKey ?? ""));
    // Once the core holds the key, the page forgets it.
    if (isRecord(answer) && recordOf(answer.remote_simulator).pairing_key_set) p.editRemoteSimulator({ pairingKey: "" });
  } finally {
    p.render({ preserveContext: true });
  }
}

export async function testNotification(p) {
  try {
    await p.callBackend("TestNotification");
    p.setStatus("Test notification sent to the desktop.", "success");
  } catch (err) {
    p.setStatus(`Desktop notification failed: ${messageOf(err)}`, "danger");
  }
  p.render({ preserveContext: true });
}

registerView("diagnostics", { render: renderDiagnostics });
registerView("settings", { render: renderSettings });
registerPart("startupHealthCheck", startupHealthCheck);

registerActions({
  "run-startup-check": (p) => startupHealthCheck(p),
  "generate-support": (p) => generateSupportPackage(p),
  "save-simbrief-profile": (p) => saveSimBriefProfile(p),
  "test-remote-simulator": (p) => testRemoteSimulator(p),
  "test-notification": (p) => testNotification(p),
  "check-update": (p) => p.callBackend("CheckForUpdates"),
});

// Switches ---------------------------------------------------------------------------

const byID = (id) => (element) => Boolean(element) && element.id === id;
const checked = (element) => Boolean(element.checked);

function onChange(id, change) {
  registerField({ match: byID(id), change });
}

registerField({
  match: byID("integrationSimbriefPilotId"),
  input: (p, element) => {
    p.ui.simbriefDraft = { owner: p.pilotDraftOwner(), value: String(element.value ?? ""), dirty: true };
    p.ui.simbriefPreferenceMessage = "";
  },
});

onChange("settingsSimulator", (p, element) => {
  p.state.simulator_mode = String(element.value ?? "auto");
  p.render();
});

onChange("remoteSimulatorEnabled", async (p, element) => {
  p.editRemoteSimulator({ enabled: checked(element) });
  if (!pushRemoteOnSwitch(p.ui.remoteSimulator, keySaved(p))) {
    p.render();
    return;
  }
  await p.pushRemoteSimulator();
  p.render({ preserveContext: true });
});

// Typing keeps the text in the block (the key in memory only); leaving the
// field pushes a block the core can take.
for (const [id, key] of [["remoteSimulatorAddress", "address"], ["remoteSimulatorKey", "pairingKey"]]) {
  registerField({
    match: byID(id),
    input: (p, element) => p.editRemoteSimulator({ [key]: String(element.value ?? "") }),
    change: async (p, element) => {
      p.editRemoteSimulator({ [key]: String(element.value ?? "") });
      if (!pushRemoteOnEdit(p.ui.remoteSimulator, keySaved(p))) return;
      await p.pushRemoteSimulator();
      p.render({ preserveContext: true });
    },
  });
}

onChange("autoStartEnabled", (p, element) => p.setAutoStart(checked(element)));
onChange("autoTrackStartEnabled", (p, element) => p.setAutoTrackStart(checked(element)));

onChange("pauseAtTODEnabled", async (p, element) => {
  await p.setPauseAtTOD({ enabled: checked(element) });
  p.render({ preserveContext: true });
});
registerField({
  match: byID("pauseAtTODLead"),
  // While typing the clamped lead is stored, not pushed.
  input: (p, element) => {
    p.ui.pauseAtTOD = { ...p.ui.pauseAtTOD, lead_distance_nm: clampLeadDistance(element.value) };
    writePreference(p.env.storage(), PREFERENCE_KEYS.pauseAtTOD, JSON.stringify(p.ui.pauseAtTOD));
  },
  change: async (p, element) => {
    await p.setPauseAtTOD({ lead_distance_nm: clampLeadDistance(element.value) });
    p.render({ preserveContext: true });
  },
});

const PRESENCE_SWITCHES = [["discordPresenceEnabled", "enabled"], ["discordShowFlight", "show_flight_number"],
  ["discordShowRoute", "show_route"], ["discordShowAltitude", "show_altitude"], ["discordShowPhase", "show_phase"]];
for (const [id, key] of PRESENCE_SWITCHES) {
  onChange(id, async (p, element) => {
    await p.setDiscordPresence({ [key]: checked(element) });
    if (key === "enabled") p.render({ preserveContext: true });
  });
}

onChange("closeToTrayEnabled", (p, element) => p.callBackend("SetCloseToTrayEnabled", checked(element)));

for (const [id, key] of [["notificationsEnabled", "enabled"], ...NOTIFICATION_SWITCHES.map(([i, , k]) => [i, k])]) {
  onChange(id, async (p, element) => {
    await p.setNotifications({ [key]: checked(element) });
    if (key === "enabled") p.render({ preserveContext: true });
  });
}
