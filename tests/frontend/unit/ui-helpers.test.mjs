import { test } from "node:test";
import assert from "node:assert/strict";

import * as ui from "../../../frontend/dist/ui-helpers.mjs";

// Each row: [function name, arguments, expected result].
const cases = [
  ["formatNumber", [1234567.891], "1,234,568"],
  ["formatNumber", [1234.5, 2], "1,234.50"],
  ["formatNumber", [null], "0"],
  ["formatNumber", [undefined], "—"],
  ["formatNumber", [Infinity], "—"],
  ["formatNumber", ["abc"], "—"],
  ["formatDuration", [3599], "00:59"],
  ["formatDuration", [360000], "100:00"],
  ["formatDuration", [-5], "00:00"],
  ["formatDuration", [3725.9], "01:02"],
  ["formatDuration", [""], "—"],
  ["formatDuration", [null], "—"],
  ["formatDuration", [undefined], "—"],
  ["formatDuration", ["x"], "—"],
  ["formatFlightTimeMinutes", [125], "2h 05m"],
  ["formatFlightTimeMinutes", [0], "0h 00m"],
  ["formatFlightTimeMinutes", [-3], "0h 00m"],
  ["formatFlightTimeMinutes", [null], "—"],
  ["humanPhase", [""], "Idle"],
  ["humanPhase", [null], "Idle"],
  ["humanPhase", ["ARMED"], "Started"],
  ["humanPhase", ["taxi_out"], "Taxi Out"],
  ["humanPhase", ["cruise"], "Cruise"],
  ["phaseProgress", ["armed"], 0],
  ["phaseProgress", ["cruise"], 45],
  ["phaseProgress", ["descent"], 55],
  ["phaseProgress", ["review"], 100],
  ["phaseProgress", ["canceled"], 0],
  ["phaseProgress", ["idle"], 0],
  ["statusTone", ["danger"], "error"],
  ["statusTone", ["DANGER"], "error"],
  ["statusTone", ["Success"], "success"],
  ["statusTone", ["warning"], "warning"],
  ["statusTone", ["notice"], "info"],
  ["statusTone", [undefined], "info"],
  ["eventTone", ["critical"], "error"],
  ["eventTone", ["danger"], "error"],
  ["eventTone", ["warn"], "warning"],
  ["eventTone", ["advisory"], "info"],
  ["displayValue", [null], "—"],
  ["displayValue", ["  "], "—"],
  ["displayValue", [" EDDF "], "EDDF"],
  ["displayValue", [0], "0"],
  ["isFlightActive", ["Review"], false],
  ["isFlightActive", ["CANCELED"], false],
  ["isFlightActive", ["idle"], false],
  ["isFlightActive", [""], false],
  ["isFlightActive", ["armed"], true],
  ["hasCurrentFlight", [{ id: " ", callsign: "", arrival: "LFPG" }], true],
  ["hasCurrentFlight", [{ id: " ", route: "DCT" }], false],
  ["hasCurrentFlight", [null], false],
  ["airportPair", [{ departure: "EDDF", arrival: "" }], "EDDF → —"],
  ["airportPair", [null], "—"],
  ["weatherWind", [{ wind_speed_kt: 0, wind_direction_deg: 270 }], "Calm"],
  ["weatherWind", [{ wind_speed_kt: 12, wind_direction_deg: null }], "Variable at 12 kt"],
  ["weatherWind", [{ wind_speed_kt: 12.4, wind_direction_deg: 269.6, wind_gust_kt: 24.6 }], "270° at 12 kt G25"],
  ["weatherWind", [{ wind_speed_kt: 8, wind_direction_deg: 90, wind_gust_kt: 0 }], "90° at 8 kt"],
  ["weatherWind", [{ wind_speed_kt: null }], "—"],
  ["weatherWind", [{}], "—"],
  ["weatherCeiling", [{ ceiling_ft: 2500 }], "2,500 ft"],
  ["weatherCeiling", [{ ceiling_ft: null }], "Unlimited / not reported"],
  ["weatherCeiling", [undefined], "Unlimited / not reported"],
  ["aircraftTypeKey", [{ subfleet: " ", icao: " A320 ", subfleet_name: "Airbus" }], "A320"],
];

