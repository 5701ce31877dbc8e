import { test } from "node:test";
import assert from "node:assert/strict";

import {
  chooseMatchingAircraft,
  diversionFlightKey,
  findMatchingSimBriefBid,
  holdLiveRender,
  isSameSimBriefFlight,
  spreadHash,
  synchronizePilotDraft,
} from "../../../frontend/dist/interaction-state.mjs";

// A focused element as the hold rule sees it: a tag and the stable form it lies in.
function field(tagName, stableForm) {
  const form = stableForm === undefined ? null : { getAttribute: () => stableForm };
  return { tagName, closest: (selector) => (selector === "[data-stable-form]" ? form : null) };
}

test("render hold", () => {
  const cases = [
    // [name, focused, view, last, signedIn, held]
    ["diversion field while signed in", field("INPUT", "diversion"), "active", "active", true, true],
    ["select in the SimBrief group", field("SELECT", "simbrief"), "settings", "settings", true, true],
    ["text area", field("TEXTAREA", "diversion"), "active", "active", true, true],
    ["view changed", field("INPUT", "diversion"), "settings", "active", true, false],
    ["not a field", field("BUTTON", "diversion"), "active", "active", true, false],
    ["field outside a stable form", field("INPUT"), "active", "active", true, false],
    ["nothing focused", null, "active", "active", true, false],
    ["shell form while signed out", field("INPUT", "diversion"), "dashboard", "dashboard", false, false],
  ];
  for (const [name, focused, view, last, signedIn, held] of cases) {
    assert.equal(holdLiveRender(focused, view, last, signedIn), held, name);
  }
});

test("pilot draft follows its owner", () => {
  assert.deepEqual(synchronizePilotDraft({ owner: "a|X", value: "typed", dirty: true }, "saved", ""),
    { owner: "", value: "", dirty: false });
  assert.deepEqual(synchronizePilotDraft(null, " 123 ", "a|X"), { owner: "a|X", value: "123", dirty: false });
  assert.deepEqual(synchronizePilotDraft({ owner: "b|Y", value: "typed", dirty: true }, "123", "a|X"),
    { owner: "a|X", value: "123", dirty: false });
  const dirty = { owner: "a|X", value: "typed", dirty: true };
  assert.equal(synchronizePilotDraft(dirty, "123", "a|X"), dirty);
  assert.deepEqual(synchronizePilotDraft({ owner: "a|X", value: "old", dirty: false }, "new ", "a|X"),
    { owner: "a|X", value: "new", dirty: false });
});

test("diversion draft key", () => {
  assert.equal(diversionFlightKey({ id: " 42 ", callsign: "MRV1" }, " s1 "), "s1|42");
  assert.equal(diversionFlightKey({ id: " ", callsign: " MRV1 " }, "s1"), "s1|MRV1");
  assert.equal(diversionFlightKey({ id: "", callsign: "" }, "s1"), "");
  assert.equal(diversionFlightKey(null, "s1"), "");
  assert.equal(diversionFlightKey({ id: "42" }, undefined), "|42");
});

test("spread hash reference values", () => {
  const cases = [
    ["", 5381],
    ["|", 177625],
    ["77|MRV101", 992351136],
    ["78|MRV102", 1383155340],
    ["b1|ÄBC", 1440989679],
    // A character outside the basic plane counts once, by its first code unit.
    ["x|✈😀", 2088674164],
  ];
  for (const [seed, hash] of cases) assert.equal(spreadHash(seed), hash, seed);
});

const a320 = (id, registration, airport, extra = {}) => ({
  id, registration, airport, icao: "A320", subfleet: "A320-MRV", subfleet_name: "Airbus A320", ...extra,
});

test("aircraft choice: usable ids, route and prefix rules", () => {
  const flight = { id: "f1", callsign: "MRV1", departure: "EDDF", arrival: "LFPG", aircraft_type: "A320" };
  for (const id of ["0", "012", "12a", " 5", "", null, -3, "1.5"]) {
    assert.equal(chooseMatchingAircraft(flight, [a320(id, "D-AAAA", "EDDF")], null), null, `id ${JSON.stringify(id)}`);
  }
  assert.equal(chooseMatchingAircraft(flight, [a320("7", "D-AAAA", "EDDF")], null).option.id, "7");

  const neo = { id: "3", registration: "D-NEO", icao: "A20N", subfleet: "A320NEO", subfleet_name: "A320NEO" };
  assert.equal(chooseMatchingAircraft(flight, [neo], null), null, "a prefix never matches");
  const tokens = { id: "4", registration: "D-TOK", icao: "", subfleet: "", subfleet_name: "A320 - Airbus A320" };
  assert.equal(chooseMatchingAircraft(flight, [neo, tokens], null).option.id, "4");

  const plan = { available: true, origin: "eddf ", destination: "LFPG", aircraft_icao: "A320" };
  assert.equal(chooseMatchingAircraft(flight, [tokens], { ...plan, destination: "EGLL" }), null, "route differs");
  assert.equal(chooseMatchingAircraft(flight, [tokens], plan).kind, "simbrief-type");
  // A plan that is not available does not decide anything.
  assert.equal(chooseMatchingAircraft(flight, [tokens], { ...plan, available: false, destination: "EGLL" }).kind,
    "website-type");
});

