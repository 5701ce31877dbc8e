// The stand-in for X-Plane in browser flows: tools/xplane-replay on X-Plane's
// own port (127.0.0.1:49000, which the tracker always asks), started under
// the process name "X-Plane" so that the tracker's "auto" detection finds it.
// CTest holds the port's resource lock while a file that uses it runs.
//
//   const xplane = await startXPlane({ speed: 12 });
//   ...
//   await xplane.stop();
//
// The program comes from TAVIK_XPLANE_REPLAY, which CTest sets.
import { spawn } from "node:child_process";
import { waitForExit } from "./tracker.mjs";

export const XPLANE_ADDRESS = "127.0.0.1:49000";

// The synthetic gate-to-gate flight, `speed` times faster than real time.
// Its clock runs from the start, so start it once the flights wait for it.
export function startXPlane({ speed }) {
  const file = process.env.TAVIK_XPLANE_REPLAY;
  if (!file) throw new Error("TAVIK_XPLANE_REPLAY names no program (run the test through ctest)");
  return new Promise((resolve, reject) => {
    const child = spawn(file, ["--listen", XPLANE_ADDRESS, "--speed", String(speed)],
      { argv0: "X-Plane", env: { PATH: "/usr/bin:/bin" }, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    let settled = false;
    const fail = (why) => {
      if (settled) return;
      settled = true;
      child.kill("SIGKILL");
      reject(new Error(`xplane-replay: ${why}; stderr: ${err.slice(-2000)}`));
    };
    const timer = setTimeout(() => fail("no start line within 30 s"), 30000);
    child.stdout.setEncoding("utf8");
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => { err += chunk; });
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const lines = out.split("\n");
      // "xplane-replay listening on ..." and "replaying N samples (S s of flight) at X times real time".
      if (settled || lines.length < 3) return;
      settled = true;
      clearTimeout(timer);
      const seconds = Number(/\((\d+) s of flight\)/.exec(lines[1])?.[1]);
      resolve({
        child,
        startedAt: Date.now(),
        // Wall seconds the whole recorded flight lasts at this speed.
        wallSeconds: seconds / speed,
        async stop() {
          if (child.exitCode !== null || child.signalCode !== null) return;
          child.kill("SIGTERM");
          if ((await waitForExit(child, 10000)) === null) child.kill("SIGKILL");
        },
      });
    });
    child.on("error", (error) => fail(error.message));
    child.on("exit", (code, signal) => fail(`ended early (${signal || code}); is ${XPLANE_ADDRESS} taken?`));
  });
}
