import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

import * as app from "../../../frontend/dist/app.js";
import * as simbrief from "../../../frontend/dist/simbrief-flows.mjs";

// A small core: it keeps a view state, answers the operations the SimBrief
// flows use with whole states, and records every call.
function fakeCore(initial, overrides = {}) {
  const core = { state: { authenticated: true, pilot: { callsign: "MRV001" }, ...initial }, calls: [] };
  const answer = () => structuredClone(core.state);
  const ops = {
    LoadSimBrief: async () => answer(),
    LoadBids: async () => answer(),
    LoadAircraftOptions: async (id) => {
      core.state.aircraft_options_flight_id = String(id);
      return answer();
    },
    SaveBidAircraft: async (bidID, aircraftID) => {
      core.state.flights = core.state.flights.map((f) =>
        f.bid_id === bidID ? { ...f, aircraft_id: aircraftID, aircraft: `REG-${aircraftID}` } : f);
      return answer();
    },
    LoadCharterAircraft: async () => answer(),
    StartCharter: async (flight) => {
      core.state.selected = flight;
      core.state.phase = "armed";
      return answer();
    },
    RefreshDashboard: async () => answer(),
    GetState: async () => answer(),
    ...overrides,
  };
  core.binding = Object.fromEntries(Object.entries(ops).map(([name, fn]) => [name, async (...args) => {
    core.calls.push([name, ...args]);
    return fn(...args);
  }]));
  return core;
}

function use(core, random32 = () => 0) {
  app.configureEnvironment({
    document: () => null,
    window: () => ({ host: { desktop: { App: core.binding } } }),
    storage: () => null,
    random32,
    console: { error() {} },
  });
  app.resetPage();
  app.updateState(core.state);
}

const plan = {
  available: true, origin: "EGLL", destination: "LFPG", alternate: "lfob", callsign: "", flight_number: "0100",
  aircraft_icao: "A320", aircraft_registration: "", route: "DVR UL9 KONAN", distance_nm: 188,
};
const bid = (extra) => ({ source: "bid", airline_icao: "MRV", departure: "EGLL", arrival: "LFPG", aircraft_type: "A320",
  ...extra });
const aircraft = [
  { id: "11", registration: "G-MRVA", icao: "A320", airport: "EGLL" },
  { id: "12", registration: "G-MRVB", icao: "A20N", subfleet_name: "A320NEO", airport: "EGLL" },
  { id: "13", registration: "G-MRVC", icao: "A320", airport: "EGKK" },
];

beforeEach(() => app.resetPage());

test("an imported plan binds to its one bid and saves a matching aircraft", async () => {
  const core = fakeCore({
    simbrief: plan,
    aircraft_options: aircraft,
    flights: [
      bid({ bid_id: "b1", callsign: "MRV100", flight_number: "100" }),
      // A plan without a callsign must not bind to a bid only because its callsign is blank too.
      bid({ bid_id: "b2", callsign: "", flight_number: "200" }),
    ],
  });
  use(core);
  assert.equal(await simbrief.reconcileSimBriefBid(app.page), true);
  assert.deepEqual(core.calls.map((c) => c[0]), ["LoadBids", "LoadAircraftOptions", "SaveBidAircraft"]);
  // Only G-MRVA is an A320 parked at the departure.
  assert.deepEqual(core.calls[2], ["SaveBidAircraft", "b1", "11"]);
  assert.equal(app.ui.view, "myflights");
  assert.equal(app.state.status, "MRV100: A320 matched to REG-11 and saved to My Bids. No second aircraft selection required.");
  assert.equal(app.state.status_level, "success");
});