test("aircraft choice: assigned, exact registration, spread", () => {
  const options = [a320("10", "D-AIZC", "EDDF"), a320("11", "D-AIZA", "EDDF"), a320("12", "D-AIZB", "EGLL"),
    { id: "13", registration: "D-ABYA", icao: "B748", subfleet: "B748", subfleet_name: "Boeing 747-8" }];
  const base = { bid_id: "77", id: "f1", callsign: "MRV101", departure: "EDDF", arrival: "LFPG" };

  assert.deepEqual(chooseMatchingAircraft({ ...base, website_aircraft_id: "13" }, options, null),
    { option: options[3], kind: "website-assigned", eligibleCount: 1 }, "no type: the assigned aircraft");
  assert.equal(chooseMatchingAircraft(base, options, null), null, "no type and nothing assigned");

  const typed = { ...base, website_aircraft_type: "a320", aircraft_type: "B748" };
  assert.deepEqual(chooseMatchingAircraft({ ...typed, aircraft_id: "12" }, options, null),
    { option: options[2], kind: "website-assigned", eligibleCount: 3 });
  // An assigned aircraft of another type does not win over the type.
  assert.equal(chooseMatchingAircraft({ ...typed, website_aircraft_id: "13" }, options, null).kind, "website-type");

  const plan = { available: true, origin: "EDDF", destination: "LFPG", aircraft_icao: "A320",
    aircraft_registration: "d-aizb" };
  assert.deepEqual(chooseMatchingAircraft(typed, options, plan),
    { option: options[2], kind: "simbrief-type", eligibleCount: 3 }, "plan registration, even parked elsewhere");
  assert.equal(chooseMatchingAircraft({ ...typed, website_aircraft_registration: "D-AIZC" }, options, null).option.id,
    "10");

  // Spread over the two parked at EDDF, sorted D-AIZA, D-AIZC: "77|MRV101" hashes to an even number.
  assert.deepEqual(chooseMatchingAircraft(typed, options, null),
    { option: options[1], kind: "website-type", eligibleCount: 3 });
  // Without a bid id the flight id seeds; "f1|MRV101" and the same pool give the same answer every time.
  const again = chooseMatchingAircraft({ ...typed, bid_id: "" }, options.slice().reverse(), null);
  assert.equal(again.option.id, chooseMatchingAircraft({ ...typed, bid_id: "" }, options, null).option.id);
  // Nothing parked at the departure: the pool is every match, D-AIZA, D-AIZB, D-AIZC; 992351136 % 3 = 0.
  assert.equal(chooseMatchingAircraft({ ...typed, departure: "KJFK" }, options, null).option.id, "11");
});

test("aircraft choice: spread pool of every match when none is parked", () => {
  const options = [a320("21", "B", "LOWW"), a320("20", "A", "LOWW"), a320("22", "C", "LOWW")];
  const flight = { bid_id: "77", callsign: "MRV101", departure: "EDDF", arrival: "LFPG", aircraft_type: "A320" };
  // 992351136 % 3 = 0: the first of A, B, C.
  assert.equal(chooseMatchingAircraft(flight, options, null).option.registration, "A");
  const other = { ...flight, bid_id: "", callsign: "" };
  // Seed "|" hashes to 177625; 177625 % 3 = 1.
  assert.equal(chooseMatchingAircraft(other, options, null).option.registration, "B");
});

const plan = (extra = {}) => ({ available: true, origin: "EDDF", destination: "LFPG", callsign: "", flight_number: "",
  ...extra });
const bid = (extra = {}) => ({ source: "bid", departure: "EDDF", arrival: "LFPG", airline_icao: "MRV", callsign: "",
  flight_number: "", ...extra });

test("same flight as the plan", () => {
  const cases = [
    ["callsign", bid({ callsign: "MRV 101" }), plan({ callsign: "mrv101" }), true],
    ["flight number with leading zeros", bid({ flight_number: "101" }), plan({ flight_number: "00101" }), true],
    ["zeros only", bid({ flight_number: "0" }), plan({ flight_number: "000" }), true],
    ["other number", bid({ flight_number: "102" }), plan({ flight_number: "101" }), false],
    ["airline of the plan differs", bid({ callsign: "XYZ101", airline_icao: "XYZ" }), plan({ callsign: "MRV101" }),
      false],
    ["no callsign nor number in the plan", bid({ flight_number: "5" }), plan(), true],
    ["route differs", bid({ callsign: "MRV101" }), plan({ callsign: "MRV101", destination: "EGLL" }), false],
    ["plan not available", bid({ callsign: "MRV101" }), plan({ callsign: "MRV101", available: false }), false],
    // A number-only plan must not match a bid just because both callsigns are blank.
    ["blank callsigns, other number", bid({ callsign: "", flight_number: "202" }), plan({ flight_number: "101" }),
      false],
  ];
  for (const [name, flight, p, same] of cases) assert.equal(isSameSimBriefFlight(flight, p), same, name);
});

test("bid of the plan", () => {
  const p = plan({ callsign: "", flight_number: "0101" });
  const bids = [bid({ id: "a", flight_number: "202" }), bid({ id: "b", flight_number: "101" }),
    { ...bid({ id: "c", flight_number: "101" }), source: "schedule" }];
  assert.deepEqual(findMatchingSimBriefBid(bids, p), { bid: bids[1], reason: "" });
  assert.deepEqual(findMatchingSimBriefBid([...bids, bid({ id: "d", flight_number: "101", source: "BID" })], p),
    { bid: null, reason: "Several bids match this OFP. Choose the intended flight in My Bids." });
  assert.deepEqual(findMatchingSimBriefBid([bids[0]], p),
    { bid: null, reason: "No unique phpVMS bid matches this OFP. Add the flight to My Bids first." });
  for (const [b, pl] of [[bids, null], [bids, { ...p, available: false }], [null, p]]) {
    assert.deepEqual(findMatchingSimBriefBid(b, pl), { bid: null, reason: "No SimBrief flight plan loaded." });
  }
});
