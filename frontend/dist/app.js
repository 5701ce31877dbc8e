// The application script: the page's copy of the view state, the call path to
// the core, the render loop, navigation, the timers and the start-up. Views
// plug in through view-registry.mjs; importing this module touches no page
// element, so its logic also runs under node.

import {
  currentAirportGuess as chromeAirportGuess,
  currentAirportName as chromeAirportName,
  currentFlight as chromeCurrentFlight,
  metricCard,
  pilotName as chromePilotName,
  pilotStat,
  profileAirport,
  profileRow,
  logbookDate,
  renderFooter,
  renderHero as chromeHero,
  renderReliabilityBanner,
  renderSidebar,
  renderSignIn,
  renderStatusBanner as chromeStatusBanner,
  renderStatusStrip,
  renderTopBar,
  simulatorSelect as chromeSimulatorSelect,
} from "./chrome.mjs";
import { buildSettings } from "./build-settings.mjs";
import { evaluateDispatch, telemetryStallAge } from "./dispatch-beta11.mjs";
import { diversionFlightKey, holdLiveRender, synchronizePilotDraft } from "./interaction-state.mjs";
import { LiveFlightMap } from "./live-map.mjs";
import { cachedElement, cachedMarkup, esc, highlightMatch, httpURL, icon, takeCachedBlocks } from "./markup.mjs";
import { buildNetworkPrefile } from "./network-prefile.mjs";
import { morphMarkup } from "./page-morph.mjs";
import {
  PREFERENCE_KEYS,
  clampLeadDistance,
  emptyState,
  initialUI,
  mergeViewState,
  pilotDraftOwner as ownerOf,
  readPreferences,
  storedRemoteSimulator,
  writePreference,
} from "./page-state.mjs";
import { cleanText, hasCurrentFlight } from "./ui-helpers.mjs";
import { actionHandler, fieldHandlers, formHandler, part, viewSpec } from "./view-registry.mjs";
import "./flight-views.mjs";
import "./selection-views.mjs";
import "./tool-views.mjs";
import "./settings-views.mjs";
import "./simbrief-flows.mjs";

export { emptyState, esc, highlightMatch, icon, httpURL, metricCard, profileRow, profileAirport, pilotStat, logbookDate };

// Profile flags -------------------------------------------------------------

export const tavikProfile = true;
export const simbriefAccountProfile = true;
export const simbriefAirlineLabel = tavikProfile ? "Marvessa" : "Marvessa VA";

// What the page needs from its surroundings. Tests replace members through
// configureEnvironment; the page itself never calls a clock or a timer
// directly.
function cryptoRandom32() {
  try {
    const values = new Uint32Array(1);
    globalThis.crypto.getRandomValues(values);
    return values[0];
  } catch {
    return Math.floor(Math.random() * 0x100000000);
  }
}

export const env = {
  now: () => Date.now(),
  random32: cryptoRandom32,
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle),
  storage: () => {
    try {
      return globalThis.localStorage || null;
    } catch {
      return null;
    }
  },
  document: () => (typeof globalThis.document === "undefined" ? null : globalThis.document),
  window: () => (typeof globalThis.window === "undefined" ? null : globalThis.window),
  console: globalThis.console,
  fetch: (...args) => globalThis.fetch(...args),
  makeLiveMap: (trackLoader, controllersLoader, options) => new LiveFlightMap(trackLoader, controllersLoader, options),
  // Puts a render's markup into the container; `blocks` are the texts of
  // its cached blocks (page-morph.mjs).
  applyMarkup: (root, markup, blocks) => morphMarkup(root, markup, blocks),
};

export function configureEnvironment(overrides) {
  Object.assign(env, overrides);
}

// Module state ----------------------------------------------------------------

export const ui = initialUI(readPreferences(env.storage()));
export let state = emptyState();

let filteredFlights = [];
let liveMap = null;
let lastLiveMapPoll = 0;
let liveMapPollInFlight = false;
let mapCapabilitiesAsked = false;
// The web service's tile offer of this sign-in (undefined until it answers),
// and every map component of the page, each of which takes it.
let tileOffer;
const mapComponents = new Set();
let lastRenderedView = "";
// The view the content scroller shows.
let scrolledView = "";
let deferredLiveRender = false;
// The sign-in password lives here only, from the pilot's typing until the
// form is submitted; it never enters the page state, markup or storage.
let signInPassword = "";
// One sign-in at a time: the busy state disables the button only once the
// answer's state is drawn, so a second Enter would otherwise send a second
// Login.
let signInUnderWay = false;
const timers = { clock: null, flush: null, startupRetry: null };
let startupTimersStarted = false;
let listenersInstalled = false;

