// The airline radio: one audio element that keeps playing across views and
// renders, the mini player of every signed-in view and the radio view. The
// stream opens only when the pilot presses play; the metadata refresh never
// opens it.

import { buildSettings } from "./build-settings.mjs";
import { disabledIf, head, viewShell } from "./flight-views.mjs";
import { esc, httpURL, icon } from "./markup.mjs";
import { PREFERENCE_KEYS, clampVolume, readRadioVolume, writePreference } from "./page-state.mjs";
import { countText, radioLiveURL, radioTrackTitle, safeRadioURL, volumeLabel } from "./tool-rules.mjs";
import { cleanText, formatNumber } from "./ui-helpers.mjs";
import { registerActions, registerField, registerPart, registerView } from "./view-registry.mjs";

export const NO_STREAM = "No playable HTTPS stream URL was supplied. Check the airline radio configuration or open the station in your browser.";
export const RECONNECTING = "Radio connection interrupted — reconnecting…";
const RECONNECT_MS = 4000;

// The player's own state: the element, whether the pilot wants it playing,
// the pending reconnect, the stream address last taken (without its live-edge
// key) and the volume (read from the store at first use).
const player = { audio: null, wanted: false, reconnect: null, lastStream: "", volume: null };

function radioOf(p) {
  const r = p.state.radio;
  return r && typeof r === "object" ? r : {};
}

function streamOf(p) {
  return safeRadioURL(radioOf(p).stream_url, true);
}

function currentVolume(p) {
  if (player.volume === null) player.volume = readRadioVolume(p.env.storage());
  return player.volume;
}

export function radioPlaying() {
  return player.wanted && Boolean(player.audio) && !player.audio.paused && !player.audio.ended;
}

function audioElement(p) {
  if (player.audio) return player.audio;
  const doc = p.env.document();
  if (!doc || typeof doc.createElement !== "function") return null;
  const audio = doc.createElement("audio");
  audio.preload = "none";
  audio.volume = currentVolume(p);
  audio.addEventListener("error", () => onInterrupted(p));
  audio.addEventListener("stalled", () => onInterrupted(p));
  audio.addEventListener("playing", () => {
    p.ui.radioError = "";
    refreshRadioParts(p);
  });
  // The button follows the element when the stream stops on its own.
  audio.addEventListener("pause", () => refreshRadioParts(p));
  audio.addEventListener("ended", () => refreshRadioParts(p));
  player.audio = audio;
  return audio;
}

// Brings the element's source in step with the state's stream address.
export function syncRadioSource(p, force = false) {
  const stream = streamOf(p);
  if (stream === "") return;
  if (!player.wanted) {
    player.lastStream = stream;
    return;
  }
  const audio = audioElement(p);
  if (!audio) return;
  if (!force && stream === player.lastStream && audio.src) return;
  player.lastStream = stream;
  audio.src = radioLiveURL(stream, p.env.now());
  audio.load();
}

function errorText(err) {
  return err && err.message ? err.message : String(err);
}

export async function playRadio(p) {
  player.wanted = true;
  p.ui.radioError = "";
  syncRadioSource(p, true);
  if (streamOf(p) === "" && p.state.authenticated) {
    try {
      await p.callBackend("RefreshRadio");
    } catch {
      // what the refresh left in the radio record is shown below
    }
    syncRadioSource(p);
  }
  const audio = streamOf(p) === "" ? null : audioElement(p);
  if (!audio) {
    player.wanted = false;
    p.ui.radioError = cleanText(radioOf(p).error) || NO_STREAM;
    refreshRadioParts(p);
    return false;
  }
  try {
    await audio.play();
    p.ui.radioError = "";
  } catch (err) {
    p.ui.radioError = `Playback could not start: ${errorText(err)}`;
  }
  refreshRadioParts(p);
  return true;
}

