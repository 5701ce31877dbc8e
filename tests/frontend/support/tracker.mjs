// The real program for browser flows: fake-airline on a free loopback port and
// TAVIKTracker's headless start-up (tracker_headless) installed in a temporary
// folder, with its per-user files in another. One of each per test file.
//
//   const { airline, tracker } = await startTrackerWithAirline();
//   await page.goto(tracker.startAddress);
//   ...
//   await stopAll();
//
// The programs come from TAVIK_FAKE_AIRLINE and TAVIK_TRACKER_HEADLESS, which
// CTest sets to the built targets.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// Only bounds the wait for the start line: on two loaded cores a start with
// the Secret Service can take far longer than on an idle machine.
const LINE_LIMIT_MS = 120000;

function program(variable) {
  const path = process.env[variable];
  if (!path) throw new Error(`${variable} names no program (run the test through ctest)`);
  return path;
}

// Starts a program (under the process name `argv0` when given) and resolves
// with it once its standard output has given `lines` lines; rejects when it
// ends first or stays silent too long.
export function startProgram(file, args, { env, lines, argv0 }) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { env, argv0, stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    let err = "";
    let settled = false;
    const fail = (why) => {
      if (settled) return;
      settled = true;
      child.kill("SIGKILL");
      reject(new Error(`${file}: ${why}; stderr: ${err.slice(-2000)}`));
    };
    const timer = setTimeout(() => fail(`no start line within ${LINE_LIMIT_MS} ms`), LINE_LIMIT_MS);
    child.stdout.setEncoding("utf8");
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => { err += chunk; });
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const got = out.split("\n");
      if (!settled && got.length > lines) {
        settled = true;
        clearTimeout(timer);
        resolve({ child, lines: got.slice(0, lines), output: () => out, errors: () => err });
      }
    });
    child.on("error", (error) => fail(error.message));
    child.on("exit", (code, signal) => fail(`ended early (${signal || code})`));
  });
}

// Resolves with the exit code once the process ends, or null after `limitMs`.
export function waitForExit(child, limitMs) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), limitMs);
    child.once("exit", (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

export async function startAirline(extraArgs = []) {
  // It ends with its standard input, so a test that dies takes it along.
  const started = await startProgram(program("TAVIK_FAKE_AIRLINE"),
    ["--port", "0", "--exit-on-stdin-eof", ...extraArgs], { env: { PATH: "/usr/bin:/bin" }, lines: 2 });
  const base = /^base URL (\S+)$/.exec(started.lines[1]);
  if (!base || !/^listening on 127\.0\.0\.1:\d+$/.test(started.lines[0])) {
    started.child.kill("SIGKILL");
    throw new Error(`fake-airline printed ${JSON.stringify(started.lines)}`);
  }
  const baseURL = base[1];
  const origin = new URL(baseURL).origin;
  return {
    ...started,
    baseURL,
    origin,
    // The control endpoints of tools/fake-airline/README.md.
    async control(method, path, body) {
      const answer = await fetch(origin + path, {
        method, headers: body === undefined ? {} : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await answer.text();
      if (!answer.ok) throw new Error(`${method} ${path}: ${answer.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
  };
}

// The file of that name somewhere under folder, or null.
function findFile(folder, name) {
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    } else if (entry.name === name) {
      return path;
    }
  }
  return null;
}

// The JSON file of that name under folder, or null while there is none (the
// program replaces it whole, so a read sees one version or none).
function readRecord(folder, name) {
  const file = findFile(folder, name);
  if (!file) return null;
  try {
    return JSON.parse(readFileSync(file, "utf8"));
  } catch {
    return null;
  }
}

// The installation holds the program and the two files a start requires; the
// front end is the copy built into the program. `restart()` starts the
// program again over the same installation and per-user files, as a pilot
// does after the program was killed.
export async function startTracker(apiURL) {
  const root = mkdtempSync(join(tmpdir(), "tavik-tracker-"));
  const install = join(root, "install");
  const data = join(root, "data");
  mkdirSync(install, { recursive: true });
  mkdirSync(join(data, "home"), { recursive: true });
  const file = join(install, "tracker_headless");
  copyFileSync(program("TAVIK_TRACKER_HEADLESS"), file);
  chmodSync(file, 0o755);
  writeFileSync(join(install, "TAVIKTracker"), "the program this installation starts");
  writeFileSync(join(install, "VERSION.txt"), "0.1.0-beta.4.4\r\n");
  const env = {
    PATH: "/usr/bin:/bin", HOME: join(data, "home"), XDG_DATA_HOME: data,
    TAVIKTRACKER_API_URL: apiURL, TAVIKTRACKER_ALLOW_HTTP: "1",
  };
  if (process.env.DBUS_SESSION_BUS_ADDRESS) env.DBUS_SESSION_BUS_ADDRESS = process.env.DBUS_SESSION_BUS_ADDRESS;
  const launch = async () => {
    const started = await startProgram(file, [], { env, lines: 1 });
    const startAddress = started.lines[0];
    if (!/^http:\/\/127\.0\.0\.1:\d+\/\?k=[0-9a-f]{64}$/.test(startAddress)) {
      started.child.kill("SIGKILL");
      throw new Error(`tracker_headless printed ${JSON.stringify(startAddress)}`);
    }
    const origin = new URL(startAddress).origin;
    // The listener is up before the line is printed; its first answer (a
    // refusal, without the session cookie) shows it serves, so a page's load
    // begins against a program that answers.
    try {
      await (await fetch(`${origin}/`)).arrayBuffer();
    } catch (error) {
      started.child.kill("SIGKILL");
      throw new Error(`tracker_headless at ${origin} did not answer: ${error.message}; stderr: ${started.errors().slice(-2000)}`);
    }
    return {
      ...started,
      startAddress,
      origin,
      dataDir: data,
      // The flight recovery record as the program last wrote it, or null.
      recoveryRecord: () => readRecord(data, "flight-recovery.json"),
      remove: () => rmSync(root, { recursive: true, force: true }),
      restart: launch,
    };
  };
  return launch();
}

export async function startTrackerWithAirline() {
  const airline = await startAirline();
  let tracker;
  try {
    tracker = await startTracker(airline.baseURL);
  } catch (error) {
    airline.child.kill("SIGKILL");
    throw error;
  }
  return {
    airline,
    tracker,
    // After the tracker was killed: the same installation and files again.
    async restartTracker() {
      tracker = await tracker.restart();
      this.tracker = tracker;
      return tracker;
    },
    async stopAll() {
      if (tracker.child.exitCode === null && tracker.child.signalCode === null) {
        tracker.child.kill("SIGTERM");
        if ((await waitForExit(tracker.child, 20000)) === null) tracker.child.kill("SIGKILL");
      }
      tracker.remove();
      airline.child.stdin.end();
      if ((await waitForExit(airline.child, 10000)) === null) airline.child.kill("SIGKILL");
    },
  };
}

// The end of a browser file against the real program: no request may have
// left loopback (nor, with `consoleErrors`, may a page have reported an
// error), and the browser and the programs (one set or a list, each with
// stopAll) stop in any case.
export async function finishTrackerFile(harness, programs, { consoleErrors = false } = {}) {
  try {
    harness.assertLoopbackOnly();
    if (consoleErrors) assert.deepEqual(harness.consoleErrors, []);
  } finally {
    await harness.close();
    for (const set of [programs].flat()) await set.stopAll();
  }
}
