// Driving the real window (the staged tracker's WebKitGTK window on an X
// server): X input through xdotool, the pointer aimed at what the page shows
// (read through WebKit's remote inspector, support/inspector.mjs).
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, openSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startAirline, waitForExit } from "./tracker.mjs";

export const WINDOW_TITLE = "TAVIKTracker — Marvessa VA";

export function xdotool(...args) {
  return execFileSync("xdotool", args, { encoding: "utf8" }).trim();
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function until(what, condition, limitMs) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${limitMs / 1000} s`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

// The pilot's click: the pointer moves over the middle of the element that
// `find` (page code) gives (the web view fills the window), the page
// confirms the pointer is over it, then the button goes down and up. A line
// the page shows meanwhile (a status, a banner) moves what is below it, so
// the pointer is aimed again whenever the element is no longer where it was
// aimed, until the page says it rests on it.
export async function click(page, window, find, limitMs = 60000) {
  let aimed = null;
  await until(`the pointer resting on ${find}`, async () => {
    const seen = await page.evaluate(`(() => {
      const element = ${find};
      if (!element || element.disabled) return null;
      const r = element.getBoundingClientRect();
      const inView = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
      if (r.width === 0 || !inView) {
        element.scrollIntoView({ block: "center" });
        return null;
      }
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2),
        over: element.matches(":hover") };
    })()`).catch(() => null);
    if (!seen) return false;
    if (aimed && aimed.x === seen.x && aimed.y === seen.y) return seen.over;
    aimed = seen;
    xdotool("mousemove", "--window", window, String(seen.x), String(seen.y));
    return false;
  }, limitMs);
  xdotool("click", "1");
}

// The window of the tracker, once it shows.
export function findWindow(limitMs = 90000) {
  return until("the window", () => {
    try {
      return xdotool("search", "--onlyvisible", "--name", `^${WINDOW_TITLE}$`).split("\n")[0];
    } catch {
      return "";
    }
  }, limitMs);
}

// fake-airline and the staged tracker `program` in its window, with a home
// and a data folder of its own (prefix names the temporary folder) and
// WebKit's remote inspector on a free loopback port. What it started is
// stopped, last first, by the functions it adds to `stopping`.
export async function startWindowTracker(program, stopping, prefix) {
  const airline = await startAirline();
  stopping.push(async () => {
    airline.child.stdin.end();
    if ((await waitForExit(airline.child, 10000)) === null) airline.child.kill("SIGKILL");
  });
  const home = mkdtempSync(join(tmpdir(), prefix));
  stopping.push(async () => rmSync(home, { recursive: true, force: true }));
  const inspectorPort = await freePort();
  const env = {
    ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data"),
    TAVIKTRACKER_API_URL: airline.baseURL, TAVIKTRACKER_ALLOW_HTTP: "1",
    WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspectorPort}`,
  };
  mkdirSync(env.XDG_DATA_HOME, { recursive: true });
  const trackerLog = join(home, "tracker.log");
  const log = openSync(trackerLog, "w");
  const tracker = spawn(program, [], { env, stdio: ["ignore", log, log] });
  stopping.push(async () => {
    if (tracker.exitCode !== null || tracker.signalCode !== null) return;
    tracker.kill("SIGTERM");
    if ((await waitForExit(tracker, 20000)) === null) tracker.kill("SIGKILL");
  });
  return { airline, tracker, trackerLog, inspectorPort };
}

// The demo pilot's sign-in, typed into the window's sign-in form.
export async function typeDemoSignIn(page, window) {
  // A click that a busy window loses (its focus not yet there, the form
  // redrawn under the pointer) is given again until the field has the focus.
  const deadline = Date.now() + 120000;
  for (;;) {
    xdotool("windowfocus", window);
    await click(page, window, 'document.querySelector("#loginId")');
    try {
      await page.waitFor(`document.activeElement?.id === "loginId"`, 10000);
      break;
    } catch (err) {
      if (Date.now() > deadline) throw err;
    }
  }
  xdotool("type", "--delay", "15", "pilot@marvessa.example");
  xdotool("key", "Tab");
  xdotool("type", "--delay", "15", "tavik-dev-password");
  xdotool("key", "Return");
}
