import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

import * as app from "../../../frontend/dist/app.js";
import { autoSelectBidAircraft } from "../../../frontend/dist/simbrief-flows.mjs";
import { part } from "../../../frontend/dist/view-registry.mjs";
import { clickOn, fakePage, testEnvironment } from "./fake-page.mjs";

// A small core that keeps a view state the way the real one stores the
// answers of the flight list operations, and records every call.
function fakeCore(initial = {}, overrides = {}) {
  const core = {
    state: {
      authenticated: true, api_url: "http://va.test/api", pilot: { callsign: "MVA1042" }, phase: "idle",
      flights: [], flight_list_mode: "", aircraft_options: [], aircraft_options_flight_id: "", ...initial,
    },
    bids: initial.bids || [],
    fleet: initial.fleet || [],
    calls: [],
  };
  delete core.state.bids;
  delete core.state.fleet;
  const answer = () => structuredClone(core.state);
  const listBids = () => {
    core.state.flights = structuredClone(core.bids);
    core.state.flight_list_mode = "bids";
  };
  const ops = {
    GetState: answer,
    LoadBids: () => {
      listBids();
      return answer();
    },
    LoadAircraftOptions: (id) => {
      core.state.aircraft_options = structuredClone(core.fleet);
      core.state.aircraft_options_flight_id = String(id).trim();
      return answer();
    },
    LoadCharterAircraft: (code) => {
      core.state.aircraft_options = structuredClone(core.fleet);
      core.state.aircraft_options_flight_id = `charter:${code}`;
      return answer();
    },
    SaveBidAircraft: (bidID, aircraftID) => {
      core.bids = core.bids.map((b) => (b.bid_id === bidID ? { ...b, aircraft_id: aircraftID } : b));
      listBids();
      return answer();
    },
    CreateBid: (id) => {
      const flight = core.state.flights.find((f) => f.id === id);
      core.bids.push({ ...flight, bid_id: `b${id}`, source: "bid" });
      listBids();
      return answer();
    },
    RemoveBid: (bidID) => {
      core.bids = core.bids.filter((b) => b.bid_id !== bidID);
      listBids();
      return answer();
    },
    StartFlight: (flight) => {
      core.state.selected = flight;
      core.state.phase = "armed";
      return answer();
    },
    StartCharter: (flight) => {
      core.state.selected = flight;
      core.state.phase = "armed";
      return answer();
    },
    RefreshDashboard: answer,
    SearchFlights: (request) => {
      core.state.flight_list_mode = "search";
      core.state.flight_search_loaded = true;
      core.state.flight_search_total = 120;
      core.state.flight_search_has_more = true;
      core.state.flights = initial.schedule || [];
      core.lastRequest = request;
      return answer();
    },
    SearchLiveFlights: () => {
      core.state.live_flights = initial.live || [];
      core.state.live_flights_loaded = true;
      return answer();
    },
    BookLiveFlight: () => answer(),
    LoadSimBrief: () => answer(),
    ...overrides,
  };
  core.binding = Object.fromEntries(Object.entries(ops).map(([name, fn]) => [name, async (...args) => {
    core.calls.push([name, ...args]);
    return fn(...args);
  }]));
  return core;
}

let page;
let logged;
let core;

function use(c) {
  core = c;
  app.configureEnvironment(testEnvironment(page, core.binding, logged));
  app.resetPage();
  app.installInputListeners(page.root);
  app.updateState(core.state);
}

beforeEach(() => {
  page = fakePage();
  logged = [];
});

const settle = async () => {
  for (let i = 0; i < 10; i += 1) await new Promise((resolve) => setImmediate(resolve));
};
const click = async (attributes) => {
  page.root.listeners.click(clickOn(attributes));
  await settle();
};
const names = () => core.calls.map((c) => c[0]);
const lastError = () => String(logged.at(-1)?.[1]?.message ?? "");

const fleet = [
  { id: "11", registration: "D-AIAA", icao: "A320", subfleet: "A320-MVA", airport: "EDDF" },
  { id: "12", registration: "D-AIAB", icao: "A320", subfleet: "A320-MVA", airport: "EDDF" },
  { id: "13", registration: "D-ANEO", icao: "A20N", subfleet: "A20N-MVA", airport: "EDDF" },
];
const bid = (extra) => ({ id: "40", bid_id: "7", source: "bid", callsign: "MVA40", airline_icao: "MVA", departure: "EDDF",
  arrival: "EDDM", aircraft: "A320", aircraft_type: "A320", aircraft_id: "", ...extra });