// Resets the page to its state at load; tests start each case from here.
export function resetPage() {
  Object.assign(ui, initialUI(readPreferences(env.storage())));
  state = emptyState();
  filteredFlights = [];
  liveMap = null;
  lastLiveMapPoll = 0;
  liveMapPollInFlight = false;
  mapCapabilitiesAsked = false;
  tileOffer = undefined;
  mapComponents.clear();
  lastRenderedView = "";
  scrolledView = "";
  deferredLiveRender = false;
  signInPassword = "";
  signInUnderWay = false;
  startupTimersStarted = false;
  listenersInstalled = false;
  for (const key of Object.keys(timers)) timers[key] = null;
}

export function isRenderDeferred() {
  return deferredLiveRender;
}

export function getFilteredFlights() {
  return filteredFlights;
}

export function setFilteredFlights(rows) {
  filteredFlights = Array.isArray(rows) ? rows : [];
}

export function liveMapComponent() {
  return liveMap;
}

function isRecord(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function logError(prefix, err) {
  if (env.console) env.console.error(prefix, err);
}

// Values derived from the state -----------------------------------------------

export function pilotDraftOwner() {
  return ownerOf(state);
}

export function currentFlight() {
  return chromeCurrentFlight(state);
}

export function pilotName() {
  return chromePilotName(state);
}

export function currentAirportGuess() {
  return chromeAirportGuess(state);
}

export function currentAirportName() {
  return chromeAirportName(state);
}

export function simulatorSelect(id) {
  return chromeSimulatorSelect(state, id);
}

export function renderHero() {
  return chromeHero(state);
}

export function renderStatusBanner() {
  return chromeStatusBanner(state, ui);
}

export function siteRoot() {
  try {
    const url = new URL(String(state.api_url ?? ""));
    if (url.protocol === "http:" || url.protocol === "https:") return url.origin;
  } catch {
    // not an address: the airline's site below
  }
  return buildSettings.airlineSiteURL;
}

// The call path ---------------------------------------------------------------

export function backend() {
  const w = env.window();
  const app = w && w.host && w.host.desktop && w.host.desktop.App;
  return app || null;
}

function offers(name) {
  const b = backend();
  return Boolean(b) && typeof b[name] === "function";
}

export async function callBackend(name, ...args) {
  const b = backend();
  if (!b || typeof b[name] !== "function") throw new Error(`ACARS bridge method ${name} is unavailable.`);
  let result;
  try {
    result = await b[name](...args);
  } catch (err) {
    // The core's own sentence explains the failure better than the error.
    try {
      if (typeof b.GetState === "function") {
        const current = await b.GetState();
        if (isRecord(current)) updateState(current);
      }
    } catch {
      // the operation's own error is what the caller hears about
    }
    throw err;
  }
  if (isRecord(result)) updateState(result);
  return result;
}

function applyIfState(answer) {
  if (isRecord(answer)) updateState(answer);
  return answer;
}

export function updateState(next) {
  state = mergeViewState(next);
  ui.simbriefDraft = synchronizePilotDraft(ui.simbriefDraft, state.simbrief_pilot_id, ownerOf(state));
  ui.simbriefPilotID = cleanText(state.simbrief_pilot_id);
  if (state.phase === "review") ui.view = "review";
  if (!state.authenticated) {
    mapCapabilitiesAsked = false;
    tileOffer = undefined;
  }
  const syncRadio = part("syncRadio");
  if (syncRadio) syncRadio(page, state.radio);
  render({ preserveContext: true });
}

// Changes of the page's own copy of the state that last until the next
// applied state (status sentences of the page's flows).
export function setStatus(text, level) {
  state.status = text;
  state.status_level = level;
}

// Rendering -------------------------------------------------------------------

export const VIEW_TITLES = Object.freeze({
  dashboard: "Operations Dashboard",
  active: "Active Flight",
  review: "Post-flight Review",
  recovery: "Recovery Center",
  timeline: "Flight Timeline",
  flightlog: "Flight Log",
  charts: "Flight Data",
  livemap: "Live Map",
  find: "Find a Flight",
  myflights: "My Flights",
  liveflights: "SimVector Live Flights",
  dispatch: "Flight Dispatch",
  simbrief: "SimBrief",
  weather: "Weather",
  atc: "VATSIM ATC",
  logbook: "TAVIKTracker",
  replay: "TAVIKTracker",
  radio: "Norvane Virtual Radio",
  pilot: "Pilot Center",
  diagnostics: "Diagnostics",
  settings: "Settings",
});

const REVIEW_VIEWS = new Set(["review", "flightlog", "recovery", "timeline", "diagnostics", "livemap"]);

// The view key that renders: find and myflights share the list view, and an
// unknown key shows the dashboard.
export function routeView(key) {
  return Object.prototype.hasOwnProperty.call(VIEW_TITLES, key) ? key : "dashboard";
}

export function viewTitle(key) {
  return VIEW_TITLES[routeView(key)];
}

// The view of a key whose module is not part of this build: the shared hero
// and banners, and the map mount point where the view carries the map.
function placeholderView(key) {
  const title = viewTitle(key);
  const map = key === "dashboard" || key === "livemap"
    ? `<div class="live-map-host${ui.tavikMapExpanded ? " expanded" : ""}" data-live-map-target="${key}"></div>`
    : "";
  const reliability = key === "dashboard" ? renderReliabilityBanner(state, env.now()) : "";
  return `<section class="view view-${key}" data-view-key="${key}">
${renderHero()}
${renderStatusBanner()}
${reliability}
${map}
<div class="panel view-placeholder"><h2>${esc(title)}</h2><p>This view is not part of this build yet.</p></div>
</section>`;
}

function renderView() {
  const key = routeView(ui.view);
  const spec = viewSpec(key);
  return spec ? spec.render(page) : placeholderView(key);
}

function renderPart(name) {
  const fn = part(name);
  return fn ? fn(page) || "" : "";
}

function shellMarkup() {
  return `<div class="shell${ui.sidebarCollapsed ? " sidebar-collapsed" : ""}">
${renderSidebar(state, ui)}
<div class="workspace">
${renderTopBar(state, viewTitle(ui.view))}
${renderStatusStrip(state)}
<div class="content" id="contentScroller">${cachedMarkup('<div class="content-inner">', renderView(), "</div>", routeView(ui.view))}</div>
${cachedElement(renderPart("radioMiniPlayer"))}
${renderFooter(state)}
</div>
</div>
${renderPart("aircraftPicker")}${renderPart("prefileDialog")}${renderPart("bidRemovalDialog")}${renderPart("cancelFlightDialog")}`;
}

export function render(options = {}) {
  const doc = env.document();
  const root = doc && doc.getElementById("app");
  if (!root) return;
  if (!options.force && holdLiveRender(doc.activeElement, ui.view, lastRenderedView, state.authenticated)) {
    deferredLiveRender = true;
    return;
  }
  deferredLiveRender = false;
  lastRenderedView = ui.view;

  const divertKey = diversionFlightKey(currentFlight(), state.session_uuid);
  if (divertKey !== ui.diversionDraft.scope) {
    ui.diversionDraft = { scope: divertKey, airport: "", reason: "weather", error: "" };
  }

  // Blocks of markup made outside a render are not this render's.
  takeCachedBlocks();
  if (!state.authenticated && !ui.preview) {
    env.applyMarkup(root, renderSignIn(state, ui), takeCachedBlocks());
    // The password never enters the markup; its field keeps what was typed.
    const password = doc.getElementById("loginPassword");
    if (password && password.value !== signInPassword) password.value = signInPassword;
    scrolledView = "";
    startClock();
    return;
  }

  if (state.phase === "review" && !REVIEW_VIEWS.has(ui.view)) ui.view = "review";
  const markup = shellMarkup();
  env.applyMarkup(root, markup, takeCachedBlocks());
  // The morph keeps the scroller's node, and with it its offset: another
  // view shown by a navigation (not a poll) starts at its top. A render of
  // the same view keeps the offset, so that the rows under the pointer do
  // not move away while the pilot aims at them.
  if (!options.preserveContext && ui.view !== scrolledView) {
    const scroller = doc.getElementById("contentScroller");
    if (scroller) scroller.scrollTo(0, 0);
  }
  scrolledView = ui.view;
  startClock();
  mountLiveMap(root);
  const mountReplay = part("mountReplayMap");
  if (mountReplay) mountReplay(page, root);
}

// Clock -----------------------------------------------------------------------

const two = (n) => String(n).padStart(2, "0");

// Every render ticks the clock: its formatter is made once.
let clockFormat = null;

export function clockTexts(nowMs) {
  const now = new Date(nowMs);
  clockFormat ||= new Intl.DateTimeFormat(undefined, {
    weekday: "short", month: "short", day: "numeric", hour: "numeric", minute: "2-digit",
  });
  const local = clockFormat.format(now);
  return { local, zulu: `Zulu ${two(now.getUTCHours())}:${two(now.getUTCMinutes())}Z` };
}

function tickClock() {
  const doc = env.document();
  const local = doc && doc.getElementById("clockLocal");
  const zulu = doc && doc.getElementById("clockZulu");
  if (!local || !zulu) return;
  const texts = clockTexts(env.now());
  // Unchanged texts are left alone: every render ticks the clock.
  if (local.textContent !== texts.local) local.textContent = texts.local;
  if (zulu.textContent !== texts.zulu) zulu.textContent = texts.zulu;
}

function startClock() {
  if (timers.clock !== null) env.clearInterval(timers.clock);
  tickClock();
  timers.clock = env.setInterval(tickClock, 15000);
}

// Live map ----------------------------------------------------------------------

function createLiveMap() {
  const trackLoader = (session) => {
    const b = backend();
    if (!b || typeof b.GetLiveMapFlightTrack !== "function") {
      return Promise.reject(new Error("Flight tracks require the updated ACARS bridge"));
    }
    return b.GetLiveMapFlightTrack(session);
  };
  const controllersLoader = (context) => {
    const b = backend();
    if (!b || typeof b.GetVATSIMControllers !== "function") {
      return Promise.reject(new Error("VATSIM requires TAVIKTracker Beta 11"));
    }
    const c = context || {};
    return b.GetVATSIMControllers(c.lat, c.lon, c.departure, c.arrival);
  };
  liveMap = newMapComponent(trackLoader, controllersLoader);
}

// A map component of the page (the live map, the replay map). While the
// core's tile offer is outstanding it draws only its world image: the public
// tile service is the fallback, not the first guess.
export function newMapComponent(trackLoader, controllersLoader) {
  const tileSource = !ui.preview && offers("GetMapCapabilities") ? "pending" : "osm";
  const map = env.makeLiveMap(trackLoader, controllersLoader, { now: env.now, tileSource });
  mapComponents.add(map);
  if (tileOffer !== undefined) map.setTileSource(tileOffer);
  else askMapCapabilities();
  return map;
}

function shareTileOffer(capabilities) {
  tileOffer = capabilities;
  for (const map of mapComponents) map.setTileSource(capabilities);
}

function mountLiveMap(root) {
  const target = root.querySelector("[data-live-map-target]");
  if (!target) return;
  if (!liveMap) createLiveMap();
  liveMap.mount(target);
  askMapCapabilities();
  refreshLiveMapPositions(false);
}

// Once per sign-in the page asks which tiles the core relays; without an
// answer the maps keep the public tile service.
function askMapCapabilities() {
  if (mapCapabilitiesAsked || mapComponents.size === 0 || ui.preview || !state.authenticated ||
      !offers("GetMapCapabilities")) return;
  mapCapabilitiesAsked = true;
  Promise.resolve()
    .then(() => backend().GetMapCapabilities())
    .then((capabilities) => shareTileOffer(capabilities), (err) => {
      shareTileOffer(null);
      logError("Map capabilities failed:", err);
    });
}

function documentHidden() {
  const doc = env.document();
  return Boolean(doc) && (doc.hidden === true || doc.visibilityState === "hidden");
}

export async function refreshLiveMapPositions(force) {
  if (!liveMap || !state.authenticated || ui.preview || documentHidden()) return;
  if (ui.view !== "dashboard" && ui.view !== "livemap") return;
  if (liveMapPollInFlight) return;
  const map = liveMap;
  if (!offers("GetLiveMapFlights")) {
    map.setUnavailable(new Error("Live map requires TAVIKTracker 1.1 beta 2"));
    return;
  }
  const now = env.now();
  if (!force && lastLiveMapPoll !== 0 && now - lastLiveMapPoll < 30000) return;
  lastLiveMapPoll = now;
  liveMapPollInFlight = true;
  try {
    const answer = await backend().GetLiveMapFlights();
    map.setFlights(answer);
    Promise.resolve(map.refreshATC(false)).catch((err) => logError("Controller layer failed:", err));
  } catch (err) {
    map.setUnavailable(err);
  } finally {
    liveMapPollInFlight = false;
  }
}

// Outside pages -----------------------------------------------------------------

export function openExternal(address) {
  const text = cleanText(address);
  if (text === "") return;
  const w = env.window();
  if (w && w.runtime && typeof w.runtime.BrowserOpenURL === "function") {
    Promise.resolve()
      .then(() => w.runtime.BrowserOpenURL(text))
      .catch(() => {});
    return;
  }
  if (w && typeof w.open === "function") w.open(text, "_blank", "noopener,noreferrer");
}

// Navigation --------------------------------------------------------------------

export function navigate(view) {
  ui.view = view;
  render();
  const stopReplay = part("stopReplayTimer");
  if (view !== "replay" && stopReplay) stopReplay(page);
  const spec = viewSpec(routeView(view));
  const enter = spec && typeof spec.enter === "function" ? spec.enter : null;
  let work = null;
  if (enter) work = enter(page);
  else if (view === "myflights") work = callBackend("LoadBids");
  else if (view === "logbook") {
    work = callBackend("LoadLogbook", { query: ui.logbookQuery, state: ui.logbookState, page: 1, per_page: 25 });
  }
  if (work) Promise.resolve(work).catch((err) => logError("Navigation failed:", err));
}

// Sign-in and sign-out ------------------------------------------------------------

function readSignInField(element) {
  if (!element || !element.id) return false;
  const draft = ui.signInDraft;
  if (element.id === "loginId") draft.login = String(element.value ?? "");
  else if (element.id === "loginSimulator") draft.simulator = String(element.value ?? "auto");
  else if (element.id === "loginRemember") draft.remember = Boolean(element.checked);
  else if (element.id === "loginPassword") signInPassword = String(element.value ?? "");
  else return false;
  return true;
}

export async function submitSignIn(form) {
  if (signInUnderWay) return;
  signInUnderWay = true;
  const field = (name) => (form && form.elements ? form.elements[name] : null);
  for (const name of ["login", "password", "simulator", "remember"]) readSignInField(field(name));
  const login = ui.signInDraft.login;
  const password = signInPassword;
  const remember = ui.signInDraft.remember;
  // The choice shows at once; the sign-in's answer brings the core's own mode.
  state.simulator_mode = ui.signInDraft.simulator;
  // The sign-in lands on the dashboard. The view is set before the answer
  // shows the shell: a view the pilot opens while the radio record still
  // loads must not be taken away again.
  ui.view = "dashboard";
  try {
    await callBackend("Login", login, password, remember);
    try {
      await callBackend("RefreshRadio");
    } catch {
      // the radio answers again on its own timer
    }
    // Held only for a failed attempt; the next sign-in starts afresh.
    ui.signInDraft = { login: "", simulator: "auto", remember: false };
  } catch (err) {
    logError("Sign-in failed:", err);
  } finally {
    signInUnderWay = false;
    signInPassword = "";
    const doc = env.document();
    const passwordField = doc && doc.getElementById("loginPassword");
    if (passwordField) passwordField.value = "";
    // The answer may have been held while a form field kept focus; the
    // pilot must see the outcome now.
    render({ preserveContext: true, force: true });
  }
}

export async function signOut() {
  const stopRadio = part("stopRadio");
  if (stopRadio) stopRadio(page);
  ui.prefileDialog = null;
  ui.simbriefPreferenceMessage = "";
  ui.simbriefDraft = { owner: "", value: "", dirty: false };
  ui.diversionDraft = { scope: "", airport: "", reason: "weather", error: "" };
  await callBackend("Logout");
  ui.pendingBidRemoval = null;
  ui.view = "dashboard";
  ui.aircraftSelections = new Map();
  ui.aircraftAutoAttempted = new Set();
  ui.charterAircraft = null;
  ui.charterDraft = { callsign: "", departure: "", arrival: "", alternate: "", route: "" };
  for (const key of ["flightQuery", "flightDeparture", "flightArrival", "flightAircraft", "flightSource",
    "flightRouteType", "flightDuration", "flightDistance"]) ui[key] = "";
  ui.flightSort = "flight";
  render();
}

// Settings pushes -------------------------------------------------------------------

async function pushDirect(name, value) {
  const b = backend();
  if (!b || typeof b[name] !== "function") return undefined;
  return applyIfState(await b[name](value));
}

function storage() {
  return env.storage();
}

export function setDiscordPresence(changes) {
  ui.discordPresence = { ...ui.discordPresence, ...changes };
  writePreference(storage(), PREFERENCE_KEYS.discordPresence, JSON.stringify(ui.discordPresence));
  return pushDirect("SetDiscordPresenceSettings", ui.discordPresence);
}

export function setNotifications(changes) {
  ui.notifications = { ...ui.notifications, ...changes };
  writePreference(storage(), PREFERENCE_KEYS.notifications, JSON.stringify(ui.notifications));
  return pushDirect("SetNotificationSettings", ui.notifications);
}

export function setAutoStart(enabled) {
  ui.autoStartEnabled = Boolean(enabled);
  writePreference(storage(), PREFERENCE_KEYS.autoStart, ui.autoStartEnabled ? "true" : "false");
  return pushDirect("SetAutoStartEnabled", ui.autoStartEnabled);
}

export function setAutoTrackStart(enabled) {
  ui.autoTrackStartEnabled = Boolean(enabled);
  writePreference(storage(), PREFERENCE_KEYS.autoTrackStart, ui.autoTrackStartEnabled ? "true" : "false");
  return pushDirect("SetAutoTrackStartEnabled", ui.autoTrackStartEnabled);
}

export function setPauseAtTOD(changes) {
  const next = { ...ui.pauseAtTOD, ...changes };
  ui.pauseAtTOD = { enabled: Boolean(next.enabled), lead_distance_nm: clampLeadDistance(next.lead_distance_nm) };
  writePreference(storage(), PREFERENCE_KEYS.pauseAtTOD, JSON.stringify(ui.pauseAtTOD));
  return pushDirect("SetPauseAtTODSettings", ui.pauseAtTOD);
}

// The switch, the address and the key the pilot typed; only switch and
// address are ever written to storage.
export function editRemoteSimulator(changes) {
  ui.remoteSimulator = { ...ui.remoteSimulator, ...changes };
  writePreference(storage(), PREFERENCE_KEYS.remoteSimulator, storedRemoteSimulator(ui.remoteSimulator));
}

export async function pushRemoteSimulator() {
  const block = ui.remoteSimulator;
  const answer = await pushDirect("SetRemoteSimulatorSettings", {
    enabled: Boolean(block.enabled),
    address: String(block.address ?? ""),
    pairing_key: String(block.pairingKey ?? ""),
  });
  if (isRecord(answer) && isRecord(answer.remote_simulator) && answer.remote_simulator.pairing_key_set) {
    ui.remoteSimulator = { ...ui.remoteSimulator, pairingKey: "" };
    writePreference(storage(), PREFERENCE_KEYS.remoteSimulator, storedRemoteSimulator(ui.remoteSimulator));
  }
  return answer;
}

// Start-up ------------------------------------------------------------------------

function startTimer(period, tick, atOnce) {
  if (atOnce) tick();
  return env.setInterval(tick, period);
}

function startStartupTimers() {
  if (startupTimersStarted) return;
  startupTimersStarted = true;
  startTimer(15000, () => {
    if (state.authenticated || !state.remembered || state.busy) return;
    callBackend("RestoreSession").catch(() => {});
  });
  startTimer(60000, () => {
    if (!state.authenticated || state.busy) return;
    callBackend("RefreshDashboard").catch((err) => logError("Dashboard refresh failed:", err));
  });
  startTimer(5000, () => {
    if (!state.authenticated || state.sim_connected) return;
    const b = backend();
    if (!b || typeof b.RefreshSimulatorStatus !== "function") return;
    Promise.resolve()
      .then(() => b.RefreshSimulatorStatus())
      .then((answer) => {
        if (!isRecord(answer)) return;
        if (answer.detected_simulator !== state.detected_simulator || answer.sim_connected !== state.sim_connected) {
          updateState(answer);
        }
      })
      .catch((err) => logError("Simulator detection refresh failed:", err));
  }, true);
  startTimer(15000, () => {
    if (!state.authenticated) return;
    callBackend("RefreshRadio").catch((err) => logError("Radio refresh failed:", err));
  }, true);
  startTimer(30000, () => {
    refreshLiveMapPositions(false);
  });
  const doc = env.document();
  if (doc && typeof doc.addEventListener === "function") {
    doc.addEventListener("visibilitychange", () => {
      if (!documentHidden()) refreshLiveMapPositions(false);
    });
  }
}

export async function initProduction() {
  const doc = env.document();
  if (doc && doc.body && doc.body.dataset && doc.body.dataset.preview === "true") return;
  try {
    const b = backend();
    if (!b) throw new Error("The TAVIKTracker desktop bridge is still starting. Please wait…");
    const restore = typeof b.RestoreSession === "function" ? b.RestoreSession() : b.GetState();
    const mapURL = typeof b.GetPublicMapURL === "function" ? b.GetPublicMapURL() : "";
    const [restored, url] = await Promise.all([restore, mapURL]);
    ui.mapURL = typeof url === "string" ? url : "";
    applyIfState(isRecord(restored) ? restored : await b.GetState());

    const pushes = [
      ["SetDiscordPresenceSettings", ui.discordPresence],
      ["SetAutoStartEnabled", ui.autoStartEnabled],
      ["SetAutoTrackStartEnabled", ui.autoTrackStartEnabled],
      ["SetPauseAtTODSettings", ui.pauseAtTOD],
      ["SetNotificationSettings", ui.notifications],
    ];
    for (const [name, value] of pushes) {
      if (typeof b[name] === "function") applyIfState(await b[name](value));
    }
  } catch (err) {
    setStatus(`Startup: ${err && err.message ? err.message : String(err)}`, "warning");
    render();
    timers.startupRetry = env.setTimeout(() => {
      timers.startupRetry = null;
      initProduction();
    }, 700);
    return false;
  }

  const saved = isRecord(state.remote_simulator) ? state.remote_simulator : {};
  if (cleanText(saved.address) !== "" && cleanText(ui.remoteSimulator.address) === "") {
    ui.remoteSimulator = { ...ui.remoteSimulator, address: String(saved.address), enabled: Boolean(saved.enabled) };
  }
  const block = ui.remoteSimulator;
  if (offers("SetRemoteSimulatorSettings") && block.enabled && cleanText(block.address) !== "" &&
      cleanText(block.pairingKey) !== "") {
    try {
      await pushRemoteSimulator();
    } catch (err) {
      logError("Network simulator settings could not be restored:", err);
    }
  }

  const w = env.window();
  if (w && w.runtime && typeof w.runtime.EventsOn === "function") w.runtime.EventsOn("nvacars:state", updateState);
  startStartupTimers();
  const health = part("startupHealthCheck");
  if (health) Promise.resolve().then(() => health(page)).catch((err) => logError("Startup health check failed:", err));
  return true;
}

// Design preview ---------------------------------------------------------------------

export function mountPreview(sample, options = {}) {
  ui.preview = true;
  ui.mapURL = typeof options.mapURL === "string" ? options.mapURL : "";
  state = mergeViewState({ ...(isRecord(sample) ? sample : {}), authenticated: true });
  ui.view = typeof options.view === "string" && options.view !== "" ? options.view : "dashboard";
  render({ force: true });
}

// Chrome actions ------------------------------------------------------------------------

const builtInActions = {
  "toggle-sidebar": () => {
    ui.sidebarCollapsed = !ui.sidebarCollapsed;
    render();
  },
  "toggle-tools": () => {
    ui.toolsOpen = !ui.toolsOpen;
    render({ preserveContext: true });
  },
  "dismiss-welcome": () => {
    ui.dismissedWelcome = String(state.status ?? "");
    render({ preserveContext: true });
  },
  "recover-flight": async () => {
    await callBackend("RecoverFlight");
    ui.view = state.phase === "review" ? "review" : "active";
    render();
  },
  // The Sign Out buttons of the pilot center and the settings view.
  logout: () => signOut(),
  "install-update": () => callBackend("InstallUpdate"),
  "dismiss-update": () => callBackend("DismissUpdate"),
};

// The page object that view modules receive.
export const page = {
  get state() {
    return state;
  },
  ui,
  env,
  backend,
  callBackend,
  updateState,
  render,
  setStatus,
  navigate,
  openExternal,
  siteRoot,
  esc,
  highlightMatch,
  httpURL,
  icon,
  currentFlight,
  pilotName,
  currentAirportGuess,
  currentAirportName,
  metricCard,
  profileRow,
  profileAirport,
  pilotStat,
  simulatorSelect,
  logbookDate,
  renderHero,
  renderStatusBanner,
  pilotDraftOwner,
  getFilteredFlights,
  setFilteredFlights,
  refreshLiveMapPositions,
  newMapComponent,
  setDiscordPresence,
  setNotifications,
  setAutoStart,
  setAutoTrackStart,
  setPauseAtTOD,
  editRemoteSimulator,
  pushRemoteSimulator,
  signOut,
  evaluateDispatch,
  telemetryStallAge,
  buildNetworkPrefile,
  hasCurrentFlight,
  tavikProfile,
  simbriefAccountProfile,
  simbriefAirlineLabel,
};

// Delegated input -------------------------------------------------------------------------

function trapped(work) {
  Promise.resolve()
    .then(work)
    .catch((err) => logError("Action failed:", err));
}

function onClick(event) {
  const target = event.target && typeof event.target.closest === "function"
    ? event.target.closest("[data-view], [data-action]")
    : null;
  if (!target) return;
  const view = target.getAttribute("data-view");
  if (view) {
    event.preventDefault();
    navigate(view);
    return;
  }
  const name = target.getAttribute("data-action");
  const handler = actionHandler(name) || builtInActions[name];
  if (!handler) return;
  event.preventDefault();
  trapped(() => handler(page, target, event));
}

function onInput(event) {
  const element = event.target;
  if (readSignInField(element)) return;
  for (const handler of fieldHandlers(element)) if (handler.input) trapped(() => handler.input(page, element, event));
}

function onChange(event) {
  const element = event.target;
  if (readSignInField(element)) return;
  // Settings switches push straight to the core; their failures are not trapped.
  for (const handler of fieldHandlers(element)) if (handler.change) handler.change(page, element, event);
}

function onSubmit(event) {
  const form = event.target;
  event.preventDefault();
  if (!form || !form.id) return;
  if (form.id === "loginForm") {
    trapped(() => submitSignIn(form));
    return;
  }
  const handler = formHandler(form.id);
  if (handler) trapped(() => handler(page, form, event));
}

function onKeydown(event) {
  const handler = part("keydown");
  if (handler) handler(page, event);
}

function onFocusOut(event) {
  const element = event.target;
  if (!element || typeof element.closest !== "function" || !element.closest("[data-stable-form]")) return;
  if (timers.flush !== null) env.clearTimeout(timers.flush);
  timers.flush = env.setTimeout(() => {
    timers.flush = null;
    const doc = env.document();
    if (!deferredLiveRender) return;
    if (holdLiveRender(doc && doc.activeElement, ui.view, lastRenderedView, state.authenticated)) return;
    render({ preserveContext: true, force: true });
  }, 120);
}

export function installInputListeners(root) {
  if (listenersInstalled || !root) return;
  listenersInstalled = true;
  root.addEventListener("click", onClick);
  root.addEventListener("input", onInput);
  root.addEventListener("change", onChange);
  root.addEventListener("submit", onSubmit);
  root.addEventListener("focusout", onFocusOut);
  // Keys count wherever they land: Escape with the focus on the page's body
  // still closes a dialog.
  const doc = env.document() || root;
  doc.addEventListener("keydown", onKeydown);
}

// Load ------------------------------------------------------------------------------------

function boot() {
  const doc = env.document();
  const root = doc && doc.getElementById("app");
  if (!root) return;
  installInputListeners(root);
  render();
  initProduction();
}

if (typeof document !== "undefined") boot();
