// What the front-end timings share: their options and the figures they print.
import { loadavg } from "node:os";

// The positive number after `name` on the command line, else the fallback.
export function option(name, fallback) {
  const at = process.argv.indexOf(name);
  const value = at > 0 ? Number(process.argv[at + 1]) : NaN;
  return Number.isFinite(value) && value > 0 ? value : fallback;
}

export function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p90: at(0.9), max: sorted[sorted.length - 1], n: sorted.length };
}

// target: the median to stay under, or null for a figure shown for comparison.
export const print = (name, target, s) =>
  console.log(`${name.padEnd(48)} median ${s.median.toFixed(2)} ms  p90 ${s.p90.toFixed(2)} ms  ` +
    `max ${s.max.toFixed(2)} ms  (n=${s.n}` +
    (target === null ? ")" : `, target < ${target} ms: ${s.median < target ? "met" : "NOT met"})`));

// The machine's load when the figures were taken: on a shared machine they
// mean little without it.
export function printLoad(when) {
  console.log(`load average ${when}: ${loadavg().map((v) => v.toFixed(2)).join(" ")}`);
}