const scheduled = (extra) => ({ id: "41", bid_id: "", source: "scheduled", callsign: "MVA41", airline_icao: "MVA",
  departure: "EDDF", arrival: "EGLL", aircraft: "A320", aircraft_type: "A320", aircraft_id: "", ...extra });

test("matching a bid's aircraft: every branch, and what it asks the core", async () => {
  const plan = { available: true, origin: "EDDF", destination: "EDDM", callsign: "MVA40", flight_number: "40",
    aircraft_icao: "A20N" };
  const cases = [
    { name: "not a saved bid", flight: scheduled(), expect: { selected: false, reason: "Flight is not a saved phpVMS bid." }, calls: [] },
    { name: "a bid source without a bid id", flight: bid({ bid_id: " " }), expect: { selected: false, reason: "Flight is not a saved phpVMS bid." }, calls: [] },
    { name: "the plan is another flight", flight: bid(), plan: { ...plan, destination: "EGLL" },
      expect: { selected: false, reason: "The SimBrief route does not match this bid." }, calls: [] },
    { name: "the bid keeps its aircraft without a plan", flight: bid({ aircraft_id: "12" }),
      expect: { selected: true, reused: true }, calls: [] },
    { name: "nothing of the type is parked", flight: bid({ aircraft_type: "B738", aircraft: "B738" }),
      expect: { selected: false, reason: "No eligible parked aircraft matches B738 for MVA40." }, calls: ["LoadAircraftOptions"] },
    { name: "the type named by the web site wins over the flight's", flight: bid({ website_aircraft_type: "B77W" }),
      expect: { selected: false, reason: "No eligible parked aircraft matches B77W for MVA40." }, calls: ["LoadAircraftOptions"] },
    { name: "the list belongs to another flight", flight: bid(),
      overrides: { LoadAircraftOptions: () => ({ ...core.state, aircraft_options: fleet, aircraft_options_flight_id: "99" }) },
      expect: { selected: false, reason: "No eligible parked aircraft matches A320 for MVA40." }, calls: ["LoadAircraftOptions"] },
    { name: "the plan's type picks the bid's own aircraft", flight: bid({ aircraft_id: "13" }), plan,
      expect: { selected: true, reused: true }, calls: ["LoadAircraftOptions"] },
    { name: "a match is saved and the saved bid returned", flight: bid(), plan,
      expect: { selected: true, reused: false, aircraft_id: "13" }, calls: ["LoadAircraftOptions", "SaveBidAircraft"] },
    { name: "the web site does not return the saved aircraft", flight: bid(), plan,
      overrides: { SaveBidAircraft: () => ({ ...core.state, flights: [bid()] }) },
      expect: { selected: false, reason: "Aircraft save was accepted, but phpVMS did not return the updated bid. Refresh My Bids." },
      calls: ["LoadAircraftOptions", "SaveBidAircraft"] },
  ];
  for (const c of cases) {
    use(fakeCore({ bids: [c.flight], fleet }, c.overrides));
    app.ui.aircraftSelections.set("bid:7", fleet[0]);
    const result = await autoSelectBidAircraft(app.page, c.flight, c.plan || null);
    assert.deepEqual(names(), c.calls, c.name);
    assert.equal(result.selected, c.expect.selected, c.name);
    if ("reused" in c.expect) assert.equal(result.reused, c.expect.reused, c.name);
    assert.equal(result.reason || "", c.expect.reason || "", c.name);
    if (c.expect.aircraft_id) {
      assert.equal(result.flight.aircraft_id, c.expect.aircraft_id, c.name);
      assert.deepEqual(core.calls[1], ["SaveBidAircraft", "7", "13"], c.name);
      // The saved bid no longer needs the page's own choice.
      assert.equal(app.ui.aircraftSelections.has("bid:7"), false, c.name);
    }
  }
  // Errors of the operations pass to the caller.
  use(fakeCore({ bids: [bid()], fleet }, { LoadAircraftOptions: () => {
    throw new Error("Unable to load compatible aircraft: HTTP 503");
  } }));
  await assert.rejects(autoSelectBidAircraft(app.page, bid(), null), { message: "Unable to load compatible aircraft: HTTP 503" });
});

