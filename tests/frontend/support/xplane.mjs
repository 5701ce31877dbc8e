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
import { startProgram, waitForExit } from "./tracker.mjs";

export const XPLANE_ADDRESS = "127.0.0.1:49000";

// The synthetic gate-to-gate flight, `speed` times faster than real time.
// Its clock runs from the start, so start it once the flights wait for it.
export async function startXPlane({ speed, hold = false }) {
  const file = process.env.TAVIK_XPLANE_REPLAY;
  if (!file) throw new Error("TAVIK_XPLANE_REPLAY names no program (run the test through ctest)");
  // "xplane-replay listening on ..." and "replaying N samples ..." (and,
  // held, "holding the first sample ...").
  const args = ["--listen", XPLANE_ADDRESS, "--speed", String(speed), ...(hold ? ["--hold"] : [])];
  const started = await startProgram(file, args,
    { env: { PATH: "/usr/bin:/bin" }, lines: hold ? 3 : 2, argv0: "X-Plane" })
    .catch((error) => { throw new Error(`${error.message} (is ${XPLANE_ADDRESS} taken?)`); });
  const { child } = started;
  return {
    child,
    // The flight's first sample plays at this moment (held: from release()).
    startedAt: Date.now(),
    // A held replay's flight starts from its first sample now.
    release() {
      child.kill("SIGUSR1");
      this.startedAt = Date.now();
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill("SIGTERM");
      if ((await waitForExit(child, 10000)) === null) child.kill("SIGKILL");
    },
  };
}