// Pausing drops the connection and the buffer: the next play starts at the
// live edge.
export function pauseRadio(p) {
  player.wanted = false;
  if (player.reconnect !== null) {
    p.env.clearTimeout(player.reconnect);
    player.reconnect = null;
  }
  const audio = player.audio;
  if (audio) {
    audio.pause();
    audio.removeAttribute("src");
    audio.load();
  }
  refreshRadioParts(p);
}

function scheduleReconnect(p) {
  player.reconnect = p.env.setTimeout(async () => {
    player.reconnect = null;
    if (!player.wanted) return;
    syncRadioSource(p, true);
    try {
      await player.audio.play();
      p.ui.radioError = "";
    } catch {
      if (player.wanted && player.reconnect === null) scheduleReconnect(p);
    }
    refreshRadioParts(p);
  }, RECONNECT_MS);
}

function onInterrupted(p) {
  if (!player.wanted || player.reconnect !== null) return;
  p.ui.radioError = RECONNECTING;
  refreshRadioParts(p);
  scheduleReconnect(p);
}

function setVolume(p, value) {
  const volume = clampVolume(value);
  player.volume = volume;
  if (player.audio) player.audio.volume = volume;
  writePreference(p.env.storage(), PREFERENCE_KEYS.radioVolume, String(volume));
  return volume;
}

// Markup -------------------------------------------------------------------------

function artwork(r, className) {
  const art = safeRadioURL(r.art_url, false);
  return art !== ""
    ? `<img class="${className}" src="${esc(art)}" alt="">`
    : `<span class="${className} radio-art-fallback">${icon("play", "fill")}</span>`;
}

function radioControls(p, compact) {
  const playing = radioPlaying();
  const disabled = disabledIf(!p.state.authenticated && !p.ui.preview);
  const action = playing ? "radio-pause" : "radio-play";
  const label = playing ? "Pause Radio" : "Play Radio";
  const button = `<button type="button" class="button ${playing ? "" : "primary "}radio-toggle" data-action="${action}" title="${label}" aria-label="${label}"${disabled}>${icon(playing ? "stop" : "play", "fill")}${compact ? "" : `<span>${label}</span>`}</button>`;
  const volume = currentVolume(p);
  return `<div class="radio-controls${compact ? " compact" : ""}">${button}
  <label class="radio-volume"><span data-radio-volume-label>${volumeLabel(volume)}</span><input id="${compact ? "radioVolumeMini" : "radioVolume"}" type="range" min="0" max="1" step="0.01" value="${esc(volume)}" data-radio-volume aria-label="Radio volume"></label></div>`;
}

export function renderMiniPlayer(p) {
  const r = radioOf(p);
  const dj = cleanText(r.dj);
  const parts = [];
  if (r.is_live && dj !== "") parts.push(`On air: ${dj}`);
  parts.push(countText(r.listeners, "listener"));
  if (p.ui.radioError) parts.push(p.ui.radioError);
  return `<div class="radio-mini" data-radio-mini>
  <button type="button" class="radio-art-button" data-view="radio" title="Open Norvane Virtual Radio">${artwork(r, "radio-mini-art")}</button>
  <div class="radio-meta">
    <span class="radio-station"><span class="dot ${r.online ? "success" : "error"}"></span>MARVESSA VA RADIO • ${r.online ? "LIVE" : "OFFLINE"}</span>
    <strong class="radio-title">${esc(radioTrackTitle(r))}</strong>
    <small class="radio-detail muted">${esc(parts.join(" • "))}</small>
  </div>
  ${radioControls(p, true)}
</div>`;
}

