// Whole flights flown through the page: three pilots, each with a tracker
// (tracker_headless) and an airline (fake-airline) of their own, sign in
// through the page and start the bid MVA100; then one X-Plane (xplane-replay,
// the synthetic gate-to-gate flight sped up) flies all three flights at once,
// while each page follows its own flight:
// - the whole flight, to the review and the filed report;
// - the same with the airline failing mid-flight (503s until the page shows
//   "Recording locally"), nothing lost once it answers again;
// - a diversion typed while polled states arrive, the cancel confirmation in
//   its three places, and the tracker killed mid-cruise and started again,
//   the page recovering the flight.
// The replay runs from the moment it starts, so every test waits for its
// flight to reach the point it needs; the flights share one clock. Every wait
// is for a signal (a view shown, a state the core reports, a record on disk);
// its deadline only bounds it, generously, for a machine whose two cores are
// busy with other work.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { humanPhase } from "../../../frontend/dist/ui-helpers.mjs";
import { openBrowser } from "../support/browser.mjs";
import { finishTrackerFile, startTrackerWithAirline, waitForExit } from "../support/tracker.mjs";
import { startXPlane } from "../support/xplane.mjs";

// The generator's flight (46 min gate to gate) at 12 times real time: about
// four minutes. The cruise at 15,000 ft lasts 942 s of flight, 78 s here, so
// the tracker's rule of 60 s level flight before "cruise" still holds.
const SPEED = 12;
const WIDE = { width: 1500, height: 900 };
const SMALL = { width: 780, height: 560 };
const shots = process.env.TAVIK_SCREENSHOT_DIR || "";
// The page's phase chips, in the order a flight goes through them.
const PHASES = ["Started", "Pushback", "Taxi Out", "Takeoff", "Climb", "Cruise", "Descent", "Approach", "Landing",
  "Taxi In", "Block In", "Review"];
// The bound of every wait on a page; a page load alone took over 30 s on two loaded cores.
const PATIENCE = 180000;

let harness;
let xplane;
const crews = {};
// Each flight's course, run side by side once X-Plane flies; a test awaits its own.
const flights = {};

// One pilot: the programs, the page, and what the page sent to the core.
async function newCrew(name) {
  const programs = await startTrackerWithAirline();
  const page = await harness.newPage(WIDE);
  // No bid starts by itself here: every flight is the pilot's press.
  await page.context().addInitScript(() => localStorage.setItem("nvacars.auto_start", "false"));
  const crew = { name, programs, operations: [] };
  showIn(crew, page);
  crews[name] = crew;
  return crew;
}

// The crew's page from now on, whose operations are logged with the crew's.
function showIn(crew, page) {
  page.setDefaultTimeout(PATIENCE);
  page.setDefaultNavigationTimeout(PATIENCE);
  page.on("request", (request) => {
    const path = new URL(request.url()).pathname;
    if (!path.startsWith("/__nvacars/") || path === "/__nvacars/GetState" || path.startsWith("/__nvacars/map/")) return;
    crew.operations.push({ name: path.slice("/__nvacars/".length), body: request.postData() });
  });
  crew.page = page;
}

const press = (page, selector) => page.locator(selector).first().dispatchEvent("click");
const coreState = (page) => page.evaluate(() => window.host.desktop.App.GetState());
const airlineState = (crew) => crew.programs.airline.control("GET", "/__fake/state");
const calls = (crew, name) => crew.operations.filter((o) => o.name === name);

async function signIn(crew) {
  const { page } = crew;
  const tracker = crew.programs.tracker;
  try {
    await page.goto(tracker.startAddress);
  } catch (error) {
    // What the program said, if it is not there to answer.
    const ended = tracker.child.exitCode ?? tracker.child.signalCode ?? "still running";
    throw new Error(`${error.message}\ntracker (${ended}) printed: ${tracker.output().slice(-500)}\n` +
      `stderr: ${tracker.errors().slice(-1500)}`);
  }
  await page.waitForSelector("#loginForm");
  await page.fill("#loginId", "pilot@marvessa.example");
  await page.fill("#loginPassword", "tavik-dev-password");
  await press(page, ".login-submit");
  await page.waitForSelector(".shell .sidebar");
}

