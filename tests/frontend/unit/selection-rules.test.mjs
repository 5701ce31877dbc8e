import { test } from "node:test";
import assert from "node:assert/strict";

import {
  activeFlightFilterCount,
  aircraftTypeText,
  charterFlight,
  charterPickerFlight,
  editCharterDraft,
  effectiveFlight,
  flightSearchRequest,
  formatLiveDateTime,
  liveBookingID,
  liveCallsign,
  liveEquipment,
  liveSearchRequest,
  liveStand,
  pickerFocusIndex,
  pickerOptions,
  pickerSelectedID,
  websiteAircraftCandidates,
} from "../../../frontend/dist/selection-rules.mjs";
import { flightSelectionKey } from "../../../frontend/dist/ui-helpers.mjs";

test("a flight's selection key, and the aircraft the page chose for it under that key", () => {
  const keys = [
    [{ bid_id: " 7 ", id: "40", callsign: "MRV40" }, "bid:7"],
    [{ bid_id: "", id: " 40 ", callsign: "MRV40" }, "40"],
    [{ callsign: "MRV9", departure: "EGLL", arrival: " " }, "MRV9|EGLL"],
    [{ callsign: "", departure: "", arrival: "LFPG" }, "LFPG"],
    [null, ""],
  ];
  for (const [flight, key] of keys) assert.equal(flightSelectionKey(flight), key, JSON.stringify(flight));

  const aircraft = { id: "31", registration: "G-MRVA", icao: "A320", subfleet: "A320-MRV", name: "Airbus A320",
    fare_snapshot: { available: true } };
  // A bid and its scheduled flight share the id but not the key: a choice for
  // the schedule row must not ride along on the bid.
  const selections = new Map([["40", aircraft]]);
  const scheduled = { id: "40", aircraft: "A320", aircraft_type: "A320" };
  const bid = { id: "40", bid_id: "7", aircraft: "A320", aircraft_type: "A320" };
  assert.deepEqual(effectiveFlight(scheduled, selections), {
    id: "40", aircraft: "G-MRVA", aircraft_id: "31", aircraft_type: "A320-MRV", aircraft_name: "Airbus A320",
    fare_snapshot: { available: true },
  });
  assert.equal(effectiveFlight(bid, selections), bid);
  assert.equal(effectiveFlight(scheduled, new Map()), scheduled);
});

test("schedule search: active filters (the source not counted, a changed sort counted) and the request sent", () => {
  const none = { flightQuery: "", flightDeparture: "", flightArrival: "", flightAircraft: "", flightSource: "scheduled",
    flightRouteType: "", flightDuration: "", flightDistance: "", flightSort: "flight" };
  const cases = [
    [{}, 0],
    [{ flightSort: "distance" }, 1],
    [{ flightQuery: "  " }, 0],
    [{ flightDeparture: "EDDF", flightArrival: "EDDM", flightDuration: "short", flightSort: "arrival" }, 4],
    [{ flightAircraft: "A320", flightRouteType: "direct", flightDistance: "long", flightQuery: "mva" }, 4],
  ];
  for (const [changes, count] of cases) {
    assert.equal(activeFlightFilterCount({ ...none, ...changes }), count, JSON.stringify(changes));
  }
  assert.deepEqual(flightSearchRequest({ ...none, flightQuery: " munich ", flightDeparture: " eddf", flightArrival: "edd",
    flightAircraft: " a320 ", flightSort: "" }), {
    query: "munich", departure: "EDDF", arrival: "EDD", aircraft: "a320", source: "scheduled", route_type: "",
    duration: "", distance: "", sort: "flight", page: 1, per_page: 50,
  });
});

