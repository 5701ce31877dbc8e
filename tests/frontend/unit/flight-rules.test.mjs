import { test } from "node:test";
import assert from "node:assert/strict";

import {
  boolState,
  eventsByTime,
  fareCompactText,
  fareSourceLabel,
  flightLogIconName,
  flightLogTimestamp,
  formatEventTime,
  formatMoney,
  healthyAge,
  jumpSpoiledFigures,
  landingLabel,
  monthTitle,
  possibleDiversionDistance,
  syncHealth,
  timelineEvents,
  validDiversionAirport,
} from "../../../frontend/dist/flight-rules.mjs";
import { flightSelectionKey } from "../../../frontend/dist/ui-helpers.mjs";

const NOW = Date.parse("2026-06-01T12:00:00Z");
const ago = (seconds) => new Date(NOW - seconds * 1000).toISOString();

test("landing labels by the absolute rate, at each band's edge", () => {
  const cases = [
    [0, "Not recorded"], [undefined, "Not recorded"], [null, "Not recorded"], ["fast", "Not recorded"],
    [-60, "Butter"], [-120, "Butter"], [-121, "Smooth"], [250, "Smooth"], [-251, "Normal"],
    [-450, "Normal"], [-451, "Firm"], [-600, "Firm"], [-601, "Hard"], [-1200.5, "Hard"],
  ];
  for (const [rate, label] of cases) assert.equal(landingLabel(rate), label, `rate ${rate}`);
});

test("healthy age: whole seconds, never negative, none for the core's zero time and unusable texts", () => {
  const cases = [
    [ago(30.9), 30], [ago(0), 0], [new Date(NOW + 5000).toISOString(), 0],
    ["", null], [null, null], ["yesterday", null], ["0001-01-01T00:00:00Z", null],
    ["1970-01-01T00:00:00Z", null], ["1999-12-31T23:59:59Z", null],
  ];
  for (const [time, age] of cases) assert.equal(healthyAge(time, NOW), age, `time ${time}`);
});

test("sync health turns to delayed only with a flight under way, data queued and an old or missing sync", () => {
  const state = (phase, diagnostics) => ({ phase, diagnostics });
  const cases = [
    ["91 s, queued, in flight", state("cruise", { pending_telemetry: 4, last_sync: ago(91) }), "warning", "Sync delayed"],
    ["90 s, queued, in flight", state("cruise", { pending_events: 1, last_sync: ago(90) }), "success", "Sync healthy"],
    ["never synced, queued, in review", state("review", { pending_events: 2, last_sync: "0001-01-01T00:00:00Z" }), "warning", "Sync delayed"],
    ["nothing queued, an hour old", state("cruise", { pending_telemetry: 0, pending_events: 0, last_sync: ago(3600) }), "success", "Sync healthy"],
    ["negative counts count as none", state("cruise", { pending_telemetry: -5, last_sync: ago(3600) }), "success", "Sync healthy"],
    ["queued without a flight", state("idle", { pending_telemetry: 9, last_sync: ago(3600) }), "success", "Ready to sync"],
    ["offline beats everything", state("idle", { offline: true }), "error", "Recording locally"],
  ];
  for (const [name, s, tone, label] of cases) {
    const health = syncHealth(s, NOW);
    assert.deepEqual([health.tone, health.label], [tone, label], name);
  }
  assert.equal(syncHealth(state("cruise", { pending_telemetry: 3, pending_events: 2 }), NOW).pending, 5);
});

test("possible diversion: only in review, beyond 15 NM, and never once one was declared", () => {
  const cases = [
    ["review", 15.0, [], null],
    ["review", 15.1, [], 15.1],
    ["review", 80, null, 80],
    ["review", 80, [{ airport: "LFPO", reason: "weather" }], null],
    ["landing", 80, [], null],
    ["review", undefined, [], null],
  ];
  for (const [phase, distance, diversions, expected] of cases) {
    assert.equal(possibleDiversionDistance(phase, { touchdown_distance_nm: distance }, diversions), expected,
      `${phase} ${distance} ${JSON.stringify(diversions)}`);
  }
});