test("starting a row: a bid with its aircraft, a scheduled flight matched in the page, and the refusals", async () => {
  // A bid with its aircraft starts as it is.
  use(fakeCore({ bids: [bid({ aircraft_id: "12" })], fleet }));
  await app.navigate("myflights");
  await settle();
  assert.match(page.root.html, /data-action="start-flight" data-index="0">Start Flight</);
  await click({ "data-action": "start-flight", "data-index": "0" });
  assert.deepEqual(names(), ["LoadBids", "StartFlight", "RefreshDashboard"]);
  assert.equal(core.calls[1][1].aircraft_id, "12");
  assert.equal(core.calls[1][2], "auto");
  assert.equal(app.ui.view, "active");

  // A scheduled row without an aircraft gets one of its type, kept in the
  // page only; the start carries it and the row shows it.
  use(fakeCore({ schedule: [scheduled({ aircraft_type: "A20N", aircraft: "A20N" })], fleet, simulator_mode: "xplane" }));
  app.ui.view = "find";
  app.render();
  page.root.listeners.submit({ target: { id: "flightSearchForm" }, preventDefault() {} });
  await settle();
  app.state.busy = true;
  app.render();
  assert.match(page.root.html, /data-action="start-flight" data-index="0" disabled>/);
  app.state.busy = false;
  await click({ "data-action": "start-flight", "data-index": "0" });
  assert.deepEqual(names(), ["SearchFlights", "LoadAircraftOptions", "StartFlight", "RefreshDashboard"]);
  const started = core.calls[2][1];
  assert.deepEqual([started.id, started.aircraft, started.aircraft_id, core.calls[2][2]], ["41", "D-ANEO", "13", "xplane"]);
  assert.equal(app.ui.aircraftSelections.get("41").id, "13");
  assert.equal(core.calls.some((c) => c[0] === "SaveBidAircraft"), false);
  app.ui.view = "find";
  app.updateState({ ...core.state, phase: "idle", selected: {} });
  assert.match(page.root.html, /<strong>D-ANEO<\/strong><span class="muted">A20N-MVA<\/span>/);
  assert.match(page.root.html, /data-action="choose-aircraft" data-index="0">Change</);

  // Nothing of the type: the reason as a warning, and the picker opens for
  // the row; nothing starts.
  const cases = [
    [bid({ aircraft_type: "B738", aircraft: "B738" }), "No eligible parked aircraft matches B738 for MVA40.", "myflights"],
    [scheduled({ aircraft_type: "B738", aircraft: "B738" }), "No eligible aircraft of the matching type was found.", "find"],
  ];
  for (const [row, status, view] of cases) {
    use(fakeCore({ bids: [row], schedule: [row], fleet }));
    await app.navigate(view);
    if (view === "find") page.root.listeners.submit({ target: { id: "flightSearchForm" }, preventDefault() {} });
    await settle();
    core.calls.length = 0;
    await click({ "data-action": "start-flight", "data-index": "0" });
    assert.equal(names().includes("StartFlight"), false, status);
    assert.equal(app.state.status, status);
    assert.equal(app.state.status_level, "warning");
    assert.equal(app.ui.aircraftPickerFlight.id, row.id, status);
    assert.match(page.root.html, /data-aircraft-picker/);
  }

  // A row that is gone is not started.
  use(fakeCore({ bids: [], fleet }));
  await app.navigate("myflights");
  await settle();
  await click({ "data-action": "start-flight", "data-index": "0" });
  assert.equal(lastError(), "Flight is no longer available. Refresh My Bids.");
});