test("the picker's list belongs to its flight, and which option it marks", () => {
  const options = [
    { id: "1", registration: "D-AIAA", icao: "A320", subfleet: "A320-MVA", name: "Airbus A320" },
    { id: "2", registration: "D-AIAB", icao: "A320", subfleet: "A320-MVA" },
    { id: "3", registration: "D-AIAC", icao: "A321" },
  ];
  const state = { aircraft_options: options, aircraft_options_flight_id: "40" };
  assert.equal(pickerOptions(state, { id: 40 }), options);
  assert.deepEqual(pickerOptions(state, { id: "41" }), []);
  assert.deepEqual(pickerOptions({ ...state, aircraft_options: null }, { id: "40" }), []);

  const bid = { id: "40", bid_id: "7", source: "bid", aircraft_id: "1", aircraft: "D-AIAB" };
  const scheduled = { id: "40", source: "scheduled", aircraft_id: "", aircraft: " d-aiab " };
  const charter = { id: "charter:EDDF", source: "charter", aircraft_id: "2" };
  const cases = [
    ["pending choice for this bid", { flight: bid, pending: { key: "bid:7", aircraft: options[2] } }, "3"],
    ["pending choice of another bid is ignored", { flight: bid, pending: { key: "bid:8", aircraft: options[2] } }, "1"],
    ["the charter's aircraft", { flight: charter, charterAircraft: options[0] }, "1"],
    ["a page choice does not count for a charter", { flight: charter, selections: new Map([["charter:EDDF", options[2]]]) }, "2"],
    ["the page's choice for a scheduled flight", { flight: scheduled, selections: new Map([["40", options[2]]]) }, "3"],
    ["the flight's own aircraft id", { flight: bid, selections: new Map([["40", options[2]]]) }, "1"],
    ["the option named by the aircraft text, any case", { flight: scheduled }, "2"],
    ["by ICAO when no registration matches", { flight: { id: "40", aircraft: "a321" } }, "3"],
    ["nothing", { flight: { id: "40", aircraft: "B738" } }, ""],
  ];
  for (const [name, input, expected] of cases) {
    assert.equal(pickerSelectedID({ options, selections: new Map(), ...input }), expected, name);
  }
});

test("picker keys wrap at both ends and start from the ends outside the options", () => {
  const cases = [
    // [focused index, count, key, next]
    [-1, 3, "ArrowDown", 0],
    [-1, 3, "ArrowUp", 2],
    [0, 3, "ArrowDown", 1],
    [2, 3, "ArrowDown", 0],
    [0, 3, "ArrowUp", 2],
    [1, 3, "ArrowUp", 0],
    [0, 1, "ArrowDown", 0],
    [-1, 0, "ArrowDown", -1],
  ];
  for (const [current, count, key, next] of cases) {
    assert.equal(pickerFocusIndex(current, count, key), next, `${key} from ${current} of ${count}`);
  }
});

test("live flight times: blank, UTC with a blank, unreadable, and ISO times", () => {
  const utc = { locale: "en-US", timeZone: "UTC" };
  const cases = [
    ["", "—"],
    [null, "—"],
    ["2026-06-01T06:30:00Z", "Jun 1, 06:30 AM"],
    ["2026-06-01 18:05:00", "Jun 1, 06:05 PM"],
    ["2026-06-01T20:15:00+02:00", "Jun 1, 06:15 PM"],
    ["tomorrow morning", "tomorrow morning"],
    ["2026-13-40 10:00", "2026-13-40 10:00"],
  ];
  for (const [value, expected] of cases) {
    // Intl may put a narrow no-break space before AM/PM.
    assert.equal(formatLiveDateTime(value, utc).replace(/\u202f/g, " "), expected, String(value));
  }
  // The pilot's own zone moves the clock, not the reading.
  assert.match(formatLiveDateTime("2026-06-01 18:05:00", { locale: "en-US", timeZone: "Asia/Tokyo" }), /Jun 2, 03:05/);
});

test("live search request in capitals and the card's texts", () => {
  assert.deepEqual(liveSearchRequest({ liveDeparture: " eddf", liveArrival: "eddm", liveAirline: "", liveFlightNumber: "dlh100",
    liveAircraft: "a321 " }), { departure: "EDDF", arrival: "EDDM", airline: "", flight_number: "DLH100", aircraft: "A321" });
  assert.equal(liveCallsign({ callsign: " ", airline_icao: "DLH", flight_number: "100" }), "DLH100");
  assert.equal(liveCallsign({}), "");
  assert.equal(liveBookingID({ id: " ", natural_key: " DLH100-2026-06-01-EDDF " }), "DLH100-2026-06-01-EDDF");
  assert.deepEqual(liveEquipment({ aircraft_type: "a321", known_aircraft: ["A320", "A321", " a20n ", null] }),
    { main: "A321", detail: "A320 • A20N" });
  assert.deepEqual(liveEquipment({ aircraft_type: "", known_aircraft: ["b738"] }), { main: "B738", detail: "Observed equipment" });
  assert.deepEqual(liveEquipment({ known_aircraft: null }), { main: "—", detail: "Observed equipment" });
  assert.deepEqual(liveStand("1", "A12"), { main: "T1 • Gate A12", detail: "SimVector data" });
  assert.deepEqual(liveStand("", "B4"), { main: "Gate B4", detail: "SimVector data" });
  assert.deepEqual(liveStand(" ", ""), { main: "—", detail: "Not published" });
  assert.equal(aircraftTypeText({ icao: "A320", subfleet: "A320", subfleet_name: "" }), "A320");
  assert.equal(aircraftTypeText({ icao: "A320", subfleet: "A320-MVA", subfleet_name: "Airbus A320" }), "A320 • Airbus A320");
});