test("binding a plan: the refusals and their sentences", async () => {
  const cases = [
    {
      name: "no bid of the plan",
      core: { simbrief: plan, flights: [bid({ bid_id: "b1", callsign: "MRV200", flight_number: "200" })] },
      result: false,
      status: "SimBrief imported. No unique phpVMS bid matches this OFP. Add the flight to My Bids first.",
      calls: ["LoadBids"],
    },
    {
      name: "two bids match",
      core: { simbrief: { ...plan, flight_number: "" }, flights: [bid({ bid_id: "b1" }), bid({ bid_id: "b2" })] },
      result: false,
      status: "SimBrief imported. Several bids match this OFP. Choose the intended flight in My Bids.",
      calls: ["LoadBids"],
    },
    {
      name: "no parked aircraft of the type",
      core: { simbrief: { ...plan, aircraft_icao: "B738" }, aircraft_options: aircraft,
        flights: [bid({ bid_id: "b1", callsign: "MRV100", flight_number: "100" })] },
      result: false,
      status: "SimBrief imported for MRV100, but No eligible parked aircraft matches B738 for MRV100. Use Change Aircraft if needed.",
      calls: ["LoadBids", "LoadAircraftOptions"],
      view: "myflights",
    },
    {
      name: "the web site does not return the saved bid",
      core: { simbrief: plan, aircraft_options: aircraft, flights: [bid({ bid_id: "b1", callsign: "MRV100", flight_number: "100" })] },
      overrides: { SaveBidAircraft: async () => ({ authenticated: true, simbrief: plan, flights: [] }) },
      result: false,
      status: "SimBrief imported for MRV100, but Aircraft save was accepted, but phpVMS did not return the updated bid. Refresh My Bids. Use Change Aircraft if needed.",
      calls: ["LoadBids", "LoadAircraftOptions", "SaveBidAircraft"],
      view: "myflights",
    },
    {
      name: "saving fails",
      core: { simbrief: plan, aircraft_options: aircraft, flights: [bid({ bid_id: "b1", callsign: "MRV100", flight_number: "100" })] },
      overrides: { SaveBidAircraft: async () => {
        throw new Error("HTTP 500");
      } },
      result: false,
      status: "SimBrief OFP imported, but phpVMS could not save a compatible aircraft for MRV100: HTTP 500. Ensure the Beta 4.6 server patch is installed.",
      calls: ["LoadBids", "LoadAircraftOptions", "SaveBidAircraft", "GetState"],
      view: "myflights",
    },
    {
      name: "a flight is under way",
      core: { simbrief: plan, phase: "cruise", selected: { id: "5", callsign: "MRV5" }, flights: [bid({ bid_id: "b1" })] },
      result: false,
      calls: [],
    },
  ];
  for (const c of cases) {
    const core = fakeCore(c.core, c.overrides);
    use(core);
    const before = app.state.status;
    assert.equal(await simbrief.reconcileSimBriefBid(app.page), c.result, c.name);
    assert.deepEqual(core.calls.map((call) => call[0]), c.calls, c.name);
    assert.equal(app.state.status, c.status ?? before, c.name);
    if (c.status) assert.equal(app.state.status_level, "warning", c.name);
    if (c.view) assert.equal(app.ui.view, c.view, c.name);
  }
});

test("charter aircraft from the plan: registration first, parked pool, whole type names", () => {
  const draws = [];
  const random = (value) => () => {
    draws.push(value);
    return value;
  };
  const cases = [
    // [name, plan, options, draw, expected id]
    ["no options", plan, [], 0, null],
    ["a named registration outside the parked pool finds nothing", { ...plan, aircraft_registration: "g mrvc" },
      aircraft, 0, null],
    ["registration within the parked pool", { ...plan, aircraft_registration: "G-MRVA", aircraft_icao: "B738" },
      aircraft, 0, "11"],
    ["a lone match needs no draw", plan, aircraft, 7, "11"],
    ["A320 never takes an A320NEO", { ...plan, aircraft_icao: "A20N" }, aircraft, 0, "12"],
    ["the draw picks among the matches", { ...plan, origin: "KBOS" }, aircraft, 3, "13"],
    ["no type and no registration", { ...plan, aircraft_icao: "" }, aircraft, 0, null],
  ];
  for (const [name, p, options, draw, expected] of cases) {
    const chosen = simbrief.selectSimBriefCharterAircraft(p, options, random(draw));
    assert.equal(chosen ? chosen.id : null, expected, name);
  }
  // Only the case with two candidates drew a number (3 % 2 picks the second of G-MRVA, G-MRVC).
  assert.deepEqual(draws, [3]);
});

