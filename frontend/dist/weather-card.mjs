// One airport's weather as a card, shared by the dashboard, the weather view
// and dispatch.

import { buildSettings } from "./build-settings.mjs";
import { esc, httpURL, icon } from "./markup.mjs";
import { cleanText, formatNumber, upperText, weatherCeiling, weatherWind } from "./ui-helpers.mjs";

const DASH = "—";

// The photo address as a CSS url() argument: only HTTPS on the photo hosts,
// and every character that could close the string or the url() encoded.
export function weatherPhotoURL(value) {
  const href = httpURL(value);
  if (href === "") return "";
  const url = new URL(href);
  if (url.protocol !== "https:" || !buildSettings.weatherPhotoHosts.includes(url.hostname)) return "";
  return href.replace(/["'()\\]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0")}`);
}

export function categoryClass(category) {
  const c = cleanText(category).toLowerCase();
  return ["vfr", "mvfr", "ifr", "lifr"].includes(c) ? `cat-${c}` : "";
}

function number(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function temperature(record) {
  const f = number(record.temperature_f);
  const c = number(record.temperature_c);
  return `${f === null ? DASH : `${formatNumber(f)}°F`} / ${c === null ? DASH : `${formatNumber(c)}°C`}`;
}

function visibility(record) {
  const text = cleanText(record.visibility_sm);
  return text === "" || text === "0" ? DASH : `${text} SM`;
}

function photoCredit(record) {
  if (httpURL(record.image_page_url) === "") return "";
  const credit = cleanText(record.image_credit) || "Wikimedia Commons";
  const licence = cleanText(record.image_license);
  return `<button type="button" class="button ghost small weather-photo-credit" data-action="open-weather-photo" data-url="${esc(httpURL(record.image_page_url))}">Photo: ${esc(credit)}${licence ? ` • ${esc(licence)}` : ""}</button>`;
}

function row(label, value) {
  return `<div class="profile-row"><span>${esc(label)}</span><strong>${esc(value)}</strong></div>`;
}

export function weatherCard(label, airport, iconName, record, optional = false) {
  const r = record && typeof record === "object" ? record : {};
  const station = upperText(airport) || upperText(r.icao);
  const head = (chip) => `<div class="panel-head"><span class="eyebrow">${icon(iconName)}${esc(label)} Weather</span>${chip}</div>`;
  if (station === "") {
    return `<article class="panel weather-card">${head(`<span class="chip">${optional ? "OPTIONAL" : "METAR"}</span>`)}
  <strong class="weather-station">${DASH}</strong><p class="muted">${optional ? "Not Assigned" : "Load a flight to establish this airport."}</p></article>`;
  }
  if (r.available !== true) {
    const why = cleanText(r.error) || `No current METAR was returned for ${station}.`;
    return `<article class="panel weather-card">${head(`<span class="chip">METAR</span>`)}
  <strong class="weather-station">${esc(station)}</strong><p class="muted">${esc(why)}</p></article>`;
  }
  const photo = weatherPhotoURL(r.image_url);
  const style = photo ? ` style="${esc(`background-image: url("${photo}")`)}"` : "";
  const category = upperText(r.flight_category);
  const chip = `<span class="chip ${categoryClass(category)}">${esc(category || "METAR")}</span>`;
  const altimeter = number(r.altimeter_inhg);
  return `<article class="panel weather-card${photo ? " with-photo" : ""}"${style}>${head(chip)}
  <div class="weather-station"><strong>${esc(station)}</strong> <span class="muted">${esc(r.name)}</span></div>
  <div class="weather-temperature">${esc(temperature(r))}</div>
  <p class="weather-conditions">${esc(cleanText(r.conditions) || "Observed METAR")}</p>
  <div class="profile-rows">${row("Wind", weatherWind(r))}${row("Visibility", visibility(r))}${row("Ceiling", weatherCeiling(r))}${row("Altimeter", altimeter === null ? DASH : `${formatNumber(altimeter, 2)} inHg`)}</div>
  <code class="weather-metar" title="${esc(r.raw_metar)}">${esc(r.raw_metar)}</code>
  ${photo ? photoCredit(r) : ""}
</article>`;
}