test("booking a scheduled flight: with a chosen aircraft, a failed save, a missing bid, and without an aircraft", async () => {
  const cases = [
    { name: "aircraft saved", choice: fleet[1], status: "MVA41 and D-AIAB saved on the website. You can start it later.",
      level: "success", calls: ["CreateBid", "SaveBidAircraft"] },
    { name: "aircraft refused", choice: fleet[1], overrides: { SaveBidAircraft: () => {
      throw new Error("Unable to save your aircraft: HTTP 422");
    } }, status: "Flight was booked, but its aircraft was not saved: Unable to save your aircraft: HTTP 422. Open My Bids to choose another.",
    level: "warning", calls: ["CreateBid", "SaveBidAircraft", "GetState"] },
    { name: "bid not returned", choice: fleet[1], overrides: { CreateBid: () => ({ ...core.state, flights: [], flight_list_mode: "bids" }) },
      status: "Booking request completed, but phpVMS did not return the new bid. Refresh My Bids to confirm it before retrying.",
      level: "warning", calls: ["CreateBid"] },
    { name: "no aircraft chosen", choice: null,
      status: "MVA41 saved to phpVMS My Bids. Select an aircraft now or later; the flight has not started.",
      level: "success", calls: ["CreateBid"] },
  ];
  for (const c of cases) {
    use(fakeCore({ schedule: [scheduled()], fleet }, c.overrides));
    app.ui.view = "find";
    page.root.listeners.submit({ target: { id: "flightSearchForm" }, preventDefault() {} });
    await settle();
    if (c.choice) app.ui.aircraftSelections.set("41", c.choice);
    core.calls.length = 0;
    assert.match(page.root.html, /data-action="create-bid" data-index="0">Add to My Bids</, c.name);
    await click({ "data-action": "create-bid", "data-index": "0" });
    assert.deepEqual(names(), c.calls, c.name);
    if (c.calls.includes("SaveBidAircraft")) assert.deepEqual(core.calls[1].slice(1), ["b41", "12"], c.name);
    assert.equal(app.state.status, c.status, c.name);
    assert.equal(app.state.status_level, c.level, c.name);
    assert.equal(app.ui.view, "myflights", c.name);
    assert.equal(app.ui.aircraftSelections.has("41"), false, c.name);
  }

  // Only a scheduled flight can be booked.
  use(fakeCore({ bids: [bid()], fleet }));
  await app.navigate("myflights");
  await settle();
  await click({ "data-action": "create-bid", "data-index": "0" });
  assert.equal(lastError(), "Choose a scheduled flight from Find Flight before creating a bid.");
});

test("removing a bid asks first; keeping it, removing it, and a refused removal", async () => {
  use(fakeCore({ bids: [bid(), bid({ id: "42", bid_id: "8", callsign: "MVA42" })], fleet }));
  await app.navigate("myflights");
  await settle();
  const keep = { id: "keepBidButton", focused: 0, focus() {
    this.focused += 1;
  } };
  page.elements.set("keepBidButton", keep);
  await click({ "data-action": "request-remove-bid", "data-index": "1" });
  assert.match(page.root.html, /Remove this bid\?/);
  assert.match(page.root.html, /<strong>MVA42<\/strong> <span class="muted">EDDF → EDDM<\/span>/);
  assert.equal(keep.focused, 1);
  await click({ "data-action": "cancel-remove-bid" });
  assert.doesNotMatch(page.root.html, /Remove this bid\?/);
  assert.deepEqual(names(), ["LoadBids"]);

  app.ui.aircraftSelections.set("bid:8", fleet[0]);
  await click({ "data-action": "request-remove-bid", "data-index": "1" });
  await click({ "data-action": "confirm-remove-bid" });
  assert.deepEqual(core.calls.at(-1), ["RemoveBid", "8"]);
  assert.equal(app.ui.aircraftSelections.has("bid:8"), false);
  assert.equal(app.state.flights.length, 1);
  assert.doesNotMatch(page.root.html, /Remove this bid\?/);

  core.binding.RemoveBid = async () => {
    throw new Error("Unable to remove bid: HTTP 500");
  };
  await click({ "data-action": "request-remove-bid", "data-index": "0" });
  await click({ "data-action": "confirm-remove-bid" });
  assert.equal(app.state.status, "Could not remove bid: Unable to remove bid: HTTP 500");
  assert.equal(app.state.status_level, "danger");
  await click({ "data-action": "confirm-remove-bid" });
  assert.equal(lastError(), "No bid selected.");

  // Refused outside the bids view, and while a flight is current.
  for (const [view, selected] of [["find", {}], ["myflights", { id: "3", callsign: "MVA3" }]]) {
    app.ui.view = view;
    app.updateState({ ...core.state, flight_list_mode: "bids", selected });
    app.setFilteredFlights([bid()]);
    await click({ "data-action": "request-remove-bid", "data-index": "0" });
    assert.equal(lastError(), "Finish or cancel your current flight before removing a bid.", view);
    assert.equal(app.ui.pendingBidRemoval, null, view);
  }
});

