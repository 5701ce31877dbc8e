// The window's cost through a long flight, run by hand the way tools/demo
// runs it: the staged TAVIKTracker in its WebKitGTK window on Xvfb with
// software drawing, against fake-airline, flown by the X-Plane replay. The
// pilot signs in and starts the bid MVA100 (X input through xdotool, the
// page read through WebKit's remote inspector, which is let go of once the
// flight is started); then the active flight view follows the flight with no
// input until the review (or --minutes of replay time).
//
// Every minute of the window's time it prints the processor time the
// tracker, its web process and its network process took in that minute and
// the RSS and PSS of each (from /proc); at the end, the web process's
// processor time per minute, its memory growth per hour after the first 10
// minutes, and the three processes' PSS at the review.
//
//   cmake --build build/default --target tavik_stage fake-airline xplane-replay
//   flock /tmp/tavik-xplane-49000.lock tests/webviewhost/run-under-display \
//     sh tests/run-with-secret-service node bench/frontend/window_bench.mjs [--speed 6] [--minutes 50] \
//     [--tracker build/default/stage/lib/TAVIKTracker/TAVIKTracker]
//
// X-Plane's port 49000 is taken for the whole run.
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { connectInspector } from "../../tests/frontend/support/inspector.mjs";
import { repoRoot } from "../../tests/frontend/support/browser.mjs";
import { click, findWindow, startWindowTracker, typeDemoSignIn, until, xdotool } from "../../tests/frontend/support/window.mjs";
import { startXPlane } from "../../tests/frontend/support/xplane.mjs";
import { option, printLoad } from "./figures.mjs";

const speed = option("--speed", 6);
const maxMinutes = option("--minutes", 50);
const trackerAt = process.argv.indexOf("--tracker");
const build = join(repoRoot, "build/default");
const program = resolve(trackerAt > 0 ? process.argv[trackerAt + 1] : join(build, "stage/lib/TAVIKTracker/TAVIKTracker"));
process.env.TAVIK_FAKE_AIRLINE ||= join(build, "tools/fake-airline/fake-airline");
process.env.TAVIK_XPLANE_REPLAY ||= join(build, "tools/xplane-replay/xplane-replay");
const TICKS = 100; // clock ticks per second of /proc/PID/stat on Linux

if (!process.env.DISPLAY) {
  console.error("no display: run through tests/webviewhost/run-under-display");
  process.exit(2);
}
for (const file of [program, process.env.TAVIK_FAKE_AIRLINE, process.env.TAVIK_XPLANE_REPLAY]) {
  if (!existsSync(file)) {
    console.error(`${file} is missing: build tavik_stage, fake-airline and xplane-replay`);
    process.exit(2);
  }
}

const stopping = [];
async function stopAll() {
  for (const stop of stopping.reverse()) await stop().catch(() => {});
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Processor seconds (user + system) and memory (MB) of one process.
function processFigures(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    const cpu = (Number(fields[11]) + Number(fields[12])) / TICKS;
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(rollup)?.[1] || 0);
    return { cpu, rss: kb("Rss") / 1024, pss: kb("Pss") / 1024 };
  } catch {
    return null;
  }
}

// The tracker's web and network processes: its children by name.
function windowProcesses(trackerPid) {
  const found = { tracker: trackerPid };
  const walk = (parent) => {
    for (const entry of readdirSync("/proc")) {
      if (!/^\d+$/.test(entry)) continue;
      let stat;
      try {
        stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      } catch {
        continue;
      }
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid !== parent) continue;
      if (name.startsWith("WebKitWebProces")) found.web = Number(entry);
      else if (name.startsWith("WebKitNetworkPr")) found.network = Number(entry);
      walk(Number(entry));
    }
  };
  walk(trackerPid);
  return found;
}

const element = (selector) => `document.querySelector(${JSON.stringify(selector)})`;
const fixed = (v, d = 1) => (v === undefined || v === null ? "-" : v.toFixed(d));

