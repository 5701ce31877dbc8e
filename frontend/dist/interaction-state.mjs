// Decisions about the pilot's interaction: when a render must wait for typing,
// drafts tied to one pilot, the diversion draft's key, the real aircraft for a
// flight, and which bid an imported SimBrief plan belongs to.

import { cleanText, naturalCompare, upperText } from "./ui-helpers.mjs";

const FIELD_TAGS = new Set(["INPUT", "SELECT", "TEXTAREA"]);

export function holdLiveRender(focused, view, lastRenderedView, signedIn) {
  if (view !== lastRenderedView || !focused) return false;
  if (!FIELD_TAGS.has(String(focused.tagName || "").toUpperCase())) return false;
  if (typeof focused.closest !== "function") return false;
  if (!focused.closest("[data-stable-form]")) return false;
  return Boolean(signedIn);
}

export function synchronizePilotDraft(draft, savedID, owner) {
  const who = cleanText(owner);
  if (who === "") return { owner: "", value: "", dirty: false };
  if (!draft || draft.owner !== who) return { owner: who, value: cleanText(savedID), dirty: false };
  if (draft.dirty) return draft;
  return { owner: who, value: cleanText(savedID), dirty: false };
}

export function diversionFlightKey(flight, sessionID) {
  const f = flight || {};
  const value = cleanText(f.id) || cleanText(f.callsign);
  if (value === "") return "";
  return `${cleanText(sessionID)}|${value}`;
}

// Capitals with everything but A to Z and 0 to 9 removed.
export function normalizeCode(value) {
  return upperText(value).replace(/[^A-Z0-9]/g, "");
}

function codeTokens(value) {
  return upperText(value).split(/[^A-Z0-9]+/).filter((token) => token !== "");
}

function planAvailable(plan) {
  return Boolean(plan) && plan.available === true;
}

function planRouteMatches(flight, plan) {
  const f = flight || {};
  return upperText(plan.origin) === upperText(f.departure) && upperText(plan.destination) === upperText(f.arrival);
}

function usableAircraftID(option) {
  if (!option) return false;
  const id = option.id;
  if (typeof id !== "string" && typeof id !== "number") return false;
  return /^[1-9][0-9]*$/.test(String(id));
}

// djb2 with XOR over the seed's code points, as an unsigned 32-bit number.
export function spreadHash(seed) {
  let hash = 5381;
  for (const character of String(seed)) {
    hash = (Math.imul(hash, 33) ^ character.charCodeAt(0)) >>> 0;
  }
  return hash;
}

export function chooseMatchingAircraft(flight, options, plan) {
  const f = flight || {};
  const usable = (Array.isArray(options) ? options : []).filter(usableAircraftID);
  if (usable.length === 0) return null;
  const withPlan = planAvailable(plan);
  if (withPlan && !planRouteMatches(f, plan)) return null;

  const planType = withPlan ? normalizeCode(plan.aircraft_icao) : "";
  const wanted = planType || normalizeCode(f.website_aircraft_type) || normalizeCode(f.aircraft_type);
  const fromPlan = planType !== "";

  const byID = (id) => (cleanText(id) === "" ? undefined : usable.find((o) => String(o.id) === cleanText(id)));
  const existing = byID(f.aircraft_id) || byID(f.website_aircraft_id) || null;

  if (wanted === "") {
    return existing ? { option: existing, kind: "website-assigned", eligibleCount: 1 } : null;
  }

  const matchesType = (value) => normalizeCode(value) === wanted || codeTokens(value).includes(wanted);
  const matches = usable.filter((o) => matchesType(o.icao) || matchesType(o.subfleet) || matchesType(o.subfleet_name));
  if (matches.length === 0) return null;
  if (existing && matches.includes(existing)) {
    return { option: existing, kind: "website-assigned", eligibleCount: matches.length };
  }

  const kind = fromPlan ? "simbrief-type" : "website-type";
  const planRegistration = withPlan ? normalizeCode(plan.aircraft_registration) : "";
  const websiteRegistration = normalizeCode(f.website_aircraft_registration);
  const byRegistration = (registration) =>
    registration === "" ? undefined : matches.find((o) => normalizeCode(o.registration) === registration);
  const exact = byRegistration(planRegistration) || byRegistration(websiteRegistration);
  if (exact) return { option: exact, kind, eligibleCount: matches.length };

  const departure = upperText(f.departure);
  const parked = departure === "" ? [] : matches.filter((o) => upperText(o.airport) === departure);
  const pool = (parked.length > 0 ? parked : matches.slice()).sort(
    (a, b) => naturalCompare(a.registration, b.registration) || naturalCompare(a.id, b.id),
  );
  const seed = `${cleanText(f.bid_id) || cleanText(f.id)}|${cleanText(f.callsign)}`;
  return { option: pool[spreadHash(seed) % pool.length], kind, eligibleCount: matches.length };
}

function compactUpper(value) {
  return upperText(value).replace(/\s+/g, "");
}

function normalizeFlightNumber(value) {
  return compactUpper(value).replace(/^0+(?=\d)/, "");
}

export function isSameSimBriefFlight(flight, plan) {
  if (!flight || !planAvailable(plan) || !planRouteMatches(flight, plan)) return false;
  const planCallsign = compactUpper(plan.callsign);
  const airline = /^([A-Z]{2,3})\d/.exec(planCallsign);
  if (airline && airline[1] !== upperText(flight.airline_icao)) return false;
  const planNumber = normalizeFlightNumber(plan.flight_number);
  if (planCallsign === "" && planNumber === "") return true;
  // A blank plan callsign must not match every bid whose callsign is blank.
  if (planCallsign !== "" && compactUpper(flight.callsign) === planCallsign) return true;
  return planNumber !== "" && planNumber === normalizeFlightNumber(flight.flight_number);
}

export function findMatchingSimBriefBid(bids, plan) {
  if (!planAvailable(plan) || !Array.isArray(bids)) return { bid: null, reason: "No SimBrief flight plan loaded." };
  const candidates = bids.filter(
    (bid) => bid && cleanText(bid.source).toLowerCase() === "bid" && isSameSimBriefFlight(bid, plan),
  );
  if (candidates.length === 1) return { bid: candidates[0], reason: "" };
  if (candidates.length > 1) {
    return { bid: null, reason: "Several bids match this OFP. Choose the intended flight in My Bids." };
  }
  return { bid: null, reason: "No unique phpVMS bid matches this OFP. Add the flight to My Bids first." };
}