function events(count) {
  // Handed over newest first, so the order must come from the times.
  return Array.from({ length: count }, (_, i) => ({ id: `e${i}`, timestamp: ago(i * 10) }));
}

test("46 events: the timeline keeps the latest 45 oldest first, the log keeps all", () => {
  const list = events(46);
  const timeline = timelineEvents(list);
  assert.equal(timeline.total, 46);
  assert.equal(timeline.truncated, true);
  assert.equal(timeline.shown.length, 45);
  assert.equal(timeline.shown[0].id, "e44", "the oldest event is the one left out");
  assert.equal(timeline.shown[44].id, "e0", "the newest comes last");
  assert.equal(eventsByTime(list).length, 46);
  assert.equal(timelineEvents(events(45)).truncated, false);
  assert.deepEqual(timelineEvents(null), { shown: [], total: 0, truncated: false });
});

test("events of the same or an unreadable time keep the core's order", () => {
  const same = ago(5);
  const sorted = eventsByTime([
    { id: "b", timestamp: same }, { id: "x", timestamp: "garbage" }, { id: "c", timestamp: same }, null, { id: "a", timestamp: ago(50) },
  ]);
  assert.deepEqual(sorted.map((e) => e.id), ["x", "a", "b", "c"]);
});

test("flight log icons by kind and the UTC timestamp", () => {
  const cases = [
    ["touchdown", "plane"], ["hard_landing", "plane"], ["block_in", "route"], ["PIREP_SUBMITTED", "route"],
    ["manual_override", "pause"], ["slew", "alert"], ["flap_advisory", "alert"], ["parking_brake", "gauge"],
    ["diversion", "list"], ["", "list"],
  ];
  for (const [kind, name] of cases) assert.equal(flightLogIconName({ kind }), name, kind);
  assert.equal(flightLogIconName(null), "list");
  assert.equal(flightLogTimestamp("2026-03-04T05:06:07.891Z").utc, "05:06:07Z");
  assert.deepEqual(flightLogTimestamp("soon"), { local: "—", utc: "—" });
  assert.equal(formatEventTime(""), "—");
  assert.match(formatEventTime("2026-03-04T05:06:07Z"), /\d{2}/);
  assert.deepEqual([boolState(null), boolState(undefined), boolState(true), boolState(false, "On", "Off")],
    ["—", "—", "Set", "Off"]);
});

test("money: pending and absent values, the currency, an unusable code", () => {
  assert.equal(formatMoney(1500, "USD", true, "en-US"), "Pricing pending");
  assert.equal(formatMoney(null, "USD", false, "en-US"), "Pricing pending");
  assert.equal(formatMoney("lots", "USD", false, "en-US"), "Pricing pending");
  assert.equal(formatMoney(12345.6, "", false, "en-US"), "$12,346");
  assert.equal(formatMoney(99.4, "eur", false, "en-US"), "€99");
  assert.equal(formatMoney(12345.6, "EURO", false, "en-US"), "EURO 12,346");
});

test("fare texts: the source chip and the compact line of a flight row", () => {
  const labels = [
    ["dynamicfares", "DynamicFares estimate"], ["dynamicfares_pending", "DynamicFares unavailable"],
    ["phpvms", "phpVMS fare estimate"], ["phpvms_pending", "phpVMS pricing unavailable"], ["", "phpVMS fare estimate"],
  ];
  for (const [source, label] of labels) assert.equal(fareSourceLabel({ source }), label, source);

  const base = { available: true, currency: "USD", passenger_count: 120, passenger_capacity: 150, projected_revenue: 9000 };
  assert.equal(fareCompactText(base, "en-US"), "120/150 pax • $9,000");
  assert.equal(fareCompactText({ ...base, cargo_count: 20, cargo_capacity: 40, source: "phpvms_pending" }, "en-US"),
    "120/150 pax • 20/40 cargo • Pricing pending");
  assert.equal(fareCompactText({ available: true, projected_revenue: 0 }, "en-US"), "");
  assert.equal(fareCompactText({ available: true, projected_revenue: 50 }, "en-US"), "$50");
  assert.equal(fareCompactText({ ...base, available: false }, "en-US"), "");
});