async function open(page, view) {
  // The tools group of the sidebar opens on its toggle.
  if (!(await page.$(`.sidebar [data-view="${view}"]`))) await press(page, '.sidebar [data-action="toggle-tools"]');
  await press(page, `.sidebar [data-view="${view}"]`);
  await page.waitForSelector(`[data-view-key="${view}"]`);
}

// The phase chip of the active view and the view shown, each change once.
function logPhases(page) {
  return page.evaluate(() => {
    window.phaseLog = [];
    const note = () => {
      const chip = document.querySelector(".view-active .active-header .chip")?.textContent;
      const view = document.querySelector("[data-view-key]")?.dataset.viewKey;
      const seen = view === "review" ? "Review" : chip;
      if (seen && window.phaseLog.at(-1) !== seen) window.phaseLog.push(seen);
    };
    new MutationObserver(note).observe(document.getElementById("app"), { childList: true, subtree: true, characterData: true });
    note();
  });
}

// The phase of every state the page's polls brought, each change once, with
// the times it was reported: the core's own account of the flight, which the
// page shows only while its active view is on screen.
function recordReportedPhases(crew) {
  crew.reported = [];
  crew.page.on("response", (response) => {
    if (new URL(response.url()).pathname !== "/__nvacars/GetState") return;
    // Taken in the order the answers came; the bodies are read later.
    const entry = { at: Date.now(), phase: null };
    crew.reported.push(entry);
    response.json().then((state) => { entry.phase = humanPhase(state && state.phase); }, () => {});
  });
}

// The phases reported, in their order, each with the times it was first and
// last reported.
function reportedPhases(reported) {
  const phases = [];
  for (const { at, phase } of reported) {
    if (!PHASES.includes(phase)) continue;
    if (phases.at(-1)?.phase === phase) phases.at(-1).last = at;
    else phases.push({ phase, first: at, last: at });
  }
  return phases;
}

// Waits until the page's active view shows the phase (or a later one).
async function waitForPhase(page, phase, timeout) {
  await page.waitForFunction(([wanted, order]) => {
    const seen = window.phaseLog || [];
    return seen.some((p) => order.indexOf(p) >= order.indexOf(wanted));
  }, [phase, PHASES], { timeout, polling: 100 });
}

// A bound for a wait until the replay's flight has flown `seconds` of its
// own time, with the room PATIENCE gives.
function flightTime(seconds) {
  const due = xplane.startedAt + (seconds / SPEED) * 1000 - Date.now();
  return Math.max(0, due) + PATIENCE;
}
// Sample times of the synthetic flight: take-off at 407 s, level at 823 s,
// touchdown at 2403 s, at the stand from 2757 s.
const UNTIL_CLIMB = 450;
const UNTIL_CRUISE = 823 + 60 * SPEED;
const UNTIL_STAND = 2787;

async function screenshotsOf(page, name) {
  if (!shots) return;
  for (const size of [WIDE, SMALL]) {
    await page.setViewportSize(size);
    await page.screenshot({ path: join(shots, `flight-${name}-${size.width}x${size.height}.png`) });
  }
  await page.setViewportSize(WIDE);
}

// The review's final sync is done and the page says so; then the report.
async function fileReport(crew, comments) {
  const { page } = crew;
  await page.waitForSelector(".view-review", { timeout: flightTime(UNTIL_STAND) });
  await page.waitForFunction(() => document.querySelector(".sync-status-panel .chip")?.textContent === "Synchronized");
  await page.fill("#pirepComments", comments);
  await press(page, '#pirepForm [type="submit"]');
  await page.waitForSelector('[data-view-key="dashboard"]');
}

function telemetryTimes(session) {
  return session.samples.map((s) => Date.parse(s.telemetry.timestamp));
}