async function main() {
  printLoad("at the start");
  const { tracker, inspectorPort } = await startWindowTracker(program, stopping, "tavik-window-bench-");

  const window = await findWindow();
  const page = await connectInspector(inspectorPort, 90000);
  await page.waitFor(`document.querySelector("#loginForm")`, 60000);
  await typeDemoSignIn(page, window);
  await page.waitFor(`document.querySelector(".shell .sidebar")`, 60000);
  await click(page, window, element('.sidebar [data-view="myflights"]'));
  await click(page, window, `[...document.querySelectorAll(".view-myflights .selection-row[data-flight-key]")]
    .find((r) => r.querySelector(".sel-flight strong")?.textContent === "MVA100")
    ?.querySelector('[data-action="start-flight"]')`);
  await page.waitFor(`document.querySelector(".view-active .active-header h2")?.textContent === "MVA100"`, 20000);
  // The pointer goes off the page, and the inspector lets go: from here on
  // the window only follows the flight.
  xdotool("mousemove", "0", "0");
  page.close();

  const xplane = await startXPlane({ speed });
  stopping.push(() => xplane.stop());
  const processes = await until("the web process", () => {
    const found = windowProcesses(tracker.pid);
    return found.web && found.network ? found : null;
  }, 10000);
  const names = ["tracker", "web", "network"];
  let last = Object.fromEntries(names.map((n) => [n, processFigures(processes[n])]));
  const rows = [];
  console.log(`speed ${speed}: a minute of the window is ${speed} minutes of replay time`);
  console.log("minute  replay-min  tracker-cpu-s  web-cpu-s  network-cpu-s  " +
    "tracker-rss/pss  web-rss/pss  network-rss/pss  total-pss (MB)");
  for (let minute = 1; minute * speed <= maxMinutes; minute++) {
    await sleep(60000);
    if (tracker.exitCode !== null) throw new Error("the tracker ended");
    const now = Object.fromEntries(names.map((n) => [n, processFigures(processes[n])]));
    const row = { minute, cpu: {}, rss: {}, pss: {} };
    for (const n of names) {
      row.cpu[n] = now[n] && last[n] ? now[n].cpu - last[n].cpu : null;
      row.rss[n] = now[n]?.rss;
      row.pss[n] = now[n]?.pss;
    }
    row.totalPss = names.reduce((sum, n) => sum + (row.pss[n] || 0), 0);
    rows.push(row);
    last = now;
    console.log(`${String(minute).padStart(6)}  ${String(minute * speed).padStart(10)}  ` +
      `${fixed(row.cpu.tracker, 2).padStart(13)}  ${fixed(row.cpu.web, 2).padStart(9)}  ${fixed(row.cpu.network, 2).padStart(13)}  ` +
      names.map((n) => `${fixed(row.rss[n])}/${fixed(row.pss[n])}`.padStart(15)).join("  ") +
      `  ${fixed(row.totalPss).padStart(9)}`);
    // The flight ends at the stand; the review is its last view.
    if (xplane.child.exitCode !== null) break;
  }

  const webCpu = rows.map((r) => r.cpu.web).filter((v) => v !== null);
  const mean = (values) => values.reduce((a, b) => a + b, 0) / Math.max(1, values.length);
  console.log(`web process: ${mean(webCpu).toFixed(2)} s of processor time per minute (goal < 1.5 s)`);
  console.log(`tracker: ${mean(rows.map((r) => r.cpu.tracker || 0)).toFixed(2)} s per minute; ` +
    `network process: ${mean(rows.map((r) => r.cpu.network || 0)).toFixed(2)} s per minute`);
  const after10 = rows.filter((r) => r.minute >= 10);
  if (after10.length >= 2) {
    const first = after10[0];
    const end = after10.at(-1);
    const hours = (end.minute - first.minute) / 60;
    console.log(`web process RSS after minute 10: ${((end.rss.web - first.rss.web) / hours).toFixed(1)} MB per hour, ` +
      `PSS ${((end.pss.web - first.pss.web) / hours).toFixed(1)} MB per hour (goal < 10)`);
  } else {
    console.log("web process growth after minute 10: the flight was too short (lower --speed)");
  }
  const end = rows.at(-1);
  console.log(`whole window at the end: ${fixed(end.totalPss)} MB PSS (goal < 260), ` +
    `RSS ${fixed(names.reduce((s, n) => s + (end.rss[n] || 0), 0))} MB`);
  printLoad("at the end");
}

main().then(stopAll, async (error) => {
  console.error(error);
  await stopAll();
  process.exitCode = 1;
});