test("diversion airports, month titles and selection keys", () => {
  for (const [airport, ok] of [["LFPO", true], ["EGL", false], ["EG1L", false], ["lfpo", false], ["EGLLX", false], ["", false]]) {
    assert.equal(validDiversionAirport(airport), ok, airport);
  }
  assert.equal(monthTitle("2026-03", "en-US"), "March 2026 Flying");
  assert.equal(monthTitle("2026-01", "en-US"), "January 2026 Flying", "UTC, not the machine's zone");
  for (const month of ["2026-13", "March", "", null]) assert.equal(monthTitle(month, "en-US"), "This month Flying");

  assert.equal(flightSelectionKey({ bid_id: " 77 ", id: "5" }), "bid:77");
  assert.equal(flightSelectionKey({ id: "5", callsign: "MRV1" }), "5");
  assert.equal(flightSelectionKey({ callsign: "MRV1", departure: "", arrival: "LFPG" }), "MRV1|LFPG");
});

test("jumpSpoiledFigures: a jump spoils the figures whose stretch of the flight holds it", () => {
  const summary = {
    started_at: "2026-06-01T10:00:00Z", airborne_at: "2026-06-01T10:05:00Z",
    landed_at: "2026-06-01T10:40:00Z", block_in_at: "2026-06-01T10:45:00Z",
  };
  const jump = (timestamp, extra = {}) => ({ kind: "slew", severity: "warning", timestamp, message: "m", ...extra });
  const whole = (t) => ({ flight_seconds: t, fuel_used_lb: t, distance_flown_nm: t });
  const cases = [
    ["no jump", summary, [], {}],
    ["in the climb", summary, [jump("2026-06-01T10:12:00Z")],
      { ...whole("2026-06-01T10:12:00Z"), airborne_seconds: "2026-06-01T10:12:00Z", landing: "2026-06-01T10:12:00Z" }],
    ["in the taxi out", summary, [jump("2026-06-01T10:02:00Z")],
      { ...whole("2026-06-01T10:02:00Z"), taxi_out_seconds: "2026-06-01T10:02:00Z", landing: "2026-06-01T10:02:00Z" }],
    ["in the taxi in", summary, [jump("2026-06-01T10:42:00Z")],
      { ...whole("2026-06-01T10:42:00Z"), taxi_in_seconds: "2026-06-01T10:42:00Z" }],
    ["before the flight's start", summary, [jump("2026-06-01T09:50:00Z")], {}],
    ["after block-in", summary, [jump("2026-06-01T10:50:00Z")], {}],
    ["a slew advisory is no jump", summary, [jump("2026-06-01T10:12:00Z", { severity: "advisory" })], {}],
    ["a flight still airborne (zero times unset)",
      { started_at: "2026-06-01T10:00:00Z", airborne_at: "2026-06-01T10:05:00Z", landed_at: "0001-01-01T00:00:00Z",
        block_in_at: "0001-01-01T00:00:00Z" },
      [jump("2026-06-01T10:30:00Z")], { ...whole("2026-06-01T10:30:00Z"), airborne_seconds: "2026-06-01T10:30:00Z" }],
    ["the first of two jumps is named", summary, [jump("2026-06-01T10:30:00Z"), jump("2026-06-01T10:12:00Z")],
      { ...whole("2026-06-01T10:12:00Z"), airborne_seconds: "2026-06-01T10:12:00Z", landing: "2026-06-01T10:12:00Z" }],
  ];
  for (const [name, s, events, want] of cases) assert.deepEqual(jumpSpoiledFigures(s, events), want, name);
});
