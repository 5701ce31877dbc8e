// The pre-file address of an online ATC network for the SimBrief ICAO flight
// plan of the selected flight. Nothing is filed from here: the pilot files on
// the network's own page.

import { buildSettings } from "./build-settings.mjs";
import { upperText } from "./ui-helpers.mjs";

const ICAO_FLIGHT_PLAN = /^\(FPL-[A-Z0-9]+-[A-Z].*\)$/i;
const MAX_FLIGHT_PLAN_LENGTH = 6000;

export function buildNetworkPrefile(network, flight, plan) {
  const name = String(network ?? "").toLowerCase();
  if (name !== "vatsim" && name !== "ivao") throw new Error("Unsupported flight-plan network");
  const f = flight || {};
  const departure = upperText(f.departure);
  const arrival = upperText(f.arrival);
  if (!plan || plan.available !== true || departure === "" || arrival === "") {
    throw new Error("Select a booked flight and import its SimBrief OFP first.");
  }
  if (upperText(plan.origin) !== departure || upperText(plan.destination) !== arrival) {
    throw new Error(
      "The SimBrief OFP route does not match your selected flight. Import the matching plan before prefiling.",
    );
  }
  const icaoFpl = String(plan.icao_fpl ?? "").replace(/\s+/g, " ").trim();
  if (icaoFpl.length > MAX_FLIGHT_PLAN_LENGTH || !ICAO_FLIGHT_PLAN.test(icaoFpl)) {
    throw new Error(
      "SimBrief did not provide a complete ICAO ATC flight plan. Open SimBrief and use Prefile on Network there.",
    );
  }
  const url = name === "vatsim"
    ? `${buildSettings.vatsimPilotSiteURL}/pilots/flightplan?raw=${encodeURIComponent(icaoFpl)}`
    : `${buildSettings.ivaoFlightPlanURL}/home`;
  return { network: name, url, icaoFpl };
}