test("charter form: capitals for airports, a new departure drops the aircraft, the picker's record and the start record", () => {
  const typed = [
    ["departure", "eddf", { departure: "EDDF" }, true],
    ["departure", "EDDF", { departure: "EDDF" }, false],
    ["arrival", "eddm", { arrival: "EDDM" }, false],
    ["alternate", "edds", { alternate: "EDDS" }, false],
    ["callsign", "nrv 9001", { callsign: "nrv 9001" }, false],
    ["route", " anep t161 ", { route: " anep t161 " }, false],
  ];
  let draft = { callsign: "", departure: "", arrival: "", alternate: "", route: "" };
  for (const [field, value, expected, drops] of typed) {
    const result = editCharterDraft(draft, field, value);
    assert.equal(result.dropAircraft, drops, `${field} ${value}`);
    for (const [key, v] of Object.entries(expected)) assert.equal(result.draft[key], v, `${field} ${value}`);
    draft = result.draft;
  }

  for (const departure of ["EDD", " eddff ", ""]) {
    assert.throws(() => charterPickerFlight({ ...draft, departure }), {
      message: "Enter a valid 4-letter departure ICAO before selecting a charter aircraft.",
    }, departure);
  }
  const aircraft = { id: 77, registration: "", icao: "A20N", subfleet: "A20N-MVA", name: "Neo", fare_snapshot: { available: true } };
  assert.deepEqual(charterPickerFlight({ ...draft, departure: " eddf ", callsign: "" }, aircraft), {
    id: "charter:EDDF", source: "charter", callsign: "CHARTER", departure: "EDDF", arrival: "EDDM", aircraft: "A20N",
    aircraft_id: "77",
  });
  assert.deepEqual(charterFlight({ ...draft, alternate: " edds " }, aircraft), {
    id: "", source: "charter", callsign: "NRV 9001", flight_number: "NRV 9001", airline_icao: "NRV", departure: "EDDF",
    arrival: "EDDM", alternate: "EDDS", aircraft: "A20N", aircraft_id: 77, fare_snapshot: { available: true },
    route: "anep t161",
  });
  assert.equal(charterFlight(draft, { id: "5", registration: "D-AINA" }).fare_snapshot, null);
});

test("bids the web site gave an aircraft: who is a candidate and the key that tries it once per pilot", () => {
  const bids = [
    { bid_id: "1", aircraft_id: "", website_aircraft_id: "9", website_aircraft_type: "A320", aircraft_type: "A20N" },
    { bid_id: "2", aircraft_id: "", website_aircraft_id: "9", website_aircraft_type: "", aircraft_type: "A20N" },
    { bid_id: "3", aircraft_id: "4", website_aircraft_id: "9", aircraft_type: "A320" },
    { bid_id: "4", aircraft_id: "", website_aircraft_id: "", aircraft_type: "A320" },
    { bid_id: "", aircraft_id: "", website_aircraft_id: "9", aircraft_type: "A320" },
    { bid_id: "6", aircraft_id: "", website_aircraft_id: "9", website_aircraft_type: " ", aircraft_type: "" },
    null,
  ];
  assert.deepEqual(websiteAircraftCandidates(bids, "http://va|MVA1").map((c) => c.key),
    ["http://va|MVA1|1|9|A320", "http://va|MVA1|2|9|A20N"]);
  assert.deepEqual(websiteAircraftCandidates(null, ""), []);
});