test("bids with a web site aircraft are matched once per pilot, until Refresh Bids", async () => {
  const bids = [
    bid({ bid_id: "7", website_aircraft_id: "90", website_aircraft_type: "A320" }),
    bid({ bid_id: "8", callsign: "MVA48", website_aircraft_id: "91", website_aircraft_type: "A20N" }),
    bid({ bid_id: "9", callsign: "MVA49", website_aircraft_id: "92", website_aircraft_type: "B738" }),
    bid({ bid_id: "10", aircraft_id: "11" }),
  ];
  use(fakeCore({ bids, fleet }));
  await app.navigate("myflights");
  await settle();
  assert.deepEqual(names(), ["LoadBids", "LoadAircraftOptions", "SaveBidAircraft", "LoadAircraftOptions",
    "SaveBidAircraft", "LoadAircraftOptions"]);
  assert.equal(app.state.status,
    "Automatically matched and saved 2 website aircraft selections by type. No second selection required.");
  assert.equal(app.state.status_level, "success");

  // Coming back tries nothing again: two now carry an aircraft, the third was tried.
  core.calls.length = 0;
  app.navigate("dashboard");
  await app.navigate("myflights");
  await settle();
  assert.deepEqual(names(), ["LoadBids"]);

  // Refresh Bids forgets the attempts; a failure names the bid and goes on.
  core.bids = bids;
  core.binding.LoadAircraftOptions = async (id) => {
    core.calls.push(["LoadAircraftOptions", id]);
    if (id === "7") throw new Error("HTTP 503");
    core.state.aircraft_options = fleet;
    core.state.aircraft_options_flight_id = id;
    return structuredClone(core.state);
  };
  core.calls.length = 0;
  await click({ "data-action": "refresh-bids" });
  assert.deepEqual(names().filter((n) => n === "LoadAircraftOptions").length, 3);
  assert.equal(app.state.status,
    "Automatically matched and saved 1 website aircraft selection by type. No second selection required.");
  assert.ok(core.calls.some((c) => c[0] === "GetState"));

  // Not while a flight is current.
  use(fakeCore({ bids, fleet, selected: { id: "5", callsign: "MVA5" }, phase: "cruise" }));
  await app.navigate("myflights");
  await settle();
  assert.deepEqual(names(), ["LoadBids"]);
});

