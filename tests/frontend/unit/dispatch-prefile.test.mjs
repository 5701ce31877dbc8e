import { test } from "node:test";
import assert from "node:assert/strict";

import { evaluateDispatch, telemetryStallAge } from "../../../frontend/dist/dispatch-beta11.mjs";
import { buildNetworkPrefile } from "../../../frontend/dist/network-prefile.mjs";
import { buildSettings } from "../../../frontend/dist/build-settings.mjs";

const flight = { departure: "eddf", arrival: "LFPG", aircraft_id: "7" };
const plan = { available: true, origin: "EDDF", destination: "lfpg" };
const weather = { departure: { available: true, icao: "EDDF" } };

test("dispatch readiness", () => {
  const all = evaluateDispatch(flight, plan, weather, true);
  assert.deepEqual(all.items.map((i) => [i.label, i.ok, i.required]), [
    ["phpVMS flight selected", true, true],
    ["Actual aircraft selected (Typical Subfleet compatible)", true, true],
    ["SimBrief route matches", true, false],
    ["Departure METAR available", true, false],
    ["Simulator connected", true, false],
  ]);
  assert.equal(all.ready, true);
  assert.equal(all.message, "Flight is ready for the existing ACARS start workflow.");

  const cases = [
    // [name, flight, plan, weather, ready, routeMatched, weatherMatches, message]
    ["nothing", null, null, null, false, false, false, "Select a phpVMS bid or schedule to begin."],
    ["no aircraft", { ...flight, aircraft_id: " " }, plan, weather, false, true, true,
      "Choose a real aircraft registration before starting the flight."],
    ["other route", flight, { ...plan, destination: "EGLL" }, weather, true, false, true,
      "Review the SimBrief route: it differs from the selected flight."],
    ["no plan yet", flight, { available: false }, { departure: { available: true, icao: "LFPG" } }, true, false,
      false, "Flight is ready for the existing ACARS start workflow."],
  ];
  for (const [name, f, p, w, ready, routeMatched, weatherMatches, message] of cases) {
    const got = evaluateDispatch(f, p, w, false);
    assert.deepEqual([got.ready, got.routeMatched, got.weatherMatches, got.message],
      [ready, routeMatched, weatherMatches, message], name);
  }
});

test("telemetry age on an injected clock", () => {
  const now = Date.parse("2026-06-01T12:00:00Z");
  const cases = [
    ["2026-06-01T11:59:30Z", 30],
    ["2026-06-01T11:59:29.4Z", 31],
    ["2026-06-01T11:59:59.123456789Z", 1],
    ["2026-06-01T12:02:00Z", 0],
    ["2026-06-01T12:02:00.001Z", null],
    ["2026-06-01T12:00:10Z", 0],
    ["0001-01-01T00:00:00Z", null],
    ["1970-01-01T00:00:00Z", null],
    ["not a time", null],
    ["", null],
    [null, null],
  ];
  for (const [at, age] of cases) assert.equal(telemetryStallAge(at, now), age, String(at));
});

const fpl = "(FPL-MRV101-IS -A320/M-SDE3FGHIJ1RWY/LB1 -EDDF0900 -N0450F370 DCT -LFPG0100 -PBN/A1B1)";

test("network pre-file addresses", () => {
  const messy = { ...plan, icao_fpl: `  ${fpl.replace(/ /g, "\n\t ")}  ` };
  const vatsim = buildNetworkPrefile("VATSIM", flight, messy);
  assert.equal(vatsim.network, "vatsim");
  assert.equal(vatsim.icaoFpl, fpl);
  const url = new URL(vatsim.url);
  assert.equal(url.origin, new URL(buildSettings.vatsimPilotSiteURL).origin);
  assert.equal(url.pathname, "/pilots/flightplan");
  assert.deepEqual([...url.searchParams.keys()], ["raw"]);
  assert.equal(url.searchParams.get("raw"), fpl);
  assert.ok(!vatsim.url.includes(" ") && vatsim.url.includes("%2F"), "the plan is a percent-encoded component");

  // Letters of any case pass the form check.
  assert.equal(buildNetworkPrefile("vatsim", flight, { ...plan, icao_fpl: fpl.toLowerCase() }).icaoFpl,
    fpl.toLowerCase());

  const ivao = buildNetworkPrefile("ivao", flight, { ...plan, icao_fpl: fpl });
  assert.deepEqual(ivao, { network: "ivao", url: `${buildSettings.ivaoFlightPlanURL}/home`, icaoFpl: fpl });
});

test("network pre-file refusals", () => {
  const incomplete =
    "SimBrief did not provide a complete ICAO ATC flight plan. Open SimBrief and use Prefile on Network there.";
  const long = `(FPL-MRV1-IS ${"X".repeat(6000 - 14)})`;
  assert.equal(long.length, 6000);
  assert.doesNotThrow(() => buildNetworkPrefile("vatsim", flight, { ...plan, icao_fpl: long }));
  const cases = [
    ["pilotedge", flight, { ...plan, icao_fpl: fpl }, "Unsupported flight-plan network"],
    ["vatsim", { departure: "EDDF" }, { ...plan, icao_fpl: fpl }, "Select a booked flight and import its SimBrief OFP first."],
    ["vatsim", flight, { ...plan, available: false, icao_fpl: fpl },
      "Select a booked flight and import its SimBrief OFP first."],
    ["vatsim", flight, { ...plan, origin: "EDDM", icao_fpl: fpl },
      "The SimBrief OFP route does not match your selected flight. Import the matching plan before prefiling."],
    ["vatsim", flight, { ...plan, icao_fpl: `(FPL-MRV1-IS ${"X".repeat(6001 - 14)})` }, incomplete],
    ["vatsim", flight, { ...plan, icao_fpl: fpl.slice(0, -1) }, incomplete],
    ["vatsim", flight, { ...plan, icao_fpl: "(FPL--IS)" }, incomplete],
    ["vatsim", flight, { ...plan, icao_fpl: "(FPL-MRV1-1S)" }, incomplete],
    ["ivao", flight, { ...plan, icao_fpl: "" }, incomplete],
  ];
  for (const [network, f, p, message] of cases) {
    assert.throws(() => buildNetworkPrefile(network, f, p), { message }, `${network} ${p.icao_fpl?.length}`);
  }
});
