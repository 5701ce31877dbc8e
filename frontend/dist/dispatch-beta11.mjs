// Dispatch readiness of the selected flight and the age of the last telemetry
// sample.

import { cleanText, upperText } from "./ui-helpers.mjs";

export function evaluateDispatch(flight, plan, weather, simulatorConnected) {
  const f = flight || {};
  const p = plan || {};
  const departure = upperText(f.departure);
  const arrival = upperText(f.arrival);
  const validFlight = departure !== "" && arrival !== "";
  const aircraft = cleanText(f.aircraft_id) !== "";
  const planAvailable = p.available === true;
  const routeMatched = planAvailable && validFlight &&
    upperText(p.origin) === departure && upperText(p.destination) === arrival;
  const departureWeather = weather && weather.departure ? weather.departure : {};
  const weatherMatches = validFlight && departureWeather.available === true &&
    upperText(departureWeather.icao) === departure;

  const items = [
    { label: "phpVMS flight selected", ok: validFlight, required: true },
    { label: "Actual aircraft selected (Typical Subfleet compatible)", ok: aircraft, required: true },
    { label: "SimBrief route matches", ok: routeMatched, required: false },
    { label: "Departure METAR available", ok: weatherMatches, required: false },
    { label: "Simulator connected", ok: Boolean(simulatorConnected), required: false },
  ];

  let message;
  if (!validFlight) message = "Select a phpVMS bid or schedule to begin.";
  else if (!aircraft) message = "Choose a real aircraft registration before starting the flight.";
  else if (planAvailable && !routeMatched) message = "Review the SimBrief route: it differs from the selected flight.";
  else message = "Flight is ready for the existing ACARS start workflow.";

  return { items, ready: validFlight && aircraft, routeMatched, weatherMatches, message };
}

// Whole seconds since the sample, or null for a time that does not parse, lies
// at or before the epoch, or is more than two minutes ahead of now (a clock
// that far off says nothing about a stall).
export function telemetryStallAge(timeText, nowMs = Date.now()) {
  if (timeText === undefined || timeText === null) return null;
  const at = Date.parse(String(timeText));
  if (!Number.isFinite(at) || at <= 0) return null;
  if (at - nowMs > 120000) return null;
  return Math.max(0, Math.round((nowMs - at) / 1000));
}
