import { test } from "node:test";
import assert from "node:assert/strict";

import { emptyState, mergeViewState, readPreferences } from "../../../frontend/dist/page-state.mjs";
import { esc, highlightMatch, httpURL } from "../../../frontend/dist/markup.mjs";

function storage(entries) {
  const map = new Map(Object.entries(entries));
  return { getItem: (key) => (map.has(key) ? map.get(key) : null), setItem: (key, value) => map.set(key, value) };
}

const brokenStorage = {
  getItem() {
    throw new Error("storage disabled");
  },
  setItem() {
    throw new Error("storage disabled");
  },
};

test("preference store: defaults when nothing or nothing usable is stored", () => {
  const expected = {
    discordPresence: { enabled: false, show_flight_number: true, show_route: true, show_altitude: true, show_phase: true },
    notifications: { enabled: true, simulator: true, flight_start: true, connectivity: true, flight_complete: true,
      updates: true, warnings: true },
    remoteSimulator: { enabled: false, address: "", pairingKey: "" },
    autoStartEnabled: true,
    autoTrackStartEnabled: false,
    pauseAtTOD: { enabled: false, lead_distance_nm: 0 },
    radioVolume: 0.6,
  };
  assert.deepEqual(readPreferences(storage({})), expected);
  assert.deepEqual(readPreferences(null), expected);
  assert.deepEqual(readPreferences(brokenStorage), expected);
  assert.deepEqual(readPreferences(storage({
    "nvacars.discord.presence": "{not json",
    "nvacars.notifications": "[true]",
    "nvacars.remote_simulator": "null",
    "nvacars.pause_at_tod": "42",
    "nvacars.auto_track_start": "TRUE",
  })), expected);
});

test("preference store: reading rules of each key", () => {
  const cases = [
    // [stored entries, field, expected]
    [{ "nvacars.radio.volume": "0.25" }, "radioVolume", 0.25],
    [{ "nvacars.radio.volume": "0" }, "radioVolume", 0],
    [{ "nvacars.radio.volume": "1.5" }, "radioVolume", 0.6],
    [{ "nvacars.radio.volume": "-0.1" }, "radioVolume", 0.6],
    [{ "nvacars.radio.volume": "loud" }, "radioVolume", 0.6],
    [{ "nvacars.radio.volume": "" }, "radioVolume", 0.6],
    [{ "nvacars.auto_start": "false" }, "autoStartEnabled", false],
    [{ "nvacars.auto_start": "yes" }, "autoStartEnabled", false],
    [{ "nvacars.auto_start": "true" }, "autoStartEnabled", true],
    [{ "nvacars.auto_track_start": "true" }, "autoTrackStartEnabled", true],
    [{ "nvacars.auto_track_start": "1" }, "autoTrackStartEnabled", false],
    [{ "nvacars.pause_at_tod": '{"enabled":1,"lead_distance_nm":80}' }, "pauseAtTOD",
      { enabled: true, lead_distance_nm: 50 }],
    [{ "nvacars.pause_at_tod": '{"enabled":true,"lead_distance_nm":-3}' }, "pauseAtTOD",
      { enabled: true, lead_distance_nm: 0 }],
    [{ "nvacars.pause_at_tod": '{"enabled":false,"lead_distance_nm":"far"}' }, "pauseAtTOD",
      { enabled: false, lead_distance_nm: 0 }],
    [{ "nvacars.pause_at_tod": '{"lead_distance_nm":"12.5"}' }, "pauseAtTOD", { enabled: false, lead_distance_nm: 12.5 }],
    // Stored members override one by one; members of the wrong type are ignored.
    [{ "nvacars.discord.presence": '{"enabled":true,"show_route":false,"show_phase":"no"}' }, "discordPresence",
      { enabled: true, show_flight_number: true, show_route: false, show_altitude: true, show_phase: true }],
    [{ "nvacars.notifications": '{"updates":false,"extra":false}' }, "notifications",
      { enabled: true, simulator: true, flight_start: true, connectivity: true, flight_complete: true,
        updates: false, warnings: true }],
    // A pairing key that some older page stored is never read back.
    [{ "nvacars.remote_simulator": '{"enabled":true,"address":"192.168.1.20:47800","pairing_key":"k-secret"}' },
      "remoteSimulator", { enabled: true, address: "192.168.1.20:47800", pairingKey: "" }],
    [{ "nvacars.remote_simulator": '{"enabled":"true","address":42}' }, "remoteSimulator",
      { enabled: false, address: "", pairingKey: "" }],
  ];
  for (const [entries, field, expected] of cases) {
    assert.deepEqual(readPreferences(storage(entries))[field], expected, JSON.stringify(entries));
  }
});

