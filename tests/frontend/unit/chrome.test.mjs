import { test } from "node:test";
import assert from "node:assert/strict";

import {
  currentAirportGuess,
  currentAirportName,
  outdatedRecordNote,
  pilotName,
  renderReliabilityBanner,
  renderSidebar,
  renderStatusBanner,
  renderStatusStrip,
  renderUpdateBanner,
} from "../../../frontend/dist/chrome.mjs";
import { initialUI, mergeViewState, readPreferences } from "../../../frontend/dist/page-state.mjs";

const state = (partial) => mergeViewState(partial);
const pageUI = (partial = {}) => Object.assign(initialUI(readPreferences(null)), partial);

test("pilot name and current airport follow the flight's phase and the last diversion", () => {
  const flight = { id: "1", callsign: "MRV1", departure: "EGLL", departure_name: "Heathrow", arrival: "KJFK",
    arrival_name: "Kennedy" };
  const pilot = { current_airport: "LFPG", current_airport_name: "Charles de Gaulle" };
  const diversions = [{ airport: "EINN", reason: "weather" }, { airport: "CYQX", reason: "medical" }];
  const cases = [
    // [state, airport, name]
    [{ pilot }, "LFPG", "Charles de Gaulle"],
    [{ pilot, selected: flight, phase: "taxi_out" }, "EGLL", "Heathrow"],
    [{ pilot, selected: flight, phase: "cruise" }, "LFPG", "Charles de Gaulle"],
    [{ pilot, selected: flight, phase: "landing" }, "KJFK", "Kennedy"],
    [{ pilot, selected: flight, phase: "block_in", diversions }, "CYQX", "Kennedy"],
    [{ pilot, selected: flight, phase: "review", diversions: null }, "KJFK", "Kennedy"],
    [{ pilot, selected: { ...flight, arrival_name: "" }, phase: "taxi_in" }, "KJFK", "Charles de Gaulle"],
  ];
  for (const [s, airport, name] of cases) {
    assert.equal(currentAirportGuess(state(s)), airport, JSON.stringify(s.phase));
    assert.equal(currentAirportName(state(s)), name, JSON.stringify(s.phase));
  }
  assert.equal(pilotName(state({ pilot: { display_name: " ", callsign: "MRV7" } })), "MRV7");
  assert.equal(pilotName(state({ pilot: null })), "");

  const strip = renderStatusStrip(state({ selected: flight, phase: "landing", diversions }));
  assert.match(strip, /MRV1 · EGLL → CYQX/);
  assert.match(strip, /Recording/);
  assert.match(renderStatusStrip(state({})), /strip-flight">—</);
});

test("the welcome sentence can be dismissed until the core says something else", () => {
  const welcome = { status: "Welcome back, Ann Pilot.", status_level: "success", authenticated: true };
  const cases = [
    // [state, ui, shows the line, shows Dismiss]
    [welcome, {}, true, true],
    [{ ...welcome, status: "WELCOME BACK, ann." }, {}, true, true],
    [{ ...welcome, status_level: "warning" }, {}, true, false],
    [{ ...welcome, busy: true }, {}, true, false],
    [welcome, { view: "settings" }, true, false],
    [welcome, { dismissedWelcome: "Welcome back, Ann Pilot." }, false, false],
    [{ ...welcome, status: "Welcome back, Bob." }, { dismissedWelcome: "Welcome back, Ann Pilot." }, true, true],
  ];
  for (const [s, u, line, dismiss] of cases) {
    const html = renderStatusBanner(state(s), pageUI(u));
    assert.equal(/class="status-banner/.test(html), line, `${s.status} ${JSON.stringify(u)}`);
    assert.equal(/data-action="dismiss-welcome"/.test(html), dismiss, `${s.status} ${JSON.stringify(u)}`);
  }
  assert.match(renderStatusBanner(state({ status: "x", status_level: "danger" }), pageUI()), /tone-error/);
  assert.match(renderStatusBanner(state({ status: "" }), pageUI()), /status-text">—</);
});

test("update banner: required updates cannot be put off and wait for the flight to end", () => {
  const offer = (update, phase = "idle") => renderUpdateBanner(state({ update, phase }));
  const manifest = { latest_version: "0.2.0" };
  assert.equal(offer({ available: false, manifest }), "");
  assert.equal(offer({ available: true, dismissed: true, manifest }), "");

  const optional = offer({ available: true, manifest });
  assert.match(optional, /TAVIKTracker update available • 0\.2\.0/);
  assert.match(optional, /Version 0\.2\.0 is available\./);
  assert.match(optional, />Install Now</);
  assert.match(optional, /data-action="dismiss-update"/);

  const required = offer({ available: true, required: true, dismissed: true, manifest: { ...manifest,
    release_notes: "<b>Fixes</b>" } }, "cruise");
  assert.match(required, /update-banner required/);
  assert.match(required, /Update required • 0\.2\.0/);
  assert.match(required, /&lt;b&gt;Fixes&lt;\/b&gt;/);
  assert.match(required, /data-action="install-update" disabled>Finish flight to update</);
  assert.doesNotMatch(required, /dismiss-update/);

  assert.match(offer({ available: true, downloading: true, manifest: {} }), /disabled><span class="spinner"[^>]*><\/span>Downloading…/);
  assert.match(offer({ available: true, manifest: {} }), /Version new release is available\./);
});

test("reliability banner: stalled telemetry, then offline, then queued records", () => {
  const now = Date.parse("2026-05-01T12:00:00Z");
  const cases = [
    [{ phase: "cruise", diagnostics: { last_telemetry: "2026-05-01T11:57:00Z", offline: true } },
      "Simulator data delayed (3 min since last sample). Flight remains locally recoverable."],
    [{ phase: "cruise", diagnostics: { last_telemetry: "2026-05-01T11:59:30Z", offline: true } },
      "Marvessa VA temporarily offline. Recorded samples are queued locally."],
    [{ phase: "idle", diagnostics: { last_telemetry: "2026-05-01T10:00:00Z", pending_events: 2, pending_telemetry: 5 } },
      "7 flight record(s) waiting to synchronize."],
    [{ phase: "cruise", diagnostics: { last_telemetry: "0001-01-01T00:00:00Z" } }, ""],
  ];
  for (const [s, text] of cases) {
    const html = renderReliabilityBanner(state(s), now);
    if (text === "") assert.equal(html, "");
    else {
      assert.ok(html.includes(text), html);
      assert.match(html, /data-view="diagnostics">Details</);
    }
  }
});

test("sidebar: tool group opens for a tool view, optional entries follow the phase", () => {
  const closed = renderSidebar(state({ phase: "idle", authenticated: true }), pageUI({ view: "dashboard" }));
  assert.doesNotMatch(closed, /data-view="settings"/);
  assert.match(closed, /data-action="toggle-tools" title="Browse additional tools"/);
  assert.doesNotMatch(closed, /data-view="active"|data-view="review"/);
  assert.match(closed, /Connected to Marvessa VA/);

  const tool = renderSidebar(state({ phase: "cruise" }), pageUI({ view: "weather" }));
  assert.match(tool, /class="nav-item active" data-view="weather"/);
  assert.match(tool, /data-view="settings"/);
  assert.match(tool, /data-view="active"/);
  assert.doesNotMatch(tool, /Browse additional tools/);
  assert.match(tool, /Not signed in/);
  const order = [...renderSidebar(state({ phase: "review" }), pageUI({ toolsOpen: true }))
    .matchAll(/data-view="([a-z]+)"/g)].map((m) => m[1]);
  assert.deepEqual(order, ["dashboard", "dispatch", "myflights", "review", "recovery", "livemap", "timeline",
    "logbook", "find", "liveflights", "simbrief", "atc", "flightlog", "charts", "weather", "radio", "pilot",
    "diagnostics", "settings"]);
});

test("a saved flight whose record may be older than the flight says so with the offer", () => {
  const note = "This flight was last saved at 12:00:00 UTC. Saving it failed after that, so the flight may have gone on beyond what was saved. Check this flight before filing.";
  assert.match(outdatedRecordNote({ available: true, note }), /Check this flight before filing\./);
  assert.equal(outdatedRecordNote({ available: true }), "");
  assert.equal(outdatedRecordNote({ available: true, note: "  " }), "");
  assert.match(outdatedRecordNote({ note: "<b>" }), /&lt;b&gt;/);
});
