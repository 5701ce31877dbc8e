// The SimBrief flows: the import of the pilot's latest plan (the SimBrief
// view's and the dispatch view's buttons), the match of a plan or a website
// bid to a parked aircraft saved on the bid, and the charter started from a
// plan. Each function takes the page object (view-registry.mjs).
import {
  chooseMatchingAircraft,
  findMatchingSimBriefBid,
  isSameSimBriefFlight,
  normalizeCode,
} from "./interaction-state.mjs";
import { isRecord, listOf } from "./page-state.mjs";
import { cleanText, flightSelectionKey, isFlightActive, upperText } from "./ui-helpers.mjs";
import { part, registerActions } from "./view-registry.mjs";

function planOf(p) {
  return isRecord(p.state.simbrief) ? p.state.simbrief : {};
}

function markPlanError(p, message) {
  p.state.simbrief = { ...planOf(p), available: false, error: message };
}

function flightUnderWay(p) {
  const phase = cleanText(p.state.phase);
  return Boolean(p.currentFlight()) || isFlightActive(phase) || phase === "review";
}

// Matches the bid's aircraft to the plan's (or the site's) type and saves it
// on the bid: {flight, selected, reused, reason}.
export async function autoSelectBidAircraft(p, bid, plan) {
  const b = bid || {};
  const bidID = cleanText(b.bid_id);
  if (cleanText(b.source).toLowerCase() !== "bid" || bidID === "") {
    return { flight: b, selected: false, reused: false, reason: "Flight is not a saved phpVMS bid." };
  }
  const withPlan = isRecord(plan) && plan.available === true;
  if (withPlan && !isSameSimBriefFlight(b, plan)) {
    return { flight: b, selected: false, reused: false, reason: "The SimBrief route does not match this bid." };
  }
  if (cleanText(b.aircraft_id) !== "" && !withPlan) return { flight: b, selected: true, reused: true, reason: "" };
  await p.callBackend("LoadAircraftOptions", bidID);
  const options = p.state.aircraft_options_flight_id === bidID ? listOf(p.state.aircraft_options) : [];
  const choice = chooseMatchingAircraft(b, options, withPlan ? plan : null);
  if (!choice) {
    const type = cleanText(withPlan ? plan.aircraft_icao : "") || cleanText(b.website_aircraft_type) ||
      cleanText(b.aircraft_type) || "the selected type";
    return {
      flight: b, selected: false, reused: false,
      reason: `No eligible parked aircraft matches ${type} for ${cleanText(b.callsign)}.`,
    };
  }
  if (String(choice.option.id) === cleanText(b.aircraft_id)) {
    return { flight: b, selected: true, reused: true, reason: "", option: choice.option };
  }
  await p.callBackend("SaveBidAircraft", bidID, String(choice.option.id));
  const saved = listOf(p.state.flights).find(
    (f) => f && cleanText(f.bid_id) === bidID && cleanText(f.source).toLowerCase() === "bid",
  );
  if (!saved || cleanText(saved.aircraft_id) !== String(choice.option.id)) {
    return {
      flight: b, selected: false, reused: false, option: choice.option,
      reason: "Aircraft save was accepted, but phpVMS did not return the updated bid. Refresh My Bids.",
    };
  }
  p.ui.aircraftSelections.delete(flightSelectionKey(b));
  return { flight: saved, selected: true, reused: false, reason: "", option: choice.option };
}

