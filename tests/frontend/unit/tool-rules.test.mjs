import { test } from "node:test";
import assert from "node:assert/strict";

import {
  controllerDistanceText,
  controllersQuery,
  dispatchFlight,
  landingRateText,
  logbookRangeText,
  radioLiveURL,
  radioTrackTitle,
  replayIndex,
  safeRadioURL,
  topOfDescentText,
  validReplayPoints,
  volumeLabel,
  weatherForAirport,
} from "../../../frontend/dist/tool-rules.mjs";

test("radio addresses: HTTPS without credentials, and a stream only on a public host name", () => {
  const cases = [
    // address, as a stream, as cover art
    ["https://radio.marvessa.example/listen/nvr/radio.mp3", "https://radio.marvessa.example/listen/nvr/radio.mp3", "https://radio.marvessa.example/listen/nvr/radio.mp3"],
    ["  https://Stream.Example.COM./live?x=1  ", "https://stream.example.com./live?x=1", "https://stream.example.com./live?x=1"],
    ["https://cdn-7.example.org:8443/a", "https://cdn-7.example.org:8443/a", "https://cdn-7.example.org:8443/a"],
    ["http://radio.marvessa.example/radio.mp3", "", ""],
    ["https://dj:secret@radio.marvessa.example/radio.mp3", "", ""],
    ["https://dj@radio.marvessa.example/radio.mp3", "", ""],
    ["https://192.168.1.20/radio.mp3", "", "https://192.168.1.20/radio.mp3"],
    ["https://0x7f.1/radio.mp3", "", "https://127.0.0.1/radio.mp3"],
    ["https://[::1]/radio.mp3", "", "https://[::1]/radio.mp3"],
    ["https://studio.local/radio.mp3", "", "https://studio.local/radio.mp3"],
    ["https://localhost/radio.mp3", "", "https://localhost/radio.mp3"],
    ["https://studio.localhost./radio.mp3", "", "https://studio.localhost./radio.mp3"],
    ["https://box.internal/a", "", "https://box.internal/a"],
    ["https://radio.test/a", "", "https://radio.test/a"],
    ["https://radio.invalid/a", "", "https://radio.invalid/a"],
    ["https://intranet/a", "", "https://intranet/a"],
    ["javascript:alert(1)", "", ""],
    ["ftp://radio.example.com/a", "", ""],
    ["not an address", "", ""],
    ["", "", ""],
    [null, "", ""],
  ];
  for (const [address, stream, art] of cases) {
    assert.equal(safeRadioURL(address, true), stream, `stream ${address}`);
    assert.equal(safeRadioURL(address, false), art, `art ${address}`);
  }
});

test("radio: the live-edge key, track titles and the volume label", () => {
  assert.equal(radioLiveURL("https://radio.example.com/nvr.mp3", 1717243200123),
    "https://radio.example.com/nvr.mp3?_nv_live=1717243200123");
  assert.equal(radioLiveURL("https://radio.example.com/nvr.mp3?_nv_live=5&q=1", 7),
    "https://radio.example.com/nvr.mp3?_nv_live=7&q=1");
  const titles = [
    [{ artist: "Mara Voss", title: "Night Over the Alps" }, "Mara Voss — Night Over the Alps"],
    [{ artist: " ", title: "Squawk Seven" }, "Squawk Seven"],
    [{ artist: "Northbound" }, "Northbound"],
    [{ online: true }, "Live programming"],
    [{ online: false }, "Radio offline"],
    [null, "Radio offline"],
  ];
  for (const [radio, text] of titles) assert.equal(radioTrackTitle(radio), text, JSON.stringify(radio));
  assert.deepEqual([0, 0.01, 0.011, 0.6, 1].map(volumeLabel), ["Mute", "Mute", "Volume", "Volume", "Volume"]);
});