test("the picker: a bid's choice waits for Save, other flights keep it in the page, a charter takes it", async () => {
  use(fakeCore({ bids: [bid()], schedule: [scheduled()], fleet }));
  await app.navigate("myflights");
  await settle();
  core.calls.length = 0;
  await click({ "data-action": "choose-aircraft", "data-index": "0" });
  assert.deepEqual(core.calls, [["LoadAircraftOptions", "40"]]);
  assert.match(page.root.html, /Select compatible aircraft/);
  assert.match(page.root.html, /3 of 3 compatible aircraft/);
  assert.match(page.root.html, /Choose an aircraft above/);
  assert.match(page.root.html, /data-action="save-bid-selection" disabled>/);
  await click({ "data-action": "save-bid-selection" });
  assert.equal(lastError(), "Choose an aircraft before saving this bid.");

  await click({ "data-action": "select-aircraft", "data-aircraft-id": "12" });
  assert.deepEqual(names(), ["LoadAircraftOptions"], "choosing saves nothing");
  assert.match(page.root.html, /id="aircraftOption-12" class="aircraft-option is-active"/);
  assert.match(page.root.html, /<strong>D-AIAB<\/strong>\s*<span class="muted">Save this registration/);

  // Escape closes, and the choice waits until the next opening clears it.
  part("keydown")(app.page, { key: "Escape" });
  assert.equal(app.ui.aircraftPickerFlight, null);
  assert.equal(app.ui.pendingAircraftChoice.aircraft.id, "12");
  await click({ "data-action": "choose-aircraft", "data-index": "0" });
  assert.equal(app.ui.pendingAircraftChoice, null);
  await click({ "data-action": "select-aircraft", "data-aircraft-id": "12" });
  await click({ "data-action": "save-bid-selection" });
  assert.deepEqual(core.calls.at(-1), ["SaveBidAircraft", "7", "12"]);
  assert.equal(app.state.status, "Aircraft saved to My Bids on your VA website. Flight recording has not started.");
  assert.equal(app.ui.aircraftPickerFlight, null);
  assert.equal(names().includes("StartFlight"), false);

  // A scheduled flight: the choice is the page's and closes the picker.
  app.ui.view = "find";
  page.root.listeners.submit({ target: { id: "flightSearchForm" }, preventDefault() {} });
  await settle();
  await click({ "data-action": "choose-aircraft", "data-index": "0" });
  assert.doesNotMatch(page.root.html, /Save Aircraft to Bid/);
  app.ui.aircraftPickerQuery = "neo";
  app.render();
  assert.match(page.root.html, /1 of 3 compatible aircraft/);
  assert.match(page.root.html, /data-action="clear-aircraft-filters"/);
  await click({ "data-action": "clear-aircraft-filters" });
  assert.match(page.root.html, /3 of 3 compatible aircraft/);
  await click({ "data-action": "select-aircraft", "data-aircraft-id": "13" });
  assert.equal(app.ui.aircraftPickerFlight, null);
  assert.equal(app.ui.aircraftSelections.get("41").registration, "D-ANEO");
  // A click on the picker's surface does nothing; on the backdrop it closes.
  await click({ "data-action": "choose-aircraft", "data-index": "0" });
  await click({ "data-action": "aircraft-picker-surface" });
  assert.notEqual(app.ui.aircraftPickerFlight, null);
  await click({ "data-action": "close-aircraft-picker" });
  assert.equal(app.ui.aircraftPickerFlight, null);

  // The empty texts.
  core.fleet = [];
  await click({ "data-action": "choose-aircraft", "data-index": "0" });
  assert.match(page.root.html, /No parked aircraft in subfleets assigned to this airline\./);
});

test("the charter: the departure gates the picker, a new departure drops the aircraft, the start sends the form", async () => {
  use(fakeCore({ fleet, bids: [], simulator_mode: "msfs" }));
  app.ui.view = "find";
  app.render();
  assert.match(page.root.html, /Charter \/ Manual Flight/);
  const type = async (id, value) => {
    page.root.listeners.input({ target: { id, value } });
    await settle();
  };
  await type("charterCallsign", "nrv9001");
  await type("charterDeparture", "edd");
  await click({ "data-action": "choose-charter-aircraft" });
  assert.equal(lastError(), "Enter a valid 4-letter departure ICAO before selecting a charter aircraft.");
  assert.equal(app.ui.aircraftPickerFlight, null);
  assert.deepEqual(names(), []);

  await type("charterDeparture", "eddf");
  await type("charterArrival", "eddm");
  await click({ "data-action": "choose-charter-aircraft" });
  assert.deepEqual(core.calls, [["LoadCharterAircraft", "EDDF"]]);
  assert.match(page.root.html, /Select charter aircraft/);
  assert.match(page.root.html, /NRV9001 • EDDF → EDDM/);
  assert.match(page.root.html, /3 of 3 parked fleet aircraft/);
  await click({ "data-action": "select-aircraft", "data-aircraft-id": "11" });
  assert.equal(app.ui.charterAircraft.registration, "D-AIAA");
  assert.match(page.root.html, /Change Aircraft/);
  assert.match(page.root.html, /class="button primary charter-submit">/);

  await type("charterDeparture", "eddm");
  assert.equal(app.ui.charterAircraft, null);
  assert.match(page.root.html, /No aircraft selected/);
  assert.match(page.root.html, /class="button primary charter-submit" disabled>/);

  await type("charterDeparture", "eddf");
  await click({ "data-action": "choose-charter-aircraft" });
  await click({ "data-action": "select-aircraft", "data-aircraft-id": "12" });
  await type("charterRoute", " ANEP T161 ");
  core.calls.length = 0;
  page.root.listeners.submit({ target: { id: "charterForm", elements: { simulator: { value: "xplane" } } }, preventDefault() {} });
  await settle();
  assert.deepEqual(names(), ["StartCharter", "RefreshDashboard"]);
  assert.deepEqual(core.calls[0].slice(1), [{
    id: "", source: "charter", callsign: "NRV9001", flight_number: "NRV9001", airline_icao: "NRV", departure: "EDDF",
    arrival: "EDDM", alternate: "", aircraft: "D-AIAB", aircraft_id: "12", fare_snapshot: null, route: "ANEP T161",
  }, "xplane"]);
  assert.equal(app.ui.view, "active");
  assert.equal(app.ui.charterAircraft, null);
  assert.equal(app.ui.charterDraft.callsign, "");
});