test("formatting and decision table", () => {
  for (const [name, args, expected] of cases) {
    assert.equal(ui[name](...args), expected, `${name}(${args.map((a) => JSON.stringify(a)).join(", ")})`);
  }
});

test("event snapshot text", () => {
  const event = {
    phase: "climb",
    snapshot: { altitude_ft: 12345.4, ias_kt: 250, groundspeed_kt: 310, vertical_speed_fpm: 1800, fuel_lb: 9000,
      flaps_pct: null, gear_down: false },
  };
  assert.equal(ui.eventSnapshotText(event),
    "Climb · 12,345 ft · 250 KIAS · 310 kt GS · +1,800 fpm · Fuel 9,000 lb · Flaps 0% · Gear UP");
  assert.equal(ui.eventSnapshotText({ phase: "", snapshot: { vertical_speed_fpm: -700, gear_down: true } }),
    "-700 fpm · Gear DOWN");
  assert.equal(ui.eventSnapshotText({ phase: "idle" }), "");
});

const fleet = [
  { id: "1", registration: "D-AIZ10", icao: "A320", subfleet: "A320-MRV", subfleet_name: "Airbus", airport: "eddf" },
  { id: "2", registration: "D-AIZ9", icao: "A320", subfleet: "A320-MRV", subfleet_name: "Airbus", airport: "LFPG" },
  { id: "3", registration: "", icao: "B738", subfleet: "", subfleet_name: "Boeing", airport: "EDDF",
    display: "Spare 737" },
  { id: "4", registration: "d-abya", icao: "B748", subfleet: "B748", subfleet_name: "Jumbo", airport: "EDDM" },
];

test("aircraft filters and natural order", () => {
  assert.deepEqual(ui.aircraftFilterOptions(fleet, "airport"), ["EDDF", "EDDM", "LFPG"]);
  assert.deepEqual(ui.aircraftFilterOptions(fleet, "subfleet"), ["A320-MRV", "B738", "B748"]);
  assert.deepEqual(ui.aircraftFilterOptions(null, "airport"), []);

  const ids = (list) => list.map((o) => o.id);
  // Registration order is natural (9 before 10) and ignores case; an option without one sorts by its ICAO.
  assert.deepEqual(ids(ui.filterAircraft(fleet, {})), ["3", "4", "2", "1"]);
  assert.deepEqual(ids(ui.filterAircraft(fleet, { sort: "airport" })), ["3", "1", "4", "2"]);
  assert.deepEqual(ids(ui.filterAircraft(fleet, { sort: "type" })), ["2", "1", "3", "4"]);
  assert.deepEqual(ids(ui.filterAircraft(fleet, { subfleet: "a320-mrv", airport: "EDDF" })), ["1"]);
  assert.deepEqual(ids(ui.filterAircraft(fleet, { query: "spare" })), ["3"]);
  assert.deepEqual(ids(ui.filterAircraft(fleet, { query: " jumbo " })), ["4"]);
  assert.deepEqual(ui.filterAircraft(null, { query: "x" }), []);
});

test("swapping airports and applying an aircraft leave the input alone", () => {
  const filters = { departure: "EDDF", query: "x" };
  assert.deepEqual(ui.swapFlightAirports(filters), { departure: "", arrival: "EDDF", query: "x" });
  assert.deepEqual(filters, { departure: "EDDF", query: "x" });

  const flight = { id: "f", aircraft: "A320", aircraft_type: "A320", aircraft_name: "Old", fare_snapshot: { a: 1 } };
  assert.deepEqual(ui.applyAircraftSelection(flight, { id: "7", registration: "", icao: "B738", name: "" }),
    { id: "f", aircraft: "B738", aircraft_id: "7", aircraft_type: "B738", aircraft_name: "Old",
      fare_snapshot: { a: 1 } });
  const fares = { available: true };
  assert.deepEqual(ui.applyAircraftSelection({ id: "f" },
    { id: "8", registration: "D-AIZA", subfleet: "A320-MRV", name: "Anna", fare_snapshot: fares }),
  { id: "f", aircraft: "D-AIZA", aircraft_id: "8", aircraft_type: "A320-MRV", aircraft_name: "Anna",
    fare_snapshot: fares });
  assert.equal(ui.applyAircraftSelection({ id: "f" }, { id: "9" }).fare_snapshot, null);
  assert.equal(flight.aircraft_id, undefined);
});