test("replay points: the first 320 only, real positions of exactly five values", () => {
  const point = (i) => [45 + i / 1000, 7 + i / 1000, 1700000000 + i, 3000, 250];
  const many = Array.from({ length: 400 }, (_, i) => point(i));
  const kept = validReplayPoints(many);
  assert.equal(kept.length, 320);
  assert.deepEqual(kept.at(-1), point(319));

  const mixed = [
    point(0),
    [0, 0, 1700000001, 0, 0], // the null island of a lost fix
    [46, 8, 1700000002, 1000], // four values
    [46, 8, 1700000003, 1000, 200, 1], // six values
    [91, 8, 1, 1, 1], [-90, 181, 1, 1, 1], [NaN, 8, 1, 1, 1], ["46", 8, 1, 1, 1], null, { lat: 46 },
    [0, 12.5, 1700000004, 500, 140], // on the equator is a real place
    [-90, -180, 1700000005, 0, 0],
  ];
  assert.deepEqual(validReplayPoints(mixed), [point(0), [0, 12.5, 1700000004, 500, 140], [-90, -180, 1700000005, 0, 0]]);
  // The cap applies before the filter: bad points among the first 320 are not made up for.
  assert.equal(validReplayPoints([...Array(10).fill([0, 0, 1, 1, 1]), ...many]).length, 310);
  assert.deepEqual(validReplayPoints(null), []);
  assert.deepEqual([["3", 5], ["x", 5], [-2, 5], [99, 5], [2.7, 5], [0, 0]].map(([v, n]) => replayIndex(v, n)),
    [3, 0, 0, 4, 2, 0]);
});

test("logbook footer: the rows shown on the page asked for", () => {
  const cases = [
    [{ total: 60, page: 2, per_page: 25 }, 25, "Showing 26–50 of 60"],
    [{ total: 60, page: 3, per_page: 25 }, 10, "Showing 51–60 of 60"],
    [{ total: 60, page: 1 }, 25, "Showing 1–25 of 60"],
    [{ total: 60, page: 0, per_page: 0 }, 25, "Showing 1–25 of 60"],
    [{ total: 3, page: 1, per_page: 25 }, 5, "Showing 1–3 of 3"],
    [{ total: 0, page: 1, per_page: 25 }, 0, "No records"],
    [{ total: 60, page: 4, per_page: 25 }, 0, "No records"],
    [null, 0, "No records"],
  ];
  for (const [logbook, rows, text] of cases) assert.equal(logbookRangeText(logbook, rows), text, JSON.stringify(logbook));
  assert.deepEqual([120.4, -182, 0, null, undefined, "12", NaN].map(landingRateText),
    ["+120 fpm", "-182 fpm", "0 fpm", "—", "—", "—", "—"]);
});

test("dispatch: the flight, its own airports' weather, and where controllers are looked for", () => {
  const next = { id: "5", callsign: "MVA100", departure: "EDDF", arrival: "EDDM", departure_latitude: 50.03, departure_longitude: 8.57 };
  const current = { id: "9", callsign: "MVA9", departure: "EGLL", arrival: "LFPG" };
  assert.equal(dispatchFlight({ selected: {}, next_flight: next }), next);
  assert.equal(dispatchFlight({ selected: current, next_flight: next }), current);
  assert.equal(dispatchFlight({ selected: {}, next_flight: { id: " " } }), null);
  assert.equal(dispatchFlight({ selected: null, next_flight: null }), null);

  const eddf = { icao: "eddf", available: true };
  assert.equal(weatherForAirport(eddf, " EDDF"), eddf);
  assert.equal(weatherForAirport(eddf, "EDDM"), null, "weather of another airport");
  assert.equal(weatherForAirport({ icao: "EDDF", available: false }, "EDDF"), null);
  assert.equal(weatherForAirport(eddf, ""), null);

  const flying = { telemetry: { latitude: 48.9, longitude: 11.2 } };
  assert.deepEqual(controllersQuery(flying, next, false), { latitude: 50.03, longitude: 8.57, departure: "EDDF", arrival: "EDDM" });
  assert.deepEqual(controllersQuery(flying, next, true), { latitude: 48.9, longitude: 11.2, departure: "EDDF", arrival: "EDDM" });
  assert.deepEqual(controllersQuery({ telemetry: { latitude: "48.9", longitude: 11.2 } }, next, true).latitude, 50.03);
  assert.deepEqual(controllersQuery({}, null, false), { latitude: 0, longitude: 0, departure: "", arrival: "" });

  assert.deepEqual([null, undefined, 0, 41.6].map((d) => controllerDistanceText({ distance_nm: d })),
    ["Airport match", "Airport match", "0 NM approx.", "42 NM approx."]);
  assert.equal(topOfDescentText({ tod_available: true, tod_ident: "", tod_latitude: 48.12345, tod_longitude: 11.5 }),
    "T/D • 48.123, 11.500");
  assert.equal(topOfDescentText({ tod_available: true, tod_ident: "TOD1", tod_latitude: 1, tod_longitude: -2 }),
    "TOD1 • 1.000, -2.000");
  assert.equal(topOfDescentText({ tod_available: false, tod_ident: "TOD1" }), "Not available in OFP");
});