test("schedule search: the button, the meta line, Load More, and the request", async () => {
  use(fakeCore({ schedule: [scheduled(), scheduled({ id: "43", callsign: "MVA43" })] }));
  app.ui.view = "find";
  app.render();
  assert.match(page.root.html, /<\/svg>Browse All Routes<\/button>/);
  assert.match(page.root.html, /0 routes loaded/);
  assert.match(page.root.html, /No scheduled routes are loaded yet\./);
  page.root.listeners.change({ target: { id: "flightSort", value: "distance" } });
  assert.match(page.root.html, /<\/svg>Search Routes<\/button>/);
  assert.doesNotMatch(page.root.html, /<\/svg>Browse All Routes<\/button>/);
  page.root.listeners.input({ target: { id: "flightDeparture", value: "eddf" } });
  page.root.listeners.input({ target: { id: "flightSearch", value: "  MVA4 " } });
  page.root.listeners.submit({ target: { id: "flightSearchForm" }, preventDefault() {} });
  await settle();
  assert.deepEqual(core.lastRequest, { query: "MVA4", departure: "EDDF", arrival: "", aircraft: "", source: "scheduled",
    route_type: "", duration: "", distance: "", sort: "distance", page: 1, per_page: 50 });
  assert.match(page.root.html, /2 shown of 120 matching routes • 3 active filters/);
  assert.match(page.root.html, /<mark class="search-hit">MVA4<\/mark>1/);
  assert.match(page.root.html, /data-action="load-more-flights">Load More • 2 of 120</);
  app.state.busy = true;
  app.render();
  assert.match(page.root.html, /disabled><span class="spinner" aria-hidden="true"><\/span>Loading…/);

  // From the current airport, swap, clear.
  app.state.busy = false;
  app.state.pilot = { ...app.state.pilot, current_airport: "edds" };
  await click({ "data-action": "flight-from-current-airport" });
  await click({ "data-action": "swap-flight-airports" });
  assert.deepEqual([app.ui.flightDeparture, app.ui.flightArrival], ["", "EDDS"]);
  await click({ "data-action": "clear-flight-filters" });
  assert.deepEqual([app.ui.flightArrival, app.ui.flightQuery, app.ui.flightSort], ["", "", "flight"]);
});