export async function reconcileSimBriefBid(p) {
  const plan = planOf(p);
  if (!p.state.authenticated || plan.available !== true || flightUnderWay(p)) return false;
  await p.callBackend("LoadBids");
  const { bid, reason } = findMatchingSimBriefBid(listOf(p.state.flights), plan);
  if (!bid) {
    p.setStatus(`SimBrief imported. ${reason}`, "warning");
    p.render({ preserveContext: true });
    return false;
  }
  const callsign = cleanText(bid.callsign);
  let result;
  try {
    result = await autoSelectBidAircraft(p, bid, plan);
  } catch (err) {
    p.ui.view = "myflights";
    p.setStatus(`SimBrief OFP imported, but phpVMS could not save a compatible aircraft for ${callsign}: ${
      err && err.message ? err.message : String(err)}. Ensure the Beta 4.6 server patch is installed.`, "warning");
    p.render({ force: true });
    return false;
  }
  p.ui.view = "myflights";
  if (!result.selected) {
    p.setStatus(`SimBrief imported for ${callsign}, but ${result.reason} Use Change Aircraft if needed.`, "warning");
    p.render({ force: true });
    return false;
  }
  const tail = cleanText(result.flight && result.flight.aircraft) || cleanText(result.option && result.option.registration);
  const type = cleanText(plan.aircraft_icao) || "Aircraft";
  const how = result.reused ? "already saved on the website" : "and saved to My Bids";
  p.setStatus(`${callsign}: ${type} matched to ${tail || "an eligible aircraft"} ${how}. No second aircraft selection required.`,
    "success");
  p.render({ force: true });
  return true;
}

// The SimBrief view's import button.
export async function importSimBrief(p) {
  const id = cleanText(p.state.simbrief_pilot_id);
  if (id === "") {
    p.setStatus("Enter your SimBrief Pilot ID or Navigraph Alias first.", "warning");
    markPlanError("Pilot ID or Navigraph Alias is required.");
    p.render({ preserveContext: true });
    return;
  }
  try {
    p.setStatus("Importing latest SimBrief OFP…", "info");
    p.state.simbrief = { ...planOf(p), error: "" };
    p.render();
    await p.callBackend("LoadSimBrief", id);
    p.ui.view = "simbrief";
    await reconcileSimBriefBid(p);
    p.render({ preserveContext: true });
  } catch (err) {
    const message = err && err.message ? err.message : "Unknown SimBrief error";
    p.setStatus(`SimBrief import failed: ${message}`, "danger");
    markPlanError(p, message);
    p.render({ preserveContext: true });
  }
}

// The dispatch view's import button: no sentences of its own.
export async function importSimBriefForDispatch(p) {
  const id = cleanText(p.state.simbrief_pilot_id);
  if (id === "") throw new Error("Enter your SimBrief Pilot ID or Navigraph Alias.");
  await p.callBackend("LoadSimBrief", id);
  p.ui.view = "simbrief";
  await reconcileSimBriefBid(p);
  p.render({ preserveContext: true });
}

export function selectSimBriefCharterAircraft(plan, options, random32) {
  const list = listOf(options).filter(Boolean);
  if (list.length === 0) return null;
  const p = plan || {};
  const origin = upperText(p.origin);
  const parked = origin === "" ? [] : list.filter((o) => upperText(o.airport) === origin);
  const pool = parked.length > 0 ? parked : list;
  const registration = normalizeCode(p.aircraft_registration);
  if (registration !== "") {
    return pool.find((o) => normalizeCode(o.registration) === registration) || null;
  }
  const type = normalizeCode(p.aircraft_icao);
  if (type === "") return null;
  const matches = pool.filter((o) => [o.icao, o.subfleet, o.subfleet_name].some((v) => normalizeCode(v) === type));
  if (matches.length === 0) return null;
  if (matches.length === 1) return matches[0];
  let draw;
  try {
    draw = random32();
  } catch {
    draw = Math.floor(Math.random() * 0x100000000);
  }
  return matches[(draw >>> 0) % matches.length];
}

function leadingLetters(callsign) {
  const found = /^[A-Z]{2,3}/.exec(callsign);
  return found ? found[0] : "";
}