test("a charter is built from the plan and started", async () => {
  const core = fakeCore({ simbrief: { ...plan, callsign: " mrv100 " },
    aircraft_options: [aircraft[0], { ...aircraft[0], id: "14", registration: "G-MRVD", fare_snapshot: { pax: 150 } }] });
  use(core, () => 1);
  assert.equal(await simbrief.importAndStartSimBriefCharter(app.page, " pilot-7 "), true);
  assert.deepEqual(core.calls.map((c) => c[0]), ["LoadSimBrief", "LoadCharterAircraft", "StartCharter", "RefreshDashboard"]);
  assert.deepEqual(core.calls[0], ["LoadSimBrief", "pilot-7"]);
  assert.deepEqual(core.calls[1], ["LoadCharterAircraft", "EGLL"]);
  assert.deepEqual(core.calls[2], ["StartCharter", {
    id: "", source: "charter", callsign: "MRV100", flight_number: "0100", airline_icao: "MRV", departure: "EGLL",
    arrival: "LFPG", alternate: "LFOB", aircraft: "G-MRVD", aircraft_id: "14", aircraft_type: "A320",
    fare_snapshot: { pax: 150 }, route: "DVR UL9 KONAN", distance_nm: 188,
  }, "auto"]);
  assert.equal(app.ui.view, "active");
  assert.equal(app.state.status, "MRV100 charter created from SimBrief and started.");
});

test("charter flight number and airline when the plan names only one of them", async () => {
  const cases = [
    [{ callsign: "", flight_number: "77a" }, { callsign: "NRV77A", flight_number: "77A", airline_icao: "NRV" }],
    [{ callsign: "ab1234", flight_number: "" }, { callsign: "AB1234", flight_number: "1234", airline_icao: "AB" }],
    [{ callsign: "9X", flight_number: "" }, { callsign: "9X", flight_number: "9X", airline_icao: "NRV" }],
  ];
  for (const [planPart, expected] of cases) {
    const core = fakeCore({ simbrief: { ...plan, ...planPart }, aircraft_options: [aircraft[0]] });
    use(core);
    await simbrief.importAndStartSimBriefCharter(app.page, "7");
    const flight = core.calls.find((c) => c[0] === "StartCharter")[1];
    assert.deepEqual({ callsign: flight.callsign, flight_number: flight.flight_number,
      airline_icao: flight.airline_icao }, expected, JSON.stringify(planPart));
  }
});

test("a charter without a parked aircraft fills the charter form instead", async () => {
  const core = fakeCore({ simbrief: { ...plan, callsign: "MRV100", aircraft_icao: "B738" }, aircraft_options: aircraft });
  use(core);
  assert.equal(await simbrief.importAndStartSimBriefCharter(app.page, "7"), false);
  assert.deepEqual(app.ui.charterDraft, { callsign: "MRV100", departure: "EGLL", arrival: "LFPG", alternate: "LFOB",
    route: "DVR UL9 KONAN" });
  assert.equal(app.ui.view, "find");
  assert.equal(app.state.status,
    "SimBrief imported, but no parked B738 aircraft could be selected automatically at EGLL. Choose an aircraft to continue.");
  assert.equal(core.calls.some((c) => c[0] === "StartCharter"), false);
});

test("charter refusals fail with their sentence, shown as danger on the plan", async () => {
  const cases = [
    ["", {}, "Pilot ID or Navigraph Alias is required."],
    ["7", { selected: { id: "3", callsign: "MRV3" }, phase: "cruise" },
      "Finish or cancel the current ACARS flight before starting a SimBrief charter."],
    ["7", { simbrief: { available: false, error: "OFP not found" } }, "OFP not found"],
    ["7", { simbrief: { available: false } }, "SimBrief OFP is not available."],
    ["7", { simbrief: { ...plan, origin: "LHR" } }, "The SimBrief OFP must contain valid departure and destination ICAOs."],
    ["7", { simbrief: { ...plan, callsign: "", flight_number: " " } },
      "The SimBrief OFP does not contain a usable flight number/callsign."],
  ];
  for (const [id, coreState, message] of cases) {
    const core = fakeCore(coreState);
    use(core);
    await assert.rejects(simbrief.importAndStartSimBriefCharter(app.page, id), { message }, message);
    assert.equal(app.state.status, `SimBrief charter failed: ${message}`);
    assert.equal(app.state.status_level, "danger");
    assert.equal(app.state.simbrief.error, message);
    assert.equal(core.calls.some((c) => c[0] === "StartCharter"), false);
  }
});