test("live flights: one search in capitals, and booking's outcomes", async () => {
  const live = [
    { id: "sv-1", callsign: "DLH100", airline_icao: "DLH", flight_number: "100", departure: "EDDF", arrival: "EDDM",
      departure_time: "2026-06-01T06:30:00Z", duration_minutes: 55, aircraft_type: "A321", known_aircraft: ["A320"],
      departure_terminal: "1", departure_gate: "A12" },
    { id: "", natural_key: "", callsign: "", airline_icao: "BAW", flight_number: "903", departure: "EGLL", arrival: "EDDF" },
  ];
  const plan = { available: true, origin: "eddf", destination: "EDDM" };
  const cases = [
    { name: "booked, no SimBrief id", status: "DLH100 added to My Flights.", level: "success", view: "myflights",
      calls: ["BookLiveFlight"] },
    { name: "booked, the plan matches", pilotID: "1042987", plan, view: "simbrief", level: "success",
      status: "SimVector flight added. Matching SimBrief OFP found for EDDF → EDDM.", calls: ["BookLiveFlight", "LoadSimBrief"] },
    { name: "booked, the plan is another route", pilotID: "1042987", plan: { ...plan, destination: "EGLL" }, view: "myflights",
      level: "warning", status: "SimVector flight added to My Flights. Your latest SimBrief OFP does not match this route yet.",
      calls: ["BookLiveFlight", "LoadSimBrief"] },
    { name: "booking refused", overrides: { BookLiveFlight: () => {
      throw new Error("Unable to add SimVector flight: HTTP 404");
    } }, view: "liveflights", level: "danger", status: "Unable to select SimVector flight: Unable to add SimVector flight: HTTP 404",
    calls: ["BookLiveFlight", "GetState"] },
  ];
  for (const c of cases) {
    use(fakeCore({ live, simbrief_pilot_id: c.pilotID || "", simbrief: c.plan || { available: false } }, c.overrides));
    app.ui.view = "liveflights";
    app.render();
    for (const [id, value] of [["liveDeparture", "eddf"], ["liveFlightNumber", "dlh100"]]) {
      page.root.listeners.input({ target: { id, value } });
    }
    page.root.listeners.submit({ target: { id: "liveFlightSearchForm" }, preventDefault() {} });
    await settle();
    assert.deepEqual(core.calls, [["SearchLiveFlights", { departure: "EDDF", arrival: "", airline: "", flight_number: "DLH100",
      aircraft: "" }]], c.name);
    assert.match(page.root.html, /2 results/, c.name);
    assert.match(page.root.html, /2 active filters/, c.name);
    core.calls.length = 0;
    await click({ "data-action": "book-live-flight", "data-index": "0" });
    assert.deepEqual(names(), c.calls, c.name);
    assert.deepEqual(core.calls[0], ["BookLiveFlight", "sv-1"], c.name);
    assert.equal(app.state.status, c.status, c.name);
    assert.equal(app.state.status_level, c.level, c.name);
    assert.equal(app.ui.view, c.view, c.name);
  }
  // The card texts, and a match with the imported plan.
  app.ui.view = "liveflights";
  app.updateState({ ...core.state, simbrief: plan });
  assert.match(page.root.html, /<strong>A321<\/strong><span class="muted">A320<\/span>/);
  assert.match(page.root.html, /<strong>T1 • Gate A12<\/strong><span class="muted">SimVector data<\/span>/);
  assert.match(page.root.html, /Arrival stand<\/span><strong>—<\/strong><span class="muted">Not published/);
  assert.match(page.root.html, /0h 55m/);
  assert.equal(page.root.html.match(/SIMBRIEF MATCH/g).length, 1);
  assert.match(page.root.html, /<strong class="live-callsign">BAW903<\/strong>/);

  // A result without an id, a result that left the list, and Clear.
  await click({ "data-action": "book-live-flight", "data-index": "1" });
  assert.equal(lastError(), "This SimVector result does not contain a bookable flight ID.");
  app.state.live_flights = [live[1]];
  await click({ "data-action": "book-live-flight", "data-index": "0" });
  assert.equal(lastError(), "That SimVector flight is no longer in the current search results. Search again and retry.");
  await click({ "data-action": "clear-live-filters" });
  assert.equal(app.ui.liveDeparture, "");
  assert.match(page.root.html, /Ready to search/);
  assert.match(page.root.html, /No airline restriction/);
  assert.match(page.root.html, /Search by route, airline, flight number, or aircraft to see live operations\./);
});

test("texts from the web service never become markup in rows, picker, dialog or cards", async () => {
  const hostile = "<img src=x onerror=alert(1)>";
  const row = bid({ callsign: hostile, route: hostile, departure_name: hostile, website_aircraft_valid: false,
    website_aircraft_warning: hostile, aircraft: "", website_aircraft_registration: hostile });
  use(fakeCore({ bids: [row], fleet: [{ id: "11", registration: hostile, name: hostile, airport: hostile }],
    live: [{ id: "x", callsign: hostile, departure: hostile, departure_time: hostile, known_aircraft: [hostile] }] }));
  await app.navigate("myflights");
  await settle();
  await click({ "data-action": "choose-aircraft", "data-index": "0" });
  await click({ "data-action": "request-remove-bid", "data-index": "0" });
  app.ui.view = "liveflights";
  page.root.listeners.submit({ target: { id: "liveFlightSearchForm" }, preventDefault() {} });
  await settle();
  assert.match(page.root.html, /Remove this bid\?/);
  assert.match(page.root.html, /Select compatible aircraft/);
  assert.doesNotMatch(page.root.html, /<img src=x/);
  app.ui.view = "myflights";
  app.render();
  assert.match(page.root.html, /&lt;img src=x onerror=alert\(1\)&gt;/);
  assert.doesNotMatch(page.root.html, /<img src=x/);
});