// Samples in time order, none twice, about one every 5 s of flight (the
// tracker uploads one each 5 s), with no longer hole than `allowedHoleMs`.
function assertSamplesInOrder(session, allowedHoleMs) {
  const times = telemetryTimes(session);
  assert.ok(times.length > 20, `${times.length} samples`);
  for (let i = 1; i < times.length; i++) {
    assert.ok(times[i - 1] < times[i], `sample ${i} is out of order or came twice`);
    assert.ok(times[i] - times[i - 1] <= allowedHoleMs, `a hole of ${times[i] - times[i - 1]} ms before sample ${i}`);
  }
}

function assertEventsInOrderAndCounted(session) {
  const events = session.events;
  assert.ok(events.length > 5, `${events.length} events`);
  const ids = new Set(events.map((e) => e.id));
  assert.equal(ids.size, events.length, "an event came twice");
  for (let i = 1; i < events.length; i++) {
    assert.ok(Date.parse(events[i - 1].timestamp) <= Date.parse(events[i].timestamp), `event ${i} is out of order`);
  }
  assert.equal(session.summary.event_count, events.length);
}

// Starts the bid MVA100 from My Flights (the demo's way): the row's own button.
async function startFromMyFlights(crew) {
  const { page } = crew;
  await open(page, "myflights");
  const start = page.locator('.view-myflights .selection-row:has(.sel-flight strong:text-is("MVA100")) [data-action="start-flight"]');
  await start.waitFor();
  await page.waitForFunction(() => !document.querySelector('.view-myflights [data-action="start-flight"]')?.disabled);
  await start.dispatchEvent("click");
  await page.waitForSelector(".view-active .active-header");
}

// Starts the dashboard's next bid (MVA100, which has its aircraft).
async function startFromDashboard(crew) {
  const { page } = crew;
  await open(page, "dashboard");
  const start = page.locator('.next-flight-card [data-action="prepare-next-flight"]');
  await start.waitFor();
  assert.equal(await start.textContent(), "Start Flight");
  assert.equal(await page.textContent(".next-flight-callsign"), "MVA100");
  await start.dispatchEvent("click");
  await page.waitForSelector(".view-active .active-header");
}

before(async () => {
  if (shots) mkdirSync(shots, { recursive: true });
  harness = await openBrowser();
  const whole = await newCrew("whole");
  const outage = await newCrew("outage");
  const recovery = await newCrew("recovery");
  for (const crew of [whole, outage, recovery]) await signIn(crew);
  await startFromMyFlights(whole);
  await startFromDashboard(outage);
  await startFromMyFlights(recovery);
  for (const crew of [whole, outage, recovery]) {
    assert.equal((await coreState(crew.page)).phase, "armed", crew.name);
    await logPhases(crew.page);
  }
  recordReportedPhases(whole);
  xplane = await startXPlane({ speed: SPEED });
  flights.whole = flyWholeFlight(whole);
  flights.outage = flyThroughOutage(outage);
  flights.recovery = flyWithRecovery(recovery);
  // A course that fails is reported by its own test; none goes unheard meanwhile.
  for (const course of Object.values(flights)) course.catch(() => {});
});

after(() => finishTrackerFile(harness,
  [...Object.values(crews).map((crew) => crew.programs), { stopAll: async () => xplane && xplane.stop() }],
  { consoleErrors: true }));

// The whole flight -----------------------------------------------------------------

async function flyWholeFlight(crew) {
  const { page } = crew;
  const startedAt = Date.now();
  await waitForPhase(page, "Cruise", flightTime(UNTIL_CRUISE));
  // The flight's views while it cruises, at both window sizes; meanwhile the
  // page shows no phase, and on a loaded machine the short descent may pass.
  const tour = { from: Date.now() };
  for (const view of ["active", "timeline", "flightlog", "charts", "livemap", "recovery", "dashboard"]) {
    await open(page, view);
    await screenshotsOf(page, view);
  }
  await open(page, "active");
  tour.to = Date.now();
  await page.waitForSelector(".view-review", { timeout: flightTime(UNTIL_STAND) });
  const reviewAt = Date.now();
  await screenshotsOf(page, "review");
  const review = {
    landing: await page.textContent(".landing-analysis .chip"),
    events: await page.textContent(".view-review .timeline-panel .chip"),
  };
  await fileReport(crew, "Smooth ride through the page. Thanks, dispatch!");
  const returnedTo = await page.textContent(".topbar h1");
  const replay = await replayToTheEnd(crew);
  return {
    startedAt, reviewAt, review, returnedTo, replay, tour,
    phases: await page.evaluate(() => window.phaseLog), reported: reportedPhases(crew.reported),
  };
}