test("state merge: seven records one level deep over the defaults, the rest taken whole", () => {
  const defaults = emptyState();
  const merged = mergeViewState({
    authenticated: true,
    pilot: { callsign: "MRV042" },
    stats: null,
    weather: { source: "metar", departure: { icao: "EGLL" }, arrival: null },
    update: { available: true, manifest: { latest_version: "0.2.0" } },
    diagnostics: { pending_events: 3 },
    logbook: { entries: [{ id: 1 }] },
    simbrief: { available: true },
    flights: null,
    next_flight: null,
    extra_key: "kept",
  });
  assert.equal(merged.authenticated, true);
  assert.deepEqual(merged.pilot, { ...defaults.pilot, callsign: "MRV042" });
  assert.deepEqual(merged.stats, defaults.stats, "a null record of the seven gives the defaults");
  assert.deepEqual(merged.weather.departure, { icao: "EGLL" });
  assert.deepEqual(merged.weather.arrival, {});
  assert.equal(merged.weather.source, "metar");
  assert.equal(merged.weather.error, "");
  assert.equal(merged.update.available, true);
  assert.equal(merged.update.current_version, "0.1.0-beta.4.4");
  assert.deepEqual(merged.update.manifest, { ...defaults.update.manifest, latest_version: "0.2.0" });
  assert.equal(merged.diagnostics.pending_events, 3);
  assert.equal(merged.diagnostics.api_status, "Unknown");
  assert.deepEqual(merged.logbook, { entries: [{ id: 1 }] }, "other records are replaced, not merged");
  assert.deepEqual(merged.simbrief, { available: true });
  assert.equal(merged.flights, null, "null lists stay null; readers treat them as empty");
  assert.equal(merged.extra_key, "kept");
  assert.equal("recovery" in merged, false);
  assert.equal(merged.status, "Connecting to TAVIKTracker…", "missing keys come from the defaults");

  // Nothing of one merge leaks into the defaults of the next.
  merged.pilot.callsign = "changed";
  merged.update.manifest.latest_version = "changed";
  assert.equal(mergeViewState({}).pilot.callsign, "");
  assert.equal(mergeViewState({}).update.manifest.latest_version, "");
  assert.deepEqual(mergeViewState(null), defaults);
});

test("markup: hostile texts are inert", () => {
  const cases = [
    ['<img src=x onerror="alert(1)">', "&lt;img src=x onerror=&quot;alert(1)&quot;&gt;"],
    ["</textarea><script>x()</script>", "&lt;/textarea&gt;&lt;script&gt;x()&lt;/script&gt;"],
    ["Tom's & \"Jerry\"", "Tom&#039;s &amp; &quot;Jerry&quot;"],
    [null, ""],
    [undefined, ""],
    [0, "0"],
  ];
  for (const [input, expected] of cases) assert.equal(esc(input), expected, String(input));
});

test("highlightMatch marks the first match of the raw text and escapes every piece", () => {
  const cases = [
    // [value, query, expected]
    ["EGLL → KJFK", " kjfk ", 'EGLL → <mark class="search-hit">KJFK</mark>'],
    ["A&B A&B", "&b", 'A<mark class="search-hit">&amp;B</mark> A&amp;B'],
    // A query that matches inside what would be an entity after escaping finds nothing there.
    ["a<b", "lt", "a&lt;b"],
    ["x <img onerror=alert(1)>", "<img", 'x <mark class="search-hit">&lt;img</mark> onerror=alert(1)&gt;'],
    ["1.5 (heavy)", "(", '1.5 <mark class="search-hit">(</mark>heavy)'],
    ["no match", "zzz", "no match"],
    ["plain", "", "plain"],
    ["<b>", undefined, "&lt;b&gt;"],
    [null, "a", ""],
  ];
  for (const [value, query, expected] of cases) {
    assert.equal(highlightMatch(value, query), expected, `${value} / ${query}`);
  }
});

test("httpURL lets only parsed http(s) addresses through", () => {
  const cases = [
    ["https://example.com/a b", "https://example.com/a%20b"],
    [" HTTP://Example.com ", "http://example.com/"],
    ["javascript:alert(1)", ""],
    ["JaVaScRiPt:alert(1)", ""],
    ["data:text/html,<b>", ""],
    ["//example.com/x", ""],
    ["https://user:pw@example.com/", ""],
    ["not a url", ""],
    [42, ""],
  ];
  for (const [input, expected] of cases) assert.equal(httpURL(input), expected, String(input));
});