export async function importAndStartSimBriefCharter(p, pilotID) {
  try {
    const id = cleanText(pilotID);
    if (id === "") throw new Error("Pilot ID or Navigraph Alias is required.");
    if (flightUnderWay(p)) throw new Error("Finish or cancel the current ACARS flight before starting a SimBrief charter.");
    p.setStatus("Importing SimBrief OFP and preparing charter…", "info");
    p.state.simbrief = { ...planOf(p), error: "" };
    p.render();
    await p.callBackend("LoadSimBrief", id);
    const plan = planOf(p);
    const planNumber = upperText(plan.flight_number);
    const callsign = upperText(plan.callsign) || (planNumber !== "" ? `NRV${planNumber}` : "");
    if (plan.available !== true) throw new Error(cleanText(plan.error) || "SimBrief OFP is not available.");
    const origin = upperText(plan.origin);
    const destination = upperText(plan.destination);
    if (origin.length !== 4 || destination.length !== 4) {
      throw new Error("The SimBrief OFP must contain valid departure and destination ICAOs.");
    }
    if (callsign === "") throw new Error("The SimBrief OFP does not contain a usable flight number/callsign.");

    p.setStatus(`Finding a Marvessa VA aircraft for ${origin}…`, "info");
    p.render();
    const answer = await p.callBackend("LoadCharterAircraft", origin);
    let options = listOf(p.state.aircraft_options);
    if (Array.isArray(answer)) options = answer;
    else if (isRecord(answer) && Array.isArray(answer.aircraft_options)) options = answer.aircraft_options;
    const aircraft = selectSimBriefCharterAircraft(plan, options, p.env.random32);
    if (!aircraft) {
      p.ui.charterDraft = {
        callsign, departure: origin, arrival: destination, alternate: upperText(plan.alternate),
        route: String(plan.route ?? ""),
      };
      p.ui.charterAircraft = null;
      p.ui.view = "find";
      p.render();
      // The sentence goes after the picker's own load, whose answer carries
      // the core's sentence.
      const openPicker = part("openCharterAircraftPicker");
      if (openPicker) await openPicker(p);
      p.setStatus(`SimBrief imported, but no parked ${cleanText(plan.aircraft_icao) || "matching"} aircraft could be selected automatically at ${origin}. Choose an aircraft to continue.`,
        "warning");
      p.render();
      return false;
    }
    const letters = leadingLetters(callsign);
    const flight = {
      id: "",
      source: "charter",
      callsign,
      flight_number: planNumber || (letters !== "" ? callsign.slice(letters.length) : "") || callsign,
      airline_icao: letters || "NRV",
      departure: origin,
      arrival: destination,
      alternate: upperText(plan.alternate),
      aircraft: cleanText(aircraft.registration) || cleanText(aircraft.icao) || cleanText(aircraft.subfleet) ||
        cleanText(aircraft.name),
      aircraft_id: aircraft.id,
      aircraft_type: upperText(plan.aircraft_icao) || upperText(aircraft.subfleet) || upperText(aircraft.icao),
      fare_snapshot: aircraft.fare_snapshot || null,
      route: String(plan.route ?? ""),
      distance_nm: Number.isFinite(Number(plan.distance_nm)) ? Number(plan.distance_nm) : 0,
    };
    p.setStatus(`Creating charter ${callsign} and starting TAVIKTracker…`, "info");
    p.render();
    await p.callBackend("StartCharter", flight, cleanText(p.state.simulator_mode) || "auto");
    await p.callBackend("RefreshDashboard");
    p.ui.charterAircraft = null;
    p.ui.charterDraft = { callsign: "", departure: "", arrival: "", alternate: "", route: "" };
    p.ui.view = "active";
    p.setStatus(`${callsign} charter created from SimBrief and started.`, "success");
    p.render();
    return true;
  } catch (err) {
    const message = err && err.message ? err.message : "Unknown SimBrief charter error";
    p.setStatus(`SimBrief charter failed: ${message}`, "danger");
    p.state.simbrief = { ...planOf(p), error: message };
    p.render({ preserveContext: true });
    throw err;
  }
}

registerActions({
  "load-simbrief": (p) => importSimBrief(p),
  "dispatch-load-simbrief": (p) => importSimBriefForDispatch(p),
  "load-simbrief-charter": (p) => importAndStartSimBriefCharter(p, p.state.simbrief_pilot_id),
});