// The filed flight's logbook replay, moved to its last position: how many
// positions it has and the track drawn up to there.
async function replayToTheEnd(crew) {
  const { page } = crew;
  const [session] = (await airlineState(crew)).sessions;
  await open(page, "logbook");
  await press(page, `.logbook-table [data-action="replay-flight"][data-pirep-id="${session.pirep_id}"]`);
  await page.waitForSelector(".view-replay .acars-map-aircraft");
  const count = Number((await page.textContent("[data-replay-counter]")).split(" / ")[1]);
  await page.fill("#replayScrub", String(count - 1));
  await page.waitForFunction((c) => document.querySelector("[data-replay-counter]")?.textContent === `${c} / ${c}`, count);
  await screenshotsOf(page, "replay");
  return {
    count,
    status: await page.textContent(".view-replay .acars-map-track-status"),
    track: await page.getAttribute(".view-replay .acars-map-track-line", "d"),
  };
}

test("a whole flight through the page: started from My Flights, followed to review, filed with the pilot's comments", async () => {
  const { phases, reported, tour, startedAt, reviewAt, review, returnedTo, replay } = await flights.whole;
  const crew = crews.whole;
  console.log(`# whole flight: ${Math.round((reviewAt - startedAt) / 1000)} s from X-Plane's start to the review`);
  // The core reported the flight's phases in their order, and the page
  // showed them in that order: each one that was reported while its active
  // view was on screen (not only during the tour of the other views).
  const inOrder = (list) => list.map((p) => PHASES.indexOf(p)).every((at, i, all) => at >= 0 && (i === 0 || at > all[i - 1]));
  const reportedNames = reported.map((r) => r.phase);
  assert.ok(inOrder(reportedNames), reportedNames.join(" → "));
  assert.ok(inOrder(phases), phases.join(" → "));
  const onScreen = reported.filter((r) => r.first < tour.from || r.last > tour.to).map((r) => r.phase);
  for (const phase of ["Started", "Takeoff", "Climb", "Cruise", "Descent", "Approach", "Review"]) {
    assert.ok(reportedNames.includes(phase), `${phase} not reported: ${reportedNames.join(" → ")}`);
    if (onScreen.includes(phase)) assert.ok(phases.includes(phase), `${phase} not shown: ${phases.join(" → ")}`);
  }
  assert.notEqual(review.landing, "Not recorded");

  const airline = await airlineState(crew);
  assert.equal(airline.sessions.length, 1);
  const [session] = airline.sessions;
  assertSamplesInOrder(session, 8000);
  assertEventsInOrderAndCounted(session);
  assert.equal(review.events, `${session.events.length} events`);
  assert.equal(session.finish_count, 1);
  assert.equal(session.comments, "Smooth ride through the page. Thanks, dispatch!");
  assert.notEqual(session.submitted_at, null);
  assert.equal(airline.pireps.length, 1);
  assert.equal(calls(crew, "SubmitPIREP").length, 1);
  assert.deepEqual(JSON.parse(calls(crew, "SubmitPIREP")[0].body).args, ["Smooth ride through the page. Thanks, dispatch!"]);
  // The dashboard the page returned to.
  assert.equal(returnedTo, "Operations Dashboard");
  // The logbook replay of the filed flight has its positions up to the last
  // one the client keeps, and draws the flown track as a line.
  assert.equal(replay.count, Math.min(session.samples.length, 320));
  assert.ok(replay.count > 1, `${replay.count} positions`);
  assert.match(replay.status, /^Flown track · \d+ positions$/);
  assert.match(replay.track ?? "", /^M[\d.-]+ [\d.-]+( L[\d.-]+ [\d.-]+)+$/);
});

