// The demo's first minutes in the real window (label gui): the staged
// TAVIKTracker in its WebKitGTK window on an X server of its own (run through
// tests/webviewhost/run-under-display), against fake-airline, with X-Plane
// played by xplane-replay at the demo's speed, held at the gate from the
// start until the airline has opened the flight's session, as tools/demo
// runs it. The pilot's input reaches the window as X input (xdotool): sign in
// as the demo pilot, look around for a while, open My Flights, start the bid
// MVA100; then the active view moves with the flight from the gate. What the
// page shows is read through WebKit's remote inspector, which the test turns
// on for its own start only. Screenshots go to gui-artifacts.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, test } from "node:test";
import { connectInspector } from "../support/inspector.mjs";
import { click, findWindow, startWindowTracker, typeDemoSignIn, until, xdotool } from "../support/window.mjs";
import { startXPlane } from "../support/xplane.mjs";

// As tools/demo runs it.
const DEMO_SPEED = 6;
const LOOK_AROUND_MS = 30000;
const artifacts = process.env.TAVIK_GUI_ARTIFACTS_DIR || "";

const stopping = [];
// The tracker's own output, kept with the screenshots when the test fails.
let trackerLog = "";
after(async () => {
  for (const stop of stopping.reverse()) await stop().catch(() => {});
});

function screenshot(name) {
  if (!artifacts) return;
  mkdirSync(artifacts, { recursive: true });
  execFileSync("import", ["-window", "root", join(artifacts, name)]);
}

const element = (selector) => `document.querySelector(${JSON.stringify(selector)})`;

test("the demo's first minutes: sign in, start the bid, the active view follows the flight", async (t) => {
  try {
    await flyTheDemo(t);
  } catch (error) {
    // What the window showed when it went wrong.
    try {
      screenshot("demo-failed.png");
    } catch {
      // no screen to take
    }
    if (artifacts && trackerLog) {
      mkdirSync(artifacts, { recursive: true });
      copyFileSync(trackerLog, join(artifacts, "demo-failed-tracker.log"));
    }
    throw error;
  }
});

async function flyTheDemo(t) {
  if (!process.env.DISPLAY) {
    t.skip("no display: run through tests/webviewhost/run-under-display");
    return;
  }
  const program = process.env.TAVIK_TRACKER_STAGED;
  assert.ok(program, "TAVIK_TRACKER_STAGED names no program (run the test through ctest)");

  // X-Plane runs from the start, parked at the gate, as the demo starts it.
  const xplane = await startXPlane({ speed: DEMO_SPEED, hold: true });
  stopping.push(() => xplane.stop());
  const started = await startWindowTracker(program, stopping, "tavik-demo-window-");
  const { airline, inspectorPort } = started;
  trackerLog = started.trackerLog;

  const window = await findWindow();
  const page = await connectInspector(inspectorPort);
  stopping.push(async () => page.close());
  await page.waitFor(`document.querySelector("#loginForm") && document.querySelector(".login-footnote")?.textContent.includes(${JSON.stringify(airline.baseURL)})`, 60000);
  screenshot("demo-sign-in.png");

  // Sign-in, typed into the window.
  await typeDemoSignIn(page, window);
  await page.waitFor(`document.querySelector(".shell .sidebar") && document.querySelector(".topbar h1")?.textContent === "Operations Dashboard"`, 60000);
  screenshot("demo-signed-in.png");

  // A pilot who looks around first: half a minute is three minutes of the
  // flight at the demo's speed, long past the pushback, were the replay not
  // held at the gate.
  await new Promise((resolve) => setTimeout(resolve, LOOK_AROUND_MS));

  // My Flights, and the bid MVA100's own Start Flight.
  await click(page, window, element('.sidebar [data-view="myflights"]'));
  const startButton = `[...document.querySelectorAll(".view-myflights .selection-row[data-flight-key]")]
    .find((r) => r.querySelector(".sel-flight strong")?.textContent === "MVA100")
    ?.querySelector('[data-action="start-flight"]')`;
  // The list may be redrawn once the page has matched the other bids'
  // aircraft, even while the button is held down: one press starts the flight.
  await click(page, window, startButton);
  await page.waitFor(`document.querySelector(".view-active .active-header h2")?.textContent === "MVA100"`, 60000);

  // Every state the active view shows is noted in the page as it is drawn,
  // so that a short phase is seen however seldom a busy machine lets the test
  // look; the test reads what was noted since its last look.
  const seen = [];
  let noted = 0;
  const note = async () => {
    const fresh = await page.evaluate(`(() => {
      if (!window.demoTestSeen) {
        const seen = window.demoTestSeen = [];
        const cell = (label) => [...document.querySelectorAll(".view-active .telemetry-cell")]
          .find((c) => c.querySelector("span")?.textContent === label)?.querySelector("strong")?.textContent;
        const look = () => {
          const now = { phase: document.querySelector(".view-active .active-header .chip")?.textContent,
            groundspeed: cell("Groundspeed"), latitude: cell("Latitude"), simulator: cell("Simulator") };
          if (JSON.stringify(now) !== JSON.stringify(seen.at(-1))) seen.push(now);
        };
        new MutationObserver(look).observe(document.documentElement, { subtree: true, childList: true, characterData: true });
        look();
      }
      const seen = window.demoTestSeen;
      // A page loaded anew starts its notes again.
      return { total: seen.length, fresh: seen.slice(seen.length < ${noted} ? 0 : ${noted}) };
    })()`).catch(() => null);
    if (fresh) {
      noted = fresh.total;
      seen.push(...fresh.fresh);
    }
    return seen.at(-1);
  };
  // The demo lets the flight go once the airline has opened its session.
  await until("the flight's session", async () => {
    const requests = await airline.control("GET", "/__fake/requests");
    return requests.some((r) => r.method === "POST" && r.path === "/api/nvacars/v1/sessions" && r.status === 201);
  }, 60000);
  // Noted from before the release, so the view at the gate is among them.
  await until("the active view's notes", async () => {
    await note();
    return seen.length > 0;
  }, 60000);
  xplane.release();
  // Take-off comes 407 s into the flight: about 70 s at the demo's speed.
  await until("the take-off in the active view", async () => {
    const now = await note();
    return now && (now.phase === "Takeoff" || now.phase === "Climb");
  }, 240000);
  screenshot("demo-active-moving.png");

  const phases = [...new Set(seen.map((s) => s.phase))];
  for (const phase of ["Started", "Pushback", "Taxi Out"]) assert.ok(phases.includes(phase), phases.join(" → "));
  // Recorded from the gate: the engine start and the brake release.
  const events = await page.evaluate(`[...document.querySelectorAll(".view-active .timeline-entry strong")].map((e) => e.textContent)`);
  for (const event of ["Engine started", "Parking brake released"]) {
    assert.ok(events.includes(event), JSON.stringify(events));
  }
  assert.ok(new Set(seen.map((s) => s.latitude)).size > 3, "the position moved in the view");
  assert.ok(seen.some((s) => s.simulator === "xplane"), JSON.stringify(seen.at(-1)));
}