export function renderPlayerPanel(p) {
  const r = radioOf(p);
  const dj = cleanText(r.dj);
  const album = cleanText(r.album);
  const error = p.ui.radioError || cleanText(r.error);
  const streamOnline = Boolean(r.online) && streamOf(p) !== "";
  return `<section class="panel radio-panel" data-radio-panel>
  <div class="radio-artwork">${artwork(r, "radio-cover")}<span class="chip tone-${r.online ? "success" : "error"} radio-badge">${r.online ? "LIVE" : "OFFLINE"}</span></div>
  <div class="radio-details">
    <p class="eyebrow">${esc(cleanText(r.station) || "Norvane Virtual Radio")}</p>
    <h2 class="radio-title">${esc(radioTrackTitle(r))}</h2>
    ${album !== "" ? `<p class="muted radio-album">${esc(album)}</p>` : ""}
    <p class="radio-facts"><span>${esc(formatNumber(r.listeners ?? 0))} listeners</span>${r.is_live && dj !== "" ? `<span>DJ: ${esc(dj)}</span>` : ""}<span>${streamOnline ? "Stream online" : "Stream unavailable"}</span></p>
    ${error ? `<div class="notice tone-error radio-error"><p>${esc(error)}</p></div>` : ""}
    ${radioControls(p, false)}
    <p class="muted radio-note">The radio never starts by itself when TAVIKTracker opens. Your volume is remembered on this computer, and playback reconnects by itself after a short interruption.</p>
  </div>
</section>`;
}

export function renderRadio(p) {
  return viewShell("radio", p, `${head("Norvane Virtual Radio", "The airline's AzuraCast station. Playback continues while you move between views.", `<button type="button" class="button" data-action="refresh-radio">${icon("refresh")}Refresh</button><button type="button" class="button" data-action="open-radio-site">${icon("external")}Open Station</button>`)}
${renderPlayerPanel(p)}`);
}

// Replaces only the mini player and the radio view's panel; the rest of the
// page stays as it is. Focus on the play button moves to its replacement.
export function refreshRadioParts(p) {
  const doc = p.env.document();
  if (!doc || typeof doc.querySelector !== "function") return;
  const swap = (selector, markup) => {
    const element = doc.querySelector(selector);
    if (!element) return;
    const hadFocus = typeof element.contains === "function" && element.contains(doc.activeElement);
    element.outerHTML = markup;
    if (!hadFocus) return;
    const toggle = doc.querySelector(`${selector} .radio-toggle`);
    if (toggle && typeof toggle.focus === "function") toggle.focus();
  };
  swap("[data-radio-mini]", renderMiniPlayer(p));
  if (p.ui.view === "radio") swap("[data-radio-panel]", renderPlayerPanel(p));
}

// While the slider is dragged only its labels follow (replacing the parts
// would end the drag); letting go refreshes the radio parts.
function showVolume(p, volume) {
  const doc = p.env.document();
  if (!doc || typeof doc.querySelectorAll !== "function") return;
  for (const label of doc.querySelectorAll("[data-radio-volume-label]")) label.textContent = volumeLabel(volume);
  for (const slider of doc.querySelectorAll("[data-radio-volume]")) {
    if (slider !== doc.activeElement) slider.value = String(volume);
  }
}

export function resetRadioPlayerForTesting() {
  player.audio = null;
  player.wanted = false;
  player.reconnect = null;
  player.lastStream = "";
  player.volume = null;
}

// Registration -------------------------------------------------------------------

registerView("radio", { render: renderRadio });

registerActions({
  "refresh-radio": (p) => p.callBackend("RefreshRadio"),
  "radio-play": (p) => playRadio(p),
  "radio-pause": (p) => pauseRadio(p),
  "open-radio-site": (p) => {
    const page = cleanText(radioOf(p).public_url);
    p.openExternal(page === "" ? `${buildSettings.radioStationURL}/public/nvr` : httpURL(page));
  },
});

registerField({
  match: (element) => typeof element.getAttribute === "function" && element.getAttribute("data-radio-volume") !== null,
  input: (p, element) => showVolume(p, setVolume(p, element.value)),
  change: (p, element) => {
    setVolume(p, element.value);
    refreshRadioParts(p);
  },
});

registerPart("radioMiniPlayer", renderMiniPlayer);
registerPart("syncRadio", (p) => syncRadioSource(p));
registerPart("stopRadio", pauseRadio);