// The airline fails mid-flight --------------------------------------------------------

const OUTAGE_ROUTES = [["POST", "/sessions/*/telemetry"], ["POST", "/sessions/*/events"], ["GET", "/dashboard"]];

async function flyThroughOutage(crew) {
  const { page, programs } = crew;
  await waitForPhase(page, "Climb", flightTime(UNTIL_CLIMB));
  await programs.airline.control("POST", "/__fake/faults", OUTAGE_ROUTES.map(([method, route]) => ({
    method, route, repeat: true,
    steps: [{ status: 503, body: JSON.stringify({ message: "Service Unavailable" }) }],
  })));
  const failingAt = Date.now();
  // The core calls the airline unreachable after a minute of failures.
  await open(page, "dashboard");
  await page.waitForFunction(() => document.querySelector(".sync-health-panel .chip")?.textContent === "Recording locally",
    null, { polling: 200 });
  const offlineAfter = Date.now() - failingAt;
  const pendingWhileOffline = await page.$$eval(".sync-health-panel .profile-row",
    (rows) => Object.fromEntries(rows.map((r) => [r.children[0].textContent, r.children[1].textContent])));
  await screenshotsOf(page, "dashboard-recording-locally");
  await programs.airline.control("DELETE", "/__fake/faults");
  await open(page, "active");
  await fileReport(crew, "Flown through an outage.");
  return { offlineAfter, pendingWhileOffline };
}

test("the airline failing mid-flight: the page shows Recording locally, the queues drain afterwards, nothing is lost", async () => {
  const { offlineAfter, pendingWhileOffline } = await flights.outage;
  const crew = crews.outage;
  console.log(`# outage: "Recording locally" ${Math.round(offlineAfter / 1000)} s after the first 503`);
  assert.ok(Number(pendingWhileOffline["Pending samples"]) > 0, JSON.stringify(pendingWhileOffline));

  const airline = await airlineState(crew);
  assert.equal(airline.sessions.length, 1);
  const [session] = airline.sessions;
  // Every sample of the outage reached the airline afterwards, in order and once.
  assertSamplesInOrder(session, 8000);
  assertEventsInOrderAndCounted(session);
  assert.equal(session.comments, "Flown through an outage.");
  assert.equal(airline.pireps.length, 1);
  const core = await coreState(crew.page);
  assert.equal(core.diagnostics.pending_telemetry, 0);
  assert.equal(core.diagnostics.pending_events, 0);
  assert.equal(core.diagnostics.offline, false);
});

// Diversion, cancel confirmation and recovery ------------------------------------------

// Resolves once the page's polls have delivered `count` states that differ
// from the one before (the flight moves, so each sample changes the state).
function polledChanges(page, count) {
  return new Promise((resolve) => {
    let last = null;
    let seen = 0;
    const onResponse = async (response) => {
      if (!response.url().endsWith("/__nvacars/GetState")) return;
      const text = await response.text().catch(() => null);
      if (text === null || text === last) return;
      if (last !== null) seen++;
      last = text;
      if (seen >= count) {
        page.off("response", onResponse);
        resolve();
      }
    };
    page.on("response", onResponse);
  });
}

async function cancelDialogShown(page) {
  await page.waitForSelector("[data-cancel-flight-dialog]");
  return page.evaluate(() => ({
    eyebrow: document.querySelector("[data-cancel-flight-dialog] .eyebrow")?.textContent,
    title: document.querySelector("#cancelFlightTitle")?.textContent,
    text: document.querySelector("#cancelFlightText")?.textContent,
    focused: document.activeElement?.id,
  }));
}

// The phases the kill may find the flight in: the record on disk is waited
// for after the page showed the cruise, and the short cruise may have ended
// by then on a loaded machine.
const IN_THE_AIR = ["cruise", "descent", "approach"];

// The recovery record on disk once it satisfies wanted (read again at every
// poll), bounded by PATIENCE.
async function recordOnDisk(tracker, wanted) {
  const deadline = Date.now() + PATIENCE;
  for (;;) {
    const record = tracker.recoveryRecord();
    if (record && wanted(record)) return record;
    if (Date.now() > deadline) throw new Error(`the recovery record never held what the kill waits for: ${JSON.stringify(record)?.slice(0, 300)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function flyWithRecovery(crew) {
  const { programs } = crew;
  let { page } = crew;
  const seen = {};
  await waitForPhase(page, "Climb", flightTime(UNTIL_CLIMB));

  // Typing the alternate while the flight's states keep arriving: the field
  // is neither rebuilt nor left.
  await page.click("#diversionAirport");
  await page.evaluate(() => { document.getElementById("diversionAirport").dataset.typedInto = "yes"; });
  for (const letter of "edd") {
    await page.keyboard.type(letter);
    await polledChanges(page, 2);
  }
  seen.typing = await page.evaluate(() => {
    const field = document.getElementById("diversionAirport");
    return { value: field.value, same: field.dataset.typedInto === "yes", focused: document.activeElement === field };
  });
  // Three letters are refused by the page, without a call.
  await press(page, '#diversionForm [type="submit"]');
  await page.waitForFunction(() => document.querySelector(".diversion-panel [role=alert]")?.textContent !== undefined);
  seen.refusal = await page.textContent(".diversion-panel [role=alert]");
  seen.declaredAfterRefusal = calls(crew, "DeclareDiversion").length;
  await page.click("#diversionAirport");
  await page.keyboard.press("End");
  await page.keyboard.type("h");
  await press(page, '#diversionForm [type="submit"]');
  await page.waitForFunction(() => document.querySelector(".diversion-panel .chip")?.textContent === "Diverted");
  seen.declared = calls(crew, "DeclareDiversion").map((c) => JSON.parse(c.body).args);
  seen.history = await page.textContent(".diversion-history");

  // Cancelling asks first: on the active flight and on the dashboard, and
  // keeping the flight keeps it.
  await press(page, '.view-active [data-action="cancel-flight"]');
  seen.activeDialog = await cancelDialogShown(page);
  if (shots) await page.screenshot({ path: join(shots, "flight-cancel-confirmation-1500x900.png") });
  await press(page, '[data-action="keep-flight"]');
  await page.waitForSelector("[data-cancel-flight-dialog]", { state: "detached" });
  await open(page, "dashboard");
  await press(page, '.connection-panel [data-action="cancel-flight"]');
  seen.dashboardDialog = await cancelDialogShown(page);
  await press(page, '[data-action="keep-flight"]');
  await page.waitForSelector("[data-cancel-flight-dialog]", { state: "detached" });
  seen.cancelsWhileKept = calls(crew, "CancelFlight").length;
  await open(page, "active");

  // Killed mid-cruise, started again: the page offers the flight back. The
  // record is written by its own thread, so the kill waits until the record
  // on disk holds the flight in the air with its diversion.
  await waitForPhase(page, "Cruise", flightTime(UNTIL_CRUISE));
  const before = await coreState(page);
  const record = await recordOnDisk(programs.tracker, (r) => r.session_uuid === before.session_uuid &&
    IN_THE_AIR.includes(r.phase) && (r.diversions ?? []).some((d) => d.airport === "EDDH"));
  programs.tracker.child.kill("SIGKILL");
  // The pilot starts the program again once the killed one is gone.
  await waitForExit(programs.tracker.child, PATIENCE);
  seen.killedIn = record.phase;
  seen.session = before.session_uuid;
  // The killed program's window went with it; the one started again opens
  // its own, on the same origin (the kept port) and so with the same storage.
  showIn(crew, await harness.reopenPage(page));
  page = crew.page;
  const tracker = await programs.restartTracker();
  await signIn(crew);
  await page.waitForSelector('.recovery-banner [data-action="recover-flight"]');
  await open(page, "recovery");
  seen.recoverButton = await page.textContent('.view-recovery .recovery-offer [data-action="recover-flight"]');
  await press(page, '.view-recovery .recovery-offer [data-action="recover-flight"]');
  await page.waitForSelector(".view-active .active-header");
  seen.recoveredAt = Date.now();
  await logPhases(page);
  seen.recoveredSession = (await coreState(page)).session_uuid;
  seen.trackerRestarted = tracker.child.pid;

  // At the review, the pilot discards the flight, confirming this time.
  await page.waitForSelector(".view-review", { timeout: flightTime(UNTIL_STAND) });
  seen.reviewDiversion = await page.textContent(".view-review .diversion-panel .chip");
  await press(page, '.pirep-form [data-action="cancel-flight"]');
  seen.reviewDialog = await cancelDialogShown(page);
  await press(page, '[data-action="confirm-cancel-flight"]');
  await page.waitForSelector('[data-view-key="dashboard"]');
  seen.afterCancel = (await coreState(page)).phase;
  seen.statusAfterCancel = await page.textContent(".view .status-text");
  seen.cancels = calls(crew, "CancelFlight").length;
  return seen;
}

test("a diversion typed while states arrive, the cancel confirmation, and the flight recovered after the tracker was killed", async () => {
  const seen = await flights.recovery;
  const crew = crews.recovery;
  // Typing is never interrupted; the page's own check refuses three letters;
  // the airport goes to the core in capitals.
  assert.deepEqual(seen.typing, { value: "edd", same: true, focused: true });
  assert.equal(seen.refusal, "Enter a valid four-letter airport ICAO.");
  assert.equal(seen.declaredAfterRefusal, 0);
  assert.deepEqual(seen.declared, [["EDDH", "weather"]]);
  assert.match(seen.history, /EDDH/);

  // The confirmation names what is lost, and the focus waits on the button that keeps the flight.
  for (const [where, dialog, eyebrow] of [["active", seen.activeDialog, "ACTIVE FLIGHT"],
    ["dashboard", seen.dashboardDialog, "ACTIVE FLIGHT"], ["review", seen.reviewDialog, "POST-FLIGHT REVIEW"]]) {
    assert.equal(dialog.eyebrow, eyebrow, where);
    assert.equal(dialog.title, "Cancel this flight?", where);
    assert.equal(dialog.focused, "cancelFlightKeep", where);
    assert.match(dialog.text, /queued telemetry sample\(s\) .* not yet uploaded are deleted/, where);
    assert.match(dialog.text, /saved recovery copy is removed\. This cannot be undone\.$/, where);
  }
  assert.match(seen.reviewDialog.text, /^The finished flight's PIREP is not filed/);
  assert.equal(seen.cancelsWhileKept, 0);

  // Killed in the air (in cruise, or later where a loaded machine was slow
  // to get there), the flight came back with its own session and the
  // diversion it had.
  assert.ok(IN_THE_AIR.includes(seen.killedIn), seen.killedIn);
  assert.equal(seen.recoverButton, "Resume original flight");
  assert.equal(seen.recoveredSession, seen.session);
  assert.equal(seen.reviewDiversion, "Diverted");

  // Confirmed at the review: one cancel, the session cancelled, no report.
  assert.equal(seen.cancels, 1);
  assert.equal(seen.afterCancel, "idle");
  assert.equal(seen.statusAfterCancel, "Flight canceled. You can select or create another flight.");
  const airline = await airlineState(crew);
  assert.equal(airline.sessions.length, 1, "the recovery went on with the first session");
  const [session] = airline.sessions;
  assert.equal(session.uuid, seen.session);
  assert.notEqual(session.cancelled_at, null);
  assert.equal(airline.pireps.length, 0);
  // Samples from before the kill and after the recovery, in one session
  // (stamped when the tracker took them).
  const times = telemetryTimes(session);
  for (let i = 1; i < times.length; i++) assert.ok(times[i - 1] < times[i], `sample ${i} out of order`);
  assert.ok(session.samples.some((s) => s.phase === "climb"), "samples before the kill");
  assert.ok(times.some((at) => at > seen.recoveredAt), "samples after the recovery");
});
